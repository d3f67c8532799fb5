/*
 * Computes the right half of a row, a vector of pixels at a time, as the sine of a phase
 * proportional to the squared distance from the centre, then mirrors it into the left half.
 */
#include "vector_sine.h"

#include <experimental/simd>

namespace vorlane::bench {

namespace stdx = std::experimental;

void vector_sine_row(const condition& cond, std::int32_t row, unsigned char* out) {
    using doubles = stdx::native_simd<double>;
    constexpr auto lanes = static_cast<std::int32_t>(doubles::size());
    const std::int32_t dy = row - cond.work_height / 2;  // the centre row as the kernels take it
    const double y = dy;
    const double row_term = (y * cond.coefficient) * y;
    const std::int32_t centre = cond.work_width / 2;
    const std::int32_t right = cond.work_width - centre;
    std::int32_t dx = 0;
    for (; dx + lanes <= right; dx += lanes) {
        const doubles x([dx](auto i) { return static_cast<double>(dx + static_cast<std::int32_t>(i)); });
        const doubles raw = stdx::sin(row_term + (x * cond.coefficient) * x) * 128.0 + 128.0;
        for (std::int32_t i = 0; i < lanes; ++i) {
            const double v = raw[static_cast<std::size_t>(i)];
            // A sine of 1 gives 256, one more than a byte holds, hence the limit; the cast drops
            // the fraction.
            out[centre + dx + i] = static_cast<unsigned char>(v >= 255.0 ? 255 : static_cast<int>(v));
        }
    }
    for (; dx < right; ++dx) {
        out[centre + dx] = out[centre + dx - 1];
    }
    for (std::int32_t column = 1; column < centre; ++column) {
        out[column] = out[2 * centre - column];
    }
    // Column 0 has no mirror in an even width: at 32000 it would be column 32000, one past the
    // row.
    out[0] = out[1];
}

}  // namespace vorlane::bench
