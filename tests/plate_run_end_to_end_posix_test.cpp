// End-to-end runs of the built program under limits on the process, POSIX
// only (setrlimit): no thread to start, and too little address space. The
// run goes on with the threads it has, or ends cleanly, never in an abort
// once the file is named, and leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_posix.h"
#include "process.h"
#include "raster.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using vorlane::testing::entries;
using vorlane::testing::read_bytes;
using vorlane::testing::scratch_dir;
using namespace vorlane::testing::posix;

// A run that cannot start its worker threads does the work on its own.
TEST(PlateRunEndToEndPosix, ThreadsThatCannotStartAreDoneWithout) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "LeakSanitizer needs a thread of its own at the end of the run";
#endif
    if (vorlane::testing::program_is_emulated()) {
        GTEST_SKIP() << "the emulator needs threads of its own: the limit would stop it, not the program";
    }
    scratch_dir dir;
    fs::permissions(dir.path(), fs::perms::all);  // writable by nobody
    child_setup limited = setup(answers(2000));
    limited.limits = {{RLIMIT_NPROC, 1}};
    // Root is exempt from the limit: the run is made as another user, one
    // of its own. The limit counts every process of that user, and other
    // tests run as nobody beside this one (ctest -j): a second process of
    // nobody's would stop the program from starting at all. So would this
    // test of another build tree running at the same time: the user id is
    // made from this process's id, which no process running now shares.
    const uid_t limited_uid = 1000000 + static_cast<uid_t>(getpid());
    std::optional<vorlane::testing::as_user> other;
    if (geteuid() == 0) {
        other.emplace(limited_uid, vorlane::testing::nobody_gid, dir.path());
        if (!other->why_not().empty()) {
            GTEST_SKIP() << other->why_not();
        }
        limited.user = &*other;
    }
    const run_result result = run(limited);
    ASSERT_EQ(result.exit_status, 0) << result.output;
    EXPECT_TRUE(result.output.ends_with(" =[H]= ........")) << result.output;
    const auto plate = read_bytes("czp_02000_02000_01.raw");
    ASSERT_EQ(plate.size(), 2000U * 2000U);
    EXPECT_TRUE(plate ==
                vorlane::testing::reference_plate(vorlane::testing::make_condition(2000, 1, false, false)));
}

// Address-space limits from too small to load the program to enough for
// the run: memory that cannot be had for the bands, the tables or the
// threads ends every run cleanly, never in an abort once the file is named,
// and leaves nothing behind.
TEST(PlateRunEndToEndPosix, AddressSpaceLimits) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here";
#else
    if (vorlane::testing::program_is_emulated()) {
        GTEST_SKIP() << "the emulator reserves far more address space than any limit here";
    }
    // Every 128 KiB from 4 to 7 MiB, where a limit first lets the program
    // load, then name its file but not have its bands, then make the whole
    // plate (between 4.4 and 5.8 MiB with GCC, clang or libc++, in a release
    // or a coverage build); then wider steps up to 48 MiB, room for more of
    // the worker threads' stacks.
    std::vector<rlim_t> limits_kib;
    for (rlim_t kib = 4096; kib <= 7168; kib += 128) {
        limits_kib.push_back(kib);
    }
    limits_kib.insert(limits_kib.end(), {8192, 12288, 16384, 24576, 32768, 49152});  // 8 to 48 MiB
    const std::string name = "czp_02000_02000_01.raw";
    int whole = 0;
    int failed = 0;
    int unstarted = 0;
    for (const rlim_t kib : limits_kib) {
        scratch_dir dir;
        child_setup limited = setup(answers(2000));
        limited.limits = {{RLIMIT_AS, kib * 1024}};
        const run_result result = run(limited);
        const bool named = result.output.find("FileName") != std::string::npos;
        if (result.exit_status == 0 && named) {
            ++whole;
            EXPECT_EQ(entries(), std::vector<std::string>{name}) << kib << " KiB";
            EXPECT_EQ(fs::file_size(name), 2000U * 2000U) << kib << " KiB";
        } else if (result.exit_status == 1 && named) {
            ++failed;
            EXPECT_TRUE(
                result.output.ends_with("### Cannot write file.[" + name + "] Cannot allocate memory\n") ||
                result.output.find("### Cannot create file.[" + name + "] ") != std::string::npos)
                << kib << " KiB: " << result.output;
            EXPECT_EQ(entries(), std::vector<std::string>{}) << kib << " KiB";
        } else {
            // The program or its runtime could not load or start (the
            // loader's exit 127, or no room even to throw): before the file
            // is named, nothing to remove.
            ++unstarted;
            EXPECT_FALSE(named) << kib << " KiB: status " << result.exit_status << ": " << result.output;
            EXPECT_EQ(entries(), std::vector<std::string>{}) << kib << " KiB";
        }
    }
    // Each outcome is met, so the steps above still span them all.
    EXPECT_GT(unstarted, 0);
    EXPECT_GT(failed, 0);
    EXPECT_GT(whole, 0);
#endif
}

}  // namespace
