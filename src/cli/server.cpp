#include "server.h"

#include "quoting.h"
#include "text_codec.h"

#include <algorithm>

namespace cli {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<Server> OpenServer(const std::filesystem::path& programFolder, Listing listing) {
    Server server;
    server.programFolder = programFolder;
    server.usersFolder = users::UsersFolder(programFolder);
    if (!users::ArquivoExiste(server.usersFolder, true)) {
        return std::nullopt;
    }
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
        names += (names.empty() ? "" : ", ") + entry->name;
    }
    return {nullptr, "The user " + quoted + " is ambiguous: it matches " + names};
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
    std::vector<const users::UserEntry*> alike;
    for (const users::UserEntry& entry : server.users) {
        if (entry.name == name) {
            return MatchOf(name, &entry, {});
        }
        if (SameAsciiCase(entry.name, name)) {
            alike.push_back(&entry);
        }
    }
    return MatchOf(name, nullptr, alike);
}

UserIndex::UserIndex(const Server& server) {
    exact_.reserve(server.users.size());
    for (const users::UserEntry& entry : server.users) {
        exact_.emplace(entry.name, &entry);
        folded_[AsciiLower(entry.name)].push_back(&entry);
    }
}

UserMatch UserIndex::Find(std::string_view name) const {
    if (const auto found = exact_.find(name); found != exact_.end()) {
        return MatchOf(name, found->second, {});
    }
    const auto alike = folded_.find(AsciiLower(name));
    return MatchOf(name, nullptr, alike != folded_.end() ? alike->second : std::vector<const users::UserEntry*>{});
}

std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
    return lower;
}

bool SameAsciiCase(std::string_view a, std::string_view b) { return users::SameAsciiNoCase(a, b); }

}  // namespace cli
