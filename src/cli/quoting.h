// How text output shows a value or a name: between double quotes, with
// backslash escapes for quotes, backslashes and control characters, as git
// shows paths; text in UTF-8 stays as it is, other bytes become \ooo.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// Always quoted: `Email "a\"b"`.
[[nodiscard]] std::string Quoted(std::string_view text);

// Quoted only when the text holds something that needs it, as for a
// user's name at the start of a line.
[[nodiscard]] std::string QuotedIfNeeded(std::string_view text);

}  // namespace cli
