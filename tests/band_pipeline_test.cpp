#include "band_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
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
            ASSERT_TRUE(run_bands(work, workers, workers).written);
            std::vector<std::int32_t> all(static_cast<std::size_t>(bands));
            for (std::int32_t b = 0; b < bands; ++b) {
                all[static_cast<std::size_t>(b)] = b;
            }
            EXPECT_EQ(order, all) << workers << " workers, " << bands << " bands";
            EXPECT_TRUE(intact) << workers << " workers, " << bands << " bands";
        }
    }
}

TEST(BandPipeline, ThreadsNeededKeepTheWriterBusy) {
    constexpr int any = std::numeric_limits<int>::max();
    const struct {
        double fill;
        double write;
        int needed;
    } cases[] = {
        {0.0, 1.0, 1}, {0.5, 1.0, 2},  {1.0, 1.0, 2},   {1.1, 1.0, 3},
        {2.0, 1.0, 3}, {9.0, 1.0, 10}, {1.0, 0.0, any},  // writes that take no time: as many as may be had
        {0.0, 0.0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(threads_needed(c.fill, c.write), c.needed) << c.fill << " / " << c.write;
    }
}

// Fills that take no time beside writes that take 2 ms: the two threads of
// the start keep the writer busy, on a machine of any size. Fills of 3 ms
// beside writes of 1 ms: four threads do. Fills of 2 ms beside writes that
// take none: threads are added up to the most allowed. The times are those
// of a clock of each thread's own that its fills and writes move on, so
// that however busy the machine is, the pipeline measures the same; and the
// write of band 10 waits until the threads expected have started their
// fills (for 10 s at the most), so that the bands do not run out before
// they are added.
TEST(BandPipeline, ThreadsFollowTheWork) {
    using std::chrono::milliseconds;
    const struct {
        milliseconds fill;
        milliseconds write;
        int max_threads;
        int threads;
    } cases[] = {
        {milliseconds(0), milliseconds(2), 64, first_band_threads},
        {milliseconds(0), milliseconds(2), 256, first_band_threads},
        {milliseconds(3), milliseconds(1), 64, 4},
        {milliseconds(2), milliseconds(0), 6, 6},
    };
    for (const auto& c : cases) {
        static thread_local std::chrono::steady_clock::time_point own_time;
        std::mutex guard;
        std::condition_variable started;
        std::set<std::thread::id> fillers;
        band_work work;
        work.bands = 60;
        work.band_capacity = 8;
        work.clock = [] { return own_time; };
        work.fill = [&](std::int32_t, unsigned char* out) {
            {
                const std::lock_guard lock(guard);
                fillers.insert(std::this_thread::get_id());
                started.notify_all();
            }
            own_time += c.fill;
            std::fill_n(out, 8, static_cast<unsigned char>(0));
            return std::size_t{8};
        };
        work.write = [&](std::int32_t band, const unsigned char*, std::size_t) {
            if (band == 10) {
                std::unique_lock lock(guard);
                started.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return fillers.size() >= static_cast<std::size_t>(c.threads); });
            }
            own_time += c.write;
            return true;
        };
        const band_outcome outcome = run_bands(work, c.max_threads);
        EXPECT_TRUE(outcome.written);
        EXPECT_EQ(outcome.threads, c.threads)
            << c.fill.count() << " ms fills, " << c.write.count() << " ms writes, up to " << c.max_threads;
    }
}

// With their bytes limited, the buffers are no more than the limit holds
// (the first whatever it is), the threads no more than the buffers, and
// every band is still written in order; without a limit, the buffers are
// one more than the threads.
TEST(BandPipeline, BuffersStayWithinTheirBytes) {
    const struct {
        std::size_t buffers_bytes;
        std::size_t buffers;
        int threads;
    } cases[] = {{0, 7, 6}, {8, 1, 1}, {std::size_t{3} * 8, 3, 3}, {5 * 8 + 7, 5, 5}};
    for (const auto& c : cases) {
        std::mutex guard;
        std::set<const unsigned char*> used;
        std::vector<std::int32_t> order;
        band_work work;
        work.bands = 200;
        work.band_capacity = 8;
        work.buffers_bytes = c.buffers_bytes;
        work.fill = [&](std::int32_t band, unsigned char* out) {
            {
                const std::lock_guard lock(guard);
                used.insert(out);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            return fill_pattern(band, out);
        };
        work.write = [&](std::int32_t band, const unsigned char*, std::size_t) {
            order.push_back(band);
            return true;
        };
        const band_outcome outcome = run_bands(work, 6, 6);
        ASSERT_TRUE(outcome.written);
        EXPECT_LE(used.size(), c.buffers) << c.buffers_bytes << " bytes";
        EXPECT_LE(outcome.threads, c.threads) << c.buffers_bytes << " bytes";
        EXPECT_EQ(order.size(), 200U) << c.buffers_bytes << " bytes";
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << c.buffers_bytes << " bytes";
    }
}

// A thread whose write is done writes the next band itself when that band
// is filled already, rather than leave it to the thread that filled it,
// which would have to be woken first. Band 0's write lasts until the thread
// that filled band 1 has begun another fill (for 10 s at the most), so that
// band 1 is filled by then; its write then follows band 0's on the same
// thread. Were it left to its filler, that thread would sleep waiting for
// its turn and begin no other fill.
TEST(BandPipeline, AWriteGoesOnWithTheNextBandWhenItIsFilled) {
    std::mutex guard;
    std::condition_variable went_on;
    std::map<std::int32_t, std::thread::id> filled_by;
    std::map<std::int32_t, std::thread::id> written_by;
    bool filler_went_on = false;
    band_work work;
    work.bands = 20;
    work.band_capacity = 8;
    work.fill = [&](std::int32_t band, unsigned char* out) {
        {
            const std::lock_guard lock(guard);
            filled_by[band] = std::this_thread::get_id();
            const auto first = filled_by.find(1);
            if (band > 1 && first != filled_by.end() && first->second == std::this_thread::get_id()) {
                filler_went_on = true;
                went_on.notify_all();
            }
        }
        return fill_pattern(band, out);
    };
    work.write = [&](std::int32_t band, const unsigned char*, std::size_t) {
        std::unique_lock lock(guard);
        written_by[band] = std::this_thread::get_id();
        if (band == 0) {
            went_on.wait_for(lock, std::chrono::seconds(10), [&] { return filler_went_on; });
        }
        return true;
    };
    const band_outcome outcome = run_bands(work, 2, 2);
    ASSERT_TRUE(outcome.written);
    EXPECT_EQ(outcome.threads, 2);
    EXPECT_TRUE(filler_went_on);
    EXPECT_EQ(written_by.at(1), written_by.at(0));
    EXPECT_NE(filled_by.at(1), written_by.at(1));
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
        EXPECT_FALSE(run_bands(work, workers, workers).written);
        EXPECT_EQ(order.size(), 11U) << workers << " workers";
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
            EXPECT_THROW(run_bands(work, workers, workers), std::runtime_error);
            EXPECT_LT(last_written, in_fill ? 7 : 5) << workers << " workers";
        }
    }
}

// A failure at band 7 while another thread already holds band 8, filled and
// waiting for its turn (or about to wait): whatever failed, the bands written
// are 0, 1, 2, ... without a gap, each with its own bytes, band 8 never among
// them. The failing call
// waits until band 8 is filled, so the later band is always in flight; with a
// stopped thread that still wrote its band, a FIFO reader would get band 8
// straight after band 6.
TEST(BandPipeline, NoBandIsWrittenOutOfTurnAfterAFailure) {
    enum class failure { fill_throws, write_throws, write_fails };
    constexpr std::int32_t failing = 7;
    for (const failure how : {failure::fill_throws, failure::write_throws, failure::write_fails}) {
        for (const int workers : {2, 3, 8}) {
            std::mutex mutex;
            std::condition_variable filled;
            bool later_filled = false;
            // Sleeps until band 8 is filled; gives up after a while rather
            // than hang when no other thread could start.
            const auto wait_for_the_later_band = [&] {
                std::unique_lock lock(mutex);
                filled.wait_for(lock, std::chrono::seconds(10), [&] { return later_filled; });
            };
            std::vector<std::int32_t> order;
            bool intact = true;
            band_work work;
            work.bands = 100;
            work.band_capacity = 8;
            work.fill = [&](std::int32_t band, unsigned char* out) {
                if (band == failing && how == failure::fill_throws) {
                    wait_for_the_later_band();
                    throw std::runtime_error("fill");
                }
                const std::size_t bytes = fill_pattern(band, out);
                if (band == failing + 1) {
                    const std::lock_guard guard(mutex);
                    later_filled = true;
                    filled.notify_all();
                }
                return bytes;
            };
            work.write = [&](std::int32_t band, const unsigned char* data, std::size_t bytes) {
                // The bytes handed over are the band's own, not those of a
                // later band that took its buffer.
                std::vector<unsigned char> expected(8);
                intact = intact && bytes == fill_pattern(band, expected.data()) &&
                         std::equal(data, data + bytes, expected.begin());
                if (band == failing && how != failure::fill_throws) {
                    wait_for_the_later_band();
                    if (how == failure::write_throws) {
                        throw std::runtime_error("write");
                    }
                    order.push_back(band);
                    return false;
                }
                order.push_back(band);
                return true;
            };
            const auto where = [&] {
                const char* names[] = {"fill throws", "write throws", "write fails"};
                return ::testing::Message() << names[static_cast<int>(how)] << ", " << workers << " workers";
            };
            if (how == failure::write_fails) {
                EXPECT_FALSE(run_bands(work, workers, workers).written) << where();
            } else {
                EXPECT_THROW(static_cast<void>(run_bands(work, workers, workers)), std::runtime_error)
                    << where();
            }
            EXPECT_TRUE(later_filled) << where();
            EXPECT_TRUE(intact) << where();
            // Every band before a failed write was written, and a band whose
            // write returned false was written; before a failed fill, those
            // whose turn came before the stop.
            if (how == failure::fill_throws) {
                EXPECT_LE(order.size(), static_cast<std::size_t>(failing)) << where();
            } else {
                EXPECT_EQ(order.size(),
                          static_cast<std::size_t>(how == failure::write_fails ? failing + 1 : failing))
                    << where();
            }
            for (std::size_t i = 0; i < order.size(); ++i) {
                EXPECT_EQ(order[i], static_cast<std::int32_t>(i)) << where();
            }
        }
    }
}

}  // namespace
}  // namespace vorlane
