// Conversions between the program's UTF-8 and the 8-bit text of user files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace users {

// Decodes Windows-1252 bytes. The five bytes the code page leaves undefined
// map to the C1 controls of the same value, so every byte survives a round trip.
[[nodiscard]] std::string DecodeCp1252(std::string_view bytes);

// The first character that cannot be encoded, when encoding fails.
struct EncodeFailure {
    char32_t character = 0;  // U+FFFD for malformed UTF-8
};

// Encodes UTF-8 text as Windows-1252; fails on malformed UTF-8 or on a
// character the code page does not hold.
[[nodiscard]] std::optional<std::string> EncodeCp1252(std::string_view utf8, EncodeFailure* failure = nullptr);

[[nodiscard]] bool IsValidUtf8(std::string_view text);
// Where the first byte is that starts no well-formed UTF-8 character; npos
// when every one does.
[[nodiscard]] std::size_t FirstInvalidUtf8(std::string_view text);

// Replaces each malformed UTF-8 sequence with U+FFFD.
[[nodiscard]] std::string SanitiseUtf8(std::string_view text);

// Decodes UTF-8 into code points (malformed bytes become U+FFFD).
[[nodiscard]] std::u32string DecodeUtf8(std::string_view text);

void AppendUtf8(std::string& out, char32_t c);

// The first `count` characters of UTF-8 text (or all of it).
[[nodiscard]] std::string_view Utf8Prefix(std::string_view text, std::size_t count);

// The upper case of one code point, for ordering user names: the letters of
// Windows-1252 and the rest of Latin Extended-A, and the basic Greek and
// Cyrillic letters that a name on a UTF-8 disk may hold. Every other code
// point stays as it is.
[[nodiscard]] char32_t UpperCase(char32_t c);

// An ASCII letter in the other case; every other byte as it is.
[[nodiscard]] constexpr char AsciiLowerOf(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
[[nodiscard]] constexpr char AsciiUpperOf(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

// Whether `a` and `b` are the same text, ASCII letters matched in either case.
[[nodiscard]] inline bool SameAsciiNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && AsciiLowerOf(a[i]) != AsciiLowerOf(b[i])) {
            return false;
        }
    }
    return true;
}

// Whether `name` ends with `suffix`, ASCII letters matched in either case.
template <typename Char>
[[nodiscard]] bool EndsWithAsciiNoCase(std::basic_string_view<Char> name, std::string_view suffix) {
    if (name.size() < suffix.size()) {
        return false;
    }
    const auto lower = [](auto c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; };
    const std::size_t start = name.size() - suffix.size();
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (lower(static_cast<char32_t>(name[start + i])) != lower(static_cast<char32_t>(suffix[i]))) {
            return false;
        }
    }
    return true;
}

// The mark a UTF-16 little-endian file begins with, and the UTF-8 mark.
inline constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
inline constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// UTF-16 little-endian bytes (no mark) as UTF-8. Where they are not UTF-16
// (a lone surrogate, or an odd last byte) U+FFFD stands, and `broken` is set.
[[nodiscard]] std::string Utf8FromUtf16Le(std::string_view bytes, bool* broken);
// Valid UTF-8 as UTF-16 little-endian bytes (no mark).
[[nodiscard]] std::string Utf16LeFromUtf8(std::string_view utf8);

// "U+20AC" for the euro sign.
[[nodiscard]] std::string CodePointName(char32_t c);

}  // namespace users
