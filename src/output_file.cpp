#include "output_file.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "output_file_os.h"
#include "output_plan.h"

namespace vorlane {
namespace {

namespace fs = std::filesystem;

// The longest chain of symbolic links followed, as the systems' own limit.
constexpr int max_link_depth = 40;

// Follows the symbolic links from path to what they finally name, which need
// not exist yet (the document's create would make it there).
std::error_code resolve_links(fs::path& path) {
    for (int depth = 0; depth <= max_link_depth; ++depth) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(path, ec);
        if (status.type() == fs::file_type::not_found) {
            return {};
        }
        if (ec) {
            return ec;
        }
        if (status.type() != fs::file_type::symlink) {
            return {};
        }
        const fs::path link = fs::read_symlink(path, ec);
        if (ec) {
            return ec;
        }
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    return std::make_error_code(std::errc::too_many_symbolic_link_levels);
}

std::string describe(const std::error_code& ec) {
    std::string text = ec.message();
    // Some systems end their messages with a line ending.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// What name leads to, followed as the system follows it (a link through
// /dev/fd to a pipe ends at the pipe, whatever its link text), and for a
// regular file or nothing the file a replacement lands on: target, at the
// end of the link texts.
std::error_code examine(const std::string& name, fs::path& target, output_facts& facts) {
    std::error_code ec;
    const fs::file_status followed = fs::status(name, ec);
    switch (followed.type()) {
    case fs::file_type::not_found:
    case fs::file_type::regular:
        break;
    case fs::file_type::directory:
        facts.type = output_facts::kind::directory;
        return {};
    default:
        facts.type = output_facts::kind::other;
        return ec;
    }
    target = name;
    if ((ec = resolve_links(target))) {
        return ec;
    }
    const fs::file_status status = fs::status(target, ec);
    if (status.type() == fs::file_type::not_found) {
        facts.type = output_facts::kind::none;
        return {};
    }
    if (ec) {
        return ec;
    }
    if (status.type() != fs::file_type::regular) {
        return std::make_error_code(std::errc::no_such_file_or_directory);  // changed meanwhile
    }
    facts.type = output_facts::kind::regular;
    return os::examine_regular(target, facts);
}

}  // namespace

output_file::~output_file() {
    rollback();
    os::discard(private_);  // the lock a published file held to the end
}

bool output_file::create(const std::string& name, std::uint64_t length) {
    fs::path target;
    output_facts facts;
    if (const std::error_code ec = examine(name, target, facts)) {
        return failed(ec);
    }
    facts.length = length;
    facts.longest_file = os::longest_file();
    const output_plan plan = plan_output(facts);
    if (plan.way == output_way::refuse) {
        return failed(plan.reason);
    }
    const bool earlier = facts.type == output_facts::kind::regular;
    if (plan.way == output_way::replace) {
        bool kept = false;
        if (const std::error_code ec = start_replacement(target, earlier, length, kept)) {
            return failed(ec);
        }
        if (kept) {
            return true;
        }
        // The new file cannot be the earlier one: the plate goes into that.
    }
    const std::error_code ec = earlier ? start_overwrite(target, length) : os::open_in_place(name, in_place_);
    return ec ? failed(ec) : true;
}

bool output_file::failed(const std::error_code& ec) {
    in_place_ = os::no_handle;
    error_ = describe(ec);
    return false;
}

std::error_code output_file::create_private(const std::string& target) {
    guard_.emplace();
    std::error_code ec;
    {
        const os::signal_guard::held held;
        ec = os::create_private(target, naming_ == private_name::early, private_);
        if (!ec) {
            guard_->guard(private_.path);
        }
    }
    if (ec) {
        guard_.reset();
        return ec;
    }
    target_ = target;
    return {};
}

std::error_code output_file::start_replacement(const fs::path& target, bool earlier, std::uint64_t length,
                                               bool& kept) {
    std::error_code ec = create_private(target.string());
    if (earlier && (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)) {
        return {};  // the directory takes no new file after all, and the earlier file may be written
    }
    if (ec) {
        return ec;
    }
    if (earlier && os::give_identity(private_.file, target)) {
        rollback();  // the system shows the new file otherwise than the earlier one
        return {};
    }
    // The private file's room is taken at once. Written into blocks already
    // allotted, the plate goes to the page cache faster, and a rename onto
    // an earlier file need not have them allotted first (ext4 does that
    // before replacing a file, which writes the whole plate out to the disk
    // before the rename). A disk without room for it all is known here.
    bool reserved = false;
    ec = os::reserve(private_.file, length, reserved);
    if (!ec) {
        ec = os::check_room(private_.file, length, reserved, false);
    }
    if (ec) {
        rollback();
        return ec;
    }
    kept = true;
    return {};
}

std::error_code output_file::start_overwrite(const fs::path& target, std::uint64_t length) {
    guard_.emplace();  // for a file-size limit; there is no private file to remove
    overwrite_ = true;
    std::error_code ec = os::open_in_place(target.string(), in_place_);
    bool reserved = false;
    if (!ec) {
        ec = os::reserve(in_place_, length, reserved);
    }
    if (!ec) {
        ec = os::check_room(in_place_, length, reserved, true);
    }
    if (ec) {
        rollback();
        overwrite_ = false;
        return ec;
    }
    os::drop_privileges(in_place_);  // as a replacement would not have them
    return {};
}

bool output_file::write(const unsigned char* bytes, std::size_t count) {
    std::error_code ec =
        replaces() ? os::write_all(private_.file, bytes, count) : os::write_in_place(in_place_, bytes, count);
    if (!ec) {
        written_ += count;
        ec = write_back(count);
    }
    if (ec) {
        fail(ec);
        return false;
    }
    return true;
}

std::error_code output_file::write_back(std::size_t count) {
    const os::handle file = replaces() ? private_.file : in_place_;
    std::error_code ec = os::start_write_back(file, written_ - count, count, early_write_back_);
    if (!ec && written_ > on_disk_ + write_back_window) {
        const std::uint64_t upto = written_ - write_back_window;
        ec = os::wait_write_back(file, on_disk_, upto - on_disk_, early_write_back_);
        on_disk_ = upto;
    }
    return ec;
}

bool output_file::commit() {
    std::error_code ec;
    if (replaces()) {
        os::signal_guard::held held;
        ec = os::publish(private_, target_);
        guard_->forget();
        if (!ec) {
            held.drop();
        }
    } else {
        if (overwrite_) {
            ec = os::cut(in_place_, written_);
        }
        if (!ec) {
            ec = os::flush(in_place_);  // the plate and its length on the disk before the run ends
        }
        const std::error_code closed = os::close(in_place_);
        in_place_ = os::no_handle;
        if (!ec) {
            ec = closed;
        }
    }
    if (ec) {
        fail(ec);
        return false;
    }
    guard_.reset();
    return true;
}

void output_file::fail(const std::error_code& ec) {
    error_ = describe(ec);
    if (overwrite_) {
        error_ += "; the file holds a part of the plate";
    }
}

void output_file::rollback() {
    if (in_place_ != os::no_handle) {
        // Failing to close a file that is being thrown away changes nothing.
        (void)os::close(in_place_);
        in_place_ = os::no_handle;
    }
    if (replaces()) {
        const os::signal_guard::held held;
        os::discard(private_);
        guard_->forget();
    }
    guard_.reset();
}

}  // namespace vorlane
