// Who else may change a file or a folder on its way: real folders with real
// owners and modes, looked at by this process or by a child that runs as
// another account.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <optional>
#include <string>

#include "platform.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;
using testing_support::WriteBytes;

#ifdef _WIN32

TEST(ChangeableByOthers, TellsNothingOnWindows) {
    TempFolder work;
    WriteBytes(work / "users_admin.exe", "MZ");
    EXPECT_EQ(users::platform::ChangeableByOthers(work / "users_admin.exe"), std::nullopt);
}

#else

constexpr uid_t kOther = 65534;  // nobody
constexpr uid_t kThird = 65533;  // an account no file here belongs to otherwise

// work/a/b/users_admin, all root's and 0755 (work too, so that the child
// that runs as kOther may reach it) until a case changes one of them.
struct Chain {
    fs::path a, b, exe;
};

struct ChangeableCase {
    const char* name;
    void (*arrange)(const Chain& chain);
    std::optional<uid_t> lookingAccount;  // the check runs as this account; nothing: as root
    const char* expected;                 // relative to work; nullptr for nothing
    const char* checked = nullptr;        // relative to work; nullptr: the executable
};

void PrintTo(const ChangeableCase& c, std::ostream* out) { *out << c.name; }

void Own(const fs::path& path, uid_t owner) { ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path; }
void Mode(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// The answer of a child process that runs as `account`, through a pipe.
std::optional<std::string> CheckedAs(uid_t account, const fs::path& file) {
    int pipe[2];
    if (::pipe(pipe) != 0) {
        return "no pipe";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe[0]);
        if (::setgid(account) != 0 || ::setuid(account) != 0) {
            ::_exit(3);
        }
        const auto changeable = users::platform::ChangeableByOthers(file);
        const std::string answer = changeable ? "+" + changeable->string() : "-";
        const bool written = ::write(pipe[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        ::_exit(written ? 0 : 4);
    }
    ::close(pipe[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "the child failed (" + std::to_string(status) + ")";
    }
    if (answer == "-") {
        return std::nullopt;
    }
    return answer.substr(1);
}

class ChangeableByOthers : public testing::TestWithParam<ChangeableCase> {};

TEST_P(ChangeableByOthers, NamesTheFirstItemAnotherAccountMayChange) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs the superuser, to give files and folders to other accounts";
    }
    TempFolder work;
    Mode(work.path(), 0755);
    const Chain chain{work / "a", work / "a" / "b", work / "a" / "b" / "users_admin"};
    fs::create_directories(chain.b);
    WriteBytes(chain.exe, "#!/bin/true\n");
    Mode(chain.a, 0755);
    Mode(chain.b, 0755);
    Mode(chain.exe, 0755);
    GetParam().arrange(chain);
    if (HasFatalFailure()) {
        return;
    }

    const std::optional<std::string> expected =
        GetParam().expected != nullptr ? std::optional<std::string>((work / GetParam().expected).string())
                                       : std::nullopt;
    const fs::path checked = GetParam().checked != nullptr ? work / GetParam().checked : chain.exe;
    if (GetParam().lookingAccount) {
        EXPECT_EQ(CheckedAs(*GetParam().lookingAccount, checked), expected);
    } else {
        const auto changeable = users::platform::ChangeableByOthers(checked);
        EXPECT_EQ(changeable ? std::optional<std::string>(changeable->string()) : std::nullopt, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Places, ChangeableByOthers,
    testing::Values(
        ChangeableCase{"RootsFoldersClosedToOthers", [](const Chain&) {}, std::nullopt, nullptr},
        ChangeableCase{"FileOfAnotherAccount", [](const Chain& c) { Own(c.exe, kOther); }, std::nullopt,
                       "a/b/users_admin"},
        ChangeableCase{"FileItsGroupMayWrite", [](const Chain& c) { Mode(c.exe, 0775); }, std::nullopt,
                       "a/b/users_admin"},
        ChangeableCase{"FileEveryoneMayWrite", [](const Chain& c) { Mode(c.exe, 0757); }, std::nullopt,
                       "a/b/users_admin"},
        ChangeableCase{"InAFolderOfAnotherAccount", [](const Chain& c) { Own(c.b, kOther); }, std::nullopt,
                       "a/b/users_admin"},
        ChangeableCase{"InAFolderItsGroupMayWrite", [](const Chain& c) { Mode(c.b, 0775); }, std::nullopt,
                       "a/b/users_admin"},
        ChangeableCase{"FolderInAFolderOfAnotherAccount", [](const Chain& c) { Own(c.a, kOther); }, std::nullopt,
                       "a/b"},
        ChangeableCase{"FolderInAFolderEveryoneMayWrite", [](const Chain& c) { Mode(c.a, 0777); }, std::nullopt,
                       "a/b"},
        // A sticky folder open to all guards what root owns in it, as /tmp does.
        ChangeableCase{"RootsFileInAStickyFolderOpenToAll", [](const Chain& c) { Mode(c.b, 01777); }, std::nullopt,
                       nullptr},
        ChangeableCase{"RootsFolderInAStickyFolderOpenToAll", [](const Chain& c) { Mode(c.a, 01777); },
                       std::nullopt, nullptr},
        ChangeableCase{"AnothersFileInAStickyFolder",
                       [](const Chain& c) {
                           Mode(c.b, 01777);
                           Own(c.exe, kOther);
                       },
                       std::nullopt, "a/b/users_admin"},
        // The sticky bit guards nothing from the folder's owner.
        ChangeableCase{"StickyFolderOfAnotherAccount",
                       [](const Chain& c) {
                           Own(c.b, kOther);
                           Mode(c.b, 01777);
                       },
                       std::nullopt, "a/b/users_admin"},
        // A link on the way counts by the folders of its target.
        ChangeableCase{"LinkToAFileOfAnotherAccountsFolder",
                       [](const Chain& c) {
                           fs::create_directory_symlink(c.b, c.a.parent_path() / "link");
                           Own(c.b, kOther);
                       },
                       std::nullopt, "a/b/users_admin", "link/users_admin"},
        // What cannot be looked at is not taken for safe.
        ChangeableCase{"FileThatIsNotThere", [](const Chain& c) { fs::remove(c.exe); }, std::nullopt,
                       "a/b/users_admin"},
        // Run as another account, its own files are as good as root's.
        ChangeableCase{"OwnFileOfTheLookingAccount", [](const Chain& c) { Own(c.exe, kOther); }, kOther, nullptr},
        ChangeableCase{"OwnFolderOfTheLookingAccount", [](const Chain& c) { Own(c.b, kOther); }, kOther, nullptr},
        ChangeableCase{"FileOfAThirdAccount", [](const Chain& c) { Own(c.exe, kThird); }, kOther,
                       "a/b/users_admin"},
        ChangeableCase{"FolderOfAThirdAccount", [](const Chain& c) { Own(c.a, kThird); }, kOther, "a/b"}),
    [](const testing::TestParamInfo<ChangeableCase>& info) { return std::string(info.param.name); });

#endif

}  // namespace
