#include "user_view.h"

#include "user_document.h"

namespace cli {
namespace {

// The first fields of a section, as many as `keys` holds their read keys, into `shown`.
void Take(const users::ProfileText& text, std::string_view section, const std::vector<Field>& fields,
          const std::vector<std::string_view>& keys, std::vector<ShownValue>& shown) {
    const std::size_t count = keys.size();
    shown.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        shown[i].field = &fields[i];
        shown[i].fileKey.assign(fields[i].writtenKey);
        shown[i].value.clear();
    }
    text.VisitSpelled(section, keys,
                      [&](std::size_t i, std::string_view fileKey, std::optional<std::string_view> value) {
                          shown[i].fileKey.assign(fileKey);
                          if (value) {
                              shown[i].value.assign(*value);
                          }
                      });
}

// The read keys of the first `count` fields, made once for every read.
std::vector<std::string_view> ReadKeys(const std::vector<Field>& fields, std::size_t count) {
    std::vector<std::string_view> keys;
    for (std::size_t i = 0; i < count; ++i) {
        keys.push_back(fields[i].readKey);
    }
    return keys;
}

}  // namespace

users::Status ReadUser(const Server& server, const users::UserEntry& entry, Reach reach, UserView& view,
                       std::string& spare) {
    return users::ReadProfile(server.FileOf(entry), spare, [&](const users::ProfileText& text) {
        static const std::vector<std::string_view> accountOnly = {users::kAccountSection};
        text.FindSections(reach == Reach::Account ? accountOnly : users::UserSections());
        static const std::vector<std::string_view> accountKeys = ReadKeys(AccountFields(), AccountFields().size());
        // A search needs only the account's first three values: Username, Password, Email.
        static const std::vector<std::string_view> searchedKeys = ReadKeys(AccountFields(), 3);
        static const std::vector<std::string_view> slotKeys = ReadKeys(SlotFields(users::kCharacterSlots[0]), 26);
        static const std::vector<std::string_view> nameKey(slotKeys.begin(), slotKeys.begin() + 1);
        Take(text, users::kAccountSection, AccountFields(), reach == Reach::Search ? searchedKeys : accountKeys,
             view.account);
        view.banned = view.account.size() == AccountFields().size() && users::IsBanned(view.account.back().value);
        view.slots.resize(reach == Reach::Account ? 0 : users::kCharacterSlots.size());
        for (std::size_t s = 0; s < view.slots.size(); ++s) {
            const users::CharacterSlot slot = users::kCharacterSlots[s];
            Take(text, slot.Section(), SlotFields(slot), reach == Reach::Characters ? slotKeys : nameKey,
                 view.slots[s]);
        }
    });
}

const std::string& SlotName(const UserView& view, users::CharacterSlot slot) {
    return view.slots[static_cast<std::size_t>(slot.Number() - 1)].front().value;
}

}  // namespace cli
