/*
 * Checks how a user document reads an account and the three slot names from a user file, and how
 * it writes the account back. Each test puts exact bytes into a file in its own temporary folder,
 * loads through the document, and compares either the loaded values or the bytes left on disk. A
 * load comes before every save here, since what a save adds or replaces is judged against what the
 * file held.
 */
#include <gtest/gtest.h>

#include <string>

#include "account.h"
#include "temp_folder.h"
#include "user_document.h"
#include "user_file_fixture.h"

namespace {

using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::UserFileIn;
using testing_support::WriteBytes;

// The account and the slots' names as the account window loads them.
struct Loaded {
    users::AccountInfo account;
    std::array<std::string, 3> names;
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void; after a failed load
// the test is marked failed but still runs on with whatever the document holds.
Loaded LoadedFrom(users::UserDocument& document) {
    EXPECT_TRUE(document.LoadAccount().ok);
    Loaded loaded{document.Account(), {}};
    for (const users::CharacterSlot slot : users::kCharacterSlots) {
        // Slot numbers start at 1 and the array at 0, so the name under [Char2] lands in names[1].
        loaded.names[static_cast<std::size_t>(slot.Number() - 1)] = document.SlotName(slot);
    }
    return loaded;
}

// A document over `bytes` in a fresh users folder.
struct AccountFile {
    // The order of these members matters: the file's path needs the folder, and the document needs
    // the file. Destruction runs backwards, so the folder is removed last.
    TempFolder program;
    users::UserFile file;
    users::UserDocument document;
    explicit AccountFile(const std::string& bytes, const char* name = "u.ini")
        : file(UserFileIn(program, name)), document(file, name) {
        // The bytes arrive after the document is built, so a test sees them through a later
        // LoadAccount.
        WriteBytes(file.Path(), bytes);
    }
};

TEST(IsBanned, OnlyTheNumberOne) {
    for (const char* yes : {"1", "01", "1.0", "+1", "1.", "1e0", "001.000"}) {
        EXPECT_TRUE(users::IsBanned(yes)) << yes;
    }
    // The whole text must read as 1: "1a" is not cut to its leading digit, "0x1" is not taken as
    // hexadecimal, and "0.5" is not rounded up.
    for (const char* no : {"0", "2", "-1", "", "abc", "1a", "yes", "0x1", "++1", "+-1", "1,0", "0.5", "inf"}) {
        EXPECT_FALSE(users::IsBanned(no)) << no;
    }
}

TEST(LoadAccount, ReadsAccountAndSlotNames) {
    AccountFile f("[Generale]\r\nUsername=ana\r\nPassword=s3cret pw\r\nEmail=ana@example.org\r\nGroup=2\r\nBan=01\r\n"
                  "[Char1]\r\nNome=Hero\r\n[Char2]\r\nNome=\r\nLevel=9\r\n[Char3]\r\nNome=Mage\r\n");
    const Loaded load = LoadedFrom(f.document);
    EXPECT_EQ(load.account, (users::AccountInfo{"ana", "s3cret pw", "ana@example.org", "2", true}));
    EXPECT_EQ(load.names, (std::array<std::string, 3>{"Hero", "", "Mage"}));
}

TEST(LoadAccount, NoGeneraleSectionStillReadsSlots) {
    const std::string bytes = "[Char2]\nNome=Only\n";
    AccountFile f(bytes);
    const Loaded load = LoadedFrom(f.document);
    EXPECT_EQ(load.account, users::AccountInfo{});
    EXPECT_FALSE(load.account.Ban) << "a missing Ban key must not ban";
    EXPECT_EQ(load.names, (std::array<std::string, 3>{"", "Only", ""}));
    // Loading must leave the file as it was, without adding the missing [Generale].
    EXPECT_EQ(ReadBytes(f.file.Path()), bytes);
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
    // Fields left out of an expected account are empty and not banned. In the last case "[Char1"
    // opens no section, so its Nome belongs to no slot and names[0] stays empty.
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
        // A new folder and document for each case, so nothing loaded earlier can carry over.
        AccountFile f(c.bytes, "order.ini");
        const Loaded load = LoadedFrom(f.document);
        EXPECT_EQ(load.account, c.account) << c.what;
        EXPECT_EQ(load.names, c.names) << c.what;
    }
}

// A save writes what was edited and what the file has never held, in the
// order of a save: into an empty file, all five.
TEST(SaveAccount, WritesFiveValuesInOrderIntoAnEmptyFile) {
    AccountFile f("");
    ASSERT_TRUE(f.document.LoadAccount().ok);
    ASSERT_TRUE(f.document.SaveAccount({"bob", "pw", "b@x", "1", true}).status.ok);
    EXPECT_EQ(ReadBytes(f.file.Path()),
              "[Generale]\r\nUsername=bob\r\nPassword=pw\r\nEmail=b@x\r\nGroup=1\r\nBan=1\r\n");
}

TEST(SaveAccount, ReplacesInPlaceAndTouchesNothingElse) {
    AccountFile f("; server file\n[Generale]\nBan=2\nusername=old\nLastLogin=today\n\n[Char1]\nNome=Hero\n");
    const Loaded load = LoadedFrom(f.document);
    // Ban=2 loads as not banned, so setting it to true below is a real edit.
    EXPECT_FALSE(load.account.Ban);
    users::AccountInfo boxes = load.account;
    boxes.Username = "new";
    boxes.Ban = true;
    ASSERT_TRUE(f.document.SaveAccount(boxes).status.ok);
    // The two edited keys keep their places, and username its lower case. Password, Email and
    // Group were missing, so they are added empty after LastLogin, ahead of the blank line before
    // [Char1], with the file's own bare \n endings.
    EXPECT_EQ(ReadBytes(f.file.Path()),
              "; server file\n[Generale]\nBan=1\nusername=new\nLastLogin=today\nPassword=\nEmail=\nGroup=\n\n"
              "[Char1]\nNome=Hero\n");
}

TEST(SaveAccount, LongValueWrittenWholeReadBackCut) {
    AccountFile f("[Generale]\r\nUsername=a\r\n");
    ASSERT_TRUE(f.document.LoadAccount().ok);
    const std::string name(300, 'n');
    ASSERT_TRUE(f.document.SaveAccount({name, "", "", "", false}).status.ok);
    // Searching with the line end included proves that all 300 characters were written and nothing
    // follows them.
    EXPECT_NE(ReadBytes(f.file.Path()).find("Username=" + name + "\r\n"), std::string::npos);
    // A second document has to take the name from the file, not from what the first one was given
    // to save; reading stops at 254 characters.
    users::UserDocument again(f.file, "u.ini");
    EXPECT_EQ(LoadedFrom(again).account.Username, std::string(254, 'n'));
}

// Nothing of a refused save is written; the reason names the value, and
// the character at fault unless the value is the password, never shown.
TEST(SaveAccount, RefusedValueWritesNothing) {
    struct Case {
        users::AccountInfo account;
        const char* reason;
    };
    // Each case also changes values that could be stored, such as Username, so a save that wrote
    // value by value before checking them all would alter the file and fail the comparison below.
    const Case cases[] = {
        {{"changed", "pw", "smile \xE2\x98\xBA", "", false},
         "the value of \"Email\" holds the character \"\xE2\x98\xBA\" (U+263A), which the user file cannot store"},
        {{"ana", "pa\xE2\x98\xBAss", "a@b", "", false},
         "the value of \"Password\" holds a character that the user file cannot store"},
    };
    for (const Case& c : cases) {
        const std::string bytes = "[Generale]\r\nUsername=a\r\nPassword=old\r\n";
        AccountFile f(bytes);
        ASSERT_TRUE(f.document.LoadAccount().ok);
        const users::Status status = f.document.SaveAccount(c.account).status;
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.reason, c.reason);
        EXPECT_EQ(ReadBytes(f.file.Path()), bytes);
    }
}

}  // namespace
