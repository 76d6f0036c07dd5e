#include "user_view.h"

#include "account.h"
#include "profile.h"

namespace cli {
namespace {

// The read keys of the first `count` fields.
std::vector<std::string_view> ReadKeys(const std::vector<Field>& fields, std::size_t count) {
    std::vector<std::string_view> keys;
    for (std::size_t i = 0; i < count; ++i) {
        keys.push_back(fields[i].readKey);
    }
    return keys;
}

// The account's first `accountKeys` values, then each slot's first `slotKeys`.
std::vector<users::ProfileQuery::Section> QueryOf(std::size_t accountKeys, std::size_t slotKeys) {
    std::vector<users::ProfileQuery::Section> sections = {
        {users::kAccountSection, ReadKeys(AccountFields(), accountKeys)}};
    for (std::size_t s = 0; slotKeys > 0 && s < users::kCharacterSlots.size(); ++s) {
        const users::CharacterSlot slot = users::kCharacterSlots[s];
        sections.push_back({slot.Section(), ReadKeys(SlotFields(slot), slotKeys)});
    }
    return sections;
}

// Made once for every file a run reads.
const users::ProfileQuery& QueryFor(Reach reach) {
    static const users::ProfileQuery account(QueryOf(AccountFields().size(), 0));
    // A search needs only Username, Password, Email and each slot's name.
    static const users::ProfileQuery search(QueryOf(3, 1));
    static const users::ProfileQuery characters(QueryOf(AccountFields().size(), 26));
    switch (reach) {
        case Reach::Account: return account;
        case Reach::Search: return search;
        case Reach::Characters: break;
    }
    return characters;
}

// Each field's place before the read: its written key, no value.
void Reset(std::vector<ShownValue>& shown, const std::vector<Field>& fields, std::size_t count) {
    shown.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        shown[i].field = &fields[i];
        shown[i].fileKey.assign(fields[i].writtenKey);
        shown[i].value.clear();
    }
}

}  // namespace

users::Status ReadUser(const Server& server, const users::UserEntry& entry, Reach reach, UserView& view,
                       std::string& spare) {
    return server.reader->Read(entry, spare, [&](const users::ProfileText& text) {
        Reset(view.account, AccountFields(), reach == Reach::Search ? 3 : AccountFields().size());
        view.slots.resize(reach == Reach::Account ? 0 : users::kCharacterSlots.size());
        for (std::size_t s = 0; s < view.slots.size(); ++s) {
            Reset(view.slots[s], SlotFields(users::kCharacterSlots[s]), reach == Reach::Characters ? 26 : 1);
        }
        QueryFor(reach).Read(text, [&](std::size_t section, std::size_t key, const users::ProfileQuery::Found& found) {
            ShownValue& shown = section == 0 ? view.account[key] : view.slots[section - 1][key];
            shown.fileKey.assign(found.fileKey);
            if (found.value) {
                shown.value.assign(*found.value);
            }
        });
        view.banned = view.account.size() == AccountFields().size() && users::IsBanned(view.account.back().value);
    });
}

const std::string& SlotName(const UserView& view, users::CharacterSlot slot) {
    return view.slots[static_cast<std::size_t>(slot.Number() - 1)].front().value;
}

}  // namespace cli
