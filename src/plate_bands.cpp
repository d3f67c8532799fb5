#include "plate_bands.h"

#include <algorithm>
#include <vector>

#include "band_pipeline.h"
#include "plate_rows.h"
#include "raster.h"

namespace vorlane {
namespace {

// Rows are computed and written in bands of up to this many bytes, no more
// than all_bands_bytes of them in memory however many workers there are
// (band_work::buffers_bytes): large writes, few wake-ups of a thread waiting
// for a free buffer, and memory that grows neither with the image nor with
// the number of cores.
constexpr std::size_t band_bytes = std::size_t{2} << 20;
constexpr std::size_t all_bands_bytes = std::size_t{8} << 20;

// Rows per band: a power of two up to rows_per_progress, so that every
// report falls on the first row of a band.
std::int32_t band_rows(std::size_t row_bytes) {
    std::int32_t rows = rows_per_progress;
    while (rows > 1 && static_cast<std::size_t>(rows) * row_bytes > band_bytes) {
        rows /= 2;
    }
    return rows;
}

// The first row of each band, and the end of the last: the first bands are
// a sixteenth of the full height, so that the first bytes reach the sink soon
// after the start, and each height after is kept until the next band would
// start at a multiple of twice it, then doubled, up to the full height. Every
// band starts at a multiple of its own height, a power of two up to
// rows_per_progress, so every report still falls on the first row of a band.
std::vector<std::int32_t> band_starts(std::int32_t rows, std::int32_t height) {
    std::vector<std::int32_t> starts;
    std::int32_t current = std::max(height / 16, 1);
    for (std::int32_t row = 0; row < rows;) {
        starts.push_back(row);
        row += current;
        if (current < height && row % (2 * current) == 0) {
            current *= 2;
        }
    }
    starts.push_back(rows);
    return starts;
}

}  // namespace

// Bands are filled on the workers and handed over strictly in order, each in
// one call, with the report of a band's first row before its bytes. After the
// first failed call the remaining bands are skipped.
bool write_plate(const condition& cond, int workers, const byte_sink& sink,
                 const progress_callback& progress) {
    const plate_rows rows(cond);
    const region area = output_region(cond);
    const std::int32_t height = band_rows(rows.row_bytes());
    const std::vector<std::int32_t> starts = band_starts(area.rows(), height);
    band_work work;
    work.bands = static_cast<std::int32_t>(starts.size()) - 1;
    work.band_capacity = static_cast<std::size_t>(height) * rows.row_bytes();
    work.buffers_bytes = all_bands_bytes;
    const auto start = [&](std::int32_t band) { return starts[static_cast<std::size_t>(band)]; };
    work.fill = [&](std::int32_t band, unsigned char* out) {
        const std::int32_t count = start(band + 1) - start(band);
        rows.fill(area.first_row + start(band), count, out);
        return static_cast<std::size_t>(count) * rows.row_bytes();
    };
    work.write = [&](std::int32_t band, const unsigned char* data, std::size_t bytes) {
        if (start(band) % rows_per_progress == 0) {
            progress(area.first_row + start(band));
        }
        return sink(data, bytes);
    };
    return run_bands(work, workers).written;
}

}  // namespace vorlane
