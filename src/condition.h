// The settings of one run: filled by the dialogue, completed by the raster,
// read by the file writer.
#pragma once

#include <cstdint>
#include <string>

namespace vorlane {

// Grey value of one pixel, 0 (black) to 255 (white); written as one byte.
using level = std::int16_t;

struct condition {
    // From the dialogue.
    std::int32_t image_size = 0;  // 10 to 32000 once accepted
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
