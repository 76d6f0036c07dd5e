// Loading and saving a user's account.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "profile.h"
#include "status.h"
#include "user_file.h"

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

// Reads the file once; a file that cannot be read gives empty values.
[[nodiscard]] AccountLoad LoadAccount(const UserFile& file);

// The five writes of an account save, in order.
[[nodiscard]] std::vector<IniWrite> AccountWrites(const AccountInfo& account);

// Writes the five account values as one change, or nothing when one cannot be stored.
Status SaveAccount(const UserFile& file, const AccountInfo& account);

}  // namespace users
