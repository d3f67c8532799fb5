// What ends a run while its private file has a name: the signals (POSIX) or
// console events (Windows) that would end the process remove that file
// first, and then end the process as they would have. One form per platform
// (signal_guard_posix.cpp, signal_guard_windows.cpp).
//
// The handlers are process-wide, so there is one guard: a second one while
// the first lives is a fault, which the constructor asserts.
#pragma once

#include <string>

#ifndef _WIN32
#include <csignal>  // sigset_t on POSIX systems
#endif

namespace vorlane::os {

class signal_guard {
public:
    // Takes the process's one guard. From now on a file-size limit fails a
    // write (EFBIG) instead of ending the process (SIGXFSZ is ignored).
    signal_guard();
    signal_guard(const signal_guard&) = delete;
    signal_guard& operator=(const signal_guard&) = delete;
    // Stops guarding and gives every signal back its earlier action.
    ~signal_guard();

    // Until forget() or the end of the guard, every signal whose default
    // action ends the process removes path (when not empty: a file without
    // a name needs no removing) and then ends the process by the same
    // signal, dumping core where it would. A signal the caller set to be
    // ignored (nohup) stays ignored. Call while held.
    void guard(const std::string& path);

    // Stops removing the guarded file (it has been renamed or removed) and
    // gives the signals back their earlier actions. Call while held.
    void forget();

    // Holds back, in the calling thread while the object lives, every
    // signal the guard handles, so that a name is given (or taken back)
    // and the guard follows in one step: a signal that comes meanwhile waits
    // until the object ends. Once the run is complete, drop() discards the
    // signals that came, so that they cannot end the complete run.
    class held {
    public:
        held();
        held(const held&) = delete;
        held& operator=(const held&) = delete;
        ~held();
        void drop();

    private:
#ifndef _WIN32
        sigset_t previous_{};  // the thread's earlier signal mask
#endif
    };
};

}  // namespace vorlane::os
