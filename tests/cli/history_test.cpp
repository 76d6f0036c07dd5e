// `history` and `undo` run as real processes on a temporary server folder
// whose journal is written by hand: what they print, their exit codes, and
// the bytes of the user files afterwards. The journal is in the work folder
// inside Users; beside Users lie the files earlier versions kept there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "cli_run.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::WriteBytes;

const std::string kCli = testing_support::CliUnderTest(USERS_ADMIN_CLI);

// The files as the journal's changes left them.
constexpr const char* kAna =
    "[Generale]\r\nUsername=ana\r\nPassword=s3cr3t-new\r\nEmail=b@x\r\nGroup=2\r\nBan=1\r\n[Char1]\r\nNome=Anakin\r\n"
    "Level=3\r\n";
constexpr const char* kBob = "[Generale]\r\nUsername=bob\r\nEmail=bob@x\r\nBan=1\r\n";
// No Email here: the change that would have added c@x to carla is marked as not done in the
// journal.
constexpr const char* kCarla = "[Generale]\r\nUsername=carla\r\nBan=1\r\n";

// Set aside by an earlier version, beside Users.
constexpr const char* kRotatedName = "users_admin_journal.20261230T100000Z-0001.jsonl";
// Relative to the server folder, and the same path the warnings print. As it lies in a subfolder
// of Users, the journal is not among the files Now() collects.
constexpr const char* kJournalName = "Users/.users-admin/users_admin_journal.jsonl";
// One record that set ana's Group from 1 to 2, which is what kAna holds, so the change can still
// be undone although it stands in a file set aside.
constexpr const char* kRotated =
    R"({"id":"20261230T090000Z-aaaa","time":"2026-12-30T09:00:00.000Z","by":"root","program":"users_admin_cli 1.0","user":"ana.ini","fields":[{"field":"Group","before":"1","after":"2"}]})"
    "\n";

// Two changes of one id apart, a bulk change with a user deleted since whose
// save did not land, a change that never landed, and a torn last line.
constexpr const char* kJournal =
    R"({"id":"20261231T170600Z-1f3a-1","time":"2026-12-31T17:06:00.123Z","by":"root","program":"users_admin_cli 1.0","user":"ana.ini","fields":[{"field":"Email","before":"a@x","after":"b@x"},{"field":"Password","before":"s3cr3t-old","after":"s3cr3t-new"},{"field":"Char1.Level","before":"","after":"3","added":true}]})"
    "\n"
    R"({"id":"20261231T180000Z-bbbb","time":"2026-12-31T18:00:00.000Z","by":"admin","program":"users_admin_cli 1.0","user":"ana.ini","fields":[{"field":"Ban","before":"0","after":"1"}]})"
    "\n"
    R"({"id":"20261231T180000Z-bbbb","time":"2026-12-31T18:00:00.004Z","by":"admin","program":"users_admin_cli 1.0","user":"bob.ini","fields":[{"field":"Ban","before":"01","after":"1"}]})"
    "\n"
    R"({"id":"20261231T180000Z-bbbb","time":"2026-12-31T18:00:00.009Z","by":"admin","program":"users_admin_cli 1.0","user":"carla.ini","fields":[{"field":"Ban","before":"","after":"1","added":true}]})"
    "\n"
    R"({"id":"20261231T180000Z-bbbb","time":"2026-12-31T18:00:00.011Z","by":"admin","program":"users_admin_cli 1.0","user":"dave.ini","fields":[{"field":"Ban","before":"0","after":"1"}]})"
    "\n"
    R"({"id":"20261231T180000Z-bbbb","user":"dave.ini","notDone":true,"reason":"the file is locked"})"
    "\n"
    R"({"id":"20261231T170600Z-1f3a-1","time":"2026-12-31T17:06:00.130Z","by":"root","program":"users_admin_cli 1.0","user":"bob.ini","fields":[{"field":"Email","before":"","after":"bob@x","added":true}]})"
    "\n"
    R"({"id":"20261231T183000Z-dddd","time":"2026-12-31T18:30:00.000Z","by":"root","program":"users_admin_gui 1.0","user":"carla.ini","fields":[{"field":"Email","before":"","after":"c@x","added":true}]})"
    "\n"
    R"({"id":"20261231T183000Z-dddd","user":"carla.ini","notDone":true,"reason":"No space left on device"})"
    "\n"
    R"({"id":"20261231T190000Z-eeee","time":"2026-12-31T19:0)";

// The torn record is the tenth line of kJournal. A line put in before it moves this number, and
// with it the error output expected by the cases that read kJournal.
constexpr const char* kTornWarning =
    "warning: Users/.users-admin/users_admin_journal.jsonl line 10 is incomplete or malformed and was skipped\n";

constexpr const char* kRotatedText =
    "change 20261230T090000Z-aaaa  2026-12-30T09:00:00.000Z  by root  users_admin_cli 1.0\n"
    "  ana.ini: Group \"1\" -> \"2\"\n";
// The head carries the time of the first record of the change, 17:06:00.123, although bob's record
// of the same id was written at .130.
constexpr const char* kFirstHead = "change 20261231T170600Z-1f3a-1  2026-12-31T17:06:00.123Z  by root  users_admin_cli 1.0\n";
// Password is listed as changed, without either value; "(added)" marks a field whose record says
// "added":true.
constexpr const char* kFirstAna =
    "  ana.ini: Email \"a@x\" -> \"b@x\"\n"
    "  ana.ini: Password changed\n"
    "  ana.ini: Char1.Level \"\" -> \"3\" (added)\n";
constexpr const char* kFirstBob = "  bob.ini: Email \"\" -> \"bob@x\" (added)\n";
constexpr const char* kBulkHead = "change 20261231T180000Z-bbbb  2026-12-31T18:00:00.000Z  by admin  users_admin_cli 1.0\n";
constexpr const char* kBulkAna = "  ana.ini: Ban \"0\" -> \"1\"\n";
constexpr const char* kBulkBob = "  bob.ini: Ban \"01\" -> \"1\"\n";
constexpr const char* kBulkCarla = "  carla.ini: Ban \"\" -> \"1\" (added)\n";
// dave's record and the mark that follows it become one line, which gives the reason instead of
// the field.
constexpr const char* kBulkDave = "  dave.ini: not done: the file is locked\n";
constexpr const char* kNeverHead = "change 20261231T183000Z-dddd  2026-12-31T18:30:00.000Z  by root  users_admin_gui 1.0\n";
constexpr const char* kNeverCarla = "  carla.ini: not done: No space left on device\n";

std::string Joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        text += part;
    }
    return text;
}

using testing_support::CliRun;
using testing_support::RunCliOn;

using Files = std::map<std::string, std::string>;

// Exit 0 also stands for an empty result, 1 for an undo of a change the journal does not hold and
// 2 for arguments that are refused.
struct HistoryCase {
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::string err;
};

// GoogleTest makes a new object, and with it a new server folder, for each TEST_F, so tests do not
// see each other's files. Cases within one test share the folder: those that write must set it up
// again themselves.
class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(server_ / "Users");
        for (const auto& [name, bytes] : Initial()) {
            WriteBytes(server_ / "Users" / name, bytes);
        }
        WriteBytes(server_ / kRotatedName, kRotated);
        fs::create_directories((server_ / kJournalName).parent_path());
        WriteBytes(server_ / kJournalName, kJournal);
    }

    [[nodiscard]] static Files Initial() { return {{"ana.ini", kAna}, {"bob.ini", kBob}, {"carla.ini", kCarla}}; }

    // The user files as they are on disk, by name. The work folder is no regular file and is left
    // out, so what the program writes there does not count, but a stray file left in Users does.
    [[nodiscard]] Files Now() const {
        Files files;
        for (const auto& item : fs::directory_iterator(server_ / "Users")) {
            if (item.is_regular_file()) {
                files[item.path().filename().string()] = ReadBytes(item.path());
            }
        }
        return files;
    }

    [[nodiscard]] CliRun Cli(const std::vector<std::string>& args) const {
        return RunCliOn(kCli, server_.path(), args);
    }

    // A command line and what it must give.
    void Expect(const HistoryCase& c) const {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const CliRun run = Cli(c.args);
        EXPECT_EQ(run.exit, c.exit);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }

    TempFolder server_;
};

// Records are grouped under the first one of their id: bob's line of the first change stands after
// the bulk change in the journal, yet is listed before it. --since is compared with the change's
// own time, so 18:00:00.001 drops the bulk change of 18:00:00.000 altogether, even for bob, whose
// record is from .004. A name nobody has gives no output and exit 0.
TEST_F(HistoryTest, ListsTheChangesOldestFirstGroupedByIdAndFiltered) {
    const std::vector<HistoryCase> cases = {
        {{"history"},
         0,
         Joined({kRotatedText, kFirstHead, kFirstAna, kFirstBob, kBulkHead, kBulkAna, kBulkBob, kBulkCarla, kBulkDave,
                 kNeverHead, kNeverCarla}),
         kTornWarning},
        // Matched ignoring case, by the entry's name.
        {{"history", "ANA.INI"}, 0, Joined({kRotatedText, kFirstHead, kFirstAna, kBulkHead, kBulkAna}), kTornWarning},
        // A user deleted since still has its history.
        {{"history", "Dave.ini"}, 0, Joined({kBulkHead, kBulkDave}), kTornWarning},
        {{"history", "carla.ini", "bob.ini"},
         0,
         Joined({kFirstHead, kFirstBob, kBulkHead, kBulkBob, kBulkCarla, kNeverHead, kNeverCarla}),
         kTornWarning},
        {{"history", "nobody.ini"}, 0, "", kTornWarning},
        {{"history", "--since", "2026-12-31"},
         0,
         Joined({kFirstHead, kFirstAna, kFirstBob, kBulkHead, kBulkAna, kBulkBob, kBulkCarla, kBulkDave, kNeverHead,
                 kNeverCarla}),
         kTornWarning},
        // At the time itself counts; a change's time is its first line's.
        {{"history", "--since", "2026-12-31T18:00"},
         0,
         Joined({kBulkHead, kBulkAna, kBulkBob, kBulkCarla, kBulkDave, kNeverHead, kNeverCarla}),
         kTornWarning},
        {{"history", "--since", "2026-12-31T18:00:01Z"}, 0, Joined({kNeverHead, kNeverCarla}), kTornWarning},
        {{"history", "--since", "2026-12-31T18:00:00.001Z", "bob.ini"}, 0, "", kTornWarning},
        {{"history", "--since", "2026-02-30"},
         2,
         "",
         "users_admin_cli: history: \"2026-02-30\" is no time: use 2026-12-31, 2026-12-31T17:06 or "
         "2026-12-31T17:06:00Z (UTC)\nRun with --help for more information.\n"},
        {{"history", "--since", "2026-12-31T17:06+01:00"},
         2,
         "",
         "users_admin_cli: history: \"2026-12-31T17:06+01:00\" is no time: use 2026-12-31, 2026-12-31T17:06 or "
         "2026-12-31T17:06:00Z (UTC)\nRun with --help for more information.\n"},
    };
    // The refused times expect exit 2 and just the usage message, with no warning about the torn
    // line. 2026-02-30 has the right form but is no day of the calendar, and an offset such as
    // +01:00 is not taken.
    for (const HistoryCase& c : cases) {
        Expect(c);
    }
}

// The time given equals that of the first change to the millisecond, so this also checks that
// --since includes its own moment. Unlike the plain text, the JSON of a user not done keeps the
// fields beside the reason; Password is reduced to "secret":true with neither value.
TEST_F(HistoryTest, JsonShowsOfThePasswordOnlyThatItChanged) {
    const CliRun run = Cli({"history", "--json", "ana.ini", "dave.ini", "--since", "2026-12-31T17:06:00.123"});
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.err, kTornWarning);
    EXPECT_EQ(run.out,
              "[\n"
              R"({"id":"20261231T170600Z-1f3a-1","time":"2026-12-31T17:06:00.123Z","by":"root","program":"users_admin_cli 1.0","users":[{"user":"ana.ini","done":true,"fields":[{"field":"Email","before":"a@x","after":"b@x"},{"field":"Password","secret":true},{"field":"Char1.Level","before":"","after":"3","added":true}]}]},)"
              "\n"
              R"({"id":"20261231T180000Z-bbbb","time":"2026-12-31T18:00:00.000Z","by":"admin","program":"users_admin_cli 1.0","users":[{"user":"ana.ini","done":true,"fields":[{"field":"Ban","before":"0","after":"1"}]},{"user":"dave.ini","done":false,"reason":"the file is locked","fields":[{"field":"Ban","before":"0","after":"1"}]}]})"
              "\n]\n");
    // The plain listing is searched as well, and with no filter. The old and the new password in
    // the journal both contain "s3cr3t", so either one would be noticed.
    for (const CliRun& shown : {run, Cli({"history"})}) {
        EXPECT_EQ(shown.out.find("s3cr3t"), std::string::npos) << shown.out;
    }
}

// For `history` an absent journal is an empty one, not an error: no text, or "[]" as JSON, and
// exit 0. `undo` exits with 1, as it needs a change to work on.
TEST_F(HistoryTest, NoJournalIsNoHistory) {
    fs::remove(server_ / kJournalName);
    fs::remove(server_ / kRotatedName);
    const std::vector<HistoryCase> cases = {
        {{"history"}, 0, "", ""},
        {{"history", "--json"}, 0, "[]\n", ""},
        {{"undo", "20261231T170600Z-1f3a-1"}, 1, "", "no change 20261231T170600Z-1f3a-1 in the journal\n"},
    };
    for (const HistoryCase& c : cases) {
        Expect(c);
    }
}

TEST_F(HistoryTest, AMalformedLineInTheMiddleIsSkippedAndTheRestRead) {
    WriteBytes(server_ / kRotatedName, std::string("not json\n") + kRotated + "{\"id\":\"x\",\"user\":\"ana.ini\"}\n");
    // 09:00Z is the very time of the record in the file set aside, so that record must still be
    // listed.
    const CliRun run = Cli({"history", "--since", "2026-12-30T09:00Z", "ana.ini"});
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.out.substr(0, std::string(kRotatedText).size()), kRotatedText);
    EXPECT_EQ(run.err,
              "warning: users_admin_journal.20261230T100000Z-0001.jsonl line 1 is incomplete or malformed and was "
              "skipped\n"
              "warning: users_admin_journal.20261230T100000Z-0001.jsonl line 3 is incomplete or malformed and was "
              "skipped\n" +
                  std::string(kTornWarning));
}

// `before` and `after` are laid over other files, so they name just what differs; an empty `after`
// demands that the run changes no user file.
struct UndoCase {
    std::string name;
    std::vector<std::string> args;
    Files before;  // over the initial files
    int exit;
    std::string out;
    std::string err;
    Files after;  // over the files as they were before the run
};

TEST_F(HistoryTest, UndoRestoresWhatTheFileStillHoldsAsTheChangeWroteIt) {
    // Stands for an edit made after the change: the journal says the change wrote b@x, the file
    // now holds c@x, and that difference is the conflict.
    const std::string anaEmailChanged =
        "[Generale]\r\nUsername=ana\r\nPassword=s3cr3t-new\r\nEmail=c@x\r\nGroup=2\r\nBan=1\r\n[Char1]\r\n"
        "Nome=Anakin\r\nLevel=3\r\n";
    // Undoing an added field empties it but leaves its key: `Level=` stays in the file.
    const std::string anaRestored =
        "[Generale]\r\nUsername=ana\r\nPassword=s3cr3t-old\r\nEmail=a@x\r\nGroup=2\r\nBan=1\r\n[Char1]\r\n"
        "Nome=Anakin\r\nLevel=\r\n";
    // A conflict holds back just its own field: Password and Level go back while Email stays c@x.
    const std::string anaRestoredButEmail =
        "[Generale]\r\nUsername=ana\r\nPassword=s3cr3t-old\r\nEmail=c@x\r\nGroup=2\r\nBan=1\r\n[Char1]\r\n"
        "Nome=Anakin\r\nLevel=\r\n";
    const std::string bobRestored = "[Generale]\r\nUsername=bob\r\nEmail=\r\nBan=1\r\n";
    // Password comes before Email here, although the journal's record names Email first. Its
    // values are not printed, as in `history`.
    const std::string firstOut =
        "ana.ini: Password changed (not shown)\n"
        "ana.ini: Email \"b@x\" -> \"a@x\"\n"
        "ana.ini: Char1.Level \"3\" -> \"\"\n"
        "bob.ini: Email \"bob@x\" -> \"\"\n";
    // Goes to the error output after the journal's warning, and makes the exit code 1 even though
    // other fields were restored.
    const std::string conflict =
        "ana.ini: Email was changed since: the file holds \"c@x\", the change wrote \"b@x\"; not restored (--force "
        "restores it)\n";

    // The value in the file decides for each field: equal to what the change wrote, it is
    // restored; equal to what stood before, it is left alone with exit 0; otherwise it is a
    // conflict unless --force is given. An id must match in full, so 20261231T170600Z-1f3a, the
    // beginning of a real one, is unknown. A change whose records are all marked not done is known
    // but has nothing to undo.
    const std::vector<UndoCase> cases = {
        {"restores", {"undo", "20261231T170600Z-1f3a-1"}, {}, 0, firstOut, kTornWarning,
         {{"ana.ini", anaRestored}, {"bob.ini", bobRestored}}},
        {"conflict",
         {"undo", "20261231T170600Z-1f3a-1"},
         {{"ana.ini", anaEmailChanged}},
         1,
         "ana.ini: Password changed (not shown)\n"
         "ana.ini: Char1.Level \"3\" -> \"\"\n"
         "bob.ini: Email \"bob@x\" -> \"\"\n",
         std::string(kTornWarning) + conflict,
         {{"ana.ini", anaRestoredButEmail}, {"bob.ini", bobRestored}}},
        {"force",
         {"undo", "20261231T170600Z-1f3a-1", "--force"},
         {{"ana.ini", anaEmailChanged}},
         0,
         "ana.ini: Password changed (not shown)\n"
         "ana.ini: Email \"c@x\" -> \"a@x\"\n"
         "ana.ini: Char1.Level \"3\" -> \"\"\n"
         "bob.ini: Email \"bob@x\" -> \"\"\n",
         kTornWarning,
         {{"ana.ini", anaRestored}, {"bob.ini", bobRestored}}},
        {"dry run",
         {"undo", "20261231T170600Z-1f3a-1", "--dry-run"},
         {{"ana.ini", anaEmailChanged}},
         1,
         "ana.ini: [dry run] Password changed (not shown)\n"
         "ana.ini: [dry run] Char1.Level \"3\" -> \"\"\n"
         "bob.ini: [dry run] Email \"bob@x\" -> \"\"\n",
         std::string(kTornWarning) + conflict,
         {}},
        {"already restored",
         {"undo", "20261231T170600Z-1f3a-1"},
         {{"ana.ini", anaRestored}, {"bob.ini", bobRestored}},
         0,
         "ana.ini: unchanged\nbob.ini: unchanged\n",
         kTornWarning,
         {}},
        // The ban's exact text comes back; a user whose save did not land is left out.
        {"bulk as json",
         {"undo", "20261231T180000Z-bbbb", "--json"},
         {},
         0,
         "[\n"
         R"({"user":"ana.ini","field":"Ban","before":"1","after":"0"})"
         ",\n"
         R"({"user":"bob.ini","field":"Ban","before":"1","after":"01"})"
         ",\n"
         R"({"user":"carla.ini","field":"Ban","before":"1","after":""})"
         "\n]\n",
         kTornWarning,
         {{"ana.ini",
           "[Generale]\r\nUsername=ana\r\nPassword=s3cr3t-new\r\nEmail=b@x\r\nGroup=2\r\nBan=0\r\n[Char1]\r\n"
           "Nome=Anakin\r\nLevel=3\r\n"},
          {"bob.ini", "[Generale]\r\nUsername=bob\r\nEmail=bob@x\r\nBan=01\r\n"},
          {"carla.ini", "[Generale]\r\nUsername=carla\r\nBan=\r\n"}}},
        // Read from the rotated file.
        {"rotated", {"undo", "20261230T090000Z-aaaa", "--dry-run", "--json"}, {}, 0,
         "[\n" R"({"user":"ana.ini","field":"Group","before":"2","after":"1","dryRun":true})" "\n]\n", kTornWarning,
         {}},
        {"unknown id", {"undo", "20261231T170600Z-1f3a"}, {}, 1, "",
         std::string(kTornWarning) + "no change 20261231T170600Z-1f3a in the journal\n", {}},
        {"never made", {"undo", "20261231T183000Z-dddd"}, {}, 1, "",
         std::string(kTornWarning) + "the change 20261231T183000Z-dddd was never made: there is nothing to undo\n",
         {}},
    };
    for (const UndoCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have changed these files, so they are put back first; the case's own
        // files then go on top.
        for (const auto& [name, bytes] : Initial()) {
            WriteBytes(server_ / "Users" / name, bytes);
        }
        for (const auto& [name, bytes] : c.before) {
            WriteBytes(server_ / "Users" / name, bytes);
        }
        // Written anew as well, so that the torn line is the tenth and last again whatever the run
        // before did to the journal.
        WriteBytes(server_ / kJournalName, kJournal);
        // Has to be taken after the files are laid out and before the run, so that it holds the
        // state the run starts from.
        Files expected = Now();
        for (const auto& [name, bytes] : c.after) {
            expected[name] = bytes;
        }
        const CliRun run = Cli(c.args);
        EXPECT_EQ(run.exit, c.exit);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        // Compares the full set of files, so a change to a user the case does not mention fails
        // it, as does a file left behind.
        EXPECT_EQ(Now(), expected);
    }
}

// Journals of their own, each showing one rule of reading them.
struct JournalCase {
    std::string name;
    std::map<std::string, std::string> journals;  // the file's path from the server folder, its lines
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::string ana;  // ana.ini afterwards
};

TEST(JournalRules, EachRuleOfReadingAJournal) {
    // Email is c@x because the newest record in each journal below writes c@x, so the file and the
    // journal agree.
    const std::string anaNow = "[Generale]\r\nUsername=ana\r\nEmail=c@x\r\n";
    // One record of ana.ini; `fields` is the inner text of the JSON array, so a case can give a
    // member such as "added":false.
    const auto line = [](const std::string& id, const std::string& time, const std::string& fields) {
        return R"({"id":")" + id + R"(","time":")" + time + R"(","by":"root","program":"users_admin_cli 1.0","user":"ana.ini","fields":[)" +
               fields + "]}\n";
    };
    // A mark has the id and the user but no time or fields. It fits the records with the id ending
    // in aaaa and applies to one record at a time.
    const std::string notDone = R"({"id":"20261231T100000Z-aaaa","user":"ana.ini","notDone":true,"reason":"the file is locked"})"
                                "\n";
    // With two marks for two records, the first mark takes the record of 10:00:01 and the second
    // that of 10:00:00, so neither is shown as done. For the field written twice, a@x to b@x and
    // b@x to c@x, the file's c@x is checked against the second record and the a@x of the first
    // comes back, in a single line of output.
    const std::vector<JournalCase> cases = {
        {"added: false is no addition",
         {{kJournalName,
           line("20261231T100000Z-aaaa", "2026-12-31T10:00:00.000Z",
                R"({"field":"Email","before":"b@x","after":"c@x","added":false})")}},
         {"history"}, 0,
         "change 20261231T100000Z-aaaa  2026-12-31T10:00:00.000Z  by root  users_admin_cli 1.0\n"
         "  ana.ini: Email \"b@x\" -> \"c@x\"\n",
         anaNow},
        // Beside Users lie the files of earlier versions, older than any in
        // the work folder: read first, although a name set aside there sorts
        // before the current one's beside Users. Of two set aside in one
        // second, the number tells the older.
        {"the files beside Users before those in the work folder",
         {{"users_admin_journal.20261228T100000Z-c16ac1ee.jsonl",
           line("20261228T090000Z-aaaa", "2026-12-28T09:00:00.000Z", R"({"field":"Email","before":"","after":"a@x"})")},
          {"users_admin_journal.jsonl",
           line("20261229T090000Z-bbbb", "2026-12-29T09:00:00.000Z", R"({"field":"Email","before":"a@x","after":"b@x"})")},
          {"Users/.users-admin/users_admin_journal.20261230T100000Z-000002.jsonl",
           line("20261230T100000Z-dddd", "2026-12-30T10:00:00.900Z", R"({"field":"Email","before":"c@x","after":"d@x"})")},
          {"Users/.users-admin/users_admin_journal.20261230T100000Z-000001.jsonl",
           line("20261230T090000Z-cccc", "2026-12-30T09:00:00.000Z", R"({"field":"Email","before":"b@x","after":"c@x"})")},
          {kJournalName,
           line("20261231T090000Z-eeee", "2026-12-31T09:00:00.000Z", R"({"field":"Email","before":"d@x","after":"c@x"})")}},
         {"history"}, 0,
         "change 20261228T090000Z-aaaa  2026-12-28T09:00:00.000Z  by root  users_admin_cli 1.0\n"
         "  ana.ini: Email \"\" -> \"a@x\"\n"
         "change 20261229T090000Z-bbbb  2026-12-29T09:00:00.000Z  by root  users_admin_cli 1.0\n"
         "  ana.ini: Email \"a@x\" -> \"b@x\"\n"
         "change 20261230T090000Z-cccc  2026-12-30T09:00:00.000Z  by root  users_admin_cli 1.0\n"
         "  ana.ini: Email \"b@x\" -> \"c@x\"\n"
         "change 20261230T100000Z-dddd  2026-12-30T10:00:00.900Z  by root  users_admin_cli 1.0\n"
         "  ana.ini: Email \"c@x\" -> \"d@x\"\n"
         "change 20261231T090000Z-eeee  2026-12-31T09:00:00.000Z  by root  users_admin_cli 1.0\n"
         "  ana.ini: Email \"d@x\" -> \"c@x\"\n",
         anaNow},
        {"rotated journals oldest first, the current one last",
         {{"Users/.users-admin/users_admin_journal.20261230T100000Z-000001.jsonl",
           line("20261230T090000Z-bbbb", "2026-12-30T09:00:00.000Z", R"({"field":"Email","before":"a@x","after":"b@x"})")},
          {"Users/.users-admin/users_admin_journal.20261229T100000Z-000001.jsonl",
           line("20261229T090000Z-aaaa", "2026-12-29T09:00:00.000Z", R"({"field":"Email","before":"","after":"a@x"})")},
          {kJournalName,
           line("20261231T090000Z-cccc", "2026-12-31T09:00:00.000Z", R"({"field":"Email","before":"b@x","after":"c@x"})")}},
         {"history"}, 0,
         "change 20261229T090000Z-aaaa  2026-12-29T09:00:00.000Z  by root  users_admin_cli 1.0\n"
         "  ana.ini: Email \"\" -> \"a@x\"\n"
         "change 20261230T090000Z-bbbb  2026-12-30T09:00:00.000Z  by root  users_admin_cli 1.0\n"
         "  ana.ini: Email \"a@x\" -> \"b@x\"\n"
         "change 20261231T090000Z-cccc  2026-12-31T09:00:00.000Z  by root  users_admin_cli 1.0\n"
         "  ana.ini: Email \"b@x\" -> \"c@x\"\n",
         anaNow},
        // Each mark takes the latest record of the user not yet marked.
        {"two records of a user, both not done",
         {{kJournalName,
           line("20261231T100000Z-aaaa", "2026-12-31T10:00:00.000Z", R"({"field":"Email","before":"a@x","after":"b@x"})") +
               line("20261231T100000Z-aaaa", "2026-12-31T10:00:01.000Z", R"({"field":"Email","before":"b@x","after":"c@x"})") +
               notDone + notDone}},
         {"history"}, 0,
         "change 20261231T100000Z-aaaa  2026-12-31T10:00:00.000Z  by root  users_admin_cli 1.0\n"
         "  ana.ini: not done: the file is locked\n"
         "  ana.ini: not done: the file is locked\n",
         anaNow},
        // A field written twice by one change is compared with its last write.
        {"undo of a field the change wrote twice",
         {{kJournalName,
           line("20261231T100000Z-aaaa", "2026-12-31T10:00:00.000Z", R"({"field":"Email","before":"a@x","after":"b@x"})") +
               line("20261231T100000Z-aaaa", "2026-12-31T10:00:01.000Z", R"({"field":"Email","before":"b@x","after":"c@x"})")}},
         {"undo", "20261231T100000Z-aaaa"}, 0, "ana.ini: Email \"c@x\" -> \"a@x\"\n",
         "[Generale]\r\nUsername=ana\r\nEmail=a@x\r\n"},
    };
    for (const JournalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, since a journal left over from the case before would be read
        // along with the next one's.
        const TempFolder server;
        fs::create_directories(server / "Users");
        WriteBytes(server / "Users" / "ana.ini", anaNow);
        for (const auto& [name, lines] : c.journals) {
            fs::create_directories((server / name).parent_path());
            WriteBytes(server / name, lines);
        }
        const CliRun run = RunCliOn(kCli, server.path(), c.args);
        EXPECT_EQ(run.exit, c.exit) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(ReadBytes(server / "Users" / "ana.ini"), c.ana);
    }
}

// What else the owner of the server folder may plant at a journal's name.
// Each is refused or read within its bounds, with a warning naming the file,
// and the rest of the journal is read; nothing waits on a pipe (the run's
// timeout fails the test rather than hang it). `history` and `undo` of the
// change only the planted file holds show what was read.
struct PlantedCase {
    std::string name;
    // Puts the thing to be read at a journal's name. `work` is the work folder; `outside` is a
    // folder apart from the server's, for what a link leads to.
    std::function<void(const fs::path& work, const fs::path& outside)> plant;
    std::string shown;  // the changes `history` lists after the one set aside
    std::string warnings;
    // 0 where the planted record can be read, 1 where it is skipped and its id is therefore
    // unknown.
    int undoExit;
    std::string undoOut;
};

TEST(JournalRules, WhatIsNoJournalAtAJournalsNameIsSkippedWithAWarning) {
    // Email b@x is what the planted record wrote, so `undo` finds no conflict and would restore
    // x@x whenever that record is read.
    const std::string ana = "[Generale]\r\nUsername=ana\r\nEmail=b@x\r\n";
    // Without a line end, so that callers can add one or pad the record first. The time is the
    // same in each record, while the ids differ; the listing shows this time, not the one inside
    // the id.
    const auto record = [](const std::string& id, const std::string& before, const std::string& after) {
        return R"({"id":")" + id +
               R"(","time":"2026-12-31T10:00:00.000Z","by":"root","program":"users_admin_cli 1.0","user":"ana.ini","fields":[{"field":"Email","before":")" +
               before + R"(","after":")" + after + "\"}]}";
    };
    // A record padded with blanks inside its braces to `size` bytes, a line end not counted.
    const auto padded = [&](const std::string& id, std::size_t size) {
        // The blanks go before the closing brace, so the line stays valid JSON. The text without
        // its brace, the blanks that fill the difference and the brace make exactly `size` bytes.
        // `size` must not be less than the record's own length, as the unsigned difference would
        // wrap around.
        const std::string text = record(id, "p@x", "q@x");
        return text.substr(0, text.size() - 1) + std::string(size - text.size(), ' ') + "}\n";
    };
    // Present in every case and read first, so its change must be listed whatever stands at the
    // other name.
    const std::string setAside = record("20261230T090000Z-aaaa", "a@x", "x@x") + "\n";
    const std::string other = record("20261231T080000Z-cccc", "", "c@x") + "\n";
    // The record whose id `undo` asks for: finding it shows that the planted file was read.
    const std::string planted = record("20261231T090000Z-bbbb", "x@x", "b@x") + "\n";
    const std::string setAsideShown =
        "change 20261230T090000Z-aaaa  2026-12-31T10:00:00.000Z  by root  users_admin_cli 1.0\n"
        "  ana.ini: Email \"a@x\" -> \"x@x\"\n";
    const std::string otherShown =
        "change 20261231T080000Z-cccc  2026-12-31T10:00:00.000Z  by root  users_admin_cli 1.0\n"
        "  ana.ini: Email \"\" -> \"c@x\"\n";
    const std::string plantedShown =
        "change 20261231T090000Z-bbbb  2026-12-31T10:00:00.000Z  by root  users_admin_cli 1.0\n"
        "  ana.ini: Email \"x@x\" -> \"b@x\"\n";
    const std::string paddedShown =
        "change 20261231T095000Z-dddd  2026-12-31T10:00:00.000Z  by root  users_admin_cli 1.0\n"
        "  ana.ini: Email \"p@x\" -> \"q@x\"\n";
    const std::string undone = "ana.ini: [dry run] Email \"b@x\" -> \"x@x\"\n";
    const std::string notFound = "no change 20261231T090000Z-bbbb in the journal\n";
    const std::string current = "users_admin_journal.jsonl";
    const std::string link =
        "warning: Users/.users-admin/users_admin_journal.jsonl is a link and was skipped: a journal is never read "
        "through one\n";
    const std::string notAFile =
        "warning: Users/.users-admin/users_admin_journal.jsonl is no regular file (a folder, a pipe or a device) and "
        "was skipped\n";
    const std::string longLine2 =
        "warning: Users/.users-admin/users_admin_journal.jsonl line 2 is longer than 1 MiB, longer than any record, "
        "and was skipped\n";
    // 64 MiB, which is 67108864 bytes. A file of this size is read to its end, a larger one just
    // up to here.
    const std::uint64_t bound = 64ull * 1024 * 1024;
    // `head`, then zeros (not written: a sparse file) up to `size` bytes in
    // all, the last of them `tail`.
    const auto sparse = [](const fs::path& file, const std::string& head, std::uint64_t size, const std::string& tail) {
        WriteBytes(file, head);
        fs::resize_file(file, size);
        // `in` together with `out` opens the file without cutting it to nothing, as `out` alone
        // would.
        std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        // Places the tail so that its last byte is the last of the file. The tail starts with a
        // line end, which closes the line of zeros and lets the record stand on a line of its own.
        out.seekp(static_cast<std::streamoff>(size - tail.size()));
        out << tail;
    };

    // The limits are tried from both sides. A line of 1048576 bytes is read and one of 1048577 is
    // skipped, with the lines after it still read. A file of 64 MiB gives up its last record,
    // while in one of 2 GiB the record at the end lies past the bound, so its id stays unknown and
    // a second warning is given.
    const std::vector<PlantedCase> cases = {
        {"a link to a journal outside",
         [&](const fs::path& work, const fs::path& outside) {
             WriteBytes(outside / "journal.jsonl", planted);
             fs::create_symlink(outside / "journal.jsonl", work / current);
         },
         "", link, 1, ""},
        {"a link at a set-aside name",
         [&](const fs::path& work, const fs::path& outside) {
             WriteBytes(outside / "journal.jsonl", planted);
             fs::create_symlink(outside / "journal.jsonl", work / "users_admin_journal.20261231T100000Z-000001.jsonl");
         },
         "",
         "warning: Users/.users-admin/users_admin_journal.20261231T100000Z-000001.jsonl is a link and was skipped: a "
         "journal is never read through one\n",
         1, ""},
        {"a pipe",
         [&](const fs::path& work, const fs::path&) { ASSERT_EQ(::mkfifo((work / current).c_str(), 0600), 0); },
         "", notAFile, 1, ""},
        {"a link to /dev/zero",
         [&](const fs::path& work, const fs::path&) { fs::create_symlink("/dev/zero", work / current); }, "", link, 1,
         ""},
        {"a folder", [&](const fs::path& work, const fs::path&) { fs::create_directory(work / current); }, "", notAFile,
         1, ""},
        {"a line past the line's bound between good lines",
         [&](const fs::path& work, const fs::path&) {
             WriteBytes(work / current, other + padded("20261231T095000Z-dddd", 1024 * 1024 + 1) + planted);
         },
         otherShown + plantedShown, longLine2, 0, undone},
        {"a line of exactly the line's bound",
         [&](const fs::path& work, const fs::path&) {
             WriteBytes(work / current, other + padded("20261231T095000Z-dddd", 1024 * 1024) + planted);
         },
         otherShown + paddedShown + plantedShown, "", 0, undone},
        {"a sparse file of 2 GiB, its record past the file's bound",
         [&](const fs::path& work, const fs::path&) { sparse(work / current, other, 2ull << 30, "\n" + planted); },
         otherShown,
         longLine2 +
             "warning: Users/.users-admin/users_admin_journal.jsonl goes on past 64 MiB, more than any journal "
             "holds: the rest was skipped\n",
         1, ""},
        {"a file of exactly the file's bound, its record last",
         [&](const fs::path& work, const fs::path&) { sparse(work / current, other, bound, "\n" + planted); },
         otherShown + plantedShown, longLine2, 0, undone},
    };
    for (const PlantedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Under Wine a POSIX link or pipe is no Windows link: the Windows
        // build sees the file it leads to, or a pipe it cannot tell.
        const bool posixKind = c.name.find("link") != std::string::npos || c.name == "a pipe";
        // The kind is told by the case's name, so a new case with a link needs "link" in its name
        // to be left out here.
        if (posixKind && testing_support::TestingWindowsBuild()) {
            std::printf("left out for the Windows build: %s\n", c.name.c_str());
            continue;
        }
        const TempFolder server;
        const TempFolder outside;
        const fs::path work = server / "Users" / ".users-admin";
        fs::create_directories(work);
        WriteBytes(server / "Users" / "ana.ini", ana);
        WriteBytes(work / "users_admin_journal.20261230T100000Z-000001.jsonl", setAside);
        c.plant(work, outside.path());
        // Taken before the runs: asked afterwards, a file removed by the program would count as
        // one that was not there.
        const bool linkedOut = fs::exists(outside / "journal.jsonl");

        const CliRun history = RunCliOn(kCli, server.path(), {"history"});
        EXPECT_EQ(history.exit, 0);
        EXPECT_EQ(history.out, setAsideShown + c.shown);
        EXPECT_EQ(history.err, c.warnings);

        const CliRun undo = RunCliOn(kCli, server.path(), {"undo", "20261231T090000Z-bbbb", "--dry-run"});
        EXPECT_EQ(undo.exit, c.undoExit);
        EXPECT_EQ(undo.out, c.undoOut);
        EXPECT_EQ(undo.err, c.warnings + (c.undoExit == 0 ? "" : notFound));

        EXPECT_EQ(ReadBytes(server / "Users" / "ana.ini"), ana);
        if (linkedOut) {
            EXPECT_EQ(ReadBytes(outside / "journal.jsonl"), planted);
        }
    }
}

// Journals set aside by real saves, two in a row (as a rule within one
// second): `history` lists their records in the order they were made, and
// the names say so. A name set aside in a second the clock has not reached
// (it was put back since) is not sorted past either.
struct RotationCase {
    std::string name;
    std::map<std::string, std::string> before;  // set aside already, in the work folder
    std::string shown;                           // what `history` shows first
    std::vector<std::string> names;              // the names set aside then, in their order; empty: not told
};

TEST(JournalRules, TwoJournalsSetAsideInOneSecondListInTheOrderTheyWereMade) {
    const auto line = [](const std::string& id, const std::string& before, const std::string& after) {
        return R"({"id":")" + id +
               R"(","time":"2026-12-31T10:00:00.000Z","by":"root","program":"users_admin_cli 1.0","user":"ana.ini","fields":[{"field":"Email","before":")" +
               before + R"(","after":")" + after + "\"}]}\n";
    };
    // A name dated far ahead of the clock, as if the clock had been put back since. Names set
    // aside now would sort before it if they took the present second.
    const std::string future = "users_admin_journal.20991231T235959Z-000001.jsonl";
    // In the first case the names depend on the moment of the run, so none are given. In the
    // second the two saves keep the second of the last name and count on from its number: 000001
    // is followed by 000002 and 000003.
    const std::vector<RotationCase> cases = {
        {"none set aside before", {}, "", {}},
        {"one set aside in a second still to come",
         {{future, line("20991231T235959Z-ffff", "", "z@x")}},
         "  ana.ini: Email \"\" -> \"z@x\"\n",
         {future, "users_admin_journal.20991231T235959Z-000002.jsonl",
          "users_admin_journal.20991231T235959Z-000003.jsonl"}},
    };
    // 16 MiB of blank lines, each well within a line's bound.
    std::string full;
    // 16 * 1024 lines of 1023 blanks and a line end, 1024 bytes each, make 16777216 bytes. Blank
    // lines fill the journal without adding records or warnings.
    for (int i = 0; i < 16 * 1024; ++i) {
        full += std::string(1023, ' ') + '\n';
    }
    for (const RotationCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFolder server;
        const fs::path work = server / "Users" / ".users-admin";
        fs::create_directories(work);
        WriteBytes(server / "Users" / "ana.ini", "[Generale]\r\nUsername=ana\r\nEmail=a@x\r\n");
        for (const auto& [name, lines] : c.before) {
            WriteBytes(work / name, lines);
        }
        // A full journal: a record, and blank lines that readers skip.
        WriteBytes(work / "users_admin_journal.jsonl", line("20261231T100000Z-aaaa", "", "a@x") + full + "\n");
        // This save finds the journal full, sets it aside with the a@x record and starts a new one
        // with its own.
        ASSERT_EQ(RunCliOn(kCli, server.path(), {"set", "ana.ini", "Email=b@x"}).exit, 0);
        // Appended, so the record of b@x stays in front and the next save has a full journal to
        // set aside again. The stream is a temporary, closed at the end of this statement, so the
        // bytes are in the file before the program starts.
        std::ofstream(work / "users_admin_journal.jsonl", std::ios::binary | std::ios::app) << full << "\n";
        ASSERT_EQ(RunCliOn(kCli, server.path(), {"set", "ana.ini", "Email=c@x"}).exit, 0);

        const CliRun run = RunCliOn(kCli, server.path(), {"history"});
        EXPECT_EQ(run.exit, 0);
        EXPECT_EQ(run.err, "");
        std::string shown;
        // Collects the indented user lines and drops the heads, whose ids and times come partly
        // from the run itself. `at` is the line end before such a line, so a piece from at + 1
        // whose length is the next line end minus `at` includes its own line end. Searching on
        // from at + 1 lets that line end begin the next match.
        for (std::size_t at = run.out.find("\n  "); at != std::string::npos; at = run.out.find("\n  ", at + 1)) {
            shown += run.out.substr(at + 1, run.out.find('\n', at + 1) - at);
        }
        // The three records made here lie in three files: the first two are set aside, the last is
        // current. Read in the wrong order, the Email values would not follow on from one another.
        EXPECT_EQ(shown, c.shown +
                             "  ana.ini: Email \"\" -> \"a@x\"\n"
                             "  ana.ini: Email \"a@x\" -> \"b@x\"\n"
                             "  ana.ini: Email \"b@x\" -> \"c@x\"\n");
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(work)) {
            const std::string name = item.path().filename().string();
            // Leaves just the journals set aside: not the current one, and not other files that
            // may lie in the work folder.
            if (name != "users_admin_journal.jsonl" && name.starts_with("users_admin_journal.")) {
                names.push_back(name);
            }
        }
        // A directory is listed in no set order. The date and the number have a fixed width, so
        // sorting the text also sorts by age.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names.size(), c.before.size() + 2);
        if (!c.names.empty()) {
            EXPECT_EQ(names, c.names);
        }
    }
}

}  // namespace
