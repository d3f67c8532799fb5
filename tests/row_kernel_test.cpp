// The row kernels: the dispatch table that the build's list makes, and each
// kernel against the reference definition (level_at), byte for byte, with
// its accuracy contract (row_kernel_impl.inc) checked on the largest plates.
#include "row_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "plate_rows.h"
#include "raster.h"
#include "support.h"

namespace vorlane {
namespace {

using testing::make_condition;

TEST(RowKernel, TableHoldsTheKernelsTheBuildLists) {
    // VORLANE_LISTED_ROW_KERNELS: cmake/row_kernels.cmake's list, in order.
    std::string names;
    for (const row_kernel& kernel : row_kernels()) {
        names += names.empty() ? "" : " ";
        names += kernel.name;
    }
    EXPECT_EQ(names, VORLANE_LISTED_ROW_KERNELS);
}

TEST(RowKernel, FastestKernelIsSupported) {
    EXPECT_TRUE(fastest_row_kernel().supported());
    EXPECT_STREQ(row_kernels().front().name, "baseline");
}

// Each kernel compiled in, as a test parameter; one the processor lacks is
// skipped, and reported so.
class EachKernel : public ::testing::TestWithParam<const row_kernel*> {
protected:
    void SetUp() override {
        if (!kernel().supported()) {
            GTEST_SKIP() << kernel().name << " is not supported by this processor";
        }
    }
    [[nodiscard]] static const row_kernel& kernel() { return *GetParam(); }
};

std::vector<const row_kernel*> every_kernel() {
    std::vector<const row_kernel*> kernels;
    for (const row_kernel& kernel : row_kernels()) {
        // cppcheck-suppress useStlAlgorithm ; the loop reads plainer than a transform taking addresses
        kernels.push_back(&kernel);
    }
    return kernels;
}

INSTANTIATE_TEST_SUITE_P(RowKernels, EachKernel, ::testing::ValuesIn(every_kernel()),
                         [](const ::testing::TestParamInfo<const row_kernel*>& param) {
                             return std::string(param.param->name);
                         });

// Compares the rows first_row to first_row + count - 1 of the output region,
// filled in one call, with the reference levels; returns the first
// difference, or an empty text. Adds the recomputed pixels to total.
std::string first_difference(const condition& cond, const row_kernel& kernel, std::int32_t first_row,
                             std::int32_t count, recomputed& total) {
    const plate_rows rows(cond, kernel);
    const region area = output_region(cond);
    std::vector<unsigned char> levels(static_cast<std::size_t>(count) * rows.row_bytes());
    total += rows.fill(first_row, count, levels.data());
    auto got = levels.begin();
    for (std::int32_t r = first_row; r < first_row + count; ++r) {
        for (std::int32_t c = area.first_column; c < area.end_column; ++c, ++got) {
            const int expected = level_at(cond, r, c);
            if (*got != expected) {
                return "row " + std::to_string(r) + " column " + std::to_string(c) + ": " +
                       std::to_string(*got) + " instead of " + std::to_string(expected);
            }
        }
    }
    return {};
}

std::string describe(const condition& cond) {
    return "size " + std::to_string(cond.image_size) + " factor " + std::to_string(cond.factor) +
           (cond.quarter_mode ? " 1/4" : " full") + (cond.bw_only ? " bw" : " grey");
}

TEST_P(EachKernel, WholePlatesGiveTheReferenceLevels) {
    const std::int32_t sizes[] = {10, 11, 63, 64, 65, 257, 1025};
    const std::int32_t factors[] = {1, 2, 7, 100, 100000, std::numeric_limits<std::int32_t>::max()};
    recomputed total;
    for (std::int32_t size : sizes) {
        for (std::int32_t factor : factors) {
            for (bool quarter : {false, true}) {
                for (bool bw : {false, true}) {
                    const condition cond = make_condition(size, factor, quarter, bw);
                    const region area = output_region(cond);
                    EXPECT_EQ(first_difference(cond, kernel(), area.first_row, area.end_row - area.first_row,
                                               total),
                              "")
                        << describe(cond);
                }
            }
        }
    }
    // Large factors keep whole plates within a few levels of 128: these
    // plates take every path of the kernel many times.
    EXPECT_GT(total.closer, 100000);
    EXPECT_GT(total.reference, 500);
}

TEST_P(EachKernel, LargestPlatesOnSampledRows) {
    // The largest phases on the first rows; the centre row of a full plate
    // (every pixel's phase the column term alone) and the row next to the
    // centre in 1/4 mode; in every row the centre column. The black and white
    // threshold, an odd size, and factors that keep much of the plate near
    // level 128.
    const std::int32_t largest = std::numeric_limits<std::int32_t>::max();
    const struct {
        std::int32_t size;
        std::int32_t factor;
        bool quarter;
        bool bw;
    } cases[] = {
        {32000, 1, false, false},   {32000, 1, true, false},       {32000, 1, false, true},
        {32000, 1, true, true},     {31999, 1, false, false},      {31999, 3, true, true},
        {32000, 1000, true, false}, {32000, largest, true, false}, {32000, largest, false, true},
    };
    for (const auto& c : cases) {
        const condition cond = make_condition(c.size, c.factor, c.quarter, c.bw);
        const std::int32_t end = output_region(cond).end_row;
        recomputed total;
        for (std::int32_t r : {0, 1, end / 2 - 1, end / 2, end - 1}) {
            EXPECT_EQ(first_difference(cond, kernel(), r, 1, total), "") << describe(cond);
        }
        if (c.factor == 1) {
            // Of the five rows' pixels, a few in a thousand at most leave
            // the estimate.
            EXPECT_LT(total.closer, 5 * c.size / 100) << describe(cond);
        }
    }
}

TEST_P(EachKernel, EstimateStaysWithinItsStatedBound) {
    // The single-precision estimate on rows sampled evenly across the largest
    // plates (from the first row, whose phases are the largest), against the
    // raw level of the reference definition in double. Its worst error must
    // stay below the bound derived beside the kernel's constants, and the
    // bound, with the rounding of the estimate plus or minus the band (half
    // an ULP of 256), below the band within which a pixel is recomputed.
    const estimate_accuracy accuracy = kernel().accuracy();
    EXPECT_LT(accuracy.bound + 0x1p-17F, accuracy.near_step) << kernel().name;
    const std::int32_t largest = std::numeric_limits<std::int32_t>::max();
    const struct {
        std::int32_t size;
        std::int32_t factor;
        bool quarter;
    } plates[] = {{32000, 1, false},
                  {32000, 1, true},
                  {32000, largest, false},
                  {32000, largest, true},
                  {31999, 7, true}};
    constexpr std::int32_t sampled_rows = 32;
    double worst = 0.0;
    std::string worst_at;
    std::int64_t pixels = 0;
    for (const auto& p : plates) {
        const condition cond = make_condition(p.size, p.factor, p.quarter, false);
        const plate_rows rows(cond, kernel());
        const region area = output_region(cond);
        std::vector<float> raw(static_cast<std::size_t>(rows.estimate_count()));
        for (std::int32_t s = 0; s < sampled_rows; ++s) {
            const std::int32_t r =
                area.first_row + (area.end_row - 1 - area.first_row) * s / (sampled_rows - 1);
            rows.estimate(r, raw.data());
            const std::int32_t dy = r - cond.work_height / 2;  // the centre row as the kernels take it
            const double y = dy;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                const auto x = static_cast<double>(i);
                const double phase = (y * cond.coefficient) * y + (x * cond.coefficient) * x;
                // From 256 up no step is near, and the bound is for below.
                if (raw[i] < 256.0F) {
                    const double error = std::abs(raw[i] - (std::sin(phase) * 128.0 + 128.0));
                    if (error > worst) {
                        worst = error;
                        worst_at = describe(cond) + " row " + std::to_string(r) + " dx " + std::to_string(i);
                    }
                    ++pixels;
                }
            }
        }
    }
    std::ostringstream figure;
    figure << std::setprecision(3) << worst;
    RecordProperty("worst_error", figure.str());
    RecordProperty("worst_at", worst_at);
    EXPECT_LT(worst, accuracy.bound) << kernel().name << ", " << pixels << " pixels";
    // The estimate is compared at all: single precision does err.
    EXPECT_GT(worst, accuracy.bound / 100) << kernel().name;
}

TEST_P(EachKernel, RecomputesExactlyThePixelsNearAStep) {
    // A job whose float tables, double tables and offsets disagree on
    // purpose, so that each pixel shows which of them gave its level: a pixel
    // the float estimate is unsure of takes the double sum, and one the double
    // sum is unsure of takes the reference level of its offsets (dy = 0,
    // dx = its index). 600 pixels: more than two blocks of the kernel and a
    // ragged tail.
    enum stage { estimate, closer, reference };
    const struct {
        float estimate_sin;  // raw level 128 * sin + 128
        double closer_sin;
        bool bw;
        stage taken;
        int level;  // unless the reference gives it
    } cases[] = {
        {0.3F, -0.5, false, estimate, 166},
        {0.3F, -0.5, true, estimate, 255},
        {72.0F / 128, 10.5 / 128, false, closer, 138},               // exactly whole (200)
        {(72.0F + 1e-4F) / 128, 10.5 / 128, false, closer, 138},     // within the band above
        {(72.0F - 1e-4F) / 128, 10.5 / 128, false, closer, 138},     // within the band below
        {(72.0F + 3e-4F) / 128, 10.5 / 128, false, estimate, 200},   // clear above
        {(72.0F - 3e-4F) / 128, 10.5 / 128, false, estimate, 199},   // clear below
        {127.0F / 128, 10.5 / 128, false, closer, 138},              // exactly 255: a step
        {-127.0F / 128, 10.5 / 128, false, closer, 138},             // exactly 1: a step
        {(127.0F - 1e-4F) / 128, 10.5 / 128, false, closer, 138},    // within the band below 255
        {(-127.0F + 1e-4F) / 128, 10.5 / 128, false, closer, 138},   // within the band above 1
        {1.0F, 10.5 / 128, false, estimate, 255},                    // exactly 256: no step
        {(128.0F - 1e-4F) / 128, 10.5 / 128, false, estimate, 255},  // near 256: no step
        {-1.0F, 10.5 / 128, false, estimate, 0},                     // exactly 0: no step
        {(-128.0F + 1e-4F) / 128, 10.5 / 128, false, estimate, 0},   // near 0: no step
        {-0.9999F, 10.5 / 128, false, estimate, 0},
        // Black and white steps at 128 alone.
        {72.0F / 128, 10.5 / 128, true, estimate, 255},
        {-72.0F / 128, 10.5 / 128, true, estimate, 0},
        {0.0F, 0.5 / 128, true, closer, 255},
        {-1e-4F / 128, -0.5 / 128, true, closer, 0},
        {1e-4F / 128, -0.5 / 128, true, closer, 0},
        {3e-4F / 128, -0.5 / 128, true, estimate, 255},
        // The double sum sure and unsure.
        {72.0F / 128, (72.0 + 3e-8) / 128, false, closer, 200},
        {72.0F / 128, (72.0 - 3e-8) / 128, false, closer, 199},
        {72.0F / 128, 72.0 / 128, false, reference, 0},
        {72.0F / 128, (72.0 + 0.5e-8) / 128, false, reference, 0},
        {72.0F / 128, (72.0 - 0.5e-8) / 128, false, reference, 0},
        {72.0F / 128, 127.0 / 128, false, reference, 0},
        {72.0F / 128, 1.0, false, closer, 255},
        {72.0F / 128, -1.0, false, closer, 0},
        {0.0F, 0.0, true, reference, 0},
        {0.0F, 0.5e-8 / 128, true, reference, 0},
        {0.0F, 72.0 / 128, true, closer, 255},
    };
    const double coefficient = PLATE_PI / 10;
    constexpr std::size_t count = 600;
    const row_kernel& kernel = EachKernel::kernel();
    {
        for (const auto& c : cases) {
            const int background = c.bw ? 255 : 166;
            for (std::int32_t at : {0, 7, 8, 255, 256, 520, std::int32_t{count} - 1}) {
                const auto i = static_cast<std::size_t>(at);
                std::vector<float> estimate_sin(count, 0.3F);
                const std::vector<float> estimate_cos(count, 0.0F);
                std::vector<double> closer_sin(count, -0.5);
                const std::vector<double> closer_cos(count, 0.0);
                estimate_sin[i] = c.estimate_sin;
                closer_sin[i] = c.closer_sin;
                std::vector<unsigned char> out(count);
                const recomputed counts =
                    kernel.fill({{0.0F, 128.0F, estimate_sin.data(), estimate_cos.data()},
                                 {0.0, 128.0, closer_sin.data(), closer_cos.data()},
                                 std::int32_t{count},
                                 coefficient,
                                 c.bw,
                                 0,
                                 0,
                                 out.data()});
                const int expected =
                    c.taken == reference ? level_at_offset(coefficient, c.bw, 0, at) : c.level;
                const auto where = [&] {
                    return std::string(kernel.name) + " sin " + std::to_string(c.estimate_sin) + " / " +
                           std::to_string(c.closer_sin) + " at " + std::to_string(at);
                };
                EXPECT_EQ(counts.closer, c.taken == estimate ? 0 : 1) << where();
                EXPECT_EQ(counts.reference, c.taken == reference ? 1 : 0) << where();
                for (std::size_t j = 0; j < count; ++j) {
                    ASSERT_EQ(out[j], j == i ? expected : background) << where() << " pixel " << j;
                }
            }
        }
    }
}

}  // namespace
}  // namespace vorlane
