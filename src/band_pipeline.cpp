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
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vorlane {
namespace {

using steady = std::chrono::steady_clock;

// A buffer of the pool and the band it holds.
struct buffer {
    // Left uninitialised (as make_unique_for_overwrite would, which libc++
    // 14 lacks): each page is first touched by the fill that writes it.
    explicit buffer(std::size_t capacity) : data(new unsigned char[capacity]) {}

    [[nodiscard]] bool free() const { return band < 0 && !reserved; }

    std::unique_ptr<unsigned char[]> data;
    std::size_t touched = 0;  // bytes filled before, at the most
    std::int32_t band = -1;   // the band filled into data, or being filled; -1: none
    bool filled = false;      // band is in data, waiting for its turn
    std::size_t bytes = 0;    // its length
    bool reserved = false;    // for a thread added, until its first fill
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
    // No more threads than buffers: a thread without one has nothing to do.
    pipeline(const band_work& work, int max_threads) : work_(work) {
        if (work_.buffers_bytes > 0) {
            most_buffers_ =
                std::max(work_.buffers_bytes / std::max(work_.band_capacity, std::size_t{1}), std::size_t{1});
        }
        max_threads_ = static_cast<int>(std::min(static_cast<std::size_t>(max_threads), most_buffers_));
        buffers_.reserve(std::min(most_buffers_, static_cast<std::size_t>(max_threads_) + 1));
        buffers_.push_back(std::make_unique<buffer>(work_.band_capacity));
        added_.reserve(static_cast<std::size_t>(max_threads_));
    }

    // Adds threads up to count at once, before anything is measured.
    void start(int count) {
        const std::lock_guard guard(mutex_);
        while (threads_ < std::min(count, max_threads_)) {
            add_thread();
        }
    }

    // One thread's share, until the bands run out or the run stops: write
    // the next band if it is filled and no write is under way, or else
    // claim the next band and fill it into a free buffer (the one this
    // thread wrote or filled last, if it is free, as its lines are in this
    // core's cache). A thread that can do neither sleeps until a write frees
    // a buffer or the run ends; once every band is claimed, it leaves.
    void run(buffer* own) {
        try {
            std::unique_lock lock(mutex_);
            bool added = own != nullptr;
            while (!stopped_ && written_ < work_.bands) {
                if (buffer* const next = next_to_write()) {
                    if (own != nullptr) {
                        own->reserved = false;  // what an added thread writes first, it does not fill
                    }
                    write(lock, *next);
                    own = next;
                } else if (buffer* const free = free_buffer(own)) {
                    fill(lock, *free);
                    own = free;
                    if (added) {
                        // An added thread's first fill ends the adding.
                        added = false;
                        adding_ = false;
                    }
                } else if (claimed_ < work_.bands) {
                    ++sleeping_;
                    wake_.wait(lock);
                    --sleeping_;
                    continue;
                } else {
                    break;
                }
                add_thread_if_needed();
            }
        } catch (...) {
            const std::lock_guard guard(mutex_);
            if (!error_) {
                error_ = std::current_exception();
            }
            stopped_ = true;
            wake_.notify_all();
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
    [[nodiscard]] steady::time_point now() const { return work_.clock ? work_.clock() : steady::now(); }

    // The buffer that holds the next band, filled, when no write is under
    // way; otherwise none.
    [[nodiscard]] buffer* next_to_write() const {
        if (writing_) {
            return nullptr;
        }
        const auto next = std::find_if(buffers_.begin(), buffers_.end(), [this](const auto& each) {
            return each->filled && each->band == written_;
        });
        return next != buffers_.end() ? next->get() : nullptr;
    }

    // A free buffer to fill the next band into, own if it is free, a new one
    // while there are fewer than one more than the threads; none when every
    // band is claimed.
    buffer* free_buffer(buffer* own) {
        if (claimed_ >= work_.bands) {
            return nullptr;
        }
        if (own != nullptr && (own->free() || own->reserved)) {
            own->reserved = false;
            return own;
        }
        const auto free =
            std::find_if(buffers_.begin(), buffers_.end(), [](const auto& each) { return each->free(); });
        if (free != buffers_.end()) {
            return free->get();
        }
        if (buffers_.size() >= std::min(most_buffers_, static_cast<std::size_t>(threads_) + 1)) {
            return nullptr;
        }
        try {
            buffers_.push_back(std::make_unique<buffer>(work_.band_capacity));
        } catch (const std::bad_alloc&) {
            // Go on with the buffers there are.
            most_buffers_ = buffers_.size();
            return nullptr;
        }
        return buffers_.back().get();
    }

    // Adds a thread while the fills measured so far would keep the writer
    // waiting with the threads there are, one at a time: not before the one
    // added last has filled a band, so that its own figures count.
    void add_thread_if_needed() {
        if (!adding_ && !stopped_ && claimed_ < work_.bands && fills_.known() && writes_.known() &&
            threads_needed(fills_.per_byte(), writes_.per_byte()) > threads_) {
            add_thread();
        }
    }

    // Adds a thread with a buffer kept for its first fill, so that the
    // threads there are do not take the room of the one they add: a new
    // buffer, or at the most buffers a free one (none free: not yet).
    void add_thread() {
        if (threads_ >= max_threads_) {
            return;
        }
        try {
            const bool grown = buffers_.size() < most_buffers_;
            if (grown) {
                buffers_.push_back(std::make_unique<buffer>(work_.band_capacity));
            }
            const auto kept = grown ? std::prev(buffers_.end())
                                    : std::find_if(buffers_.begin(), buffers_.end(),
                                                   [](const auto& each) { return each->free(); });
            if (kept == buffers_.end()) {
                return;
            }
            try {
                added_.emplace_back(&pipeline::run, this, kept->get());
            } catch (...) {
                if (grown) {
                    buffers_.pop_back();
                }
                throw;
            }
            (*kept)->reserved = true;
            ++threads_;
            adding_ = true;
        } catch (...) {
            // No thread (std::system_error) or no memory for its buffer
            // (std::bad_alloc): go on with the threads there are.
            max_threads_ = threads_;
        }
    }

    void fill(std::unique_lock<std::mutex>& lock, buffer& into) {
        const std::int32_t band = claimed_++;
        into.band = band;
        lock.unlock();
        const steady::time_point began = now();
        const std::size_t bytes = work_.fill(band, into.data.get());  // what it throws, run() takes
        const steady::duration took = now() - began;
        lock.lock();
        // A fill that first touches some of its buffer's memory pays for
        // the pages besides; the measure is of the fills that follow.
        if (bytes <= into.touched) {
            fills_.add(took, bytes);
        }
        into.touched = std::max(into.touched, bytes);
        into.bytes = bytes;
        into.filled = true;
        // Nobody waits for this band: if its turn has come and no write is
        // under way, this thread writes it next; if not, the write before
        // it goes on with it.
    }

    void write(std::unique_lock<std::mutex>& lock, buffer& from) {
        const std::int32_t band = from.band;
        writing_ = true;
        lock.unlock();
        const steady::time_point began = now();
        const bool ok = work_.write(band, from.data.get(), from.bytes);  // what it throws, run() takes
        const steady::duration took = now() - began;
        lock.lock();
        writing_ = false;
        writes_.add(took, from.bytes);
        from.band = -1;
        from.filled = false;
        if (!ok) {
            failed_ = true;
            stopped_ = true;
        } else {
            written_ = band + 1;
        }
        if (stopped_ || written_ == work_.bands) {
            wake_.notify_all();
        } else if (sleeping_ > 0 && claimed_ < work_.bands && next_to_write() != nullptr) {
            // This thread goes on writing: the buffer it freed is for a
            // sleeping one to fill. Otherwise this thread fills it itself.
            wake_.notify_one();
        }
    }

    const band_work& work_;
    std::size_t most_buffers_ = std::numeric_limits<std::size_t>::max();
    int max_threads_ = 1;
    std::mutex mutex_;
    std::condition_variable wake_;                  // the threads that have nothing to do sleep on it
    std::vector<std::unique_ptr<buffer>> buffers_;  // the pool, allotted as they are first needed
    std::vector<std::thread> added_;                // the threads beside the calling one
    int threads_ = 1;                               // the calling one among them
    int sleeping_ = 0;
    pace fills_;
    pace writes_;
    std::int32_t claimed_ = 0;  // bands handed out to be filled
    std::int32_t written_ = 0;  // bands written: the next to write
    bool writing_ = false;      // a write is under way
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
    shared.run(nullptr);
    return shared.finish();
}

}  // namespace vorlane
