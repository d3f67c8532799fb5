#include "band_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace vorlane {
namespace {

// Band b is b % 7 + 1 bytes, each holding b's low byte.
std::size_t fill_pattern(std::int32_t band, unsigned char* out) {
    const auto bytes = static_cast<std::size_t>(band % 7 + 1);
    for (std::size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<unsigned char>(band);
    }
    return bytes;
}

TEST(BandPipeline, WritesEveryBandOnceInOrder) {
    for (const int workers : {1, 2, 7, 64}) {
        for (const std::int32_t bands : {1, 2, 300}) {
            std::vector<std::int32_t> order;
            bool intact = true;
            band_work work;
            work.bands = bands;
            work.band_capacity = 8;
            work.fill = fill_pattern;
            work.write = [&](std::int32_t band, const unsigned char* data, std::size_t bytes) {
                order.push_back(band);
                std::vector<unsigned char> expected(8);
                intact = intact && bytes == fill_pattern(band, expected.data()) &&
                         std::equal(data, data + bytes, expected.begin());
                return true;
            };
            ASSERT_TRUE(run_bands(work, workers));
            std::vector<std::int32_t> all(static_cast<std::size_t>(bands));
            for (std::int32_t b = 0; b < bands; ++b) {
                all[static_cast<std::size_t>(b)] = b;
            }
            EXPECT_EQ(order, all) << workers << " workers, " << bands << " bands";
            EXPECT_TRUE(intact) << workers << " workers, " << bands << " bands";
        }
    }
}

// After a failed write no later band is written, and the workers stop.
TEST(BandPipeline, StopsAtTheFirstFailedWrite) {
    for (const int workers : {1, 2, 4}) {
        std::vector<std::int32_t> order;
        band_work work;
        work.bands = 100;
        work.band_capacity = 8;
        work.fill = fill_pattern;
        work.write = [&](std::int32_t band, const unsigned char*, std::size_t) {
            order.push_back(band);
            return band != 10;
        };
        EXPECT_FALSE(run_bands(work, workers));
        EXPECT_EQ(order.size(), 11u) << workers << " workers";
        EXPECT_EQ(order.back(), 10) << workers << " workers";
    }
}

// An exception from a fill or a write, on whichever thread: it reaches the
// caller once every thread has stopped, and no band after it is written.
TEST(BandPipeline, ExceptionStopsEveryThread) {
    for (const bool in_fill : {false, true}) {
        for (const int workers : {1, 3}) {
            std::int32_t last_written = -1;
            band_work work;
            work.bands = 100;
            work.band_capacity = 8;
            work.fill = [&](std::int32_t band, unsigned char* out) {
                if (in_fill && band == 7) {
                    throw std::runtime_error("fill");
                }
                return fill_pattern(band, out);
            };
            work.write = [&](std::int32_t band, const unsigned char*, std::size_t) {
                if (!in_fill && band == 5) {
                    throw std::runtime_error("write");
                }
                last_written = band;
                return true;
            };
            EXPECT_THROW(run_bands(work, workers), std::runtime_error);
            EXPECT_LT(last_written, in_fill ? 7 : 5) << workers << " workers";
        }
    }
}

}  // namespace
}  // namespace vorlane
