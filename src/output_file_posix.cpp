// output_file's system calls on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#ifdef __linux__
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>  // with sigaction and pthread_sigmask on POSIX systems
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hidden_name.h"
#include "output_file_faults.h"
#include "output_file_os.h"
#include "output_file_paths.h"

namespace vorlane::os {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The error each call is to fail with once, as fail_once asked; 0 for none.
std::atomic<int> armed[static_cast<int>(system_call::fremovexattr) + 1];

// Where the calls are recorded, as record_calls asked; nullptr for nowhere.
std::atomic<std::vector<system_call>*> recorded{nullptr};

// The seam's side of a call: records it, and fails it (errno set) when it
// is armed.
bool seam_fails(system_call call) {
    if (std::vector<system_call>* calls = recorded.load(std::memory_order_relaxed)) {
        calls->push_back(call);
    }
    const int taken = armed[static_cast<int>(call)].exchange(0);
    if (taken == 0) {
        return false;
    }
    errno = taken;
    return true;
}

// One entry of the table of system calls below: the call Real makes, which
// the program makes straight through it. While the seam is on for it (a
// fault armed, or the calls recorded), the entry points to through_seam
// instead, which records the call and fails it once when it is armed.
template <system_call Call, auto Real>
class entry;

template <system_call Call, typename R, typename... A, R (*Real)(A...)>
class entry<Call, Real> {
public:
    static constexpr system_call call = Call;
    R operator()(A... args) const { return current_.load(std::memory_order_relaxed)(args...); }
    void seam(bool on) { current_.store(on ? &through_seam : Real); }

private:
    static R through_seam(A... args) { return seam_fails(Call) ? R{-1} : Real(args...); }
    std::atomic<R (*)(A...)> current_{Real};
};

// The system's calls as the entries make them, each with the signature of
// the system's own.
int open_path(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t write_file(int fd, const void* bytes, std::size_t count) { return ::write(fd, bytes, count); }
int change_owner(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int change_mode(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int filesystem_of(int fd, struct statvfs* system) { return ::fstatvfs(fd, system); }
int truncate_file(int fd, off_t length) { return ::ftruncate(fd, length); }
int close_file(int fd) { return ::close(fd); }
int link_unnamed(int fd, const char* path);  // below the table: it makes link_empty_path through it
int rename_file(const char* from, const char* to) { return ::rename(from, to); }
int lock_file(int fd, int operation) { return ::flock(fd, operation); }
int sync_data(int fd);
int sync_directory(int fd) { return ::fsync(fd); }
#ifdef __linux__
ssize_t list_attributes(const char* path, char* list, std::size_t size) {
    return ::listxattr(path, list, size);
}
ssize_t read_attribute(const char* path, const char* name, void* value, std::size_t size) {
    return ::getxattr(path, name, value, size);
}
int set_attribute(int fd, const char* name, const void* value, std::size_t size, int flags) {
    return ::fsetxattr(fd, name, value, size, flags);
}
int remove_attribute(int fd, const char* name) { return ::fremovexattr(fd, name); }
int allot_range(int fd, int mode, off_t from, off_t count) { return ::fallocate(fd, mode, from, count); }
#else
// Never made here: the attributes and allotting are Linux's alone.
ssize_t list_attributes(const char*, char*, std::size_t) { return (errno = ENOSYS, -1); }
ssize_t read_attribute(const char*, const char*, void*, std::size_t) { return (errno = ENOSYS, -1); }
int set_attribute(int, const char*, const void*, std::size_t, int) { return (errno = ENOSYS, -1); }
int remove_attribute(int, const char*) { return (errno = ENOSYS, -1); }
int allot_range(int, int, off_t, off_t) { return (errno = EOPNOTSUPP, -1); }
#endif
#ifdef O_TMPFILE
int link_empty_path(int fd, const char* path) { return ::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH); }
#else
int link_empty_path(int, const char*) { return (errno = ENOSYS, -1); }
#endif
#ifdef SYNC_FILE_RANGE_WRITE
int sync_range(int fd, off_t from, off_t count, unsigned flags) {
    return ::sync_file_range(fd, from, count, flags);
}
#else
int sync_range(int, off_t, off_t, unsigned) { return (errno = ENOSYS, -1); }
#endif

// The output file's system calls, one entry each in the order of
// system_call: every such call of this unit is made through its entry, and
// the fault seam (output_file_faults.h) reaches a call only here. A call
// that joins the seam is an enumerator there and its entry here.
// clang-format off
using call_table = std::tuple<
    entry<system_call::open_named, &open_path>,
    entry<system_call::open_in_place, &open_path>,
    entry<system_call::write, &write_file>,
    entry<system_call::fchown, &change_owner>,
    entry<system_call::fchmod, &change_mode>,
    entry<system_call::listxattr, &list_attributes>,
    entry<system_call::getxattr, &read_attribute>,
    entry<system_call::fsetxattr, &set_attribute>,
    entry<system_call::fallocate, &allot_range>,
    entry<system_call::fstatvfs, &filesystem_of>,
    entry<system_call::ftruncate, &truncate_file>,
    entry<system_call::close, &close_file>,
    entry<system_call::link, &link_unnamed>,
    entry<system_call::rename, &rename_file>,
    entry<system_call::link_empty_path, &link_empty_path>,
    entry<system_call::flock, &lock_file>,
    entry<system_call::fdatasync, &sync_data>,
    entry<system_call::sync_file_range, &sync_range>,
    entry<system_call::fsync_directory, &sync_directory>,
    entry<system_call::fremovexattr, &remove_attribute>>;
// clang-format on
call_table table;

template <std::size_t... at>
constexpr bool in_order(std::index_sequence<at...> /*entries*/) {
    return ((std::tuple_element_t<at, call_table>::call == static_cast<system_call>(at)) && ...);
}
static_assert(std::tuple_size_v<call_table> == std::size(armed) &&
                  in_order(std::make_index_sequence<std::tuple_size_v<call_table>>{}),
              "one entry for each system_call, in its order");

// Makes the system call Call through its entry.
template <system_call Call, typename... A>
auto call(A... args) {
    return std::get<static_cast<std::size_t>(Call)>(table)(args...);
}

// The path through which the system links a file without a name.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Links the file without a name to path: through AT_EMPTY_PATH, which
// needs a privilege before Linux 6.10, else through /proc, which does not.
int link_unnamed(int fd, const char* path) {
    if (call<system_call::link_empty_path>(fd, path) == 0) {
        return 0;
    }
    if (errno == EEXIST) {
        return -1;
    }
    return ::linkat(AT_FDCWD, proc_path(fd).c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

// fdatasync; on Apple's systems, whose fsync leaves the bytes in the drive's
// cache, F_FULLFSYNC where the filesystem has it.
int sync_data(int fd) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) {
        return 0;
    }
    return ::fsync(fd);
#else
    return ::fdatasync(fd);
#endif
}

// A write into a FIFO whose reader has gone fails with EPIPE, and is a write
// error like any other: the SIGPIPE it raises, which would end the process,
// is held back for the write and taken afterwards (it comes with a short
// write that reports success too). A SIGPIPE that this write did not make
// (kill -PIPE) is left to end the run. The console's SIGPIPE is untouched,
// and so is the private file's, which never makes one.
ssize_t write_without_sigpipe(int fd, const unsigned char* bytes, std::size_t count) {
    sigset_t pipe_set;
    sigset_t previous;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
    const ssize_t written = call<system_call::write>(fd, bytes, count);
    const int saved = errno;
    const bool made_one = written < 0 ? saved == EPIPE : static_cast<std::size_t>(written) < count;
    sigset_t pending;
    if (made_one && sigismember(&previous, SIGPIPE) == 0 && sigpending(&pending) == 0 &&
        sigismember(&pending, SIGPIPE) == 1) {
        int taken = 0;
        sigwait(&pipe_set, &taken);  // returns at once: the signal is there
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return written;
}

// What one attempt at a fresh name came to: made, the name taken, or
// failed otherwise (errno says why).
name_attempt attempted(bool made) {
    if (made) {
        return name_attempt::made;
    }
    return errno == EEXIST ? name_attempt::taken : name_attempt::failed;
}

// The error of the last of the attempts on_fresh_name made.
std::error_code name_error(name_attempt outcome) {
    if (outcome == name_attempt::made) {
        return {};
    }
    return outcome == name_attempt::taken ? std::make_error_code(std::errc::file_exists) : last_error();
}

// Whether path still names the file open at fd.
bool still_names(const std::filesystem::path& path, int fd) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// Locks the new file fd at path through a descriptor of its own, lock (-1
// where the filesystem has no locks). Another run may have taken the file
// for stale in the moment before, and removed it: false then, and nothing
// is held. Only such a run can hold the lock meanwhile, for as long as it
// takes to look: the lock is waited for.
bool hold(int fd, const std::filesystem::path& path, int& lock) {
    lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock < 0) {
        return true;
    }
    int result = 0;
    do {
        result = call<system_call::flock>(lock, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result == 0 && still_names(path, fd)) {
        return true;
    }
    ::close(lock);
    lock = -1;
    return result != 0;  // without a lock the file is the run's all the same
}

// A new file at a fresh hidden name beside target, created exclusively and
// locked where the filesystem can.
std::error_code create_named(const std::filesystem::path& target, int& fd, std::string& path, int& lock) {
    return name_error(on_fresh_name(target, [&](const std::filesystem::path& candidate) {
        // 0666: the umask takes off what it takes off any new file.
        fd = call<system_call::open_named>(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                           mode_t{0666});
        name_attempt outcome = attempted(fd >= 0);
        if (outcome == name_attempt::made && !hold(fd, candidate, lock)) {
            ::close(fd);
            fd = -1;
            outcome = name_attempt::taken;  // removed meanwhile: another name
        }
        if (outcome == name_attempt::made) {
            path = candidate.string();
        }
        return outcome;
    }));
}

// Removes the hidden files beside target that no process holds the lock
// of: each was left by a run that was killed (SIGKILL, a power cut) before
// it could remove it. own is this run's. A file that cannot be opened or
// locked here is left: whose it is cannot be told.
void remove_stale(const std::filesystem::path& target, const std::string& own) {
    const std::filesystem::path dir = directory_of(target);
    const std::filesystem::path own_name = std::filesystem::path(own).filename();
    std::error_code ec;
    for (std::filesystem::directory_iterator entry(dir, ec), end; !ec && entry != end; entry.increment(ec)) {
        const std::filesystem::path& path = entry->path();
        if (path.filename() == own_name || !is_hidden_name(target, path.filename().string())) {
            continue;
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat file {};
        if (::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            still_names(path, fd)) {
            ::unlink(path.c_str());
        }
        ::close(fd);
    }
}

// A new file without a name in target's directory, or -1 where the system
// or the filesystem has none, or where it could not be named later (no
// /proc): the caller then makes a named one, and reports its errors.
int open_unnamed(const std::filesystem::path& target) {
#ifdef O_TMPFILE
    const int fd = ::open(directory_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return -1;  // EOPNOTSUPP, EISDIR (no O_TMPFILE), EINVAL; any other error recurs for the named file
    }
    struct stat entry {};
    if (::lstat(proc_path(fd).c_str(), &entry) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
#else
    (void)target;
    return -1;
#endif
}

// Gives the file without a name a fresh hidden name beside target.
std::error_code link_to_fresh_name([[maybe_unused]] int fd,
                                   [[maybe_unused]] const std::filesystem::path& target,
                                   [[maybe_unused]] std::string& path) {
#ifdef O_TMPFILE
    return name_error(on_fresh_name(target, [&](const std::filesystem::path& candidate) {
        const name_attempt outcome = attempted(call<system_call::link>(fd, candidate.c_str()) == 0);
        if (outcome == name_attempt::made) {
            path = candidate.string();
        }
        return outcome;
    }));
#else
    return std::make_error_code(std::errc::function_not_supported);  // open_unnamed makes none here
#endif
}

// Writes all count bytes with write_once, or fails.
template <typename Write>
std::error_code write_with(Write write_once, int fd, const unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t written = write_once(fd, bytes, count);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return {};
}

#ifdef __linux__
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

// The file capabilities of a program, which a plate never holds.
constexpr const char* capabilities = "security.capability";

// The names of a list of extended attributes, each ended by a zero byte.
std::vector<std::string> names_in(const std::vector<char>& list) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at < list.size(); at += std::strlen(&list[at]) + 1) {
        names.emplace_back(&list[at]);
    }
    return names;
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
    std::vector<char> value;
    std::vector<char> current;
    for (auto name = kept.begin(); name != kept.end();) {
        if (!read_sized(
                [&](char* out, std::size_t size) {
                    return call<system_call::getxattr>(earlier, name->c_str(), out, size);
                },
                value)) {
            if (errno == ENODATA) {
                name = kept.erase(name);  // removed since it was listed
                continue;
            }
            return last_error();
        }
        if (!read_sized(
                [&](char* out, std::size_t size) { return ::fgetxattr(fd, name->c_str(), out, size); },
                current) ||
            current != value) {
            if (call<system_call::fsetxattr>(fd, name->c_str(), value.data(), value.size(), 0) != 0) {
                return last_error();
            }
        }
        ++name;
    }
    if (!read_sized([&](char* out, std::size_t size) { return ::flistxattr(fd, out, size); }, list)) {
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

void fail_once(system_call call, int error) {
    armed[static_cast<int>(call)].store(error);
    const bool on = error != 0 || recorded.load() != nullptr;
    std::apply([&](auto&... each) { ((each.call == call ? each.seam(on) : void()), ...); }, table);
}

void record_calls(std::vector<system_call>* calls) {
    recorded.store(calls);
    std::apply(
        [&](auto&... each) {
            (each.seam(calls != nullptr || armed[static_cast<int>(each.call)].load() != 0), ...);
        },
        table);
}

std::error_code create_private(const std::filesystem::path& target, bool named, private_file& file) {
    const std::filesystem::path dir = directory_of(target);
    // The hidden name, and the separator before it.
    if (dir.native().size() + 1 + hidden_name_length(target) > PATH_MAX) {
        return std::make_error_code(std::errc::filename_too_long);
    }
    // A removed directory takes a file without a name, but not its link.
    struct stat folder {};
    if (::stat(dir.c_str(), &folder) == 0 && folder.st_nlink == 0) {
        return std::make_error_code(std::errc::no_such_file_or_directory);
    }
    int fd = named ? -1 : open_unnamed(target);
    std::string path;
    int lock = -1;
    if (fd < 0) {
        if (const std::error_code ec = create_named(target, fd, path, lock)) {
            return ec;
        }
    }
    file.file = fd;
    file.path = path;
    file.lock = lock;
    if (lock >= 0) {
        remove_stale(target, path);
    }
    return {};
}

std::error_code examine_regular(const std::filesystem::path& target, output_facts& facts) {
    struct stat file {};
    if (::stat(target.c_str(), &file) != 0) {
        return last_error();
    }
    // AT_EACCESS: as open would answer for this process, root, read-only
    // mounts and immutable files included.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        facts.not_writable = last_error();
    }
#ifdef STATX_ATTR_APPEND
    // An append-only file cannot be written from its start, nor replaced;
    // an immutable one neither (the access check above refuses that one).
    struct statx attributes {};
    const std::uint64_t kept = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    if (!facts.not_writable && ::statx(AT_FDCWD, target.c_str(), 0, STATX_BASIC_STATS, &attributes) == 0 &&
        (attributes.stx_attributes & attributes.stx_attributes_mask & kept) != 0) {
        facts.not_writable = std::make_error_code(std::errc::operation_not_permitted);
    }
#endif
    facts.links = file.st_nlink;
    const std::filesystem::path dir = directory_of(target);
    struct stat folder {};
    if (::stat(dir.c_str(), &folder) != 0) {
        return last_error();
    }
    // A file mounted at the name (a bind mount) cannot be renamed onto. The
    // system says so where it can (Linux 5.8); else a device other than the
    // directory's tells, which on overlayfs a file of another layer's
    // filesystem shows as well, but only there.
    facts.mount_point = file.st_dev != folder.st_dev;
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx mount {};
    if (::statx(AT_FDCWD, target.c_str(), 0, STATX_BASIC_STATS, &mount) == 0 &&
        (mount.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        facts.mount_point = (mount.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
#endif
    const uid_t self = ::geteuid();
    // In a sticky directory only the file's owner, the directory's owner and
    // root may remove or replace the file.
    facts.rename_refused =
        (folder.st_mode & S_ISVTX) != 0 && self != 0 && file.st_uid != self && folder.st_uid != self;
    facts.directory_takes_new_file = ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    return {};
}

std::uint64_t longest_file() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

namespace {

// The permission bits a plate is given: a plate is not a program, and runs
// with nobody's privileges.
mode_t plate_bits(mode_t mode) { return mode & 07777 & ~mode_t{S_ISUID | S_ISGID}; }

}  // namespace

std::error_code give_identity(handle file, const std::filesystem::path& earlier) {
    const int fd = static_cast<int>(file);
    struct stat was {};
    struct stat now {};
    if (::stat(earlier.c_str(), &was) != 0 || ::fstat(fd, &now) != 0) {
        return last_error();
    }
    const mode_t bits = plate_bits(was.st_mode);
    // The owner first: giving a file another owner may clear its set-user-ID
    // and set-group-ID bits. A call refused is seen in the comparison below.
    if ((now.st_uid != was.st_uid || now.st_gid != was.st_gid) &&
        call<system_call::fchown>(fd, was.st_uid, was.st_gid) == 0) {
        ::fstat(fd, &now);
    }
    if ((now.st_mode & 07777) != bits) {
        call<system_call::fchmod>(fd, bits);
    }
#ifdef __linux__
    const std::error_code attributes = give_attributes(fd, earlier.c_str());
#else
    const std::error_code attributes;
#endif
    // An access-control list given or removed changes the bits it shows.
    if (::fstat(fd, &now) != 0) {
        return last_error();
    }
    if (now.st_uid != was.st_uid || now.st_gid != was.st_gid || (now.st_mode & 07777) != bits) {
        return std::make_error_code(std::errc::operation_not_permitted);
    }
    return attributes;
}

void drop_privileges(handle file) {
    const int fd = static_cast<int>(file);
    // Refused for a user other than the owner and root: then the system
    // takes the bits off at the first write, as it does the capabilities.
    struct stat now {};
    if (::fstat(fd, &now) == 0 && plate_bits(now.st_mode) != (now.st_mode & 07777)) {
        (void)call<system_call::fchmod>(fd, plate_bits(now.st_mode));
    }
#ifdef __linux__
    (void)call<system_call::fremovexattr>(fd, capabilities);
#endif
}

namespace {

// fallocate, again when a signal breaks in.
int allot(int fd, off_t from, off_t count) {
#ifdef __linux__
    // FALLOC_FL_KEEP_SIZE: the blocks are allotted, the size and the bytes
    // stay as they were until the plate is written over them.
    int result = 0;
    do {
        result = call<system_call::fallocate>(fd, FALLOC_FL_KEEP_SIZE, from, count);
    } while (result != 0 && errno == EINTR);
    return result;
#else
    (void)fd;
    (void)from;
    (void)count;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// Allots every hole of the file's first length bytes (beyond its end, all
// of it is one): -1 with errno where one cannot be allotted.
int allot_holes(int fd, off_t length) {
    off_t at = 0;
    while (at < length) {
        off_t hole = ::lseek(fd, at, SEEK_HOLE);
        off_t data = -1;
        if (hole < 0) {
            hole = at;  // past the end (ENXIO), or a filesystem that cannot tell
        } else if (hole < length) {
            data = ::lseek(fd, hole, SEEK_DATA);
        }
        if (hole >= length) {
            break;
        }
        const off_t end = data < 0 ? length : std::min(data, length);
        if (allot(fd, hole, end - hole) != 0) {
            return -1;
        }
        at = end;
    }
    return 0;
}

#ifdef __linux__
// The magic numbers of filesystems that linux/magic.h may not have.
constexpr std::uint32_t zfs_magic = 0x2fc12fc1;
constexpr std::uint32_t bcachefs_magic = 0xca451a4e;

// The type of fd's filesystem, 0 when unknown. The magic numbers are 32
// bits; f_type is a signed int on some 32-bit systems.
std::uint32_t filesystem_type(int fd) {
    struct statfs system {};
    return ::fstatfs(fd, &system) == 0 ? static_cast<std::uint32_t>(system.f_type) : 0;
}

// Whether any of fd's blocks is shared with another file (a copy made with
// cp --reflink, a snapshot), as FIEMAP tells; false where it cannot tell.
bool shares_blocks(int fd) {
    constexpr std::uint32_t batch = 64;
    // struct fiemap ends in its extents.
    std::vector<std::uint64_t> buffer(
        (sizeof(fiemap) + batch * sizeof(fiemap_extent)) / sizeof(std::uint64_t) + 1);
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    std::uint64_t from = 0;
    for (;;) {
        std::fill(buffer.begin(), buffer.end(), 0);
        map->fm_start = from;
        map->fm_length = FIEMAP_MAX_OFFSET - from;
        map->fm_extent_count = batch;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) {
            return false;
        }
        const fiemap_extent* extents = map->fm_extents;
        const fiemap_extent* end = extents + map->fm_mapped_extents;
        if (std::any_of(extents, end,
                        [](const fiemap_extent& e) { return (e.fe_flags & FIEMAP_EXTENT_SHARED) != 0; })) {
            return true;
        }
        const fiemap_extent& last = end[-1];
        if ((last.fe_flags & FIEMAP_EXTENT_LAST) != 0) {
            return false;
        }
        from = last.fe_logical + last.fe_length;
    }
}
#endif

// Whether every block of fd rewritten in place goes to new room: on a
// filesystem that always copies on write (ZFS, bcachefs), on btrfs unless
// the file is marked not to (chattr +C), and for a file that shares blocks
// with another on any filesystem (XFS, btrfs).
bool copies_on_write([[maybe_unused]] int fd) {
#ifdef __linux__
    const std::uint32_t type = filesystem_type(fd);
    if (type == zfs_magic || type == bcachefs_magic || shares_blocks(fd)) {
        return true;
    }
    int flags = 0;  // FS_IOC_GETFLAGS reads an int, whatever its definition says
    return type == BTRFS_SUPER_MAGIC &&
           (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_NOCOW_FL) == 0);
#else
    return false;
#endif
}

// Whether the filesystem of fd keeps blocks back that root may take: the
// ext family does (5% by default); btrfs, XFS and the others keep none
// that root could write into, whatever f_bfree says.
bool keeps_blocks_for_root([[maybe_unused]] int fd) {
#ifdef __linux__
    return filesystem_type(fd) == EXT4_SUPER_MAGIC;  // ext2 and ext3 too
#else
    return false;
#endif
}

}  // namespace

std::error_code reserve(handle file, std::uint64_t length, bool& reserved) {
    const int fd = static_cast<int>(file);
    const int result = allot_holes(fd, static_cast<off_t>(length));
    const int saved = errno;
    ::lseek(fd, 0, SEEK_SET);  // the holes were looked for through the file's offset
    reserved = result == 0;
    if (!reserved && (saved == ENOSPC || saved == EDQUOT)) {
        return {saved, std::generic_category()};
    }
    return {};  // EOPNOTSUPP (FUSE), or a limit the writes meet as well
}

std::error_code check_room(handle file, std::uint64_t length, bool reserved, bool in_place) {
    const int fd = static_cast<int>(file);
    const bool rewritten_elsewhere = in_place && copies_on_write(fd);
    if (reserved && !rewritten_elsewhere) {
        return {};
    }
    struct statvfs system {};
    struct stat status {};
    // A filesystem of no blocks does not tell its size (FAT32 through FUSE).
    if (call<system_call::fstatvfs>(fd, &system) != 0 || ::fstat(fd, &status) != 0 || system.f_frsize == 0 ||
        system.f_blocks == 0) {
        return {};  // nothing is known: the writes tell
    }
    // Written in place into the blocks it has, a file needs room only for
    // the rest; copied on write, for all of it.
    const std::uint64_t allotted =
        rewritten_elsewhere ? 0 : static_cast<std::uint64_t>(status.st_blocks) * 512;
    const std::uint64_t needed = length - std::min(length, allotted);
    // Root may take the blocks kept back for it, where some are.
    const std::uint64_t free_blocks =
        ::geteuid() == 0 && keeps_blocks_for_root(fd) ? system.f_bfree : system.f_bavail;
    if (free_blocks < (needed + system.f_frsize - 1) / system.f_frsize) {
        return std::make_error_code(std::errc::no_space_on_device);
    }
    return {};
}

std::error_code cut(handle file, std::uint64_t length) {
    if (call<system_call::ftruncate>(static_cast<int>(file), static_cast<off_t>(length)) != 0) {
        return last_error();
    }
    return {};
}

std::error_code open_in_place(const std::string& name, handle& file) {
    int fd = -1;
    do {
        fd = call<system_call::open_in_place>(name.c_str(), O_WRONLY | O_CLOEXEC, mode_t{0});
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return last_error();
    }
    file = fd;
    return {};
}

std::error_code write_all(handle file, const unsigned char* bytes, std::size_t count) {
    const auto write_once = [](int fd, const unsigned char* from, std::size_t size) {
        return call<system_call::write>(fd, from, size);
    };
    return write_with(write_once, static_cast<int>(file), bytes, count);
}

std::error_code write_in_place(handle file, const unsigned char* bytes, std::size_t count) {
    const auto write_once = [](int fd, const unsigned char* from, std::size_t size) {
        return write_without_sigpipe(fd, from, size);
    };
    return write_with(write_once, static_cast<int>(file), bytes, count);
}

std::error_code close(handle file) {
    if (call<system_call::close>(static_cast<int>(file)) != 0 && errno != EINTR) {
        return last_error();
    }
    return {};
}

std::error_code flush(handle file) {
    int result = 0;
    do {
        result = call<system_call::fdatasync>(static_cast<int>(file));
    } while (result != 0 && errno == EINTR);
    // EINVAL and EROFS: a file that cannot be synchronised (a FIFO, a pipe,
    // a character device).
    if (result != 0 && errno != EINVAL && errno != EROFS) {
        return last_error();
    }
    return {};
}

namespace {

// sync_file_range with flags over count bytes from offset: supported turns
// false where the file or the system has none.
std::error_code write_back([[maybe_unused]] handle file, [[maybe_unused]] std::uint64_t offset,
                           [[maybe_unused]] std::uint64_t count, [[maybe_unused]] unsigned flags,
                           bool& supported) {
#ifdef SYNC_FILE_RANGE_WRITE
    if (!supported || count == 0) {
        return {};
    }
    int result = 0;
    do {
        result = call<system_call::sync_file_range>(static_cast<int>(file), static_cast<off_t>(offset),
                                                    static_cast<off_t>(count), flags);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        return {};
    }
    // ESPIPE: a FIFO or a pipe; EINVAL, ENOSYS: none for this file or system.
    if (errno == ESPIPE || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        supported = false;
        return {};
    }
    return last_error();
#else
    supported = false;
    return {};
#endif
}

// Flushes the directory that holds path's name. A directory this process may
// not open (write and search rights without read) or a filesystem that
// cannot flush one leaves the name to the filesystem's own journal.
std::error_code flush_directory(const std::string& path) {
    const std::filesystem::path dir = directory_of(path);
    int fd = -1;
    do {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return errno == EACCES ? std::error_code{} : last_error();
    }
    int result = 0;
    do {
        result = call<system_call::fsync_directory>(fd);
    } while (result != 0 && errno == EINTR);
    const int saved = errno;
    ::close(fd);
    if (result != 0 && saved != EINVAL && saved != EROFS) {
        return {saved, std::generic_category()};
    }
    return {};
}

}  // namespace

std::error_code start_write_back(handle file, std::uint64_t offset, std::uint64_t count, bool& supported) {
#ifdef SYNC_FILE_RANGE_WRITE
    return write_back(file, offset, count, SYNC_FILE_RANGE_WRITE, supported);
#else
    return write_back(file, offset, count, 0, supported);
#endif
}

std::error_code wait_write_back(handle file, std::uint64_t offset, std::uint64_t count, bool& supported) {
#ifdef SYNC_FILE_RANGE_WRITE
    return write_back(file, offset, count,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER,
                      supported);
#else
    return write_back(file, offset, count, 0, supported);
#endif
}

std::error_code publish(private_file& file, const std::string& target) {
    const int fd = static_cast<int>(file.file);
    // The bytes reach the disk before any name leads to them: a power cut
    // then leaves the earlier file or the whole plate at the name.
    if (const std::error_code ec = flush(file.file)) {
        discard(file);
        return ec;
    }
    if (file.path.empty()) {
        const std::error_code ec = link_to_fresh_name(fd, target, file.path);
        if (ec) {
            discard(file);
            return ec;
        }
    }
    file.file = no_handle;
    std::error_code ec = close(fd);
    if (!ec && call<system_call::rename>(file.path.c_str(), target.c_str()) != 0) {
        ec = last_error();
    }
    if (ec) {
        discard(file);
        return ec;
    }
    file.path.clear();
    return flush_directory(target);
}

void discard(private_file& file) {
    if (file.file != no_handle) {
        // Failing to close a file that is being thrown away changes nothing.
        (void)close(file.file);
        file.file = no_handle;
    }
    if (!file.path.empty()) {
        ::unlink(file.path.c_str());
        file.path.clear();
    }
    if (file.lock != no_handle) {
        ::close(static_cast<int>(file.lock));
        file.lock = no_handle;
    }
}

}  // namespace vorlane::os
