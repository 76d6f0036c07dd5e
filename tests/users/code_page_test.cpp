// Text in the system's code page; see code_page.h for how each run learns it.
#include <gtest/gtest.h>

#include <string>

#include "code_page.h"
#include "profile.h"
#include "temp_folder.h"

namespace {

using testing_support::ReadBytes;
using testing_support::RowForThisRun;
using testing_support::TempFolder;
using testing_support::WriteBytes;

struct CodePageCase {
    unsigned codePage;
    std::string text;     // UTF-8
    std::string stored;   // the file's bytes for it
    std::string refused;  // a character the code page lacks, whose best fit it has
    std::string reason;
};

TEST(SystemCodePage, TextIsStoredAndReadInTheSystemsCodePage) {
    const CodePageCase cases[] = {
        {1252, "Jo\xC3\xA3o \xE2\x82\xAC", "Jo\xE3o \x80", "\xC4\x81",
         "the value of \"Username\" holds the character \"\xC4\x81\" (U+0101), which the user file cannot store"},
        {1251, "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "\xC8\xE2\xE0\xED", "Jo\xC3\xA3o",
         "the value of \"Username\" holds the character \"\xC3\xA3\" (U+00E3), which the user file cannot store"},
        {932, "\xE6\x97\xA5\xE6\x9C\xAC", "\x93\xFA\x96{", "Jo\xC3\xA3o",
         "the value of \"Username\" holds the character \"\xC3\xA3\" (U+00E3), which the user file cannot store"},
    };
    const CodePageCase* c = RowForThisRun(cases);
    ASSERT_NE(c, nullptr);

    TempFolder folder;
    const auto file = folder / "u.ini";
    WriteBytes(file, "[Generale]\r\nUsername=x\r\n");
    const users::Status written = users::WriteIni("Generale", "Username", c->text, file);
    ASSERT_TRUE(written.ok) << written.reason;
    EXPECT_EQ(ReadBytes(file), "[Generale]\r\nUsername=" + c->stored + "\r\n");
    EXPECT_EQ(users::ReadIni("Generale", "Username", "", file), c->text);

    const users::Status refused = users::WriteIni("Generale", "Username", c->refused, file);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.reason, c->reason);
    EXPECT_EQ(ReadBytes(file), "[Generale]\r\nUsername=" + c->stored + "\r\n");

    // A UTF-8 mark still means UTF-8, whatever the code page.
    WriteBytes(file, "\xEF\xBB\xBF[Generale]\r\nUsername=x\r\n");
    ASSERT_TRUE(users::WriteIni("Generale", "Username", c->refused, file).ok);
    EXPECT_EQ(ReadBytes(file), "\xEF\xBB\xBF[Generale]\r\nUsername=" + c->refused + "\r\n");
}

// The profile functions hand over at most 254 bytes of a value in the code
// page, never half a double-byte character: what the server gets, shown.
TEST(SystemCodePage, ALongValueIsCutAtTheBytesTheServerReads) {
    struct CapCase {
        unsigned codePage;
        std::string stored;    // the value's bytes in the file
        std::string shown;     // UTF-8
    };
    const std::string a253(253, 'a');
    const CapCase cases[] = {
        // One byte a character: 254 characters.
        {1252, a253 + "\xE9\xE9", a253 + "\xC3\xA9"},
        {1251, a253 + "\xC8\xC8", a253 + "\xD0\x98"},
        // The double-byte character that would pass the 254th byte stays out.
        {932, a253 + "\x82\xA0", a253},
    };
    const CapCase* c = RowForThisRun(cases);
    ASSERT_NE(c, nullptr);
    TempFolder folder;
    const auto file = folder / "u.ini";
    WriteBytes(file, "[Generale]\r\nEmail=" + c->stored + "\r\n");
    EXPECT_EQ(users::ReadIni("Generale", "Email", "", file), c->shown);
    if (c->codePage == 932) {
        // 127 double-byte characters are 254 bytes: all of them, and no more.
        std::string stored;
        std::string shown;
        for (int i = 0; i < 200; ++i) {
            stored += "\x82\xA0";
            shown += i < 127 ? "\xE3\x81\x82" : "";
        }
        WriteBytes(file, "[Generale]\r\nEmail=" + stored + "\r\n");
        EXPECT_EQ(users::ReadIni("Generale", "Email", "", file), shown);
    }
}

}  // namespace
