// The names the output file works with, the same on every system: the
// directory that holds a name, and the file a chain of symbolic links ends
// at.
#pragma once

#include <filesystem>
#include <system_error>

namespace vorlane::os {

// The directory that holds target's name: its parent, or "." for a name
// without one.
std::filesystem::path directory_of(const std::filesystem::path& target);

// Follows the symbolic links from path, by their texts, to what they finally
// name, which need not exist yet (a new file would be made there): at most
// 40 of them, as the systems' own limit.
std::error_code resolve_links(std::filesystem::path& path);

}  // namespace vorlane::os
