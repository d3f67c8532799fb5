// Bands of an image filled on several threads and written strictly in order.
//
// Each thread has one buffer of its own. It claims the next band, fills it
// into its buffer, waits (asleep) for the band's turn and writes it, then
// claims the next: every band is written by the thread that filled it, so
// the write copies from the cache of the core that filled the band, and
// that core fills its next band into the buffer it has just written. The
// thread whose band comes next is woken by the write before it.
//
// The run starts with two threads, the calling one among them, and adds one
// at a time while the fill and write times measured so far say the writes
// would otherwise wait for the fills: as many threads as keep the writer
// busy, whatever the number of processors, and one band in flight for each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace vorlane {

struct band_work {
    std::int32_t bands = 0;
    std::size_t band_capacity = 0;  // bytes of the largest band
    // The bytes the buffers of all threads together may take (0: no limit):
    // no thread is added past it. The calling thread has its buffer
    // whatever the limit.
    std::size_t buffers_bytes = 0;
    // Fills band b into out (band_capacity bytes) and returns its length.
    // Called on any of the threads, for different bands at once.
    std::function<std::size_t(std::int32_t b, unsigned char* out)> fill;
    // Writes band b; returns false on failure. Called for b = 0, 1, 2, ...
    // in order, one call at a time, on any of the threads.
    std::function<bool(std::int32_t b, const unsigned char* data, std::size_t bytes)> write;
    // The time the fills and writes are measured by, read on the thread
    // that runs them, just before and just after each; the steady clock
    // when empty. A test sets a clock of its own, so that the machine's
    // load does not decide how many threads are added.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// How a run ended.
struct band_outcome {
    bool written = false;  // every band was written
    int threads = 0;       // the threads that took part, the calling one among them
};

// Threads enough to keep the writes busy: each band takes a fill and a write
// of its thread's time and the writes follow one another, so n threads keep
// the writer busy once n * write >= fill + write. No more: a thread beyond
// them adds no write, sleeps longer between its bands and so wakes the
// slower for its turn.

// Threads started before anything is measured: by the measure above, two
// are needed whenever a fill takes any time at all.
inline constexpr int first_band_threads = 2;

// The threads needed, by the measure above, for fills and writes that take
// fill_per_byte and write_per_byte (any one unit of time); at least 1.
int threads_needed(double fill_per_byte, double write_per_byte);

// Runs work on the calling thread and up to max_threads - 1 more, each with
// a buffer of band_capacity bytes, as many as work.buffers_bytes leaves room
// for: first_threads of them at once (the calling one among them), then one
// more at a time, once the one added before has filled its first band,
// while threads_needed for the fill and write times measured so far is more
// than the threads running. A thread (or its buffer) that cannot be had is
// done without; with none started, the calling thread does all the work.
// Stops as soon as a write fails; no later band is written. An exception
// from fill or write reaches the caller once every thread has stopped.
// Throws std::bad_alloc when the calling thread's buffer cannot be
// allocated.
band_outcome run_bands(const band_work& work, int max_threads, int first_threads = first_band_threads);

}  // namespace vorlane
