// The one source of the row kernel, included once per instruction set by the
// row_kernel_<target>.cpp files with VORLANE_KERNEL_TARGET naming the target.
// Plain loops that the compiler vectorises for the flags of that file.
//
// Everything here but fill_span has internal linkage, and nothing here calls
// an inline function of another header: the linker must never be able to pick
// a copy built for one instruction set to serve another.

#include <cstdint>

#include "raster.h"
#include "row_kernel.h"

#ifndef VORLANE_KERNEL_TARGET
#error "VORLANE_KERNEL_TARGET must name the instruction set"
#endif

namespace vorlane::kernels::VORLANE_KERNEL_TARGET {
namespace {

// How close (in levels) a raw level may come to a whole number before the
// pixel is recomputed by the reference. What separates the two raw levels:
// - the reference takes sin of fl(a + b), not of a + b: at most half an ULP
//   of the phase, and every accepted plate keeps the phase below 2^17
//   (pi * image_size in 1/4 mode, pi * image_size / 2 in full), so at most
//   2^-37 = 7.3e-12;
// - std::sin and std::cos, here four times and once in the reference: within
//   1 ULP each, 2.2e-16, plus the roundings of the two products and the sum,
//   1.2e-15 in all;
// - the scaling by 128 is exact and the + 128 rounds to half an ULP of 256,
//   2.8e-14 on each side.
// In levels: 128 * (7.3e-12 + 1.2e-15) + 2 * 2.8e-14 < 9.4e-10. The bound
// keeps a margin of ten.
constexpr double near_whole = 1e-8;

constexpr std::int32_t block = 64;

// sin(a + b) scaled to a raw level. The caller passes the fields of the job
// as values: its output bytes may alias anything, so the vectoriser would
// otherwise reload them at every pixel.
double raw_level(double sin_row, double cos_row, double sin_column, double cos_column) {
    return (sin_row * cos_column + cos_row * sin_column) * 128.0 + 128.0;
}

int is_near_whole(double raw, std::int32_t whole) {
    const double fraction = raw - whole;
    // Bitwise, not ||: no branch in the vectorised loop.
    return static_cast<int>(fraction < near_whole) | static_cast<int>(fraction > 1.0 - near_whole);
}

template <bool bw_only>
void fill_levels(const span_job& job) {
    const double sin_row = job.sin_row;
    const double cos_row = job.cos_row;
    const double* __restrict sin_column = job.sin_column;
    const double* __restrict cos_column = job.cos_column;
    unsigned char* __restrict out = job.out;
    for (std::int32_t first = 0; first < job.count; first += block) {
        const std::int32_t end = job.count - first < block ? job.count : first + block;
        int uncertain = 0;
        for (std::int32_t i = first; i < end; ++i) {
            const double raw = raw_level(sin_row, cos_row, sin_column[i], cos_column[i]);
            // raw lies in (-1, 257), where the conversion truncates toward zero.
            const auto whole = static_cast<std::int32_t>(raw);
            uncertain |= is_near_whole(raw, whole);
            std::int32_t value = whole > 255 ? 255 : whole;
            if constexpr (bw_only) {
                value = value > 127 ? 255 : 0;
            }
            out[i] = static_cast<unsigned char>(value);
        }
        if (uncertain == 0) {
            continue;
        }
        for (std::int32_t i = first; i < end; ++i) {
            const double raw = raw_level(sin_row, cos_row, sin_column[i], cos_column[i]);
            if (is_near_whole(raw, static_cast<std::int32_t>(raw)) != 0) {
                out[i] = static_cast<unsigned char>(
                    level_at_offset(job.coefficient, bw_only, job.dy, job.dx0 + i));
            }
        }
    }
}

}  // namespace

void fill_span(const span_job& job) {
    if (job.bw_only) {
        fill_levels<true>(job);
    } else {
        fill_levels<false>(job);
    }
}

void mirror(unsigned char* out, std::int32_t count, const unsigned char* from) {
    const unsigned char* __restrict src = from;
    unsigned char* __restrict dst = out;
    for (std::int32_t i = 0; i < count; ++i) {
        dst[i] = src[-i];
    }
}

}  // namespace vorlane::kernels::VORLANE_KERNEL_TARGET
