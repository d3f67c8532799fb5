// What a run that ends well leaves on the disk: the order of the output
// file's calls (the bytes flushed before any name leads to them, the
// directory flushed after the rename, a file written in place flushed before
// it is closed), the plate's bytes that are only in memory while it is
// written, which stay within the write-back window, and the marks, which
// follow what has reached the disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "output_file.h"
#include "output_file_faults.h"
#include "plate_run.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using vorlane::output_file;
using vorlane::os::made_call;
using vorlane::os::system_call;
using vorlane::testing::read_bytes;
using vorlane::testing::scratch_dir;
using vorlane::testing::write_text;

// The calls that order the flushes, as they were made; a link through /proc
// right after the one through AT_EMPTY_PATH is the same link, made the way
// an ordinary user's kernel takes it.
std::vector<made_call> ordering_calls(const std::vector<made_call>& calls) {
    const system_call kept[] = {
        system_call::write,           system_call::ftruncate,      system_call::fsync,
        system_call::link_empty_path, system_call::link_proc,      system_call::close,
        system_call::rename,          system_call::open_directory, system_call::fsync_directory};
    std::vector<made_call> ordering;
    for (const made_call& made : calls) {
        if (std::find(std::begin(kept), std::end(kept), made.call) == std::end(kept) ||
            (made.call == system_call::link_proc && !ordering.empty() &&
             ordering.back() == system_call::link_empty_path)) {
            continue;
        }
        ordering.push_back(made);
    }
    return ordering;
}

// The bytes, and what the private file was given, are flushed (fsync)
// before any name leads to them, and the directory that holds the name
// after the rename: the directory of the file the name's links end at,
// where the private file was made beside it.
TEST(OutputFileFlushPosix, BytesReachTheDiskBeforeTheNameAndTheDirectoryAfter) {
    using sc = system_call;
    const std::vector<system_call> replaced = {sc::write,           sc::fsync,  sc::link_empty_path,
                                               sc::close,           sc::rename, sc::open_directory,
                                               sc::fsync_directory, sc::close};
    const struct {
        const char* what;
        std::function<void()> prepare;
        bool named_from_start;
        // From the last write on; a link only where the private file has no
        // name until the end (not on a filesystem without O_TMPFILE).
        std::vector<system_call> tail;
        const char* directory;  // flushed, and holding the private file; none in place
    } cases[] = {
        {"a new plate", [] {}, false, replaced, "."},
        {"a replacement", [] { write_text("plate.raw", "earlier"); }, false, replaced, "."},
        {"a replacement named from the start", [] { write_text("plate.raw", "earlier"); }, true, replaced,
         "."},
        {"a replacement through links into another directory",
         [] {
             fs::create_directory("plates");
             fs::create_directory("links");
             write_text("plates/kept.raw", "earlier");
             fs::create_symlink("../plates/kept.raw", "links/plate");
             fs::create_symlink("links/plate", "plate.raw");
         },
         false, replaced, "plates"},
        {"in place (a second link)",
         [] {
             write_text("plate.raw", "an earlier plate, longer than the new one");
             fs::create_hard_link("plate.raw", "linked.raw");
         },
         false,
         {sc::write, sc::ftruncate, sc::fsync, sc::close},
         nullptr},
    };
    const std::vector<unsigned char> bytes = {1, 2, 3, 4, 5};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        c.prepare();
        std::vector<made_call> calls;
        {
            output_file file;
            if (c.named_from_start) {
                vorlane::os::fail_once(system_call::open_unnamed, EOPNOTSUPP);
            }
            vorlane::os::record_calls(&calls);
            const bool written = file.create("plate.raw", bytes.size()) && file.write(bytes.data(), 2) &&
                                 file.write(bytes.data() + 2, 3) && file.commit();
            vorlane::os::record_calls(nullptr);
            ASSERT_TRUE(written) << file.error();
        }
        EXPECT_EQ(read_bytes("plate.raw"), bytes);
        const std::vector<made_call> ordering = ordering_calls(calls);
        const auto last_write = std::find(ordering.rbegin(), ordering.rend(), sc::write);
        ASSERT_NE(last_write, ordering.rend());
        const std::vector<made_call> made_tail(std::prev(last_write.base()), ordering.end());
        std::vector<system_call> tail(made_tail.size());
        std::transform(made_tail.begin(), made_tail.end(), tail.begin(),
                       [](const made_call& made) { return made.call; });
        std::vector<system_call> expected = c.tail;
        if (std::find(tail.begin(), tail.end(), sc::link_empty_path) == tail.end()) {
            std::erase(expected, sc::link_empty_path);  // a private file named from the start
        }
        EXPECT_EQ(tail, expected);
        if (c.directory == nullptr) {
            continue;
        }
        const std::string directory = fs::canonical(c.directory).string();
        const auto on = [&](system_call call) {
            const auto found = std::find(made_tail.begin(), made_tail.end(), call);
            return found == made_tail.end() ? std::string("(not made)") : found->on;
        };
        EXPECT_EQ(on(sc::fsync_directory), directory);
        EXPECT_EQ(fs::weakly_canonical(on(sc::open_directory)).string(), directory);
        EXPECT_EQ(fs::weakly_canonical(on(sc::rename)).parent_path().string(), directory)
            << "the private file beside the file it replaces";
    }
}

#ifdef __linux__
// The page cache's count of a file's pages (cachestat, Linux 6.5).
struct page_counts {
    std::uint64_t cached = 0, dirty = 0, writeback = 0, evicted = 0, recently_evicted = 0;
};
struct page_range {
    std::uint64_t offset = 0, length = 0;
};
constexpr long cachestat_call = 451;  // the same number on every Linux architecture

bool count_pages(int fd, page_counts& counts) {
    page_range all;  // a length of 0: to the end of the file
    return ::syscall(cachestat_call, fd, &all, &counts, 0) == 0;
}

// While a plate is written into a file on a disk, no more of its bytes are
// only in memory (dirty, or on their way to the disk) than the write-back
// window and the write under way.
TEST(OutputFileFlushPosix, BytesOnlyInMemoryStayWithinTheWindow) {
    scratch_dir dir;
    struct statfs system {};
    ASSERT_EQ(::statfs(".", &system), 0);
    if (static_cast<std::uint32_t>(system.f_type) == TMPFS_MAGIC) {
        GTEST_SKIP() << "the temporary directory is on tmpfs, which writes nothing back to a disk";
    }
    constexpr std::size_t chunk = std::size_t{1} << 20;
    const std::uint64_t length = 3 * output_file::write_back_window;
    output_file file;
    vorlane::os::fail_once(system_call::open_unnamed,
                           EOPNOTSUPP);  // a name to watch the private file through
    ASSERT_TRUE(file.create("plate.raw", length)) << file.error();
    std::string hidden;
    for (const auto& name : vorlane::testing::entries()) {
        if (name != "plate.raw") {
            hidden = name;
        }
    }
    ASSERT_FALSE(hidden.empty());
    const int watched = ::open(hidden.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(watched, 0);
    page_counts counts;
    if (!count_pages(watched, counts)) {
        ::close(watched);
        GTEST_SKIP() << "this kernel cannot count a file's dirty pages (cachestat: Linux 6.5 and later)";
    }
    const std::vector<unsigned char> bytes(chunk, 0x5a);
    const long page = ::sysconf(_SC_PAGESIZE);
    std::uint64_t most_in_memory = 0;
    std::uint64_t most_cached = 0;
    for (std::uint64_t at = 0; at < length; at += chunk) {
        ASSERT_TRUE(file.write(bytes.data(), chunk)) << file.error();
        ASSERT_TRUE(count_pages(watched, counts));
        most_in_memory =
            std::max(most_in_memory, (counts.dirty + counts.writeback) * static_cast<std::uint64_t>(page));
        most_cached = std::max(most_cached, counts.cached * static_cast<std::uint64_t>(page));
    }
    ASSERT_TRUE(file.commit()) << file.error();
    ::close(watched);
    if (most_cached == 0) {
        GTEST_SKIP() << "this filesystem writes past the page cache";
    }
    EXPECT_LE(most_in_memory, output_file::write_back_window + chunk);
    EXPECT_EQ(fs::file_size("plate.raw"), length);
}

// A console that notes, at each mark, how many calls the record then held.
class marks_console : public std::streambuf {
public:
    explicit marks_console(const std::vector<made_call>& calls) : calls_(calls) {}
    [[nodiscard]] const std::vector<std::size_t>& marks() const { return marks_; }

protected:
    int_type overflow(int_type c) override {
        if (c == '.') {
            marks_.push_back(calls_.size());
        }
        return c;
    }

private:
    const std::vector<made_call>& calls_;
    std::vector<std::size_t> marks_;
};

// The end of what the write-back waits recorded in calls had waited for.
std::uint64_t waited_for(const std::vector<made_call>& calls, std::size_t up_to) {
    std::uint64_t waited = 0;
    for (std::size_t at = 0; at < up_to && at < calls.size(); ++at) {
        const made_call& made = calls[at];
        if (made.call == system_call::sync_file_range && made.numbers.size() == 3 &&
            (made.numbers[2] & SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
            waited = std::max(waited, static_cast<std::uint64_t>(made.numbers[0] + made.numbers[1]));
        }
    }
    return waited;
}

// A plate run with its console noting the marks and its calls recorded, on
// a disk that writes bytes_per_second: the clock the run measures the disk's
// pace by reads the time the disk would have taken for what was waited for.
struct paced_run {
    std::vector<made_call> calls;
    std::vector<std::size_t> marks;
    bool early_write_back = false;  // the temporary directory's filesystem has it
};

paced_run run_on_disk_of(const vorlane::condition& cond, double bytes_per_second) {
    paced_run made;
    marks_console console_marks(made.calls);
    std::ostream console(&console_marks);
    const auto clock = [&made, bytes_per_second] {
        const double seconds =
            static_cast<double>(waited_for(made.calls, made.calls.size())) / bytes_per_second;
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(seconds + 1.0)));
    };
    vorlane::os::record_calls(&made.calls);
    const int status = vorlane::run_plate(cond, console, 1, clock);
    vorlane::os::record_calls(nullptr);
    EXPECT_EQ(status, vorlane::exit_done);
    made.marks = console_marks.marks();
    made.early_write_back =
        std::find(made.calls.begin(), made.calls.end(), system_call::sync_file_range) != made.calls.end();
    return made;
}

// On a slow disk the marks follow it: when a mark is printed, every row of
// the marks before the last two has been waited for on the disk, whatever
// the plate's size (with a window of its own, of 8 MiB, a plate of 2000 had
// every mark printed before a byte was on the disk), and the bytes waited
// for from one mark to the next are never more than twice their median, so
// that no pause between marks is longer than twice the others on a disk of
// an even pace. On a fast disk, where waiting so closely behind the writes
// costs more than the disk's own time, the run waits 8 MiB behind once it
// has seen the disk's pace. Told from the record of the write-back waits
// (sync_file_range with SYNC_FILE_RANGE_WAIT_AFTER) against the marks and
// the writes, the disk's pace given by the clock.
TEST(OutputFileFlushPosix, MarksFollowASlowDiskAndTheWindowAFastOne) {
    const struct {
        std::int32_t size;
        bool quarter;
    } plates[] = {{2000, false}, {700, true}, {1300, false}, {6000, false}};
    for (const auto& p : plates) {
        SCOPED_TRACE(std::to_string(p.size) + (p.quarter ? " in 1/4 mode" : ""));
        scratch_dir dir;
        vorlane::condition cond = vorlane::testing::make_condition(p.size, 1, p.quarter, false);
        cond.file_name = "plate.raw";
        const std::uint64_t mark_bytes = 256 * static_cast<std::uint64_t>(p.size);

        const paced_run slow = run_on_disk_of(cond, 2e6);
        if (!slow.early_write_back) {
            GTEST_SKIP() << "the temporary directory's filesystem has no early write-back (sync_file_range)";
        }
        ASSERT_EQ(slow.marks.size(), static_cast<std::size_t>((p.size + 255) / 256));
        std::vector<std::uint64_t> steps;
        std::uint64_t before = 0;
        for (std::size_t k = 0; k < slow.marks.size(); ++k) {
            const std::uint64_t on_disk = waited_for(slow.calls, slow.marks[k]);
            EXPECT_GE(on_disk + mark_bytes, k * mark_bytes) << "at mark " << k << ": more than two ahead";
            if (k > 0) {
                steps.push_back(on_disk - before);
            }
            before = on_disk;
        }
        std::sort(steps.begin(), steps.end());
        EXPECT_LE(steps.back(), 2 * steps[steps.size() / 2]) << "the most waited for between two marks";

        // How far behind the writes each wait is, on a fast disk.
        const paced_run fast = run_on_disk_of(cond, 2e9);
        std::uint64_t written = 0;
        std::vector<std::uint64_t> behind;
        for (const made_call& made : fast.calls) {
            if (made.call == system_call::write && !made.numbers.empty()) {
                written += static_cast<std::uint64_t>(made.numbers[0]);
            } else if (made.call == system_call::sync_file_range && made.numbers.size() == 3 &&
                       (made.numbers[2] & SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
                behind.push_back(written - static_cast<std::uint64_t>(made.numbers[0] + made.numbers[1]));
            }
        }
        ASSERT_FALSE(behind.empty());
        EXPECT_EQ(behind.front(), mark_bytes / 2) << "before the disk's pace is known";
        for (std::size_t at = 1; at < behind.size(); ++at) {
            EXPECT_EQ(behind[at], output_file::write_back_window) << "wait " << at;
        }
    }
}
#endif

}  // namespace
