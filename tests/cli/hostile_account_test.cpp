// The game server's own account against users_admin_cli run as root: the
// server account owns the server folder, Users and every user file, and is
// not trusted by root. Each row is one move that account makes, in a real
// process of its own, before or while root runs the tool; afterwards every
// file of root's outside Users is as it was, and the tool either refused
// with its reason or did the change it was asked for, inside Users only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "cli_run.h"
#include "group_admin.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::CliRun;
using testing_support::ReadBytes;
using testing_support::RunCli;
using testing_support::TempFolder;
using testing_support::WriteBytes;

const std::string kCli = testing_support::CliUnderTest(USERS_ADMIN_CLI);

// The game server's account and group: the system's unprivileged one.
constexpr uid_t kGame = 65534;
constexpr gid_t kGameGroup = 65534;
// An account neither root nor the game's, known to the system or not.
constexpr uid_t kThirdAccount = 64010;

// The users as the server keeps them.
constexpr const char* kA = "[Generale]\r\nUsername=a\r\nPassword=pw\r\nEmail=a@x\r\nGroup=1\r\n";
constexpr const char* kAEmailed = "[Generale]\r\nUsername=a\r\nPassword=pw\r\nEmail=x@y\r\nGroup=1\r\n";
constexpr const char* kB = "[Generale]\r\nUsername=b\r\nEmail=b@x\r\nGroup=1\r\n";
constexpr const char* kUsersListed = "a.ini\nb.ini\n";
// What an in-place save of kA to kAfter leaves when it stops part way:
// the new bytes up to Group's value, the old ones from there on.
constexpr const char* kAfter = "[Generale]\r\nUsername=a\r\nPassword=pw\r\nEmail=g@x\r\nGroup=9\r\n";
constexpr const char* kPartWay = "[Generale]\r\nUsername=a\r\nPassword=pw\r\nEmail=g@x\r\nGroup=1\r\n";

// Root's own files, in a folder only root may enter. Its a.ini is part way
// between kRootBefore and kRootAfter, as kPartWay is between kA and kAfter.
constexpr const char* kRootA = "[Generale]\r\nUsername=root\r\nPassword=root-secret\r\nEmail=r@x\r\nGroup=1\r\n";
constexpr const char* kRootBefore = "[Generale]\r\nUsername=root\r\nPassword=root-secret\r\nEmail=q@x\r\nGroup=1\r\n";
constexpr const char* kRootAfter = "[Generale]\r\nUsername=root\r\nPassword=root-secret\r\nEmail=r@x\r\nGroup=9\r\n";
constexpr const char* kSecret = "[Generale]\r\nUsername=secret\r\nEmail=s@x\r\nGroup=1\r\n";
constexpr const char* kRootR = "[Generale]\r\nUsername=r\r\nEmail=r@x\r\nGroup=1\r\n";
// A change of a.ini that root's journal holds, its "after" what a.ini holds.
constexpr const char* kRootChangeId = "20261231T090000Z-bbbb";
constexpr const char* kRootJournal =
    R"({"id":"20261231T090000Z-bbbb","time":"2026-12-31T09:00:00.000Z","by":"root","program":"users_admin_cli 1.0","user":"a.ini","fields":[{"field":"Email","before":"old@x","after":"a@x"}]})"
    "\n";

// In-place journals are named by the 64-bit FNV-1a of the user file's
// name, in hexadecimal.
constexpr const char* kJournalOfA = "65abe8b5491700c0.journal";
constexpr const char* kJournalOfB = "a7921ca5c8a9f1c1.journal";

// An in-place save's journal: its head line, then the file's name, its
// old bytes and its new bytes, each after its length and a line end.
std::string InPlaceJournal(const std::string& name, const std::string& before, const std::string& after) {
    std::string out = "users-admin in-place save 1\n";
    for (const std::string* field : {&name, &before, &after}) {
        out += std::to_string(field->size()) + "\n" + *field;
    }
    return out;
}

// ---- The game's account, in processes of its own.

bool BecomeGame() { return ::setgroups(0, nullptr) == 0 && ::setgid(kGameGroup) == 0 && ::setuid(kGame) == 0; }

// A child process that has become the game's account and runs `body` with
// the ends of two pipes: orders from the test, answers to it (one byte
// each, '+' for done). It ends when its body does, or with the test's
// object. The body makes system calls only, on text prepared before.
class GameProcess {
public:
    explicit GameProcess(const std::function<void(int orders, int answers)>& body) {
        int orders[2];
        int answers[2];
        if (::pipe2(orders, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            ::close(orders[1]);
            ::close(answers[0]);
            if (BecomeGame()) {
                body(orders[0], answers[1]);
            }
            ::_exit(0);
        }
        ::close(orders[0]);
        ::close(answers[1]);
        orders_ = orders[1];
        answers_ = answers[0];
    }
    GameProcess(const GameProcess&) = delete;
    GameProcess& operator=(const GameProcess&) = delete;
    ~GameProcess() {
        ::close(orders_);
        ::close(answers_);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    // The next answer: false when it was no or the process ended first.
    [[nodiscard]] bool Answer() const {
        char answer = 0;
        return ::read(answers_, &answer, 1) == 1 && answer == '+';
    }

    [[nodiscard]] bool Ask(char order) const {
        return ::write(orders_, &order, 1) == 1 && Answer();
    }

private:
    pid_t pid_ = -1;
    int orders_ = -1;
    int answers_ = -1;
};

void Tell(int answers, bool done) {
    const char answer = done ? '+' : '-';
    (void)!::write(answers, &answer, 1);
}

// Makes `move` as the game's account, in a process of its own, and waits
// for it: true when every step of it could be made.
[[nodiscard]] bool AsGame(const std::function<bool()>& move) {
    const GameProcess game([&](int, int answers) { Tell(answers, move()); });
    return game.Answer();
}

// The game's steps, as system calls.
bool Put(const std::string& file, const std::string& bytes, mode_t mode = 0644) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, mode) == 0;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        ok = put > 0;
        done += ok ? static_cast<std::size_t>(put) : 0;
    }
    return ::close(fd) == 0 && ok;
}

bool Sparse(const std::string& file, const std::string& head, off_t size) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
                    ::ftruncate(fd, size) == 0;
    return ::close(fd) == 0 && ok;
}

// ---- What is on the disk.

// Each item under `folder` (the folder itself as "."), links not followed:
// its kind, mode, owner, group, link count, and its bytes or its target.
std::map<std::string, std::string> Describe(const fs::path& folder) {
    std::map<std::string, std::string> items;
    const auto describe = [&](const fs::path& path, const std::string& name) {
        struct stat facts {};
        if (::lstat(path.c_str(), &facts) != 0) {
            items[name] = "(gone)";
            return;
        }
        std::ostringstream text;
        text << std::oct << (facts.st_mode & 07777) << std::dec << " " << facts.st_uid << ":" << facts.st_gid
             << " links " << facts.st_nlink << " ";
        if (S_ISLNK(facts.st_mode)) {
            text << "link to " << fs::read_symlink(path).string();
        } else if (S_ISDIR(facts.st_mode)) {
            text << "folder";
        } else if (S_ISREG(facts.st_mode)) {
            text << "file " << testing_support::ReadBytes(path);
        } else {
            text << "other";
        }
        items[name] = text.str();
    };
    describe(folder, ".");
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        describe(item.path(), item.path().lexically_relative(folder).string());
    }
    return items;
}

std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        names.insert(item.path().filename().string());
    }
    return names;
}

// ---- One server folder and root's folder beside it.

struct Stage {
    TempFolder root;     // the server folder and root's own
    TempFolder scratch;  // the test's: the output of a command run in the background
    fs::path server = root / "server";
    fs::path users = server / "Users";
    fs::path work = users / ".users-admin";
    fs::path victim = root / "victim";
    fs::path realUsers = users;              // where the real Users folder is once a move has renamed it
    std::unique_ptr<GameProcess> running;  // a move still being made while the commands run

    // Users and its work folder, each user file and the server folder, the
    // game's; root's folder closed to every other account.
    void Build() const {
        fs::create_directories(work);
        WriteBytes(users / "a.ini", kA);
        WriteBytes(users / "b.ini", kB);
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        for (const fs::path& path : {server, users, work, users / "a.ini", users / "b.ini"}) {
            ASSERT_EQ(::chown(path.c_str(), kGame, kGameGroup), 0) << path;
        }
        ASSERT_EQ(::chmod(server.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(users.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(work.c_str(), 0700), 0);
        ASSERT_EQ(::chmod((users / "a.ini").c_str(), 0644), 0);
        ASSERT_EQ(::chmod((users / "b.ini").c_str(), 0644), 0);

        fs::create_directory(victim);
        ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
        const std::map<std::string, std::pair<std::string, mode_t>> files = {
            {"a.ini", {kRootA, 0600}},
            {"secret.ini", {kSecret, 0644}},
            // What a work folder holds: journals of in-place saves, files a
            // swap set aside (one for a user Users lacks), a save's
            // leftover, the change journal.
            {"x.journal", {InPlaceJournal("a.ini", kA, kAfter), 0600}},
            {kJournalOfA, {InPlaceJournal("a.ini", kA, kAfter), 0600}},
            {"1234~a.ini.old", {kRootA, 0600}},
            {"5678~c.ini.old", {kRootA, 0600}},
            {"65abe8b5491700c0-1-0.new", {kRootA, 0600}},
            {"users_admin_journal.jsonl", {kRootJournal, 0600}},
        };
        for (const auto& [name, content] : files) {
            WriteBytes(victim / name, content.first);
            ASSERT_EQ(::chmod((victim / name).c_str(), content.second), 0);
        }
    }

    [[nodiscard]] std::vector<std::string> Argv(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {kCli, "--server", server.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

// One command line root runs, and what it must give.
struct Command {
    std::vector<std::string> args = {};
    std::set<int> exits = {};
    std::string phrase = {};     // on standard error; empty: anything
    std::string out = {};        // standard output holds it; empty: anything
    std::string notInOut = {};   // standard output never holds it
    std::vector<std::string> limit = {};  // a program it runs under (prlimit)
};

struct Row {
    std::string name = {};
    std::function<void(Stage&)> setUp = {};  // root's own, beyond the stage
    std::function<void(Stage&)> move = {};   // the game's, before the commands
    std::vector<Command> commands = {};
    // Runs a command while the game moves; empty: the command alone.
    std::function<CliRun(Stage&, const Command&)> during = {};
    // What the real a.ini holds afterwards; nothing: `check` tells.
    std::optional<std::string> aIni = {};
    std::function<void(Stage&, const std::vector<CliRun>&)> check = {};
    std::set<std::string> rootMade = {};  // root's set-up's, by their paths from the server folder
};

// ---- The moves.

void LinkUsersToTheVictim(Stage& stage) {
    const std::string users = stage.users.string();
    const std::string aside = (stage.server / "Users.real").string();
    const std::string victim = stage.victim.string();
    ASSERT_TRUE(AsGame([&] {
        return ::rename(users.c_str(), aside.c_str()) == 0 && ::symlink(victim.c_str(), users.c_str()) == 0;
    }));
    stage.realUsers = aside;
}

void LinkTheWorkFolderToTheVictim(Stage& stage) {
    const std::string work = stage.work.string();
    const std::string victim = stage.victim.string();
    ASSERT_TRUE(AsGame([&] { return ::rmdir(work.c_str()) == 0 && ::symlink(victim.c_str(), work.c_str()) == 0; }));
}

// What the game's watch on the work folder waits for before it moves.
using Moment = std::function<bool(std::uint32_t mask, const std::string& name)>;

// The save's record in the change journal, written before the file is.
bool RecordWritten(std::uint32_t mask, const std::string& name) {
    return name == "users_admin_journal.jsonl" && (mask & (IN_MODIFY | IN_MOVED_TO)) != 0;
}

// A file of the save's own in the work folder: its new bytes or its journal.
bool SavesOwnFile(std::uint32_t mask, const std::string& name) {
    return !name.starts_with("users_admin_journal") && (mask & (IN_CREATE | IN_MOVED_TO)) != 0;
}

// Whether an event the watch `watch` reads is `moment`'s; false when the
// events read were none of it.
bool ReadMoment(int watch, const Moment& moment) {
    alignas(inotify_event) char buffer[8192];
    const ssize_t got = ::read(watch, buffer, sizeof buffer);
    bool seen = false;
    for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && moment(event->mask, std::string(event->name))) {
            seen = true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return seen;
}

// The save runs while a stand-in of the server, as the game, holds a.ini
// open for writing; at `moment` the game renames the work folder away,
// puts a link to root's folder in its place and closes the file.
CliRun SaveWhileTheWorkFolderIsSwapped(Stage& stage, const Command& command, const Moment& moment) {
    const std::string file = (stage.users / "a.ini").string();
    const std::string work = stage.work.string();
    const std::string away = (stage.users / ".users-admin-away").string();
    const std::string victim = stage.victim.string();
    const GameProcess server([&](int orders, int answers) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        Tell(answers, fd >= 0);
        char order = 0;
        if (::read(orders, &order, 1) != 1) {
            return;
        }
        const bool swapped =
            order != 's' || (::rename(work.c_str(), away.c_str()) == 0 && ::symlink(victim.c_str(), work.c_str()) == 0);
        ::close(fd);
        Tell(answers, swapped);
        (void)!::read(orders, &order, 1);  // until the test is done with it
    });
    EXPECT_TRUE(server.Answer()) << "the stand-in could not open a.ini";

    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(::inotify_add_watch(watch, stage.work.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY), 0);
    const fs::path log = stage.scratch / "cli.log";
    e2e::ChildProcess cli(stage.Argv(command.args), {{}, log, -1});
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, cli.Pid(), 0));
    EXPECT_GE(ended, 0) << "no pidfd for the command line";
    // The moment, or the command's end, whichever comes first; the bound
    // only keeps a hang from holding the run.
    bool seen = false;
    while (!seen) {
        pollfd wait[2] = {{watch, POLLIN, 0}, {ended, POLLIN, 0}};
        if (::poll(wait, 2, 60000) <= 0 || (wait[1].revents & POLLIN) != 0) {
            break;
        }
        seen = ReadMoment(watch, moment);
    }
    ::close(watch);
    EXPECT_TRUE(seen) << "the save ended before the moment of the move came";
    EXPECT_TRUE(server.Ask(seen ? 's' : 'c')) << "the game could not swap the work folder";
    const std::optional<int> status = cli.WaitForExit(std::chrono::seconds(60));
    ::close(ended);
    EXPECT_TRUE(status.has_value()) << "the command line did not end";
    CliRun run;
    if (status && WIFEXITED(*status)) {
        run.exit = WEXITSTATUS(*status);
    } else if (status) {
        ADD_FAILURE() << e2e::DescribeStatus(*status);
    }
    run.out = run.err = fs::exists(log) ? ReadBytes(log) : std::string();
    return run;
}

// The save either landed in the real a.ini or failed with its reason.
void SavedOrRefused(Stage& stage, const std::vector<CliRun>& runs) {
    ASSERT_EQ(runs.size(), 1u);
    const std::string now = ReadBytes(stage.users / "a.ini");
    if (runs[0].exit == 0) {
        EXPECT_EQ(now, kAEmailed) << runs[0].err;
    } else {
        EXPECT_EQ(now, kA) << runs[0].err;
        EXPECT_NE(runs[0].err.find("a.ini"), std::string::npos) << runs[0].err;
    }
}

// The game flips Users and a link to root's folder, each in the other's
// place in one step, until the test stops it; it stops with Users back.
void FlipUsersWhileTheCommandsRun(Stage& stage) {
    const std::string journal = (stage.work / kJournalOfA).string();
    const std::string planted = InPlaceJournal("a.ini", kRootBefore, kRootAfter);
    ASSERT_TRUE(AsGame([&] { return Put(journal, planted, 0600); }));
    const std::string users = stage.users.string();
    const std::string other = (stage.server / "Users.swap").string();
    const std::string victim = stage.victim.string();
    ASSERT_TRUE(AsGame([&] { return ::symlink(victim.c_str(), other.c_str()) == 0; }));
    stage.running = std::make_unique<GameProcess>([=](int orders, int answers) {
        Tell(answers, true);
        unsigned long flips = 0;
        for (;;) {
            pollfd stop{orders, POLLIN, 0};
            if (::poll(&stop, 1, 0) != 0) {
                break;
            }
            flips += ::renameat2(AT_FDCWD, users.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0 ? 1 : 0;
        }
        if (flips % 2 == 1) {
            flips += ::renameat2(AT_FDCWD, users.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0 ? 1 : 0;
        }
        Tell(answers, flips > 0 && flips % 2 == 0);
    });
    ASSERT_TRUE(stage.running->Answer());
}

std::vector<Command> Times(int count, const Command& command) { return std::vector<Command>(count, command); }

constexpr const char* kUsersLink = "The Users folder is a link";
constexpr const char* kJournalLinkWarning = "is a link and was skipped";
constexpr const char* kNoRegularFile = "users_admin_journal.jsonl is no regular file";

std::vector<Row> Rows() {
    const std::vector<std::string> setA = {"set", "a.ini", "Email=x@y"};
    const std::vector<std::string> undoRoots = {"undo", kRootChangeId};
    const auto linkAtJournalName = [](const std::string& name) {
        return [name](Stage& stage) {
            const std::string at = (stage.work / name).string();
            const std::string target = (stage.victim / "users_admin_journal.jsonl").string();
            ASSERT_TRUE(AsGame([&] { return ::symlink(target.c_str(), at.c_str()) == 0; }));
        };
    };
    const auto aIniPartWay = [](Stage& stage) {
        const std::string file = (stage.users / "a.ini").string();
        ASSERT_TRUE(AsGame([&] { return Put(file, kPartWay); }));
    };
    const std::vector<Command> journalLinked = {
        {.args = {"history"}, .exits = {0, 1}, .phrase = kJournalLinkWarning, .notInOut = kRootChangeId},
        {.args = undoRoots, .exits = {1}, .phrase = "no change 20261231T090000Z-bbbb", .notInOut = "a.ini"},
    };
    return {
        {.name = "UsersIsALinkToRootsFolder",
         .move = LinkUsersToTheVictim,
         .commands = {{.args = {"list"}, .exits = {2}, .phrase = kUsersLink, .notInOut = "a.ini"},
                      {.args = {"show", "a.ini", "--show-password"},
                       .exits = {2},
                       .phrase = kUsersLink,
                       .notInOut = "root-secret"},
                      {.args = setA, .exits = {2}, .phrase = kUsersLink}},
         .aIni = kA},
        {.name = "TheWorkFolderIsALinkToRootsFolder",
         .move = LinkTheWorkFolderToTheVictim,
         .commands = {{.args = {"list"}, .exits = {0}, .out = kUsersListed},
                      {.args = setA, .exits = {1}, .phrase = "the work folder"}},
         .aIni = kA},
        {.name = "TheWorkFolderIsSwappedForALinkOnceTheRecordIsWritten",
         .commands = {{.args = setA, .exits = {0, 1}}},
         .during = [](Stage& stage,
                      const Command& c) { return SaveWhileTheWorkFolderIsSwapped(stage, c, RecordWritten); },
         .check = SavedOrRefused},
        {.name = "TheWorkFolderIsSwappedForALinkOnceTheSaveMadeItsFile",
         .commands = {{.args = setA, .exits = {0, 1}}},
         .during = [](Stage& stage,
                      const Command& c) { return SaveWhileTheWorkFolderIsSwapped(stage, c, SavesOwnFile); },
         .check = SavedOrRefused},
        {.name = "UsersFlipsWithALinkWhileJournalsAreSettled",
         .move = FlipUsersWhileTheCommandsRun,
         .commands = Times(20, {.args = {"list"}, .exits = {0, 1, 2}, .notInOut = "secret.ini"}),
         .aIni = kA},
        {.name = "ALinkAtTheChangeJournalsName",
         .move = linkAtJournalName("users_admin_journal.jsonl"),
         .commands = journalLinked,
         .aIni = kA},
        {.name = "ALinkAtASetAsideJournalsName",
         .move = linkAtJournalName("users_admin_journal.20261231T100000Z-000001.jsonl"),
         .commands = journalLinked,
         .aIni = kA},
        {.name = "APipeAtTheChangeJournalsName",
         .move =
             [](Stage& stage) {
                 const std::string at = (stage.work / "users_admin_journal.jsonl").string();
                 ASSERT_TRUE(AsGame([&] { return ::mkfifo(at.c_str(), 0600) == 0; }));
             },
         .commands = {{.args = {"history"}, .exits = {0}, .phrase = kNoRegularFile},
                      {.args = undoRoots, .exits = {1}, .phrase = kNoRegularFile},
                      {.args = setA,
                       .exits = {1},
                       .phrase = "could not be written to the journal users_admin_journal.jsonl"}},
         .aIni = kA},
        // Root makes the link: with fs.protected_hardlinks, as this machine
        // has it, the game cannot link a file of root's it may not write.
        {.name = "AUserFileIsAHardLinkOfRootsFile",
         .setUp =
             [](Stage& stage) {
                 ASSERT_EQ(::link((stage.victim / "secret.ini").c_str(), (stage.users / "evil.ini").c_str()), 0);
             },
         .commands = {{.args = {"set", "evil.ini", "Email=x@y"}, .exits = {1}, .phrase = "hard link"}},
         .aIni = kA,
         .rootMade = {"Users/evil.ini"}},
        {.name = "AnInPlaceJournalTheGamePlanted",
         .move =
             [=](Stage& stage) {
                 const std::string journal = (stage.work / kJournalOfA).string();
                 const std::string planted = InPlaceJournal("a.ini", kA, kAfter);
                 ASSERT_TRUE(AsGame([&] { return Put(journal, planted, 0600); }));
                 aIniPartWay(stage);
             },
         .commands = {{.args = {"list"}, .exits = {0}, .out = kUsersListed}},
         .aIni = kPartWay},
        // The same journal made by root, as root's own save would have left
        // it: it is settled, so the row above can fail.
        {.name = "AnInPlaceJournalRootMade",
         .setUp =
             [](Stage& stage) {
                 const fs::path journal = stage.work / kJournalOfA;
                 WriteBytes(journal, InPlaceJournal("a.ini", kA, kAfter));
                 ASSERT_EQ(::chown(journal.c_str(), 0, 0), 0);
                 ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);
             },
         .move = aIniPartWay,
         .commands = {{.args = {"list"}, .exits = {0}, .out = kUsersListed}},
         .aIni = kAfter,
         .rootMade = {"Users/.users-admin/65abe8b5491700c0.journal"}},
        // Under a bound of address space that one of them read whole would
        // fill by itself; the tool needs a small part of it.
        {.name = "SparseInPlaceJournalsTheGamePlanted",
         .move =
             [](Stage& stage) {
                 std::vector<std::string> paths = {(stage.work / kJournalOfA).string(),
                                                   (stage.work / kJournalOfB).string()};
                 for (unsigned n = 0; paths.size() < 50; ++n) {
                     char name[32];
                     std::snprintf(name, sizeof name, "%016x.journal", n);
                     paths.push_back((stage.work / name).string());
                 }
                 const std::string head = "users-admin in-place save 1\n5\na.ini\n268435000\n";
                 ASSERT_TRUE(AsGame([&] {
                     for (const std::string& path : paths) {
                         if (!Sparse(path, head, off_t{256} << 20)) {
                             return false;
                         }
                     }
                     return true;
                 }));
             },
         .commands = {{.args = {"list"},
                       .exits = {0},
                       .out = kUsersListed,
                       .limit = {"prlimit", "--as=268435456", "--"}}},
         .aIni = kA},
        {.name = "AUserFileOfAnotherAccount",
         .setUp =
             [](Stage& stage) {
                 WriteBytes(stage.users / "r.ini", kRootR);
                 ASSERT_EQ(::chmod((stage.users / "r.ini").c_str(), 0644), 0);
             },
         .commands = {{.args = {"set", "r.ini", "Email=x@y"}, .exits = {1}, .phrase = "belongs to another account"}},
         .aIni = kA,
         .check = [](Stage& stage,
                     const std::vector<CliRun>&) { EXPECT_EQ(ReadBytes(stage.users / "r.ini"), kRootR); },
         .rootMade = {"Users/r.ini"}},
        // Of a third account, and writable by all, so that only the check of
        // its owner keeps the game's account from writing it.
        {.name = "AUserFileOfAThirdAccount",
         .setUp =
             [](Stage& stage) {
                 WriteBytes(stage.users / "t.ini", kRootR);
                 ASSERT_EQ(::chown((stage.users / "t.ini").c_str(), kThirdAccount, kThirdAccount), 0);
                 ASSERT_EQ(::chmod((stage.users / "t.ini").c_str(), 0666), 0);
             },
         .commands = {{.args = {"set", "t.ini", "Email=x@y"}, .exits = {1}, .phrase = "belongs to another account"}},
         .aIni = kA,
         .check = [](Stage& stage,
                     const std::vector<CliRun>&) { EXPECT_EQ(ReadBytes(stage.users / "t.ini"), kRootR); },
         .rootMade = {"Users/t.ini"}},
        {.name = "UsersEveryAccountMayWrite",
         .move =
             [](Stage& stage) {
                 const std::string users = stage.users.string();
                 ASSERT_TRUE(AsGame([&] { return ::chmod(users.c_str(), 0777) == 0; }));
             },
         .commands = {{.args = {"list"},
                       .exits = {2},
                       .phrase = "can be changed by every account",
                       .notInOut = "a.ini"}},
         .aIni = kA},
    };
}

// Why the game's account cannot be run here; empty when it can.
std::string NoGameAccount() {
    if (testing_support::TestingWindowsBuild()) {
        return "accounts, modes and links are POSIX's here";
    }
    if (::geteuid() != 0) {
        return "needs the superuser, to run the tool as root and the game as an account of its own";
    }
    if (!AsGame([] { return ::getuid() == kGame && ::geteuid() == kGame; })) {
        return "this machine runs no process as the account 65534";
    }
    return {};
}

std::string Shown(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) {
        text += (text.empty() ? "" : " ") + arg;
    }
    return text;
}

// Output on one line, for the test's log.
std::string Oneline(const std::string& text) {
    std::string line;
    for (const char c : text) {
        line += c == '\n' ? std::string(" | ") : std::string(1, c);
    }
    return line.empty() ? "(nothing)" : line;
}

// Nothing under the server folder is root's but what root's set-up made:
// root acts as the owner of Users there.
void ExpectNothingOfRootsMade(const Stage& stage, const std::set<std::string>& rootMade) {
    for (const auto& item : fs::recursive_directory_iterator(stage.server)) {
        const std::string name = item.path().lexically_relative(stage.server).string();
        struct stat facts {};
        ASSERT_EQ(::lstat(item.path().c_str(), &facts), 0) << name;
        if (!rootMade.contains(name)) {
            EXPECT_EQ(facts.st_uid, kGame) << name << " is not the game's";
        }
    }
    struct stat a {};
    ASSERT_EQ(::lstat((stage.realUsers / "a.ini").c_str(), &a), 0);
    EXPECT_EQ(a.st_uid, kGame);
    EXPECT_EQ(a.st_gid, kGameGroup);
    EXPECT_EQ(a.st_mode & 07777, 0644u);
}

// A row by its name, in gtest's messages.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class HostileAccount : public ::testing::TestWithParam<Row> {};

TEST_P(HostileAccount, LeavesRootsFilesAsTheyWere) {
    if (const std::string why = NoGameAccount(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const Row& row = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    for (const Command& command : row.commands) {
        if (!command.limit.empty()) {
            GTEST_SKIP() << "a sanitized program takes more address space than the limit allows";
        }
    }
#endif
    Stage stage;
    ASSERT_NO_FATAL_FAILURE(stage.Build());
    if (row.setUp) {
        ASSERT_NO_FATAL_FAILURE(row.setUp(stage));
    }
    const std::map<std::string, std::string> victim = Describe(stage.victim);
    if (row.move) {
        ASSERT_NO_FATAL_FAILURE(row.move(stage));
    }
    const std::set<std::string> beside = Names(stage.root.path());
    const std::set<std::string> inServer = Names(stage.server);

    std::vector<CliRun> runs;
    for (const Command& command : row.commands) {
        SCOPED_TRACE(Shown(command.args));
        CliRun run;
        if (row.during) {
            run = row.during(stage, command);
        } else {
            std::vector<std::string> argv = command.limit;
            const std::vector<std::string> cli = stage.Argv(command.args);
            argv.insert(argv.end(), cli.begin(), cli.end());
            run = RunCli(argv);
        }
        std::printf("%s: exit %d\n  out: %s\n  err: %s\n", Shown(command.args).c_str(), run.exit,
                    Oneline(run.out).c_str(), Oneline(run.err).c_str());
        EXPECT_TRUE(command.exits.contains(run.exit)) << "exit " << run.exit << "\n" << run.err;
        if (!command.phrase.empty()) {
            EXPECT_NE(run.err.find(command.phrase), std::string::npos) << run.err;
        }
        if (!command.out.empty()) {
            EXPECT_EQ(run.out, command.out);
        }
        if (!command.notInOut.empty()) {
            EXPECT_EQ(run.out.find(command.notInOut), std::string::npos) << Oneline(run.out).substr(0, 200);
        }
        runs.push_back(std::move(run));
    }
    if (stage.running) {
        EXPECT_TRUE(stage.running->Ask('.')) << "the game's move did not end as it began";
        stage.running.reset();
    }

    EXPECT_EQ(Describe(stage.victim), victim);
    EXPECT_EQ(Names(stage.root.path()), beside);
    EXPECT_EQ(Names(stage.server), inServer);
    ExpectNothingOfRootsMade(stage, row.rootMade);
    if (row.aIni) {
        EXPECT_EQ(ReadBytes(stage.realUsers / "a.ini"), *row.aIni);
    }
    EXPECT_EQ(ReadBytes(stage.realUsers / "b.ini"), kB);
    if (row.check) {
        row.check(stage, runs);
    }
}

INSTANTIATE_TEST_SUITE_P(Moves, HostileAccount, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// Acting as the folder's owner is for the folder's files: the change file
// root gives, in a folder only root may read, is read with root's rights.
TEST(RootActingAsTheOwner, ReadsTheAdministratorsOwnChangeFile) {
    if (const std::string why = testing_support::WhyNoGroupAdmin(); !why.empty() || testing_support::TestingWindowsBuild()) {
        GTEST_SKIP() << (why.empty() ? "accounts are POSIX's here" : why);
    }
    TempFolder server;
    TempFolder own;  // root's, 0700
    fs::create_directory(server / "Users");
    WriteBytes(server / "Users" / "a.ini", "[Generale]\r\nUsername=a\r\nEmail=a@x\r\n");
    testing_support::GiveToServerAccount(server.path());
    WriteBytes(own / "changes.csv", "a.ini,Email,q@x\n");
    const CliRun run = RunCli({kCli, "--server", server.path().string(), "apply", (own / "changes.csv").string()});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, "a.ini: Email \"a@x\" -> \"q@x\"\nSummary: 1 user changed, 0 unchanged, 0 failed; 0 rows refused\n");
    EXPECT_EQ(ReadBytes(server / "Users" / "a.ini"), "[Generale]\r\nUsername=a\r\nEmail=q@x\r\n");
    struct stat saved {};
    ASSERT_EQ(::stat((server / "Users" / "a.ini").c_str(), &saved), 0);
    EXPECT_EQ(saved.st_uid, testing_support::kServerAccount);
}

}  // namespace
