#include "startup.h"

#include <algorithm>

#include "text_codec.h"

namespace users {
namespace {

constexpr std::string_view kInstanceLockName = "lumora-users-admin";

std::u32string SortKey(const std::string& shown) {
    std::u32string key = DecodeUtf8(shown);
    for (char32_t& c : key) {
        c = UpperCase(c);
    }
    return key;
}

}  // namespace

std::filesystem::path UsersFolder(const std::filesystem::path& programFolder) {
    using Path = std::filesystem::path;
    Path::string_type text = programFolder.native();
    text += Path::preferred_separator;
    text += Path("Users").native();
    text += Path::preferred_separator;
    return Path(text);
}

bool ArquivoExiste(const std::filesystem::path& Caminho, bool SomenteDiretorio) {
    const std::uint32_t attributes = platform::FileAttributes(Caminho);
    return SomenteDiretorio ? (attributes & platform::kDirectoryAttribute) != 0 : attributes != 0;
}

std::vector<UserEntry> ListUsers(const std::filesystem::path& programFolder) {
    struct Keyed {
        std::u32string key;
        UserEntry entry;
    };
    std::vector<Keyed> found;
    for (platform::FolderItem& item : platform::ListFolder(UsersFolder(programFolder), ".ini")) {
        if (item.regularFile && !item.hidden) {
            std::string shown = platform::DisplayName(item.name);
            std::u32string key = SortKey(shown);
            found.push_back({std::move(key), {std::move(shown), std::move(item.name)}});
        }
    }
    std::sort(found.begin(), found.end(), [](const Keyed& a, const Keyed& b) {
        // Names equal but for case can only meet on a case-sensitive disk;
        // the raw name keeps their order stable.
        return a.key != b.key ? a.key < b.key : a.entry.file.native() < b.entry.file.native();
    });
    std::vector<UserEntry> users;
    users.reserve(found.size());
    for (Keyed& k : found) {
        users.push_back(std::move(k.entry));
    }
    return users;
}

StartUpResult StartUp(const std::filesystem::path& programFolder,
                      const std::optional<std::filesystem::path>& lockFolder) {
    platform::PrepareProcess();
    StartUpResult result;
    platform::LockResult lock = platform::AcquireInstanceLock(kInstanceLockName, lockFolder);
    if (lock.outcome == platform::LockOutcome::HeldElsewhere) {
        result.refusal = StartUpRefusal::AnotherCopy;
        return result;
    }
    if (lock.outcome == platform::LockOutcome::Unavailable) {
        result.refusal = StartUpRefusal::NoInstanceLock;
        result.reason = std::move(lock.reason);
        return result;
    }
    result.lock = std::move(lock.lock);
    result.usersFolder = UsersFolder(programFolder);
    if (!ArquivoExiste(result.usersFolder, true)) {
        result.refusal = StartUpRefusal::NoUsersFolder;
        return result;
    }
    result.users = ListUsers(programFolder);
    return result;
}

}  // namespace users
