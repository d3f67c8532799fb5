#include "band_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vorlane {
namespace {

// A band's place among those in flight: each holds a buffer, so no more
// than there are buffers lie between the next to write and the next to claim,
// and band b's place is b modulo that number.
struct slot {
    std::int32_t band = -1;  // the band filled into buffer, if any
    unsigned char* buffer = nullptr;
    std::size_t bytes = 0;
};

class pipeline {
public:
    pipeline(const band_work& work, std::vector<unsigned char*> buffers)
        : work_(work), free_(std::move(buffers)), slots_(free_.size()) {}

    // One thread's share, until the bands run out or the run stops: write
    // the next band in turn if it is filled and nobody is writing, and keep
    // on writing while the bands after it are filled; otherwise fill the
    // next band into a free buffer and leave it for its turn. Whoever
    // writes takes the filled bands one after another without waiting for
    // the thread that filled them, so the writes follow one another as long
    // as the fills keep ahead. A thread that can do neither sleeps until
    // another one frees a buffer or finishes a write.
    void run() {
        try {
            std::unique_lock lock(mutex_);
            while (!stopped_ && written_ < work_.bands) {
                if (!writing_ && place(written_).band == written_) {
                    write(lock);
                } else if (claimed_ < work_.bands && !free_.empty()) {
                    fill(lock);
                } else {
                    changed_.wait(lock);
                }
            }
        } catch (...) {
            std::lock_guard guard(mutex_);
            if (!error_) {
                error_ = std::current_exception();
            }
            stopped_ = true;
            changed_.notify_all();
        }
    }

    // After every thread has finished: rethrows what one of them threw.
    [[nodiscard]] bool result() const {
        if (error_) {
            std::rethrow_exception(error_);
        }
        return !failed_;
    }

private:
    slot& place(std::int32_t band) { return slots_[static_cast<std::size_t>(band) % slots_.size()]; }

    void fill(std::unique_lock<std::mutex>& lock) {
        const std::int32_t band = claimed_++;
        unsigned char* const buffer = free_.back();
        free_.pop_back();
        lock.unlock();
        std::size_t bytes = 0;
        try {
            bytes = work_.fill(band, buffer);
        } catch (...) {
            // Stopped before the lock is let go: the buffer must not come
            // back for a later band, which would take this band's place.
            lock.lock();
            stopped_ = true;
            throw;
        }
        lock.lock();
        place(band) = {band, buffer, bytes};
        changed_.notify_all();
    }

    void write(std::unique_lock<std::mutex>& lock) {
        const std::int32_t band = written_;
        const slot taken = std::exchange(place(band), slot{});
        writing_ = true;
        lock.unlock();
        bool ok = false;
        try {
            ok = work_.write(band, taken.buffer, taken.bytes);
        } catch (...) {
            lock.lock();
            stopped_ = true;
            throw;
        }
        lock.lock();
        writing_ = false;
        free_.push_back(taken.buffer);
        if (ok) {
            written_ = band + 1;
        } else {
            failed_ = true;
            stopped_ = true;
        }
        changed_.notify_all();
    }

    const band_work& work_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<unsigned char*> free_;  // buffers nobody holds
    std::vector<slot> slots_;           // the bands filled, waiting for their turn
    std::int32_t claimed_ = 0;          // bands handed out to be filled
    std::int32_t written_ = 0;          // bands written: the next to write
    bool writing_ = false;
    bool stopped_ = false;
    bool failed_ = false;
    std::exception_ptr error_;
};

}  // namespace

bool run_bands(const band_work& work, int threads) {
    const auto count = static_cast<std::size_t>(std::clamp(threads, 1, std::max(work.bands, 1)));
    const std::size_t buffer_count =
        std::min(count * buffers_per_thread, static_cast<std::size_t>(std::max(work.bands, 1)));
    std::vector<std::unique_ptr<unsigned char[]>> buffers;
    std::vector<unsigned char*> free;
    buffers.reserve(buffer_count);
    for (std::size_t i = 0; i < buffer_count; ++i) {
        // Left uninitialised (as make_unique_for_overwrite would, which
        // libc++ 14 lacks): each page is first touched by the fill that
        // writes it, not by the main thread before any band can start.
        buffers.emplace_back(new unsigned char[work.band_capacity]);
        free.push_back(buffers.back().get());
    }
    pipeline shared(work, std::move(free));
    std::vector<std::thread> helpers;
    helpers.reserve(count - 1);
    for (std::size_t i = 1; i < count; ++i) {
        try {
            helpers.emplace_back(&pipeline::run, &shared);
        } catch (...) {
            // No thread (std::system_error) or no memory for one
            // (std::bad_alloc): go on with the threads that did start.
            break;
        }
    }
    shared.run();
    for (std::thread& helper : helpers) {
        helper.join();
    }
    return shared.result();
}

}  // namespace vorlane
