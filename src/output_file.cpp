#include "output_file.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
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
    for (int depth = 0; depth < max_link_depth; ++depth) {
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

}  // namespace

std::string os::random_suffix() {
    // Lower case only: the name must not clash on a file system that
    // ignores case either.
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof digits - 2);
    std::string suffix(6, '0');
    std::generate(suffix.begin(), suffix.end(), [&] { return digits[pick(source)]; });
    return suffix;
}

output_file::~output_file() { rollback(); }

bool output_file::create(const std::string& name, std::uint64_t length) {
    // What the name leads to, followed as the system follows it: a link
    // through /dev/fd to a pipe ends at the pipe, whatever its link text.
    std::error_code ec;
    const fs::file_status followed = fs::status(name, ec);
    if (followed.type() == fs::file_type::not_found) {
        ec.clear();
    }
    // The file a replacement lands on, at the end of the link texts.
    fs::path target = name;
    fs::file_status status;
    output_facts facts;
    if (!ec) {
        switch (followed.type()) {
        case fs::file_type::not_found:
        case fs::file_type::regular:
            ec = resolve_links(target);
            if (!ec) {
                status = fs::status(target, ec);
            }
            if (status.type() == fs::file_type::not_found) {
                ec.clear();
                facts.type = output_facts::kind::none;
            } else if (status.type() == fs::file_type::regular) {
                facts.type = output_facts::kind::regular;
                ec = os::examine_regular(target, facts);
            } else if (!ec) {
                ec = std::make_error_code(std::errc::no_such_file_or_directory);  // changed meanwhile
            }
            break;
        case fs::file_type::directory:
            facts.type = output_facts::kind::directory;
            break;
        default:
            facts.type = output_facts::kind::other;
            break;
        }
    }
    output_plan plan;
    if (!ec) {
        plan = plan_output(facts);
        ec = plan.reason;
    }
    if (!ec && plan.way == output_way::replace) {
        if (facts.type != output_facts::kind::regular) {
            ec = create_private(target.string(), std::nullopt);
        } else if (!start_replacement(target, status.permissions(), ec)) {
            plan.way = output_way::in_place;
        }
        if (!ec && plan.way == output_way::replace) {
            // The private file's room is taken at once. Written into blocks
            // already allotted, the plate goes to the page cache faster, and
            // a rename onto an earlier file need not have them allotted
            // first (ext4 does that before replacing a file, which writes
            // the whole plate out to the disk before the rename). Where
            // there is not room for it all, the writes fail as they would
            // without, with the same message.
            (void)os::reserve(private_.file, length);
        }
    }
    if (!ec && plan.way == output_way::in_place) {
        ec = facts.type == output_facts::kind::regular ? start_overwrite(target, length)
                                                       : os::open_in_place(name, in_place_);
    }
    if (ec) {
        in_place_ = os::no_handle;
        error_ = describe(ec);
        return false;
    }
    return true;
}

std::error_code output_file::create_private(const std::string& target, const std::optional<fs::perms>& keep) {
    guard_.emplace();
    std::error_code ec;
    {
        const os::signal_guard::held held;
        ec = os::create_private(target, keep, naming_ == private_name::early, private_);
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

bool output_file::start_replacement(const fs::path& target, fs::perms keep, std::error_code& ec) {
    ec = create_private(target.string(), keep);
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
        // The directory takes no new file after all, and the earlier file
        // may be written.
        ec.clear();
        return false;
    }
    if (!ec && os::give_identity(private_.file, target)) {
        // The new file cannot be the earlier one in every respect.
        rollback();
        return false;
    }
    return true;
}

std::error_code output_file::start_overwrite(const fs::path& target, std::uint64_t length) {
    guard_.emplace();  // for a file-size limit; there is no private file to remove
    overwrite_ = true;
    std::error_code ec = os::open_in_place(target.string(), in_place_);
    if (!ec) {
        ec = os::reserve(in_place_, length);
    }
    if (ec) {
        rollback();
        overwrite_ = false;
    }
    return ec;
}

bool output_file::write(const unsigned char* bytes, std::size_t count) {
    const std::error_code ec =
        replaces() ? os::write_all(private_.file, bytes, count) : os::write_in_place(in_place_, bytes, count);
    if (ec) {
        fail(ec);
        return false;
    }
    written_ += count;
    return true;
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
