/*
 * Finds the directory part of a name by its text alone, and walks a chain of symbolic links one
 * look at a time, rewriting the caller's path at each step.
 */
#include "output_file_paths.h"

#include <filesystem>
#include <system_error>

namespace vorlane::os {
namespace {

namespace fs = std::filesystem;

// The longest chain of symbolic links followed, as the systems' own limit.
constexpr int max_link_depth = 40;

}  // namespace

fs::path directory_of(const fs::path& target) {
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

std::error_code resolve_links(fs::path& path) {
    // The 41st look only checks where the 40th link led; another link there is an error.
    for (int depth = 0; depth <= max_link_depth; ++depth) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(path, ec);
        // Tested before ec, which may be set for a missing name too.
        if (status.type() == fs::file_type::not_found) {
            return {};
        }
        if (ec) {
            return ec;
        }
        if (status.type() != fs::file_type::symlink) {
            return {};
        }
        const fs::path link = fs::read_symlink(path, ec);
        if (ec) {
            return ec;
        }
        // A relative text counts from the link's own directory: a/b holding ../c becomes a/../c.
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    return std::make_error_code(std::errc::too_many_symbolic_link_levels);
}

}  // namespace vorlane::os
