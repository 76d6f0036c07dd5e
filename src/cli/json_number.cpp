/*
 * Works out JSON number literals from their characters, with no floating-point type in between.
 * Split cuts a literal into views of its sign, integer, fraction and exponent; one public function
 * asks whether that succeeds, the other goes on to compute a value. For a whole number it takes
 * the significant digits and the count of zeros that follow them, and checks that count before
 * writing any zeros out. The views point into the caller's text, so that text must outlive them.
 */
#include "json_number.h"

#include <cstdint>

namespace cli {
namespace {

struct NumberParts {
    bool negative = false;
    std::string_view integer;
    std::string_view fraction;
    bool exponentNegative = false;
    std::string_view exponent;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Moves `at` past the digits found there. An empty result means no digit stood at `at`, which
// Split takes as an error.
std::string_view TakeDigits(std::string_view text, std::size_t& at) {
    const std::size_t start = at;
    while (at < text.size() && IsDigit(text[at])) {
        ++at;
    }
    return text.substr(start, at - start);
}

std::optional<NumberParts> Split(std::string_view text) {
    NumberParts parts;
    std::size_t at = 0;
    if (at < text.size() && text[at] == '-') {
        parts.negative = true;
        ++at;
    }
    parts.integer = TakeDigits(text, at);
    // A leading zero may only stand alone: "0" and "0.5" pass, "01" and ".5" do not.
    if (parts.integer.empty() || (parts.integer.size() > 1 && parts.integer.front() == '0')) {
        return std::nullopt;
    }
    if (at < text.size() && text[at] == '.') {
        ++at;
        parts.fraction = TakeDigits(text, at);
        if (parts.fraction.empty()) {
            return std::nullopt;
        }
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            parts.exponentNegative = text[at] == '-';
            ++at;
        }
        parts.exponent = TakeDigits(text, at);
        if (parts.exponent.empty()) {
            return std::nullopt;
        }
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    return parts;
}

// Past this an exponent decides alone: no literal is that long, so the
// number is either too long or not whole whatever its digits.
constexpr std::int64_t kExponentCap = 1'000'000'000'000'000;

// Stops taking digits once the cap is reached, so the value stays below 10^16 and cannot overflow,
// however long the exponent is.
std::int64_t ExponentOf(const NumberParts& parts) {
    std::int64_t value = 0;
    for (const char c : parts.exponent) {
        if (value < kExponentCap) {
            value = value * 10 + (c - '0');
        }
    }
    value = value < kExponentCap ? value : kExponentCap;
    return parts.exponentNegative ? -value : value;
}

}  // namespace

bool IsJsonNumber(std::string_view text) { return Split(text).has_value(); }

// `why` is written only when nothing is returned, and must then point to a string.
std::optional<std::string> NumberAsValue(std::string_view literal, bool wholeNumber, std::string* why) {
    const std::optional<NumberParts> parts = Split(literal);
    if (!parts) {
        *why = std::string(literal) + " is not a JSON number";
        return std::nullopt;
    }
    if (!wholeNumber) {
        return std::string(literal);
    }
    // The value is digits * 10^(exponent - fraction digits).
    const std::string digits = std::string(parts->integer) + std::string(parts->fraction);
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
        return "0";  // -0 and 0E9 alike
    }
    const std::size_t last = digits.find_last_not_of('0');
    const std::string_view significant = std::string_view(digits).substr(first, last + 1 - first);
    // For 12.50e3 the digits are "1250" and the significant ones "125"; zeros is 3 - 2 + 1 = 2,
    // which gives "12500". For 1.5 it is 0 - 1 + 0 = -1: a digit is left behind the decimal point.
    const std::int64_t zeros = ExponentOf(*parts) - static_cast<std::int64_t>(parts->fraction.size()) +
                               static_cast<std::int64_t>(digits.size() - 1 - last);
    if (zeros < 0) {
        *why = std::string(literal) + " is not a whole number";
        return std::nullopt;
    }
    // The zeros are compared alone first, so that the sum after it works on small numbers. A minus
    // sign does not count towards the limit.
    if (zeros > static_cast<std::int64_t>(kMaxWholeDigits) ||
        significant.size() + static_cast<std::size_t>(zeros) > kMaxWholeDigits) {
        *why = std::string(literal) + " has more than " + std::to_string(kMaxWholeDigits) + " digits as a whole number";
        return std::nullopt;
    }
    std::string value = parts->negative ? "-" : "";
    value += significant;
    value.append(static_cast<std::size_t>(zeros), '0');
    return value;
}

}  // namespace cli
