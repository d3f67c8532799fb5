// The settings of one run: the dialogue's record (size, factor, modes, file
// name) and the work plate derived from it once by derive_work_plate
// (raster.h). Every unit after the dialogue reads it as const condition&.
#pragma once

#include <cstdint>
#include <string>

namespace vorlane {

// Grey value of one pixel, 0 (black) to 255 (white); written as one byte.
using level = std::int16_t;

// The sizes the dialogue accepts.
inline constexpr std::int32_t min_image_size = 10;
inline constexpr std::int32_t max_image_size = 32000;

struct condition {
    // From the dialogue.
    std::int32_t image_size = 0;  // min_image_size to max_image_size once accepted
    std::int32_t factor = 1;      // at least 1
    bool quarter_mode = false;
    bool bw_only = false;
    std::string file_name;

    // From derive_work_plate().
    std::int32_t work_width = 0;  // image_size, doubled in 1/4 mode
    std::int32_t work_height = 0;
    double coefficient = 0.0;
};

}  // namespace vorlane
