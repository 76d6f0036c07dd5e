// users_admin_cli run as a real process on temporary server folders: its
// output, its exit codes, and the bytes of every user file afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "cli_run.h"
#include "held_lock.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::WriteBytes;

// The fallback path is the USERS_ADMIN_CLI macro, which the build must define as a string. The
// choice is made once, while the test program's globals are set up, so changing the environment
// variable inside a test no longer alters which program runs.
const std::string kCli = testing_support::CliUnderTest(USERS_ADMIN_CLI);

// Three slots in three states, which the cases below rely on: Char1 is in use, Char2 has a blank
// Nome but still Gold=9, and Char3 has no section. Lines end in CR LF, and the key is spelled HP
// where the program's own spelling is Hp.
constexpr const char* kAna =
    "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nEmail=ana@example.com\r\nGroup=2\r\nBan=0\r\n"
    "[Char1]\r\nNome=Anakin\r\nHP=50\r\nLevel=3\r\n[Char2]\r\nNome=\r\nGold=9\r\n";
// Lower-case names, LF line ends and the flag 01 instead of 1. The flag counts as banned because
// it is the number 1, yet `get` and `export` give back the text 01. Banning this user is therefore
// "unchanged" and leaves the 01 in the file.
constexpr const char* kBob = "[generale]\nusername=bob\nBAN=01\n";
// There is no Password, Group or Ban key here. A missing Ban reads as 0, so `ban` reports "0" ->
// "1" and has to add the line. Only Char3 exists, with maxhp in lower case, which shows whose
// spelling an output uses.
constexpr const char* kCarla = "[Generale]\nUsername=carla\nEmail=Carla@Mail.test\n[Char3]\nNome=Skywalker\nmaxhp=80\n";
// Its name does not end in .ini, so no command may list it, but Now() reads it like the others and
// would show if a command changed or removed it.
constexpr const char* kNotes = "not a user\n";

// The whole of standard error when there is no Users folder. Unlike a usage error it has no line
// pointing to --help after it, though both exit with 2.
constexpr const char* kNoUsersFolder =
    "The folder of Users Not Found please place the programme in the folder your Server\n";

using testing_support::CliRun;
using testing_support::RunCli;

using Files = std::map<std::string, std::string>;

// A command line and what it must give.
struct OutputCase {
    // What follows the program's name and --server, which Cli() puts in front. An empty list is
    // thus a run with a server folder but no command.
    std::vector<std::string> args;
    int exit;
    // Compared byte for byte by Expect(). An output holding NUL bytes, as `list -0` gives, must be
    // built with an explicit length, because a plain literal would end at its first NUL.
    std::string out;
    std::string err;
};

// A server folder with three users and a file that is none.
class CliTest : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture for each test, so tests start from the same four files and
    // cannot see one another's changes. Within one test nothing is put back: a loop that changes
    // files has to write Initial() again itself.
    void SetUp() override {
        fs::create_directories(server_ / "Users");
        for (const auto& [name, bytes] : Initial()) {
            WriteBytes(server_ / "Users" / name, bytes);
        }
    }

    // Returned by value, so a test can take it, replace the entries it expects to change and
    // compare the whole map with Now(). That comparison also catches a file that was added, lost
    // or changed by mistake.
    [[nodiscard]] static Files Initial() {
        return {{"ana.ini", kAna}, {"B.INI", kBob}, {"carla.ini", kCarla}, {"notes.txt", kNotes}};
    }

    // Takes a snapshot of Users: file name to bytes, and for a file one folder down "folder/name"
    // to an empty text. Comparing it with Initial() or an edited copy of it is how the tests prove
    // what a command did and did not touch.
    [[nodiscard]] Files Now() const {
        Files files;
        for (const auto& item : fs::directory_iterator(server_ / "Users")) {
            // A subfolder gives no entry of its own, so a work folder that is empty or holds just
            // the journal leaves the snapshot equal to Initial().
            if (item.is_directory()) {
                // The saves' own folder: whatever a save left there shows,
                // but the change journal, which is kept there.
                for (const auto& inner : fs::directory_iterator(item.path())) {
                    const std::string name = inner.path().filename().string();
                    // The prefix and the suffix may share the dot: users_admin_journal.jsonl
                    // passes both tests, and so would a name with a further part between them.
                    if (!(name.starts_with("users_admin_journal.") && name.ends_with(".jsonl"))) {
                        // The name alone is enough. Initial() has no such key, so one file left
                        // behind by a save makes the comparison fail, whatever it holds.
                        files[item.path().filename().string() + "/" + name] = "";
                    }
                }
                continue;
            }
            files[item.path().filename().string()] = ReadBytes(item.path());
        }
        return files;
    }

    // An empty `server` stands for the fixture's own folder. Each call is a new process, so one
    // call affects the next just through the files it leaves behind.
    [[nodiscard]] CliRun Cli(const std::vector<std::string>& args, const fs::path& server = {}) const {
        return testing_support::RunCliOn(kCli, server.empty() ? server_.path() : server, args);
    }

    // Through a shell, for what a pipe cannot show: `redirections` such as
    // "< in.txt" or "> /dev/full" apply to the program itself.
    [[nodiscard]] CliRun CliWith(const std::vector<std::string>& args, const std::string& redirections,
                                 const e2e::EnvironmentChanges& environment = {}) const {
        // With `sh -c`, the word after the script becomes $0 and the rest become "$@", so
        // arguments reach the program unsplit and need no quoting. `exec` puts the program in the
        // shell's place, so the exit status RunCli() sees is the program's. `redirections` is
        // pasted into the script and must be valid shell text.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirections, kCli};
        // A caller that passes environment changes gets no --server, so the folder has to come
        // from the environment. With both present, the option could hide a variable that is not
        // read.
        if (environment.empty()) {
            argv.insert(argv.end(), {"--server", server_.path().string()});
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCli(argv, environment);
    }

    // With `input` on standard input.
    [[nodiscard]] CliRun CliReading(const std::vector<std::string>& args, const std::string& input) const {
        // The file lies in input_, outside the server folder, so Now() does not see it. Each call
        // overwrites the one before, which is fine because the earlier process has ended by then.
        const fs::path file = input_ / "stdin.txt";
        WriteBytes(file, input);
        // The single quotes keep a path with blanks in one piece for the shell. The path itself
        // must hold no single quote.
        return CliWith(args, "< '" + file.string() + "'");
    }

    // Uses EXPECT, not ASSERT, so one bad row does not hide the rows after it, and the trace names
    // the command line that failed. It does not look at the files: the caller compares Now() with
    // what it expects.
    void Expect(const OutputCase& c) const {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const CliRun run = Cli(c.args);
        EXPECT_EQ(run.exit, c.exit);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }

    // The name matters as well as the bytes: `apply` without --format goes by the extension, and
    // "changes.JSON" is read as JSON. A name used twice in one test replaces the earlier file.
    [[nodiscard]] fs::path Changes(const std::string& name, const std::string& bytes) const {
        const fs::path file = input_ / name;
        WriteBytes(file, bytes);
        return file;
    }

    // The folder given to --server. The users lie in its Users subfolder, which is the part Now()
    // reads.
    TempFolder server_;
    // Change files, input and logs are kept apart from the server folder, so that writing them
    // cannot make a comparison of user files fail.
    TempFolder input_;
};

// An empty slot as `show` writes it.
std::string EmptySlot(int number) {
    // The 26 keys in the order `show` prints them, in the program's own spelling (Hp, MaxHp),
    // which is what appears where the file has no such key. A slot whose section is missing is
    // printed in full like this, not left out.
    return "[Char" + std::to_string(number) +
           "]\nNome=\nDir=\nMap=\nMvSpeed=\nX=\nY=\nClassID=\nHp=\nSp=\nMaxHp=\nMaxSp=\nAgi=\nPdef=\nMdef=\nStr=\n"
           "Int=\nDex=\nLevel=\nExp=\nChara=\nGold=\nWeapon=\nArmor1=\nArmor2=\nArmor3=\nArmor4=\n";
}

// Commands that only read, with their exact output. The users come in an order that ignores case,
// so B.INI stands between ana.ini and carla.ini, and a name given as b.ini is answered with the
// file's own B.INI.
TEST_F(CliTest, CommandsPrintWhatTheFilesHold) {
    // The lengths given with NUL-ended names count the NULs too: "ana.ini" is 8, "B.INI" 6 and
    // "carla.ini" 10, together 24. `find` ignores case and lists the places that match, with
    // "entry" for the file name: "b" is in B.INI and in bob, so that line has both.
    const std::vector<OutputCase> cases = {
        {{"list"}, 0, "ana.ini\nB.INI\ncarla.ini\n", ""},
        {{"list", "--json"}, 0, "[\n\"ana.ini\",\n\"B.INI\",\n\"carla.ini\"\n]\n", ""},
        {{"show", "b.ini"},
         0,
         "User: B.INI\nBanned: yes\n[Generale]\nusername=bob\nPassword=********\nEmail=\nGroup=\nBAN=01\n" +
             EmptySlot(1) + EmptySlot(2) + EmptySlot(3),
         ""},
        {{"find", "ANA"},
         0,
         "ana.ini: entry, Username \"ana\", Email \"ana@example.com\", Char1.Nome \"Anakin\"\n",
         ""},
        {{"find", "mail.TEST"}, 0, "carla.ini: Email \"Carla@Mail.test\"\n", ""},
        {{"find", "walk", "--json"},
         0,
         "[\n{\"user\":\"carla.ini\",\"matches\":[{\"field\":\"Char3.Nome\",\"value\":\"Skywalker\"}]}\n]\n",
         ""},
        {{"find", "b"}, 0, "B.INI: entry, Username \"bob\"\n", ""},
        // Nothing found is exit 1, as grep has it.
        {{"find", "nobody"}, 1, "", ""},
        {{"find", "nobody", "--json"}, 1, "[]\n", ""},
        // No mask stands where a value would: the password column is left out.
        {{"export", "--format", "csv"},
         0,
         "user,Username,Email,Group,Ban\r\n"
         "ana.ini,ana,ana@example.com,2,0\r\n"
         "B.INI,bob,,,01\r\n"
         "carla.ini,carla,Carla@Mail.test,,\r\n",
         ""},
        {{"export", "--format", "csv", "--lf"},
         0,
         "user,Username,Email,Group,Ban\nana.ini,ana,ana@example.com,2,0\nB.INI,bob,,,01\ncarla.ini,carla,Carla@Mail.test,,\n",
         ""},
        {{"list", "-0"}, 0, std::string("ana.ini\0B.INI\0carla.ini\0", 24), ""},
        {{"get", "ana.ini", "char1.hp"}, 0, "50\n", ""},
        {{"get", "b.ini", "Ban"}, 0, "01\n", ""},
        {{"get", "ana.ini", "Password", "--show-password"}, 0, "secret\n", ""},
        {{"get", "ana.ini", "Password"}, 1, "", "The password is not printed without --show-password\n"},
        {{"export", "--show-password"},
         0,
         "[\n"
         "{\"user\":\"ana.ini\",\"banned\":false,\"account\":{\"Username\":\"ana\",\"Password\":\"secret\","
         "\"Email\":\"ana@example.com\",\"Group\":\"2\",\"Ban\":\"0\"}},\n"
         "{\"user\":\"B.INI\",\"banned\":true,\"account\":{\"Username\":\"bob\",\"Password\":\"\",\"Email\":\"\","
         "\"Group\":\"\",\"Ban\":\"01\"}},\n"
         "{\"user\":\"carla.ini\",\"banned\":false,\"account\":{\"Username\":\"carla\",\"Password\":\"\","
         "\"Email\":\"Carla@Mail.test\",\"Group\":\"\",\"Ban\":\"\"}}\n"
         "]\n",
         ""},
    };
    for (const OutputCase& c : cases) {
        Expect(c);
    }
    // One comparison after the whole table is enough here, since none of these commands may write.
    // If it fails, the rows have to be run singly to learn which one wrote.
    EXPECT_EQ(Now(), Initial());
}

TEST_F(CliTest, ShowGivesTheKeysAndHidesThePassword) {
    // HP keeps the spelling of ana.ini while keys the file lacks, such as MaxHp, take the
    // program's. Keys come in the fixed order, so Level stands well after HP although the file has
    // them next to each other.
    const std::string slot1 =
        "[Char1]\nNome=Anakin\nDir=\nMap=\nMvSpeed=\nX=\nY=\nClassID=\nHP=50\nSp=\nMaxHp=\nMaxSp=\nAgi=\nPdef=\n"
        "Mdef=\nStr=\nInt=\nDex=\nLevel=3\nExp=\nChara=\nGold=\nWeapon=\nArmor1=\nArmor2=\nArmor3=\nArmor4=\n";
    // Char2 has Gold but a blank name. `show` prints the value all the same; it is `clear` and the
    // "inUse" flag that go by the name.
    const std::string slot2 =
        "[Char2]\nNome=\nDir=\nMap=\nMvSpeed=\nX=\nY=\nClassID=\nHp=\nSp=\nMaxHp=\nMaxSp=\nAgi=\nPdef=\n"
        "Mdef=\nStr=\nInt=\nDex=\nLevel=\nExp=\nChara=\nGold=9\nWeapon=\nArmor1=\nArmor2=\nArmor3=\nArmor4=\n";
    // The mask is eight stars whatever the password: "secret" has six letters, and B.INI, which
    // has no password key, shows the same eight. Neither the length nor the absence of a password
    // can be read from it.
    const std::string account = "Username=ana\nPassword=********\nEmail=ana@example.com\nGroup=2\nBan=0\n";
    CliRun run = Cli({"show", "ana.ini"});
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.out, "User: ana.ini\nBanned: no\n[Generale]\n" + account + slot1 + slot2 + EmptySlot(3));
    EXPECT_EQ(run.out.find("secret"), std::string::npos);

    // carla.ini has no Password key. With --show-password the JSON then holds an empty text, which
    // is different from leaving the key out, as the run without the option does further down.
    run = Cli({"show", "carla.ini", "--json", "--show-password"});
    EXPECT_EQ(run.exit, 0);
    // Just the start of the JSON is compared in full. Slot 3 and the one key of interest are then
    // searched for, so the many empty values between them need not be written out here.
    const std::string head =
        "{\n  \"user\": \"carla.ini\",\n  \"banned\": false,\n  \"account\": {\n    \"Username\": \"carla\",\n"
        "    \"Password\": \"\",\n    \"Email\": \"Carla@Mail.test\",\n    \"Group\": \"\",\n    \"Ban\": \"\"\n  },\n"
        "  \"slots\": [\n    {\n      \"slot\": 1,\n      \"inUse\": false,\n";
    EXPECT_EQ(run.out.substr(0, head.size()), head);
    EXPECT_NE(run.out.find("      \"slot\": 3,\n      \"inUse\": true,\n      \"values\": {\n"
                           "        \"Nome\": \"Skywalker\",\n"),
              std::string::npos);
    // One spelling for every file, whatever the file's own.
    EXPECT_NE(run.out.find("        \"MaxHP\": \"80\",\n"), std::string::npos);

    run = Cli({"show", "ana.ini", "--json"});
    // JSON leaves the password key out instead of writing the mask. A program reading the JSON
    // could otherwise take the eight stars for the password itself.
    EXPECT_EQ(run.out.find("\"Password\""), std::string::npos);
    EXPECT_EQ(run.out.find("secret"), std::string::npos);
}

TEST_F(CliTest, HelpAndUsageErrors) {
    // Of these rows the loop uses the arguments and the exit code. Standard error is checked for
    // its last line, because its first line differs from case to case, and standard output has to
    // be empty for all of them.
    const std::vector<OutputCase> cases = {
        {{}, 2, "", ""},
        {{"frobnicate"}, 2, "", ""},
        {{"set", "ana.ini", "Bogus=1"}, 2, "", ""},
        {{"set", "ana.ini", "Char4.Nome=x"}, 2, "", ""},
        {{"set", "ana.ini", "Email"}, 2, "", ""},
        {{"set", "ana.ini"}, 2, "", ""},
        {{"clear", "ana.ini", "4"}, 2, "", ""},
        {{"export", "--format", "xml"}, 2, "", ""},
        {{"find", ""}, 2, "", ""},
        {{"apply", "/nonexistent/changes.csv"}, 2, "", ""},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const CliRun run = Cli(c.args);
        EXPECT_EQ(run.exit, c.exit);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Run with --help for more information."), std::string::npos) << run.err;
    }
    // The full text is checked for two errors. Both name the command and the word at fault and say
    // what would be accepted, so a change to the list of fields or to the number of keys has to be
    // made here too.
    EXPECT_EQ(Cli({"set", "ana.ini", "Bogus=1"}).err,
              "users_admin_cli: set: \"Bogus\" is no field: use Username, Password, Email, Group, Ban or CharN.KEY (N 1 to 3, KEY one "
              "of the 26 character keys)\nRun with --help for more information.\n");
    // The value is refused before any file is opened for writing, with exit 2. Whole numbers other
    // than 0 and 1 are allowed, and so is a spelling like 01, which counts as 1.
    EXPECT_EQ(Cli({"set", "ana.ini", "Ban=yes"}).err,
              "users_admin_cli: set: Ban takes 0 or 1 (or another whole number, banned when it is 1), not \"yes\"\n"
              "Run with --help for more information.\n");
    // Help goes ahead of the check for missing arguments: `set --help` names no user and still
    // exits with 0. The text is on standard output, where a usage error has nothing.
    for (const std::vector<std::string>& help :
         std::vector<std::vector<std::string>>{{"--help"}, {"set", "--help"}, {"apply", "-h"}, {"clear", "--help"}}) {
        const CliRun run = Cli(help);
        EXPECT_EQ(run.exit, 0);
        EXPECT_NE(run.out.find("Usage: users_admin_cli"), std::string::npos) << run.out;
    }
    // A word that begins with "/" is a value, also where options may begin
    // with one by the system's custom (Windows).
    const CliRun slash = Cli({"find", "/example.com"});
    EXPECT_EQ(slash.exit, 1);  // found nothing: no usage error
    EXPECT_EQ(slash.err, "");
    EXPECT_EQ(Cli({"find", "/org"}).err, "");
    EXPECT_EQ(Now(), Initial());
}

// Each row either fails or finds nothing to do, and the files must be the same after both. Exit 1
// means that some part was refused, while a value that is already there is reported as "unchanged"
// with exit 0.
TEST_F(CliTest, RefusalsLeaveEveryFileAsItWas) {
    // A user is saved whole or not at all: Char1.Level=4 is a good value, but the line break in
    // Nome beside it keeps both out of the file. The password literal is split in two because a
    // hex escape takes as many hex digits as follow, and the c of "cret" is one.
    const std::vector<OutputCase> cases = {
        {{"show", "zed.ini"}, 1, "", "The user \"zed.ini\" was not found in the Users folder\n"},
        {{"set", "zed.ini", "Email=x"}, 1, "", "The user \"zed.ini\" was not found in the Users folder\n"},
        {{"set", "ana.ini", "Email=a\nb"},
         1,
         "",
         "The changes could not be saved in ana.ini: the value of \"Email\" holds a line break\n"},
        {{"set", "ana.ini", "Char1.Level=4", "Char1.Nome=A\rB"},
         1,
         "",
         "The changes could not be saved in ana.ini: the value of \"Nome\" holds a line break\n"},
        {{"set", "ana.ini", "Username=ana2", "Email=\xCE\xA9@example.com"},
         1,
         "",
         "The changes could not be saved in ana.ini: the value of \"Email\" holds the character \"\xCE\xA9\" (U+03A9), "
         "which the user file cannot store\n"},
        // A password's refusal shows nothing of it.
        {{"set", "ana.ini", "Password=s\xCE\xA9" "cret"},
         1,
         "",
         "The changes could not be saved in ana.ini: the value of \"Password\" holds a character that the user file "
         "cannot store\n"},
        {{"clear", "ana.ini", "1", "--name", "Luke"},
         1,
         "",
         "ana.ini: The Character Luke was not Deleted: the slot now holds the character Anakin\n"},
        {{"clear", "ana.ini", "2"}, 1, "", "ana.ini: Char2 holds no character: nothing was cleared\n"},
        {{"clear", "ana.ini", "3", "--name", "Anakin"},
         1,
         "",
         "ana.ini: Char3 holds no character: nothing was cleared\n"},
        {{"ban", "B.INI", "zed.ini"},
         1,
         "B.INI: unchanged\n",
         "The user \"zed.ini\" was not found in the Users folder\n"},
        {{"unban", "ana.ini"}, 0, "ana.ini: unchanged\n", ""},
        {{"set", "carla.ini", "Char3.MaxHP=80", "email=Carla@Mail.test"}, 0, "carla.ini: unchanged\n", ""},
    };
    for (const OutputCase& c : cases) {
        Expect(c);
        // Compared after each row and not once at the end, so a failure names the command that
        // changed a file.
        EXPECT_EQ(Now(), Initial()) << ::testing::PrintToString(c.args);
    }
}

TEST_F(CliTest, WithoutAUsersFolderEveryCommandRefusesToStart) {
    const TempFolder empty;
    // A plain file called Users must count as no folder at all. A check for mere existence would
    // let the program start and fail later with another message.
    WriteBytes(empty / "Users", "a file, not a folder");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list"}, {"show", "ana.ini"}, {"set", "ana.ini", "Email=x"}, {"export"}, {"find", "a"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const CliRun run = Cli(args, empty.path());
        // Reading and writing commands give the same exit code and message, because the folder is
        // checked before the command itself runs. `find` with no match would give 1, so 2 tells
        // the two apart.
        EXPECT_EQ(run.exit, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, kNoUsersFolder);
    }
    // The program must not clear the way by replacing the file with a folder of that name.
    EXPECT_EQ(ReadBytes(empty / "Users"), "a file, not a folder");
}

// A command that succeeds: exit 0 and an empty standard error are taken for granted by the loop,
// so they have no field here.
struct ChangeCase {
    std::vector<std::string> args;
    // One line per field that changes, in the program's order of fields and with the file's own
    // name, whatever case the command line used.
    std::string out;
    std::string file;   // the user file the command changes
    std::string after;  // its bytes afterwards
};

// Compares whole files, so that it also proves what is kept: line ends, the order of lines, and
// the spelling of sections and keys already there. The rows are independent, as the loop restores
// the files before each one.
TEST_F(CliTest, ChangesAreWrittenAsTheWindowsWriteThem) {
    // The report follows the order of fields, not of arguments: Char2.Gold comes before Char3.Nome
    // and MaxHP although it was given last. A new key goes to the end of its section, a missing
    // section to the end of the file. A value with blanks at its ends or quotes around it is
    // stored inside one more pair of quotes, so "x" becomes ""x"".
    const std::vector<ChangeCase> cases = {
        {{"set", "ANA.INI", "email=new@example.com", "char1.hp=60", "Password=s3"},
         "ana.ini: Password changed (not shown)\nana.ini: Email \"ana@example.com\" -> \"new@example.com\"\n"
         "ana.ini: Char1.HP \"50\" -> \"60\"\n",
         "ana.ini",
         "[Generale]\r\nUsername=ana\r\nPassword=s3\r\nEmail=new@example.com\r\nGroup=2\r\nBan=0\r\n"
         "[Char1]\r\nNome=Anakin\r\nHP=60\r\nLevel=3\r\n[Char2]\r\nNome=\r\nGold=9\r\n"},
        {{"set", "ana.ini", "Char3.MaxHP=90", "Char3.Nome=Leia", "Char2.Gold=10"},
         "ana.ini: Char2.Gold \"9\" -> \"10\"\nana.ini: Char3.Nome \"\" -> \"Leia\"\n"
         "ana.ini: Char3.MaxHP \"\" -> \"90\"\n",
         "ana.ini",
         "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nEmail=ana@example.com\r\nGroup=2\r\nBan=0\r\n"
         "[Char1]\r\nNome=Anakin\r\nHP=50\r\nLevel=3\r\n[Char2]\r\nNome=\r\nGold=10\r\n"
         "[Char3]\r\nNome=Leia\r\nMaxHp=90\r\n"},
        {{"set", "carla.ini", "Username= carla ", "Group=\"x\"", "Email=Carla@Mail.test"},
         "carla.ini: Username \"carla\" -> \" carla \"\ncarla.ini: Group \"\" -> \"\\\"x\\\"\"\n",
         "carla.ini",
         "[Generale]\nUsername=\" carla "
         "\"\nEmail=Carla@Mail.test\nGroup=\"\"x\"\"\n[Char3]\nNome=Skywalker\nmaxhp=80\n"},
        {{"unban", "b.ini"}, "B.INI: Ban \"1\" -> \"0\"\n", "B.INI", "[generale]\nusername=bob\nBAN=0\n"},
        {{"ban", "ana.ini", "carla.ini"},
         "ana.ini: Ban \"0\" -> \"1\"\ncarla.ini: Ban \"0\" -> \"1\"\n",
         "carla.ini",
         "[Generale]\nUsername=carla\nEmail=Carla@Mail.test\nBan=1\n[Char3]\nNome=Skywalker\nmaxhp=80\n"},
        {{"clear", "carla.ini", "3", "--name", "Skywalker"},
         "carla.ini: The Character Skywalker It was Deleted With Success\n",
         "carla.ini",
         "[Generale]\nUsername=carla\nEmail=Carla@Mail.test\n[Char3]\nNome=\nmaxhp=0\nLevel=0\nGold=0\nChara=0\n"
         "Dir=0\nMap=0\nMvSpeed=0\nX=0\nY=0\nClassID=0\nHp=0\nSp=0\nMaxSp=0\nAgi=0\nPdef=0\nMdef=0\nStr=0\nInt=0\n"
         "Dex=0\nExp=0\nWeapon=0\nArmor1=0\nArmor2=0\nArmor3=0\nArmor4=0\n"},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Several rows change the same file, so the four files are written afresh before each
        // command. The expected bytes can then be stated from Initial() alone.
        for (const auto& [name, bytes] : Initial()) {
            WriteBytes(server_ / "Users" / name, bytes);
        }
        const CliRun run = Cli(c.args);
        EXPECT_EQ(run.exit, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
        Files expected = Initial();
        expected[c.file] = c.after;
        // `ban` is the one row that changes two users, while ChangeCase has room for one file. The
        // second file's bytes are put in here, and without them the comparison below would fail on
        // ana.ini.
        if (c.args.front() == "ban") {
            expected["ana.ini"] =
                "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nEmail=ana@example.com\r\nGroup=2\r\nBan=1\r\n"
                "[Char1]\r\nNome=Anakin\r\nHP=50\r\nLevel=3\r\n[Char2]\r\nNome=\r\nGold=9\r\n";
        }
        EXPECT_EQ(Now(), expected);
    }
}

TEST_F(CliTest, NamesAlikeButForCaseAreAmbiguousUnlessOneIsExact) {
    if (testing_support::TestingWindowsBuild()) {
        // The rest of the test needs two files whose names differ in nothing but case, which such
        // a file system cannot hold side by side.
        GTEST_SKIP() << "Windows file names ignore case: ANA.ini and ana.ini are one file there";
    }
    WriteBytes(server_ / "Users" / "ANA.ini", "[Generale]\nUsername=ANA\n");
    // "Ana.ini" matches two files when case is ignored and neither of them exactly, so the program
    // refuses to choose and names both.
    CliRun run = Cli({"show", "Ana.ini"});
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(run.err, "The user \"Ana.ini\" is ambiguous: it matches ANA.ini, ana.ini\n");
    // The exact name wins over the one that matches by ignoring case, and the other file must not
    // be touched, which the two reads below check.
    run = Cli({"set", "ANA.ini", "Email=upper@example.com"});
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.out, "ANA.ini: Email \"\" -> \"upper@example.com\"\n");
    EXPECT_EQ(ReadBytes(server_ / "Users" / "ANA.ini"), "[Generale]\nUsername=ANA\nEmail=upper@example.com\n");
    EXPECT_EQ(ReadBytes(server_ / "Users" / "ana.ini"), kAna);
    // apply finds its rows' users the same way.
    run = Cli({"apply", Changes("alike.csv", "Ana.ini,Group,1\nANA.ini,Group,2\ncarla.INI,Group,3\n").string()});
    // One refused row makes the exit code 1, though the other two rows are carried out. carla.INI
    // has a single match when case is ignored, so it is no doubt as to which user is meant.
    // Without a header, the first line of the file is row 1.
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(run.err, "row 1 (Ana.ini): The user \"Ana.ini\" is ambiguous: it matches ANA.ini, ana.ini\n");
    EXPECT_EQ(run.out, "ANA.ini: Group \"\" -> \"2\"\ncarla.ini: Group \"\" -> \"3\"\n"
                       "Summary: 2 users changed, 0 unchanged, 0 failed; 1 row refused\n");
}

// A command that names its user finds it without the list, and finds no
// more than the list would show.
TEST_F(CliTest, AUserNamedIsOnlyOneTheListShows) {
    // Wine shows a Unix link as the file it leads to: the link is the POSIX
    // build's case.
    const bool posix = !testing_support::TestingWindowsBuild();
    if (posix) {
        fs::create_symlink(server_ / "Users" / "ana.ini", server_ / "Users" / "link.ini");
    }
    // A folder whose name ends like a user file's. The name alone would pass, so the program has
    // to look at what kind of entry it is.
    fs::create_directory(server_ / "Users" / "folder.ini");
    WriteBytes(server_ / "Users" / ".hidden.ini", "[Generale]\nUsername=hidden\n");
    // Each name fails for its own reason: a folder, a leading dot, another extension, a path, and
    // no name. "../Users/ana.ini" does lead to an existing user file and is refused nevertheless,
    // so a name cannot be used to walk to another folder.
    std::vector<std::string> names = {"folder.ini", ".hidden.ini", "notes.txt", "../Users/ana.ini", "Users/ana.ini", ""};
    if (posix) {
        names.push_back("link.ini");
    }
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const CliRun run = Cli({"get", name, "Username"});
        EXPECT_EQ(run.exit, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "The user \"" + name + "\" was not found in the Users folder\n");
    }
    // A plain name in another case is still found. Without this check, a program that refused all
    // names would pass the loop above.
    EXPECT_EQ(Cli({"get", "CARLA.ini", "Username"}).out, "carla\n");
    EXPECT_EQ(Cli({"list"}).out, "ana.ini\nB.INI\ncarla.ini\n");
}

TEST_F(CliTest, AnUnreadableUserIsAFailureAndTheOthersAreStillDone) {
    // Larger than any user file may be: refused before it is read.
    const fs::path huge = server_ / "Users" / "huge.ini";
    WriteBytes(huge, "");
    // Sets the size to 257 * 1,048,576 = 269,484,416 bytes without writing them. Many file systems
    // store such a file with hardly any blocks, so the test costs little disk space.
    fs::resize_file(huge, (257u << 20));
    // The two bulk commands that read share this line. `set` reports the same reason behind its
    // own opening words, so its row spells the message out.
    const std::string failure =
        "The user file huge.ini could not be read: the file is too large to be a user file (257 MB)\n";
    // The users that can be read are printed as usual on standard output, and the exit code 1
    // together with standard error tells that one is missing. A script that looked at the output
    // alone would not notice.
    const std::vector<OutputCase> cases = {
        {{"find", "a"},
         1,
         "ana.ini: entry, Username \"ana\", Email \"ana@example.com\", Char1.Nome \"Anakin\"\n"
         "carla.ini: entry, Username \"carla\", Email \"Carla@Mail.test\", Char3.Nome \"Skywalker\"\n",
         failure},
        {{"export", "--format", "csv"},
         1,
         "user,Username,Email,Group,Ban\r\nana.ini,ana,ana@example.com,2,0\r\n"
         "B.INI,bob,,,01\r\ncarla.ini,carla,Carla@Mail.test,,\r\n",
         failure},
        {{"set", "huge.ini", "Email=x"},
         1,
         "",
         "The changes could not be saved in huge.ini: the file is too large to be a user file (257 MB)\n"},
    };
    for (const OutputCase& c : cases) {
        Expect(c);
    }
    // The refused `set` must not have cut the file short or written a new one in its place.
    EXPECT_EQ(fs::file_size(huge), (257u << 20));
}

TEST_F(CliTest, ExportWithCharactersQuotesWhatCsvMust) {
    // A value for each rule of CSV: a comma, quotes, and blanks at both ends. The single quotes
    // around the email belong to the file's notation and not to the value, so the export has them
    // no more but keeps the blanks.
    WriteBytes(server_ / "Users" / "carla.ini",
               "[Generale]\nUsername=a, \"b\"\nEmail=' padded '\n[Char1]\nNome=Han\nGold=7\n");
    const CliRun run = Cli({"export", "--format", "csv", "--characters"});
    EXPECT_EQ(run.exit, 0);
    // The header is cut off at the first CR LF. Its beginning, its end and its number of commas
    // are checked instead of its full text of 83 columns.
    const std::size_t headerEnd = run.out.find("\r\n");
    const std::string header = run.out.substr(0, headerEnd);
    const std::string start =
        "user,Username,Email,Group,Ban,Char1.Nome,Char1.Dir,Char1.Map,Char1.MvSpeed,Char1.X,";
    EXPECT_EQ(header.substr(0, start.size()), start);
    const std::string end = ",Char3.Armor3,Char3.Armor4";
    EXPECT_EQ(header.substr(header.size() - end.size()), end);
    // The five account columns have 4 commas between them. Each of the 3 * 26 = 78 character
    // columns adds one more in front of itself.
    EXPECT_EQ(std::count(header.begin(), header.end(), ','), 4 + 78);
    const std::string carla = run.out.substr(run.out.find("carla.ini"));
    // Han, 19 empty values from Dir to Chara, then Gold.
    const std::string row = "carla.ini,\"a, \"\"b\"\"\",\" padded \",,,Han" + std::string(20, ',') + "7,";
    EXPECT_EQ(carla.substr(0, row.size()), row);
    if (!testing_support::TestingWindowsBuild()) {
        // A name holding a lone CR, as a POSIX name may, is quoted.
        const testing_support::TempFolder odd;
        // The odd name gets a server folder of its own, so the output is just a header and one row
        // and can be compared whole.
        fs::create_directories(odd / "Users");
        WriteBytes(odd / "Users" / "c\rr.ini", "[Generale]\r\nUsername=c\r\n");
        const CliRun csv = Cli({"export", "--format", "csv"}, odd.path());
        EXPECT_EQ(csv.out, "user,Username,Email,Group,Ban\r\n\"c\rr.ini\",c,,,\r\n");
    }
}

// What JSON must escape is escaped, in an export and in a show alike, and
// nothing else is: each value holds one thing alone (a backslash, a control
// byte, a quote, DEL, a letter beyond ASCII in the system's code page, 1252
// here), and one holds several.
TEST_F(CliTest, JsonEscapesWhatItMustAndNothingElse) {
    const testing_support::TempFolder folder;
    fs::create_directories(folder / "Users");
    // The file has no UTF-8 mark, so its bytes are read in the code page: E9 is é, which the JSON
    // carries as the UTF-8 bytes C3 A9. The slash, the braces and DEL are there to show that
    // characters without need of escaping are left alone.
    WriteBytes(folder / "Users" / "zed.ini",
               "[Generale]\r\nUsername=a\\c/d\r\nEmail=x\x1Fz\r\nGroup=Jos\xE9\r\nBan=1\r\n"
               "[Char2]\r\nNome={\"n\"}\r\nExp=a\tb\x01\"c\x7F\r\nChara=d\x7F\r\nGold=\x08\x0C\r\n");
    // Shared by both exports below. The file has no password and none was asked for, so the key is
    // absent and Email follows Username directly.
    const std::string account =
        "\"account\":{\"Username\":\"a\\\\c/d\",\"Email\":\"x\\u001fz\",\"Group\":\"Jos\xC3\xA9\",\"Ban\":\"1\"}";
    CliRun run = Cli({"export"}, folder.path());
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, "[\n{\"user\":\"zed.ini\",\"banned\":true," + account + "}\n]\n");

    run = Cli({"export", "--characters"}, folder.path());
    EXPECT_EQ(run.exit, 0) << run.err;
    // The account part has to be the same with and without --characters. The slots follow as one
    // more member of the same object, on the same line.
    const std::string head = "[\n{\"user\":\"zed.ini\",\"banned\":true," + account + ",\"slots\":[{\"slot\":1,\"inUse\":false,";
    EXPECT_EQ(run.out.substr(0, head.size()), head);
    EXPECT_NE(run.out.find("}},{\"slot\":2,\"inUse\":true,\"values\":{\"Nome\":\"{\\\"n\\\"}\",\"Dir\":\"\","),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(",\"Exp\":\"a\\tb\\u0001\\\"c\x7F\",\"Chara\":\"d\x7F\",\"Gold\":\"\\b\\f\",\"Weapon\":\"\""),
              std::string::npos)
        << run.out;
    // Checks that the last slot, the list of slots, the user and the outer list are closed in this
    // order, with one line break at the end.
    const std::string tail = ",\"Armor4\":\"\"}}]}\n]\n";
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);

    run = Cli({"show", "zed.ini", "--json"}, folder.path());
    EXPECT_EQ(run.exit, 0) << run.err;
    // `show` lays its JSON out over several lines where `export` keeps a user on one, but the
    // values must be escaped in the same way.
    const std::string shown =
        "{\n  \"user\": \"zed.ini\",\n  \"banned\": true,\n  \"account\": {\n    \"Username\": \"a\\\\c/d\",\n"
        "    \"Email\": \"x\\u001fz\",\n    \"Group\": \"Jos\xC3\xA9\",\n    \"Ban\": \"1\"\n  },\n  \"slots\": [\n";
    EXPECT_EQ(run.out.substr(0, shown.size()), shown);

    if (!testing_support::TestingWindowsBuild()) {
        // A file name that is not UTF-8 is read in the code page, as the values are.
        WriteBytes(folder / "Users" / "y\xFF.ini", "[Generale]\r\nUsername=y\r\n");
        run = Cli({"export"}, folder.path());
        EXPECT_EQ(run.exit, 0) << run.err;
        // The first 24 bytes reach just past the name, to "ban. Byte FF is ÿ in this code page and
        // C3 BF in UTF-8. The new user sorts before zed.ini, so it is the first in the list.
        EXPECT_EQ(run.out.substr(0, 24), "[\n{\"user\":\"y\xC3\xBF.ini\",\"ban");
    }
}

// The bulk commands read on every core and write in the list's order: with
// thousands of users, more than are read ahead of the output, the output is
// the list's, user by user.
TEST_F(CliTest, BulkOutputIsInTheListsOrder) {
    // A separate folder, so that the expected output is built from these users alone, without the
    // fixture's three.
    const testing_support::TempFolder many;
    fs::create_directories(many / "Users");
    constexpr int kUsers = 9000;
    std::string csv = "user,Username,Email,Group,Ban\r\n";
    std::string found;
    for (int i = 0; i < kUsers; ++i) {
        char name[16];
        // Gives u0000 to u8999. With the leading zeros, the order by name is the order by number,
        // so the loop can build the expected texts while it writes the files.
        std::snprintf(name, sizeof name, "u%04d", i);
        // Upper and lower case by turns: the list's order ignores case.
        const std::string file = std::string(i % 2 == 0 ? "U" : "u") + (name + 1) + ".ini";
        WriteBytes(many / "Users" / file, "[Generale]\r\nUsername=" + std::string(name) + "\r\nEmail=" +
                                              std::to_string(i % 7) + "\r\nGroup=1\r\nBan=0\r\n");
        csv += file + "," + name + "," + std::to_string(i % 7) + ",1,0\r\n";
        // Every seventh user has the email 3, which makes 1,286 matches spread over the whole
        // list: 3, 10, 17 and so on. A block of results written out of turn would show.
        if (i % 7 == 3) {
            found += file + "\n";
        }
    }
    const CliRun exported = Cli({"export", "--format", "csv"}, many.path());
    EXPECT_EQ(exported.exit, 0);
    // Compared with == inside EXPECT_TRUE, so a failure prints the first 300 bytes and not two
    // texts of 9,000 lines each.
    EXPECT_TRUE(exported.out == csv) << exported.out.substr(0, 300);
    // A condition without a search text prints the bare file names, with no list of matching
    // fields after them.
    const CliRun search = Cli({"find", "--where", "Email=3"}, many.path());
    EXPECT_EQ(search.exit, 0);
    EXPECT_TRUE(search.out == found) << search.out.substr(0, 300);
}

// A file saved in the ANSI code page, as spreadsheet programs save CSV on
// Windows, is refused as not UTF-8, changing nothing; with --encoding ansi
// it is read in that code page (Windows-1252 here).
TEST_F(CliTest, ApplyOfAFileThatIsNotUtf8) {
    // The row for Group is sound and comes first; the byte E9 is in the third line. The refusal
    // must cover the whole file, so the Group is not changed either, as the comparison with
    // Initial() shows.
    const fs::path file = Changes("changes.csv", "user,field,value\r\nana.ini,Group,7\r\nana.ini,Email,caf\xE9@example.com\r\n");
    const CliRun refused = Cli({"apply", file.string()});
    EXPECT_EQ(refused.exit, 2);
    EXPECT_EQ(refused.err, "users_admin_cli: apply: the file is not UTF-8 (line 3)\nRun with --help for more information.\n");
    EXPECT_EQ(Now(), Initial());

    // The option says how the change file is to be read. With it the same file is accepted and
    // both rows are carried out.
    const CliRun read = Cli({"apply", "--encoding", "ansi", file.string()});
    EXPECT_EQ(read.exit, 0) << read.err;
    const std::string ana = ReadBytes(server_ / "Users" / "ana.ini");
    // The user file is in the code page too: the same byte comes back.
    EXPECT_NE(ana.find("Email=caf\xE9@example.com\r\n"), std::string::npos) << ana;
    EXPECT_NE(ana.find("Group=7\r\n"), std::string::npos) << ana;
}

// Run as an unprivileged account (the suite runs as root, which may write
// anything): where the file may be written but the journal, made by another
// account, may not, the dry run fails as the real run does, and nothing is
// written.
TEST_F(CliTest, ADryRunFailsWhereTheJournalCannotBeWritten) {
    if (testing_support::TestingWindowsBuild()) {
        GTEST_SKIP() << "accounts and modes are POSIX's here";
    }
    // Changing a file's owner and becoming another account both take the superuser's rights. The
    // shell's `command -v` gives 0 when setpriv is found, and standard output is thrown away to
    // keep its path out of the test's log.
    if (::geteuid() != 0 || std::system("command -v setpriv > /dev/null") != 0) {
        GTEST_SKIP() << "needs the superuser and setpriv, to run as the account nobody";
    }
    // Ownership and modes are changed below, so this test leaves the fixture's folder alone and
    // uses its own.
    const TempFolder server;
    const fs::path users = server / "Users";
    const fs::path work = users / ".users-admin";
    fs::create_directories(work);
    const std::string text = "[Generale]\r\nUsername=a\r\nGroup=1\r\n";
    // One finished line in the journal, about another user. It is compared after each run, so an
    // added record or an emptied file would both be seen.
    const std::string journal = "{\"id\":\"20261231T170842Z-c16ac1ee\",\"user\":\"b.ini\"}\n";
    WriteBytes(users / "a.ini", text);
    WriteBytes(work / "users_admin_journal.jsonl", journal);
    // The number that Linux systems commonly give to the account nobody. It appears again as text
    // in the setpriv options, and the two must agree.
    constexpr uid_t kNobody = 65534;
    // Others may enter and read the server folder but not create files in it, since it stays the
    // superuser's. Without this the other account might not reach Users at all, and the run would
    // fail for another reason than the journal.
    fs::permissions(server.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    // Users, the work folder and the user file go to nobody, so that saving the file would be
    // allowed. The journal is missing from this list on purpose: it has to be the one obstacle.
    for (const fs::path& path : {users, work, users / "a.ini"}) {
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    }
    // The superuser's journal, its owner's alone.
    fs::permissions(work / "users_admin_journal.jsonl", fs::perms::owner_read | fs::perms::owner_write);
    // Dry run and real run must give this same text. The message says that the change was not
    // made, and the file's bytes are checked below to bear that out.
    const std::string failure =
        "The changes could not be saved in a.ini: the change could not be written to the journal "
        "users_admin_journal.jsonl: Permission denied, so it was not made\n";
    for (const bool dry : {true, false}) {
        SCOPED_TRACE(dry ? "dry run" : "real run");
        // setpriv takes up the account, drops the extra groups and then runs the program in its
        // own place, so the exit code is the program's. It has to stand first in the command, so
        // RunCli() is called directly and --server is written out here.
        std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kCli,
                                         "--server", server.path().string(), "set"};
        if (dry) {
            argv.push_back("--dry-run");
        }
        argv.insert(argv.end(), {"a.ini", "Group=2"});
        const CliRun run = RunCli(argv);
        EXPECT_EQ(run.exit, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, failure);
        EXPECT_EQ(ReadBytes(users / "a.ini"), text);
        EXPECT_EQ(ReadBytes(work / "users_admin_journal.jsonl"), journal);
        // The program must not turn to a new journal in the server folder when the one in the work
        // folder cannot be written.
        EXPECT_FALSE(fs::exists(server / "users_admin_journal.jsonl"));
    }
}

// Promises the help makes: of repeated assignments the last wins; a CSV
// value with a blank at either end is quoted; the JSON of every user, not
// only the first, holds its own values.
TEST_F(CliTest, WhatTheHelpPromises) {
    // Group is given twice, with another field between, and 6 is the value that stays. The file is
    // compared whole, so a second Group line would be found.
    CliRun run = Cli({"set", "ana.ini", "Group=5", "Email=x@example.com", "Group=6"});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(ReadBytes(server_ / "Users" / "ana.ini"),
              "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nEmail=x@example.com\r\nGroup=6\r\nBan=0\r\n"
              "[Char1]\r\nNome=Anakin\r\nHP=50\r\nLevel=3\r\n[Char2]\r\nNome=\r\nGold=9\r\n");

    // Quoted in the file, the blanks are part of the values.
    WriteBytes(server_ / "Users" / "carla.ini",
               "[Generale]\nUsername=\"carla \"\nEmail=\"\ttab@x\"\n[Char2]\nNome=Rey\nGold=4\n");
    // The values begin or end with a blank or a tab, which some readers of CSV strip from unquoted
    // fields. The quotes keep them; the two commas after the email stand for an empty Group and
    // Ban.
    run = Cli({"export", "--format", "csv"});
    EXPECT_NE(run.out.find("\r\ncarla.ini,\"carla \",\"\ttab@x\",,\r\n"), std::string::npos) << run.out;

    // The checks look at the second and third user. Values carried over from the user before, such
    // as ana's slot 1 or her email, would show in B.INI, which has neither.
    run = Cli({"export", "--characters"});
    EXPECT_EQ(run.exit, 0) << run.err;
    // The users after the first, with their own slots' values.
    EXPECT_NE(run.out.find("{\"user\":\"B.INI\",\"banned\":true,\"account\":{\"Username\":\"bob\",\"Email\":\"\","
                           "\"Group\":\"\",\"Ban\":\"01\"},\"slots\":[{\"slot\":1,\"inUse\":false,\"values\":{\"Nome\":\"\""),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("{\"user\":\"carla.ini\",\"banned\":false,\"account\":{\"Username\":\"carla \",\"Email\":"
                           "\"\\ttab@x\",\"Group\":\"\",\"Ban\":\"\"},\"slots\":[{\"slot\":1,\"inUse\":false,"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("{\"slot\":2,\"inUse\":true,\"values\":{\"Nome\":\"Rey\",\"Dir\":\"\""), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\"Chara\":\"\",\"Gold\":\"4\",\"Weapon\""), std::string::npos) << run.out;
}

// A dry run says what the real run would: a file nobody may write fails.
TEST_F(CliTest, ADryRunFailsWhereTheWriteWould) {
    const fs::path bob = server_ / "Users" / "B.INI";
    // The superuser may write a file of mode 0444 all the same. Run that way, the refusal cannot
    // come from a failed write: the program has to look at the mode itself.
    fs::permissions(bob, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The user that fails comes first in the file, so the test also shows that the failure does
    // not keep the next user from being changed.
    const fs::path file = Changes("changes.csv", "user,field,value\r\nb.ini,Ban,0\r\nana.ini,Group,5\r\n");
    const std::string err = "The changes could not be saved in B.INI: the file is read-only\n";
    // The dry run has to come first. The real run sets ana's Group to 5, and a dry run after it
    // would find her unchanged.
    for (const bool dry : {true, false}) {
        SCOPED_TRACE(dry ? "dry run" : "real run");
        std::vector<std::string> args = {"apply", file.string()};
        if (dry) {
            args.push_back("--dry-run");
        }
        const CliRun run = Cli(args);
        EXPECT_EQ(run.exit, 1);
        EXPECT_EQ(run.err, err);
        // The failed user is counted in the summary and named on standard error, but has no line
        // of its own here. The counts are the same in both runs; the dry one says "would change"
        // and marks each line.
        EXPECT_EQ(run.out, dry ? "ana.ini: [dry run] Group \"2\" -> \"5\"\n"
                                 "Summary (dry run, nothing written): 1 user would change, 0 unchanged, 1 failed; "
                                 "0 rows refused\n"
                               : "ana.ini: Group \"2\" -> \"5\"\n"
                                 "Summary: 1 user changed, 0 unchanged, 1 failed; 0 rows refused\n");
    }
    EXPECT_EQ(ReadBytes(bob), kBob);
}

TEST_F(CliTest, ApplyMakesTheGoodRowsAndReportsTheBadOnes) {
    // Rows are numbered by record with the header as row 1, so Bogus is row 3 and the row with two
    // fields is row 7. The line break in row 8 is legal CSV inside quotes, so that row is read
    // well and fails later, when carla.ini is to be saved.
    const std::string csv =
        "user,field,value\r\n"
        "ana.ini,Email,csv@example.com\r\n"
        "ana.ini,Bogus,1\r\n"
        "zed.ini,Email,z@example.com\r\n"
        "b.ini,Ban,0\r\n"
        "\"ana.ini\",\"Char1.Gold\",\" 5, \"\"q\"\" \"\r\n"
        "carla.ini,Email\r\n"
        "carla.ini,Email,\"two\nlines\"\r\n"
        "carla.ini,Group,7\r\n"
        "ana.ini,Ban,\r\n";  // an empty ban flag is read as not banned: no change
    // Rows of one user are gathered: ana's email and her gold, rows 2 and 6, come together
    // although B.INI stands between them. carla.ini counts as one failed user and not as a refused
    // row, and her good Group=7 is lost with the bad email.
    const std::string out =
        "ana.ini: Email \"ana@example.com\" -> \"csv@example.com\"\nana.ini: Char1.Gold \"\" -> \" 5, \\\"q\\\" \"\n"
        "B.INI: Ban \"1\" -> \"0\"\n"
        "Summary: 2 users changed, 0 unchanged, 1 failed; 3 rows refused\n";
    // Refused rows come first, in the order of the file, and then the failed save. The dry run
    // must print the same text, since it makes the same checks.
    const std::string err =
        "row 3 (ana.ini): \"Bogus\" is no field: use Username, Password, Email, Group, Ban or CharN.KEY (N 1 to 3, "
        "KEY one of the 26 character keys)\n"
        "row 4 (zed.ini): The user \"zed.ini\" was not found in the Users folder\n"
        "row 7 (carla.ini): a row holds three fields (user, field, value), this one 2\n"
        "The changes could not be saved in carla.ini: the value of \"Email\" holds a line break\n";
    const fs::path file = Changes("changes.csv", csv);

    CliRun run = Cli({"apply", file.string(), "--dry-run"});
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(run.out,
              "ana.ini: [dry run] Email \"ana@example.com\" -> \"csv@example.com\"\n"
              "ana.ini: [dry run] Char1.Gold \"\" -> \" 5, \\\"q\\\" \"\n"
              "B.INI: [dry run] Ban \"1\" -> \"0\"\n"
              "Summary (dry run, nothing written): 2 users would change, 0 unchanged, 1 failed; 3 rows refused\n");
    EXPECT_EQ(run.err, err);
    // The dry run leaves no trace, so the real run below starts from the same files and can be
    // held to the same changes.
    EXPECT_EQ(Now(), Initial());

    run = Cli({"apply", file.string()});
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, err);
    Files expected = Initial();
    // Gold is new in Char1, so it is added at the end of that section and not of the file. Its
    // value has blanks at both ends, so it is stored in quotes, while the quotes inside stay
    // single: doubling them is CSV's rule and not the user file's.
    expected["ana.ini"] =
        "[Generale]\r\nUsername=ana\r\nPassword=secret\r\nEmail=csv@example.com\r\nGroup=2\r\nBan=0\r\n"
        "[Char1]\r\nNome=Anakin\r\nHP=50\r\nLevel=3\r\nGold=\" 5, \"q\" \"\r\n[Char2]\r\nNome=\r\nGold=9\r\n";
    expected["B.INI"] = "[generale]\nusername=bob\nBAN=0\n";
    EXPECT_EQ(Now(), expected);

    // Applying the file a second time finds the good values in place and reports both users as
    // unchanged. The bad rows are reported again in the same numbers.
    run = Cli({"apply", file.string()});
    EXPECT_EQ(
        run.out,
        "ana.ini: unchanged\nB.INI: unchanged\nSummary: 0 users changed, 2 unchanged, 1 failed; 3 rows refused\n");
    EXPECT_EQ(Now(), expected);
}

TEST_F(CliTest, ApplyReadsJsonRowsAndRefusesMalformedFiles) {
    // The extension in capitals still means JSON. A number is taken as its text, so 12 is stored
    // as 12. The third entry has no value and the last is a list, so both are refused. The
    // password equals the stored one, so ana.ini is unchanged.
    const fs::path json = Changes("changes.JSON",
                                  "[{\"user\":\"carla.ini\",\"field\":\"Char3.Level\",\"value\":12},"
                                  "{\"user\":\"carla.ini\",\"field\":\"Char3.Nome\",\"value\":\"Rey\"},"
                                  "{\"user\":\"carla.ini\",\"field\":\"Group\"},"
                                  "{\"user\":\"ana.ini\",\"field\":\"Password\",\"value\":\"secret\"},"
                                  "[1,2,3]]");
    CliRun run = Cli({"apply", json.string()});
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(run.out,
              "carla.ini: Char3.Nome \"Skywalker\" -> \"Rey\"\ncarla.ini: Char3.Level \"\" -> \"12\"\n"
              "ana.ini: unchanged\nSummary: 1 user changed, 1 unchanged, 0 failed; 2 rows refused\n");
    const std::string shape =
        "a change is an object with the texts \"user\" and \"field\" and a text or number \"value\"\n";
    // A refused entry is named by its user where it has one. The fifth entry is no object and so
    // has no user, which leaves the number alone.
    EXPECT_EQ(run.err, "row 3 (carla.ini): " + shape + "row 5: " + shape);
    Files expected = Initial();
    // Nome is changed in its place and Level added at the end of the section. The report lists
    // Nome first although the file of changes has it second.
    expected["carla.ini"] =
        "[Generale]\nUsername=carla\nEmail=Carla@Mail.test\n[Char3]\nNome=Rey\nmaxhp=80\nLevel=12\n";
    EXPECT_EQ(Now(), expected);

    // Files whose form is broken: a cut-off list, an object where a list belongs, a quote never
    // closed, and a quote in the middle of an unquoted field. Where a bad row costs that row
    // alone, these are refused as a whole with exit 2.
    const std::vector<std::pair<std::string, std::string>> malformed = {
        {"bad.json", "[{\"user\": \"ana.ini\","},
        {"object.json", "{\"user\":\"ana.ini\",\"field\":\"Email\",\"value\":\"x\"}"},
        {"bad.csv", "user,field,value\nana.ini,Email,\"unclosed\n"},
        {"stray.csv", "ana.ini,Email,a\"b\"\n"},
    };
    for (const auto& [name, bytes] : malformed) {
        SCOPED_TRACE(name);
        run = Cli({"apply", Changes(name, bytes).string()});
        EXPECT_EQ(run.exit, 2);
        EXPECT_EQ(run.out, "");
        // The first 24 bytes are the program and the command. The reason after them differs from
        // one case to the next and is left open here.
        EXPECT_EQ(run.err.substr(0, 24), "users_admin_cli: apply: ");
        EXPECT_EQ(Now(), expected);
    }
}

// Each change is on standard output as soon as it is made: while the run
// waits for the next user's file (its lock held here), the first user's
// line is there already, as a killed run's log would hold it.
TEST_F(CliTest, EachChangeIsWrittenOutAsItIsMade) {
    // The text form and the JSON form need separate expectations. In JSON the first entry must be
    // out without the comma after it, since at that moment it is not known whether another entry
    // will follow.
    const struct {
        std::vector<std::string> form;
        std::string first;  // the output once ana.ini is changed, carla.ini waiting on its lock
        std::string all;
    } forms[] = {
        {{}, "ana.ini: Ban \"0\" -> \"1\"\n", "ana.ini: Ban \"0\" -> \"1\"\ncarla.ini: Ban \"0\" -> \"1\"\n"},
        {{"--json"}, "[\n{\"user\":\"ana.ini\",\"field\":\"Ban\",\"before\":\"0\",\"after\":\"1\"}",
         "[\n{\"user\":\"ana.ini\",\"field\":\"Ban\",\"before\":\"0\",\"after\":\"1\"},\n"
         "{\"user\":\"carla.ini\",\"field\":\"Ban\",\"before\":\"0\",\"after\":\"1\"}\n]\n"},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(::testing::PrintToString(f.form));
        // The first round has banned both users. They are unbanned before the JSON round, or there
        // would be no change left to report.
        if (!f.form.empty()) {
            (void)Cli({"unban", "ana.ini", "carla.ini"});
        }
        // The test's own process holds the lock, so the program can finish ana.ini and then has to
        // wait at carla.ini. This stops the run at a known point without depending on timing.
        testing_support::HeldLock lock(server_ / "Users" / "carla.ini");
        ASSERT_TRUE(lock.Held());
        // The form has no or one argument, which gives log0.txt and log1.txt. The second round
        // therefore does not read the first one's log.
        const fs::path log = input_ / ("log" + std::to_string(f.form.size()) + ".txt");
        e2e::ChildProcess::Options options;
        options.log = log;
        std::vector<std::string> argv = {kCli, "--server", server_.path().string(), "ban", "ana.ini", "carla.ini"};
        argv.insert(argv.end(), f.form.begin(), f.form.end());
        // Started without waiting for its end, unlike the runs through RunCli(), because the log
        // has to be read while the program is still at work.
        e2e::ChildProcess run(argv, options);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Ends when the expected text is there, when the program has ended, or after 30 seconds.
        // The last two keep a failing test from hanging, and the checks that follow then tell what
        // went wrong.
        while (ReadBytes(log) != f.first && run.Running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(ReadBytes(log), f.first);
        EXPECT_TRUE(run.Running()) << "the line came only when the run ended";
        // Not before the checks above: once the lock is free the program goes on to carla.ini, and
        // the log would hold more than the first change.
        lock.Release();
        const std::optional<int> status = run.WaitForExit(std::chrono::seconds(30));
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(e2e::DescribeStatus(*status), "exited 0");
        EXPECT_EQ(ReadBytes(log), f.all);
    }
}

// The last change id that `history --json` lists.
std::string LastChangeId(const std::string& historyJson) {
    // Searches from the end, so it relies on the newest change being listed last and on the id
    // being an entry's first member, written without blanks.
    const std::size_t at = historyJson.rfind("{\"id\":\"");
    if (at == std::string::npos) {
        // An empty id says that there is no change. Callers that go on to use the id in `undo` can
        // check for it first.
        return {};
    }
    // The seven characters are {"id":" and the id runs from there to the next quote. For
    // {"id":"abc", the result is abc.
    const std::size_t start = at + 7;
    return historyJson.substr(start, historyJson.find('"', start) - start);
}

// Each writing command is journaled as one change, and its undo puts every
// file back as it was; an undo is a change too, which can be undone.
TEST_F(CliTest, EveryChangeIsJournaledAndItsUndoPutsTheFilesBack) {
    const fs::path changes = Changes("changes.csv", "user,field,value\nana.ini,Email,x@y\ncarla.ini,Char3.Level,9\n");
    // One command of each kind that writes: several fields of one user, several users, a file of
    // changes and a cleared slot. Each of them has to become a single change with one id, however
    // many files it touches.
    const std::vector<std::vector<std::string>> commands = {
        {"set", "ana.ini", "Password=new", "Char2.Nome=Leia"},
        {"ban", "b.ini", "carla.ini", "ana.ini"},
        {"apply", changes.string()},
        {"clear", "carla.ini", "3"},
    };
    // What every value reads as; a key the change added comes back empty,
    // which reads as the missing key did.
    const std::vector<std::string> everything = {"export", "--characters", "--show-password"};
    // The state is compared as an export and not as bytes, because an undone change may leave an
    // empty key that was not there before. Passwords are included, so that a password put back
    // wrongly would be seen.
    const std::string initial = Cli(everything).out;
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(::testing::PrintToString(command));
        // The user files are restored for each command, but the journal is not and keeps growing.
        // That is why the id is taken from the last entry and not from the first.
        for (const auto& [name, bytes] : Initial()) {
            WriteBytes(server_ / "Users" / name, bytes);
        }
        ASSERT_EQ(Cli(command).exit, 0);
        const std::string changed = Cli(everything).out;
        // A command that changed nothing would make the undo below look right without having done
        // anything.
        ASSERT_NE(changed, initial);
        const CliRun history = Cli({"history", "--json"});
        ASSERT_EQ(history.exit, 0) << history.err;
        // The first command sets the password to "new". The history may say that a password
        // changed but must not show the text, not even in JSON.
        EXPECT_EQ(history.out.find("\"new\""), std::string::npos) << "a password was printed";
        const std::string id = LastChangeId(history.out);
        ASSERT_FALSE(id.empty()) << history.out;
        const CliRun undo = Cli({"undo", id});
        EXPECT_EQ(undo.exit, 0) << undo.err;
        // Compares everything the files say about all users, so for `ban` and `apply` the undo has
        // to have restored each of the users involved.
        EXPECT_EQ(Cli(everything).out, initial);
        // The undo is the newest change, and taking it back redoes the command.
        const std::string undoId = LastChangeId(Cli({"history", "--json"}).out);
        // Were the ids equal, the undo would not have been journaled, and the next step would try
        // to undo the same change twice.
        ASSERT_NE(undoId, id);
        EXPECT_EQ(Cli({"undo", undoId}).exit, 0);
        EXPECT_EQ(Cli(everything).out, changed);
    }
    // A value the server changed since is not taken back.
    for (const auto& [name, bytes] : Initial()) {
        WriteBytes(server_ / "Users" / name, bytes);
    }
    // Two fields are changed in one command, so that the undo can later find one of them touched
    // and the other not.
    ASSERT_EQ(Cli({"set", "ana.ini", "Email=mine@x", "Group=5"}).exit, 0);
    const std::string id = LastChangeId(Cli({"history", "--json"}).out);
    std::string server = ReadBytes(server_ / "Users" / "ana.ini");
    // Plays the part of the server, writing past the program and its journal. The 6 is the length
    // of mine@x.
    server.replace(server.find("mine@x"), 6, "server@x");
    WriteBytes(server_ / "Users" / "ana.ini", server);
    const CliRun undo = Cli({"undo", id});
    // Exit 1 because part of the change could not be taken back. It is still carried out for the
    // rest, as the bytes below show.
    EXPECT_EQ(undo.exit, 1);
    EXPECT_NE(undo.err.find("Email was changed since"), std::string::npos) << undo.err;
    std::string expected = server;
    // Group goes back to 2, while the email keeps the server's text. An undo that gave up at the
    // first conflict would leave Group=5 here.
    expected.replace(expected.find("Group=5"), 7, "Group=2");
    EXPECT_EQ(ReadBytes(server_ / "Users" / "ana.ini"), expected);
}

// A bulk change saves several users at once; what it says comes in the
// rows' order, and every file ends as if they had been saved one by one.
TEST_F(CliTest, ABulkChangeSavesEveryUserAndTellsThemInOrder) {
    std::string rows = "user,field,value\n";
    std::string out;
    for (int i = 0; i < 400; ++i) {
        // p1000 to p1399: with the same number of digits throughout, the order by name and the
        // order of the rows agree.
        const std::string name = "p" + std::to_string(1000 + i) + ".ini";
        WriteBytes(server_ / "Users" / name, "[Generale]\r\nUsername=p\r\nGroup=1\r\n");
        // The new groups run from 2 to 401, so none equals the old value 1 and no user is
        // unchanged. Each user gets a different number, which would reveal values stored in the
        // wrong file.
        rows += name + ",Group," + std::to_string(i + 2) + "\n";
        out += name + ": Group \"1\" -> \"" + std::to_string(i + 2) + "\"\n";
    }
    const CliRun run = Cli({"apply", Changes("bulk.csv", rows).string()});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, out + "Summary: 400 users changed, 0 unchanged, 0 failed; 0 rows refused\n");
    // The output could be right while a file is not, so the files are read one by one, with the
    // unchanged Username line in them.
    for (int i = 0; i < 400; ++i) {
        EXPECT_EQ(ReadBytes(server_ / "Users" / ("p" + std::to_string(1000 + i) + ".ini")),
                  "[Generale]\r\nUsername=p\r\nGroup=" + std::to_string(i + 2) + "\r\n");
    }
    // The work folder holds the change journal, and nothing a save left.
    std::vector<std::string> left;
    for (const auto& item : fs::directory_iterator(server_ / "Users" / ".users-admin")) {
        left.push_back(item.path().filename().string());
    }
    // Checked by exact names and not through Now(), which leaves out several journal names: here
    // there must be just this one.
    EXPECT_EQ(left, std::vector<std::string>{"users_admin_journal.jsonl"}) << "a save left a file behind";
}

// Runs the command with standard error on a terminal `columns` wide, and
// standard output to `outFile`, or to the terminal too when it is empty.
// The terminal passes bytes as they are (no CR added before LF).
std::string TerminalErrorOf(const std::vector<std::string>& argv, const fs::path& outFile, int columns = 80) {
    int master = -1;
    int slave = -1;
    winsize size{};
    // The width is set when the terminal is made, before the program starts, so that the program
    // finds it when it first asks.
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        ADD_FAILURE() << "openpty failed";
        return {};
    }
    std::vector<char*> args;
    // execv wants pointers to characters that may be written, so the strings are copied and `args`
    // points into the copy. Both are ready before the fork, which leaves the child with nothing to
    // allocate, and the copy must not change after the pointers are taken.
    std::vector<std::string> copy = argv;
    for (std::string& arg : copy) {
        args.push_back(arg.data());
    }
    // execv finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    termios mode{};
    ::tcgetattr(slave, &mode);
    // Switching off output processing stops the terminal from turning LF into CR LF. An added
    // carriage return would be taken by ScreenOf() for one the program wrote to redraw its line.
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(slave, TCSANOW, &mode);
    // In both branches `out` is a descriptor of its own, so the parent can close it and `slave`
    // separately. The close-on-exec flag does not reach the program's standard output, because
    // dup2 makes a copy without it.
    const int out = outFile.empty() ? ::dup(slave) : ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(slave, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(slave);
    // The parent has closed its end of `slave` by now. If it kept it open, the terminal would
    // still have a writer after the child's end and the loop below would wait for ever.
    std::string seen;
    char buffer[4096];
    for (;;) {
        // Read until the end before waiting for the child. A terminal holds a limited amount, so a
        // program with much to print would block if nobody read, and waitpid would not return.
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got > 0) {
            seen.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;  // EIO once the child has closed the terminal
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // When execv fails, the child leaves with 127, which passes this check; the missing output
    // then makes the calling test fail.
    EXPECT_TRUE(WIFEXITED(status)) << e2e::DescribeStatus(status);
    return seen;
}

// What a terminal shows of `stream`: for each line, what stands after its
// last carriage return; and every stretch a carriage return began.
struct Screen {
    // One entry per line, and one more for what follows the last line break. A stream that ends in
    // a line break thus has an empty last entry.
    std::vector<std::string> lines;
    // What stood before a carriage return and was written over by it. For "10%\rana.ini" this
    // holds 10% and `lines` holds ana.ini. A line that begins with a carriage return adds an empty
    // entry.
    std::vector<std::string> drawn;
};

// Example: "a\n\r50% \rb\n" gives the lines a, b and an empty one, and the drawn texts "" and "50%
// ". It treats a carriage return as wiping the line, so a shorter text over a longer one looks
// complete here even where a terminal would show a rest.
Screen ScreenOf(const std::string& stream) {
    Screen screen;
    std::size_t start = 0;
    // The <= is needed for a stream ending in a line break: `start` is then equal to the size, and
    // one more round adds the empty last line that callers look at.
    while (start <= stream.size()) {
        std::size_t stop = stream.find('\n', start);
        if (stop == std::string::npos) {
            stop = stream.size();
        }
        const std::string line = stream.substr(start, stop - start);
        std::size_t from = 0;
        for (std::size_t cr = line.find('\r'); cr != std::string::npos; cr = line.find('\r', from)) {
            screen.drawn.push_back(line.substr(from, cr - from));
            from = cr + 1;
        }
        screen.lines.push_back(line.substr(from));
        if (stop == stream.size()) {
            break;
        }
        start = stop + 1;
    }
    return screen;
}

// Progress and output share the terminal: every line of output stands
// alone, no progress line is wider than the terminal, none is left behind.
TEST_F(CliTest, ProgressStepsAsideForOutputAndFitsTheTerminal) {
    if (testing_support::TestingWindowsBuild()) {
        GTEST_SKIP() << "Wine's console redraws what a Windows program writes to a terminal";
    }
    // With the fixture's three that makes 1,203 users, enough for progress to be shown. Group=7
    // matches 12 of the new ones, so `find` prints now and then among its progress, while `export`
    // prints a line for each user.
    for (int i = 0; i < 1200; ++i) {
        WriteBytes(server_ / "Users" / ("u" + std::to_string(i) + ".ini"),
                   "[Generale]\nUsername=someone\nGroup=" + std::to_string(i % 100) + "\n");
    }
    const std::vector<std::vector<std::string>> commands = {
        {"find", "--where", "Group=7"}, {"export", "--format", "csv", "--lf"}};
    for (const std::vector<std::string>& command : commands) {
        // A common width, a narrow one, and one too small for the full progress text, which then
        // has to be shortened.
        for (const int columns : {80, 30, 12}) {
            SCOPED_TRACE(::testing::PrintToString(command) + " on " + std::to_string(columns) + " columns");
            std::vector<std::string> argv = {kCli, "--server", server_.path().string()};
            argv.insert(argv.end(), command.begin(), command.end());
            // With no output file, standard output goes to the same terminal as the progress,
            // which is the mix this test is about.
            const Screen screen = ScreenOf(TerminalErrorOf(argv, {}, columns));
            // The same command through pipes gives the expected text, without progress. What
            // remains visible on the terminal has to equal it.
            const CliRun plain = Cli(command);
            std::string shown;
            // Leaves out the last entry, which is what stands after the final line break. It is no
            // output but the place of the last progress line, and is checked on its own below.
            for (std::size_t i = 0; i + 1 < screen.lines.size(); ++i) {
                shown += screen.lines[i] + "\n";
            }
            // The form with two ends stops at the shorter text. Both iterators must therefore be
            // at their ends for the texts to be equal, and otherwise they point at the first
            // difference, for the message.
            const auto differ = std::mismatch(shown.begin(), shown.end(), plain.out.begin(), plain.out.end());
            EXPECT_TRUE(differ.first == shown.end() && differ.second == plain.out.end())
                << "the screen differs from the output at byte " << (differ.first - shown.begin()) << ": "
                << ::testing::PrintToString(std::string(differ.first, std::min(differ.first + 60, shown.end())));
            // Spaces are allowed, since writing blanks over a progress line is one way of removing
            // it. Any other character would be a rest of it.
            EXPECT_EQ(screen.lines.back().find_first_not_of(' '), std::string::npos) << screen.lines.back();
            bool progressShown = false;
            for (const std::string& drawn : screen.drawn) {
                // Less than the width and not equal to it, as a line that fills the last column
                // makes some terminals go on to the next. A carriage return would then no longer
                // lead back to its beginning.
                EXPECT_LT(drawn.size(), static_cast<std::size_t>(columns)) << drawn;
                progressShown = progressShown || drawn.find("% ") != std::string::npos;
            }
            // Without this the checks in the loop would pass for a program that shows no progress
            // at all.
            EXPECT_TRUE(progressShown);
        }
    }
}

TEST_F(CliTest, FindShowsProgressOnATerminalForManyUsers) {
    // 1,001 and the fixture's three make 1,004 users; notes.txt is not counted. Half of that is
    // 502, the number in the progress line expected below, so the two must be changed together.
    for (int i = 0; i < 1001; ++i) {
        WriteBytes(server_ / "Users" / ("u" + std::to_string(i) + ".ini"), "[Generale]\nUsername=someone\n");
    }
    const fs::path out = input_ / "out.txt";
    // Standard output goes to a file here, so what comes back is what the program wrote to
    // standard error.
    const std::string terminal = TerminalErrorOf({kCli, "--server", server_.path().string(), "find", "carla"}, out);
    EXPECT_NE(terminal.find("] 50% 502 of 1,004 users searched"), std::string::npos) << terminal;
    EXPECT_EQ(ReadBytes(out), "carla.ini: entry, Username \"carla\", Email \"Carla@Mail.test\"\n");
    // Not on a terminal: standard error stays empty.
    const CliRun run = Cli({"find", "carla"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, ReadBytes(out));
}

// Each kind of character a terminal acts on rather than shows, as a user
// file (in UTF-8, with its mark) or a file name holds it: how text output
// escapes it, and how JSON, which is data and not for a terminal, carries it.
struct ControlCase {
    std::string name;
    // The bytes as they stand in a file or a file name, in UTF-8. A case may have several
    // characters, as the title sequence does.
    std::string raw;
    // A short escape such as \a or \t where there is one, otherwise three octal digits for each
    // byte: U+009B is C2 9B in UTF-8 and becomes \302\233.
    std::string escaped;
    // JSON demands escapes for the characters below U+0020. DEL and everything above stand as they
    // are, so for them this equals `raw`.
    std::string json;
};

const std::vector<ControlCase>& ControlCases() {
    // Built at the first call and shared by the two tests that use it. The test of the completion
    // takes a copy, because it adds a case of its own.
    static const std::vector<ControlCase> cases = {
        {"C0 ESC", "\x1B", "\\033", "\\u001b"},
        {"C0 BEL", "\a", "\\a", "\\u0007"},
        {"C0 TAB", "\t", "\\t", "\\t"},
        {"DEL", "\x7F", "\\177", "\x7F"},
        {"C1 NEL", "\xC2\x85", "\\302\\205", "\xC2\x85"},
        {"C1 CSI", "\xC2\x9B", "\\302\\233", "\xC2\x9B"},
        {"C1 first", "\xC2\x80", "\\302\\200", "\xC2\x80"},
        {"C1 last", "\xC2\x9F", "\\302\\237", "\xC2\x9F"},
        {"U+061C ALM", "\xD8\x9C", "\\330\\234", "\xD8\x9C"},
        {"U+200E LRM", "\xE2\x80\x8E", "\\342\\200\\216", "\xE2\x80\x8E"},
        {"U+200F RLM", "\xE2\x80\x8F", "\\342\\200\\217", "\xE2\x80\x8F"},
        {"U+202A LRE", "\xE2\x80\xAA", "\\342\\200\\252", "\xE2\x80\xAA"},
        {"U+202B RLE", "\xE2\x80\xAB", "\\342\\200\\253", "\xE2\x80\xAB"},
        {"U+202C PDF", "\xE2\x80\xAC", "\\342\\200\\254", "\xE2\x80\xAC"},
        {"U+202D LRO", "\xE2\x80\xAD", "\\342\\200\\255", "\xE2\x80\xAD"},
        {"U+202E RLO", "\xE2\x80\xAE", "\\342\\200\\256", "\xE2\x80\xAE"},
        {"U+2066 LRI", "\xE2\x81\xA6", "\\342\\201\\246", "\xE2\x81\xA6"},
        {"U+2067 RLI", "\xE2\x81\xA7", "\\342\\201\\247", "\xE2\x81\xA7"},
        {"U+2068 FSI", "\xE2\x81\xA8", "\\342\\201\\250", "\xE2\x81\xA8"},
        {"U+2069 PDI", "\xE2\x81\xA9", "\\342\\201\\251", "\xE2\x81\xA9"},
        {"a title sequence", "\x1B]0;title\a", "\\033]0;title\\a", "\\u001b]0;title\\u0007"},
    };
    return cases;
}

// Every output that shows a value or a name from the files, for every kind
// of control: a name such as "u<X>.ini" and a Username "a<X>b".
TEST_F(CliTest, PlayerTextReachesATerminalEscaped) {
    if (testing_support::TestingWindowsBuild()) {
        GTEST_SKIP() << "file names with controls and a pseudo-terminal are POSIX's";
    }
    for (const ControlCase& c : ControlCases()) {
        SCOPED_TRACE(c.name);
        // A new server folder for each case, so `list` shows just the two users made here and can
        // be compared whole.
        const TempFolder server;
        fs::create_directories(server / "Users");
        const std::string name = "u" + c.raw + ".ini";
        // A name or value that needs escaping is put in quotes, even where a plain one such as
        // ana.ini stands without. The quotes show that the backslashes are escapes.
        const std::string shownName = "\"u" + c.escaped + ".ini\"";
        const std::string shownValue = "\"a" + c.escaped + "b\"";
        // The mark EF BB BF at the start makes the program read the values as UTF-8. Without it,
        // the bytes would be taken singly in the code page and come out as other characters.
        WriteBytes(server / "Users" / name, "\xEF\xBB\xBF[Generale]\r\nUsername=a" + c.raw +
                                                "b\r\nEmail=e\r\n[Char1]\r\nNome=L" + c.raw + "m\r\n");
        // Alike but for case: an ambiguous USER names both.
        WriteBytes(server / "Users" / ("U" + c.raw + ".INI"), "[Generale]\r\n");
        const auto run = [&](const std::vector<std::string>& args) {
            return testing_support::RunCliOn(kCli, server.path(), args);
        };

        CliRun got = run({"list"});
        // The names are equal when case is ignored, and the capital U then comes first. The JSON
        // below has the same order.
        EXPECT_EQ(got.out, "\"U" + c.escaped + ".INI\"\n" + shownName + "\n");
        got = run({"list", "--json"});
        EXPECT_EQ(got.out, "[\n\"U" + c.json + ".INI\",\n\"u" + c.json + ".ini\"\n]\n");

        got = run({"show", name});
        EXPECT_EQ(got.exit, 0) << got.err;
        // Cut off before Password, so the long list of empty keys need not be repeated for each of
        // the cases.
        EXPECT_EQ(got.out.substr(0, got.out.find("Password=")),
                  "User: " + shownName + "\nBanned: no\n[Generale]\nUsername=" + shownValue + "\n");
        got = run({"show", name, "--json"});
        EXPECT_NE(got.out.find("\n  \"user\": \"u" + c.json + ".ini\",\n"), std::string::npos) << got.out;
        EXPECT_NE(got.out.find("\n    \"Username\": \"a" + c.json + "b\",\n"), std::string::npos) << got.out;

        got = run({"find", "B"});
        // The text sought is the b after the control character. The other user has no Username, so
        // one line is expected.
        EXPECT_EQ(got.out, shownName + ": Username " + shownValue + "\n");

        // Piped, `get` gives the bytes, as scripts have always read them.
        got = run({"get", name, "Username"});
        EXPECT_EQ(got.out, "a" + c.raw + "b\n");
        const std::vector<std::string> get = {kCli, "--server", server.path().string(), "get", name, "Username"};
        // On a terminal the same command escapes the value and puts it in quotes. The choice
        // depends on where standard output goes, which is why this run needs a terminal and not a
        // pipe.
        EXPECT_EQ(TerminalErrorOf(get, {}), shownValue + "\n");
        std::vector<std::string> raw = get;
        raw.push_back("--raw");
        EXPECT_EQ(TerminalErrorOf(raw, {}), "a" + c.raw + "b\n");

        // Failures naming what came from the folder, and a file named.
        got = run({"get", "u" + c.raw + ".Ini", "Email"});
        // "Ini" fits neither of the two files exactly, so the message has three names in it: the
        // one typed and both candidates. Each of them must be escaped.
        EXPECT_EQ(got.err, "The user \"u" + c.escaped + ".Ini\" is ambiguous: it matches \"U" + c.escaped + ".INI\", " +
                               shownName + "\n");
        const fs::path missing = input_ / ("gone" + c.raw + ".csv");
        got = run({"apply", missing.string()});
        // The path is escaped inside the quotes as a whole, with the control character in its
        // middle. The folder's own part is plain and appears as it is.
        EXPECT_EQ(got.err, "users_admin_cli: apply: the file \"" + (input_ / "gone").string() + c.escaped +
                               ".csv\" could not be read\nRun with --help for more information.\n");

        // A change, then its record in the journal.
        got = run({"set", name, "Email=f"});
        EXPECT_EQ(got.out, shownName + ": Email \"e\" -> \"f\"\n");
        got = run({"set", name, "Username=z"});
        // The old value comes from the file and the new one from the command line; both are
        // printed in quotes. The name on the left follows the same rule as in `list`.
        EXPECT_EQ(got.out, shownName + ": Username " + shownValue + " -> \"z\"\n");
        got = run({"history", name});
        EXPECT_EQ(got.exit, 0) << got.err;
        // The journal hands back a value that is no longer in the user file, so its text has to be
        // escaped again when it is printed.
        EXPECT_NE(got.out.find("\n  " + shownName + ": Username " + shownValue + " -> \"z\"\n"), std::string::npos)
            << got.out;

        got = run({"clear", name, "1"});
        EXPECT_EQ(got.out, shownName + ": The Character \"L" + c.escaped + "m\" It was Deleted With Success\n");
        got = run({"clear", name, "1"});
        // The slot was emptied by the command before, so this reaches the failure message, which
        // is written to standard error and names the file too.
        EXPECT_EQ(got.err, shownName + ": Char1 holds no character: nothing was cleared\n");

        // A refused row names its user as other text does.
        const fs::path rows = input_ / "rows.csv";
        WriteBytes(rows, "nobody" + c.raw + ",Email,x\n");
        got = run({"apply", rows.string()});
        EXPECT_EQ(got.exit, 1);
        // The name comes from the change file and stands in the line twice, in front and in the
        // message. It matches no user, so the program cannot have taken the spelling from the
        // folder.
        EXPECT_EQ(got.err, "row 1 (\"nobody" + c.escaped + "\"): The user \"nobody" + c.escaped +
                               "\" was not found in the Users folder\n");
        EXPECT_EQ(got.out, "Summary: 0 users changed, 0 unchanged, 0 failed; 1 row refused\n");
    }
}

// The bash completion offers no user name that would stand raw on the
// command line: a line break, an escape sequence, a bidirectional control.
TEST_F(CliTest, CompletionOffersNoNameHoldingAControl) {
    if (testing_support::TestingWindowsBuild() || !fs::exists("/bin/bash")) {
        GTEST_SKIP() << "the completion is bash's";
    }
    // Goes up from tests/cli/cli_test.cpp to the top folder. This needs the source tree to be
    // where it was when the test was built, which the ASSERT below checks.
    const fs::path script = fs::path(__FILE__).parent_path().parent_path().parent_path() / "completions" /
                            "users_admin_cli.bash";
    ASSERT_TRUE(fs::exists(script)) << script;
    // A copy, because the line break is a case for the completion and not for the test above,
    // whose expected lines are made without one.
    std::vector<ControlCase> cases = ControlCases();
    cases.push_back({"a line break", "\n", "\\n", "\\n"});
    // In C, bash sees single bytes and in C.UTF-8 whole characters. The result must not depend on
    // that, although names beyond ASCII are several bytes long.
    for (const std::string locale : {"C", "C.UTF-8"}) {
        const TempFolder server;
        fs::create_directories(server / "Users");
        // Names that must be kept. Their bytes lie close to the refused ones: ë ends in a byte
        // above 7F, and U+200D comes directly before U+200E, so a filter that is a little too wide
        // would drop them.
        for (const std::string& name : {"ana.ini", "Zo\xC3\xAB.ini", "j\xE2\x80\x8Dn.ini"}) {
            WriteBytes(server / "Users" / name, "[Generale]\r\n");
        }
        for (const ControlCase& c : cases) {
            WriteBytes(server / "Users" / ("u" + c.raw + ".ini"), "[Generale]\r\n");
        }
        // Does by hand what bash does at the Tab key: $0 is the script, $1 the server folder, and
        // word 4, still empty, is the one to complete. The bar after each name keeps a name with a
        // line break in one piece.
        const std::string line =
            "source \"$0\"; COMP_WORDS=(users_admin_cli --server \"$1\" show ''); COMP_CWORD=4; _users_admin_cli; "
            "printf '%s|' \"${COMPREPLY[@]}\"";
        const CliRun run = RunCli({"/bin/bash", "-c", line, script.string(), server.path().string()},
                                  {{"LC_ALL", locale}});
        EXPECT_EQ(run.exit, 0) << run.err;
        std::vector<std::string> offered;
        // Each bar ends one offered name, so what follows the last bar is not taken as another.
        for (std::size_t at = 0, bar = run.out.find('|'); bar != std::string::npos;
             at = bar + 1, bar = run.out.find('|', at)) {
            offered.push_back(run.out.substr(at, bar - at));
        }
        // Sorted by bytes, which puts the capital Z before a and j. The order in which the
        // completion offers its names is thus not part of the test.
        std::sort(offered.begin(), offered.end());
        // U+200D, a joiner, is text.
        EXPECT_EQ(offered, (std::vector<std::string>{"Zo\xC3\xAB.ini", "ana.ini", "j\xE2\x80\x8Dn.ini"})) << locale;
    }
}

// A file that is no change file, such as one a link put in the place of the
// file named, is refused after its first few rows, and nothing of its lines
// is echoed; rows that are no changes among changes are still refused one
// by one.
TEST_F(CliTest, ApplyOfAFileThatIsNotAChangeFileEchoesNothingOfIt) {
    // `name` is for the trace, `bytes` become the change file, and the test expects nothing from
    // the file in the message but the numbers of its rows.
    struct NotChanges {
        std::string name;
        std::string bytes;
        std::string rows;  // as the failure names them
    };
    // Three rows in succession that are no changes end the reading. A row counts as one when it
    // has the wrong number of fields or names an unknown field. In the third case row 1 is a good
    // change, and it is not made either.
    const std::vector<NotChanges> cases = {
        {"lines of a password file",
         "root:$6$secret\x1B]0;title\a:19000:0:99999:7:::\nbin:*:19000:0:99999:7:::\nsys:*:19000:0:99999:7:::\n"
         "game:*:19000:0:99999:7:::\n",
         "rows 1 to 3"},
        {"three columns that name no field", "ana.ini,secret one,x\nana.ini,secret two,y\nana.ini,secret three,z\n",
         "rows 1 to 3"},
        {"after changes", "ana.ini,Email,a@x\nsecret\nsecret,two\nsecret,three,four,five\n", "rows 2 to 4"},
        {"under the header of user, field, value", "user,field,value\nsecret\nsecret\nsecret\n", "rows 2 to 4"},
    };
    for (const NotChanges& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run = Cli({"apply", Changes("not-changes.csv", c.bytes).string()});
        EXPECT_EQ(run.exit, 2);
        EXPECT_EQ(run.out, "");
        // The text is compared whole, which proves that neither a word of the file nor its escape
        // sequence is in it.
        EXPECT_EQ(run.err, "users_admin_cli: apply: this is not a change file: " + c.rows +
                               " are no changes of user, field and value\nRun with --help for more information.\n");
        EXPECT_EQ(Now(), Initial());
    }
    // The same rule for JSON: a number, a text, and an object whose field does not exist make
    // three in a row.
    const std::string json = R"([1,"secret",{"user":"ana.ini","field":"secret","value":"x"}])";
    CliRun run = Cli({"apply", Changes("not-changes.json", json).string()});
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(run.err, "users_admin_cli: apply: this is not a change file: rows 1 to 3 are no changes of user, field "
                       "and value\nRun with --help for more information.\n");

    // Two in a row, then a change: each refused and named, the change made.
    run = Cli({"apply", Changes("some.csv", "x\ny\nana.ini,Group,5\nz,q\n").string()});
    // The good row 3 breaks the series, so row 4 starts a new count and the limit of three is not
    // reached. The refused rows are then named one by one, with the first field in the place of
    // the user.
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(run.err,
              "row 1 (x): a row holds three fields (user, field, value), this one 1\n"
              "row 2 (y): a row holds three fields (user, field, value), this one 1\n"
              "row 4 (z): a row holds three fields (user, field, value), this one 2\n");
    EXPECT_EQ(run.out,
              "ana.ini: Group \"2\" -> \"5\"\nSummary: 1 user changed, 0 unchanged, 0 failed; 3 rows refused\n");
}

TEST_F(CliTest, ConventionsOfTheCommandLine) {
    const std::string more = "\nRun with --help for more information.\n";
    // The last lines of most usage errors are the same and come from `more`. 255 letters are one
    // more than the limit of 254 given in the message. In the dry `ban`, b.ini is banned already
    // and therefore has no entry in the JSON.
    const std::vector<OutputCase> cases = {
        {{"--version"}, 0, "users_admin_cli 1.0\n", ""},
        {{"lsit"}, 2, "", "users_admin_cli: \"lsit\" is not a command. The most similar command is \"list\"." + more},
        {{"Export"}, 2, "", "users_admin_cli: \"Export\" is not a command. The most similar command is \"export\"." + more},
        {{"frobnicate"}, 2, "", "users_admin_cli: \"frobnicate\" is not a command." + more},
        {{}, 2, "", "users_admin_cli: a command is required: list, show, get, find, set, ban, unban, clear, export, apply, history, undo" + more},
        // A word that begins with / is no option.
        {{"find", "/org"}, 1, "", ""},
        {{"set", "ana.ini", "Password=********"},
         2,
         "",
         "users_admin_cli: set: Password=******** is the mask shown in place of a password: give --literal to store it "
         "as the password" + more},
        {{"set", "ana.ini", "Char1.Level=9", "--dry-run"}, 0, "ana.ini: [dry run] Char1.Level \"3\" -> \"9\"\n", ""},
        {{"ban", "ana.ini", "b.ini", "--dry-run", "--json"},
         0,
         "[\n{\"user\":\"ana.ini\",\"field\":\"Ban\",\"before\":\"0\",\"after\":\"1\",\"dryRun\":true}\n]\n",
         ""},
        {{"clear", "ana.ini", "1", "--dry-run"}, 0, "ana.ini: [dry run] The Character Anakin It was Deleted With Success\n", ""},
        {{"clear", "ana.ini", "1", "--dry-run", "--json"},
         0,
         "[\n{\"user\":\"ana.ini\",\"slot\":1,\"cleared\":\"Anakin\",\"dryRun\":true}\n]\n",
         ""},
        {{"set", "ana.ini", "Email=" + std::string(255, 'e')},
         1,
         "",
         "The changes could not be saved in ana.ini: the value of \"Email\" is longer than the 254 characters a read of "
         "it gives back\n"},
        {{"find", "--where", "Char*.Level>=3"}, 0, "ana.ini\n", ""},
        {{"find", "--banned", "-0"}, 0, std::string("B.INI\0", 6), ""},
    };
    for (const OutputCase& c : cases) {
        Expect(c);
    }
    // The table holds several commands that could write. They are dry runs or refused, so nothing
    // may have changed by the end.
    EXPECT_EQ(Now(), Initial());
}

TEST_F(CliTest, ChangesOfTheWritingCommandsAsJson) {
    const CliRun run = Cli({"set", "ana.ini", "--json", "Email=\"q\"@x", "Password=new", "Char2.Nome=Lei\ta"});
    EXPECT_EQ(run.exit, 0);
    // The password's entry has neither "before" nor "after", which tells a reader of the JSON that
    // it changed without saying to what. The entries come in the order of fields, so Password
    // precedes Email although it was given after it.
    EXPECT_EQ(run.out,
              "[\n{\"user\":\"ana.ini\",\"field\":\"Password\"},\n"
              "{\"user\":\"ana.ini\",\"field\":\"Email\",\"before\":\"ana@example.com\",\"after\":\"\\\"q\\\"@x\"},\n"
              "{\"user\":\"ana.ini\",\"field\":\"Char2.Nome\",\"before\":\"\",\"after\":\"Lei\\ta\"}\n]\n");
    EXPECT_EQ(run.err, "");
    // Searches the whole output for the new password. No other value in this command contains that
    // word, so a match could come from nowhere else.
    EXPECT_EQ(run.out.find("new"), std::string::npos);
    // As text, the same values are quoted and escaped.
    const CliRun again = Cli({"set", "ana.ini", "Char2.Nome=Le\\i", "Email=\x1b[2Jx"});
    EXPECT_EQ(again.out,
              "ana.ini: Email \"\\\"q\\\"@x\" -> \"\\033[2Jx\"\nana.ini: Char2.Nome \"Lei\\ta\" -> \"Le\\\\i\"\n");
}

TEST_F(CliTest, TheMaskIsNeverAPasswordUnlessSaidSo) {
    CliRun run = Cli({"set", "ana.ini", "Password=********", "--literal"});
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.out, "ana.ini: Password changed (not shown)\n");
    // The option has stored the eight stars as the password's actual text, as the file shows.
    EXPECT_NE(ReadBytes(server_ / "Users" / "ana.ini").find("\r\nPassword=********\r\n"), std::string::npos);
    // In an apply file the mask leaves the password as it is.
    const fs::path file = Changes("changes.csv", "user,field,value\nb.ini,Password,********\nb.ini,Group,4\n");
    run = Cli({"apply", file.string()});
    EXPECT_EQ(run.exit, 0);
    // The row with the mask is neither a change nor a refused row: the summary counts none
    // refused, and the report has just the Group. An export edited by hand can thus hold the mask
    // without harm to the password.
    EXPECT_EQ(run.out, "B.INI: Group \"\" -> \"4\"\nSummary: 1 user changed, 0 unchanged, 0 failed; 0 rows refused\n");
    EXPECT_EQ(ReadBytes(server_ / "Users" / "B.INI"), "[generale]\nusername=bob\nBAN=01\nGroup=4\n");
    // With --literal it is the password's text.
    run = Cli({"apply", file.string(), "--literal"});
    EXPECT_EQ(run.exit, 0);
    // The group was set by the run before and has the right value already, so the password is the
    // one change left to report.
    EXPECT_EQ(run.out,
              "B.INI: Password changed (not shown)\nSummary: 1 user changed, 0 unchanged, 0 failed; 0 rows refused\n");
    EXPECT_EQ(ReadBytes(server_ / "Users" / "B.INI"), "[generale]\nusername=bob\nBAN=01\nGroup=4\nPassword=********\n");
}

TEST_F(CliTest, NamesAndChangesFromStandardInput) {
    // The lone dash stands for names read from standard input, one on each line. The CR at a
    // line's end is not part of the name, and the empty line is passed over instead of being taken
    // for a user without a name.
    CliRun run = CliReading({"ban", "-"}, "ana.ini\r\n\ncarla.ini\n");
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.out, "ana.ini: Ban \"0\" -> \"1\"\ncarla.ini: Ban \"0\" -> \"1\"\n");
    // With -0 the names end in NUL. Both have seven letters and their NUL, which makes the 16
    // bytes. The user that is not found leads to exit 1 but does not keep ana.ini from being
    // unbanned.
    run = CliReading({"unban", "-0", "-"}, std::string("ana.ini\0zed.ini\0", 16));
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(run.out, "ana.ini: Ban \"1\" -> \"0\"\n");
    EXPECT_EQ(run.err, "The user \"zed.ini\" was not found in the Users folder\n");
    run = CliReading({"show", "-", "--json"}, "b.ini\n");
    EXPECT_EQ(run.exit, 0);
    // With names from standard input the JSON is a list, even when it has one user, whereas `show`
    // with a name gives a single object.
    EXPECT_EQ(run.out.rfind("[\n{\"user\":\"B.INI\",\"banned\":true,", 0), 0u) << run.out;
    run = CliReading({"apply", "-", "--format", "json"},
                     "[{\"user\":\"b.ini\",\"field\":\"Group\",\"value\":1E2},"
                     "{\"user\":\"b.ini\",\"field\":\"Ban\",\"value\":1.0},"
                     "{\"user\":\"b.ini\",\"field\":\"Char1.Nome\",\"value\":1.10},"
                     "{\"user\":\"b.ini\",\"field\":\"Char1.Gold\",\"value\":12345678901234567890123},"
                     "{\"user\":\"b.ini\",\"field\":\"Char1.Level\",\"value\":1.5}]");
    EXPECT_EQ(run.exit, 1);
    // Whole-number fields take the number's value: 1E2 is stored as 100, and 1.0 for Ban is the 1
    // that is there already, so it makes no line. Nome takes the text as written and keeps the
    // last zero of 1.10. The long Gold keeps all its digits, which a floating-point number would
    // lose.
    EXPECT_EQ(run.out,
              "B.INI: Group \"\" -> \"100\"\nB.INI: Char1.Nome \"\" -> \"1.10\"\n"
              "B.INI: Char1.Gold \"\" -> \"12345678901234567890123\"\n"
              "Summary: 1 user changed, 0 unchanged, 0 failed; 1 row refused\n");
    // The value 1.5 is no whole number, so the row for Level is refused. Just the beginning of the
    // line is compared: row, user and field.
    EXPECT_EQ(run.err.substr(0, 28), "row 5 (b.ini): Char1.Level: ");
    // BAN=01 has kept its spelling, since the row for Ban asked for what it already means. The
    // section Char1 did not exist and is made at the end.
    EXPECT_EQ(ReadBytes(server_ / "Users" / "B.INI"),
              "[generale]\nusername=bob\nBAN=01\nGroup=100\n[Char1]\nNome=1.10\nGold=12345678901234567890123\n");
    run = CliReading({"apply", "-"}, "b.ini,Email,b@x\n");
    // Without a format and without a file name to judge by, standard input is read as CSV.
    EXPECT_EQ(run.out, "B.INI: Email \"\" -> \"b@x\"\nSummary: 1 user changed, 0 unchanged, 0 failed; 0 rows refused\n");
}

TEST_F(CliTest, TheServerFolderFromTheEnvironment) {
    // Since CliWith() adds no --server when it is given an environment, the variable is the
    // program's one source for the folder.
    const CliRun run = CliWith({"list"}, "", {{"USERS_ADMIN_SERVER", server_.path().string()}});
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.out, "ana.ini\nB.INI\ncarla.ini\n");
}

// Output that cannot be written is a failure, whichever command writes it.
TEST_F(CliTest, AFullDiskForTheOutputIsAFailure) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list"}, {"show", "ana.ini"}, {"export"}, {"export", "--format", "csv", "--characters"}, {"find", "a"},
             {"set", "ana.ini", "Group=3"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // The device /dev/full takes no bytes: a write to it fails as on a full disk. Output that
        // is small may fail just when it is flushed at the end, so the program has to check that
        // step too.
        const CliRun run = CliWith(args, "> /dev/full");
        EXPECT_EQ(run.exit, 1);
        // The reason is in the system's words: Windows has its own.
        const std::string reason = testing_support::TestingWindowsBuild() ? run.err.substr(std::min<std::size_t>(
                                                                                 run.err.size(), 50))
                                                                           : "No space left on device\n";
        // For the Windows build the expected reason is cut from the output itself, after the 50
        // characters of the fixed beginning. This checks the beginning there, and the next line
        // checks that a reason follows.
        EXPECT_EQ(run.err, "users_admin_cli: the output could not be written: " + reason);
        EXPECT_GT(reason.size(), 2u);
    }
    // The change was made: only its record could not be written.
    EXPECT_NE(ReadBytes(server_ / "Users" / "ana.ini").find("\r\nGroup=3\r\n"), std::string::npos);
}

// A bulk command whose output is gone stops: it reads no further users and
// reports nothing more than the lost output, though a user after it fails.
TEST_F(CliTest, ABulkCommandStopsWhenItsOutputIsGone) {
    // Output of more than a block of writing before the last user, in either format.
    for (int i = 0; i < 2000; ++i) {
        // The numbers have five digits, so the names sort as they are counted: after carla.ini and
        // before zzz.ini.
        WriteBytes(server_ / "Users" / ("many" + std::to_string(10000 + i) + ".ini"),
                   "[Generale]\r\nUsername=u" + std::to_string(i) + "\r\n[Char1]\r\nNome=n\r\n");
    }
    // Too large to read, listed last.
    WriteBytes(server_ / "Users" / "zzz.ini", "[Generale]\r\n");
    // Reading this user would put its own failure on standard error. That makes it a sign of
    // whether the program went on to the end of the list.
    fs::resize_file(server_ / "Users" / "zzz.ini", 257u << 20);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"export", "--characters"}, {"export", "--format", "csv", "--characters"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const CliRun run = CliWith(args, "> /dev/full");
        EXPECT_EQ(run.exit, 1);
        // The user is last and more than a block of output comes before it. If its name appears,
        // the command went on reading after its output had failed.
        EXPECT_EQ(run.err.find("zzz.ini"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.rfind("users_admin_cli: the output could not be written: ", 0), 0u) << run.err;
        // A single line break means a single message: the failure to write is not repeated for
        // each of the users that were still to come.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

// Files with what CSV and JSON must carry exactly: an export applied back
// as it is changes nothing, in either format.
TEST_F(CliTest, AnExportAppliesBackAsNoChange) {
    // In the system's code page (1252 here), as the server writes its files,
    // and in UTF-8 with its mark.
    WriteBytes(server_ / "Users" / "dario.ini",
               "[Generale]\r\nUsername=D\xE1rio, \"the\" Great\r\nPassword=p,w\"d\r\nEmail=\" padded \"\r\nGroup=007\r\n"
               "Ban=\r\n[Char2]\r\nNome=Zo\xEB\r\nGold=0042\r\nChara=a;b\r\n");
    WriteBytes(server_ / "Users" / "erin.ini",
               "\xEF\xBB\xBF[Generale]\nUsername=\xC3\x86rin \xD0\x81\xD0\x9B\nPassword=\nBan=2\n[Char1]\nNome=\"\"\n");
    // Taken from the folder and not from Initial(), because the two users above are part of what
    // must stay the same.
    const Files before = Now();
    for (const std::string format : {"csv", "json"}) {
        // Without --show-password the export has no password at all, and applying it must leave
        // dario's p,w"d alone. With it, that password has to survive the quoting of both formats.
        for (const bool password : {false, true}) {
            SCOPED_TRACE(format + (password ? " with passwords" : ""));
            std::vector<std::string> args = {"export", "--format", format, "--characters"};
            if (password) {
                args.push_back("--show-password");
            }
            const CliRun exported = Cli(args);
            ASSERT_EQ(exported.exit, 0) << exported.err;
            // The format serves as the extension too, and `apply` is not told the format in any
            // other way.
            const fs::path file = Changes("export." + format, exported.out);
            const CliRun applied = Cli({"apply", file.string()});
            EXPECT_EQ(applied.err, "");
            EXPECT_EQ(applied.exit, 0);
            // Looks at the summary alone. The five are the fixture's three and the two added here;
            // each has to be found unchanged, although values such as 007 and 0042 would change if
            // they were handled as numbers.
            EXPECT_EQ(applied.out.substr(applied.out.rfind("Summary")),
                      "Summary: 0 users changed, 5 unchanged, 0 failed; 0 rows refused\n");
            EXPECT_EQ(Now(), before);
        }
    }
    // An edited export changes what was edited and nothing else.
    const CliRun exported = Cli({"export", "--format", "csv", "--lf"});
    // An export without the characters is enough here, and its LF line ends show that `apply`
    // takes those as well.
    std::string edited = exported.out;
    const std::string from = "Dário, \"\"the\"\" Great\"";
    ASSERT_NE(edited.find(from), std::string::npos) << edited;
    // The replaced piece begins after the field's opening quote and includes the closing one, so
    // the new text has to bring a closing quote to keep the CSV sound.
    edited.replace(edited.find(from), from.size(), "Dario\"");
    const CliRun applied = Cli({"apply", Changes("edited.csv", edited).string()});
    EXPECT_EQ(applied.out,
              "ana.ini: unchanged\nB.INI: unchanged\ncarla.ini: unchanged\n"
              "dario.ini: Username \"Dário, \\\"the\\\" Great\" -> \"Dario\"\nerin.ini: unchanged\n"
              "Summary: 1 user changed, 4 unchanged, 0 failed; 0 rows refused\n");
    Files expected = before;
    // The user file has á as the single byte E1 and its quotes undoubled, so the text to replace
    // differs from the one in the CSV. The rest of dario.ini and the other four files must be the
    // bytes they were.
    const std::string old = "D\xE1rio, \"the\" Great";
    expected["dario.ini"].replace(expected["dario.ini"].find(old), old.size(), "Dario");
    EXPECT_EQ(Now(), expected);
}

}  // namespace
