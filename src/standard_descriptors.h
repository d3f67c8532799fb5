// The standard descriptors at start: one form per platform
// (standard_descriptors_posix.cpp, standard_descriptors_windows.cpp).
#pragma once

namespace vorlane::os {

// Which standard descriptors the caller left closed.
struct missing_descriptors {
    bool input = false;
    bool output = false;
    bool error = false;
};

// Opens the null device on each of the standard input, output and error
// that the caller left closed, so that no file the run opens takes its
// number, and no console text can land in it. Call first thing. Returns
// which were closed: a console that was closed takes no text, so that the
// messages go to standard error (console_message.h).
missing_descriptors open_missing_standard_descriptors();

}  // namespace vorlane::os
