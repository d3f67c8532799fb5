// The failures of the output file's system calls that no filesystem here
// gives on demand, each made once through the seam of output_file_faults.h
// in a run of the plate: the message, the exit status, the earlier file's
// bytes and what the directory holds after. Where the failure only means
// that the new file cannot be the earlier one, the plate goes in place.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/statfs.h>
#endif
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hidden_name.h"
#include "in_child_posix.h"
#include "output_file.h"
#include "output_file_faults.h"
#include "output_file_runner_posix.h"
#include "plate_run.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using vorlane::os::system_call;
using vorlane::testing::entries;
using vorlane::testing::read_bytes;
using vorlane::testing::scratch_dir;
using vorlane::testing::write_text;
using vorlane::testing::posix::plate;

const std::string earlier_text = "earlier plate";

std::vector<unsigned char> earlier_bytes() { return {earlier_text.begin(), earlier_text.end()}; }

// The preparations of a case: each makes plate.raw and says why it cannot
// here, empty when it can.

// The plate an earlier run left: the usual start of a case.
std::string an_earlier_plate() {
    write_text("plate.raw", earlier_text);
    return {};
}

// The same with an extended attribute, where the filesystem keeps them.
std::string an_earlier_plate_with_an_attribute() {
    an_earlier_plate();
    return ::setxattr("plate.raw", "user.note", "kept", 4, 0) == 0
               ? std::string()
               : "the temporary directory's filesystem keeps no user attributes";
}

// The same where the private file's room is reserved, as on every
// filesystem that can but tmpfs, whose room is only checked.
std::string an_earlier_plate_where_room_is_reserved() {
    an_earlier_plate();
#ifdef __linux__
    struct statfs system {};
    if (::statfs(".", &system) == 0 && static_cast<std::uint32_t>(system.f_type) == TMPFS_MAGIC) {
        return "the temporary directory is on tmpfs, where no room is reserved";
    }
#endif
    return {};
}

// The same with a second hard link: it is written in place.
std::string an_earlier_plate_with_a_second_link() {
    an_earlier_plate();
    fs::create_hard_link("plate.raw", "linked.raw");
    return {};
}

ino_t inode_of(const char* file) {
    struct stat s {};
    return ::stat(file, &s) == 0 ? s.st_ino : 0;
}

enum class after { replaced, in_place, kept };

TEST(OutputFileFaultsPosix, EachFailedCallEndsAsItShould) {
    const std::string io = "Input/output error";
    const std::string at_name = "; the new plate is at the name but may not survive a power cut\n";
    const struct {
        const char* what;
        std::vector<std::pair<system_call, int>> faults;  // each call fails once with its error
        std::function<std::string()> prepare;             // makes plate.raw; why not here, empty when it can
        int exit_status;
        std::string ending;  // of the console
        after outcome;
        std::vector<std::string> names;
    } cases[] = {
        {"fchmod refused: in place",
         {{system_call::fchmod, EPERM}},
         [] {
             an_earlier_plate();
             fs::permissions("plate.raw", fs::perms(0640));  // a new file's under no umask
             return std::string();
         },
         0,
         " =[H]= .",
         after::in_place,
         {"plate.raw"}},
        {"fchown refused: in place",
         {{system_call::fchown, EPERM}},
         [] {
             an_earlier_plate();
             return geteuid() == 0 && ::chown("plate.raw", 1000, 1000) == 0
                        ? std::string()
                        : "giving a file another owner needs root";
         },
         0,
         " =[H]= .",
         after::in_place,
         {"plate.raw"}},
        {"attributes not listed: in place",
         {{system_call::listxattr, EIO}},
         an_earlier_plate,
         0,
         " =[H]= .",
         after::in_place,
         {"plate.raw"}},
        {"an attribute not read: in place",
         {{system_call::getxattr, EIO}},
         an_earlier_plate_with_an_attribute,
         0,
         " =[H]= .",
         after::in_place,
         {"plate.raw"}},
        {"an attribute not given: in place",
         {{system_call::fsetxattr, EIO}},
         an_earlier_plate_with_an_attribute,
         0,
         " =[H]= .",
         after::in_place,
         {"plate.raw"}},
        {"an access list the directory gave not removed: in place",
         {{system_call::fremovexattr, EPERM}},
         [] {
             // setfacl -d -m u:4242:rw- . : the private file gets a list
             // the earlier file lacks.
             const unsigned char list[] = {2,    0,    0,    0,    1,    0,    6,    0,    0xff, 0xff, 0xff,
                                           0xff, 2,    0,    6,    0,    0x92, 0x10, 0,    0,    4,    0,
                                           4,    0,    0xff, 0xff, 0xff, 0xff, 0x10, 0,    6,    0,    0xff,
                                           0xff, 0xff, 0xff, 0x20, 0,    0,    0,    0xff, 0xff, 0xff, 0xff};
             an_earlier_plate();
             return ::setxattr(".", "system.posix_acl_default", list, sizeof list, 0) == 0
                        ? std::string()
                        : "the temporary directory's filesystem has no access-control lists";
         },
         0,
         " =[H]= .",
         after::in_place,
         {"plate.raw"}},
        {"an attribute removed since it was listed: left out",
         {{system_call::getxattr, ENODATA}},
         an_earlier_plate_with_an_attribute,
         0,
         " =[H]= .",
         after::replaced,
         {"plate.raw"}},
        {"no reservation, and nothing known of the room",
         {{system_call::fallocate, EOPNOTSUPP}, {system_call::fstatvfs, EIO}},
         an_earlier_plate,
         0,
         " =[H]= .",
         after::replaced,
         {"plate.raw"}},
        {"no room to reserve",
         {{system_call::fallocate, ENOSPC}},
         an_earlier_plate_where_room_is_reserved,
         1,
         "### Cannot create file.[plate.raw] No space left on device\n",
         after::kept,
         {"plate.raw"}},
        {"a quota reached",
         {{system_call::fallocate, EDQUOT}},
         an_earlier_plate_where_room_is_reserved,
         1,
         "### Cannot create file.[plate.raw] Disk quota exceeded\n",
         after::kept,
         {"plate.raw"}},
        {"the offset not set back after the holes were looked for",
         {{system_call::lseek_start, EIO}},
         an_earlier_plate_where_room_is_reserved,
         1,
         "### Cannot create file.[plate.raw] " + io + "\n",
         after::kept,
         {"plate.raw"}},
        {"the earlier file not looked at",
         {{system_call::statx, EIO}},
         an_earlier_plate,
         1,
         "### Cannot create file.[plate.raw] " + io + "\n",
         after::kept,
         {"plate.raw"}},
        {"the earlier file not writable, as the system says",
         {{system_call::faccessat, EACCES}},
         an_earlier_plate,
         1,
         "### Cannot create file.[plate.raw] Permission denied\n",
         after::kept,
         {"plate.raw"}},
        {"the private file's status not read: in place",
         {{system_call::fstat, EIO}},
         an_earlier_plate,
         0,
         " =[H]= .",
         after::in_place,
         {"plate.raw"}},
        {"no file without a name: one at a hidden name",
         {{system_call::open_unnamed, EOPNOTSUPP}},
         an_earlier_plate,
         0,
         " =[H]= .",
         after::replaced,
         {"plate.raw"}},
        {"no reservation: the room is checked",
         {{system_call::fallocate, EOPNOTSUPP}},
         an_earlier_plate,
         0,
         " =[H]= .",
         after::replaced,
         {"plate.raw"}},
        {"a write fails",
         {{system_call::write, EIO}},
         an_earlier_plate,
         1,
         "\n### Cannot write file.[plate.raw] " + io + "\n",
         after::kept,
         {"plate.raw"}},
        {"the close fails",
         {{system_call::close, EIO}},
         an_earlier_plate,
         1,
         "\n### Cannot write file.[plate.raw] " + io + "\n",
         after::kept,
         {"plate.raw"}},
        {"the link to the hidden name fails, either way",
         {{system_call::link_empty_path, EIO}, {system_call::link_proc, EIO}},
         an_earlier_plate,
         1,
         "\n### Cannot write file.[plate.raw] " + io + "\n",
         after::kept,
         {"plate.raw"}},
        {"the rename fails",
         {{system_call::rename, EIO}},
         an_earlier_plate,
         1,
         "\n### Cannot write file.[plate.raw] " + io + "\n",
         after::kept,
         {"plate.raw"}},
        {"the earlier file does not open in place",
         {{system_call::open_in_place, EACCES}},
         an_earlier_plate_with_a_second_link,
         1,
         "### Cannot create file.[plate.raw] Permission denied\n",
         after::kept,
         {"linked.raw", "plate.raw"}},
        {"the flush fails",
         {{system_call::fsync, EIO}},
         an_earlier_plate,
         1,
         "\n### Cannot write file.[plate.raw] " + io + "\n",
         after::kept,
         {"plate.raw"}},
        {"the write-back fails",
         {{system_call::sync_file_range, EIO}},
         an_earlier_plate,
         1,
         "\n### Cannot write file.[plate.raw] " + io + "\n",
         after::kept,
         {"plate.raw"}},
        {"the flush fails as a FIFO's would: a regular file's flush fails the run",
         {{system_call::fsync, EINVAL}},
         an_earlier_plate,
         1,
         "\n### Cannot write file.[plate.raw] Invalid argument\n",
         after::kept,
         {"plate.raw"}},
        {"the flush fails as a read-only filesystem's would",
         {{system_call::fsync, EROFS}},
         an_earlier_plate,
         1,
         "\n### Cannot write file.[plate.raw] Read-only file system\n",
         after::kept,
         {"plate.raw"}},
        {"no second descriptor to hold the lock: refused before the first mark",
         {{system_call::fcntl_dupfd, EMFILE}},
         an_earlier_plate,
         1,
         "### Cannot create file.[plate.raw] Too many open files\n",
         after::kept,
         {"plate.raw"}},
        {"no locks on the filesystem",
         {{system_call::flock, ENOLCK}},
         an_earlier_plate,
         0,
         " =[H]= .",
         after::replaced,
         {"plate.raw"}},
        {"the directory's flush fails: the plate is at the name, the run failed",
         {{system_call::fsync_directory, EIO}},
         an_earlier_plate,
         1,
         "\n### Cannot flush file.[plate.raw] " + io + at_name,
         after::replaced,
         {"plate.raw"}},
        {"the directory's flush fails as a FIFO's would",
         {{system_call::fsync_directory, EINVAL}},
         an_earlier_plate,
         1,
         "\n### Cannot flush file.[plate.raw] Invalid argument" + at_name,
         after::replaced,
         {"plate.raw"}},
        {"the directory not opened for its flush: the plate is at the name, the run failed",
         {{system_call::open_directory, EIO}},
         an_earlier_plate,
         1,
         "\n### Cannot flush file.[plate.raw] " + io + at_name,
         after::replaced,
         {"plate.raw"}},
        {"a directory the user may not read: its filesystem flushed instead",
         {{system_call::open_directory, EACCES}},
         an_earlier_plate,
         0,
         " =[H]= .",
         after::replaced,
         {"plate.raw"}},
        {"a directory the user may not read, and its filesystem's flush fails",
         {{system_call::open_directory, EACCES}, {system_call::syncfs, EIO}},
         an_earlier_plate,
         1,
         "\n### Cannot flush file.[plate.raw] " + io + at_name,
         after::replaced,
         {"plate.raw"}},
        {"the flush in place fails",
         {{system_call::fsync, EIO}},
         an_earlier_plate_with_a_second_link,
         1,
         "\n### Cannot write file.[plate.raw] " + io + "; the file holds a part of the plate\n",
         after::in_place,
         {"linked.raw", "plate.raw"}},
        {"the flush in place fails as a FIFO's would",
         {{system_call::fsync, EINVAL}},
         an_earlier_plate_with_a_second_link,
         1,
         "\n### Cannot write file.[plate.raw] Invalid argument; the file holds a part of the plate\n",
         after::in_place,
         {"linked.raw", "plate.raw"}},
        {"the cut in place fails",
         {{system_call::ftruncate, EIO}},
         an_earlier_plate_with_a_second_link,
         1,
         "\n### Cannot write file.[plate.raw] " + io + "; the file holds a part of the plate\n",
         after::in_place,
         {"linked.raw", "plate.raw"}},
    };
    const vorlane::condition cond = vorlane::testing::make_condition(100, 1, false, false);
    vorlane::testing::skipped_rows skipped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        if (const std::string why_not = c.prepare(); !why_not.empty()) {
            skipped.add(c.what, why_not);
            continue;
        }
        const ino_t earlier = inode_of("plate.raw");
        std::ostringstream console;
        for (const auto& [call, error] : c.faults) {
            vorlane::os::fail_once(call, error);
        }
        EXPECT_EQ(vorlane::run_plate(cond, console, 1), c.exit_status);
        for (const auto& fault : c.faults) {
            vorlane::os::fail_once(fault.first, 0);  // disarmed, had the call not come
        }
        EXPECT_TRUE(console.str().ends_with(c.ending)) << console.str();
        EXPECT_EQ(entries(), c.names);
        const std::vector<unsigned char> held = read_bytes("plate.raw");
        if (c.outcome == after::kept) {
            EXPECT_TRUE(held == earlier_bytes());
        } else if (c.exit_status == 0 || c.outcome == after::replaced) {
            EXPECT_TRUE(held == plate(100));
        }
        if (c.outcome != after::kept) {
            EXPECT_EQ(inode_of("plate.raw") == earlier, c.outcome == after::in_place);
        }
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped.text();
    }
}

// The private file made at a hidden name from the start: a name taken is
// passed over for another, any other failure is the run's.
TEST(OutputFileFaultsPosix, NamedPrivateFileRetriesATakenName) {
    const struct {
        int error;
        bool created;
    } cases[] = {{EEXIST, true}, {EACCES, false}};
    for (const auto& c : cases) {
        scratch_dir dir;
        vorlane::output_file file;
        vorlane::os::fail_once(system_call::open_unnamed, EOPNOTSUPP);  // named from the start
        vorlane::os::fail_once(system_call::open_named, c.error);
        ASSERT_EQ(file.create("plate.raw", 3), c.created) << c.error;
        if (!c.created) {
            EXPECT_EQ(file.error(), "Permission denied");
            EXPECT_EQ(entries(), std::vector<std::string>{});
            continue;
        }
        const unsigned char bytes[] = {1, 2, 3};
        ASSERT_TRUE(file.write(bytes, 3));
        ASSERT_TRUE(file.commit());
        EXPECT_EQ(entries(), std::vector<std::string>{"plate.raw"});
        EXPECT_TRUE(read_bytes("plate.raw") == std::vector<unsigned char>(bytes, bytes + 3));
    }
}

// A directory that takes no new file after all, though it seemed to: the
// plate goes into the earlier file.
TEST(OutputFileFaultsPosix, PrivateFileRefusedAfterAllGoesInPlace) {
    scratch_dir dir;
    an_earlier_plate();
    const ino_t earlier = inode_of("plate.raw");
    vorlane::output_file file;
    vorlane::os::fail_once(system_call::open_unnamed, EOPNOTSUPP);  // named from the start
    vorlane::os::fail_once(system_call::open_named, EACCES);
    ASSERT_TRUE(file.create("plate.raw", 3)) << file.error();
    const unsigned char bytes[] = {1, 2, 3};
    ASSERT_TRUE(file.write(bytes, 3));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(entries(), std::vector<std::string>{"plate.raw"});
    EXPECT_TRUE(read_bytes("plate.raw") == std::vector<unsigned char>(bytes, bytes + 3));
    EXPECT_EQ(inode_of("plate.raw"), earlier);
}

// A fresh hidden name of kind beside target, as a run makes them.
std::string hidden_name_of(const char* target, vorlane::os::hidden_kind kind) {
    std::string made;
    vorlane::os::on_fresh_name(target, kind, [&](const fs::path& candidate) {
        made = candidate.filename().string();
        return vorlane::os::name_attempt::made;
    });
    return made;
}

// A run removes the hidden files beside its plate that runs of its user
// left, killed before they could: regular files of a single link, at a
// name of the plate's that only a locked private file takes, that no
// process holds the lock of. Everything else stays: one a run holds, any
// where the filesystem has no locks (ENOLCK), one that cannot be opened or
// removed, another plate's, a name a person gave (the check does not hold),
// a name of a run that could not lock, another user's, one with a second
// link, and what is not a regular file (a symbolic link, which is not
// followed, a directory, a FIFO).
TEST(OutputFileFaultsPosix, OnlyHiddenFilesKilledRunsOfTheUserLeftAreRemoved) {
    using vorlane::os::hidden_kind;
    const std::string stale = hidden_name_of("plate.raw", hidden_kind::locked);
    const std::string unlocked = hidden_name_of("plate.raw", hidden_kind::unlocked);
    // The shape of a hidden name, with a check that does not hold.
    std::string unchecked = stale;
    unchecked.back() = unchecked.back() == 'a' ? 'b' : 'a';
    const auto a_file = [](const std::string& name) {
        write_text(name, "a part of a plate");
        return std::string();
    };
    const struct {
        const char* what;
        std::string hidden;
        std::function<std::string(const std::string&)> make;  // why not here, empty when it can
        bool held;
        std::pair<system_call, int> fault;  // an error of 0 for none
        bool removed;
        std::vector<std::string> also;  // what else the directory holds
    } cases[] = {
        {"left by a killed run", stale, a_file, false, {system_call::flock, 0}, true, {}},
        {"held by a run", stale, a_file, true, {system_call::flock, 0}, false, {}},
        {"on a filesystem without locks", stale, a_file, false, {system_call::flock, ENOLCK}, false, {}},
        {"not to be opened", stale, a_file, false, {system_call::open_stale, EACCES}, false, {}},
        {"not to be removed", stale, a_file, false, {system_call::unlink, EPERM}, false, {}},
        {"another plate's", hidden_name_of("other.raw", hidden_kind::locked), a_file, false, {}, false, {}},
        {"a name of the old shape", ".plate.raw.vorlane-backup", a_file, false, {}, false, {}},
        {"the shape, but not its check", unchecked, a_file, false, {}, false, {}},
        {"of a run that could not lock", unlocked, a_file, false, {}, false, {}},
        {"another user's",
         stale,
         [&](const std::string& name) {
             a_file(name);
             return geteuid() == 0 && ::chown(name.c_str(), vorlane::testing::nobody_uid,
                                              vorlane::testing::nobody_gid) == 0
                        ? std::string()
                        : "giving a file another owner needs root";
         },
         false,
         {},
         false,
         {}},
        {"with a second link",
         stale,
         [&](const std::string& name) {
             a_file(name);
             fs::create_hard_link(name, "copy.raw");
             return std::string();
         },
         false,
         {},
         false,
         {"copy.raw"}},
        {"a symbolic link to a file",
         stale,
         [&](const std::string& name) {
             a_file("kept.raw");
             fs::create_symlink("kept.raw", name);
             return std::string();
         },
         false,
         {},
         false,
         {"kept.raw"}},
        {"a directory",
         stale,
         [](const std::string& name) {
             fs::create_directory(name);
             return std::string();
         },
         false,
         {},
         false,
         {}},
        {"a FIFO",
         stale,
         [](const std::string& name) {
             return ::mkfifo(name.c_str(), 0600) == 0 ? std::string() : "no FIFO here";
         },
         false,
         {},
         false,
         {}},
    };
    vorlane::testing::skipped_rows skipped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        if (const std::string why_not = c.make(c.hidden); !why_not.empty()) {
            skipped.add(c.what, why_not);
            continue;
        }
        const int holder = c.held ? ::open(c.hidden.c_str(), O_RDONLY) : -1;
        if (c.held) {
            ASSERT_GE(holder, 0);
            ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        }
        vorlane::output_file file;
        vorlane::os::fail_once(system_call::open_unnamed, EOPNOTSUPP);  // named from the start
        vorlane::os::fail_once(c.fault.first, c.fault.second);
        ASSERT_TRUE(file.create("plate.raw", 3)) << file.error();
        vorlane::os::fail_once(c.fault.first, 0);
        const unsigned char bytes[] = {1, 2, 3};
        ASSERT_TRUE(file.write(bytes, 3));
        ASSERT_TRUE(file.commit());
        if (holder >= 0) {
            ::close(holder);
        }
        std::vector<std::string> left = c.also;
        left.emplace_back("plate.raw");
        if (!c.removed) {
            left.push_back(c.hidden);
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(entries(), left);
        EXPECT_TRUE(read_bytes("plate.raw") == std::vector<unsigned char>(bytes, bytes + 3));
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped.text();
    }
}

// The sweep costs a directory of foreign names no more than a listing that
// looks once at each name (ls -la): a name of another shape (another plate's,
// a person's) costs no call, one of the plate's hidden names that no run of
// the user left (a second link to a file, a symbolic link) one look (lstat),
// and none of them is opened or removed.
TEST(OutputFileFaultsPosix, SweepLooksAtMostOnceAtEachForeignName) {
    using vorlane::os::hidden_kind;
    constexpr int each = 1000;
    scratch_dir dir;
    write_text("shared.raw", "a file of the user's");
    std::vector<std::string> planted;
    for (int i = 0; i < each; ++i) {
        write_text(hidden_name_of("other.raw", hidden_kind::locked), "");
        write_text(".plate.raw.vorlane-" + std::to_string(100000 + i), "");
        planted.push_back(hidden_name_of("plate.raw", hidden_kind::locked));
        fs::create_hard_link("shared.raw", planted.back());
        planted.push_back(hidden_name_of("plate.raw", hidden_kind::locked));
        fs::create_symlink("shared.raw", planted.back());
    }
    std::sort(planted.begin(), planted.end());
    const std::size_t before = entries().size();
    std::vector<vorlane::os::made_call> calls;
    vorlane::output_file file;
    vorlane::os::record_calls(&calls);
    ASSERT_TRUE(file.create("plate.raw", 3)) << file.error();
    vorlane::os::record_calls(nullptr);
    std::size_t on_planted = 0;
    for (const auto& made : calls) {
        const std::string name = fs::path(made.on).filename().string();
        if (std::binary_search(planted.begin(), planted.end(), name)) {
            ++on_planted;
            EXPECT_EQ(made.call, system_call::lstat) << name;
        }
    }
    EXPECT_LE(on_planted, planted.size());
    const unsigned char bytes[] = {1, 2, 3};
    ASSERT_TRUE(file.write(bytes, 3) && file.commit()) << file.error();
    EXPECT_EQ(entries().size(), before + 1) << "every planted name kept, and the plate";
}

// A run never waits for a lock (so that no other run, stopped while it
// holds one, can hold this one up with the signals held), and a name that
// another run's sweep takes for left over in the moment between its making
// and its lock (the sweep holds the lock, or has removed the name) is
// passed over for another, which the run locks.
TEST(OutputFileFaultsPosix, RunWaitsForNoLockAndLocksItsFileBeforeAnotherRunCanTakeIt) {
    const std::string stale = hidden_name_of("plate.raw", vorlane::os::hidden_kind::locked);
    const struct {
        const char* what;
        std::pair<system_call, int> fault;  // the first such call fails
        std::size_t passed_over;            // names left to the sweep that took them
    } cases[] = {
        {"no sweep meanwhile", {system_call::flock, 0}, 0},
        {"a sweep holds the new file's lock", {system_call::flock, EWOULDBLOCK}, 1},
        {"a sweep has removed the new file's name", {system_call::lstat, ENOENT}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        write_text(stale, "left by a killed run");
        std::vector<vorlane::os::made_call> calls;
        vorlane::output_file file;
        vorlane::os::fail_once(system_call::open_unnamed, EOPNOTSUPP);  // named from the start
        vorlane::os::fail_once(c.fault.first, c.fault.second);
        vorlane::os::record_calls(&calls);
        ASSERT_TRUE(file.create("plate.raw", 3)) << file.error();
        vorlane::os::record_calls(nullptr);
        vorlane::os::fail_once(c.fault.first, 0);
        EXPECT_EQ(static_cast<std::size_t>(std::count(calls.begin(), calls.end(), system_call::open_named)),
                  1 + c.passed_over);
        // The stale file and any name passed over are removed by the run's
        // own sweep, once its file is locked.
        const std::vector<std::string> hidden = entries();
        ASSERT_EQ(hidden.size(), 1U) << "the run's own file alone";
        std::size_t locked = 0;
        for (const std::string& name : hidden) {
            const int fd = ::open(name.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0) << name;
            locked += ::flock(fd, LOCK_EX | LOCK_NB) != 0 ? 1U : 0U;
            ::close(fd);
        }
        EXPECT_EQ(locked, 1U) << "the run's own file is locked";
        std::size_t locks = 0;
        for (const auto& made : calls) {
            if (made.call == system_call::flock) {
                ++locks;
                ASSERT_FALSE(made.numbers.empty());
                EXPECT_NE(made.numbers[0] & LOCK_NB, 0) << "flock on " << made.on << " waits";
            }
        }
        EXPECT_GE(locks, 2U) << "the run's own lock, and the stale file's";
        const unsigned char bytes[] = {1, 2, 3};
        ASSERT_TRUE(file.write(bytes, 3) && file.commit()) << file.error();
    }
}

// A run that cannot lock its private file (ENOLCK, the filesystem has no
// locks) names it so that no run takes it for left over: another run of
// the same plate, with locks, that comes and goes meanwhile leaves it, and
// the first run ends with its plate.
TEST(OutputFileFaultsPosix, RunWithoutALockKeepsItsFileFromAnotherRun) {
    const char* name = "czp_00100_00100_01.raw";
    scratch_dir dir;
    vorlane::output_file file;
    vorlane::os::fail_once(system_call::open_unnamed, EOPNOTSUPP);  // named from the start
    vorlane::os::fail_once(system_call::flock, ENOLCK);
    ASSERT_TRUE(file.create(name, 10000)) << file.error();
    vorlane::os::fail_once(system_call::flock, 0);
    ASSERT_EQ(entries().size(), 1U) << "its hidden file";

    const vorlane::testing::run_result beside = vorlane::testing::posix::run(
        vorlane::testing::posix::setup(vorlane::testing::posix::answers(100, true)));
    EXPECT_EQ(beside.exit_status, 0) << beside.output;
    EXPECT_EQ(entries().size(), 2U) << "the plate, and the first run's hidden file kept";

    const std::vector<unsigned char> bytes = plate(100);
    ASSERT_TRUE(file.write(bytes.data(), bytes.size()) && file.commit()) << file.error();
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_TRUE(read_bytes(name) == bytes);
}

// A directory the user may write and search but not read (mode 0300)
// cannot be opened for its flush after the rename (EACCES, which the system
// never gives root): the run flushes the directory's filesystem instead,
// through its private file (syncfs), and ends well. As an ordinary user
// (nobody when the tests run as root), in a child.
TEST(OutputFileFaultsPosix, DirectoryTheUserMayNotReadHasItsFilesystemFlushed) {
    scratch_dir dir;
    fs::permissions(".", fs::perms::all);
    const bool root = geteuid() == 0;
    // 1: not the user; 2: the plate not made; 3: the directory opened after
    // all; 4: no syncfs after the rename.
    const int status = vorlane::testing::posix::in_child([&] {
        const gid_t group = vorlane::testing::nobody_gid;
        if (root &&
            (setgroups(1, &group) != 0 || setgid(group) != 0 || setuid(vorlane::testing::nobody_uid) != 0)) {
            vorlane::testing::posix::end_child(1);
        }
        fs::create_directory("plates");
        fs::permissions("plates", fs::perms(0300));
        const std::vector<unsigned char> bytes = plate(300);
        std::vector<vorlane::os::made_call> calls;
        vorlane::output_file file;
        vorlane::os::record_calls(&calls);
        const bool made = file.create("plates/plate.raw", bytes.size()) &&
                          file.write(bytes.data(), bytes.size()) && file.commit();
        vorlane::os::record_calls(nullptr);
        if (!made) {
            vorlane::testing::posix::end_child(2);
        }
        if (std::find(calls.begin(), calls.end(), system_call::fsync_directory) != calls.end()) {
            vorlane::testing::posix::end_child(3);
        }
        const auto renamed = std::find(calls.begin(), calls.end(), system_call::rename);
        vorlane::testing::posix::end_child(
            std::find(renamed, calls.end(), system_call::syncfs) != calls.end() ? 0 : 4);
    });
    fs::permissions("plates", fs::perms::owner_all, fs::perm_options::add);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(read_bytes("plates/plate.raw") == plate(300));
}

// Before Linux 6.10 an ordinary user cannot link a file without a name
// through AT_EMPTY_PATH (ENOENT): the private file gets its name through
// /proc instead. That answer given to the first link of an ordinary user's
// run (nobody when the tests run as root), the run makes a new plate and
// replaces it through /proc, byte for byte, the replacement a new file.
TEST(OutputFileFaultsPosix, OrdinaryUserLinksThroughProcWhereOldKernelsRefuse) {
#ifndef O_TMPFILE
    GTEST_SKIP() << "this system makes no file without a name (O_TMPFILE)";
#else
    scratch_dir dir;
    fs::permissions(".", fs::perms::all);
    const int unnamed = ::open(".", O_TMPFILE | O_WRONLY, 0600);
    if (unnamed < 0) {
        GTEST_SKIP() << "the filesystem of the temporary directory makes no file without a name (O_TMPFILE)";
    }
    ::close(unnamed);
    const bool root = geteuid() == 0;
    const uid_t user = root ? vorlane::testing::nobody_uid : geteuid();
    // In a child, as the user: plate.raw written with the first link refused
    // as the old kernels refuse it. 1: not the user; 2: the plate not made;
    // 3: not linked through /proc.
    const auto write_as_user = [&](bool bw) {
        const gid_t group = vorlane::testing::nobody_gid;
        return vorlane::testing::posix::in_child([&] {
            if (root && (setgroups(1, &group) != 0 || setgid(group) != 0 || setuid(user) != 0)) {
                vorlane::testing::posix::end_child(1);
            }
            const std::vector<unsigned char> bytes = plate(300, bw);
            vorlane::output_file file;
            std::vector<vorlane::os::made_call> calls;
            vorlane::os::fail_once(system_call::link_empty_path, ENOENT);
            vorlane::os::record_calls(&calls);
            const bool made = file.create("plate.raw", bytes.size()) &&
                              file.write(bytes.data(), bytes.size()) && file.commit();
            vorlane::os::record_calls(nullptr);
            if (!made) {
                vorlane::testing::posix::end_child(2);
            }
            const bool through_proc =
                std::find(calls.begin(), calls.end(), system_call::link_proc) != calls.end();
            vorlane::testing::posix::end_child(through_proc ? 0 : 3);
        });
    };
    ASSERT_EQ(write_as_user(false), 0) << "the new plate";
    EXPECT_EQ(entries(), std::vector<std::string>{"plate.raw"});
    EXPECT_TRUE(read_bytes("plate.raw") == plate(300));
    struct stat first {};
    ASSERT_EQ(::stat("plate.raw", &first), 0);
    EXPECT_EQ(first.st_uid, user);

    ASSERT_EQ(write_as_user(true), 0) << "the replacement";
    EXPECT_EQ(entries(), std::vector<std::string>{"plate.raw"});
    EXPECT_TRUE(read_bytes("plate.raw") == plate(300, true));
    struct stat second {};
    ASSERT_EQ(::stat("plate.raw", &second), 0);
    EXPECT_NE(second.st_ino, first.st_ino) << "replaced, not written in place";
#endif
}

}  // namespace
