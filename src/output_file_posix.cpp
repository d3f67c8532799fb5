// output_file's system calls on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>  // with sigaction and pthread_sigmask on POSIX systems
#include <cstring>
#include <vector>

#include "output_file_os.h"

namespace vorlane::os {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The signals that would otherwise end the run with the temporary file left
// behind. Each removes it and then ends the process as the signal would.
constexpr std::array cleanup_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// The temporary file to remove, as the handler may read it: a fixed buffer
// written only while the signals are blocked.
char guarded_path[PATH_MAX];
volatile std::sig_atomic_t guarding = 0;
std::array<struct sigaction, cleanup_signals.size()> previous_actions{};
struct sigaction previous_xfsz {};

extern "C" void remove_and_end(int signal_number) {
    if (guarding != 0) {
        ::unlink(guarded_path);
    }
    // Ends the process by the same signal once the handler returns.
    (void)std::signal(signal_number, SIG_DFL);
    (void)std::raise(signal_number);
}

// Blocks the cleanup signals in this thread while it lives, so that the
// guarded path and the handlers change as one.
class signals_blocked {
public:
    signals_blocked() {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : cleanup_signals) {
            sigaddset(&set, s);
        }
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    signals_blocked(const signals_blocked&) = delete;
    signals_blocked& operator=(const signals_blocked&) = delete;
    ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_{};
};

// Call with the signals blocked.
void guard(const std::string& path) {
    std::memcpy(guarded_path, path.c_str(), path.size() + 1);
    guarding = 1;
    struct sigaction action {};
    action.sa_handler = remove_and_end;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < cleanup_signals.size(); ++i) {
        sigaction(cleanup_signals[i], nullptr, &previous_actions[i]);
        // A signal the caller chose to ignore (nohup) stays ignored.
        if (previous_actions[i].sa_handler != SIG_IGN) {
            sigaction(cleanup_signals[i], &action, nullptr);
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &previous_xfsz);
}

// Call with the signals blocked.
void unguard() {
    if (guarding == 0) {
        return;
    }
    for (std::size_t i = 0; i < cleanup_signals.size(); ++i) {
        sigaction(cleanup_signals[i], &previous_actions[i], nullptr);
    }
    sigaction(SIGXFSZ, &previous_xfsz, nullptr);
    guarding = 0;
}

// A write into a FIFO whose reader has gone fails with EPIPE, and is a write
// error like any other: its SIGPIPE, which would end the process, is blocked
// for the write and taken back afterwards (it comes even with a short write
// that reports success). The console's SIGPIPE is untouched.
ssize_t write_without_sigpipe(int fd, const unsigned char* bytes, std::size_t count) {
    sigset_t pipe_set;
    sigset_t previous;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
    const ssize_t written = ::write(fd, bytes, count);
    const int saved = errno;
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        int taken = 0;
        sigwait(&pipe_set, &taken);  // returns at once: the signal is there
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return written;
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
    return std::find(groups.begin(), groups.begin() + std::max(got, 0), gid) != groups.begin() + std::max(got, 0);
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
        if (!read_sized([&](char* out, std::size_t size) { return ::getxattr(earlier, name, out, size); }, value)) {
            if (errno == ENODATA) {
                continue;  // removed since it was listed
            }
            return last_error();
        }
        if (read_sized([&](char* out, std::size_t size) { return ::fgetxattr(fd, name, out, size); }, current) &&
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

std::error_code open_to_overwrite(const std::string& name, handle& file) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
    return open_in_place(name, file);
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

std::error_code create_temporary(const std::filesystem::path& target,
                                 const std::optional<std::filesystem::perms>& keep, handle& file,
                                 std::string& path) {
    const std::filesystem::path dir = target.parent_path();
    const std::string prefix = (dir.empty() ? std::filesystem::path(".") : dir).string() + "/." +
                               target.filename().string() + ".vorlane-";
    if (prefix.size() + 7 > sizeof guarded_path) {
        return std::make_error_code(std::errc::filename_too_long);
    }
    const signals_blocked blocked;
    // Names are random, so another run's file is only met by chance: try again.
    constexpr int attempts = 100;
    for (int i = 0; i < attempts; ++i) {
        const std::string candidate = prefix + random_suffix();
        // 0666: the umask takes off what it takes off any new file.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return last_error();
        }
        if (keep && ::fchmod(fd, static_cast<mode_t>(*keep & std::filesystem::perms::all)) != 0) {
            const std::error_code ec = last_error();
            ::close(fd);
            ::unlink(candidate.c_str());
            return ec;
        }
        guard(candidate);
        file = fd;
        path = candidate;
        return {};
    }
    return std::make_error_code(std::errc::file_exists);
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
    const int fd = static_cast<int>(file);
    while (count > 0) {
        const ssize_t written = write_without_sigpipe(fd, bytes, count);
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

std::error_code close(handle file) {
    if (::close(static_cast<int>(file)) != 0 && errno != EINTR) {
        return last_error();
    }
    return {};
}

std::error_code replace(const std::string& path, const std::string& target) {
    const signals_blocked blocked;
    if (::rename(path.c_str(), target.c_str()) != 0) {
        return last_error();
    }
    unguard();
    return {};
}

void discard(const std::string& path) {
    const signals_blocked blocked;
    ::unlink(path.c_str());
    unguard();
}

}  // namespace vorlane::os
