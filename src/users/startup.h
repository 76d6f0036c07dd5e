// Start-up checks and the list of users.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace users {

// One user file of the users folder.
struct UserEntry {
    std::string name;                          // as shown, in UTF-8
    std::filesystem::path::string_type file;  // the file's exact bare name on disk, as the system spells it
};

// What the user list is sorted by: the name upper-cased, compared byte by
// byte. Names equal but for ASCII case have the same key.
[[nodiscard]] std::string UserSortKey(std::string_view shown);

// The program folder followed by "<sep>Users<sep>", joined as plain text.
[[nodiscard]] std::filesystem::path UsersFolder(const std::filesystem::path& programFolder);

// Whether a path exists; with SomenteDiretorio, whether it is a folder.
[[nodiscard]] bool ArquivoExiste(const std::filesystem::path& Caminho, bool SomenteDiretorio);

// The visible regular .ini files of the users folder, in the order the
// server's platform lists them (by upper-cased name).
[[nodiscard]] std::vector<UserEntry> ListUsers(const std::filesystem::path& programFolder);

// The entry the user list would show for the item of the users folder
// under exactly `name` (as FolderHandle::Item or ItemNamed found it).
[[nodiscard]] std::optional<UserEntry> UserShownAs(const std::optional<platform::FolderItem>& item,
                                                   std::string_view name);

// The entries the user list would show under `name`: the one of exactly
// that name alone when there is one (found without reading the folder),
// else every one equal to it but for ASCII case, in the list's order, from
// one scan of the folder that keeps no list.
[[nodiscard]] std::vector<UserEntry> UsersNamed(const std::filesystem::path& programFolder, std::string_view name);

// The users folder opened once, without following a link at its name, for
// a program's or a command's life: every file in it and in its work folder
// is reached through the open folder, never by its path again. Run as root
// in a folder of another account, every file call acts as that account
// (its owner and group) for as long, so that the kernel refuses what that
// account could not do.
class UsersFolderHold {
public:
    UsersFolderHold(const UsersFolderHold&) = delete;
    UsersFolderHold& operator=(const UsersFolderHold&) = delete;
    ~UsersFolderHold();
    // The account file calls act as; nothing when the process's own.
    [[nodiscard]] const std::optional<platform::FileIdentity>& ActingAs() const { return actingAs_; }

private:
    friend struct HeldUsersFolder HoldUsersFolder(const std::filesystem::path& usersFolder);
    UsersFolderHold() = default;
    std::filesystem::path path_;
    platform::HeldFolder folder_;
    std::optional<platform::FileIdentity> actingAs_;
};

enum class UsersFolderRefusal {
    None,
    Missing,    // no folder there
    Link,       // a link stands at its name
    OpenToAll,  // run as root, every account may change it
};

struct HeldUsersFolder {
    UsersFolderRefusal refusal = UsersFolderRefusal::None;
    std::unique_ptr<UsersFolderHold> hold;
};

// Holds the users folder at `usersFolder`, or says why not.
[[nodiscard]] HeldUsersFolder HoldUsersFolder(const std::filesystem::path& usersFolder);

// Held for the program's life: while it is, no other copy starts.
using InstanceLock = platform::InstanceLock;

// The folder of the running program; empty when it cannot be told.
[[nodiscard]] std::filesystem::path ProgramFolder();

enum class StartUpRefusal { None, AnotherCopy, NoInstanceLock, NoUsersFolder, UnsafeUsersFolder };

struct StartUpResult {
    StartUpRefusal refusal = StartUpRefusal::None;
    std::string reason;                            // NoInstanceLock: why
    UsersFolderRefusal folderRefusal = UsersFolderRefusal::None;  // UnsafeUsersFolder: why
    std::unique_ptr<InstanceLock> lock;            // keep for the program's life: the lock, and the held users folder
    std::filesystem::path usersFolder;
    std::vector<UserEntry> users;
};

// Gives the user list of a program folder.
using UserLister = std::function<std::vector<UserEntry>()>;

// The single-instance test, the users-folder test and the listing, in that
// order; a program folder that could not be told has no users folder.
// `lockFolder` stands in for the lock's own place in tests. The list comes
// from `listUsers` when given (a listing begun earlier), else from ListUsers
// once the tests have passed.
// `held` is the users folder held before the list was begun, when it was.
[[nodiscard]] StartUpResult StartUp(const std::filesystem::path& programFolder,
                                    const std::optional<std::filesystem::path>& lockFolder = std::nullopt,
                                    const UserLister& listUsers = {}, std::optional<HeldUsersFolder> held = {});

}  // namespace users
