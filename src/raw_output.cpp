#include "raw_output.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <ostream>
#include <string>
#include <system_error>

#include "band_pipeline.h"
#include "console_message.h"
#include "output_file.h"
#include "plate_rows.h"
#include "raster.h"
#include "usable_cpus.h"

namespace vorlane {
namespace {

constexpr std::int32_t rows_per_mark = 256;

// Rows are computed and written in bands of up to this many bytes, one band
// per worker: large writes, and memory that grows neither with the image nor
// past all_bands_bytes with the number of cores.
constexpr std::size_t band_bytes = std::size_t{1} << 20;
constexpr std::size_t all_bands_bytes = std::size_t{8} << 20;

// More workers than this gain nothing on a run bound by its writes, and
// would shrink the bands to a few rows each.
constexpr int max_workers = 64;

// Rows per band: a power of two up to rows_per_mark, so that every mark falls
// on the first row of a band.
std::int32_t band_rows(std::size_t row_bytes, int workers) {
    const std::size_t budget = std::min(band_bytes, all_bands_bytes / static_cast<std::size_t>(workers));
    std::int32_t rows = rows_per_mark;
    while (rows > 1 && static_cast<std::size_t>(rows) * row_bytes > budget) {
        rows /= 2;
    }
    return rows;
}

// Bands are filled on the workers and written strictly in order, each in one
// write by the worker that filled it, with the mark of a band's first row
// printed before its bytes. Returns false as soon as a write fails; the
// remaining bands are skipped.
bool write_bands(const condition& cond, output_file& file, std::ostream& console, int workers) {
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
        if ((area.first_row + band * height) % rows_per_mark == 0) {
            console << '.' << std::flush;
        }
        return file.write(data, bytes);
    };
    return run_bands(work, workers);
}

// The length of the file: one byte for each pixel of the output region.
std::uint64_t plate_bytes(const condition& cond) {
    const region area = output_region(cond);
    return static_cast<std::uint64_t>(area.end_row - area.first_row) *
           static_cast<std::uint64_t>(area.end_column - area.first_column);
}

}  // namespace

int generate(condition& cond, std::ostream& console, int workers) {
    derive_work_plate(cond);
    output_file file;
    if (!file.create(cond.file_name, plate_bytes(cond))) {
        print_message(console, "### Cannot create file.[" + cond.file_name + "] " + file.error() + '\n');
        return exit_file_error;
    }
    console << "\n  v v\n =[H]= " << std::flush;

    if (workers <= 0) {
        workers = usable_cpus();
    }
    workers = std::min(workers, max_workers);
    bool written = false;
    std::string reason;
    try {
        written = write_bands(cond, file, console, workers) && file.commit();
        reason = file.error();
    } catch (const std::bad_alloc&) {
        reason = std::generic_category().message(ENOMEM);
    }
    if (!written) {
        file.rollback();
        print_message(console, "\n### Cannot write file.[" + cond.file_name + "] " + reason + '\n');
        return exit_file_error;
    }
    return exit_done;
}

}  // namespace vorlane
