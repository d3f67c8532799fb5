// The signal guard on its own: one guard at a time, a file guarded by the
// latest name given, the signals given back their earlier actions, signals
// held back across a step waiting for its outcome or dropped once the run is
// complete, and a signal the system will not let the guard handle left as it
// was. Each case runs in a child process: the guard is process-wide.
#include "signal_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <string>

#ifdef __linux__
#include <sys/ptrace.h>
#include <sys/syscall.h>

#include <cerrno>
#include <vector>
#endif

#include "in_child_posix.h"
#include "support.h"

namespace vorlane::os {
namespace {

namespace fs = std::filesystem;
using testing::scratch_dir;
using testing::posix::aborted;
using testing::posix::count_aborts;
using testing::posix::end_child;
using testing::posix::in_child;

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
bool ended_by(int status, int signal_number) {
    return WIFSIGNALED(status) && WTERMSIG(status) == signal_number;
}

using handler = void (*)(int);

// The handler of signal_number now.
handler handler_of(int signal_number) {
    struct sigaction now {};
    sigaction(signal_number, nullptr, &now);
    return now.sa_handler;
}

void make_file(const char* name) { ::close(::open(name, O_WRONLY | O_CREAT, 0644)); }

TEST(SignalGuardPosix, OneGuardAtATime) {
    const int both = in_child([] {
        count_aborts();
        const signal_guard first;
        const signal_guard second;  // aborts
    });
    EXPECT_TRUE(exited_with(both, aborted)) << both;
    // One after the other is fine.
    const int status = in_child([] {
        { const signal_guard first; }
        { const signal_guard second; }
    });
    EXPECT_TRUE(exited_with(status, 0)) << status;
}

TEST(SignalGuardPosix, NameTooLongToKeepIsAFault) {
    // The caller checks the length before it makes the file.
    const int status = in_child([] {
        count_aborts();
        signal_guard guard;
        guard.guard(std::string(PATH_MAX, 'x'));
    });
    EXPECT_TRUE(exited_with(status, aborted)) << status;
}

TEST(SignalGuardPosix, LatestNameIsRemovedAndEarlierActionsComeBack) {
    scratch_dir dir;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        make_file("first.raw");
        make_file("second.raw");
        const int status = in_child([&] {
            signal_guard guard;
            guard.guard("first.raw");
            guard.guard("second.raw");
            kill(getpid(), signal_number);
        });
        EXPECT_TRUE(ended_by(status, signal_number)) << signal_number << ": " << status;
        EXPECT_TRUE(fs::exists("first.raw")) << signal_number;
        EXPECT_FALSE(fs::exists("second.raw")) << signal_number;
    }
    // A name given twice keeps the actions from before the first: forget()
    // and the guard's end give them back, not the guard's own handler.
    const int status = in_child([] {
        (void)std::signal(SIGUSR2, SIG_IGN);
        {
            signal_guard guard;
            guard.guard("first.raw");
            guard.guard("second.raw");
            if (handler_of(SIGTERM) == SIG_DFL) {
                end_child(1);
            }
            guard.forget();
            if (handler_of(SIGTERM) != SIG_DFL || handler_of(SIGUSR2) != SIG_IGN) {
                end_child(2);
            }
            guard.guard("first.raw");
        }
        if (handler_of(SIGTERM) != SIG_DFL || handler_of(SIGXFSZ) != SIG_DFL) {
            end_child(3);
        }
    });
    EXPECT_TRUE(exited_with(status, 0)) << status;
}

TEST(SignalGuardPosix, HeldSignalWaitsForTheOutcome) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGPIPE}) {
        for (const bool complete : {false, true}) {
            const int status = in_child([&] {
                signal_guard guard;
                signal_guard::held held;
                guard.guard("");
                kill(getpid(), signal_number);
                // Still here: the signal waits.
                if (complete) {
                    held.drop();
                }
            });
            if (complete) {
                EXPECT_TRUE(exited_with(status, 0)) << signal_number << ": " << status;
            } else {
                EXPECT_TRUE(ended_by(status, signal_number)) << signal_number << ": " << status;
            }
        }
    }
}

#ifdef __linux__
// The handler itself, in a child the test traces: the signal reaches the
// handler, which removes the file and raises the same signal again with its
// default action; the tracer holds that second one back, so that the child
// lives on to show what the handler left (and to write its counts).
TEST(SignalGuardPosix, HandlerRemovesTheFileAndRaisesTheSignalAgain) {
    constexpr int cannot_trace = 100;
    scratch_dir dir;
    for (const int signal_number : {SIGTERM, SIGQUIT, SIGRTMIN}) {
        make_file("guarded.raw");
        const pid_t pid = fork();
        if (pid == 0) {
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
                end_child(cannot_trace);
            }
            (void)raise(SIGSTOP);  // until the tracer is ready
            // cppcheck-suppress unreachableCode ; the child goes on when the tracer resumes it
            signal_guard guard;
            guard.guard("guarded.raw");
            kill(getpid(), signal_number);
            // The handler has run, and its own signal was held back.
            end_child(!fs::exists("guarded.raw") && handler_of(signal_number) == SIG_DFL ? 0 : 1);
        }
        std::vector<int> seen;
        int status = 0;
        while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
            const int stopped_by = WSTOPSIG(status);
            if (stopped_by == SIGSTOP && seen.empty()) {
                ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_EXITKILL);
                seen.push_back(SIGSTOP);
                ptrace(PTRACE_CONT, pid, nullptr, nullptr);
                continue;
            }
            seen.push_back(stopped_by);
            // The first delivery goes to the handler; the second is held back.
            const bool second = stopped_by == signal_number && seen.size() == 3;
            ptrace(PTRACE_CONT, pid, nullptr,
                   // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace takes the signal as its data pointer
                   reinterpret_cast<void*>(static_cast<long>(second ? 0 : stopped_by)));
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == cannot_trace) {
            GTEST_SKIP() << "cannot trace a child here (ptrace): under qemu-user, or not allowed";
        }
        EXPECT_TRUE(exited_with(status, 0)) << signal_number << ": " << status;
        EXPECT_EQ(seen, (std::vector<int>{SIGSTOP, signal_number, signal_number})) << signal_number;
    }
}

// A signal number the system keeps for itself (as an emulator or a debugger
// may) cannot be handled: the guard leaves it as it was and guards the file
// against every other. Here the kernel refuses every sigaction on SIGUSR1.
TEST(SignalGuardPosix, SignalTheSystemRefusesIsLeftAsItWas) {
    constexpr int cannot_filter = 100;
    scratch_dir dir;
    const auto refuse_usr1 = [] {
        if (!testing::posix::fail_system_call(SYS_rt_sigaction, EINVAL, SIGUSR1).empty()) {
            end_child(cannot_filter);
        }
    };
    const int status = in_child([&] {
        refuse_usr1();
        signal_guard guard;
        guard.guard("guarded.raw");
        if (handler_of(SIGTERM) == SIG_DFL || handler_of(SIGUSR2) == SIG_DFL) {
            end_child(1);
        }
        guard.forget();
        if (handler_of(SIGTERM) != SIG_DFL || handler_of(SIGUSR2) != SIG_DFL) {
            end_child(2);
        }
    });
    if (exited_with(status, cannot_filter)) {
        GTEST_SKIP() << "cannot filter system calls here (seccomp): under qemu-user, or no seccomp";
    }
    EXPECT_TRUE(exited_with(status, 0)) << status;

    make_file("guarded.raw");
    const int ended = in_child([&] {
        refuse_usr1();
        signal_guard guard;
        guard.guard("guarded.raw");
        kill(getpid(), SIGTERM);
    });
    EXPECT_TRUE(ended_by(ended, SIGTERM)) << ended;
    EXPECT_FALSE(fs::exists("guarded.raw"));
}
#endif

}  // namespace
}  // namespace vorlane::os
