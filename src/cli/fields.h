// The values a command can name: the five account values and the 26 values
// of each character slot, as FIELD names such as "Email" or "Char2.Level".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "value_changes.h"

namespace cli {

struct Field {
    std::string name;  // "Email", "Char2.HP": the read key's spelling
    std::string_view section;
    std::string_view readKey;
    std::string_view writtenKey;
    bool secret = false;  // the password
    bool flag = false;    // the ban flag
    bool wholeNumber = false;  // holds a whole number in practice: a JSON number gives it digits only
    int order = 0;        // the windows' order of writes, account first, then Char1 to Char3
};

// The field a name stands for, its parts matched ignoring ASCII case;
// nothing when it names none (`why` says so).
[[nodiscard]] std::optional<Field> ParseField(std::string_view name, std::string* why);

// An optional sign, then one digit or more.
[[nodiscard]] bool IsWholeNumber(std::string_view text);

// Why `value` is no value for `field` before any file is looked at (the ban
// flag takes a whole number); empty when it is one.
[[nodiscard]] std::string ValueProblem(const Field& field, std::string_view value);
// The value as it is written: the ban flag by its meaning, "1" or "0".
[[nodiscard]] std::string StoredValue(const Field& field, std::string value);

// The fields of the account, in the order of the account save.
[[nodiscard]] const std::vector<Field>& AccountFields();
// The 26 fields of one slot, in the order a slot is read.
[[nodiscard]] const std::vector<Field>& SlotFields(users::CharacterSlot slot);

struct Assignment {
    Field field;
    std::string value;
};

// A user's assignments in the windows' order of writes, a later assignment
// to the same field replacing an earlier one.
[[nodiscard]] std::vector<Assignment> InWriteOrder(std::vector<Assignment> assignments);

[[nodiscard]] std::vector<users::ValueChange> ChangesOf(const std::vector<Assignment>& assignments);

}  // namespace cli
