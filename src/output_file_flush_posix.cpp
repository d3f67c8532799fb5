// The way of a plate to the disk on POSIX systems: the flush of a file, the
// early write-back of the bytes written (Linux), and the flush of the
// directory that holds a name, or of its filesystem.
#include <filesystem>
#include <string>

#include "output_file_os.h"
#include "output_file_paths.h"
#include "output_file_posix.h"

namespace vorlane::os {
namespace {

// Whether fd is open on a file that the system cannot synchronise, whose
// flush fails with EINVAL or EROFS for that reason alone: a FIFO, a pipe, a
// socket or a character device (a terminal, /dev/null). Told by its type, as
// a regular file's flush may fail with the same errors for a real fault.
bool cannot_be_synchronised(int fd) {
    struct stat status {};
    return call<system_call::fstat>(fd, &status) == 0 &&
           (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) || S_ISCHR(status.st_mode));
}

// Flushes the whole filesystem that holds the file open at fd.
std::error_code flush_filesystem(int fd) {
    if (retried([&] { return call<system_call::syncfs>(fd); }) != 0) {
        return last_error();
    }
    return {};
}

// sync_file_range with flags over count bytes from offset: supported turns
// false where the file or the system has none.
std::error_code write_back_range([[maybe_unused]] handle file, [[maybe_unused]] std::uint64_t offset,
                                 [[maybe_unused]] std::uint64_t count, [[maybe_unused]] unsigned flags,
                                 bool& supported) {
#ifdef SYNC_FILE_RANGE_WRITE
    if (!supported || count == 0) {
        return {};
    }
    const int result = retried([&] {
        return call<system_call::sync_file_range>(static_cast<int>(file), static_cast<off_t>(offset),
                                                  static_cast<off_t>(count), flags);
    });
    if (result == 0) {
        return {};
    }
    // ESPIPE: a FIFO or a pipe; EINVAL, ENOSYS: none for this file or system.
    if (errno == ESPIPE || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        supported = false;
        return {};
    }
    return last_error();
#else
    supported = false;
    return {};
#endif
}

}  // namespace

std::error_code flush(handle file) {
    const int fd = static_cast<int>(file);
    if (retried([&] { return call<system_call::fsync>(fd); }) == 0) {
        return {};
    }
    const int error = errno;
    if ((error == EINVAL || error == EROFS) && cannot_be_synchronised(fd)) {
        return {};
    }
    return {error, std::generic_category()};
}

std::error_code start_write_back(handle file, std::uint64_t offset, std::uint64_t count, bool& supported) {
#ifdef SYNC_FILE_RANGE_WRITE
    return write_back_range(file, offset, count, SYNC_FILE_RANGE_WRITE, supported);
#else
    return write_back_range(file, offset, count, 0, supported);
#endif
}

std::error_code wait_write_back(handle file, std::uint64_t offset, std::uint64_t count, bool& supported) {
#ifdef SYNC_FILE_RANGE_WRITE
    return write_back_range(file, offset, count,
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER,
                            supported);
#else
    return write_back_range(file, offset, count, 0, supported);
#endif
}

// A directory this process may write and search but not read (mode 0300)
// cannot be opened: a file in it, open at keeper, then stands for it, and
// its whole filesystem is flushed.
std::error_code flush_directory(const std::string& path, int keeper) {
    const std::filesystem::path dir = directory_of(path);
    const int fd = retried([&] {
        return call<system_call::open_directory>(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, mode_t{0});
    });
    if (fd < 0) {
        return errno == EACCES && keeper >= 0 ? flush_filesystem(keeper) : last_error();
    }
    const int result = retried([&] { return call<system_call::fsync_directory>(fd); });
    const int saved = errno;
    (void)call<system_call::close>(fd);
    if (result != 0) {
        return {saved, std::generic_category()};
    }
    return {};
}

}  // namespace vorlane::os
