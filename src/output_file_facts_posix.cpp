// What the plan is made from on POSIX systems: the facts about the file a
// replacement lands on, and the file-size limit.
#include <filesystem>

#include "output_file_os.h"
#include "output_file_paths.h"
#include "output_file_posix.h"

namespace vorlane::os {
namespace {

// The facts about the earlier regular file seen in look that its directory
// dir tells: whether it is a mount point, whether a rename onto it is bound
// to be refused and whether the directory takes a new file beside it.
std::error_code examine_directory(const std::filesystem::path& dir, const file_look& look,
                                  output_facts& facts) {
    struct stat folder {};
    if (call<system_call::stat>(dir.c_str(), &folder) != 0) {
        return last_error();
    }
    // A file mounted at the name (a bind mount) cannot be renamed onto. The
    // system says so where it can (Linux 5.8); else a device other than the
    // directory's tells, which on overlayfs a file of another layer's
    // filesystem shows as well, but only there.
    facts.mount_point = look.mount_root_known ? look.mount_root : look.basic.st_dev != folder.st_dev;
    const uid_t self = ::geteuid();
    // In a sticky directory only the file's owner, the directory's owner and
    // root may remove or replace the file.
    facts.rename_refused =
        (folder.st_mode & S_ISVTX) != 0 && self != 0 && look.basic.st_uid != self && folder.st_uid != self;
    facts.directory_takes_new_file = call<system_call::faccessat>(dir.c_str(), W_OK | X_OK) == 0;
    return {};
}

}  // namespace

std::error_code examine_target(const std::filesystem::path& target, output_facts& facts,
                               file_identity& identity) {
    file_look look;
    if (call<system_call::statx>(target.c_str(), &look) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            facts.type = output_facts::kind::none;
            return {};
        }
        return last_error();
    }
    if (!S_ISREG(look.basic.st_mode)) {
        return std::make_error_code(std::errc::no_such_file_or_directory);  // changed meanwhile
    }
    facts.type = output_facts::kind::regular;
    if (call<system_call::faccessat>(target.c_str(), W_OK) != 0) {
        facts.not_writable = last_error();
    } else if (look.append_or_immutable) {
        // An append-only file cannot be written from its start, nor
        // replaced; an immutable one neither (the access check refuses that
        // one).
        facts.not_writable = std::make_error_code(std::errc::operation_not_permitted);
    }
    facts.links = look.basic.st_nlink;
    identity = {look.basic.st_uid, look.basic.st_gid, look.basic.st_mode};
    return examine_directory(directory_of(target), look, facts);
}

std::uint64_t longest_file() {
    struct rlimit limit {};
    if (call<system_call::getrlimit>(&limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace vorlane::os
