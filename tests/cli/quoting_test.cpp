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
    };
    for (const QuoteCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cli::Quoted(c.text), c.quoted);
        EXPECT_EQ(cli::QuotedIfNeeded(c.text), c.ifNeeded);
    }
}

}  // namespace
