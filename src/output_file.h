// The output file of a run. A plate replaces the file of its name in one
// step: it is written into a temporary file beside that file, given the
// earlier file's owner, group, permission bits and extended attributes, and
// renamed onto it only once every byte is written, so the name holds either
// the earlier file or the whole new plate, never a part. Where a rename
// cannot keep what the earlier file is (output_plan.h), the plate is written
// into that file in place, after its whole length is reserved; anything at
// the name that is not a regular file (a FIFO, a device) is written in place
// too, in order. An earlier file this process may not write is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vorlane {

class output_file {
public:
    output_file() = default;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    // Rolls back a file that was created and not committed.
    ~output_file();

    // Prepares name for a plate of length bytes, settling before any byte
    // is written whether it is refused, replaced or written in place. No
    // file, or a regular file that a rename keeps, at name or at the end of a
    // chain of symbolic links from it, gets a new temporary file
    // ".NAME.vorlane-XXXXXX" beside it, created exclusively with the earlier
    // file's permission bits (0666 less the umask for a new file). Until
    // commit() or rollback(), SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE
    // remove the temporary file and then end the process by the same signal,
    // and a file-size limit is an ordinary write error. A regular file
    // written in place gets length bytes reserved first, so that a full disk
    // fails here with the file unchanged. Anything else at name is opened
    // for writing in place (a FIFO waits here for its reader). Returns false,
    // with error() set, when the file is refused or nothing could be opened.
    bool create(const std::string& name, std::uint64_t length);

    // Whether the bytes go to a private temporary file: false for a file, a
    // FIFO or a device written in place.
    [[nodiscard]] bool replaces() const { return !temporary_.empty(); }

    // Whether the bytes go into an earlier regular file in place, which a
    // failure leaves holding a part of the plate.
    [[nodiscard]] bool overwrites() const { return overwrite_; }

    // Appends bytes; false, with error() set, when they cannot all be written.
    bool write(const unsigned char* bytes, std::size_t count);

    // Cuts a file written in place to the bytes written, closes the file and,
    // for a temporary file, renames it onto the name.
    // Returns false, with error() set, when either fails; the caller then
    // rolls back.
    bool commit();

    // Closes the file and removes the temporary file, if there is one.
    // Nothing that was at the name before the run is touched, but for what
    // was written into a file in place.
    void rollback();

    // Why the last operation failed, in the system's words.
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    // Creates the temporary file and gives it the earlier file's identity;
    // false, with nothing open, when the plate must go into the earlier file
    // instead. ec is set when neither can be done.
    bool start_replacement(const std::filesystem::path& target, std::filesystem::perms keep, std::error_code& ec);
    // Opens the earlier file in place and reserves length bytes in it.
    std::error_code start_overwrite(const std::filesystem::path& target, std::uint64_t length);
    void fail(const std::error_code& ec);

    std::intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE
    std::string target_;         // the regular file the plate replaces
    std::string temporary_;      // empty when writing in place
    std::string error_;
    bool overwrite_ = false;      // a regular file written in place
    std::uint64_t written_ = 0;   // bytes written so far
};

}  // namespace vorlane
