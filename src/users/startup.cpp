#include "startup.h"

#include <algorithm>

#include "file_access.h"
#include "text_codec.h"

namespace users {
namespace {

constexpr std::string_view kInstanceLockName = "lumora-users-admin";

// A user's file: its name ends so, and the list shows it when it is a
// regular file that is not hidden.
constexpr std::string_view kUserSuffix = ".ini";

bool Shown(const platform::FolderItem& item) { return item.regularFile && !item.hidden; }

// The user list's order: by the upper-cased name, then (names equal but
// for case can only meet on a case-sensitive disk) by the raw file name,
// which keeps their order stable.
bool ListedBefore(std::string_view keyA, const std::filesystem::path::string_type& fileA, std::string_view keyB,
                  const std::filesystem::path::string_type& fileB) {
    const int byKey = keyA.compare(keyB);
    return byKey != 0 ? byKey < 0 : fileA < fileB;
}

// A hint that `at` is wanted soon; nothing where the compiler has no such hint.
void Prefetch(const void* at) {
#if defined(__GNUC__)
    __builtin_prefetch(at);
#else
    static_cast<void>(at);
#endif
}

}  // namespace

// The upper-cased name in UTF-8, whose byte order is the order of its
// code points; plain ASCII, the usual case, is upper-cased byte by byte.
std::string UserSortKey(std::string_view shown) {
    std::string key(shown);
    bool ascii = true;
    for (char& c : key) {
        if ((static_cast<unsigned char>(c) & 0x80) != 0) {
            ascii = false;
            break;
        }
        c = AsciiUpperOf(c);
    }
    if (ascii) {
        return key;
    }
    key.clear();
    for (const char32_t c : DecodeUtf8(shown)) {
        AppendUtf8(key, UpperCase(c));
    }
    return key;
}

std::filesystem::path ProgramFolder() { return platform::ExecutableFolder(); }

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
    const std::filesystem::path usersFolder = UsersFolder(programFolder);
    SettleInterruptedSaves(usersFolder);
    std::vector<platform::FolderItem> items = platform::ListFolder(usersFolder, kUserSuffix);
    std::vector<std::string> shown;
    std::vector<std::string> keys;
    shown.reserve(items.size());
    keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (Shown(items[i])) {
            shown.push_back(platform::DisplayName(items[i].name));
            keys.push_back(UserSortKey(shown.back()));
            if (shown.size() - 1 != i) {
                items[shown.size() - 1].name = std::move(items[i].name);  // kept entries packed at the front
            }
        }
    }
    // The sort moves small records that hold the first sixteen bytes of the
    // key, so that most comparisons need not look elsewhere.
    struct Ranked {
        std::uint64_t head = 0;
        std::uint64_t next = 0;
        std::uint32_t index = 0;
    };
    const auto bigEndian = [](std::string_view bytes) {
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            word = (word << 8) | (i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u);
        }
        return word;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string_view key = keys[i];
        ranked.push_back({bigEndian(key), bigEndian(key.size() > 8 ? key.substr(8) : std::string_view()),
                          static_cast<std::uint32_t>(i)});
    }
    std::sort(ranked.begin(), ranked.end(), [&](const Ranked& a, const Ranked& b) {
        if (a.head != b.head) {
            return a.head < b.head;
        }
        if (a.next != b.next) {
            return a.next < b.next;
        }
        return ListedBefore(keys[a.index], items[a.index].name, keys[b.index], items[b.index].name);
    });
    // The names are gathered in sorted order, far apart in memory: asking for
    // them a few steps ahead keeps the gather from waiting on each.
    constexpr std::size_t kAhead = 16;
    std::vector<UserEntry> users;
    users.reserve(ranked.size());
    for (std::size_t k = 0; k < ranked.size(); ++k) {
        if (k + kAhead < ranked.size()) {
            Prefetch(&shown[ranked[k + kAhead].index]);
            Prefetch(&items[ranked[k + kAhead].index].name);
        }
        const std::uint32_t i = ranked[k].index;
        users.push_back({std::move(shown[i]), std::move(items[i].name)});
    }
    return users;
}

std::optional<UserEntry> UserShownAs(const std::optional<platform::FolderItem>& item, std::string_view name) {
    using View = std::basic_string_view<std::filesystem::path::value_type>;
    if (item && EndsWithAsciiNoCase(View(item->name), kUserSuffix) && Shown(*item) &&
        platform::DisplayName(item->name) == name) {
        return UserEntry{std::string(name), item->name};
    }
    return std::nullopt;
}

std::vector<UserEntry> UsersNamed(const std::filesystem::path& programFolder, std::string_view name) {
    const std::filesystem::path usersFolder = UsersFolder(programFolder);
    if (std::optional<UserEntry> exact = UserShownAs(platform::ItemNamed(usersFolder, name), name)) {
        return {std::move(*exact)};
    }
    std::vector<UserEntry> alike;
    for (platform::FolderItem& item : platform::ListFolder(usersFolder, kUserSuffix)) {
        if (!Shown(item)) {
            continue;
        }
        std::string shown = platform::DisplayName(item.name);
        if (shown == name) {
            return {{std::move(shown), std::move(item.name)}};
        }
        if (SameAsciiNoCase(shown, name)) {
            alike.push_back({std::move(shown), std::move(item.name)});
        }
    }
    // As the list orders them.
    std::sort(alike.begin(), alike.end(), [](const UserEntry& a, const UserEntry& b) {
        return ListedBefore(UserSortKey(a.name), a.file, UserSortKey(b.name), b.file);
    });
    return alike;
}

UsersFolderHold::~UsersFolderHold() {
    ForgetHeldUsersFolder(path_);
    if (actingAs_) {
        platform::ActAs(std::nullopt);
    }
    folder_.Release();
}

HeldUsersFolder HoldUsersFolder(const std::filesystem::path& usersFolder) {
    HeldUsersFolder held;
    std::unique_ptr<UsersFolderHold> hold(new UsersFolderHold());
    hold->path_ = usersFolder;
    if (const platform::Fault fault = platform::HoldFolder(usersFolder, hold->folder_)) {
        if (fault.failure == platform::Failure::Link) {
            held.refusal = UsersFolderRefusal::Link;
        } else {
            held.refusal = UsersFolderRefusal::Missing;
        }
        return held;
    }
    const platform::FolderFacts facts = hold->folder_.Facts();
    if (platform::MayActAsOthers()) {
        // Anything in a folder every account may change could be anyone's.
        if (facts.othersMayWrite) {
            held.refusal = UsersFolderRefusal::OpenToAll;
            return held;
        }
        if (facts.owner != platform::OwnAccount()) {
            hold->actingAs_ = platform::FileIdentity{facts.owner, facts.group};
            platform::ActAs(hold->actingAs_);
        }
    }
    NoteHeldUsersFolder(usersFolder, facts.owner, hold->actingAs_.has_value());
    // Held now, where it is there already; a save that makes it holds it then.
    static_cast<void>(ReadyWorkFolder(usersFolder, false));
    held.hold = std::move(hold);
    return held;
}

namespace {

// Keeps what the program keeps for its life under the lock's name.
class KeptForLife final : public InstanceLock {
public:
    KeptForLife(std::unique_ptr<InstanceLock> lock, std::unique_ptr<UsersFolderHold> folder)
        : lock_(std::move(lock)), folder_(std::move(folder)) {}

private:
    std::unique_ptr<InstanceLock> lock_;
    std::unique_ptr<UsersFolderHold> folder_;  // let go before the lock
};

}  // namespace

StartUpResult StartUp(const std::filesystem::path& programFolder,
                      const std::optional<std::filesystem::path>& lockFolder, const UserLister& listUsers,
                      std::optional<HeldUsersFolder> held) {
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
    const std::filesystem::path usersFolder = UsersFolder(programFolder);
    // Without its own folder the program would look at the root of the disk.
    if (programFolder.empty()) {
        result.refusal = StartUpRefusal::NoUsersFolder;
        return result;
    }
    // The hold is the users folder's test: a folder there, or the refusal.
    if (!held) {
        held = HoldUsersFolder(usersFolder);
    }
    if (held->refusal != UsersFolderRefusal::None) {
        result.refusal = held->refusal == UsersFolderRefusal::Missing ? StartUpRefusal::NoUsersFolder
                                                                      : StartUpRefusal::UnsafeUsersFolder;
        result.folderRefusal = held->refusal;
        return result;
    }
    result.lock = std::make_unique<KeptForLife>(std::move(lock.lock), std::move(held->hold));
    result.usersFolder = usersFolder;
    result.users = listUsers ? listUsers() : ListUsers(programFolder);
    return result;
}

}  // namespace users
