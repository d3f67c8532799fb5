// output_file's system calls on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>  // with sigaction and pthread_sigmask on POSIX systems
#include <cstring>
#include <string>
#include <vector>

#include "output_file_os.h"

namespace vorlane::os {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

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
    const ssize_t written = ::write(fd, bytes, count);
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

// The name a temporary file starts with: ".BASE.vorlane-" beside target.
std::string temporary_prefix(const std::filesystem::path& target) {
    const std::filesystem::path dir = target.parent_path();
    return (dir.empty() ? std::filesystem::path(".") : dir).string() + "/." + target.filename().string() +
           ".vorlane-";
}

// Names are random, so another run's file is only met by chance: try again.
constexpr int attempts = 100;

// A new file at a fresh name from prefix, created exclusively.
std::error_code create_named(const std::string& prefix, int& fd, std::string& path) {
    for (int i = 0; i < attempts; ++i) {
        const std::string candidate = prefix + random_suffix();
        // 0666: the umask takes off what it takes off any new file.
        fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            path = candidate;
            return {};
        }
        if (errno != EEXIST) {
            return last_error();
        }
    }
    return std::make_error_code(std::errc::file_exists);
}

// The path through which the system links a file without a name.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A new file without a name in target's directory, or -1 where the system
// or the filesystem has none, or where it could not be named later (no
// /proc): the caller then makes a named one, and reports its errors.
int open_unnamed(const std::filesystem::path& target) {
#ifdef O_TMPFILE
    const std::filesystem::path dir = target.parent_path();
    const int fd = ::open((dir.empty() ? std::filesystem::path(".") : dir).c_str(),
                          O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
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

// Gives the file without a name a fresh name from prefix.
std::error_code link_to_fresh_name([[maybe_unused]] int fd, [[maybe_unused]] const std::string& prefix,
                                   [[maybe_unused]] std::string& path) {
#ifdef O_TMPFILE
    for (int i = 0; i < attempts; ++i) {
        const std::string candidate = prefix + random_suffix();
        // AT_EMPTY_PATH needs a privilege; the link in /proc does not.
        if (::linkat(fd, "", AT_FDCWD, candidate.c_str(), AT_EMPTY_PATH) == 0 ||
            (errno != EEXIST && ::linkat(AT_FDCWD, proc_path(fd).c_str(), AT_FDCWD, candidate.c_str(),
                                         AT_SYMLINK_FOLLOW) == 0)) {
            path = candidate;
            return {};
        }
        if (errno != EEXIST) {
            return last_error();
        }
    }
    return std::make_error_code(std::errc::file_exists);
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

// Whether this process may give a file owned by uid and group gid to a new
// file of its own: root may, another user only a file of its own whose group
// is one of its groups.
bool may_give_owner(uid_t uid, gid_t gid) {
    const uid_t self = ::geteuid();
    if (self == 0) {
        return true;
    }
    if (uid != self) {
        return false;
    }
    if (gid == ::getegid()) {
        return true;
    }
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
    const int got = count > 0 ? ::getgroups(count, groups.data()) : 0;
    return std::find(groups.begin(), groups.begin() + std::max(got, 0), gid) !=
           groups.begin() + std::max(got, 0);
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

// Copies every extended attribute of earlier that the new file does not
// have already with the same value (the system sets some on every new file).
// POSIX access-control lists are the attribute system.posix_acl_access.
std::error_code give_attributes(int fd, const char* earlier) {
    std::vector<char> names;
    if (!read_sized([&](char* out, std::size_t size) { return ::listxattr(earlier, out, size); }, names)) {
        return errno == ENOTSUP ? std::error_code{} : last_error();
    }
    std::vector<char> value;
    std::vector<char> current;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
        const char* name = &names[at];
        if (!read_sized([&](char* out, std::size_t size) { return ::getxattr(earlier, name, out, size); },
                        value)) {
            if (errno == ENODATA) {
                continue;  // removed since it was listed
            }
            return last_error();
        }
        if (read_sized([&](char* out, std::size_t size) { return ::fgetxattr(fd, name, out, size); },
                       current) &&
            current == value) {
            continue;
        }
        if (::fsetxattr(fd, name, value.data(), value.size(), 0) != 0) {
            return last_error();
        }
    }
    return {};
}
#endif

}  // namespace

std::error_code create_private(const std::filesystem::path& target,
                               const std::optional<std::filesystem::perms>& keep, bool named,
                               private_file& file) {
    const std::string prefix = temporary_prefix(target);
    if (prefix.size() + 7 > PATH_MAX) {
        return std::make_error_code(std::errc::filename_too_long);
    }
    int fd = named ? -1 : open_unnamed(target);
    std::string path;
    if (fd < 0) {
        const std::error_code ec = create_named(prefix, fd, path);
        if (ec) {
            return ec;
        }
    }
    if (keep && ::fchmod(fd, static_cast<mode_t>(*keep & std::filesystem::perms::all)) != 0) {
        const std::error_code ec = last_error();
        ::close(fd);
        if (!path.empty()) {
            ::unlink(path.c_str());
        }
        return ec;
    }
    file.file = fd;
    file.path = path;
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
    facts.links = file.st_nlink;
    facts.identity_can_be_given = may_give_owner(file.st_uid, file.st_gid);
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    struct stat folder {};
    if (::stat(dir.c_str(), &folder) != 0) {
        return last_error();
    }
    const uid_t self = ::geteuid();
    // In a sticky directory only the file's owner, the directory's owner and
    // root may remove or replace the file.
    facts.rename_refused =
        (folder.st_mode & S_ISVTX) != 0 && self != 0 && file.st_uid != self && folder.st_uid != self;
    facts.directory_takes_new_file = ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    return {};
}

std::error_code give_identity(handle file, const std::filesystem::path& earlier) {
    const int fd = static_cast<int>(file);
    struct stat status {};
    if (::stat(earlier.c_str(), &status) != 0 || ::fchown(fd, status.st_uid, status.st_gid) != 0) {
        return last_error();
    }
#ifdef __linux__
    return give_attributes(fd, earlier.c_str());
#else
    return {};
#endif
}

std::error_code reserve(handle file, std::uint64_t length) {
#ifdef __linux__
    // FALLOC_FL_KEEP_SIZE: the blocks are allotted, the size and the bytes
    // stay as they were until the plate is written over them.
    int result = 0;
    do {
        result = ::fallocate(static_cast<int>(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    if (result != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
        return last_error();
    }
#else
    (void)file;
    (void)length;
#endif
    return {};
}

std::error_code cut(handle file, std::uint64_t length) {
    if (::ftruncate(static_cast<int>(file), static_cast<off_t>(length)) != 0) {
        return last_error();
    }
    return {};
}

std::error_code open_in_place(const std::string& name, handle& file) {
    int fd = -1;
    do {
        fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return last_error();
    }
    file = fd;
    return {};
}

std::error_code write_all(handle file, const unsigned char* bytes, std::size_t count) {
    return write_with(::write, static_cast<int>(file), bytes, count);
}

std::error_code write_in_place(handle file, const unsigned char* bytes, std::size_t count) {
    return write_with(write_without_sigpipe, static_cast<int>(file), bytes, count);
}

std::error_code close(handle file) {
    if (::close(static_cast<int>(file)) != 0 && errno != EINTR) {
        return last_error();
    }
    return {};
}

std::error_code publish(private_file& file, const std::string& target) {
    const int fd = static_cast<int>(file.file);
    if (file.path.empty()) {
        const std::error_code ec = link_to_fresh_name(fd, temporary_prefix(target), file.path);
        if (ec) {
            discard(file);
            return ec;
        }
    }
    file.file = no_handle;
    std::error_code ec = close(fd);
    if (!ec && ::rename(file.path.c_str(), target.c_str()) != 0) {
        ec = last_error();
    }
    if (ec) {
        discard(file);
        return ec;
    }
    file.path.clear();
    return {};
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
}

}  // namespace vorlane::os
