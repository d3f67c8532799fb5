#include "plate_bands.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "raster.h"
#include "support.h"

namespace vorlane {
namespace {

using testing::make_condition;

// What a sink saw: the bytes in order, and how many it held at each report.
struct record {
    std::vector<unsigned char> bytes;
    std::vector<std::int32_t> rows;
    std::vector<std::size_t> bytes_at_rows;
};

TEST(PlateWriter, ReportsEachRowBeforeItsBytesAndGivesTheLevels) {
    const struct {
        std::int32_t size;
        bool quarter;
        int workers;
        std::vector<std::int32_t> rows;
    } cases[] = {
        {10, false, 1, {0}},
        {300, true, 3, {0, 256}},  // 600 work rows, 300 output rows
        {1100, false, 64, {0, 256, 512, 768, 1024}},
    };
    for (const auto& c : cases) {
        const condition cond = make_condition(c.size, 3, c.quarter, false);
        record seen;
        const bool done = write_plate(
            cond, c.workers,
            [&](const unsigned char* data, std::size_t bytes) {
                seen.bytes.insert(seen.bytes.end(), data, data + bytes);
                return true;
            },
            [&](std::int32_t row) {
                seen.rows.push_back(row);
                seen.bytes_at_rows.push_back(seen.bytes.size());
            });
        ASSERT_TRUE(done) << c.size;
        EXPECT_EQ(seen.rows, c.rows) << c.size;
        for (std::size_t i = 0; i < seen.rows.size(); ++i) {
            EXPECT_EQ(seen.bytes_at_rows[i], std::size_t(seen.rows[i]) * std::size_t(c.size)) << c.size;
        }
        ASSERT_EQ(seen.bytes.size(), std::size_t(c.size) * std::size_t(c.size));
        EXPECT_TRUE(seen.bytes == testing::reference_plate(cond)) << c.size;
    }
}

TEST(PlateWriter, StopsAtTheFirstFailedHandOver) {
    // 2000 columns make bands of 16, 16, 32, 64 and 128 rows, then of 256,
    // whatever the number of workers: the sixth call, the bytes of output
    // row 256 on, fails. Row 256's report comes before that call, after the
    // fifth, and nothing follows it: no call, no report.
    const condition cond = make_condition(2000, 1, false, false);
    for (int workers : {1, 2, 4}) {
        int calls = 0;
        std::vector<int> calls_before_report;
        const bool done = write_plate(
            cond, workers, [&](const unsigned char*, std::size_t) { return ++calls < 6; },
            [&](std::int32_t) { calls_before_report.push_back(calls); });
        EXPECT_FALSE(done) << workers;
        EXPECT_EQ(calls, 6) << workers;
        EXPECT_EQ(calls_before_report, (std::vector<int>{0, 5})) << workers;
    }
}

}  // namespace
}  // namespace vorlane
