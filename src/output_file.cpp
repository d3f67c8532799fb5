#include "output_file.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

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
// end of the link texts, with its identity.
std::error_code examine(const std::string& name, fs::path& target, output_facts& facts,
                        os::file_identity& identity) {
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
    return os::examine_target(target, facts, identity);
}

// Makes sure of room for length bytes from the start of file: reserved
// where the filesystem can, else (and for a file rewritten in_place on a
// filesystem that copies on write) checked.
std::error_code take_room(os::handle file, std::uint64_t length, bool in_place) {
    bool reserved = false;
    std::error_code ec = os::reserve(file, length, in_place, reserved);
    if (!ec) {
        ec = os::check_room(file, length, reserved, in_place);
    }
    return ec;
}

std::chrono::steady_clock::time_point now(const write_back_pace& pace) {
    return pace.clock ? pace.clock() : std::chrono::steady_clock::now();
}

// The write-back window for a disk that has written on_disk bytes in
// elapsed: what it writes in pace.seconds at that pace, between pace.least
// and pace.most.
std::uint64_t paced_window(const write_back_pace& pace, std::uint64_t on_disk,
                           std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double bytes =
        seconds > 0 ? static_cast<double>(on_disk) / seconds * pace.seconds : static_cast<double>(pace.most);
    const auto most = static_cast<double>(std::max(pace.least, pace.most));
    return std::max(pace.least, static_cast<std::uint64_t>(std::min(bytes, most)));
}

}  // namespace

output_file::~output_file() { release(); }

bool output_file::create(const std::string& name, std::uint64_t length, const write_back_pace& pace) {
    if (!std::holds_alternative<idle>(stage_)) {
        return refuse();
    }
    pace_ = pace;
    fs::path target;
    output_facts facts;
    os::file_identity earlier;
    std::error_code ec = examine(name, target, facts, earlier);
    if (!ec) {
        facts.length = length;
        facts.longest_file = os::longest_file();
        output_plan plan = plan_output(facts);
        if (plan.way == output_way::replace) {
            ec = start_replacement(target, facts, earlier);
            plan = plan_output(facts);  // with what the private file showed
        }
        if (!ec) {
            ec = open_as_planned(plan, name, target, facts.type == output_facts::kind::regular, length);
        }
    }
    if (ec) {
        rollback();
        return set_error(ec);
    }
    return true;
}

std::error_code output_file::start_replacement(const fs::path& target, output_facts& facts,
                                               const os::file_identity& earlier) {
    const bool has_earlier = facts.type == output_facts::kind::regular;
    const std::error_code ec = begin_replacing(target.string());
    if (has_earlier && (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)) {
        facts.directory_takes_new_file = false;  // after all; the earlier file may still be written
        return {};
    }
    if (ec) {
        return ec;
    }
    if (has_earlier && os::give_identity(std::get<replacing>(stage_).file.file, target, earlier)) {
        rollback();
        facts.identity_kept = false;
    }
    return {};
}

std::error_code output_file::begin_replacing(const std::string& target) {
    replacing* now = nullptr;
    {
        const os::signal_guard::held held;
        os::private_file made;
        if (const std::error_code ec = os::make_private(target, made)) {
            return ec;
        }
        now = &stage_.emplace<replacing>(std::move(made), target);
        now->guard.guard(now->file.path);
    }
    // With the signals let through: however long it takes, a run can still
    // be stopped.
    os::sweep_left_files(target, now->file);
    return {};
}

std::error_code output_file::open_as_planned(const output_plan& plan, const std::string& name,
                                             const fs::path& target, bool regular, std::uint64_t length) {
    switch (plan.way) {
    case output_way::refuse:
        return plan.reason;
    case output_way::replace:
        // The private file's room is taken at once. Written into blocks
        // already allotted, the plate goes to the page cache faster, and a
        // rename onto an earlier file need not have them allotted first
        // (ext4 does that before replacing a file, which writes the whole
        // plate out to the disk before the rename). A disk without room for
        // it all is known here.
        return take_room(std::get<replacing>(stage_).file.file, length, false);
    case output_way::in_place: {
        if (regular) {
            return start_overwrite(target, length);
        }
        os::handle file = os::no_handle;
        const std::error_code ec = os::open_in_place(name, file);
        if (!ec) {
            stage_.emplace<streaming>(file);
        }
        return ec;
    }
    }
    return {};
}

std::error_code output_file::start_overwrite(const fs::path& target, std::uint64_t length) {
    os::handle file = os::no_handle;
    if (const std::error_code ec = os::open_in_place(target.string(), file)) {
        return ec;
    }
    stage_.emplace<overwriting>(file);  // its guard for a file-size limit; there is no private file to remove
    if (const std::error_code ec = take_room(file, length, true)) {
        return ec;
    }
    os::drop_privileges(file);  // as a replacement would not have them
    return {};
}

bool output_file::write(const unsigned char* bytes, std::size_t count) {
    if (auto* now = std::get_if<replacing>(&stage_)) {
        return after_write(os::write_all(now->file.file, bytes, count), now->file.file, now->sent, count);
    }
    if (auto* now = std::get_if<overwriting>(&stage_)) {
        return after_write(os::write_in_place(now->file, bytes, count), now->file, now->sent, count);
    }
    if (auto* now = std::get_if<streaming>(&stage_)) {
        return after_write(os::write_in_place(now->file, bytes, count), now->file, now->sent, count);
    }
    return refuse();
}

bool output_file::after_write(const std::error_code& ec, os::handle file, progress& sent, std::size_t count) {
    if (ec) {
        return set_error(ec);
    }
    sent.written += count;
    if (const std::error_code late = sent.write_back(file, count, pace_)) {
        return set_error(late);
    }
    return true;
}

std::error_code output_file::progress::write_back(os::handle file, std::size_t count,
                                                  const write_back_pace& pace) {
    if (written == count) {
        started = now(pace);
        window = pace.least;
    }
    std::error_code ec = os::start_write_back(file, written - count, count, early_write_back);
    if (!ec && written > on_disk + window) {
        const std::uint64_t upto = written - window;
        ec = os::wait_write_back(file, on_disk, upto - on_disk, early_write_back);
        on_disk = upto;
        window = paced_window(pace, on_disk, now(pace) - started);
    }
    return ec;
}

bool output_file::commit() {
    if (auto* now = std::get_if<replacing>(&stage_)) {
        return commit_replacement(*now);
    }
    if (auto* now = std::get_if<overwriting>(&stage_)) {
        return commit_in_place(now->file, &now->sent.written);
    }
    if (auto* now = std::get_if<streaming>(&stage_)) {
        return commit_in_place(now->file, nullptr);
    }
    return refuse();
}

bool output_file::commit_replacement(replacing& now) {
    std::error_code ec;
    {
        os::signal_guard::held held;
        ec = os::publish(now.file,
                         now.target);  // the private file discarded when a step before the rename fails
        now.guard.forget();
        if (!ec) {
            held.drop();
        }
    }
    os::private_file published = std::exchange(now.file, {});
    if (ec) {
        set_error(ec);
        stage_.emplace<failed>(failed{published});
        return false;
    }
    stage_.emplace<committed>(committed{published});
    return true;
}

bool output_file::commit_in_place(os::handle file, const std::uint64_t* cut_at) {
    std::error_code ec;
    if (cut_at != nullptr) {
        ec = os::cut(file, *cut_at);
    }
    if (!ec) {
        ec = os::flush(file);  // the plate and its length on the disk before the run ends
    }
    const std::error_code closed = os::close(file);
    if (!ec) {
        ec = closed;
    }
    if (ec) {
        set_error(ec);  // while the stage still says whether the file holds a part
        stage_.emplace<failed>();
        return false;
    }
    stage_.emplace<committed>();
    return true;
}

bool output_file::plate_at_name() const {
    const auto* left = std::get_if<failed>(&stage_);
    return left != nullptr && left->published.published;
}

void output_file::rollback() {
    if (std::holds_alternative<idle>(stage_) || std::holds_alternative<committed>(stage_)) {
        return;  // nothing to undo
    }
    release();
    stage_ = idle{};
}

void output_file::release() {
    if (auto* now = std::get_if<replacing>(&stage_)) {
        const os::signal_guard::held held;
        os::discard(now->file);
        now->guard.forget();
    } else if (auto* in_place = std::get_if<overwriting>(&stage_)) {
        // Failing to close a file that is being thrown away changes nothing.
        (void)os::close(in_place->file);
    } else if (auto* device = std::get_if<streaming>(&stage_)) {
        (void)os::close(device->file);
    } else if (auto* left = std::get_if<failed>(&stage_)) {
        os::discard(left->published);
    } else if (auto* done = std::get_if<committed>(&stage_)) {
        os::discard(done->published);  // the keeper a published file held to the end
    }
}

bool output_file::set_error(const std::error_code& ec) {
    error_ = describe(ec);
    if (std::holds_alternative<overwriting>(stage_)) {
        error_ += "; the file holds a part of the plate";
    }
    return false;
}

bool output_file::refuse() {
    error_ = describe(std::make_error_code(std::errc::invalid_argument));
    return false;
}

}  // namespace vorlane
