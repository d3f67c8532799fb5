// End-to-end runs of the built program against real faults: a full
// filesystem, signals in mid-run, a file-size limit, a console reader that
// quits, two runs at once, FIFOs and links. After each run the directory
// holds the earlier file, unchanged, or the whole new plate: never a part,
// never a stray temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/vfs.h>
#endif
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_posix.h"
#include "output_file.h"
#include "output_file_faults.h"
#include "output_file_runner_posix.h"
#include "process.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using vorlane::testing::entries;
using vorlane::testing::read_bytes;
using vorlane::testing::scratch_dir;
using vorlane::testing::write_text;
using namespace vorlane::testing::posix;

// Every signal whose default action ends the process, but SIGKILL and
// SIGSTOP, which cannot be caught, and SIGXFSZ, which is a write error.
std::vector<int> ending_signals() {
    std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                                SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                                SIGALRM, SIGTERM, SIGVTALRM, SIGPROF, SIGXCPU, SIGSYS};
#ifdef __linux__
    signals.insert(signals.end(), {SIGSTKFLT, SIGPOLL, SIGPWR});
#endif
#ifdef SIGRTMIN
    signals.insert(signals.end(), {SIGRTMIN, SIGRTMIN + 1, SIGRTMAX - 1, SIGRTMAX});
#endif
    return signals;
}

// The plate a plain run makes in a directory of its own, for the runs that
// write it some other way to be checked against.
std::vector<unsigned char> plate_of(const std::string& answers_text, const std::string& name) {
    scratch_dir dir;
    if (run(setup(answers_text)).exit_status != 0) {
        return {};
    }
    return read_bytes(name);
}

constexpr const char* big_name = "czp_32000_32000_01.raw";

// Reads fd to its end.
std::vector<unsigned char> read_all(int fd) {
    std::vector<unsigned char> bytes;
    unsigned char chunk[1 << 16];
    ssize_t n = 0;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

// The second mark: the run has written a part of its plate.
constexpr const char* mid_run = " =[H]= ..";

// Why the ending signals cannot be sent to a run here; empty when they can.
std::string why_no_ending_signals() {
    return vorlane::testing::program_is_emulated()
               ? "the emulator takes the ending signals itself: it dumps core or refuses them for the program"
               : "";
}

// Calls end_run(signal, earlier) for every ending signal, with and without an
// earlier plate at name (earlier), each in a fresh scratch directory that
// holds that plate or nothing.
void for_each_ending_signal(const std::string& name, const std::function<void(int, bool)>& end_run) {
    for (const int signal_number : ending_signals()) {
        for (const bool earlier : {false, true}) {
            SCOPED_TRACE("signal " + std::to_string(signal_number) + (earlier ? ", an earlier plate" : ""));
            scratch_dir dir;
            if (earlier) {
                write_text(name, "earlier plate");
            }
            end_run(signal_number, earlier);
        }
    }
}

// The directory holds the earlier plate at name, unchanged, where there was
// one (earlier), and nothing else.
void expect_only_the_earlier_plate(const std::string& name, bool earlier) {
    EXPECT_EQ(entries(), earlier ? std::vector<std::string>{name} : std::vector<std::string>{});
    if (earlier) {
        EXPECT_EQ(vorlane::testing::read_text(name), "earlier plate");
    }
}

TEST(OutputFilePosix, EndingSignalInMidRunLeavesOnlyTheEarlierFile) {
    if (const std::string why_not = why_no_ending_signals(); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    for_each_ending_signal(big_name, [](int signal_number, bool earlier) {
        child run(setup(answers(32000)));
        ASSERT_TRUE(run.read_until(mid_run)) << run.output();
        ASSERT_EQ(kill(run.pid(), signal_number), 0);
        const int status = run.finish();
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), signal_number);
        expect_only_the_earlier_plate(big_name, earlier);
    });
}

#ifdef __linux__
// Nothing has a name until the end: SIGKILL, which no handler sees (the
// out-of-memory killer, a hard CPU-time limit), leaves nothing either.
TEST(OutputFilePosix, SigkillLeavesOnlyTheEarlierFile) {
    scratch_dir dir;
    write_text(big_name, "earlier plate");
    child run(setup(answers(32000)));
    ASSERT_TRUE(run.read_until(mid_run));
    ASSERT_EQ(kill(run.pid(), SIGKILL), 0);
    run.finish();
    EXPECT_EQ(entries(), std::vector<std::string>{big_name});
    EXPECT_EQ(vorlane::testing::read_text(big_name), "earlier plate");
}
#endif

// A run under nohup, or with any other ending signal ignored by the caller,
// is sent those signals in mid-run and goes on to the whole plate.
TEST(OutputFilePosix, IgnoredSignalsStayIgnored) {
    if (vorlane::testing::program_is_emulated()) {
        GTEST_SKIP()
            << "the emulator takes the ending signals itself: it dumps core or refuses them for the program";
    }
    const char* name = "czp_03000_03000_01.raw";
    const auto plate = plate_of(answers(3000), name);
    ASSERT_EQ(plate.size(), 3000U * 3000U);
    scratch_dir dir;
    write_text(name, "earlier plate");
    std::vector<int> signals = ending_signals();
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer takes these for itself when the program starts,
    // whatever the caller set.
    std::erase_if(signals, [](int s) { return s == SIGSEGV || s == SIGBUS || s == SIGFPE; });
#endif
    child_setup ignoring = setup(answers(3000));
    ignoring.ignored = signals;
    child run(ignoring);
    ASSERT_TRUE(run.read_until(" =[H]= ."));
    for (const int signal_number : signals) {
        ASSERT_EQ(kill(run.pid(), signal_number), 0);
    }
    EXPECT_EQ(run.finish(), 0) << run.output();
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_TRUE(read_bytes(name) == plate);
}

#ifdef __linux__
// The calling thread, and the processes it starts, kept to the first
// processor it may use while the object lives.
class one_processor {
public:
    one_processor() {
        if (sched_getaffinity(0, sizeof previous_, &previous_) != 0) {
            return;
        }
        std::size_t first = 0;
        while (CPU_ISSET(first, &previous_) == 0) {
            ++first;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    one_processor(const one_processor&) = delete;
    one_processor& operator=(const one_processor&) = delete;
    ~one_processor() {
        if (pinned_) {
            sched_setaffinity(0, sizeof previous_, &previous_);
        }
    }

private:
    cpu_set_t previous_{};
    bool pinned_ = false;
};
#else
struct one_processor {};
#endif

// A SIGPIPE sent from outside is no write error of the plate: it ends the
// run as SIGTERM would. The sender shares the run's one processor, so the
// signal most often comes while the run is in a write.
TEST(OutputFilePosix, SigpipeFromOutsideEndsTheRun) {
    // cppcheck-suppress unusedVariable ; it pins the test while it lives
    const one_processor pinned;
    for (int attempt = 0; attempt < 10; ++attempt) {
        scratch_dir dir;
        write_text(big_name, "earlier plate");
        child run(setup(answers(32000)));
        ASSERT_TRUE(run.read_until(mid_run));
        ASSERT_EQ(kill(run.pid(), SIGPIPE), 0);
        const int status = run.finish();
        ASSERT_TRUE(WIFSIGNALED(status)) << "attempt " << attempt << ": status " << status;
        EXPECT_EQ(WTERMSIG(status), SIGPIPE);
        EXPECT_EQ(entries(), std::vector<std::string>{big_name});
        EXPECT_EQ(vorlane::testing::read_text(big_name), "earlier plate");
    }

    // Into a FIFO, whose writes hold SIGPIPE back: one sent while the run
    // waits in a write for its reader still ends the run once that write
    // is through, since the write did not make it.
    scratch_dir dir;
    const char* name = "czp_02000_02000_01.raw";
    ASSERT_EQ(mkfifo(name, 0600), 0);
    child run(setup(answers(2000)));
    const int fifo = ::open(name, O_RDONLY);
    ASSERT_GE(fifo, 0);
    unsigned char first[1];
    ASSERT_EQ(::read(fifo, first, 1), 1);  // the run is in its first write, which cannot end yet
    ASSERT_EQ(kill(run.pid(), SIGPIPE), 0);
    read_all(fifo);
    ::close(fifo);
    const int status = run.finish();
    ASSERT_TRUE(WIFSIGNALED(status)) << "FIFO: status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

#if defined(__linux__) && defined(__x86_64__)
// Why the program's system calls cannot be traced here; empty when they can.
std::string why_no_tracing() {
#if defined(__SANITIZE_ADDRESS__)
    return "LeakSanitizer traces the program itself at the end of the run";
#else
    return vorlane::testing::program_is_emulated() ? "an emulator's system calls are not the program's" : "";
#endif
}

// The system calls that give the private file its hidden name, and that
// rename it onto the plate's.
const std::vector<long> link_calls = {SYS_link, SYS_linkat};
const std::vector<long> rename_calls = {SYS_rename, SYS_renameat, SYS_renameat2};

// The program run in the current directory under the test's trace, with the
// answers of answers.txt and its console thrown away; killed, if it still
// runs, when the object ends.
class traced_run {
public:
    traced_run() {
        pid_ = fork();
        if (pid_ == 0) {
            const int in = ::open("answers.txt", O_RDONLY);
            const int out = ::open("/dev/null", O_WRONLY);
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            vorlane::testing::exec_program();
        }
        traced_ = waitpid(pid_, &status_, 0) == pid_ && WIFSTOPPED(status_);
        if (traced_) {
            ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
        }
    }
    traced_run(const traced_run&) = delete;
    traced_run& operator=(const traced_run&) = delete;
    ~traced_run() {
        if (!ended_) {
            kill(pid_, SIGKILL);
            finish();
        }
    }
    // Whether the system lets the test trace the program.
    [[nodiscard]] bool traced() const { return traced_; }
    [[nodiscard]] pid_t pid() const { return pid_; }

    // Lets the program go on until it stops at the start of one of calls:
    // false when it ends first.
    bool stop_at(const std::vector<long>& calls) {
        while (step()) {
            user_regs_struct regs{};
            if (in_call_ && ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) == 0 &&
                std::find(calls.begin(), calls.end(), static_cast<long>(regs.orig_rax)) != calls.end()) {
                return true;
            }
        }
        return false;
    }

    // Lets the program go on until it stops at the start of the next system
    // call after one of calls succeeded: false when it ends first.
    bool stop_after(const std::vector<long>& calls) {
        while (stop_at(calls)) {
            user_regs_struct regs{};
            if (!step() || ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) != 0) {
                return false;
            }
            if (static_cast<long>(regs.rax) == 0) {
                return step();
            }
        }
        return false;
    }

    // Lets the program go on to its end, the signals sent to it delivered;
    // its status.
    int finish() {
        while (step()) {
        }
        ended_ = true;
        return status_;
    }

private:
    // Resumes the program to its next stop at a system call's start or end:
    // false once it has ended.
    bool step() {
        for (;;) {
            if (ptrace(PTRACE_SYSCALL, pid_, nullptr, pass_on_) != 0) {
                waitpid(pid_, &status_, 0);  // not stopped: killed meanwhile (SIGKILL)
                return false;
            }
            if (waitpid(pid_, &status_, 0) != pid_ || !WIFSTOPPED(status_)) {
                return false;
            }
            pass_on_ = 0;
            if (WSTOPSIG(status_) == (SIGTRAP | 0x80)) {
                in_call_ = !in_call_;
                return true;
            }
            pass_on_ = WSTOPSIG(status_);  // a signal stop's signal, delivered on resuming
        }
    }

    pid_t pid_ = -1;
    int status_ = 0;
    bool traced_ = false;
    bool ended_ = false;
    bool in_call_ = false;
    long pass_on_ = 0;
};

// A signal that comes while the plate is given its name (the link to the
// hidden name, the rename onto the name) waits for the outcome: the run is
// complete, so it exits 0. The run is traced, and the signal sent while it
// stops at the start of that system call, so that it comes at that moment
// and no other.
TEST(OutputFilePosix, SignalWhileTheNameIsGivenWaitsForTheOutcome) {
    if (const std::string why_not = why_no_tracing(); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    const char* name = "czp_00100_00100_01.raw";
    // cppcheck-suppress unusedVariable ; it pins the test while it lives
    const one_processor pinned;  // one worker: the run has no other thread to trace
    const struct {
        const char* step;
        const std::vector<long>& calls;
    } steps[] = {{"link", link_calls}, {"rename", rename_calls}};
    for (const auto& step : steps) {
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            scratch_dir dir;
            write_text(name, "earlier plate");
            write_text("answers.txt", answers(100));
            traced_run run;
            if (!run.traced()) {
                GTEST_SKIP() << "the system does not let the test trace the program";
            }
            const bool stopped = run.stop_at(step.calls);
            EXPECT_TRUE(stopped) << step.step;
            if (stopped) {
                kill(run.pid(), signal_number);
            }
            const int status = run.finish();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "signal " << signal_number << " at the " << step.step << ": status " << status;
            fs::remove("answers.txt");
            EXPECT_EQ(entries(), std::vector<std::string>{name});
            EXPECT_EQ(fs::file_size(name), 10000U);
        }
    }
}

// A run stopped at the very end, its private file linked to its hidden name
// and not yet renamed, keeps that file while another run of the plate comes
// and goes; killed (SIGKILL) there, it leaves the file, which the next run of
// the plate removes. Where the private file has no name until the end
// (Linux, O_TMPFILE) it is locked from its making, so that a run stopped
// right after the link, before any other call, is as safe, and a killed
// run's file is known for left over at once.
TEST(OutputFilePosix, RunKilledBeforeTheRenameLeavesWhatTheNextRunRemoves) {
    if (const std::string why_not = why_no_tracing(); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    const char* name = "czp_00100_00100_01.raw";
    // cppcheck-suppress unusedVariable ; it pins the test while it lives
    const one_processor pinned;  // one worker: the run has no other thread to trace
    const struct {
        const char* where;
        bool (*stop)(traced_run&);
    } stops[] = {
        {"at the rename", [](traced_run& r) { return r.stop_at(rename_calls); }},
        {"right after the link", [](traced_run& r) { return r.stop_after(link_calls); }},
    };
    vorlane::testing::skipped_rows skipped;
    for (const auto& at : stops) {
        SCOPED_TRACE(at.where);
        scratch_dir dir;
        write_text(name, "earlier plate");
        write_text("answers.txt", answers(100));
        {
            traced_run killed;
            if (!killed.traced()) {
                GTEST_SKIP() << "the system does not let the test trace the program";
            }
            if (!at.stop(killed)) {
                // A private file named from the start has no link.
                EXPECT_NE(std::string(at.where), "at the rename") << "the run ended first";
                skipped.add(at.where, "the temporary directory's filesystem makes no file without a name");
                continue;
            }
            fs::remove("answers.txt");
            ASSERT_EQ(entries().size(), 2U) << "the plate and the run's hidden file";

            const run_result beside = run(setup(answers(100, true)));
            EXPECT_EQ(beside.exit_status, 0) << beside.output;
            EXPECT_EQ(entries().size(), 2U) << "the stopped run's hidden file kept by a run beside it";

            kill(killed.pid(), SIGKILL);
            const int status = killed.finish();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }
        EXPECT_EQ(entries().size(), 2U) << "the killed run's hidden file";
        const run_result next = run(setup(answers(100)));
        EXPECT_EQ(next.exit_status, 0) << next.output;
        EXPECT_EQ(entries(), std::vector<std::string>{name});
        EXPECT_EQ(read_bytes(name), plate(100));
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped.text();
    }
}
#endif

// A run that cannot have a second descriptor of its private file, which
// holds the file's lock through the close and the rename (a limit of four
// descriptors: the standard three and the file), is refused before its first
// mark, with nothing left and the earlier plate as it was, rather than go on
// with a file that another run could take for left over; with one
// descriptor more it completes.
TEST(OutputFilePosix, RunThatCannotHoldItsLockIsRefusedBeforeTheFirstMark) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers open files of their own in the program (/proc/self/maps), which so few "
                    "descriptors leave no room for";
#endif
    if (vorlane::testing::program_is_emulated()) {
        GTEST_SKIP() << "the emulator keeps descriptors of its own in the program's process";
    }
    const char* name = "czp_00100_00100_01.raw";
    for (const rlim_t limit : {rlim_t{4}, rlim_t{5}}) {
        SCOPED_TRACE(std::to_string(limit) + " descriptors");
        scratch_dir dir;
        write_text(name, "earlier plate");
        child_setup made = setup(answers(100));
        made.limits.push_back({RLIMIT_NOFILE, limit});
        for (int fd = 3; fd < 1024; ++fd) {
            made.closed.push_back(fd);  // what the test's own runner (ctest) passed on
        }
        const run_result result = run(made);
        EXPECT_EQ(entries(), std::vector<std::string>{name});
        if (limit == 4) {
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_TRUE(result.output.ends_with("    FileName      : " + std::string(name) +
                                                "\n### Cannot create file.[" + name +
                                                "] Too many open files\n"))
                << result.output;
            EXPECT_EQ(vorlane::testing::read_text(name), "earlier plate");
        } else {
            EXPECT_EQ(result.exit_status, 0) << result.output;
            EXPECT_EQ(read_bytes(name), plate(100));
        }
    }
}

TEST(OutputFilePosix, ConsoleReaderThatQuitsEndsTheRunCleanly) {
    scratch_dir dir;
    write_text(big_name, "earlier plate");
    child run(setup(answers(32000)));
    ASSERT_TRUE(run.read_until("FileName"));
    run.close_console();
    const int status = run.finish();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    EXPECT_EQ(entries(), std::vector<std::string>{big_name});
    EXPECT_EQ(vorlane::testing::read_text(big_name), "earlier plate");
}

// A plate longer than the file-size limit (the soft one, which the system
// applies) is refused before the first mark, new, replacing or in place;
// one as long as the limit is written.
TEST(OutputFilePosix, FileSizeLimitIsKnownBeforeTheFirstMark) {
    const char* name = "czp_02000_02000_01.raw";
    const rlim_t plate_length = rlim_t{2000} * 2000;
    const struct {
        const char* what;
        std::function<void()> prepare;
        resource_limit limit;
        std::vector<std::string> names;  // after
    } cases[] = {
        {"a new plate", [] {}, {RLIMIT_FSIZE, rlim_t{1} << 20}, {}},
        {"a replacement",
         [&] { write_text(name, "earlier plate"); },
         {RLIMIT_FSIZE, rlim_t{1} << 20},
         {name}},
        {"in place",
         [&] {
             write_text(name, "earlier plate");
             fs::create_hard_link(name, "linked.raw");
         },
         {RLIMIT_FSIZE, rlim_t{1} << 20},
         {name, "linked.raw"}},
        {"the soft limit alone",
         [&] { write_text(name, "earlier plate"); },
         {RLIMIT_FSIZE, rlim_t{1} << 20, RLIM_INFINITY},
         {name}},
        {"a plate as long as the limit",
         [&] { write_text(name, "earlier plate"); },
         {RLIMIT_FSIZE, plate_length},
         {name}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        c.prepare();
        child_setup limited = setup(answers(2000));
        limited.limits = {c.limit};
        const run_result result = run(limited);
        EXPECT_EQ(entries(), c.names);
        if (c.limit.value == plate_length) {
            EXPECT_EQ(result.exit_status, 0) << result.output;
            EXPECT_EQ(read_bytes(name).size(), plate_length);
            continue;
        }
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(result.output.ends_with(std::string("    FileName      : ") + name +
                                            "\n### Cannot create file.[" + name + "] File too large\n"))
            << result.output;
        for (const std::string& held : c.names) {
            EXPECT_EQ(vorlane::testing::read_text(held), "earlier plate") << held;
        }
    }
}

#ifdef __linux__
// Mounts: Linux only.

TEST(OutputFilePosix, FullFilesystemKeepsTheEarlierPlate) {
    scratch_dir dir;
    // Room for one plate of 1500 x 1500 (2.25 MB), not for two.
    small_filesystem disk(dir.path() / "disk", "3m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    fs::current_path("disk");
    const char* name = "czp_01500_01500_01.raw";
    ASSERT_EQ(run(setup(answers(1500, true))).exit_status, 0);
    const auto earlier = read_bytes(name);
    ASSERT_EQ(earlier.size(), 1500U * 1500U);

    // No room for the private file: known before the first mark.
    const run_result result = run(setup(answers(1500)));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(
        result.output.ends_with("    FileName      : czp_01500_01500_01.raw\n"
                                "### Cannot create file.[czp_01500_01500_01.raw] No space left on device\n"))
        << result.output;
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_TRUE(read_bytes(name) == earlier);
    fs::current_path(dir.path());
}

TEST(OutputFilePosix, ReadOnlyFilesystemCannotBeWritten) {
    scratch_dir dir;
    small_filesystem disk(dir.path() / "disk", "1m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    write_text("disk/czp_00100_00100_01.raw", "earlier plate");
    ASSERT_EQ(mount(nullptr, (dir.path() / "disk").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    fs::current_path("disk");
    const run_result result = run(setup(answers(100)));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(
        result.output.ends_with("    FileName      : czp_00100_00100_01.raw\n"
                                "### Cannot create file.[czp_00100_00100_01.raw] Read-only file system\n"))
        << result.output;
    EXPECT_EQ(entries(), std::vector<std::string>{"czp_00100_00100_01.raw"});
    EXPECT_EQ(vorlane::testing::read_text("czp_00100_00100_01.raw"), "earlier plate");
    fs::current_path(dir.path());
}

// A file mounted at the name (a bind mount) cannot be renamed onto (EBUSY):
// known before the first mark, it is written in place where it may be, and
// refused where it may not, the file under the mount untouched. A file of
// the same filesystem shows the directory's device: the system says it is
// a mount point.
TEST(OutputFilePosix, MountPointIsWrittenInPlaceOrRefused) {
    const char* name = "czp_00100_00100_01.raw";
    const struct {
        const char* what;
        bool other_filesystem;  // the mounted file on a tmpfs of its own
        bool by_user;           // else by root
        fs::perms mode;         // of the mounted file
        bool read_only;         // the bind mount
        std::string refused;    // the reason; empty when written in place
    } cases[] = {
        {"root, a file of the same filesystem", false, false, fs::perms(0644), false, ""},
        {"root, a file of another filesystem", true, false, fs::perms(0644), false, ""},
        {"root, a read-only file", false, false, fs::perms(0444), false, ""},
        {"a user's own file", false, true, fs::perms(0644), false, ""},
        {"a user, a read-only file", false, true, fs::perms(0444), false, "Permission denied"},
        {"root, a read-only mount", false, false, fs::perms(0644), true, "Read-only file system"},
    };
    if (geteuid() != 0) {
        GTEST_SKIP() << "bind-mounting a file needs root";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        fs::permissions(".", fs::perms::all);  // for the runner's run
        std::optional<small_filesystem> other;
        std::string mounted = "mounted.raw";
        if (c.other_filesystem) {
            other.emplace(dir.path() / "other", "1m");
            ASSERT_TRUE(other->mounted());
            mounted = "other/mounted.raw";
        }
        write_text(name, "under the mount");
        write_text(mounted, "earlier plate");
        const runner as;
        if (c.by_user) {
            if (!as.why_not().empty()) {
                GTEST_SKIP() << as.why_not();
            }
            ASSERT_EQ(::chown(mounted.c_str(), as.uid(), as.gid()), 0);
        }
        fs::permissions(mounted, c.mode);
        ASSERT_EQ(mount(mounted.c_str(), name, nullptr, MS_BIND, nullptr), 0);
        if (c.read_only) {
            ASSERT_EQ(mount(nullptr, name, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        }
        const run_result result = c.by_user ? as.run(setup(answers(100))) : run(setup(answers(100)));
        umount2(name, MNT_DETACH);
        EXPECT_EQ(vorlane::testing::read_text(name), "under the mount");
        EXPECT_EQ(entries(), c.other_filesystem ? (std::vector<std::string>{name, "other"})
                                                : (std::vector<std::string>{name, "mounted.raw"}));
        if (c.other_filesystem) {
            EXPECT_EQ(entries("other"), std::vector<std::string>{"mounted.raw"});
        }
        if (c.refused.empty()) {
            EXPECT_EQ(result.exit_status, 0) << result.output;
            EXPECT_TRUE(read_bytes(mounted) == plate(100));
        } else {
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_TRUE(result.output.ends_with(std::string("    FileName      : ") + name +
                                                "\n### Cannot create file.[" + name + "] " + c.refused +
                                                "\n"))
                << result.output;
            EXPECT_EQ(vorlane::testing::read_text(mounted), "earlier plate");
        }
    }
}
#endif  // __linux__

TEST(OutputFilePosix, TwoRunsAtOnceLeaveOneWholePlate) {
    scratch_dir dir;
    const char* name = "czp_03000_03000_01.raw";
    std::vector<unsigned char> plates[2];
    for (const bool bw : {false, true}) {
        fs::create_directory(bw ? "bw" : "grey");
        fs::current_path(bw ? "bw" : "grey");
        ASSERT_EQ(run(setup(answers(3000, bw))).exit_status, 0);
        plates[bw ? 1 : 0] = read_bytes(name);
        fs::current_path(dir.path());
        fs::remove_all(bw ? "bw" : "grey");
    }
    ASSERT_FALSE(plates[0] == plates[1]);

    child grey(setup(answers(3000, false)));
    child bw(setup(answers(3000, true)));
    EXPECT_EQ(grey.finish(), 0);
    EXPECT_EQ(bw.finish(), 0);
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    const auto bytes = read_bytes(name);
    EXPECT_TRUE(bytes == plates[0] || bytes == plates[1]);
}

TEST(OutputFilePosix, FifoIsWrittenInPlace) {
    scratch_dir dir;
    const char* name = "czp_02000_02000_01.raw";
    ASSERT_EQ(mkfifo(name, 0600), 0);
    // A reader that takes the whole plate, and one that quits after a little.
    for (const std::size_t wanted : {std::size_t{2000} * 2000, std::size_t{1000}}) {
        std::size_t got = 0;
        std::thread reader([&] {
            const int fd = ::open(name, O_RDONLY);
            char chunk[1 << 16];
            ssize_t n = 0;
            while (got < wanted && (n = ::read(fd, chunk, std::min(sizeof chunk, wanted - got))) > 0) {
                got += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
        const run_result result = run(setup(answers(2000)));
        reader.join();
        EXPECT_EQ(got, wanted);
        if (wanted == 1000) {
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_TRUE(
                result.output.ends_with("\n### Cannot write file.[czp_02000_02000_01.raw] Broken pipe\n"))
                << result.output;
        } else {
            EXPECT_EQ(result.exit_status, 0) << result.output;
        }
        EXPECT_EQ(entries(), std::vector<std::string>{name});
        EXPECT_TRUE(fs::is_fifo(name));
    }
}

TEST(OutputFilePosix, LinkToARegularFileStays) {
    // The plate replaces the file the link names, existing or not; the link
    // itself stays as it was.
    for (const bool target_exists : {true, false}) {
        scratch_dir dir;
        fs::create_directory("plates");
        if (target_exists) {
            write_text("plates/kept.raw", "earlier plate");
        }
        fs::create_symlink("plates/kept.raw", "czp_00100_00100_01.raw");
        const run_result result = run(setup(answers(100)));
        EXPECT_EQ(result.exit_status, 0) << result.output;
        EXPECT_EQ(fs::read_symlink("czp_00100_00100_01.raw"), "plates/kept.raw");
        EXPECT_EQ(fs::file_size("plates/kept.raw"), 10000U);
        EXPECT_EQ(entries(), (std::vector<std::string>{"czp_00100_00100_01.raw", "plates"}));
        EXPECT_EQ(entries("plates"), std::vector<std::string>{"kept.raw"});
    }
}

// A link whose text names no file but a descriptor: what it leads to (here
// a pipe) is written in place, through the name.
TEST(OutputFilePosix, LinkThroughDevFdToAPipeGetsTheWholePlate) {
    const char* name = "czp_00100_00100_01.raw";
    const auto plate = plate_of(answers(100), name);
    ASSERT_EQ(plate.size(), 10000U);
    const struct {
        const char* link;
        int fd;
    } cases[] = {{"/dev/fd/3", 3}, {"/dev/stderr", STDERR_FILENO}};
    for (const auto& c : cases) {
        scratch_dir dir;
        fs::create_symlink(c.link, name);
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        child_setup through = setup(answers(100));
        through.descriptors = {{pipe_fds[1], c.fd}};
        child run(through);
        ::close(pipe_fds[1]);
        const auto got = read_all(pipe_fds[0]);
        ::close(pipe_fds[0]);
        EXPECT_EQ(run.finish(), 0) << c.link << ": " << run.output();
        EXPECT_TRUE(got == plate) << c.link << ": " << got.size() << " bytes";
        EXPECT_EQ(entries(), std::vector<std::string>{name}) << c.link;
    }
}

#ifdef __linux__
// A run started with standard output or error closed opens the null device
// there: the plate's descriptor is never 1 or 2, where a console text would
// land in it.
TEST(OutputFilePosix, ClosedStandardDescriptorsStayClearOfThePlate) {
    const char* name = "czp_02000_02000_01.raw";
    const auto plate = plate_of(answers(2000), name);
    ASSERT_EQ(plate.size(), 2000U * 2000U);
    const std::vector<int> closings[] = {{STDOUT_FILENO}, {STDERR_FILENO}, {STDOUT_FILENO, STDERR_FILENO}};
    for (const auto& closed : closings) {
        // A FIFO, which the run writes in place and which holds it in mid-run
        // until read, so that its descriptors can be looked at.
        scratch_dir dir;
        ASSERT_EQ(mkfifo(name, 0600), 0);
        child_setup closing = setup(answers(2000));
        closing.closed = closed;
        child run(closing);
        const int fifo = ::open(name, O_RDONLY);
        ASSERT_GE(fifo, 0);
        unsigned char first[1];
        ASSERT_EQ(::read(fifo, first, 1), 1);
        const fs::path fifo_path = dir.path() / name;
        for (int fd = 0; fd <= 2; ++fd) {
            std::error_code ec;
            const fs::path at =
                fs::read_symlink("/proc/" + std::to_string(run.pid()) + "/fd/" + std::to_string(fd), ec);
            EXPECT_NE(at, fifo_path) << "descriptor " << fd << " with " << closed.size() << " closed";
        }
        auto got = read_all(fifo);
        ::close(fifo);
        got.insert(got.begin(), first[0]);
        EXPECT_EQ(run.finish(), 0);
        EXPECT_TRUE(got == plate) << got.size() << " bytes";

        // And a regular file.
        ASSERT_TRUE(fs::remove(name));
        child to_file(closing);
        EXPECT_EQ(to_file.finish(), 0);
        EXPECT_EQ(entries(), std::vector<std::string>{name});
        EXPECT_TRUE(read_bytes(name) == plate);
    }
}

// With standard output closed at start, the messages go to standard error,
// and nothing else does: before the first mark, in mid-run and from the
// dialogue.
TEST(OutputFilePosix, MessagesGoToStandardErrorWhenStandardOutputIsClosed) {
    const char* name = "czp_00100_00100_01.raw";
    const struct {
        const char* what;
        std::string answers;
        std::function<void()> prepare;
        int exit_status;
        std::string error;
    } cases[] = {
        {"a directory at the name", answers(100), [&] { fs::create_directory(name); }, 1,
         std::string("### Cannot create file.[") + name + "] Is a directory\n"},
        {"a device whose writes fail", answers(100), [&] { fs::create_symlink("/dev/full", name); }, 1,
         std::string("\n### Cannot write file.[") + name + "] No space left on device\n"},
        {"a size out of range", answers(5), [] {}, 0, "### Bad image size.[5]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        c.prepare();
        child_setup closing = setup(c.answers);
        closing.standard_output = "/dev/null";  // the console pipe reads standard error
        closing.closed = {STDOUT_FILENO};
        const run_result result = run(closing);
        EXPECT_EQ(result.exit_status, c.exit_status);
        EXPECT_EQ(result.output, c.error);
    }
}
#endif

// The private file made with a name from the start, as on systems that
// cannot make one without: every signal that would end the run removes it
// first, and a signal the caller ignores stays ignored. Each case runs the
// output file in a child process of its own.
struct named_private_case {
    int signal_number;
    bool ignored;
};

// In the child: creates plate.raw with a named private file, writes a part,
// tells the parent on ready, and waits for a signal; when it is ignored,
// commits and ends with 0.
[[noreturn]] void named_private_child(const named_private_case& c, int ready) {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (c.ignored) {
        (void)std::signal(c.signal_number, SIG_IGN);
    }
    vorlane::output_file file;
    vorlane::os::fail_once(vorlane::os::system_call::open_unnamed, EOPNOTSUPP);  // named from the start
    const unsigned char part[3] = {1, 2, 3};
    const bool made = file.create("plate.raw", sizeof part) && file.write(part, sizeof part);
    const char answer = made ? 'y' : 'n';
    if (::write(ready, &answer, 1) != 1 || !made) {
        _exit(2);
    }
    if (c.ignored) {
        kill(getpid(), c.signal_number);
        _exit(file.commit() ? 0 : 3);
    }
    for (;;) {
        pause();
    }
}

TEST(OutputFilePosix, NamedPrivateFileGoesWithEveryEndingSignal) {
    if (const std::string why_not = why_no_ending_signals(); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "ignored" : "not ignored");
        for_each_ending_signal("plate.raw", [ignored](int signal_number, bool earlier) {
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            const pid_t pid = fork();
            if (pid == 0) {
                ::close(ready[0]);
                named_private_child({signal_number, ignored}, ready[1]);
            }
            ::close(ready[1]);
            char answer = 0;
            const bool made = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
            ::close(ready[0]);
            if (made && !ignored) {
                // The private file is there, under its temporary name.
                EXPECT_EQ(entries().size(), earlier ? 2U : 1U);
                kill(pid, signal_number);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(made);
            if (ignored) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
                EXPECT_EQ(entries(), std::vector<std::string>{"plate.raw"});
                EXPECT_EQ(vorlane::testing::read_text("plate.raw"), "\x01\x02\x03");
                return;
            }
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "status " << status;
            expect_only_the_earlier_plate("plate.raw", earlier);
        });
    }
}

// Where the private file is while the plate is written, and what is left
// after the end: on Linux it has no name until commit.
TEST(OutputFilePosix, PrivateFileIsNamedOnlyAtTheEnd) {
    const struct {
        bool named_from_start;  // as where the system makes no file without a name
        bool commit;
    } cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
    for (const auto& c : cases) {
        scratch_dir dir;
        write_text("plate.raw", "earlier plate");
        vorlane::output_file file;
        if (c.named_from_start) {
            vorlane::os::fail_once(vorlane::os::system_call::open_unnamed, EOPNOTSUPP);
        }
        ASSERT_TRUE(file.create("plate.raw", 4)) << file.error();
        const auto during = entries();
#ifdef __linux__
        const bool named = c.named_from_start;
#else
        const bool named = true;
#endif
        ASSERT_EQ(during.size(), named ? 2U : 1U);
        if (named) {
            EXPECT_TRUE(during[0].starts_with(".plate.raw.vorlane-")) << during[0];
        }
        const unsigned char plate[4] = {'n', 'e', 'w', '\n'};
        ASSERT_TRUE(file.write(plate, sizeof plate)) << file.error();
        if (c.commit) {
            ASSERT_TRUE(file.commit()) << file.error();
        } else {
            file.rollback();
        }
        EXPECT_EQ(entries(), std::vector<std::string>{"plate.raw"});
        EXPECT_EQ(vorlane::testing::read_text("plate.raw"), c.commit ? "new\n" : "earlier plate");
    }
}

#ifdef __linux__
// The file holds room for the whole plate from the start (fallocate): before
// a byte is written, the hidden file of the named form has size 0 and the
// plate's length in blocks, and so has a file written in place (a second
// hard link keeps it from being replaced), whose earlier plate a lack of
// room halfway would leave half overwritten. On tmpfs, whose room is memory
// that the writes take anyway, a private file's room is only checked: no
// blocks before the first write. On the temporary directory's filesystem,
// and on a tmpfs of its own (as root). The plate written has its length.
TEST(OutputFilePosix, FileHasThePlatesRoomFromTheStart) {
    constexpr std::uint64_t length = std::uint64_t{1} << 20;
    scratch_dir dir;
    fs::create_directory("plain");
    small_filesystem memory(dir.path() / "memory", "4m");
    vorlane::testing::skipped_rows skipped;
    for (const bool own_tmpfs : {false, true}) {
        for (const bool in_place : {false, true}) {
            const std::string row = std::string(own_tmpfs ? "a tmpfs" : "the temporary directory") +
                                    (in_place ? ", in place" : ", a private file");
            SCOPED_TRACE(row);
            if (own_tmpfs && !memory.mounted()) {
                skipped.add(row, "mounting a tmpfs needs root");
                continue;
            }
            const fs::path here = dir.path() / (own_tmpfs ? "memory" : "plain");
            fs::current_path(here);
            for (const auto& entry : fs::directory_iterator(here)) {
                fs::remove(entry.path());
            }
            struct statfs system {};
            ASSERT_EQ(::statfs(".", &system), 0);
            const bool on_tmpfs = static_cast<std::uint32_t>(system.f_type) == TMPFS_MAGIC;
            const int probe = ::open("probe", O_WRONLY | O_CREAT, 0600);
            // cppcheck-suppress resourceLeak ; ASSERT_GE returns only when the open failed
            ASSERT_GE(probe, 0);
            const bool reserves = ::fallocate(probe, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
            ::close(probe);
            ::unlink("probe");
            if (!reserves) {
                skipped.add(row, "its file system cannot reserve room (fallocate)");
                continue;
            }
            if (in_place) {
                write_text("plate.raw", "earlier plate");
                fs::create_hard_link("plate.raw", "linked.raw");
            }
            vorlane::output_file file;
            if (!in_place) {
                vorlane::os::fail_once(vorlane::os::system_call::open_unnamed,
                                       EOPNOTSUPP);  // named from the start
            }
            ASSERT_TRUE(file.create("plate.raw", length)) << file.error();
            struct stat info {};
            if (in_place) {
                ASSERT_EQ(::stat("plate.raw", &info), 0);
                EXPECT_GE(static_cast<std::uint64_t>(info.st_blocks) * 512, length);
            } else {
                const auto during = entries();
                ASSERT_EQ(during.size(), 1U);
                ASSERT_EQ(::stat(during[0].c_str(), &info), 0);
                EXPECT_EQ(info.st_size, 0);
                if (on_tmpfs) {
                    EXPECT_EQ(info.st_blocks, 0);
                } else {
                    EXPECT_GE(static_cast<std::uint64_t>(info.st_blocks) * 512, length);
                }
            }
            const std::vector<unsigned char> plate(length, 128);
            ASSERT_TRUE(file.write(plate.data(), plate.size())) << file.error();
            ASSERT_TRUE(file.commit()) << file.error();
            ASSERT_EQ(::stat("plate.raw", &info), 0);
            EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), length);
        }
    }
    fs::current_path(dir.path());
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped.text();
    }
}
#endif

TEST(OutputFilePosix, PermissionBits) {
    const struct {
        std::optional<fs::perms> earlier;
        mode_t umask;
        fs::perms expected;
    } cases[] = {
        {fs::perms(0640), 022, fs::perms(0640)}, {fs::perms(0604), 077, fs::perms(0604)},
        {std::nullopt, 022, fs::perms(0644)},    {std::nullopt, 077, fs::perms(0600)},
        {std::nullopt, 0, fs::perms(0666)},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        if (c.earlier) {
            write_text("czp_00010_00010_01.raw", "earlier");
            fs::permissions("czp_00010_00010_01.raw", *c.earlier);
        }
        ASSERT_EQ(run(setup(answers(10), c.umask)).exit_status, 0);
        EXPECT_EQ(fs::status("czp_00010_00010_01.raw").permissions(), c.expected)
            << "umask " << c.umask << (c.earlier ? " earlier file" : " new file");
        EXPECT_EQ(fs::file_size("czp_00010_00010_01.raw"), 100U);
        EXPECT_EQ(entries(), std::vector<std::string>{"czp_00010_00010_01.raw"});
    }
}

}  // namespace
