// The few operating-system calls the core needs. Everything else in the core
// is plain standard C++; platform_posix.cpp and platform_windows.cpp hold the
// two sides of this header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace users::platform {

// Why a file operation failed, coarse enough to word for an administrator.
enum class Failure {
    None,
    Missing,          // the file does not exist
    FolderMissing,    // the folder that should hold the file does not exist
    NotAFile,         // a folder or another non-file stands at the path
    ReadOnly,         // the file is marked read-only
    AccessDenied,     // the operating system refused access
    DiskFull,         // no room left (or a file-size limit reached)
    Other,            // anything else
};

struct ReadResult {
    Failure failure = Failure::None;
    std::string bytes;
};

// Reads the whole file in one go; nothing is created or changed.
[[nodiscard]] ReadResult ReadWholeFile(const std::filesystem::path& file);

// Replaces the file's content atomically: a temporary file in the same folder,
// flushed to disk, renamed over the original. Permission bits (and, where
// allowed, the owner) of an existing file are kept; a link is written through
// to its target. On failure the original is untouched and no temporary file
// is left.
[[nodiscard]] Failure ReplaceFileContents(const std::filesystem::path& file, std::string_view bytes);

// The attribute word of a path, links followed: 0 when nothing can be found
// there, kDirectoryAttribute for a folder, non-zero for anything else.
inline constexpr std::uint32_t kDirectoryAttribute = 16;
[[nodiscard]] std::uint32_t FileAttributes(const std::filesystem::path& path);

struct FolderItem {
    std::filesystem::path name;  // bare native name
    bool regularFile = false;    // a file, or a link to one
    bool hidden = false;         // hidden (or system) by the platform's convention
};

// Every item of a folder, in no particular order; empty when it cannot be read.
// Only items whose name ends with `suffix` (ASCII case ignored) are examined,
// so that large folders cost one scan and one query per candidate.
[[nodiscard]] std::vector<FolderItem> ListFolder(const std::filesystem::path& folder, std::string_view suffix);

// The display text of a native file name, in UTF-8.
[[nodiscard]] std::string DisplayName(const std::filesystem::path& name);

// The folder of the running executable; empty when it cannot be told.
[[nodiscard]] std::filesystem::path ExecutableFolder();

// Held for the life of the program; the operating system drops it when the
// process ends, however it ends.
class InstanceLock {
public:
    virtual ~InstanceLock() = default;
};

enum class LockOutcome { Acquired, HeldElsewhere };

struct LockResult {
    LockOutcome outcome = LockOutcome::Acquired;
    std::unique_ptr<InstanceLock> lock;  // null when the lock could not be made at all
};

// One copy per user account: the lock's name carries `name` and the user.
[[nodiscard]] LockResult AcquireInstanceLock(std::string_view name);

}  // namespace users::platform
