// A test body run in a forked child of the test, for what is process-wide
// (signal actions, system call filters) or ends the process; and, on Linux,
// a system call made to fail by the kernel itself with a chosen error (a
// seccomp filter in that child), where no real fault gives the failure.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

#ifdef __linux__
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>
#include <vector>
#endif

// Writes the counts of a coverage build (gcov), whose preset links it in (a
// weak reference alone takes nothing from a static library); absent elsewhere.
// gcov's own name, reserved as it is:
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void __gcov_dump() __attribute__((weak));

namespace vorlane::testing::posix {

// Ends a child with status: _exit, not exit, so that nothing of the parent's
// (its atexit work, its buffered output) runs twice; in a coverage build
// after writing the child's counts, which _exit would lose.
[[noreturn]] inline void end_child(int status) {
    if (__gcov_dump != nullptr) {
        __gcov_dump();
    }
    _exit(status);
}

// Runs body in a child process, which then exits with 0; the raw status of
// its end (as waitpid gives it).
template <typename Body>
int in_child(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        end_child(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// The status an abort in a child ends it with, after end_child has written
// its counts: an abort ends the process by SIGABRT, which writes none.
inline constexpr int aborted = 128 + SIGABRT;

// In a child: an abort from now on ends the process with the status aborted.
inline void count_aborts() {
    (void)std::signal(SIGABRT, [](int) { end_child(aborted); });
}

#ifdef __linux__
// In a child: from now on, the system call number (SYS_...) fails with error,
// or only when its first argument is first_argument. Empty when the filter is
// in place, else why it cannot be (qemu-user keeps it from the program it
// runs, and a system without seccomp has none). Only for the calls that the
// output file's table of system calls (src/output_file_faults.h) does not
// reach: a signal's disposition and the affinity mask.
inline std::string fail_system_call(long number, int error,
                                    std::optional<std::uint32_t> first_argument = {}) {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#else
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#endif
    const auto load = [](std::size_t offset) {
        return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset));
    };
    const auto if_equal = [](std::uint32_t value, unsigned char skip_unless) {
        return sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip_unless);
    };
    const std::uint32_t fail = SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
    // Each test that does not match jumps to the last instruction, which lets
    // the call through. The arguments are 64 bits; their low half comes first
    // on the little-endian processors above.
    std::vector<sock_filter> program;
    const unsigned char tests_left = first_argument ? 2 : 1;
    program.push_back(load(offsetof(seccomp_data, arch)));
    program.push_back(if_equal(arch, static_cast<unsigned char>(2 * tests_left + 1)));
    program.push_back(load(offsetof(seccomp_data, nr)));
    program.push_back(
        if_equal(static_cast<std::uint32_t>(number), static_cast<unsigned char>(2 * tests_left - 1)));
    if (first_argument) {
        program.push_back(load(offsetof(seccomp_data, args)));
        program.push_back(if_equal(*first_argument, 1));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, fail));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        return "cannot filter system calls here (seccomp)";
    }
    return {};
#else
    (void)number;
    (void)error;
    (void)first_argument;
    return "no system call filter for this processor in the tests";
#endif
}
#endif

}  // namespace vorlane::testing::posix
