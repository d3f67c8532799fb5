#include "band_pipeline.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vorlane {
namespace {

using steady = std::chrono::steady_clock;

// A thread's buffer, the band it holds there and its own wake-up, so that
// the write before a band wakes the thread that holds it and no other.
struct worker {
    // Left uninitialised (as make_unique_for_overwrite would, which libc++
    // 14 lacks): each page is first touched by the fill that writes it.
    explicit worker(std::size_t capacity) : data(new unsigned char[capacity]) {}

    std::unique_ptr<unsigned char[]> data;
    std::size_t touched = 0;  // bytes filled before, at the most
    std::int32_t band = -1;   // the band filled into data, waiting for its turn
    std::size_t bytes = 0;    // its length
    std::condition_variable wake;
};

// The time per byte of the last few bands, for their median: a band whose
// thread waited for a processor on a busy machine does not move it.
class pace {
public:
    void add(steady::duration took, std::size_t bytes) {
        if (bytes > 0) {
            recent_[count_ % recent_.size()] =
                std::chrono::duration<double>(took).count() / static_cast<double>(bytes);
            ++count_;
        }
    }
    // Whether there are bands enough for a median.
    [[nodiscard]] bool known() const { return count_ >= 3; }
    [[nodiscard]] double per_byte() const {
        std::array<double, 7> sorted = recent_;
        const std::size_t count = std::min(count_, sorted.size());
        std::nth_element(sorted.begin(), std::next(sorted.begin(), static_cast<std::ptrdiff_t>(count / 2)),
                         std::next(sorted.begin(), static_cast<std::ptrdiff_t>(count)));
        return sorted.at(count / 2);
    }

private:
    std::array<double, 7> recent_{};
    std::size_t count_ = 0;
};

class pipeline {
public:
    // The threads are as many as the limit on the buffers' bytes leaves
    // room for, the calling thread's buffer whatever it is.
    pipeline(const band_work& work, int max_threads) : work_(work), max_threads_(max_threads) {
        if (work_.buffers_bytes > 0) {
            const std::size_t most = work_.buffers_bytes / std::max(work_.band_capacity, std::size_t{1});
            max_threads_ =
                static_cast<int>(std::clamp(most, std::size_t{1}, static_cast<std::size_t>(max_threads_)));
        }
        workers_.reserve(static_cast<std::size_t>(max_threads_));
        workers_.push_back(std::make_unique<worker>(work_.band_capacity));
    }

    // Adds threads up to count at once, before anything is measured.
    void start(int count) {
        const std::lock_guard guard(mutex_);
        while (threads() < std::min(count, max_threads_)) {
            add_thread();
        }
    }

    // One thread's share (me: its number, the calling thread's 0), until
    // the bands run out or the run stops: write the band this thread holds
    // once its turn has come, or else, holding none, claim the next band and
    // fill it. A thread that can do neither sleeps until the write before
    // its band is done or the run ends.
    void run(int me) {
        try {
            std::unique_lock lock(mutex_);
            worker& own = *workers_[static_cast<std::size_t>(me)];
            bool added = me > 0;  // an added thread's first fill ends the adding
            while (!stopped_ && written_ < work_.bands) {
                if (own.band == written_) {
                    write(lock, own);
                } else if (own.band < 0 && claimed_ < work_.bands) {
                    fill(lock, own);
                    if (added) {
                        added = false;
                        adding_ = false;
                    }
                } else {
                    own.wake.wait(lock);
                    continue;
                }
                add_thread_if_needed();
            }
        } catch (...) {
            const std::lock_guard guard(mutex_);
            if (!error_) {
                error_ = std::current_exception();
            }
            stopped_ = true;
            wake_all();
        }
    }

    // After the calling thread's share: waits for the threads added, and
    // rethrows what one of them threw.
    band_outcome finish() {
        std::vector<std::thread> added;
        {
            // Nothing is added once the run has ended, as the calling
            // thread's share has.
            const std::lock_guard guard(mutex_);
            added = std::move(added_);
        }
        for (std::thread& thread : added) {
            thread.join();
        }
        if (error_) {
            std::rethrow_exception(error_);
        }
        return {!failed_, static_cast<int>(added.size()) + 1};
    }

private:
    [[nodiscard]] int threads() const { return static_cast<int>(workers_.size()); }

    [[nodiscard]] steady::time_point now() const { return work_.clock ? work_.clock() : steady::now(); }

    void wake_all() {
        for (const std::unique_ptr<worker>& each : workers_) {
            each->wake.notify_one();
        }
    }

    // Wakes the thread that holds band, if one does: it sleeps, as a thread
    // that has filled a band writes it at once when its turn has come.
    void wake_holder(std::int32_t band) {
        const auto holder =
            std::find_if(workers_.begin(), workers_.end(),
                         [band](const std::unique_ptr<worker>& each) { return each->band == band; });
        if (holder != workers_.end()) {
            (*holder)->wake.notify_one();
        }
    }

    // Adds a thread while the fills measured so far would keep the writer
    // waiting with the threads there are, one at a time: not before the one
    // added last has filled a band, so that its own figures count.
    void add_thread_if_needed() {
        if (!adding_ && !stopped_ && claimed_ < work_.bands && fills_.known() && writes_.known() &&
            threads_needed(fills_.per_byte(), writes_.per_byte()) > threads()) {
            add_thread();
        }
    }

    void add_thread() {
        const int threads_before = threads();
        if (threads_before >= max_threads_) {
            return;
        }
        try {
            workers_.push_back(std::make_unique<worker>(work_.band_capacity));
            try {
                added_.emplace_back(&pipeline::run, this, threads_before);
            } catch (...) {
                workers_.pop_back();
                throw;
            }
            adding_ = true;
        } catch (...) {
            // No thread (std::system_error) or no memory for its buffer
            // (std::bad_alloc): go on with the threads there are.
            max_threads_ = threads_before;
        }
    }

    void fill(std::unique_lock<std::mutex>& lock, worker& own) {
        const std::int32_t band = claimed_++;
        lock.unlock();
        const steady::time_point began = now();
        const std::size_t bytes = work_.fill(band, own.data.get());  // what it throws, run() takes
        const steady::duration took = now() - began;
        lock.lock();
        // A fill that first touches some of its buffer's memory pays for
        // the pages besides; the measure is of the fills that follow.
        if (bytes <= own.touched) {
            fills_.add(took, bytes);
        }
        own.touched = std::max(own.touched, bytes);
        own.band = band;
        own.bytes = bytes;
        // Nobody waits for this band: if its turn has come, this thread
        // writes it next; if not, the write before it wakes this thread.
    }

    void write(std::unique_lock<std::mutex>& lock, worker& own) {
        const std::int32_t band = own.band;
        lock.unlock();
        const steady::time_point began = now();
        const bool ok = work_.write(band, own.data.get(), own.bytes);  // what it throws, run() takes
        const steady::duration took = now() - began;
        lock.lock();
        writes_.add(took, own.bytes);
        own.band = -1;
        if (!ok) {
            failed_ = true;
            stopped_ = true;
        } else {
            written_ = band + 1;
        }
        if (stopped_ || written_ == work_.bands) {
            wake_all();
        } else {
            wake_holder(written_);
        }
    }

    const band_work& work_;
    int max_threads_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<worker>> workers_;  // one for each thread, the calling one first
    std::vector<std::thread> added_;                // the threads beside the calling one
    pace fills_;
    pace writes_;
    std::int32_t claimed_ = 0;  // bands handed out to be filled
    std::int32_t written_ = 0;  // bands written: the next to write
    bool adding_ = false;       // a thread added has not yet filled a band
    bool stopped_ = false;
    bool failed_ = false;
    std::exception_ptr error_;
};

}  // namespace

int threads_needed(double fill_per_byte, double write_per_byte) {
    if (!(write_per_byte > 0.0)) {
        return fill_per_byte > 0.0 ? std::numeric_limits<int>::max() : 1;
    }
    const double needed = std::ceil((fill_per_byte + write_per_byte) / write_per_byte);
    return needed < static_cast<double>(std::numeric_limits<int>::max())
               ? std::max(static_cast<int>(needed), 1)
               : std::numeric_limits<int>::max();
}

band_outcome run_bands(const band_work& work, int max_threads, int first_threads) {
    pipeline shared(work, std::clamp(max_threads, 1, std::max(work.bands, 1)));
    shared.start(first_threads);
    shared.run(0);
    return shared.finish();
}

}  // namespace vorlane
