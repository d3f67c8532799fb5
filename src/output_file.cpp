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
    fs::path target = name;
    output_facts facts;
    fs::file_status status;
    std::error_code ec = resolve_links(target);
    if (!ec) {
        status = fs::status(target, ec);
        if (status.type() == fs::file_type::not_found) {
            ec.clear();
        }
    }
    if (!ec) {
        switch (status.type()) {
        case fs::file_type::not_found:
            facts.type = output_facts::kind::none;
            break;
        case fs::file_type::regular:
            facts.type = output_facts::kind::regular;
            ec = os::examine_regular(target, facts);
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
            ec = os::create_temporary(target, std::nullopt, handle_, temporary_);
        } else if (!start_replacement(target, status.permissions(), ec)) {
            plan.way = output_way::in_place;
        }
    }
    if (!ec && plan.way == output_way::in_place) {
        ec = facts.type == output_facts::kind::regular ? start_overwrite(target, length)
                                                       : os::open_in_place(name, handle_);
    }
    if (ec) {
        handle_ = os::no_handle;
        temporary_.clear();
        overwrite_ = false;
        error_ = describe(ec);
        return false;
    }
    target_ = target.string();
    return true;
}

bool output_file::start_replacement(const fs::path& target, fs::perms keep, std::error_code& ec) {
    ec = os::create_temporary(target, keep, handle_, temporary_);
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
        // The directory takes no new file after all, and the earlier file
        // may be written.
        ec.clear();
        return false;
    }
    if (!ec && os::give_identity(handle_, target)) {
        // The new file cannot be the earlier one in every respect.
        (void)os::close(handle_);
        handle_ = os::no_handle;
        os::discard(temporary_);
        temporary_.clear();
        return false;
    }
    return true;
}

std::error_code output_file::start_overwrite(const fs::path& target, std::uint64_t length) {
    std::error_code ec = os::open_to_overwrite(target.string(), handle_);
    if (ec) {
        return ec;
    }
    overwrite_ = true;
    ec = os::reserve(handle_, length);
    if (ec) {
        (void)os::close(handle_);
    }
    return ec;
}

bool output_file::write(const unsigned char* bytes, std::size_t count) {
    const std::error_code ec = os::write_all(handle_, bytes, count);
    if (ec) {
        fail(ec);
        return false;
    }
    written_ += count;
    return true;
}

bool output_file::commit() {
    std::error_code ec;
    if (overwrite_) {
        ec = os::cut(handle_, written_);
    }
    const std::error_code closed = os::close(handle_);
    handle_ = os::no_handle;
    if (!ec) {
        ec = closed;
    }
    if (!ec && replaces()) {
        ec = os::replace(temporary_, target_);
        if (!ec) {
            temporary_.clear();
        }
    }
    if (ec) {
        fail(ec);
        return false;
    }
    return true;
}

void output_file::fail(const std::error_code& ec) {
    error_ = describe(ec);
    if (overwrite_) {
        error_ += "; the file holds a part of the plate";
    }
}

void output_file::rollback() {
    if (handle_ != os::no_handle) {
        // Failing to close a file that is being thrown away changes nothing.
        (void)os::close(handle_);
        handle_ = os::no_handle;
    }
    if (replaces()) {
        os::discard(temporary_);
        temporary_.clear();
    }
}

}  // namespace vorlane
