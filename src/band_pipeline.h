// Bands of an image filled on several threads and written strictly in order.
//
// The threads share a few buffers per thread. Each claims the next band and
// fills it into a free buffer; whoever finds the next band in turn filled
// writes it, and the bands after it as far as they are filled, while the
// others go on filling: the writes follow one another in band order, and no
// write waits for the thread that filled its band to wake up. Every wait
// sleeps on a condition variable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vorlane {

// Buffers per thread: one to fill while the bands filled before wait for
// their turn.
inline constexpr std::size_t buffers_per_thread = 2;

struct band_work {
    std::int32_t bands = 0;
    std::size_t band_capacity = 0;  // bytes of the largest band
    // Fills band b into out (band_capacity bytes) and returns its length.
    // Called on any of the threads, for different bands at once.
    std::function<std::size_t(std::int32_t b, unsigned char* out)> fill;
    // Writes band b; returns false on failure. Called for b = 0, 1, 2, ...
    // in order, one call at a time, on any of the threads.
    std::function<bool(std::int32_t b, const unsigned char* data, std::size_t bytes)> write;
};

// Runs work on up to threads threads: the calling one and threads - 1 more,
// with buffers_per_thread buffers of band_capacity bytes for each.
// A thread that cannot be started is done without; with none started, the
// calling thread does all the work. Returns false as soon as a write fails;
// no later band is written. An exception from fill or write reaches the
// caller once every thread has stopped. Throws std::bad_alloc when the
// buffers cannot be allocated.
bool run_bands(const band_work& work, int threads);

}  // namespace vorlane
