// The document behind the account and character windows: what a save
// writes beside a server that changes the file between load and save.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "file_access.h"
#include "platform.h"
#include "system_words.h"
#include "temp_folder.h"
#include "profile_reading.h"
#include "user_document.h"
#include "value_changes.h"
#include "user_file_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FolderListing;
using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::UserFileIn;
using testing_support::WriteBytes;
using users::Conflict;

// Dereferences the result unchecked, so n must be a number that FromNumber accepts; the tests here
// use 1 and 2.
users::CharacterSlot Slot(int n) { return *users::CharacterSlot::FromNumber(n); }

// Holds all five account keys, so a save of unedited boxes has no missing key to add. Their order
// is also the order of the indices in the refresh and mark tests: Username 0, Password 1, Email 2,
// Group 3, Ban 4.
const std::string kAccount =
    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nEmail=ana@example.org\r\nGroup=1\r\nBan=0\r\n";

// A document that loads kAccount from a fresh user file.
struct AccountFile {
    // Members are built in this order and destroyed in reverse: file needs the folder, document
    // needs file, and the folder must outlive both.
    TempFolder program;
    users::UserFile file = UserFileIn(program, "ana.ini");
    users::UserDocument document{file, "ana.ini"};
    // Runs after document has been built, so the document sees these bytes only once a test calls
    // LoadAccount. A test may therefore still replace the file before loading.
    AccountFile() { WriteBytes(file.Path(), kAccount); }
};

// The administrator's answer to the conflict question.
enum class Answer { Overwrite, Keep, Cancel };

// One save played through in steps: before is loaded, edit changes a copy of the values, outside
// replaces the file, and the save must report conflicts and end with after. Without a value in
// outside the file stays as it was loaded. The answer is used only when conflicts is not empty;
// the other cases carry Cancel as a filler. The before field stands last so that cases starting
// from kAccount can leave it out.
struct AccountCase {
    const char* name;
    std::optional<std::string> outside;  // the file as the server leaves it between load and save
    std::function<void(users::AccountInfo&)> edit;
    std::vector<Conflict> conflicts;     // asked about
    Answer answer;
    std::string after;
    std::string before = kAccount;       // the file at load
};

// Without this GoogleTest would print the raw bytes of the struct, which say nothing about the
// case that failed.
void PrintTo(const AccountCase& c, std::ostream* os) { *os << c.name; }

class AccountSave : public ::testing::TestWithParam<AccountCase> {};

// The order of the steps is the point of the test. The outside write has to fall between
// LoadAccount and SaveAccount, because a save tells the administrator's edits from the server's by
// comparing both with the values at load.
TEST_P(AccountSave, WritesOnlyWhatTheAdministratorChanged) {
    const AccountCase& c = GetParam();
    AccountFile account;
    const users::UserFile& file = account.file;
    users::UserDocument& document = account.document;
    // Replaces the kAccount text that AccountFile wrote, and must come before the load to count as
    // the starting state.
    WriteBytes(file.Path(), c.before);
    ASSERT_TRUE(document.LoadAccount().ok);
    // A copy: edits to it leave the document's loaded values alone, and SaveAccount finds what was
    // edited from the difference.
    users::AccountInfo boxes = document.Account();
    c.edit(boxes);
    if (c.outside) {
        WriteBytes(file.Path(), *c.outside);
    }
    users::SaveOutcome outcome = document.SaveAccount(boxes);
    ASSERT_TRUE(outcome.status.ok) << outcome.status.reason;
    // Compares whole entries in order: key, the file's value, the edited value, and the flags for
    // a secret and for a removed key.
    EXPECT_EQ(outcome.conflicts, c.conflicts);
    if (!outcome.conflicts.empty()) {
        EXPECT_EQ(ReadBytes(file.Path()), c.outside.value_or(c.before)) << "a save that asks writes nothing first";
        // Cancel means that no second save is made, so the file must stay as the server left it.
        if (c.answer != Answer::Cancel) {
            // The conflicts are handed back just as the first save returned them, in the list that
            // matches the answer. The same boxes go in again, since the first save wrote nothing.
            users::Answers answers;
            (c.answer == Answer::Overwrite ? answers.overwrite : answers.keep) = outcome.conflicts;
            outcome = document.SaveAccount(boxes, answers);
            ASSERT_TRUE(outcome.status.ok) << outcome.status.reason;
            // Every question has been answered and the file has not changed since, so the second
            // save has nothing left to ask.
            EXPECT_TRUE(outcome.conflicts.empty());
        }
    }
    EXPECT_EQ(ReadBytes(file.Path()), c.after);
    // After Cancel the outcome still carries its conflicts, and the document is not expected to
    // match the file.
    if (outcome.conflicts.empty()) {
        // The window now shows the file's new state.
        users::UserDocument fresh(file, "ana.ini");
        ASSERT_TRUE(fresh.LoadAccount().ok);
        // A second document that has just read the file serves as the measure, so values the
        // server changed must have reached the saved document too.
        EXPECT_EQ(document.Account(), fresh.Account());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AccountSave,
    ::testing::Values(
        AccountCase{"outside_change_to_untouched_values_survives",
                    "[Generale]\r\nUsername=ana\r\nPassword=changed\r\nEmail=ana@example.org\r\nGroup=1\r\nBan=1\r\n",
                    [](users::AccountInfo& a) { a.Email = "new@example.org"; },
                    {},
                    Answer::Cancel,
                    "[Generale]\r\nUsername=ana\r\nPassword=changed\r\nEmail=new@example.org\r\nGroup=1\r\nBan=1\r\n"},
        AccountCase{"nothing_changed_writes_nothing",
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nEmail=x@y\r\nGroup=1\r\nBan=7\r\n",
                    [](users::AccountInfo&) {},
                    {},
                    Answer::Cancel,
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nEmail=x@y\r\nGroup=1\r\nBan=7\r\n"},
        AccountCase{"both_changed_answered_yes",
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nEmail=server@example.org\r\nGroup=1\r\nBan=0\r\n",
                    [](users::AccountInfo& a) { a.Email = "admin@example.org"; },
                    {{"Email", "server@example.org", "admin@example.org", false}},
                    Answer::Overwrite,
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nEmail=admin@example.org\r\nGroup=1\r\nBan=0\r\n"},
        AccountCase{"both_changed_answered_cancel",
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nEmail=server@example.org\r\nGroup=1\r\nBan=0\r\n",
                    [](users::AccountInfo& a) { a.Email = "admin@example.org"; },
                    {{"Email", "server@example.org", "admin@example.org", false}},
                    Answer::Cancel,
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nEmail=server@example.org\r\nGroup=1\r\nBan=0\r\n"},
        AccountCase{"password_changed_on_both_sides_is_a_secret",
                    "[Generale]\r\nUsername=ana\r\nPassword=server-pw\r\nEmail=ana@example.org\r\nGroup=1\r\nBan=0\r\n",
                    [](users::AccountInfo& a) { a.Password = "admin-pw"; },
                    {{"Password", "server-pw", "admin-pw", true}},
                    Answer::Overwrite,
                    "[Generale]\r\nUsername=ana\r\nPassword=admin-pw\r\nEmail=ana@example.org\r\nGroup=1\r\nBan=0\r\n"},
        AccountCase{"same_change_on_both_sides_asks_nothing",
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nEmail=ana@example.org\r\nGroup=1\r\nBan=1\r\n",
                    [](users::AccountInfo& a) { a.Ban = true; },
                    {},
                    Answer::Cancel,
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nEmail=ana@example.org\r\nGroup=1\r\nBan=1\r\n"},
        AccountCase{"keys_the_file_lacked_at_load_are_written",
                    std::nullopt,
                    [](users::AccountInfo&) {},
                    {},
                    Answer::Cancel,
                    "[Generale]\r\nUsername=ana\r\nPassword=\r\nEmail=\r\nGroup=\r\nBan=0\r\n",
                    "[Generale]\r\nUsername=ana\r\n"},
        AccountCase{"keys_the_server_removed_stay_removed",
                    "[Generale]\r\nUsername=ana\r\nGroup=1\r\n",
                    [](users::AccountInfo& a) { a.Group = "2"; },
                    {},
                    Answer::Cancel,
                    "[Generale]\r\nUsername=ana\r\nGroup=2\r\n"},
        AccountCase{"an_edited_value_the_server_removed_is_asked_about",
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nGroup=1\r\nBan=0\r\n",
                    [](users::AccountInfo& a) { a.Email = "new@example.org"; },
                    {{"Email", "", "new@example.org", false, true}},
                    Answer::Overwrite,
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nGroup=1\r\nBan=0\r\nEmail=new@example.org\r\n"},
        // Removed or added, the key counts as changed though its value reads the same (empty).
        AccountCase{"an_edited_empty_value_the_server_removed_is_asked_about",
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nGroup=1\r\nBan=0\r\n",
                    [](users::AccountInfo& a) { a.Email = "new@example.org"; },
                    {{"Email", "", "new@example.org", false, true}},
                    Answer::Cancel,
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nGroup=1\r\nBan=0\r\n",
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nEmail=\r\nGroup=1\r\nBan=0\r\n"},
        AccountCase{"an_edited_value_the_server_added_empty_is_asked_about",
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nEmail=\r\nGroup=1\r\nBan=0\r\n",
                    [](users::AccountInfo& a) { a.Email = "new@example.org"; },
                    {{"Email", "", "new@example.org", false, false}},
                    Answer::Cancel,
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nEmail=\r\nGroup=1\r\nBan=0\r\n",
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nGroup=1\r\nBan=0\r\n"},
        AccountCase{"a_value_edited_to_empty_whose_key_the_server_removed_is_asked_about",
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nGroup=1\r\nBan=0\r\n",
                    [](users::AccountInfo& a) { a.Email.clear(); },
                    {{"Email", "", "", false, true}},
                    Answer::Cancel,
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nGroup=1\r\nBan=0\r\n"},
        AccountCase{"a_removed_section_brings_back_only_the_answered_value",
                    "[Char1]\r\nNome=Hero\r\n",
                    [](users::AccountInfo& a) { a.Email = "new@example.org"; },
                    {{"Email", "", "new@example.org", false, true}},
                    Answer::Overwrite,
                    "[Char1]\r\nNome=Hero\r\n[Generale]\r\nEmail=new@example.org\r\n"},
        AccountCase{"keep_the_files_value_saves_the_rest",
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nEmail=server@example.org\r\nGroup=1\r\nBan=0\r\n",
                    [](users::AccountInfo& a) {
                        // Two edits, only one of them contested: Keep gives up the Email edit, and
                        // Group=3 is still written because the server left Group at 1.
                        a.Email = "admin@example.org";
                        a.Group = "3";
                    },
                    {{"Email", "server@example.org", "admin@example.org", false}},
                    Answer::Keep,
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nEmail=server@example.org\r\nGroup=3\r\nBan=0\r\n"},
        AccountCase{"kept_value_removed_by_the_server_stays_removed",
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nGroup=1\r\nBan=0\r\n",
                    [](users::AccountInfo& a) {
                        // The Email key is gone from the file, so keeping the file's state means
                        // not adding it again, not even empty. The uncontested Ban edit goes
                        // through as Ban=1.
                        a.Email = "admin@example.org";
                        a.Ban = true;
                    },
                    {{"Email", "", "admin@example.org", false, true}},
                    Answer::Keep,
                    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nGroup=1\r\nBan=1\r\n"}),
    [](const ::testing::TestParamInfo<AccountCase>& info) { return std::string(info.param.name); });

// A password the file cannot store is refused without a word of it; any
// other value is named with the character at fault.
TEST(AccountSave, ARefusedPasswordIsNotShown) {
    // The reason is compared in full, so a password message that gained even the one bad character
    // would fail here.
    struct Case {
        const char* what;
        std::function<void(users::AccountInfo&)> edit;
        const char* reason;
    };
    // Both values hold U+2713, which Windows-1252 lacks. Only the e-mail message may quote it, as
    // the character is part of the text typed.
    const Case cases[] = {
        {"password", [](users::AccountInfo& a) { a.Password = "se\xE2\x9C\x93ret"; },
         "the value of \"Password\" holds a character that the user file cannot store"},
        {"e-mail", [](users::AccountInfo& a) { a.Email = "se\xE2\x9C\x93ret"; },
         "the value of \"Email\" holds the character \"\xE2\x9C\x93\" (U+2713), which the user file cannot store"},
    };
    for (const Case& c : cases) {
        // A new folder and document for each case, so that the refused edit of one cannot reach
        // the next.
        AccountFile account;
        ASSERT_TRUE(account.document.LoadAccount().ok);
        users::AccountInfo boxes = account.document.Account();
        c.edit(boxes);
        const users::SaveOutcome outcome = account.document.SaveAccount(boxes);
        EXPECT_FALSE(outcome.status.ok) << c.what;
        EXPECT_EQ(outcome.status.reason, c.reason) << c.what;
        // The refusal must come before anything is written; the file keeps all its bytes.
        EXPECT_EQ(ReadBytes(account.file.Path()), kAccount) << c.what;
    }
}

// A full disk: the limit is set in a child, which reports the save's reason.
// Windows has no file-size limit for a process.
#ifndef _WIN32
TEST(AccountSave, AFailedWriteLeavesTheFileUnchanged) {
    // The folder and file are made before the fork, so parent and child use the same ones, and the
    // parent can examine them after the child has ended.
    TempFolder program;
    const users::UserFile file = UserFileIn(program, "ana.ini");
    WriteBytes(file.Path(), kAccount);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports only through its exit code: 0 for the expected reason, 1 for another
    // outcome, 2 when the load failed. It leaves by _exit, which runs no destructors, so its copy
    // of the temporary folder object does no cleanup under the parent.
    if (pid == 0) {
        users::platform::PrepareProcess();
        users::UserDocument document(file, "ana.ini");
        if (!document.LoadAccount().ok) {
            ::_exit(2);
        }
        users::AccountInfo boxes = document.Account();
        // The loaded file has 82 bytes and fits the limit of 512; with 2000 bytes of e-mail the
        // new contents cannot.
        boxes.Email = std::string(2000, 'e');
        // Set only after the load, for the soft and the hard limit alike. A write past it raises
        // SIGXFSZ, which by default ends the process, so the child must survive that signal to get
        // the error as a reason.
        const rlimit limit{512, 512};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const users::SaveOutcome outcome = document.SaveAccount(boxes);
        ::_exit(outcome.status.reason == "the file would exceed the file-size limit (File too large)" ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WIFEXITED comes first because the exit code means something only for a child that ended by
    // itself; one killed by a signal fails the test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadBytes(file.Path()), kAccount);
    // Nothing half-written may be left beside the user file.
    EXPECT_EQ(FolderListing(program / "Users"), "ana.ini\n");
}
#endif

// The arrange function gets a program folder whose Users folder exists but holds no user file yet,
// and puts the obstacle in place. The reason is the full message, with the system's own words
// where the case has them.
struct ReadFailureCase {
    const char* name;
    std::function<void(const TempFolder& program, const fs::path& file)> arrange;
    std::string reason;
};

void PrintTo(const ReadFailureCase& c, std::ostream* os) { *os << c.name; }

class UnreadableFile : public ::testing::TestWithParam<ReadFailureCase> {};

// Three ways of reading meet the same obstacle: the account load, the slot load and the folder
// reader. Each must give the same reason, so the windows and the command line cannot drift apart.
TEST_P(UnreadableFile, LoadsNothingAndSaysWhy) {
    const ReadFailureCase& c = GetParam();
    TempFolder program;
    const users::UserFile file = UserFileIn(program, "ana.ini");
    // Comes before the document is built, so the document never meets a readable file.
    c.arrange(program, file.Path());
    users::UserDocument document(file, "ana.ini");
    const users::Status account = document.LoadAccount();
    EXPECT_FALSE(account.ok);
    EXPECT_EQ(account.reason, c.reason);
    // Made although the account load has failed: a slot load reports the reason itself and does
    // not depend on an earlier success.
    const users::Status slot = document.LoadSlot(Slot(1));
    EXPECT_FALSE(slot.ok);
    EXPECT_EQ(slot.reason, c.reason);
    // A failed load must not leave the slot marked as shown, as no character was read for it.
    EXPECT_FALSE(document.ShownSlot().has_value());
    // The command line's reads of a whole folder say the same.
    const users::UserFolderReader reader(users::UsersFolder(program.path()));
    // Filled beforehand, so that a failed read which passed on old buffer contents would be
    // noticed through the callback.
    std::string spare = "left from an earlier read";
    bool used = false;
    const users::Status bulk = reader.Read(users::UserEntry{"ana.ini", fs::path("ana.ini").native()}, spare,
                                           [&](const users::ProfileText&) { used = true; });
    EXPECT_FALSE(bulk.ok);
    EXPECT_EQ(bulk.reason, c.reason);
    // The callback is for text that was read; on failure it must not run, not even with empty
    // text.
    EXPECT_FALSE(used);
}

// The system's words for a missing file or folder.
#ifdef _WIN32
const std::string kNoSuchFile = " (" + testing_support::SystemWords(ERROR_FILE_NOT_FOUND) + ")";
// Windows has separate error codes for a missing file and a missing folder, so the two texts
// differ.
const std::string kNoSuchFolder = " (" + testing_support::SystemWords(ERROR_PATH_NOT_FOUND) + ")";
#else
// POSIX gives ENOENT in both cases, hence the same words twice; the message in front of them tells
// a missing file from a missing folder.
const std::string kNoSuchFile = " (No such file or directory)";
const std::string kNoSuchFolder = " (No such file or directory)";
#endif

// Built by a function because the pipe and link cases are added only where the platform can make
// them.
std::vector<ReadFailureCase> ReadFailureCases() {
    std::vector<ReadFailureCase> cases = {
        ReadFailureCase{"missing", [](const TempFolder&, const fs::path&) {}, "the file does not exist" + kNoSuchFile},
        ReadFailureCase{"a_folder",
                        [](const TempFolder&, const fs::path& f) { fs::create_directory(f); },
                        "a folder or another non-file stands where the file should be"},
        ReadFailureCase{"too_large",
                        [](const TempFolder&, const fs::path& f) {
                            // Starts as a well-formed user file, so its size is the one thing to
                            // refuse it for.
                            WriteBytes(f, "[Generale]\r\nUsername=huge\r\n");
                            // 300 << 20 is 314,572,800 bytes, which the message gives as 300 MB.
                            testing_support::ResizeFile(f, 300ull << 20);  // sparse: no disk is used
                        },
                        "the file is too large to be a user file (300 MB)"},
        ReadFailureCase{"users_folder_gone",
                        [](const TempFolder& p, const fs::path&) { fs::remove_all(p / "Users"); },
                        "the folder of the file does not exist" + kNoSuchFolder},
    };
#ifndef _WIN32  // no pipes among Windows files; this MinGW's std::filesystem makes no links
    // Opening a pipe to read normally blocks until a writer appears, so the load has to recognise
    // it without waiting for data.
    cases.push_back({"a_pipe", [](const TempFolder&, const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
                     "a folder or another non-file stands where the file should be"});
    cases.push_back({"a_link_loop",
                     [](const TempFolder& p, const fs::path& f) {
                         // The first link is made while its target does not exist, which is
                         // allowed; the second closes the loop. The expected reason names the link
                         // and not the loop.
                         fs::create_symlink(p / "Users" / "other.ini", f);
                         fs::create_symlink(f, p / "Users" / "other.ini");
                     },
                     "the user file is a link"});
    cases.push_back({"a_link_out_of_the_folder",
                     [](const TempFolder& p, const fs::path& f) {
                         // The target is a readable user file, so following the link would
                         // succeed. The refusal must rest on the link itself.
                         WriteBytes(p / "outside.ini", "[Generale]\r\nUsername=outside\r\n");
                         fs::create_symlink(p / "outside.ini", f);
                     },
                     "the user file is a link"});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadableFile, ::testing::ValuesIn(ReadFailureCases()),
                         [](const ::testing::TestParamInfo<ReadFailureCase>& info) { return std::string(info.param.name); });

// A slot whose values the read would trim or unquote, or cut at 254.
const std::string kLong(300, 'L');
// Lists every key a character save writes, so the save under test has none to add. HP, SP, MaxHP
// and MaxSP are spelled unlike the Hp, Sp, MaxHp and MaxSp a save writes for missing keys, and
// must be matched without regard to case.
const std::string kOdd = "[Char2]\r\nNome=Hero\r\nLevel=5\r\nChara=\"quoted\"\r\nGold=  padded  \r\nExp=" + kLong +
                         "\r\nDir=0\r\nMap=1\r\nMvSpeed=2\r\nX=3\r\nY=4\r\nClassID=5\r\nHP=6\r\nSP=7\r\n"
                         "MaxHP=8\r\nMaxSP=9\r\nAgi=10\r\nPdef=11\r\nMdef=12\r\nStr=13\r\nInt=14\r\nDex=15\r\n"
                         "Weapon=16\r\nArmor1=17\r\nArmor2=18\r\nArmor3=19\r\nArmor4=20\r\n";

TEST(CharacterSave, UntouchedLongQuotedAndPaddedValuesStayByteForByte) {
    TempFolder program;
    const users::UserFile file = UserFileIn(program, "u.ini");
    WriteBytes(file.Path(), kOdd);
    users::UserDocument document(file, "u.ini");
    ASSERT_TRUE(document.LoadSlot(Slot(2)).ok);
    // The read gives 254 of the 300 characters, drops the quotes and trims the blanks, so these
    // boxes no longer equal the bytes in the file.
    EXPECT_EQ(document.Character().Exp, std::string(254, 'L'));
    EXPECT_EQ(document.Character().Chara, "quoted");
    EXPECT_EQ(document.Character().Gold, "padded");
    users::CharacterRecord boxes = document.Character();
    // The only edit. Values are compared with what was loaded, not with the file's bytes, so the
    // shortened Exp counts as untouched.
    boxes.Level = "6";
    ASSERT_TRUE(document.SaveCharacter(boxes).status.ok);
    std::string expected = kOdd;
    // Replaces the seven bytes of "Level=5" and nothing else. Had the save written all boxes back,
    // Exp would have lost 46 characters, and the quotes and padding would be gone.
    expected.replace(expected.find("Level=5"), 7, "Level=6");
    EXPECT_EQ(ReadBytes(file.Path()), expected);
}

TEST(CharacterSave, EditedValuesWithBlanksAndQuotesReadBackExactly) {
    TempFolder program;
    const users::UserFile file = UserFileIn(program, "u.ini");
    WriteBytes(file.Path(), "[Char1]\r\nNome=a\r\nChara=b\r\nGold=c\r\nExp=d\r\nDir=e\r\n");
    users::UserDocument document(file, "u.ini");
    ASSERT_TRUE(document.LoadSlot(Slot(1)).ok);
    users::CharacterRecord boxes = document.Character();
    // Each value would change on a plain write and read: outer blanks are trimmed and one pair of
    // quotes is removed. The save therefore adds a pair of its own, so "quoted" is stored with two
    // pairs and comes back with one.
    boxes.Nome = " Hero ";
    boxes.Chara = "\"quoted\"";
    boxes.Gold = "'single'";
    boxes.Exp = "\t";
    // A single quote mark at the start has no partner and is not stripped by a read, so this value
    // is stored as it is.
    boxes.Dir = "\"half";
    ASSERT_TRUE(document.SaveCharacter(boxes).status.ok);
    const std::string bytes = ReadBytes(file.Path());
    // Level is the first key the file lacked, so cutting there leaves the five edited lines; the
    // empty keys added after them do not matter here.
    EXPECT_EQ(bytes.substr(0, bytes.find("Level")),
              "[Char1]\r\nNome=\" Hero \"\r\nChara=\"\"quoted\"\"\r\nGold=\"'single'\"\r\nExp=\"\t\"\r\nDir=\"half\r\n");
    users::UserDocument again(file, "u.ini");
    ASSERT_TRUE(again.LoadSlot(Slot(1)).ok);
    // Checked through a new document as well as the saving one, so the values must survive the
    // file and not just memory.
    EXPECT_EQ(again.Character(), boxes);
    EXPECT_EQ(document.Character(), boxes);
    // A second load-and-save leaves them as they are.
    const std::string saved = ReadBytes(file.Path());
    // Saves the values just read. Wrapping them in quotes again would make them grow with each
    // save.
    ASSERT_TRUE(again.SaveCharacter(again.Character()).status.ok);
    EXPECT_EQ(ReadBytes(file.Path()), saved);
}

TEST(CharacterSave, IsOneReplacementOfTheFile) {
    TempFolder program;
    const users::UserFile file = UserFileIn(program, "u.ini");
    WriteBytes(file.Path(), "[Char1]\r\nNome=a\r\n");
    users::UserDocument document(file, "u.ini");
    ASSERT_TRUE(document.LoadSlot(Slot(1)).ok);
    int replacements = 0;
    // The hook counts replacements through a reference to the local variable. It is cleared
    // straight after the save and before any ASSERT, since a failed ASSERT returns from the test
    // and would leave the hook pointing at a dead variable.
    users::SetUpdateHooks({[&] { ++replacements; }});
    users::CharacterRecord boxes = document.Character();
    // The file has only Nome, so this save writes Level=1 and 24 empty keys: 25 lines, yet the
    // count must stay at one.
    boxes.Level = "1";
    const users::SaveOutcome outcome = document.SaveCharacter(boxes);
    users::SetUpdateHooks({});
    ASSERT_TRUE(outcome.status.ok);
    EXPECT_EQ(replacements, 1);
    EXPECT_EQ(ReadBytes(file.Path()),
              "[Char1]\r\nNome=a\r\nLevel=1\r\nGold=\r\nChara=\r\nDir=\r\nMap=\r\nMvSpeed=\r\nX=\r\nY=\r\nClassID=\r\n"
              "Hp=\r\nSp=\r\nMaxHp=\r\nMaxSp=\r\nAgi=\r\nPdef=\r\nMdef=\r\nStr=\r\nInt=\r\nDex=\r\nExp=\r\n"
              "Weapon=\r\nArmor1=\r\nArmor2=\r\nArmor3=\r\nArmor4=\r\n");
}

// A save into a slot that holds another character, or none, writes nothing
// and names what stands there.
TEST(CharacterSave, ASlotThatHoldsAnotherCharacterIsNotWritten) {
    // An empty nowName covers both a slot with an empty Nome and a file with no section for the
    // slot.
    struct Case {
        const char* outside;
        const char* nowName;
    };
    for (const Case& c : {Case{"[Char1]\r\nNome=Other\r\nLevel=1\r\n", "Other"}, Case{"[Char1]\r\nNome=\r\n", ""},
                          Case{"[Generale]\r\nUsername=u\r\n", ""}}) {
        TempFolder program;
        const users::UserFile file = UserFileIn(program, "u.ini");
        WriteBytes(file.Path(), "[Char1]\r\nNome=Hero\r\nLevel=5\r\n");
        users::UserDocument document(file, "u.ini");
        ASSERT_TRUE(document.LoadSlot(Slot(1)).ok);
        users::CharacterRecord boxes = document.Character();
        boxes.Level = "42";
        // Written after the load, so the document still believes that Hero stands in the slot when
        // it saves Level=42.
        WriteBytes(file.Path(), c.outside);
        const users::SaveOutcome outcome = document.SaveCharacter(boxes);
        // A changed slot is not a failed save: the status stays ok, and slotNow alone tells the
        // caller that nothing was written.
        ASSERT_TRUE(outcome.status.ok) << outcome.status.reason;
        ASSERT_TRUE(outcome.slotNow.has_value()) << c.outside;
        EXPECT_EQ(*outcome.slotNow, c.nowName);
        EXPECT_EQ(ReadBytes(file.Path()), c.outside);
        // The document goes on showing the character it loaded, so the edits are not mixed with
        // those of the newcomer.
        EXPECT_EQ(document.Character().Nome, "Hero");
    }
}

// A fresh read moves every value whose box was not edited to the file's,
// keeps an edited one's start (so that the save still asks), names the
// edited ones the file changed, and remembers a removed key as removed.
TEST(Refresh, UneditedValuesFollowTheFileAndEditedOnesAreNamed) {
    AccountFile account;
    users::UserDocument& document = account.document;
    ASSERT_TRUE(document.LoadAccount().ok);
    users::AccountInfo boxes = document.Account();
    boxes.Email = "mine@example.org";
    // The server changes Username, Email and Ban, drops Group, leaves Password alone and adds a
    // second character.
    WriteBytes(account.file.Path(),
               "[Generale]\r\nUsername=ana2\r\nPassword=secret\r\nEmail=server@example.org\r\nBan=1\r\n"
               "[Char2]\r\nNome=Mage\r\n");
    const users::Refresh refresh = document.RefreshAccount(boxes);
    ASSERT_TRUE(refresh.status.ok) << refresh.status.reason;
    // Password (1) is absent because it did not change, and Email (2) because its box was edited;
    // it is listed in differing instead.
    EXPECT_EQ(refresh.taken, (std::vector<std::size_t>{0, 3, 4}));  // Username, Group (removed), Ban
    ASSERT_EQ(refresh.differing.size(), 1u);
    EXPECT_EQ(refresh.differing[0].first, 2u);
    // Carries the file's present value, so a window can show it next to the edited one.
    EXPECT_EQ(refresh.differing[0].second, std::optional<std::string>("server@example.org"));
    EXPECT_TRUE(refresh.slotNamesChanged);
    EXPECT_EQ(document.SlotName(Slot(2)), "Mage");
    // Email is still the value from the first load, not the server's. If it moved, the next save
    // would find the file unchanged since then and overwrite the server's address without asking.
    // Group reads as empty because its key is gone.
    EXPECT_EQ(document.Account(), (users::AccountInfo{"ana2", "secret", "ana@example.org", "", true}));

    // Group was removed: a save of another value does not bring it back,
    // and the edited Email is still a conflict.
    boxes = document.Account();
    // Typed in again, since boxes was just replaced by the document's values, in which Email is
    // the old address.
    boxes.Email = "mine@example.org";
    boxes.Username = "ana3";
    const users::SaveOutcome outcome = document.SaveAccount(boxes);
    ASSERT_TRUE(outcome.status.ok);
    // Only Email is contested. Username was edited too, but the refresh had moved its starting
    // value to ana2, which is what the file holds.
    EXPECT_EQ(outcome.conflicts,
              (std::vector<Conflict>{{"Email", "server@example.org", "mine@example.org", false, false}}));
    // The first list of the answers is overwrite, left empty, and the second is keep. Email stays
    // the server's, Username becomes ana3, and Group does not return.
    const users::SaveOutcome kept = document.SaveAccount(boxes, {{}, outcome.conflicts});
    ASSERT_TRUE(kept.status.ok);
    EXPECT_EQ(ReadBytes(account.file.Path()),
              "[Generale]\r\nUsername=ana3\r\nPassword=secret\r\nEmail=server@example.org\r\nBan=1\r\n"
              "[Char2]\r\nNome=Mage\r\n");
    // Still removed after that save.
    const users::SaveOutcome again = document.SaveAccount(document.Account());
    ASSERT_TRUE(again.status.ok);
    EXPECT_EQ(ReadBytes(account.file.Path()),
              "[Generale]\r\nUsername=ana3\r\nPassword=secret\r\nEmail=server@example.org\r\nBan=1\r\n"
              "[Char2]\r\nNome=Mage\r\n");
}

TEST(Refresh, TheCharacterStaysWhileTheSlotHoldsAnother) {
    TempFolder program;
    const users::UserFile file = UserFileIn(program, "u.ini");
    WriteBytes(file.Path(), "[Char1]\r\nNome=Hero\r\nLevel=5\r\n");
    users::UserDocument document(file, "u.ini");
    ASSERT_TRUE(document.LoadSlot(Slot(1)).ok);
    WriteBytes(file.Path(), "[Char1]\r\nNome=Other\r\nLevel=9\r\n");
    // Passes the document's own values, so no box counts as edited and Level would follow the file
    // if the slot still held Hero.
    users::Refresh refresh = document.RefreshCharacter(document.Character());
    EXPECT_EQ(refresh.slotNow, std::optional<std::string>("Other"));
    EXPECT_TRUE(refresh.taken.empty());
    // Taking the 9 would put another character's level under Hero's name.
    EXPECT_EQ(document.Character().Level, "5");
    // A missing file is told apart from other failures by the gone flag, and the document keeps
    // its values through it.
    fs::remove(file.Path());
    refresh = document.RefreshCharacter(document.Character());
    EXPECT_FALSE(refresh.status.ok);
    EXPECT_TRUE(refresh.gone);
    // Back again: it follows the file once more.
    WriteBytes(file.Path(), "[Char1]\r\nNome=Hero\r\nLevel=6\r\n");
    // Neither the other character nor the missing file may stop later refreshes: with Hero in the
    // slot again, slotNow is cleared and Level moves from 5 to 6.
    refresh = document.RefreshCharacter(document.Character());
    ASSERT_TRUE(refresh.status.ok);
    EXPECT_FALSE(refresh.slotNow.has_value());
    EXPECT_EQ(document.Character().Level, "6");
}

// Values longer than a read gives are marked, in either kind of file, so
// that the windows never write them back cut.
TEST(Refresh, LongValuesAreMarkedCut) {
    struct Case {
        std::string value;
        bool cut;
    };
    const std::string e = "\xC3\xA9";  // é in UTF-8: two bytes, one character
    std::string utf8Fits;
    // Builds 254 characters that take 508 bytes, to tell a limit on characters from one on bytes.
    for (int i = 0; i < 254; ++i) {
        utf8Fits += e;
    }
    // The limit lies at 254 characters in both alphabets: 254 fit and 255 are cut, whether that is
    // 255 bytes or 510.
    for (const Case& c : {Case{std::string(254, 'a'), false}, Case{std::string(255, 'a'), true},
                          Case{utf8Fits, false}, Case{utf8Fits + e, true}}) {
        TempFolder program;
        const users::UserFile file = UserFileIn(program, "u.ini");
        // The byte order mark makes the file UTF-8. Read as Windows-1252, each byte would be a
        // character and the 508 bytes would pass the limit.
        WriteBytes(file.Path(), "\xEF\xBB\xBF[Generale]\r\nEmail=" + c.value + "\r\n[Char1]\r\nNome=Hero\r\nChara=" +
                                    c.value + "\r\n");
        users::UserDocument document(file, "u.ini");
        ASSERT_TRUE(document.LoadAccount().ok);
        EXPECT_EQ(document.AccountMarksNow().cut[2], c.cut) << c.value.size();  // Email
        EXPECT_FALSE(document.AccountMarksNow().cut[0]);
        ASSERT_TRUE(document.LoadSlot(Slot(1)).ok);
        // The index follows the record's own order, not the order in which a save adds missing
        // keys, where Chara comes fourth.
        EXPECT_EQ(document.CharacterMarksNow().cut[19], c.cut) << c.value.size();  // Chara
        EXPECT_FALSE(document.CharacterMarksNow().cut[0]);
        EXPECT_TRUE(document.CharacterMarksNow().present[19]);
        // A key the file does not have is marked as absent, which an empty value alone could not
        // show.
        EXPECT_FALSE(document.CharacterMarksNow().present[20]);  // Gold
    }
}

// The nowName field is empty both after a clear and for a slot the server emptied; result tells
// the two apart.
struct ClearCase {
    const char* name;
    std::optional<std::string> outside;
    users::ClearResult result;
    std::string nowName;
    std::string after;
};

void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }

class ClearSlot : public ::testing::TestWithParam<ClearCase> {};

// The second character shows that clearing slot 1 leaves its neighbour alone.
const std::string kTwoSlots = "[Char1]\r\nNome=Hero\r\nLevel=5\r\n[Char2]\r\nNome=Mage\r\n";

TEST_P(ClearSlot, ClearsOnlyTheCharacterItsButtonNames) {
    const ClearCase& c = GetParam();
    TempFolder program;
    const users::UserFile file = UserFileIn(program, "u.ini");
    WriteBytes(file.Path(), kTwoSlots);
    users::UserDocument document(file, "u.ini");
    // The account load is enough to fill in the slot names; no slot has to be loaded before one is
    // cleared.
    ASSERT_TRUE(document.LoadAccount().ok);
    ASSERT_EQ(document.SlotName(Slot(1)), "Hero");
    if (c.outside) {
        WriteBytes(file.Path(), *c.outside);
    }
    // The name is the one the user saw on the button. It is checked against the file as it is now,
    // so a character who took the slot after the load is not wiped.
    const users::ClearOutcome outcome = document.ClearSlot(Slot(1), "Hero");
    EXPECT_EQ(outcome.result, c.result) << outcome.reason;
    EXPECT_EQ(outcome.nowName, c.nowName);
    // The slot name follows the file in each of these outcomes, so after a refusal the button can
    // show Rogue instead of Hero.
    EXPECT_EQ(document.SlotName(Slot(1)), c.nowName);
    EXPECT_EQ(ReadBytes(file.Path()), c.after);
}

// A clear empties Nome and sets the other keys to 0. Keys the slot lacked are added inside its own
// section, ahead of [Char2]. In both refused cases the file must equal the outside text exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClearSlot,
    ::testing::Values(
        ClearCase{"still_the_same_character", std::nullopt, users::ClearResult::Cleared, "",
                  "[Char1]\r\nNome=\r\nLevel=0\r\nGold=0\r\nChara=0\r\nDir=0\r\nMap=0\r\nMvSpeed=0\r\nX=0\r\nY=0\r\n"
                  "ClassID=0\r\nHp=0\r\nSp=0\r\nMaxHp=0\r\nMaxSp=0\r\nAgi=0\r\nPdef=0\r\nMdef=0\r\nStr=0\r\nInt=0\r\n"
                  "Dex=0\r\nExp=0\r\nWeapon=0\r\nArmor1=0\r\nArmor2=0\r\nArmor3=0\r\nArmor4=0\r\n[Char2]\r\nNome=Mage\r\n"},
        ClearCase{"another_character_now", "[Char1]\r\nNome=Rogue\r\nLevel=1\r\n[Char2]\r\nNome=Mage\r\n",
                  users::ClearResult::SlotChanged, "Rogue", "[Char1]\r\nNome=Rogue\r\nLevel=1\r\n[Char2]\r\nNome=Mage\r\n"},
        ClearCase{"slot_emptied_meanwhile", "[Char1]\r\nNome=\r\n[Char2]\r\nNome=Mage\r\n",
                  users::ClearResult::SlotChanged, "", "[Char1]\r\nNome=\r\n[Char2]\r\nNome=Mage\r\n"}),
    [](const ::testing::TestParamInfo<ClearCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Fills in the fields these tests do not vary. The section and keys arrive as views and are given
// as literals here, so their text lasts as long as the change; only value is owned.
users::ValueChange Change(std::string_view section, std::string_view readKey, std::string_view writtenKey,
                          std::string value) {
    return {section, readKey, writtenKey, std::move(value), false, false, std::nullopt};
}

// Every way of writing a file the document and the command line have: a
// file removed after it was loaded is a failure, and nothing is made anew.
TEST(EveryWrite, AVanishedFileIsNotMadeAnew) {
    // The write function gets a document with the account and slot 1 loaded and the file already
    // removed, and reduces its result to a Status so that one set of checks serves all.
    struct Case {
        const char* what;
        std::function<users::Status(users::UserDocument&)> write;
    };
    const Case cases[] = {
        {"account save",
         [](users::UserDocument& d) {
             // A real edit, so that the save has something to write.
             users::AccountInfo boxes = d.Account();
             boxes.Email = "new@example.org";
             return d.SaveAccount(boxes).status;
         }},
        {"character save",
         [](users::UserDocument& d) {
             users::CharacterRecord boxes = d.Character();
             boxes.Level = "6";
             return d.SaveCharacter(boxes).status;
         }},
        {"clear",
         [](users::UserDocument& d) {
             const users::ClearOutcome outcome = d.ClearSlot(Slot(1), "Hero");
             // A clear reports through its own result type. Failed must be told from SlotChanged:
             // a missing file is not a slot that someone else took.
             EXPECT_EQ(outcome.result, users::ClearResult::Failed);
             // Unlike a refused clear, a failed one has read no new name, so the old one stays.
             EXPECT_EQ(d.SlotName(Slot(1)), "Hero");
             return outcome.result == users::ClearResult::Failed ? users::Status::Failed(outcome.reason)
                                                                 : users::Status::Success();
         }},
        {"change of values",
         [](users::UserDocument& d) {
             return users::ChangeValues(d.File(), {Change("Generale", "Email", "Email", "x")}).status;
         }},
        {"dry run of a change",
         [](users::UserDocument& d) {
             // The last argument asks for a dry run. It writes nothing in any case, but must still
             // report the missing file, or it would promise a change that cannot be made.
             return users::ChangeValues(d.File(), {Change("Generale", "Email", "Email", "x")}, true).status;
         }},
    };
    for (const Case& c : cases) {
        TempFolder program;
        const users::UserFile file = UserFileIn(program, "u.ini");
        // The account text ends with a line break, so [Char1] starts a line of its own and one
        // file serves both loads.
        WriteBytes(file.Path(), kAccount + kTwoSlots);
        users::UserDocument document(file, "u.ini");
        ASSERT_TRUE(document.LoadAccount().ok);
        // Both loads are needed up front: the character save and the clear work on slot 1, the
        // account save on the account values.
        ASSERT_TRUE(document.LoadSlot(Slot(1)).ok);
        fs::remove(file.Path());
        const users::Status status = c.write(document);
        EXPECT_FALSE(status.ok) << c.what;
        EXPECT_EQ(status.reason, "the file no longer exists") << c.what;
        // An empty listing rules out a new user file and also any temporary file left behind.
        EXPECT_EQ(FolderListing(program / "Users"), "") << c.what;
    }
}

}  // namespace
