// signal_guard on Windows: a console control handler for Ctrl-C, Ctrl-Break
// and closing the console. It runs on a thread of its own. The private file
// itself is marked for deletion while it has no final name, so the handler
// has a file to remove only where that mark could not be set.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "signal_guard.h"

namespace vorlane::os {
namespace {

std::atomic<bool> in_use{false};
SRWLOCK lock = SRWLOCK_INIT;  // taken by held and by the handler
wchar_t guarded_path[MAX_PATH + 1];
bool complete = false;  // the events that came while held are dropped

BOOL WINAPI remove_and_end(DWORD /*event*/) {
    AcquireSRWLockExclusive(&lock);
    if (guarded_path[0] != L'\0') {
        DeleteFileW(guarded_path);
    }
    const bool dropped = complete;
    ReleaseSRWLockExclusive(&lock);
    return dropped ? TRUE : FALSE;  // FALSE: on to the default handler, which ends the process
}

}  // namespace

signal_guard::signal_guard() {
    if (in_use.exchange(true)) {
        std::abort();  // one guard at a time
    }
    complete = false;
    SetConsoleCtrlHandler(remove_and_end, TRUE);
}

signal_guard::~signal_guard() {
    {
        const held hold;
        forget();
    }
    SetConsoleCtrlHandler(remove_and_end, FALSE);
    in_use = false;
}

void signal_guard::guard(const std::string& path) {
    const std::wstring wide = std::filesystem::path(path).wstring();
    if (wide.size() > MAX_PATH) {
        std::abort();  // the caller checks the length before it makes the file
    }
    wide.copy(guarded_path, wide.size());
    guarded_path[wide.size()] = L'\0';
}

void signal_guard::forget() { guarded_path[0] = L'\0'; }

signal_guard::held::held() { AcquireSRWLockExclusive(&lock); }

signal_guard::held::~held() { ReleaseSRWLockExclusive(&lock); }

void signal_guard::held::drop() { complete = true; }

}  // namespace vorlane::os
