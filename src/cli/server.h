// The server folder the command line works on: its users folder and list.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "startup.h"
#include "profile_reading.h"
#include "quoting.h"
#include "user_model.h"

namespace cli {

// Whether a command needs the whole user list, or finds its users by name.
enum class Listing { Whole, ByName };

struct Server {
    std::filesystem::path programFolder;
    std::filesystem::path usersFolder;
    std::vector<users::UserEntry> users;  // in the windows' order; with Listing::ByName, empty
    bool listed = true;
    std::shared_ptr<const users::UserFolderReader> reader;  // the users folder held open for reads
    std::shared_ptr<users::UsersFolderHold> hold;           // the users folder held for the command's life
    // The entries found by name, where FindUser's answers point.
    std::shared_ptr<std::deque<users::UserEntry>> found = std::make_shared<std::deque<users::UserEntry>>();

    [[nodiscard]] users::UserFile FileOf(const users::UserEntry& entry) const { return {usersFolder, entry}; }
};

// The users folder, held, and, with Listing::Whole, its list; nothing when
// the folder that should hold "Users" does not, or holds it where it is
// refused (`refusal` tells why). A command that names its users
// costs the same in a folder of ten users or of a million with ByName.
[[nodiscard]] std::optional<Server> OpenServer(const std::filesystem::path& programFolder,
                                               Listing listing = Listing::Whole,
                                               users::UsersFolderRefusal* refusal = nullptr);

struct UserMatch {
    const users::UserEntry* entry = nullptr;  // null: `failure` says why
    std::string failure;
};

// The entry named exactly, else the only one equal but for ASCII case.
[[nodiscard]] UserMatch FindUser(const Server& server, std::string_view name);

// The same answers for many names, each found without going through the
// whole list: for a command that names users by the thousand. The list is
// in the order of its keys, where names equal but for case sit together,
// so each name is a binary search and nothing is built beforehand. Over a
// server opened ByName, a name is first looked for as it is, and the folder
// is listed once, at the first name that is not there as it is. A name asked
// again gets the same entry.
class UserIndex {
public:
    explicit UserIndex(const Server& server) : server_(server) {}
    [[nodiscard]] UserMatch Find(std::string_view name);

private:
    [[nodiscard]] const std::vector<users::UserEntry>& List();

    const Server& server_;
    std::optional<std::vector<users::UserEntry>> list_;
    std::deque<users::UserEntry> exact_;
    std::unordered_map<std::string, UserMatch> asked_;
};


}  // namespace cli
