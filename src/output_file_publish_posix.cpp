// Publishing the private file on POSIX systems: its bytes and what it was
// given flushed, a name given to a file without one, the rename onto the
// name and the flush of the directory, in that order.
#include <string>

#include "hidden_name.h"
#include "output_file_os.h"
#include "output_file_posix.h"

namespace vorlane::os {

std::error_code publish(private_file& file, const std::string& target) {
    const int fd = static_cast<int>(file.file);
    // The bytes, and the owner, mode and attributes given to the file, reach
    // the disk before any name leads to them: a power cut then leaves the
    // earlier file or the whole plate at the name, as the earlier file was.
    if (const std::error_code ec = flush(file.file)) {
        discard(file);
        return ec;
    }
    if (file.path.empty()) {
        const hidden_kind kind = file.locked ? hidden_kind::locked : hidden_kind::unlocked;
        if (const std::error_code ec = link_to_fresh_name(fd, target, kind, file.path)) {
            discard(file);
            return ec;
        }
    }
    file.file = no_handle;
    std::error_code ec = close(fd);
    if (!ec && call<system_call::rename>(file.path.c_str(), target.c_str()) != 0) {
        ec = last_error();
    }
    if (ec) {
        discard(file);
        return ec;
    }
    file.path.clear();
    file.published = true;
    return flush_directory(target, static_cast<int>(file.keeper));
}

}  // namespace vorlane::os
