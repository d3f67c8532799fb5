// End-to-end runs of the built program with piped answers.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "support.h"

namespace {

using vorlane::testing::entries;
using vorlane::testing::read_bytes;
using vorlane::testing::run_result;
using vorlane::testing::scratch_dir;

// Runs vorlane in the current directory with input as its standard input,
// or with standard input closed; it must end by exiting.
run_result run_vorlane(const std::string& input, bool close_input = false) {
    run_result run = vorlane::testing::run_program(input, close_input);
    EXPECT_EQ(run.signal, 0) << "ended by a signal";
    return run;
}

TEST(CliEndToEnd, TypicalRun) {
    // Made before the run, because the program writes to the current directory and the names below
    // are relative to it.
    scratch_dir dir;
    const run_result run = run_vorlane("512\n1\nn\nn\n");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(run.output.ends_with("    FileName      : czp_00512_00512_01.raw\n\n  v v\n =[H]= .."))
        << run.output;
    const auto plate = read_bytes("czp_00512_00512_01.raw");
    // One byte a pixel: 512 * 512 = 262144. An ASSERT, since the next line indexes the bytes and
    // must not run on a shorter file.
    ASSERT_EQ(plate.size(), 262144U);
    // Row 256, column 256, which is byte 131328, next to the centre of the plate.
    EXPECT_EQ(plate[256 * 512 + 256], 128);
}

TEST(CliEndToEnd, DirectoryInTheFilesPlace) {
    scratch_dir dir;
    // The input below stops after the size, so the other answers are empty and the factor is 1,
    // which gives the 01 in this name.
    std::filesystem::create_directory("czp_00010_00010_01.raw");
    const run_result run = run_vorlane("10\n");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_TRUE(
        run.output.ends_with("    FileName      : czp_00010_00010_01.raw\n### Cannot create "
                             "file.[czp_00010_00010_01.raw] Is a directory\n"))
        << run.output;
    EXPECT_TRUE(std::filesystem::is_directory("czp_00010_00010_01.raw"));
    // The directory is the one entry, so the failed run has left no partial or temporary file
    // beside it.
    EXPECT_EQ(entries(dir.path()).size(), 1U);
}

TEST(CliEndToEnd, FailingDeviceKeepsItsLink) {
    const auto device = vorlane::testing::failing_device();
    if (!device) {
        GTEST_SKIP() << vorlane::testing::no_failing_device;
    }
    scratch_dir dir;
    std::filesystem::create_symlink(*device, "czp_01000_01000_01.raw");
    const run_result run = run_vorlane("1000\n");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_TRUE(
        run.output.ends_with("\n### Cannot write file.[czp_01000_01000_01.raw] No space left on device\n"))
        << run.output;
    // is_symlink looks at the link itself, not at its target, so this fails if the run removed the
    // link or put a regular file in its place.
    EXPECT_TRUE(std::filesystem::is_symlink("czp_01000_01000_01.raw"));
    EXPECT_EQ(entries(dir.path()).size(), 1U);
}

// The whole literal, NUL bytes included.
template <std::size_t n>
std::string bytes(const char (&literal)[n]) {
    // n counts the NUL that ends the literal, hence n - 1; a string built from the pointer alone
    // would stop at the first NUL inside. The cases split a literal after \0 when a digit follows,
    // as "\04" would be one octal escape and not a NUL and a 4.
    return std::string(literal, n - 1);
}

TEST(CliEndToEnd, BadInputOfEveryKind) {
    // 1048576 digits, far past the range of an int: as a size and as a factor alike, the answer
    // has to end up at 2147483647.
    const std::string megabyte(1 << 20, '9');
    const struct {
        const char* what;
        std::string input;
        bool close_input;
        std::string expected_text;  // found in the console output
        std::vector<std::string> files;
        // 64 * 64 = 4096 bytes whatever the factor and the modes; a case with another image size
        // gives its own, as 300 * 300 = 90000.
        std::uintmax_t file_size = std::uintmax_t{64} * 64;  // of each of them
        // Members are filled by position, so a case that sets this must give file_size too, hence
        // the 0 where no file is expected.
        bool at_the_end = false;                             // expected_text ends the console output
    } cases[] = {
        {"a rejected size",
         "9\n\n1\nn\n",
         false,
         "    B/W Only? [y/N]       : ### Bad image size.[9]\n",
         {},
         0,
         true},
        {"the input ends after the size: empty answers",
         "512\n",
         false,
         "    Factor        : 1\n    1/4 Mode      : OFF\n    B/W Only Mode : OFF\n",
         {"czp_00512_00512_01.raw"},
         262144U},
        // Were the first line split, its rest would be the factor answer.
        {"a long line is one answer",
         "64" + std::string(10000, 'x') + "7\n5" + std::string(3000, ' ') + "\ny\n",
         false,
         "    Image size    : 64 [Pixel]\n    Factor        : 5\n    1/4 Mode      : ON\n",
         {"czp_00064_00064_05.raw"}},
        {"a huge size saturates", "99999999999\n", false, "### Bad image size.[2147483647]\n", {}, 0, true},
        {"a huge negative size saturates",
         "-99999999999\n",
         false,
         "### Bad image size.[-2147483648]\n",
         {},
         0,
         true},
        {"a huge factor saturates",
         "300\n99999999999\n",
         false,
         "    Factor        : 2147483647\n",
         {"czp_00300_00300_2147483647.raw"},
         90000U},
        {"binary garbage",
         bytes("\xff\xfe\x01garbage\n\x80\x81\n\xc3\xa9\n\0\n"),
         false,
         "### Bad image size.[0]\n",
         {}},
        {"garbage after a size",
         bytes("64\xff\xfe\n\x80\n\xffy\n\0y\n"),
         false,
         "    Factor        : 1\n    1/4 Mode      : OFF\n    B/W Only Mode : OFF\n",
         {"czp_00064_00064_01.raw"}},
        {"NUL inside the size",
         bytes("6\0"
               "4\n\n\n\n"),
         false,
         "### Bad image size.[6]\n",
         {}},
        {"NUL answers",
         bytes("64\n\0"
               "5\n\0y\n\0y\n"),
         false,
         "    Factor        : 1\n    1/4 Mode      : OFF\n    B/W Only Mode : OFF\n",
         {"czp_00064_00064_01.raw"}},
        {"CR LF line ends",
         "64\r\n3\r\ny\r\ny\r\n",
         false,
         "    Factor        : 3\n    1/4 Mode      : ON\n    B/W Only Mode : ON\n",
         {"czp_00064_00064_03.raw"}},
        {"CR without LF",
         "64\r3\ry\r",
         false,
         "    Factor        : 1\n    1/4 Mode      : OFF\n",
         {"czp_00064_00064_01.raw"}},
        {"closed standard input", "", true, "### Bad image size.[0]\n", {}},
        {"empty input", "", false, "### Bad image size.[0]\n", {}},
        {"a megabyte of digits", megabyte + "\n", false, "### Bad image size.[2147483647]\n", {}},
        {"a megabyte of factor, no final line end",
         "64\n" + megabyte,
         false,
         "    Factor        : 2147483647\n",
         {"czp_00064_00064_2147483647.raw"}},
        {"a megabyte of yes",
         "64\n2\n" + std::string(1 << 20, 'y') + "\nn\n",
         false,
         "    1/4 Mode      : ON\n    B/W Only Mode : OFF\n",
         {"czp_00064_00064_02.raw"}},
    };
    for (const auto& c : cases) {
        // A new one for each case: several cases write the same file name, and a file left by one
        // would count in the listing of the next.
        scratch_dir dir;
        const run_result run = run_vorlane(c.input, c.close_input);
        // A refused size exits with 0 as well; status 1 is expected above, where the file cannot
        // be created or written.
        EXPECT_EQ(run.exit_status, 0) << c.what;
        EXPECT_NE(run.output.find(c.expected_text), std::string::npos) << c.what << '\n' << run.output;
        if (c.at_the_end) {
            EXPECT_TRUE(run.output.ends_with(c.expected_text)) << c.what << '\n' << run.output;
        }
        // The whole listing is compared, so an unexpected file fails the case as a missing one
        // does, and an empty list means that nothing may be left.
        EXPECT_EQ(entries(), c.files) << c.what;
        for (const auto& name : c.files) {
            // file_size throws when the name is missing, which ends the test with the remaining
            // cases not run.
            EXPECT_EQ(std::filesystem::file_size(name), c.file_size) << c.what;
        }
    }
}

}  // namespace
