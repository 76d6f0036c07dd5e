// Simple Unicode case folding of UTF-8 text, and looking for a folded text.
#include "text_fold.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using cli::FoldCase;
using cli::FoldCodePoint;
using cli::FoldedNeedle;

struct FoldCaseRow {
    std::string text;
    std::string folded;
};

TEST(FoldCase, FoldsTheLettersOfTheCodePages) {
    const std::vector<FoldCaseRow> rows = {
        {"Ana@Example.COM", "ana@example.com"},
        {"Ä", "ä"},
        {"ä", "ä"},
        {"ÀÉÎÕÜÝÞ", "àéîõüýþ"},
        {"×÷", "×÷"},  // signs between the letters
        {"µ", "μ"},    // MICRO SIGN folds to Greek mu
        {"ŒŠŽŸ", "œšžÿ"},
        {"ŁŐŰĂŢ", "łőűăţ"},
        {"ĞŞĹĽŇ", "ğşĺľň"},
        {"ſ", "s"},
        {"ƠƯ", "ơư"},
        {"Straße", "straße"},  // ß has no simple folding
        {"İı", "İı"},          // nor has either Turkish i
        {"ŉ", "ŉ"},
        {"ΣΑΣ", "σασ"},
        {"ς", "σ"},
        {"ΆΈΉΊΌΎΏ", "άέήίόύώ"},
        {"ΪΫ", "ϊϋ"},
        {"ΐΰ", "ΐΰ"},  // full foldings only
        {"ϐϑϕϖϰϱϵ", "βθφπκρε"},
        {"Ϗ", "ϗ"},
        {"Ё", "ё"},
        {"ПРИВЕТ", "привет"},
        {"ЂЏ", "ђџ"},
        {"Ѣ", "ѣ"},
        {"Ґ", "ґ"},
        {"Ӏ", "ӏ"},
        {"ӁӐ", "ӂӑ"},
        {"Ԯ", "ԯ"},
        {"ＡＺａ", "ａｚａ"},
        {"\u212B", "å"},  // ANGSTROM SIGN, as 932 decodes its Å
        {"\u212A", "k"},  // KELVIN SIGN
        {"\u2126", "ω"},  // OHM SIGN
        {"Ⅻⅰ", "ⅻⅰ"},
        {"中文カナ", "中文カナ"},
        {"", ""},
    };
    for (const FoldCaseRow& row : rows) {
        EXPECT_EQ(FoldCase(row.text), row.folded) << row.text;
    }
}

TEST(FoldCase, PassesBytesThatAreNoUtf8Through) {
    const std::vector<FoldCaseRow> rows = {
        {"A\xFF" "B", "a\xFF" "b"},
        {"\x80Ä", "\x80ä"},                       // a continuation byte alone
        {"\xC3", "\xC3"},                         // cut at the end
        {"\xC3" "A", "\xC3" "a"},                 // a lead byte without its continuation
        {"\xC1\x81", "\xC1\x81"},                 // 'A' in an overlong form stays
        {"\xE0\x83\x84", "\xE0\x83\x84"},         // 'Ä' in an overlong form stays
        {"\xED\xA0\x80Ω", "\xED\xA0\x80ω"},       // a surrogate
        {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"}, // past U+10FFFF
        {"\xD0\xD0\x81", "\xD0\xD1\x91"},         // a broken sequence, then Ё
    };
    for (const FoldCaseRow& row : rows) {
        EXPECT_EQ(FoldCase(row.text), row.folded) << row.text;
    }
}

TEST(FoldCase, FoldingTwiceChangesNothingMore) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const char32_t once = FoldCodePoint(c);
        ASSERT_EQ(FoldCodePoint(once), once) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(FoldedNeedle, FindsAndComparesWithCaseIgnored) {
    struct Row {
        std::string needle;
        std::string text;
        bool found;
        bool equal;
    };
    const std::vector<Row> rows = {
        {"ÄRGER", "der ärger", true, false},
        {"der ÄRGER", "DER Ärger", true, true},
        {"λογος", "ΛΟΓΟΣ", true, true},  // the final form of sigma is sigma
        {"ss", "Straße", false, false},
        {"вася", "ВАСЯ", true, true},
        {"ａｂ", "ＡＢ", true, true},
        {"a", "", false, false},
        {"ab", "a", false, false},
    };
    for (const Row& row : rows) {
        const FoldedNeedle needle(row.needle);
        EXPECT_EQ(needle.FoundIn(row.text), row.found) << row.needle << " in " << row.text;
        EXPECT_EQ(needle.Equals(row.text), row.equal) << row.needle << " = " << row.text;
    }
}

TEST(FoldedNeedle, GivesTheSameAnswersWhenUsedAgain) {
    const FoldedNeedle needle("Œuvre");
    EXPECT_TRUE(needle.FoundIn("les ŒUVRES complètes"));
    EXPECT_FALSE(needle.FoundIn("oeuvre"));
    EXPECT_TRUE(needle.Equals("œuvre"));
    EXPECT_TRUE(needle.FoundIn("œuvre"));
    EXPECT_EQ(needle.Folded(), "œuvre");
}

}  // namespace
