#include "output_file.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "output_file_os.h"
#include "output_file_paths.h"
#include "output_plan.h"

namespace vorlane {
namespace {

namespace fs = std::filesystem;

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
    if ((ec = os::resolve_links(target))) {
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

// Makes sure of room for length bytes from the start of file: reserved
// where the filesystem can, else (and for a file rewritten in_place on a
// filesystem that copies on write) checked.
std::error_code take_room(os::handle file, std::uint64_t length, bool in_place) {
    bool reserved = false;
    std::error_code ec = os::reserve(file, length, reserved);
    if (!ec) {
        ec = os::check_room(file, length, reserved, in_place);
    }
    return ec;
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
    output_plan plan = plan_output(facts);
    if (plan.way == output_way::replace) {
        if (const std::error_code ec = start_replacement(target, facts)) {
            return failed(ec);
        }
        plan = plan_output(facts);  // with what the private file showed
    }
    std::error_code ec;
    switch (plan.way) {
    case output_way::refuse:
        return failed(plan.reason);
    case output_way::replace:
        // The private file's room is taken at once. Written into blocks
        // already allotted, the plate goes to the page cache faster, and a
        // rename onto an earlier file need not have them allotted first
        // (ext4 does that before replacing a file, which writes the whole
        // plate out to the disk before the rename). A disk without room for
        // it all is known here.
        ec = take_room(private_.file, length, false);
        if (ec) {
            rollback();
        }
        break;
    case output_way::in_place:
        if (facts.type == output_facts::kind::regular) {
            ec = start_overwrite(target, length);
        } else if (!(ec = os::open_in_place(name, in_place_))) {
            stage_ = stage::streaming;
        }
        break;
    }
    return ec ? failed(ec) : true;
}

bool output_file::failed(const std::error_code& ec) {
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
    stage_ = stage::replacing;
    return {};
}

std::error_code output_file::start_replacement(const fs::path& target, output_facts& facts) {
    const bool earlier = facts.type == output_facts::kind::regular;
    const std::error_code ec = create_private(target.string());
    if (earlier && (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)) {
        facts.directory_takes_new_file = false;  // after all; the earlier file may still be written
        return {};
    }
    if (ec) {
        return ec;
    }
    if (earlier && os::give_identity(private_.file, target)) {
        rollback();
        facts.identity_kept = false;
    }
    return {};
}

std::error_code output_file::start_overwrite(const fs::path& target, std::uint64_t length) {
    guard_.emplace();  // for a file-size limit; there is no private file to remove
    std::error_code ec = os::open_in_place(target.string(), in_place_);
    if (ec) {
        guard_.reset();
        return ec;
    }
    stage_ = stage::overwriting;
    if ((ec = take_room(in_place_, length, true))) {
        rollback();
        return ec;
    }
    os::drop_privileges(in_place_);  // as a replacement would not have them
    return {};
}

bool output_file::write(const unsigned char* bytes, std::size_t count) {
    std::error_code ec = stage_ == stage::replacing ? os::write_all(private_.file, bytes, count)
                                                    : os::write_in_place(in_place_, bytes, count);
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
    const os::handle file = open_handle();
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
    if (stage_ == stage::replacing) {
        os::signal_guard::held held;
        ec = os::publish(private_, target_);  // the private file closed and discarded when it fails
        guard_->forget();
        if (!ec) {
            held.drop();
        }
    } else {
        if (stage_ == stage::overwriting) {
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
    }
    guard_.reset();
    stage_ = ec ? stage::failed : stage::committed;
    return !ec;
}

void output_file::fail(const std::error_code& ec) {
    error_ = describe(ec);
    if (stage_ == stage::overwriting) {
        error_ += "; the file holds a part of the plate";
    }
}

void output_file::rollback() {
    switch (stage_) {
    case stage::replacing: {
        const os::signal_guard::held held;
        os::discard(private_);
        guard_->forget();
        break;
    }
    case stage::overwriting:
    case stage::streaming:
        // Failing to close a file that is being thrown away changes nothing.
        (void)os::close(in_place_);
        in_place_ = os::no_handle;
        break;
    case stage::idle:
    case stage::failed:
        break;
    case stage::committed:
        return;
    }
    guard_.reset();
    stage_ = stage::idle;
}

}  // namespace vorlane
