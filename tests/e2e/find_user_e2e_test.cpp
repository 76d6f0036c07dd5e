// The main window's search field, in the real program under a private Xvfb:
// a login or an e-mail typed into it, the match taken with the keyboard, and
// "Load" opening that user, with openbox and with no window manager.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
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
using e2e::kMainTitle;
using e2e::kPointerRest;
using e2e::Spot;

// In client-area pixels: the field beneath the drop-down, "Load", the
// account window's login box.
constexpr Spot kFindField = Inside(e2e::places::kFindField);
constexpr Spot kLoad = Inside(e2e::places::kLoad);

// A user file as the server writes it, CRLF line ends.
std::string UserText(const std::string& login, const std::string& email) {
    return "[Generale]\r\nUsername=" + login + "\r\nPassword=" + login + "-pw\r\nEmail=" + email +
           "\r\nGroup=1\r\nBan=0\r\n\r\n[Char1]\r\nNome=Hero\r\nLevel=3\r\n";
}

using e2e::ProgramUnderTest;

struct Desktop {
    const char* name;
    bool windowManager;
};

void PrintTo(const Desktop& d, std::ostream* out) { *out << d.name; }

class FindUserE2e : public testing::TestWithParam<Desktop> {
protected:
    void SetUp() override {
        if (e2e::TestingWindowsBuild()) {
            GTEST_SKIP() << "these drive the Linux build only";
        }
        for (const char* tool : {"Xvfb", "xdotool"}) {
            if (e2e::FindOnPath(tool).empty()) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        if (GetParam().windowManager && e2e::FindOnPath("openbox").empty()) {
            GTEST_SKIP() << "openbox is not installed";
        }
        fs::create_directories(Users());
        fs::create_directory(Runtime());
        fs::permissions(Runtime(), fs::perms::owner_all, fs::perm_options::replace);
        fs::copy_file(ProgramUnderTest(), Server() / "users_admin");
        x_ = std::make_unique<XSession>(work_.path());
        if (GetParam().windowManager) {
            x_->StartWindowManager(work_.path());
        }
    }

    void TearDown() override {
        if (HasFailure() && x_) {
            std::cerr << "Windows on " << x_->Display() << ":\n" << x_->Describe();
            const fs::path log = work_ / "copy.log";
            if (fs::exists(log)) {
                std::cerr << "Output of the program:\n" << ReadBytes(log) << "\n";
            }
        }
        app_.reset();
        x_.reset();
    }

    [[nodiscard]] fs::path Server() const { return work_ / "server"; }
    [[nodiscard]] fs::path Runtime() const { return work_ / "runtime"; }
    [[nodiscard]] fs::path Users() const { return Server() / "Users"; }

    ChildProcess& StartProgram() {
        ChildProcess::Options options;
        options.environment = x_->ProgramEnvironment(Runtime());
        for (const char* name : {"USERS_ADMIN_SERVER", "QT_PLUGIN_PATH", "QT_QPA_PLATFORMTHEME"}) {
            options.environment.emplace_back(name, std::nullopt);
        }
        options.log = work_ / "copy.log";
        app_ = std::make_unique<ChildProcess>(std::vector<std::string>{(Server() / "users_admin").string()}, options);
        return *app_;
    }

    WindowId Await(const std::string& title) const {
        const auto window = x_->WaitForWindow(title, app_->Pid());
        if (!window) {
            throw std::runtime_error("no window \"" + title + "\" appeared");
        }
        return *window;
    }

    void Click(WindowId window, Spot spot) const {
        x_->Click(window, spot.x, spot.y);
        x_->Xdotool({"mousemove", std::to_string(kPointerRest.x), std::to_string(kPointerRest.y)});
    }

    // Until the program shows `count` windows: the matches' popup is one.
    void AwaitWindowCount(std::size_t count, const std::string& failure) const {
        const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
        while (x_->AllWindows(app_->Pid()).size() != count) {
            if (std::chrono::steady_clock::now() >= deadline) {
                throw std::runtime_error(failure);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The focused box's text, through the clipboard: also a point where
    // every key sent before has been handled.
    std::string CopyFocusedText(WindowId window) const {
        const e2e::WindowId before = x_->ClaimClipboard();
        x_->Keys(window, {"ctrl+a", "ctrl+c"});
        const auto text = x_->WaitForClipboardText(before);
        if (!text) {
            throw std::runtime_error("nothing was copied from window " + x_->Title(window));
        }
        return *text;
    }

    TempFolder work_;
    std::unique_ptr<XSession> x_;
    std::unique_ptr<ChildProcess> app_;
};

// Among users whose names say nothing of their logins, one found by part of
// the e-mail typed in other case, the second of two by its login; each
// chosen with the keyboard and opened with "Load".
TEST_P(FindUserE2e, TypedTextFindsTheUserAndLoadOpensIt) {
    WriteBytes(Users() / "a001.ini", UserText("ana", "ana@example.com"));
    WriteBytes(Users() / "a002.ini", UserText("bruno", "bk@guild.test"));
    WriteBytes(Users() / "a003.ini", UserText("carla", "carla@example.org"));
    WriteBytes(Users() / "a004.ini", UserText("carlos", "cs@example.net"));
    StartProgram();
    const WindowId main = Await(kMainTitle);
    x_->Move(main, 0, 0);
    const std::size_t windows = x_->AllWindows(app_->Pid()).size();

    Click(main, kFindField);
    x_->Type(main, "GUILD.T");
    AwaitWindowCount(windows + 1, "the matches did not show");
    x_->Keys(0, {"Return"});  // the popup holds the keyboard
    AwaitWindowCount(windows, "the matches stayed");
    Click(main, kLoad);
    const WindowId account = Await(AccountTitle("a002.ini"));
    x_->Move(account, 360, 0);
    EXPECT_EQ(CopyFocusedText(account), "bruno") << "the login box shows another user";

    // The second of two matches, in the list's order.
    Click(main, kFindField);
    x_->Keys(main, {"ctrl+a", "BackSpace"});
    x_->Type(main, "carl");
    AwaitWindowCount(windows + 2, "the matches did not show");
    x_->Keys(0, {"Down", "Return"});
    AwaitWindowCount(windows + 1, "the matches stayed");
    Click(main, kLoad);
    const WindowId replaced = Await(AccountTitle("a004.ini"));
    EXPECT_EQ(CopyFocusedText(replaced), "carlos") << "the login box shows another user";
    EXPECT_TRUE(app_->Running());
}

INSTANTIATE_TEST_SUITE_P(Desktops, FindUserE2e,
                         testing::Values(Desktop{"Openbox", true}, Desktop{"NoWindowManager", false}),
                         [](const testing::TestParamInfo<Desktop>& info) { return std::string(info.param.name); });

}  // namespace
