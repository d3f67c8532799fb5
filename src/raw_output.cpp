#include "raw_output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "output_file.h"
#include "plate_rows.h"
#include "raster.h"

namespace vorlane {
namespace {

constexpr std::int32_t rows_per_mark = 256;

// Rows are computed and written in bands of up to this many bytes, one band
// per thread: large writes, and memory that grows neither with the image nor
// past all_bands_bytes with the number of cores.
constexpr std::size_t band_bytes = std::size_t{1} << 20;
constexpr std::size_t all_bands_bytes = std::size_t{8} << 20;

// Rows per band: a power of two up to rows_per_mark, so that every mark falls
// on the first row of a band.
std::int32_t band_rows(std::size_t row_bytes, int threads) {
    const std::size_t budget = std::min(band_bytes, all_bands_bytes / static_cast<std::size_t>(threads));
    std::int32_t rows = rows_per_mark;
    while (rows > 1 && static_cast<std::size_t>(rows) * row_bytes > budget) {
        rows /= 2;
    }
    return rows;
}

// Bands are filled in parallel and written strictly in order, each in one
// write, with the mark of a band's first row printed before its bytes.
// Returns false as soon as a write fails; the remaining bands are skipped.
bool write_bands(const condition& cond, output_file& file, std::ostream& console, int threads) {
    const plate_rows rows(cond);
    const region area = output_region(cond);
    const std::int32_t height = band_rows(rows.row_bytes(), threads);
    const std::int32_t bands = (area.end_row - area.first_row + height - 1) / height;
    std::atomic<bool> failed = false;

#pragma omp parallel num_threads(std::clamp(threads, 1, bands))
    {
        std::vector<unsigned char> band(static_cast<std::size_t>(height) * rows.row_bytes());
#pragma omp for ordered schedule(dynamic)
        for (std::int32_t b = 0; b < bands; ++b) {
            const std::int32_t first = area.first_row + b * height;
            const std::int32_t count = std::min(height, area.end_row - first);
            const std::size_t bytes = static_cast<std::size_t>(count) * rows.row_bytes();
            if (!failed) {
                rows.fill(first, count, band.data());
            }
#pragma omp ordered
            // Again: another thread may have failed to write while this band
            // was being filled.
            // cppcheck-suppress duplicateCondition
            if (!failed) {
                if (first % rows_per_mark == 0) {
                    console << '.' << std::flush;
                }
                if (!file.write(band.data(), bytes)) {
                    failed = true;
                }
            }
        }
    }
    return !failed;
}

}  // namespace

int generate(condition& cond, std::ostream& console, int threads) {
    derive_work_plate(cond);
    output_file file;
    if (!file.create(cond.file_name)) {
        console << "### Cannot create file.[" << cond.file_name << "] " << file.error() << '\n' << std::flush;
        return exit_file_error;
    }
    console << "\n  v v\n =[H]= " << std::flush;

    if (threads <= 0) {
        threads = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    }
    bool written = false;
    std::string reason;
    try {
        written = write_bands(cond, file, console, threads) && file.commit();
        reason = file.error();
    } catch (const std::bad_alloc&) {
        reason = std::generic_category().message(ENOMEM);
    }
    if (!written) {
        file.rollback();
        console << "\n### Cannot write file.[" << cond.file_name << "] " << reason << '\n' << std::flush;
        return exit_file_error;
    }
    return exit_done;
}

}  // namespace vorlane
