#include "plate_writer.h"

#include <algorithm>

#include "band_pipeline.h"
#include "plate_rows.h"
#include "raster.h"

namespace vorlane {
namespace {

// Rows are computed and written in bands of up to this many bytes, a few
// bands per worker (buffers_per_thread): large writes, and memory that grows
// neither with the image nor past all_bands_bytes with the number of cores.
constexpr std::size_t band_bytes = std::size_t{1} << 20;
constexpr std::size_t all_bands_bytes = std::size_t{8} << 20;

// Rows per band: a power of two up to rows_per_progress, so that every
// report falls on the first row of a band.
std::int32_t band_rows(std::size_t row_bytes, int workers) {
    const std::size_t budget =
        std::min(band_bytes, all_bands_bytes / (static_cast<std::size_t>(workers) * buffers_per_thread));
    std::int32_t rows = rows_per_progress;
    while (rows > 1 && static_cast<std::size_t>(rows) * row_bytes > budget) {
        rows /= 2;
    }
    return rows;
}

}  // namespace

// Bands are filled on the workers and handed over strictly in order, each in
// one call by the worker that filled it, with the report of a band's first
// row before its bytes. After the first failed call the remaining bands are
// skipped.
bool write_plate(const condition& cond, int workers, const byte_sink& sink, const progress_callback& progress) {
    const plate_rows rows(cond);
    const region area = output_region(cond);
    const std::int32_t height = band_rows(rows.row_bytes(), workers);
    band_work work;
    work.bands = (area.end_row - area.first_row + height - 1) / height;
    work.band_capacity = static_cast<std::size_t>(height) * rows.row_bytes();
    work.fill = [&](std::int32_t band, unsigned char* out) {
        const std::int32_t first = area.first_row + band * height;
        const std::int32_t count = std::min(height, area.end_row - first);
        rows.fill(first, count, out);
        return static_cast<std::size_t>(count) * rows.row_bytes();
    };
    work.write = [&](std::int32_t band, const unsigned char* data, std::size_t bytes) {
        const std::int32_t first = area.first_row + band * height;
        if (first % rows_per_progress == 0) {
            progress(first);
        }
        return sink(data, bytes);
    };
    return run_bands(work, workers);
}

}  // namespace vorlane
