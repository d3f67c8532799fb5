/*
 * Starts the program under test in a child process and returns its exit status and console text.
 * On Windows the input and the console pass through two files in the current directory, which
 * run_program writes before the start and reads after the end; on POSIX it leaves the run to
 * child_posix.h. Both systems take the command from program_command, which puts the launcher first
 * and the program last, and the code that swaps or copies the program relies on that order.
 * exec_program and as_user::exec are meant for an already forked child and do not return.
 */
#include "process.h"

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "launcher.h"
#include "support.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_posix.h"
#endif

namespace vorlane::testing {
namespace {

#ifdef _WIN32
// Both names are fixed and relative, so two runs at the same time need different current
// directories.
constexpr const char* input_file = "answers.txt";
constexpr const char* console_file = "console.txt";

// Drops a carriage return only when a line feed follows directly: "a\r\r\n" becomes "a\r\n", and a
// lone or final one stays.
std::string unix_line_endings(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        result.push_back(text[i]);
    }
    return result;
}

// One argument of a command line as the C runtime splits it again.
std::wstring quoted(const std::wstring& arg) {
    std::wstring result = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        // Backslashes are held back until the next character shows whether they stand before a
        // quote, where they need doubling.
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // One backslash before a quote becomes three and then the quote: two for the backslash,
        // one to escape the quote. Before any other character they stay as they are.
        result.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        result.push_back(c);
    }
    // Trailing backslashes stand before the closing quote, so they are doubled; otherwise the last
    // one would escape it.
    result.append(2 * backslashes, L'\\');
    return result + L"\"";
}

// The TRUE in the attributes lets the child inherit the handle. Sharing for reading and writing
// lets the test open the files while the child still has them.
HANDLE inheritable(const char* name, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(std::filesystem::path(name).wstring().c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

PROCESS_INFORMATION start(bool close_input) {
    std::wstring command_line;
    for (const std::string& arg : program_command()) {
        command_line += (command_line.empty() ? L"" : L" ") + quoted(std::filesystem::path(arg).wstring());
    }
    // OPEN_EXISTING means the caller must have written the input file before this point.
    const HANDLE in =
        close_input ? INVALID_HANDLE_VALUE : inheritable(input_file, GENERIC_READ, OPEN_EXISTING);
    const HANDLE out = inheritable(console_file, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Without this flag the three handles are ignored. Standard error is the tests' own, so it
    // does not appear in the console file.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // Under wine a start fails now and then with ERROR_INTERNAL_ERROR before
    // the program runs, when every processor is busy (once in three rounds
    // of the Windows tests 20 times over beside stress-ng): that start is
    // made again, a few times. Any other failure, and the program's own,
    // count at once.
    BOOL started = FALSE;
    // Starts as the one error that is retried, so the loop makes its first attempt.
    DWORD error = ERROR_INTERNAL_ERROR;
    for (int attempt = 0; attempt < 5 && !started && error == ERROR_INTERNAL_ERROR; ++attempt) {
        // CreateProcessW may write into the command line, so it gets the string's own mutable
        // buffer.
        started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &startup, &process);
        // Read at once, before the CloseHandle calls below can replace it.
        error = started ? ERROR_SUCCESS : GetLastError();
    }
    // The child has its own inherited handles. Closing these before the check releases them on the
    // failure path too.
    if (in != INVALID_HANDLE_VALUE) {
        CloseHandle(in);
    }
    CloseHandle(out);
    if (!started) {
        throw std::system_error(static_cast<int>(error), std::system_category(), "CreateProcessW");
    }
    // The process handle stays open and belongs to the caller.
    CloseHandle(process.hThread);
    return process;
}

run_result start_and_wait(bool close_input) {
    const PROCESS_INFORMATION process = start(close_input);
    // The exit code is final only once the process has ended.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    run_result result;
    result.exit_status = static_cast<int>(code);
    return result;
}
#else
// The pointers lead into args, which must outlive the result and stay unchanged.
std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size());
    for (std::string& arg : args) {
        // cppcheck-suppress useStlAlgorithm ; the loop reads plainer than a transform of data()
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return argv;
}

#endif

}  // namespace

std::vector<std::string> program_command() {
    std::vector<std::string> command = launcher;
#ifdef _WIN32
    // Relative to the tests' own directory: a Windows program run by an
    // emulator may not see the build machine's paths as they are.
    std::wstring self(MAX_PATH, L'\0');
    // The call returns the path's length; cutting to it removes the zero padding, which would
    // otherwise become part of the path.
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    command.push_back((std::filesystem::path(self).parent_path() / program_path).lexically_normal().string());
#else
    command.emplace_back(program_path);
#endif
    return command;
}

bool program_is_emulated() { return !launcher.empty(); }

run_result run_program(const std::string& input, bool close_input) {
#ifdef _WIN32
    write_text(input_file, input);
    run_result result = start_and_wait(close_input);
    result.raw_output = read_text(console_file);
    result.output = unix_line_endings(result.raw_output);
    std::filesystem::remove(input_file);
    std::filesystem::remove(console_file);
    return result;
#else
    posix::child_setup made = posix::setup(input);
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    made.umask = ::umask(0);
    ::umask(made.umask);
    if (close_input) {
        made.closed = {STDIN_FILENO};
    }
    return posix::run(made);
#endif
}

#ifdef _WIN32
void* start_program(const std::string& input) {
    // The files are not removed here, because the child is still using them.
    write_text(input_file, input);
    return start(false).hProcess;
}
#endif

#ifndef _WIN32
void exec_program(const std::string& program) {
    std::vector<std::string> args = program_command();
    if (!program.empty()) {
        // Only the last element is replaced, so a launcher still comes first. This must precede
        // argv_of, whose pointers the assignment could invalidate.
        args.back() = program;
    }
    std::vector<char*> argv = argv_of(args);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and buffered output the child
    // copied from the test process.
    _exit(127);
}

namespace {

// Drops root's groups too, which would otherwise still open what they own.
bool become(uid_t uid, gid_t gid) { return setgroups(1, &gid) == 0 && setgid(gid) == 0 && setuid(uid) == 0; }

}  // namespace

as_user::as_user(uid_t uid, gid_t gid, const std::filesystem::path& run_dir) : uid_(uid), gid_(gid) {
    if (geteuid() != 0) {
        why_not_ = "only root can run the program as another user";
        return;
    }
    // mkdtemp writes the final name into this string, so it cannot be a constant.
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlane-program-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        why_not_ = "no directory for a copy of the program: " + std::generic_category().message(errno);
        return;
    }
    // Set as soon as the directory exists, so the destructor removes it after the later early
    // returns too.
    dir_ = pattern;
    std::error_code ec;
    // mkdtemp creates the directory for its owner alone; the other user needs to enter it.
    std::filesystem::permissions(dir_, std::filesystem::perms(0755), ec);
    const std::filesystem::path copy = dir_ / "vorlane";
    if (!ec) {
        std::filesystem::copy_file(program_command().back(), copy, ec);
    }
    if (!ec) {
        std::filesystem::permissions(copy, std::filesystem::perms(0755), ec);
    }
    if (ec) {
        why_not_ = "cannot copy the program to " + dir_.string() + ": " + ec.message();
        return;
    }
    // Whether the user can start the copy and write in run_dir: asked as
    // that user.
    const pid_t pid = fork();
    if (pid == 0) {
        // Done in a child because giving up root cannot be undone in the test process.
        const bool reaches = become(uid_, gid_) && ::access(copy.c_str(), X_OK) == 0 &&
                             ::access(run_dir.c_str(), W_OK | X_OK) == 0;
        _exit(reaches ? 0 : 1);
    }
    int status = 0;
    // The pid test comes first: waitpid with -1 would wait for any child.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why_not_ = "user " + std::to_string(uid_) + " cannot reach " + copy.string() + " and write in " +
                   run_dir.string() + " (a folder above them is closed to it)";
    }
}

as_user::~as_user() {
    if (!dir_.empty()) {
        std::error_code ignored;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir_, ignored);
    }
}

void as_user::exec() const {
    if (!become(uid_, gid_)) {
        _exit(126);
    }
    exec_program((dir_ / "vorlane").string());
}
#endif

}  // namespace vorlane::testing
