#include "raw_output.h"

#include <cstdio>
#include <memory>
#include <ostream>
#include <vector>

#include "raster.h"

namespace vorlane {
namespace {

constexpr std::int32_t rows_per_mark = 256;

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

bool write_rows(const condition& cond, std::FILE* file, std::ostream& console) {
    const region area = output_region(cond);
    std::vector<unsigned char> row_bytes(static_cast<std::size_t>(area.end_column - area.first_column));
    for (std::int32_t row = area.first_row; row < area.end_row; ++row) {
        if (row % rows_per_mark == 0) {
            console << '.' << std::flush;
        }
        for (std::int32_t column = area.first_column; column < area.end_column; ++column) {
            row_bytes[static_cast<std::size_t>(column - area.first_column)] =
                static_cast<unsigned char>(level_at(cond, row, column));
        }
        if (std::fwrite(row_bytes.data(), 1, row_bytes.size(), file) != row_bytes.size()) {
            return false;
        }
    }
    return true;
}

}  // namespace

int generate(condition& cond, std::ostream& console) {
    derive_work_plate(cond);
    std::unique_ptr<std::FILE, file_closer> file(std::fopen(cond.file_name.c_str(), "wb"));
    if (!file) {
        console << "### Cannot create file.[" << cond.file_name << "]\n" << std::flush;
        return exit_file_error;
    }
    console << "\n  v v\n =[H]= " << std::flush;

    const bool written = write_rows(cond, file.get(), console);
    const bool closed = std::fclose(file.release()) == 0;
    if (!written || !closed) {
        std::remove(cond.file_name.c_str());
        console << "\n### Cannot write file.[" << cond.file_name << "]\n" << std::flush;
        return exit_file_error;
    }
    return exit_done;
}

}  // namespace vorlane
