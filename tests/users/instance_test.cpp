// The single-instance check, with real processes: each copy is a run of the
// instance_probe program. The lock's place follows from the user id alone,
// so each test runs its copies under a user id of its own (which needs the
// superuser) and never meets another test or a real copy of the tool. The
// copies see a password file and a /run/user of the test's own (in a mount
// namespace of theirs), where that user's home and runtime folder are the
// test's temporary folders.
// On Windows the lock is the account's, so the copies run as the test does.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "temp_folder.h"
#ifdef _WIN32
#include "platform.h"
#include "windows_child.h"
#else
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;
using testing_support::WriteBytes;

// Only a guard against a hung probe; a healthy one answers at once.
constexpr auto kPatience = std::chrono::seconds(20);

#ifndef _WIN32
bool IsLockPlaceVariable(const std::string& entry) {
    for (const char* name : {"XDG_RUNTIME_DIR=", "TMPDIR=", "TMP=", "TEMP=", "TEMPDIR="}) {
        if (entry.rfind(name, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The test's own environment, minus everything that says where the lock
// goes, plus `settings` ("NAME=value").
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& settings) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!IsLockPlaceVariable(*entry)) {
            env.emplace_back(*entry);
        }
    }
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

std::string Describe(int status) {
    if (WIFEXITED(status)) {
        return "exited " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

#endif

// One running copy. Whatever happens in the test, the destructor leaves no
// process behind.
class Probe {
public:
#ifdef _WIN32
    static constexpr const char* kKilled = "killed";

    explicit Probe(const fs::path& programFolder)
        : child_(users::platform::ExecutableFolder() / "instance_probe.exe", {programFolder.wstring()}) {}

    void CloseInput() { child_.CloseInput(); }
    void Kill() { child_.Kill(); }
    bool Running() { return child_.Running(); }
    std::string WaitForEnd() { return child_.WaitForEnd(kPatience); }
#else
    static constexpr const char* kKilled = "signal 9";

    // `passwd` and `runUser` stand at /etc/passwd and /run/user for the copy.
    Probe(const fs::path& programFolder, uid_t uid, const fs::path& passwd, const fs::path& runUser,
          const std::vector<std::string>& settings) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            throw std::runtime_error("pipe2 failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);

        std::string program = INSTANCE_PROBE;
        std::string folder = programFolder.string();
        std::string user = std::to_string(uid);
        std::string passwdFile = passwd.string();
        std::string runUserFolder = runUser.string();
        std::vector<char*> argv = {program.data(), folder.data(), user.data(), passwdFile.data(), runUserFolder.data(),
                                   nullptr};
        std::vector<std::string> env = ChildEnvironment(settings);
        std::vector<char*> envp;
        for (std::string& entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);

        const int error = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        output_ = output[0];
        if (error != 0) {
            pid_ = -1;
            CloseAll();
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
        }
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    ~Probe() {
        CloseAll();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    void CloseInput() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
    }

    void Kill() { ::kill(pid_, SIGKILL); }

    // Not yet ended (and not yet reaped).
    bool Running() {
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            pid_ = -1;
            ended_ = Describe(status);
        }
        return pid_ > 0;
    }

    // How the copy ended, once it has; "still running" if it does not end.
    std::string WaitForEnd() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (Running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return "still running";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return ended_;
    }
#endif

    // The next line of output without its line ending; a marker in angle
    // brackets when none comes.
    std::string ReadLine() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            const std::size_t newline = pending_.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();  // a Windows program's text output
                }
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return "<no answer: '" + pending_ + "'>";
            }
            if (!ReadSome(left)) {
                return "<end of output: '" + pending_ + "'>";
            }
        }
    }

    // Whatever else the copy printed, up to the end of its output.
    std::string ReadRest() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return pending_ + "<output still open>";
            }
            if (!ReadSome(left)) {
                return std::exchange(pending_, {});
            }
        }
    }

private:
#ifdef _WIN32
    bool ReadSome(std::chrono::milliseconds patience) { return child_.ReadSome(pending_, patience); }

    testing_support::WindowsChild child_;
#else
    // False at the end of the output or when nothing comes in time.
    bool ReadSome(std::chrono::milliseconds patience) {
        pollfd wait{output_, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(patience.count()));
        if (ready < 0 && errno == EINTR) {
            return true;
        }
        if (ready <= 0) {
            return false;
        }
        char buffer[256];
        const ssize_t got = ::read(output_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            return true;
        }
        if (got <= 0) {
            return false;
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    void CloseAll() {
        CloseInput();
        if (output_ >= 0) {
            ::close(output_);
            output_ = -1;
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string ended_;
#endif
    std::string pending_;
};

#ifndef _WIN32
// Tries to take the lock on `file` from the test process itself.
class TestFlock {
public:
    explicit TestFlock(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            taken_ = true;
        } else {
            error_ = errno;
        }
    }
    TestFlock(const TestFlock&) = delete;
    TestFlock& operator=(const TestFlock&) = delete;
    ~TestFlock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    [[nodiscard]] bool taken() const { return taken_; }
    [[nodiscard]] int error() const { return error_; }

private:
    int fd_;
    bool taken_ = false;
    int error_ = 0;
};

// Why a copy could not have a mount namespace of its own; empty when it can.
std::string NoMountNamespace() {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return std::strerror(errno);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        int error = 0;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error = errno;
        }
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(0);
    }
    ::close(report[1]);
    int error = pid < 0 ? errno : 0;
    if (pid > 0) {
        (void)!::read(report[0], &error, sizeof error);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(report[0]);
    return error == 0 ? std::string() : std::strerror(error);
}

const char* Setpriv() {
    for (const char* path : {"/usr/bin/setpriv", "/bin/setpriv"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return nullptr;
}

// Runs `argv` as the unprivileged user `uid` (its group too, and no other
// group) through setpriv; how it ended.
std::string RunAs(uid_t uid, const std::vector<std::string>& argv) {
    std::vector<std::string> all = {Setpriv(), "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                    "--clear-groups", "--"};
    all.insert(all.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (std::string& arg : all) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    // Its refusal is told by its exit code; its words would only clutter the test's output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return "not started";
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Describe(status);
}

std::vector<fs::path> FilesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    return files;
}
#endif

class InstanceTest : public ::testing::Test {
protected:
#ifdef _WIN32
    std::unique_ptr<Probe> Start(const fs::path& programFolder) { return std::make_unique<Probe>(programFolder); }
#else
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs the superuser, to run the copies under a user id of their own";
        }
        if (const std::string why = NoMountNamespace(); !why.empty()) {
            GTEST_SKIP() << "needs a mount namespace for the copies, to give their user a home: " << why;
        }
        fs::permissions(programs_.path(), fs::perms::all);  // reachable by the copies
        fs::permissions(runtime_.path(), fs::perms::all);
        fs::permissions(temp_.path(), fs::perms::all);
        fs::permissions(runUser_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        ASSERT_EQ(::chown(home_.path().c_str(), Uid(), Uid()), 0);
        WritePasswd(true);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(SharedFolder(), ignored);
    }

    // The machine's accounts, and the test's user with home_ for its home
    // when `listed`.
    void WritePasswd(bool listed) const {
        std::ifstream machine("/etc/passwd", std::ios::binary);
        std::string text{std::istreambuf_iterator<char>(machine), std::istreambuf_iterator<char>()};
        if (listed) {
            const std::string uid = std::to_string(Uid());
            text += "probe:x:" + uid + ":" + uid + "::" + home_.path().string() + ":/bin/sh\n";
        }
        WriteBytes(passwd_ / "passwd", text);
    }

    // A user id no account has, one per test process.
    [[nodiscard]] uid_t Uid() const { return static_cast<uid_t>(3'000'000 + ::getpid()); }

    // Where a copy of that user keeps its lock, as it has no runtime folder.
    [[nodiscard]] fs::path OwnLockFolder() const { return home_ / ".lumora-users-admin"; }
    [[nodiscard]] fs::path LockName() const { return "lumora-users-admin-" + std::to_string(Uid()) + ".lock"; }
    [[nodiscard]] fs::path LockFile() const { return OwnLockFolder() / LockName(); }
    // Its runtime folder, as /run/user/<uid> (missing unless a test makes it).
    [[nodiscard]] fs::path RuntimeFolder() const { return runUser_ / std::to_string(Uid()); }
    // Where earlier versions kept the lock when there was no runtime folder:
    // a folder any account can make first.
    [[nodiscard]] fs::path SharedFolder() const { return "/tmp/lumora-users-admin-" + std::to_string(Uid()); }

    std::vector<std::string> Settings() const {
        return {"XDG_RUNTIME_DIR=" + runtime_.path().string(), "TMPDIR=" + temp_.path().string()};
    }

    std::unique_ptr<Probe> Start(const fs::path& programFolder,
                                 const std::optional<std::vector<std::string>>& settings = std::nullopt) {
        return std::make_unique<Probe>(programFolder, Uid(), passwd_ / "passwd", runUser_.path(),
                                       settings ? *settings : Settings());
    }
#endif

    // A program folder whose Users folder holds `users` profile files, and a
    // file that is not one.
    fs::path ProgramFolder(const std::string& name, int users) {
        const fs::path folder = programs_ / name;
        fs::create_directories(folder / "Users");
        for (int i = 1; i <= users; ++i) {
            WriteBytes(folder / "Users" / ("Utente" + std::to_string(i) + ".ini"), "[Generale]\r\nNome=Utente\r\n");
        }
        WriteBytes(folder / "Users" / "leggimi.txt", "not a user\r\n");
        return folder;
    }

    fs::path FolderWithoutUsers(const std::string& name) {
        const fs::path folder = programs_ / name;
        fs::create_directories(folder);
        WriteBytes(folder / "Lumora.exe", "");
        return folder;
    }

    fs::path FolderWithUsersFile(const std::string& name) {
        const fs::path folder = FolderWithoutUsers(name);
        WriteBytes(folder / "Users", "[Generale]\r\nNome=Utente\r\n");
        return folder;
    }

    TempFolder programs_;
    TempFolder runtime_;
    TempFolder temp_;
    TempFolder home_;
    TempFolder runUser_;
    TempFolder passwd_;
};

TEST_F(InstanceTest, FirstCopyRunsAndHoldsOnUntilItsInputCloses) {
    auto first = Start(ProgramFolder("lumora", 2));
    EXPECT_EQ(first->ReadLine(), "running 2");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(first->Running()) << "a running copy must stay up while its input is open";
    first->CloseInput();
    EXPECT_EQ(first->WaitForEnd(), "exited 0");
    EXPECT_EQ(first->ReadRest(), "");
}

TEST_F(InstanceTest, SecondCopyIsRefusedWhereverItStartsFrom) {
    const fs::path firstFolder = ProgramFolder("lumora", 2);
    struct Case {
        const char* what;
        fs::path folder;
    };
    const std::vector<Case> cases = {
        {"same program folder", firstFolder},
        {"other program folder", ProgramFolder("other", 3)},
        {"program folder without Users", FolderWithoutUsers("bare")},
        {"program folder with a file named Users", FolderWithUsersFile("file")},
        {"program folder that does not exist", programs_ / "nowhere"},
    };

    auto first = Start(firstFolder);
    ASSERT_EQ(first->ReadLine(), "running 2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto second = Start(c.folder);
        EXPECT_EQ(second->ReadLine(), "another-copy");
        // Its input stays open: a refused copy must not wait for anything.
        EXPECT_EQ(second->WaitForEnd(), "exited 0");
        EXPECT_EQ(second->ReadRest(), "");
    }

    EXPECT_TRUE(first->Running());
    first->CloseInput();
    EXPECT_EQ(first->WaitForEnd(), "exited 0");
    EXPECT_EQ(first->ReadRest(), "");
}

TEST_F(InstanceTest, NewCopyRunsOnceTheFirstHasEnded) {
    struct Case {
        const char* what;
        bool kill;
        const char* ending;
    };
    const Case cases[] = {
        {"first copy killed", true, Probe::kKilled},
        {"first copy ended normally", false, "exited 0"},
    };
    const fs::path folder = ProgramFolder("lumora", 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto first = Start(folder);
        ASSERT_EQ(first->ReadLine(), "running 2");
        if (c.kill) {
            first->Kill();
        } else {
            first->CloseInput();
        }
        ASSERT_EQ(first->WaitForEnd(), c.ending);

        auto next = Start(folder);
        EXPECT_EQ(next->ReadLine(), "running 2");
        auto refused = Start(folder);
        EXPECT_EQ(refused->ReadLine(), "another-copy") << "the new copy must hold the lock in turn";
        EXPECT_EQ(refused->WaitForEnd(), "exited 0");
        next->CloseInput();
        EXPECT_EQ(next->WaitForEnd(), "exited 0");
    }
}

TEST_F(InstanceTest, NoUsersFolderIsReported) {
    struct Case {
        const char* what;
        fs::path folder;
    };
    const std::vector<Case> cases = {
        {"no Users folder", FolderWithoutUsers("bare")},
        {"a plain file named Users", FolderWithUsersFile("file")},
        {"program folder that does not exist", programs_ / "nowhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto probe = Start(c.folder);
        EXPECT_EQ(probe->ReadLine(), "no-users-folder");
        EXPECT_EQ(probe->WaitForEnd(), "exited 0");
        EXPECT_EQ(probe->ReadRest(), "");
    }
}

// Where the lock lives and what the environment may say about it are
// POSIX matters: on Windows the lock is a named mutex of the account.
#ifndef _WIN32
TEST_F(InstanceTest, LockIsAFlockInAPrivateFolderOfTheUser) {
    const fs::path folder = ProgramFolder("lumora", 2);
    auto first = Start(folder);
    ASSERT_EQ(first->ReadLine(), "running 2");
    struct stat info {};
    ASSERT_EQ(::lstat(OwnLockFolder().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, Uid());
    EXPECT_EQ(info.st_mode & 0777, 0700U);
    EXPECT_TRUE(FilesIn(runtime_.path()).empty()) << "the environment's runtime folder is not used";
    EXPECT_TRUE(FilesIn(temp_.path()).empty()) << "the environment's temporary folder is not used";
    {
        const TestFlock probe(LockFile());
        EXPECT_FALSE(probe.taken());
        EXPECT_EQ(probe.error(), EWOULDBLOCK);
    }
    first->CloseInput();
    ASSERT_EQ(first->WaitForEnd(), "exited 0");

    // Anyone holding the flock keeps a copy out, not just another copy.
    {
        const TestFlock held(LockFile());
        ASSERT_TRUE(held.taken());
        auto refused = Start(folder);
        EXPECT_EQ(refused->ReadLine(), "another-copy");
        EXPECT_EQ(refused->WaitForEnd(), "exited 0");
    }
    auto next = Start(folder);
    EXPECT_EQ(next->ReadLine(), "running 2");
}

TEST_F(InstanceTest, CopiesMeetWhateverTheirEnvironmentSays) {
    const fs::path folder = ProgramFolder("lumora", 2);
    const TempFolder otherRuntime;
    const TempFolder otherTemp;
    struct Case {
        const char* what;
        std::vector<std::string> settings;
    };
    const Case cases[] = {
        {"another runtime folder", {"XDG_RUNTIME_DIR=" + otherRuntime.path().string()}},
        {"a runtime folder that does not exist", {"XDG_RUNTIME_DIR=/nonexistent/runtime"}},
        {"another temporary folder", {"TMPDIR=" + otherTemp.path().string()}},
        {"no settings at all", {}},
    };
    auto first = Start(folder);
    ASSERT_EQ(first->ReadLine(), "running 2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto second = Start(folder, c.settings);
        EXPECT_EQ(second->ReadLine(), "another-copy");
        EXPECT_EQ(second->WaitForEnd(), "exited 0");
    }
}

TEST_F(InstanceTest, ALockFolderThatIsNotTheUsersOwnIsARefusal) {
    const fs::path folder = ProgramFolder("lumora", 2);
    const TempFolder elsewhere;
    fs::permissions(elsewhere.path(), fs::perms::all);
    const std::string lockFolder = "no-lock the folder " + OwnLockFolder().string();
    const std::string home = "no-lock the home folder " + home_.path().string();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string refusal;  // how the copy's line begins
    };
    const Case cases[] = {
        {"owned by another account",
         [&] {
             fs::create_directory(OwnLockFolder());
             fs::permissions(OwnLockFolder(), fs::perms::owner_all);
             ASSERT_EQ(::chown(OwnLockFolder().c_str(), Uid() + 1, Uid() + 1), 0);
         },
         lockFolder},
        {"a link to a folder of the user's",
         [&] {
             ASSERT_EQ(::chown(elsewhere.path().c_str(), Uid(), Uid()), 0);
             fs::create_directory_symlink(elsewhere.path(), OwnLockFolder());
         },
         lockFolder},
        {"open to everyone",
         [&] {
             fs::create_directory(OwnLockFolder());
             fs::permissions(OwnLockFolder(), fs::perms::all);
             ASSERT_EQ(::chown(OwnLockFolder().c_str(), Uid(), Uid()), 0);
         },
         lockFolder},
        {"a plain file", [&] { WriteBytes(OwnLockFolder(), "not a folder"); }, lockFolder},
        // Where others may write the home, they could make the folder first.
        {"a home others may write", [&] { fs::permissions(home_.path(), fs::perms::all); }, home},
        {"a home of another account", [&] { ASSERT_EQ(::chown(home_.path().c_str(), Uid() + 1, Uid() + 1), 0); },
         home},
        {"a home that is not there", [&] { fs::remove_all(home_.path()); }, home},
        {"no home in the password database", [&] { WritePasswd(false); },
         "no-lock the account " + std::to_string(Uid()) + " has no home folder in the password database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(home_.path());
        fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        ASSERT_EQ(::chown(home_.path().c_str(), Uid(), Uid()), 0);
        WritePasswd(true);
        fs::remove_all(OwnLockFolder());
        c.arrange();
        auto probe = Start(folder);
        const std::string line = probe->ReadLine();
        EXPECT_EQ(line.rfind(c.refusal, 0), 0U) << line;
        EXPECT_EQ(probe->WaitForEnd(), "exited 0");
        EXPECT_TRUE(FilesIn(elsewhere.path()).empty()) << "the lock went through the link";
        EXPECT_FALSE(fs::exists(SharedFolder())) << "the lock went to a shared folder";
    }
}

// Another account that makes a folder where the lock could be looked for
// keeps no copy from starting: the folder where earlier versions kept it in
// /tmp is never looked at, a runtime folder that is not the user's own and
// private is passed over, and none but the user can make the folder in its
// home. The other account is a real unprivileged process (setpriv).
TEST_F(InstanceTest, AFolderMadeFirstByAnotherAccountKeepsNoCopyOut) {
    if (Setpriv() == nullptr) {
        GTEST_SKIP() << "needs setpriv, to make the folders as another account";
    }
    const uid_t other = Uid() + 1;
    const auto ownedBy = [](const fs::path& folder, uid_t uid, fs::perms mode) {
        fs::create_directory(folder);
        fs::permissions(folder, mode);
        ASSERT_EQ(::chown(folder.c_str(), uid, uid), 0);
    };
    struct Case {
        const char* what;
        std::function<void()> arrange;
        fs::path lockFolder;  // where the running copy's lock must be
    };
    const std::vector<Case> cases = {
        {"the old folder in /tmp, made first by another account",
         [&] { ASSERT_EQ(RunAs(other, {"mkdir", "-m", "0700", SharedFolder().string()}), "exited 0"); },
         OwnLockFolder()},
        {"the old folder in /tmp, made first by another account and open to all",
         [&] { ASSERT_EQ(RunAs(other, {"mkdir", "-m", "0777", SharedFolder().string()}), "exited 0"); },
         OwnLockFolder()},
        {"the folder in the home, which another account cannot make",
         [&] {
             EXPECT_EQ(RunAs(other, {"mkdir", "-m", "0777", OwnLockFolder().string()}), "exited 1");
             ASSERT_FALSE(fs::exists(OwnLockFolder()));
         },
         OwnLockFolder()},
        {"a runtime folder of another account's",
         [&] { ownedBy(RuntimeFolder(), other, fs::perms::owner_all); }, OwnLockFolder()},
        {"a runtime folder of the user's that is open to others",
         [&] {
             ownedBy(RuntimeFolder(), Uid(),
                     fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec);
         },
         OwnLockFolder()},
        {"the runtime folder the user's own and private",
         [&] { ownedBy(RuntimeFolder(), Uid(), fs::perms::owner_all); }, RuntimeFolder()},
    };
    const fs::path folder = ProgramFolder("lumora", 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(SharedFolder());
        fs::remove_all(OwnLockFolder());
        fs::remove_all(RuntimeFolder());
        c.arrange();
        auto first = Start(folder);
        ASSERT_EQ(first->ReadLine(), "running 2");
        {
            const TestFlock probe(c.lockFolder / LockName());
            EXPECT_FALSE(probe.taken()) << "the running copy holds no lock at " << c.lockFolder;
            EXPECT_EQ(probe.error(), EWOULDBLOCK);
        }
        auto second = Start(folder);
        EXPECT_EQ(second->ReadLine(), "another-copy");
        EXPECT_EQ(second->WaitForEnd(), "exited 0");
        for (const fs::path& other : {SharedFolder(), RuntimeFolder(), OwnLockFolder()}) {
            if (other != c.lockFolder && fs::is_directory(other)) {
                EXPECT_TRUE(FilesIn(other).empty()) << other;
            }
        }
        first->CloseInput();
        EXPECT_EQ(first->WaitForEnd(), "exited 0");
    }
}
#endif

}  // namespace
