// The stages of the output file and the calls between them (output_file.h):
// every call from every stage, each call a stage does not take refused
// without a system call made or a descriptor touched, what each stage holds
// open, and nothing of one file left to the next.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "output_file.h"
#include "output_file_faults.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using vorlane::output_file;
using vorlane::os::system_call;
using vorlane::testing::entries;
using vorlane::testing::read_bytes;
using vorlane::testing::read_text;
using vorlane::testing::scratch_dir;
using vorlane::testing::write_text;

enum class stage { idle, replacing, overwriting, streaming, committed, failed };
enum class call { create, write, commit, rollback };

const char* name_of(stage s) {
    constexpr const char* names[] = {"idle", "replacing", "overwriting", "streaming", "committed", "failed"};
    return names[static_cast<int>(s)];
}

const char* name_of(call c) {
    constexpr const char* names[] = {"create()", "write()", "commit()", "rollback()"};
    return names[static_cast<int>(c)];
}

const std::string earlier_text = "an earlier plate, longer than the new one";
const std::vector<unsigned char> plate = {1, 2, 3, 4, 5};

// The descriptors this process has open.
std::vector<std::string> open_descriptors() {
    std::vector<std::string> open;
    std::transform(fs::directory_iterator("/dev/fd"), fs::directory_iterator(), std::back_inserter(open),
                   [](const fs::directory_entry& fd) { return fd.path().filename().string(); });
    std::sort(open.begin(), open.end());
    return open;
}

ino_t inode_of(const char* file) {
    struct stat s {};
    return ::lstat(file, &s) == 0 ? s.st_ino : 0;
}

// Makes plate.raw as a stage needs it: an earlier plate (a second link to
// it for overwriting), or a link to a device for streaming.
void prepare(stage s) {
    if (s == stage::streaming) {
        fs::create_symlink("/dev/null", "plate.raw");
        return;
    }
    write_text("plate.raw", earlier_text);
    if (s == stage::overwriting) {
        fs::create_hard_link("plate.raw", "linked.raw");
    }
}

// Brings a fresh file into stage s, plate.raw prepared for it.
void enter(stage s, output_file& file) {
    if (s == stage::idle) {
        return;
    }
    const stage opened = s == stage::committed || s == stage::failed ? stage::replacing : s;
    ASSERT_TRUE(file.create("plate.raw", plate.size())) << file.error();
    if (opened == s) {
        return;
    }
    ASSERT_TRUE(file.write(plate.data(), plate.size())) << file.error();
    if (s == stage::failed) {
        vorlane::os::fail_once(system_call::fsync, EIO);
    }
    ASSERT_EQ(file.commit(), s == stage::committed) << file.error();
}

bool make(call c, output_file& file) {
    switch (c) {
    case call::create:
        return file.create("plate.raw", plate.size());
    case call::write:
        return file.write(plate.data(), plate.size());
    case call::commit:
        return file.commit();
    case call::rollback:
        file.rollback();
        return true;
    }
    return false;
}

// Checks, by what it then does, that file is in stage s; earlier is the
// inode plate.raw had when the stage was entered, and the plate was written
// into it that many times before (writes).
void expect_in(stage s, output_file& file, ino_t earlier, int writes) {
    SCOPED_TRACE(std::string("then ") + name_of(s));
    switch (s) {
    case stage::idle:
        EXPECT_TRUE(file.create("plate.raw", plate.size())) << file.error();
        file.rollback();
        return;
    case stage::replacing:
    case stage::overwriting:
    case stage::streaming: {
        ASSERT_TRUE(file.write(plate.data(), plate.size()) && file.commit()) << file.error();
        if (s == stage::streaming) {
            EXPECT_EQ(fs::read_symlink("plate.raw"), "/dev/null");
            return;
        }
        std::vector<unsigned char> expected;
        for (int i = 0; i <= writes; ++i) {
            expected.insert(expected.end(), plate.begin(), plate.end());
        }
        EXPECT_EQ(read_bytes("plate.raw"), expected);
        EXPECT_EQ(inode_of("plate.raw") == earlier, s == stage::overwriting)
            << "in place only when overwriting";
        return;
    }
    case stage::committed:
    case stage::failed:
        EXPECT_FALSE(file.create("plate.raw", plate.size()));
        file.rollback();
        EXPECT_EQ(file.create("plate.raw", plate.size()), s == stage::failed) << "idle after a rollback";
        return;
    }
}

TEST(OutputFileStagesPosix, EachStageTakesTheCallsItsTableListsAndRefusesTheRest) {
    const std::optional<stage> refused;
    const struct {
        stage from;
        call made;
        std::optional<stage> to;  // empty: refused
    } moves[] = {
        {stage::idle, call::create, stage::replacing},
        {stage::idle, call::write, refused},
        {stage::idle, call::commit, refused},
        {stage::idle, call::rollback, stage::idle},
        {stage::replacing, call::create, refused},
        {stage::replacing, call::write, stage::replacing},
        {stage::replacing, call::commit, stage::committed},
        {stage::replacing, call::rollback, stage::idle},
        {stage::overwriting, call::create, refused},
        {stage::overwriting, call::write, stage::overwriting},
        {stage::overwriting, call::commit, stage::committed},
        {stage::overwriting, call::rollback, stage::idle},
        {stage::streaming, call::create, refused},
        {stage::streaming, call::write, stage::streaming},
        {stage::streaming, call::commit, stage::committed},
        {stage::streaming, call::rollback, stage::idle},
        {stage::committed, call::create, refused},
        {stage::committed, call::write, refused},
        {stage::committed, call::commit, refused},
        {stage::committed, call::rollback, stage::committed},
        {stage::failed, call::create, refused},
        {stage::failed, call::write, refused},
        {stage::failed, call::commit, refused},
        {stage::failed, call::rollback, stage::idle},
    };
    for (const auto& m : moves) {
        SCOPED_TRACE(std::string(name_of(m.made)) + " from " + name_of(m.from));
        scratch_dir dir;
        if (m.from != stage::idle) {
            prepare(m.from);
        }
        const ino_t earlier = inode_of("plate.raw");
        output_file file;
        enter(m.from, file);
        const std::vector<std::string> held = open_descriptors();
        const std::vector<std::string> listed = entries();
        std::vector<vorlane::os::made_call> calls;
        vorlane::os::record_calls(&calls);
        const bool taken = make(m.made, file);
        vorlane::os::record_calls(nullptr);
        if (!m.to) {
            EXPECT_FALSE(taken);
            EXPECT_EQ(file.error(), "Invalid argument");
            EXPECT_TRUE(calls.empty()) << calls.size() << " system calls";
            EXPECT_EQ(open_descriptors(), held);
            EXPECT_EQ(entries(), listed);
        } else {
            EXPECT_TRUE(taken) << file.error();
        }
        expect_in(m.to.value_or(m.from), file, earlier, taken && m.made == call::write ? 1 : 0);
    }
}

// Beyond what the test itself holds, each stage holds its own descriptors:
// the private file and its keeper, which holds its lock and which the
// committed stage keeps to the end and the failed one where the name was
// given; nothing once the file ends.
TEST(OutputFileStagesPosix, EachStageHoldsOpenWhatItsTableSays) {
    const auto named = [] { vorlane::os::fail_once(system_call::open_unnamed, EOPNOTSUPP); };
    const auto commit_after = [](const std::function<void()>& fault) {
        return [fault](output_file& file) {
            file.write(plate.data(), plate.size());
            fault();
            file.commit();
        };
    };
    const auto none = [] {};
    const struct {
        const char* what;
        std::function<void()> before;  // before create()
        std::function<void(output_file&)> after;
        std::size_t open;
    } cases[] = {
        {"idle, never created", none, nullptr, 0},
        {"replacing", none, [](output_file&) {}, 2},
        {"replacing with a hidden name", named, [](output_file&) {}, 2},
        {"overwriting", [] { fs::create_hard_link("plate.raw", "linked.raw"); }, [](output_file&) {}, 1},
        {"committed", none, commit_after(none), 1},
        {"committed with a hidden name", named, commit_after(none), 1},
        {"failed before the rename", named,
         commit_after([] { vorlane::os::fail_once(system_call::rename, EIO); }), 0},
        {"failed after the rename (the directory's flush)", named,
         commit_after([] { vorlane::os::fail_once(system_call::fsync_directory, EIO); }), 1},
        {"idle after a rollback", named,
         [](output_file& file) {
             file.write(plate.data(), plate.size());
             file.rollback();
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        write_text("plate.raw", earlier_text);
        const std::size_t before = open_descriptors().size();
        {
            output_file file;
            c.before();
            if (c.after) {
                ASSERT_TRUE(file.create("plate.raw", plate.size())) << file.error();
                c.after(file);
            }
            EXPECT_EQ(open_descriptors().size(), before + c.open);
        }
        EXPECT_EQ(open_descriptors().size(), before) << "after the end";
        vorlane::os::fail_once(system_call::open_unnamed, 0);  // disarmed, had the call not come
    }
}

// A second create() starts afresh: the bytes written before a rollback do
// not count for the next file's length, and a device without early
// write-back does not take it from the regular file after it.
TEST(OutputFileStagesPosix, NothingOfOneFileIsLeftToTheNext) {
    scratch_dir dir;
    write_text("plate.raw", earlier_text);
    fs::create_hard_link("plate.raw", "linked.raw");  // in place
    output_file file;
    ASSERT_TRUE(file.create("plate.raw", plate.size()) && file.write(plate.data(), plate.size()))
        << file.error();
    file.rollback();
    ASSERT_TRUE(file.create("plate.raw", 3) && file.write(plate.data(), 3) && file.commit()) << file.error();
    EXPECT_EQ(read_text("plate.raw"), "\x01\x02\x03") << "cut at the second file's bytes";

#ifdef __linux__  // early write-back (sync_file_range)
    fs::remove("linked.raw");
    fs::create_symlink("/dev/null", "device.raw");
    output_file again;
    ASSERT_TRUE(again.create("device.raw", plate.size()) && again.write(plate.data(), plate.size()))
        << again.error();
    again.rollback();
    std::vector<vorlane::os::made_call> calls;
    vorlane::os::record_calls(&calls);
    const bool written = again.create("plate.raw", plate.size()) && again.write(plate.data(), plate.size());
    vorlane::os::record_calls(nullptr);
    ASSERT_TRUE(written) << again.error();
    EXPECT_NE(std::find(calls.begin(), calls.end(), system_call::sync_file_range), calls.end())
        << "the regular file's bytes sent on to the disk";
    again.rollback();
#endif
}

}  // namespace
