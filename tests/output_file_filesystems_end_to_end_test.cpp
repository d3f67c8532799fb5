// End-to-end runs of the built program on the filesystems users carry plates
// on, each made in a small image and mounted for the test: ext4, XFS and
// btrfs through a loop device, exFAT, NTFS and FAT through FUSE (drives
// whose files show no owner of their own). On each the run replaces the
// earlier file through a private file, or writes it in place, or refuses
// before the first mark, and the directory holds what it should after.
// Mounting needs root and the filesystems' tools: without them the tests
// say so and are skipped. A run as an ordinary user, on whatever
// filesystem the tests run on, makes a new plate and replaces one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <csignal>
#ifdef __linux__
#include <sys/mount.h>
#include <sys/xattr.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_posix.h"
#include "output_file_runner_posix.h"
#include "process.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using vorlane::testing::entries;
using vorlane::testing::read_bytes;
using vorlane::testing::read_text;
using vorlane::testing::scratch_dir;
using vorlane::testing::write_text;
using namespace vorlane::testing::posix;

// Runs a shell command, its output thrown away; whether it succeeded.
bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The first line a shell command prints.
std::string shell_line(const std::string& command) {
    std::string line;
    if (FILE* out = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char chunk[256];
        if (std::fgets(chunk, sizeof chunk, out) != nullptr) {
            line = chunk;
        }
        ::pclose(out);
    }
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

std::string quoted(const fs::path& path) {
    std::string text(1, '\'');
    text.append(path.string());
    text.push_back('\'');
    return text;
}

// A filesystem made in a sparse image of a few megabytes beside where and
// mounted on where while the object lives; unmounted, and its loop device
// detached, however the test ends.
class mounted_image {
public:
    mounted_image(const std::string& kind, int megabytes, const fs::path& where) : where_(where) {
        struct way {
            const char* kind;
            const char* tool;   // what must be installed
            const char* make;   // the image follows
            bool loop_device;   // the FUSE driver needs one (a mount -o loop gets its own)
            const char* mount;  // the image (or device), then the mount point follow
        };
        // mkfs.xfs makes a filesystem under 300 MB only for filesystem tests.
        static const way ways[] = {
            {"ext4", "mkfs.ext4", "mkfs.ext4 -q -F", false, "mount -o loop"},
            // Files without extents, which cannot be allotted ahead (the room
            // is checked), and half the blocks kept back for root.
            {"ext2", "mkfs.ext2", "mkfs.ext2 -q -F -m 50", false, "mount -o loop"},
            {"xfs", "mkfs.xfs", "TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f -m reflink=1", false,
             "mount -o loop"},
            {"btrfs", "mkfs.btrfs", "mkfs.btrfs -q -M", false, "mount -o loop"},
            {"exfat", "mount.exfat-fuse", "mkfs.exfat", true, "mount.exfat-fuse -o allow_other"},
            {"ntfs", "ntfs-3g", "mkfs.ntfs -q -F -f", false, "ntfs-3g -o allow_other"},
            {"fat", "fusefat", "mkfs.vfat", false, "fusefat -o rw+,allow_other"},
            // What USB sticks and SD cards hold: its FUSE driver tells no size.
            {"fat32", "fusefat", "mkfs.vfat -F 32", false, "fusefat -o rw+,allow_other"},
        };
        const way* chosen = nullptr;
        for (const way& w : ways) {
            if (kind == w.kind) {
                // cppcheck-suppress useStlAlgorithm ; the loop reads as the table it searches
                chosen = &w;
            }
        }
        if (geteuid() != 0) {
            why_not_ = "mounting a filesystem image needs root";
            return;
        }
        if (chosen == nullptr || !shell(std::string("command -v ") + chosen->tool)) {
            why_not_ = kind + ": " + (chosen ? chosen->tool : "its tools") + " is not installed";
            return;
        }
        const fs::path image = where.string() + ".img";
        fs::create_directory(where);
        std::string source = quoted(image);
        if (!shell("truncate -s " + std::to_string(megabytes) + "M " + source) ||
            !shell(std::string(chosen->make) + " " + source)) {
            why_not_ = kind + ": cannot make the filesystem";
            return;
        }
        if (chosen->loop_device) {
            loop_ = shell_line("losetup -f --show " + source);
            if (loop_.empty()) {
                why_not_ = kind + ": no loop device";
                return;
            }
            source = loop_;
        }
        mounted_ = shell(std::string(chosen->mount) + " " + source + " " + quoted(where));
        if (!mounted_) {
            why_not_ = kind + ": cannot mount the image";
            return;
        }
        std::error_code ignored;
        fs::remove(where / "lost+found", ignored);  // ext4's, for the listings
        // FAT through FUSE has no modes to set.
        fs::permissions(where, fs::perms::all, ignored);  // a drive anyone may write
    }
    mounted_image(const mounted_image&) = delete;
    mounted_image& operator=(const mounted_image&) = delete;
    ~mounted_image() {
        if (mounted_ && !shell("umount " + quoted(where_))) {
            shell("umount -l " + quoted(where_));
        }
        if (!loop_.empty()) {
            shell("losetup -d " + loop_);
        }
    }
    // Why the filesystem cannot be had here; empty when it is mounted.
    [[nodiscard]] const std::string& why_not() const { return why_not_; }

private:
    fs::path where_;
    std::string loop_;
    bool mounted_ = false;
    std::string why_not_;
};

std::string name_of(int size) {
    char name[32];
    (void)std::snprintf(name, sizeof name, "czp_%05d_%05d_01.raw", size, size);
    return name;
}

std::string marks(int size) {
    return " =[H]= " + std::string(static_cast<std::size_t>((size + 255) / 256), '.');
}

std::string refusal(int size, const std::string& reason) {
    return "    FileName      : " + name_of(size) + "\n### Cannot create file.[" + name_of(size) + "] " +
           reason + "\n";
}

// Gives file to the runner; a drive without owners (FUSE) refuses, and its
// files are anyone's anyway.
void give(const std::string& file, const runner& as) {
    [[maybe_unused]] const int refused = ::chown(file.c_str(), as.uid(), as.gid());
}

// An earlier file of bytes at the name of size, owned by the runner.
void earlier(int size, const std::vector<unsigned char>& bytes, const runner& as) {
    write_text(name_of(size), std::string(bytes.begin(), bytes.end()));
    give(name_of(size), as);
}

// The same with a second hard link, linked.raw: the plate goes in place.
void earlier_linked(int size, const std::vector<unsigned char>& bytes, const runner& as) {
    earlier(size, bytes, as);
    fs::create_hard_link(name_of(size), "linked.raw");
}

std::vector<unsigned char> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The same, the file marked on btrfs not to copy its blocks on write
// (chattr +C, which holds for a file only while it is empty).
void earlier_linked_not_copied_on_write(int size, const std::vector<unsigned char>& bytes, const runner& as) {
    write_text(name_of(size), "");
    ASSERT_TRUE(shell("chattr +C " + name_of(size)));
    earlier_linked(size, bytes, as);
}

// The same, its blocks shared with source.raw (cp --reflink), which holds
// the same bytes; not to copy on write where nocow (btrfs: both files, or
// the copy is refused).
void earlier_linked_sharing_its_blocks(int size, const std::vector<unsigned char>& bytes, const runner& as,
                                       bool nocow) {
    write_text("source.raw", "");
    write_text(name_of(size), "");
    if (nocow) {
        ASSERT_TRUE(shell("chattr +C source.raw " + name_of(size)));
    }
    write_text("source.raw", std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(shell("cp --reflink=always source.raw " + name_of(size)));
    give(name_of(size), as);
    fs::create_hard_link(name_of(size), "linked.raw");
}

// The filesystems of the table below, one test each, so that they run side
// by side.
constexpr const char* filesystems[] = {"exfat", "ntfs", "fat", "fat32", "btrfs", "xfs", "ext4", "ext2"};

class EachFilesystem : public ::testing::TestWithParam<const char*> {};

TEST_P(EachFilesystem, ReplacesOrRefusesBeforeTheFirstMark) {
    const std::vector<unsigned char> short_file = bytes_of("earlier plate");
    const std::vector<unsigned char> nine_mb(std::size_t{3000} * 3000, 'e');
    const auto same_as = [](const std::vector<unsigned char>& bytes) { return [&bytes] { return bytes; }; };
    const struct {
        const char* what;
        const char* kind;
        int megabytes;
        bool by_root;  // else by the runner: nobody when the tests run as root
        int size;      // of the plate
        std::function<void(const runner&)> prepare;
        int exit_status;
        std::string ending;              // of the console
        std::vector<std::string> names;  // in the directory after
        // By the plate's name (and its link) after; made when the row runs.
        std::function<std::vector<unsigned char>()> held;
    } cases[] = {
        {"exFAT, a user replaces a plate",
         "exfat",
         16,
         false,
         1000,
         [](const runner& as) { earlier(1000, plate(1000, true), as); },
         0,
         marks(1000),
         {name_of(1000)},
         [] { return plate(1000); }},
        {"exFAT, a user, a shorter earlier file, too little room",
         "exfat",
         8,
         false,
         3000,
         [&](const runner& as) { earlier(3000, short_file, as); },
         1,
         refusal(3000, "No space left on device"),
         {name_of(3000)},
         same_as(short_file)},
        {"NTFS, a user, a shorter earlier file, too little room",
         "ntfs",
         8,
         false,
         3000,
         [&](const runner& as) { earlier(3000, short_file, as); },
         1,
         refusal(3000, "No space left on device"),
         {name_of(3000)},
         same_as(short_file)},
        {"FAT, root replaces a plate",
         "fat",
         16,
         true,
         1000,
         [](const runner& as) { earlier(1000, plate(1000, true), as); },
         0,
         marks(1000),
         {name_of(1000)},
         [] { return plate(1000); }},
        {"btrfs, in place, too little room for a copy on write",
         "btrfs",
         16,
         false,
         3000,
         [&](const runner& as) { earlier_linked(3000, nine_mb, as); },
         1,
         refusal(3000, "No space left on device"),
         {name_of(3000), "linked.raw"},
         same_as(nine_mb)},
        {"XFS, in place, a plate that fits",
         "xfs",
         16,
         false,
         3000,
         [&](const runner& as) { earlier_linked(3000, nine_mb, as); },
         0,
         marks(3000),
         {name_of(3000), "linked.raw"},
         [] { return plate(3000); }},
        // Root is kept no blocks on btrfs: what f_bfree shows beyond f_bavail
        // (2.5 MB here, 6 MB) cannot be written into.
        {"btrfs, root, in place, too little room for a copy on write",
         "btrfs",
         16,
         true,
         2000,
         [&](const runner& as) { earlier_linked(2000, nine_mb, as); },
         1,
         refusal(2000, "No space left on device"),
         {name_of(2000), "linked.raw"},
         same_as(nine_mb)},
        {"btrfs, in place, a file not copied on write, a plate that fits",
         "btrfs",
         16,
         false,
         3000,
         [&](const runner& as) { earlier_linked_not_copied_on_write(3000, nine_mb, as); },
         0,
         marks(3000),
         {name_of(3000), "linked.raw"},
         [] { return plate(3000); }},
        {"btrfs, in place, a file not copied on write sharing its blocks, too little room",
         "btrfs",
         16,
         false,
         3000,
         [&](const runner& as) { earlier_linked_sharing_its_blocks(3000, nine_mb, as, true); },
         1,
         refusal(3000, "No space left on device"),
         {name_of(3000), "linked.raw", "source.raw"},
         same_as(nine_mb)},
        {"XFS, in place, a file sharing its blocks, too little room for a copy on write",
         "xfs",
         16,
         false,
         3000,
         [&](const runner& as) { earlier_linked_sharing_its_blocks(3000, nine_mb, as, false); },
         1,
         refusal(3000, "No space left on device"),
         {name_of(3000), "linked.raw", "source.raw"},
         same_as(nine_mb)},
        // FAT32 through FUSE shows no size: the room is not checked.
        {"FAT32, a user makes a plate",
         "fat32",
         64,
         false,
         2000,
         [](const runner&) {},
         0,
         marks(2000),
         {name_of(2000)},
         [] { return plate(2000); }},
        {"FAT32, root replaces a plate",
         "fat32",
         64,
         true,
         2000,
         [](const runner& as) { earlier(2000, plate(2000, true), as); },
         0,
         marks(2000),
         {name_of(2000)},
         [] { return plate(2000); }},
        {"ext4, too little room for the private file",
         "ext4",
         24,
         false,
         5000,
         [&](const runner& as) { earlier(5000, short_file, as); },
         1,
         refusal(5000, "No space left on device"),
         {name_of(5000)},
         same_as(short_file)},
        {"ext2, root, a plate in the blocks kept back for root",
         "ext2",
         16,
         true,
         3000,
         [](const runner&) {},
         0,
         marks(3000),
         {name_of(3000)},
         [] { return plate(3000); }},
        {"ext2, a user, too little room but for root's",
         "ext2",
         16,
         false,
         3000,
         [](const runner&) {},
         1,
         refusal(3000, "No space left on device"),
         {},
         [] { return std::vector<unsigned char>{}; }},
        {"ext4, an append-only earlier file",
         "ext4",
         8,
         false,
         1000,
         [&](const runner& as) {
             earlier(1000, short_file, as);
             ASSERT_TRUE(shell("chattr +a " + name_of(1000)));
         },
         1,
         refusal(1000, "Operation not permitted"),
         {name_of(1000)},
         same_as(short_file)},
    };
    const std::string kind = GetParam();
    int rows = 0;
    for (const auto& c : cases) {
        EXPECT_NE(std::find(std::begin(filesystems), std::end(filesystems), std::string(c.kind)),
                  std::end(filesystems))
            << c.what << ": a filesystem no test runs";
        rows += c.kind == kind ? 1 : 0;
    }
    ASSERT_GT(rows, 0) << "no row on " << kind;
    if (!is_root()) {
        GTEST_SKIP() << "mounting a filesystem image needs root";
    }
    vorlane::testing::skipped_rows skipped;
    for (const auto& c : cases) {
        if (c.kind != kind) {
            continue;
        }
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        fs::permissions(dir.path(), fs::perms(0755));  // for the runner to reach the drive
        const mounted_image drive(c.kind, c.megabytes, dir.path() / "drive");
        if (!drive.why_not().empty()) {
            skipped.add(c.what, drive.why_not());
            continue;
        }
        fs::current_path("drive");
        const runner as;
        if (!as.why_not().empty()) {
            fs::current_path(dir.path());
            GTEST_SKIP() << as.why_not();
        }
        c.prepare(as);
        struct stat before {};
        const bool earlier_file = ::stat(name_of(c.size).c_str(), &before) == 0;
        const run_result result = c.by_root ? run(setup(answers(c.size))) : as.run(setup(answers(c.size)));
        EXPECT_EQ(result.exit_status, c.exit_status) << result.output;
        EXPECT_TRUE(result.output.ends_with(c.ending)) << result.output;
        EXPECT_EQ(entries(), c.names);
        const std::vector<unsigned char> held = c.held();
        for (const std::string& name : c.names) {
            EXPECT_TRUE(read_bytes(name) == held) << name;
        }
        if (earlier_file) {
            struct stat after {};
            ASSERT_EQ(::stat(name_of(c.size).c_str(), &after), 0);
            // A plate written replaces the file, but for a second link's.
            const bool in_place = c.exit_status != 0 || c.names.size() > 1;
            EXPECT_EQ(after.st_ino == before.st_ino, in_place) << "the same file after the run";
        }
        fs::current_path(dir.path());
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped.text();
    }
}

INSTANTIATE_TEST_SUITE_P(OutputFileFilesystemsEndToEnd, EachFilesystem, ::testing::ValuesIn(filesystems),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param);
                         });

// A drive that does not tell its size (FAT32 through FUSE) is written
// without a room check: a plate larger than the drive fails on a write, and
// the replacement still keeps the earlier plate.
TEST(OutputFileFilesystemsEndToEnd, DriveOfNoKnownSizeKeepsTheEarlierPlateWhenItFills) {
    scratch_dir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const mounted_image drive("fat32", 64, dir.path() / "drive");
    if (!drive.why_not().empty()) {
        GTEST_SKIP() << drive.why_not();
    }
    fs::current_path("drive");
    const runner as;
    if (!as.why_not().empty()) {
        fs::current_path(dir.path());
        GTEST_SKIP() << as.why_not();
    }
    const int size = 8200;  // 67 MB
    const std::vector<unsigned char> short_file = bytes_of("earlier plate");
    earlier(size, short_file, as);
    const run_result result = as.run(setup(answers(size)));
    EXPECT_EQ(result.exit_status, 1) << result.output;
    // The reason is the FUSE driver's.
    EXPECT_NE(result.output.find("\n### Cannot write file.[" + name_of(size) + "] "), std::string::npos)
        << result.output;
    EXPECT_EQ(entries(), std::vector<std::string>{name_of(size)});
    EXPECT_TRUE(read_bytes(name_of(size)) == short_file);
    fs::current_path(dir.path());
}

// A console that has room for count bytes more: a FIFO, filled but for
// them, which the run takes as its standard output. A run that has printed
// them waits in the next console write: a run stopped at a chosen mark.
class full_console {
public:
    full_console(const fs::path& fifo, std::size_t count) : path_(fifo) {
        if (::mkfifo(fifo.c_str(), 0666) != 0) {
            return;
        }
        reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        writer_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        capacity_ = reader_ < 0 || writer_ < 0 ? 0 : ::fcntl(writer_, F_GETPIPE_SZ);
        const auto room = static_cast<std::size_t>(capacity_ > 0 ? capacity_ : 0);
        const std::string filler(room > count ? room - count : 0, '-');
        std::size_t written = 0;
        while (written < filler.size()) {
            const ssize_t n = ::write(writer_, filler.data() + written, filler.size() - written);
            if (n <= 0) {
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        ready_ = capacity_ > 0 && written == filler.size();
    }
    full_console(const full_console&) = delete;
    full_console& operator=(const full_console&) = delete;
    ~full_console() {
        for (const int fd : {reader_, writer_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] const fs::path& path() const { return path_; }
    // Lets the run go on: reads the console to its end, when the run ends.
    void drain() {
        ::close(writer_);
        writer_ = -1;
        ::fcntl(reader_, F_SETFL, 0);
        char chunk[4096];
        while (::read(reader_, chunk, sizeof chunk) > 0) {
        }
    }
    // Waits, up to a minute, until the run has filled the console.
    [[nodiscard]] bool wait_until_full() const {
        for (int i = 0; i < 6000; ++i) {
            int held = 0;
            if (::ioctl(reader_, FIONREAD, &held) == 0 && held >= capacity_) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    fs::path path_;
    int reader_ = -1;
    int writer_ = -1;
    int capacity_ = 0;
    bool ready_ = false;
};

// What a run prints before its first mark.
std::string before_the_marks(int size) {
    scratch_dir dir;
    fs::create_directory(name_of(size));  // refused: the dialogue only
    const std::string output = run(setup(answers(size))).output;
    const std::string file_line = "    FileName      : " + name_of(size) + "\n";
    const std::size_t end = output.find(file_line);
    return end == std::string::npos ? std::string()
                                    : output.substr(0, end + file_line.size()) + "\n  v v\n =[H]= ";
}

// On a USB drive through FUSE, written by a user other than root, a run
// ended in mid-run (here stopped at its third mark, a part of the plate
// written) leaves the earlier plate. SIGKILL, which no handler sees, leaves
// beside it the private file at its hidden name: FUSE gives no file without
// a name.
TEST(OutputFileFilesystemsEndToEnd, UsbDriveKeepsTheEarlierPlateWhenTheRunIsEnded) {
    if (vorlane::testing::program_is_emulated()) {
        GTEST_SKIP()
            << "the emulator takes the ending signals itself: it dumps core or refuses them for the program";
    }
    const int size = 2000;
    const std::string printed = before_the_marks(size);
    ASSERT_FALSE(printed.empty());
    const std::vector<unsigned char> earlier_plate = plate(size, true);
    for (const int signal_number : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE("ended by signal " + std::to_string(signal_number));
        scratch_dir dir;
        fs::permissions(dir.path(), fs::perms(0755));
        const mounted_image drive("exfat", 16, dir.path() / "drive");
        if (!drive.why_not().empty()) {
            GTEST_SKIP() << drive.why_not();
        }
        const full_console console(dir.path() / "console", printed.size() + 2);
        ASSERT_TRUE(console.ready());
        fs::current_path("drive");
        const runner as;
        if (!as.why_not().empty()) {
            fs::current_path(dir.path());
            GTEST_SKIP() << as.why_not();
        }
        const std::string name = name_of(size);
        write_text(name, std::string(earlier_plate.begin(), earlier_plate.end()));
        child_setup made = setup(answers(size));
        made.standard_output = console.path().string();
        child run(as.as_runner(made));
        ASSERT_TRUE(console.wait_until_full());
        EXPECT_TRUE(read_bytes(name) == earlier_plate) << "the earlier plate while the run writes";
        const std::vector<std::string> meanwhile = entries();
        ASSERT_EQ(meanwhile.size(), 2U) << "the plate's private file beside it";
        EXPECT_GE(fs::file_size(meanwhile.front()), std::uintmax_t{512} * size) << "two bands written";
        ASSERT_EQ(kill(run.pid(), signal_number), 0);
        const int status = run.finish();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
        EXPECT_TRUE(read_bytes(name) == earlier_plate);
        std::vector<std::string> names = entries();
        if (signal_number == SIGKILL) {
            std::erase_if(names,
                          [&](const std::string& n) { return n.starts_with("." + name + ".vorlane-"); });
        }
        EXPECT_EQ(names, std::vector<std::string>{name});
        fs::current_path(dir.path());
    }
}

// On a USB drive through FUSE, where the private file has a name from the
// start: what a killed run left (SIGKILL) is removed by the next run of
// that plate's name, and what a live run is writing is not, by a run of
// the same name at the same time, which each then completes. The hidden
// files of another plate's name, and names no run makes, are left.
TEST(OutputFileFilesystemsEndToEnd, UsbDriveRunRemovesWhatAKilledRunLeftNotWhatALiveRunWrites) {
    if (vorlane::testing::program_is_emulated()) {
        GTEST_SKIP()
            << "the emulator takes the ending signals itself: it dumps core or refuses them for the program";
    }
    const int size = 2000;
    const std::string printed = before_the_marks(size);
    ASSERT_FALSE(printed.empty());
    scratch_dir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const mounted_image drive("exfat", 16, dir.path() / "drive");
    if (!drive.why_not().empty()) {
        GTEST_SKIP() << drive.why_not();
    }
    fs::current_path("drive");
    const runner as;
    if (!as.why_not().empty()) {
        fs::current_path(dir.path());
        GTEST_SKIP() << as.why_not();
    }
    const std::string name = name_of(size);
    const std::vector<std::string> others = {"." + name_of(1000) + ".vorlane-abc123",
                                             "." + name + ".vorlane-notes"};
    for (const std::string& other : others) {
        write_text(other, "kept");
    }
    write_text(name, "earlier plate");
    const auto hidden = [&] {
        std::vector<std::string> names = entries();
        std::erase_if(names, [&](const std::string& n) {
            return !n.starts_with("." + name + ".vorlane-") ||
                   std::find(others.begin(), others.end(), n) != others.end();
        });
        return names;
    };
    // Each run stopped at its third mark, a part of the plate written.
    const auto stopped = [&](const full_console& console) {
        child_setup made = setup(answers(size));
        made.standard_output = console.path().string();
        return as.as_runner(made);
    };

    const full_console killed_console(dir.path() / "killed", printed.size() + 2);
    ASSERT_TRUE(killed_console.ready());
    {
        child killed(stopped(killed_console));
        ASSERT_TRUE(killed_console.wait_until_full());
        ASSERT_EQ(kill(killed.pid(), SIGKILL), 0);
        killed.finish();
    }
    const std::vector<std::string> left = hidden();
    ASSERT_EQ(left.size(), 1U) << "the killed run's private file";

    full_console live_console(dir.path() / "live", printed.size() + 2);
    ASSERT_TRUE(live_console.ready());
    child live(stopped(live_console));
    ASSERT_TRUE(live_console.wait_until_full());
    const std::vector<std::string> live_file = hidden();
    ASSERT_EQ(live_file.size(), 1U) << "the live run's private file alone";
    EXPECT_NE(live_file, left) << "the killed run's removed";

    const run_result beside = as.run(setup(answers(size, true)));
    EXPECT_EQ(beside.exit_status, 0) << beside.output;
    EXPECT_TRUE(read_bytes(name) == plate(size, true));
    EXPECT_EQ(hidden(), live_file) << "the live run's kept";

    live_console.drain();
    EXPECT_EQ(live.finish(), 0) << live.output();
    EXPECT_TRUE(read_bytes(name) == plate(size));
    EXPECT_EQ(hidden(), std::vector<std::string>{});
    for (const std::string& other : others) {
        EXPECT_EQ(vorlane::testing::read_text(other), "kept") << other;
    }
    fs::current_path(dir.path());
}

// A run whose current directory was removed before it names its file makes
// nothing there, and says so before the first mark. On a tmpfs (as root) a
// removed directory still takes a file without a name, not its link.
TEST(OutputFileFilesystemsEndToEnd, RemovedDirectoryIsRefusedBeforeTheFirstMark) {
    scratch_dir dir;
    std::optional<small_filesystem> disk;
    if (is_root()) {
        disk.emplace(dir.path() / "disk", "1m");
    }
    const fs::path parent = disk && disk->mounted() ? dir.path() / "disk" : dir.path();
    fs::create_directory(parent / "gone");
    fs::current_path(parent / "gone");
    fs::remove(parent / "gone");
    const run_result result = run(setup(answers(100)));
    fs::current_path(parent);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(result.output.ends_with(refusal(100, "No such file or directory"))) << result.output;
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

// The runs every user makes: a new plate, and a replacement through the
// private file, which takes another way to its name for a user without
// privileges. Byte for byte, and the earlier file's mode kept.
TEST(OutputFileFilesystemsEndToEnd, OrdinaryUserMakesAndReplacesAPlate) {
    scratch_dir dir;
    fs::permissions(".", fs::perms::all);
    const runner as;
    if (!as.why_not().empty()) {
        GTEST_SKIP() << as.why_not();
    }
    const std::string name = name_of(300);
    const run_result made = as.run(setup(answers(300)));
    ASSERT_EQ(made.exit_status, 0) << made.output;
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_TRUE(read_bytes(name) == plate(300));
    struct stat first {};
    ASSERT_EQ(::stat(name.c_str(), &first), 0);
    EXPECT_EQ(first.st_uid, as.uid());
    EXPECT_EQ(first.st_mode & 07777, 0644U);
    fs::permissions(name, fs::perms(0640));

    const run_result replaced = as.run(setup(answers(300, true)));
    ASSERT_EQ(replaced.exit_status, 0) << replaced.output;
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_TRUE(read_bytes(name) == plate(300, true));
    struct stat second {};
    ASSERT_EQ(::stat(name.c_str(), &second), 0);
    EXPECT_NE(second.st_ino, first.st_ino) << "replaced, not written in place";
    EXPECT_EQ(second.st_uid, as.uid());
    EXPECT_EQ(second.st_mode & 07777, 0640U);
}

// Mode 0444 refuses a user other than root (OutputFileIdentityPosix); root
// may write any file, and replaces it, the mode kept.
TEST(OutputFileFilesystemsEndToEnd, RootReplacesAReadOnlyPlate) {
    if (!is_root()) {
        GTEST_SKIP() << "the run is root's";
    }
    scratch_dir dir;
    const std::string name = name_of(100);
    write_text(name, "earlier plate");
    fs::permissions(name, fs::perms(0444));
    struct stat before {};
    ASSERT_EQ(::stat(name.c_str(), &before), 0);
    const run_result result = run(setup(answers(100)));
    EXPECT_EQ(result.exit_status, 0) << result.output;
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_TRUE(read_bytes(name) == plate(100));
    struct stat after {};
    ASSERT_EQ(::stat(name.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0444U);
}

// The name links to a link in another directory whose text is relative to
// that directory: the plate lands on the file at the end of the chain.
TEST(OutputFileFilesystemsEndToEnd, RelativeLinkInAnotherDirectoryIsFollowedFromThere) {
    scratch_dir dir;
    fs::create_directories("links");
    fs::create_directories("plates");
    write_text("plates/kept.raw", "earlier plate");
    fs::create_symlink("../plates/kept.raw", "links/plate");
    fs::create_symlink("links/plate", name_of(100));
    const run_result result = run(setup(answers(100)));
    EXPECT_EQ(result.exit_status, 0) << result.output;
    EXPECT_TRUE(read_bytes("plates/kept.raw") == plate(100));
    EXPECT_EQ(entries(), (std::vector<std::string>{name_of(100), "links", "plates"}));
    EXPECT_EQ(entries("links"), std::vector<std::string>{"plate"});
    EXPECT_EQ(entries("plates"), std::vector<std::string>{"kept.raw"});
}

// Chains of links as long as the system follows (40) land on their file;
// a longer one, a loop, or a file whose private name would pass the
// longest path are refused before the first mark.
TEST(OutputFileFilesystemsEndToEnd, LinkChainsAsTheSystemFollowsThem) {
    const std::string name = name_of(100);
    // Links name -> link1 -> ... -> linkN -> plate.raw.
    const auto chain = [&](int links) {
        fs::create_symlink("plate.raw", "link" + std::to_string(links));
        for (int i = links - 1; i >= 1; --i) {
            fs::create_symlink("link" + std::to_string(i + 1), "link" + std::to_string(i));
        }
        fs::create_symlink("link1", name);  // one more
    };
    const struct {
        const char* what;
        std::function<void()> prepare;
        std::string reason;  // empty when the plate is written
    } cases[] = {
        {"40 links", [&] { chain(39); }, ""},
        {"41 links", [&] { chain(40); }, "Too many levels of symbolic links"},
        {"a loop", [&] { fs::create_symlink(name, name); }, "Too many levels of symbolic links"},
        {"a file at the longest path",
         [&] {
             // 16 directories of 254 letters: the file's path fits, its
             // private name beside it does not.
             fs::path deep;
             for (int i = 0; i < 16; ++i) {
                 deep /= std::string(254, static_cast<char>('a' + i));
             }
             fs::create_directories(deep);
             fs::create_symlink(deep / "plate.raw", name);
         },
         "File name too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        c.prepare();
        const run_result result = run(setup(answers(100)));
        if (c.reason.empty()) {
            EXPECT_EQ(result.exit_status, 0) << result.output;
            EXPECT_TRUE(read_bytes("plate.raw") == plate(100));
        } else {
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_TRUE(result.output.ends_with(refusal(100, c.reason))) << result.output;
            EXPECT_FALSE(fs::exists("plate.raw"));
        }
    }
}

#ifdef __linux__
// A disk that loses what was not flushed: lazy_disk_fuse over the directory
// backing, mounted on where while the object lives. A directory's names
// reach backing when the directory is flushed, a file's bytes when it is
// (fsync or fdatasync), its mode, owner, group and attributes when it is
// synced whole (fsync). cut() is the power cut: the filesystem killed with
// what it held in memory and its mount detached, backing left as the disk
// would hold it.
class lazy_disk {
public:
    lazy_disk(const fs::path& backing, const fs::path& where) : where_(where) {
        const std::string program = VORLANE_LAZY_DISK;
        if (program.empty()) {
            why_not_ = "the lazy disk (tests/lazy_disk_fuse.cpp) is not built: no libfuse3, or a cross build";
            return;
        }
        if (!is_root()) {
            why_not_ = "mounting the lazy disk (FUSE) needs root";
            return;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            why_not_ = "FUSE is not available here: no /dev/fuse";
            return;
        }
        fs::create_directory(backing);
        fs::create_directory(where);
        struct stat unmounted {};
        ::stat(where.c_str(), &unmounted);
        pid_ = fork();
        if (pid_ == 0) {
            ::execl(program.c_str(), program.c_str(), backing.c_str(), where.c_str(), "-f", "-s",
                    static_cast<char*>(nullptr));
            _exit(127);
        }
        // Mounted once the mount point lies on another device.
        for (int i = 0; i < 1000 && pid_ > 0; ++i) {
            struct stat now {};
            if (::stat(where.c_str(), &now) == 0 && now.st_dev != unmounted.st_dev) {
                mounted_ = true;
                return;
            }
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        why_not_ = "the lazy disk cannot be mounted: FUSE is not available here";
    }
    lazy_disk(const lazy_disk&) = delete;
    lazy_disk& operator=(const lazy_disk&) = delete;
    ~lazy_disk() { cut(); }
    // Why the disk cannot be had here; empty when it is mounted.
    [[nodiscard]] const std::string& why_not() const { return why_not_; }

    // The power cut; made from outside the mount point.
    void cut() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (mounted_) {
            umount2(where_.c_str(), MNT_DETACH);
            mounted_ = false;
        }
    }

private:
    fs::path where_;
    pid_t pid_ = -1;
    bool mounted_ = false;
    std::string why_not_;
};

// Flushes the directory dir: the names in it then survive a power cut.
bool flush_directory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool flushed = ::fsync(fd) == 0;
    return ::close(fd) == 0 && flushed;
}

// Writes bytes into a new file at name, then flushes it and the directory
// that holds it, as a writer that means its file to survive a power cut does.
bool write_flushed(const std::string& name, const std::vector<unsigned char>& bytes) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written =
        ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    const fs::path dir = fs::path(name).parent_path();
    return ::close(fd) == 0 && written && flush_directory(dir.empty() ? "." : dir);
}

// What a file after a power cut holds, for a failure's message.
std::string held_by(const fs::path& file, const std::vector<unsigned char>& earlier_plate) {
    const std::vector<unsigned char> bytes = read_bytes(file);
    if (bytes == earlier_plate) {
        return "the earlier plate";
    }
    const bool zeros = std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
    return std::to_string(bytes.size()) + " bytes" + (zeros && !bytes.empty() ? " of zeros" : "");
}

// Writes text into the file name (made if missing), from its start or, with
// O_APPEND, at its end; then flushes it with flush (fsync, fdatasync)
// unless that is null.
void put(const fs::path& name, const std::string& text, int (*flush)(int), int flags = O_TRUNC) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) {
        ADD_FAILURE() << name << ": " << std::strerror(errno);
        return;
    }
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << name;
    if (flush != nullptr) {
        EXPECT_EQ(flush(fd), 0) << name;
    }
    EXPECT_EQ(::close(fd), 0) << name;
}

// What dir holds, each path below it on a line, sorted: "name: bytes" for a
// file (with "(N links)" for a file of several names), "name/" for a
// directory, "name -> target" for a symbolic link.
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> lines;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().lexically_relative(dir).generic_string();
        if (entry.is_symlink()) {
            lines.push_back(name + " -> " + fs::read_symlink(entry.path()).string());
        } else if (entry.is_directory()) {
            lines.push_back(name + "/");
        } else {
            const std::uintmax_t links = entry.hard_link_count();
            lines.push_back(name + ": " + read_text(entry.path()) +
                            (links > 1 ? " (" + std::to_string(links) + " links)" : ""));
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Whether files in dir can hold an extended attribute of the user's.
bool holds_user_attributes(const fs::path& dir) {
    const fs::path probe = dir / "attribute-probe";
    write_text(probe, "");
    const bool holds = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return holds;
}

// The lazy disk itself. Through the mount every write and every name reads
// as made. After the cut, and in the next mount, a directory holds the names
// of its last flush, each naming the file it named then: a name not flushed
// is lost, a name removed or renamed and not flushed comes back, a rename
// between directories counts in each only once each is flushed; a file
// holds its bytes of its last flush, and its mode, owner, group and
// attributes of its last fsync. Hard links stay one file, symbolic links are
// names like any other.
TEST(OutputFileFilesystemsEndToEnd, LazyDiskKeepsOnlyWhatWasFlushed) {
    const auto flushed_dir = [](const char* dir) { EXPECT_TRUE(flush_directory(dir)) << dir; };
    // a and c, made and flushed with their directory; then a renamed b, c
    // removed and d made, each file flushed.
    const auto names_made = [&] {
        put("a", "a", ::fsync);
        put("c", "c", ::fsync);
        flushed_dir(".");
    };
    const auto names_changed = [] {
        fs::rename("a", "b");
        fs::remove("c");
        put("d", "d", ::fsync);
    };
    // The directories a and b made and flushed, a/f in a, then moved to b.
    const auto moved_between = [&] {
        fs::create_directory("a");
        fs::create_directory("b");
        flushed_dir(".");
        put("a/f", "f", ::fsync);
        flushed_dir("a");
        flushed_dir("b");
        fs::rename("a/f", "b/f");
    };
    const struct {
        const char* what;
        std::function<void()> make;     // in the mounted disk
        std::vector<std::string> seen;  // through the mount, before the cut
        std::vector<std::string> left;  // in backing after the cut
    } cases[] = {
        {"bytes written after the flush are lost",
         [&] {
             put("f", "kept", ::fdatasync);
             flushed_dir(".");
             put("f", ", then lost", nullptr, O_APPEND);
         },
         {"f: kept, then lost"},
         {"f: kept"}},
        {"a file flushed in a directory never flushed is lost",
         [] { put("f", "flushed", ::fsync); },
         {"f: flushed"},
         {}},
        {"a name flushed, its file never: the file as made, empty",
         [&] {
             put("f", "lost", nullptr);
             flushed_dir(".");
         },
         {"f: lost"},
         {"f: "}},
        {"names changed after the directory's flush come back",
         [&] {
             names_made();
             names_changed();
         },
         {"b: a", "d: d"},
         {"a: a", "c: c"}},
        {"names changed, then the directory flushed, are kept",
         [&] {
             names_made();
             names_changed();
             flushed_dir(".");
         },
         {"b: a", "d: d"},
         {"b: a", "d: d"}},
        {"a subdirectory keeps the names of its own last flush, not its parent's",
         [&] {
             fs::create_directory("a");
             fs::create_directory("b");
             flushed_dir(".");
             put("a/f", "f", ::fsync);
             put("b/g", "g", ::fsync);
             flushed_dir("a");
             flushed_dir(".");
         },
         {"a/", "a/f: f", "b/", "b/g: g"},
         {"a/", "a/f: f", "b/"}},
        {"nothing below a directory whose own name was never flushed",
         [&] {
             fs::create_directory("sub");
             put("sub/f", "f", ::fsync);
             flushed_dir("sub");
         },
         {"sub/", "sub/f: f"},
         {}},
        {"moved to another directory, the one it left flushed: at neither name",
         [&] {
             moved_between();
             flushed_dir("a");
         },
         {"a/", "b/", "b/f: f"},
         {"a/", "b/"}},
        {"moved to another directory, the one it reached flushed: at both names",
         [&] {
             moved_between();
             flushed_dir("b");
         },
         {"a/", "b/", "b/f: f"},
         {"a/", "a/f: f (2 links)", "b/", "b/f: f (2 links)"}},
        {"moved to another directory, both flushed: at the new name",
         [&] {
             moved_between();
             flushed_dir("b");
             flushed_dir("a");
         },
         {"a/", "b/", "b/f: f"},
         {"a/", "b/", "b/f: f"}},
        {"a file of two names written through one; a third name never flushed",
         [&] {
             put("f", "old", ::fsync);
             fs::create_hard_link("f", "g");
             flushed_dir(".");
             fs::create_hard_link("f", "h");
             put("g", "new", ::fdatasync);
         },
         {"f: new (3 links)", "g: new (3 links)", "h: new (3 links)"},
         {"f: new (2 links)", "g: new (2 links)"}},
        {"a chain of symbolic links into a subdirectory; one directory not flushed",
         [&] {
             fs::create_directory("plates");
             fs::create_directory("links");
             put("plates/kept.raw", "kept", ::fsync);
             fs::create_symlink("../plates/kept.raw", "links/plate");
             fs::create_symlink("links/plate", "czp");
             flushed_dir(".");
             flushed_dir("plates");
             EXPECT_EQ(read_text("czp"), "kept");
         },
         {"czp -> links/plate", "links/", "links/plate -> ../plates/kept.raw", "plates/",
          "plates/kept.raw: kept"},
         {"czp -> links/plate", "links/", "plates/", "plates/kept.raw: kept"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        {
            lazy_disk disk(dir.path() / "backing", dir.path() / "disk");
            if (!disk.why_not().empty()) {
                GTEST_SKIP() << disk.why_not();
            }
            fs::current_path("disk");
            c.make();
            EXPECT_EQ(tree("."), c.seen) << "through the mount";
            fs::current_path(dir.path());
        }
        EXPECT_EQ(tree("backing"), c.left) << "after the cut";
        // The next mount holds what the cut left; what it removes without a
        // flush is there again after the next cut.
        lazy_disk again(dir.path() / "backing", dir.path() / "disk");
        ASSERT_TRUE(again.why_not().empty()) << again.why_not();
        EXPECT_EQ(tree("disk"), c.left) << "mounted again";
        for (const fs::directory_entry& entry : fs::directory_iterator("disk")) {
            fs::remove_all(entry.path());
        }
        again.cut();
        EXPECT_EQ(tree("backing"), c.left) << "after the second cut";
    }

    // A file's mode, owner, group and attributes are kept as at its last
    // fsync: given after it, they are lost when the file is then flushed by
    // fdatasync alone, which keeps its bytes.
    vorlane::testing::skipped_rows skipped;
    const uid_t self = ::geteuid();
    const gid_t group = ::getegid();
    const uid_t other = 4242;
    const struct {
        const char* what;
        int (*flush)(int);
        mode_t mode;  // what the cut leaves
        uid_t owner;
        gid_t group;
        const char* tag;
    } given_after[] = {
        {"given, then fdatasync", ::fdatasync, 0600, self, group, "first"},
        {"given, then fsync", ::fsync, 0640, other, other, "second"},
    };
    for (const auto& m : given_after) {
        SCOPED_TRACE(m.what);
        scratch_dir dir;
        if (!holds_user_attributes(dir.path())) {
            skipped.add(m.what, "the temporary directory's filesystem holds no extended attributes of users");
            continue;
        }
        {
            lazy_disk disk(dir.path() / "backing", dir.path() / "disk");
            if (!disk.why_not().empty()) {
                GTEST_SKIP() << disk.why_not();
            }
            const fs::path file = dir.path() / "disk" / "f";
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::fchmod(fd, 0600), 0);
            EXPECT_EQ(::fsetxattr(fd, "user.tag", "first", 5, 0), 0);
            EXPECT_EQ(::write(fd, "old", 3), 3);
            EXPECT_EQ(::fsync(fd), 0);
            EXPECT_TRUE(flush_directory(dir.path() / "disk"));
            EXPECT_EQ(::fchmod(fd, 0640), 0);
            EXPECT_EQ(::fchown(fd, other, other), 0);
            EXPECT_EQ(::fsetxattr(fd, "user.tag", "second", 6, 0), 0);
            EXPECT_EQ(::pwrite(fd, "new", 3, 0), 3);
            EXPECT_EQ(m.flush(fd), 0);
            struct stat seen {};
            EXPECT_EQ(::fstat(fd, &seen), 0);
            EXPECT_EQ(seen.st_mode & 07777, 0640U) << "through the mount";
            EXPECT_EQ(::close(fd), 0);
        }
        const fs::path left = dir.path() / "backing" / "f";
        struct stat st {};
        ASSERT_EQ(::stat(left.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, m.mode);
        EXPECT_EQ(st.st_uid, m.owner);
        EXPECT_EQ(st.st_gid, m.group);
        char tag[16] = {};
        EXPECT_GT(::getxattr(left.c_str(), "user.tag", tag, sizeof tag - 1), 0);
        EXPECT_STREQ(tag, m.tag);
        EXPECT_EQ(read_text(left), "new") << "the bytes, by either flush";
    }

    if (!skipped.empty()) {
        GTEST_SKIP() << skipped.text();
    }
}

// A run that exited 0 has its plate on the disk: a power cut right after it
// leaves the new plate at the name, byte for byte, whether it replaced an
// earlier plate (with what the earlier plate was: its mode, owner, group and
// attributes, given to the private file), made a new one, replaced a plate
// reached through links in other directories (the directory that holds the
// plate flushed, not the current one) or wrote the earlier file in place (a
// second hard link). The earlier plates were flushed when they were made,
// with their names.
TEST(OutputFileFilesystemsEndToEnd, PowerCutAfterARunLeavesItsPlate) {
    const int size = 1000;
    const std::string name = name_of(size);
    const std::vector<unsigned char> earlier_plate = plate(size, true);
    const uid_t other = 4242;
    const auto earlier_given = [&] {
        ASSERT_TRUE(write_flushed(name, earlier_plate));
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::fchmod(fd, 0640), 0);
        EXPECT_EQ(::fchown(fd, other, other), 0);
        EXPECT_EQ(::fsetxattr(fd, "user.tag", "kept", 4, 0), 0);
        EXPECT_EQ(::fsync(fd), 0);
        EXPECT_EQ(::close(fd), 0);
    };
    const struct {
        const char* what;
        std::function<void()> prepare;
        std::vector<std::string> names;  // in the directory after the cut
        const char* plate;               // where the new plate is, after the cut
        bool given;                      // with the earlier plate's mode, owner, group and attribute
    } cases[] = {
        {"a replacement", earlier_given, {name}, name.c_str(), true},
        {"a new plate", [] {}, {name}, name.c_str(), false},
        {"a replacement through links into another directory",
         [&] {
             fs::create_directory("plates");
             fs::create_directory("links");
             ASSERT_TRUE(write_flushed("plates/kept.raw", earlier_plate));
             fs::create_symlink("../plates/kept.raw", "links/plate");
             fs::create_symlink("links/plate", name);
             ASSERT_TRUE(flush_directory("links"));
             ASSERT_TRUE(flush_directory("."));
         },
         {name, "links", "plates"},
         "plates/kept.raw",
         false},
        {"in place",
         [&] {
             ASSERT_TRUE(write_flushed(name, earlier_plate));
             fs::create_hard_link(name, "linked.raw");
             ASSERT_TRUE(flush_directory("."));
         },
         {name, "linked.raw"},
         "linked.raw",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        lazy_disk disk(dir.path() / "backing", dir.path() / "disk");
        if (!disk.why_not().empty()) {
            GTEST_SKIP() << disk.why_not();
        }
        fs::current_path("disk");
        c.prepare();
        const run_result result = run(setup(answers(size)));
        EXPECT_EQ(result.exit_status, 0) << result.output;
        EXPECT_TRUE(result.output.ends_with(marks(size))) << result.output;
        fs::current_path(dir.path());
        disk.cut();
        EXPECT_EQ(entries("backing"), c.names);
        const fs::path held = "backing" / fs::path(c.plate);
        EXPECT_TRUE(read_bytes(held) == plate(size)) << c.plate << " holds " << held_by(held, earlier_plate);
        if (c.given) {
            struct stat st {};
            ASSERT_EQ(::stat(held.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640U);
            EXPECT_EQ(st.st_uid, other);
            EXPECT_EQ(st.st_gid, other);
            char tag[8] = {};
            EXPECT_EQ(::getxattr(held.c_str(), "user.tag", tag, sizeof tag - 1), 4);
            EXPECT_STREQ(tag, "kept");
        }
    }
}

// A replacement killed in mid-run (stopped at its third mark, a part of the
// plate written, never flushed) and then a power cut: the earlier plate,
// flushed when it was made, byte for byte, and beside it nothing but, at
// most, the private file at its hidden name.
TEST(OutputFileFilesystemsEndToEnd, PowerCutAfterARunKilledInMidRunLeavesTheEarlierPlate) {
    if (vorlane::testing::program_is_emulated()) {
        GTEST_SKIP()
            << "the emulator takes the ending signals itself: it dumps core or refuses them for the program";
    }
    const int size = 2000;
    const std::string printed = before_the_marks(size);
    ASSERT_FALSE(printed.empty());
    const std::string name = name_of(size);
    const std::vector<unsigned char> earlier_plate = plate(size, true);
    scratch_dir dir;
    lazy_disk disk(dir.path() / "backing", dir.path() / "disk");
    if (!disk.why_not().empty()) {
        GTEST_SKIP() << disk.why_not();
    }
    const full_console console(dir.path() / "console", printed.size() + 2);
    ASSERT_TRUE(console.ready());
    fs::current_path("disk");
    ASSERT_TRUE(write_flushed(name, earlier_plate));
    child_setup made = setup(answers(size));
    made.standard_output = console.path().string();
    child run(made);
    ASSERT_TRUE(console.wait_until_full());
    EXPECT_EQ(entries().size(), 2U) << "the plate's private file beside it";
    ASSERT_EQ(kill(run.pid(), SIGKILL), 0);
    const int status = run.finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    fs::current_path(dir.path());
    disk.cut();
    EXPECT_TRUE(read_bytes("backing" / fs::path(name)) == earlier_plate)
        << name << " holds " << held_by("backing" / fs::path(name), earlier_plate);
    std::vector<std::string> names = entries("backing");
    std::erase_if(names, [&](const std::string& n) { return n.starts_with("." + name + ".vorlane-"); });
    EXPECT_EQ(names, std::vector<std::string>{name});
}
#endif  // __linux__

}  // namespace
