#include "user_document.h"

#include <algorithm>
#include <functional>

#include "file_access.h"
#include "platform.h"
#include "reasons.h"

namespace users {
namespace {

constexpr std::string_view kVanished = "the file no longer exists";

// One value of a save: as loaded and as the box holds it.
struct Field {
    std::string_view readKey;
    std::string_view writtenKey;
    std::string loaded;
    std::string box;
    bool secret = false;
    bool flag = false;  // the ban flag: compared by what it means
};

std::string FlagText(bool set) { return set ? "1" : "0"; }

// What the file holds for a field, in the form the field compares.
std::string InFile(const std::optional<std::string>& entry, bool flag) {
    const std::string value = entry.value_or(std::string());
    return flag ? FlagText(IsBanned(value)) : value;
}

// Runs `edit` on the file's current bytes as one atomic change; a missing
// file is not made anew. `refresh` sees the file as it is afterwards: the
// new bytes, or the bytes read when nothing was written. With CheckOnly
// nothing is written, and what would stop the write is a failure.
template <typename Edit, typename Refresh>
Status Update(const UserFile& file, UpdateSpares& spares, Edit edit, Refresh refresh,
              UpdateMode mode = UpdateMode::Replace) {
    Status stopped = Status::Success();
    const UpdateResult result = UpdateFile(
        file.Path(),
        [&](const platform::ReadResult& current, std::string& bytes) {
            if (current.failure == platform::Failure::Missing) {
                stopped = Status::Failed(std::string(kVanished));
                return false;
            }
            const ProfileText before = ProfileText::Over(current.bytes);
            bool write = false;
            stopped = edit(before, bytes, write);
            if (!stopped) {
                return false;
            }
            refresh(write ? ProfileText::Over(bytes) : before);
            return write;
        },
        &spares, mode);
    const Status written = StatusOf(result);
    if (!written || !stopped) {
        return written ? stopped : written;
    }
    return written;
}

bool Accepted(const std::vector<Conflict>& accepted, const Conflict& conflict) {
    return std::find(accepted.begin(), accepted.end(), conflict) != accepted.end();
}

// Writes what the administrator changed, and what the file lacks; asks
// first about values that both sides changed.
SaveOutcome SaveFields(const UserFile& file, UpdateSpares& spares, std::string_view section,
                       const std::vector<Field>& fields, const std::vector<Conflict>& accepted,
                       const std::function<void(const ProfileText&)>& refresh) {
    SaveOutcome outcome;
    outcome.status = Update(
        file, spares,
        [&](const ProfileText& text, std::string& bytes, bool& write) {
            outcome.conflicts.clear();
            std::vector<std::string_view> keys;
            keys.reserve(fields.size());
            for (const Field& field : fields) {
                keys.push_back(field.readKey);
            }
            const std::vector<std::optional<std::string>> entries = text.Entries(section, keys);
            std::vector<IniWrite> writes;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                const Field& field = fields[i];
                const bool changed = field.box != field.loaded;
                if (changed) {
                    const std::string now = InFile(entries[i], field.flag);
                    Conflict conflict{std::string(field.readKey), now, field.box, field.secret};
                    if (now != field.loaded && now != field.box && !Accepted(accepted, conflict)) {
                        outcome.conflicts.push_back(std::move(conflict));
                    }
                }
                if (changed || !entries[i]) {
                    writes.push_back({section, field.writtenKey, field.box, field.secret});
                }
            }
            if (!outcome.conflicts.empty()) {
                return Status::Success();
            }
            write = !writes.empty();
            return write ? ApplyWrites(text.Bytes(), writes, bytes) : Status::Success();
        },
        refresh);
    if (!outcome.status) {
        outcome.conflicts.clear();
    }
    return outcome;
}

// What the file holds now for each change, each section looked up once.
std::vector<std::optional<std::string>> CurrentEntries(const ProfileText& text,
                                                       const std::vector<ValueChange>& changes) {
    std::vector<std::optional<std::string>> entries(changes.size());
    std::vector<bool> done(changes.size(), false);
    for (std::size_t first = 0; first < changes.size(); ++first) {
        if (done[first]) {
            continue;
        }
        std::vector<std::size_t> members;
        std::vector<std::string_view> keys;
        for (std::size_t i = first; i < changes.size(); ++i) {
            if (!done[i] && changes[i].section == changes[first].section) {
                members.push_back(i);
                keys.push_back(changes[i].readKey);
                done[i] = true;
            }
        }
        std::vector<std::optional<std::string>> found = text.Entries(changes[first].section, keys);
        for (std::size_t m = 0; m < members.size(); ++m) {
            entries[members[m]] = std::move(found[m]);
        }
    }
    return entries;
}

}  // namespace

namespace {

// Hands what was read to `use`, and its memory back to `spare`.
Status UseRead(platform::ReadResult read, std::string& spare, const std::function<void(const ProfileText&)>& use) {
    Status status = Status::Success();
    if (read.failure != platform::Failure::None) {
        status = Status::Failed(ReadFailureReason(read));
    } else {
        use(ProfileText::Over(read.bytes));
        if (!read.warning.empty()) {
            status = Status::Warned(std::move(read.warning));
        }
    }
    spare = std::move(read.bytes);
    return status;
}

}  // namespace

Status ReadProfile(const UserFile& file, std::string& spare, const std::function<void(const ProfileText&)>& use) {
    return UseRead(ReadUserFile(file.Path(), std::move(spare)), spare, use);
}

UserFolderReader::UserFolderReader(const std::filesystem::path& usersFolder)
    : folder_(std::make_unique<platform::FolderHandle>(usersFolder)) {}

UserFolderReader::~UserFolderReader() = default;

Status UserFolderReader::Read(const UserEntry& entry, std::string& spare,
                              const std::function<void(const ProfileText&)>& use) const {
    return UseRead(ReadListedFile(*folder_, entry.file, std::move(spare)), spare, use);
}

ChangeOutcome ChangeValues(const UserFile& file, const std::vector<ValueChange>& changes, bool dryRun) {
    ChangeOutcome outcome;
    UpdateSpares spares;
    outcome.status = Update(
        file, spares,
        [&](const ProfileText& text, std::string& bytes, bool& write) {
            outcome.changed.clear();
            const std::vector<std::optional<std::string>> entries = CurrentEntries(text, changes);
            std::vector<IniWrite> writes;
            for (std::size_t i = 0; i < changes.size(); ++i) {
                const ValueChange& change = changes[i];
                std::string now = InFile(entries[i], change.flag);
                if (now != change.value) {
                    writes.push_back({change.section, change.writtenKey, change.value, change.secret});
                    outcome.changed.emplace_back(i, std::move(now));
                }
            }
            if (writes.empty()) {
                return Status::Success();
            }
            const Status applied = ApplyWrites(text.Bytes(), writes, bytes);
            write = applied.ok;
            return applied;
        },
        [](const ProfileText&) {}, dryRun ? UpdateMode::CheckOnly : UpdateMode::Replace);
    if (!outcome.status) {
        outcome.changed.clear();
    }
    return outcome;
}

const std::string& UserDocument::SlotName(CharacterSlot slot) const {
    return slotNames_[static_cast<std::size_t>(slot.Number() - 1)];
}

Status UserDocument::LoadAccount() {
    return ReadProfile(file_, readSpare_, [&](const ProfileText& text) {
        AccountLoad load = AccountFrom(text);
        account_ = std::move(load.account);
        slotNames_ = std::move(load.slotNames);
    });
}

Status UserDocument::LoadSlot(CharacterSlot slot) {
    return ReadProfile(file_, readSpare_, [&](const ProfileText& text) {
        CharacterInto(text, slot, character_);
        shown_ = slot;
    });
}

// The spares travel into an update and back, whatever its end.
class UserDocument::Spares {
public:
    explicit Spares(UserDocument& document)
        : document_(document),
          spares_{std::move(document.readSpare_), std::move(document.writeSpare_), std::move(document.displacedSpare_)} {}
    Spares(const Spares&) = delete;
    Spares& operator=(const Spares&) = delete;
    ~Spares() {
        document_.readSpare_ = std::move(spares_.current);
        document_.writeSpare_ = std::move(spares_.next);
        document_.displacedSpare_ = std::move(spares_.displaced);
    }
    UpdateSpares& get() { return spares_; }

private:
    UserDocument& document_;
    UpdateSpares spares_;
};

SaveOutcome UserDocument::SaveAccount(const AccountInfo& boxes, const std::vector<Conflict>& accepted) {
    const std::vector<Field> fields = {
        {"Username", "Username", account_.Username, boxes.Username},
        {"Password", "Password", account_.Password, boxes.Password, true},
        {"Email", "Email", account_.Email, boxes.Email},
        {"Group", "Group", account_.Group, boxes.Group},
        {"Ban", "Ban", FlagText(account_.Ban), FlagText(boxes.Ban), false, true},
    };
    AccountInfo now;
    Spares spares(*this);
    SaveOutcome outcome = SaveFields(file_, spares.get(), kAccountSection, fields, accepted,
                                     [&](const ProfileText& text) { now = AccountFrom(text).account; });
    if (outcome.status && outcome.conflicts.empty()) {
        account_ = std::move(now);
    }
    return outcome;
}

SaveOutcome UserDocument::SaveCharacter(const CharacterRecord& boxes, const std::vector<Conflict>& accepted) {
    if (!shown_) {
        return {Status::Failed("no character slot is open"), {}};
    }
    std::vector<Field> fields;
    fields.reserve(kCharacterWriteOrder.size());
    for (const std::size_t index : kCharacterWriteOrder) {
        const CharacterKey& key = kCharacterKeys[index];
        fields.push_back({key.readKey, key.writtenKey, character_.*key.field, boxes.*key.field});
    }
    CharacterRecord now;
    const CharacterSlot slot = *shown_;
    Spares spares(*this);
    SaveOutcome outcome = SaveFields(file_, spares.get(), slot.Section(), fields, accepted,
                                     [&](const ProfileText& text) { CharacterInto(text, slot, now); });
    if (outcome.status && outcome.conflicts.empty()) {
        character_ = std::move(now);
    }
    return outcome;
}

ClearOutcome UserDocument::ClearSlot(CharacterSlot slot) {
    const std::string expected = SlotName(slot);
    const CharacterRecord cleared = ClearedCharacter();
    ClearOutcome outcome;
    Spares spares(*this);
    const Status status = Update(
        file_, spares.get(),
        [&](const ProfileText& text, std::string& bytes, bool& write) {
            outcome.nowName = text.Value(slot.Section(), "Nome");
            if (outcome.nowName != expected) {
                outcome.result = ClearResult::SlotChanged;
                return Status::Success();
            }
            outcome.result = ClearResult::Cleared;
            outcome.nowName.clear();
            write = true;
            return ApplyWrites(text.Bytes(), CharacterWrites(slot, cleared), bytes);
        },
        [](const ProfileText&) {});
    if (!status) {
        return {ClearResult::Failed, status.reason, {}, {}};
    }
    slotNames_[static_cast<std::size_t>(slot.Number() - 1)] = outcome.nowName;
    outcome.warning = status.warning;
    return outcome;
}

}  // namespace users
