// lazy_disk_fuse BACKING MOUNTPOINT [FUSE options]: a disk that loses what
// was not flushed, for the power-cut tests. A FUSE filesystem that holds
// every file in this process's memory, as a page cache would, and keeps in
// the directory BACKING only what a power cut would leave on a disk that
// writes nothing before it is asked to:
//
// - Names: each directory's entries as they were at that directory's last
//   flush (fsync of the directory), or at mount when it was never flushed;
//   each entry naming the file it named then. An entry made, removed or
//   renamed since is undone. A rename between two directories is kept by
//   each only once each is flushed: the old name goes when the old
//   directory is flushed, the new one comes when the new directory is, so
//   the file may be left at both names or at neither. A file whose every
//   kept name is gone is gone; so is all below a directory whose name is.
//   (A directory kept at two names that way is kept at one of them.)
// - Metadata: a file's mode, owner, group and extended attributes (its
//   access-control lists among them) as at its last fsync. fdatasync keeps
//   the bytes and the size only, as POSIX allows. A directory's fsync keeps
//   its metadata with its names.
// - Bytes: a file's bytes and size as at its last fsync or fdatasync.
// A file never flushed is kept, where a kept name leads to it, as it was
// made: empty, with the mode, owner and group it was made with. A
// symbolic link is made whole with the path it leads to. Times are not
// kept: a file in BACKING bears the time of the flush that wrote it.
//
// BACKING is read in at mount. Each flush then makes it hold exactly what a
// power cut would leave, hard links as hard links; a file that no kept name
// leads to has its bytes in this process's memory only. A power cut is this
// process killed (SIGKILL) and the mount detached: BACKING is then the disk
// after the cut. A cut in the middle of a flush is not one of the states
// this disk leaves: the tests cut between calls. BACKING itself is not
// synced to the machine's disk, as the cut is this process's alone.
//
// Reads through the mount see every write and every name as made. Not
// modelled: device files and FIFOs (mknod), RENAME_EXCHANGE, the bits an
// access-control list shows in the mode (each is kept as it is given), the
// group and lists a directory passes on to the files made in it, blocks
// allotted by fallocate, and permission checks (root mounts it).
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
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// A file as the mount shows it, or as a power cut leaves it.
struct state {
    mode_t mode = 0;  // the type and the permission bits
    uid_t owner = 0;
    gid_t group = 0;
    std::map<std::string, std::string> attributes;  // extended attributes
    std::string bytes;                              // a regular file's; a symbolic link's target
    std::map<std::string, ino_t> names;             // a directory's entries, each with its file
};

struct node {
    state now;                  // what reads through the mount see
    state flushed;              // what a power cut leaves
    nlink_t names = 0;          // the entries naming it now
    nlink_t flushed_names = 0;  // the entries naming it in the directories as flushed
    unsigned open = 0;          // handles open on it
    timespec accessed{};
    timespec modified{};
    timespec changed{};
};

constexpr ino_t root = 1;
std::string backing;          // the backing directory, absolute
std::map<ino_t, node> files;  // by inode number, never used again
ino_t last_made = root;
// What BACKING holds: each path below it ("" for itself) and the file it
// names. After each flush, exactly the names a power cut leaves.
std::map<std::string, ino_t> on_disk;

// The error of the call that failed, as FUSE takes it.
int failed() { return -errno; }

bool is_directory(const node& n) { return S_ISDIR(n.now.mode); }

timespec clock_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

void touch_changed(node& n) { n.changed = clock_now(); }

void touch_modified(node& n) {
    n.modified = clock_now();
    n.changed = n.modified;
}

// Frees a file that nothing leads to any more: no name now, no name as
// flushed, no open handle. A directory freed lets go of its flushed names.
void forget_if_unused(ino_t id) {
    std::vector<ino_t> unused{id};
    while (!unused.empty()) {
        const ino_t next = unused.back();
        unused.pop_back();
        const auto found = files.find(next);
        if (next == root || found == files.end() || found->second.names > 0 ||
            found->second.flushed_names > 0 || found->second.open > 0) {
            continue;
        }
        for (const auto& [entry, child] : found->second.flushed.names) {
            --files.at(child).flushed_names;
            unused.push_back(child);
        }
        files.erase(found);
    }
}

// A new file of mode, made by the caller. As flushed it is as made: a
// regular file or a directory empty, a symbolic link whole.
ino_t make(mode_t mode, const std::string& bytes) {
    const ino_t id = ++last_made;
    node& n = files[id];
    const fuse_context* caller = fuse_get_context();
    n.now.mode = mode;
    n.now.owner = caller->uid;
    n.now.group = caller->gid;
    n.now.bytes = bytes;
    n.flushed = n.now;
    n.accessed = clock_now();
    n.modified = n.accessed;
    n.changed = n.accessed;
    return id;
}

void give_name(ino_t dir, const std::string& entry, ino_t id) {
    files.at(dir).now.names[entry] = id;
    ++files.at(id).names;
    touch_modified(files.at(dir));
}

void take_name(ino_t dir, const std::string& entry) {
    std::map<std::string, ino_t>& names = files.at(dir).now.names;
    const ino_t id = names.at(entry);
    names.erase(entry);
    --files.at(id).names;
    touch_modified(files.at(dir));
    forget_if_unused(id);
}

// The file a path through the mount names, or ENOENT, ENOTDIR.
int find(std::string_view path, ino_t& id) {
    id = root;
    std::size_t at = 0;
    while (at < path.size()) {
        if (path[at] == '/') {
            ++at;
            continue;
        }
        const std::size_t end = std::min(path.find('/', at), path.size());
        const node& dir = files.at(id);
        if (!is_directory(dir)) {
            return -ENOTDIR;
        }
        const auto found = dir.now.names.find(std::string(path.substr(at, end - at)));
        if (found == dir.now.names.end()) {
            return -ENOENT;
        }
        id = found->second;
        at = end;
    }
    return 0;
}

// The directory that holds the last name of path, and that name.
int find_parent(std::string_view path, ino_t& dir, std::string& entry) {
    const std::size_t slash = path.rfind('/');
    entry = path.substr(slash + 1);
    if (const int error = find(path.substr(0, slash == std::string_view::npos ? 0 : slash), dir)) {
        return error;
    }
    return is_directory(files.at(dir)) ? 0 : -ENOTDIR;
}

// The file of an open handle, else of the path (FUSE may name no path for
// an open file: nullpath_ok).
int find_open(const char* path, const fuse_file_info* fi, ino_t& id) {
    if (fi != nullptr) {
        id = fi->fh;
        return 0;
    }
    return find(path, id);
}

// Whether dir is the directory top or lies below it.
bool within(ino_t dir, ino_t top) {
    std::vector<ino_t> below{top};
    while (!below.empty()) {
        const ino_t next = below.back();
        below.pop_back();
        if (next == dir) {
            return true;
        }
        for (const auto& [entry, id] : files.at(next).now.names) {
            if (is_directory(files.at(id))) {
                below.push_back(id);
            }
        }
    }
    return false;
}

// path/entry.
std::string joined(const std::string& path, const std::string& entry) {
    std::string whole = path;
    whole += '/';
    whole += entry;
    return whole;
}

// A list or a value of extended attributes as read(out, size) reads it: its
// size first, then itself. Empty when it cannot be read.
template <typename Read>
std::string read_sized(Read read) {
    std::string bytes(static_cast<std::size_t>(std::max<ssize_t>(read(nullptr, 0), 0)), '\0');
    if (!bytes.empty()) {
        bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(read(bytes.data(), bytes.size()), 0)));
    }
    return bytes;
}

// The names in a list of extended attributes, each ended by a zero byte.
std::vector<std::string> names_in(const std::string& list) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at < list.size(); at += names.back().size() + 1) {
        names.emplace_back(list.c_str() + at);
    }
    return names;
}

// A value or a list handed out as the xattr calls do: its size when size
// is 0, ERANGE when it does not fit.
int copied(const std::string& bytes, char* out, size_t size) {
    if (size == 0) {
        return static_cast<int>(bytes.size());
    }
    if (size < bytes.size()) {
        return -ERANGE;
    }
    std::copy(bytes.begin(), bytes.end(), out);
    return static_cast<int>(bytes.size());
}

// ---- BACKING: what a power cut leaves ----

// Every name a power cut leaves: each path from the root through the
// directories' names as flushed ("" the root itself), with its file.
std::map<std::string, ino_t> kept_names() {
    std::map<std::string, ino_t> kept{{"", root}};
    std::set<ino_t> dirs{root};
    std::vector<std::pair<ino_t, std::string>> pending{{root, ""}};
    while (!pending.empty()) {
        const auto [dir, at] = pending.back();
        pending.pop_back();
        for (const auto& [entry, id] : files.at(dir).flushed.names) {
            const bool directory = is_directory(files.at(id));
            if (directory && !dirs.insert(id).second) {
                continue;  // kept at another name already
            }
            const std::string path = joined(at, entry);
            kept[path] = id;
            if (directory) {
                pending.emplace_back(id, path);
            }
        }
    }
    return kept;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno != EINTR) {
            return false;
        }
        done += written > 0 ? static_cast<std::size_t>(written) : 0;
    }
    return true;
}

// Writes what a power cut leaves of n into the backing file or directory
// open at fd: a regular file's bytes, then its owner, attributes and mode,
// the mode last (a new owner takes set-ID bits off, an access-control list
// sets the group's bits).
int write_out(int fd, const node& n) {
    const state& kept = n.flushed;
    if (S_ISREG(kept.mode) && (::ftruncate(fd, 0) != 0 || !write_all(fd, kept.bytes))) {
        return failed();
    }
    if (::fchown(fd, kept.owner, kept.group) != 0) {
        return failed();
    }
    const std::string list = read_sized([&](char* out, size_t size) { return ::flistxattr(fd, out, size); });
    for (const std::string& name : names_in(list)) {
        if (!kept.attributes.contains(name)) {
            // What the backing filesystem will not take off (its own labels) stays.
            (void)::fremovexattr(fd, name.c_str());
        }
    }
    for (const auto& [name, value] : kept.attributes) {
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
            return failed();
        }
    }
    return ::fchmod(fd, kept.mode & 07777) == 0 ? 0 : failed();
}

// Opens the backing file at path (made there when make) and writes n out.
int write_out(const std::string& path, const node& n, bool make) {
    int flags = is_directory(n) ? O_RDONLY | O_DIRECTORY : O_WRONLY;
    if (make && !is_directory(n)) {
        flags |= O_CREAT | O_EXCL;
    }
    const int fd = ::open((backing + path).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return failed();
    }
    const int error = write_out(fd, n);
    return ::close(fd) == 0 || error != 0 ? error : failed();
}

// Takes path off BACKING, and all below it.
int take_off(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(backing + path, ec);
    if (ec) {
        return -ec.value();
    }
    on_disk.erase(path);
    const std::string below = path + "/";
    for (auto held = on_disk.lower_bound(below); held != on_disk.end() && held->first.starts_with(below);) {
        held = on_disk.erase(held);
    }
    return 0;
}

// Puts the file id on BACKING at path: a second name of a file already
// there is a hard link to it.
int put_on(const std::string& path, ino_t id) {
    const node& n = files.at(id);
    const std::string real = backing + path;
    int error = 0;
    if (S_ISLNK(n.now.mode)) {
        error = ::symlink(n.flushed.bytes.c_str(), real.c_str()) == 0 &&
                        ::lchown(real.c_str(), n.flushed.owner, n.flushed.group) == 0
                    ? 0
                    : failed();
    } else if (is_directory(n)) {
        error = ::mkdir(real.c_str(), 0700) == 0 ? write_out(path, n, false) : failed();
    } else {
        const auto other =
            std::find_if(on_disk.begin(), on_disk.end(), [&](const auto& held) { return held.second == id; });
        error = other != on_disk.end()
                    ? (::link((backing + other->first).c_str(), real.c_str()) == 0 ? 0 : failed())
                    : write_out(path, n, true);
    }
    if (error == 0) {
        on_disk[path] = id;
    }
    return error;
}

// Makes BACKING hold what a power cut would leave now that the file
// flushed was flushed: every kept name, each naming its file as flushed.
int mirror(ino_t flushed) {
    const std::map<std::string, ino_t> kept = kept_names();
    std::vector<std::string> gone;
    for (const auto& [path, id] : on_disk) {
        const auto found = kept.find(path);
        if (found == kept.end() || found->second != id) {
            gone.push_back(path);
        }
    }
    // Deepest first: the paths below a directory sort after it.
    std::reverse(gone.begin(), gone.end());
    for (const std::string& path : gone) {
        if (on_disk.contains(path)) {
            if (const int error = take_off(path)) {
                return error;
            }
        }
    }
    for (const auto& [path, id] : kept) {
        if (!on_disk.contains(path)) {
            if (const int error = put_on(path, id)) {
                return error;
            }
        }
    }
    const auto held = std::find_if(on_disk.begin(), on_disk.end(),
                                   [&](const auto& entry) { return entry.second == flushed; });
    return held == on_disk.end() ? 0 : write_out(held->first, files.at(flushed), false);
}

// What a flush does: the file's bytes and size, or a directory's names,
// kept; its metadata too unless data_only. Then BACKING holds it.
int flush(ino_t id, bool data_only) {
    node& n = files.at(id);
    for (const auto& [entry, named] : n.now.names) {
        ++files.at(named).flushed_names;
    }
    const std::map<std::string, ino_t> unflushed = std::exchange(n.flushed.names, n.now.names);
    for (const auto& [entry, named] : unflushed) {
        --files.at(named).flushed_names;
        forget_if_unused(named);
    }
    n.flushed.bytes = n.now.bytes;
    if (!data_only) {
        n.flushed.mode = n.now.mode;
        n.flushed.owner = n.now.owner;
        n.flushed.group = n.now.group;
        n.flushed.attributes = n.now.attributes;
    }
    return mirror(id);
}

// ---- Reading BACKING in at mount ----

std::map<std::string, std::string> attributes_of(const std::string& path) {
    std::map<std::string, std::string> attributes;
    const std::string list =
        read_sized([&](char* out, size_t size) { return ::llistxattr(path.c_str(), out, size); });
    for (const std::string& name : names_in(list)) {
        attributes[name] = read_sized(
            [&](char* out, size_t size) { return ::lgetxattr(path.c_str(), name.c_str(), out, size); });
    }
    return attributes;
}

// The file at path below BACKING as a new node, as the disk holds it;
// false for what this disk does not hold (devices, FIFOs, sockets).
bool read_in(const std::string& path, const struct stat& st, ino_t id) {
    const std::string real = backing + path;
    node& n = files[id];
    n.now.mode = st.st_mode;
    n.now.owner = st.st_uid;
    n.now.group = st.st_gid;
    n.now.attributes = attributes_of(real);
    if (S_ISREG(st.st_mode)) {
        std::ifstream in(real, std::ios::binary);
        n.now.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in && !in.eof()) {
            return false;
        }
    } else if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        n.now.bytes = std::filesystem::read_symlink(real, ec).string();
        if (ec) {
            return false;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    n.flushed = n.now;
    n.accessed = st.st_atim;
    n.modified = st.st_mtim;
    n.changed = st.st_ctim;
    return true;
}

// Reads in every file below BACKING, a file of several names as one file.
// false, errno set, on failure.
bool read_in_all() {
    std::map<std::pair<dev_t, ino_t>, ino_t> known;
    std::vector<std::pair<ino_t, std::string>> pending{{root, ""}};
    while (!pending.empty()) {
        const auto [dir, at] = pending.back();
        pending.pop_back();
        std::vector<std::string> entries;
        DIR* stream = ::opendir((backing + at).c_str());
        if (stream == nullptr) {
            return false;
        }
        // cppcheck-suppress readdirCalled ; one stream, read here alone
        while (const dirent* entry = ::readdir(stream)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                entries.emplace_back(entry->d_name);
            }
        }
        ::closedir(stream);
        for (const std::string& entry : entries) {
            const std::string path = joined(at, entry);
            struct stat st {};
            if (::lstat((backing + path).c_str(), &st) != 0) {
                return false;
            }
            ino_t& id = known[{st.st_dev, st.st_ino}];
            if (id == 0) {
                id = ++last_made;
                if (!read_in(path, st, id)) {
                    return false;
                }
                if (S_ISDIR(st.st_mode)) {
                    pending.emplace_back(id, path);
                }
            }
            node& parent = files.at(dir);
            parent.now.names[entry] = id;
            parent.flushed.names[entry] = id;
            ++files.at(id).names;
            ++files.at(id).flushed_names;
            on_disk[path] = id;
        }
    }
    return true;
}

// ---- The FUSE operations ----

int lazy_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    ino_t id = 0;
    if (const int error = find_open(path, fi, id)) {
        return error;
    }
    const node& n = files.at(id);
    *st = {};
    st->st_ino = id;
    st->st_mode = n.now.mode;
    st->st_uid = n.now.owner;
    st->st_gid = n.now.group;
    if (is_directory(n)) {
        // Its own ".", and each subdirectory's "..": none once removed.
        const auto subdirs = std::count_if(n.now.names.begin(), n.now.names.end(), [](const auto& entry) {
            return is_directory(files.at(entry.second));
        });
        st->st_nlink = n.names == 0 && id != root ? 0 : 2 + static_cast<nlink_t>(subdirs);
        st->st_size = 4096;
    } else {
        st->st_nlink = n.names;
        st->st_size = static_cast<off_t>(n.now.bytes.size());
    }
    st->st_blksize = 4096;
    st->st_blocks = (st->st_size + 511) / 512;
    st->st_atim = n.accessed;
    st->st_mtim = n.modified;
    st->st_ctim = n.changed;
    return 0;
}

int lazy_readlink(const char* path, char* out, size_t size) {
    ino_t id = 0;
    if (const int error = find(path, id)) {
        return error;
    }
    const node& n = files.at(id);
    if (!S_ISLNK(n.now.mode)) {
        return -EINVAL;
    }
    const std::size_t length = std::min(size - 1, n.now.bytes.size());
    std::memcpy(out, n.now.bytes.data(), length);
    out[length] = '\0';
    return 0;
}

// Makes a file of mode (a symbolic link's bytes its target) at path.
int add(const char* path, mode_t mode, const std::string& bytes, ino_t& id) {
    ino_t dir = 0;
    std::string entry;
    if (const int error = find_parent(path, dir, entry)) {
        return error;
    }
    if (files.at(dir).now.names.contains(entry)) {
        return -EEXIST;
    }
    id = make(mode, bytes);
    give_name(dir, entry, id);
    return 0;
}

int lazy_mkdir(const char* path, mode_t mode) {
    ino_t id = 0;
    return add(path, S_IFDIR | (mode & 07777), "", id);
}

int lazy_symlink(const char* to, const char* path) {
    ino_t id = 0;
    return add(path, S_IFLNK | 0777, to, id);
}

// Takes the name path off: a directory's (empty) when directory.
int remove_name(const char* path, bool directory) {
    ino_t dir = 0;
    std::string entry;
    if (const int error = find_parent(path, dir, entry)) {
        return error;
    }
    const auto found = files.at(dir).now.names.find(entry);
    if (found == files.at(dir).now.names.end()) {
        return -ENOENT;
    }
    const node& n = files.at(found->second);
    if (is_directory(n) != directory) {
        return directory ? -ENOTDIR : -EISDIR;
    }
    if (!n.now.names.empty()) {
        return -ENOTEMPTY;
    }
    touch_changed(files.at(found->second));
    take_name(dir, entry);
    return 0;
}

int lazy_unlink(const char* path) { return remove_name(path, false); }

int lazy_rmdir(const char* path) { return remove_name(path, true); }

int lazy_rename(const char* from, const char* to, unsigned int flags) {
    if ((flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) != 0) {
        return -EINVAL;  // RENAME_EXCHANGE, RENAME_WHITEOUT
    }
    ino_t from_dir = 0;
    ino_t to_dir = 0;
    std::string from_entry;
    std::string to_entry;
    if (const int error = find_parent(from, from_dir, from_entry)) {
        return error;
    }
    if (const int error = find_parent(to, to_dir, to_entry)) {
        return error;
    }
    const auto found = files.at(from_dir).now.names.find(from_entry);
    if (found == files.at(from_dir).now.names.end()) {
        return -ENOENT;
    }
    const ino_t moved = found->second;
    const bool directory = is_directory(files.at(moved));
    const std::map<std::string, ino_t>& there = files.at(to_dir).now.names;
    const auto replaced = there.find(to_entry);
    const bool replacing = replaced != there.end();
    if (replacing) {
        if ((flags & RENAME_NOREPLACE) != 0) {
            return -EEXIST;
        }
        if (replaced->second == moved) {
            return 0;  // two names of one file: rename does nothing
        }
        const node& earlier = files.at(replaced->second);
        if (is_directory(earlier) != directory) {
            return directory ? -ENOTDIR : -EISDIR;
        }
        if (!earlier.now.names.empty()) {
            return -ENOTEMPTY;
        }
    }
    if (directory && within(to_dir, moved)) {
        return -EINVAL;
    }
    if (replacing) {
        take_name(to_dir, to_entry);
    }
    give_name(to_dir, to_entry, moved);
    take_name(from_dir, from_entry);
    touch_changed(files.at(moved));
    return 0;
}

int lazy_link(const char* from, const char* to) {
    ino_t id = 0;
    if (const int error = find(from, id)) {
        return error;
    }
    if (is_directory(files.at(id))) {
        return -EPERM;
    }
    ino_t dir = 0;
    std::string entry;
    if (const int error = find_parent(to, dir, entry)) {
        return error;
    }
    if (files.at(dir).now.names.contains(entry)) {
        return -EEXIST;
    }
    give_name(dir, entry, id);
    touch_changed(files.at(id));
    return 0;
}

int lazy_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    ino_t id = 0;
    if (const int error = find_open(path, fi, id)) {
        return error;
    }
    node& n = files.at(id);
    n.now.mode = (n.now.mode & S_IFMT) | (mode & 07777);
    touch_changed(n);
    return 0;
}

int lazy_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    ino_t id = 0;
    if (const int error = find_open(path, fi, id)) {
        return error;
    }
    node& n = files.at(id);
    if (uid != static_cast<uid_t>(-1)) {
        n.now.owner = uid;
    }
    if (gid != static_cast<gid_t>(-1)) {
        n.now.group = gid;
    }
    // As the system's own filesystems do: a regular file given an owner or
    // a group loses its set-ID bits and its capabilities.
    if (S_ISREG(n.now.mode)) {
        n.now.mode &= ~static_cast<mode_t>((n.now.mode & S_IXGRP) != 0 ? S_ISUID | S_ISGID : S_ISUID);
        n.now.attributes.erase("security.capability");
    }
    touch_changed(n);
    return 0;
}

int lazy_truncate(const char* path, off_t size, fuse_file_info* fi) {
    ino_t id = 0;
    if (const int error = find_open(path, fi, id)) {
        return error;
    }
    node& n = files.at(id);
    if (!S_ISREG(n.now.mode)) {
        return is_directory(n) ? -EISDIR : -EINVAL;
    }
    n.now.bytes.resize(static_cast<std::size_t>(size));
    touch_modified(n);
    return 0;
}

int lazy_utimens(const char* path, const struct timespec times[2], fuse_file_info* fi) {
    ino_t id = 0;
    if (const int error = find_open(path, fi, id)) {
        return error;
    }
    node& n = files.at(id);
    const timespec now = clock_now();
    const auto set = [&](const timespec& given, timespec& time) {
        if (given.tv_nsec != UTIME_OMIT) {
            time = given.tv_nsec == UTIME_NOW ? now : given;
        }
    };
    if (times == nullptr) {
        n.accessed = now;
        n.modified = now;
    } else {
        set(times[0], n.accessed);
        set(times[1], n.modified);
    }
    n.changed = now;
    return 0;
}

int opened(ino_t id, fuse_file_info* fi) {
    ++files.at(id).open;
    fi->fh = id;
    return 0;
}

int lazy_open(const char* path, fuse_file_info* fi) {
    ino_t id = 0;
    if (const int error = find(path, id)) {
        return error;
    }
    node& n = files.at(id);
    if ((fi->flags & O_TRUNC) != 0 && S_ISREG(n.now.mode)) {
        n.now.bytes.clear();
        touch_modified(n);
    }
    return opened(id, fi);
}

int lazy_create(const char* path, mode_t mode, fuse_file_info* fi) {
    ino_t id = 0;
    const int error = add(path, S_IFREG | (mode & 07777), "", id);
    if (error == -EEXIST && (fi->flags & O_EXCL) == 0) {
        return lazy_open(path, fi);
    }
    return error != 0 ? error : opened(id, fi);
}

int lazy_read(const char* /*unused*/, char* out, size_t size, off_t at, fuse_file_info* fi) {
    const std::string& bytes = files.at(fi->fh).now.bytes;
    if (at >= static_cast<off_t>(bytes.size())) {
        return 0;
    }
    const std::size_t count = std::min(size, bytes.size() - static_cast<std::size_t>(at));
    std::copy_n(bytes.begin() + at, count, out);
    return static_cast<int>(count);
}

int lazy_write(const char* /*unused*/, const char* in, size_t size, off_t at, fuse_file_info* fi) {
    node& n = files.at(fi->fh);
    const std::size_t end = static_cast<std::size_t>(at) + size;
    if (n.now.bytes.size() < end) {
        n.now.bytes.resize(end);
    }
    std::memcpy(n.now.bytes.data() + at, in, size);
    touch_modified(n);
    return static_cast<int>(size);
}

int lazy_statfs(const char* /*unused*/, struct statvfs* out) {
    return ::statvfs(backing.empty() ? "/" : backing.c_str(), out) == 0 ? 0 : failed();
}

int lazy_release(const char* /*unused*/, fuse_file_info* fi) {
    --files.at(fi->fh).open;  // what was written waits for a flush still
    forget_if_unused(fi->fh);
    return 0;
}

int lazy_fsync(const char* /*unused*/, int data_only, fuse_file_info* fi) {
    return flush(fi->fh, data_only != 0);
}

int lazy_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
    ino_t id = 0;
    if (const int error = find(path, id)) {
        return error;
    }
    node& n = files.at(id);
    const bool has = n.now.attributes.contains(name);
    if ((flags & XATTR_CREATE) != 0 && has) {
        return -EEXIST;
    }
    if ((flags & XATTR_REPLACE) != 0 && !has) {
        return -ENODATA;
    }
    n.now.attributes[name].assign(value, size);
    touch_changed(n);
    return 0;
}

int lazy_getxattr(const char* path, const char* name, char* value, size_t size) {
    ino_t id = 0;
    if (const int error = find(path, id)) {
        return error;
    }
    const std::map<std::string, std::string>& attributes = files.at(id).now.attributes;
    const auto found = attributes.find(name);
    return found == attributes.end() ? -ENODATA : copied(found->second, value, size);
}

int lazy_listxattr(const char* path, char* names, size_t size) {
    ino_t id = 0;
    if (const int error = find(path, id)) {
        return error;
    }
    std::string list;
    for (const auto& [name, value] : files.at(id).now.attributes) {
        list += name;
        list += '\0';
    }
    return copied(list, names, size);
}

int lazy_removexattr(const char* path, const char* name) {
    ino_t id = 0;
    if (const int error = find(path, id)) {
        return error;
    }
    node& n = files.at(id);
    if (n.now.attributes.erase(name) == 0) {
        return -ENODATA;
    }
    touch_changed(n);
    return 0;
}

int lazy_opendir(const char* path, fuse_file_info* fi) {
    ino_t id = 0;
    if (const int error = find(path, id)) {
        return error;
    }
    return is_directory(files.at(id)) ? opened(id, fi) : -ENOTDIR;
}

int lazy_readdir(const char* /*unused*/, void* out, fuse_fill_dir_t fill, off_t /*unused*/,
                 fuse_file_info* fi, fuse_readdir_flags /*unused*/) {
    fill(out, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(out, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (const auto& [entry, id] : files.at(fi->fh).now.names) {
        fill(out, entry.c_str(), nullptr, 0, fuse_fill_dir_flags{});
    }
    return 0;
}

int lazy_fsyncdir(const char* /*unused*/, int data_only, fuse_file_info* fi) {
    return flush(fi->fh, data_only != 0);
}

// Allots nothing: the size grows unless FALLOC_FL_KEEP_SIZE.
int lazy_fallocate(const char* /*unused*/, int mode, off_t at, off_t length, fuse_file_info* fi) {
    if ((mode & ~FALLOC_FL_KEEP_SIZE) != 0) {
        return -EOPNOTSUPP;
    }
    node& n = files.at(fi->fh);
    const auto end = static_cast<std::size_t>(at + length);
    if ((mode & FALLOC_FL_KEEP_SIZE) == 0 && n.now.bytes.size() < end) {
        n.now.bytes.resize(end);
        touch_modified(n);
    }
    return 0;
}

void* lazy_init(fuse_conn_info* /*unused*/, fuse_config* config) {
    config->use_ino = 1;       // this disk's inode numbers: hard links share one
    config->hard_remove = 1;   // an open file removed is gone, not hidden
    config->nullpath_ok = 1;   // an open file or directory through its handle, named or not
    config->attr_timeout = 0;  // sizes and modes from here, never from the kernel's cache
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
    struct stat top {};
    if (::stat(argv[1], &top) != 0 || !read_in("", top, root) || !read_in_all()) {
        std::perror(argv[1]);
        return 1;
    }
    on_disk[""] = root;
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
    ops.releasedir = lazy_release;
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
