// The change journal as the saves write it: one line a changed user file,
// beside Users, before the file is replaced; never a change without it.
#include "journal.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform.h"
#include "temp_folder.h"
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

    [[nodiscard]] fs::path Journal() const { return program_ / "users_admin_journal.jsonl"; }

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
        std::function<void(const fs::path& journal, const fs::path& elsewhere)> place;
    };
    const TempFolder outside;
    const std::vector<Blocker> blockers = {
        {"a folder at its name", [](const fs::path& journal, const fs::path&) { fs::create_directory(journal); }},
        {"a link at its name",
         [](const fs::path& journal, const fs::path& elsewhere) {
             WriteBytes(elsewhere, "not a journal\n");
             fs::create_symlink(elsewhere, journal);
         }},
    };
    for (const Blocker& blocker : blockers) {
        SCOPED_TRACE(blocker.name);
        fs::remove_all(Journal());
        const fs::path elsewhere = outside / "target.txt";
        blocker.place(Journal(), elsewhere);
        const users::ChangeOutcome outcome =
            users::ChangeValues(file_, {Set("Group", "9")});
        EXPECT_FALSE(outcome.status.ok);
        EXPECT_EQ(outcome.status.reason.rfind("the change could not be written to the journal users_admin_journal.jsonl", 0),
                  0u)
            << outcome.status.reason;
        EXPECT_EQ(ReadBytes(file_.Path()), kAna);
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(ReadBytes(elsewhere), "not a journal\n");
        }
    }
}

TEST_F(JournalTest, ANewJournalIsTheOwnersAloneWhateverTheUmask) {
    const mode_t old = ::umask(0);
    const bool saved = users::ChangeValues(file_, {Set("Group", "5")}).status.ok;
    ::umask(old);
    ASSERT_TRUE(saved);
    struct stat facts {};
    ASSERT_EQ(::stat(Journal().c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 07777, 0600u);
}

TEST_F(JournalTest, AFullJournalIsSetAsideAndANewOneBegun) {
    WriteBytes(Journal(), "{\"id\":\"old\"}\n");
    fs::resize_file(Journal(), users::journal::kRotateBytes);
    ASSERT_TRUE(users::ChangeValues(file_, {Set("Group", "6")}).status.ok);
    EXPECT_EQ(Lines(Journal()).size(), 1u);
    std::vector<fs::path> aside;
    for (const auto& item : fs::directory_iterator(program_.path())) {
        const std::string name = item.path().filename().string();
        if (name != "users_admin_journal.jsonl" && name.rfind("users_admin_journal.", 0) == 0) {
            aside.push_back(item.path());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::file_size(aside[0]), users::journal::kRotateBytes);
    EXPECT_EQ(ReadBytes(aside[0]).substr(0, 13), "{\"id\":\"old\"}\n");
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
#endif

}  // namespace
