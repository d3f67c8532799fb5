// End-to-end runs of the built program against real faults: a full
// filesystem, signals in mid-run, a file-size limit, a console reader that
// quits, two runs at once, FIFOs and links. After each run the directory
// holds the earlier file, unchanged, or the whole new plate: never a part,
// never a stray temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_posix.h"
#include "process.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using vorlane::testing::entries;
using vorlane::testing::read_bytes;
using vorlane::testing::scratch_dir;
using vorlane::testing::write_text;
using namespace vorlane::testing::posix;

std::optional<fs::path> temporary_file(const std::string& name) {
    for (const auto& entry : fs::directory_iterator(".")) {
        if (entry.path().filename().string().starts_with("." + name + ".vorlane-")) {
            return entry.path();
        }
    }
    return std::nullopt;
}

// Waits until the run has written part of its temporary file.
bool wait_for_part(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        const auto temporary = temporary_file(name);
        if (temporary && fs::file_size(*temporary, ec) > 0 && !ec) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

constexpr const char* big_name = "czp_32000_32000_01.raw";

TEST(OutputFilePosix, SignalInMidRunLeavesTheEarlierFile) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        for (const bool earlier : {false, true}) {
            scratch_dir dir;
            if (earlier) {
                write_text(big_name, "earlier plate");
            }
            child run(setup(answers(32000)));
            ASSERT_TRUE(wait_for_part(big_name)) << entries().size();
            ASSERT_EQ(kill(run.pid(), signal_number), 0);
            const int status = run.finish();
            ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << signal_number << ": status " << status;
            EXPECT_EQ(WTERMSIG(status), signal_number);
            if (earlier) {
                EXPECT_EQ(entries(), std::vector<std::string>{big_name}) << signal_number;
                EXPECT_EQ(vorlane::testing::read_text(big_name), "earlier plate");
            } else {
                EXPECT_EQ(entries(), std::vector<std::string>{}) << signal_number;
            }
        }
    }
}

TEST(OutputFilePosix, SigkillLeavesOnlyTheTemporaryFile) {
    scratch_dir dir;
    write_text(big_name, "earlier plate");
    child run(setup(answers(32000)));
    ASSERT_TRUE(wait_for_part(big_name));
    ASSERT_EQ(kill(run.pid(), SIGKILL), 0);
    run.finish();
    const auto names = entries();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].starts_with(std::string(".") + big_name + ".vorlane-")) << names[0];
    EXPECT_EQ(names[1], big_name);
    EXPECT_EQ(vorlane::testing::read_text(big_name), "earlier plate");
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

TEST(OutputFilePosix, FileSizeLimitIsAWriteError) {
    scratch_dir dir;
    write_text("czp_02000_02000_01.raw", "earlier plate");
    const run_result result = run({answers(2000), 022, {{RLIMIT_FSIZE, rlim_t{1} << 20}}});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(result.output.ends_with("\n### Cannot write file.[czp_02000_02000_01.raw] File too large\n"))
        << result.output;
    EXPECT_EQ(entries(), std::vector<std::string>{"czp_02000_02000_01.raw"});
    EXPECT_EQ(vorlane::testing::read_text("czp_02000_02000_01.raw"), "earlier plate");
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
    ASSERT_EQ(earlier.size(), 1500u * 1500u);

    const run_result result = run(setup(answers(1500)));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(result.output.ends_with("\n### Cannot write file.[czp_01500_01500_01.raw] No space left on device\n"))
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
    EXPECT_TRUE(result.output.ends_with(
        "    FileName      : czp_00100_00100_01.raw\n"
        "### Cannot create file.[czp_00100_00100_01.raw] Read-only file system\n"))
        << result.output;
    EXPECT_EQ(entries(), std::vector<std::string>{"czp_00100_00100_01.raw"});
    EXPECT_EQ(vorlane::testing::read_text("czp_00100_00100_01.raw"), "earlier plate");
    fs::current_path(dir.path());
}

TEST(OutputFilePosix, FailedRenameRemovesTheTemporaryFile) {
    // A file mounted over the name cannot be renamed onto: EBUSY.
    scratch_dir dir;
    const char* name = "czp_00100_00100_01.raw";
    write_text(name, "under the mount");
    write_text("mounted.raw", "earlier plate");
    if (geteuid() != 0 || mount("mounted.raw", name, nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind-mounting a file needs root";
    }
    const run_result result = run(setup(answers(100)));
    umount2(name, MNT_DETACH);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(result.output.ends_with("\n### Cannot write file.[czp_00100_00100_01.raw] Device or resource busy\n"))
        << result.output;
    EXPECT_EQ(entries(), (std::vector<std::string>{name, "mounted.raw"}));
    EXPECT_EQ(vorlane::testing::read_text("mounted.raw"), "earlier plate");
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
            EXPECT_TRUE(result.output.ends_with("\n### Cannot write file.[czp_02000_02000_01.raw] Broken pipe\n"))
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
        EXPECT_EQ(fs::file_size("plates/kept.raw"), 10000u);
        EXPECT_EQ(entries(), (std::vector<std::string>{"czp_00100_00100_01.raw", "plates"}));
        EXPECT_EQ(entries("plates"), std::vector<std::string>{"kept.raw"});
    }
}

TEST(OutputFilePosix, PermissionBits) {
    const struct {
        std::optional<fs::perms> earlier;
        mode_t umask;
        fs::perms expected;
    } cases[] = {
        {fs::perms(0640), 022, fs::perms(0640)},
        {fs::perms(0604), 077, fs::perms(0604)},
        {std::nullopt, 022, fs::perms(0644)},
        {std::nullopt, 077, fs::perms(0600)},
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
        EXPECT_EQ(fs::file_size("czp_00010_00010_01.raw"), 100u);
        EXPECT_EQ(entries(), std::vector<std::string>{"czp_00010_00010_01.raw"});
    }
}

}  // namespace

// A run that cannot start its worker threads does the work on its own.
TEST(OutputFilePosix, ThreadsThatCannotStartAreDoneWithout) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "LeakSanitizer needs a thread of its own at the end of the run";
#endif
    if (vorlane::testing::program_is_emulated()) {
        GTEST_SKIP() << "the emulator needs threads of its own: the limit would stop it, not the program";
    }
    scratch_dir dir;
    fs::permissions(dir.path(), fs::perms::all);  // writable by nobody
    const run_result result = run({answers(2000), 022, {{RLIMIT_NPROC, 1}}, true});
    ASSERT_EQ(result.exit_status, 0) << result.output;
    EXPECT_TRUE(result.output.ends_with(" =[H]= ........")) << result.output;
    const auto plate = read_bytes("czp_02000_02000_01.raw");
    ASSERT_EQ(plate.size(), 2000u * 2000u);
    const vorlane::condition cond = vorlane::testing::make_condition(2000, 1, false, false);
    for (const std::int32_t row : {0, 999, 1999}) {
        for (std::int32_t column = 0; column < 2000; ++column) {
            ASSERT_EQ(plate[std::size_t(row) * 2000 + std::size_t(column)], vorlane::level_at(cond, row, column))
                << row << ',' << column;
        }
    }
}

// Address-space limits from too small to load the program to enough for
// the run, in small steps: memory that cannot be had for the bands, the
// tables or the threads ends every run cleanly, never in an abort once
// the file is named, and leaves nothing behind.
TEST(OutputFilePosix, AddressSpaceLimits) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here";
#else
    if (vorlane::testing::program_is_emulated()) {
        GTEST_SKIP() << "the emulator reserves far more address space than any limit here";
    }
    const std::string name = "czp_02000_02000_01.raw";
    int whole = 0;
    int failed = 0;
    for (rlim_t kib = 4096; kib <= 48 * 1024; kib += 256) {
        scratch_dir dir;
        const run_result result = run({answers(2000), 022, {{RLIMIT_AS, kib * 1024}}});
        const bool named = result.output.find("FileName") != std::string::npos;
        if (result.exit_status == 0 && named) {
            ++whole;
            EXPECT_EQ(entries(), std::vector<std::string>{name}) << kib << " KiB";
            EXPECT_EQ(fs::file_size(name), 2000u * 2000u) << kib << " KiB";
        } else if (result.exit_status == 1 && named) {
            ++failed;
            EXPECT_TRUE(result.output.ends_with("### Cannot write file.[" + name + "] Cannot allocate memory\n") ||
                        result.output.find("### Cannot create file.[" + name + "] ") != std::string::npos)
                << kib << " KiB: " << result.output;
            EXPECT_EQ(entries(), std::vector<std::string>{}) << kib << " KiB";
        } else {
            // The program or its runtime could not load or start (the
            // loader's exit 127, or no room even to throw): before the file
            // is named, nothing to remove.
            EXPECT_FALSE(named) << kib << " KiB: status " << result.exit_status << ": " << result.output;
            EXPECT_EQ(entries(), std::vector<std::string>{}) << kib << " KiB";
        }
    }
    EXPECT_GT(whole, 0);
    EXPECT_GT(failed, 0);
#endif
}
