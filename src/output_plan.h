// How a run will end up with its plate at the name, decided before the
// first band is computed from what the system says about the name.
#pragma once

#include <cstdint>
#include <system_error>

namespace vorlane {

// What the system says about the file at the name, as it applies to this
// process (output_file_os.h gathers it).
struct output_facts {
    enum class kind { none, regular, directory, other };
    kind type = kind::none;
    // Why the earlier file cannot be opened for writing; empty when it can.
    std::error_code not_writable;
    std::uintmax_t links = 1;
    // Whether a rename onto the earlier file is bound to be refused: a
    // sticky directory and a file neither this user's nor in this user's
    // directory, or (Windows) a file held open without sharing its deletion.
    bool rename_refused = false;
    // Whether the directory can take a new file beside the earlier one; a
    // private file refused there (EACCES, EPERM) revises it.
    bool directory_takes_new_file = true;
    // Whether the system shows the private file, once it is made and given
    // the earlier file's owner, group, bits and attributes, as the earlier
    // file: known only then (output_file revises the plan with it).
    bool identity_kept = true;
    // Whether the earlier file is mounted at the name (a bind mount): a
    // rename onto a mount point is refused (EBUSY).
    bool mount_point = false;
    // The plate's length, and the longest regular file this process may
    // write (the soft RLIMIT_FSIZE, as the system applies it).
    std::uint64_t length = 0;
    std::uint64_t longest_file = UINT64_MAX;
};

enum class output_way {
    replace,   // a new file beside the name, renamed onto it at the end
    in_place,  // the existing file (or FIFO, device) opened and written
    refuse,    // nothing is opened: reason says why
};

struct output_plan {
    output_way way = output_way::replace;
    std::error_code reason;  // for refuse
};

// Replace when a rename can keep the earlier file, write in place when it
// cannot (more links, a rename bound to fail, a directory that takes no new
// file, a mount point, a private file the system does not show as the
// earlier one: output_file plans again once the private file exists),
// refuse an earlier file that may not be written (read-only, append-only,
// immutable) or a directory. FIFOs and devices are written in place; a new
// name is replaced. A regular file, new or earlier, longer than the process
// may write is refused ("File too large"); the limit binds no FIFO or device.
output_plan plan_output(const output_facts& facts);

}  // namespace vorlane
