#include "server.h"

#include "quoting.h"
#include "text_codec.h"
#include "text_fold.h"

#include <algorithm>

namespace cli {

std::optional<Server> OpenServer(const std::filesystem::path& programFolder, Listing listing,
                                 users::UsersFolderRefusal* refusal) {
    Server server;
    server.programFolder = programFolder;
    server.usersFolder = users::UsersFolder(programFolder);
    users::HeldUsersFolder held = users::HoldUsersFolder(server.usersFolder);
    if (refusal != nullptr) {
        *refusal = held.refusal;
    }
    if (held.refusal != users::UsersFolderRefusal::None) {
        return std::nullopt;
    }
    server.hold = std::move(held.hold);
    server.listed = listing == Listing::Whole;
    if (server.listed) {
        server.users = users::ListUsers(programFolder);
    }
    server.reader = std::make_shared<const users::UserFolderReader>(server.usersFolder);
    return server;
}

namespace {

// The entry named exactly, else the only one alike but for case.
UserMatch MatchOf(std::string_view name, const users::UserEntry* exact,
                  const std::vector<const users::UserEntry*>& alike) {
    if (exact != nullptr) {
        return {exact, {}};
    }
    if (alike.size() == 1) {
        return {alike.front(), {}};
    }
    const std::string quoted = Quoted(name);
    if (alike.empty()) {
        return {nullptr, "The user " + quoted + " was not found in the Users folder"};
    }
    std::string names;
    for (const users::UserEntry* entry : alike) {
        names += (names.empty() ? "" : ", ") + QuotedIfNeeded(entry->name);
    }
    return {nullptr, "The user " + quoted + " is ambiguous: it matches " + names};
}

// A list entry's key, or a key already made.
std::string KeyOf(const users::UserEntry& entry) { return users::UserSortKey(entry.name); }
const std::string& KeyOf(const std::string& key) { return key; }

// The list is in the order of its keys, where names equal but for case sit
// together: a name is a binary search.
UserMatch InList(const std::vector<users::UserEntry>& users, std::string_view name) {
    const std::string key = users::UserSortKey(name);
    const auto [first, last] = std::equal_range(users.begin(), users.end(), key,
                                                [](const auto& a, const auto& b) { return KeyOf(a) < KeyOf(b); });
    std::vector<const users::UserEntry*> alike;
    for (auto it = first; it != last; ++it) {
        if (it->name == name) {
            return MatchOf(name, &*it, {});
        }
        // The same key may hold names that differ in the case of letters
        // beyond ASCII, which do not match.
        if (SameAsciiCase(it->name, name)) {
            alike.push_back(&*it);
        }
    }
    return MatchOf(name, nullptr, alike);
}

}  // namespace

UserMatch FindUser(const Server& server, std::string_view name) {
    if (!server.listed) {
        std::vector<users::UserEntry> named = users::UsersNamed(server.programFolder, name);
        std::vector<const users::UserEntry*> alike;
        for (users::UserEntry& entry : named) {
            alike.push_back(&server.found->emplace_back(std::move(entry)));
        }
        const bool exact = alike.size() == 1 && alike.front()->name == name;
        return MatchOf(name, exact ? alike.front() : nullptr, alike);
    }
    return InList(server.users, name);
}

const std::vector<users::UserEntry>& UserIndex::List() {
    if (!list_) {
        list_ = users::ListUsers(server_.programFolder);
    }
    return *list_;
}

UserMatch UserIndex::Find(std::string_view name) {
    if (server_.listed) {
        return InList(server_.users, name);
    }
    if (const auto asked = asked_.find(std::string(name)); asked != asked_.end()) {
        return asked->second;
    }
    UserMatch match;
    if (!list_) {
        if (std::optional<users::UserEntry> exact = server_.reader->Named(name)) {
            match = MatchOf(name, &exact_.emplace_back(std::move(*exact)), {});
        }
    }
    if (match.entry == nullptr) {
        match = InList(List(), name);
    }
    return asked_.emplace(std::string(name), std::move(match)).first->second;
}


}  // namespace cli
