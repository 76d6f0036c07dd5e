// The few operating-system calls the core needs. Everything else in the core
// is plain standard C++; platform_posix.cpp and platform_windows.cpp hold the
// two sides of this header.
#pragma once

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
    ReadOnly,         // the file has no write permission for anyone
    AccessDenied,     // the operating system refused access
    DiskFull,         // no room left, or the quota is used up
    SizeLimit,        // the process's file-size limit would be passed
    KeptChanging,     // another program kept changing the file while it was saved
    InUse,            // another program holds the file open and shares it too little
    BadName,          // a name the operating system cannot hold
    BackupLeft,       // an interrupted save left the file's earlier bytes beside it
    TooLarge,         // larger than any user file can sanely be
    Other,            // anything else
};

// No user file comes near this; a larger file is refused before it is read,
// so that a huge or sparse file cannot exhaust the memory.
inline constexpr std::uint64_t kMaxUserFileBytes = 256ull << 20;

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
};

// Reads the whole file in one go; nothing is created or changed. The bytes
// are read into `reuse`'s memory, so that reading a large file again costs
// no fresh memory.
[[nodiscard]] ReadResult ReadWholeFile(const std::filesystem::path& file, std::string reuse = {});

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

private:
    std::filesystem::path folder_;  // ends with a separator
    int descriptor_ = -1;           // the POSIX side's open folder
};

// What an edit makes of the file as it was just read: true with the new
// bytes in `next`, or false, which ends the update without writing.
using Editor = std::function<bool(const ReadResult& current, std::string& next)>;

// Memory that updates lend each other: the bytes read and the bytes made.
struct UpdateSpares {
    std::string current;
    std::string next;
};

struct UpdateResult {
    Failure failure = Failure::None;
    bool whileReading = false;  // the failure came from reading the file
    std::string detail;         // the system's words, where the system gave the failure; the backup's name (BackupLeft)
    std::uint64_t size = 0;     // the file's size (TooLarge)
};

// Changes a file in one atomic step. Waits for the program's other writers
// of the file, reads it, hands it to `editor` (a missing file as
// Failure::Missing, any other read failure ends the update) and puts the
// bytes it gives in place: through a flushed temporary file renamed over
// the file, or, where a new file could not keep the owner or the file has
// several links, written in place behind a flushed backup. The folder is
// flushed before success is reported. When the file changed after it was
// read, all of it is redone on the new bytes. Mode and owner are kept; a
// link is written through to its target; on failure the file is unchanged.
// With CheckOnly everything up to the replacement is done, the file's and
// its folder's permissions included, and nothing is written.
enum class UpdateMode { Replace, CheckOnly };
[[nodiscard]] UpdateResult UpdateFile(const std::filesystem::path& file, const Editor& editor,
                                      UpdateSpares* spares = nullptr, UpdateMode mode = UpdateMode::Replace);

// For tests: runs after the new bytes are ready and before the check that
// the file is still the one that was read.
void SetBeforeReplaceHook(std::function<void()> hook);

// The attribute word of a path, links followed: 0 when nothing can be found
// there, kDirectoryAttribute for a folder, non-zero for anything else.
inline constexpr std::uint32_t kDirectoryAttribute = 16;
[[nodiscard]] std::uint32_t FileAttributes(const std::filesystem::path& path);

struct FolderItem {
    std::filesystem::path::string_type name;  // bare native name
    bool regularFile = false;    // a file, or a link to one
    bool hidden = false;         // hidden (or system) by the platform's convention
};

// Every item of a folder, in no particular order; empty when it cannot be read.
// Only items whose name ends with `suffix` (ASCII case ignored) are examined,
// so that large folders cost one scan and one query per candidate.
[[nodiscard]] std::vector<FolderItem> ListFolder(const std::filesystem::path& folder, std::string_view suffix);

// The 8-bit text of user files as the system's profile functions hand it
// over: in Windows's ANSI code page there, in Windows-1252 elsewhere.
[[nodiscard]] std::string DecodeSystemText(std::string_view bytes);
// Fails on malformed UTF-8 or on a character the code page does not hold.
[[nodiscard]] std::optional<std::string> EncodeSystemText(std::string_view utf8, EncodeFailure* failure);

// The display text of a native file name, in UTF-8.
[[nodiscard]] std::string DisplayName(const std::filesystem::path::string_type& name);

// The folder of the running executable; empty when it cannot be told.
[[nodiscard]] std::filesystem::path ExecutableFolder();

// Process-wide settings the core relies on: a write past the file-size
// limit must fail with a reason rather than end the program.
void PrepareProcess();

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
