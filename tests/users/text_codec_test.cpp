/*
 * Checks the conversion between UTF-8 and Windows-1252, and the prefix and upper-case helpers that
 * work on characters. Decoding puts U+FFFD for malformed bytes, while encoding refuses the whole
 * text and reports the character at fault. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "text_codec.h"

namespace {

// Byte 0 is covered too: the string is built with a length, so a zero byte does not end it.
TEST(Cp1252, EveryByteRoundTrips) {
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        const std::string text = users::DecodeCp1252(byte);
        ASSERT_TRUE(users::IsValidUtf8(text)) << b;
        const auto back = users::EncodeCp1252(text);
        ASSERT_TRUE(back.has_value()) << b;
        EXPECT_EQ(*back, byte) << b;
    }
}

TEST(Cp1252, DecodesTheSpecialRange) {
    struct Case {
        unsigned char byte;
        char32_t expected;
    };
    // 0x81, 0x8D, 0x8F, 0x90 and 0x9D have no character in Windows-1252 and decode to the control
    // code of the same number; 0x80 is the euro sign, U+20AC.
    for (const Case c : {Case{0x80, 0x20AC}, Case{0x81, 0x81}, Case{0x8A, 0x160}, Case{0x8D, 0x8D},
                         Case{0x8F, 0x8F}, Case{0x90, 0x90}, Case{0x92, 0x2019}, Case{0x9D, 0x9D},
                         Case{0x9F, 0x178}, Case{0xA0, 0xA0}, Case{0xE7, 0xE7}}) {
        const std::u32string decoded = users::DecodeUtf8(users::DecodeCp1252(std::string(1, static_cast<char>(c.byte))));
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(decoded[0], c.expected) << int(c.byte);
    }
}

TEST(Cp1252, RefusesWhatItCannotHoldAndNamesIt) {
    struct Case {
        const char* text;
        char32_t bad;
    };
    // U+0080 is refused because byte 0x80 already stands for the euro sign. The last four are
    // malformed UTF-8 (cut short, surrogate, overlong, past U+10FFFF), reported as U+FFFD.
    for (const Case c : {Case{"a\xE2\x9C\x93", 0x2713}, Case{"\xC2\x80", 0x80}, Case{"\xF0\x9F\x98\x80", 0x1F600},
                         Case{"\xC3", 0xFFFD}, Case{"\xED\xA0\x80", 0xFFFD}, Case{"\xC0\xAF", 0xFFFD},
                         Case{"\xF4\x90\x80\x80", 0xFFFD}}) {
        users::EncodeFailure failure;
        EXPECT_FALSE(users::EncodeCp1252(c.text, &failure).has_value()) << c.text;
        EXPECT_EQ(failure.character, c.bad) << c.text;
    }
}

// The last code point is U+10FFFF: four bytes that would go past it are
// malformed, each byte on its own.
TEST(Utf8, NothingBeyondTheLastCodePoint) {
    EXPECT_TRUE(users::IsValidUtf8("\xF4\x8F\xBF\xBF"));
    EXPECT_EQ(users::DecodeUtf8("\xF4\x8F\xBF\xBF"), std::u32string(1, 0x10FFFF));
    for (const char* beyond : {"\xF4\x90\x80\x80", "\xF7\xBF\xBF\xBF"}) {
        EXPECT_FALSE(users::IsValidUtf8(beyond)) << beyond;
        EXPECT_EQ(users::DecodeUtf8(beyond), std::u32string(4, 0xFFFD)) << beyond;
        EXPECT_EQ(users::SanitiseUtf8(beyond), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD") << beyond;
    }
}

TEST(Utf8, PrefixCountsCharactersNotBytes) {
    // Three characters take 1 + 2 + 3 = 6 bytes. The literal is split because "b" is a hex digit
    // and would join the escape before it.
    EXPECT_EQ(users::Utf8Prefix("a\xC3\xA9\xE2\x82\xAC" "b", 3), "a\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(users::Utf8Prefix("ab", 5), "ab");
}

TEST(UpperCase, FoldsLatinGreekAndCyrillicLetters) {
    EXPECT_EQ(users::UpperCase(U'a'), U'A');
    EXPECT_EQ(users::UpperCase(U'\u00e9'), U'\u00c9');
    // The division sign sits among the Latin-1 small letters but is none; subtracting 0x20 would
    // turn it into the multiplication sign.
    EXPECT_EQ(users::UpperCase(U'\u00f7'), U'\u00f7');
    EXPECT_EQ(users::UpperCase(U'\u00ff'), U'\u0178');
    EXPECT_EQ(users::UpperCase(U'\u0161'), U'\u0160');
    EXPECT_EQ(users::UpperCase(U'\u017e'), U'\u017d');
    EXPECT_EQ(users::UpperCase(U'\u0153'), U'\u0152');
    // Here the small letter has the even number, in U+0161 and U+0153 the odd one, so one parity
    // rule cannot serve them all.
    EXPECT_EQ(users::UpperCase(U'\u013a'), U'\u0139');
    EXPECT_EQ(users::UpperCase(U'_'), U'_');
    EXPECT_EQ(users::UpperCase(U'\u03b1'), U'\u0391');
    EXPECT_EQ(users::UpperCase(U'\u03c2'), U'\u03a3');
    EXPECT_EQ(users::UpperCase(U'\u044f'), U'\u042f');
    EXPECT_EQ(users::UpperCase(U'\u0451'), U'\u0401');
    EXPECT_EQ(users::UpperCase(U'\u0180'), U'\u0180');
}

}  // namespace
