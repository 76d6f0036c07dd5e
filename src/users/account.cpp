#include "account.h"

#include <charconv>

#include "file_access.h"
#include "platform.h"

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
    AccountLoad load;
    // The account and the slots' names come from four sections: one pass finds them all.
    text.FindSections(UserSections());
    std::vector<std::string> values = text.Values(kAccountSection, {"Username", "Password", "Email", "Ban", "Group"});
    load.account.Username = std::move(values[0]);
    load.account.Password = std::move(values[1]);
    load.account.Email = std::move(values[2]);
    load.account.Ban = IsBanned(values[3]);
    load.account.Group = std::move(values[4]);
    for (const CharacterSlot slot : kCharacterSlots) {
        load.slotNames[static_cast<std::size_t>(slot.Number() - 1)] = text.Value(slot.Section(), "Nome");
    }
    return load;
}

AccountLoad LoadAccount(const UserFile& file) {
    platform::ReadResult read = ReadUserFile(file.Path());
    if (read.failure != platform::Failure::None) {
        read.bytes.clear();
    }
    return AccountFrom(ProfileText(std::move(read.bytes)));
}

std::vector<IniWrite> AccountWrites(const AccountInfo& account) {
    return {
        {kAccountSection, "Username", account.Username},
        {kAccountSection, "Password", account.Password, true},
        {kAccountSection, "Email", account.Email},
        {kAccountSection, "Group", account.Group},
        {kAccountSection, "Ban", account.Ban ? "1" : "0"},
    };
}

Status SaveAccount(const UserFile& file, const AccountInfo& account) {
    return WriteIniSequence(AccountWrites(account), file.Path());
}

}  // namespace users
