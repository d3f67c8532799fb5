// The bytes of a plate: the output region of a work plate, row after row,
// filled in bands on several threads (band_pipeline.h) and handed to a sink
// strictly in order, with the progress reported through a callback. It
// neither opens nor writes a file and prints nothing: the caller's sink and
// callback do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "condition.h"

namespace vorlane {

// Progress is reported once per this many output rows.
inline constexpr std::int32_t rows_per_progress = 256;

// Takes the next bytes of the plate; returns false on failure. Called with
// the bands in order, one call at a time, on any of the threads.
using byte_sink = std::function<bool(const unsigned char* data, std::size_t bytes)>;

// Called with output row 0, rows_per_progress, 2 * rows_per_progress, ...
// before the first byte of that row goes to the sink, on the thread that
// hands it over.
using progress_callback = std::function<void(std::int32_t row)>;

// Hands every byte of cond's output region to sink, computed on up to
// workers threads (at least 1; the calling one among them), as many as keep
// the sink busy (band_pipeline.h); the bytes are the same for any number.
// Returns true once the sink took them all, false as soon as it fails: no
// later byte or progress follows. Throws std::bad_alloc when the bands or
// tables cannot be allocated.
bool write_plate(const condition& cond, int workers, const byte_sink& sink,
                 const progress_callback& progress);

}  // namespace vorlane
