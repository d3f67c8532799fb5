// The zone-plate raster: the work plate derived once from the dialogue's
// record, the region of it that is output, and the reference level of each
// pixel.
#pragma once

#include <cstdint>

#include "condition.h"

namespace vorlane {

// The value of pi the plate uses. It is the double nearest 3.1415926536, not
// the double nearest pi, and the difference shows in the output: where the
// phase is an odd multiple of it the sine is a tiny negative number and the
// level is 127 instead of 128.
inline constexpr double PLATE_PI = 3.1415926536;

// The condition of a run: the dialogue's record with work_width, work_height
// and coefficient filled in; from here on nothing changes it. The record must
// be one the dialogue accepts, a size from min_image_size to max_image_size
// and a factor of at least 1: the row kernels' error bound rests on it (the
// phase stays below 2^17, see row_kernel_impl.inc). A record outside that
// range is refused with std::invalid_argument, as its bytes would not be
// assured; an accepted record is never refused.
[[nodiscard]] condition derive_work_plate(const condition& record);

// The rows and columns of the work plate that are output, as half-open ranges.
struct region {
    std::int32_t first_row;
    std::int32_t end_row;
    std::int32_t first_column;
    std::int32_t end_column;

    [[nodiscard]] std::int32_t rows() const { return end_row - first_row; }
    // The width of an output row, in pixels and so in bytes.
    [[nodiscard]] std::int32_t columns() const { return end_column - first_column; }
};
region output_region(const condition& cond);

// The length of the plate's file: one byte for each pixel of the output
// region.
std::uint64_t output_bytes(const condition& cond);

// The level of a raw value sin(phase) * 128 + 128: 255 from 255.0 up and for
// NaN, 0 from 0.0 down, else truncated toward zero; with bw_only, levels above
// 127 become 255 and all others 0.
level quantize(double raw, bool bw_only);

// The reference definition of a level: the pixel at (row, column) of the work
// plate, computed on its own with std::sin. Every faster path must give the
// same value.
level level_at(const condition& cond, std::int32_t row, std::int32_t column);

// The same definition from the pixel's offsets to the centre of the work
// plate: dy = row - work_height / 2, dx = column - work_width / 2.
level level_at_offset(double coefficient, bool bw_only, std::int32_t dy, std::int32_t dx);

}  // namespace vorlane
