// Files past the reach of 32-bit offsets: on a 32-bit system the program's
// file calls must take them, as a 64-bit system's do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "process.h"
#include "raster.h"
#include "support.h"

namespace {

using vorlane::testing::entries;
using vorlane::testing::make_condition;
using vorlane::testing::read_bytes;
using vorlane::testing::scratch_dir;

// The build's own promise, which the program's file calls rest on.
static_assert(sizeof(off_t) == 8, "every POSIX build uses 64-bit file offsets (_FILE_OFFSET_BITS=64)");

// An earlier plate of size 10 grown to a sparse file of its own length, no
// data but its first byte.
std::string make_sparse(const char* name, off_t length) {
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return std::string("cannot create ") + name + ": " + std::strerror(errno);
    }
    const bool made = ::write(fd, "x", 1) == 1 && ::ftruncate(fd, length) == 0;
    const int error = errno;
    ::close(fd);
    return made ? ""
                : "this filesystem holds no file of " + std::to_string(length) +
                      " bytes: " + std::strerror(error);
}

// Past the signed and past the unsigned 32-bit range.
TEST(LargeFilePosix, ReplacesAnEarlierFileOfMoreThanTwoGiB) {
    const std::vector<unsigned char> plate =
        vorlane::testing::reference_plate(make_condition(10, 1, false, false));
    constexpr const char* name = "czp_00010_00010_01.raw";
    for (const off_t length : {(off_t{1} << 31) + 1, (off_t{1} << 32) + 100}) {
        scratch_dir dir;
        const std::string why_not = make_sparse(name, length);
        if (!why_not.empty()) {
            GTEST_SKIP() << why_not;
        }
        struct stat before {};
        ASSERT_EQ(::stat(name, &before), 0) << std::strerror(errno);
        ASSERT_EQ(before.st_size, length);

        const vorlane::testing::run_result run = vorlane::testing::run_program("10\n1\nn\nn\n");
        EXPECT_TRUE(run.exit_status == 0) << length << " bytes before: " << run.output;
        struct stat after {};
        ASSERT_EQ(::stat(name, &after), 0) << std::strerror(errno);
        ASSERT_EQ(after.st_size, off_t{100}) << length << " bytes before";  // else not read whole
        EXPECT_EQ(read_bytes(name), plate) << length << " bytes before";
        EXPECT_EQ(entries(), std::vector<std::string>{name}) << length << " bytes before";
    }
}

}  // namespace
