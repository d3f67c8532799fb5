// The room for a plate on POSIX systems: the holes of a file allotted ahead
// (fallocate) but on tmpfs, and where nothing is allotted, or a file
// rewritten in place goes to new blocks (copy on write: btrfs, ZFS,
// bcachefs, shared blocks), the free blocks the filesystem tells, counting
// those kept back for root.
#include <algorithm>
#include <cstdint>
#include <vector>
#ifdef __linux__
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#endif

#include "output_file_os.h"
#include "output_file_posix.h"

namespace vorlane::os {
namespace {

// fallocate, again when a signal breaks in.
int allot(int fd, off_t from, off_t count) {
#ifdef __linux__
    // FALLOC_FL_KEEP_SIZE: the blocks are allotted, the size and the bytes
    // stay as they were until the plate is written over them.
    return retried([&] { return call<system_call::fallocate>(fd, FALLOC_FL_KEEP_SIZE, from, count); });
#else
    (void)fd;
    (void)from;
    (void)count;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// Allots every hole of the file's first length bytes (beyond its end, all
// of it is one): -1 with errno where one cannot be allotted. Moves the
// file's offset.
int allot_holes(int fd, off_t length) {
    off_t at = 0;
    while (at < length) {
        off_t hole = call<system_call::lseek>(fd, at, SEEK_HOLE);
        off_t data = -1;
        if (hole < 0) {
            hole = at;  // past the end (ENXIO), or a filesystem that cannot tell
        } else if (hole < length) {
            data = call<system_call::lseek>(fd, hole, SEEK_DATA);
        }
        if (hole >= length) {
            break;
        }
        const off_t end = data < 0 ? length : std::min(data, length);
        if (allot(fd, hole, end - hole) != 0) {
            return -1;
        }
        at = end;
    }
    return 0;
}

#ifdef __linux__
// Whether fd's room is memory (tmpfs): allotting it there takes each page
// before the writes fill it, a pass of its own that cost the writes a
// tenth of their time (docs/performance.md), for no more room than the
// check of the free room makes sure of. False where it cannot tell.
bool room_is_memory(int fd) {
    std::uint32_t type = 0;
    return call<system_call::fstatfs>(fd, &type) == 0 && type == TMPFS_MAGIC;
}

// The magic numbers of filesystems that linux/magic.h may not have.
constexpr std::uint32_t zfs_magic = 0x2fc12fc1;
constexpr std::uint32_t bcachefs_magic = 0xca451a4e;

// Whether any of fd's blocks is shared with another file (a copy made with
// cp --reflink, a snapshot), as FIEMAP tells; false where it cannot tell.
bool shares_blocks(int fd) {
    constexpr std::uint32_t batch = 64;
    // struct fiemap ends in its extents.
    std::vector<std::uint64_t> buffer(
        (sizeof(fiemap) + batch * sizeof(fiemap_extent)) / sizeof(std::uint64_t) + 1);
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    std::uint64_t from = 0;
    for (;;) {
        std::fill(buffer.begin(), buffer.end(), 0);
        map->fm_start = from;
        map->fm_length = FIEMAP_MAX_OFFSET - from;
        map->fm_extent_count = batch;
        if (call<system_call::ioctl>(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) {
            return false;
        }
        const fiemap_extent* extents = map->fm_extents;
        const fiemap_extent* end = extents + map->fm_mapped_extents;
        if (std::any_of(extents, end,
                        [](const fiemap_extent& e) { return (e.fe_flags & FIEMAP_EXTENT_SHARED) != 0; })) {
            return true;
        }
        const fiemap_extent& last = end[-1];
        if ((last.fe_flags & FIEMAP_EXTENT_LAST) != 0) {
            return false;
        }
        from = last.fe_logical + last.fe_length;
    }
}
#endif

// Whether every block of fd rewritten in place goes to new room, on its
// filesystem of type (0 when unknown): on a filesystem that always copies on
// write (ZFS, bcachefs), on btrfs unless the file is marked not to (chattr
// +C), and for a file that shares blocks with another on any filesystem
// (XFS, btrfs).
bool copies_on_write([[maybe_unused]] int fd, [[maybe_unused]] std::uint32_t type) {
#ifdef __linux__
    if (type == zfs_magic || type == bcachefs_magic || shares_blocks(fd)) {
        return true;
    }
    int flags = 0;  // FS_IOC_GETFLAGS reads an int, whatever its definition says
    return type == BTRFS_SUPER_MAGIC &&
           (call<system_call::ioctl>(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_NOCOW_FL) == 0);
#else
    return false;
#endif
}

// Whether a filesystem of type keeps blocks back that root may take: the
// ext family does (5% by default); btrfs, XFS and the others keep none that
// root could write into, whatever f_bfree says.
bool keeps_blocks_for_root([[maybe_unused]] std::uint32_t type) {
#ifdef __linux__
    return type == EXT4_SUPER_MAGIC;  // ext2 and ext3 too
#else
    return false;
#endif
}

// The blocks of fd's filesystem that this process may write into: system
// tells them, and root may take those kept back for it, where some are.
std::uint64_t free_blocks(const struct statvfs& system, std::uint32_t type) {
    return ::geteuid() == 0 && keeps_blocks_for_root(type) ? system.f_bfree : system.f_bavail;
}

}  // namespace

std::error_code reserve(handle file, std::uint64_t length, bool in_place, bool& reserved) {
    const int fd = static_cast<int>(file);
#ifdef __linux__
    if (!in_place && room_is_memory(fd)) {
        reserved = false;
        return {};  // the free room is checked instead
    }
#else
    static_cast<void>(in_place);
#endif
    const int result = allot_holes(fd, static_cast<off_t>(length));
    const int saved = errno;
    // The holes were looked for through the file's offset: the writes start
    // at the start.
    if (call<system_call::lseek_start>(fd, off_t{0}, SEEK_SET) != 0) {
        return last_error();
    }
    reserved = result == 0;
    if (!reserved && (saved == ENOSPC || saved == EDQUOT)) {
        return {saved, std::generic_category()};
    }
    return {};  // EOPNOTSUPP (FUSE), or a limit the writes meet as well
}

std::error_code check_room(handle file, std::uint64_t length, bool reserved, bool in_place) {
    const int fd = static_cast<int>(file);
    // The filesystem's type, where it counts: 0 when unknown.
    std::uint32_t type = 0;
    if ((in_place || !reserved) && call<system_call::fstatfs>(fd, &type) != 0) {
        type = 0;
    }
    const bool rewritten_elsewhere = in_place && copies_on_write(fd, type);
    if (reserved && !rewritten_elsewhere) {
        return {};
    }
    struct statvfs system {};
    struct stat status {};
    // A filesystem of no blocks does not tell its size (FAT32 through FUSE).
    if (call<system_call::fstatvfs>(fd, &system) != 0 || call<system_call::fstat>(fd, &status) != 0 ||
        system.f_frsize == 0 || system.f_blocks == 0) {
        return {};  // nothing is known: the writes tell
    }
    // Written in place into the blocks it has, a file needs room only for
    // the rest; copied on write, for all of it.
    const std::uint64_t allotted =
        rewritten_elsewhere ? 0 : static_cast<std::uint64_t>(status.st_blocks) * 512;
    const std::uint64_t needed = length - std::min(length, allotted);
    if (free_blocks(system, type) < (needed + system.f_frsize - 1) / system.f_frsize) {
        return std::make_error_code(std::errc::no_space_on_device);
    }
    return {};
}

}  // namespace vorlane::os
