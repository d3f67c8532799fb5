// The output file of a run. A plate replaces the file of its name in one
// step: it is written into a private file beside that file, given the
// earlier file's owner, group, permission bits and extended attributes, and
// renamed onto it only once every byte is written, so the name holds either
// the earlier file or the whole new plate, never a part. On Linux the
// private file has no name until then, so however the run ends before,
// nothing is left; elsewhere its temporary name is removed by every signal
// that would end the run. Where a rename cannot keep what the earlier file
// is (output_plan.h, and what the system shows of the new file), the plate
// is written into that file in place, once its room is sure; anything at
// the name that is not a regular file (a FIFO, a device) is written in
// place too, in order. An earlier file this process may not write is
// refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "output_file_os.h"
#include "signal_guard.h"

namespace vorlane {

class output_file {
public:
    // How the private file is made: without a name until the end where the
    // system can, or (to try what other systems do) named from the start.
    enum class private_name { late, early };

    explicit output_file(private_name naming = private_name::late) : naming_(naming) {}
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    // Rolls back a file that was created and not committed.
    ~output_file();

    // Prepares name for a plate of length bytes, settling before any byte
    // is written whether it is refused, replaced or written in place. Where
    // name, followed, is a regular file that a rename keeps, or nothing, the
    // file a replacement lands on is found by following the chain of
    // symbolic links from name, and a private file is made beside it (0666
    // less the umask) and given the earlier file's permission bits and
    // identity; where the system then shows it otherwise than the earlier
    // file, it is removed and the plate goes in place. The room for length
    // bytes is made sure of here: reserved where the filesystem can, else
    // (and for a file rewritten in place on a filesystem that copies on
    // write) checked, so that a full disk fails here with the earlier file
    // unchanged. Until commit() or rollback(), a file-size limit is an
    // ordinary write error, and every signal that would end the process
    // removes the private file's name, if it has one, before it does. An
    // append-only or immutable earlier file and a removed directory are
    // refused. Anything else that
    // name leads to (a FIFO, a device, a pipe through /dev/fd) is opened
    // through name for writing in place (a FIFO waits here for its reader).
    // Returns false, with error() set, when the file is refused or nothing
    // could be opened.
    bool create(const std::string& name, std::uint64_t length);

    // Whether the bytes go to a private temporary file: false for a file, a
    // FIFO or a device written in place.
    [[nodiscard]] bool replaces() const { return guard_.has_value() && !overwrite_; }

    // Appends bytes; false, with error() set, when they cannot all be written.
    // Where the system can, the bytes are sent on to the disk at once, and a
    // write waits until those written write_back_window bytes and more
    // before its end are on the disk: the plate's bytes that are only in
    // memory stay within that window and the write, and the run goes at the
    // disk's pace.
    bool write(const unsigned char* bytes, std::size_t count);
    static constexpr std::uint64_t write_back_window = std::uint64_t{8} << 20;

    // Cuts a file written in place to the bytes written, flushes it to the
    // disk and closes it, or flushes, closes and gives a private file the
    // name and then flushes its directory (os::publish), in one step with
    // the signals held: a signal that comes meanwhile waits for the outcome,
    // and after success is dropped, since the run is complete. Once it
    // returns true, the plate is on the disk and holds there after a power
    // cut. Returns false, with error() set, when a step fails; the caller
    // then rolls back.
    bool commit();

    // Closes the file and removes the private file, if there is one.
    // Nothing that was at the name before the run is touched, but for what
    // was written into a file in place.
    void rollback();

    // Why the last operation failed, in the system's words.
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    // The file's states, and the calls that move between them:
    //   none      -- create() --> private (private_ open, guard_ set, target_)
    //                         --> in place (in_place_ open, guard_ set;
    //                             overwrite_ for a regular file)
    //                         --> none, when refused or nothing opens
    //   private   -- write() ... commit() --> committed (the name holds the plate)
    //   in place  -- write() ... commit() --> committed (cut and closed)
    //   private, in place -- a failed write() or commit(), rollback() or
    //                        the destructor --> rolled back (nothing open,
    //                        no private name left)
    // start_replacement() may go from private back to none (rollback()),
    // when the new file cannot be the earlier one, and on to in place.

    // Sets error() from ec; returns false.
    bool failed(const std::error_code& ec);
    // Makes the private file beside target and guards its name.
    std::error_code create_private(const std::string& target);
    // Makes the private file, gives it the identity of the earlier file at
    // target, if there is one, and takes its room: kept when the system
    // shows it as that file, else nothing is open and the plate must go into
    // the earlier file. Fails when neither can be done, or there is no room.
    std::error_code start_replacement(const std::filesystem::path& target, bool earlier, std::uint64_t length,
                                      bool& kept);
    // Opens the earlier file in place and makes sure of room for length
    // bytes in it.
    std::error_code start_overwrite(const std::filesystem::path& target, std::uint64_t length);
    void fail(const std::error_code& ec);
    // The early write-back of the last count bytes written (write()).
    std::error_code write_back(std::size_t count);

    private_name naming_;
    os::handle in_place_ = os::no_handle;    // a file, FIFO or device written in place
    os::private_file private_;               // the file that replaces target_
    std::optional<os::signal_guard> guard_;  // while there is a private file or a file in place
    std::string target_;                     // the regular file the plate replaces
    std::string error_;
    bool overwrite_ = false;        // a regular file written in place
    std::uint64_t written_ = 0;     // bytes written so far
    std::uint64_t on_disk_ = 0;     // bytes waited for on the disk so far
    bool early_write_back_ = true;  // until the system shows it has none
};

}  // namespace vorlane
