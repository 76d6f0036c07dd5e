// apply, in process, over real user files: its results do not depend on how
// many of the file's changes it holds at once.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "server.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

std::string UserText(const std::string& name) {
    return "[Generale]\r\nUsername=" + name + "\r\nPassword=pw\r\nEmail=" + name +
           "@mail.example\r\nGroup=1\r\nBan=0\r\n[Char1]\r\nNome=hero\r\nLevel=10\r\nGold=500\r\n";
}

// A server folder holding these users, each as UserText writes it.
void MakeUsers(const testing_support::TempFolder& root, const std::vector<std::string>& names) {
    fs::create_directories(root / "Users");
    for (const std::string& name : names) {
        testing_support::WriteBytes(root / "Users" / (name + ".ini"), UserText(name));
    }
}

struct Told {
    std::string out;
    std::string err;
};

Told ApplyTo(const cli::Server& server, const std::vector<cli::ChangeRow>& rows) {
    std::ostringstream out;
    std::ostringstream err;
    cli::Io io{out, err, {}};
    cli::ApplyRows(server, rows, {}, io);
    return {out.str(), err.str()};
}

// Rows naming users out of order, again after others, with a repeated
// field (the last wins), refused rows and a masked password between them.
std::vector<cli::ChangeRow> Rows() {
    std::vector<cli::ChangeRow> rows;
    const auto row = [&](std::string user, std::string field, std::string value) {
        rows.push_back({rows.size() + 1, std::move(user), std::move(field), std::move(value), false, {}});
    };
    row("a.ini", "Email", "first@mail.example");
    row("b.ini", "Char1.Gold", "7");
    row("nobody.ini", "Group", "2");
    row("a.ini", "Group", "3");
    row("c.ini", "Ban", "1");
    row("a.ini", "Email", "last@mail.example");
    row("b.ini", "Password", "********");
    row("c.ini", "Char9.Gold", "1");
    row("b.ini", "Char1.Level", "11");
    return rows;
}

struct Applied {
    std::string out;
    std::string err;
    int failures = 0;
    int reads = 0;
    std::vector<std::string> files;
};

Applied Apply(std::size_t windowBytes) {
    const testing_support::TempFolder root;
    MakeUsers(root, {"a", "b", "c", "d"});
    const std::optional<cli::Server> server = cli::OpenServer(root.path());
    EXPECT_TRUE(server.has_value());
    std::ostringstream out;
    std::ostringstream err;
    cli::Io io{out, err, {}};
    Applied run;
    const std::vector<cli::ChangeRow> rows = Rows();
    cli::ApplyChanges(
        *server,
        [&](const cli::RowSink& take, const cli::WantedUser& wanted) {
            ++run.reads;
            for (cli::ChangeRow row : rows) {
                // As a file's reader may, it leaves out the rows of users not wanted.
                if (!wanted || wanted(row.user)) {
                    take(row);
                }
            }
            return std::string();
        },
        {}, io, windowBytes);
    run.out = out.str();
    run.err = err.str();
    run.failures = io.failures;
    for (const std::string name : {"a", "b", "c", "d"}) {
        run.files.push_back(testing_support::ReadBytes(root / "Users" / (name + ".ini")));
    }
    return run;
}

TEST(Apply, TheSameWhateverItHoldsAtOnce) {
    const Applied whole = Apply(cli::kApplyWindowBytes);
    EXPECT_EQ(whole.reads, 1);
    EXPECT_EQ(whole.failures, 2);
    EXPECT_EQ(whole.files[0], "[Generale]\r\nUsername=a\r\nPassword=pw\r\nEmail=last@mail.example\r\nGroup=3\r\nBan=0\r\n"
                              "[Char1]\r\nNome=hero\r\nLevel=10\r\nGold=500\r\n");
    EXPECT_EQ(whole.files[1], "[Generale]\r\nUsername=b\r\nPassword=pw\r\nEmail=b@mail.example\r\nGroup=1\r\nBan=0\r\n"
                              "[Char1]\r\nNome=hero\r\nLevel=11\r\nGold=7\r\n");
    EXPECT_EQ(whole.files[2], "[Generale]\r\nUsername=c\r\nPassword=pw\r\nEmail=c@mail.example\r\nGroup=1\r\nBan=1\r\n"
                              "[Char1]\r\nNome=hero\r\nLevel=10\r\nGold=500\r\n");
    EXPECT_EQ(whole.files[3], UserText("d"));
    EXPECT_NE(whole.out.find("Summary: 3 users changed, 0 unchanged, 0 failed; 2 rows refused"), std::string::npos)
        << whole.out;

    // One user at a time: the rows are read again for each.
    for (const std::size_t window : {std::size_t{1}, std::size_t{60}}) {
        SCOPED_TRACE(window);
        const Applied windows = Apply(window);
        EXPECT_GT(windows.reads, 1);
        EXPECT_EQ(windows.out, whole.out);
        EXPECT_EQ(windows.err, whole.err);
        EXPECT_EQ(windows.failures, whole.failures);
        EXPECT_EQ(windows.files, whole.files);
    }
}

// Names that differ only in the case of a letter beyond ASCII sort side by
// side but are different users; ASCII case alone is ignored.
TEST(Apply, UsersFoundByNameIgnoringAsciiCaseOnly) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows file names ignore the case of every letter: \u00e9lan.ini and \u00c9lan.ini are one file";
#endif
    const testing_support::TempFolder root;
    MakeUsers(root, {"\xC3\xA9lan", "\xC3\x89lan", "zed"});  // élan, Élan
    const std::optional<cli::Server> server = cli::OpenServer(root.path());
    ASSERT_TRUE(server.has_value());
    const Told told = ApplyTo(*server, {{1, "\xC3\xA9LAN.INI", "Group", "5", false, {}},
                                        {2, "\xC3\x89lan.ini", "Group", "6", false, {}},
                                        {3, "ZED.ini", "Group", "7", false, {}},
                                        {4, "\xC3\xA9lanx.ini", "Group", "8", false, {}}});
    EXPECT_EQ(told.err, "row 4 (\xC3\xA9lanx.ini): The user \"\xC3\xA9lanx.ini\" was not found in the Users folder\n");
    const auto group = [&](const std::string& name) {
        const std::string text = testing_support::ReadBytes(root / "Users" / (name + ".ini"));
        const std::size_t at = text.find("Group=");
        return text.substr(at, text.find('\r', at) - at);
    };
    EXPECT_EQ(group("\xC3\xA9lan"), "Group=5");
    EXPECT_EQ(group("\xC3\x89lan"), "Group=6");
    EXPECT_EQ(group("zed"), "Group=7");
}

// Named without the whole list: a name that is not there as it is lists
// the folder, and two spellings of one user's name are one user, changed
// once with every row.
TEST(Apply, TwoSpellingsOfANameAreOneUser) {
    const testing_support::TempFolder root;
    MakeUsers(root, {"a", "b"});
    const std::optional<cli::Server> server = cli::OpenServer(root.path(), cli::Listing::ByName);
    ASSERT_TRUE(server.has_value());
    const Told told = ApplyTo(*server, {{1, "a.ini", "Email", "x@mail.example", false, {}},
                                        {2, "A.INI", "Group", "3", false, {}},
                                        {3, "b.ini", "Group", "4", false, {}},
                                        {4, "a.ini", "Ban", "1", false, {}}});
    EXPECT_EQ(told.err, "");
    EXPECT_NE(told.out.find("Summary: 2 users changed, 0 unchanged, 0 failed; 0 rows refused"), std::string::npos)
        << told.out;
    EXPECT_EQ(testing_support::ReadBytes(root / "Users" / "a.ini"),
              "[Generale]\r\nUsername=a\r\nPassword=pw\r\nEmail=x@mail.example\r\nGroup=3\r\nBan=1\r\n"
              "[Char1]\r\nNome=hero\r\nLevel=10\r\nGold=500\r\n");
}

}  // namespace
