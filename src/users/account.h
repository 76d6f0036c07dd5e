// A user's account and slot names as a state of the user file holds them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "profile.h"
#include "status.h"
#include "user_model.h"

namespace users {

struct AccountLoad {
    AccountInfo account;
    std::array<std::string, 3> slotNames;  // empty for a slot not in use
    AccountMarks marks;
};

// Whether a "Ban" text marks the account as banned: only a text that reads
// as the number 1 does.
[[nodiscard]] bool IsBanned(std::string_view text);

// The account and the slot names as one state of the file holds them.
[[nodiscard]] AccountLoad AccountFrom(const ProfileText& text);


}  // namespace users
