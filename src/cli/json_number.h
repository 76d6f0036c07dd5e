// JSON number literals as field values, worked out from their text alone: a
// double rounds 12345678901234567890123 and drops the zero of "1.10".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

// The most digits a whole number taken from JSON may have.
inline constexpr std::size_t kMaxWholeDigits = 254;

// Whether `text` is exactly one number as JSON writes them:
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
[[nodiscard]] bool IsJsonNumber(std::string_view text);

// The value a JSON number gives a field. A field of text takes the literal
// unchanged; a field of whole numbers takes the integer's plain digits
// ("1E2" -> "100", "-0.0" -> "0"), and nothing, with `why`, when the number
// is not whole or has more than kMaxWholeDigits digits.
[[nodiscard]] std::optional<std::string> NumberAsValue(std::string_view literal, bool wholeNumber, std::string* why);

}  // namespace cli
