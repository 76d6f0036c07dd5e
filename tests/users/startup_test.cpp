#include <gtest/gtest.h>

#include <random>
#ifdef _WIN32
#include <windows.h>
#endif

#include <string>
#include <vector>

#include "startup.h"
#include "temp_folder.h"
#include "user_model.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;
using testing_support::WriteBytes;

std::vector<std::string> Names(const std::vector<users::UserEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) {
        names.push_back(e.name);
    }
    return names;
}

TEST(UsersFolder, JoinsAsPlainText) {
#ifdef _WIN32
    EXPECT_EQ(users::UsersFolder(L"C:\\Lumora").native(), L"C:\\Lumora\\Users\\");
#else
    EXPECT_EQ(users::UsersFolder("/srv/game").native(), "/srv/game/Users/");
#endif
}

// Hidden by either platform's convention: a leading dot, or the attribute.
void MakeHidden(const fs::path& file) {
    WriteBytes(file, "");
#ifdef _WIN32
    ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN));
#endif
}

TEST(ArquivoExiste, TellsFoldersFromFiles) {
    TempFolder folder;
    WriteBytes(folder / "file.ini", "x");
    fs::create_directory(folder / "dir");
    struct Case {
        std::string path;
        bool folderMode;
        bool expected;
    };
    const std::string base = folder.path().string();
    std::vector<Case> cases = {Case{"", true, false}, Case{"", false, false},
                               Case{base + "/file.ini", true, false}, Case{base + "/file.ini", false, true},
                               Case{base + "/dir", true, true}, Case{base + "/dir/", true, true},
                               Case{base + "/dir", false, true},
                               Case{base + "/none", true, false}, Case{base + "/none", false, false},
                               Case{base + "/file.ini/", true, false}};
#ifndef _WIN32  // this MinGW's std::filesystem makes no links
    fs::create_directory_symlink(folder / "dir", folder / "dirlink");
    cases.push_back(Case{base + "/dirlink/", true, true});
#endif
    for (const Case& c : cases) {
        EXPECT_EQ(users::ArquivoExiste(c.path, c.folderMode), c.expected) << c.path << " " << c.folderMode;
    }
}

TEST(ListUsers, ListsOnlyVisibleIniFiles) {
    TempFolder program;
    const fs::path usersDir = program / "Users";
    fs::create_directory(usersDir);
    WriteBytes(usersDir / "ana.ini", "");
    WriteBytes(usersDir / "B.INI", "");
    WriteBytes(usersDir / "notes.txt", "");
    fs::create_directory(usersDir / "old.ini");
    MakeHidden(usersDir / ".h.ini");
    EXPECT_EQ(Names(users::ListUsers(program.path())), (std::vector<std::string>{"ana.ini", "B.INI"}));
}

// Windows's "*.ini" also matches 8.3 short names: "backup.ini2" is
// BACKUP~1.INI there. Only names that end in ".ini" are users.
TEST(ListUsers, OnlyNamesThatReallyEndInIni) {
    TempFolder program;
    const fs::path usersDir = program / "Users";
    fs::create_directory(usersDir);
    for (const char* name : {"ana.ini", "longname.initial", "zz.ini~", "backup.ini2", "ana.ini_old", "C.InI",
                             "notes.ini.txt", "ini"}) {
        WriteBytes(usersDir / name, "");
    }
#ifdef _WIN32
    WriteBytes(usersDir / "system.ini", "");
    ASSERT_TRUE(::SetFileAttributesW((usersDir / "system.ini").c_str(), FILE_ATTRIBUTE_SYSTEM));
#endif
    EXPECT_EQ(Names(users::ListUsers(program.path())), (std::vector<std::string>{"ana.ini", "C.InI"}));
}

TEST(ListUsers, OrdersByUpperCasedNameAndLeavesLinksOut) {
    TempFolder program;
    const fs::path usersDir = program / "Users";
    fs::create_directory(usersDir);
    for (const char* name : {"zed.ini", "Bob.Ini", "alice.ini", "_x.ini", "\xC3\xA9va.ini", "b2.ini", "ab.ini"}) {
        WriteBytes(testing_support::Utf8Path(usersDir, name), "");
    }
    std::vector<std::string> expected = {"ab.ini", "alice.ini", "b2.ini", "Bob.Ini", "zed.ini", "_x.ini",
                                         "\xC3\xA9va.ini"};
#ifndef _WIN32  // this MinGW's std::filesystem makes no links
    WriteBytes(program / "outside.ini", "");
    fs::create_symlink(program / "outside.ini", usersDir / "linked.ini");
    fs::create_symlink(program / "gone.ini", usersDir / "dangling.ini");
#endif
    // Upper-cased, "_" (0x5F) sorts after the letters, as on the server.
    EXPECT_EQ(Names(users::ListUsers(program.path())), expected);
}

// Long names alike in their first sixteen upper-cased bytes, names equal but
// for case, and letters beyond ASCII whose upper case sorts elsewhere.
TEST(ListUsers, OrdersNamesAlikeAtTheStartByTheirWholeName) {
    TempFolder program;
    const fs::path usersDir = program / "Users";
    fs::create_directory(usersDir);
    // Windows names ignore case: "mia.ini" would be "Mia.ini" there.
    for (const char* name : {"guild-member-0002.ini", "GUILD-MEMBER-0001.ini", "guild-member-00010.ini", "Mia.ini",
#ifndef _WIN32
                             "mia.ini",
#endif
                              "Ã¶zil.ini", "Zoe.ini", "Ãra.ini", "guild-member.ini"}) {
        WriteBytes(testing_support::Utf8Path(usersDir, name), "");
    }
    // "." sorts before "0"; upper-cased "Ö" (U+00D6) after "Z"; "Mia" and
    // "mia" by their raw bytes, so "M" first.
    const std::vector<std::string> expected = {"GUILD-MEMBER-0001.ini", "guild-member-00010.ini",
                                         "guild-member-0002.ini", "guild-member.ini", "Mia.ini",
#ifndef _WIN32
                                         "mia.ini",
#endif
                                         "Zoe.ini", "Ãra.ini",
                                         "Ã¶zil.ini"};
    EXPECT_EQ(Names(users::ListUsers(program.path())), expected);
}

TEST(ListUsers, EmptyOrMissingFolderGivesNothing) {
    TempFolder program;
    EXPECT_TRUE(users::ListUsers(program.path()).empty());
    fs::create_directory(program / "Users");
    EXPECT_TRUE(users::ListUsers(program.path()).empty());
}

// Windows names are UTF-16: no name there is bytes of an unknown code.
#ifndef _WIN32
TEST(ListUsers, NonUtf8NameShowsAsCp1252AndKeepsItsFile) {
    TempFolder program;
    fs::create_directory(program / "Users");
    const std::string rawName = "Jo\xE3o.ini";  // Windows-1252, copied from a server
    WriteBytes(program / "Users" / rawName, "[Generale]\r\nUsername=joao\r\n");
    const auto entries = users::ListUsers(program.path());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "Jo\xC3\xA3o.ini");
    EXPECT_EQ(entries[0].file, rawName);
    const users::UserFile file(users::UsersFolder(program.path()), entries[0]);
    EXPECT_EQ(file.Path().native(), program.path().native() + "/Users/" + rawName);
}
#endif

TEST(StartUp, RefusesWithoutUsersFolderAndListsOtherwise) {
    // A lock of the test's own: the account's would meet any copy of the
    // tool that the same account runs meanwhile.
    TempFolder lock;
    TempFolder program;
    {
        const users::StartUpResult result = users::StartUp(program.path(), lock.path());
        EXPECT_EQ(result.refusal, users::StartUpRefusal::NoUsersFolder);
        EXPECT_TRUE(result.users.empty());
    }
    WriteBytes(program / "Users", "a plain file");
    EXPECT_EQ(users::StartUp(program.path(), lock.path()).refusal, users::StartUpRefusal::NoUsersFolder);
    fs::remove(program / "Users");
    fs::create_directory(program / "Users");
    WriteBytes(program / "Users" / "b.ini", "");
    WriteBytes(program / "Users" / "A.ini", "");
    const users::StartUpResult result = users::StartUp(program.path(), lock.path());
    EXPECT_EQ(result.refusal, users::StartUpRefusal::None);
    EXPECT_EQ(Names(result.users), (std::vector<std::string>{"A.ini", "b.ini"}));
    EXPECT_EQ(result.usersFolder.native(), (program.path() / "Users" / "").native());
}

// Where the program cannot tell its own folder, it must not look for users
// at the root of the disk.
// The refusal is tried on a machine whose root holds a Users folder (as a
// Windows or macOS disk may), made for the test where the suite may make it.
TEST(StartUp, AnUnknownProgramFolderIsRefusedLikeAMissingUsersFolder) {
    const fs::path root = fs::path(fs::current_path().root_path()) / "Users";
    std::error_code error;
    const bool made = !fs::exists(root, error) && fs::create_directory(root, error);
    if (!fs::is_directory(root, error)) {
        GTEST_SKIP() << "no Users folder at the root of the disk, and none can be made there";
    }
    const std::string name = "startup-test-" + std::to_string(std::random_device{}()) + ".ini";
    WriteBytes(root / name, "[Generale]\r\nUsername=root\r\n");
    TempFolder lock;
    const users::StartUpResult result = users::StartUp(fs::path(), lock.path());
    fs::remove(root / name, error);
    if (made) {
        fs::remove(root, error);
    }
    EXPECT_EQ(result.refusal, users::StartUpRefusal::NoUsersFolder);
    EXPECT_TRUE(result.usersFolder.empty()) << "looked for users there";
    EXPECT_TRUE(result.users.empty());
}

}  // namespace
