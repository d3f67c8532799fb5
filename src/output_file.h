// The output file of a run. A plate replaces the file of its name in one
// step: it is written into a temporary file beside that file and renamed onto
// it only once every byte is written, so the name holds either the earlier
// file or the whole new plate, never a part. Anything at the name that is not
// a regular file (a FIFO, a device) is written in place, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorlane {

class output_file {
public:
    output_file() = default;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    // Rolls back a file that was created and not committed.
    ~output_file();

    // Prepares name for writing. A regular file or no file at name, or at
    // the end of a chain of symbolic links from it, gets a new temporary file
    // ".NAME.vorlane-XXXXXX" beside it, created exclusively with the earlier
    // file's permission bits (0666 less the umask for a new file). Until
    // commit() or rollback(), SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE
    // remove the temporary file and then end the process by the same signal,
    // and a file-size limit is an ordinary write error. Anything else at
    // name is opened for writing in place (a FIFO waits here for its
    // reader). Returns false, with error() set, when nothing could be opened.
    bool create(const std::string& name);

    // Whether the bytes go to a private temporary file: false for a FIFO or
    // a device written in place.
    [[nodiscard]] bool replaces() const { return !temporary_.empty(); }

    // Appends bytes; false, with error() set, when they cannot all be written.
    bool write(const unsigned char* bytes, std::size_t count);

    // Closes the file and, for a temporary file, renames it onto the name.
    // Returns false, with error() set, when either fails; the caller then
    // rolls back.
    bool commit();

    // Closes the file and removes the temporary file, if there is one.
    // Nothing that was at the name before the run is touched.
    void rollback();

    // Why the last operation failed, in the system's words.
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    std::intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE
    std::string target_;         // the regular file the plate replaces
    std::string temporary_;      // empty when writing in place
    std::string error_;
};

}  // namespace vorlane
