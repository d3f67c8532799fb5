// The system calls behind output_file, one form per platform
// (output_file_posix.cpp, output_file_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "output_plan.h"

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

// Fills the facts about the existing regular file target (no link left to
// follow) that the plan needs: whether this process may write it, its
// links, whether a new file can get its owner and group, whether a rename
// onto it is bound to be refused and whether its directory takes a new file.
std::error_code examine_regular(const std::filesystem::path& target, output_facts& facts);

// Gives the new file the owner and group of the file earlier and its extended
// attributes, access-control lists among them (where the system has them).
// Fails when any of them cannot be given.
std::error_code give_identity(handle file, const std::filesystem::path& earlier);

// Opens the existing regular file name for writing without truncating it.
// From then a file-size limit is an ordinary write error.
std::error_code open_to_overwrite(const std::string& name, handle& file);

// Reserves room for the first length bytes of the file without changing its
// size or its bytes; does nothing where the system cannot reserve.
std::error_code reserve(handle file, std::uint64_t length);

// Cuts the file at length bytes.
std::error_code cut(handle file, std::uint64_t length);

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
