// The change journal as the saves write it: one line a changed user file,
// in the work folder inside Users, before the file is replaced; never a
// change without it.
#include "journal.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform.h"
#include "profile.h"
#include "startup.h"
#include "temp_folder.h"
#include "file_access.h"
#include "user_document.h"
#include "value_changes.h"
#include "user_file_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::UserFileIn;
using testing_support::WriteBytes;

constexpr const char* kAna =
    "[Generale]\r\nUsername=ana\r\nPassword=pw\r\nEmail=a@x\r\nGroup=2\r\nBan=0\r\n[Char1]\r\nNome=Hero\r\nLevel=3\r\n";

std::vector<std::string> Lines(const fs::path& file) {
    std::vector<std::string> lines;
    const std::string text = fs::exists(file) ? ReadBytes(file) : std::string();
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// A change of an account value, its key read and written alike.
users::ValueChange Set(std::string_view key, std::string value, bool flag = false) {
    return {users::kAccountSection, key, key, std::move(value), flag, false, std::nullopt};
}

std::string IdOf(const std::string& line) {
    const std::size_t at = line.find("\"id\":\"") + 6;
    return line.substr(at, line.find('"', at) - at);
}

// What a line says apart from its id, time and user.
std::string ChangeOf(const std::string& line) {
    const std::size_t at = line.find(",\"user\":");
    return at == std::string::npos ? line : line.substr(at + 1);
}

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        users::journal::Start("journal_test 1", users::journal::Grouping::EachSave);
        WriteBytes(file_.Path(), kAna);
    }

    [[nodiscard]] fs::path Work() const { return program_ / "Users" / ".users-admin"; }
    [[nodiscard]] fs::path Journal() const { return Work() / "users_admin_journal.jsonl"; }

    TempFolder program_;
    users::UserFile file_ = UserFileIn(program_, "ana.ini");
};

struct SaveCase {
    const char* name;
    std::function<bool(const users::UserFile&)> save;
    std::string change;  // the line after its id, time, user and program
};

TEST_F(JournalTest, EachKindOfSaveIsRecordedWithItsValuesBeforeAndAfter) {
    const std::vector<SaveCase> cases = {
        {"account save",
         [](const users::UserFile& file) {
             users::UserDocument document(file, "ana.ini");
             if (!document.LoadAccount()) {
                 return false;
             }
             users::AccountInfo boxes = document.Account();
             boxes.Email = "b@x";
             boxes.Password = "secret";
             boxes.Ban = true;
             return document.SaveAccount(boxes).status.ok;
         },
         "\"user\":\"ana.ini\",\"fields\":[{\"field\":\"Password\",\"before\":\"pw\",\"after\":\"secret\"},"
         "{\"field\":\"Email\",\"before\":\"a@x\",\"after\":\"b@x\"},{\"field\":\"Ban\",\"before\":\"0\",\"after\":\"1\"}]}"},
        {"character save",
         [](const users::UserFile& file) {
             users::UserDocument document(file, "ana.ini");
             const auto slot = *users::CharacterSlot::FromNumber(1);
             if (!document.LoadAccount() || !document.LoadSlot(slot)) {
                 return false;
             }
             users::CharacterRecord boxes = document.Character();
             boxes.Level = "4";
             boxes.Gold = "\"q\"\\";
             return document.SaveCharacter(boxes).status.ok;
         },
         "\"user\":\"ana.ini\",\"fields\":[{\"field\":\"Char1.Level\",\"before\":\"3\",\"after\":\"4\"},"
         "{\"field\":\"Char1.Gold\",\"before\":\"\",\"after\":\"\\\"q\\\"\\\\\",\"added\":true}]}"},
        {"slot cleared",
         [](const users::UserFile& file) {
             users::UserDocument document(file, "ana.ini");
             return document.LoadAccount().ok &&
                    document.ClearSlot(*users::CharacterSlot::FromNumber(1), "Hero").result == users::ClearResult::Cleared;
         },
         "\"user\":\"ana.ini\",\"fields\":[{\"field\":\"Char1.Nome\",\"before\":\"Hero\",\"after\":\"\"},"},
        {"values changed",
         [](const users::UserFile& file) {
             return users::ChangeValues(file, {Set("Group", "7")}).status.ok;
         },
         "\"user\":\"ana.ini\",\"fields\":[{\"field\":\"Group\",\"before\":\"2\",\"after\":\"7\"}]}"},
    };
    std::vector<std::string> ids;
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(file_.Path(), kAna);
        const std::size_t before = Lines(Journal()).size();
        ASSERT_TRUE(c.save(file_));
        const std::vector<std::string> lines = Lines(Journal());
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(ChangeOf(lines.back()).substr(0, c.change.size()), c.change) << lines.back();
        EXPECT_NE(lines.back().find(",\"program\":\"journal_test 1\","), std::string::npos);
        EXPECT_NE(lines.back().find(",\"by\":\"" + users::platform::CurrentUserName() + "\","), std::string::npos);
        ids.push_back(IdOf(lines.back()));
    }
    // The windows' saves: each one a change of its own.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
    // A save that changes nothing records nothing.
    const std::size_t count = Lines(Journal()).size();
    ASSERT_TRUE(users::ChangeValues(file_, {Set("Group", "7")}).status.ok);
    EXPECT_EQ(Lines(Journal()).size(), count);
}

TEST_F(JournalTest, ARunsChangesShareOneId) {
    users::journal::Start("journal_test 1", users::journal::Grouping::WholeRun);
    const users::UserFile bob = UserFileIn(program_, "bob.ini");
    WriteBytes(bob.Path(), "[Generale]\nUsername=bob\n");
    for (const users::UserFile* file : std::vector<const users::UserFile*>{&file_, &bob}) {
        ASSERT_TRUE(users::ChangeValues(*file, {Set("Ban", "1", true)}).status.ok);
    }
    const std::vector<std::string> lines = Lines(Journal());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(IdOf(lines[0]), IdOf(lines[1]));
    EXPECT_EQ(ChangeOf(lines[1]), "\"user\":\"bob.ini\",\"fields\":[{\"field\":\"Ban\",\"before\":\"\",\"after\":\"1\",\"added\":true}]}");
}

// A kill in the middle of a line leaves it without an end; the next
// record still has a line of its own.
TEST_F(JournalTest, ARecordAfterATornLineStandsOnItsOwnLine) {
    fs::create_directories(Work());
    WriteBytes(Journal(), "{\"id\":\"old\",\"user\":\"ana.ini\",\"fie");
    ASSERT_TRUE(users::ChangeValues(file_, {Set("Group", "8")}).status.ok);
    const std::vector<std::string> lines = Lines(Journal());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"id\":\"old\",\"user\":\"ana.ini\",\"fie");
    EXPECT_EQ(ChangeOf(lines[1]), "\"user\":\"ana.ini\",\"fields\":[{\"field\":\"Group\",\"before\":\"2\",\"after\":\"8\"}]}");
}

#ifndef _WIN32
TEST_F(JournalTest, AJournalThatCannotBeWrittenStopsTheSave) {
    struct Blocker {
        const char* name;
        std::function<void(const fs::path& work, const fs::path& journal, const fs::path& elsewhere)> place;
    };
    const TempFolder outside;
    const std::vector<Blocker> blockers = {
        {"a folder at its name",
         [](const fs::path& work, const fs::path& journal, const fs::path&) {
             fs::create_directory(work);
             fs::create_directory(journal);
         }},
        {"a link at its name",
         [](const fs::path& work, const fs::path& journal, const fs::path& elsewhere) {
             fs::create_directory(work);
             WriteBytes(elsewhere, "not a journal\n");
             fs::create_symlink(elsewhere, journal);
         }},
        // The first record makes the work folder; a file there is none.
        {"a file at the work folder's name",
         [](const fs::path& work, const fs::path&, const fs::path&) { WriteBytes(work, "not a folder\n"); }},
        {"a link at the work folder's name",
         [](const fs::path& work, const fs::path&, const fs::path& elsewhere) {
             fs::create_directory(elsewhere);
             fs::create_directory_symlink(elsewhere, work);
         }},
    };
    for (const Blocker& blocker : blockers) {
        SCOPED_TRACE(blocker.name);
        fs::remove_all(Work());
        const fs::path elsewhere = outside / "target";
        fs::remove_all(elsewhere);
        blocker.place(Work(), Journal(), elsewhere);
        const users::ChangeOutcome outcome =
            users::ChangeValues(file_, {Set("Group", "9")});
        EXPECT_FALSE(outcome.status.ok);
        EXPECT_EQ(outcome.status.reason.rfind("the change could not be written to the journal users_admin_journal.jsonl", 0),
                  0u)
            << outcome.status.reason;
        EXPECT_EQ(ReadBytes(file_.Path()), kAna);
        // Nothing was written where a link leads.
        if (fs::is_regular_file(elsewhere)) {
            EXPECT_EQ(ReadBytes(elsewhere), "not a journal\n");
        } else if (fs::is_directory(elsewhere)) {
            EXPECT_TRUE(fs::is_empty(elsewhere));
        }
    }
}

// How a journal is made, as a save makes it: by the superuser, or by an
// account of its own (a child process that gives up the superuser's rights).
struct AccessCase {
    const char* name;
    mode_t users;         // the Users folder's mode
    uid_t usersOwner;
    gid_t usersGroup;
    mode_t umask;
    std::optional<uid_t> as;  // the account the save runs as; the superuser where none
    std::vector<gid_t> groups;  // that account's groups, its own first
    mode_t journal;       // the journal's mode made anew
    uid_t journalOwner;
    gid_t journalGroup;
    mode_t work;          // the work folder's
    gid_t workGroup;
};

// Runs `save` as `c.as` in a child process, or here as the superuser.
bool SaveAs(const AccessCase& c, const std::function<bool()>& save) {
    if (!c.as) {
        const mode_t old = ::umask(c.umask);
        const bool saved = save();
        ::umask(old);
        return saved;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        ::umask(c.umask);
        if (::setgroups(c.groups.size(), c.groups.data()) != 0 || ::setgid(c.groups.front()) != 0 ||
            ::setuid(*c.as) != 0) {
            ::_exit(2);
        }
        ::_exit(save() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A journal made anew has the access of the user files, whatever the umask:
// the Users folder's owner and group, its group may append where that group
// may write Users, and others may never read it.
TEST_F(JournalTest, ANewJournalHasTheAccessOfTheUserFilesWhateverTheUmask) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs the superuser, to give the Users folder to other accounts and run saves as them";
    }
    constexpr uid_t kServer = 64001;
    constexpr uid_t kAdmin = 64002;
    constexpr gid_t kServerGroup = 64000;
    constexpr gid_t kAdminGroup = 64003;
    const std::vector<AccessCase> cases = {
        {"root, Users closed to its group", 0755, 0, 0, 0, std::nullopt, {}, 0600, 0, 0, 0750, 0},
        {"root, Users of the server's account and group", 0775, kServer, kServerGroup, 0, std::nullopt, {}, 0660,
         kServer, kServerGroup, 0770, kServerGroup},
        {"root, a umask that allows nothing", 0770, kServer, kServerGroup, 0777, std::nullopt, {}, 0660, kServer,
         kServerGroup, 0770, kServerGroup},
        {"root, a group that may only read Users", 0750, kServer, kServerGroup, 0, std::nullopt, {}, 0600, kServer,
         kServerGroup, 0750, kServerGroup},
        {"an administrator in the server's group", 0770, kServer, kServerGroup, 0, kAdmin,
         {kAdminGroup, kServerGroup}, 0660, kAdmin, kServerGroup, 0770, kServerGroup},
        // The account's own group is no group of Users: it gets nothing.
        {"the owner of Users outside its group", 0775, kAdmin, kServerGroup, 0, kAdmin, {kAdminGroup}, 0600, kAdmin,
         kAdminGroup, 0700, kAdminGroup},
    };
    const fs::path users = program_ / "Users";
    // The accounts reach the Users folder through the test's own.
    fs::permissions(program_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Work());
        WriteBytes(file_.Path(), kAna);
        ASSERT_EQ(::chown(users.c_str(), c.usersOwner, c.usersGroup), 0);
        ASSERT_EQ(::chmod(users.c_str(), c.users), 0);
        ASSERT_EQ(::chown(file_.Path().c_str(), c.usersOwner, c.usersGroup), 0);
        ASSERT_EQ(::chmod(file_.Path().c_str(), 0660), 0);
        ASSERT_TRUE(SaveAs(c, [&] { return users::ChangeValues(file_, {Set("Group", "5")}).status.ok; }));
        struct stat journal {};
        ASSERT_EQ(::stat(Journal().c_str(), &journal), 0);
        EXPECT_EQ(journal.st_mode & 07777, c.journal);
        EXPECT_EQ(journal.st_uid, c.journalOwner);
        EXPECT_EQ(journal.st_gid, c.journalGroup);
        EXPECT_EQ(journal.st_mode & 0007, 0u) << "others may read the journal";
        struct stat work {};
        ASSERT_EQ(::stat(Work().c_str(), &work), 0);
        EXPECT_EQ(work.st_mode & 07777, c.work);
        EXPECT_EQ(work.st_gid, c.workGroup);
        EXPECT_EQ(Lines(Journal()).size(), 1u);
    }
}

TEST_F(JournalTest, AFullJournalIsSetAsideAndANewOneBegun) {
    fs::create_directories(Work());
    WriteBytes(Journal(), "{\"id\":\"old\"}\n");
    fs::resize_file(Journal(), users::journal::kRotateBytes);
    ASSERT_TRUE(users::ChangeValues(file_, {Set("Group", "6")}).status.ok);
    EXPECT_EQ(Lines(Journal()).size(), 1u);
    std::vector<fs::path> aside;
    for (const auto& item : fs::directory_iterator(Work())) {
        const std::string name = item.path().filename().string();
        if (name != "users_admin_journal.jsonl" && name.rfind("users_admin_journal.", 0) == 0) {
            aside.push_back(item.path());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    // The time to the second, then the number of the first set aside in it.
    EXPECT_TRUE(std::regex_match(aside[0].filename().string(),
                                 std::regex(R"(users_admin_journal\.\d{8}T\d{6}Z-000001\.jsonl)")))
        << aside[0];
    EXPECT_EQ(fs::file_size(aside[0]), users::journal::kRotateBytes);
    EXPECT_EQ(ReadBytes(aside[0]).substr(0, 13), "{\"id\":\"old\"}\n");
    // Nothing beside Users.
    EXPECT_FALSE(fs::exists(program_ / "users_admin_journal.jsonl"));
}

// The record is in before the replace; when the replace then fails, a
// second line says the change was not made.
TEST_F(JournalTest, ARecordedChangeThatFailsIsMarkedNotDone) {
    std::string large = kAna;
    large += "[Guild]\r\n";
    for (int i = 0; i < 200; ++i) {
        large += "Member" + std::to_string(i) + "=x\r\n";
    }
    WriteBytes(file_.Path(), large);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        users::platform::PrepareProcess();
        // Room for the journal's lines, not for the new user file.
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const users::ChangeOutcome outcome = users::ChangeValues(file_, {Set("Email", "new@x")});
        ::_exit(outcome.status.ok ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadBytes(file_.Path()), large);
    const std::vector<std::string> lines = Lines(Journal());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(IdOf(lines[1]), IdOf(lines[0]));
    EXPECT_EQ(ChangeOf(lines[1]).substr(0, 46), "\"user\":\"ana.ini\",\"notDone\":true,\"reason\":\"the ");
}

// A save killed part way: the record it made stands for a change only while
// the file holds it. Whatever comes next in the folder (a listing, another
// user's save) marks a change that did not reach the file as not done.
struct CutCase {
    const char* name;
    bool inPlace;           // the file has a second link, so the save writes in place
    bool afterSwap;         // killed once the new bytes are in, else just before
    const char* next;       // "list" or "save" (of another user)
    bool markedNotDone;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutShortSave : public JournalTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutShortSave, IsMarkedNotDoneWhenTheFileLacksItsValues) {
    const CutCase& c = GetParam();
    WriteBytes(program_ / "Users" / "bob.ini", "[Generale]\r\nUsername=bob\r\n");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (c.afterSwap) {
            users::SetUpdateHooks({.afterSwap = [] { ::_exit(0); }, .inPlace = c.inPlace});
        } else {
            users::SetUpdateHooks({.beforeSwap = [] { ::_exit(0); }, .inPlace = c.inPlace});
        }
        static_cast<void>(users::ChangeValues(file_, {Set("Email", "new@x")}));
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (std::string(c.next) == "list") {
        EXPECT_EQ(users::ListUsers(program_.path()).size(), 2u);
    } else {
        const users::UserFile bob = UserFileIn(program_, "bob.ini");
        ASSERT_TRUE(users::ChangeValues(bob, {Set("Email", "b@x")}).status.ok);
    }
    EXPECT_EQ(users::ReadIni("Generale", "Email", "", file_.Path()), c.markedNotDone ? "a@x" : "new@x");
    std::vector<std::string> lines = Lines(Journal());
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.find("\"bob.ini\"") != std::string::npos; }),
                lines.end());
    ASSERT_EQ(lines.size(), c.markedNotDone ? 2u : 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(ChangeOf(lines[0]),
              "\"user\":\"ana.ini\",\"fields\":[{\"field\":\"Email\",\"before\":\"a@x\",\"after\":\"new@x\"}]}");
    if (c.markedNotDone) {
        EXPECT_EQ(IdOf(lines[1]), IdOf(lines[0]));
        EXPECT_EQ(ChangeOf(lines[1]), "\"user\":\"ana.ini\",\"notDone\":true,\"reason\":\"the save was cut short "
                                      "before the change reached the file\"}");
    }
    // Nothing the killed save left stays behind but the journal.
    std::vector<std::string> left;
    for (const auto& item : fs::directory_iterator(Work())) {
        left.push_back(item.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"users_admin_journal.jsonl"});
}

INSTANTIATE_TEST_SUITE_P(
    Kills, CutShortSave,
    ::testing::Values(CutCase{"before_the_swap_then_a_listing", false, false, "list", true},
                      CutCase{"before_the_swap_then_another_save", false, false, "save", true},
                      CutCase{"after_the_swap_then_a_listing", false, true, "list", false},
                      CutCase{"after_the_swap_then_another_save", false, true, "save", false},
                      CutCase{"before_an_in_place_write_then_a_listing", true, false, "list", true}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });
#endif

}  // namespace
