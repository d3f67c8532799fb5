#include "plate_run.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "raster.h"
#include "support.h"

namespace vorlane {
namespace {

using testing::make_condition;

using testing::read_bytes;
using testing::scratch_dir;

TEST(PlateRun, LengthAndMarks) {
    const struct {
        std::int32_t size;
        bool quarter;
        const char* marks;
    } cases[] = {
        {10, false, "."}, {256, false, "."}, {257, false, ".."}, {257, true, ".."}, {513, false, "..."},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        const condition cond = make_condition(c.size, 1, c.quarter, false);
        std::ostringstream console;
        EXPECT_EQ(run_plate(cond, console), exit_done);
        EXPECT_EQ(console.str(), std::string("\n  v v\n =[H]= ") + c.marks) << c.size;
        EXPECT_EQ(std::filesystem::file_size("plate.raw"), std::uintmax_t(c.size) * std::uintmax_t(c.size));
    }
}

TEST(PlateRun, BytesAreTheLevelsRowByRow) {
    for (bool quarter : {false, true}) {
        for (bool bw : {false, true}) {
            scratch_dir dir;
            const condition cond = make_condition(37, 2, quarter, bw);
            std::ostringstream console;
            ASSERT_EQ(run_plate(cond, console), exit_done);
            const auto bytes = read_bytes("plate.raw");
            ASSERT_EQ(bytes.size(), 37U * 37U);
            EXPECT_TRUE(bytes == testing::reference_plate(cond)) << quarter << bw;
        }
    }
}

TEST(PlateRun, ThreadCountDoesNotChangeTheBytes) {
    // One worker, two, and far more than cores (64 asked for come to at
    // most 8): 5000 columns make bands of 256 rows after the first ones of
    // 16, 16, 32, 64 and 128, whatever the number of workers; rows 127
    // and 128 lie on either side of a band's edge. The whole plate against
    // the reference would take seconds under an emulator: these rows.
    scratch_dir dir;
    std::vector<unsigned char> files[3];
    const int workers[] = {1, 2, 64};
    for (int i = 0; i < 3; ++i) {
        const condition cond = make_condition(5000, 1, false, false);
        std::ostringstream console;
        ASSERT_EQ(run_plate(cond, console, workers[i]), exit_done);
        EXPECT_EQ(console.str(), "\n  v v\n =[H]= " + std::string(20, '.'));
        files[i] = read_bytes("plate.raw");
    }
    ASSERT_EQ(files[0].size(), 5000U * 5000U);
    EXPECT_TRUE(files[0] == files[1]);
    EXPECT_TRUE(files[0] == files[2]);
    const condition cond = make_condition(5000, 1, false, false);
    for (std::int32_t row : {0, 127, 128, 2500, 4999}) {
        for (std::int32_t column = 0; column < 5000; ++column) {
            ASSERT_EQ(files[0][std::size_t(row) * 5000 + std::size_t(column)], level_at(cond, row, column))
                << row << ',' << column;
        }
    }
}

// The plate's private file in the current directory: by its temporary name,
// or, where it has none yet (Linux), through the descriptor open on it.
std::optional<std::filesystem::path> private_file() {
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        // cppcheck-suppress useStlAlgorithm ; a directory_iterator is no range find_if takes as plainly
        if (entry.path().filename().string().starts_with(".plate.raw.vorlane-")) {
            return entry.path();
        }
    }
#ifdef __linux__
    const std::string unnamed = (std::filesystem::current_path() / "#").string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with(unnamed)) {
            return entry.path();
        }
    }
#endif
    return std::nullopt;
}

// A console that notes how many bytes the plate's private file holds
// whenever a mark appears.
class mark_watcher : public std::streambuf {
public:
    std::vector<std::uintmax_t> sizes_at_marks;

protected:
    int_type overflow(int_type c) override {
        if (c == '.') {
            if (const auto file = private_file()) {
                sizes_at_marks.push_back(std::filesystem::file_size(*file));
            }
        }
        return c;
    }
};

TEST(PlateRun, EachMarkComesBeforeTheBytesOfItsRow) {
    for (int workers : {1, 4, 64}) {
        scratch_dir dir;
        mark_watcher watcher;
        std::ostream console(&watcher);
        const condition cond = make_condition(2000, 1, false, false);
        ASSERT_EQ(run_plate(cond, console, workers), exit_done);
        std::vector<std::uintmax_t> expected;  // the bytes of the rows before each mark's
        for (std::uintmax_t row = 0; row < 2000; row += 256) {
            expected.push_back(row * 2000);
        }
        EXPECT_EQ(watcher.sizes_at_marks, expected) << workers << " workers";
    }
}

TEST(PlateRun, ReplacesAnExistingFile) {
    scratch_dir dir;
    testing::write_text("plate.raw", std::string(5000, 'x'));
    const condition cond = make_condition(10, 1, true, true);
    std::ostringstream console;
    ASSERT_EQ(run_plate(cond, console), exit_done);
    EXPECT_EQ(std::filesystem::file_size("plate.raw"), 100U);
}

TEST(PlateRun, FileThatCannotBeCreated) {
    scratch_dir dir;
    std::filesystem::create_directory("plate.raw");
    const condition cond = make_condition(10, 1, false, false);
    std::ostringstream console;
    EXPECT_EQ(run_plate(cond, console), exit_file_error);
    EXPECT_EQ(console.str(), "### Cannot create file.[plate.raw] Is a directory\n");
    EXPECT_TRUE(std::filesystem::is_directory("plate.raw"));
}

TEST(PlateRun, FailedWriteStopsAndKeepsWhatWasThere) {
    // A device at the name is written in place; after its first failed write
    // no more bands are written and no more marks printed, and the link the
    // run did not make stays.
    const auto device = testing::failing_device();
    if (!device) {
        GTEST_SKIP() << testing::no_failing_device;
    }
    for (int workers : {1, 4}) {
        for (std::int32_t size : {10, 2000}) {
            scratch_dir dir;
            std::filesystem::create_symlink(*device, "plate.raw");
            const condition cond = make_condition(size, 1, false, false);
            std::ostringstream console;
            EXPECT_EQ(run_plate(cond, console, workers), exit_file_error);
            EXPECT_EQ(console.str(),
                      "\n  v v\n =[H]= .\n### Cannot write file.[plate.raw] No space left on device\n")
                << size;
            EXPECT_TRUE(std::filesystem::is_symlink("plate.raw"));
        }
    }
}

}  // namespace
}  // namespace vorlane
