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

// Runs body(row, as) for each row of a table of runs, in a fresh scratch
// directory that everyone may write, with the runner for it (as). A row
// whose needs_root is set is left out when the tests are not root, with
// why_not_root; every row is, when the runs cannot be made here. The test
// then reports one skip that names what was left out.
template <typename Row, std::size_t count, typename Body>
void for_each_row(const Row (&rows)[count], const char* why_not_root, Body body) {
    vorlane::testing::skipped_rows skipped;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if constexpr (requires(const Row& r) { r.needs_root; }) {
            if (row.needs_root && !is_root()) {
                skipped.add(row.what, why_not_root);
                continue;
            }
        }
        scratch_dir dir;
        fs::permissions(dir.path(), fs::perms::all);
        const runner as;
        if (!as.why_not().empty()) {
            GTEST_SKIP() << as.why_not();
        }
        body(row, as);
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped.text();
    }
}

TEST(OutputFileIdentityPosix, FileTheUserMayNotWriteIsRefused) {
    struct row {
        // cppcheck-suppress unusedStructMember ; for_each_row reads it
        const char* what;
        fs::perms mode;
        bool needs_root;  // another user's file, else the runner's own
    };
    const row cases[] = {
        {"read-only", fs::perms(0444), false},
        {"mode 0000", fs::perms(0), false},
        {"another user's 0644 in a world-writable directory", fs::perms(0644), true},
    };
    for_each_row(cases, "giving a file another user's owner needs root", [](const row& c, const runner& as) {
        write_text(name, "earlier plate");
        own(name, c.needs_root ? another_user : as.uid(), c.needs_root ? another_user : as.gid());
        fs::permissions(name, c.mode);
        const run_result result = as.run(setup(answers(100)));
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(result.output.ends_with(std::string("    FileName      : ") + name +
                                            "\n### Cannot create file.[" + name + "] Permission denied\n"))
            << result.output;
        EXPECT_EQ(entries(), std::vector<std::string>{name});
        EXPECT_EQ(fs::status(name).permissions(), c.mode);
        fs::permissions(name, fs::perms::owner_read, fs::perm_options::add);  // to read it as its owner
        EXPECT_EQ(read_text(name), "earlier plate");
    });
}

#ifdef __linux__
// Extended attributes and access-control lists: Linux's calls.

// Little-endian bytes of value, size of them.
void put(std::string& bytes, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

// A POSIX access-control list as the system stores it: a version, then
// (tag, permissions, id) in order of tag and id: the owner rw-, a named
// user with named_perms, the group r--, the mask and others ---.
std::string access_list(std::uint32_t extra_user, std::uint16_t named_perms = 4, std::uint16_t mask = 4) {
    std::string bytes;
    put(bytes, 2, 4);  // version
    const struct {
        std::uint16_t tag;
        std::uint16_t perms;
        std::uint32_t id;
    } list[] = {
        {0x01, 6, 0xffffffff},            // owner rw-
        {0x02, named_perms, extra_user},  // a named user
        {0x04, 4, 0xffffffff},            // group r--
        {0x10, mask, 0xffffffff},         // mask
        {0x20, 0, 0xffffffff},            // others ---
    };
    for (const auto& entry : list) {
        put(bytes, entry.tag, 2);
        put(bytes, entry.perms, 2);
        put(bytes, entry.id, 4);
    }
    return bytes;
}

std::string attribute(const char* file, const char* key) {
    char value[256];
    const ssize_t size = ::getxattr(file, key, value, sizeof value);
    return size < 0 ? std::string("(none)") : std::string(value, static_cast<std::size_t>(size));
}

// Another user the directory's default access-control list lets in.
constexpr std::uint32_t let_in = 4242;

// A directory that gives every new file in it an access-control list
// letting another user read and write it (setfacl -d -m u:4242:rw- .): a
// replacement holds what the earlier file held, neither more nor less; a
// new plate what the directory gives it.
TEST(OutputFileIdentityPosix, ReplacementHoldsExactlyTheEarlierFilesAccessList) {
    const std::string own_list = access_list(4243);       // mode 0640
    const std::string given = access_list(let_in, 6, 6);  // mode 0660
    struct row {
        // cppcheck-suppress unusedStructMember ; for_each_row reads it
        const char* what;
        bool needs_root;  // by root, else by the runner: nobody when the tests run as root
        std::optional<std::string> earlier_list;  // no earlier file when empty, a file without a list when ""
        std::string list_after;                   // "(none)" for no list
        unsigned mode_after;
    };
    const row cases[] = {
        {"a 0660 plate without a list, replaced by its user", false, "", "(none)", 0660},
        {"a 0660 plate without a list, replaced by root", true, "", "(none)", 0660},
        {"a plate with a list of its own", false, own_list, own_list, 0640},
        {"a new plate", false, std::nullopt, given, 0660},
    };
    for_each_row(cases, "the run is root's", [](const row& c, const runner& as) {
        if (c.earlier_list) {
            write_text(name, "earlier plate");
            own(name, as.uid(), as.gid());
            fs::permissions(name, fs::perms(0660));
            if (!c.earlier_list->empty()) {
                ASSERT_EQ(::setxattr(name, "system.posix_acl_access", c.earlier_list->data(),
                                     c.earlier_list->size(), 0),
                          0);
            }
        }
        const std::string default_list = access_list(let_in, 6, 6);
        if (::setxattr(".", "system.posix_acl_default", default_list.data(), default_list.size(), 0) != 0) {
            GTEST_SKIP() << "the scratch directory's filesystem has no access-control lists";
        }
        const run_result result = c.needs_root ? run(setup(answers(100))) : as.run(setup(answers(100)));
        ASSERT_EQ(result.exit_status, 0) << result.output;
        EXPECT_EQ(entries(), std::vector<std::string>{name});
        EXPECT_TRUE(read_bytes(name) == plate(100));
        EXPECT_EQ(attribute(name, "system.posix_acl_access"), c.list_after);
        EXPECT_EQ(status_of(name).st_mode & 07777, c.mode_after);
    });
}

// The capabilities of a program as security.capability stores them
// (revision 2): CAP_NET_RAW permitted and effective.
std::string capability() {
    std::string bytes;
    put(bytes, 0x02000001, 4);
    put(bytes, std::uint64_t{1} << 13, 4);  // permitted
    put(bytes, 0, 4);                       // inheritable
    put(bytes, 0, 8);                       // the upper 32 capabilities
    return bytes;
}

// A plate is not a program: set-user-ID and set-group-ID bits and file
// capabilities are never kept, replaced or written in place, by its user
// or by root (whom the system lets keep the bits when it writes).
TEST(OutputFileIdentityPosix, PlateNeverKeepsSetIdBitsOrCapabilities) {
    struct row {
        // cppcheck-suppress unusedStructMember ; for_each_row reads it
        const char* what;
        bool needs_root;  // by root, else by its user
        bool linked;      // a second hard link: in place
    };
    const row cases[] = {
        {"replaced by its user", false, false},
        {"replaced by root", true, false},
        {"in place by its user", false, true},
        {"in place by root", true, true},
    };
    for_each_row(cases, "the run is root's", [](const row& c, const runner& as) {
        write_text(name, earlier_bytes);
        own(name, as.uid(), as.gid());
        ASSERT_EQ(::chmod(name, 06755), 0);
        // Only root may give a file capabilities.
        const std::string caps = capability();
        const bool capable =
            is_root() && ::setxattr(name, "security.capability", caps.data(), caps.size(), 0) == 0;
        ASSERT_EQ(status_of(name).st_mode & 07777, 06755U);
        if (c.linked) {
            fs::create_hard_link(name, "linked.raw");
        }
        const ino_t earlier_inode = status_of(name).st_ino;
        const run_result result = c.needs_root ? run(setup(answers(100))) : as.run(setup(answers(100)));
        ASSERT_EQ(result.exit_status, 0) << result.output;
        EXPECT_TRUE(read_bytes(name) == plate(100));
        const struct stat now = status_of(name);
        EXPECT_EQ(now.st_ino == earlier_inode, c.linked) << "in place only with a second link";
        EXPECT_EQ(now.st_mode & 07777, 0755U);
        EXPECT_EQ(now.st_uid, as.uid());
        if (capable) {
            EXPECT_EQ(attribute(name, "security.capability"), "(none)");
        }
    });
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
    ASSERT_EQ(::setxattr(name, "user.calibrated", "2026-12-01", 10, 0), 0)
        << "the scratch directory's file system";
    const std::string acl = access_list(vorlane::testing::nobody_uid);
    const bool has_acl = ::setxattr(name, "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    const ino_t earlier_inode = status_of(name).st_ino;

    const run_result result = run(setup(answers(100)));
    ASSERT_EQ(result.exit_status, 0) << result.output;
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_TRUE(read_bytes(name) == plate(100));
    const struct stat now = status_of(name);
    EXPECT_NE(now.st_ino, earlier_inode) << "replaced, not written in place";
    EXPECT_EQ(now.st_uid, 1000U);
    EXPECT_EQ(now.st_gid, 1000U);
    EXPECT_EQ(now.st_mode & 07777, 0640U);
    EXPECT_EQ(attribute(name, "user.calibrated"), "2026-12-01");
    if (has_acl) {
        EXPECT_EQ(attribute(name, "system.posix_acl_access"), acl);
    }
}
#endif  // __linux__

TEST(OutputFileIdentityPosix, PlateGoesInPlaceWhereARenameCannotKeepTheFile) {
    struct row {
        // cppcheck-suppress unusedStructMember ; for_each_row reads it
        const char* what;
        // cppcheck-suppress unusedStructMember ; for_each_row reads it
        bool needs_root;
        std::function<void(const runner&)> prepare;
        std::vector<std::string> names;  // what the directory holds after
    };
    const row cases[] = {
        {"a second hard link",
         false,
         [](const runner& as) {
             write_text(name, earlier_bytes);
             own(name, as.uid(), as.gid());
             fs::create_hard_link(name, "linked.raw");
         },
         {name, "linked.raw"}},
        {"another user's writable plate in a sticky directory",
         true,
         [](const runner&) {
             fs::permissions(".", fs::perms(01777));
             write_text(name, earlier_bytes);
             own(name, 1000, 1000);
             fs::permissions(name, fs::perms(0666));
         },
         {name}},
#ifdef __linux__
        {"an attribute that only root may set",
         true,
         [](const runner& as) {
             write_text(name, earlier_bytes);
             own(name, as.uid(), as.gid());
             ASSERT_EQ(::setxattr(name, "security.vorlane", "kept", 4, 0), 0);
         },
         {name}},
#endif
        {"a directory that takes no new file",
         false,
         [](const runner& as) {
             write_text(name, earlier_bytes);
             own(name, as.uid(), as.gid());
             fs::permissions(name, fs::perms(0644));
             fs::permissions(".", fs::perms(0555));
         },
         {name}},
    };
    for_each_row(cases, "making the earlier file needs root", [](const row& c, const runner& as) {
        c.prepare(as);
        const struct stat earlier = status_of(name);
        const run_result result = as.run(setup(answers(100)));
        fs::permissions(".", fs::perms::owner_all);  // for the scratch directory's removal
        EXPECT_EQ(result.exit_status, 0) << result.output;
        EXPECT_TRUE(result.output.ends_with(" =[H]= .")) << result.output;
        EXPECT_EQ(entries(), c.names);
        for (const std::string& held : c.names) {
            EXPECT_TRUE(read_bytes(held) == plate(100)) << held;
        }
        const struct stat now = status_of(name);
        EXPECT_EQ(now.st_ino, earlier.st_ino);
        EXPECT_EQ(now.st_uid, earlier.st_uid);
        EXPECT_EQ(now.st_mode, earlier.st_mode);
    });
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
    EXPECT_TRUE(result.output.ends_with(std::string("    FileName      : ") + big +
                                        "\n### Cannot create file.[" + big + "] No space left on device\n"))
        << result.output;
    EXPECT_EQ(entries(), (std::vector<std::string>{big, "linked.raw"}));
    EXPECT_EQ(read_text(big), earlier_bytes);
    fs::current_path(dir.path());
}

TEST(OutputFileIdentityPosix, MessageGoesToStandardErrorWhenTheConsoleIsFull) {
    struct row {
        // cppcheck-suppress unusedStructMember ; for_each_row reads it
        const char* what;
        std::function<void(const runner&)> prepare;
        std::string message;
    };
    const row cases[] = {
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
    for_each_row(cases, "", [](const row& c, const runner& as) {
        c.prepare(as);
        child_setup made = setup(answers(100));
        made.standard_output = "/dev/full";
        const run_result result = as.run(made);  // output: standard error
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.output, c.message);
    });
}
#endif  // __linux__

}  // namespace
