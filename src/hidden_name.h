// The hidden name a private file takes beside the file it replaces,
// ".BASE.vorlane-XXXXXXCC" (BASE being that file's name, X a random
// lower-case letter or digit, CC two more that check the rest and tell the
// kind of the file), and the retries past names that are taken: one form for
// the units of every system. The check keeps a name a person gives a file
// (".BASE.vorlane-backup12") from passing for a run's, but for one in 1296.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace vorlane::os {

// The kind of a private file, which its name's check tells: locked while its
// run lives (POSIX: flock), so that a later run may remove it once no process
// holds its lock; or not, where the filesystem has no locks (or the system
// removes the file itself, Windows), so that no run ever takes it for left
// over.
enum class hidden_kind { locked, unlocked };

// The length of every hidden name beside target, in characters.
std::size_t hidden_name_length(const std::filesystem::path& target);

// What one attempt at a name came to.
enum class name_attempt { made, taken, failed };

// Calls attempt with fresh hidden names of kind beside target until it
// makes its file or fails otherwise; the names are random, so another run's
// file is met only by chance, and after 100 names taken it gives up.
// Returns the last attempt's outcome.
name_attempt on_fresh_name(const std::filesystem::path& target, hidden_kind kind,
                           const std::function<name_attempt(const std::filesystem::path&)>& attempt);

// Whether name (a file name, no directory) is a hidden name of kind beside
// target as on_fresh_name makes them, its check included.
bool is_hidden_name(const std::filesystem::path& target, hidden_kind kind, const std::string& name);

}  // namespace vorlane::os
