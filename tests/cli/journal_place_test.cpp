// Where users_admin_cli keeps its journal of changes and who may append to
// it: run as real processes, as accounts of their own where the machine
// allows; and that a dry run keeps none.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cli_run.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::CliRun;
using testing_support::ReadBytes;
using testing_support::RunCli;
using testing_support::TempFolder;
using testing_support::WriteBytes;

const std::string kCli = testing_support::CliUnderTest(USERS_ADMIN_CLI);

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Every file and folder under `root`, by its path from there; a file with
// its bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string name = item.path().lexically_relative(root).generic_string();
        tree[name] = item.is_directory() ? "(folder)" : ReadBytes(item.path());
    }
    return tree;
}

// The accounts of a server and its administrators, by number: none needs
// to be known to the system.
constexpr uid_t kServer = 64001;
constexpr gid_t kServerGroup = 64000;
constexpr uid_t kFirstAdmin = 64002;
constexpr uid_t kSecondAdmin = 64003;

// users_admin_cli as `uid`, whose own group has its number, and who is a
// member of the server's group.
std::vector<std::string> AsGroupMember(uid_t uid, const fs::path& server, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                     "--groups=" + std::to_string(kServerGroup), kCli, "--server", server.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Why accounts of their own cannot be run here; empty when they can.
std::string NoAccounts() {
    if (testing_support::TestingWindowsBuild()) {
        return "accounts and modes are POSIX's here";
    }
    if (::geteuid() != 0 || std::system("command -v setpriv > /dev/null") != 0) {
        return "needs the superuser and setpriv, to run the command line as accounts of their own";
    }
    const CliRun probe = RunCli({"setpriv", "--reuid=" + std::to_string(kFirstAdmin),
                                 "--regid=" + std::to_string(kFirstAdmin),
                                 "--groups=" + std::to_string(kServerGroup), "true"});
    if (probe.exit != 0) {
        return "this machine runs no process as another account: " + probe.err;
    }
    return {};
}

// The server folder is the superuser's, closed to writes by anyone else;
// Users, and its files, belong to the server's account and group, which
// may write them. Its administrators are members of that group.
TEST(JournalPlace, AdministratorsInTheServersGroupSaveAndShareOneJournal) {
    if (const std::string why = NoAccounts(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempFolder server;
    const fs::path users = server / "Users";
    fs::create_directory(users);
    WriteBytes(users / "a.ini", "[Generale]\r\nUsername=a\r\nEmail=a@x\r\nGroup=1\r\n");
    ASSERT_EQ(::chmod(server.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(users.c_str(), kServer, kServerGroup), 0);
    ASSERT_EQ(::chmod(users.c_str(), 0770), 0);
    ASSERT_EQ(::chown((users / "a.ini").c_str(), kServer, kServerGroup), 0);
    ASSERT_EQ(::chmod((users / "a.ini").c_str(), 0660), 0);

    const CliRun first = RunCli(AsGroupMember(kFirstAdmin, server.path(), {"set", "a.ini", "Group=2"}));
    EXPECT_EQ(first.exit, 0);
    EXPECT_EQ(first.out, "a.ini: Group \"1\" -> \"2\"\n");
    EXPECT_EQ(first.err, "");
    const CliRun second = RunCli(AsGroupMember(kSecondAdmin, server.path(), {"set", "a.ini", "Email=b@x"}));
    EXPECT_EQ(second.exit, 0);
    EXPECT_EQ(second.out, "a.ini: Email \"a@x\" -> \"b@x\"\n");
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(ReadBytes(users / "a.ini"), "[Generale]\r\nUsername=a\r\nEmail=b@x\r\nGroup=2\r\n");

    // One journal, the first administrator's, the second's record after it.
    const fs::path journal = users / ".users-admin" / "users_admin_journal.jsonl";
    EXPECT_FALSE(fs::exists(server / "users_admin_journal.jsonl"));
    const std::vector<std::string> lines = Lines(fs::exists(journal) ? ReadBytes(journal) : std::string());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(",\"by\":\"uid 64002\","), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(",\"user\":\"a.ini\",\"fields\":[{\"field\":\"Group\",\"before\":\"1\",\"after\":\"2\"}]}"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(",\"by\":\"uid 64003\","), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(",\"user\":\"a.ini\",\"fields\":[{\"field\":\"Email\",\"before\":\"a@x\",\"after\":\"b@x\"}]}"),
              std::string::npos)
        << lines[1];
    struct stat facts {};
    ASSERT_EQ(::stat(journal.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 07777, 0660u);
    EXPECT_EQ(facts.st_uid, kFirstAdmin);
    EXPECT_EQ(facts.st_gid, kServerGroup);

    // Each of them reads the other's changes back.
    const CliRun history = RunCli(AsGroupMember(kSecondAdmin, server.path(), {"history", "a.ini"}));
    EXPECT_EQ(history.exit, 0);
    EXPECT_EQ(history.err, "");
    const std::size_t group = history.out.find("  a.ini: Group \"1\" -> \"2\"\n");
    const std::size_t email = history.out.find("  a.ini: Email \"a@x\" -> \"b@x\"\n");
    EXPECT_NE(group, std::string::npos) << history.out;
    EXPECT_NE(email, std::string::npos) << history.out;
    EXPECT_LT(group, email) << history.out;
}

// The journal a dry run would otherwise be made in: missing with the work
// folder, or the work folder there without it.
struct DryRunCase {
    std::string name;
    std::vector<std::string> args;
    int exit;
    std::string out;
};

TEST(JournalPlace, DryRunsWriteNoJournalAndMakeNoWorkFolder) {
    const TempFolder outside;
    const fs::path csv = outside / "changes.csv";
    WriteBytes(csv, "user,field,value\r\nana.ini,Group,7\r\n");
    // A change the journal of an earlier version holds, beside Users.
    const std::string formerJournal =
        R"({"id":"20261231T170600Z-1f3a","time":"2026-12-31T17:06:00.123Z","by":"root","program":"users_admin_cli 1.0","user":"ana.ini","fields":[{"field":"Email","before":"a@x","after":"b@x"}]})"
        "\n";
    const std::vector<DryRunCase> cases = {
        {"set", {"set", "ana.ini", "Group=5", "--dry-run"}, 0, "ana.ini: [dry run] Group \"2\" -> \"5\"\n"},
        {"apply",
         {"apply", csv.string(), "--dry-run"},
         0,
         "ana.ini: [dry run] Group \"2\" -> \"7\"\n"
         "Summary (dry run, nothing written): 1 user would change, 0 unchanged, 0 failed; 0 rows refused\n"},
        {"ban", {"ban", "ana.ini", "--dry-run"}, 0, "ana.ini: [dry run] Ban \"0\" -> \"1\"\n"},
        {"unban", {"unban", "bob.ini", "--dry-run"}, 0, "bob.ini: [dry run] Ban \"1\" -> \"0\"\n"},
        {"clear",
         {"clear", "ana.ini", "1", "--name", "Anakin", "--dry-run"},
         0,
         "ana.ini: [dry run] The Character Anakin It was Deleted With Success\n"},
        {"undo", {"undo", "20261231T170600Z-1f3a", "--dry-run"}, 0, "ana.ini: [dry run] Email \"b@x\" -> \"a@x\"\n"},
    };
    for (const bool workFolder : {false, true}) {
        for (const DryRunCase& c : cases) {
            SCOPED_TRACE(c.name + (workFolder ? ", the work folder there" : ", no work folder"));
            const TempFolder server;
            fs::create_directories(server / "Users");
            WriteBytes(server / "Users" / "ana.ini",
                       "[Generale]\r\nUsername=ana\r\nEmail=b@x\r\nGroup=2\r\nBan=0\r\n[Char1]\r\nNome=Anakin\r\n");
            WriteBytes(server / "Users" / "bob.ini", "[Generale]\r\nUsername=bob\r\nBan=1\r\n");
            WriteBytes(server / "users_admin_journal.jsonl", formerJournal);
            if (workFolder) {
                fs::create_directory(server / "Users" / ".users-admin");
            }
            const std::map<std::string, std::string> before = Tree(server.path());
            const CliRun run = testing_support::RunCliOn(kCli, server.path(), c.args);
            EXPECT_EQ(run.exit, c.exit);
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(Tree(server.path()), before);
        }
    }
}

}  // namespace
