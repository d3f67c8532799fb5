#include "band_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vorlane {
namespace {

class pipeline {
public:
    explicit pipeline(const band_work& work) : work_(work) {}

    // One thread's share: claim the next band, fill it into this thread's
    // own buffer, wait for its turn, write it; until the bands run out or a
    // write fails. The buffer is written by the thread that filled it, while
    // its bytes are still in that processor's cache.
    void run(unsigned char* buffer) {
        try {
            std::unique_lock lock(mutex_);
            while (!stopped_ && claimed_ < work_.bands) {
                const std::int32_t band = claimed_++;
                lock.unlock();
                const std::size_t bytes = work_.fill(band, buffer);
                lock.lock();
                turn_.wait(lock, [&] { return stopped_ || written_ == band; });
                if (written_ != band) {
                    break;  // stopped before this band's turn
                }
                lock.unlock();
                const bool ok = work_.write(band, buffer, bytes);
                lock.lock();
                if (!ok) {
                    failed_ = true;
                    stopped_ = true;
                } else {
                    written_ = band + 1;
                }
                turn_.notify_all();
            }
        } catch (...) {
            std::lock_guard guard(mutex_);
            if (!error_) {
                error_ = std::current_exception();
            }
            stopped_ = true;
            turn_.notify_all();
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
    const band_work& work_;
    std::mutex mutex_;
    std::condition_variable turn_;
    std::int32_t claimed_ = 0;  // bands handed out
    std::int32_t written_ = 0;  // bands written: the next to write
    bool stopped_ = false;
    bool failed_ = false;
    std::exception_ptr error_;
};

}  // namespace

bool run_bands(const band_work& work, int threads) {
    const auto count = static_cast<std::size_t>(std::clamp(threads, 1, std::max(work.bands, 1)));
    std::vector<std::unique_ptr<unsigned char[]>> buffers;
    buffers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        buffers.push_back(std::make_unique<unsigned char[]>(work.band_capacity));
    }
    pipeline shared(work);
    std::vector<std::thread> helpers;
    helpers.reserve(count - 1);
    for (std::size_t i = 1; i < count; ++i) {
        try {
            helpers.emplace_back(&pipeline::run, &shared, buffers[i].get());
        } catch (...) {
            // No thread (std::system_error) or no memory for one
            // (std::bad_alloc): go on with the threads that did start.
            break;
        }
    }
    shared.run(buffers.front().get());
    for (std::thread& helper : helpers) {
        helper.join();
    }
    return shared.result();
}

}  // namespace vorlane
