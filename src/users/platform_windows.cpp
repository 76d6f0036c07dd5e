#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "platform.h"
#include "text_codec.h"

namespace users::platform {
namespace {

namespace fs = std::filesystem;

// How often an update is redone when the file keeps changing under it.
constexpr int kAttempts = 8;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Failure FromError(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND: return Failure::Missing;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME: return Failure::FolderMissing;
        case ERROR_CANT_RESOLVE_FILENAME: return Failure::LinkLoop;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return Failure::AccessDenied;
        case ERROR_WRITE_PROTECT: return Failure::ReadOnly;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return Failure::DiskFull;
        case ERROR_FILE_TOO_LARGE: return Failure::SizeLimit;
        default: return Failure::Other;
    }
}

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    [[nodiscard]] HANDLE get() const { return h_; }
    [[nodiscard]] bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    // Closes now, so that a failing close can be seen.
    bool close() {
        const bool closed = !valid() || ::CloseHandle(h_) != 0;
        h_ = INVALID_HANDLE_VALUE;
        return closed;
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

// The system's words for an error, in UTF-8.
std::string SystemMessage(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring words = n != 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
    ::LocalFree(text);
    while (!words.empty() && (words.back() == L'\r' || words.back() == L'\n' || words.back() == L' ' ||
                              words.back() == L'.')) {
        words.pop_back();
    }
    return words.empty() ? "error " + std::to_string(error) : Utf8FromWide(words);
}

UpdateResult Failed(DWORD error, bool whileReading = false) {
    const Failure failure = FromError(error);
    return {failure, whileReading, failure == Failure::Other ? SystemMessage(error) : std::string()};
}

std::function<void()>& BeforeReplaceHook() {
    static std::function<void()> hook;
    return hook;
}

void RunBeforeReplaceHook() {
    if (BeforeReplaceHook()) {
        BeforeReplaceHook()();
    }
}

// The path a link finally names; the path itself when it is no link or
// cannot be resolved.
fs::path ResolveLinks(const fs::path& path) {
    Handle h(::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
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

fs::path FolderOf(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path(L"."); }

// A missing file, or a missing folder around it.
Failure MissingFailure(const fs::path& file) {
    const DWORD attributes = ::GetFileAttributesW(FolderOf(file).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Failure::Missing
                                                                                            : Failure::FolderMissing;
}

HANDLE OpenForReading(const fs::path& file) {
    return ::CreateFileW(file.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
}

// Why a file could not be opened for reading.
Failure OpenFailure(const fs::path& file, DWORD error) {
    // A folder is refused as access denied.
    const DWORD attributes = ::GetFileAttributesW(file.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return Failure::NotAFile;
    }
    return error == ERROR_FILE_NOT_FOUND ? MissingFailure(file) : FromError(error);
}

std::uint64_t Join(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

FileVersion VersionOf(const BY_HANDLE_FILE_INFORMATION& info) {
    // Counted from 1970, so that the nanoseconds of any real date fit.
    constexpr std::uint64_t kTicksBefore1970 = 116444736000000000ull;
    const std::uint64_t ticks = Join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
    return {info.dwVolumeSerialNumber, Join(info.nFileIndexHigh, info.nFileIndexLow),
            Join(info.nFileSizeHigh, info.nFileSizeLow), static_cast<std::int64_t>((ticks - kTicksBefore1970) * 100)};
}

// The information of a regular file on an open handle; false with
// NotAFile for a folder or a device, or with the error that stopped it.
bool RegularFileInfo(HANDLE h, BY_HANDLE_FILE_INFORMATION& info, Failure* failure, DWORD* error) {
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        *failure = Failure::NotAFile;
        return false;
    }
    if (!::GetFileInformationByHandle(h, &info)) {
        *error = ::GetLastError();
        *failure = FromError(*error);
        return false;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        *failure = Failure::NotAFile;
        return false;
    }
    return true;
}

// What the name shows now, without opening the file's contents.
bool InfoAt(const fs::path& file, BY_HANDLE_FILE_INFORMATION& info) {
    Handle h(::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    return h.valid() && ::GetFileInformationByHandle(h.get(), &info);
}

bool StillTheSame(const fs::path& file, const FileVersion& version) {
    BY_HANDLE_FILE_INFORMATION now{};
    return InfoAt(file, now) && VersionOf(now) == version;
}

// Whether the name still shows the file open on `held`, whatever was written to it.
bool StillNames(const fs::path& file, const BY_HANDLE_FILE_INFORMATION& held) {
    BY_HANDLE_FILE_INFORMATION now{};
    return InfoAt(file, now) && now.dwVolumeSerialNumber == held.dwVolumeSerialNumber &&
           now.nFileIndexHigh == held.nFileIndexHigh && now.nFileIndexLow == held.nFileIndexLow;
}

// Reads an open file from where it stands to its end: one read when it
// still has the measured size (the spare byte tells that it did not grow).
bool ReadAll(HANDLE h, std::uint64_t size, std::string& bytes, DWORD* error) {
    const auto expected = static_cast<std::size_t>(size);
    bytes.resize(expected + 1);
    std::size_t filled = 0;
    for (;;) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - filled, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(h, bytes.data() + filled, want, &got, nullptr)) {
            *error = ::GetLastError();
            bytes.clear();
            return false;
        }
        filled += got;
        if (got == 0 || (got < want && filled >= expected)) {
            break;
        }
        if (filled == bytes.size()) {
            bytes.resize(filled + 4096);  // the file grew since it was measured
        }
    }
    bytes.resize(filled);
    return true;
}

bool WriteAll(HANDLE h, std::string_view bytes, DWORD* error) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) {
            *error = written == 0 && ::GetLastError() == ERROR_SUCCESS ? ERROR_WRITE_FAULT : ::GetLastError();
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

bool SetAttributes(HANDLE h, DWORD attributes, DWORD* error) {
    FILE_BASIC_INFO basic{};  // zero times are left as they are
    basic.FileAttributes = attributes;
    if (!::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) {
        *error = ::GetLastError();
        return false;
    }
    return true;
}

// The attributes the new bytes go in with: the file's own, as ReplaceFileW
// is not documented to carry them over, and archive since it changed.
DWORD KeptAttributes(DWORD old) {
    return (old & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED)) |
           FILE_ATTRIBUTE_ARCHIVE;
}

// 16 hex digits of the 64-bit FNV-1a hash of the UTF-8 text.
std::wstring HashText(std::wstring_view text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : Utf8FromWide(text)) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    static constexpr wchar_t kHex[] = L"0123456789abcdef";
    std::wstring digits;
    for (int shift = 60; shift >= 0; shift -= 4) {
        digits += kHex[(hash >> shift) & 0xF];
    }
    return digits;
}

// The hidden helper files of one user file: short enough to stand beside
// any name the folder can hold, and the same for every writer of that file,
// so that whoever holds the file's lock finds what a killed writer left.
// Hashed over the UTF-8 name, so both sides pick the same name for a file.
fs::path HelperName(const fs::path& file, std::wstring_view suffix) {
    return FolderOf(file) / (L".~users-admin-" + HashText(file.filename().native()) + std::wstring(suffix));
}

// Queues this machine's writers of one file. The file's own lock is not
// fair: each replace moves it to a new file, which the writer that just
// finished reaches first, while a mutex passes to its waiters in order.
// Without the mutex (another account's), the file's lock still serialises.
class WriterTurn {
public:
    explicit WriterTurn(const fs::path& file) {
        const fs::path target = ResolveLinks(file);
        std::wstring key = ResolveLinks(FolderOf(target)).native() + L"\\" + target.filename().native();
        ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, key.data(), static_cast<int>(key.size()), key.data(),
                        static_cast<int>(key.size()), nullptr, nullptr, 0);
        const std::wstring name = L"Global\\users-admin-write-" + HashText(key);
        mutex_ = ::CreateMutexW(nullptr, FALSE, name.c_str());
        if (mutex_ != nullptr) {
            // Abandoned by a writer that was killed: the file is whole all the same.
            const DWORD waited = ::WaitForSingleObject(mutex_, INFINITE);
            owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
        }
    }
    WriterTurn(const WriterTurn&) = delete;
    WriterTurn& operator=(const WriterTurn&) = delete;
    ~WriterTurn() {
        if (owned_) {
            ::ReleaseMutex(mutex_);
        }
        if (mutex_ != nullptr) {
            ::CloseHandle(mutex_);
        }
    }

private:
    HANDLE mutex_ = nullptr;
    bool owned_ = false;
};

// Serialises this program's writers of one file, across accounts and
// machines too. It lies far past any profile's end: Windows locks are
// mandatory, and one on real bytes would make other readers fail.
class WriterLock {
public:
    WriterLock() = default;
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    ~WriterLock() { Release(); }

    // Waits until this program's other writers have let go.
    bool Take(HANDLE h, DWORD* error) {
        OVERLAPPED where = Where();
        if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &where)) {
            *error = ::GetLastError();
            return false;
        }
        h_ = h;
        return true;
    }
    void Release() {
        if (h_ != nullptr) {
            OVERLAPPED where = Where();
            ::UnlockFileEx(h_, 0, 1, 0, &where);
            h_ = nullptr;
        }
    }

private:
    static OVERLAPPED Where() {
        constexpr std::uint64_t kOffset = 1ull << 62;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(kOffset);
        where.OffsetHigh = static_cast<DWORD>(kOffset >> 32);
        return where;
    }

    HANDLE h_ = nullptr;
};

// Writes a new file with `bytes`, hidden while it is written, and flushes
// it; nothing is left on failure.
bool WriteNewFile(const fs::path& path, std::string_view bytes, DWORD attributes, DWORD* error) {
    ::DeleteFileW(path.c_str());  // left by a writer that was killed
    Handle out(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (!out.valid()) {
        *error = ::GetLastError();
        return false;
    }
    bool done = WriteAll(out.get(), bytes, error) && SetAttributes(out.get(), attributes, error);
    if (done && !::FlushFileBuffers(out.get())) {
        *error = ::GetLastError();
        done = false;
    }
    if (!out.close() && done) {
        *error = ::GetLastError();
        done = false;
    }
    if (!done) {
        ::DeleteFileW(path.c_str());
    }
    return done;
}

struct Step {
    bool again = false;  // the file changed: redo the update
    UpdateResult result;
};

constexpr Step Again() { return {true, {}}; }
Step Done() { return {}; }
Step Stop(UpdateResult result) { return {false, std::move(result)}; }
Step StopError(DWORD error) { return Stop(Failed(error)); }

// Puts `bytes` in the place of the locked, regular file `target`.
// ReplaceFileW keeps the ACL, owner, streams and creation time, so Windows
// needs no in-place write. Windows has no folder flush; NTFS logs renames.
Step Replace(const fs::path& target, const BY_HANDLE_FILE_INFORMATION& info, const ReadResult& current,
             std::string_view bytes, WriterLock& lock, Handle& held) {
    DWORD error = 0;
    const fs::path temp = HelperName(target, L".tmp");
    if (!WriteNewFile(temp, bytes, KeptAttributes(info.dwFileAttributes), &error)) {
        return StopError(error);
    }
    RunBeforeReplaceHook();
    if (!StillTheSame(target, current.version)) {
        ::DeleteFileW(temp.c_str());
        return Again();
    }
    if (::ReplaceFileW(target.c_str(), temp.c_str(), nullptr, 0, nullptr, nullptr)) {
        return Done();
    }
    error = ::GetLastError();
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
        // The file is gone and its new bytes are only in the helper, which
        // is therefore kept if even this move fails.
        lock.Release();
        held.close();
        if (::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
            return Done();
        }
        return Stop({Failure::Other, false,
                     SystemMessage(::GetLastError()) + "; its new content is in " + DisplayName(temp.filename())});
    }
    ::DeleteFileW(temp.c_str());
    if (error == ERROR_FILE_NOT_FOUND) {
        return Again();  // removed since the check
    }
    return StopError(error);
}

// A file that does not exist yet: made only if nobody makes it first. Its
// makers meet at the locked helper, which is moved into place still open,
// so that a waiting maker finds it gone and starts again.
Step MakeFile(const fs::path& target, const Editor& editor, std::string& next) {
    const fs::path temp = HelperName(target, L".new");
    Handle out(::CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (!out.valid()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED && ::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
            return Again();  // another maker won and is removing its helper
        }
        return Stop(Failed(error, true));
    }
    DWORD error = 0;
    WriterLock lock;
    if (!lock.Take(out.get(), &error)) {
        return StopError(error);
    }
    BY_HANDLE_FILE_INFORMATION mine{};
    if (!::GetFileInformationByHandle(out.get(), &mine)) {
        return StopError(::GetLastError());
    }
    if (!StillNames(temp, mine)) {
        return Again();
    }
    if (::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
        ::DeleteFileW(temp.c_str());  // the lock makes it ours to remove
        return Again();
    }
    next.clear();
    if (!editor(ReadResult{Failure::Missing, {}, {}, 0}, next)) {
        ::DeleteFileW(temp.c_str());
        return Done();
    }
    const LARGE_INTEGER start{};
    bool done = ::SetFilePointerEx(out.get(), start, nullptr, FILE_BEGIN) && ::SetEndOfFile(out.get());
    if (!done) {
        error = ::GetLastError();
    }
    done = done && WriteAll(out.get(), next, &error) && SetAttributes(out.get(), FILE_ATTRIBUTE_ARCHIVE, &error);
    if (done && !::FlushFileBuffers(out.get())) {
        error = ::GetLastError();
        done = false;
    }
    if (!done) {
        ::DeleteFileW(temp.c_str());
        return StopError(error);
    }
    RunBeforeReplaceHook();
    // Without MOVEFILE_REPLACE_EXISTING: a file made meanwhile by anyone wins.
    if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        error = ::GetLastError();
        ::DeleteFileW(temp.c_str());
        return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Again() : StopError(error);
    }
    return Done();
}

// One try at an update; Again when the file changed under it.
Step TryUpdate(const fs::path& file, const Editor& editor, UpdateSpares& spares) {
    const fs::path target = ResolveLinks(file);
    Handle held(OpenForReading(target));
    if (!held.valid()) {
        const DWORD error = ::GetLastError();
        const Failure failure = OpenFailure(target, error);
        if (failure == Failure::Missing) {
            const DWORD attributes = ::GetFileAttributesW(target.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) {
                return MakeFile(target, editor, spares.next);
            }
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                return Again();  // made since it was opened
            }
            // A link whose target is gone is not followed to make one.
        }
        return Stop({failure, true, failure == Failure::Other ? SystemMessage(error) : std::string()});
    }
    BY_HANDLE_FILE_INFORMATION info{};
    Failure failure = Failure::Other;
    DWORD error = 0;
    if (!RegularFileInfo(held.get(), info, &failure, &error)) {
        return Stop({failure, true, failure == Failure::Other ? SystemMessage(error) : std::string()});
    }
    WriterLock lock;
    if (!lock.Take(held.get(), &error)) {
        return StopError(error);
    }
    // The lock is on what was opened: it must still be what the name shows.
    if (!::GetFileInformationByHandle(held.get(), &info) || !StillTheSame(target, VersionOf(info))) {
        return Again();
    }
    ReadResult current;
    current.version = VersionOf(info);
    current.size = current.version.size;
    if (!ReadAll(held.get(), current.version.size, current.bytes, &error)) {
        return Stop(Failed(error, true));
    }
    if (current.bytes.size() != current.version.size) {
        return Again();
    }
    spares.next.clear();
    if (!editor(current, spares.next)) {
        return Done();
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
        return Stop({Failure::ReadOnly, false, {}});
    }
    return Replace(target, info, current, spares.next, lock, held);
}

}  // namespace

ReadResult ReadWholeFile(const fs::path& file, std::string reuse) {
    ReadResult result;
    result.bytes = std::move(reuse);
    result.bytes.clear();
    Handle h(OpenForReading(file));
    if (!h.valid()) {
        result.failure = OpenFailure(file, ::GetLastError());
        return result;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD error = 0;
    if (!RegularFileInfo(h.get(), info, &result.failure, &error)) {
        return result;
    }
    const FileVersion version = VersionOf(info);
    if (!ReadAll(h.get(), version.size, result.bytes, &error)) {
        result.failure = FromError(error);
        return result;
    }
    result.version = version;
    return result;
}

UpdateResult UpdateFile(const fs::path& file, const Editor& editor, UpdateSpares* spares) {
    UpdateSpares own;
    UpdateSpares& use = spares != nullptr ? *spares : own;
    const WriterTurn turn(file);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Step step = TryUpdate(file, editor, use);
        if (!step.again) {
            return std::move(step.result);
        }
    }
    return {Failure::KeptChanging, false, {}};
}

void SetBeforeReplaceHook(std::function<void()> hook) { BeforeReplaceHook() = std::move(hook); }

// Nothing to set: Windows has no signal for a write past a size limit, and
// such a write simply fails.
void PrepareProcess() {}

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
        item.name.assign(data.cFileName);
        item.regularFile = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        item.hidden = (data.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
        items.push_back(std::move(item));
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return items;
}

std::string DisplayName(const fs::path::string_type& name) { return Utf8FromWide(name); }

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

class HandleInstanceLock final : public InstanceLock {
public:
    explicit HandleInstanceLock(HANDLE h) : h_(h) {}
    ~HandleInstanceLock() override { ::CloseHandle(h_); }

private:
    HANDLE h_;
};

std::string Reason(const std::string& what, DWORD error) { return what + ": " + SystemMessage(error); }

// The account's SID: unlike its name, never shared with another account
// and unchanged by a rename.
bool UserKey(std::wstring* key, std::string* why) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        *why = Reason("the account of this program could not be told", ::GetLastError());
        return false;
    }
    const Handle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        *why = Reason("the account of this program could not be told", ::GetLastError());
        return false;
    }
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        *why = Reason("the account of this program could not be told", ::GetLastError());
        return false;
    }
    *key = text;
    ::LocalFree(text);
    return true;
}

}  // namespace

LockResult AcquireInstanceLock(std::string_view name, const std::optional<fs::path>& folder) {
    std::wstring key;
    std::string why;
    if (!UserKey(&key, &why)) {
        return {LockOutcome::Unavailable, nullptr, why};
    }
    if (folder) {
        // Share mode 0 is the lock: no second open succeeds until the
        // handle closes, however the process ends.
        const fs::path file = *folder / (WideFromUtf8(name) + L"-" + key + L".lock");
        HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_SHARING_VIOLATION) {
                return {LockOutcome::HeldElsewhere, nullptr, {}};
            }
            return {LockOutcome::Unavailable, nullptr,
                    Reason("the lock file " + DisplayName(file) + " could not be opened", error)};
        }
        return {LockOutcome::Acquired, std::make_unique<HandleInstanceLock>(h), {}};
    }
    // Global, so that the same account meets itself across sessions.
    const std::wstring mutexName = L"Global\\" + WideFromUtf8(name) + L"-" + key;
    HANDLE h = ::CreateMutexW(nullptr, FALSE, mutexName.c_str());
    if (h == nullptr) {
        return {LockOutcome::Unavailable, nullptr,
                Reason("the lock " + Utf8FromWide(mutexName) + " could not be made", ::GetLastError())};
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(h);
        return {LockOutcome::HeldElsewhere, nullptr, {}};
    }
    return {LockOutcome::Acquired, std::make_unique<HandleInstanceLock>(h), {}};
}

}  // namespace users::platform
