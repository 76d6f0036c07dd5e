#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "platform.h"
#include "text_codec.h"

namespace users::platform {
namespace {

namespace fs = std::filesystem;

Failure FromError(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND: return Failure::Missing;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME: return Failure::FolderMissing;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return Failure::AccessDenied;
        case ERROR_WRITE_PROTECT: return Failure::ReadOnly;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return Failure::DiskFull;
        default: return Failure::Other;
    }
}

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) {
            ::CloseHandle(h_);
        }
    }
    [[nodiscard]] HANDLE get() const { return h_; }
    [[nodiscard]] bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    void close() {
        if (valid()) {
            ::CloseHandle(h_);
        }
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_;
};

std::string Utf8FromWide(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                          nullptr);
    return out;
}

std::wstring WideFromUtf8(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// The path a link finally names; the path itself when it is no link or
// cannot be resolved.
fs::path ResolveLinks(const fs::path& path) {
    Handle h(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) {
        return path;
    }
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buffer, static_cast<DWORD>(std::size(buffer)),
                                                FILE_NAME_NORMALIZED);
    if (n == 0 || n >= std::size(buffer)) {
        return path;
    }
    return fs::path(std::wstring(buffer, n));
}

}  // namespace

ReadResult ReadWholeFile(const fs::path& file) {
    ReadResult result;
    Handle h(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        const DWORD error = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(file.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            result.failure = Failure::NotAFile;
        } else {
            result.failure = (error == ERROR_PATH_NOT_FOUND) ? Failure::Missing : FromError(error);
        }
        return result;
    }
    char buffer[16384];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(h.get(), buffer, sizeof buffer, &got, nullptr)) {
            result.failure = FromError(::GetLastError());
            result.bytes.clear();
            return result;
        }
        if (got == 0) {
            break;
        }
        result.bytes.append(buffer, got);
    }
    return result;
}

Failure ReplaceFileContents(const fs::path& file, std::string_view bytes) {
    const fs::path target = ResolveLinks(file);
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return Failure::NotAFile;
    }
    if (exists && (attributes & FILE_ATTRIBUTE_READONLY)) {
        return Failure::ReadOnly;
    }
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(L".");
    const fs::path temp =
        folder / (L"." + target.filename().wstring() + L"." + std::to_wstring(::GetCurrentProcessId()) + L".tmp");
    const DWORD keep = exists ? (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                               FILE_ATTRIBUTE_ARCHIVE))
                              : FILE_ATTRIBUTE_NORMAL;
    Handle h(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           keep == 0 ? FILE_ATTRIBUTE_NORMAL : keep, nullptr));
    if (!h.valid()) {
        return FromError(::GetLastError());
    }
    DWORD error = ERROR_SUCCESS;
    while (!bytes.empty() && error == ERROR_SUCCESS) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        if (!::WriteFile(h.get(), bytes.data(), chunk, &written, nullptr)) {
            error = ::GetLastError();
        }
        bytes.remove_prefix(written);
    }
    if (error == ERROR_SUCCESS && !::FlushFileBuffers(h.get())) {
        error = ::GetLastError();
    }
    h.close();
    if (error == ERROR_SUCCESS &&
        !::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = ::GetLastError();
    }
    if (error != ERROR_SUCCESS) {
        ::DeleteFileW(temp.c_str());
        return error == ERROR_FILE_NOT_FOUND ? Failure::FolderMissing : FromError(error);
    }
    return Failure::None;
}

std::uint32_t FileAttributes(const fs::path& path) {
    if (path.empty()) {
        return 0;
    }
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes == INVALID_FILE_ATTRIBUTES ? 0 : static_cast<std::uint32_t>(attributes);
}

std::vector<FolderItem> ListFolder(const fs::path& folder, std::string_view suffix) {
    std::vector<FolderItem> items;
    const std::wstring pattern = (folder / (L"*" + WideFromUtf8(suffix))).wstring();
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return items;
    }
    do {
        FolderItem item;
        item.name = fs::path(data.cFileName);
        item.regularFile = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        item.hidden = (data.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
        items.push_back(std::move(item));
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return items;
}

std::string DisplayName(const fs::path& name) { return Utf8FromWide(name.native()); }

fs::path ExecutableFolder() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return {};
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
}

namespace {

class MutexInstanceLock final : public InstanceLock {
public:
    explicit MutexInstanceLock(HANDLE h) : h_(h) {}
    ~MutexInstanceLock() override { ::CloseHandle(h_); }

private:
    HANDLE h_;
};

}  // namespace

LockResult AcquireInstanceLock(std::string_view name) {
    wchar_t user[256];
    DWORD size = static_cast<DWORD>(std::size(user));
    std::wstring account = ::GetUserNameW(user, &size) ? std::wstring(user) : std::wstring(L"user");
    const std::wstring mutexName = L"Global\\" + WideFromUtf8(name) + L"-" + account;
    HANDLE h = ::CreateMutexW(nullptr, FALSE, mutexName.c_str());
    if (h == nullptr) {
        // A lock that cannot be made must not keep the administrator out.
        return {LockOutcome::Acquired, nullptr};
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(h);
        return {LockOutcome::HeldElsewhere, nullptr};
    }
    return {LockOutcome::Acquired, std::make_unique<MutexInstanceLock>(h)};
}

}  // namespace users::platform
