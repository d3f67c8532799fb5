// The raw image file: one unsigned byte per pixel, row by row, no header,
// with a progress mark on the console every 256 rows.
#pragma once

#include <iosfwd>

#include "condition.h"

namespace vorlane {

// Exit statuses of a run.
inline constexpr int exit_done = 0;
inline constexpr int exit_file_error = 1;

// Derives the work plate of cond and writes it to cond.file_name in the
// current directory through output_file, printing the figure and the marks
// on console. Returns exit_done once every byte is written and the file is in
// place. When the file cannot be created, or a write, the close or the
// rename fails, it prints the message with the system's reason, removes what
// the run made (the earlier file stays as it was) and returns exit_file_error.
// The rows are computed and written on workers threads, the calling one
// among them (0: one per processor the process may use; at most 64); the
// bytes are the same for any number.
int generate(condition& cond, std::ostream& console, int workers = 0);

}  // namespace vorlane
