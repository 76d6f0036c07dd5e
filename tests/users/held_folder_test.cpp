// The users folder held once, and what a folder, a user file or a journal
// must be before the core acts on it: real files, no links on the way, and,
// run as root, the rights of the folder's owner only.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "cut_save.h"
#include "file_access.h"
#include "profile.h"
#include "startup.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FolderListing;
using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::WriteBytes;

constexpr unsigned kServer = 65534;  // the server's account (nobody) and group (nogroup)
// The profile is 35 bytes long and its Email value starts at offset 30: two lines of 12 bytes
// each, then the 6 of "Email=". The journal tests cut the text at byte 33 by this count, so a
// change here moves their cut.
constexpr std::string_view kProfile = "[Generale]\r\nUsername=a\r\nEmail=a@x\r\n";

// Uses lstat, so for a link the result tells of the link itself, not its target. A failed call is
// recorded as a test failure and a zeroed record comes back, so the caller still runs on.
struct stat StatOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Giving a file away needs root, so callers check geteuid first. A failed ASSERT leaves only this
// helper: the calling test carries on with the failure recorded.
void GiveToServer(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), kServer, kServer), 0) << path; }

// ---- The users folder itself.

struct FolderCase {
    const char* name;
    std::function<void(const fs::path& server, const fs::path& outside)> arrange;
    users::UsersFolderRefusal refusal;
    // Set where the refusal itself depends on running as root; the test is then skipped for other
    // accounts, since HoldUsersFolder would not be expected to refuse.
    bool rootOnly;
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class UsersFolderRefused : public ::testing::TestWithParam<FolderCase> {};

// Each case sets up something at the name Users and expects the given refusal with no hold object.
// The outside folder's listing must still be its single file, which shows that nothing was created
// or removed there, even when Users is a link to it.
TEST_P(UsersFolderRefused, WithoutReadingWhatItLeadsTo) {
    const FolderCase& c = GetParam();
    if (c.rootOnly && ::geteuid() != 0) {
        GTEST_SKIP() << "only a run as root refuses this";
    }
    TempFolder server;
    TempFolder outside;
    WriteBytes(outside / "a.ini", std::string(kProfile));
    c.arrange(server.path(), outside.path());
    const users::HeldUsersFolder held = users::HoldUsersFolder(users::UsersFolder(server.path()));
    EXPECT_EQ(held.refusal, c.refusal);
    EXPECT_EQ(held.hold, nullptr);
    EXPECT_EQ(FolderListing(outside.path()), "a.ini\n");
}

// The last argument turns each case's name into part of the test's name, so names may hold only
// letters, digits and underscores and must differ from each other.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsersFolderRefused,
    ::testing::Values(
        FolderCase{"a_link_to_another_folder",
                   [](const fs::path& server, const fs::path& outside) { fs::create_directory_symlink(outside, server / "Users"); },
                   users::UsersFolderRefusal::Link, false},
        FolderCase{"a_file", [](const fs::path& server, const fs::path&) { WriteBytes(server / "Users", ""); },
                   users::UsersFolderRefusal::Missing, false},
        FolderCase{"nothing", [](const fs::path&, const fs::path&) {}, users::UsersFolderRefusal::Missing, false},
        FolderCase{"open_to_every_account",
                   [](const fs::path& server, const fs::path&) {
                       fs::create_directory(server / "Users");
                       // Set in a second step because the mode a new folder gets is narrowed by
                       // the process's umask; this call sets the exact bits.
                       fs::permissions(server / "Users", fs::perms::all);
                   },
                   users::UsersFolderRefusal::OpenToAll, true}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// Held, the folder is the one every later read and save reaches, whatever
// is put at its name meanwhile; let go, the name counts again.
TEST(HeldUsersFolder, IsTheFolderReadAndSavedWhateverIsPutAtItsName) {
    const struct {
        const char* name;
        bool link;  // a link in its place, or another folder
    } cases[] = {{"another folder", false}, {"a link", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder server;
        TempFolder elsewhere;
        // This variable hides the namespace for plain uses of the name, but users:: below still
        // means the namespace, because lookup before :: ignores variables.
        const fs::path users = server / "Users";
        fs::create_directory(users);
        WriteBytes(users / "a.ini", std::string(kProfile));
        WriteBytes(elsewhere / "a.ini", "[Generale]\r\nEmail=elsewhere\r\n");
        users::HeldUsersFolder held = users::HoldUsersFolder(users::UsersFolder(server.path()));
        ASSERT_EQ(held.refusal, users::UsersFolderRefusal::None);

        // A rename keeps the same folder under a new name, so the hold still refers to it while
        // the old name becomes free for the replacement.
        fs::rename(users, server / "Users.held");
        if (c.link) {
            fs::create_directory_symlink(elsewhere.path(), users);
        } else {
            fs::create_directory(users);
            WriteBytes(users / "a.ini", "[Generale]\r\nEmail=elsewhere\r\n");
        }
        // The path is spelled through the old name, which now leads to the replacement. Getting
        // "a@x" from it, and not "elsewhere", proves that the hold decides which folder is
        // reached.
        const fs::path named = users::UsersFolder(server.path()) / "a.ini";
        EXPECT_EQ(users::ReadIni("Generale", "Email", "", named), "a@x");
        ASSERT_TRUE(users::WriteIni("Generale", "Email", "b@x", named).ok);
        EXPECT_EQ(ReadBytes(server / "Users.held" / "a.ini"), "[Generale]\r\nUsername=a\r\nEmail=b@x\r\n");
        EXPECT_EQ(ReadBytes(elsewhere / "a.ini"), "[Generale]\r\nEmail=elsewhere\r\n");
        // Beyond the unchanged contents, no new entry such as a work folder may appear in the
        // folder the link leads to.
        EXPECT_EQ(FolderListing(elsewhere.path()), "a.ini\n");

        held.hold.reset();
        // With the hold gone the name decides: a real folder there is read and gives "elsewhere",
        // while a link is not followed and the read falls back to the default passed in.
        EXPECT_EQ(users::ReadIni("Generale", "Email", "", named), c.link ? "" : "elsewhere");
    }
}

// ---- Run as root in a folder of another account.

// Root acts as the folder's owner while it holds the folder: what it makes
// is that account's, and what that account may not write, it does not.
TEST(HeldUsersFolder, AsRootActsAsTheFoldersOwnerWhileHeld) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as another account needs root";
    }
    TempFolder server;
    // Mode 0711 lets other accounts pass through to Users without listing the server folder.
    // Without it, the paths below might not be reachable while root acts as the other account.
    fs::permissions(server.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path users = server / "Users";
    fs::create_directory(users);
    WriteBytes(users / "a.ini", std::string(kProfile));
    // Left out of the ownership changes below, so it is the one file here whose owner differs from
    // the folder's.
    WriteBytes(users / "root.ini", std::string(kProfile));  // root's own, 0644
    GiveToServer(users);
    GiveToServer(users / "a.ini");
    {
        // The inner block bounds the hold's lifetime: its end gives root its own rights back,
        // which the last save of the test relies on.
        const users::HeldUsersFolder held = users::HoldUsersFolder(users::UsersFolder(server.path()));
        ASSERT_EQ(held.refusal, users::UsersFolderRefusal::None);
        ASSERT_TRUE(held.hold->ActingAs().has_value());
        EXPECT_EQ(held.hold->ActingAs()->user, kServer);

        ASSERT_TRUE(users::WriteIni("Generale", "Email", "b@x", users / "a.ini").ok);
        ASSERT_TRUE(users::WriteIni("Generale", "Email", "n@x", users / "new.ini").ok);
        EXPECT_EQ(StatOf(users / "a.ini").st_uid, kServer);
        // This file did not exist before the save, so its owner shows which account created it;
        // the same goes for the work folder checked next.
        EXPECT_EQ(StatOf(users / "new.ini").st_uid, kServer);
        EXPECT_EQ(StatOf(users / ".users-admin").st_uid, kServer);
        const users::Status refused = users::WriteIni("Generale", "Email", "r@x", users / "root.ini");
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.reason, "the user file belongs to another account than the Users folder");
        EXPECT_EQ(ReadBytes(users / "root.ini"), kProfile);
    }
    // Let go: root's own rights again.
    ASSERT_TRUE(users::WriteIni("Generale", "Email", "r@x", users / "root.ini").ok);
    EXPECT_EQ(ReadBytes(users / "root.ini"), "[Generale]\r\nUsername=a\r\nEmail=r@x\r\n");
}

// ---- What a save writes.

struct WriteCase {
    const char* name;
    // Receives the Users folder itself, already holding a.ini, whereas the arrange step of
    // FolderCase receives the server folder above it.
    std::function<void(const fs::path& users, const fs::path& outside)> arrange;
    std::string reason;
    bool rootOnly;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class SaveRefused : public ::testing::TestWithParam<WriteCase> {};

// Every case passes the folder check and must fail only at the save, with the exact reason text.
// The checks afterwards cover both the user file and the outside folder, so a save that reports
// failure after a partial write or through a link is caught.
TEST_P(SaveRefused, LeavesEveryFileAsItWas) {
    const WriteCase& c = GetParam();
    if (c.rootOnly && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give a file to another account";
    }
    TempFolder server;
    TempFolder outside;
    const fs::path users = server / "Users";
    fs::create_directory(users);
    WriteBytes(users / "a.ini", std::string(kProfile));
    WriteBytes(outside / "secret.ini", "[Generale]\r\nEmail=secret\r\n");
    // Bait for the case where the work folder is a link to this folder: following it would meet a
    // file with a journal's extension, which must be neither applied nor removed.
    WriteBytes(outside / "x.journal", "planted");
    c.arrange(users, outside.path());
    const std::string listed = FolderListing(outside.path());
    const users::HeldUsersFolder held = users::HoldUsersFolder(users::UsersFolder(server.path()));
    ASSERT_EQ(held.refusal, users::UsersFolderRefusal::None);
    // Listing users also settles journals, as the last test shows, so this call gives the planted
    // one a chance to do harm before the save is tried.
    EXPECT_EQ(users::ListUsers(server.path()).size(), 1u);
    const users::Status status = users::WriteIni("Generale", "Email", "b@x", users / "a.ini");
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.reason, c.reason);
    // In the hard link case a.ini is another name for secret.ini, so unchanged means the secret's
    // text. Wrapping the literal in std::string compares characters; two plain pointers would
    // compare addresses.
    EXPECT_EQ(ReadBytes(users / "a.ini"), c.name == std::string("a_hard_link_of_a_file_outside")
                                              ? "[Generale]\r\nEmail=secret\r\n"
                                              : std::string(kProfile));
    EXPECT_EQ(ReadBytes(outside / "secret.ini"), "[Generale]\r\nEmail=secret\r\n");
    EXPECT_EQ(ReadBytes(outside / "x.journal"), "planted");
    EXPECT_EQ(FolderListing(outside.path()), listed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveRefused,
    ::testing::Values(
        WriteCase{"a_hard_link_of_a_file_outside",
                  [](const fs::path& users, const fs::path& outside) {
                      // The name has to be free first, since creating a hard link fails when the
                      // target name exists.
                      fs::remove(users / "a.ini");
                      fs::create_hard_link(outside / "secret.ini", users / "a.ini");
                  },
                  "the user file has other names (hard links), which a write would change too", false},
        WriteCase{"a_file_of_another_account",
                  [](const fs::path& users, const fs::path&) {
                      // Account 65533 is neither root, which owns Users in this test, nor kServer,
                      // so the owners are sure to differ.
                      ASSERT_EQ(::chown((users / "a.ini").c_str(), 65533, 65533), 0);
                  },
                  "the user file belongs to another account than the Users folder", true},
        WriteCase{"the_work_folder_a_link",
                  [](const fs::path& users, const fs::path& outside) {
                      fs::create_directory_symlink(outside, users / ".users-admin");
                  },
                  "the work folder of the Users folder (.users-admin) is a link or other accounts can change it",
                  false},
        WriteCase{"the_work_folder_open_to_every_account",
                  [](const fs::path& users, const fs::path&) {
                      fs::create_directory(users / ".users-admin");
                      fs::permissions(users / ".users-admin", fs::perms::all);
                  },
                  "the work folder of the Users folder (.users-admin) is a link or other accounts can change it",
                  false}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// ---- The journal of an in-place save, run as root.

// A save of Email=bbbbbb@x cut short in place, the file then as `left`.
void CutInPlaceSave(const fs::path& file, const std::string& left) {
    // The checks inside can fail fatally without stopping the caller, which is why callers wrap
    // this in ASSERT_NO_FATAL_FAILURE.
    testing_support::CutInPlaceSave(file, "Generale", "Email", "bbbbbb@x", left);
}

// A read that found the held work folder without journals spares the next
// reads the look, until the folder's names change: a journal a save then
// leaves is settled by the next read.
TEST(InPlaceJournal, MadeAfterAReadFoundNoneIsSettledByTheNextRead) {
    const std::string saved = "[Generale]\r\nUsername=a\r\nEmail=bbbbbb@x\r\n";
    // Takes 33 bytes of the new text and the old text's last two, giving "Email=bbb" and its line
    // ending. The file keeps its old length of 35 bytes, where the finished save has 40.
    const std::string partWay = saved.substr(0, 33) + std::string(kProfile).substr(33);
    TempFolder server;
    const fs::path users = server / "Users";
    // The work folder is made here, before any save, so that its times can be set back before the
    // first read looks into it.
    fs::create_directories(users / ".users-admin");
    WriteBytes(users / "a.ini", std::string(kProfile));
    // Its names last changed an hour ago: a look that finds no journal counts.
    const timespec anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (users / ".users-admin").c_str(), anHourAgo, 0), 0);
    const users::HeldUsersFolder held = users::HoldUsersFolder(users::UsersFolder(server.path()));
    ASSERT_EQ(held.refusal, users::UsersFolderRefusal::None);
    EXPECT_EQ(users::ReadIni("Generale", "Email", "", users / "a.ini"), "a@x");

    // Leaving a journal adds a name to the work folder, which is the change that must make the
    // next read look again.
    ASSERT_NO_FATAL_FAILURE(CutInPlaceSave(users / "a.ini", partWay));
    // The file alone would give "bbb" at this point; the full value shows that the read settled
    // the journal first, and the next check shows that the file itself was completed.
    EXPECT_EQ(users::ReadIni("Generale", "Email", "", users / "a.ini"), "bbbbbb@x");
    EXPECT_EQ(ReadBytes(users / "a.ini"), saved);
    EXPECT_EQ(FolderListing(users), "a.ini\n");
}

// Root trusts only a journal root made: one the folder's owner could have
// made, whatever bytes it names, is left alone.
TEST(InPlaceJournal, AsRootOnlyOneRootMadeIsActedOn) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as another account needs root";
    }
    // The write cut short three bytes into the new value.
    const std::string saved = "[Generale]\r\nUsername=a\r\nEmail=bbbbbb@x\r\n";
    const std::string partWay = saved.substr(0, 33) + std::string(kProfile).substr(33);
    for (const bool planted : {false, true}) {
        SCOPED_TRACE(planted ? "made by the folder's owner" : "made by root");
        TempFolder server;
        const fs::path users = server / "Users";
        fs::create_directory(users);
        WriteBytes(users / "a.ini", std::string(kProfile));
        GiveToServer(users);
        GiveToServer(users / "a.ini");
        const users::HeldUsersFolder held = users::HoldUsersFolder(users::UsersFolder(server.path()));
        ASSERT_EQ(held.refusal, users::UsersFolderRefusal::None);
        ASSERT_NO_FATAL_FAILURE(CutInPlaceSave(users / "a.ini", partWay));
        fs::path journal;
        // The test knows only the journal's extension, so it searches for it. An empty path after
        // the loop means none was left, and the test stops before using it.
        for (const fs::directory_entry& entry : fs::directory_iterator(users / ".users-admin")) {
            if (entry.path().extension() == ".journal") {
                journal = entry.path();
            }
        }
        ASSERT_FALSE(journal.empty()) << FolderListing(users);
        // The journal is root's even though the folder belongs to the other account and is held,
        // so ownership can tell the two origins apart.
        EXPECT_EQ(StatOf(journal).st_uid, 0u);
        if (planted) {
            // Only the owner changes, while the bytes stay those of a valid journal; any
            // difference in the outcome therefore comes from ownership alone.
            GiveToServer(journal);
        }
        EXPECT_EQ(users::ListUsers(server.path()).size(), 1u);
        // Root's journal completes the file to "bbbbbb@x" and is then gone. The given-away one
        // leaves "bbb" in the file and stays in place itself.
        EXPECT_EQ(ReadBytes(users / "a.ini"), planted ? partWay : saved);
        EXPECT_EQ(fs::exists(journal), planted);
    }
}

}  // namespace

#endif
