// Bands of an image filled on worker threads and written strictly in order.
//
// Band b is filled into slot b % slots; the writer (the calling thread)
// takes the bands in order as they become ready and frees each slot after
// writing it, so a worker that is ahead waits for its slot. Every wait
// sleeps on a condition variable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vorlane {

struct band_work {
    std::int32_t bands = 0;
    std::size_t band_capacity = 0;  // bytes of the largest band
    // Fills band b into out (band_capacity bytes) and returns its length.
    // Called on any thread, for different bands at once.
    std::function<std::size_t(std::int32_t b, unsigned char* out)> fill;
    // Writes band b; returns false on failure. Called on the calling thread
    // only, for b = 0, 1, 2, ... in order.
    std::function<bool(std::int32_t b, const unsigned char* data, std::size_t bytes)> write;
};

// Runs work on up to workers threads besides the calling one. A thread that
// cannot be started is done without; with none started, the calling thread
// fills each band itself. Returns false as soon as a write fails; no later
// band is written. Throws std::bad_alloc when the slots cannot be allocated.
bool run_bands(const band_work& work, int workers);

}  // namespace vorlane
