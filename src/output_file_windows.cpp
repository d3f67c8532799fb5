// output_file's system calls on Windows.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

#include "output_file_os.h"

namespace vorlane::os {
namespace {

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

HANDLE to_handle(handle file) { return reinterpret_cast<HANDLE>(file); }

// The temporary file that Ctrl-C, Ctrl-Break or closing the console removes
// before the process ends. The handler runs on a thread of its own.
wchar_t guarded_path[MAX_PATH + 1];
volatile LONG guarding = 0;

BOOL WINAPI remove_and_end(DWORD /*event*/) {
    if (InterlockedCompareExchange(&guarding, 0, 0) != 0) {
        // The file is open with FILE_SHARE_DELETE: it goes when the process
        // closes its handle on the way out.
        DeleteFileW(guarded_path);
    }
    return FALSE;  // on to the default handler, which ends the process
}

}  // namespace

std::error_code create_temporary(const std::filesystem::path& target,
                                 const std::optional<std::filesystem::perms>& /*keep*/, handle& file,
                                 std::string& path) {
    // Windows files have no permission bits to keep beyond read-only, which
    // a file being replaced cannot have.
    const std::filesystem::path dir = target.parent_path();
    constexpr int attempts = 100;
    for (int i = 0; i < attempts; ++i) {
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on
        // "." + a temporary string.
        std::string name = ".";
        name += target.filename().string();
        name += ".vorlane-";
        name += random_suffix();
        const std::filesystem::path candidate = (dir.empty() ? std::filesystem::path(".") : dir) / name;
        const std::wstring wide = candidate.wstring();
        if (wide.size() > MAX_PATH) {
            return std::make_error_code(std::errc::filename_too_long);
        }
        const HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) {
                continue;
            }
            return last_error();
        }
        std::copy(wide.begin(), wide.end(), guarded_path);
        guarded_path[wide.size()] = L'\0';
        InterlockedExchange(&guarding, 1);
        SetConsoleCtrlHandler(remove_and_end, TRUE);
        file = reinterpret_cast<handle>(h);
        path = candidate.string();
        return {};
    }
    return std::make_error_code(std::errc::file_exists);
}

std::error_code open_in_place(const std::string& name, handle& file) {
    const HANDLE h = CreateFileW(std::filesystem::path(name).wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    file = reinterpret_cast<handle>(h);
    return {};
}

std::error_code write_all(handle file, const unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count, DWORD{1} << 30));
        DWORD written = 0;
        if (!WriteFile(to_handle(file), bytes, chunk, &written, nullptr)) {
            return last_error();
        }
        bytes += written;
        count -= written;
    }
    return {};
}

std::error_code close(handle file) {
    if (!CloseHandle(to_handle(file))) {
        return last_error();
    }
    return {};
}

std::error_code replace(const std::string& path, const std::string& target) {
    if (!MoveFileExW(std::filesystem::path(path).wstring().c_str(), std::filesystem::path(target).wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
        return last_error();
    }
    InterlockedExchange(&guarding, 0);
    SetConsoleCtrlHandler(remove_and_end, FALSE);
    return {};
}

void discard(const std::string& path) {
    DeleteFileW(std::filesystem::path(path).wstring().c_str());
    InterlockedExchange(&guarding, 0);
    SetConsoleCtrlHandler(remove_and_end, FALSE);
}

}  // namespace vorlane::os
