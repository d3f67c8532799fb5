// Vectorised levels of a run of pixels in one row, by angle addition.
//
// The phase of a pixel is a row term a plus a column term b, so
//     sin(a + b) = sin a * cos b + cos a * sin b,
// with sin and cos of each column term tabulated once per run and of the row
// term once per row: a few multiplies per pixel instead of a sine. Where the
// result lies too close to a whole level to be sure of its truncation, the
// pixel is recomputed with the reference definition (level_at_offset), so the
// levels are the reference's, byte for byte.
//
// The kernel source is compiled once per instruction set; the fastest one the
// processor supports is chosen at run time.
#pragma once

#include <cstdint>
#include <span>

namespace vorlane {

// One run of pixels: row offset dy, column offsets dx0, dx0 + 1, ... dx0 + n - 1.
struct span_job {
    double sin_row;        // sin and cos of the row term (dy * c) * dy
    double cos_row;
    const double* sin_column;  // sin and cos of (dx * c) * dx, from dx0 on
    const double* cos_column;
    std::int32_t count;
    // For the exact recompute.
    double coefficient;
    bool bw_only;
    std::int32_t dy;
    std::int32_t dx0;
    unsigned char* out;    // count levels
};

struct row_kernel {
    const char* name;
    bool (*supported)();   // whether this processor runs it
    void (*fill)(const span_job& job);
    // out[i] = from[-i] for i in [0, count): the left half of a row from its
    // right half. The ranges do not overlap.
    void (*mirror)(unsigned char* out, std::int32_t count, const unsigned char* from);
};

// Every kernel compiled into the program, the plainest first.
std::span<const row_kernel> row_kernels();

// The fastest kernel this processor supports, chosen once.
const row_kernel& fastest_row_kernel();

}  // namespace vorlane
