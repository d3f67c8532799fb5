// output_file's system calls on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>  // with sigaction and pthread_sigmask on POSIX systems
#include <cstring>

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

}  // namespace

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
