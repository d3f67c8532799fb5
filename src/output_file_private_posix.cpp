// The private file on POSIX systems: made without a name or at a fresh
// hidden name and locked at once, the sweep of the hidden files that killed
// runs left, the hidden name given at the end to a file without one, and
// the private file's end.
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

// The lock.

// What locking a file just made came to: locked; taken, where another
// process holds the lock (a run's sweep that found the file at its hidden
// name before it was locked, and removes it); or none, where the filesystem
// has no locks (ENOLCK) or refuses them otherwise.
enum class lock_outcome { locked, taken, none };

// Locks the file open at fd without waiting, so that no run held up
// elsewhere can hold this one up with the signals held.
lock_outcome lock_new(int fd) {
    if (retried([&] { return call<system_call::flock>(fd, LOCK_EX | LOCK_NB); }) == 0) {
        return lock_outcome::locked;
    }
    return errno == EWOULDBLOCK ? lock_outcome::taken : lock_outcome::none;
}

bool same_file(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Whether path still names the file open whose status is open_file.
bool still_names(const std::filesystem::path& path, const struct stat& open_file) {
    struct stat named {};
    return call<system_call::lstat>(path.c_str(), &named) == 0 && same_file(named, open_file);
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

// Gives up the file just made at fd and at path, its own, with errno error.
name_attempt give_up(int fd, const std::filesystem::path& path, int error) {
    (void)call<system_call::unlink>(path.c_str());
    (void)call<system_call::close>(fd);
    errno = error;
    return name_attempt::failed;
}

// One attempt at a new file of kind at the hidden name candidate, created
// exclusively, with its status in made. A file of the locked kind is locked
// at once: where another run's sweep took it for left over in the moment
// before (it holds the lock, or has removed the name), the name is the
// sweep's and another is tried; where the filesystem has no locks, the file
// is removed again and the attempt fails with ENOLCK.
name_attempt make_at(const std::filesystem::path& candidate, hidden_kind kind, int& fd, struct stat& made) {
    // 0666: the umask takes off what it takes off any new file.
    fd = call<system_call::open_named>(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                       mode_t{0666});
    if (fd < 0) {
        return attempted(false);
    }
    const bool locking = kind == hidden_kind::locked;
    const lock_outcome lock = locking ? lock_new(fd) : lock_outcome::none;
    if (lock == lock_outcome::taken) {
        (void)call<system_call::close>(fd);  // the sweep removes it
        return name_attempt::taken;
    }
    if (locking && lock == lock_outcome::none) {
        return give_up(fd, candidate, ENOLCK);
    }
    if (call<system_call::fstat>(fd, &made) != 0) {
        return give_up(fd, candidate, errno);
    }
    if (locking && !still_names(candidate, made)) {
        (void)call<system_call::close>(fd);  // removed by a sweep before it was locked
        return name_attempt::taken;
    }
    return name_attempt::made;
}

// A new file at a fresh hidden name of kind beside target, into made.
std::error_code make_named_of(const std::filesystem::path& target, hidden_kind kind, private_file& made) {
    int fd = -1;
    struct stat status {};
    const std::error_code ec =
        name_error(on_fresh_name(target, kind, [&](const std::filesystem::path& candidate) {
            const name_attempt outcome = make_at(candidate, kind, fd, status);
            if (outcome == name_attempt::made) {
                made.path = candidate.string();
            }
            return outcome;
        }));
    if (!ec) {
        made.file = fd;
        made.locked = kind == hidden_kind::locked;
        made.owner = status.st_uid;
    }
    return ec;
}

// A new file at a fresh hidden name beside target, into made: of the locked
// kind, locked, where the filesystem has locks, else of the unlocked kind.
std::error_code make_named(const std::filesystem::path& target, private_file& made) {
    const std::error_code ec = make_named_of(target, hidden_kind::locked, made);
    return ec == std::errc::no_lock_available ? make_named_of(target, hidden_kind::unlocked, made) : ec;
}

// The sweep.

// Removes the hidden file at path if a run of owner's left it: a regular
// file of a single link and that owner, whose lock no process holds. A file
// that cannot be looked at, opened or locked here is left: whose it is
// cannot be told.
void remove_if_left(const std::filesystem::path& path, uid_t owner) {
    struct stat named {};
    if (call<system_call::lstat>(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
        named.st_nlink != 1 || named.st_uid != owner) {
        return;
    }
    const int fd = call<system_call::open_stale>(
        path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode_t{0});
    if (fd < 0) {
        return;
    }
    struct stat opened {};
    if (call<system_call::fstat>(fd, &opened) == 0 && same_file(opened, named) &&
        call<system_call::flock>(fd, LOCK_EX | LOCK_NB) == 0 && still_names(path, opened)) {
        (void)call<system_call::unlink>(path.c_str());
    }
    (void)call<system_call::close>(fd);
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
    private_file made;
    made.file = open_unnamed(target);
    if (made.file != no_handle) {
        // Nobody else can have opened a file without a name: a lock refused
        // is the filesystem's. Filesystems that make such files keep owners.
        made.locked = lock_new(static_cast<int>(made.file)) == lock_outcome::locked;
        made.owner = ::geteuid();
    } else if (const std::error_code ec = make_named(target, made)) {
        return ec;
    }
    made.keeper = call<system_call::fcntl_dupfd>(static_cast<int>(made.file));
    if (made.keeper < 0) {
        const std::error_code ec = last_error();
        made.keeper = no_handle;
        discard(made);
        return ec;
    }
    file = made;
    return {};
}

void sweep_left_files(const std::filesystem::path& target, const private_file& file) {
    if (!file.locked) {
        return;  // none of the files beside it could be locked either
    }
    const std::string own = std::filesystem::path(file.path).filename().string();
    std::error_code ec;
    for (std::filesystem::directory_iterator entry(directory_of(target), ec), end; !ec && entry != end;
         entry.increment(ec)) {
        const std::string name = entry->path().filename().string();
        if (name != own && is_hidden_name(target, hidden_kind::locked, name)) {
            remove_if_left(entry->path(), file.owner);
        }
    }
}

std::error_code link_to_fresh_name([[maybe_unused]] int fd,
                                   [[maybe_unused]] const std::filesystem::path& target,
                                   [[maybe_unused]] hidden_kind kind, [[maybe_unused]] std::string& path) {
#ifdef O_TMPFILE
    return name_error(on_fresh_name(target, kind, [&](const std::filesystem::path& candidate) {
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
    if (file.keeper != no_handle) {
        (void)call<system_call::close>(static_cast<int>(file.keeper));
        file.keeper = no_handle;
    }
    file.locked = false;
}

}  // namespace vorlane::os
