// The Windows side of platform.h: the file primitives of a save, the reads
// and listings, the code page and the single-instance lock. The save's
// sequence itself lives in file_access.cpp.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "text_codec.h"

namespace users::platform {
namespace {

namespace fs = std::filesystem;

// How long a file that another program holds open is waited for: the
// server's own reads and writes take far less.
constexpr ULONGLONG kShareWaitMs = 1000;

// How long a swap that stopped half-way keeps trying to put the old file
// back: it is the user file, and it must not stay aside.
constexpr ULONGLONG kPutBackWaitMs = 5000;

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
        case ERROR_LOCK_VIOLATION: return Failure::InUse;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return Failure::Exists;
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
    // Hands the handle on, to be closed by its new owner.
    [[nodiscard]] HANDLE release() {
        const HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }
    void reset(HANDLE h) {
        close();
        h_ = h;
    }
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

Fault ErrorFault(DWORD error) { return {FromError(error), SystemMessage(error)}; }
Fault LastErrorFault() { return ErrorFault(::GetLastError()); }

bool IsSharingError(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

// Repeats `attempt` while another program's open of the file refuses it,
// for `patience` at most; the last error stays that of the last attempt.
template <typename Attempt>
bool WhileShared(const Attempt& attempt, ULONGLONG patience = kShareWaitMs) {
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        if (attempt()) {
            return true;
        }
        const DWORD error = ::GetLastError();
        if (!IsSharingError(error) || ::GetTickCount64() - start >= patience) {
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

bool CanHold(const fs::path& file) { return WindowsCanHold(file.filename().native()); }

fs::path FolderOf(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path(L"."); }

// A missing file, or a missing folder around it.
Failure MissingFailure(const fs::path& file) {
    const DWORD attributes = ::GetFileAttributesW(Win32Path(FolderOf(file)).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Failure::Missing
                                                                                            : Failure::FolderMissing;
}

HANDLE Native(const OpenFile& file) { return reinterpret_cast<HANDLE>(file.Handle()); }

OpenFile Adopt(HANDLE h) { return OpenFile(reinterpret_cast<std::intptr_t>(h)); }

std::uint64_t Join(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

FileVersion VersionOf(const BY_HANDLE_FILE_INFORMATION& info) {
    // Counted from 1970, so that the nanoseconds of any real date fit.
    constexpr std::uint64_t kTicksBefore1970 = 116444736000000000ull;
    const std::uint64_t ticks = Join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
    return {info.dwVolumeSerialNumber, Join(info.nFileIndexHigh, info.nFileIndexLow),
            Join(info.nFileSizeHigh, info.nFileSizeLow), static_cast<std::int64_t>((ticks - kTicksBefore1970) * 100)};
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// A reparse point that stands for another path: a symbolic link, a
// junction, a mount point. Other reparse points (a cloud file's
// placeholder, a deduplicated or compressed file) are the file itself.
// Without a tag (Wine marks its folder links so), it is taken for a link.
bool IsLinkTag(DWORD tag) { return tag == 0 || IsReparseTagNameSurrogate(tag); }

// The reparse tag of the entry at the name, without following it.
DWORD ReparseTagAt(const fs::path& path) {
    WIN32_FIND_DATAW data;
    const HANDLE find = ::FindFirstFileW(Win32Path(path).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return 0;
    }
    ::FindClose(find);
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? data.dwReserved0 : 0;
}

// Why a name could not be opened: a link or a folder there is named as
// such, not by the system's error (a folder is refused as access denied).
Fault OpenRefusal(const fs::path& file, DWORD error) {
    const DWORD attributes = ::GetFileAttributesW(Win32Path(file).c_str());  // of the name itself
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsLinkTag(ReparseTagAt(file))) {
            return {Failure::Link, {}};
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return {Failure::NotAFile, {}};
        }
    }
    if (error == ERROR_FILE_NOT_FOUND) {
        return {MissingFailure(file), SystemMessage(error)};
    }
    return ErrorFault(error);
}

HANDLE OpenShared(const std::wstring& path, DWORD access, DWORD flags) {
    HANDLE h = INVALID_HANDLE_VALUE;
    WhileShared([&] {
        h = ::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
        return h != INVALID_HANDLE_VALUE;
    });
    return h;
}

// Opens the regular file at the name itself, never through a link there,
// waiting a little for a program that holds it open and shares it too
// little. A reparse point that is the file itself is opened through, and
// must then still be the same file.
Fault OpenNoFollow(const fs::path& file, DWORD access, Handle& out) {
    out.close();
    if (!CanHold(file)) {
        return {Failure::BadName, {}};
    }
    const std::wstring path = Win32Path(file);
    access |= FILE_READ_ATTRIBUTES;  // for the queries below; no sharing counts it
    Handle h(OpenShared(path, access, FILE_FLAG_OPEN_REPARSE_POINT));
    if (!h.valid()) {
        return OpenRefusal(file, ::GetLastError());
    }
    if (::GetFileType(h.get()) != FILE_TYPE_DISK) {
        return {Failure::NotAFile, {}};
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
        return LastErrorFault();
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {Failure::NotAFile, {}};
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (IsLinkTag(tag.ReparseTag)) {
            return {Failure::Link, {}};
        }
        Handle through(OpenShared(path, access, 0));
        if (!through.valid()) {
            return OpenRefusal(file, ::GetLastError());
        }
        BY_HANDLE_FILE_INFORMATION named{};
        BY_HANDLE_FILE_INFORMATION reached{};
        if (!::GetFileInformationByHandle(h.get(), &named) || !::GetFileInformationByHandle(through.get(), &reached) ||
            !SameFile(named, reached)) {
            return {Failure::Link, {}};  // the name was turned into a link meanwhile
        }
        h.close();
        out.reset(through.release());
        return {};
    }
    out.reset(h.release());
    return {};
}

// Reads the open file from its start to its end: one read when it still
// has the measured size (the spare byte tells that it did not grow).
// Positioned reads leave the handle's own position alone.
bool ReadAll(HANDLE h, std::uint64_t size, std::string& bytes, DWORD* error) {
    bytes.resize(static_cast<std::size_t>(size) + 1);
    std::size_t filled = 0;
    for (;;) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - filled, 1u << 30));
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(filled);
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(filled) >> 32);
        DWORD got = 0;
        if (!::ReadFile(h, bytes.data() + filled, want, &got, &at)) {
            const DWORD why = ::GetLastError();
            if (why == ERROR_HANDLE_EOF) {
                break;
            }
            *error = why;
            bytes.clear();
            return false;
        }
        filled += got;
        if (got < want) {
            break;  // a regular file's short read is its end
        }
        if (filled == bytes.size()) {
            if (filled > kMaxUserFileBytes) {
                *error = ERROR_FILE_TOO_LARGE;  // it grew past any user file since it was measured
                bytes.clear();
                return false;
            }
            bytes.resize(filled + std::max<std::size_t>(4096, filled / 2));
        }
    }
    bytes.resize(filled);
    return true;
}

// Writes the bytes from the start of the file, at their positions.
bool WriteAll(HANDLE h, std::string_view bytes, DWORD* error) {
    std::uint64_t offset = 0;
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), chunk, &written, &at) || written == 0) {
            *error = written == 0 && ::GetLastError() == ERROR_SUCCESS ? ERROR_WRITE_FAULT : ::GetLastError();
            return false;
        }
        bytes.remove_prefix(written);
        offset += written;
    }
    return true;
}

ReadResult ReadOpened(HANDLE h, std::string reuse) {
    ReadResult result;
    result.bytes = std::move(reuse);
    result.bytes.clear();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        const Fault fault = LastErrorFault();
        result.failure = fault.failure;
        result.detail = fault.detail;
        return result;
    }
    const FileVersion version = VersionOf(info);
    result.size = version.size;
    if (version.size > kMaxUserFileBytes) {
        result.failure = Failure::TooLarge;
        return result;
    }
    DWORD error = 0;
    if (!ReadAll(h, version.size, result.bytes, &error)) {
        result.failure = error == ERROR_FILE_TOO_LARGE ? Failure::TooLarge : FromError(error);
        result.detail = error == ERROR_FILE_TOO_LARGE ? std::string() : SystemMessage(error);
        if (error == ERROR_FILE_TOO_LARGE) {
            // It grew past the largest user file while it was read: told at its size now.
            BY_HANDLE_FILE_INFORMATION now{};
            const std::uint64_t size = ::GetFileInformationByHandle(h, &now) ? VersionOf(now).size : 0;
            result.size = GrownPastLargest(size);
        }
        return result;
    }
    result.version = version;
    return result;
}

// The attributes a file that takes the user file's place goes in with: the
// old file's own, and archive since it changed. Never the helper's hidden
// attribute, unless the user file had it.
DWORD KeptAttributes(DWORD old) {
    return (old & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED)) |
           FILE_ATTRIBUTE_ARCHIVE;
}

// This program's writer lock: one byte far past any profile's end. Windows
// locks are mandatory, and a lock on real bytes would make the server's
// reads fail. The offset is the one every copy of this tool has used.
OVERLAPPED LockPlace() {
    constexpr std::uint64_t kOffset = 1ull << 62;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(kOffset);
    where.OffsetHigh = static_cast<DWORD>(kOffset >> 32);
    return where;
}

bool LockOnce(HANDLE h, DWORD* error) {
    OVERLAPPED where = LockPlace();
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
        return true;
    }
    *error = ::GetLastError();
    return false;
}

// ---- Security kept across a swap. The new file is made beside, so it has
// the work folder's inherited rights and this account as its owner; the
// old file's own owner and rights go over to it.

std::vector<BYTE> SecurityOf(HANDLE h, SECURITY_INFORMATION what, DWORD* error) {
    DWORD needed = 0;
    ::GetKernelObjectSecurity(h, what, nullptr, 0, &needed);
    std::vector<BYTE> descriptor(needed);
    if (needed == 0 || !::GetKernelObjectSecurity(h, what, descriptor.data(), needed, &needed)) {
        *error = ::GetLastError();
        return {};
    }
    return descriptor;
}

PSID OwnerOf(std::vector<BYTE>& descriptor) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    return ::GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted) ? owner : nullptr;
}

// Whether the volume keeps rights at all (FAT does not).
bool KeepsRights(HANDLE h) {
    DWORD flags = 0;
    return ::GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
           (flags & FILE_PERSISTENT_ACLS) != 0;
}

// Gives `to` the owner and the access list of `from`, exactly as they are
// (inherited entries included): CannotKeep where this account may not.
Fault KeepSecurity(HANDLE from, HANDLE to) {
    if (!KeepsRights(from)) {
        return {};
    }
    DWORD error = 0;
    std::vector<BYTE> old = SecurityOf(from, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &error);
    std::vector<BYTE> made = old.empty() ? old : SecurityOf(to, OWNER_SECURITY_INFORMATION, &error);
    if (old.empty() || made.empty()) {
        return {Failure::CannotKeep, SystemMessage(error)};
    }
    const PSID oldOwner = OwnerOf(old);
    const PSID newOwner = OwnerOf(made);
    const bool sameOwner = oldOwner != nullptr && newOwner != nullptr && ::EqualSid(oldOwner, newOwner);
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
    DWORD access = WRITE_DAC;
    if (!sameOwner) {
        what |= OWNER_SECURITY_INFORMATION;
        access |= WRITE_OWNER;
    }
    Handle changer(::ReOpenFile(to, access, kShareAll, 0));
    if (!changer.valid() || !::SetKernelObjectSecurity(changer.get(), what, old.data())) {
        return {Failure::CannotKeep, SystemMessage(::GetLastError())};
    }
    return {};
}

// ---- The swap's two moves.

bool Move(const fs::path& from, const fs::path& to) {
    return ::MoveFileExW(Win32Path(from).c_str(), Win32Path(to).c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

// The name the file has on the disk, which a move into its place must give
// again: the case of its letters as the folder holds them (Wine keeps the
// case a move gives, and a Unix server finds its file by the exact name),
// and the long name where the short one was given.
fs::path NameOnDisk(const fs::path& file) {
    WIN32_FIND_DATAW data;
    const HANDLE find = ::FindFirstFileW(Win32Path(file).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return file;
    }
    ::FindClose(find);
    return FolderOf(file) / data.cFileName;
}

// A free name in the users folder beside `file`, for a file that must not
// be left where the saves' cleaning would take it.
fs::path KeptNameFor(const fs::path& file) {
    for (int n = 1; n < 100; ++n) {
        fs::path candidate = file;
        candidate += n == 1 ? std::wstring(L".kept") : L".kept" + std::to_wstring(n);
        if (::GetFileAttributesW(Win32Path(candidate).c_str()) == INVALID_FILE_ATTRIBUTES) {
            return candidate;
        }
    }
    return {};
}

// After the old file went aside and the new one did not come in, the old
// one goes back, never over anything. If something took the name meanwhile,
// the old file is moved out of the saves' folder beside it instead, and
// the words say where it is.
bool PutBackAside(const fs::path& aside, const fs::path& target, std::string* where) {
    if (WhileShared([&] { return Move(aside, target); }, kPutBackWaitMs)) {
        return true;
    }
    const DWORD error = ::GetLastError();
    const fs::path kept = KeptNameFor(target);
    if (!kept.empty() && Move(aside, kept)) {
        *where = SystemMessage(error) + "; the file as it was before this save is now " + DisplayName(kept.filename());
    } else {
        *where = SystemMessage(error) + "; the file as it was before this save is now " + DisplayName(aside);
    }
    return false;
}

// ---- The probe of a folder.

std::wstring ProbeName() {
    static std::atomic<unsigned> counter{0};
    return L".users-admin-probe-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(counter.fetch_add(1));
}

}  // namespace

ReadResult ReadWholeFile(const fs::path& file, std::string reuse) {
    Handle h(INVALID_HANDLE_VALUE);
    if (const Fault fault = OpenNoFollow(file, GENERIC_READ, h)) {
        ReadResult result;
        result.bytes = std::move(reuse);
        result.bytes.clear();
        result.failure = fault.failure;
        result.detail = fault.detail;
        return result;
    }
    return ReadOpened(h.get(), std::move(reuse));
}

FolderHandle::FolderHandle(fs::path folder) : folder_(std::move(folder) / fs::path()) {}

FolderHandle::~FolderHandle() = default;

// Windows opens no file relative to a folder handle: the path it is.
std::optional<FolderItem> FolderHandle::Item(std::string_view utf8Name) const { return ItemNamed(folder_, utf8Name); }

ReadResult FolderHandle::ReadFile(const fs::path::string_type& name, std::string reuse) const {
    return ReadWholeFile(folder_.native() + name, std::move(reuse));
}

// Nothing to set: Windows has no signal for a write past a size limit, and
// such a write simply fails.
void PrepareProcess() {}

std::uint64_t ProcessNumber() { return ::GetCurrentProcessId(); }

void OpenFile::Close() {
    if (handle_ != kNone) {
        if (handle_ != 0) {
            ::CloseHandle(Native(*this));
        }
        handle_ = kNone;
    }
}

Fault OpenExisting(const fs::path& file, OpenFor purpose, OpenFile& out) {
    out.Close();
    const DWORD access = purpose == OpenFor::Reading ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    Handle h(INVALID_HANDLE_VALUE);
    if (Fault fault = OpenNoFollow(file, access, h)) {
        return fault;
    }
    out = Adopt(h.release());
    return {};
}

Fault FactsOf(const OpenFile& file, FileFacts& facts) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(Native(file), &info)) {
        return LastErrorFault();
    }
    facts.version = VersionOf(info);
    facts.regular = ::GetFileType(Native(file)) == FILE_TYPE_DISK && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    facts.links = info.nNumberOfLinks;
    facts.readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    return {};
}

bool NameLeadsTo(const fs::path& name, const OpenFile& file) {
    // Only the attributes: no open of the file's bytes, which any sharing allows.
    Handle at(::CreateFileW(Win32Path(name).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION named{};
    BY_HANDLE_FILE_INFORMATION open{};
    return at.valid() && ::GetFileInformationByHandle(at.get(), &named) &&
           ::GetFileInformationByHandle(Native(file), &open) &&
           (named.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && SameFile(named, open);
}

Fault ReadOpen(const OpenFile& file, std::string& bytes) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(Native(file), &info)) {
        return LastErrorFault();
    }
    const std::uint64_t size = Join(info.nFileSizeHigh, info.nFileSizeLow);
    if (size > kMaxUserFileBytes) {
        return {Failure::TooLarge, {}};
    }
    DWORD error = 0;
    if (!ReadAll(Native(file), size, bytes, &error)) {
        return error == ERROR_FILE_TOO_LARGE ? Fault{Failure::TooLarge, {}} : ErrorFault(error);
    }
    return {};
}

Fault ReadPiece(const OpenFile& file, std::uint64_t offset, std::size_t most, std::string& bytes) {
    bytes.resize(std::min<std::size_t>(most, 1u << 30));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!::ReadFile(Native(file), bytes.data(), static_cast<DWORD>(bytes.size()), &got, &at)) {
        const DWORD why = ::GetLastError();
        bytes.clear();
        return why == ERROR_HANDLE_EOF ? Fault{} : ErrorFault(why);
    }
    bytes.resize(got);
    return {};
}

Fault LockWithin(const OpenFile& file, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    DWORD pause = 1;
    for (;;) {
        DWORD error = 0;
        if (LockOnce(Native(file), &error)) {
            return {};
        }
        if (error != ERROR_LOCK_VIOLATION) {
            return ErrorFault(error);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return {Failure::Locked, {}};
        }
        ::Sleep(pause);
        pause = std::min<DWORD>(pause * 2, 16);
    }
}

bool TryLock(const OpenFile& file) {
    DWORD error = 0;
    return LockOnce(Native(file), &error);
}

// `ownerOnly` asks for a helper that only this account reads: on Windows
// such a file takes the rights the users folder passes on to the saves'
// folder, as any new file there, and is hidden besides. A file made as any
// new file is a user file to be, and is not hidden. It is shared for
// deletion, as it is moved while it is open, and locked before its bytes
// go in, so that another copy's cleaning passes it by.
Fault CreateNew(const fs::path& file, std::string_view bytes, OpenFile& out, bool ownerOnly) {
    out.Close();
    if (!CanHold(file)) {
        return {Failure::BadName, {}};
    }
    const DWORD attributes = ownerOnly ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
    const HANDLE h = ::CreateFileW(Win32Path(file).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                   CREATE_NEW, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return LastErrorFault();
    }
    OpenFile made = Adopt(h);
    DWORD error = 0;
    if (!LockOnce(h, &error) || !WriteAll(h, bytes, &error)) {
        made.Close();
        ::DeleteFileW(Win32Path(file).c_str());
        return ErrorFault(error);
    }
    out = std::move(made);
    return {};
}

// The attributes, the creation time, the owner and the rights. ReplaceFileW
// would carry these over itself, but it opens the new file with no sharing
// at all, which fails while the save holds that file open for its lock; so
// the swap is done by moves, and this gives what the moves do not.
Fault TakeOver(const OpenFile& from, const OpenFile& to) {
    BY_HANDLE_FILE_INFORMATION old{};
    if (!::GetFileInformationByHandle(Native(from), &old)) {
        return LastErrorFault();
    }
    FILE_BASIC_INFO basic{};  // zero times are left as they are
    basic.CreationTime.LowPart = old.ftCreationTime.dwLowDateTime;
    basic.CreationTime.HighPart = static_cast<LONG>(old.ftCreationTime.dwHighDateTime);
    basic.FileAttributes = KeptAttributes(old.dwFileAttributes);
    if (!::SetFileInformationByHandle(Native(to), FileBasicInfo, &basic, sizeof basic)) {
        return LastErrorFault();
    }
    return KeepSecurity(Native(from), Native(to));
}

Fault Flush(const OpenFile& file) {
    if (!::FlushFileBuffers(Native(file))) {
        return LastErrorFault();
    }
    return {};
}

// The old file is moved aside to `backup`, then the new one into its name;
// both may stay open (shared for deletion) meanwhile, as the server's may.
// Windows replaces no file that is open, so a single move over it cannot
// be had. Should the second move fail, the old file goes back at once; a
// replacement held by another program for a moment (a scanner) is tried
// again for a little while, each try leaving the name empty only between
// two moves.
Swapped Swap(const fs::path& target, const fs::path& replacement, const fs::path& backup, bool) {
    if (!CanHold(target)) {
        return {{Failure::BadName, {}}, {}};
    }
    const fs::path name = NameOnDisk(target);
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        if (!WhileShared([&] { return Move(name, backup); })) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_FILE_NOT_FOUND) {
                return {{MissingFailure(target), SystemMessage(error)}, {}};
            }
            return {ErrorFault(error), {}};
        }
        if (Move(replacement, name)) {
            return {{}, backup, false};
        }
        const DWORD error = ::GetLastError();
        std::string where;
        if (!PutBackAside(backup, name, &where)) {
            return {{Failure::Other, where}, {}};
        }
        if (!IsSharingError(error) || ::GetTickCount64() - start >= kShareWaitMs) {
            // The replacement gone missing is no missing user file.
            return {{error == ERROR_FILE_NOT_FOUND ? Failure::Other : FromError(error), SystemMessage(error)}, {}};
        }
        ::Sleep(10);
    }
}

namespace {

// Nobody writes the file while it opens with write sharing refused: such
// an open fails on a sharing violation as long as anyone has it open for
// writing, and while it is open nobody can start to. Readers, this
// process's own among them, do not stand in its way.
Writers OpenUnwritten(const OpenFile& file, const fs::path& name, Handle& out) {
    constexpr DWORD kNoWriters = FILE_SHARE_READ | FILE_SHARE_DELETE;
    out.reset(name.empty() ? ::ReOpenFile(Native(file), GENERIC_READ, kNoWriters, 0)
                           : ::CreateFileW(Win32Path(name).c_str(), GENERIC_READ, kNoWriters, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (out.valid()) {
        return Writers::None;
    }
    return ::GetLastError() == ERROR_SHARING_VIOLATION ? Writers::StillWriting : Writers::CannotTell;
}

// Tries OpenUnwritten until it tells, or `wait` has passed.
Writers WaitToOpenUnwritten(const OpenFile& file, const fs::path& name, std::chrono::milliseconds wait,
                            Handle& out) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const Writers now = OpenUnwritten(file, name, out);
        if (now != Writers::StillWriting || std::chrono::steady_clock::now() >= deadline) {
            return now;
        }
        ::Sleep(10);
    }
}

}  // namespace

bool WriteHold::Broken() const { return false; }

void WriteHold::Release() { handle_ = OpenFile::kNone; }

// A writer is only looked for, never held off: while a handle refuses
// writers, the server's own open of its file would fail, not wait.
Hold HoldOffWriters(const OpenFile& file, WriteHold& hold) {
    hold.Release();
    Handle unwritten(INVALID_HANDLE_VALUE);
    return OpenUnwritten(file, {}, unwritten) == Writers::StillWriting ? Hold::Writing : Hold::Unheld;
}

bool CanHoldOffOthers() { return false; }

// Nobody else is held off either, for the same reason.
Hold HoldOffOthers(const OpenFile&, const fs::path&, std::chrono::milliseconds, WriteHold& hold) {
    hold.Release();
    return Hold::Unheld;
}

// Read through the handle that refuses writers, so that none can start
// meanwhile. The displaced file's name is the save's own: no server opens
// it by that name, and only a handle it held from before the swap could
// write to it, which the open waits out; no server's open is refused.
Writers ReadUnwritten(const OpenFile& file, const fs::path& name, std::chrono::milliseconds wait,
                      std::string& bytes) {
    Handle unwritten(INVALID_HANDLE_VALUE);
    const Writers writers = WaitToOpenUnwritten(file, name, wait, unwritten);
    if (writers != Writers::None) {
        return writers;
    }
    const OpenFile through = Adopt(unwritten.release());
    return ReadOpen(through, bytes) ? Writers::CannotTell : Writers::None;
}

Fault Overwrite(const OpenFile& file, std::string_view bytes) {
    DWORD error = 0;
    if (!WriteAll(Native(file), bytes, &error)) {
        return ErrorFault(error);
    }
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(bytes.size());
    if (!::SetFileInformationByHandle(Native(file), FileEndOfFileInfo, &end, sizeof end) ||
        !::FlushFileBuffers(Native(file))) {
        return LastErrorFault();
    }
    return {};
}

Fault PlaceNew(const fs::path& from, const fs::path& to) {
    if (!CanHold(to)) {
        return {Failure::BadName, {}};
    }
    // Without MOVEFILE_REPLACE_EXISTING: a file made meanwhile by anyone wins.
    if (WhileShared([&] { return Move(from, to); })) {
        return {};
    }
    return LastErrorFault();
}

// NTFS logs every change of a folder's entries: there is nothing to flush.
Fault FlushFolder(const fs::path&) { return {}; }

void Remove(const fs::path& file) { ::DeleteFileW(Win32Path(file).c_str()); }

// The folder takes the rights the users folder passes on: whoever may
// write the users folder may use it. Windows needs no owner given to it.
Fault MakeWorkFolder(const fs::path& folder, const fs::path&) {
    const std::wstring path = Win32Path(folder);
    if (::CreateDirectoryW(path.c_str(), nullptr)) {
        ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN);
        return {};
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS) {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        const bool folderItself = attributes != INVALID_FILE_ATTRIBUTES &&
                                  (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                  (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        return folderItself ? Fault{} : Fault{Failure::NotAFile, {}};
    }
    if (error == ERROR_PATH_NOT_FOUND) {
        return {Failure::FolderMissing, SystemMessage(error)};
    }
    return ErrorFault(error);
}

// Rights on Windows are access lists that only an attempt reads rightly:
// a probe file is made in the folder and gone with its handle.
Fault MayCreateIn(const fs::path& folder) {
    const HANDLE h = ::CreateFileW(Win32Path(folder / ProbeName()).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_PATH_NOT_FOUND) {
            return {Failure::FolderMissing, SystemMessage(error)};
        }
        return ErrorFault(error);
    }
    ::CloseHandle(h);
    return {};
}

Fault MayWrite(const fs::path& file) {
    Handle h(INVALID_HANDLE_VALUE);
    return OpenNoFollow(file, GENERIC_WRITE, h);
}

std::vector<fs::path::string_type> FolderNames(const fs::path& folder) {
    std::vector<fs::path::string_type> names;
    WIN32_FIND_DATAW data;
    const HANDLE find = ::FindFirstFileW(Win32Path(folder / L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::wstring_view name(data.cFileName);
        if (name != L"." && name != L"..") {
            names.emplace_back(name);
        }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return names;
}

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
        // A link is no user's file, wherever it leads.
        const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsLinkTag(data.dwReserved0);
        item.regularFile = (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0 && !link;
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

std::size_t SystemTextPrefix(std::string_view bytes, std::size_t limit) {
    if (bytes.size() <= limit) {
        return bytes.size();
    }
    const UINT codePage = TextCodePage();
    if (codePage == CP_UTF8) {
        std::size_t end = limit;
        while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) {
            --end;
        }
        return end;
    }
    std::size_t end = 0;
    while (end < limit) {
        const std::size_t length = ::IsDBCSLeadByteEx(codePage, static_cast<BYTE>(bytes[end])) ? 2 : 1;
        if (end + length > limit) {
            break;  // a double-byte character is never cut in two
        }
        end += length;
    }
    return end;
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

// A process's handles have no lock that its threads' opens queue on here.
void UseOwnFileTable() {}

unsigned UsableCores() { return std::max(1u, std::thread::hardware_concurrency()); }

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        return {argv, argv + argc};
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        arguments.push_back(Utf8FromWide(wide[i]));
    }
    ::LocalFree(wide);
    return arguments;
}

std::optional<std::string> EnvironmentValue(const char* name) {
    const std::wstring wideName = WideFromUtf8(name);
    const DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring value(size, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
    value.resize(got);
    return Utf8FromWide(value);
}

void UseUtf8Console() {
    for (const DWORD id : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        if (::GetFileType(::GetStdHandle(id)) == FILE_TYPE_CHAR) {
            ::SetConsoleOutputCP(CP_UTF8);
        }
    }
}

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

namespace {

DWORD StandardHandleId(StandardStream stream) {
    switch (stream) {
        case StandardStream::Input: return STD_INPUT_HANDLE;
        case StandardStream::Output: return STD_OUTPUT_HANDLE;
        case StandardStream::Error: break;
    }
    return STD_ERROR_HANDLE;
}

}  // namespace

// Straight to the handle: the C runtime's text mode would turn each LF
// into CRLF, and CRLF into CR CR LF.
Fault WriteStandard(StandardStream stream, std::string_view bytes) {
    const HANDLE h = ::GetStdHandle(StandardHandleId(stream));
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        DWORD written = 0;
        if (::WriteFile(h, bytes.data(), chunk, &written, nullptr) == 0) {
            return ErrorFault(::GetLastError());
        }
        if (written == 0) {
            return {Failure::Other, {}};
        }
        bytes.remove_prefix(written);
    }
    return {};
}

Fault ReadStandardInput(std::string& bytes) {
    const HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (::ReadFile(h, buffer, sizeof buffer, &n, nullptr) == 0) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE) {
                return {};  // the writer closed its end: that is the end
            }
            return ErrorFault(error);
        }
        if (n == 0) {
            return {};
        }
        bytes.append(buffer, n);
    }
}

bool IsTerminal(StandardStream stream) {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(StandardHandleId(stream)), &mode) != 0;
}

int TerminalColumns(StandardStream stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(StandardHandleId(stream)), &info) == 0) {
        return 0;
    }
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// The journal inherits the server folder's permissions: an owner-only
// ACL is not set here.
Fault Append(const fs::path& file, std::string_view bytes, const fs::path&, OpenFile& out, bool& made) {
    made = false;
    HANDLE h = ::CreateFileW(Win32Path(file).c_str(), FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return ErrorFault(::GetLastError());
    }
    made = ::GetLastError() != ERROR_ALREADY_EXISTS;
    Fault fault;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) != 0 &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        fault = {Failure::Link, {}};
    }
    // A line torn by a kill has no end: the new one starts on a line of its own.
    std::string joined;
    LARGE_INTEGER size{};
    if (!fault && ::GetFileSizeEx(h, &size) != 0 && size.QuadPart > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(size.QuadPart - 1);
        at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
        char last = '\n';
        DWORD got = 0;
        if (::ReadFile(h, &last, 1, &got, &at) != 0 && got == 1 && last != '\n') {
            joined = "\n" + std::string(bytes);
            bytes = joined;
        }
    }
    while (!fault && !bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        DWORD written = 0;
        if (::WriteFile(h, bytes.data(), chunk, &written, nullptr) == 0 || written == 0) {
            fault = ErrorFault(::GetLastError());
            break;
        }
        bytes.remove_prefix(written);
    }
    OpenFile opened(reinterpret_cast<std::intptr_t>(h));
    if (!fault) {
        out = std::move(opened);
    }
    return fault;
}

std::uint64_t SizeOf(const fs::path& file) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (::GetFileAttributesExW(Win32Path(file).c_str(), GetFileExInfoStandard, &data) == 0) {
        return 0;
    }
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Without MOVEFILE_REPLACE_EXISTING the move never replaces.
Fault RenameNew(const fs::path& from, const fs::path& to) {
    if (Move(from, to)) {
        return {};
    }
    return LastErrorFault();
}

std::string CurrentUserName() {
    wchar_t name[257];
    DWORD size = 257;
    if (::GetUserNameW(name, &size) == 0) {
        return "unknown";
    }
    return Utf8FromWide(std::wstring(name, size > 0 ? size - 1 : 0));
}

std::optional<FolderItem> ItemNamed(const fs::path& folder, std::string_view utf8Name) {
    if (utf8Name.empty() || utf8Name.find_first_of("/\\:*?\"<>|") != std::string_view::npos || utf8Name == "." ||
        utf8Name == "..") {
        return std::nullopt;
    }
    const std::wstring name = WideFromUtf8(utf8Name);
    WIN32_FIND_DATAW found{};
    const HANDLE h = ::FindFirstFileW(Win32Path(folder / name).c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    ::FindClose(h);
    // The disk ignores case; the user list does not: only the exact name.
    if (name != found.cFileName) {
        return std::nullopt;
    }
    const DWORD attributes = found.dwFileAttributes;
    const bool regular = (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    const bool hidden = (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
    return FolderItem{name, regular, hidden};
}

fs::path ExecutableFile() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return {};
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Windows guards its program folders with ACLs, which this does not read.
std::optional<fs::path> ChangeableByOthers(const fs::path&) { return std::nullopt; }

}  // namespace users::platform
