// The built program at a real (pseudo-)terminal: each prompt must be on the
// screen before its answer is typed, and each mark while the rows after it are
// still to be written. The output file is a FIFO, so the test decides how far
// the program may write: a mark that is not on the screen by the time the
// program must wait for the test is a mark the user would not see either.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#if defined(__APPLE__)
#include <util.h>  // forkpty
#else
#include <pty.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "process.h"
#include "support.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto patience = std::chrono::seconds(30);

class terminal {
public:
    terminal() {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            vorlane::testing::exec_program();
        }
    }
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;
    ~terminal() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] const std::string& screen() const { return screen_; }

    // Reads the screen until done(screen) holds; false on a time-out.
    bool wait_for(const std::function<bool(const std::string&)>& done) {
        const auto deadline = clock_type::now() + patience;
        while (!done(screen_)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = read(master_, chunk, sizeof chunk);
            if (n <= 0) {
                return done(screen_);  // the program has closed the terminal
            }
            screen_.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

    void type(const std::string& keys) const {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    bool running() { return !exited_ && waitpid(pid_, &status_, WNOHANG) == 0; }

    int exit_status() {
        if (!exited_) {
            waitpid(pid_, &status_, 0);
            exited_ = true;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = 0;
    bool exited_ = false;
    std::string screen_;
};

std::size_t marks_after(const std::string& screen, const std::string& figure) {
    const auto at = screen.find(figure);
    if (at == std::string::npos) {
        return 0;
    }
    const std::string tail = screen.substr(at);
    return static_cast<std::size_t>(std::count(tail.begin(), tail.end(), '.'));
}

// Reads from fd until it has given total bytes in all; false at end of file.
bool read_until(int fd, std::size_t& consumed, std::size_t total) {
    static char sink[1 << 16];
    while (consumed < total) {
        const ssize_t n = read(fd, sink, std::min(sizeof sink, total - consumed));
        if (n <= 0) {
            return false;
        }
        consumed += static_cast<std::size_t>(n);
    }
    return true;
}

TEST(TerminalEndToEndPosix, PromptsBeforeAnswersAndMarksWhileWriting) {
    vorlane::testing::scratch_dir dir;
    constexpr std::size_t size = 8000;
    constexpr std::size_t marks = (size + 255) / 256;
    const char* name = "czp_08000_08000_01.raw";
    ASSERT_EQ(mkfifo(name, 0600), 0);

    terminal term;
    ASSERT_TRUE(term.started());
    const std::pair<const char*, const char*> questions[] = {
        {"    Image size [Pixel]    : ", "8000"},
        {"    Factor [see memo.txt] : ", "1"},
        {"    1/4 Mode? [y/N]       : ", "n"},
        {"    B/W Only? [y/N]       : ", "n"},
    };
    for (const auto& [prompt_text, answer] : questions) {
        // A copy: clang before 16 cannot capture a structured binding.
        const std::string prompt = prompt_text;
        ASSERT_TRUE(term.wait_for([&](const std::string& s) { return s.ends_with(prompt); }))
            << "prompt not shown before its answer: " << prompt << "\nscreen:\n"
            << term.screen();
        term.type(std::string(answer) + "\r");
    }

    // Opening without waiting lets the program's open succeed; the figure
    // shows that it has.
    const int fifo = open(name, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    const std::string figure = " =[H]= ";
    ASSERT_TRUE(term.wait_for([&](const std::string& s) { return s.find(figure) != std::string::npos; }))
        << term.screen();
    ASSERT_EQ(fcntl(fifo, F_SETFL, 0), 0);

    std::size_t consumed = 0;
    for (std::size_t m = 0; m < marks; ++m) {
        // The program cannot get past this mark's band until the test reads
        // it, so mark m must show now, and no later mark yet.
        ASSERT_TRUE(term.wait_for([&](const std::string& s) { return marks_after(s, figure) >= m + 1; }))
            << "mark " << m << " not on the screen";
        EXPECT_EQ(marks_after(term.screen(), figure), m + 1);
        EXPECT_TRUE(term.running()) << "ended before mark " << m << " was read";
        ASSERT_TRUE(read_until(fifo, consumed, std::min((m + 1) * 256 * size, size * size)));
    }
    char extra = 0;
    EXPECT_EQ(read(fifo, &extra, 1), 0) << "more bytes than the plate holds";
    close(fifo);
    EXPECT_EQ(term.exit_status(), 0);
    term.wait_for([](const std::string&) { return false; });
    EXPECT_TRUE(term.screen().ends_with(figure + std::string(marks, '.'))) << term.screen();
}

}  // namespace
