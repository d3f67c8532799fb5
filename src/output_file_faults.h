// The one seam of the output file's tests (POSIX): a chosen system call of
// output_file_posix.cpp made to fail once with a chosen error, for the
// failures that no filesystem here gives on demand (a close or a rename
// that fails, an attribute that cannot be read). Nothing in the program
// arms it: an unarmed call costs one load.
#pragma once

namespace vorlane::os {

enum class system_call {
    open_named,     // the private file at a hidden name
    open_in_place,  // the earlier file, a FIFO or a device
    write,          // into the private file
    fchown,
    fchmod,
    listxattr,
    getxattr,
    fsetxattr,
    fallocate,
    fstatvfs,
    ftruncate,
    close,
    link,  // the private file to its hidden name
    rename,
    fremovexattr,  // an attribute the earlier file lacks; the last
};

// The next call of call fails with error (an errno value), once; each call
// is armed on its own. An error of 0 disarms it.
void fail_once(system_call call, int error);

}  // namespace vorlane::os
