#include "account.h"

#include <charconv>

namespace users {

bool IsBanned(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+' || text.front() == '-') {
        return false;
    }
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size() && number == 1.0;
}

AccountLoad AccountFrom(const ProfileText& text) {
    static const std::vector<std::string_view> keys = [] {
        std::vector<std::string_view> all;
        for (const AccountKey& key : kAccountKeys) {
            all.push_back(key.key);
        }
        return all;
    }();
    AccountLoad load;
    // The account and the slots' names come from four sections: one pass finds them all.
    text.FindSections(UserSections());
    text.VisitStored(kAccountSection, keys, [&](std::size_t i, std::string_view value, bool cut) {
        const AccountKey& key = kAccountKeys[i];
        if (key.text != nullptr) {
            (load.account.*key.text).assign(value);
        } else {
            load.account.Ban = IsBanned(value);
        }
        load.marks.present.set(i);
        load.marks.cut.set(i, cut);
    });
    for (const CharacterSlot slot : kCharacterSlots) {
        load.slotNames[static_cast<std::size_t>(slot.Number() - 1)] = text.Value(slot.Section(), "Nome");
    }
    return load;
}

}  // namespace users
