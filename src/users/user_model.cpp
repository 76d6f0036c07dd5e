/*
 * Lets the values of an account or a character be handled by position instead of by field name. An
 * account value passes as text in both directions, the ban flag included, while character values
 * go through a table of member pointers. Slots are checked once, when made from a number, and
 * later code relies on that.
 */
#include "user_model.h"

namespace users {

std::optional<CharacterSlot> CharacterSlot::FromNumber(int number) {
    if (number < 1 || number > 3) {
        return std::nullopt;
    }
    return CharacterSlot(number);
}

std::string AccountText(const AccountInfo& account, std::size_t field) {
    const AccountKey& key = kAccountKeys[field];
    // A null member pointer marks the ban flag, so it must be tested before it is applied to the
    // account.
    return key.text != nullptr ? account.*key.text : std::string(account.Ban ? "1" : "0");
}

void SetAccountText(AccountInfo& account, std::size_t field, std::string text) {
    const AccountKey& key = kAccountKeys[field];
    if (key.text != nullptr) {
        account.*key.text = std::move(text);
    } else {
        // Any text but "1" clears the flag, even "true" or an empty one.
        account.Ban = text == "1";
    }
}

using R = CharacterRecord;

// Positions here are what kCharacterWriteOrder refers to: its leading 0, 17, 20, 19 pick Nome,
// Level, Gold, Chara. Moving a row means renumbering that list.
const std::array<CharacterKey, 26> kCharacterKeys = {{
    {"Nome", "Nome", &R::Nome},       {"Dir", "Dir", &R::Dir},          {"Map", "Map", &R::Map},
    {"MvSpeed", "MvSpeed", &R::MvSpeed}, {"X", "X", &R::X},             {"Y", "Y", &R::Y},
    {"ClassID", "ClassID", &R::ClassID}, {"HP", "Hp", &R::HP},          {"SP", "Sp", &R::SP},
    {"MaxHP", "MaxHp", &R::MaxHP},    {"MaxSP", "MaxSp", &R::MaxSP},    {"Agi", "Agi", &R::Agi},
    {"Pdef", "Pdef", &R::Pdef},       {"Mdef", "Mdef", &R::Mdef},       {"Str", "Str", &R::Str},
    {"Int", "Int", &R::Int},          {"Dex", "Dex", &R::Dex},          {"Level", "Level", &R::Level},
    {"Exp", "Exp", &R::Exp},          {"Chara", "Chara", &R::Chara},    {"Gold", "Gold", &R::Gold},
    {"Weapon", "Weapon", &R::Weapon}, {"Armor1", "Armor1", &R::Armor1}, {"Armor2", "Armor2", &R::Armor2},
    {"Armor3", "Armor3", &R::Armor3}, {"Armor4", "Armor4", &R::Armor4},
}};

// Nome, Level, Gold, Chara, Dir ... Dex, Exp, Weapon, Armor1..Armor4.
const std::array<std::size_t, 26> kCharacterWriteOrder = {0,  17, 20, 19, 1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                          10, 11, 12, 13, 14, 15, 16, 18, 21, 22, 23, 24, 25};

std::string_view CharacterSlot::Section() const {
    static constexpr std::array<std::string_view, 3> kSections = {"Char1", "Char2", "Char3"};
    // FromNumber admits only 1 to 3, so the index stays within 0 to 2.
    return kSections[static_cast<std::size_t>(number_ - 1)];
}

UserFile::UserFile(const std::filesystem::path& usersFolder, const UserEntry& entry)
    : path_(usersFolder.native() + entry.file) {}

}  // namespace users
