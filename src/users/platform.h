// The few operating-system calls the core needs. Everything else in the core
// is plain standard C++; platform_posix.cpp and platform_windows.cpp hold the
// two sides of this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text_codec.h"

namespace users::platform {

// Why a file operation failed, coarse enough to word for an administrator.
enum class Failure {
    None,
    Missing,          // the file does not exist
    FolderMissing,    // the folder that should hold the file does not exist
    NotAFile,         // a folder, a pipe or another non-file stands at the path
    LinkLoop,         // the path's links lead round in a circle
    Link,             // the file's name is a link, which is never followed
    Locked,           // another copy of this program held the file's lock too long
    NotText,          // the file holds bytes no text file holds
    CannotKeep,       // a new file could not be given what the old one carries
    Exists,           // something stands where a new file was to go
    Unconfirmed,      // written, but the disk did not confirm it
    ReadOnly,         // the file has no write permission for anyone
    AccessDenied,     // the operating system refused access
    DiskFull,         // no room left, or the quota is used up
    SizeLimit,        // the process's file-size limit would be passed
    KeptChanging,     // another program kept changing the file while it was saved
    InUse,            // another program holds the file open and shares it too little
    BadName,          // a name the operating system cannot hold
    TooLarge,         // larger than any user file can sanely be
    HardLinked,       // the file has other names, which a write would change too
    ForeignOwner,     // the file belongs to another account than its folder's owner
    UnsafeFolder,     // the work folder is a link, or other accounts may change it
    Other,            // anything else
};

// No user file comes near this; a larger file is refused before it is read,
// so that a huge or sparse file cannot exhaust the memory.
inline constexpr std::uint64_t kMaxUserFileBytes = 256ull << 20;

// The size told of a file found to grow past kMaxUserFileBytes while it was
// read: its size now (0 when that cannot be asked), at least one byte past it.
[[nodiscard]] constexpr std::uint64_t GrownPastLargest(std::uint64_t now) {
    return now > kMaxUserFileBytes ? now : kMaxUserFileBytes + 1;
}

// One version of a file: any write to it or replacement of it gives another.
struct FileVersion {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

struct ReadResult {
    Failure failure = Failure::None;
    std::string detail;  // the system's words for the failure, where the system gave it
    std::string bytes;
    FileVersion version;
    std::uint64_t size = 0;  // as the file system gave it, also when TooLarge
    std::string warning;     // read, but what the reader should still know
};

// Reads the whole file in one go; nothing is created or changed. The bytes
// are read into `reuse`'s memory, so that reading a large file again costs
// no fresh memory. Without the version: most files are read whole before
// their size is asked.
[[nodiscard]] ReadResult ReadWholeFile(const std::filesystem::path& file, std::string reuse = {});

// An item of a folder, as a listing finds it.
struct FolderItem {
    std::filesystem::path::string_type name;  // bare native name
    bool regularFile = false;    // a file, or a link to one
    bool hidden = false;         // hidden (or system) by the platform's convention
};

// A folder held open for reading many files in it one after another: each
// is opened by its name in the folder, which spares the walk down the whole
// path. Where the folder cannot be held, the files are read by their paths.
class FolderHandle {
public:
    explicit FolderHandle(std::filesystem::path folder);
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle();

    // As ReadWholeFile of the file `name` (a bare name) in the folder, for
    // files a listing of the folder found regular, and without the version:
    // most are read whole before their size is asked.
    [[nodiscard]] ReadResult ReadFile(const std::filesystem::path::string_type& name, std::string reuse = {}) const;
    // As ItemNamed, in this folder, without a walk down its path.
    [[nodiscard]] std::optional<FolderItem> Item(std::string_view utf8Name) const;
    // The folder's path, ending with a separator.
    [[nodiscard]] const std::filesystem::path& Path() const { return folder_; }

private:
    std::filesystem::path folder_;  // ends with a separator
    int descriptor_ = -1;           // the open folder (a descriptor, or on Windows a handle)
};

// An open file of the platform; closed with the object.
class OpenFile {
public:
    OpenFile() = default;
    explicit OpenFile(std::intptr_t handle) : handle_(handle) {}
    OpenFile(OpenFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
    OpenFile& operator=(OpenFile&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = other.handle_;
            other.handle_ = kNone;
        }
        return *this;
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() { Close(); }

    [[nodiscard]] bool IsOpen() const { return handle_ != kNone; }
    [[nodiscard]] std::intptr_t Handle() const { return handle_; }
    void Close();

    static constexpr std::intptr_t kNone = -1;

private:
    std::intptr_t handle_ = kNone;  // a descriptor, or a HANDLE
};

// The outcome of one primitive: Failure::None, or why not.
struct [[nodiscard]] Fault {
    Failure failure = Failure::None;
    std::string detail;  // the system's words, where it gave some
    explicit operator bool() const { return failure != Failure::None; }
};

// ---- Folders held open, and the account the core's file calls act as.

// Who owns a folder, and who else may change its names.
struct FolderFacts {
    std::uint32_t owner = 0;  // a POSIX user id; 0 where the system has none to tell
    std::uint32_t group = 0;
    bool groupMayWrite = false;
    bool othersMayWrite = false;  // any account at all may add, remove or rename its items
    bool gone = false;            // removed since it was held
};

struct HeldAnchor;

// A folder opened once, without following a link at its name, and held
// open while this object lives: every path of an item directly in it (and
// the folder paths held through it) is reached through the open folder,
// never by walking its path again, so that a folder renamed, replaced or
// linked in its place meanwhile changes nothing.
class HeldFolder {
public:
    HeldFolder() = default;
    HeldFolder(HeldFolder&&) noexcept = default;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder() { Release(); }

    [[nodiscard]] bool IsHeld() const { return anchor_ != nullptr; }
    // The folder's path as it was held, without a separator at its end.
    [[nodiscard]] const std::filesystem::path& Path() const;
    // As the folder is now (its owner, its access, whether it was removed).
    [[nodiscard]] FolderFacts Facts() const;
    // When its names last changed, in nanoseconds of the system's clock; 0
    // where that cannot be told.
    [[nodiscard]] std::int64_t NamesChangedNs() const;
    void Release();

private:
    friend Fault HoldFolder(const std::filesystem::path& folder, HeldFolder& out);
    std::shared_ptr<HeldAnchor> anchor_;
};

// Holds `folder`, reached through a held folder when it lies in one:
// Failure::Link when its name is a link (or, on Windows, any reparse
// point), NotAFile when it is no folder, Missing or FolderMissing.
[[nodiscard]] Fault HoldFolder(const std::filesystem::path& folder, HeldFolder& out);

// The account and group the kernel checks a file call against.
struct FileIdentity {
    std::uint32_t user = 0;
    std::uint32_t group = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Whether this process may act as another account (root, on POSIX).
[[nodiscard]] bool MayActAsOthers();
// This process's own account: the owner of what it makes as itself.
[[nodiscard]] std::uint32_t OwnAccount();

// From now on every file call of this header acts, in whatever thread,
// with `identity`'s rights and none of the process's own beyond them, so
// that the kernel refuses what that account could not do; nothing: as the
// process itself. Not nested: the last call holds. Nothing on Windows.
void ActAs(std::optional<FileIdentity> identity);

// For a thread's extent: its file calls take the identity ActAs gave
// (Acting), or the process's own (Itself, for files only this process may
// make or trust). The file calls of this header take Acting on their own;
// a thread that makes many holds one for its life, which spares a switch
// per call. Nested scopes restore what was before them.
class IdentityScope {
public:
    enum Kind { Acting, Itself };
    explicit IdentityScope(Kind kind = Acting);
    IdentityScope(const IdentityScope&) = delete;
    IdentityScope& operator=(const IdentityScope&) = delete;
    ~IdentityScope();

private:
    Kind previousKind_ = Acting;
    int previousDepth_ = 0;
    bool switched_ = false;
    std::optional<FileIdentity> previous_;
};

struct FileFacts {
    FileVersion version;
    bool regular = false;
    std::uint32_t links = 1;
    bool readOnly = false;  // nobody may write it (mode or read-only attribute)
    std::uint32_t owner = 0;  // the owning account (a POSIX user id; 0 where the system has none to tell)
};

enum class OpenFor { Reading, Writing };

// Opens an existing file, refusing a link at its name (Failure::Link) and
// anything that is no regular file (Failure::NotAFile), without waiting on
// a pipe.
[[nodiscard]] Fault OpenExisting(const std::filesystem::path& file, OpenFor purpose, OpenFile& out);
[[nodiscard]] Fault FactsOf(const OpenFile& file, FileFacts& facts);
// Whether the name leads, without a link, to the open file now.
[[nodiscard]] bool NameLeadsTo(const std::filesystem::path& name, const OpenFile& file);
// The whole open file from its start.
[[nodiscard]] Fault ReadOpen(const OpenFile& file, std::string& bytes);
// Up to `most` bytes of the open file from `offset` into `bytes`, which
// are empty at its end: for files read a piece at a time.
[[nodiscard]] Fault ReadPiece(const OpenFile& file, std::uint64_t offset, std::size_t most, std::string& bytes);

// This program's writer lock of an open file, waited for at most `wait`:
// Failure::Locked after that. Only this program's copies take it; the
// server takes none.
[[nodiscard]] Fault LockWithin(const OpenFile& file, std::chrono::milliseconds wait);
// The same lock without waiting: false when someone holds it.
[[nodiscard]] bool TryLock(const OpenFile& file);

// A new file (never in the place of one) holding `bytes`, left open and
// locked in `out`: readable by its owner only, or as any new file.
[[nodiscard]] Fault CreateNew(const std::filesystem::path& file, std::string_view bytes, OpenFile& out,
                              bool ownerOnly);
// Gives `to` what `from` carries beside its bytes: owner, group, mode, and
// on POSIX its ACL and extended attributes. Failure::CannotKeep when not
// all of it can be given.
[[nodiscard]] Fault TakeOver(const OpenFile& from, const OpenFile& to);

// Puts `replacement` in the place of `target` and hands back the file it
// displaced, at `displaced`: the replacement's name where the system
// exchanges the two (POSIX), `backup` where it moves the old one aside
// (Windows) or, on POSIX without an exchange (the file system has none, or
// `exchange` is false), links it there before the rename. `displaced` is
// empty where the system could only replace, and the displaced file is then
// gone but for handles still open on it; `renamed` tells that.
struct Swapped {
    Fault fault;
    std::filesystem::path displaced;
    bool renamed = false;  // replaced by a plain rename, nothing handed back
};
[[nodiscard]] Swapped Swap(const std::filesystem::path& target, const std::filesystem::path& replacement,
                           const std::filesystem::path& backup, bool exchange = true);

enum class Hold { Held, Writing, Unheld };

// Writers held off an open file for a moment: while it is held, an open
// of the file for writing waits until it ends (a read lease, on Linux).
class WriteHold {
public:
    WriteHold() = default;
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;
    ~WriteHold() { Release(); }
    // Whether a writer (or, held off others, anyone) has begun to open the
    // file since it was held: its open goes on once the hold ends, with
    // whatever file the name resolved to then.
    [[nodiscard]] bool Broken() const;
    void Release();

private:
    friend Hold HoldOffWriters(const OpenFile& file, WriteHold& hold);
    friend Hold HoldOffOthers(const OpenFile& file, const std::filesystem::path& name,
                              std::chrono::milliseconds wait, WriteHold& hold);
    std::intptr_t handle_ = OpenFile::kNone;
    bool others_ = false;  // everyone held off, not only writers
};

// HoldOffWriters: Held when nobody has the file open for writing, and
// nobody can start to while the hold lasts; Writing when somebody has it
// open for writing now; Unheld when none can be held off here (no leases
// on this file system, or, on Windows, where a writer's open would fail
// rather than wait: a writer seen at that moment is still told as Writing).
[[nodiscard]] Hold HoldOffWriters(const OpenFile& file, WriteHold& hold);
// The same for every other opener, readers too, on a file open for writing
// that this process has open nowhere else (a write lease, on Linux): Held
// once nobody else has it open, waited for at most `wait` (a close of the
// file at `name` is waited for, never a time); Writing when somebody still
// does then; Unheld where none can be held off.
[[nodiscard]] Hold HoldOffOthers(const OpenFile& file, const std::filesystem::path& name,
                                 std::chrono::milliseconds wait, WriteHold& hold);
// Whether HoldOffOthers can ever hold here: false where it never does.
[[nodiscard]] bool CanHoldOffOthers();

// Whether anyone holds a file open for writing.
enum class Writers { None, StillWriting, CannotTell };

// Makes what was written to the file, and its attributes, durable.
[[nodiscard]] Fault Flush(const OpenFile& file);

// Reads the whole file once nobody holds it open for writing (waited for at
// most `wait`) and while nobody may start to: a writer that opens it during
// the read has the read made again once it is done. `bytes` hold the file
// only when it gives None: StillWriting after the wait, CannotTell where
// the system cannot tell or the read failed.
[[nodiscard]] Writers ReadUnwritten(const OpenFile& file, const std::filesystem::path& name,
                                    std::chrono::milliseconds wait, std::string& bytes);

// Writes `bytes` over the open file from its start, cut to their length,
// and flushes them.
[[nodiscard]] Fault Overwrite(const OpenFile& file, std::string_view bytes);

// Moves `from` to `to` only while nothing stands at `to`: Failure::Exists
// when something does.
[[nodiscard]] Fault PlaceNew(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes a change of the folder's entries durable; Windows has no such flush
// (its file systems log renames) and succeeds.
[[nodiscard]] Fault FlushFolder(const std::filesystem::path& folder);

void Remove(const std::filesystem::path& file);

// The folder for the hidden files of saves, made when missing with the
// owner and group of `parent` (where they can be given) and closed to others;
// a folder made here is a name of `parent` flushed before this returns.
[[nodiscard]] Fault MakeWorkFolder(const std::filesystem::path& folder, const std::filesystem::path& parent);

// Whether new files may be made in the folder, and the open file written.
[[nodiscard]] Fault MayCreateIn(const std::filesystem::path& folder);
[[nodiscard]] Fault MayWrite(const std::filesystem::path& file);

// The bare names of a folder's entries but "." and "..".
[[nodiscard]] std::vector<std::filesystem::path::string_type> FolderNames(const std::filesystem::path& folder);

// How long a save waits for another copy's lock, and for a writer of the
// displaced file.
inline constexpr std::chrono::milliseconds kLockWait{5000};

// The attribute word of a path, links followed: 0 when nothing can be found
// there, kDirectoryAttribute for a folder, non-zero for anything else.
inline constexpr std::uint32_t kDirectoryAttribute = 16;
[[nodiscard]] std::uint32_t FileAttributes(const std::filesystem::path& path);

// Every item of a folder, in no particular order; empty when it cannot be read.
// Only items whose name ends with `suffix` (ASCII case ignored) are examined,
// so that large folders cost one scan and one query per candidate.
[[nodiscard]] std::vector<FolderItem> ListFolder(const std::filesystem::path& folder, std::string_view suffix);

// The 8-bit text of user files as the system's profile functions hand it
// over: in Windows's ANSI code page there, in Windows-1252 elsewhere.
[[nodiscard]] std::string DecodeSystemText(std::string_view bytes);
// How much of a longer value the system's profile functions hand over: at
// most `limit` bytes, ending where a character of the code page ends.
[[nodiscard]] std::size_t SystemTextPrefix(std::string_view bytes, std::size_t limit);
// Fails on malformed UTF-8 or on a character the code page does not hold.
[[nodiscard]] std::optional<std::string> EncodeSystemText(std::string_view utf8, EncodeFailure* failure);

// The item of `folder` named exactly `name` (the name as the system spells
// it, case included), as ListFolder would give it; nothing when there is
// none, or it cannot be told without a scan.
[[nodiscard]] std::optional<FolderItem> ItemNamed(const std::filesystem::path& folder, std::string_view utf8Name);

// The display text of a native file name, in UTF-8.
[[nodiscard]] std::string DisplayName(const std::filesystem::path::string_type& name);

// The folder of the running executable; empty when it cannot be told.
[[nodiscard]] std::filesystem::path ExecutableFolder();
// The running executable's real file; empty when it cannot be told.
[[nodiscard]] std::filesystem::path ExecutableFile();

// The file, or the first folder above it, that an account other than this
// process's own and the system's (root) may change: its owner is another
// account, or its group or everyone may write it, or it lies in a folder
// others may write (a sticky one only guards items of this process or
// root). Nothing when there is none; nothing on Windows.
[[nodiscard]] std::optional<std::filesystem::path> ChangeableByOthers(const std::filesystem::path& file);

// Gives the calling thread a table of open files of its own, a copy of the
// process's, where the system has such tables: threads that open and close
// thousands of files then do not wait on one lock. What the thread opens
// afterwards is its own, so it is for threads that close all they open and
// hand no open file to another.
void UseOwnFileTable();

// The processors this process may run on (its affinity, where the system
// tells it), at least one.
[[nodiscard]] unsigned UsableCores();

// The program's arguments in UTF-8: as given on POSIX; on Windows from the
// command line's UTF-16, whatever the ANSI code page.
[[nodiscard]] std::vector<std::string> ProgramArguments(int argc, char** argv);
// An environment variable's value in UTF-8; nothing when it is not set.
[[nodiscard]] std::optional<std::string> EnvironmentValue(const char* name);
// A console that standard output or error goes to shows UTF-8 (Windows
// consoles show the OEM code page otherwise); nothing elsewhere.
void UseUtf8Console();

// Appends `bytes` to the change journal at `file` in one write and leaves
// it open in `out`, for the caller to Flush; `made` tells that this call
// made the file, whose name is then not yet flushed. A journal made anew has
// the access of the user files in `usersFolder`: that folder's owner and
// group where this process may give them, and readable and writable by its
// owner alone, or by the group too where the folder gives its group write,
// never by others, whatever the umask. A link at its name is refused.
[[nodiscard]] Fault Append(const std::filesystem::path& file, std::string_view bytes,
                           const std::filesystem::path& usersFolder, OpenFile& out, bool& made);
// The journal's size, 0 when it is missing.
[[nodiscard]] std::uint64_t SizeOf(const std::filesystem::path& file);
// Renames `from` to `to` only while nothing stands at `to`: Failure::Exists
// when something does, and nothing moved.
[[nodiscard]] Fault RenameNew(const std::filesystem::path& from, const std::filesystem::path& to);
// The name of the operating-system user this process runs as.
[[nodiscard]] std::string CurrentUserName();

// The process's standard streams, for the command line.
enum class StandardStream { Input, Output, Error };

// Writes all of `bytes`, as they are (no line-end translation).
[[nodiscard]] Fault WriteStandard(StandardStream stream, std::string_view bytes);
// Reads standard input to its end.
[[nodiscard]] Fault ReadStandardInput(std::string& bytes);
[[nodiscard]] bool IsTerminal(StandardStream stream);
// The width of the terminal the stream goes to, in columns; 0 when unknown.
[[nodiscard]] int TerminalColumns(StandardStream stream);

// Process-wide settings the core relies on: a write past the file-size
// limit must fail with a reason rather than end the program.
void PrepareProcess();

// This process's number: a child made by fork has none of its parent's
// threads, and tells it by a number of its own.
[[nodiscard]] std::uint64_t ProcessNumber();

// Held for the life of the program; the operating system drops it when the
// process ends, however it ends.
class InstanceLock {
public:
    virtual ~InstanceLock() = default;
};

enum class LockOutcome { Acquired, HeldElsewhere, Unavailable };

struct LockResult {
    LockOutcome outcome = LockOutcome::Acquired;
    std::unique_ptr<InstanceLock> lock;
    std::string reason;  // why, when Unavailable
};

// One copy per user account, wherever it is started from and whatever its
// environment says: the lock's place follows from the user alone. A test
// may name the folder that holds the lock instead.
[[nodiscard]] LockResult AcquireInstanceLock(std::string_view name,
                                             const std::optional<std::filesystem::path>& folder = std::nullopt);

}  // namespace users::platform
