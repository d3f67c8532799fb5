// The system calls behind output_file, one form per platform
// (output_file_posix.cpp, output_file_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace vorlane::os {

using handle = std::intptr_t;
inline constexpr handle no_handle = -1;

// Six random letters and digits for a temporary file's name.
std::string random_suffix();

// Creates a new file exclusively at a fresh name ".BASE.vorlane-XXXXXX" in
// the directory of target (BASE being target's file name) and opens it for
// writing, with the permission bits keep (0666 less the umask without them).
// From then until replace() or discard(), an interrupt removes the file
// before it ends the process, and a file-size limit fails the write instead
// of ending the process. Sets file and path on success.
std::error_code create_temporary(const std::filesystem::path& target,
                                 const std::optional<std::filesystem::perms>& keep, handle& file,
                                 std::string& path);

// Opens the existing file name (a FIFO, a device) for writing in place.
std::error_code open_in_place(const std::string& name, handle& file);

// Writes all count bytes, or fails.
std::error_code write_all(handle file, const unsigned char* bytes, std::size_t count);

std::error_code close(handle file);

// Renames the temporary file path onto target in one step, replacing what
// was there, and stops guarding path against interrupts.
std::error_code replace(const std::string& path, const std::string& target);

// Removes the temporary file path and stops guarding it.
void discard(const std::string& path);

}  // namespace vorlane::os
