// output_file's system calls on Windows.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <vector>

#include "hidden_name.h"
#include "output_file_os.h"

namespace vorlane::os {
namespace {

std::error_code error_of(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

std::error_code last_error() { return error_of(GetLastError()); }

HANDLE to_handle(handle file) { return reinterpret_cast<HANDLE>(file); }

// Marks the file to be deleted when its last handle closes, or clears the
// mark: while marked, however the process ends (TerminateProcess, a crash),
// the system removes the file.
bool mark_for_deletion(HANDLE file, bool marked) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = marked ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Renames the open file onto target, replacing what is there.
bool rename_onto(HANDLE file, const std::wstring& target) {
    // The structure ends in the name, whose first character it holds.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    info->FileName[target.size()] = L'\0';
    return SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

// Sets facts.type for target: nothing there, or a regular file; anything
// else is "No such file or directory", as it changed meanwhile.
std::error_code kind_of(const std::filesystem::path& target, output_facts& facts) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(target, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
        facts.type = output_facts::kind::none;
        return {};
    }
    if (ec) {
        return ec;
    }
    if (status.type() != std::filesystem::file_type::regular) {
        return std::make_error_code(std::errc::no_such_file_or_directory);
    }
    facts.type = output_facts::kind::regular;
    return {};
}

}  // namespace

std::error_code examine_target(const std::filesystem::path& target, output_facts& facts,
                               file_identity& /*identity*/) {
    if (const std::error_code ec = kind_of(target, facts); ec || facts.type == output_facts::kind::none) {
        return ec;
    }
    const std::wstring wide = target.wstring();
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return last_error();
    }
    // Opening a read-only file for writing is refused.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        facts.not_writable = error_of(ERROR_ACCESS_DENIED);
    }
    // The rename onto the file needs to delete it: a handle that does not
    // share its deletion, or an access list that denies it, refuses that.
    HANDLE h = CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        facts.rename_refused = true;
        h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (h != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileInformationByHandle(h, &info)) {
            facts.links = info.nNumberOfLinks;
        }
        CloseHandle(h);
    }
    return {};
}

std::uint64_t longest_file() { return UINT64_MAX; }  // Windows has no file-size limit

std::error_code give_identity(handle /*file*/, const std::filesystem::path& /*earlier*/,
                              const file_identity& /*identity*/) {
    // The new file gets the access list its directory gives every new file.
    return {};
}

void drop_privileges(handle /*file*/) {
    // Windows files have no set-ID bits or capabilities.
}

std::error_code reserve(handle file, std::uint64_t length, bool /*in_place*/, bool& reserved) {
    reserved = false;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(to_handle(file), &size)) {
        return {};
    }
    // An allocation below the size would cut the file; the file's own
    // blocks are allotted already.
    if (static_cast<std::uint64_t>(size.QuadPart) >= length) {
        reserved = true;
        return {};
    }
    FILE_ALLOCATION_INFO info{};
    info.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    if (SetFileInformationByHandle(to_handle(file), FileAllocationInfo, &info, sizeof info)) {
        reserved = true;
        return {};
    }
    const DWORD code = GetLastError();
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) {
        return error_of(code);
    }
    return {};  // the file system cannot reserve
}

std::error_code check_room(handle /*file*/, std::uint64_t /*length*/, bool /*reserved*/, bool /*in_place*/) {
    // Where the file system cannot reserve, the writes tell.
    return {};
}

std::error_code cut(handle file, std::uint64_t length) {
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFilePointerEx(to_handle(file), end, nullptr, FILE_BEGIN) || !SetEndOfFile(to_handle(file))) {
        return last_error();
    }
    return {};
}

std::error_code make_private(const std::filesystem::path& target, private_file& file) {
    // A Windows file always has a name: the mark for deletion takes the
    // place of having none. Its permission bits are the directory's for
    // every new file; read-only, the one bit a file has, a file being
    // replaced cannot have (it is refused).
    DWORD error = ERROR_SUCCESS;
    // No lock: the system removes the file with its handle, and no run
    // looks for another's.
    const name_attempt outcome =
        on_fresh_name(target, hidden_kind::unlocked, [&](const std::filesystem::path& candidate) {
            const std::wstring wide = candidate.wstring();
            if (wide.size() > MAX_PATH) {
                error = ERROR_FILENAME_EXCED_RANGE;
                return name_attempt::failed;
            }
            // DELETE: to be marked for deletion and renamed through this handle.
            const HANDLE h =
                CreateFileW(wide.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                error = GetLastError();
                return error == ERROR_FILE_EXISTS ? name_attempt::taken : name_attempt::failed;
            }
            file.file = reinterpret_cast<handle>(h);
            file.path = candidate.string();
            file.marked = mark_for_deletion(h, true);
            return name_attempt::made;
        });
    if (outcome == name_attempt::made) {
        return {};
    }
    if (error == ERROR_FILENAME_EXCED_RANGE) {
        return std::make_error_code(std::errc::filename_too_long);
    }
    return outcome == name_attempt::taken ? std::make_error_code(std::errc::file_exists) : error_of(error);
}

void sweep_left_files(const std::filesystem::path& /*target*/, const private_file& /*file*/) {
    // A private file goes with its handle, however the run ends: none is left.
}

std::error_code open_in_place(const std::string& name, handle& file) {
    const HANDLE h = CreateFileW(std::filesystem::path(name).wstring().c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    file = reinterpret_cast<handle>(h);
    return {};
}

std::error_code write_in_place(handle file, const unsigned char* bytes, std::size_t count) {
    return write_all(file, bytes, count);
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

std::error_code flush(handle file) {
    if (!FlushFileBuffers(to_handle(file))) {
        const DWORD error = GetLastError();
        // A console, a pipe or the null device: nothing to bring to a disk.
        // A file on a disk that cannot be flushed is a failure, whatever the
        // error.
        if (GetFileType(to_handle(file)) != FILE_TYPE_DISK &&
            (error == ERROR_INVALID_HANDLE || error == ERROR_INVALID_FUNCTION)) {
            return {};
        }
        return error_of(error);
    }
    return {};
}

// Windows starts no write-back of a range on demand: flush() brings the
// bytes to the disk.
std::error_code start_write_back(handle /*file*/, std::uint64_t /*offset*/, std::uint64_t /*count*/,
                                 bool& supported) {
    supported = false;
    return {};
}

std::error_code wait_write_back(handle /*file*/, std::uint64_t /*offset*/, std::uint64_t /*count*/,
                                bool& supported) {
    supported = false;
    return {};
}

std::error_code publish(private_file& file, const std::string& target) {
    const HANDLE h = to_handle(file.file);
    // The bytes reach the disk before the name leads to them. NTFS journals
    // the rename itself; no directory is flushed on Windows.
    if (const std::error_code ec = flush(file.file)) {
        discard(file);
        return ec;
    }
    if (file.marked && !mark_for_deletion(h, false)) {
        const std::error_code ec = last_error();
        discard(file);
        return ec;
    }
    file.marked = false;
    if (!rename_onto(h, std::filesystem::path(target).wstring())) {
        const std::error_code ec = last_error();
        discard(file);
        return ec;
    }
    file.path.clear();
    file.file = no_handle;
    file.published = true;
    CloseHandle(h);  // the plate is in place: nothing is left to fail
    return {};
}

void discard(private_file& file) {
    if (file.file != no_handle) {
        const HANDLE h = to_handle(file.file);
        if (!file.marked) {
            file.marked = mark_for_deletion(h, true);
        }
        CloseHandle(h);
        file.file = no_handle;
    }
    if (!file.path.empty() && !file.marked) {
        DeleteFileW(std::filesystem::path(file.path).wstring().c_str());
    }
    file.path.clear();
    file.marked = false;
}

}  // namespace vorlane::os
