// The standard descriptors on POSIX systems.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "standard_descriptors.h"

namespace vorlane::os {
namespace {

// Opens the null device on fd if it is closed, the lower ones being open;
// whether it was closed.
bool open_if_missing(int fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
        return false;
    }
    // The lowest free number: fd itself.
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
        ::close(null);  // cannot happen; nothing better to do
    }
    return true;
}

}  // namespace

missing_descriptors open_missing_standard_descriptors() {
    // In order: a braced list is evaluated from left to right.
    return {open_if_missing(STDIN_FILENO), open_if_missing(STDOUT_FILENO), open_if_missing(STDERR_FILENO)};
}

}  // namespace vorlane::os
