// The output file of a run. A plate replaces the file of its name in one
// step: it is written into a private file beside that file and renamed onto
// it only once every byte is written, so the name holds either the earlier
// file or the whole new plate, never a part. On Linux the private file has
// no name until then, so however the run ends before, nothing is left;
// elsewhere its temporary name is removed by every signal that would end
// the run. Anything at the name that is not a regular file (a FIFO, a
// device) is written in place, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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

    // Prepares name for writing. Where name, followed, is a regular file or
    // nothing, the file a replacement lands on is found by following the
    // chain of symbolic links from name, and a private file is made beside
    // it with the earlier file's permission bits (0666 less the umask for a
    // new file). Until commit() or rollback(), a file-size limit is an
    // ordinary write error, and every signal that would end the process
    // removes the private file's name, if it has one, before it does.
    // Anything else that name leads to (a FIFO, a device, a pipe through
    // /dev/fd) is opened through name for writing in place (a FIFO waits
    // here for its reader). Returns false, with error() set, when nothing
    // could be opened.
    bool create(const std::string& name);

    // Whether the bytes go to a private temporary file: false for a FIFO or
    // a device written in place.
    [[nodiscard]] bool replaces() const { return guard_.has_value(); }

    // Appends bytes; false, with error() set, when they cannot all be written.
    bool write(const unsigned char* bytes, std::size_t count);

    // Closes the file and gives a private file the name, in one step with
    // the signals held: a signal that comes meanwhile waits for the outcome,
    // and after success is dropped, since the run is complete. Returns
    // false, with error() set, when a step fails; the caller then rolls back.
    bool commit();

    // Closes the file and removes the private file, if there is one.
    // Nothing that was at the name before the run is touched.
    void rollback();

    // Why the last operation failed, in the system's words.
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    bool create_private(const std::string& target, const std::optional<std::filesystem::perms>& keep);

    private_name naming_;
    os::handle in_place_ = os::no_handle;   // a FIFO or device written in place
    os::private_file private_;              // the file that replaces target_
    std::optional<os::signal_guard> guard_;  // while there is a private file
    std::string target_;                    // the regular file the plate replaces
    std::string error_;
};

}  // namespace vorlane
