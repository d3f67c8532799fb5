// Starting the built program from a test, on every system: one helper with a
// POSIX form (fork and exec) and a Windows form (CreateProcessW). A program
// built for another processor starts through the emulator the build names
// (launcher.h), as ctest starts the tests themselves.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace vorlane::testing {

// The program and the emulator in front of it, as arguments for exec.
std::vector<std::string> program_command();

// Whether the program starts through an emulator: a limit set on the
// process would then bind the emulator rather than the program.
bool program_is_emulated();

// How a run of the program ended and what it wrote: the one result of
// run_program and of the POSIX tests' runs (child_posix.h).
struct run_result {
    int exit_status = -1;    // -1 when ended by a signal (POSIX)
    int signal = 0;          // the signal that ended it (POSIX); 0 when it exited
    std::string output;      // the console, its line endings read as "\n"
    std::string raw_output;  // the console byte for byte
};

// Runs the program in the current directory with input on its standard
// input (or with standard input closed) and its console read back. On POSIX
// it is a run of child_posix.h under the tests' own umask.
run_result run_program(const std::string& input, bool close_input = false);

#ifdef _WIN32
// Starts the program as run_program does, without waiting for it: its
// process handle. Its answers and console stay in the current directory as
// answers.txt and console.txt.
void* start_program(const std::string& input);
#endif

#ifndef _WIN32
// Replaces the calling process (a forked child) by the program, started as
// program_command() says, or by program in its place; ends the process with
// 127 when that fails.
[[noreturn]] void exec_program(const std::string& program = {});

// The program run as another user, by root: copied into a fresh directory
// that user can enter (the build tree may lie in a folder only its owner
// can enter, such as /root), the copy removed with the object.
class as_user {
public:
    // For a run of the program in run_dir as uid and gid.
    as_user(uid_t uid, gid_t gid, const std::filesystem::path& run_dir);
    as_user(const as_user&) = delete;
    as_user& operator=(const as_user&) = delete;
    ~as_user();

    // Why the run cannot be made here, for a skipped test; empty when it can.
    [[nodiscard]] const std::string& why_not() const { return why_not_; }

    // In a forked child: becomes the user and starts the copy. Ends the
    // process with 126 when it cannot become the user, 127 when the copy
    // does not start.
    [[noreturn]] void exec() const;

private:
    uid_t uid_;
    gid_t gid_;
    std::filesystem::path dir_;  // holds the copy
    std::string why_not_;
};

// The unprivileged user, nobody.
inline constexpr uid_t nobody_uid = 65534;
inline constexpr gid_t nobody_gid = 65534;
#endif

}  // namespace vorlane::testing
