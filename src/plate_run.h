// One run of the program after the dialogue: the plate of a condition made
// into its file. It chooses the workers, opens the output file, prints the
// figure, the progress marks and the "### Cannot ..." messages, and returns
// the exit status; the bytes come from plate_bands, the file's system calls
// from output_file.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>

#include "condition.h"

namespace vorlane {

// Exit statuses of a run.
inline constexpr int exit_done = 0;
inline constexpr int exit_file_error = 1;

// Writes the plate of cond (as derive_work_plate returns it) to
// cond.file_name in the current directory, printing the figure and a mark
// every 256 rows on console. Returns exit_done once every byte is written
// and the file is in place. When the file cannot be created (or is refused
// before any byte is computed), or a write, a flush, the close or the rename
// fails, it prints the message with the system's reason (on standard error
// when the console cannot take it), removes what the run made (the earlier
// file stays as it was, but for a file written in place, which holds a part,
// and for a plate already renamed onto the name when a flush after the
// rename fails, which its message says) and returns exit_file_error. The
// rows are computed and written on up to workers threads, the calling one
// among them (0: one per processor the process may use; at most 8 in any
// case), as many as keep the writes busy; the bytes are the same for any
// number. The disk's pace, which the writes follow, is measured by clock
// (output_file.h); the steady clock when empty.
int run_plate(const condition& cond, std::ostream& console, int workers = 0,
              std::function<std::chrono::steady_clock::time_point()> clock = {});

}  // namespace vorlane
