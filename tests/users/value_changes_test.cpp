// Values changed by name, as the command line changes them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_access.h"
#include "temp_folder.h"
#include "user_file_fixture.h"
#include "value_changes.h"

namespace {

using testing_support::FolderListing;
using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::UserFileIn;
using testing_support::WriteBytes;

users::ValueChange Change(std::string_view section, std::string_view readKey, std::string_view writtenKey,
                          std::string value, bool flag = false) {
    return {section, readKey, writtenKey, std::move(value), flag, false, std::nullopt};
}

TEST(ChangeValues, AServerWriteLandingBeforeTheReplaceIsKeptAndTheChangeRemade) {
    TempFolder program;
    const users::UserFile file = UserFileIn(program, "u.ini");
    WriteBytes(file.Path(), "[Generale]\r\nEmail=a@x\r\n[Char1]\r\nNome=Hero\r\nHP=5\r\n");
    int replacements = 0;
    users::SetUpdateHooks({[&] {
        if (++replacements == 1) {
            WriteBytes(file.Path(), "[Generale]\r\nEmail=a@x\r\nBan=1\r\n[Char1]\r\nNome=Hero\r\nHP=7\r\n");
        }
    }});
    const users::ChangeOutcome outcome = users::ChangeValues(
        file, {Change("Generale", "Email", "Email", "b@x"), Change("Char1", "HP", "Hp", "9"),
               Change("Generale", "Ban", "Ban", "1", true)});
    users::SetUpdateHooks({});
    ASSERT_TRUE(outcome.status.ok) << outcome.status.reason;
    // The edit is made again and goes in place: a second look, before it.
    EXPECT_EQ(replacements, 2);
    // The ban the server set meanwhile makes that change one without effect.
    const std::vector<std::pair<std::size_t, std::string>> changed = {{0, "a@x"}, {1, "7"}};
    EXPECT_EQ(outcome.changed, changed);
    EXPECT_EQ(ReadBytes(file.Path()), "[Generale]\r\nEmail=b@x\r\nBan=1\r\n[Char1]\r\nNome=Hero\r\nHP=9\r\n");
}

TEST(ChangeValues, ADryRunOrAChangeOfNothingWritesNothing) {
    TempFolder program;
    const users::UserFile file = UserFileIn(program, "u.ini");
    const std::string bytes = "[Generale]\nBan=01\nGroup=\n";
    WriteBytes(file.Path(), bytes);
    int replacements = 0;
    users::SetUpdateHooks({[&] { ++replacements; }});
    const users::ChangeOutcome dry = users::ChangeValues(file, {Change("Generale", "Group", "Group", "7")}, true);
    const users::ChangeOutcome same = users::ChangeValues(
        file, {Change("Generale", "Ban", "Ban", "1", true), Change("Generale", "Email", "Email", "")});
    users::SetUpdateHooks({});
    EXPECT_TRUE(dry.status.ok);
    const std::vector<std::pair<std::size_t, std::string>> wouldChange = {{0, ""}};
    EXPECT_EQ(dry.changed, wouldChange);
    EXPECT_TRUE(same.status.ok);
    EXPECT_TRUE(same.changed.empty());
    EXPECT_EQ(replacements, 0);
    EXPECT_EQ(ReadBytes(file.Path()), bytes);
    EXPECT_EQ(FolderListing(program / "Users"), "u.ini\n");
}

}  // namespace
