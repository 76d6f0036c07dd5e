// The real program under a private Xvfb, with openbox and with no window
// manager: where the keyboard goes when a window closes, a loss nobody asked
// about that takes no keys, a character window that keeps saving nothing
// once it said so, and the keys of the delete and unsaved-edits questions.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "program_under_test.h"
#include "temp_folder.h"
#include "window_places.h"
#include "x_session.h"

namespace {

namespace fs = std::filesystem;
using e2e::ChildProcess;
using e2e::WindowId;
using e2e::XSession;
using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::WriteBytes;

using e2e::AccountTitle;
using e2e::Inside;
using e2e::kAboutTitle;
using e2e::kAttention;
using e2e::kCharacterTitle;
using e2e::kMainTitle;
using e2e::kPointerRest;
using e2e::Spot;
namespace places = e2e::places;

// The account window names the user it shows.
const std::string kAccountTitle = AccountTitle("carla.ini");
const std::string kLyraTitle = kCharacterTitle + "Lyra";

constexpr Spot kCombo = Inside(places::kCombo);
constexpr Spot kLoad = Inside(places::kLoad);
constexpr Spot kLoginBox = Inside(places::kLoginBox);
constexpr Spot kEmailBox = Inside(places::kEmailBox);
constexpr Spot kAccountAbout = Inside(places::kAccountAbout);
constexpr Spot kChar3 = Inside(places::SlotButton(3));
constexpr Spot kClear3 = Inside(places::SlotClear(3));
constexpr Spot kLevelBox = Inside(places::kLevelBox);
constexpr Spot kCharacterSave = Inside(places::kCharacterSave);

// A character section as the server writes it.
std::string Character(const std::string& name, const std::string& level) {
    return "[Char3]\r\nNome=" + name + "\r\nDir=2\r\nMap=1\r\nMvSpeed=4\r\nX=12\r\nY=30\r\nClassID=1\r\nHP=120\r\n"
           "SP=40\r\nMaxHP=130\r\nMaxSP=45\r\nAgi=12\r\nPdef=8\r\nMdef=6\r\nStr=15\r\nInt=9\r\nDex=11\r\nLevel=" +
           level + "\r\nExp=2700\r\nChara=Rogue03\r\nGold=800\r\nWeapon=3\r\nArmor1=7\r\nArmor2=0\r\nArmor3=2\r\n"
           "Armor4=0\r\n";
}

const std::string kCarlaAccount =
    "[Generale]\r\nUsername=carla\r\nPassword=carla-secret\r\nEmail=carla@example.org\r\nGroup=1\r\nBan=0\r\n\r\n";
const std::string kCarla = kCarlaAccount + Character("Lyra", "18");
const std::string kCarlaEmptied = kCarlaAccount + Character("", "0");
const std::string kAna = "[Generale]\r\nUsername=ana\r\nPassword=ana-secret\r\nEmail=ana@example.org\r\nGroup=1\r\nBan=0\r\n";

using e2e::ProgramUnderTest;

struct Desktop {
    const char* name;
    bool windowManager;
};

void PrintTo(const Desktop& d, std::ostream* out) { *out << d.name; }

const auto kDesktops = testing::Values(Desktop{"BareX", false}, Desktop{"Openbox", true});

class FocusAndNoticesE2e : public testing::Test {
protected:
    // With openbox when `windowManager`.
    void Begin(bool windowManager) {
        if (e2e::TestingWindowsBuild()) {
            GTEST_SKIP() << "these drive the Linux build only";
        }
        for (const char* tool : {"Xvfb", "xdotool"}) {
            if (e2e::FindOnPath(tool).empty()) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        if (windowManager && e2e::FindOnPath("openbox").empty()) {
            GTEST_SKIP() << "openbox is not installed";
        }
        fs::create_directories(Users());
        fs::create_directory(work_ / "runtime");
        fs::permissions(work_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        fs::copy_file(ProgramUnderTest(), work_ / "server" / "users_admin");
        WriteBytes(Users() / "ana.ini", kAna);
        WriteBytes(Carla(), kCarla);
        x_ = std::make_unique<XSession>(work_.path());
        if (windowManager) {
            x_->StartWindowManager(work_.path());
        }
        ChildProcess::Options options;
        options.environment = x_->ProgramEnvironment(work_ / "runtime");
        for (const char* name : {"USERS_ADMIN_SERVER", "QT_PLUGIN_PATH", "QT_QPA_PLATFORMTHEME"}) {
            options.environment.emplace_back(name, std::nullopt);
        }
        options.log = work_ / "program.log";
        app_ = std::make_unique<ChildProcess>(std::vector<std::string>{(work_ / "server" / "users_admin").string()},
                                              options);
        main_ = Await(kMainTitle);
        x_->Move(main_, 0, 0);
    }

    void TearDown() override {
        if (HasFailure() && x_) {
            std::cerr << "Windows on " << x_->Display() << ":\n" << x_->Describe();
            if (fs::exists(work_ / "program.log")) {
                std::cerr << "Output of the program:\n" << ReadBytes(work_ / "program.log") << "\n";
            }
        }
        app_.reset();
        x_.reset();
    }

    [[nodiscard]] fs::path Users() const { return work_ / "server" / "Users"; }
    [[nodiscard]] fs::path Carla() const { return Users() / "carla.ini"; }

    WindowId Await(const std::string& title) const {
        const auto window = x_->WaitForWindow(title, app_->Pid());
        if (!window) {
            throw std::runtime_error("no window \"" + title + "\" appeared");
        }
        return *window;
    }

    void AwaitGone(const std::string& title) const {
        if (!x_->WaitForNoWindow(title, app_->Pid())) {
            throw std::runtime_error("the window \"" + title + "\" stayed");
        }
    }

    [[nodiscard]] bool Shown(const std::string& title) const { return !x_->Windows(title, app_->Pid()).empty(); }

    // Until `done` holds, polling X; false past the patience.
    static bool WaitUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    void Click(WindowId window, Spot spot) const {
        x_->Click(window, spot.x, spot.y);
        x_->Xdotool({"mousemove", std::to_string(kPointerRest.x), std::to_string(kPointerRest.y)});
    }

    // Keys to whichever window holds the keyboard, as a person's keys go.
    void TypeAnywhere(const std::string& text) const { x_->Xdotool({"type", "--delay", "20", text}); }

    // Also a point of synchronisation: the program has handled all the
    // input sent before once the text arrives.
    std::string CopyText(WindowId window, Spot box) const {
        Click(window, box);
        const e2e::WindowId before = x_->ClaimClipboard();
        x_->Keys(window, {"ctrl+a", "ctrl+c"});
        const auto text = x_->WaitForClipboardText(before);
        if (!text) {
            throw std::runtime_error("nothing was copied from window " + x_->Title(window));
        }
        return *text;
    }

    WindowId OpenCarla() const {
        const std::size_t before = x_->AllWindows(app_->Pid()).size();
        Click(main_, kCombo);
        WaitForWindowCount(before + 1);
        x_->Keys(0, {"Home", "Down", "Return"});  // the popup holds the keyboard
        WaitForWindowCount(before);
        Click(main_, kLoad);
        const WindowId account = Await(kAccountTitle);
        x_->Move(account, 360, 0);
        return account;
    }

    WindowId OpenLyra(WindowId account) const {
        Click(account, kChar3);
        const WindowId character = Await(kLyraTitle);
        x_->Move(character, 0, 300);
        return character;
    }

    void WaitForWindowCount(std::size_t count) const {
        if (!WaitUntil([&] { return x_->AllWindows(app_->Pid()).size() == count; })) {
            throw std::runtime_error("the user list did not open or close");
        }
    }

    // Until the keyboard focus is in `window` and, under a window manager,
    // it calls `window` active.
    ::testing::AssertionResult FocusComesTo(WindowId window) const {
        const bool came = WaitUntil([&] {
            return x_->FocusedWindow() == window && (!x_->HasWindowManager() || x_->ActiveWindow() == window);
        });
        if (came) {
            return ::testing::AssertionSuccess();
        }
        const std::optional<WindowId> focused = x_->FocusedWindow();
        return ::testing::AssertionFailure() << "the keyboard focus is in " << Named(focused) << ", not \""
                                             << x_->Title(window) << "\"";
    }

    ::testing::AssertionResult AskedBy(WindowId box, WindowId window) const {
        if (x_->TransientFor(box) == window) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the box belongs to " << Named(x_->TransientFor(box)) << ", not \""
                                             << x_->Title(window) << "\"";
    }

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

    // Until the window shows its loss in its title, or a box comes instead.
    [[nodiscard]] bool LossShows(const std::string& state) const {
        return WaitUntil([&] { return Shown(kLyraTitle + " (" + state + ")") || Shown(kAttention); });
    }

    TempFolder work_;
    std::unique_ptr<XSession> x_;
    std::unique_ptr<ChildProcess> app_;
    WindowId main_ = 0;
};

// ---- the keyboard after a window closes --------------------------------

struct ClosingCase {
    Desktop desktop;
    bool character;  // else the About window
};

void PrintTo(const ClosingCase& c, std::ostream* out) { *out << c.desktop.name << (c.character ? "Character" : "About"); }

class ClosingE2e : public FocusAndNoticesE2e, public testing::WithParamInterface<ClosingCase> {
protected:
    void SetUp() override { Begin(GetParam().desktop.windowManager); }
};

// openbox handed the keyboard to the main window, and no window manager to
// none: the e-mail typed "back into the account window" chose a user in the
// main window's list instead.
TEST_P(ClosingE2e, TheWindowItOpenedFromHasTheKeyboardAgain) {
    const WindowId account = OpenCarla();
    const std::string title = GetParam().character ? kLyraTitle : kAboutTitle;
    const Spot opener = GetParam().character ? kChar3 : kAccountAbout;
    Click(account, opener);
    const WindowId opened = Await(title);
    x_->Move(opened, 0, 300);
    ASSERT_TRUE(FocusComesTo(opened));
    x_->SendCloseRequest(opened);
    AwaitGone(title);
    EXPECT_TRUE(FocusComesTo(account));

    // The account window's focus is on the button that opened the window:
    // a Space from the keyboard opens it again.
    x_->Xdotool({"key", "space"});
    const auto again = x_->WaitForWindow(title, app_->Pid());
    EXPECT_TRUE(again.has_value()) << "the Space reached another window than the account window";
    EXPECT_EQ(CopyText(account, kLoginBox), "carla");
    EXPECT_EQ(ReadBytes(Carla()), kCarla);
}

INSTANTIATE_TEST_SUITE_P(Windows, ClosingE2e,
                         testing::Values(ClosingCase{{"BareX", false}, true}, ClosingCase{{"Openbox", true}, true},
                                         ClosingCase{{"BareX", false}, false}, ClosingCase{{"Openbox", true}, false}),
                         [](const testing::TestParamInfo<ClosingCase>& info) {
                             return std::string(info.param.desktop.name) +
                                    (info.param.character ? "Character" : "About");
                         });

// ---- a loss nobody asked about ------------------------------------------

class UnaskedLossE2e : public FocusAndNoticesE2e, public testing::WithParamInterface<Desktop> {
protected:
    void SetUp() override { Begin(GetParam().windowManager); }
};

// The box "no longer in Char3" opened by itself and took the keys typed in
// the account window; after its OK the character window had the keyboard.
TEST_P(UnaskedLossE2e, ShowsOnItsWindowAndAsksOnlyWhenThatWindowIsUsed) {
    const WindowId account = OpenCarla();
    const WindowId character = OpenLyra(account);
    ASSERT_TRUE(FocusComesTo(character));
    Click(account, kEmailBox);
    ASSERT_TRUE(FocusComesTo(account));
    x_->Xdotool({"key", "End"});

    WriteBytes(Carla(), kCarlaEmptied);
    ASSERT_TRUE(LossShows("Char3 is empty")) << "the character window showed nothing of the loss";
    TypeAnywhere("abc");
    const bool boxCame = Shown(kAttention);
    ASSERT_FALSE(boxCame) << "a box nobody asked for took the keyboard from the account window";
    EXPECT_EQ(CopyText(account, kEmailBox), "carla@example.orgabc");

    // Used again, the character window tells it in a box; the keyboard is
    // back in it once the box goes.
    Click(character, kLevelBox);
    const WindowId box = Await(kAttention);
    EXPECT_TRUE(AskedBy(box, character));
    x_->Keys(box, {"Return"});
    AwaitGone(kAttention);
    EXPECT_TRUE(FocusComesTo(character));
    // Under a window manager the box came on the press that activated the
    // window, before the press reached the Level box: it goes there now.
    Click(character, kLevelBox);
    x_->Xdotool({"key", "End"});
    TypeAnywhere("def");
    EXPECT_EQ(CopyText(character, kLevelBox), "18def");
    EXPECT_FALSE(Shown(kAttention)) << "the box came a second time";
    EXPECT_EQ(ReadBytes(Carla()), kCarlaEmptied);
}

INSTANTIATE_TEST_SUITE_P(Desktops, UnaskedLossE2e, kDesktops,
                         [](const testing::TestParamInfo<Desktop>& info) { return std::string(info.param.name); });

// ---- a character window keeps saving nothing once it said so --------------

struct LostCase {
    const char* name;
    bool removed;  // the user file removed, else the slot emptied
};

void PrintTo(const LostCase& c, std::ostream* out) { *out << c.name; }

class LostStaysLostE2e : public FocusAndNoticesE2e, public testing::WithParamInterface<LostCase> {
protected:
    void SetUp() override { Begin(false); }
};

// Save wrote the edited Level=99 into Char3 once the file was put back, or
// once the server put a character of the same name into the emptied slot.
TEST_P(LostStaysLostE2e, ASameNamedCharacterPutBackIsNotSavedInto) {
    const WindowId account = OpenCarla();
    const WindowId character = OpenLyra(account);
    Click(character, kLevelBox);
    x_->Keys(character, {"ctrl+a"});
    x_->Type(character, "99");
    ASSERT_EQ(CopyText(character, kLevelBox), "99");

    if (GetParam().removed) {
        fs::remove(Carla());
    } else {
        WriteBytes(Carla(), kCarlaEmptied);
    }
    ASSERT_TRUE(LossShows(GetParam().removed ? "the user file is gone" : "Char3 is empty"));
    if (Shown(kAttention)) {
        ADD_FAILURE() << "a box nobody asked for came";
        x_->Keys(*x_->WaitForWindow(kAttention, app_->Pid()), {"Return"});
        AwaitGone(kAttention);
    }
    WriteBytes(Carla(), kCarla);
    EXPECT_TRUE(x_->WaitForWindow(kLyraTitle + " (Char3 holds another Lyra)", app_->Pid()).has_value());

    Click(character, kCharacterSave);
    const auto box = x_->WaitForWindow(kAttention, app_->Pid());
    EXPECT_TRUE(box.has_value()) << "Save asked nothing";
    if (box) {
        x_->Keys(*box, {"Return"});
        AwaitGone(kAttention);
    }
    EXPECT_EQ(CopyText(character, kLevelBox), "99");
    EXPECT_EQ(ReadBytes(Carla()), kCarla) << "the save wrote into a character the window had let go";
}

INSTANTIATE_TEST_SUITE_P(Losses, LostStaysLostE2e,
                         testing::Values(LostCase{"FileRemoved", true}, LostCase{"SlotEmptied", false}),
                         [](const testing::TestParamInfo<LostCase>& info) { return std::string(info.param.name); });

// ---- the keys of the questions ------------------------------------------

class QuestionKeysE2e : public FocusAndNoticesE2e {
protected:
    void SetUp() override { Begin(false); }
};

// Return right after "x" deleted the character.
TEST_F(QuestionKeysE2e, ReturnOnTheDeleteQuestionKeepsTheCharacter) {
    const WindowId account = OpenCarla();
    Click(account, kClear3);
    const WindowId question = Await(kAttention);
    x_->Keys(question, {"Return"});
    AwaitGone(kAttention);
    EXPECT_EQ(CopyText(account, kLoginBox), "carla");
    EXPECT_FALSE(Shown("Success !"));
    EXPECT_EQ(ReadBytes(Carla()), kCarla);
}

struct UnsavedCase {
    const char* name;
    const char* key;
    bool saved;
    bool closed;
};

void PrintTo(const UnsavedCase& c, std::ostream* out) { *out << c.name; }

class UnsavedKeysE2e : public FocusAndNoticesE2e, public testing::WithParamInterface<UnsavedCase> {
protected:
    void SetUp() override { Begin(false); }
};

TEST_P(UnsavedKeysE2e, TheUnsavedEditsQuestionTakesItsAccessKeys) {
    const WindowId account = OpenCarla();
    const WindowId character = OpenLyra(account);
    Click(character, kLevelBox);
    x_->Keys(character, {"ctrl+a"});
    x_->Type(character, "99");
    x_->SendCloseRequest(character);
    const WindowId question = Await(kAttention);
    x_->Keys(question, {GetParam().key});
    AwaitGone(kAttention);
    if (GetParam().closed) {
        AwaitGone(kLyraTitle);
    } else {
        EXPECT_EQ(CopyText(character, kLevelBox), "99");
    }
    EXPECT_EQ(CopyText(account, kLoginBox), "carla");
    EXPECT_EQ(ReadBytes(Carla()), GetParam().saved ? kCarlaAccount + Character("Lyra", "99") : kCarla);
}

INSTANTIATE_TEST_SUITE_P(Answers, UnsavedKeysE2e,
                         testing::Values(UnsavedCase{"Save", "alt+s", true, true},
                                         UnsavedCase{"Discard", "alt+d", false, true},
                                         UnsavedCase{"Cancel", "alt+c", false, false}),
                         [](const testing::TestParamInfo<UnsavedCase>& info) { return std::string(info.param.name); });

}  // namespace
