#include "plate_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>

#include "console_message.h"
#include "output_file.h"
#include "plate_bands.h"
#include "raster.h"
#include "usable_cpus.h"

namespace vorlane {
namespace {

// The most threads a run may add up to, however many processors there are:
// the pipeline adds only as many as keep the writes busy, two or three where
// measured, and this leaves room for a machine whose fills are slower
// against its writes. No more threads are started than the bands' memory
// holds buffers (plate_bands.cpp): four for a plate of 32000.
constexpr int max_workers = 8;

}  // namespace

int run_plate(const condition& cond, std::ostream& console, int workers,
              std::function<std::chrono::steady_clock::time_point()> clock) {
    output_file file;
    // On a slow disk the write-back window is half the bytes from one mark
    // to the next: when a mark is printed, the rows of all marks but the
    // last two are on the disk, and the marks come at the disk's pace from
    // the first. (With a whole mark's bytes, on ext4 the first wait lasted
    // until a second mark's bytes were on the disk too, and the second and
    // third marks came together.) On a fast one, where waiting on so little
    // costs more than the disk's time, it grows with the disk's pace.
    write_back_pace pace;
    pace.least =
        std::uint64_t{rows_per_progress} * static_cast<std::uint64_t>(output_region(cond).columns()) / 2;
    pace.clock = std::move(clock);
    if (!file.create(cond.file_name, output_bytes(cond), pace)) {
        print_message(console, "### Cannot create file.[" + cond.file_name + "] " + file.error() + '\n');
        return exit_file_error;
    }
    console << "\n  v v\n =[H]= " << std::flush;

    if (workers <= 0) {
        workers = os::usable_cpus();
    }
    workers = std::min(workers, max_workers);
    bool written = false;
    std::string reason;
    try {
        const byte_sink to_file = [&](const unsigned char* data, std::size_t bytes) {
            return file.write(data, bytes);
        };
        const progress_callback mark = [&](std::int32_t) { console << '.' << std::flush; };
        written = write_plate(cond, workers, to_file, mark) && file.commit();
        reason = file.error();
    } catch (const std::bad_alloc&) {
        reason = std::generic_category().message(ENOMEM);
    }
    if (!written) {
        const bool at_name = file.plate_at_name();
        file.rollback();
        print_message(console, at_name
                                   ? "\n### Cannot flush file.[" + cond.file_name + "] " + reason +
                                         "; the new plate is at the name but may not survive a power cut\n"
                                   : "\n### Cannot write file.[" + cond.file_name + "] " + reason + '\n');
        return exit_file_error;
    }
    return exit_done;
}

}  // namespace vorlane
