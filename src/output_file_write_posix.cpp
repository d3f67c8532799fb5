// The bytes of a plate on POSIX systems: a file, FIFO or device opened in
// place, the writes, the cut of a file written in place, and the close.
#include <csignal>  // with pthread_sigmask on POSIX systems
#include <string>

#include "output_file_os.h"
#include "output_file_posix.h"

namespace vorlane::os {
namespace {

// A write into a FIFO whose reader has gone fails with EPIPE, and is a write
// error like any other: the SIGPIPE it raises, which would end the process,
// is held back for the write and taken afterwards (it comes with a short
// write that reports success too). A SIGPIPE that this write did not make
// (kill -PIPE) is left to end the run. The console's SIGPIPE is untouched,
// and so is the private file's, which never makes one.
ssize_t write_without_sigpipe(int fd, const unsigned char* bytes, std::size_t count) {
    sigset_t pipe_set;
    sigset_t previous;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
    const ssize_t written = call<system_call::write>(fd, bytes, count);
    const int saved = errno;
    const bool made_one = written < 0 ? saved == EPIPE : static_cast<std::size_t>(written) < count;
    sigset_t pending;
    if (made_one && sigismember(&previous, SIGPIPE) == 0 && sigpending(&pending) == 0 &&
        sigismember(&pending, SIGPIPE) == 1) {
        int taken = 0;
        sigwait(&pipe_set, &taken);  // returns at once: the signal is there
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return written;
}

// Writes all count bytes with write_once, or fails.
template <typename Write>
std::error_code write_with(Write write_once, int fd, const unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t written = write_once(fd, bytes, count);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return {};
}

}  // namespace

std::error_code open_in_place(const std::string& name, handle& file) {
    const int fd = retried(
        [&] { return call<system_call::open_in_place>(name.c_str(), O_WRONLY | O_CLOEXEC, mode_t{0}); });
    if (fd < 0) {
        return last_error();
    }
    file = fd;
    return {};
}

std::error_code write_all(handle file, const unsigned char* bytes, std::size_t count) {
    const auto write_once = [](int fd, const unsigned char* from, std::size_t size) {
        return call<system_call::write>(fd, from, size);
    };
    return write_with(write_once, static_cast<int>(file), bytes, count);
}

std::error_code write_in_place(handle file, const unsigned char* bytes, std::size_t count) {
    return write_with(write_without_sigpipe, static_cast<int>(file), bytes, count);
}

std::error_code cut(handle file, std::uint64_t length) {
    if (call<system_call::ftruncate>(static_cast<int>(file), static_cast<off_t>(length)) != 0) {
        return last_error();
    }
    return {};
}

std::error_code close(handle file) {
    if (call<system_call::close>(static_cast<int>(file)) != 0 && errno != EINTR) {
        return last_error();
    }
    return {};
}

}  // namespace vorlane::os
