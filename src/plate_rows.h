// Whole rows of the output region, filled quickly by a row kernel: the
// per-run tables and the mirror of a full plate's row about its centre.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "condition.h"
#include "raster.h"
#include "row_kernel.h"

namespace vorlane {

class plate_rows {
public:
    // cond as derive_work_plate returns it; it must outlive this object.
    explicit plate_rows(const condition& cond, const row_kernel& kernel = fastest_row_kernel());

    // Bytes in one output row.
    [[nodiscard]] std::size_t row_bytes() const {
        return static_cast<std::size_t>(output_region(cond_).columns());
    }

    // Fills out with count rows of levels, the output region's rows from
    // first_row on (counted as in output_region), row after row. Returns how
    // many of the computed pixels were recomputed (mirrored ones are not
    // counted).
    recomputed fill(std::int32_t first_row, std::int32_t count, unsigned char* out) const;

    // The kernel's single-precision raw levels 128 sin(phase) + 128, before
    // any recompute, of the computed pixels of a row of the output region:
    // the columns from the centre to the right (dx = 0, 1, ...), as many as
    // estimate_count() gives. For measuring the estimate's error.
    [[nodiscard]] std::int32_t estimate_count() const {
        return output_region(cond_).end_column - cond_.work_width / 2;
    }
    void estimate(std::int32_t row, float* raw) const;

private:
    // The kernel's job for a row: its terms, the columns from dx = 0 on and
    // estimate_count() of them, no output yet.
    [[nodiscard]] span_job row_job(std::int32_t row) const;
    // The same job for count columns from dx0 on, into out.
    [[nodiscard]] span_job at_columns(span_job job, std::int32_t dx0, std::int32_t count,
                                      unsigned char* out) const;
    recomputed fill_row(std::int32_t row, unsigned char* out) const;

    const condition& cond_;
    const row_kernel& kernel_;
    // sin and cos of the column term (dx * c) * dx, indexed by |dx|, in the
    // two precisions of the kernel.
    std::vector<float> sin_column_;
    std::vector<float> cos_column_;
    std::vector<double> sin_column_closer_;
    std::vector<double> cos_column_closer_;
};

}  // namespace vorlane
