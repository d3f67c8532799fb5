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

// A band's place among those in flight: each holds a buffer, so no more
// than there can be buffers lie between the next to write and the next to
// claim, and band b's place is b modulo that number.
struct buffer {
    unsigned char* data = nullptr;
    std::size_t touched = 0;  // bytes filled before, at the most
};

struct slot {
    std::int32_t band = -1;  // the band filled into held, if any
    buffer held;
    std::size_t bytes = 0;
    int filler = 0;  // the thread that filled it
};

// A thread's own wake-up, so that a thread asleep is woken for the band it
// filled, whose turn has come, and not some other thread.
struct sleeper {
    std::condition_variable wake;
    bool asleep = false;
    bool called = false;  // woken to write the band it filled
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

// A thread asleep for want of a buffer is woken once this many are free:
// one wake-up for more than one band.
constexpr std::size_t wake_for_buffers = 2;

class pipeline {
public:
    pipeline(const band_work& work, int max_threads)
        : work_(work),
          max_threads_(max_threads),
          slots_(static_cast<std::size_t>(max_threads) * buffers_per_thread),
          sleepers_(static_cast<std::size_t>(max_threads)) {
        add_buffers();
    }

    // Adds threads up to count at once, before anything is measured.
    void start(int count) {
        const std::lock_guard guard(mutex_);
        while (static_cast<int>(added_.size()) + 1 < std::min(count, max_threads_)) {
            add_thread();
        }
    }

    // One thread's share (me: its number, the calling thread's 0), until
    // the bands run out or the run stops: write the next band in turn if it
    // is filled, nobody is writing and this thread is the one to write it
    // (writes_here), and keep on writing while the bands after it are;
    // otherwise fill the next band into a free buffer and leave it for its
    // turn. A thread that can do neither sleeps until it is called to write
    // the band it filled, the writes free buffers for it (wake_for_buffers),
    // or the run ends; a writer that runs out of filled bands, or leaves the
    // next to its filler, fills the buffer it freed itself.
    void run(int me, bool added) {
        try {
            std::unique_lock lock(mutex_);
            while (!stopped_ && written_ < work_.bands) {
                if (!writing_ && place(written_).band == written_ && writes_here(me)) {
                    write(lock, me);
                } else if (claimed_ < work_.bands && !free_.empty()) {
                    fill(lock, me);
                    if (added) {
                        added = false;
                        adding_ = false;
                    }
                } else {
                    sleeper& own = sleepers_[static_cast<std::size_t>(me)];
                    ++sleeping_;
                    own.asleep = true;
                    own.wake.wait(lock);
                    own.asleep = false;
                    own.called = false;
                    --sleeping_;
                    continue;
                }
                add_thread_if_needed();
            }
        } catch (...) {
            std::lock_guard guard(mutex_);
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
    // Whether thread me writes the next band, filled: the one that filled
    // it, or any thread when that one is busy; a sleeping filler is called.
    bool writes_here(int me) {
        const int filler = place(written_).filler;
        sleeper& owner = sleepers_[static_cast<std::size_t>(filler)];
        if (filler == me || !owner.asleep) {
            return true;
        }
        if (!owner.called) {
            owner.called = true;
            owner.wake.notify_one();
        }
        return false;
    }

    void wake_all() {
        for (sleeper& each : sleepers_) {
            each.wake.notify_one();
        }
    }

    // Wakes a sleeping thread for free buffers.
    void wake_one() {
        const auto idle = std::find_if(sleepers_.begin(), sleepers_.end(),
                                       [](const sleeper& each) { return each.asleep && !each.called; });
        if (idle != sleepers_.end()) {
            idle->called = true;
            idle->wake.notify_one();
        }
    }

    slot& place(std::int32_t band) { return slots_[static_cast<std::size_t>(band) % slots_.size()]; }

    // A thread's buffers, as many as there are bands for and the limit
    // on their bytes leaves room for.
    void add_buffers() {
        std::size_t room = static_cast<std::size_t>(std::max(work_.bands, 1)) - buffers_.size();
        if (work_.buffers_bytes > 0 && !buffers_.empty()) {
            const std::size_t most = work_.buffers_bytes / std::max(work_.band_capacity, std::size_t{1});
            room = std::min(room, most - std::min(most, buffers_.size()));
        }
        for (std::size_t i = 0; i < std::min(buffers_per_thread, room); ++i) {
            // Left uninitialised (as make_unique_for_overwrite would, which
            // libc++ 14 lacks): each page is first touched by the fill that
            // writes it.
            buffers_.emplace_back(new unsigned char[work_.band_capacity]);
            free_.push_back({buffers_.back().get(), 0});
        }
    }

    // Adds a thread while the fills measured so far would keep the writer
    // waiting with the threads there are, one at a time: not before the one
    // added last has filled a band, so that its own figures count.
    void add_thread_if_needed() {
        if (!adding_ && !stopped_ && claimed_ < work_.bands && fills_.known() && writes_.known() &&
            threads_needed(fills_.per_byte(), writes_.per_byte()) > static_cast<int>(added_.size()) + 1) {
            add_thread();
        }
    }

    void add_thread() {
        const int threads = static_cast<int>(added_.size()) + 1;
        if (threads >= max_threads_) {
            return;
        }
        try {
            add_buffers();
            added_.emplace_back(&pipeline::run, this, threads, true);
            adding_ = true;
            if (sleeping_ > 0) {
                wake_one();  // for the second of the new buffers
            }
        } catch (...) {
            // No thread (std::system_error) or no memory for one or its
            // buffers (std::bad_alloc): go on with the threads there are.
            max_threads_ = threads;
        }
    }

    void fill(std::unique_lock<std::mutex>& lock, int me) {
        const std::int32_t band = claimed_++;
        buffer into = free_.back();
        free_.pop_back();
        lock.unlock();
        std::size_t bytes = 0;
        const steady::time_point began = steady::now();
        try {
            bytes = work_.fill(band, into.data);
        } catch (...) {
            // Stopped before the lock is let go: the buffer must not come
            // back for a later band, which would take this band's place.
            lock.lock();
            stopped_ = true;
            throw;
        }
        const steady::duration took = steady::now() - began;
        lock.lock();
        // A fill that first touches some of its buffer's memory pays for
        // the pages besides; the measure is of the fills that follow.
        if (bytes <= into.touched) {
            fills_.add(took, bytes);
        }
        into.touched = std::max(into.touched, bytes);
        place(band) = {band, into, bytes, me};
        // Nobody waits for this band: the writer takes it after the band
        // before, or, with nobody writing, this thread writes it next.
    }

    void write(std::unique_lock<std::mutex>& lock, int me) {
        const std::int32_t band = written_;
        const slot taken = std::exchange(place(band), slot{});
        writing_ = true;
        lock.unlock();
        bool ok = false;
        const steady::time_point began = steady::now();
        try {
            ok = work_.write(band, taken.held.data, taken.bytes);
        } catch (...) {
            lock.lock();
            stopped_ = true;
            throw;
        }
        const steady::duration took = steady::now() - began;
        lock.lock();
        writes_.add(took, taken.bytes);
        writing_ = false;
        free_.push_back(taken.held);
        if (!ok) {
            failed_ = true;
            stopped_ = true;
        } else {
            written_ = band + 1;
        }
        if (stopped_ || written_ == work_.bands) {
            wake_all();
        } else if (place(written_).band == written_ && !writes_here(me)) {
            // Its filler writes the next band, and this thread fills.
        } else if (sleeping_ > 0 && claimed_ < work_.bands && place(written_).band == written_ &&
                   free_.size() >= wake_for_buffers) {
            // This thread goes on writing: the buffers are for another,
            // who fills them one after another on one wake-up.
            wake_one();
        }
    }

    const band_work& work_;
    int max_threads_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<unsigned char[]>> buffers_;
    std::vector<buffer> free_;        // buffers nobody holds
    std::vector<slot> slots_;         // the bands filled, waiting for their turn
    std::vector<sleeper> sleepers_;   // one for each thread, the calling one first
    std::vector<std::thread> added_;  // the threads beside the calling one
    pace fills_;
    pace writes_;
    std::int32_t claimed_ = 0;  // bands handed out to be filled
    std::int32_t written_ = 0;  // bands written: the next to write
    int sleeping_ = 0;          // threads waiting for something to do
    bool adding_ = false;       // a thread added has not yet filled a band
    bool writing_ = false;
    bool stopped_ = false;
    bool failed_ = false;
    std::exception_ptr error_;
};

}  // namespace

int threads_needed(double fill_per_byte, double write_per_byte) {
    if (!(write_per_byte > 0.0)) {
        return fill_per_byte > 0.0 ? std::numeric_limits<int>::max() : 1;
    }
    const double needed = std::ceil(thread_margin * (fill_per_byte + write_per_byte) / write_per_byte);
    return needed < static_cast<double>(std::numeric_limits<int>::max())
               ? std::max(static_cast<int>(needed), 1)
               : std::numeric_limits<int>::max();
}

band_outcome run_bands(const band_work& work, int max_threads, int first_threads) {
    pipeline shared(work, std::clamp(max_threads, 1, std::max(work.bands, 1)));
    shared.start(first_threads);
    shared.run(0, false);
    return shared.finish();
}

}  // namespace vorlane
