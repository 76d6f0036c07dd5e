// Loading and saving a user's account.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "status.h"
#include "user_file.h"

namespace users {

struct AccountLoad {
    AccountInfo account;
    std::array<std::string, 3> slotNames;  // empty for a slot not in use
};

// Whether a "Ban" text marks the account as banned: only a text that reads
// as the number 1 does.
[[nodiscard]] bool IsBanned(std::string_view text);

[[nodiscard]] AccountLoad LoadAccount(const UserFile& file);

// Writes the five account values, or nothing when one cannot be stored.
Status SaveAccount(const UserFile& file, const AccountInfo& account);

}  // namespace users
