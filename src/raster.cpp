#include "raster.h"

#include <cmath>
#include <stdexcept>

namespace vorlane {

condition derive_work_plate(const condition& record) {
    if (record.image_size < min_image_size || record.image_size > max_image_size || record.factor < 1) {
        throw std::invalid_argument("derive_work_plate: size or factor outside the accepted range");
    }
    condition cond = record;
    const std::int32_t scale = cond.quarter_mode ? 2 : 1;
    cond.work_width = cond.image_size * scale;
    cond.work_height = cond.image_size * scale;
    // In 64 bits: work_width * factor passes the 32-bit range for large factors.
    const std::int64_t span = std::int64_t{cond.work_width} * cond.factor;
    cond.coefficient = PLATE_PI / static_cast<double>(span);
    return cond;
}

region output_region(const condition& cond) {
    if (cond.quarter_mode) {
        // Upper-right quadrant: the centre is on the first column and one row
        // below the last.
        return {0, cond.work_height / 2, cond.work_width / 2, cond.work_width};
    }
    return {0, cond.work_height, 0, cond.work_width};
}

std::uint64_t output_bytes(const condition& cond) {
    const region area = output_region(cond);
    return static_cast<std::uint64_t>(area.rows()) * static_cast<std::uint64_t>(area.columns());
}

level quantize(double raw, bool bw_only) {
    level value = 0;
    if (raw >= 255.0 || std::isnan(raw)) {
        value = 255;
    } else if (raw > 0.0) {
        value = static_cast<level>(raw);
    }
    if (bw_only) {
        value = value > 127 ? 255 : 0;
    }
    return value;
}

level level_at(const condition& cond, std::int32_t row, std::int32_t column) {
    return level_at_offset(cond.coefficient, cond.bw_only, row - cond.work_height / 2,
                           column - cond.work_width / 2);
}

level level_at_offset(double coefficient, bool bw_only, std::int32_t dy, std::int32_t dx) {
    const double y = dy;
    const double x = dx;
    // Row term first; each product and the sum rounded on its own.
    const double phase = (y * coefficient) * y + (x * coefficient) * x;
    return quantize(std::sin(phase) * 128.0 + 128.0, bw_only);
}

}  // namespace vorlane
