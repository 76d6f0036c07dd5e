// A user's profile file: its place, its sections, its keys and the records
// that travel between it and the windows.
#pragma once

#include <array>
#include <bitset>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "startup.h"

namespace users {

inline constexpr std::string_view kAccountSection = "Generale";

struct AccountInfo {
    std::string Username;
    std::string Password;
    std::string Email;
    std::string Group;
    bool Ban = false;

    friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

// One value of an account; its key is read and written alike.
struct AccountKey {
    std::string_view key;
    std::string AccountInfo::*text;  // null for the ban flag
    bool secret = false;             // the password: never shown
};

// The five values of an account, in the order a save writes them.
inline constexpr std::array<AccountKey, 5> kAccountKeys = {{
    {"Username", &AccountInfo::Username},
    {"Password", &AccountInfo::Password, true},
    {"Email", &AccountInfo::Email},
    {"Group", &AccountInfo::Group},
    {"Ban", nullptr},
}};

// A value of an account as text, by its place in kAccountKeys: the ban
// flag as "1" or "0".
[[nodiscard]] std::string AccountText(const AccountInfo& account, std::size_t field);
// Sets it from such a text.
void SetAccountText(AccountInfo& account, std::size_t field, std::string text);

// Of the values of one record, by their place in its key table: which the
// file holds (with a value), and which it holds longer than a read gives.
template <std::size_t N>
struct ValueMarks {
    std::bitset<N> present;
    std::bitset<N> cut;
    friend bool operator==(const ValueMarks&, const ValueMarks&) = default;
};

using AccountMarks = ValueMarks<kAccountKeys.size()>;

class CharacterSlot {
public:
    [[nodiscard]] static std::optional<CharacterSlot> FromNumber(int number);
    [[nodiscard]] int Number() const { return number_; }
    [[nodiscard]] std::string_view Section() const;
    friend bool operator==(CharacterSlot, CharacterSlot) = default;

private:
    explicit CharacterSlot(int number) : number_(number) {}
    int number_;
};

inline const std::array<CharacterSlot, 3> kCharacterSlots = {
    *CharacterSlot::FromNumber(1), *CharacterSlot::FromNumber(2), *CharacterSlot::FromNumber(3)};

struct CharacterRecord {
    std::string Nome, Dir, Map, MvSpeed, X, Y, ClassID, HP, SP, MaxHP, MaxSP, Agi, Pdef, Mdef, Str, Int, Dex,
        Level, Exp, Chara, Gold, Weapon, Armor1, Armor2, Armor3, Armor4;

    friend bool operator==(const CharacterRecord&, const CharacterRecord&) = default;
};

// One value of a character: its key as read, its key as written, its field.
struct CharacterKey {
    std::string_view readKey;
    std::string_view writtenKey;
    std::string CharacterRecord::*field;
};

// Every value of a character, in the order a slot is read.
extern const std::array<CharacterKey, 26> kCharacterKeys;
using CharacterMarks = ValueMarks<26>;
// The order in which a slot is written, as positions in kCharacterKeys.
extern const std::array<std::size_t, 26> kCharacterWriteOrder;

// The full path of one user's file: the users folder followed by the entry's
// exact file name.
class UserFile {
public:
    UserFile(const std::filesystem::path& usersFolder, const UserEntry& entry);
    [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace users
