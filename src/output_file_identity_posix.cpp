// The identity of a file on POSIX systems: the earlier file's owner, group,
// permission bits, extended attributes and access-control lists given to
// the private file, and a program's privileges taken off a file in place.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "output_file_os.h"
#include "output_file_posix.h"

namespace vorlane::os {
namespace {

// The permission bits a plate is given: a plate is not a program, and runs
// with nobody's privileges.
mode_t plate_bits(mode_t mode) { return mode & 07777 & ~mode_t{S_ISUID | S_ISGID}; }

#ifdef __linux__
// The file capabilities of a program, which a plate never holds.
constexpr const char* capabilities = "security.capability";

// Reads a list or a value whose size the system tells first (read(nullptr, 0))
// into bytes; the size may grow between the two calls (ERANGE).
template <typename Read>
bool read_sized(Read read, std::vector<char>& bytes) {
    for (;;) {
        const ssize_t size = read(nullptr, 0);
        if (size < 0) {
            return false;
        }
        bytes.resize(static_cast<std::size_t>(size));
        const ssize_t got = size == 0 ? 0 : read(bytes.data(), bytes.size());
        if (got >= 0) {
            bytes.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
}

// The names of a list of extended attributes, each ended by a zero byte.
std::vector<std::string> names_in(const std::vector<char>& list) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at < list.size(); at += std::strlen(&list[at]) + 1) {
        names.emplace_back(&list[at]);
    }
    return names;
}

// Gives fd each extended attribute named in names that earlier has, with
// earlier's value, where fd does not have it already with that value. A
// name removed from earlier since it was listed is dropped from names.
std::error_code copy_attributes(int fd, const char* earlier, std::vector<std::string>& names) {
    std::vector<char> value;
    std::vector<char> current;
    for (auto name = names.begin(); name != names.end();) {
        if (!read_sized(
                [&](char* out, std::size_t size) {
                    return call<system_call::getxattr>(earlier, name->c_str(), out, size);
                },
                value)) {
            if (errno != ENODATA) {
                return last_error();
            }
            name = names.erase(name);  // removed since it was listed
            continue;
        }
        if ((!read_sized(
                 [&](char* out, std::size_t size) {
                     return call<system_call::fgetxattr>(fd, name->c_str(), out, size);
                 },
                 current) ||
             current != value) &&
            call<system_call::fsetxattr>(fd, name->c_str(), value.data(), value.size(), 0) != 0) {
            return last_error();
        }
        ++name;
    }
    return {};
}

// Gives the new file exactly the extended attributes of earlier, but for
// its capabilities: each that the new file does not have already with the
// same value is set, and each the new file has and earlier has not is
// removed (the system sets some on every new file, and a directory's
// default access-control list gives one to every new file in it). POSIX
// access-control lists are the attribute system.posix_acl_access.
std::error_code give_attributes(int fd, const char* earlier) {
    std::vector<char> list;
    if (!read_sized(
            [&](char* out, std::size_t size) { return call<system_call::listxattr>(earlier, out, size); },
            list)) {
        return errno == ENOTSUP || errno == ENOSYS ? std::error_code{} : last_error();
    }
    std::vector<std::string> kept = names_in(list);
    std::erase(kept, capabilities);
    if (const std::error_code ec = copy_attributes(fd, earlier, kept)) {
        return ec;
    }
    if (!read_sized([&](char* out, std::size_t size) { return call<system_call::flistxattr>(fd, out, size); },
                    list)) {
        return last_error();
    }
    for (const std::string& name : names_in(list)) {
        if (std::find(kept.begin(), kept.end(), name) == kept.end() &&
            call<system_call::fremovexattr>(fd, name.c_str()) != 0 && errno != ENODATA) {
            return last_error();
        }
    }
    return {};
}
#endif

}  // namespace

std::error_code give_identity(handle file, const std::filesystem::path& earlier,
                              const file_identity& identity) {
    const int fd = static_cast<int>(file);
    struct stat now {};
    if (call<system_call::fstat>(fd, &now) != 0) {
        return last_error();
    }
    const mode_t bits = plate_bits(identity.mode);
    // The owner first: giving a file another owner may clear its set-user-ID
    // and set-group-ID bits, which a new file has not. A call refused is seen
    // in the comparison below.
    if (now.st_uid != identity.owner || now.st_gid != identity.group) {
        (void)call<system_call::fchown>(fd, identity.owner, identity.group);
    }
    if ((now.st_mode & 07777) != bits) {
        (void)call<system_call::fchmod>(fd, bits);
    }
#ifdef __linux__
    const std::error_code attributes = give_attributes(fd, earlier.c_str());
#else
    (void)earlier;
    const std::error_code attributes;
#endif
    // An access-control list given or removed changes the bits it shows.
    if (call<system_call::fstat>(fd, &now) != 0) {
        return last_error();
    }
    if (now.st_uid != identity.owner || now.st_gid != identity.group || (now.st_mode & 07777) != bits) {
        return std::make_error_code(std::errc::operation_not_permitted);
    }
    return attributes;
}

void drop_privileges(handle file) {
    const int fd = static_cast<int>(file);
    // Refused for a user other than the owner and root: then the system
    // takes the bits off at the first write, as it does the capabilities.
    struct stat now {};
    if (call<system_call::fstat>(fd, &now) == 0 && plate_bits(now.st_mode) != (now.st_mode & 07777)) {
        (void)call<system_call::fchmod>(fd, plate_bits(now.st_mode));
    }
#ifdef __linux__
    (void)call<system_call::fremovexattr>(fd, capabilities);
#endif
}

}  // namespace vorlane::os
