// Runs of the built program from the POSIX tests: the answers on a pipe,
// the console on another, limits, signals and descriptors set in the child,
// and another user (as_user) when the tests run as root; and a small tmpfs
// for the faults of a full disk.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace vorlane::testing::posix {

namespace fs = std::filesystem;

struct resource_limit {
    int resource;  // RLIMIT_...
    rlim_t value;
    rlim_t hard = 0;  // the hard limit; 0: value too
};

struct child_setup {
    std::string answers;
    mode_t umask = 022;
    std::vector<resource_limit> limits;
    // Who runs the program: the test's own user when null.
    const vorlane::testing::as_user* user = nullptr;
    std::vector<int> ignored;                      // signals set to be ignored, as nohup does
    std::vector<std::pair<int, int>> descriptors;  // dup2(first, second)
    std::vector<int> closed;                       // standard descriptors closed at start
    // A file for standard output, opened for writing; the console pipe then
    // reads standard error instead.
    std::string standard_output;
};

inline child_setup setup(std::string answers, mode_t umask = 022) {
    child_setup made;
    made.answers = std::move(answers);
    made.umask = umask;
    return made;
}

// The program started in the current directory with its answers on a pipe
// and its console on another.
class child {
public:
    explicit child(const child_setup& setup) {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            if (setup.standard_output.empty()) {
                dup2(out[1], STDOUT_FILENO);
            } else {
                const int file = ::open(setup.standard_output.c_str(), O_WRONLY);
                if (file < 0 || dup2(file, STDOUT_FILENO) < 0 || dup2(out[1], STDERR_FILENO) < 0) {
                    _exit(126);
                }
                ::close(file);
            }
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            ::umask(setup.umask);
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            for (const auto& [from, to] : setup.descriptors) {
                dup2(from, to);
                ::close(from);
            }
            for (const int fd : setup.closed) {
                ::close(fd);
            }
            for (const int signal_number : setup.ignored) {
                (void)std::signal(signal_number, SIG_IGN);
            }
            for (const resource_limit& limit : setup.limits) {
                const rlimit value{limit.value, limit.hard == 0 ? limit.value : limit.hard};
                setrlimit(limit.resource, &value);
            }
            if (setup.user != nullptr) {
                setup.user->exec();
            }
            vorlane::testing::exec_program();
        }
        ::close(in[0]);
        ::close(out[1]);
        // The answers are far smaller than a pipe's buffer. A program that
        // is gone before it reads them (it could not load) makes the write
        // fail with EPIPE: its SIGPIPE, held back, must not end the test.
        sigset_t pipe_set;
        sigset_t previous;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
        if (::write(in[1], setup.answers.data(), setup.answers.size()) < 0 && errno != EPIPE) {
            ADD_FAILURE() << "cannot pass the answers";
        }
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &no_wait) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::close(in[1]);
        console_ = out[0];
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    ~child() {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close_console();
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Reads the console until text has appeared; false at its end.
    bool read_until(const std::string& text) {
        char chunk[4096];
        while (output_.find(text) == std::string::npos) {
            const ssize_t n = ::read(console_, chunk, sizeof chunk);
            if (n <= 0) {
                return false;
            }
            output_.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

    void close_console() {
        if (console_ >= 0) {
            ::close(console_);
            console_ = -1;
        }
    }

    // Reads the rest of the console and waits for the end; the raw status.
    int finish() {
        read_until(std::string(1, '\0'));  // to the end of the console
        waitpid(pid_, &status_, 0);
        waited_ = true;
        return status_;
    }

    [[nodiscard]] const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int console_ = -1;
    int status_ = 0;
    bool waited_ = false;
    std::string output_;
};

using vorlane::testing::run_result;

// The program run to its end; its console read from the pipe byte for byte.
inline run_result run(const child_setup& setup) {
    child c(setup);
    const int status = c.finish();
    run_result result;
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.output = c.output();
    result.raw_output = c.output();
    return result;
}

inline std::string answers(int size, bool bw = false) {
    return std::to_string(size) + "\n1\nn\n" + (bw ? "y\n" : "n\n");
}

#ifdef __linux__
// A small tmpfs mounted on a directory for as long as the object lives.
class small_filesystem {
public:
    small_filesystem(fs::path where, const char* size) : where_(std::move(where)) {
        fs::create_directory(where_);
        const std::string options = std::string("size=") + size;
        mounted_ = geteuid() == 0 && mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    small_filesystem(const small_filesystem&) = delete;
    small_filesystem& operator=(const small_filesystem&) = delete;
    ~small_filesystem() {
        if (mounted_) {
            umount2(where_.c_str(), MNT_DETACH);
        }
    }
    [[nodiscard]] bool mounted() const { return mounted_; }

private:
    fs::path where_;
    bool mounted_ = false;
};

#endif  // __linux__

}  // namespace vorlane::testing::posix
