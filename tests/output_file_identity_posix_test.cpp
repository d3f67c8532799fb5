// End-to-end runs over an earlier file that users protect or that others
// share: a file the user may not write is refused, a replacement keeps the
// earlier file's owner, group and attributes, and where a rename could not
// keep them the plate is written into the earlier file. Runs are made as
// nobody when the tests run as root, as root may write any file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_posix.h"
#include "output_file_runner_posix.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using vorlane::testing::entries;
using vorlane::testing::read_bytes;
using vorlane::testing::read_text;
using vorlane::testing::scratch_dir;
using vorlane::testing::write_text;
using namespace vorlane::testing::posix;

constexpr const char* name = "czp_00100_00100_01.raw";
const std::string earlier_bytes(20000, 'e');  // longer than the plate

// Another user, whose files the runner does not own (root when the tests
// run as root).
constexpr uid_t another_user = 0;

struct stat status_of(const char* file) {
    struct stat s {};
    EXPECT_EQ(::stat(file, &s), 0) << file;
    return s;
}

void own(const char* file, uid_t uid, gid_t gid) { ASSERT_EQ(::chown(file, uid, gid), 0) << file; }

TEST(OutputFileIdentityPosix, FileTheUserMayNotWriteIsRefused) {
    const struct {
        const char* what;
        fs::perms mode;
        bool another_users;  // else the runner's own
    } cases[] = {
        {"read-only", fs::perms(0444), false},
        {"mode 0000", fs::perms(0), false},
        {"another user's 0644 in a world-writable directory", fs::perms(0644), true},
    };
    for (const auto& c : cases) {
        if (c.another_users && !is_root()) {
            continue;  // another user's file can be made by root only
        }
        scratch_dir dir;
        fs::permissions(dir.path(), fs::perms::all);
        const runner as;
        if (!as.why_not().empty()) {
            GTEST_SKIP() << as.why_not();
        }
        write_text(name, "earlier plate");
        own(name, c.another_users ? another_user : as.uid(), c.another_users ? another_user : as.gid());
        fs::permissions(name, c.mode);
        const run_result result = as.run(setup(answers(100)));
        EXPECT_EQ(result.exit_status, 1) << c.what;
        EXPECT_TRUE(result.output.ends_with(std::string("    FileName      : ") + name +
                                            "\n### Cannot create file.[" + name + "] Permission denied\n"))
            << c.what << ": " << result.output;
        EXPECT_EQ(entries(), std::vector<std::string>{name}) << c.what;
        EXPECT_EQ(fs::status(name).permissions(), c.mode) << c.what;
        fs::permissions(name, fs::perms::owner_read, fs::perm_options::add);  // to read it as its owner
        EXPECT_EQ(read_text(name), "earlier plate") << c.what;
    }
}

#ifdef __linux__
// Extended attributes and access-control lists: Linux's calls.

// A POSIX access-control list as the system stores it: a version, then
// (tag, permissions, id) in order of tag and id.
std::string access_list(std::uint32_t extra_user) {
    std::string bytes;
    auto put = [&](std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
        }
    };
    put(2, 4);  // version
    const struct {
        std::uint16_t tag;
        std::uint16_t perms;
        std::uint32_t id;
    } list[] = {
        {0x01, 6, 0xffffffff},  // owner rw-
        {0x02, 4, extra_user},  // a named user r--
        {0x04, 4, 0xffffffff},  // group r--
        {0x10, 4, 0xffffffff},  // mask r--
        {0x20, 0, 0xffffffff},  // others ---
    };
    for (const auto& entry : list) {
        put(entry.tag, 2);
        put(entry.perms, 2);
        put(entry.id, 4);
    }
    return bytes;
}

std::string attribute(const char* file, const char* key) {
    char value[256];
    const ssize_t size = ::getxattr(file, key, value, sizeof value);
    return size < 0 ? std::string("(none)") : std::string(value, static_cast<std::size_t>(size));
}

TEST(OutputFileIdentityPosix, RootReplacingAUsersPlateKeepsWhoOwnsIt) {
    if (!is_root()) {
        GTEST_SKIP() << "giving a file another user's owner needs root";
    }
    // Root in a user's directory, over that user's plate.
    scratch_dir dir;
    own(".", 1000, 1000);
    write_text(name, "earlier plate");
    own(name, 1000, 1000);
    fs::permissions(name, fs::perms(0640));
    ASSERT_EQ(::setxattr(name, "user.calibrated", "2026-12-01", 10, 0), 0) << "the scratch directory's file system";
    const std::string acl = access_list(vorlane::testing::nobody_uid);
    const bool has_acl = ::setxattr(name, "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    const ino_t earlier_inode = status_of(name).st_ino;

    const run_result result = run(setup(answers(100)));
    ASSERT_EQ(result.exit_status, 0) << result.output;
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_TRUE(read_bytes(name) == plate(100));
    const struct stat now = status_of(name);
    EXPECT_NE(now.st_ino, earlier_inode) << "replaced, not written in place";
    EXPECT_EQ(now.st_uid, 1000u);
    EXPECT_EQ(now.st_gid, 1000u);
    EXPECT_EQ(now.st_mode & 07777, 0640u);
    EXPECT_EQ(attribute(name, "user.calibrated"), "2026-12-01");
    if (has_acl) {
        EXPECT_EQ(attribute(name, "system.posix_acl_access"), acl);
    }
}
#endif  // __linux__

TEST(OutputFileIdentityPosix, PlateGoesInPlaceWhereARenameCannotKeepTheFile) {
    const struct {
        const char* what;
        bool needs_root;
        std::function<void(const runner&)> prepare;
        std::vector<std::string> names;  // what the directory holds after
    } cases[] = {
        {"a second hard link", false,
         [](const runner& as) {
             write_text(name, earlier_bytes);
             own(name, as.uid(), as.gid());
             fs::create_hard_link(name, "linked.raw");
         },
         {name, "linked.raw"}},
        {"another user's writable plate in a sticky directory", true,
         [](const runner&) {
             fs::permissions(".", fs::perms(01777));
             write_text(name, earlier_bytes);
             own(name, 1000, 1000);
             fs::permissions(name, fs::perms(0666));
         },
         {name}},
#ifdef __linux__
        {"an attribute that only root may set", true,
         [](const runner& as) {
             write_text(name, earlier_bytes);
             own(name, as.uid(), as.gid());
             ASSERT_EQ(::setxattr(name, "security.vorlane", "kept", 4, 0), 0);
         },
         {name}},
#endif
        {"a directory that takes no new file", false,
         [](const runner& as) {
             write_text(name, earlier_bytes);
             own(name, as.uid(), as.gid());
             fs::permissions(name, fs::perms(0644));
             fs::permissions(".", fs::perms(0555));
         },
         {name}},
    };
    for (const auto& c : cases) {
        if (c.needs_root && !is_root()) {
            continue;  // another user's file can be made by root only
        }
        scratch_dir dir;
        fs::permissions(".", fs::perms::all);
        const runner as;
        if (!as.why_not().empty()) {
            GTEST_SKIP() << as.why_not();
        }
        c.prepare(as);
        const struct stat earlier = status_of(name);
        const run_result result = as.run(setup(answers(100)));
        EXPECT_EQ(result.exit_status, 0) << c.what << ": " << result.output;
        EXPECT_TRUE(result.output.ends_with(" =[H]= .")) << c.what << ": " << result.output;
        EXPECT_EQ(entries(), c.names) << c.what;
        for (const std::string& held : c.names) {
            EXPECT_TRUE(read_bytes(held) == plate(100)) << c.what << ": " << held;
        }
        const struct stat now = status_of(name);
        EXPECT_EQ(now.st_ino, earlier.st_ino) << c.what;
        EXPECT_EQ(now.st_uid, earlier.st_uid) << c.what;
        EXPECT_EQ(now.st_mode, earlier.st_mode) << c.what;
        fs::permissions(".", fs::perms::owner_all);  // for the scratch directory's removal
    }
}

#ifdef __linux__
TEST(OutputFileIdentityPosix, FailureInPlaceLeavesAPartAndSaysSo) {
    // A file-size limit lowered in mid-run (a plate longer than the limit
    // at the start is refused before the first mark): the writes into the
    // earlier file stop there, its start holds the plate's first bytes, the
    // rest is the earlier file's. The run is the test's own user's, whose
    // limit the test may lower without a privilege (CAP_SYS_RESOURCE).
    scratch_dir dir;
    const char* big = "czp_04000_04000_01.raw";
    const std::size_t length = std::size_t{4000} * 4000;
    write_text(big, std::string(length, 'e'));
    fs::create_hard_link(big, "linked.raw");
    child run(setup(answers(4000)));
    ASSERT_TRUE(run.read_until(" =[H]= "));  // the plate is being computed: 16 MB, far from written
    const rlim_t limit = rlim_t{1} << 20;
    const rlimit lowered{limit, limit};
    ASSERT_EQ(::prlimit(run.pid(), RLIMIT_FSIZE, &lowered, nullptr), 0);
    const int status = run.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(run.output().ends_with(std::string("\n### Cannot write file.[") + big +
                                       "] File too large; the file holds a part of the plate\n"))
        << run.output();
    EXPECT_EQ(entries(), (std::vector<std::string>{big, "linked.raw"}));
    const std::vector<unsigned char> now = read_bytes(big);
    const std::vector<unsigned char> whole = plate(4000);
    ASSERT_EQ(now.size(), length);
    const auto part_end = std::mismatch(now.begin(), now.end(), whole.begin()).first;
    EXPECT_GE(part_end - now.begin(), static_cast<std::ptrdiff_t>(limit)) << "the plate up to the limit";
    EXPECT_NE(part_end, now.end()) << "the whole plate written";
    EXPECT_TRUE(std::all_of(part_end, now.end(), [](unsigned char b) { return b == 'e'; }));
}
#endif

#ifdef __linux__
TEST(OutputFileIdentityPosix, InPlaceWriteWithoutRoomLeavesTheEarlierFile) {
    scratch_dir dir;
    // Room for the earlier file, not for a plate of 2000 x 2000 (4 MB).
    small_filesystem disk(dir.path() / "disk", "1m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    fs::permissions(dir.path(), fs::perms(0755));  // for the runner to reach the disk
    fs::current_path("disk");
    fs::permissions(".", fs::perms::all);
    const runner as;
    if (!as.why_not().empty()) {
        GTEST_SKIP() << as.why_not();
    }
    const char* big = "czp_02000_02000_01.raw";
    write_text(big, earlier_bytes);
    own(big, as.uid(), as.gid());
    fs::create_hard_link(big, "linked.raw");  // so the plate goes in place
    const run_result result = as.run(setup(answers(2000)));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(result.output.ends_with(std::string("    FileName      : ") + big + "\n### Cannot create file.[" +
                                        big + "] No space left on device\n"))
        << result.output;
    EXPECT_EQ(entries(), (std::vector<std::string>{big, "linked.raw"}));
    EXPECT_EQ(read_text(big), earlier_bytes);
    fs::current_path(dir.path());
}

TEST(OutputFileIdentityPosix, MessageGoesToStandardErrorWhenTheConsoleIsFull) {
    const struct {
        const char* what;
        std::function<void(const runner&)> prepare;
        std::string message;
    } cases[] = {
        {"before the figure",
         [](const runner& as) {
             write_text(name, "earlier plate");
             own(name, as.uid(), as.gid());
             fs::permissions(name, fs::perms(0444));
         },
         std::string("### Cannot create file.[") + name + "] Permission denied\n"},
        {"after the figure", [](const runner&) { fs::create_symlink("/dev/full", name); },
         std::string("\n### Cannot write file.[") + name + "] No space left on device\n"},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        fs::permissions(".", fs::perms::all);
        const runner as;
        if (!as.why_not().empty()) {
            GTEST_SKIP() << as.why_not();
        }
        c.prepare(as);
        child_setup made = setup(answers(100));
        made.standard_output = "/dev/full";
        const run_result result = as.run(made);  // output: standard error
        EXPECT_EQ(result.exit_status, 1) << c.what;
        EXPECT_EQ(result.output, c.message) << c.what;
    }
}
#endif  // __linux__

}  // namespace
