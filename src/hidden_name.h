// The hidden name a private file takes beside the file it replaces,
// ".BASE.vorlane-XXXXXX" (BASE being that file's name, X a random lower-case
// letter or digit), and the retries past names that are taken: one form for
// the units of every system.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace vorlane::os {

// The length of every hidden name beside target, in characters.
std::size_t hidden_name_length(const std::filesystem::path& target);

// What one attempt at a name came to.
enum class name_attempt { made, taken, failed };

// Calls attempt with fresh hidden names beside target until it makes its
// file or fails otherwise; the names are random, so another run's file is
// met only by chance, and after 100 names taken it gives up. Returns the
// last attempt's outcome.
name_attempt on_fresh_name(const std::filesystem::path& target,
                           const std::function<name_attempt(const std::filesystem::path&)>& attempt);

// Whether name (a file name, no directory) is a hidden name beside target
// as on_fresh_name makes them.
bool is_hidden_name(const std::filesystem::path& target, const std::string& name);

}  // namespace vorlane::os
