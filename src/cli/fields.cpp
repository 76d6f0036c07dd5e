#include "fields.h"

#include <algorithm>
#include <array>

#include "account.h"
#include "server.h"
#include "text_fold.h"

namespace cli {
namespace {

constexpr std::string_view kSlotPrefix = "Char";

std::vector<Field> MakeAccountFields() {
    // In the order the account save writes them.
    std::vector<Field> fields;
    for (std::size_t i = 0; i < users::kAccountKeys.size(); ++i) {
        const users::AccountKey& key = users::kAccountKeys[i];
        const bool flag = key.text == nullptr;
        // The group and the ban flag are numbers; the rest are text.
        const bool wholeNumber = flag || key.key == "Group";
        fields.push_back({std::string(key.key), users::kAccountSection, key.key, key.key, key.secret, flag, wholeNumber,
                          static_cast<int>(i)});
    }
    return fields;
}

std::vector<Field> MakeSlotFields(users::CharacterSlot slot) {
    std::vector<Field> fields;
    for (std::size_t i = 0; i < users::kCharacterKeys.size(); ++i) {
        const users::CharacterKey& key = users::kCharacterKeys[i];
        const auto position = std::find(users::kCharacterWriteOrder.begin(), users::kCharacterWriteOrder.end(), i) -
                              users::kCharacterWriteOrder.begin();
        // The name and the look of a character are text; the rest are numbers.
        const bool text = key.readKey == "Nome" || key.readKey == "Chara";
        fields.push_back({std::string(slot.Section()) + "." + std::string(key.readKey), slot.Section(), key.readKey,
                          key.writtenKey, false, false, !text, 100 * slot.Number() + static_cast<int>(position)});
    }
    return fields;
}

std::optional<Field> Among(const std::vector<Field>& fields, std::string_view key) {
    for (const Field& field : fields) {
        if (SameAsciiCase(field.readKey, key)) {
            return field;
        }
    }
    return std::nullopt;
}

}  // namespace

const std::vector<Field>& AccountFields() {
    static const std::vector<Field> fields = MakeAccountFields();
    return fields;
}

const std::vector<Field>& SlotFields(users::CharacterSlot slot) {
    static const std::array<std::vector<Field>, 3> fields = {MakeSlotFields(users::kCharacterSlots[0]),
                                                             MakeSlotFields(users::kCharacterSlots[1]),
                                                             MakeSlotFields(users::kCharacterSlots[2])};
    return fields[static_cast<std::size_t>(slot.Number() - 1)];
}

std::optional<Field> ParseField(std::string_view name, std::string* why) {
    const std::size_t dot = name.find('.');
    std::optional<Field> field;
    if (dot == std::string_view::npos) {
        field = Among(AccountFields(), name);
    } else if (dot == kSlotPrefix.size() + 1 && SameAsciiCase(name.substr(0, kSlotPrefix.size()), kSlotPrefix)) {
        const char digit = name[kSlotPrefix.size()];
        if (const auto slot = users::CharacterSlot::FromNumber(digit - '0')) {
            field = Among(SlotFields(*slot), name.substr(dot + 1));
        }
    }
    if (!field) {
        *why = Quoted(name) +
               " is no field: use Username, Password, Email, Group, Ban or CharN.KEY (N 1 to 3, KEY one of the 26 "
               "character keys)";
    }
    return field;
}

bool IsWholeNumber(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        text.remove_prefix(1);
    }
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The server reads the ban flag as a number, banned when it is 1; what an
// export gives of a file ("01", "2", or empty for no key) must apply back.
std::string ValueProblem(const Field& field, std::string_view value) {
    if (field.flag && !value.empty() && !IsWholeNumber(value)) {
        return "Ban takes 0 or 1 (or another whole number, banned when it is 1), not " + Quoted(value);
    }
    return {};
}

std::string StoredValue(const Field& field, std::string value) {
    if (field.flag) {
        return users::IsBanned(value) ? "1" : "0";
    }
    return value;
}

std::vector<Assignment> InWriteOrder(std::vector<Assignment> assignments) {
    std::vector<Assignment> kept;
    // From the last: the first one met of each field is the one that stays.
    for (auto it = assignments.rbegin(); it != assignments.rend(); ++it) {
        const bool seen = std::any_of(kept.begin(), kept.end(),
                                      [&](const Assignment& k) { return k.field.order == it->field.order; });
        if (!seen) {
            kept.push_back(std::move(*it));
        }
    }
    std::sort(kept.begin(), kept.end(),
              [](const Assignment& a, const Assignment& b) { return a.field.order < b.field.order; });
    return kept;
}

std::vector<users::ValueChange> ChangesOf(const std::vector<Assignment>& assignments) {
    std::vector<users::ValueChange> changes;
    changes.reserve(assignments.size());
    for (const Assignment& a : assignments) {
        changes.push_back({a.field.section, a.field.readKey, a.field.writtenKey, a.value, a.field.flag, a.field.secret, std::nullopt});
    }
    return changes;
}

}  // namespace cli
