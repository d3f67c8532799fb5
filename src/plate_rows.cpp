#include "plate_rows.h"

#include <cmath>
#include <cstddef>

#include "raster.h"

namespace vorlane {

plate_rows::plate_rows(const condition& cond, const row_kernel& kernel) : cond_(cond), kernel_(kernel) {
    // Both modes need |dx| from 0 to work_width / 2: a full plate reaches
    // -work_width / 2 in its first column, 1/4 mode stops one short of it.
    const std::int32_t half = cond.work_width / 2;
    const std::size_t columns = static_cast<std::size_t>(half) + 1;
    sin_column_.resize(columns);
    cos_column_.resize(columns);
    sin_column_closer_.resize(columns);
    cos_column_closer_.resize(columns);
    for (std::size_t dx = 0; dx < columns; ++dx) {
        const auto x = static_cast<double>(dx);
        const double term = (x * cond.coefficient) * x;
        sin_column_closer_[dx] = std::sin(term);
        cos_column_closer_[dx] = std::cos(term);
        sin_column_[dx] = static_cast<float>(sin_column_closer_[dx]);
        cos_column_[dx] = static_cast<float>(cos_column_closer_[dx]);
    }
}

recomputed plate_rows::fill(std::int32_t first_row, std::int32_t count, unsigned char* out) const {
    recomputed total;
    const std::size_t bytes = row_bytes();
    for (std::int32_t i = 0; i < count; ++i) {
        total += fill_row(first_row + i, out + static_cast<std::size_t>(i) * bytes);
    }
    return total;
}

span_job plate_rows::row_job(std::int32_t row) const {
    const std::int32_t dy = row - cond_.work_height / 2;
    const double y = dy;
    const double term = (y * cond_.coefficient) * y;
    // The 128 of the level folded into the row terms; exact in double.
    const double sin_row = 128.0 * std::sin(term);
    const double cos_row = 128.0 * std::cos(term);
    return {
        {static_cast<float>(sin_row), static_cast<float>(cos_row), sin_column_.data(), cos_column_.data()},
        {sin_row, cos_row, sin_column_closer_.data(), cos_column_closer_.data()},
        estimate_count(),
        cond_.coefficient,
        cond_.bw_only,
        dy,
        0,
        nullptr};
}

span_job plate_rows::at_columns(span_job job, std::int32_t dx0, std::int32_t count,
                                unsigned char* out) const {
    const auto from = static_cast<std::size_t>(dx0);
    job.estimate.sin_column = sin_column_.data() + from;
    job.estimate.cos_column = cos_column_.data() + from;
    job.closer.sin_column = sin_column_closer_.data() + from;
    job.closer.cos_column = cos_column_closer_.data() + from;
    job.count = count;
    job.dx0 = dx0;
    job.out = out;
    return job;
}

void plate_rows::estimate(std::int32_t row, float* raw) const { kernel_.estimate(row_job(row), raw); }

recomputed plate_rows::fill_row(std::int32_t row, unsigned char* out) const {
    const std::int32_t centre = cond_.work_width / 2;
    span_job job = row_job(row);
    if (cond_.quarter_mode) {
        // The output starts at the centre column: dx runs from 0.
        job.out = out;
        return kernel_.fill(job);
    }
    // dx and -dx have the same phase to the last bit, so the columns left of
    // the centre mirror those right of it. An even width has one column more
    // on the left (dx = -centre), which has no mirror and is computed.
    job.out = out + centre;
    recomputed counts = kernel_.fill(job);
    std::int32_t first_mirrored = 0;
    if (cond_.work_width % 2 == 0) {
        counts += kernel_.fill(at_columns(job, centre, 1, out));
        first_mirrored = 1;
    }
    // out[column] = out[2 * centre - column] for the columns left of the centre.
    const std::ptrdiff_t mirror_of_first = std::ptrdiff_t{2} * centre - first_mirrored;
    kernel_.mirror(out + first_mirrored, centre - first_mirrored, out + mirror_of_first);
    return counts;
}

}  // namespace vorlane
