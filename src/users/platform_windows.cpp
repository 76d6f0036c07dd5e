#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <string>

#include "platform.h"
#include "replace_hook.h"
#include "text_codec.h"

namespace users::platform {
namespace {

namespace fs = std::filesystem;

// How often an update is redone when the file keeps changing under it.
constexpr int kAttempts = 8;

// How long a file that another program holds open is waited for: the
// server's own reads and writes take far less.
constexpr ULONGLONG kShareWaitMs = 1000;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Failure FromError(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND: return Failure::Missing;
        case ERROR_PATH_NOT_FOUND: return Failure::FolderMissing;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE: return Failure::BadName;
        case ERROR_CANT_RESOLVE_FILENAME: return Failure::LinkLoop;
        case ERROR_ACCESS_DENIED: return Failure::AccessDenied;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_UNABLE_TO_REMOVE_REPLACED: return Failure::InUse;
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

// The system's words for an error, in UTF-8, as it words them.
std::string SystemMessage(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring words = n != 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
    ::LocalFree(text);
    while (!words.empty() && (words.back() == L'\r' || words.back() == L'\n' || words.back() == L' ')) {
        words.pop_back();
    }
    return words.empty() ? "error " + std::to_string(error) : Utf8FromWide(words);
}

UpdateResult Failed(DWORD error, bool whileReading = false) {
    return {FromError(error), whileReading, SystemMessage(error)};
}

bool IsSharingError(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

// Repeats `attempt` while another program's open of the file refuses it,
// for about a second; the last error stays that of the last attempt.
template <typename Attempt>
bool WhileShared(const Attempt& attempt) {
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        if (attempt()) {
            return true;
        }
        const DWORD error = ::GetLastError();
        if (!IsSharingError(error) || ::GetTickCount64() - start >= kShareWaitMs) {
            ::SetLastError(error);
            return false;
        }
        ::Sleep(10);
    }
}

// The form of a path that the system takes past MAX_PATH: absolute, behind
// \\?\ (which also turns off the stripping of trailing dots and blanks).
std::wstring Win32Path(const fs::path& path) {
    const std::wstring& text = path.native();
    if (text.size() < MAX_PATH - 12 || text.rfind(L"\\\\?\\", 0) == 0) {
        return text;
    }
    std::wstring full(::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr), L'\0');
    const DWORD n = ::GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0 || n >= full.size()) {
        return text;
    }
    full.resize(n);
    std::replace(full.begin(), full.end(), L'/', L'\\');
    return full.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
}

// Win32 drops a name's trailing dots and blanks and takes device names for
// devices, so such a name would reach another file than the one meant.
bool WindowsCanHold(std::wstring_view name) {
    if (name.empty() || name.back() == L'.' || name.back() == L' ') {
        return false;
    }
    for (const wchar_t c : name) {
        if (c < 32 || std::wcschr(L"<>:\"/\\|?*", c) != nullptr) {
            return false;
        }
    }
    std::wstring stem(name.substr(0, name.find(L'.')));
    while (!stem.empty() && stem.back() == L' ') {
        stem.pop_back();
    }
    for (wchar_t& c : stem) {
        c = (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
    }
    for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
        if (stem == device) {
            return false;
        }
    }
    const bool numbered = stem.size() == 4 && (stem.rfind(L"COM", 0) == 0 || stem.rfind(L"LPT", 0) == 0);
    return !(numbered && stem[3] >= L'1' && stem[3] <= L'9');
}

// The path a link finally names; the path itself when it is no link or
// cannot be resolved.
fs::path ResolveLinks(const fs::path& path) {
    Handle h(::CreateFileW(Win32Path(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr));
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
    const DWORD attributes = ::GetFileAttributesW(Win32Path(FolderOf(file)).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Failure::Missing
                                                                                            : Failure::FolderMissing;
}

// Opens an existing file, waiting a little for a program that holds it
// open and shares it too little.
HANDLE OpenShared(const fs::path& file, DWORD access) {
    HANDLE h = INVALID_HANDLE_VALUE;
    WhileShared([&] {
        h = ::CreateFileW(Win32Path(file).c_str(), access, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
        return h != INVALID_HANDLE_VALUE;
    });
    return h;
}

HANDLE OpenForReading(const fs::path& file) { return OpenShared(file, GENERIC_READ); }

struct OpenRefusal {
    Failure failure;
    std::string words;  // the system's
};

// Why a file could not be opened for reading.
OpenRefusal OpenFailure(const fs::path& file, DWORD error) {
    // A folder is refused as access denied.
    const DWORD attributes = ::GetFileAttributesW(Win32Path(file).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return {Failure::NotAFile, {}};
    }
    return {error == ERROR_FILE_NOT_FOUND ? MissingFailure(file) : FromError(error), SystemMessage(error)};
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
    Handle h(::CreateFileW(Win32Path(file).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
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
    ::DeleteFileW(Win32Path(path).c_str());  // left by a writer that was killed
    Handle out(::CreateFileW(Win32Path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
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
        ::DeleteFileW(Win32Path(path).c_str());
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

// Overwrites the file itself, for when a new file could not take its place:
// its old bytes wait in a flushed hidden backup until the new ones are flushed.
Step WriteInPlace(const fs::path& target, const ReadResult& current, std::string_view bytes) {
    Handle out(OpenShared(target, GENERIC_WRITE));
    if (!out.valid()) {
        return StopError(::GetLastError());
    }
    const fs::path backup = HelperName(target, L".bak");
    const ReadResult left = ReadWholeFile(backup);
    if (left.failure == Failure::None) {
        if (left.bytes != current.bytes) {
            // The file may be half-written: only its administrator can tell.
            return Stop({Failure::BackupLeft, false, DisplayName(backup.filename())});
        }
        ::DeleteFileW(Win32Path(backup).c_str());
    } else if (left.failure != Failure::Missing) {
        return Stop({left.failure, false, left.detail});
    }
    DWORD error = 0;
    if (!WriteNewFile(backup, current.bytes, FILE_ATTRIBUTE_HIDDEN, &error)) {
        return StopError(error);
    }
    RunBeforeReplaceHook();
    if (!StillTheSame(target, current.version)) {
        ::DeleteFileW(Win32Path(backup).c_str());
        return Again();
    }
    const auto overwrite = [&](std::string_view with, DWORD* why) {
        const LARGE_INTEGER start{};
        if (!::SetFilePointerEx(out.get(), start, nullptr, FILE_BEGIN)) {
            *why = ::GetLastError();
            return false;
        }
        if (!WriteAll(out.get(), with, why)) {
            return false;
        }
        if (!::SetEndOfFile(out.get()) || !::FlushFileBuffers(out.get())) {
            *why = ::GetLastError();
            return false;
        }
        return true;
    };
    if (!overwrite(bytes, &error)) {
        DWORD ignored = 0;
        // Put the old bytes back; the backup stays if even that fails.
        if (overwrite(current.bytes, &ignored)) {
            ::DeleteFileW(Win32Path(backup).c_str());
        }
        return StopError(error);
    }
    ::DeleteFileW(Win32Path(backup).c_str());
    return Done();
}

// Whether the file may be replaced now; a program that holds it open
// without FILE_SHARE_DELETE is waited for a little. Asked first, as Wine's
// ReplaceFileW leaves a temporary file behind at each refused try.
bool MayReplace(const fs::path& target) {
    Handle probe(OpenShared(target, DELETE));
    return probe.valid() || !IsSharingError(::GetLastError());
}

// Puts `bytes` in the place of the locked, regular file `target`.
// ReplaceFileW keeps the ACL, owner, streams and creation time. Windows has
// no folder flush; NTFS logs renames.
Step Replace(const fs::path& target, const BY_HANDLE_FILE_INFORMATION& info, const ReadResult& current,
             std::string_view bytes, WriterLock& lock, Handle& held) {
    if (info.nNumberOfLinks > 1) {
        return WriteInPlace(target, current, bytes);  // a new file would split the links
    }
    if (!MayReplace(target)) {
        // The server holds the file open without letting it be replaced,
        // as its profile functions may: write where it lets us.
        return WriteInPlace(target, current, bytes);
    }
    DWORD error = 0;
    const fs::path temp = HelperName(target, L".tmp");
    if (!WriteNewFile(temp, bytes, KeptAttributes(info.dwFileAttributes), &error)) {
        return StopError(error);
    }
    RunBeforeReplaceHook();
    if (!StillTheSame(target, current.version)) {
        ::DeleteFileW(Win32Path(temp).c_str());
        return Again();
    }
    if (WhileShared([&] {
            return ::ReplaceFileW(Win32Path(target).c_str(), Win32Path(temp).c_str(), nullptr, 0, nullptr, nullptr) !=
                   0;
        })) {
        return Done();
    }
    error = ::GetLastError();
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
        // The file is gone and its new bytes are only in the helper, which
        // is therefore kept if even this move fails.
        lock.Release();
        held.close();
        if (::MoveFileExW(Win32Path(temp).c_str(), Win32Path(target).c_str(), MOVEFILE_WRITE_THROUGH)) {
            return Done();
        }
        return Stop({Failure::Other, false,
                     SystemMessage(::GetLastError()) + "; its new content is in " + DisplayName(temp.filename())});
    }
    ::DeleteFileW(Win32Path(temp).c_str());
    if (error == ERROR_FILE_NOT_FOUND) {
        return Again();  // removed since the check
    }
    if (IsSharingError(error) || error == ERROR_UNABLE_TO_REMOVE_REPLACED) {
        return WriteInPlace(target, current, bytes);  // opened by the server since it was asked
    }
    return StopError(error);
}

// A file that does not exist yet: made only if nobody makes it first. Its
// makers meet at the locked helper, which is moved into place still open,
// so that a waiting maker finds it gone and starts again.
Step MakeFile(const fs::path& target, const Editor& editor, std::string& next, UpdateMode mode) {
    const fs::path temp = HelperName(target, L".new");
    Handle out(::CreateFileW(Win32Path(temp).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (!out.valid()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED && ::GetFileAttributesW(Win32Path(target).c_str()) != INVALID_FILE_ATTRIBUTES) {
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
    if (::GetFileAttributesW(Win32Path(target).c_str()) != INVALID_FILE_ATTRIBUTES) {
        ::DeleteFileW(Win32Path(temp).c_str());  // the lock makes it ours to remove
        return Again();
    }
    next.clear();
    if (!editor(ReadResult{Failure::Missing, {}, {}, 0}, next) || mode == UpdateMode::CheckOnly) {
        ::DeleteFileW(Win32Path(temp).c_str());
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
        ::DeleteFileW(Win32Path(temp).c_str());
        return StopError(error);
    }
    RunBeforeReplaceHook();
    // Without MOVEFILE_REPLACE_EXISTING: a file made meanwhile by anyone wins.
    if (!::MoveFileExW(Win32Path(temp).c_str(), Win32Path(target).c_str(), MOVEFILE_WRITE_THROUGH)) {
        error = ::GetLastError();
        ::DeleteFileW(Win32Path(temp).c_str());
        return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Again() : StopError(error);
    }
    return Done();
}

// One try at an update; Again when the file changed under it.
Step TryUpdate(const fs::path& file, const Editor& editor, UpdateSpares& spares, UpdateMode mode) {
    if (!WindowsCanHold(file.filename().native())) {
        return Stop({Failure::BadName, true, {}});
    }
    const fs::path target = ResolveLinks(file);
    Handle held(OpenForReading(target));
    if (!held.valid()) {
        const DWORD error = ::GetLastError();
        OpenRefusal why = OpenFailure(target, error);
        if (why.failure == Failure::Missing) {
            const DWORD attributes = ::GetFileAttributesW(Win32Path(target).c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) {
                return MakeFile(target, editor, spares.next, mode);
            }
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                return Again();  // made since it was opened
            }
            // A link whose target is gone is not followed to make one.
        }
        return Stop({why.failure, true, std::move(why.words)});
    }
    BY_HANDLE_FILE_INFORMATION info{};
    Failure failure = Failure::Other;
    DWORD error = 0;
    if (!RegularFileInfo(held.get(), info, &failure, &error)) {
        return Stop({failure, true, error != 0 ? SystemMessage(error) : std::string()});
    }
    if (Join(info.nFileSizeHigh, info.nFileSizeLow) > kMaxUserFileBytes) {
        return Stop({Failure::TooLarge, true, {}, Join(info.nFileSizeHigh, info.nFileSizeLow)});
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
    if (mode == UpdateMode::CheckOnly) {
        return Done();
    }
    return Replace(target, info, current, spares.next, lock, held);
}

}  // namespace

ReadResult ReadWholeFile(const fs::path& file, std::string reuse) {
    ReadResult result;
    result.bytes = std::move(reuse);
    result.bytes.clear();
    if (!WindowsCanHold(file.filename().native())) {
        result.failure = Failure::BadName;
        return result;
    }
    Handle h(OpenForReading(file));
    if (!h.valid()) {
        OpenRefusal why = OpenFailure(file, ::GetLastError());
        result.failure = why.failure;
        result.detail = std::move(why.words);
        return result;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD error = 0;
    if (!RegularFileInfo(h.get(), info, &result.failure, &error)) {
        result.detail = error != 0 ? SystemMessage(error) : std::string();
        return result;
    }
    const FileVersion version = VersionOf(info);
    result.size = version.size;
    if (version.size > kMaxUserFileBytes) {
        result.failure = Failure::TooLarge;
        return result;
    }
    if (!ReadAll(h.get(), version.size, result.bytes, &error)) {
        result.failure = FromError(error);
        result.detail = SystemMessage(error);
        return result;
    }
    result.version = version;
    return result;
}

FolderHandle::FolderHandle(fs::path folder) : folder_(std::move(folder) / fs::path()) {}

FolderHandle::~FolderHandle() = default;

// Windows opens no file relative to a folder handle: the path it is.
ReadResult FolderHandle::ReadFile(const fs::path::string_type& name, std::string reuse) const {
    return ReadWholeFile(folder_.native() + name, std::move(reuse));
}

UpdateResult UpdateFile(const fs::path& file, const Editor& editor, UpdateSpares* spares, UpdateMode mode) {
    UpdateSpares own;
    UpdateSpares& use = spares != nullptr ? *spares : own;
    const WriterTurn turn(file);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Step step = TryUpdate(file, editor, use, mode);
        if (!step.again) {
            return std::move(step.result);
        }
    }
    return {Failure::KeptChanging, false, {}};
}

// Nothing to set: Windows has no signal for a write past a size limit, and
// such a write simply fails.
void PrepareProcess() {}

std::uint32_t FileAttributes(const fs::path& path) {
    if (path.empty()) {
        return 0;
    }
    const DWORD attributes = ::GetFileAttributesW(Win32Path(path).c_str());
    return attributes == INVALID_FILE_ATTRIBUTES ? 0 : static_cast<std::uint32_t>(attributes);
}

std::vector<FolderItem> ListFolder(const fs::path& folder, std::string_view suffix) {
    std::vector<FolderItem> items;
    const std::wstring pattern = Win32Path(folder / (L"*" + WideFromUtf8(suffix)));
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return items;
    }
    do {
        // The pattern also matches 8.3 short names: "backup.ini2" is
        // BACKUP~1.INI there.
        const std::wstring_view name(data.cFileName);
        if (!EndsWithAsciiNoCase(name, suffix)) {
            continue;
        }
        const DWORD attributes = data.dwFileAttributes;
        FolderItem item;
        item.name.assign(name);
        item.hidden = (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
        item.regularFile = (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
        if (item.regularFile && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            // A link: what counts is what it leads to.
            Handle target(OpenShared(folder / item.name, FILE_READ_ATTRIBUTES));
            BY_HANDLE_FILE_INFORMATION info{};
            Failure ignored = Failure::None;
            DWORD error = 0;
            item.regularFile = target.valid() && RegularFileInfo(target.get(), info, &ignored, &error);
        }
        items.push_back(std::move(item));
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return items;
}

namespace {

// Fixed for the program's life, as the server's.
UINT TextCodePage() {
    static const UINT codePage = ::GetACP();
    return codePage;
}

// One run of bytes, all of them valid in the code page, or nothing.
std::optional<std::wstring> DecodeStrictly(UINT codePage, std::string_view bytes) {
    const int size = ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(),
                                           static_cast<int>(bytes.size()), nullptr, 0);
    if (size <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), wide.data(),
                          size);
    return wide;
}

}  // namespace

std::string DecodeSystemText(std::string_view bytes) {
    const UINT codePage = TextCodePage();
    if (codePage == CP_UTF8) {
        return SanitiseUtf8(bytes);
    }
    if (bytes.empty()) {
        return {};
    }
    if (const auto whole = DecodeStrictly(codePage, bytes)) {
        return Utf8FromWide(*whole);
    }
    // A byte the code page leaves undefined shows as U+FFFD, which no save
    // writes back; the rest reads as it is.
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length =
            i + 1 < bytes.size() && ::IsDBCSLeadByteEx(codePage, static_cast<BYTE>(bytes[i])) ? 2 : 1;
        const auto one = DecodeStrictly(codePage, bytes.substr(i, length));
        if (one) {
            out += Utf8FromWide(*one);
            i += length;
        } else {
            AppendUtf8(out, 0xFFFD);
            ++i;
        }
    }
    return out;
}

std::optional<std::string> EncodeSystemText(std::string_view utf8, EncodeFailure* failure) {
    const auto refuse = [&](char32_t c) -> std::optional<std::string> {
        if (failure != nullptr) {
            failure->character = c;
        }
        return std::nullopt;
    };
    if (!IsValidUtf8(utf8)) {
        return refuse(0xFFFD);
    }
    const UINT codePage = TextCodePage();
    if (codePage == CP_UTF8) {
        return std::string(utf8);
    }
    std::string out;
    for (const char32_t c : DecodeUtf8(utf8)) {
        wchar_t units[2];
        int count = 1;
        if (c >= 0x10000) {
            units[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            units[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
            count = 2;
        } else {
            units[0] = static_cast<wchar_t>(c);
        }
        char bytes[8];
        BOOL usedDefault = FALSE;
        // No best fit: "ā" must not quietly become "a".
        const int got = ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, units, count, bytes, sizeof bytes,
                                              nullptr, &usedDefault);
        if (got <= 0 || usedDefault) {
            return refuse(c);
        }
        out.append(bytes, static_cast<std::size_t>(got));
    }
    return out;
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
        HANDLE h = ::CreateFileW(Win32Path(file).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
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
