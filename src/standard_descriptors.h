// The standard descriptors at start: one form per platform
// (standard_descriptors_posix.cpp, standard_descriptors_windows.cpp).
#pragma once

namespace vorlane::os {

// Opens the null device on each of the standard input, output and error
// that the caller left closed, so that no file the run opens takes its
// number, and no console text can land in it. Call first thing.
void open_missing_standard_descriptors();

}  // namespace vorlane::os
