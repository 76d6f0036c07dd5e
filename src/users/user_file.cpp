/*
 * Turns a slot number into a checked slot, joins the path of one user's file, and pairs the keys
 * of a character with the fields of its record. The two tables hold the same 26 rows and differ
 * only in order, one for reading and one for writing, so a new value needs a row in both.
 */
#include "user_file.h"

namespace users {

std::optional<CharacterSlot> CharacterSlot::FromNumber(int number) {
    // Slots count from 1, so 0 is refused just as 4 is, with an empty result instead of the
    // nearest slot.
    if (number < 1 || number > 3) {
        return std::nullopt;
    }
    return CharacterSlot(number);
}

using R = CharacterRecord;

const std::array<CharacterKey, 26> kCharacterReadOrder = {{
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

// Level, Gold and Chara move up behind Nome; the other rows keep their order from the read table.
const std::array<CharacterKey, 26> kCharacterWriteOrder = {{
    {"Nome", "Nome", &R::Nome},       {"Level", "Level", &R::Level},    {"Gold", "Gold", &R::Gold},
    {"Chara", "Chara", &R::Chara},    {"Dir", "Dir", &R::Dir},          {"Map", "Map", &R::Map},
    {"MvSpeed", "MvSpeed", &R::MvSpeed}, {"X", "X", &R::X},             {"Y", "Y", &R::Y},
    {"ClassID", "ClassID", &R::ClassID}, {"HP", "Hp", &R::HP},          {"SP", "Sp", &R::SP},
    {"MaxHP", "MaxHp", &R::MaxHP},    {"MaxSP", "MaxSp", &R::MaxSP},    {"Agi", "Agi", &R::Agi},
    {"Pdef", "Pdef", &R::Pdef},       {"Mdef", "Mdef", &R::Mdef},       {"Str", "Str", &R::Str},
    {"Int", "Int", &R::Int},          {"Dex", "Dex", &R::Dex},          {"Exp", "Exp", &R::Exp},
    {"Weapon", "Weapon", &R::Weapon}, {"Armor1", "Armor1", &R::Armor1}, {"Armor2", "Armor2", &R::Armor2},
    {"Armor3", "Armor3", &R::Armor3}, {"Armor4", "Armor4", &R::Armor4},
}};

// The two strings are joined as they stand, so the folder must already end in a separator: "users"
// and "a.ini" would give "usersa.ini".
UserFile::UserFile(const std::filesystem::path& usersFolder, const UserEntry& entry)
    : path_(usersFolder.native() + entry.file.native()) {}

}  // namespace users
