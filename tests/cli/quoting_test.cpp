// How text output quotes values and names.
#include "quoting.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct QuoteCase {
    std::string text;
    std::string quoted;
    std::string ifNeeded;
};

TEST(Quoting, EscapesWhatATerminalOrAReaderWouldMistake) {
    const std::vector<QuoteCase> cases = {
        {"ana.ini", "\"ana.ini\"", "ana.ini"},
        {"", "\"\"", ""},
        {"a b,c", "\"a b,c\"", "a b,c"},
        {"say \"hi\"", "\"say \\\"hi\\\"\"", "\"say \\\"hi\\\"\""},
        {"C:\\x", "\"C:\\\\x\"", "\"C:\\\\x\""},
        {"a\tb\nc\rd", "\"a\\tb\\nc\\rd\"", "\"a\\tb\\nc\\rd\""},
        {"\x1b[2J\x7f\x01", "\"\\033[2J\\177\\001\"", "\"\\033[2J\\177\\001\""},
        {"\a\b\v\f", "\"\\a\\b\\v\\f\"", "\"\\a\\b\\v\\f\""},
        // UTF-8 stays as it is; bytes that are not UTF-8 show as octal.
        {"Zo\xC3\xAB \xD0\x81 \xF0\x9F\x98\x80", "\"Zo\xC3\xAB \xD0\x81 \xF0\x9F\x98\x80\"", "Zo\xC3\xAB \xD0\x81 \xF0\x9F\x98\x80"},
        {"Zo\xEB", "\"Zo\\353\"", "\"Zo\\353\""},
        {"\xC3", "\"\\303\"", "\"\\303\""},
        {"\xC0\xAF", "\"\\300\\257\"", "\"\\300\\257\""},      // overlong
        {"\xED\xA0\x80", "\"\\355\\240\\200\"", "\"\\355\\240\\200\""},  // a surrogate
        // C1 controls and the bidirectional controls: the octal of their bytes.
        {"a\xC2\x80\xC2\x9B\xC2\x9F", "\"a\\302\\200\\302\\233\\302\\237\"", "\"a\\302\\200\\302\\233\\302\\237\""},
        {"\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F", "\"\\330\\234\\342\\200\\216\\342\\200\\217\"",
         "\"\\330\\234\\342\\200\\216\\342\\200\\217\""},
        {"x\xE2\x80\xAAy\xE2\x80\xAEz", "\"x\\342\\200\\252y\\342\\200\\256z\"",
         "\"x\\342\\200\\252y\\342\\200\\256z\""},
        {"\xE2\x81\xA6\xE2\x81\xA9", "\"\\342\\201\\246\\342\\201\\251\"", "\"\\342\\201\\246\\342\\201\\251\""},
        // Their neighbours are text: U+00A0, U+00C0, U+200D, U+2029, U+202F, U+2065, U+206A, U+061B.
        {"\xC2\xA0\xC3\x80\xE2\x80\x8D\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B",
         "\"\xC2\xA0\xC3\x80\xE2\x80\x8D\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B\"",
         "\xC2\xA0\xC3\x80\xE2\x80\x8D\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B"},
        {"\x1B]0;title\x07", "\"\\033]0;title\\a\"", "\"\\033]0;title\\a\""},
    };
    for (const QuoteCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cli::Quoted(c.text), c.quoted);
        EXPECT_EQ(cli::QuotedIfNeeded(c.text), c.ifNeeded);
    }
}

// A message line: its controls escaped, whatever it quoted already left as
// it is.
TEST(Quoting, PrintableEscapesOnlyWhatATerminalWouldActOn) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"The user \"a\\033\" was not found", "The user \"a\\033\" was not found"},
        {"say \"hi\" C:\\x Zo\xC3\xAB", "say \"hi\" C:\\x Zo\xC3\xAB"},
        {"a\x1B]0;t\ab\n", "a\\033]0;t\\ab\\n"},
        {"\t\x7F\xC2\x85\xE2\x80\xAE\xEB", "\\t\\177\\302\\205\\342\\200\\256\\353"},
    };
    for (const auto& [line, printable] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(cli::Printable(line), printable);
    }
}

}  // namespace
