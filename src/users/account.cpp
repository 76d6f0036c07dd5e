/*
 * Turns one state of a user file into the account's fields, the slot names and marks of what the
 * file held. A single query, built on first use, asks for the account section and then each
 * slot's. Its callback sorts what it finds by section and key index.
 */
#include "account.h"

#include <charconv>

namespace users {

bool IsBanned(std::string_view text) {
    // from_chars takes no leading plus, so one is dropped: "+1" reads as 1, while "++1" and "+-1"
    // fail the next check.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+' || text.front() == '-') {
        return false;
    }
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The number must fill the whole text: "1.0" is a ban, "1x" is not.
    return error == std::errc() && end == text.data() + text.size() && number == 1.0;
}

namespace {

// The account's five keys, then each slot's name: the four sections found
// in one pass over the file.
const ProfileQuery& AccountQuery() {
    static const ProfileQuery query = [] {
        std::vector<ProfileQuery::Section> sections;
        std::vector<std::string_view> keys;
        for (const AccountKey& key : kAccountKeys) {
            keys.push_back(key.key);
        }
        sections.push_back({kAccountSection, std::move(keys)});
        for (const CharacterSlot slot : kCharacterSlots) {
            sections.push_back({slot.Section(), {"Nome"}});
        }
        return ProfileQuery(std::move(sections));
    }();
    return query;
}

}  // namespace

AccountLoad AccountFrom(const ProfileText& text) {
    AccountLoad load;
    AccountQuery().Read(text, [&](std::size_t section, std::size_t i, const ProfileQuery::Found& found) {
        if (!found.value) {
            return;  // an entry without "=" reads as none
        }
        // Section 0 is the account, so section 2 fills slotNames[1]; slot names set no marks.
        if (section > 0) {
            load.slotNames[section - 1].assign(*found.value);
            return;
        }
        const AccountKey& key = kAccountKeys[i];
        if (key.text != nullptr) {
            (load.account.*key.text).assign(*found.value);
        } else {
            load.account.Ban = IsBanned(*found.value);
        }
        load.marks.present.set(i);
        load.marks.cut.set(i, found.cut);
    });
    return load;
}

}  // namespace users
