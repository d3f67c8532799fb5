#include "raster.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(Raster, PlatesOfSizeTen) {
    const struct {
        bool quarter;
        std::vector<std::vector<int>> expected;
    } cases[] = {
        {false,
         {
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
         }},
        {true,
         {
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
         }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plate(make_condition(10, 1, c.quarter, false)), c.expected)
            << (c.quarter ? "quarter" : "full");
    }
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

// The plate's pi, 3.1415926536, is larger than pi by about 1.02e-11: where
// r^2 is a whole multiple k of W * factor the phase is k times that, so the
// sine is a tiny number of the sign of sin(k pi + k 1.02e-11), and the level
// is 127 for odd k, 128 for even k, where pi itself would give 128 (or
// whatever the rounding of a sum in double makes of it). 256 pixels of the
// 512 plate at factor 1, as memo.txt, the README and the man page say.
TEST(Raster, WholeMultiplesOfTheSpanShowThePlatesPi) {
    const struct {
        std::int32_t size;
        std::int32_t factor;
        bool quarter;
        int odd;  // pixels with r^2 an odd multiple of W * factor
    } cases[] = {{512, 1, false, 256}, {512, 2, false, 128}, {256, 1, true, 64}, {10, 1, false, 9}};
    for (const auto& c : cases) {
        const condition cond = make_condition(c.size, c.factor, c.quarter, false);
        const region area = output_region(cond);
        const std::int64_t span = std::int64_t{cond.work_width} * c.factor;
        int odd = 0;
        for (std::int32_t row = area.first_row; row < area.end_row; ++row) {
            for (std::int32_t column = area.first_column; column < area.end_column; ++column) {
                const std::int64_t dy = row - cond.work_height / 2;
                const std::int64_t dx = column - cond.work_width / 2;
                const std::int64_t r2 = dy * dy + dx * dx;
                if (r2 == 0 || r2 % span != 0) {
                    continue;
                }
                const bool is_odd = (r2 / span) % 2 == 1;
                odd += is_odd ? 1 : 0;
                ASSERT_EQ(level_at(cond, row, column), is_odd ? 127 : 128)
                    << c.size << " factor " << c.factor << " at " << row << ',' << column;
            }
        }
        EXPECT_EQ(odd, c.odd) << c.size << " factor " << c.factor;
    }
}

// At factor 1 the rings reach Nyquist at the middle of each edge, and the
// phase of the samples there is set by the size modulo 4: full contrast for
// size mod 4 = 2, 0.71 of it for odd sizes, flat grey for size mod 4 = 0 (the
// table of the last six pixels of the middle row in memo.txt).
TEST(Raster, ContrastAtTheEdgesFollowsTheSizeModuloFour) {
    const struct {
        std::int32_t size;
        std::vector<int> last_six;
    } cases[] = {
        {510, {3, 254, 0, 255, 0, 255}},       {511, {233, 26, 225, 34, 219, 37}},
        {512, {156, 108, 140, 120, 131, 127}}, {513, {200, 49, 211, 41, 217, 37}},
        {31998, {0, 255, 0, 255, 0, 255}},     {32000, {128, 127, 128, 127, 128, 127}},
    };
    for (const auto& c : cases) {
        const condition cond = make_condition(c.size, 1, false, false);
        std::vector<int> last_six;
        for (std::int32_t column = c.size - 6; column < c.size; ++column) {
            last_six.push_back(level_at(cond, c.size / 2, column));
        }
        EXPECT_EQ(last_six, c.last_six) << c.size;
    }
    // In 1/4 mode the edges are those of the plate twice the size: at the
    // bottom of the right edge, next to the middle of the double plate's,
    // odd sizes give full contrast and even ones flat grey.
    for (const std::int32_t size : {509, 510, 511, 512, 1023, 1024}) {
        const condition cond = make_condition(size, 1, true, false);
        const region area = output_region(cond);
        int lowest = 255;
        int highest = 0;
        for (std::int32_t column = area.end_column - 6; column < area.end_column; ++column) {
            const int value = level_at(cond, area.end_row - 1, column);
            lowest = std::min(lowest, value);
            highest = std::max(highest, value);
        }
        if (size % 2 == 1) {
            EXPECT_GE(highest - lowest, 250) << size;
        } else {
            EXPECT_LE(highest - lowest, 40) << size;
        }
    }
}

// Pixels of large plates whose level rests on each step of the phase being
// rounded to double: with the products and the sum kept in wider registers
// and rounded once (the x87's 80 bits, a 32-bit x86 build without SSE2
// arithmetic), the raw level passes the whole number next to it and the
// level is one higher or one lower. Beside each, its raw level in double.
TEST(Raster, EachStepOfThePhaseIsRoundedToDouble) {
    const struct {
        std::int32_t size;
        std::int32_t factor;
        bool quarter;
        std::int32_t row;
        std::int32_t column;
        int level;
    } cases[] = {
        {31955, 1, false, 4401, 10743, 200},   // 200.99999999995521 (201 in the x87)
        {31955, 1, false, 4401, 21211, 200},   // the same pixel mirrored
        {31955, 1, false, 10743, 27553, 200},  // and about the diagonal
        {31955, 1, false, 5083, 22513, 200},   // the same radius, other terms
        {24962, 1, false, 3659, 17171, 116},   // 116.00000000019379 (115)
        {20304, 1, false, 443, 18063, 124},    // 124.0000000001228 (123)
        {10152, 1, true, 443, 18063, 124},     // the same pixel in 1/4 mode
    };
    for (const auto& c : cases) {
        const condition cond = make_condition(c.size, c.factor, c.quarter, false);
        EXPECT_EQ(level_at(cond, c.row, c.column), c.level)
            << c.size << " factor " << c.factor << " at " << c.row << ',' << c.column;
    }
}

TEST(Raster, WorkPlateOnlyFromAnAcceptedRecord) {
    // The kernels' error bound holds for sizes 10 to 32000 and factors from
    // 1 on: a record outside is refused, the edges of the range are not.
    const struct {
        std::int32_t size;
        std::int32_t factor;
        bool accepted;
    } cases[] = {
        {10, 1, true},    {32000, std::numeric_limits<std::int32_t>::max(), true},
        {9, 1, false},    {32001, 1, false},
        {0, 1, false},    {100, 0, false},
        {100, -1, false}, {-32000, 1, false},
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
        {nan, 255, 255},   {300.0, 255, 255},   {255.0, 255, 255},        {254.999999, 254, 255},
        {128.0, 128, 255}, {127.99999, 127, 0}, {127.9999999987, 127, 0}, {0.5, 0, 0},
        {0.0, 0, 0},       {-3.0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quantize(c.raw, false), c.grey) << c.raw;
        EXPECT_EQ(quantize(c.raw, true), c.bw) << c.raw;
    }
}

}  // namespace
}  // namespace vorlane
