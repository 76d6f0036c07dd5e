#include "account.h"

#include <charconv>

#include "profile.h"

namespace users {
namespace {

std::string ReadAccountValue(const UserFile& file, std::string_view key) {
    return ReadIni(kAccountSection, key, "", file.Path());
}

}  // namespace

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

AccountLoad LoadAccount(const UserFile& file) {
    AccountLoad load;
    load.account.Username = ReadAccountValue(file, "Username");
    load.account.Password = ReadAccountValue(file, "Password");
    load.account.Email = ReadAccountValue(file, "Email");
    load.account.Ban = IsBanned(ReadAccountValue(file, "Ban"));
    load.account.Group = ReadAccountValue(file, "Group");
    for (const CharacterSlot slot : kCharacterSlots) {
        const std::string section = slot.Section();
        if (!ReadIni(section, "Nome", "", file.Path()).empty()) {
            load.slotNames[slot.Number() - 1] = ReadIni(section, "Nome", "", file.Path());
        }
    }
    return load;
}

Status SaveAccount(const UserFile& file, const AccountInfo& account) {
    return WriteIniSequence(
        {
            {kAccountSection, "Username", account.Username},
            {kAccountSection, "Password", account.Password},
            {kAccountSection, "Email", account.Email},
            {kAccountSection, "Group", account.Group},
            {kAccountSection, "Ban", account.Ban ? "1" : "0"},
        },
        file.Path());
}

}  // namespace users
