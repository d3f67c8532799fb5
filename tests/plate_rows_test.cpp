#include "plate_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "raster.h"
#include "support.h"
#include "row_kernel.h"

namespace vorlane {
namespace {

using testing::make_condition;

// Compares every row that kernel fills with the reference levels; returns
// the first difference, or an empty text.
std::string first_difference(const condition& cond, const row_kernel& kernel) {
    const plate_rows rows(cond, kernel);
    const region area = output_region(cond);
    std::vector<unsigned char> row(rows.row_bytes());
    for (std::int32_t r = area.first_row; r < area.end_row; ++r) {
        rows.fill(r, 1, row.data());
        for (std::int32_t c = area.first_column; c < area.end_column; ++c) {
            const int expected = level_at(cond, r, c);
            const int got = row[static_cast<std::size_t>(c - area.first_column)];
            if (got != expected) {
                return "row " + std::to_string(r) + " column " + std::to_string(c) + ": " + std::to_string(got) +
                       " instead of " + std::to_string(expected);
            }
        }
    }
    return {};
}

// Each test below runs once for every kernel compiled into the program, as
// Kernels/EveryKernel.<test>/<kernel>; a kernel this processor lacks is
// skipped, so the test log names every kernel that ran and every one that
// did not.
class EveryKernel : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        if (!kernel().supported()) {
            GTEST_SKIP() << "kernel " << kernel().name << ": this processor lacks its instructions";
        }
    }
    static const row_kernel& kernel() { return row_kernels()[GetParam()]; }
};

std::string kernel_name(const ::testing::TestParamInfo<std::size_t>& info) {
    return row_kernels()[info.param].name;
}

INSTANTIATE_TEST_SUITE_P(Kernels, EveryKernel, ::testing::Range(std::size_t{0}, row_kernels().size()), kernel_name);

TEST_P(EveryKernel, GivesTheReferenceLevels) {
    const std::int32_t sizes[] = {10, 11, 63, 64, 65, 257, 1025};
    const std::int32_t factors[] = {1, 2, 7, 100, std::numeric_limits<std::int32_t>::max()};
    const row_kernel& kernel = EveryKernel::kernel();
    for (std::int32_t size : sizes) {
        for (std::int32_t factor : factors) {
            for (bool quarter : {false, true}) {
                for (bool bw : {false, true}) {
                    const condition cond = make_condition(size, factor, quarter, bw);
                    EXPECT_EQ(first_difference(cond, kernel), "")
                        << kernel.name << ": size " << size << " factor " << factor
                        << (quarter ? " 1/4" : " full") << (bw ? " bw" : " grey");
                }
            }
        }
    }
}

TEST_P(EveryKernel, LargestPlatesAtTheirEdges) {
    // The largest phases: the first rows of 32000 in both modes, and the
    // centre row, where the recompute near whole levels is busiest.
    const row_kernel& kernel = EveryKernel::kernel();
    for (bool quarter : {false, true}) {
        const condition cond = make_condition(32000, 1, quarter, false);
        const plate_rows rows(cond, kernel);
        const region area = output_region(cond);
        std::vector<unsigned char> row(rows.row_bytes());
        for (std::int32_t r : {0, 1, area.end_row / 2, area.end_row - 1}) {
            rows.fill(r, 1, row.data());
            for (std::int32_t c = area.first_column; c < area.end_column; ++c) {
                ASSERT_EQ(row[static_cast<std::size_t>(c - area.first_column)], level_at(cond, r, c))
                    << kernel.name << (quarter ? " 1/4" : " full") << " row " << r << " column " << c;
            }
        }
    }
}

TEST_P(EveryKernel, RecomputesExactlyTheLevelsNearAWholeNumber) {
    // A job whose tables disagree with its offsets on purpose: a pixel the
    // kernel is unsure of takes the reference level of its offsets (dy = 0,
    // dx = its index), every other pixel keeps the level of the tables.
    // 130 pixels: more than two blocks and a ragged tail.
    constexpr int recomputed = -1;
    const struct {
        double sin;
        int level;
    } cases[] = {
        {72.0 / 128, recomputed},           // exactly whole (200)
        {(72.0 + 0.5e-8) / 128, recomputed},  // within the bound above
        {(72.0 - 0.5e-8) / 128, recomputed},  // within the bound below
        {(72.0 + 3e-8) / 128, 200},         // clear above
        {(72.0 - 3e-8) / 128, 199},         // clear below
        {127.0 / 128, recomputed},          // exactly 255
        {0.9999, 255},                      // clear above 255
        {1.0, recomputed},                  // exactly 256
        {-1.0, recomputed},                 // exactly 0
        {-0.9999, 0},                       // clear above 0
    };
    const double coefficient = PLATE_PI / 10;
    const double background = 0.3;  // level 166
    constexpr std::size_t count = 130;
    const row_kernel& kernel = EveryKernel::kernel();
    for (const auto& c : cases) {
        for (std::int32_t at : {0, 63, 64, std::int32_t{count} - 1}) {
            std::vector<double> sin_column(count, background);
            const std::vector<double> cos_column(count, 0.0);
            sin_column[static_cast<std::size_t>(at)] = c.sin;
            std::vector<unsigned char> out(count);
            kernel.fill({0.0, 1.0, sin_column.data(), cos_column.data(), std::int32_t{count}, coefficient,
                         false, 0, 0, out.data()});
            const int expected = c.level == recomputed ? level_at_offset(coefficient, false, 0, at) : c.level;
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_EQ(out[i], i == static_cast<std::size_t>(at) ? expected : 166)
                    << kernel.name << " sin " << c.sin << " at " << at << " pixel " << i;
            }
        }
    }
}

TEST(PlateRows, FastestKernelIsSupported) {
    EXPECT_TRUE(fastest_row_kernel().supported());
    EXPECT_STREQ(row_kernels().front().name, "baseline");
}

}  // namespace
}  // namespace vorlane
