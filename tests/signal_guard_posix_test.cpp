// The signal guard on its own: one guard at a time, and signals held back
// across a step wait for its outcome, or are dropped once the run is
// complete. Each case runs in a child process: the guard is process-wide.
#include "signal_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorlane::os {
namespace {

// Runs body in a child process; the raw status of its end.
template <typename Body>
int in_child(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(SignalGuardPosix, OneGuardAtATime) {
    EXPECT_DEATH(
        {
            const signal_guard first;
            const signal_guard second;
        },
        "");
    // One after the other is fine.
    const int status = in_child([] {
        { const signal_guard first; }
        { const signal_guard second; }
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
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
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << signal_number << ": " << status;
            } else {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << signal_number << ": " << status;
            }
        }
    }
}

}  // namespace
}  // namespace vorlane::os
