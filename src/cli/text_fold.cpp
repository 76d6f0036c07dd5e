#include "text_fold.h"

#include "text_codec.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace cli {

std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), users::AsciiLowerOf);
    return lower;
}

bool SameAsciiCase(std::string_view a, std::string_view b) { return users::SameAsciiNoCase(a, b); }
namespace {

// How a rule folds the code points of its range.
enum class Step : std::uint8_t {
    Shift,  // every one by `shift`
    Pairs,  // capital and small letter alternate, the capital first
};

struct FoldRule {
    char32_t first;
    char32_t last;
    Step step;
    std::int32_t shift = 0;
};

// The common (C) and simple (S) entries of the Unicode Character Database's
// CaseFolding.txt for the blocks user files can hold letters of: Latin-1
// Supplement and Latin Extended-A (1250, 1252, 1254, 1257), the four
// letters of Latin Extended-B that 1258 has, Greek and Coptic (1253, the
// East Asian pages), Cyrillic and its Supplement (1251), and the letterlike
// signs, Roman numerals and fullwidth Latin of the East Asian pages (932's
// ANGSTROM SIGN among them). Full (F) foldings are left out, so ß, ŉ, ΐ and
// İ stay as they are. ASCII is folded apart, on the fast path. Sorted by
// `first`, with no overlaps.
constexpr std::array kRules = {
    FoldRule{0x00B5, 0x00B5, Step::Shift, 0x03BC - 0x00B5},  // MICRO SIGN to Greek mu
    FoldRule{0x00C0, 0x00D6, Step::Shift, 0x20},
    FoldRule{0x00D8, 0x00DE, Step::Shift, 0x20},
    FoldRule{0x0100, 0x012F, Step::Pairs},
    FoldRule{0x0132, 0x0137, Step::Pairs},  // after İ and ı, which have no simple folding
    FoldRule{0x0139, 0x0148, Step::Pairs},
    FoldRule{0x014A, 0x0177, Step::Pairs},
    FoldRule{0x0178, 0x0178, Step::Shift, 0x00FF - 0x0178},  // Ÿ to ÿ
    FoldRule{0x0179, 0x017E, Step::Pairs},
    FoldRule{0x017F, 0x017F, Step::Shift, 0x0073 - 0x017F},  // long s to s
    FoldRule{0x01A0, 0x01A1, Step::Pairs},                   // Ơ
    FoldRule{0x01AF, 0x01B0, Step::Pairs},                   // Ư
    FoldRule{0x0345, 0x0345, Step::Shift, 0x03B9 - 0x0345},  // ypogegrammeni to iota
    FoldRule{0x0370, 0x0373, Step::Pairs},
    FoldRule{0x0376, 0x0377, Step::Pairs},
    FoldRule{0x037F, 0x037F, Step::Shift, 0x03F3 - 0x037F},
    FoldRule{0x0386, 0x0386, Step::Shift, 0x03AC - 0x0386},  // the accented capitals
    FoldRule{0x0388, 0x038A, Step::Shift, 0x03AD - 0x0388},
    FoldRule{0x038C, 0x038C, Step::Shift, 0x03CC - 0x038C},
    FoldRule{0x038E, 0x038F, Step::Shift, 0x03CD - 0x038E},
    FoldRule{0x0391, 0x03A1, Step::Shift, 0x20},
    FoldRule{0x03A3, 0x03AB, Step::Shift, 0x20},
    FoldRule{0x03C2, 0x03C2, Step::Shift, 0x03C3 - 0x03C2},  // final sigma to sigma
    FoldRule{0x03CF, 0x03CF, Step::Shift, 0x03D7 - 0x03CF},
    FoldRule{0x03D0, 0x03D0, Step::Shift, 0x03B2 - 0x03D0},  // the symbol forms to their letters
    FoldRule{0x03D1, 0x03D1, Step::Shift, 0x03B8 - 0x03D1},
    FoldRule{0x03D5, 0x03D5, Step::Shift, 0x03C6 - 0x03D5},
    FoldRule{0x03D6, 0x03D6, Step::Shift, 0x03C0 - 0x03D6},
    FoldRule{0x03D8, 0x03EF, Step::Pairs},
    FoldRule{0x03F0, 0x03F0, Step::Shift, 0x03BA - 0x03F0},
    FoldRule{0x03F1, 0x03F1, Step::Shift, 0x03C1 - 0x03F1},
    FoldRule{0x03F4, 0x03F4, Step::Shift, 0x03B8 - 0x03F4},
    FoldRule{0x03F5, 0x03F5, Step::Shift, 0x03B5 - 0x03F5},
    FoldRule{0x03F7, 0x03F8, Step::Pairs},
    FoldRule{0x03F9, 0x03F9, Step::Shift, 0x03F2 - 0x03F9},
    FoldRule{0x03FA, 0x03FB, Step::Pairs},
    FoldRule{0x03FD, 0x03FF, Step::Shift, 0x037B - 0x03FD},
    FoldRule{0x0400, 0x040F, Step::Shift, 0x0450 - 0x0400},
    FoldRule{0x0410, 0x042F, Step::Shift, 0x20},
    FoldRule{0x0460, 0x0481, Step::Pairs},
    FoldRule{0x048A, 0x04BF, Step::Pairs},
    FoldRule{0x04C0, 0x04C0, Step::Shift, 0x04CF - 0x04C0},  // palochka
    FoldRule{0x04C1, 0x04CE, Step::Pairs},
    FoldRule{0x04D0, 0x052F, Step::Pairs},
    FoldRule{0x2126, 0x2126, Step::Shift, 0x03C9 - 0x2126},  // OHM SIGN to omega
    FoldRule{0x212A, 0x212A, Step::Shift, 0x006B - 0x212A},  // KELVIN SIGN to k
    FoldRule{0x212B, 0x212B, Step::Shift, 0x00E5 - 0x212B},  // ANGSTROM SIGN to å
    FoldRule{0x2132, 0x2132, Step::Shift, 0x214E - 0x2132},
    FoldRule{0x2160, 0x216F, Step::Shift, 0x2170 - 0x2160},  // Roman numerals
    FoldRule{0x2183, 0x2184, Step::Pairs},
    FoldRule{0xFF21, 0xFF3A, Step::Shift, 0xFF41 - 0xFF21},  // fullwidth Latin
};

constexpr bool Sorted() {
    for (std::size_t i = 0; i < kRules.size(); ++i) {
        if (kRules[i].first > kRules[i].last || (i > 0 && kRules[i - 1].last >= kRules[i].first)) {
            return false;
        }
    }
    return true;
}
static_assert(Sorted(), "the rules are looked up by binary search");

constexpr char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

struct Decoded {
    char32_t c = 0;
    std::size_t size = 0;  // 0: no UTF-8 sequence starts here
};

// The code point of the well-formed UTF-8 sequence at the start of `text`
// (its first byte at 0x80 or above): no overlong forms, surrogates or code
// points past U+10FFFF.
Decoded DecodeAt(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t size = 0;
    char32_t c = 0;
    char32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2, c = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3, c = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4, c = lead & 0x07, least = 0x10000;
    } else {
        return {};
    }
    if (text.size() < size) {
        return {};
    }
    for (std::size_t i = 1; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!IsContinuation(byte)) {
            return {};
        }
        c = (c << 6) | (byte & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return {};
    }
    return {c, size};
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

char32_t FoldCodePoint(char32_t c) {
    if (c < 0x80) {
        return static_cast<char32_t>(FoldAscii(static_cast<char>(c)));
    }
    const auto after = std::upper_bound(kRules.begin(), kRules.end(), c,
                                        [](char32_t value, const FoldRule& rule) { return value < rule.first; });
    if (after == kRules.begin()) {
        return c;
    }
    const FoldRule& rule = *(after - 1);
    if (c > rule.last) {
        return c;
    }
    if (rule.step == Step::Pairs) {
        return (c - rule.first) % 2 == 0 ? c + 1 : c;
    }
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + rule.shift);
}

void FoldInto(std::string_view utf8, std::string& out) {
    out.clear();
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        if (static_cast<unsigned char>(utf8[i]) < 0x80) {
            out.push_back(FoldAscii(utf8[i]));
            ++i;
            continue;
        }
        const Decoded decoded = DecodeAt(utf8.substr(i));
        if (decoded.size == 0) {
            out.push_back(utf8[i]);
            ++i;
            continue;
        }
        const char32_t folded = FoldCodePoint(decoded.c);
        if (folded == decoded.c) {
            out.append(utf8.substr(i, decoded.size));
        } else {
            AppendUtf8(out, folded);
        }
        i += decoded.size;
    }
}

std::string FoldCase(std::string_view utf8) {
    std::string folded;
    FoldInto(utf8, folded);
    return folded;
}

bool FoldedNeedle::FoundIn(std::string_view text) const {
    FoldInto(text, buffer_);
    return buffer_.find(folded_) != std::string::npos;
}

bool FoldedNeedle::Equals(std::string_view text) const {
    FoldInto(text, buffer_);
    return buffer_ == folded_;
}

}  // namespace cli
