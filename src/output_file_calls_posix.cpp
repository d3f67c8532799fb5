// The system calls of the output file's POSIX units as the table of
// output_file_posix.h makes them, and the fault seam's side of that table:
// the faults armed and the record of the calls.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#ifdef __linux__
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "output_file_faults.h"
#include "output_file_posix.h"

namespace vorlane::os {

namespace sys {

int open_path(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
int lock_file(int fd, int operation) { return ::flock(fd, operation); }
int unlink_path(const char* path) { return ::unlink(path); }
int rename_path(const char* from, const char* to) { return ::rename(from, to); }
#ifdef O_TMPFILE
int link_empty_path(int fd, const char* path) { return ::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH); }
int link_proc(int fd, const char* path) {
    return ::linkat(AT_FDCWD, proc_path(fd).c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}
#else
// Never made here: only a file without a name is linked.
int link_empty_path(int, const char*) { return (errno = ENOSYS, -1); }
int link_proc(int, const char*) { return (errno = ENOSYS, -1); }
#endif

int look_at(const char* path, file_look* look) {
#ifdef STATX_BASIC_STATS
    struct statx seen {};
    if (::statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, &seen) != 0) {
        return -1;
    }
    look->basic.st_dev = makedev(seen.stx_dev_major, seen.stx_dev_minor);
    look->basic.st_ino = seen.stx_ino;
    look->basic.st_mode = seen.stx_mode;
    look->basic.st_nlink = seen.stx_nlink;
    look->basic.st_uid = seen.stx_uid;
    look->basic.st_gid = seen.stx_gid;
    const std::uint64_t known = seen.stx_attributes_mask;
#ifdef STATX_ATTR_APPEND
    look->append_or_immutable =
        (seen.stx_attributes & known & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
#endif
#ifdef STATX_ATTR_MOUNT_ROOT
    look->mount_root_known = (known & STATX_ATTR_MOUNT_ROOT) != 0;
    look->mount_root = (seen.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
    return 0;
#else
    return ::stat(path, &look->basic);
#endif
}
int stat_path(const char* path, struct stat* status) { return ::stat(path, status); }
int lstat_path(const char* path, struct stat* status) { return ::lstat(path, status); }
int fstat_file(int fd, struct stat* status) { return ::fstat(fd, status); }
// AT_EACCESS: as open would answer for this process, root, read-only mounts
// and immutable files included.
int may_access(const char* path, int mode) { return ::faccessat(AT_FDCWD, path, mode, AT_EACCESS); }
int file_size_limit(struct rlimit* limit) { return ::getrlimit(RLIMIT_FSIZE, limit); }

int change_owner(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int change_mode(int fd, mode_t mode) { return ::fchmod(fd, mode); }
#ifdef __linux__
ssize_t list_attributes(const char* path, char* list, std::size_t size) {
    return ::listxattr(path, list, size);
}
ssize_t read_attribute(const char* path, const char* name, void* value, std::size_t size) {
    return ::getxattr(path, name, value, size);
}
ssize_t list_own_attributes(int fd, char* list, std::size_t size) { return ::flistxattr(fd, list, size); }
ssize_t read_own_attribute(int fd, const char* name, void* value, std::size_t size) {
    return ::fgetxattr(fd, name, value, size);
}
int set_attribute(int fd, const char* name, const void* value, std::size_t size, int flags) {
    return ::fsetxattr(fd, name, value, size, flags);
}
int remove_attribute(int fd, const char* name) { return ::fremovexattr(fd, name); }
int allot_range(int fd, int mode, off_t from, off_t count) { return ::fallocate(fd, mode, from, count); }
int filesystem_type(int fd, std::uint32_t* type) {
    struct statfs system {};
    if (::fstatfs(fd, &system) != 0) {
        return -1;
    }
    // The magic numbers are 32 bits; f_type is a signed int on some 32-bit
    // systems.
    *type = static_cast<std::uint32_t>(system.f_type);
    return 0;
}
int control(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }
#else
// Never made here: the attributes, allotting and the filesystem's type are
// Linux's alone.
ssize_t list_attributes(const char*, char*, std::size_t) { return (errno = ENOSYS, -1); }
ssize_t read_attribute(const char*, const char*, void*, std::size_t) { return (errno = ENOSYS, -1); }
ssize_t list_own_attributes(int, char*, std::size_t) { return (errno = ENOSYS, -1); }
ssize_t read_own_attribute(int, const char*, void*, std::size_t) { return (errno = ENOSYS, -1); }
int set_attribute(int, const char*, const void*, std::size_t, int) { return (errno = ENOSYS, -1); }
int remove_attribute(int, const char*) { return (errno = ENOSYS, -1); }
int allot_range(int, int, off_t, off_t) { return (errno = EOPNOTSUPP, -1); }
int filesystem_type(int, std::uint32_t*) { return (errno = ENOSYS, -1); }
int control(int, unsigned long, void*) { return (errno = ENOSYS, -1); }
#endif
off_t seek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int filesystem_of(int fd, struct statvfs* system) { return ::fstatvfs(fd, system); }

ssize_t write_file(int fd, const void* bytes, std::size_t count) { return ::write(fd, bytes, count); }
int truncate_file(int fd, off_t length) { return ::ftruncate(fd, length); }
int close_file(int fd) { return ::close(fd); }
// fsync, which flushes what the file was given (its owner, mode and
// attributes) with its bytes, where fdatasync need not; on Apple's systems,
// whose fsync leaves the bytes in the drive's cache, F_FULLFSYNC where the
// filesystem has it.
int sync_file(int fd) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) {
        return 0;
    }
#endif
    return ::fsync(fd);
}
#ifdef SYNC_FILE_RANGE_WRITE
int sync_range(int fd, off_t from, off_t count, unsigned flags) {
    return ::sync_file_range(fd, from, count, flags);
}
#else
int sync_range(int, off_t, off_t, unsigned) { return (errno = ENOSYS, -1); }
#endif
int sync_directory(int fd) { return ::fsync(fd); }
#ifdef __linux__
int sync_filesystem(int fd) { return ::syncfs(fd); }
#else
int sync_filesystem(int) { return (errno = ENOSYS, -1); }
#endif

}  // namespace sys

namespace {

// The error each call is to fail with once, as fail_once asked; 0 for none.
std::atomic<int> armed[system_call_count];

// Where the calls are recorded, as record_calls asked; nullptr for nowhere.
std::atomic<std::vector<made_call>*> recorded{nullptr};

}  // namespace

bool recording_calls() { return recorded.load(std::memory_order_relaxed) != nullptr; }

void record_call(made_call made) {
    if (std::vector<made_call>* calls = recorded.load(std::memory_order_relaxed)) {
        calls->push_back(std::move(made));
    }
}

int armed_error(system_call call) { return armed[static_cast<int>(call)].exchange(0); }

std::string subject(const char* path) { return path; }

std::string subject(int fd) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(proc_path(fd).c_str(), target, sizeof target);
    return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

void fail_once(system_call call, int error) {
    armed[static_cast<int>(call)].store(error);
    const bool on = error != 0 || recorded.load() != nullptr;
    std::apply([&](auto&... each) { ((each.call == call ? each.seam(on) : void()), ...); }, table);
}

void record_calls(std::vector<made_call>* calls) {
    recorded.store(calls);
    std::apply(
        [&](auto&... each) {
            (each.seam(calls != nullptr || armed[static_cast<int>(each.call)].load() != 0), ...);
        },
        table);
}

}  // namespace vorlane::os
