#include "raster.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace vorlane {
namespace {

using testing::make_condition;

// The output region of cond, level by level, row by row.
std::vector<std::vector<int>> plate(const condition& cond) {
    const region area = output_region(cond);
    std::vector<std::vector<int>> rows;
    for (std::int32_t row = area.first_row; row < area.end_row; ++row) {
        auto& levels = rows.emplace_back();
        for (std::int32_t column = area.first_column; column < area.end_column; ++column) {
            levels.push_back(level_at(cond, row, column));
        }
    }
    return rows;
}

TEST(Raster, FullPlateOfSizeTen) {
    const std::vector<std::vector<int>> expected = {
        {127, 167, 6, 167, 249, 255, 249, 167, 6, 167},
        {167, 52, 255, 128, 24, 6, 24, 128, 255, 52},
        {6, 255, 52, 24, 127, 167, 127, 24, 52, 255},
        {167, 128, 24, 203, 255, 249, 255, 203, 24, 128},
        {249, 24, 127, 255, 203, 167, 203, 255, 127, 24},
        {255, 6, 167, 249, 167, 128, 167, 249, 167, 6},
        {249, 24, 127, 255, 203, 167, 203, 255, 127, 24},
        {167, 128, 24, 203, 255, 249, 255, 203, 24, 128},
        {6, 255, 52, 24, 127, 167, 127, 24, 52, 255},
        {167, 52, 255, 128, 24, 6, 24, 128, 255, 52},
    };
    EXPECT_EQ(plate(make_condition(10, 1, false, false)), expected);
}

TEST(Raster, QuarterPlateOfSizeTen) {
    const std::vector<std::vector<int>> expected = {
        {127, 107, 52, 1, 52, 218, 203, 1, 203, 107},
        {148, 167, 218, 255, 186, 24, 69, 255, 37, 167},
        {52, 37, 6, 13, 128, 254, 127, 13, 249, 37},
        {254, 255, 242, 167, 37, 24, 218, 167, 13, 255},
        {52, 69, 128, 218, 249, 107, 6, 218, 127, 69},
        {37, 24, 1, 24, 148, 255, 107, 24, 254, 24},
        {203, 186, 127, 37, 6, 148, 249, 37, 128, 186},
        {254, 255, 242, 167, 37, 24, 218, 167, 13, 255},
        {203, 218, 249, 242, 127, 1, 128, 242, 6, 218},
        {148, 167, 218, 255, 186, 24, 69, 255, 37, 167},
    };
    EXPECT_EQ(plate(make_condition(10, 1, true, false)), expected);
}

TEST(Raster, BlackAndWhiteThresholdsTheTruncatedLevel) {
    const auto rows = plate(make_condition(10, 1, false, true));
    EXPECT_EQ(rows[0], (std::vector<int>{0, 255, 0, 255, 255, 255, 255, 255, 0, 255}));
    for (const auto& row : rows) {
        for (int value : row) {
            EXPECT_TRUE(value == 0 || value == 255) << value;
        }
    }
}

TEST(Raster, CentreIs128) {
    for (std::int32_t size : {10, 11, 512, 32000}) {
        const condition cond = make_condition(size, 3, false, false);
        EXPECT_EQ(level_at(cond, size / 2, size / 2), 128) << size;
    }
}

TEST(Raster, OddSizeIsSymmetricAboutItsCentre) {
    const auto rows = plate(make_condition(11, 1, false, false));
    for (std::size_t r = 0; r < 11; ++r) {
        for (std::size_t c = 0; c < 11; ++c) {
            EXPECT_EQ(rows[r][c], rows[10 - r][c]) << r << ',' << c;
            EXPECT_EQ(rows[r][c], rows[r][10 - c]) << r << ',' << c;
        }
    }
}

TEST(Raster, EvenSizeHasItsExtraRowAndColumnAboveAndLeft) {
    const auto rows = plate(make_condition(12, 1, false, false));
    // Row 0 and column 0 have no mirror; the rest mirror about row and column 6.
    for (std::size_t r = 1; r < 12; ++r) {
        for (std::size_t c = 1; c < 12; ++c) {
            EXPECT_EQ(rows[r][c], rows[12 - r][c]) << r << ',' << c;
            EXPECT_EQ(rows[r][c], rows[r][12 - c]) << r << ',' << c;
        }
    }
}

TEST(Raster, QuarterIsTheUpperRightQuadrantOfTheDoublePlate) {
    for (std::int32_t size : {10, 11, 37}) {
        for (std::int32_t factor : {1, 3}) {
            const auto quarter = plate(make_condition(size, factor, true, false));
            const auto full = plate(make_condition(2 * size, factor, false, false));
            for (std::size_t r = 0; r < quarter.size(); ++r) {
                const std::vector<int> right(full[r].begin() + size, full[r].end());
                ASSERT_EQ(quarter[r], right) << size << " factor " << factor << " row " << r;
            }
        }
    }
}

TEST(Raster, CoefficientIsRightForTheLargestFactors) {
    const std::int32_t factor = std::numeric_limits<std::int32_t>::max();
    const condition cond = make_condition(32000, factor, true, false);
    EXPECT_EQ(cond.work_width, 64000);
    EXPECT_EQ(cond.work_height, 64000);
    EXPECT_EQ(cond.coefficient, PLATE_PI / (64000.0 * 2147483647.0));
    // The phase stays tiny: the plate is grey 128 near the centre, not noise.
    EXPECT_EQ(level_at(cond, 31999, 32000), 128);
}

TEST(Raster, WorkPlateOnlyFromAnAcceptedRecord) {
    // The kernels' error bound holds for sizes 10 to 32000 and factors from
    // 1 on: a record outside is refused, the edges of the range are not.
    const struct {
        std::int32_t size;
        std::int32_t factor;
        bool accepted;
    } cases[] = {
        {10, 1, true},      {32000, std::numeric_limits<std::int32_t>::max(), true},
        {9, 1, false},      {32001, 1, false},
        {0, 1, false},      {100, 0, false},
        {100, -1, false},   {-32000, 1, false},
    };
    for (const auto& c : cases) {
        for (bool quarter : {false, true}) {
            condition record;
            record.image_size = c.size;
            record.factor = c.factor;
            record.quarter_mode = quarter;
            if (c.accepted) {
                EXPECT_EQ(derive_work_plate(record).work_width, c.size * (quarter ? 2 : 1)) << c.size;
            } else {
                EXPECT_THROW(static_cast<void>(derive_work_plate(record)), std::invalid_argument)
                    << c.size << " factor " << c.factor;
            }
        }
    }
}

TEST(Quantize, LimitsTruncationAndThreshold) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double raw;
        int grey;
        int bw;
    } cases[] = {
        {nan, 255, 255},      {300.0, 255, 255},  {255.0, 255, 255},   {254.999999, 254, 255},
        {128.0, 128, 255},    {127.99999, 127, 0}, {127.9999999987, 127, 0},
        {0.5, 0, 0},          {0.0, 0, 0},        {-3.0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quantize(c.raw, false), c.grey) << c.raw;
        EXPECT_EQ(quantize(c.raw, true), c.bw) << c.raw;
    }
}

}  // namespace
}  // namespace vorlane
