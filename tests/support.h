// Small helpers shared by the tests: a scratch directory, file reading, the
// reference plate and the rows of a table that cannot run here.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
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
    scratch_dir() : previous_(std::filesystem::current_path()), path_(make_fresh()) {
        std::filesystem::current_path(path_);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    ~scratch_dir() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    static std::filesystem::path make_fresh() {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
#ifdef _WIN32
        // create_directory reports whether it made the directory: a name
        // another process holds is passed over.
        std::random_device source;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate = base / ("vorlane-test-" + std::to_string(source()));
            if (std::filesystem::create_directory(candidate)) {
                return candidate;
            }
        }
        throw std::system_error(std::make_error_code(std::errc::file_exists), "scratch directory");
#else
        std::string pattern = (base / "vorlane-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        return pattern;
#endif
    }

    std::filesystem::path previous_;
    std::filesystem::path path_;
};

// A device at which every write fails with "No space left on device", where
// the system has one.
inline std::optional<std::filesystem::path> failing_device() {
#ifdef __linux__
    return std::filesystem::path("/dev/full");
#else
    return std::nullopt;
#endif
}

// Why a test of a failing device cannot run here.
inline constexpr const char* no_failing_device =
    "this system has no device whose writes fail (Linux: /dev/full)";

// A condition as the dialogue leaves it, with its work plate derived and
// the file name plate.raw.
inline condition make_condition(std::int32_t size, std::int32_t factor, bool quarter, bool bw) {
    condition answers;
    answers.image_size = size;
    answers.factor = factor;
    answers.quarter_mode = quarter;
    answers.bw_only = bw;
    answers.file_name = "plate.raw";
    return derive_work_plate(answers);
}

// The plate of a condition from the reference definition (level_at): the
// output region's levels row by row, as the file should hold them.
inline std::vector<unsigned char> reference_plate(const condition& cond) {
    const region area = output_region(cond);
    std::vector<unsigned char> bytes;
    bytes.reserve(static_cast<std::size_t>(area.end_row - area.first_row) *
                  static_cast<std::size_t>(area.end_column - area.first_column));
    for (std::int32_t row = area.first_row; row < area.end_row; ++row) {
        for (std::int32_t column = area.first_column; column < area.end_column; ++column) {
            bytes.push_back(static_cast<unsigned char>(level_at(cond, row, column)));
        }
    }
    return bytes;
}

// The rows of a table that cannot run on this machine, each with its reason.
// The test runs every other row, then reports one skip that names these:
//     if (!skipped.empty()) { GTEST_SKIP() << skipped.text(); }
class skipped_rows {
public:
    void add(const std::string& row, const std::string& reason) {
        text_ += (text_.empty() ? "" : "; ") + row + ": " + reason;
    }
    [[nodiscard]] bool empty() const { return text_.empty(); }
    [[nodiscard]] std::string text() const { return "rows skipped (the others ran): " + text_; }

private:
    std::string text_;
};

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

// Every name in dir, hidden ones included, sorted: what a run left behind.
inline std::vector<std::string> entries(const std::filesystem::path& dir = ".") {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // cppcheck-suppress useStlAlgorithm ; a directory_iterator is no range transform takes as plainly
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vorlane::testing
