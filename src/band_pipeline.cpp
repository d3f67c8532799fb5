#include "band_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vorlane {
namespace {

struct slot {
    std::unique_ptr<unsigned char[]> data;
    std::size_t bytes = 0;
    std::int32_t next_band = 0;  // the band this slot holds or takes next
    bool ready = false;          // next_band is filled and not yet written
};

class pipeline {
public:
    pipeline(const band_work& work, std::size_t slot_count) : work_(work), slots_(slot_count) {
        for (std::size_t i = 0; i < slot_count; ++i) {
            slots_[i].data = std::make_unique_for_overwrite<unsigned char[]>(work.band_capacity);
            slots_[i].next_band = static_cast<std::int32_t>(i);
        }
    }

    // A worker: claims the next band, waits for its slot, fills it.
    void fill_bands() {
        std::unique_lock lock(mutex_);
        while (!stopped_ && claimed_ < work_.bands) {
            const std::int32_t band = claimed_++;
            slot& target = slot_of(band);
            slot_freed_.wait(lock, [&] { return stopped_ || target.next_band == band; });
            if (stopped_) {
                break;
            }
            lock.unlock();
            target.bytes = work_.fill(band, target.data.get());
            lock.lock();
            target.ready = true;
            band_ready_.notify_one();
        }
    }

    // The writer: writes the bands in order as they become ready.
    bool write_bands() {
        for (std::int32_t band = 0; band < work_.bands; ++band) {
            slot& source = slot_of(band);
            {
                std::unique_lock lock(mutex_);
                band_ready_.wait(lock, [&] { return source.ready; });
            }
            if (!work_.write(band, source.data.get(), source.bytes)) {
                stop();
                return false;
            }
            std::lock_guard lock(mutex_);
            source.ready = false;
            source.next_band = band + static_cast<std::int32_t>(slots_.size());
            slot_freed_.notify_all();
        }
        return true;
    }

    // Stops the workers: those waiting for a slot give up.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        slot_freed_.notify_all();
    }

    // Without workers: fill and write each band in turn in one slot.
    bool fill_and_write_bands() {
        slot& only = slots_.front();
        for (std::int32_t band = 0; band < work_.bands; ++band) {
            only.bytes = work_.fill(band, only.data.get());
            if (!work_.write(band, only.data.get(), only.bytes)) {
                return false;
            }
        }
        return true;
    }

private:
    slot& slot_of(std::int32_t band) { return slots_[static_cast<std::size_t>(band) % slots_.size()]; }

    const band_work& work_;
    std::vector<slot> slots_;
    std::mutex mutex_;
    std::condition_variable band_ready_;
    std::condition_variable slot_freed_;
    std::int32_t claimed_ = 0;
    bool stopped_ = false;
};

}  // namespace

bool run_bands(const band_work& work, int workers) {
    workers = std::clamp(workers, 0, std::max(work.bands - 1, 0));
    if (workers == 0) {
        pipeline single(work, 1);
        return single.fill_and_write_bands();
    }
    // One slot more than workers: every worker can fill while the writer
    // writes the oldest band.
    pipeline shared(work, static_cast<std::size_t>(workers) + 1);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; ++i) {
        try {
            threads.emplace_back(&pipeline::fill_bands, &shared);
        } catch (const std::system_error&) {
            break;  // go on with the threads that did start
        }
    }
    if (threads.empty()) {
        return shared.fill_and_write_bands();
    }
    const auto join = [&] {
        for (std::thread& thread : threads) {
            thread.join();
        }
    };
    bool written = false;
    try {
        written = shared.write_bands();
    } catch (...) {
        shared.stop();
        join();
        throw;
    }
    join();
    return written;
}

}  // namespace vorlane
