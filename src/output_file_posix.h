// What the output file's POSIX units share (output_file_*_posix.cpp): the
// table of the system calls they make, through which the fault seam
// (output_file_faults.h) reaches each of them, and the few steps one unit
// takes for another.
//
// Every call of these units that changes something, and every query whose
// failure changes what a run does, is made through its entry below. Left
// direct, each for its reason:
// - geteuid, which cannot fail;
// - pthread_sigmask, sigpending and sigwait around a write in place (the
//   SIGPIPE it may raise): they fail only for an argument out of range, and
//   touch no file;
// - std::random_device for a hidden name's letters (hidden_name.cpp), which
//   touches no file of the run's, and whose failure (no descriptor left for
//   /dev/urandom) gives way to a generator of its own;
// - std::filesystem's listing of the directory in the sweep of stale hidden
//   files: a listing that fails leaves them to a later run, as a hidden file
//   that cannot be opened does, and a directory the user may not read makes
//   it fail for real;
// - std::filesystem's looks at the name in output_file.cpp (what it leads
//   to, its chain of links), the same on every system: their failure refuses
//   the run before anything is opened, and real faults give it (a loop of
//   links, a directory that cannot be searched).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "hidden_name.h"
#include "output_file_faults.h"

namespace vorlane::os {

inline std::error_code last_error() { return {errno, std::generic_category()}; }

// Makes attempt again while it fails because a signal broke in (EINTR);
// returns its last result.
template <typename Attempt>
auto retried(Attempt attempt) {
    auto result = attempt();
    while (result == -1 && errno == EINTR) {
        result = attempt();
    }
    return result;
}

// The path through which the system names the file open at fd.
inline std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// One look at a file (statx, or stat where the system has none): its stat
// fields; whether it may be neither written from its start nor replaced
// (append-only or immutable); whether it is mounted at its name, where the
// system tells (Linux 5.8).
struct file_look {
    struct stat basic {};
    bool append_or_immutable = false;
    bool mount_root_known = false;
    bool mount_root = false;
};

// The system's calls as the entries make them, one function each, with the
// system's own arguments but for what every call of the units passes alike
// (output_file_calls_posix.cpp).
namespace sys {

int open_path(const char* path, int flags, mode_t mode);
int duplicate(int fd);  // F_DUPFD_CLOEXEC
int lock_file(int fd, int operation);
int unlink_path(const char* path);
int rename_path(const char* from, const char* to);
int link_empty_path(int fd, const char* path);
int link_proc(int fd, const char* path);
int look_at(const char* path, file_look* look);
int stat_path(const char* path, struct stat* status);
int lstat_path(const char* path, struct stat* status);
int fstat_file(int fd, struct stat* status);
int may_access(const char* path, int mode);  // for this process (AT_EACCESS)
int file_size_limit(struct rlimit* limit);
int change_owner(int fd, uid_t owner, gid_t group);
int change_mode(int fd, mode_t mode);
ssize_t list_attributes(const char* path, char* list, std::size_t size);
ssize_t read_attribute(const char* path, const char* name, void* value, std::size_t size);
ssize_t list_own_attributes(int fd, char* list, std::size_t size);
ssize_t read_own_attribute(int fd, const char* name, void* value, std::size_t size);
int set_attribute(int fd, const char* name, const void* value, std::size_t size, int flags);
int remove_attribute(int fd, const char* name);
off_t seek(int fd, off_t offset, int whence);
int allot_range(int fd, int mode, off_t from, off_t count);
int filesystem_of(int fd, struct statvfs* system);
int filesystem_type(int fd, std::uint32_t* type);  // fstatfs's f_type
int control(int fd, unsigned long request, void* argument);
ssize_t write_file(int fd, const void* bytes, std::size_t count);
int truncate_file(int fd, off_t length);
int close_file(int fd);
int sync_file(int fd);
int sync_range(int fd, off_t from, off_t count, unsigned flags);
int sync_directory(int fd);
int sync_filesystem(int fd);

}  // namespace sys

// The seam's side (output_file_calls_posix.cpp): whether the calls are
// recorded, the record of one, and the error the seam makes call fail with
// now, 0 for none.
bool recording_calls();
void record_call(made_call made);
int armed_error(system_call call);

// What the record keeps of the argument a call is made on: a path, or the
// file a descriptor is open on; nothing of any other.
std::string subject(const char* path);
std::string subject(int fd);
template <typename Other>
std::string subject(Other /*argument*/) {
    return {};
}

// The record of call, made on first with the rest of its arguments.
template <typename First, typename... Rest>
made_call record_of(system_call call, First first, Rest... rest) {
    made_call record{call, subject(first), {}};
    [[maybe_unused]] const auto add = [&record](auto argument) {
        if constexpr (std::is_integral_v<decltype(argument)>) {
            record.numbers.push_back(static_cast<long long>(argument));
        }
    };
    (add(rest), ...);
    return record;
}

// One entry of the table of system calls: the call Real makes, which the
// units make straight through it. While the seam is on for it (a fault
// armed, or the calls recorded), the entry points to through_seam instead,
// which records the call and fails it once when it is armed.
template <system_call Call, auto Real>
class entry;

template <system_call Call, typename R, typename... A, R (*Real)(A...)>
class entry<Call, Real> {
public:
    static constexpr system_call call = Call;
    R operator()(A... args) const { return current_.load(std::memory_order_relaxed)(args...); }
    void seam(bool on) { current_.store(on ? &through_seam : Real); }

private:
    static R through_seam(A... args) {
        if (recording_calls()) {
            record_call(record_of(Call, args...));
        }
        const int error = armed_error(Call);
        if (error == 0) {
            return Real(args...);
        }
        if constexpr (Call == system_call::close) {
            (void)Real(args...);  // as the systems close a descriptor whose close fails
        }
        errno = error;
        return R{-1};
    }
    std::atomic<R (*)(A...)> current_{Real};
};

// The table, one entry for each system_call in its order.
// clang-format off
using call_table = std::tuple<
    entry<system_call::open_unnamed, &sys::open_path>,
    entry<system_call::open_named, &sys::open_path>,
    entry<system_call::fcntl_dupfd, &sys::duplicate>,
    entry<system_call::flock, &sys::lock_file>,
    entry<system_call::open_stale, &sys::open_path>,
    entry<system_call::unlink, &sys::unlink_path>,
    entry<system_call::link_empty_path, &sys::link_empty_path>,
    entry<system_call::link_proc, &sys::link_proc>,
    entry<system_call::rename, &sys::rename_path>,
    entry<system_call::statx, &sys::look_at>,
    entry<system_call::stat, &sys::stat_path>,
    entry<system_call::lstat, &sys::lstat_path>,
    entry<system_call::fstat, &sys::fstat_file>,
    entry<system_call::faccessat, &sys::may_access>,
    entry<system_call::getrlimit, &sys::file_size_limit>,
    entry<system_call::fchown, &sys::change_owner>,
    entry<system_call::fchmod, &sys::change_mode>,
    entry<system_call::listxattr, &sys::list_attributes>,
    entry<system_call::getxattr, &sys::read_attribute>,
    entry<system_call::flistxattr, &sys::list_own_attributes>,
    entry<system_call::fgetxattr, &sys::read_own_attribute>,
    entry<system_call::fsetxattr, &sys::set_attribute>,
    entry<system_call::fremovexattr, &sys::remove_attribute>,
    entry<system_call::lseek, &sys::seek>,
    entry<system_call::lseek_start, &sys::seek>,
    entry<system_call::fallocate, &sys::allot_range>,
    entry<system_call::fstatvfs, &sys::filesystem_of>,
    entry<system_call::fstatfs, &sys::filesystem_type>,
    entry<system_call::ioctl, &sys::control>,
    entry<system_call::open_in_place, &sys::open_path>,
    entry<system_call::write, &sys::write_file>,
    entry<system_call::ftruncate, &sys::truncate_file>,
    entry<system_call::close, &sys::close_file>,
    entry<system_call::fsync, &sys::sync_file>,
    entry<system_call::sync_file_range, &sys::sync_range>,
    entry<system_call::open_directory, &sys::open_path>,
    entry<system_call::fsync_directory, &sys::sync_directory>,
    entry<system_call::syncfs, &sys::sync_filesystem>>;
// clang-format on
inline call_table table;

inline constexpr std::size_t system_call_count = static_cast<std::size_t>(system_call::syncfs) + 1;

template <std::size_t... at>
constexpr bool in_order(std::index_sequence<at...> /*entries*/) {
    return ((std::tuple_element_t<at, call_table>::call == static_cast<system_call>(at)) && ...);
}
static_assert(std::tuple_size_v<call_table> == system_call_count &&
                  in_order(std::make_index_sequence<std::tuple_size_v<call_table>>{}),
              "one entry for each system_call, in its order");

// Makes the system call Call through its entry.
template <system_call Call, typename... A>
auto call(A... args) {
    return std::get<static_cast<std::size_t>(Call)>(table)(args...);
}

// The steps one unit takes for another.

// Gives the file without a name open at fd a fresh hidden name of kind
// beside target, set in path (output_file_private_posix.cpp).
std::error_code link_to_fresh_name(int fd, const std::filesystem::path& target, hidden_kind kind,
                                   std::string& path);

// Flushes the directory that holds path's name, or where it cannot be
// opened, the filesystem of the file open at keeper in it (-1 for none)
// (output_file_flush_posix.cpp).
std::error_code flush_directory(const std::string& path, int keeper);

}  // namespace vorlane::os
