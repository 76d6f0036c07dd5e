#include "quoting.h"

#include <algorithm>

namespace cli {
namespace {

// The length of the valid UTF-8 sequence of two to four bytes at `at`, or 0.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

// The escape for an ASCII byte that needs one, or nothing.
const char* Escape(unsigned char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\a': return "\\a";
        case '\b': return "\\b";
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\v': return "\\v";
        case '\f': return "\\f";
        case '\r': return "\\r";
        default: return nullptr;
    }
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

void AppendOctal(std::string& out, unsigned char c) {
    out += '\\';
    out += static_cast<char>('0' + (c >> 6));
    out += static_cast<char>('0' + ((c >> 3) & 7));
    out += static_cast<char>('0' + (c & 7));
}

// Whether the UTF-8 character `character` is one a terminal acts on: a C1
// control, or a mark or embedding that reorders the text around it.
bool IsHidden(std::string_view character) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(character[i]); };
    if (character.size() == 2) {
        return (byte(0) == 0xC2 && byte(1) <= 0x9F) || (byte(0) == 0xD8 && byte(1) == 0x9C);  // U+061C
    }
    if (character.size() != 3 || byte(0) != 0xE2) {
        return false;
    }
    if (byte(1) == 0x80) {
        return byte(2) == 0x8E || byte(2) == 0x8F || (byte(2) >= 0xAA && byte(2) <= 0xAE);
    }
    return byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9;
}

// Walks `text` one character at a time: ASCII bytes to `ascii`, the other
// characters to `other` with whether they are shown as \ooo (a byte that
// is not UTF-8, or a hidden character). Stops where a handler says so.
template <typename Ascii, typename Other>
void EachCharacter(std::string_view text, Ascii ascii, Other other) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (!ascii(c)) {
                return;
            }
            ++i;
            continue;
        }
        const std::size_t length = std::max<std::size_t>(Utf8Length(text, i), 1);
        const std::string_view character = text.substr(i, length);
        if (!other(character, length == 1 || IsHidden(character))) {
            return;
        }
        i += length;
    }
}

void AppendCharacter(std::string& out, std::string_view character, bool escaped) {
    if (!escaped) {
        out.append(character);
        return;
    }
    for (const char byte : character) {
        AppendOctal(out, static_cast<unsigned char>(byte));
    }
}

// A byte Quoted or Printable escapes: by its letter, else in octal.
void AppendEscaped(std::string& out, unsigned char c) {
    if (const char* escape = Escape(c)) {
        out += escape;
    } else {
        AppendOctal(out, c);
    }
}

bool NeedsQuotes(std::string_view text) {
    bool needs = false;
    EachCharacter(
        text,
        [&](unsigned char c) {
            needs = c == '"' || c == '\\' || IsControl(c);
            return !needs;
        },
        [&](std::string_view, bool escaped) {
            needs = escaped;
            return !needs;
        });
    return needs;
}

// `text` with every control escaped, and quotes and backslashes too when
// it goes between quotes.
void AppendPrintable(std::string& out, std::string_view text, bool quoting) {
    EachCharacter(
        text,
        [&](unsigned char c) {
            if ((quoting && (c == '"' || c == '\\')) || IsControl(c)) {
                AppendEscaped(out, c);
            } else {
                out += static_cast<char>(c);
            }
            return true;
        },
        [&](std::string_view character, bool escaped) {
            AppendCharacter(out, character, escaped);
            return true;
        });
}

}  // namespace

std::string Quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    AppendPrintable(out, text, true);
    out += '"';
    return out;
}

std::string QuotedIfNeeded(std::string_view text) { return NeedsQuotes(text) ? Quoted(text) : std::string(text); }

std::string Printable(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    AppendPrintable(out, line, false);
    return out;
}

}  // namespace cli
