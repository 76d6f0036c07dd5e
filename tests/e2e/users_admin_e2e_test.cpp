// The real users_admin program under a private Xvfb, driven with real mouse
// and keyboard input through xdotool. Every test copies the program into a
// fresh server folder (the program finds Users/ beside its own executable)
// and gives it a fresh runtime folder. The single-instance lock is the
// account's own (in /run/user/UID, else in its home): a copy that another
// run starts meanwhile under the same account refuses the test's copies.
//
// USERS_ADMIN_EXE may name the Windows build (users_admin.exe) instead: it
// runs under Wine, in the WINEPREFIX of the environment, and is copied with
// the DLLs and plugin folders beside it, as its zip ships them.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "program_under_test.h"
#include "temp_folder.h"
#include "window_places.h"
#include "x_session.h"

namespace {

namespace fs = std::filesystem;
using e2e::ChildProcess;
using e2e::Geometry;
using e2e::WindowId;
using e2e::XSession;
using testing_support::FolderListing;
using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::WriteBytes;

using e2e::AccountTitle;
using e2e::Inside;
using e2e::kAboutTitle;
using e2e::kAlertTitle;
using e2e::kAttention;
using e2e::kCharacterTitle;
using e2e::kMainTitle;
using e2e::kPointerRest;
using e2e::kSuccessTitle;
using e2e::Spot;
namespace places = e2e::places;

constexpr Spot kCombo = Inside(places::kCombo);
constexpr Spot kLoad = Inside(places::kLoad);
constexpr Spot kMainAbout = Inside(places::kMainAbout);
constexpr Spot kMainExit = Inside(places::kMainExit);
constexpr Spot kLoginBox = Inside(places::kLoginBox);
constexpr Spot SlotButton(int slot) { return Inside(places::SlotButton(slot)); }
constexpr Spot SlotClear(int slot) { return Inside(places::SlotClear(slot)); }
constexpr Spot kNomeBox = Inside(places::kNomeBox);
constexpr Spot kLevelBox = Inside(places::kLevelBox);
constexpr Spot kExpBox = Inside(places::kExpBox);
constexpr Spot kGoldBox = Inside(places::kGoldBox);
constexpr Spot kCharacterSave = Inside(places::kCharacterSave);
constexpr Spot kCharacterExit = Inside(places::kCharacterExit);

// Where each window is put so that none covers another (1280x1024 screen).
constexpr Spot kAccountPlace{360, 0};
constexpr Spot kCharacterPlace{0, 300};
constexpr Spot kAboutPlace{700, 0};

// ---- user files, written as the server writes them: CRLF line ends -------

using Values = std::vector<std::pair<std::string, std::string>>;

std::string Section(const std::string& name, const Values& values) {
    std::string text = "[" + name + "]\r\n";
    for (const auto& [key, value] : values) {
        text += key + "=" + value + "\r\n";
    }
    return text;
}

// In the order a real server file has them, with its spelling of the keys.
Values CharacterValues(const std::string& name, int level, int gold, const std::string& chara) {
    return {{"Nome", name},         {"Dir", "2"},        {"Map", "1"},      {"MvSpeed", "4"},
            {"X", "12"},            {"Y", "30"},         {"ClassID", "1"},  {"HP", "120"},
            {"SP", "40"},           {"MaxHP", "130"},    {"MaxSP", "45"},   {"Agi", "12"},
            {"Pdef", "8"},          {"Mdef", "6"},       {"Str", "15"},     {"Int", "9"},
            {"Dex", "11"},          {"Level", std::to_string(level)},       {"Exp", std::to_string(level * 150)},
            {"Chara", chara},       {"Gold", std::to_string(gold)},         {"Weapon", "3"},
            {"Armor1", "7"},        {"Armor2", "0"},     {"Armor3", "2"},   {"Armor4", "0"}};
}

Values Cleared(Values values) {
    for (auto& [key, value] : values) {
        value = key == "Nome" ? "" : "0";
    }
    return values;
}

Values With(Values values, const std::string& key, const std::string& value) {
    for (auto& entry : values) {
        if (entry.first == key) {
            entry.second = value;
        }
    }
    return values;
}

std::string ValueOf(const Values& values, const std::string& key) {
    for (const auto& entry : values) {
        if (entry.first == key) {
            return entry.second;
        }
    }
    return {};
}

struct UserFixture {
    std::string file;
    std::string login;
    std::vector<std::pair<std::string, Values>> sections;  // after [Generale]

    [[nodiscard]] std::string Text() const {
        std::string text = "; Lumora user profile\r\n";
        text += Section("Generale", {{"Username", login},
                                     {"Password", login + "-secret"},
                                     {"Email", login + "@example.org"},
                                     {"Group", "1"},
                                     {"Ban", "0"}});
        for (const auto& [name, values] : sections) {
            text += "\r\n" + Section(name, values);
        }
        return text;
    }

    [[nodiscard]] const Values& Slot(int slot) const {
        const std::string name = "Char" + std::to_string(slot);
        for (const auto& section : sections) {
            if (section.first == name) {
                return section.second;
            }
        }
        throw std::logic_error("no section " + name);
    }

    [[nodiscard]] UserFixture WithSlot(int slot, Values values) const {
        UserFixture changed = *this;
        for (auto& section : changed.sections) {
            if (section.first == "Char" + std::to_string(slot)) {
                section.second = std::move(values);
            }
        }
        return changed;
    }
};

// Sorted by upper-cased name the list reads ana, Bruno, carla; a plain byte
// sort would put Bruno first.
std::vector<UserFixture> ServerUsers() {
    const Values aelin = CharacterValues("Aelin", 12, 340, "Hero01");
    return {
        {"ana.ini", "ana", {{"Char1", aelin}}},
        {"Bruno.ini",
         "bruno",
         {{"Char1", CharacterValues("Kael", 30, 5120, "Mage07")},
          {"Char2", CharacterValues("Brom", 7, 95, "Smith02")},
          {"Char3", Cleared(aelin)}}},
        {"carla.ini",
         "carla",
         {{"Char1", Cleared(aelin)}, {"Char2", Cleared(aelin)}, {"Char3", CharacterValues("Lyra", 18, 800, "Rogue03")}}},
    };
}

using e2e::IsWindowsProgram;
using e2e::ProgramUnderTest;
// What Windows does otherwise (the checks made for root, the plugins' folder)
// is skipped with a message.
using e2e::TestingWindowsBuild;

// What the Windows build ships beside its executable: Qt's DLLs and these
// plugin folders.
constexpr std::array<const char*, 2> kWindowsPluginFolders = {"platforms", "styles"};

// Copies the program under test into `folder`; the copy's path.
fs::path InstallProgram(const fs::path& folder) {
    const fs::path built = ProgramUnderTest();
    const fs::path exe = folder / (TestingWindowsBuild() ? "users_admin.exe" : "users_admin");
    fs::copy_file(built, exe, fs::copy_options::overwrite_existing);
    if (TestingWindowsBuild()) {
        for (const auto& entry : fs::directory_iterator(built.parent_path())) {
            if (entry.is_regular_file() && entry.path().extension() == ".dll") {
                fs::copy_file(entry.path(), folder / entry.path().filename(), fs::copy_options::overwrite_existing);
            }
        }
        for (const char* plugins : kWindowsPluginFolders) {
            fs::copy(built.parent_path() / plugins, folder / plugins,
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        }
    }
    return exe;
}

// A path as the program under test is given it: Wine shows the Unix root as
// drive Z:, with its own separator.
std::string ProgramPath(const fs::path& path) {
    if (!TestingWindowsBuild()) {
        return path.string();
    }
    std::string text = "Z:" + path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// The line end of what the program writes to standard error.
std::string OutputLineEnd() { return TestingWindowsBuild() ? "\r\n" : "\n"; }

// Ends every process of the run's Wine prefix and waits until they are gone:
// each test meets no lock of an earlier test's copy, and Wine's own processes
// (its desktop process serves the clipboard) start again on its display.
void EndWineProcesses() {
    for (const char* option : {"-k", "-w"}) {
        (void)e2e::RunCommand({"wineserver", option}, {}, e2e::kPatience);
    }
}

class UsersAdminE2e : public testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool"}) {
            if (e2e::FindOnPath(tool).empty()) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        if (TestingWindowsBuild() && e2e::FindOnPath("wine").empty()) {
            GTEST_SKIP() << "wine is not installed";
        }
        // Every test ends the prefix's processes: never those of a prefix
        // that was not named for the run (scripts/wine_e2e.sh makes one).
        if (TestingWindowsBuild() && std::getenv("WINEPREFIX") == nullptr) {
            GTEST_SKIP() << "the Windows build runs only in a WINEPREFIX named for the run";
        }
        fs::create_directory(Server());
        fs::create_directory(Runtime());
        fs::permissions(Runtime(), fs::perms::owner_all, fs::perm_options::replace);
        // Copied, not linked: the program's folder is that of the real file.
        exe_ = InstallProgram(Server());
        x_ = std::make_unique<XSession>(work_.path());
    }

    void TearDown() override {
        if (HasFailure() && x_) {
            std::ostringstream report;
            report << "Windows on " << x_->Display() << ":\n" << x_->Describe();
            for (std::size_t i = 0; i < copies_.size(); ++i) {
                report << "Output of copy " << i + 1 << ":\n" << ReadLog(i) << "\n";
            }
            std::cerr << report.str();
        }
        copies_.clear();
        if (TestingWindowsBuild()) {
            EndWineProcesses();
        }
        x_.reset();
    }

    [[nodiscard]] fs::path Server() const { return work_ / "server"; }
    [[nodiscard]] fs::path Runtime() const { return work_ / "runtime"; }
    [[nodiscard]] fs::path Users() const { return Server() / "Users"; }

    void WriteUsers(const std::vector<UserFixture>& users) const {
        fs::create_directory(Users());
        for (const UserFixture& user : users) {
            WriteBytes(Users() / user.file, user.Text());
        }
    }

    ChildProcess& StartCopy(const std::vector<std::string>& arguments = {}) { return Start(exe_, arguments); }

    // The program at `exe` (or another) with `arguments`, in the copies'
    // environment, which names no server folder or plugin of its own
    // unless `changes` do. A Windows program runs under Wine.
    ChildProcess& Start(const fs::path& exe, const std::vector<std::string>& arguments = {},
                        const e2e::EnvironmentChanges& changes = {}) {
        ChildProcess::Options options;
        options.environment = x_->ProgramEnvironment(Runtime());
        for (const char* name : {"USERS_ADMIN_SERVER", "QT_PLUGIN_PATH", "QT_QPA_PLATFORMTHEME"}) {
            Setting(options.environment, name, std::nullopt);
        }
        if (IsWindowsProgram(exe)) {
            // Qt for Windows has its own platform only, and would look for the X one.
            Setting(options.environment, "QT_QPA_PLATFORM", std::nullopt);
        }
        for (const auto& [name, value] : changes) {
            Setting(options.environment, name, value);
        }
        options.log = work_ / ("copy" + std::to_string(copies_.size() + 1) + ".log");
        std::vector<std::string> argv = {exe.string()};
        if (IsWindowsProgram(exe)) {
            argv.insert(argv.begin(), "wine");
        }
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        copies_.push_back(std::make_unique<ChildProcess>(argv, options));
        return *copies_.back();
    }

    static void Setting(e2e::EnvironmentChanges& environment, const std::string& name,
                        const std::optional<std::string>& value) {
        for (auto& change : environment) {
            if (change.first == name) {
                change.second = value;
                return;
            }
        }
        environment.emplace_back(name, value);
    }

    [[nodiscard]] std::string ReadLog(std::size_t copy) const {
        const fs::path log = work_ / ("copy" + std::to_string(copy + 1) + ".log");
        return fs::exists(log) ? ReadBytes(log) : std::string();
    }

    WindowId Await(const std::string& title, const ChildProcess& copy) const {
        const auto window = x_->WaitForWindow(title, copy.Pid());
        if (!window) {
            throw std::runtime_error("no window \"" + title + "\" appeared");
        }
        return *window;
    }

    void AwaitGone(const std::string& title, const ChildProcess& copy) const {
        if (!x_->WaitForNoWindow(title, copy.Pid())) {
            throw std::runtime_error("the window \"" + title + "\" stayed");
        }
    }

    // The frame round the client area inside the window's own X area: none
    // on X, where the window manager (if any) frames a window from outside.
    // Wine draws the frame itself where it asks the window manager for none
    // (a tool window): 4-pixel borders and a 16-pixel small caption at the
    // prefix's 96 dots an inch.
    struct Frame {
        int left = 0;
        int top = 0;
        int right = 0;
        int bottom = 0;
    };

    [[nodiscard]] Frame FrameOf(WindowId window) const {
        if (TestingWindowsBuild() && x_->AsksForNoDecorations(window)) {
            return {4, 20, 4, 4};
        }
        return {};
    }

    void Click(WindowId window, Spot spot) const {
        const Frame frame = FrameOf(window);
        x_->Click(window, frame.left + spot.x, frame.top + spot.y);
        x_->Xdotool({"mousemove", std::to_string(kPointerRest.x), std::to_string(kPointerRest.y)});
    }

    // What `keys` in `window` (after a click at `box`, if given) copy. Also a
    // point of synchronisation: the program has handled all the input sent
    // before once the text arrives. A window takes no input while a save
    // runs: keys it dropped meanwhile are sent again.
    std::string Copy(WindowId window, std::optional<Spot> box, const std::vector<std::string>& keys) const {
        constexpr e2e::Millis kRound{3000};
        const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            // Qt on X keeps one window as the clipboard's owner: the test takes
            // the clipboard first, so that a copy shows as a change of owner.
            // Wine makes a new owner for each copy, and would take in what the
            // test held, racing the copy: there the owner is only noted.
            const WindowId before = TestingWindowsBuild() ? x_->ClipboardOwner() : x_->ClaimClipboard();
            if (box) {
                Click(window, *box);
            }
            x_->Keys(window, keys);
            if (const auto text = x_->WaitForClipboardText(before, kRound)) {
                return *text;
            }
        }
        throw std::runtime_error("nothing was copied from window " + x_->Title(window));
    }

    std::string CopyFocusedText(WindowId window) const { return Copy(window, std::nullopt, {"ctrl+a", "ctrl+c"}); }

    std::string CopyText(WindowId window, Spot box) const { return Copy(window, box, {"ctrl+a", "ctrl+c"}); }

    // What the message box `box` says, where it can be read: a Windows
    // message box copies its title, text and buttons on Ctrl+C, each part
    // followed by a line of dashes.
    [[nodiscard]] std::optional<std::string> MessageText(WindowId box) const {
        if (!TestingWindowsBuild()) {
            return std::nullopt;
        }
        std::string copied = Copy(box, std::nullopt, {"ctrl+c"});
        copied.erase(std::remove(copied.begin(), copied.end(), '\r'), copied.end());
        const std::string rule = "---------------------------\n";
        std::vector<std::string> parts;
        for (std::size_t at = 0, next; (next = copied.find(rule, at)) != std::string::npos; at = next + rule.size()) {
            parts.push_back(copied.substr(at, next - at));
        }
        // "", the title, the text, the buttons
        if (parts.size() < 4 || parts[2].empty()) {
            throw std::runtime_error("a message box copied \"" + copied + "\"");
        }
        return parts[2].substr(0, parts[2].size() - 1);
    }

    // Answers the message box that is up with `keys` and waits until it goes.
    void Answer(const std::string& title, const ChildProcess& copy, const std::vector<std::string>& keys) const {
        const WindowId box = Await(title, copy);
        x_->Keys(box, keys);
        AwaitGone(title, copy);
    }

    static int ExitStatus(ChildProcess& copy) {
        const auto status = copy.WaitForExit(e2e::kPatience);
        if (!status) {
            throw std::runtime_error("the program did not end");
        }
        return *status;
    }

    // Picks the user at `index` from the list with the keyboard, in the
    // list's own popup.
    void ChooseUser(const ChildProcess& copy, WindowId main, int index) const {
        const std::size_t before = x_->AllWindows(copy.Pid()).size();
        Click(main, kCombo);
        WaitForWindowCount(copy, before + 1, "the user list did not open");
        std::vector<std::string> keys = {"Home"};
        keys.insert(keys.end(), static_cast<std::size_t>(index), "Down");
        keys.push_back("Return");
        // Sent to the main window: on X the popup holds the keyboard anyway,
        // and Wine, which grabs nothing, gives the popup its window's keys.
        x_->Keys(main, keys);
        WaitForWindowCount(copy, before, "the user list did not close");
    }

    void WaitForWindowCount(const ChildProcess& copy, std::size_t count, const std::string& failure) const {
        const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
        while (x_->AllWindows(copy.Pid()).size() != count) {
            if (std::chrono::steady_clock::now() >= deadline) {
                throw std::runtime_error(failure);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The server saves `text` into `file` as many servers do: a new file
    // renamed over it.
    void ServerWrites(const fs::path& file, const std::string& text) const {
        WriteBytes(Users() / "server.tmp", text);
        fs::rename(Users() / "server.tmp", file);
    }

    // Until a message box of `title` other than `previous` is up: a question
    // may follow another of the same title at once.
    WindowId AwaitNext(const std::string& title, const ChildProcess& copy, WindowId previous) const {
        const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
        for (;;) {
            for (const WindowId window : x_->Windows(title, copy.Pid())) {
                if (window != previous) {
                    return window;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                throw std::runtime_error("no other window \"" + title + "\" appeared");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Until the box at `box` shows `text`: the window takes in what the
    // server wrote in its own time.
    ::testing::AssertionResult BoxComesTo(WindowId window, Spot box, const std::string& text) const {
        const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
        for (;;) {
            const std::string shown = CopyText(window, box);
            if (shown == text) {
                return ::testing::AssertionSuccess();
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return ::testing::AssertionFailure() << "the box shows \"" << shown << "\", not \"" << text << "\"";
            }
        }
    }

    void TypeInto(WindowId window, Spot box, const std::string& text) const {
        Click(window, box);
        x_->Keys(window, {"ctrl+a"});
        x_->Type(window, text);
    }

    WindowId OpenAccount(const ChildProcess& copy, WindowId main, int index) const {
        ChooseUser(copy, main, index);
        Click(main, kLoad);
        const WindowId account = Await(AccountTitle(ServerUsers()[static_cast<std::size_t>(index)].file), copy);
        x_->Move(account, kAccountPlace.x, kAccountPlace.y);
        return account;
    }

    // The character window of `slot`, which holds `name`, opened from the
    // account window.
    WindowId OpenCharacter(const ChildProcess& copy, WindowId account, int slot, const std::string& name) const {
        Click(account, SlotButton(slot));
        const WindowId character = Await(kCharacterTitle + name, copy);
        x_->Move(character, kCharacterPlace.x, kCharacterPlace.y);
        return character;
    }

    [[nodiscard]] std::vector<std::string> TitlesOf(const ChildProcess& copy) const {
        std::vector<std::string> titles;
        for (const WindowId window : x_->AllWindows(copy.Pid())) {
            try {
                titles.push_back(x_->Title(window));
            } catch (const std::runtime_error&) {
                // gone while being listed
            }
        }
        std::sort(titles.begin(), titles.end());
        return titles;
    }

    // Until the copy's windows are those of `titles` (sorted): under Wine a
    // window that goes may leave the others unmapped for a moment.
    ::testing::AssertionResult ShowsOnly(const ChildProcess& copy, const std::vector<std::string>& titles) const {
        const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
        for (;;) {
            const std::vector<std::string> shown = TitlesOf(copy);
            if (shown == titles) {
                return ::testing::AssertionSuccess();
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::testing::AssertionResult failure = ::testing::AssertionFailure();
                failure << "the windows shown are:";
                for (const std::string& title : shown) {
                    failure << " \"" << title << "\"";
                }
                return failure;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Pictures for the documentation, when asked for.
    void Picture(WindowId window, const std::string& name) const {
        const char* folder = std::getenv("USERS_ADMIN_E2E_PICTURES");
        if (folder == nullptr || *folder == '\0') {
            return;
        }
        // The program paints in its own time: wait until two grabs agree.
        std::string previous = x_->Grab(window);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::string now = x_->Grab(window);
            if (now == previous || std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            previous = std::move(now);
        }
        fs::create_directories(folder);
        x_->Screenshot(window, fs::path(folder) / name);
    }

    // The size of the window's client area.
    void ExpectSize(WindowId window, int width, int height) const {
        const Geometry g = x_->GeometryOf(window);
        const Frame frame = FrameOf(window);
        EXPECT_EQ(g.width - frame.left - frame.right, width) << x_->Title(window);
        EXPECT_EQ(g.height - frame.top - frame.bottom, height) << x_->Title(window);
    }

    TempFolder work_;
    fs::path exe_;  // the copy in the server folder
    std::unique_ptr<XSession> x_;
    std::vector<std::unique_ptr<ChildProcess>> copies_;
};

::testing::AssertionResult ExitedWith(int status, int code) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == code) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the program " << e2e::DescribeStatus(status) << ", not with " << code;
}

::testing::AssertionResult ExitedWithZero(int status) { return ExitedWith(status, 0); }

TEST_F(UsersAdminE2e, EditsOneValueOfACharacterAndLeavesEveryOtherByte) {
    const std::vector<UserFixture> users = ServerUsers();
    const UserFixture& bruno = users[1];
    WriteUsers(users);
    const std::string listing = FolderListing(Users());
    ChildProcess& app = StartCopy();

    const WindowId main = Await(kMainTitle, app);
    ExpectSize(main, 350, 110);
    ChooseUser(app, main, 1);
    Picture(main, "main_window.png");
    Click(main, kLoad);

    const WindowId account = Await(AccountTitle(bruno.file), app);
    x_->Move(account, kAccountPlace.x, kAccountPlace.y);
    ExpectSize(account, 325, 290);
    EXPECT_EQ(CopyFocusedText(account), "bruno") << "the login box, which has the focus, shows another user";
    x_->Keys(account, {"End"});  // no selection in the picture
    Picture(account, "account_window.png");

    Click(account, SlotButton(2));
    const WindowId character = Await(kCharacterTitle + "Brom", app);
    x_->Move(character, kCharacterPlace.x, kCharacterPlace.y);
    ExpectSize(character, 415, 556);
    EXPECT_EQ(CopyFocusedText(character), "Brom");
    EXPECT_EQ(CopyText(character, kExpBox), ValueOf(bruno.Slot(2), "Exp"));
    EXPECT_EQ(CopyText(character, kGoldBox), ValueOf(bruno.Slot(2), "Gold"));
    x_->Keys(character, {"End"});
    Picture(character, "character_window.png");

    Click(character, kLevelBox);
    x_->Keys(character, {"ctrl+a"});
    x_->Type(character, "42");
    Click(character, kCharacterSave);
    // The copy comes after the save in the program's input, so the save is done.
    EXPECT_EQ(CopyText(character, kLevelBox), "42");

    EXPECT_EQ(ReadBytes(Users() / bruno.file), bruno.WithSlot(2, With(bruno.Slot(2), "Level", "42")).Text());
    EXPECT_EQ(ReadBytes(Users() / users[0].file), users[0].Text());
    // The save's work folder holds the change journal and nothing else.
    EXPECT_EQ(FolderListing(Users()), ".users-admin/users_admin_journal.jsonl\n" + listing)
        << "a temporary file was left behind";

    // "Exit" in the main window ends the program with its tool windows open.
    Click(main, kMainExit);
    Answer(kAttention, app, {"alt+y"});
    EXPECT_TRUE(ExitedWithZero(ExitStatus(app)));
}

// The server rewrites the file (a new file renamed over it, as many servers
// save) between the tool's load and its save.
TEST_F(UsersAdminE2e, SaveBesideAServerThatRewroteTheFileKeepsTheServersValues) {
    const std::vector<UserFixture> users = ServerUsers();
    const UserFixture& bruno = users[1];
    WriteUsers(users);
    const fs::path file = Users() / bruno.file;
    ChildProcess& app = StartCopy();
    const WindowId main = Await(kMainTitle, app);
    const WindowId account = OpenAccount(app, main, 1);
    const WindowId character = OpenCharacter(app, account, 2, "Brom");

    ServerWrites(file, bruno.WithSlot(2, With(With(bruno.Slot(2), "Gold", "98765"), "HP", "1")).Text());

    TypeInto(character, kLevelBox, "42");
    Click(character, kCharacterSave);
    EXPECT_EQ(CopyText(character, kGoldBox), "98765") << "after the save the boxes show the file";
    EXPECT_EQ(ReadBytes(file),
              bruno.WithSlot(2, With(With(With(bruno.Slot(2), "Gold", "98765"), "HP", "1"), "Level", "42")).Text());
    EXPECT_TRUE(app.Running());
}

// Boxes not edited follow what the server writes while the window is open;
// the box edited keeps the edit, and the save writes it over the server's file.
TEST_F(UsersAdminE2e, CharacterBoxesNotEditedFollowTheServer) {
    const std::vector<UserFixture> users = ServerUsers();
    const UserFixture& bruno = users[1];
    WriteUsers(users);
    const fs::path file = Users() / bruno.file;
    ChildProcess& app = StartCopy();
    const WindowId main = Await(kMainTitle, app);
    const WindowId account = OpenAccount(app, main, 1);
    const WindowId character = OpenCharacter(app, account, 2, "Brom");
    TypeInto(character, kLevelBox, "42");
    ASSERT_EQ(CopyText(character, kLevelBox), "42");

    const Values played = With(With(bruno.Slot(2), "Gold", "98765"), "Exp", "2024");
    ServerWrites(file, bruno.WithSlot(2, played).Text());
    EXPECT_TRUE(BoxComesTo(character, kGoldBox, "98765"));
    EXPECT_EQ(CopyText(character, kExpBox), "2024");
    EXPECT_EQ(CopyText(character, kLevelBox), "42");

    Click(character, kCharacterSave);
    EXPECT_EQ(CopyText(character, kLevelBox), "42");
    EXPECT_EQ(ReadBytes(file), bruno.WithSlot(2, With(played, "Level", "42")).Text());
    EXPECT_TRUE(app.Running());
}

struct ConflictCase {
    const char* name;
    std::vector<std::string> answer;
    bool boxWins;     // the Level typed is saved over the server's
    bool restSaved;   // the edit the server did not touch is saved
    const char* levelShown;  // in the box once the save is over
};

void PrintTo(const ConflictCase& c, std::ostream* out) { *out << c.name; }

class ConflictE2e : public UsersAdminE2e, public testing::WithParamInterface<ConflictCase> {};

// The server rewrites the file while edits wait: the save asks about the
// value changed on both sides, and does what the answer says.
TEST_P(ConflictE2e, AValueChangedOnBothSidesIsAskedAboutAtTheSave) {
    const std::vector<UserFixture> users = ServerUsers();
    const UserFixture& bruno = users[1];
    WriteUsers(users);
    const fs::path file = Users() / bruno.file;
    ChildProcess& app = StartCopy();
    const WindowId main = Await(kMainTitle, app);
    const WindowId account = OpenAccount(app, main, 1);
    const WindowId character = OpenCharacter(app, account, 2, "Brom");
    TypeInto(character, kLevelBox, "42");
    TypeInto(character, kExpBox, "999");
    ASSERT_EQ(CopyText(character, kExpBox), "999") << "the edits were not in the boxes before the server wrote";

    const Values played = With(With(bruno.Slot(2), "Level", "55"), "Gold", "98765");
    ServerWrites(file, bruno.WithSlot(2, played).Text());
    Click(character, kCharacterSave);
    const WindowId question = Await(kAttention, app);
    if (const auto text = MessageText(question)) {
        EXPECT_EQ(*text,
                  "These values were also changed in the user file since they were loaded:\n\n"
                  "Level: \"55\" in the file, \"42\" here\n\n"
                  "Yes: save the values shown here over the file's.\n"
                  "No: keep the file's values for these, and save the other changes.\n"
                  "Cancel: save nothing.");
    }
    x_->Keys(question, GetParam().answer);
    AwaitGone(kAttention, app);

    // The copy is taken once the save is over: the window takes no keys before.
    EXPECT_EQ(CopyText(character, kLevelBox), GetParam().levelShown);
    Values saved = played;
    if (GetParam().restSaved) {
        saved = With(saved, "Exp", "999");
    }
    if (GetParam().boxWins) {
        saved = With(saved, "Level", "42");
    }
    EXPECT_EQ(ReadBytes(file), bruno.WithSlot(2, saved).Text());
    EXPECT_TRUE(app.Running());
}

INSTANTIATE_TEST_SUITE_P(Answers, ConflictE2e,
                         testing::Values(ConflictCase{"YesSavesTheValueShownHere", {"alt+y"}, true, true, "42"},
                                         ConflictCase{"NoKeepsTheFilesValueAndSavesTheRest", {"alt+n"}, false, true,
                                                      "55"},
                                         ConflictCase{"CancelSavesNothing", {"Escape"}, false, false, "42"}),
                         [](const testing::TestParamInfo<ConflictCase>& info) { return std::string(info.param.name); });

struct LostCase {
    const char* name;
    // What the server leaves of Bruno.ini: nothing when it removes the file.
    std::optional<std::string> (*written)(const UserFixture& bruno);
    const char* says;   // the end of the message
    const char* state;  // what the window's title then adds
};

void PrintTo(const LostCase& c, std::ostream* out) { *out << c.name; }

class CharacterLostE2e : public UsersAdminE2e, public testing::WithParamInterface<LostCase> {};

// The character window stays bound to the character it opened with: once
// its slot holds another, or none, it says so on itself (its title) and
// takes no keyboard for it, its Save tells why it writes nothing, and its
// Exit closes it asking nothing about the edit.
TEST_P(CharacterLostE2e, TheWindowSaysSoAndWritesNothingIntoTheSlot) {
    const std::vector<UserFixture> users = ServerUsers();
    const UserFixture& bruno = users[1];
    WriteUsers(users);
    const fs::path file = Users() / bruno.file;
    ChildProcess& app = StartCopy();
    const WindowId main = Await(kMainTitle, app);
    const WindowId account = OpenAccount(app, main, 1);
    const WindowId character = OpenCharacter(app, account, 2, "Brom");
    TypeInto(character, kLevelBox, "42");
    ASSERT_EQ(CopyText(character, kLevelBox), "42");

    const std::optional<std::string> written = GetParam().written(bruno);
    if (written) {
        ServerWrites(file, *written);
    } else {
        fs::remove(file);
    }
    const std::string says = std::string("The character Brom is no longer in Char2 of Bruno.ini: ") +
                             GetParam().says + "\nThis window saves nothing into the slot.";
    const std::string lostTitle = kCharacterTitle + "Brom (" + GetParam().state + ")";
    Await(lostTitle, app);
    EXPECT_TRUE(ShowsOnly(app, (std::vector<std::string>{AccountTitle(bruno.file), kMainTitle, lostTitle})))
        << "a box came up unasked";

    Click(character, kCharacterSave);
    const WindowId again = Await(kAttention, app);
    if (const auto text = MessageText(again)) {
        EXPECT_EQ(*text, says);
    }
    x_->Keys(again, {"Return"});
    AwaitGone(kAttention, app);
    EXPECT_EQ(CopyText(character, kLevelBox), "42");
    if (written) {
        EXPECT_EQ(ReadBytes(file), *written);
    } else {
        EXPECT_FALSE(fs::exists(file)) << "the save made the removed file again";
    }

    Click(character, kCharacterExit);
    AwaitGone(lostTitle, app);
    EXPECT_TRUE(ShowsOnly(app, (std::vector<std::string>{AccountTitle(bruno.file), kMainTitle})));
}

INSTANTIATE_TEST_SUITE_P(
    Slots, CharacterLostE2e,
    testing::Values(LostCase{"AnotherCharacter",
                             [](const UserFixture& bruno) {
                                 return std::optional<std::string>(
                                     bruno.WithSlot(2, With(bruno.Slot(2), "Nome", "Other")).Text());
                             },
                             "the slot now holds the character Other.", "Char2 holds Other"},
                    LostCase{"SlotEmptied",
                             [](const UserFixture& bruno) {
                                 return std::optional<std::string>(bruno.WithSlot(2, Cleared(bruno.Slot(2))).Text());
                             },
                             "the slot is now empty.", "Char2 is empty"},
                    LostCase{"FileRemoved", [](const UserFixture&) { return std::optional<std::string>(); },
                             "the user file no longer exists.", "the user file is gone"}),
    [](const testing::TestParamInfo<LostCase>& info) { return std::string(info.param.name); });

struct UnsavedCase {
    const char* name;
    bool programExit;  // the main window's Exit, answered Yes, instead of the character window's
    std::vector<std::string> answer;  // Save is the default; Tab goes from it to Discard
    bool saved;
    bool stays;  // the character window, and the program, go on
};

void PrintTo(const UnsavedCase& c, std::ostream* out) { *out << c.name; }

class UnsavedEditsE2e : public UsersAdminE2e, public testing::WithParamInterface<UnsavedCase> {};

// Closing the character window, or ending the program, with an edit not yet
// saved asks first: Save saves it and goes on, Discard goes on without it,
// Cancel keeps the window and the edit.
TEST_P(UnsavedEditsE2e, AreAskedAboutBeforeTheWindowGoes) {
    const std::vector<UserFixture> users = ServerUsers();
    const UserFixture& bruno = users[1];
    WriteUsers(users);
    const fs::path file = Users() / bruno.file;
    ChildProcess& app = StartCopy();
    const WindowId main = Await(kMainTitle, app);
    const WindowId account = OpenAccount(app, main, 1);
    const WindowId character = OpenCharacter(app, account, 2, "Brom");
    TypeInto(character, kLevelBox, "42");
    ASSERT_EQ(CopyText(character, kLevelBox), "42");

    WindowId question = 0;
    if (GetParam().programExit) {
        Click(main, kMainExit);
        const WindowId exit = Await(kAttention, app);
        x_->Keys(exit, {"alt+y"});
        question = AwaitNext(kAttention, app, exit);
    } else {
        Click(character, kCharacterExit);
        question = Await(kAttention, app);
    }
    if (const auto text = MessageText(question)) {
        EXPECT_EQ(*text,
                  "The changes to the character Brom in Bruno.ini are not saved.\n\n"
                  "Save them, discard them, or go back to them?");
    }
    x_->Keys(question, GetParam().answer);

    if (GetParam().stays) {
        AwaitGone(kAttention, app);
        EXPECT_EQ(CopyText(character, kLevelBox), "42");
        EXPECT_TRUE(ShowsOnly(app, (std::vector<std::string>{AccountTitle(bruno.file), kMainTitle, kCharacterTitle + "Brom"})));
    } else if (GetParam().programExit) {
        EXPECT_TRUE(ExitedWithZero(ExitStatus(app)));
    } else {
        AwaitGone(kCharacterTitle + "Brom", app);
        EXPECT_TRUE(ShowsOnly(app, (std::vector<std::string>{AccountTitle(bruno.file), kMainTitle})));
    }
    EXPECT_EQ(ReadBytes(file),
              GetParam().saved ? bruno.WithSlot(2, With(bruno.Slot(2), "Level", "42")).Text() : bruno.Text());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UnsavedEditsE2e,
    testing::Values(UnsavedCase{"CharacterExitThenSave", false, {"Return"}, true, false},
                    UnsavedCase{"CharacterExitThenDiscard", false, {"Tab", "space"}, false, false},
                    UnsavedCase{"CharacterExitThenCancel", false, {"Escape"}, false, true},
                    UnsavedCase{"ProgramExitThenSave", true, {"Return"}, true, false},
                    UnsavedCase{"ProgramExitThenCancel", true, {"Escape"}, false, true}),
    [](const testing::TestParamInfo<UnsavedCase>& info) { return std::string(info.param.name); });

struct ClearCase {
    const char* name;
    int userIndex;  // in the list, and in ServerUsers()
    int slot;
};

void PrintTo(const ClearCase& c, std::ostream* out) { *out << c.name; }

class ClearSlotE2e : public UsersAdminE2e, public testing::WithParamInterface<ClearCase> {};

TEST_P(ClearSlotE2e, ClearsTheSlotOnlyWhenTheAnswerIsYes) {
    const std::vector<UserFixture> users = ServerUsers();
    const UserFixture& user = users[static_cast<std::size_t>(GetParam().userIndex)];
    const int slot = GetParam().slot;
    WriteUsers(users);
    const fs::path file = Users() / user.file;
    ChildProcess& app = StartCopy();
    const WindowId main = Await(kMainTitle, app);
    const WindowId account = OpenAccount(app, main, GetParam().userIndex);

    Click(account, SlotClear(slot));
    Answer(kAttention, app, {"alt+n"});
    EXPECT_EQ(CopyText(account, kLoginBox), user.login);
    EXPECT_EQ(ReadBytes(file), user.Text()) << "answered No, yet the file changed";

    Click(account, SlotClear(slot));
    Answer(kAttention, app, {"alt+y"});
    const WindowId success = Await(kSuccessTitle, app);
    EXPECT_EQ(ReadBytes(file), user.WithSlot(slot, Cleared(user.Slot(slot))).Text());
    // The clear is in the journal in the work folder of saves, as the
    // windows' own change; the "No" before it changed nothing and left no line.
    const std::string journal = ReadBytes(Users() / ".users-admin" / "users_admin_journal.jsonl");
    EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 1) << journal;
    EXPECT_NE(journal.find(",\"program\":\"users_admin 1.0\",\"user\":\"" + user.file + "\",\"fields\":[{\"field\":\"Char" +
                           std::to_string(slot) + ".Nome\",\"before\":\"" + ValueOf(user.Slot(slot), "Nome") +
                           "\",\"after\":\"\"}"),
              std::string::npos)
        << journal;
    x_->Keys(success, {"Return"});
    AwaitGone(kSuccessTitle, app);

    // The slot now reads as empty, and its button opens nothing.
    Click(account, SlotButton(slot));
    EXPECT_EQ(CopyText(account, kLoginBox), user.login);
    EXPECT_TRUE(ShowsOnly(app, (std::vector<std::string>{AccountTitle(user.file), kMainTitle})));
    EXPECT_TRUE(app.Running());
}

INSTANTIATE_TEST_SUITE_P(Slots, ClearSlotE2e,
                         testing::Values(ClearCase{"FirstSlotOfFirstUser", 0, 1},
                                         ClearCase{"MiddleSlotAmongThree", 1, 2},
                                         ClearCase{"LastSlot", 2, 3}),
                         [](const testing::TestParamInfo<ClearCase>& info) { return std::string(info.param.name); });

struct FocusCase {
    const char* name;
    bool windowManager;
};

void PrintTo(const FocusCase& c, std::ostream* out) { *out << c.name; }

class FocusAfterMessageE2e : public UsersAdminE2e, public testing::WithParamInterface<FocusCase> {
protected:
    void SetUp() override {
        if (TestingWindowsBuild()) {
            // Without a window manager Wine gives no window the X focus, and
            // under one the focus of its windows is what Wine and the window
            // manager agree on: the keyboard is Windows' own inside Wine.
            GTEST_SKIP() << "the X keyboard focus is not where Wine keeps a window's focus";
        }
        UsersAdminE2e::SetUp();
        if (IsSkipped() || HasFatalFailure() || !GetParam().windowManager) {
            return;
        }
        if (e2e::FindOnPath("openbox").empty()) {
            GTEST_SKIP() << "openbox is not installed";
        }
        x_->StartWindowManager(work_.path());
    }

    // Until the window manager calls `window` active and the keyboard focus
    // is in it; a description of where the focus is instead, if it never
    // gets there.
    ::testing::AssertionResult FocusComesTo(WindowId window) const {
        const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
        for (;;) {
            const std::optional<WindowId> focused = x_->FocusedWindow();
            const std::optional<WindowId> active = x_->ActiveWindow();
            if (focused == window && (!x_->HasWindowManager() || active == window)) {
                return ::testing::AssertionSuccess();
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return ::testing::AssertionFailure()
                       << "the keyboard focus is in " << Named(focused) << " and the window manager's active window is "
                       << (x_->HasWindowManager() ? Named(active) : std::string("not kept (none runs)"))
                       << ", not \"" << x_->Title(window) << "\"";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Which window asked the question that is up: the box belongs to it.
    ::testing::AssertionResult AskedBy(WindowId box, WindowId window) const {
        const std::optional<WindowId> owner = x_->TransientFor(box);
        if (owner == window) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the question belongs to " << Named(owner) << ", not \""
                                             << x_->Title(window) << "\"";
    }

private:
    std::string Named(std::optional<WindowId> window) const {
        if (!window) {
            return "no window";
        }
        try {
            return "\"" + x_->Title(*window) + "\"";
        } catch (const std::exception&) {
            return "window " + std::to_string(*window) + " (gone)";
        }
    }
};

// Under openbox the window that had the focus before a question was not
// always the one that got it back: a tool window such as the account window
// is passed over, and the keys meant for it went to the main window.
TEST_P(FocusAfterMessageE2e, TheAskingWindowHasTheKeyboardAgainOnceTheQuestionGoes) {
    const std::vector<UserFixture> users = ServerUsers();
    const UserFixture& ana = users[0];
    WriteUsers(users);
    const fs::path file = Users() / ana.file;
    const std::string listing = FolderListing(Users());
    ChildProcess& app = StartCopy();
    const WindowId main = Await(kMainTitle, app);
    x_->Move(main, 0, 0);
    const WindowId account = OpenAccount(app, main, 0);

    // The main window's own focus goes to its Exit button, whose question
    // takes Yes for an answer on Return: a Space that strays there shows.
    Click(main, kMainExit);
    Answer(kAttention, app, {"alt+n"});
    ASSERT_TRUE(app.Running());

    Click(account, SlotClear(1));
    const WindowId question = Await(kAttention, app);
    ASSERT_TRUE(AskedBy(question, account));
    x_->Keys(question, {"Escape"});
    AwaitGone(kAttention, app);
    ASSERT_TRUE(FocusComesTo(account));

    // Sent to whichever window has the keyboard, as a user's key is. In the
    // account window the focus is back on the x1 button, which asks again;
    // on the main window's Exit button the exit question would come.
    x_->Xdotool({"key", "space"});
    const WindowId next = Await(kAttention, app);
    EXPECT_TRUE(AskedBy(next, account)) << "the Space reached another window than the account window";
    // No is the safe answer to either question.
    x_->Keys(next, {"alt+n"});
    AwaitGone(kAttention, app);
    EXPECT_TRUE(FocusComesTo(account));

    EXPECT_TRUE(app.Running());
    EXPECT_TRUE(ShowsOnly(app, (std::vector<std::string>{AccountTitle(ana.file), kMainTitle})));
    EXPECT_EQ(ReadBytes(file), ana.Text()) << "no question was answered Yes, yet the file changed";
    EXPECT_EQ(FolderListing(Users()), listing);
}

INSTANTIATE_TEST_SUITE_P(Desktops, FocusAfterMessageE2e,
                         testing::Values(FocusCase{"BareX", false}, FocusCase{"Openbox", true}),
                         [](const testing::TestParamInfo<FocusCase>& info) { return std::string(info.param.name); });

TEST_F(UsersAdminE2e, SecondCopyIsRefusedWhileTheFirstRunsOn) {
    WriteUsers(ServerUsers());
    ChildProcess& first = StartCopy();
    const WindowId main = Await(kMainTitle, first);

    ChildProcess& second = StartCopy();
    const WindowId alert = Await(kAlertTitle, second);
    EXPECT_TRUE(x_->Windows(kMainTitle, second.Pid()).empty());
    x_->Keys(alert, {"Return"});
    // A start refused is a failure to the shell or service that started it.
    EXPECT_TRUE(ExitedWith(ExitStatus(second), 1));

    EXPECT_TRUE(first.Running());
    EXPECT_EQ(x_->Windows(kMainTitle, first.Pid()), std::vector<WindowId>{main});
    // The first copy still answers.
    Click(main, kMainExit);
    Answer(kAttention, first, {"alt+y"});
    EXPECT_TRUE(ExitedWithZero(ExitStatus(first)));
}

struct MissingFolderCase {
    const char* name;
    void (*prepare)(const fs::path& users);
};

void PrintTo(const MissingFolderCase& c, std::ostream* out) { *out << c.name; }

class NoUsersFolderE2e : public UsersAdminE2e, public testing::WithParamInterface<MissingFolderCase> {};

TEST_P(NoUsersFolderE2e, RefusesToStart) {
    GetParam().prepare(Users());
    ChildProcess& app = StartCopy();
    const WindowId box = Await(kAttention, app);
    EXPECT_TRUE(x_->Windows(kMainTitle, app.Pid()).empty());
    x_->Keys(box, {"Return"});
    EXPECT_TRUE(ExitedWith(ExitStatus(app), 1));
}

INSTANTIATE_TEST_SUITE_P(
    Server, NoUsersFolderE2e,
    testing::Values(MissingFolderCase{"NothingNamedUsers", [](const fs::path&) {}},
                    MissingFolderCase{"UsersIsAFile", [](const fs::path& users) { WriteBytes(users, "[Generale]\r\n"); }}),
    [](const testing::TestParamInfo<MissingFolderCase>& info) { return std::string(info.param.name); });

struct ExitCase {
    const char* name;
    bool closeBox;       // the window manager's close request instead of "Exit"
    const char* yesKey;  // Return takes the default button, Yes
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class ExitE2e : public UsersAdminE2e, public testing::WithParamInterface<ExitCase> {};

TEST_P(ExitE2e, NoKeepsTheProgramAndYesEndsIt) {
    WriteUsers(ServerUsers());
    ChildProcess& app = StartCopy();
    const WindowId main = Await(kMainTitle, app);
    const auto ask = [&] {
        if (GetParam().closeBox) {
            x_->SendCloseRequest(main);
        } else {
            Click(main, kMainExit);
        }
    };

    ask();
    Answer(kAttention, app, {"alt+n"});
    ASSERT_TRUE(app.Running()) << "answered No, yet the program ended";
    // Asked again, it asks again: it went on after the No.
    ask();
    const WindowId question = Await(kAttention, app);
    EXPECT_EQ(x_->Windows(kMainTitle, app.Pid()), std::vector<WindowId>{main});
    x_->Keys(question, {GetParam().yesKey});
    EXPECT_TRUE(ExitedWithZero(ExitStatus(app)));
}

INSTANTIATE_TEST_SUITE_P(Ways, ExitE2e,
                         testing::Values(ExitCase{"ExitButtonYesByAltY", false, "alt+y"},
                                         ExitCase{"CloseBoxYesByReturn", true, "Return"}),
                         [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST_F(UsersAdminE2e, AboutOpensOnceFromTheMainWindow) {
    WriteUsers(ServerUsers());
    ChildProcess& app = StartCopy();
    const WindowId main = Await(kMainTitle, app);

    Click(main, kMainAbout);
    const WindowId about = Await(kAboutTitle, app);
    x_->Move(about, kAboutPlace.x, kAboutPlace.y);
    ExpectSize(about, 341, 244);
    Picture(about, "about_window.png");

    Click(main, kMainAbout);
    Click(main, kMainExit);
    // The question shows that both presses before it were handled.
    const WindowId question = Await(kAttention, app);
    EXPECT_EQ(x_->Windows(kAboutTitle, app.Pid()), std::vector<WindowId>{about});
    x_->Keys(question, {"Return"});
    EXPECT_TRUE(ExitedWithZero(ExitStatus(app)));
}

// ---- where the program starts from, what names its server folder, and
// what Qt may load for it ------------------------------------------------

constexpr uid_t kServerAccount = 65534;  // nobody: the game server's own account here

bool IsSuperuser() { return ::geteuid() == 0; }

// Every open of the folder or of a file in it from the watch's making on: a
// listing opens the folder, a read the user file. The events of a process
// are queued by its calls, so once it has ended they are all there.
class OpenWatch {
public:
    explicit OpenWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0) {
            throw std::runtime_error("cannot watch " + folder.string());
        }
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    ~OpenWatch() { ::close(fd_); }

    [[nodiscard]] int Opens() {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                opens_ += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens_;
    }

private:
    int fd_;
    int opens_ = 0;
};

// A copy of the program in `folder`, the folder made first.
fs::path CopyProgramInto(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
    const fs::path exe = InstallProgram(folder);
    fs::permissions(exe, fs::perms(0755), fs::perm_options::replace);
    return exe;
}

void GiveToServerAccount(const fs::path& path) {
    if (::chown(path.c_str(), kServerAccount, kServerAccount) != 0) {
        throw std::runtime_error("cannot give " + path.string() + " to the server's account");
    }
}

std::string ChangeableRefusal(const fs::path& changeable) {
    return "The programme runs as root, but another account can change " + changeable.string() +
           ", and could so make root run its code. Install the programme in a folder only root can change (for "
           "example /usr/bin or /usr/local/bin) and start that copy with --server SERVER_FOLDER, for example: "
           "users_admin --server /srv/lumora";
}

// A refusal to start is said on standard error too, as its box says it.
::testing::AssertionResult Said(const std::string& output, const std::string& text) {
    if (output.find("users_admin: " + text + OutputLineEnd()) != std::string::npos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the program said:\n" << output << "\nnot:\n" << text;
}

struct ChangeableCase {
    const char* name;
    const char* folder;      // the copy's, in the work folder
    const char* changeable;  // what the refusal names, in the work folder
    void (*arrange)(const fs::path& work);
    bool serverOption;  // started with --server, else from the server folder itself
};

void PrintTo(const ChangeableCase& c, std::ostream* out) { *out << c.name; }

class ChangeableProgramE2e : public UsersAdminE2e, public testing::WithParamInterface<ChangeableCase> {};

// Run as root, a copy that another account could have changed, or could
// still change, is not run on: nothing of the server folder is read.
TEST_P(ChangeableProgramE2e, RefusesToStartAndReadsNothing) {
    if (TestingWindowsBuild()) {
        GTEST_SKIP() << "a check of POSIX owners and modes for a program run as root: Windows makes none";
    }
    if (!IsSuperuser()) {
        GTEST_SKIP() << "needs the superuser: the check is made for a program run as root, against another account";
    }
    WriteUsers(ServerUsers());
    GiveToServerAccount(Server());
    GiveToServerAccount(Users());
    const fs::path exe = CopyProgramInto(work_ / GetParam().folder);
    GetParam().arrange(work_.path());
    const std::string listing = FolderListing(Users());
    OpenWatch watch(Users());

    ChildProcess& app = Start(exe, GetParam().serverOption ? std::vector<std::string>{"--server", Server().string()}
                                                            : std::vector<std::string>{});
    const WindowId box = Await(kAlertTitle, app);
    EXPECT_TRUE(x_->Windows(kMainTitle, app.Pid()).empty());
    x_->Keys(box, {"Return"});
    EXPECT_TRUE(ExitedWith(ExitStatus(app), 1));
    EXPECT_TRUE(Said(ReadLog(0), ChangeableRefusal(work_ / GetParam().changeable)));
    EXPECT_EQ(watch.Opens(), 0) << "the users folder or a user file was opened";
    EXPECT_EQ(FolderListing(Users()), listing);
    for (const UserFixture& user : ServerUsers()) {
        EXPECT_EQ(ReadBytes(Users() / user.file), user.Text());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Places, ChangeableProgramE2e,
    testing::Values(
        // The way the program used to be run: a copy in the server's folder.
        ChangeableCase{"CopyInTheServersFolder", "server", "server/users_admin", [](const fs::path&) {}, false},
        ChangeableCase{"ExecutableOfTheServersAccount", "bin", "bin/users_admin",
                       [](const fs::path& work) { GiveToServerAccount(work / "bin" / "users_admin"); }, true},
        ChangeableCase{"FolderAboveOfTheServersAccount", "game/bin", "game/bin",
                       [](const fs::path& work) { GiveToServerAccount(work / "game"); }, true},
        ChangeableCase{"FolderItsGroupMayWrite", "bin", "bin/users_admin",
                       [](const fs::path& work) {
                           fs::permissions(work / "bin", fs::perms(0775), fs::perm_options::replace);
                       },
                       true}),
    [](const testing::TestParamInfo<ChangeableCase>& info) { return std::string(info.param.name); });

// Options Qt takes itself on the program's platform: the platform's name,
// and another option. -name is the X platform's own; Qt for Windows has no
// such option, but takes QApplication's -widgetcount as every platform does.
struct QtWords {
    std::string platform;
    std::vector<std::string> other;
};

QtWords QtWordsOfTheProgram() {
    return TestingWindowsBuild() ? QtWords{"windows", {"-widgetcount"}} : QtWords{"xcb", {"-name", "admin"}};
}

struct ServerChoiceCase {
    const char* name;
    // The words after the program's name, and USERS_ADMIN_SERVER (nothing:
    // unset), given the server folder and a folder that holds no Users, as
    // the program spells them, and Qt's own options.
    std::vector<std::string> (*arguments)(const std::string& server, const std::string& empty, const QtWords& qt);
    std::optional<std::string> (*environment)(const std::string& server, const std::string& empty);
};

void PrintTo(const ServerChoiceCase& c, std::ostream* out) { *out << c.name; }

class ServerChoiceE2e : public UsersAdminE2e, public testing::WithParamInterface<ServerChoiceCase> {};

// An installed copy, in a folder only root can change, serves a server
// folder that the server's account owns: the copy's own folder holds no
// Users, so the main window shows only where the folder named was listed.
TEST_P(ServerChoiceE2e, AnInstalledCopyServesTheFolderNamed) {
    WriteUsers(ServerUsers());
    if (IsSuperuser()) {
        // The server's account reaches its folder, as on a real host.
        fs::permissions(work_.path(), fs::perms(0755), fs::perm_options::replace);
        GiveToServerAccount(Server());
        GiveToServerAccount(Users());
    }
    const fs::path exe = CopyProgramInto(work_ / "bin");
    const fs::path empty = work_ / "empty";
    fs::create_directory(empty);
    OpenWatch watch(Users());
    e2e::EnvironmentChanges changes;
    if (const auto value = GetParam().environment(ProgramPath(Server()), ProgramPath(empty))) {
        changes.emplace_back("USERS_ADMIN_SERVER", *value);
    }

    ChildProcess& app =
        Start(exe, GetParam().arguments(ProgramPath(Server()), ProgramPath(empty), QtWordsOfTheProgram()), changes);
    const WindowId main = Await(kMainTitle, app);
    EXPECT_GT(watch.Opens(), 0) << "the users folder named was not listed";
    Click(main, kMainExit);
    Answer(kAttention, app, {"alt+y"});
    EXPECT_TRUE(ExitedWithZero(ExitStatus(app)));
}

using Words = std::vector<std::string>;
using Variable = std::optional<std::string>;  // empty: unset

INSTANTIATE_TEST_SUITE_P(
    Ways, ServerChoiceE2e,
    testing::Values(
        ServerChoiceCase{"ServerThenFolder",
                         [](const std::string& s, const std::string&, const QtWords&) {
                             return Words{"--server", s};
                         },
                         [](const std::string&, const std::string&) { return Variable(); }},
        ServerChoiceCase{"ServerEqualsFolder",
                         [](const std::string& s, const std::string&, const QtWords&) {
                             return Words{"--server=" + s};
                         },
                         [](const std::string&, const std::string&) { return Variable(); }},
        ServerChoiceCase{"Environment",
                         [](const std::string&, const std::string&, const QtWords&) { return Words{}; },
                         [](const std::string& s, const std::string&) { return Variable(s); }},
        ServerChoiceCase{"ArgumentOverEnvironment",
                         [](const std::string& s, const std::string&, const QtWords&) {
                             return Words{"--server", s};
                         },
                         [](const std::string&, const std::string& e) { return Variable(e); }},
        // Qt takes its own options out first: they are no unknown ones.
        ServerChoiceCase{"BesideQtsOwnOptions",
                         [](const std::string& s, const std::string&, const QtWords& qt) {
                             Words words{"-platform", qt.platform, "--server", s};
                             words.insert(words.end(), qt.other.begin(), qt.other.end());
                             return words;
                         },
                         [](const std::string&, const std::string&) { return Variable(); }}),
    [](const testing::TestParamInfo<ServerChoiceCase>& info) { return std::string(info.param.name); });

struct ArgumentsCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* refusal;
};

void PrintTo(const ArgumentsCase& c, std::ostream* out) { *out << c.name; }

class BadArgumentsE2e : public UsersAdminE2e, public testing::WithParamInterface<ArgumentsCase> {};

TEST_P(BadArgumentsE2e, RefuseToStartSayingWhy) {
    WriteUsers(ServerUsers());
    ChildProcess& app = StartCopy(GetParam().arguments);
    const WindowId box = Await(kAlertTitle, app);
    EXPECT_TRUE(x_->Windows(kMainTitle, app.Pid()).empty());
    x_->Keys(box, {"Return"});
    EXPECT_TRUE(ExitedWith(ExitStatus(app), 1));
    EXPECT_TRUE(Said(ReadLog(0), GetParam().refusal));
}

INSTANTIATE_TEST_SUITE_P(
    Words, BadArgumentsE2e,
    testing::Values(ArgumentsCase{"UnknownOption",
                                  {"--bogus"},
                                  "The programme does not know the argument \"--bogus\". The programme takes --server "
                                  "SERVER_FOLDER (or --server=SERVER_FOLDER), the folder that holds Users, besides "
                                  "Qt's own options such as -platform."},
                    ArgumentsCase{"ServerWithoutFolder",
                                  {"--server"},
                                  "--server needs the server folder after it: --server SERVER_FOLDER."},
                    ArgumentsCase{"FolderWithoutServer",
                                  {"/srv/lumora"},
                                  "The programme does not know the argument \"/srv/lumora\". The programme takes "
                                  "--server SERVER_FOLDER (or --server=SERVER_FOLDER), the folder that holds Users, "
                                  "besides Qt's own options such as -platform."}),
    [](const testing::TestParamInfo<ArgumentsCase>& info) { return std::string(info.param.name); });

// What is planted for the marker plugin to be loaded from the program's folder.
enum class Plant { PluginBesideTheProgram, QtConfBesideTheProgram, Qt6ConfBesideTheProgram };

struct PluginCase {
    const char* name;
    Plant plant;
};

void PrintTo(const PluginCase& c, std::ostream* out) { *out << c.name; }

class PluginE2e : public UsersAdminE2e {
protected:
    void SetUp() override {
        if (TestingWindowsBuild()) {
            GTEST_SKIP() << "the marker plugin and the plain Qt program are Linux builds; on Windows the program "
                            "takes its plugins from its own folder, where its DLLs are";
        }
        UsersAdminE2e::SetUp();
    }

    [[nodiscard]] fs::path Marker() const { return work_ / "marker"; }

    // The theme Qt is asked for is the marker plugin's.
    [[nodiscard]] e2e::EnvironmentChanges MarkerEnvironment() const {
        return {{"QT_QPA_PLATFORMTHEME", "usersadminmarker"}, {"USERS_ADMIN_TEST_MARKER", Marker().string()}};
    }

    // `folder`/platformthemes holds the marker plugin.
    static void PlantPlugin(const fs::path& folder) {
        fs::create_directories(folder / "platformthemes");
        fs::copy_file(MARKER_PLUGIN, folder / "platformthemes" / "libmarker_plugin.so");
    }

    // Runs the program at `exe` until its main window shows, then ends it;
    // whether the marker plugin was loaded.
    bool LoadsTheMarker(const fs::path& exe, const e2e::EnvironmentChanges& changes) {
        fs::remove(Marker());
        ChildProcess& app = Start(exe, {"--server", Server().string()}, changes);
        const WindowId main = Await(kMainTitle, app);
        Click(main, kMainExit);
        Answer(kAttention, app, {"alt+y"});
        EXPECT_TRUE(ExitedWithZero(ExitStatus(app)));
        return fs::exists(Marker());
    }
};

class PlantedPluginE2e : public PluginE2e, public testing::WithParamInterface<PluginCase> {};

// A plugin or a qt.conf beside the program is never read, whoever owns the
// folder: the plain Qt program beside it shows that both would load the
// marker plugin into a program that reads them.
TEST_P(PlantedPluginE2e, IsNotLoadedFromTheProgramsFolder) {
    WriteUsers(ServerUsers());
    const fs::path exe = CopyProgramInto(work_ / "bin");
    const fs::path plain = work_ / "bin" / "plain_qt_program";
    fs::copy_file(PLAIN_QT_PROGRAM, plain);
    const fs::path elsewhere = work_ / "elsewhere";
    switch (GetParam().plant) {
        case Plant::PluginBesideTheProgram:
            PlantPlugin(work_ / "bin");
            break;
        case Plant::QtConfBesideTheProgram:
        case Plant::Qt6ConfBesideTheProgram:
            PlantPlugin(elsewhere);
            // The platform's own plugins stay reachable there, so that a
            // program that reads the file starts at all.
            fs::create_directory_symlink(fs::path(SYSTEM_QT_PLUGINS) / "platforms", elsewhere / "platforms");
            WriteBytes(work_ / "bin" / (GetParam().plant == Plant::QtConfBesideTheProgram ? "qt.conf" : "qt6.conf"),
                       "[Paths]\nPlugins=" + elsewhere.string() + "\n");
            break;
    }

    ChildProcess& control = Start(plain, {}, MarkerEnvironment());
    ASSERT_TRUE(ExitedWithZero(ExitStatus(control)));
    ASSERT_TRUE(fs::exists(Marker())) << "the plain program did not load what was planted: the test proves nothing";

    EXPECT_FALSE(LoadsTheMarker(exe, MarkerEnvironment())) << ReadBytes(Marker());
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedPluginE2e,
                         testing::Values(PluginCase{"PluginBesideTheProgram", Plant::PluginBesideTheProgram},
                                         PluginCase{"QtConfBesideTheProgram", Plant::QtConfBesideTheProgram},
                                         PluginCase{"Qt6ConfBesideTheProgram", Plant::Qt6ConfBesideTheProgram}),
                         [](const testing::TestParamInfo<PluginCase>& info) { return std::string(info.param.name); });

// The plugin folders of the administrator's own QT_PLUGIN_PATH are still
// searched: the same plugin is loaded from there.
TEST_F(PluginE2e, IsLoadedFromTheAdministratorsPluginPath) {
    WriteUsers(ServerUsers());
    const fs::path exe = CopyProgramInto(work_ / "bin");
    PlantPlugin(work_ / "chosen");
    e2e::EnvironmentChanges changes = MarkerEnvironment();
    changes.emplace_back("QT_PLUGIN_PATH", (work_ / "chosen").string());
    EXPECT_TRUE(LoadsTheMarker(exe, changes));
}

}  // namespace
