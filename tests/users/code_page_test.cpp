// User files hold text in the system's ANSI code page, as the server's
// profile functions store it: Windows-1252 on POSIX, GetACP() on Windows.
// scripts/test.sh also runs these under Wine in code pages 1251 and 932 and
// names each in USERS_ADMIN_CODE_PAGE, so that a locale that did not take fails.
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "profile.h"
#include "temp_folder.h"

namespace {

using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::WriteBytes;

unsigned SystemCodePage() {
#ifdef _WIN32
    return ::GetACP();
#else
    return 1252;
#endif
}

// The system's code page, which must be the one the run asked for.
unsigned CheckedCodePage() {
    const unsigned codePage = SystemCodePage();
    if (const char* expected = std::getenv("USERS_ADMIN_CODE_PAGE")) {
        EXPECT_EQ(codePage, static_cast<unsigned>(std::atoi(expected))) << "the run asked for another code page";
    }
    return codePage;
}

// The row of a table of cases for the code page, or null.
template <typename Case, std::size_t N>
const Case* CaseFor(const Case (&cases)[N], unsigned codePage) {
    for (const Case& row : cases) {
        if (row.codePage == codePage) {
            return &row;
        }
    }
    return nullptr;
}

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
    const unsigned codePage = CheckedCodePage();
    const CodePageCase* c = CaseFor(cases, codePage);
    ASSERT_NE(c, nullptr) << "no case for code page " << codePage;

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
    const unsigned codePage = CheckedCodePage();
    const CapCase* c = CaseFor(cases, codePage);
    ASSERT_NE(c, nullptr) << "no case for code page " << codePage;
    TempFolder folder;
    const auto file = folder / "u.ini";
    WriteBytes(file, "[Generale]\r\nEmail=" + c->stored + "\r\n");
    EXPECT_EQ(users::ReadIni("Generale", "Email", "", file), c->shown);
    if (codePage == 932) {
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
