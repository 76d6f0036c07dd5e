// The step that puts a new user file in place, beside writers it cannot
// see: the server, and other copies of this tool.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file_access.h"
#ifndef _WIN32
#include "held_lock.h"
#endif
#include "platform.h"
#include "profile.h"
#include "startup.h"
#include "temp_folder.h"
#include "update_hooks.h"
#ifdef _WIN32
#include "windows_child.h"
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::FolderListing;
using testing_support::Hooks;
using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::WriteBytes;

// Rewrites a file the way another program may: a new file renamed over it,
// or the same file overwritten. Windows refuses the rename while the tool
// holds the file open, so there the file is overwritten.
void WriteByRename(const fs::path& file, const std::string& bytes) {
#ifdef _WIN32
    WriteBytes(file, bytes);
#else
    const fs::path temp = file.parent_path() / "outside.tmp";
    WriteBytes(temp, bytes);
    fs::rename(temp, file);
#endif
}

struct OutsideCase {
    const char* name;
    bool byRename;
    bool inPlace;  // written in place
};

void PrintTo(const OutsideCase& c, std::ostream* os) { *os << c.name; }

class OutsideWrite : public ::testing::TestWithParam<OutsideCase> {};

// The server's write lands after the tool read the file and before its new
// file takes the old one's place: the tool redoes its change on the new bytes.
TEST_P(OutsideWrite, LandingBeforeTheReplaceIsKept) {
    const OutsideCase& c = GetParam();
    TempFolder folder;
    const fs::path file = folder / "u.ini";
    WriteBytes(file, "[Generale]\r\nGold=100\r\nBan=0\r\n");
    int calls = 0;
    const Hooks guard({.beforeSwap =
                           [&] {
                               if (++calls == 1) {
                                   const std::string outside = "[Generale]\r\nGold=100\r\nBan=1\r\n";
                                   if (c.byRename) {
                                       WriteByRename(file, outside);
                                   } else {
                                       WriteBytes(file, outside);
                                   }
                               }
                           },
                       .inPlace = c.inPlace});
    ASSERT_TRUE(users::WriteIni("Generale", "Gold", "250", file).ok);
    // A second look: the file renamed in makes the save start over, one
    // written where it is has the edit made again and written in place.
    // Where a save in place holds everyone off (not on Windows), one
    // already in place makes the edit again under that hold, after one look.
#ifdef _WIN32
    EXPECT_EQ(calls, 2);
#else
    EXPECT_EQ(calls, c.inPlace ? 1 : 2);
#endif
    EXPECT_EQ(ReadBytes(file), "[Generale]\r\nGold=250\r\nBan=1\r\n");
    EXPECT_EQ(FolderListing(folder.path()), "u.ini\n");
}

std::vector<OutsideCase> OutsideCases() {
    std::vector<OutsideCase> cases = {OutsideCase{"overwritten", false, false},
                                      OutsideCase{"overwritten_in_place_path", false, true}};
#ifndef _WIN32  // Windows refuses to rename over a file that the tool holds open
    cases.push_back(OutsideCase{"renamed_over", true, false});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Ways, OutsideWrite, ::testing::ValuesIn(OutsideCases()),
                         [](const ::testing::TestParamInfo<OutsideCase>& info) { return std::string(info.param.name); });

TEST(Replace, AFileThatNeverStopsChangingIsAFailureAndKeepsTheOutsideBytes) {
    TempFolder folder;
    const fs::path file = folder / "u.ini";
    WriteBytes(file, "[A]\r\nk=0\r\n");
    int calls = 0;
    const Hooks guard({[&] { WriteByRename(file, "[A]\r\nk=0\r\nn=" + std::to_string(++calls) + "\r\n"); }});
    const users::Status status = users::WriteIni("A", "k", "mine", file);
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.reason, "another program kept changing the file while it was being saved");
    EXPECT_EQ(ReadBytes(file), "[A]\r\nk=0\r\nn=" + std::to_string(calls) + "\r\n");
    EXPECT_EQ(FolderListing(folder.path()), "u.ini\n");
}

TEST(Replace, AMissingFileMadeMeanwhileIsNotOverwritten) {
    TempFolder folder;
    const fs::path file = folder / "u.ini";
    int calls = 0;
    const Hooks guard({[&] {
        if (++calls == 1) {
            WriteBytes(file, "[Generale]\r\nUsername=server\r\n");
        }
    }});
    ASSERT_TRUE(users::WriteIni("Generale", "Email", "a@b", file).ok);
    EXPECT_EQ(ReadBytes(file), "[Generale]\r\nUsername=server\r\nEmail=a@b\r\n");
    EXPECT_EQ(FolderListing(folder.path()), "u.ini\n");
}

// A save killed between the two moves of a Windows swap leaves the user's
// only copy moved aside in the saves' folder, under a name that carries
// the user file's. Whoever comes next puts it back where nothing stands.
struct AsideCase {
    const char* name;
    const char* by;       // list, read or save
    bool userFileBack;    // the server made the file again meanwhile
};

void PrintTo(const AsideCase& c, std::ostream* os) { *os << c.name; }

class MovedAside : public ::testing::TestWithParam<AsideCase> {};

constexpr const char* kAsideName = "0123456789abcdef-12-0~dario.ini.old";
constexpr const char* kAsideBytes = "[Generale]\r\nUsername=dario\r\nBan=0\r\n";

TEST_P(MovedAside, IsPutBackWhereNoUserFileStands) {
    const AsideCase& c = GetParam();
    TempFolder program;
    const fs::path users = program / "Users";
    fs::create_directories(users / ".users-admin");
    const fs::path file = users / "dario.ini";
    WriteBytes(users / ".users-admin" / kAsideName, kAsideBytes);
    if (c.userFileBack) {
        WriteBytes(file, "[Generale]\r\nBan=1\r\n");
    }
    const std::string by = c.by;
    if (by == "list") {
        ASSERT_EQ(users::ListUsers(program.path()).size(), 1U);
    } else if (by == "read") {
        EXPECT_EQ(users::ReadIni("Generale", "Username", "", file), c.userFileBack ? "" : "dario");
    } else {
        ASSERT_TRUE(users::WriteIni("Generale", "Gold", "5", file).ok);
    }
    const std::string put = by == "save" ? std::string(kAsideBytes) + "Gold=5\r\n" : kAsideBytes;
    const std::string kept = by == "save" ? "[Generale]\r\nBan=1\r\nGold=5\r\n" : "[Generale]\r\nBan=1\r\n";
    EXPECT_EQ(ReadBytes(file), c.userFileBack ? kept : put);
    // Never removed while a user file stands: it may be the only copy of something.
    EXPECT_EQ(FolderListing(users), c.userFileBack ? std::string(".users-admin/") + kAsideName + "\ndario.ini\n"
                                                   : std::string("dario.ini\n"));
}

INSTANTIATE_TEST_SUITE_P(Ways, MovedAside,
                         ::testing::Values(AsideCase{"by_listing", "list", false}, AsideCase{"by_read", "read", false},
                                           AsideCase{"by_save", "save", false},
                                           AsideCase{"kept_beside_a_new_file", "list", true},
                                           AsideCase{"kept_beside_a_new_file_by_save", "save", true}),
                         [](const ::testing::TestParamInfo<AsideCase>& info) { return std::string(info.param.name); });

#ifndef _WIN32
// A live save holds its aside file locked: nothing takes it from under it.
TEST(LiveAside, ThatALiveSaveHoldsStaysWhereItIs) {
    TempFolder program;
    const fs::path users = program / "Users";
    fs::create_directories(users / ".users-admin");
    const fs::path aside = users / ".users-admin" / kAsideName;
    WriteBytes(aside, kAsideBytes);
    testing_support::HeldLock lock(aside);
    ASSERT_TRUE(lock.Held());
    EXPECT_TRUE(users::ListUsers(program.path()).empty());
    EXPECT_EQ(FolderListing(users), std::string(".users-admin/") + kAsideName + "\n");
}
#endif

TEST(Replace, ALongestNameSaves) {
    TempFolder folder;
    const fs::path file = folder / (std::string(251, 'n') + ".ini");
    WriteBytes(file, "[A]\r\nk=1\r\n");
    ASSERT_TRUE(users::WriteIni("A", "k", "2", file).ok);
    EXPECT_EQ(ReadBytes(file), "[A]\r\nk=2\r\n");
}

#ifdef _WIN32
// Runs the writer program for each prefix at once; true when all succeed.
bool WriteFromProcesses(const fs::path& file, int writes) {
    std::vector<std::unique_ptr<testing_support::WindowsChild>> children;
    for (const wchar_t* prefix : {L"a", L"b"}) {
        children.push_back(std::make_unique<testing_support::WindowsChild>(
            users::platform::ExecutableFolder() / "test_writer.exe",
            std::vector<std::wstring>{file.wstring(), prefix, std::to_wstring(writes)}));
    }
    bool all = true;
    for (auto& child : children) {
        const std::string ending = child->WaitForEnd(std::chrono::minutes(5));
        EXPECT_EQ(ending, "exited 0") << "a write failed";
        all = all && ending == "exited 0";
    }
    return all;
}
#else
int Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool WriteFromProcesses(const fs::path& file, int writes) {
    std::vector<pid_t> children;
    for (const char* prefix : {"a", "b"}) {
        const pid_t pid = ::fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            return false;
        }
        if (pid == 0) {
            for (int i = 0; i < writes; ++i) {
                if (!users::WriteIni("Generale", prefix + std::to_string(i), std::to_string(i), file).ok) {
                    ::_exit(1);
                }
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    bool all = true;
    for (const pid_t pid : children) {
        const int status = Reap(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";
        all = all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return all;
}
#endif

// Two copies of the tool writing one file at once lose nothing of each other.
TEST(Replace, TwoWritingProcessesLoseNoWrite) {
    TempFolder folder;
    const fs::path file = folder / "u.ini";
    WriteBytes(file, "[Generale]\r\nUsername=both\r\n");
    constexpr int kWrites = 2000;
    EXPECT_TRUE(WriteFromProcesses(file, kWrites));
    const users::ProfileText text(ReadBytes(file));
    int lost = 0;
    for (const char* prefix : {"a", "b"}) {
        for (int i = 0; i < kWrites; ++i) {
            lost += text.Value("Generale", prefix + std::to_string(i), "<lost>") == std::to_string(i) ? 0 : 1;
        }
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(text.Value("Generale", "Username"), "both");
    EXPECT_EQ(FolderListing(folder.path()), "u.ini\n");
}

// Owners and groups are POSIX's; Windows keeps them in the ACL that
// ReplaceFileW carries over.
#ifndef _WIN32
// The server's account owns the files; an administrator in its group edits
// them. A new file would be the administrator's, so the file is written in
// place instead, and stays the server's.
struct OwnerCase {
    const char* name;
    bool inGroup;
    const char* reason;  // empty: the save works
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class OwnerKept : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(OwnerKept, WhenAnotherAccountOwnsTheFile) {
    const OwnerCase& c = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs the superuser, to give the file to another account";
    }
    constexpr uid_t kServer = 4242;
    constexpr gid_t kServerGroup = 4343;
    constexpr uid_t kAdministrator = 5656;
    TempFolder root;
    fs::permissions(root.path(), fs::perms::all);
    const fs::path folder = root / "Users";
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), kServer, kServerGroup), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
    const fs::path file = folder / "u.ini";
    const std::string before = "[Generale]\r\nBan=0\r\n";
    WriteBytes(file, before);
    ASSERT_EQ(::chown(file.c_str(), kServer, kServerGroup), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const gid_t groups[] = {kServerGroup};
        if (::setgroups(c.inGroup ? 1 : 0, groups) != 0 || ::setgid(kAdministrator) != 0 ||
            ::setuid(kAdministrator) != 0) {
            ::_exit(3);
        }
        const users::Status status = users::WriteIni("Generale", "Ban", "1", file);
        ::_exit(status.reason == c.reason ? 0 : 1);
    }
    const int status = Reap(pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "could not become the administrator";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save did not end with \"" << c.reason << "\"";
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kServer);
    EXPECT_EQ(info.st_gid, kServerGroup);
    EXPECT_EQ(info.st_mode & 07777, 0664U);
    EXPECT_EQ(ReadBytes(file), *c.reason == '\0' ? "[Generale]\r\nBan=1\r\n" : before);
    EXPECT_EQ(FolderListing(folder), "u.ini\n");
}

INSTANTIATE_TEST_SUITE_P(Administrators, OwnerKept,
                         ::testing::Values(OwnerCase{"in_the_servers_group", true, ""},
                                           OwnerCase{"outside_the_group", false,
                                                     "you are not allowed to write the file (Permission denied)"}),
                         [](const ::testing::TestParamInfo<OwnerCase>& info) { return std::string(info.param.name); });
#endif

}  // namespace
