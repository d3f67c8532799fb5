// The other way to a fast row, kept for comparison: the phase of every
// pixel through a vectorised sine (libstdc++'s simd), mirrored about the
// centre. Timing only: it has no recompute near whole levels.
#pragma once

#include <cstdint>

#include "condition.h"

namespace vorlane::bench {

// A row of a full plate; needs AVX2.
void vector_sine_row(const condition& cond, std::int32_t row, unsigned char* out);

}  // namespace vorlane::bench
