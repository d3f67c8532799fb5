// lazy_disk_fuse BACKING MOUNTPOINT [FUSE options]: a disk that loses what
// was not flushed, for the power-cut tests. A FUSE filesystem over the
// directory BACKING in which every operation on names and attributes
// (create, link, rename, unlink, modes, owners, times, extended attributes,
// fallocate, truncate, statfs) goes straight to BACKING, while the bytes
// written into a file, and the size they make, stay in this process's
// memory until that file is flushed (fsync or fdatasync): then they are
// written into the backing file, and that file is synced. Closing a file
// flushes nothing, as a page cache would not.
//
// A power cut is this process killed (SIGKILL) and the mount detached:
// BACKING then holds what the disk would. Reads through the mount see the
// written bytes, as a page cache would show them.
//
// Runs single-threaded (-s); the tests start it in the foreground (-f).
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Bytes written at an offset and not yet flushed.
struct extent {
    off_t at;
    std::string bytes;
};

// A file's unflushed writes, in the order they were made, and its size as
// they make it.
struct unflushed {
    off_t size = 0;
    std::vector<extent> writes;
};

std::string backing;                 // the backing directory, absolute
std::map<ino_t, unflushed> waiting;  // by the backing file's inode

// The error of the call that failed, as FUSE takes it.
int failed() { return -errno; }

std::string real(const char* path) { return backing + path; }

int fd_of(const fuse_file_info* fi) { return static_cast<int>(fi->fh); }

// The file's size as the program sees it: the unflushed writes' if any.
void show_size(struct stat& st) {
    const auto found = waiting.find(st.st_ino);
    if (found != waiting.end() && S_ISREG(st.st_mode)) {
        st.st_size = found->second.size;
    }
}

// A size set straight on the backing file (truncate, O_TRUNC) cuts the
// unflushed writes past it.
void sized(ino_t ino, off_t size) {
    const auto found = waiting.find(ino);
    if (found == waiting.end()) {
        return;
    }
    std::vector<extent>& writes = found->second.writes;
    std::erase_if(writes, [&](const extent& e) { return e.at >= size; });
    for (extent& e : writes) {
        if (e.at + static_cast<off_t>(e.bytes.size()) > size) {
            e.bytes.resize(static_cast<std::size_t>(size - e.at));
        }
    }
    found->second.size = size;
}

int lazy_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    const int result = fi != nullptr ? ::fstat(fd_of(fi), st) : ::lstat(real(path).c_str(), st);
    if (result != 0) {
        return failed();
    }
    show_size(*st);
    return 0;
}

int lazy_readlink(const char* path, char* out, size_t size) {
    const ssize_t n = ::readlink(real(path).c_str(), out, size - 1);
    if (n < 0) {
        return failed();
    }
    out[n] = '\0';
    return 0;
}

int lazy_mkdir(const char* path, mode_t mode) {
    return ::mkdir(real(path).c_str(), mode) == 0 ? 0 : failed();
}

int lazy_rmdir(const char* path) { return ::rmdir(real(path).c_str()) == 0 ? 0 : failed(); }

int lazy_symlink(const char* to, const char* path) {
    return ::symlink(to, real(path).c_str()) == 0 ? 0 : failed();
}

int lazy_unlink(const char* path) {
    struct stat st {};
    const bool known = ::lstat(real(path).c_str(), &st) == 0;
    if (::unlink(real(path).c_str()) != 0) {
        return failed();
    }
    if (known && st.st_nlink == 1) {
        waiting.erase(st.st_ino);
    }
    return 0;
}

int lazy_rename(const char* from, const char* to, unsigned int flags) {
    return ::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags) == 0 ? 0 : failed();
}

int lazy_link(const char* from, const char* to) {
    return ::link(real(from).c_str(), real(to).c_str()) == 0 ? 0 : failed();
}

int lazy_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    const int result = fi != nullptr ? ::fchmod(fd_of(fi), mode) : ::chmod(real(path).c_str(), mode);
    return result == 0 ? 0 : failed();
}

int lazy_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    const int result = fi != nullptr ? ::fchown(fd_of(fi), uid, gid) : ::lchown(real(path).c_str(), uid, gid);
    return result == 0 ? 0 : failed();
}

int lazy_truncate(const char* path, off_t size, fuse_file_info* fi) {
    const int result = fi != nullptr ? ::ftruncate(fd_of(fi), size) : ::truncate(real(path).c_str(), size);
    if (result != 0) {
        return failed();
    }
    struct stat st {};
    if (fi != nullptr ? ::fstat(fd_of(fi), &st) == 0 : ::stat(real(path).c_str(), &st) == 0) {
        sized(st.st_ino, size);
    }
    return 0;
}

int lazy_utimens(const char* path, const struct timespec times[2], fuse_file_info* fi) {
    const int result = fi != nullptr ? ::futimens(fd_of(fi), times)
                                     : ::utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW);
    return result == 0 ? 0 : failed();
}

// Opens the backing file; a file made new, or emptied, has nothing waiting.
int opened(int fd, fuse_file_info* fi, bool fresh) {
    if (fd < 0) {
        return failed();
    }
    struct stat st {};
    if (fresh && ::fstat(fd, &st) == 0) {
        waiting.erase(st.st_ino);
    }
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

// The backing file is opened for reading too: the flush writes through it.
int backing_flags(int flags) { return (flags & ~(O_ACCMODE | O_APPEND)) | O_RDWR; }

int lazy_open(const char* path, fuse_file_info* fi) {
    return opened(::open(real(path).c_str(), backing_flags(fi->flags)), fi, (fi->flags & O_TRUNC) != 0);
}

int lazy_create(const char* path, mode_t mode, fuse_file_info* fi) {
    return opened(::open(real(path).c_str(), backing_flags(fi->flags) | O_CREAT, mode), fi, true);
}

int lazy_read(const char* /*unused*/, char* out, size_t size, off_t at, fuse_file_info* fi) {
    struct stat st {};
    if (::fstat(fd_of(fi), &st) != 0) {
        return failed();
    }
    const auto found = waiting.find(st.st_ino);
    const off_t end = found != waiting.end() ? found->second.size : st.st_size;
    if (at >= end) {
        return 0;
    }
    const auto count = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(size), end - at));
    const ssize_t got = ::pread(fd_of(fi), out, count, at);
    if (got < 0) {
        return failed();
    }
    std::memset(out + got, 0, count - static_cast<size_t>(got));
    if (found != waiting.end()) {
        for (const extent& e : found->second.writes) {
            const off_t from = std::max(at, e.at);
            const off_t to =
                std::min(at + static_cast<off_t>(count), e.at + static_cast<off_t>(e.bytes.size()));
            if (from < to) {
                std::memcpy(out + (from - at), e.bytes.data() + (from - e.at),
                            static_cast<size_t>(to - from));
            }
        }
    }
    return static_cast<int>(count);
}

int lazy_write(const char* /*unused*/, const char* bytes, size_t size, off_t at, fuse_file_info* fi) {
    struct stat st {};
    if (::fstat(fd_of(fi), &st) != 0) {
        return failed();
    }
    const auto [found, added] = waiting.try_emplace(st.st_ino);
    unflushed& file = found->second;
    if (added) {
        file.size = st.st_size;
    }
    file.writes.push_back({at, std::string(bytes, size)});
    file.size = std::max(file.size, at + static_cast<off_t>(size));
    return static_cast<int>(size);
}

int lazy_statfs(const char* path, struct statvfs* out) {
    return ::statvfs(real(path).c_str(), out) == 0 ? 0 : failed();
}

int lazy_release(const char* /*unused*/, fuse_file_info* fi) {
    ::close(fd_of(fi));  // the writes still wait
    return 0;
}

// What a flush does: the waiting writes into the backing file, then synced.
int lazy_fsync(const char* /*unused*/, int data_only, fuse_file_info* fi) {
    const int fd = fd_of(fi);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return failed();
    }
    const auto found = waiting.find(st.st_ino);
    if (found != waiting.end()) {
        for (const extent& e : found->second.writes) {
            if (::pwrite(fd, e.bytes.data(), e.bytes.size(), e.at) != static_cast<ssize_t>(e.bytes.size())) {
                return errno != 0 ? failed() : -EIO;
            }
        }
        waiting.erase(found);
    }
    return (data_only != 0 ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : failed();
}

int lazy_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
    return ::lsetxattr(real(path).c_str(), name, value, size, flags) == 0 ? 0 : failed();
}

int lazy_getxattr(const char* path, const char* name, char* value, size_t size) {
    const ssize_t n = ::lgetxattr(real(path).c_str(), name, value, size);
    return n < 0 ? failed() : static_cast<int>(n);
}

int lazy_listxattr(const char* path, char* names, size_t size) {
    const ssize_t n = ::llistxattr(real(path).c_str(), names, size);
    return n < 0 ? failed() : static_cast<int>(n);
}

int lazy_removexattr(const char* path, const char* name) {
    return ::lremovexattr(real(path).c_str(), name) == 0 ? 0 : failed();
}

// The directories read and synced, through the handle opendir gives: FUSE
// names no path then (nullpath_ok).
// NOLINTNEXTLINE(performance-no-int-to-ptr): FUSE keeps a directory's handle as an integer
DIR* dir_of(const fuse_file_info* fi) { return reinterpret_cast<DIR*>(fi->fh); }

int lazy_opendir(const char* path, fuse_file_info* fi) {
    DIR* dir = ::opendir(real(path).c_str());
    if (dir == nullptr) {
        return failed();
    }
    fi->fh = reinterpret_cast<uint64_t>(dir);
    return 0;
}

int lazy_readdir(const char* /*unused*/, void* out, fuse_fill_dir_t fill, off_t /*unused*/,
                 fuse_file_info* fi, fuse_readdir_flags /*unused*/) {
    DIR* dir = dir_of(fi);
    ::rewinddir(dir);
    // cppcheck-suppress readdirCalled ; one stream per directory: readdir is safe there
    while (const dirent* entry = ::readdir(dir)) {
        fill(out, entry->d_name, nullptr, 0, fuse_fill_dir_flags{});
    }
    return 0;
}

int lazy_releasedir(const char* /*unused*/, fuse_file_info* fi) {
    ::closedir(dir_of(fi));
    return 0;
}

// A directory's entries are on the backing directory already: synced there.
int lazy_fsyncdir(const char* /*unused*/, int /*unused*/, fuse_file_info* fi) {
    return ::fsync(::dirfd(dir_of(fi))) == 0 ? 0 : failed();
}

int lazy_fallocate(const char* /*unused*/, int mode, off_t at, off_t length, fuse_file_info* fi) {
    if (::fallocate(fd_of(fi), mode, at, length) != 0) {
        return failed();
    }
    struct stat st {};
    const auto found = ::fstat(fd_of(fi), &st) == 0 ? waiting.find(st.st_ino) : waiting.end();
    if (found != waiting.end() && (mode & FALLOC_FL_KEEP_SIZE) == 0) {
        found->second.size = std::max(found->second.size, at + length);
    }
    return 0;
}

void* lazy_init(fuse_conn_info* /*unused*/, fuse_config* config) {
    config->use_ino = 1;       // the backing files' inodes: hard links share one
    config->hard_remove = 1;   // an open file removed is gone, not hidden
    config->nullpath_ok = 1;   // an open file or directory through its handle, named or not
    config->attr_timeout = 0;  // sizes from here, never from the kernel's cache
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    return nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        (void)std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT [FUSE options]\n", argv[0]);
        return 2;
    }
    char* resolved = ::realpath(argv[1], nullptr);
    if (resolved == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    backing = resolved;
    std::free(resolved);
    if (backing == "/") {
        backing.clear();
    }
    fuse_operations ops{};
    ops.getattr = lazy_getattr;
    ops.readlink = lazy_readlink;
    ops.mkdir = lazy_mkdir;
    ops.unlink = lazy_unlink;
    ops.rmdir = lazy_rmdir;
    ops.symlink = lazy_symlink;
    ops.rename = lazy_rename;
    ops.link = lazy_link;
    ops.chmod = lazy_chmod;
    ops.chown = lazy_chown;
    ops.truncate = lazy_truncate;
    ops.open = lazy_open;
    ops.read = lazy_read;
    ops.write = lazy_write;
    ops.statfs = lazy_statfs;
    ops.release = lazy_release;
    ops.fsync = lazy_fsync;
    ops.setxattr = lazy_setxattr;
    ops.getxattr = lazy_getxattr;
    ops.listxattr = lazy_listxattr;
    ops.removexattr = lazy_removexattr;
    ops.opendir = lazy_opendir;
    ops.readdir = lazy_readdir;
    ops.releasedir = lazy_releasedir;
    ops.fsyncdir = lazy_fsyncdir;
    ops.init = lazy_init;
    ops.create = lazy_create;
    ops.utimens = lazy_utimens;
    ops.fallocate = lazy_fallocate;
    // The backing directory is this program's own argument, not FUSE's.
    std::vector<char*> args{argv[0]};
    args.insert(args.end(), argv + 2, argv + argc);
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
