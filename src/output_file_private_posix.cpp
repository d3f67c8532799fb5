// The private file on POSIX systems: made without a name or at a fresh
// hidden name, the lock of a hidden name, the sweep of the hidden files that
// killed runs left, the hidden name given to a file without one, and the
// private file's end.
#include <climits>
#include <filesystem>
#include <string>

#include "hidden_name.h"
#include "output_file_os.h"
#include "output_file_paths.h"
#include "output_file_posix.h"

namespace vorlane::os {
namespace {

// What one attempt at a fresh name came to: made, the name taken, or
// failed otherwise (errno says why).
name_attempt attempted(bool made) {
    if (made) {
        return name_attempt::made;
    }
    return errno == EEXIST ? name_attempt::taken : name_attempt::failed;
}

// The error of the last of the attempts on_fresh_name made.
std::error_code name_error(name_attempt outcome) {
    if (outcome == name_attempt::made) {
        return {};
    }
    return outcome == name_attempt::taken ? std::make_error_code(std::errc::file_exists) : last_error();
}

// The naming.

// A new file without a name in target's directory, or -1 where the system
// or the filesystem has none, or where it could not be named later (no
// /proc): the caller then makes a named one, and reports its errors.
int open_unnamed(const std::filesystem::path& target) {
#ifdef O_TMPFILE
    const int fd = call<system_call::open_unnamed>(directory_of(target).c_str(),
                                                   O_TMPFILE | O_WRONLY | O_CLOEXEC, mode_t{0666});
    if (fd < 0) {
        return -1;  // EOPNOTSUPP, EISDIR (no O_TMPFILE), EINVAL; any other error recurs for the named file
    }
    struct stat entry {};
    if (call<system_call::lstat>(proc_path(fd).c_str(), &entry) != 0) {
        (void)call<system_call::close>(fd);
        return -1;
    }
    return fd;
#else
    (void)target;
    return -1;
#endif
}

// Links the file without a name to path: through AT_EMPTY_PATH, which
// needs a privilege before Linux 6.10, else through /proc, which does not.
int link_unnamed(int fd, const char* path) {
    if (call<system_call::link_empty_path>(fd, path) == 0) {
        return 0;
    }
    if (errno == EEXIST) {
        return -1;
    }
    return call<system_call::link_proc>(fd, path);
}

// The lock and the sweep.

// Whether path still names the file open whose status is open_file.
bool still_names(const std::filesystem::path& path, const struct stat& open_file) {
    struct stat named {};
    return call<system_call::lstat>(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

// Locks the new file fd at path through a descriptor of its own, lock (-1
// where the filesystem has no locks). Another run may have taken the file
// for stale in the moment before, and removed it: false then, and nothing
// is held. Only such a run can hold the lock meanwhile, for as long as it
// takes to look: the lock is waited for.
bool lock_named(int fd, const std::filesystem::path& path, int& lock) {
    lock = call<system_call::fcntl_dupfd>(fd);
    if (lock < 0) {
        return true;
    }
    const int result = retried([&] { return call<system_call::flock>(lock, LOCK_EX); });
    struct stat open_file {};
    if (result == 0 && call<system_call::fstat>(fd, &open_file) == 0 && still_names(path, open_file)) {
        return true;
    }
    (void)call<system_call::close>(lock);
    lock = -1;
    return result != 0;  // without a lock the file is the run's all the same
}

// Removes the hidden file at path if no process holds its lock: it was left
// by a run that was killed (SIGKILL, a power cut) before it could remove it.
// A file that cannot be opened or locked here is left: whose it is cannot be
// told.
void remove_if_stale(const std::filesystem::path& path) {
    const int fd = call<system_call::open_stale>(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                                 mode_t{0});
    if (fd < 0) {
        return;
    }
    struct stat file {};
    if (call<system_call::fstat>(fd, &file) == 0 && S_ISREG(file.st_mode) &&
        call<system_call::flock>(fd, LOCK_EX | LOCK_NB) == 0 && still_names(path, file)) {
        (void)call<system_call::unlink>(path.c_str());
    }
    (void)call<system_call::close>(fd);
}

// Removes the hidden files beside target that no process holds the lock
// of; own is this run's.
void sweep_stale(const std::filesystem::path& target, const std::string& own) {
    const std::filesystem::path own_name = std::filesystem::path(own).filename();
    std::error_code ec;
    for (std::filesystem::directory_iterator entry(directory_of(target), ec), end; !ec && entry != end;
         entry.increment(ec)) {
        const std::filesystem::path& path = entry->path();
        if (path.filename() != own_name && is_hidden_name(target, path.filename().string())) {
            remove_if_stale(path);
        }
    }
}

// A new file at a fresh hidden name beside target, created exclusively and
// locked where the filesystem can.
std::error_code make_named(const std::filesystem::path& target, int& fd, std::string& path, int& lock) {
    return name_error(on_fresh_name(target, [&](const std::filesystem::path& candidate) {
        // 0666: the umask takes off what it takes off any new file.
        fd = call<system_call::open_named>(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                           mode_t{0666});
        name_attempt outcome = attempted(fd >= 0);
        if (outcome == name_attempt::made && !lock_named(fd, candidate, lock)) {
            (void)call<system_call::close>(fd);
            fd = -1;
            outcome = name_attempt::taken;  // removed meanwhile: another name
        }
        if (outcome == name_attempt::made) {
            path = candidate.string();
        }
        return outcome;
    }));
}

}  // namespace

std::error_code make_private(const std::filesystem::path& target, private_file& file) {
    const std::filesystem::path dir = directory_of(target);
    // The hidden name, and the separator before it.
    if (dir.native().size() + 1 + hidden_name_length(target) > PATH_MAX) {
        return std::make_error_code(std::errc::filename_too_long);
    }
    // A removed directory takes a file without a name, but not its link.
    struct stat folder {};
    if (call<system_call::stat>(dir.c_str(), &folder) == 0 && folder.st_nlink == 0) {
        return std::make_error_code(std::errc::no_such_file_or_directory);
    }
    int fd = open_unnamed(target);
    std::string path;
    int lock = -1;
    if (fd < 0) {
        if (const std::error_code ec = make_named(target, fd, path, lock)) {
            return ec;
        }
    }
    file.file = fd;
    file.path = path;
    file.lock = lock;
    if (lock >= 0) {
        sweep_stale(target, path);
    }
    return {};
}

std::error_code link_to_fresh_name([[maybe_unused]] int fd,
                                   [[maybe_unused]] const std::filesystem::path& target,
                                   [[maybe_unused]] std::string& path) {
#ifdef O_TMPFILE
    return name_error(on_fresh_name(target, [&](const std::filesystem::path& candidate) {
        const name_attempt outcome = attempted(link_unnamed(fd, candidate.c_str()) == 0);
        if (outcome == name_attempt::made) {
            path = candidate.string();
        }
        return outcome;
    }));
#else
    return std::make_error_code(std::errc::function_not_supported);  // open_unnamed makes none here
#endif
}

void discard(private_file& file) {
    if (file.file != no_handle) {
        // Failing to close a file that is being thrown away changes nothing.
        (void)close(file.file);
        file.file = no_handle;
    }
    if (!file.path.empty()) {
        (void)call<system_call::unlink>(file.path.c_str());
        file.path.clear();
    }
    if (file.lock != no_handle) {
        (void)call<system_call::close>(static_cast<int>(file.lock));
        file.lock = no_handle;
    }
}

}  // namespace vorlane::os
