// How text output shows a value or a name: between double quotes, with
// backslash escapes for quotes, backslashes and control characters, as git
// shows paths; text in UTF-8 stays as it is, other bytes become \ooo.
// What a terminal would act on rather than show is escaped too, as \ooo of
// each of its bytes: the C0 controls and DEL, the C1 controls (U+0080 to
// U+009F) and the bidirectional controls (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069), which reorder what a reader sees.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// Always quoted: `Email "a\"b"`.
[[nodiscard]] std::string Quoted(std::string_view text);

// Quoted only when the text holds something that needs it, as for a
// user's name at the start of a line.
[[nodiscard]] std::string QuotedIfNeeded(std::string_view text);

// A line of a message as a terminal may be given it: what Quoted would
// escape as \ooo (controls, bidirectional controls, bytes that are not
// UTF-8) is, and nothing else is touched, so parts quoted already stay as
// they are. The last guard for text the core put in a reason.
[[nodiscard]] std::string Printable(std::string_view line);

}  // namespace cli
