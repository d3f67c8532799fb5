/*
 * Runs generate() and checks what a user would see of it: the exit code, the console text and
 * plate.raw itself. Each case first creates a scratch_dir, which makes a fresh directory current,
 * so the relative file name lands there and is removed with it. Expected pixels come from
 * level_at() over output_region().
 */
#include "raw_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "raster.h"
#include "support.h"

namespace vorlane {
namespace {

using testing::read_bytes;
using testing::scratch_dir;

// Unlike the helper of the same name in support.h, this one does not call derive_work_plate().
condition make_condition(std::int32_t size, std::int32_t factor, bool quarter, bool bw) {
    condition cond;
    cond.image_size = size;
    cond.factor = factor;
    cond.quarter_mode = quarter;
    cond.bw_only = bw;
    cond.file_name = "plate.raw";
    return cond;
}

TEST(RawOutput, LengthAndMarks) {
    const struct {
        std::int32_t size;
        bool quarter;
        // One mark for each 256 rows begun: 256 gives one, 257 two, 513 three. The count follows
        // the image size, in 1/4 mode too.
        const char* marks;
    } cases[] = {
        {10, false, "."}, {256, false, "."}, {257, false, ".."}, {257, true, ".."}, {513, false, "..."},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        condition cond = make_condition(c.size, 1, c.quarter, false);
        std::ostringstream console;
        EXPECT_EQ(generate(cond, console), exit_done);
        EXPECT_EQ(console.str(), std::string("\n  v v\n =[H]= ") + c.marks) << c.size;
        EXPECT_EQ(std::filesystem::file_size("plate.raw"), std::uintmax_t(c.size) * std::uintmax_t(c.size));
    }
}

TEST(RawOutput, BytesAreTheLevelsRowByRow) {
    for (bool quarter : {false, true}) {
        for (bool bw : {false, true}) {
            scratch_dir dir;
            condition cond = make_condition(37, 2, quarter, bw);
            std::ostringstream console;
            ASSERT_EQ(generate(cond, console), exit_done);
            const auto bytes = read_bytes("plate.raw");
            // Must stop the test on a mismatch, since the loops below index bytes without a bounds
            // check.
            ASSERT_EQ(bytes.size(), 37u * 37u);
            const region area = output_region(cond);
            std::size_t i = 0;
            for (std::int32_t row = area.first_row; row < area.end_row; ++row) {
                for (std::int32_t column = area.first_column; column < area.end_column; ++column) {
                    ASSERT_EQ(bytes[i++], level_at(cond, row, column)) << row << ',' << column;
                }
            }
        }
    }
}

TEST(RawOutput, ReplacesAnExistingFile) {
    scratch_dir dir;
    // Longer than the 100 bytes of a 10 by 10 plate, so a tail left by a missing truncation would
    // show in the size.
    testing::write_text("plate.raw", std::string(5000, 'x'));
    condition cond = make_condition(10, 1, true, true);
    std::ostringstream console;
    ASSERT_EQ(generate(cond, console), exit_done);
    EXPECT_EQ(std::filesystem::file_size("plate.raw"), 100u);
}

TEST(RawOutput, FileThatCannotBeCreated) {
    scratch_dir dir;
    // A directory of that name cannot be opened for writing.
    std::filesystem::create_directory("plate.raw");
    condition cond = make_condition(10, 1, false, false);
    std::ostringstream console;
    EXPECT_EQ(generate(cond, console), exit_file_error);
    // The whole text is compared: no banner or mark may precede the error.
    EXPECT_EQ(console.str(), "### Cannot create file.[plate.raw]\n");
    EXPECT_TRUE(std::filesystem::is_directory("plate.raw"));
}

TEST(RawOutput, FailedWriteRemovesTheFile) {
    // Small plates fail at the close, large ones at a write.
    for (std::int32_t size : {10, 2000}) {
        scratch_dir dir;
        // Writes through the link reach a device that is always full.
        std::filesystem::create_symlink("/dev/full", "plate.raw");
        condition cond = make_condition(size, 1, false, false);
        std::ostringstream console;
        EXPECT_EQ(generate(cond, console), exit_file_error);
        const std::string text = console.str();
        // Both checks can match the same dot, so the number of marks before the failure is left
        // open.
        EXPECT_TRUE(text.starts_with("\n  v v\n =[H]= .")) << text;
        EXPECT_TRUE(text.ends_with(".\n### Cannot write file.[plate.raw]\n")) << text;
        // symlink_status looks at the link itself, not at the device behind it.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("plate.raw")));
    }
}

}  // namespace
}  // namespace vorlane
