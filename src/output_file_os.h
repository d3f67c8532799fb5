// The system calls behind output_file, one form per platform: the
// output_file_*_posix.cpp units (output_file_posix.h), and
// output_file_windows.cpp.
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

// The private file a plate is written into, beside the file it replaces.
struct private_file {
    handle file = no_handle;
    std::string path;     // its temporary name; empty while it has none
    bool marked = false;  // Windows: to be deleted when its handle closes
    // POSIX: a second descriptor of it, kept from its making to discard(),
    // through publish()'s close and rename. It holds the file's lock
    // (flock) where the filesystem has locks (locked): a run's hidden file
    // that no process holds is stale. And it stands for the directory's
    // filesystem in the flush after the rename where the directory cannot
    // be opened (syncfs).
    handle keeper = no_handle;
    bool locked = false;
    std::uint32_t owner = 0;  // POSIX: the owner the system showed it with when it was made
    bool published = false;   // renamed onto target by publish()
};

// Creates the private file in the directory of target, open for writing,
// with the permission bits 0666 less the umask. Where the system can
// (Linux), the file has no name until publish(): a run that ends in any way
// before then leaves nothing. Otherwise it is created exclusively at a fresh
// name ".BASE.vorlane-XXXXXXCC" (BASE being target's file name,
// hidden_name.h). On POSIX systems it is locked at once (flock), with or
// without a name, and holds its lock for as long as the run lasts; where
// the filesystem has no locks its hidden name is of the kind no run takes
// for left over. A second descriptor that cannot be had ("Too many open
// files") fails the call, with nothing left. Call while the signals are
// held (signal_guard::held) and guard the name, if any, before they are let
// through. A directory that was removed (the current one, under the run) is
// "No such file or directory" here.
std::error_code make_private(const std::filesystem::path& target, private_file& file);

// Removes the hidden files beside target that runs of this program left
// when they were killed (SIGKILL, a power cut), as file, just made, tells
// them: regular files of a single link, of the owner file showed when it was
// made, at a hidden name of the locked kind of target's (hidden_name.h),
// whose lock no process holds. It never waits for a lock, follows no
// symbolic link, and leaves what it cannot tell (a file it cannot open,
// a listing that fails). Nothing is removed where file holds no lock (the
// filesystem has none) nor on Windows, whose private files go with their
// handles. Needs no signals held.
void sweep_left_files(const std::filesystem::path& target, const private_file& file);

// The owner, group and permission bits of the earlier file, as
// examine_target read them for give_identity (POSIX; Windows reads none).
struct file_identity {
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint32_t mode = 0;
};

// Fills the facts about target, the end of the name's chain of links (no
// link left to follow), that the plan needs, from one look at it: nothing
// there (output_facts::kind::none), or a regular file (kind::regular):
// whether this process may write it, its links (an append-only or immutable
// file may not be written), whether a rename onto it is bound to be refused,
// whether it is a mount point and whether its directory takes a new file;
// and its identity, for give_identity. Anything else there now is "No such
// file or directory": it changed since the name was looked at.
std::error_code examine_target(const std::filesystem::path& target, output_facts& facts,
                               file_identity& identity);

// The longest regular file this process may write, in bytes: the soft
// file-size limit (RLIMIT_FSIZE), or UINT64_MAX for none.
std::uint64_t longest_file();

// Gives the new file the owner, group and permission bits of the file
// earlier (as examine_target read them: identity) and exactly its extended
// attributes, access-control lists among them (where the system has them):
// what the new file's directory gave it and earlier lacks is removed. Each
// is set only where the new file's differs: a filesystem without owners or
// modes (FAT, exFAT, NTFS through FUSE) may refuse even a call that would
// change nothing. A plate is not a program: the set-user-ID and
// set-group-ID bits and the file capabilities (security.capability) are
// never given. Then compares what the system shows of the new file with
// identity: fails unless they match.
std::error_code give_identity(handle file, const std::filesystem::path& earlier,
                              const file_identity& identity);

// Takes the set-user-ID and set-group-ID bits and the file capabilities
// off an earlier file about to be written in place, as give_identity never
// gives them; where this process may not, the system takes them off at its
// first write.
void drop_privileges(handle file);

// Reserves room for the first length bytes of the file, without changing
// its size or its bytes: only the blocks not yet allotted, since a
// filesystem may want room for the whole range even where it is allotted
// (XFS). reserved tells whether the filesystem promised the room; where it
// cannot reserve, nothing is promised, nor on tmpfs for a private file,
// whose room is memory that a reservation would take page by page before
// the writes fill it again; a file written in_place is reserved there too,
// since room that ran out halfway would leave the earlier plate half
// overwritten. Fails only when the filesystem says there is no room (a
// full disk, a quota).
std::error_code reserve(handle file, std::uint64_t length, bool in_place, bool& reserved);

// Checks that the filesystem has room for length bytes written from the
// start of the file where no reservation promises it: the file is not
// reserved, or it is written in_place and copies every block it rewrites
// (btrfs unless the file is marked not to, ZFS, bcachefs, blocks shared
// with another file), which needs new room for the whole plate. Root counts
// the blocks kept back for it where the filesystem keeps some (the ext
// family). "No space left on device" when it has not; nothing is checked
// where the filesystem does not tell its size (no blocks, FAT32 through
// FUSE). Another program may still take the room meanwhile.
std::error_code check_room(handle file, std::uint64_t length, bool reserved, bool in_place);

// Cuts the file at length bytes.
std::error_code cut(handle file, std::uint64_t length);

// Opens the existing file name (a file, a FIFO, a device) for writing in
// place, without truncating it.
std::error_code open_in_place(const std::string& name, handle& file);

// Writes all count bytes into the private file, or fails.
std::error_code write_all(handle file, const unsigned char* bytes, std::size_t count);

// Writes all count bytes into a file, FIFO or device written in place, or fails:
// a reader that has gone is a write error (EPIPE), not the end of the
// process.
std::error_code write_in_place(handle file, const unsigned char* bytes, std::size_t count);

std::error_code close(handle file);

// Flushes the file to the disk, its bytes and its length and what it was
// given (its owner, mode and attributes), so that they hold after a power
// cut. Only a file that cannot be synchronised passes where its flush fails
// as such a file's does (EINVAL, EROFS): a FIFO, a pipe, a socket or a
// character device such as /dev/null, as its type tells. Any failure of a
// regular file's flush, or a device's that can be flushed, is returned.
std::error_code flush(handle file);

// Early write-back, where the system has it (Linux): start_write_back
// starts writing count bytes from offset to the disk without waiting, and
// wait_write_back waits until the bytes of the range have reached it.
// supported turns false, and stays so, where the file or the system has no
// early write-back (a FIFO, Windows): then only flush() brings the bytes to
// the disk. Through FUSE the calls succeed with nothing to do, as each
// write has handed its bytes to the filesystem already: there too only
// flush() brings them to the disk. A failure is the disk's (EIO, no room).
std::error_code start_write_back(handle file, std::uint64_t offset, std::uint64_t count, bool& supported);
std::error_code wait_write_back(handle file, std::uint64_t offset, std::uint64_t count, bool& supported);

// Flushes the complete private file to the disk, closes it and gives it
// target's name in one step, replacing what was there: a file without a
// name is first linked to a fresh temporary name of its kind. Then the
// directory is flushed, so that the name holds the plate after a power cut;
// where the directory cannot be opened (write and search rights without
// read), its filesystem is flushed instead (syncfs, Linux), or the call
// fails. When any step before the rename fails, the file is discarded: no
// new name is left and the earlier file is untouched. Once the rename is
// made, published is set and file holds only its keeper (POSIX), which
// discard() lets go; when a flush then fails, the plate is at the name but
// the name may not survive a power cut. Call while the signals are held.
std::error_code publish(private_file& file, const std::string& target);

// Closes the private file, if open, removes its temporary name, if any, and
// lets its keeper (and so its lock) go. Call while the signals are held,
// but for a file already published.
void discard(private_file& file);

}  // namespace vorlane::os
