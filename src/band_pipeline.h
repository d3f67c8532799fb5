// Bands of an image filled on several threads and written strictly in order.
//
// The band buffers are a small pool shared by the threads. A thread claims
// the next band, fills it into a free buffer and, if its turn has come and
// no write is under way, writes it; a thread whose write is done writes the
// next band too when it is already filled. So the writes follow one another
// on a thread that is awake: no write waits for a sleeping thread to be
// woken, which on a busy machine or under a hypervisor takes longer than a
// band's write. A thread sleeps only when it has nothing to fill (no free
// buffer, or every band claimed), and a write that frees a buffer wakes one
// sleeping thread only when the writer goes on writing.
//
// The run starts with two threads, the calling one among them, and adds one
// at a time while the fill and write times measured so far say the writes
// would otherwise wait for the fills: as many threads as keep the writer
// busy, whatever the number of processors, and a buffer more than threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace vorlane {

struct band_work {
    std::int32_t bands = 0;
    std::size_t band_capacity = 0;  // bytes of the largest band
    // The bytes all the buffers together may take (0: no limit): no buffer
    // is allotted past it, and no thread beyond the buffers. The first
    // buffer is allotted whatever the limit.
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
// of some thread's time and the writes follow one another, so n threads keep
// the writer busy once n * write >= fill + write. No more: a thread beyond
// them only sleeps, and its buffer is memory touched for nothing.

// Threads started before anything is measured: by the measure above, two
// are needed whenever a fill takes any time at all.
inline constexpr int first_band_threads = 2;

// The threads needed, by the measure above, for fills and writes that take
// fill_per_byte and write_per_byte (any one unit of time); at least 1.
int threads_needed(double fill_per_byte, double write_per_byte);

// Runs work on the calling thread and up to max_threads - 1 more, no more
// threads than work.buffers_bytes leaves room for buffers of band_capacity
// bytes: first_threads of them at once (the calling one among them), then
// one more at a time, once the one added before has filled its first band,
// while threads_needed for the fill and write times measured so far is more
// than the threads running. Buffers are allotted as they are first needed,
// one more than the threads at the most. A thread (or a buffer) that cannot
// be had is done without; with none started, the calling thread does all
// the work. Stops as soon as a write fails; no later band is written. An
// exception from fill or write reaches the caller once every thread has
// stopped. Throws std::bad_alloc when the first buffer cannot be allotted.
band_outcome run_bands(const band_work& work, int max_threads, int first_threads = first_band_threads);

}  // namespace vorlane
