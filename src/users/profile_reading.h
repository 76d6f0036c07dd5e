// Reading user files: one by its path, or many one after another from the
// users folder held open, each into memory lent from the read before.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "profile.h"
#include "startup.h"
#include "status.h"
#include "user_model.h"

namespace users {

// Reads the file once and hands its bytes to `use` (a view that lasts for the
// call); a file that cannot be read is a failure with its reason. The bytes
// go into `spare`'s memory and stay there for the next read, so that reading
// a large file again costs no fresh memory.
// With `gone`, also whether the read failed because the file no longer exists.
[[nodiscard]] Status ReadProfile(const UserFile& file, std::string& spare,
                                 const std::function<void(const ProfileText&)>& use, bool* gone = nullptr);

namespace platform {
class FolderHandle;
}

// The users folder held open while many user files are read one after
// another: each is opened by its name there, without a walk down the
// whole path.
class UserFolderReader {
public:
    explicit UserFolderReader(const std::filesystem::path& usersFolder);
    UserFolderReader(const UserFolderReader&) = delete;
    UserFolderReader& operator=(const UserFolderReader&) = delete;
    ~UserFolderReader();

    // As ReadProfile, for the file of `entry`.
    [[nodiscard]] Status Read(const UserEntry& entry, std::string& spare,
                              const std::function<void(const ProfileText&)>& use) const;
    // The entry the user list would show under exactly `name`; nothing when
    // there is none.
    [[nodiscard]] std::optional<UserEntry> Named(std::string_view name) const;

private:
    std::unique_ptr<platform::FolderHandle> folder_;
};

}  // namespace users
