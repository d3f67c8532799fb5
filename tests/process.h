// Starting the built program from a test, on every system: one helper with a
// POSIX form (posix_spawn) and a Windows form (CreateProcessW). A program
// built for another processor starts through the emulator the build names
// (launcher.h), as ctest starts the tests themselves.
#pragma once

#include <string>
#include <vector>

namespace vorlane::testing {

// The program and the emulator in front of it, as arguments for exec.
std::vector<std::string> program_command();

// Whether the program starts through an emulator: a limit set on the
// process would then bind the emulator rather than the program.
bool program_is_emulated();

struct run_result {
    bool exited = false;     // false when ended by a signal (POSIX)
    int status = -1;         // the exit status, or the signal number
    std::string output;      // the console, its line endings read as "\n"
    std::string raw_output;  // the console byte for byte
};

// Runs the program in the current directory with input on its standard
// input (or with standard input closed) and its console in a file.
run_result run_program(const std::string& input, bool close_input = false);

#ifndef _WIN32
// Replaces the calling process (a forked child) by the program, started as
// program_command() says; ends the process with 127 when that fails.
[[noreturn]] void exec_program();
#endif

}  // namespace vorlane::testing
