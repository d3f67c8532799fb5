// The one seam of the output file's tests (POSIX): a chosen system call of
// output_file_posix.cpp made to fail once with a chosen error, for the
// failures that no filesystem here gives on demand (a close or a rename
// that fails, an attribute that cannot be read, a flush that fails), and
// the order of the calls a run made, for the promises that lie in that
// order (the bytes flushed before the name is given). Each call below has
// an entry in that unit's table of system calls, through which it is made;
// arming a call or recording points its entry through the seam, and no call
// site knows of it. Nothing in the program arms it: an unarmed call goes
// straight to the system. The tests' other injector, a seccomp filter
// (tests/in_child_posix.h), serves only the calls no entry reaches: a
// signal's disposition (the signal guard) and the affinity mask.
#pragma once

#include <vector>

namespace vorlane::os {

// In the order of the table's entries; a call joins the seam as a new
// enumerator here and its entry there.
enum class system_call {
    open_named,     // the private file at a hidden name
    open_in_place,  // the earlier file, a FIFO or a device
    write,          // into the private file or a file in place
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
    // The link of a file without a name through AT_EMPTY_PATH, which the
    // kernels before 6.10 refuse an unprivileged caller (ENOENT); the link
    // through /proc is tried next.
    link_empty_path,
    flock,            // the lock of the private file at a hidden name
    fdatasync,        // the private file, or a file in place
    sync_file_range,  // early write-back
    fsync_directory,  // the directory, after the rename
    fremovexattr,     // an attribute the earlier file lacks; the last
};

// The next call of call fails with error (an errno value), once; each call
// is armed on its own. An error of 0 disarms it.
void fail_once(system_call call, int error);

// While calls is set, each call of the list above that is made is appended
// to it, in order, just before it is made (whether it then fails or not);
// nullptr stops the record. The calls come one at a time, from any thread.
void record_calls(std::vector<system_call>* calls);

}  // namespace vorlane::os
