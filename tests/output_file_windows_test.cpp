// End-to-end runs of the built program on Windows: the console's line
// endings, an earlier file replaced with nothing left beside it, a file that
// a rename cannot replace written in place, a read-only file refused, and a
// run ended from outside, which leaves only the earlier file.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using vorlane::testing::entries;
using vorlane::testing::read_text;
using vorlane::testing::run_program;
using vorlane::testing::scratch_dir;
using vorlane::testing::write_text;

TEST(OutputFileWindows, ConsoleLinesEndAsTheSystemWritesThem) {
    scratch_dir dir;
    const auto run = run_program("10\n1\nn\nn\n");
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_TRUE(
        run.raw_output.ends_with("    FileName      : czp_00010_00010_01.raw\r\n\r\n  v v\r\n =[H]= ."))
        << run.raw_output;
    const auto lines = std::count(run.raw_output.begin(), run.raw_output.end(), '\n');
    std::size_t crlf = 0;
    for (auto at = run.raw_output.find("\r\n"); at != std::string::npos;
         at = run.raw_output.find("\r\n", at + 2)) {
        ++crlf;
    }
    EXPECT_EQ(crlf, static_cast<std::size_t>(lines));
    // The file is binary: no level of 10 becomes CR LF.
    EXPECT_EQ(fs::file_size("czp_00010_00010_01.raw"), 100u);
}

TEST(OutputFileWindows, FileARenameCannotReplaceIsWrittenInPlace) {
    // Another handle holds the earlier file without FILE_SHARE_DELETE, so a
    // rename onto it would fail: the plate goes into the file instead, and
    // the longer earlier file is cut to the plate's length.
    scratch_dir dir;
    const char* name = "czp_00100_00100_01.raw";
    write_text(name, std::string(50000, 'x'));
    const HANDLE held =
        CreateFileW(fs::path(name).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto run = run_program("100\n1\nn\nn\n");
    CloseHandle(held);
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_EQ(fs::file_size(name), 10000u);
    EXPECT_EQ(read_text(name).find('x'), std::string::npos);
}

TEST(OutputFileWindows, ReadOnlyFileIsRefused) {
    scratch_dir dir;
    const char* name = "czp_00100_00100_01.raw";
    write_text(name, "earlier plate");
    ASSERT_TRUE(SetFileAttributesW(fs::path(name).wstring().c_str(), FILE_ATTRIBUTE_READONLY));
    const auto run = run_program("100\n1\nn\nn\n");
    EXPECT_EQ(run.exit_status, 1) << run.output;
    EXPECT_NE(
        run.output.find(
            "    FileName      : czp_00100_00100_01.raw\n### Cannot create file.[czp_00100_00100_01.raw] "),
        std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("=[H]="), std::string::npos) << run.output;
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_EQ(read_text(name), "earlier plate");
    SetFileAttributesW(fs::path(name).wstring().c_str(), FILE_ATTRIBUTE_NORMAL);  // for the removal
}

TEST(OutputFileWindows, ReplacesAnEarlierFileAndLeavesNothingElse) {
    scratch_dir dir;
    write_text("czp_00100_00100_01.raw", std::string(50000, 'x'));
    const auto run = run_program("100\n1\nn\nn\n");
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(entries(), std::vector<std::string>{"czp_00100_00100_01.raw"});
    EXPECT_EQ(fs::file_size("czp_00100_00100_01.raw"), 10000u);
}

TEST(OutputFileWindows, TerminatedRunLeavesOnlyTheEarlierFile) {
    // The private file is marked for deletion until the rename: however the
    // process ends before, the system removes it.
    scratch_dir dir;
    const char* name = "czp_32000_32000_01.raw";
    write_text(name, "earlier plate");
    const HANDLE process = vorlane::testing::start_program("32000\n1\nn\nn\n");
    bool part = false;
    for (int wait = 0; wait < 30000 && !part; ++wait) {
        for (const std::string& entry : entries()) {
            std::error_code ec;
            part = part ||
                   (entry.starts_with(std::string(".") + name + ".vorlane-") && fs::file_size(entry, ec) > 0);
        }
        Sleep(1);
    }
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    ASSERT_TRUE(part);
    fs::remove("answers.txt");
    fs::remove("console.txt");
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_EQ(read_text(name), "earlier plate");
}

}  // namespace
