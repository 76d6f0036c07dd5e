#include "user_document.h"

#include <algorithm>
#include <functional>

#include "journaled_update.h"
#include "profile_reading.h"

namespace users {
namespace {

// One value of a save: as the box started from it and as the box holds it.
struct Field {
    std::string_view readKey;
    std::string_view writtenKey;
    std::string loaded;
    bool held = false;  // the file has held the key since the box was filled
    std::string box;
    bool secret = false;
    bool flag = false;  // the ban flag: compared by what it means
};

bool Among(const std::vector<Conflict>& answered, const Conflict& conflict) {
    return std::find(answered.begin(), answered.end(), conflict) != answered.end();
}

// The values a save writes: what the administrator changed, unless the file
// changed it too and the administrator has not said which wins; and what the
// file has never held. Conflicts not yet answered go to `conflicts`.
std::vector<IniWrite> WritesOf(std::string_view section, const std::vector<Field>& fields,
                               const std::vector<std::optional<std::string>>& entries, const Answers& answers,
                               std::vector<Conflict>& conflicts) {
    std::vector<IniWrite> writes;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Field& field = fields[i];
        const bool inFile = entries[i].has_value();
        if (field.box == field.loaded) {
            if (!inFile && !field.held) {
                writes.push_back({section, field.writtenKey, field.box, field.secret});
            }
            continue;
        }
        const std::string now = ValueInFile(entries[i], field.flag);
        const bool fileChanged = inFile != field.held || now != field.loaded;
        if (fileChanged && !(inFile && now == field.box)) {
            Conflict conflict{std::string(field.readKey), inFile ? now : std::string(), field.box, field.secret,
                              !inFile};
            if (Among(answers.keep, conflict)) {
                continue;
            }
            if (!Among(answers.overwrite, conflict)) {
                conflicts.push_back(std::move(conflict));
                continue;
            }
        }
        writes.push_back({section, field.writtenKey, field.box, field.secret});
    }
    return writes;
}

// Writes what WritesOf gives, once no conflict is left to ask about. With
// `bound`, only while the section's "Nome" is still that name.
SaveOutcome SaveFields(const UserFile& file, UpdateSpares& spares, std::string_view section,
                       const std::vector<Field>& fields, const Answers& answers, const std::string* bound,
                       const std::function<void(const ProfileText&)>& refresh) {
    SaveOutcome outcome;
    std::vector<std::string_view> keys;
    keys.reserve(fields.size());
    for (const Field& field : fields) {
        keys.push_back(field.readKey);
    }
    const Entries entries({{section, std::move(keys)}});
    outcome.status = JournaledUpdate(
        file, spares,
        [&](const ProfileText& text, std::string& bytes, bool& write) {
            outcome.conflicts.clear();
            outcome.slotNow.reset();
            if (bound != nullptr) {
                if (std::string now = text.Value(section, "Nome"); now != *bound) {
                    outcome.slotNow = std::move(now);
                    return Status::Success();
                }
            }
            const std::vector<IniWrite> writes =
                WritesOf(section, fields, entries.In(text), answers, outcome.conflicts);
            if (!outcome.conflicts.empty()) {
                return Status::Success();
            }
            write = !writes.empty();
            return write ? ApplyWrites(text.Bytes(), writes, bytes) : Status::Success();
        },
        refresh);
    if (!outcome.status) {
        outcome.conflicts.clear();
        outcome.slotNow.reset();
    }
    return outcome;
}

template <std::size_t N>
using Texts = std::array<std::string, N>;

Texts<kAccountKeys.size()> TextsOf(const AccountInfo& account) {
    Texts<kAccountKeys.size()> texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        texts[i] = AccountText(account, i);
    }
    return texts;
}

Texts<kCharacterKeys.size()> TextsOf(const CharacterRecord& record) {
    Texts<kCharacterKeys.size()> texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        texts[i] = record.*kCharacterKeys[i].field;
    }
    return texts;
}

// Every value whose box still shows what it started from starts from the
// file's value now; an edited one keeps what it started from, so that a
// save still sees the conflict.
template <std::size_t N>
void Follow(const Texts<N>& boxes, const Texts<N>& now, const ValueMarks<N>& nowMarks, Texts<N>& base,
            ValueMarks<N>& marks, Refresh& refresh) {
    for (std::size_t i = 0; i < N; ++i) {
        const bool moved = now[i] != base[i] || (marks.present[i] && !nowMarks.present[i]);
        if (boxes[i] == base[i]) {
            if (now[i] != base[i] || nowMarks.cut[i] != marks.cut[i]) {
                base[i] = now[i];
                marks.cut[i] = nowMarks.cut[i];
                refresh.taken.push_back(i);
            }
        } else if (moved) {
            refresh.differing.emplace_back(
                i, nowMarks.present[i] ? std::optional<std::string>(now[i]) : std::nullopt);
        }
    }
    marks.present |= nowMarks.present;
}

// After a save: the file's new state, with the keys it held before still
// counted as held.
template <std::size_t N>
void Settle(const ValueMarks<N>& now, ValueMarks<N>& marks) {
    marks.present |= now.present;
    marks.cut = now.cut;
}

}  // namespace

const std::string& UserDocument::SlotName(CharacterSlot slot) const {
    return slotNames_[static_cast<std::size_t>(slot.Number() - 1)];
}

Status UserDocument::LoadAccount() {
    return ReadProfile(file_, readSpare_, [&](const ProfileText& text) {
        AccountLoad load = AccountFrom(text);
        account_ = std::move(load.account);
        accountMarks_ = load.marks;
        slotNames_ = std::move(load.slotNames);
    });
}

Status UserDocument::LoadSlot(CharacterSlot slot) {
    return ReadProfile(file_, readSpare_, [&](const ProfileText& text) {
        CharacterInto(text, slot, character_, &characterMarks_);
        shown_ = slot;
    });
}

Status UserDocument::Reread(bool& gone, const std::function<void(const ProfileText&)>& use) {
    return ReadProfile(file_, readSpare_, use, &gone);
}

Refresh UserDocument::RefreshAccount(const AccountInfo& boxes) {
    Refresh refresh;
    refresh.status = Reread(refresh.gone, [&](const ProfileText& text) {
        const AccountLoad load = AccountFrom(text);
        Texts<kAccountKeys.size()> base = TextsOf(account_);
        Follow(TextsOf(boxes), TextsOf(load.account), load.marks, base, accountMarks_, refresh);
        for (const std::size_t field : refresh.taken) {
            SetAccountText(account_, field, base[field]);
        }
        refresh.slotNamesChanged = load.slotNames != slotNames_;
        slotNames_ = load.slotNames;
    });
    return refresh;
}

Refresh UserDocument::RefreshCharacter(const CharacterRecord& boxes) {
    Refresh refresh;
    if (!shown_) {
        refresh.status = Status::Failed("no character slot is open");
        return refresh;
    }
    refresh.status = Reread(refresh.gone, [&](const ProfileText& text) {
        CharacterRecord now;
        CharacterMarks nowMarks;
        CharacterInto(text, *shown_, now, &nowMarks);
        if (now.Nome != character_.Nome) {
            refresh.slotNow = std::move(now.Nome);
            return;
        }
        Texts<kCharacterKeys.size()> base = TextsOf(character_);
        Follow(TextsOf(boxes), TextsOf(now), nowMarks, base, characterMarks_, refresh);
        for (const std::size_t field : refresh.taken) {
            character_.*kCharacterKeys[field].field = base[field];
        }
    });
    return refresh;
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

SaveOutcome UserDocument::SaveAccount(const AccountInfo& boxes, const Answers& answers) {
    std::vector<Field> fields;
    for (std::size_t i = 0; i < kAccountKeys.size(); ++i) {
        const AccountKey& key = kAccountKeys[i];
        fields.push_back({key.key, key.key, AccountText(account_, i), accountMarks_.present[i], AccountText(boxes, i),
                          key.secret, key.text == nullptr});
    }
    AccountLoad now;
    Spares spares(*this);
    SaveOutcome outcome = SaveFields(file_, spares.get(), kAccountSection, fields, answers, nullptr,
                                     [&](const ProfileText& text) { now = AccountFrom(text); });
    if (outcome.status && outcome.conflicts.empty()) {
        account_ = std::move(now.account);
        Settle(now.marks, accountMarks_);
        slotNames_ = std::move(now.slotNames);
    }
    return outcome;
}

SaveOutcome UserDocument::SaveCharacter(const CharacterRecord& boxes, const Answers& answers) {
    if (!shown_) {
        return {Status::Failed("no character slot is open"), {}, {}};
    }
    std::vector<Field> fields;
    fields.reserve(kCharacterWriteOrder.size());
    for (const std::size_t index : kCharacterWriteOrder) {
        const CharacterKey& key = kCharacterKeys[index];
        fields.push_back({key.readKey, key.writtenKey, character_.*key.field, characterMarks_.present[index],
                          boxes.*key.field});
    }
    CharacterRecord now;
    CharacterMarks nowMarks;
    const CharacterSlot slot = *shown_;
    const std::string bound = character_.Nome;
    Spares spares(*this);
    SaveOutcome outcome = SaveFields(file_, spares.get(), slot.Section(), fields, answers, &bound,
                                     [&](const ProfileText& text) { CharacterInto(text, slot, now, &nowMarks); });
    if (outcome.status && outcome.conflicts.empty() && !outcome.slotNow) {
        character_ = std::move(now);
        Settle(nowMarks, characterMarks_);
    }
    return outcome;
}

ClearOutcome UserDocument::ClearSlot(CharacterSlot slot, const std::string& expected, bool dryRun) {
    const CharacterRecord cleared = ClearedCharacter();
    ClearOutcome outcome;
    Spares spares(*this);
    const Status status = JournaledUpdate(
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
        [](const ProfileText&) {}, dryRun ? UpdateMode::CheckOnly : UpdateMode::Replace);
    if (!status) {
        return {ClearResult::Failed, status.reason, {}, {}};
    }
    if (dryRun) {
        return outcome;
    }
    slotNames_[static_cast<std::size_t>(slot.Number() - 1)] = outcome.nowName;
    outcome.warning = status.warning;
    outcome.renamed = status.renamed;
    return outcome;
}

}  // namespace users
