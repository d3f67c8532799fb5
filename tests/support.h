// Small helpers shared by the tests: a scratch directory and file reading.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "condition.h"
#include "raster.h"

namespace vorlane::testing {

// A fresh directory under the system's temporary directory that is the
// current directory while the object lives, and is removed afterwards.
class scratch_dir {
public:
    scratch_dir() : previous_(std::filesystem::current_path()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vorlane-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = pattern;
        std::filesystem::current_path(path_);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    ~scratch_dir() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

// A condition as the dialogue leaves it, with its work plate derived and
// the file name plate.raw.
inline condition make_condition(std::int32_t size, std::int32_t factor, bool quarter, bool bw) {
    condition cond;
    cond.image_size = size;
    cond.factor = factor;
    cond.quarter_mode = quarter;
    cond.bw_only = bw;
    cond.file_name = "plate.raw";
    derive_work_plate(cond);
    return cond;
}

inline std::vector<unsigned char> read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

}  // namespace vorlane::testing
