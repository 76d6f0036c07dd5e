// The Windows side of platform.h: the file primitives of a save, the reads
// and listings, the code page and the single-instance lock. The save's
// sequence itself lives in file_access.cpp.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>
#include <shellapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "held_anchors.h"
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
    Handle(Handle&& other) noexcept : h_(other.release()) {}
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

bool IsReparse(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// ---- Opens in an open folder. Win32 reaches a name only by walking its
// whole path again; the system's calls below it open a bare name in a
// folder already open, so that a folder renamed or replaced meanwhile, or
// a link put where it stood, changes nothing. They are ntdll's, which
// every process has loaded.

struct NtCalls {
    using CreateFile = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                        ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
    using QueryDirectory = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                            FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING, BOOLEAN);
    using FileInformation = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
    using ToError = ULONG(NTAPI*)(NTSTATUS);
    CreateFile createFile = nullptr;
    QueryDirectory queryDirectory = nullptr;
    FileInformation setInformation = nullptr;
    FileInformation queryInformation = nullptr;
    ToError toError = nullptr;
};

template <typename Function>
Function NtCall(HMODULE ntdll, const char* name) {
    // Through void (*)(), which turns into any function pointer unwarned.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, name)));
}

const NtCalls& Nt() {
    static const NtCalls calls = [] {
        NtCalls found;
        if (const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
            found.createFile = NtCall<NtCalls::CreateFile>(ntdll, "NtCreateFile");
            found.queryDirectory = NtCall<NtCalls::QueryDirectory>(ntdll, "NtQueryDirectoryFile");
            found.setInformation = NtCall<NtCalls::FileInformation>(ntdll, "NtSetInformationFile");
            found.queryInformation = NtCall<NtCalls::FileInformation>(ntdll, "NtQueryInformationFile");
            found.toError = NtCall<NtCalls::ToError>(ntdll, "RtlNtStatusToDosError");
        }
        return found;
    }();
    return calls;
}

// The Win32 error of a status, left as the last error too, as Win32 does.
DWORD ErrorOf(NTSTATUS status) {
    const DWORD error = Nt().toError != nullptr ? Nt().toError(status) : ERROR_INVALID_FUNCTION;
    ::SetLastError(error);
    return error;
}

UNICODE_STRING Counted(std::wstring_view text) {
    UNICODE_STRING counted;
    counted.Buffer = const_cast<wchar_t*>(text.data());
    counted.Length = counted.MaximumLength = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    return counted;
}

// How a name is opened, in NtCreateFile's terms.
struct OpenHow {
    ACCESS_MASK access = FILE_READ_ATTRIBUTES;
    ULONG share = kShareAll;
    ULONG disposition = FILE_OPEN;
    ULONG options = 0;
    ULONG attributes = 0;  // those of a file made
};

// Opens `name`, a bare name, in the open folder `root` (the folder itself
// for an empty name): 0 or the Win32 error, also left as the last error.
// `outcome` tells whether a file was made (FILE_CREATED).
DWORD OpenIn(HANDLE root, std::wstring_view name, const OpenHow& how, HANDLE* out, ULONG_PTR* outcome = nullptr) {
    *out = INVALID_HANDLE_VALUE;
    if (Nt().createFile == nullptr) {
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return ERROR_INVALID_FUNCTION;
    }
    UNICODE_STRING text = Counted(name);
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, root, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const NTSTATUS status = Nt().createFile(&h, how.access | SYNCHRONIZE, &object, &io, nullptr, how.attributes,
                                            how.share, how.disposition, how.options | FILE_SYNCHRONOUS_IO_NONALERT,
                                            nullptr, 0);
    if (!NT_SUCCESS(status)) {
        return ErrorOf(status);
    }
    *out = h;
    if (outcome != nullptr) {
        *outcome = io.Information;
    }
    return ERROR_SUCCESS;
}

// Moves the open file into the open folder `into` as `name`, never over
// anything there.
DWORD RenameOpen(HANDLE file, HANDLE into, std::wstring_view name) {
    if (Nt().setInformation == nullptr) {
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return ERROR_INVALID_FUNCTION;
    }
    std::vector<std::uint64_t> buffer((sizeof(FILE_RENAME_INFORMATION) + name.size() * sizeof(wchar_t)) / 8 + 1);
    auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = into;
    rename->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, name.data(), rename->FileNameLength);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = Nt().setInformation(file, &io, rename, static_cast<ULONG>(buffer.size() * 8),
                                                FileRenameInformation);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : ErrorOf(status);
}

std::wstring_view NameOf(const FILE_ID_BOTH_DIR_INFO& entry) {
    return {entry.FileName, entry.FileNameLength / sizeof(wchar_t)};
}

// The reparse tag of a listed entry: the listing gives it in place of the
// size of extended attributes.
DWORD TagOf(const FILE_ID_BOTH_DIR_INFO& entry) {
    return (entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? entry.EaSize : 0;
}

// Hands the entries of an open folder's listing that match `mask` (every
// one where it is empty) to `take`, one by one while it returns true.
template <typename Take>
void ForEachEntry(HANDLE listing, std::wstring_view mask, const Take& take) {
    if (Nt().queryDirectory == nullptr) {
        return;
    }
    std::vector<std::uint64_t> buffer(8192);  // 64 KiB, aligned as the entries are
    const auto bufferBytes = static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t));
    UNICODE_STRING pattern = Counted(mask);
    for (bool first = true;; first = false) {
        IO_STATUS_BLOCK io{};
        const NTSTATUS status = Nt().queryDirectory(listing, nullptr, nullptr, nullptr, &io, buffer.data(), bufferBytes,
                                                    FileIdBothDirectoryInformation, FALSE,
                                                    mask.empty() ? nullptr : &pattern, first ? TRUE : FALSE);
        if (!NT_SUCCESS(status) || io.Information == 0) {
            return;  // the end of the listing too
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
        for (ULONG at = 0;;) {
            const auto& entry = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
            if (!take(entry)) {
                return;
            }
            if (entry.NextEntryOffset == 0) {
                break;
            }
            at += entry.NextEntryOffset;
        }
    }
}

// A name as its folder lists it.
struct Entry {
    DWORD attributes = 0;
    DWORD tag = 0;      // the reparse tag, of a reparse point
    std::wstring name;  // as the folder spells it
};

// The entry of the open folder `root` that answers to `name` (its case
// aside, or its short form), without an open of what stands there: the
// listing shows what no open does, such as a link to a folder that Wine's
// opens see through. Nothing when there is none.
std::optional<Entry> EntryIn(HANDLE root, std::wstring_view name) {
    if (name.empty() || name.find_first_of(L"*?<>\"") != std::wstring_view::npos) {
        return std::nullopt;  // a pattern, which names no single entry
    }
    HANDLE h = INVALID_HANDLE_VALUE;
    if (OpenIn(root, {}, {FILE_LIST_DIRECTORY, kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE}, &h) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    const Handle listing(h);
    std::optional<Entry> found;
    ForEachEntry(h, name, [&](const FILE_ID_BOTH_DIR_INFO& entry) {
        found = Entry{entry.FileAttributes, TagOf(entry), std::wstring(NameOf(entry))};
        return false;
    });
    return found;
}

// ---- Folders reached without a link.

// A folder opened at its name: refused when it is a reparse point of any
// kind (a junction, a symbolic link, a mount point), whose folder would be
// another one, or when it is no folder.
Fault FolderItself(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
        return LastErrorFault();
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return {Failure::Link, {}};
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return {Failure::NotAFile, {}};
    }
    return {};
}

// A name opened as itself: a folder's (or anything's), or a file's only.
constexpr ULONG kFolderOptions = FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT;
constexpr ULONG kFileOptions = FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;

// The folder `name` of the open folder `root`, opened at that name itself.
Fault OpenFolderIn(HANDLE root, std::wstring_view name, ACCESS_MASK access, ULONG share, Handle& out) {
    HANDLE h = INVALID_HANDLE_VALUE;
    if (const DWORD error = OpenIn(root, name, {access | FILE_READ_ATTRIBUTES, share, FILE_OPEN, kFolderOptions}, &h)) {
        return ErrorFault(error);
    }
    Handle folder(h);
    if (Fault fault = FolderItself(h)) {
        return fault;
    }
    // Wine opens a link to a folder as that folder: only the listing tells.
    if (const std::optional<Entry> entry = EntryIn(root, name); entry && IsReparse(entry->attributes)) {
        return {Failure::Link, {}};
    }
    out.reset(folder.release());
    return {};
}

// The same by the folder's path, walked as Win32 walks it: only a reparse
// point at its own name is refused.
Fault OpenFolderByPath(const fs::path& folder, ACCESS_MASK access, ULONG share, Handle& out) {
    const std::wstring path = Win32Path(folder);
    Handle h(::CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) {
        return LastErrorFault();
    }
    if (Fault fault = FolderItself(h.get())) {
        return fault;
    }
    if (IsReparse(::GetFileAttributesW(path.c_str()))) {
        return {Failure::Link, {}};
    }
    out.reset(h.release());
    return {};
}

}  // namespace

// ---- Folders held open.

struct HeldAnchor {
    fs::path path;     // as held, without a separator at its end
    std::wstring key;  // the same, as lookups compare it
    HANDLE handle = INVALID_HANDLE_VALUE;

    HeldAnchor() = default;
    HeldAnchor(const HeldAnchor&) = delete;
    HeldAnchor& operator=(const HeldAnchor&) = delete;
    ~HeldAnchor() {
        if (handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
    }
};

namespace {

AnchorRegistry<HeldAnchor>& TheAnchors() {
    static AnchorRegistry<HeldAnchor> anchors;
    return anchors;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A path's text without separators at its end; a drive's root keeps its own.
std::wstring_view Trimmed(std::wstring_view text) {
    while (text.size() > 1 && IsSeparator(text.back()) && text[text.size() - 2] != L':') {
        text.remove_suffix(1);
    }
    return text;
}

// The text a held folder is found by: trimmed, with one separator throughout.
std::wstring KeyOf(std::wstring_view text) {
    std::wstring key(Trimmed(text));
    std::replace(key.begin(), key.end(), L'/', L'\\');
    return key;
}

std::shared_ptr<HeldAnchor> HeldAt(std::wstring_view folder) {
    return TheAnchors().Empty() ? nullptr : TheAnchors().Find(KeyOf(folder));
}

bool IsBareName(std::wstring_view name) {
    return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"\\/:") == std::wstring_view::npos;
}

// A path's text as the folder that holds its last part, and that part.
struct Split {
    std::wstring_view folder;
    std::wstring_view name;
};

Split SplitPath(std::wstring_view text) {
    text = Trimmed(text);
    const std::size_t at = text.find_last_of(L"\\/");
    if (at == std::wstring_view::npos) {
        const bool drive = text.size() >= 2 && text[1] == L':';
        return drive ? Split{text.substr(0, 2), text.substr(2)} : Split{L".", text};
    }
    // A root keeps its separator: the folder of "C:\a" is "C:\", not "C:".
    const bool root = at == 0 || text[at - 1] == L':';
    return {text.substr(0, root ? at + 1 : at), text.substr(at + 1)};
}

// Whether a file in `folder` is reached through a held folder.
bool ThroughHeld(std::wstring_view folder) {
    if (TheAnchors().Empty()) {
        return false;
    }
    return HeldAt(folder) != nullptr || HeldAt(SplitPath(folder).folder) != nullptr;
}

// The folder at `folder`, opened anew: through a held folder where it is
// one or lies directly in one, else by its path, a reparse point at its own
// name refused either way.
Fault OpenFolderAt(std::wstring_view folder, ACCESS_MASK access, ULONG share, Handle& out) {
    if (const std::shared_ptr<HeldAnchor> held = HeldAt(folder)) {
        HANDLE h = INVALID_HANDLE_VALUE;
        const OpenHow how{access | FILE_READ_ATTRIBUTES, share, FILE_OPEN,
                          FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT};
        if (const DWORD error = OpenIn(held->handle, {}, how, &h)) {
            return ErrorFault(error);
        }
        out.reset(h);
        return {};
    }
    const Split split = SplitPath(folder);
    if (const std::shared_ptr<HeldAnchor> above = IsBareName(split.name) ? HeldAt(split.folder) : nullptr) {
        return OpenFolderIn(above->handle, split.name, access, share, out);
    }
    return OpenFolderByPath(fs::path(std::wstring(Trimmed(folder))), access, share, out);
}

// Where a path's last part is: the open folder that holds it, and its bare
// name there.
struct Place {
    HANDLE root = INVALID_HANDLE_VALUE;
    std::wstring name;
    std::shared_ptr<HeldAnchor> held;  // the held folder that is the root, kept open
    Handle own{INVALID_HANDLE_VALUE};  // a folder opened for this place alone
    Fault fault;                       // why the folder could not be reached

    [[nodiscard]] bool ok() const { return !fault; }
};

// The folder of a file is refused as a link when it is one; missing, or a
// file where it should be, it is a missing folder, as Win32 tells it.
Fault FolderFault(Fault fault) {
    if (fault.failure == Failure::Missing || fault.failure == Failure::FolderMissing ||
        fault.failure == Failure::NotAFile) {
        return {Failure::FolderMissing, SystemMessage(ERROR_PATH_NOT_FOUND)};
    }
    return fault;
}

Place PlaceOf(const fs::path& path) {
    Place place;
    const Split split = SplitPath(path.native());
    place.name.assign(split.name);
    if (!IsBareName(place.name)) {
        place.fault = {Failure::BadName, {}};
        return place;
    }
    if ((place.held = HeldAt(split.folder))) {
        place.root = place.held->handle;
        return place;
    }
    if (Fault fault = OpenFolderAt(split.folder, 0, kShareAll, place.own)) {
        place.fault = FolderFault(std::move(fault));
        return place;
    }
    place.root = place.own.get();
    return place;
}

// Why a name could not be opened: a link or a folder there is named as
// such, not by the system's error (a folder is refused as access denied).
Fault OpenRefusal(const Place& place, DWORD error) {
    if (const std::optional<Entry> entry = EntryIn(place.root, place.name)) {
        if (IsReparse(entry->attributes) && IsLinkTag(entry->tag)) {
            return {Failure::Link, {}};
        }
        if ((entry->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return {Failure::NotAFile, {}};
        }
    }
    return ErrorFault(error);
}

DWORD OpenSharedIn(const Place& place, const OpenHow& how, HANDLE* out) {
    DWORD error = ERROR_SUCCESS;
    WhileShared([&] { return (error = OpenIn(place.root, place.name, how, out)) == ERROR_SUCCESS; });
    return error;
}

// Opens the regular file at the name itself, never through a link there,
// waiting a little for a program that holds it open and shares it too
// little. A reparse point that is the file itself is opened through, and
// must then still be the same file.
Fault OpenNoFollowIn(const Place& place, DWORD access, Handle& out) {
    out.close();
    if (!place.ok()) {
        return place.fault;
    }
    if (!WindowsCanHold(place.name)) {
        return {Failure::BadName, {}};
    }
    access |= FILE_READ_ATTRIBUTES;  // for the queries below; no sharing counts it
    HANDLE found = INVALID_HANDLE_VALUE;
    if (const DWORD error = OpenSharedIn(place, {access, kShareAll, FILE_OPEN, kFileOptions}, &found)) {
        return OpenRefusal(place, error);
    }
    Handle h(found);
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
        HANDLE reached = INVALID_HANDLE_VALUE;
        const OpenHow through{access, kShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE};
        if (const DWORD error = OpenSharedIn(place, through, &reached)) {
            return OpenRefusal(place, error);
        }
        Handle file(reached);
        BY_HANDLE_FILE_INFORMATION named{};
        BY_HANDLE_FILE_INFORMATION opened{};
        if (!::GetFileInformationByHandle(h.get(), &named) || !::GetFileInformationByHandle(file.get(), &opened) ||
            !SameFile(named, opened)) {
            return {Failure::Link, {}};  // the name was turned into a link meanwhile
        }
        h.close();
        out.reset(file.release());
        return {};
    }
    out.reset(h.release());
    return {};
}

Fault OpenNoFollow(const fs::path& file, DWORD access, Handle& out) {
    if (!CanHold(file)) {
        out.close();
        return {Failure::BadName, {}};
    }
    return OpenNoFollowIn(PlaceOf(file), access, out);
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

// The file at the place opened for a move of its name: a link there is
// refused, never moved in a file's stead.
DWORD OpenToMove(const Place& place, const std::wstring& name, Handle& out, bool* link) {
    *link = false;
    HANDLE h = INVALID_HANDLE_VALUE;
    const OpenHow how{DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, kFileOptions};
    if (const DWORD error = OpenIn(place.root, name, how, &h)) {
        // Refused as a folder (access denied): a link to one is a link.
        if (error == ERROR_ACCESS_DENIED) {
            const std::optional<Entry> entry = EntryIn(place.root, name);
            *link = entry && IsReparse(entry->attributes) && IsLinkTag(entry->tag);
        }
        return error;
    }
    Handle opened(h);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsLinkTag(tag.ReparseTag)) {
        *link = true;
        ::SetLastError(ERROR_ACCESS_DENIED);
        return ERROR_ACCESS_DENIED;
    }
    out.reset(opened.release());
    return ERROR_SUCCESS;
}

// Moves the name at `from` to `to`, never over anything there: 0 or the
// error, Link told apart.
DWORD MoveName(const Place& from, const std::wstring& name, const Place& to, const std::wstring& toName, bool* link) {
    Handle moving(INVALID_HANDLE_VALUE);
    if (const DWORD error = OpenToMove(from, name, moving, link)) {
        return error;
    }
    return RenameOpen(moving.get(), to.root, toName);
}

Fault MoveFault(DWORD error, bool link) { return link ? Fault{Failure::Link, {}} : ErrorFault(error); }

// The name the file has on the disk, which a move into its place must give
// again: the case of its letters as the folder holds them (Wine keeps the
// case a move gives, and a Unix server finds its file by the exact name),
// and the long name where the short one was given.
std::wstring NameOnDisk(const Place& place) {
    const std::optional<Entry> entry = EntryIn(place.root, place.name);
    return entry ? entry->name : place.name;
}

// A free name in the users folder beside `name`, for a file that must not
// be left where the saves' cleaning would take it.
std::wstring KeptNameFor(const Place& place, const std::wstring& name) {
    for (int n = 1; n < 100; ++n) {
        std::wstring candidate = name + (n == 1 ? std::wstring(L".kept") : L".kept" + std::to_wstring(n));
        if (!EntryIn(place.root, candidate)) {
            return candidate;
        }
    }
    return {};
}

// After the old file went aside and the new one did not come in, the old
// one goes back, never over anything: the file moved aside is still open,
// so it is that very file whatever its name shows now. If something took
// the name meanwhile, the old file is moved out of the saves' folder
// beside it instead, and the words say where it is.
bool PutBackAside(HANDLE old, const fs::path& aside, const Place& to, const std::wstring& name, std::string* where) {
    if (WhileShared([&] { return RenameOpen(old, to.root, name) == ERROR_SUCCESS; }, kPutBackWaitMs)) {
        return true;
    }
    const DWORD error = ::GetLastError();
    const std::wstring kept = KeptNameFor(to, name);
    if (!kept.empty() && RenameOpen(old, to.root, kept) == ERROR_SUCCESS) {
        *where = SystemMessage(error) + "; the file as it was before this save is now " + DisplayName(kept);
    } else {
        *where = SystemMessage(error) + "; the file as it was before this save is now " + DisplayName(aside);
    }
    return false;
}

// A read that failed before its first byte, with `reuse`'s memory kept.
ReadResult FailedRead(const Fault& fault, std::string reuse) {
    ReadResult result;
    result.bytes = std::move(reuse);
    result.bytes.clear();
    result.failure = fault.failure;
    result.detail = fault.detail;
    return result;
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
        return FailedRead(fault, std::move(reuse));
    }
    return ReadOpened(h.get(), std::move(reuse));
}

namespace {

// The open folder a FolderHandle keeps in its descriptor: a handle's value
// fits in 32 bits on every Windows (what 32-bit processes share with 64-bit
// ones relies on it), and is sign-extended back.
HANDLE FolderOfDescriptor(int descriptor) {
    return descriptor == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(descriptor));
}

std::optional<FolderItem> ItemOf(const Entry& entry, const std::wstring& name) {
    // The disk ignores case; the user list does not: only the exact name.
    if (entry.name != name) {
        return std::nullopt;
    }
    const bool regular = (entry.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    const bool hidden = (entry.attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
    return FolderItem{name, regular, hidden};
}

bool IsBareUtf8Name(std::string_view name) {
    return !name.empty() && name.find_first_of("/\\:*?\"<>|") == std::string_view::npos && name != "." && name != "..";
}

}  // namespace

// The folder is opened once, a reparse point at its name refused; each file
// is then opened by its name in it.
FolderHandle::FolderHandle(fs::path folder) : folder_(std::move(folder) / fs::path()) {
    Handle open(INVALID_HANDLE_VALUE);
    if (OpenFolderAt(folder_.native(), 0, kShareAll, open)) {
        return;
    }
    const auto value = reinterpret_cast<std::intptr_t>(open.get());
    if (value == static_cast<int>(value) && static_cast<int>(value) != -1) {
        descriptor_ = static_cast<int>(reinterpret_cast<std::intptr_t>(open.release()));
    }
}

FolderHandle::~FolderHandle() {
    if (descriptor_ != -1) {
        ::CloseHandle(FolderOfDescriptor(descriptor_));
    }
}

std::optional<FolderItem> FolderHandle::Item(std::string_view utf8Name) const {
    if (descriptor_ == -1) {
        return ItemNamed(folder_, utf8Name);
    }
    if (!IsBareUtf8Name(utf8Name)) {
        return std::nullopt;
    }
    const std::wstring name = WideFromUtf8(utf8Name);
    const std::optional<Entry> entry = EntryIn(FolderOfDescriptor(descriptor_), name);
    return entry ? ItemOf(*entry, name) : std::nullopt;
}

ReadResult FolderHandle::ReadFile(const fs::path::string_type& name, std::string reuse) const {
    if (descriptor_ == -1 || !IsBareName(name)) {
        return ReadWholeFile(folder_.native() + name, std::move(reuse));
    }
    Place place;
    place.root = FolderOfDescriptor(descriptor_);
    place.name = name;
    Handle h(INVALID_HANDLE_VALUE);
    if (const Fault fault = OpenNoFollowIn(place, GENERIC_READ, h)) {
        return FailedRead(fault, std::move(reuse));
    }
    return ReadOpened(h.get(), std::move(reuse));
}

// ---- Folders held open.

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        Release();
        anchor_ = std::move(other.anchor_);
    }
    return *this;
}

const fs::path& HeldFolder::Path() const {
    static const fs::path none;
    return anchor_ ? anchor_->path : none;
}

// Windows tells no POSIX owner or mode. Held without sharing its deletion,
// the folder can be neither removed nor renamed; Wine's folder may still be
// removed by a program of the host system, which leaves it without a link.
FolderFacts HeldFolder::Facts() const {
    FolderFacts facts;
    FILE_STANDARD_INFO standard{};
    if (!anchor_ || !::GetFileInformationByHandleEx(anchor_->handle, FileStandardInfo, &standard, sizeof standard)) {
        facts.gone = true;
        return facts;
    }
    facts.gone = standard.DeletePending != FALSE || standard.NumberOfLinks == 0;
    return facts;
}

// Not told here: how soon a folder's time stamp follows a change of its
// names is the file system's own, so the core looks every time.
std::int64_t HeldFolder::NamesChangedNs() const { return 0; }

void HeldFolder::Release() {
    if (!anchor_) {
        return;
    }
    TheAnchors().Remove(anchor_);
    anchor_.reset();
}

// Shared for reading and writing, never for deletion: while it is held, no
// program can rename the folder, remove it or put anything in its place.
// The traverse right makes the open one that sharing counts.
Fault HoldFolder(const fs::path& folder, HeldFolder& out) {
    out.Release();
    Handle held(INVALID_HANDLE_VALUE);
    if (Fault fault = OpenFolderAt(folder.native(), FILE_TRAVERSE, FILE_SHARE_READ | FILE_SHARE_WRITE, held)) {
        return fault;
    }
    auto anchor = std::make_shared<HeldAnchor>();
    anchor->handle = held.release();
    anchor->key = KeyOf(folder.native());
    anchor->path = fs::path(std::wstring(Trimmed(folder.native())));
    TheAnchors().Add(anchor);
    out.anchor_ = std::move(anchor);
    return {};
}

// ---- The account file calls act as: Windows checks every call against
// the process's own token, and this program never takes another's.

bool MayActAsOthers() { return false; }

std::uint32_t OwnAccount() { return 0; }

void ActAs(std::optional<FileIdentity>) {}

IdentityScope::IdentityScope(Kind) {}

IdentityScope::~IdentityScope() = default;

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
    facts.owner = 0;  // an owner's SID is no POSIX account
    return {};
}

namespace {

// The file's index on its volume, without the volume's serial, which Wine
// reads from the disk at each ask: two files of other indexes are two.
std::optional<std::int64_t> IndexOnVolume(HANDLE h) {
    LARGE_INTEGER index{};
    IO_STATUS_BLOCK io{};
    if (Nt().queryInformation == nullptr ||
        !NT_SUCCESS(Nt().queryInformation(h, &io, &index, sizeof index, FileInternalInformation))) {
        return std::nullopt;
    }
    return index.QuadPart;
}

bool SameFileAndNoFolder(HANDLE at, HANDLE file) {
    BY_HANDLE_FILE_INFORMATION named{};
    BY_HANDLE_FILE_INFORMATION open{};
    return ::GetFileInformationByHandle(at, &named) && ::GetFileInformationByHandle(file, &open) &&
           (named.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && SameFile(named, open);
}

}  // namespace

bool NameLeadsTo(const fs::path& name, const OpenFile& file) {
    const Place place = PlaceOf(name);
    if (!place.ok()) {
        return false;
    }
    // Only the attributes: no open of the file's bytes, which any sharing allows.
    HANDLE h = INVALID_HANDLE_VALUE;
    OpenIn(place.root, place.name, {FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, kFolderOptions}, &h);
    const Handle at(h);
    if (!at.valid()) {
        return false;
    }
    const std::optional<std::int64_t> named = IndexOnVolume(at.get());
    const std::optional<std::int64_t> opened = IndexOnVolume(Native(file));
    if (named && opened && *named != *opened) {
        return false;
    }
    return SameFileAndNoFolder(at.get(), Native(file));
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
    const Place place = PlaceOf(file);
    if (!place.ok()) {
        return place.fault;
    }
    const ULONG attributes = ownerOnly ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (const DWORD error = OpenIn(place.root, place.name,
                                   {GENERIC_READ | GENERIC_WRITE, kShareAll, FILE_CREATE, FILE_NON_DIRECTORY_FILE,
                                    attributes},
                                   &h)) {
        return ErrorFault(error);
    }
    OpenFile made = Adopt(h);
    DWORD error = 0;
    if (!LockOnce(h, &error) || !WriteAll(h, bytes, &error)) {
        // Removed through the file itself, whatever its name shows by then.
        // The handle kept asks no deletion: a scanner that shares none may open the file.
        const Handle doomed(::ReOpenFile(h, DELETE, kShareAll, 0));
        FILE_DISPOSITION_INFO gone{TRUE};
        if (doomed.valid()) {
            ::SetFileInformationByHandle(doomed.get(), FileDispositionInfo, &gone, sizeof gone);
        }
        made.Close();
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
    const Place to = PlaceOf(target);
    const Place from = PlaceOf(replacement);
    const Place aside = PlaceOf(backup);
    for (const Place* place : {&to, &from, &aside}) {
        if (!place->ok()) {
            return {place->fault, {}};
        }
    }
    const std::wstring name = NameOnDisk(to);
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        // The old file stays open while it is aside: a put-back moves that very file.
        Handle old(INVALID_HANDLE_VALUE);
        bool link = false;
        DWORD error = ERROR_SUCCESS;
        if (!WhileShared([&] {
                error = OpenToMove(to, name, old, &link);
                if (error == ERROR_SUCCESS) {
                    error = RenameOpen(old.get(), aside.root, aside.name);
                }
                return error == ERROR_SUCCESS;
            })) {
            return {MoveFault(error, link), {}};
        }
        Handle fresh(INVALID_HANDLE_VALUE);
        error = OpenToMove(from, from.name, fresh, &link);
        if (error == ERROR_SUCCESS) {
            error = RenameOpen(fresh.get(), to.root, name);
        }
        if (error == ERROR_SUCCESS) {
            return {{}, backup, false};
        }
        std::string where;
        if (!PutBackAside(old.get(), backup, to, name, &where)) {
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
    if (name.empty()) {
        out.reset(::ReOpenFile(Native(file), GENERIC_READ, kNoWriters, 0));
    } else {
        const Place place = PlaceOf(name);
        HANDLE h = INVALID_HANDLE_VALUE;
        if (place.ok()) {
            OpenIn(place.root, place.name, {GENERIC_READ, kNoWriters, FILE_OPEN, kFileOptions}, &h);
        } else {
            ::SetLastError(ERROR_PATH_NOT_FOUND);
        }
        out.reset(h);
    }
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
    const Place source = PlaceOf(from);
    const Place target = PlaceOf(to);
    if (!source.ok() || !target.ok()) {
        return source.ok() ? target.fault : source.fault;
    }
    // Never over anything: a file made meanwhile by anyone wins.
    bool link = false;
    DWORD error = ERROR_SUCCESS;
    if (WhileShared([&] {
            error = MoveName(source, source.name, target, target.name, &link);
            return error == ERROR_SUCCESS;
        })) {
        return {};
    }
    return MoveFault(error, link);
}

// NTFS logs every change of a folder's entries: there is nothing to flush.
Fault FlushFolder(const fs::path&) { return {}; }

// The name itself goes, a link as a link, never what it leads to.
void Remove(const fs::path& file) {
    const Place place = PlaceOf(file);
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!place.ok() || OpenIn(place.root, place.name, {DELETE, kShareAll, FILE_OPEN, kFileOptions}, &h)) {
        return;
    }
    const Handle doomed(h);
    FILE_DISPOSITION_INFO gone{TRUE};
    ::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
}

// The folder takes the rights the users folder passes on: whoever may
// write the users folder may use it. Windows needs no owner given to it.
// A reparse point at its name, or at the users folder's, is refused as a
// link: the saves' files would go where it leads.
Fault MakeWorkFolder(const fs::path& folder, const fs::path&) {
    const Place place = PlaceOf(folder);
    if (!place.ok()) {
        return place.fault;
    }
    HANDLE h = INVALID_HANDLE_VALUE;
    ULONG_PTR outcome = 0;
    const OpenHow how{FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN_IF, FILE_DIRECTORY_FILE | kFolderOptions,
                      FILE_ATTRIBUTE_HIDDEN};
    if (const DWORD error = OpenIn(place.root, place.name, how, &h, &outcome)) {
        const Fault refused = OpenRefusal(place, error);
        // ERROR_DIRECTORY: a file stands there, no folder.
        return error == ERROR_DIRECTORY && refused.failure != Failure::Link ? Fault{Failure::NotAFile, {}} : refused;
    }
    const Handle made(h);
    if (outcome == FILE_CREATED) {
        const Handle changer(::ReOpenFile(h, FILE_WRITE_ATTRIBUTES, kShareAll, FILE_FLAG_BACKUP_SEMANTICS));
        FILE_BASIC_INFO basic{};  // zero times are left as they are
        basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN;
        if (changer.valid()) {
            ::SetFileInformationByHandle(changer.get(), FileBasicInfo, &basic, sizeof basic);
        }
        return {};
    }
    if (Fault fault = FolderItself(h)) {
        return fault;
    }
    if (const std::optional<Entry> entry = EntryIn(place.root, place.name); entry && IsReparse(entry->attributes)) {
        return {Failure::Link, {}};
    }
    return {};
}

// Rights on Windows are access lists that only an attempt reads rightly:
// a probe file is made in the folder and gone with its handle.
Fault MayCreateIn(const fs::path& folder) {
    const Place place = PlaceOf(folder / ProbeName());
    if (!place.ok()) {
        return place.fault;
    }
    HANDLE h = INVALID_HANDLE_VALUE;
    if (const DWORD error = OpenIn(place.root, place.name,
                                   {GENERIC_WRITE | DELETE, 0, FILE_CREATE,
                                    FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, FILE_ATTRIBUTE_HIDDEN},
                                   &h)) {
        return ErrorFault(error);
    }
    ::CloseHandle(h);
    return {};
}

Fault MayWrite(const fs::path& file) {
    Handle h(INVALID_HANDLE_VALUE);
    return OpenNoFollow(file, GENERIC_WRITE, h);
}

// A listing of a folder whose own name is no reparse point (nothing
// listed where one stands), through the held folder where it is held.
std::vector<fs::path::string_type> FolderNames(const fs::path& folder) {
    std::vector<fs::path::string_type> names;
    Handle listing(INVALID_HANDLE_VALUE);
    if (OpenFolderAt(folder.native(), FILE_LIST_DIRECTORY, kShareAll, listing)) {
        return names;
    }
    ForEachEntry(listing.get(), {}, [&](const FILE_ID_BOTH_DIR_INFO& entry) {
        const std::wstring_view name = NameOf(entry);
        if (name != L"." && name != L"..") {
            names.emplace_back(name);
        }
        return true;
    });
    return names;
}

// The name's own attributes, a reparse point's as it is; through a held
// folder where the item lies in one, else by the path, as Win32 tells it.
std::uint32_t FileAttributes(const fs::path& path) {
    if (path.empty()) {
        return 0;
    }
    if (!ThroughHeld(SplitPath(path.native()).folder)) {
        const DWORD attributes = ::GetFileAttributesW(Win32Path(path).c_str());
        return attributes == INVALID_FILE_ATTRIBUTES ? 0 : static_cast<std::uint32_t>(attributes);
    }
    const Place place = PlaceOf(path);
    HANDLE h = INVALID_HANDLE_VALUE;
    const OpenHow itself{FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, kFolderOptions};
    if (!place.ok() || OpenIn(place.root, place.name, itself, &h)) {
        return 0;
    }
    const Handle at(h);
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
        return 0;
    }
    return static_cast<std::uint32_t>(basic.FileAttributes);
}

std::vector<FolderItem> ListFolder(const fs::path& folder, std::string_view suffix) {
    std::vector<FolderItem> items;
    Handle listing(INVALID_HANDLE_VALUE);
    if (OpenFolderAt(folder.native(), FILE_LIST_DIRECTORY, kShareAll, listing)) {
        return items;
    }
    ForEachEntry(listing.get(), L"*" + WideFromUtf8(suffix), [&](const FILE_ID_BOTH_DIR_INFO& entry) {
        // The pattern also matches 8.3 short names: "backup.ini2" is
        // BACKUP~1.INI there.
        const std::wstring_view name = NameOf(entry);
        if (!EndsWithAsciiNoCase(name, suffix)) {
            return true;
        }
        const DWORD attributes = entry.FileAttributes;
        FolderItem item;
        item.name.assign(name);
        item.hidden = (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
        // A link is no user's file, wherever it leads.
        const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsLinkTag(TagOf(entry));
        item.regularFile = (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0 && !link;
        items.push_back(std::move(item));
        return true;
    });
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
    const Place place = PlaceOf(file);
    if (!place.ok()) {
        return place.fault;
    }
    HANDLE h = INVALID_HANDLE_VALUE;
    ULONG_PTR outcome = 0;
    const OpenHow how{FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      FILE_OPEN_IF, kFileOptions, FILE_ATTRIBUTE_NORMAL};
    if (const DWORD error = OpenIn(place.root, place.name, how, &h, &outcome)) {
        return OpenRefusal(place, error);
    }
    made = outcome == FILE_CREATED;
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

// The size of the name itself: a link's own, never that of what it leads to.
std::uint64_t SizeOf(const fs::path& file) {
    const Place place = PlaceOf(file);
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!place.ok() || OpenIn(place.root, place.name, {FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, kFileOptions}, &h)) {
        return 0;
    }
    const Handle at(h);
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
        return 0;
    }
    return static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
}

Fault RenameNew(const fs::path& from, const fs::path& to) {
    const Place source = PlaceOf(from);
    const Place target = PlaceOf(to);
    if (!source.ok() || !target.ok()) {
        return source.ok() ? target.fault : source.fault;
    }
    bool link = false;
    if (const DWORD error = MoveName(source, source.name, target, target.name, &link)) {
        return MoveFault(error, link);
    }
    return {};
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
    if (!IsBareUtf8Name(utf8Name)) {
        return std::nullopt;
    }
    const std::wstring name = WideFromUtf8(utf8Name);
    const Place place = PlaceOf(folder / name);
    if (!place.ok()) {
        return std::nullopt;
    }
    const std::optional<Entry> entry = EntryIn(place.root, place.name);
    return entry ? ItemOf(*entry, name) : std::nullopt;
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
