// The standard descriptors on POSIX systems.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "standard_descriptors.h"

namespace vorlane::os {

void open_missing_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free number: fd itself, the lower ones being open.
            const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != fd) {
                ::close(null);  // cannot happen; nothing better to do
            }
        }
    }
}

}  // namespace vorlane::os
