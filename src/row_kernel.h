// Vectorised levels of a run of pixels in one row, by angle addition.
//
// The phase of a pixel is a row term a plus a column term b, so
//     128 sin(a + b) = 128 sin a * cos b + 128 cos a * sin b,
// with sin and cos of each column term tabulated once per run and of the row
// term once per row: a few multiplies per pixel instead of a sine. The kernel
// estimates each level in single precision, twice the lanes per vector of
// double. Where the estimate lies too close to a whole level to be sure of its
// truncation, the pixel takes the same sum in double precision, and where that
// too is unsure, the reference definition (level_at_offset): the levels are
// the reference's, byte for byte.
//
// The kernel source is compiled once per instruction set, as the one list in
// cmake/row_kernels.cmake says; the fastest one the processor supports is
// chosen at run time.
#pragma once

#include <cstdint>
#include <span>

namespace vorlane {

// The terms of the angle addition in one precision, each computed in double
// with std::sin and std::cos and rounded once to T.
template <typename T>
struct angle_terms {
    T sin_row;  // 128 sin and 128 cos of the row term (dy * c) * dy
    T cos_row;
    const T* sin_column;  // sin and cos of the column term (dx * c) * dx, from dx0 on
    const T* cos_column;
};

// One run of pixels: row offset dy, column offsets dx0, dx0 + 1, ... dx0 + n - 1.
struct span_job {
    angle_terms<float> estimate;  // every pixel
    angle_terms<double> closer;   // the pixels the estimate leaves unsure
    std::int32_t count;
    // For the reference recompute.
    double coefficient;
    bool bw_only;
    std::int32_t dy;
    std::int32_t dx0;
    unsigned char* out;  // count levels
};

// Pixels of a job that left the single-precision estimate: all that took the
// double sum, and those of them that went on to the reference.
struct recomputed {
    std::int32_t closer = 0;
    std::int32_t reference = 0;

    recomputed& operator+=(const recomputed& other) {
        closer += other.closer;
        reference += other.reference;
        return *this;
    }
};

// In levels: the estimate's worst error against the exact raw level, and how
// close to a step a raw level may come before its pixel is recomputed.
struct estimate_accuracy {
    float bound;
    float near_step;
};

struct row_kernel {
    const char* name;
    bool (*supported)();  // whether this processor runs it
    // Fills job.out; returns how many of its pixels were recomputed.
    recomputed (*fill)(const span_job& job);
    // The single-precision raw levels 128 sin(a + b) + 128 the kernel
    // estimates for job, into raw (count values), before any recompute: for
    // measuring the estimate's error.
    void (*estimate)(const span_job& job, float* raw);
    // The estimate's worst error and its recompute band, as derived beside
    // the kernel's constants.
    estimate_accuracy (*accuracy)();
    // out[i] = from[-i] for i in [0, count): the left half of a row from its
    // right half. The ranges do not overlap.
    void (*mirror)(unsigned char* out, std::int32_t count, const unsigned char* from);
};

// Every kernel compiled into the program, the plainest first.
std::span<const row_kernel> row_kernels();

// The fastest kernel this processor supports, chosen once.
const row_kernel& fastest_row_kernel();

}  // namespace vorlane
