// The texts only the windows show: their status lines and box menus.
#pragma once

#include <string_view>

namespace texts {

// The account window's title after "General Info", before the user's entry.
inline constexpr std::string_view kUserInTitle = " - ";

// A save's end, said for a moment beside "Save".
inline constexpr std::string_view kSaved = "Saved";
inline constexpr std::string_view kNothingToSave = "Nothing to save";

// The account window's line while its user file is not there to be read;
// the read's reason follows the second.
inline constexpr std::string_view kUserFileGone = "The user file is gone: the slots wait for it";
inline constexpr std::string_view kUserFileUnreadable = "The user file cannot be read: ";

// A box's menu entry that puts the file's value back in place of an edit.
inline constexpr std::string_view kTakeFileValue = "Take the file's value";

}  // namespace texts
