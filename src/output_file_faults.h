// The one seam of the output file's tests (POSIX): a chosen system call of
// the output file's POSIX units made to fail once with a chosen error, for
// the failures that no filesystem here gives on demand (a close or a rename
// that fails, an attribute that cannot be read, a flush that fails), and the
// order of the calls a run made, for the promises that lie in that order
// (the bytes flushed before the name is given). Each call below has an entry
// in the table of system calls (output_file_posix.h), through which it is
// made; arming a call or recording points its entry through the seam, and no
// call site knows of it. Nothing in the program arms it: an unarmed call goes
// straight to the system. The tests' other injector, a seccomp filter
// (tests/in_child_posix.h), serves only the calls no entry reaches: a
// signal's disposition (the signal guard) and the affinity mask.
#pragma once

#include <string>
#include <vector>

namespace vorlane::os {

// In the order of the table's entries; a call joins the seam as a new
// enumerator here and its entry there.
enum class system_call {
    // The private file, its name and its lock.
    open_unnamed,     // a file without a name in the directory (O_TMPFILE)
    open_named,       // the private file at a hidden name
    fcntl_dupfd,      // the private file's second descriptor, its keeper (F_DUPFD_CLOEXEC)
    flock,            // the lock of the private file, or of a hidden file a run left
    open_stale,       // a hidden file beside the name, to see whether a run still holds it
    unlink,           // a hidden name: the private file's, or one a killed run left
    link_empty_path,  // a file without a name linked through AT_EMPTY_PATH
    // The same link through /proc, which the kernels before 6.10 leave to an
    // unprivileged caller, who is refused the one above (ENOENT).
    link_proc,
    rename,
    // What the plan and the identity are read from.
    statx,      // the earlier file: statx where the system has it, else stat
    stat,       // a directory
    lstat,      // a name, not followed
    fstat,      // an open file
    faccessat,  // whether this process may write a file or a directory
    getrlimit,  // the file-size limit
    // The earlier file's identity given to the private file, or a program's
    // bits taken off a file in place.
    fchown,
    fchmod,
    listxattr,  // the earlier file's attributes
    getxattr,
    flistxattr,  // the private file's attributes
    fgetxattr,
    fsetxattr,
    fremovexattr,  // an attribute the earlier file lacks, or a program's capabilities
    // The room.
    lseek,        // the holes of a file (SEEK_HOLE, SEEK_DATA)
    lseek_start,  // back to its start (SEEK_SET)
    fallocate,
    fstatvfs,
    fstatfs,  // the filesystem's type
    ioctl,    // the blocks a file shares (FIEMAP), its no-copy mark (FS_IOC_GETFLAGS)
    // The bytes and their way to the disk.
    open_in_place,  // the earlier file, a FIFO or a device
    write,          // into the private file or a file in place
    ftruncate,
    close,            // any descriptor; a close that fails has closed all the same
    fsync,            // the private file (its bytes and what it was given), or a file in place
    sync_file_range,  // early write-back
    open_directory,   // the directory, to flush it after the rename
    fsync_directory,
    syncfs,  // the private file's filesystem, where its directory cannot be opened
};

// The next call of call fails with error (an errno value), once; each call
// is armed on its own. An error of 0 disarms it.
void fail_once(system_call call, int error);

// A call as the record keeps it: which call, on what (the path it was given,
// or the file its descriptor was open on, as /proc/self/fd names it; empty
// for neither), and the whole numbers it was given after that, in order (for
// sync_file_range: the offset, the count and the flags).
struct made_call {
    system_call call;
    std::string on;
    std::vector<long long> numbers;
    friend bool operator==(const made_call& made, system_call which) { return made.call == which; }
};

// While calls is set, each call of the list above that is made is appended
// to it, in order, just before it is made (whether it then fails or not);
// nullptr stops the record. The calls come one at a time, from any thread.
void record_calls(std::vector<made_call>* calls);

}  // namespace vorlane::os
