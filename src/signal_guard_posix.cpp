// signal_guard on POSIX systems: handlers for every signal that would end
// the process.
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <csignal>  // with sigaction and pthread_sigmask on POSIX systems
#include <cstdlib>
#include <cstring>
#include <vector>

#include "signal_guard.h"

namespace vorlane::os {
namespace {

// Every signal whose default action ends the process, but SIGKILL and
// SIGSTOP, which cannot be caught, and SIGXFSZ, which the guard ignores.
std::vector<int> ending_signals() {
    std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT,
                                SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE,
                                SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS};
#ifdef SIGSTKFLT
    signals.push_back(SIGSTKFLT);
#endif
#if defined(SIGPOLL) && defined(__linux__)  // elsewhere its default is to ignore
    signals.push_back(SIGPOLL);
#endif
#ifdef SIGPWR
    signals.push_back(SIGPWR);
#endif
#ifdef SIGEMT
    signals.push_back(SIGEMT);
#endif
#ifdef SIGLOST
    signals.push_back(SIGLOST);
#endif
#ifdef SIGRTMIN
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) {
        signals.push_back(s);
    }
#endif
    return signals;
}

const std::vector<int>& handled() {
    static const std::vector<int> signals = ending_signals();
    return signals;
}

const sigset_t& handled_set() {
    static const sigset_t set = [] {
        sigset_t s;
        sigemptyset(&s);
        for (const int signal_number : handled()) {
            sigaddset(&s, signal_number);
        }
        return s;
    }();
    return set;
}

constexpr int max_signal = 128;  // above every signal number of the systems built for

// The file to remove, as the handler may read it: a fixed buffer written
// only while the signals are held.
char guarded_path[PATH_MAX];
// Starts clear. Its test_and_set needs no atomics library on any processor,
// where a bool's exchange does on RISC-V.
std::atomic_flag in_use;
bool installed = false;
std::array<struct sigaction, max_signal> previous_actions{};
std::array<bool, max_signal> replaced{};
struct sigaction previous_xfsz {};

extern "C" void remove_and_end(int signal_number) {
    if (guarded_path[0] != '\0') {
        ::unlink(guarded_path);
    }
    // Ends the process by the same signal, with its default action (a core
    // dump where it makes one), once the handler returns.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    (void)std::raise(signal_number);
}

}  // namespace

signal_guard::signal_guard() {
    if (in_use.test_and_set()) {
        std::abort();  // a second guard would save the first one's handlers as the earlier actions
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &previous_xfsz);
}

signal_guard::~signal_guard() {
    {
        const held hold;
        forget();
    }
    sigaction(SIGXFSZ, &previous_xfsz, nullptr);
    in_use.clear();
}

// The state is the process's, as the handlers are: the object owns it.
void signal_guard::guard(const std::string& path) {  // NOLINT(readability-convert-member-functions-to-static)
    if (path.size() >= sizeof guarded_path) {
        std::abort();  // the caller checks the length before it makes the file
    }
    std::memcpy(guarded_path, path.c_str(), path.size() + 1);
    if (installed) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = remove_and_end;
    action.sa_mask = handled_set();
    for (const int signal_number : handled()) {
        struct sigaction& previous = previous_actions.at(static_cast<std::size_t>(signal_number));
        if (sigaction(signal_number, nullptr, &previous) != 0) {
            continue;  // a number the system keeps for itself
        }
        // A signal the caller chose to ignore (nohup) stays ignored.
        replaced.at(static_cast<std::size_t>(signal_number)) =
            previous.sa_handler != SIG_IGN && sigaction(signal_number, &action, nullptr) == 0;
    }
    installed = true;
}

void signal_guard::forget() {  // NOLINT(readability-convert-member-functions-to-static)
    guarded_path[0] = '\0';
    if (!installed) {
        return;
    }
    for (const int signal_number : handled()) {
        const auto at = static_cast<std::size_t>(signal_number);
        if (replaced.at(at)) {
            sigaction(signal_number, &previous_actions.at(at), nullptr);
            replaced.at(at) = false;
        }
    }
    installed = false;
}

signal_guard::held::held() { pthread_sigmask(SIG_BLOCK, &handled_set(), &previous_); }

signal_guard::held::~held() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void signal_guard::held::drop() {
    // Only what waits for this thread or for every thread is pending here:
    // another thread that takes these signals would have taken it already.
    sigset_t pending;
    while (sigpending(&pending) == 0) {
        int found = 0;
        for (const int signal_number : handled()) {
            if (sigismember(&pending, signal_number) == 1 && sigismember(&previous_, signal_number) == 0) {
                found = signal_number;
                break;
            }
        }
        if (found == 0) {
            return;
        }
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, found);
        int taken = 0;
        sigwait(&one, &taken);  // returns at once: the signal is there
    }
}

}  // namespace vorlane::os
