#include <gtest/gtest.h>

#include <string>

#include "account.h"
#include "temp_folder.h"
#include "user_file_fixture.h"

namespace {

using testing_support::FolderListing;
using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::UserFileIn;
using testing_support::WriteBytes;

TEST(IsBanned, OnlyTheNumberOne) {
    for (const char* yes : {"1", "01", "1.0", "+1", "1.", "1e0", "001.000"}) {
        EXPECT_TRUE(users::IsBanned(yes)) << yes;
    }
    for (const char* no : {"0", "2", "-1", "", "abc", "1a", "yes", "0x1", "++1", "+-1", "1,0", "0.5", "inf"}) {
        EXPECT_FALSE(users::IsBanned(no)) << no;
    }
}

TEST(LoadAccount, ReadsAccountAndSlotNames) {
    TempFolder program;
    const auto file = UserFileIn(program, "ana.ini");
    WriteBytes(file.Path(),
               "[Generale]\r\nUsername=ana\r\nPassword=s3cret pw\r\nEmail=ana@example.org\r\nGroup=2\r\nBan=01\r\n"
               "[Char1]\r\nNome=Hero\r\n[Char2]\r\nNome=\r\nLevel=9\r\n[Char3]\r\nNome=Mage\r\n");
    const users::AccountLoad load = users::LoadAccount(file);
    EXPECT_EQ(load.account, (users::AccountInfo{"ana", "s3cret pw", "ana@example.org", "2", true}));
    EXPECT_EQ(load.slotNames, (std::array<std::string, 3>{"Hero", "", "Mage"}));
}

TEST(LoadAccount, MissingFileLoadsEmptyAndCreatesNothing) {
    TempFolder program;
    const auto file = UserFileIn(program, "ghost.ini");
    const users::AccountLoad load = users::LoadAccount(file);
    EXPECT_EQ(load.account, users::AccountInfo{});
    EXPECT_EQ(load.slotNames, (std::array<std::string, 3>{}));
    EXPECT_EQ(FolderListing(program / "Users"), "");
}

TEST(LoadAccount, NoGeneraleSectionStillReadsSlots) {
    TempFolder program;
    const auto file = UserFileIn(program, "x.ini");
    const std::string bytes = "[Char2]\nNome=Only\n";
    WriteBytes(file.Path(), bytes);
    const users::AccountLoad load = users::LoadAccount(file);
    EXPECT_EQ(load.account, users::AccountInfo{});
    EXPECT_FALSE(load.account.Ban) << "a missing Ban key must not ban";
    EXPECT_EQ(load.slotNames, (std::array<std::string, 3>{"", "Only", ""}));
    EXPECT_EQ(ReadBytes(file.Path()), bytes);
}

// The account and the three names are found in one pass over the file; the
// same headers must win as when each section is looked up alone.
TEST(LoadAccount, SectionsInAnyOrderFirstOfEachNameWins) {
    struct Case {
        const char* what;
        const char* bytes;
        users::AccountInfo account;
        std::array<std::string, 3> names;
    };
    const Case cases[] = {
        {"slots before the account, backwards",
         "[Char3]\nNome=C\n[Char2]\nNome=B\n[Char1]\nNome=A\n[Generale]\nUsername=u\nBan=1\n",
         {"u", "", "", "", true},
         {"A", "B", "C"}},
        {"a second section of a name counts for nothing",
         "[Char1]\nNome=first\n[Generale]\nUsername=one\n[Char1]\nNome=second\n[Generale]\nUsername=two\n",
         {"one", "", "", "", false},
         {"first", "", ""}},
        {"names that only begin like the wanted ones, and a bracket inside a line",
         "[Char10]\nNome=ten\n[Char1x]\nNome=x\nNote=[Char1]\n[Generale2]\nUsername=g2\n[Char1]\nNome=one\n",
         {},
         {"one", "", ""}},
        {"headers in other letter case, with blanks inside and before",
         "  [ generale ]\r\nUSERNAME=low\r\n\t[CHAR2]  \r\nnome=two\r\n",
         {"low", "", "", "", false},
         {"", "two", ""}},
        {"a header that never closes is not a header",
         "[Char1\nNome=open\n[Char2]\nNome=closed\n",
         {},
         {"", "closed", ""}},
    };
    for (const Case& c : cases) {
        TempFolder program;
        const auto file = UserFileIn(program, "order.ini");
        WriteBytes(file.Path(), c.bytes);
        const users::AccountLoad load = users::LoadAccount(file);
        EXPECT_EQ(load.account, c.account) << c.what;
        EXPECT_EQ(load.slotNames, c.names) << c.what;
    }
}

TEST(SaveAccount, WritesFiveValuesInOrderIntoANewFile) {
    TempFolder program;
    const auto file = UserFileIn(program, "new.ini");
    ASSERT_TRUE(users::SaveAccount(file, {"bob", "pw", "b@x", "1", true}).ok);
    EXPECT_EQ(ReadBytes(file.Path()),
              "[Generale]\r\nUsername=bob\r\nPassword=pw\r\nEmail=b@x\r\nGroup=1\r\nBan=1\r\n");
}

TEST(SaveAccount, ReplacesInPlaceAndTouchesNothingElse) {
    TempFolder program;
    const auto file = UserFileIn(program, "u.ini");
    WriteBytes(file.Path(),
               "; server file\n[Generale]\nBan=2\nusername=old\nLastLogin=today\n\n[Char1]\nNome=Hero\n");
    const users::AccountLoad load = users::LoadAccount(file);
    EXPECT_FALSE(load.account.Ban);
    ASSERT_TRUE(users::SaveAccount(file, load.account).ok);
    EXPECT_EQ(ReadBytes(file.Path()),
              "; server file\n[Generale]\nBan=0\nusername=old\nLastLogin=today\nPassword=\nEmail=\nGroup=\n\n"
              "[Char1]\nNome=Hero\n");
}

TEST(SaveAccount, LongValueWrittenWholeReadBackCut) {
    TempFolder program;
    const auto file = UserFileIn(program, "long.ini");
    const std::string name(300, 'n');
    ASSERT_TRUE(users::SaveAccount(file, {name, "", "", "", false}).ok);
    EXPECT_NE(ReadBytes(file.Path()).find("Username=" + name + "\r\n"), std::string::npos);
    EXPECT_EQ(users::LoadAccount(file).account.Username, std::string(254, 'n'));
}

// Nothing of a refused save is written; the reason names the value, and
// the character at fault unless the value is the password, never shown.
TEST(SaveAccount, RefusedValueWritesNothing) {
    struct Case {
        users::AccountInfo account;
        const char* reason;
    };
    const Case cases[] = {
        {{"changed", "pw", "smile \xE2\x98\xBA", "", false},
         "the value of \"Email\" holds the character \"\xE2\x98\xBA\" (U+263A), which the user file cannot store"},
        {{"ana", "pa\xE2\x98\xBAss", "a@b", "", false},
         "the value of \"Password\" holds a character that the user file cannot store"},
    };
    for (const Case& c : cases) {
        TempFolder program;
        const auto file = UserFileIn(program, "u.ini");
        const std::string bytes = "[Generale]\r\nUsername=a\r\nPassword=old\r\n";
        WriteBytes(file.Path(), bytes);
        const users::Status status = users::SaveAccount(file, c.account);
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.reason, c.reason);
        EXPECT_EQ(ReadBytes(file.Path()), bytes);
    }
}

}  // namespace
