// One user file read once, its values as the profile read gives them.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "fields.h"
#include "server.h"
#include "status.h"

namespace cli {

struct ShownValue {
    const Field* field = nullptr;
    std::string fileKey;  // as the file spells it; the written key when the file lacks it
    std::string value;
};

struct UserView {
    std::vector<ShownValue> account;  // AccountFields' order (for a search, the first three)
    bool banned = false;  // not told by a search
    std::vector<std::vector<ShownValue>> slots;  // none, or the three slots in SlotFields' order
};

// What a command needs of a file: the account alone; Username, Password,
// Email and the slots' names, for a search; or the account and the slots.
enum class Reach { Account, Search, Characters };

// Reads the user's file once. `spare` lends its memory from one read to the next.
[[nodiscard]] users::Status ReadUser(const Server& server, const users::UserEntry& entry, Reach reach, UserView& view,
                                     std::string& spare);

[[nodiscard]] const std::string& SlotName(const UserView& view, users::CharacterSlot slot);

}  // namespace cli
