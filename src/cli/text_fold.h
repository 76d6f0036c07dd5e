// Letter case ignored the Unicode way, for finding users: simple case
// folding (one code point to one) of the letters the Windows code pages of
// user files can hold.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// ASCII letters in lower case, every other byte as it is: for names of
// fields, commands and file extensions, which are ASCII.
[[nodiscard]] std::string AsciiLower(std::string_view text);

// Whether `a` and `b` are the same but for the case of ASCII letters.
[[nodiscard]] bool SameAsciiCase(std::string_view a, std::string_view b);

// The code point with its case folded; any other code point as it is.
[[nodiscard]] char32_t FoldCodePoint(char32_t c);

// `utf8` case-folded into `out`, whose memory is reused. Bytes that are no
// UTF-8 pass through unchanged.
void FoldInto(std::string_view utf8, std::string& out);

[[nodiscard]] std::string FoldCase(std::string_view utf8);

// A text to look for, folded once, tested against many texts. Each test
// folds the text into a buffer the needle keeps, so a long run of tests
// allocates nothing once the buffer has grown; for the same reason one
// needle serves one thread at a time.
class FoldedNeedle {
public:
    explicit FoldedNeedle(std::string_view text) : folded_(FoldCase(text)) {}

    [[nodiscard]] const std::string& Folded() const { return folded_; }

    // Whether `text` holds the needle, case ignored.
    [[nodiscard]] bool FoundIn(std::string_view text) const;
    // Whether `text` is the needle, case ignored.
    [[nodiscard]] bool Equals(std::string_view text) const;

private:
    std::string folded_;
    mutable std::string buffer_;
};

}  // namespace cli
