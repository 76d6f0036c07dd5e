// What the account and character windows show an administrator, read off
// the screen of a private Xvfb, with openbox and with no window manager:
// whose account a window holds, slots greyed while the user file is gone,
// the frame of a box the file changed under an edit and its menu's way back
// to the file's value, the word after Save, and long names cut at their end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

using e2e::Area;
using e2e::kAccountTitleStart;
using e2e::kCharacterTitle;
using e2e::kMainTitle;
namespace places = e2e::places;

// Forty characters: more than a slot button or the heading can show.
const std::string kLongName = "Aldebaran-the-Unyielding-Keeper-of-Gates";

std::string Ana(const std::string& firstSlot = "Hero", const std::string& email = "ana@example.org") {
    return "[Generale]\r\nUsername=ana\r\nPassword=0123456789\r\nEmail=" + email +
           "\r\nBan=0\r\nGroup=1\r\n[Char1]\r\nNome=" + firstSlot +
           "\r\nLevel=5\r\n[Char2]\r\nNome=\r\n[Char3]\r\nNome=Mage\r\nLevel=7\r\n";
}

// The controls, at their twips over 15.
constexpr Area kCombo = places::kCombo;
constexpr Area kLoad = places::kLoad;
constexpr Area kLoginBox = places::kLoginBox;
constexpr Area kEmailBox = places::kEmailBox;
constexpr Area kAccountSave{112, 160, 81, 17};
constexpr Area kSaveStatus{8, 160, 97, 17};
constexpr Area kFileState{8, 177, 192, 15};
constexpr Area kSlotButton1 = places::SlotButton(1);
constexpr Area kCharacterHeading{115, 16, 300, 20};

// A picture of a window as ImageMagick's PPM (P6) gives it: a byte a
// sample, or two (most significant first) where it counts to 65535.
class Picture {
public:
    explicit Picture(const std::string& ppm) {
        std::istringstream in(ppm);
        std::string magic;
        int maxValue = 0;
        in >> magic >> width_ >> height_ >> maxValue;
        in.get();
        if (magic != "P6" || (maxValue != 255 && maxValue != 65535) || width_ <= 0 || height_ <= 0) {
            throw std::runtime_error("not a picture ImageMagick makes: " + magic + " " + std::to_string(maxValue));
        }
        const std::size_t samples = static_cast<std::size_t>(width_) * height_ * 3;
        const std::size_t step = maxValue == 255 ? 1 : 2;
        if (ppm.size() < samples * step) {
            throw std::runtime_error("a picture cut short");
        }
        const std::size_t start = ppm.size() - samples * step;
        pixels_.resize(samples);
        for (std::size_t i = 0; i < samples; ++i) {
            pixels_[i] = ppm[start + i * step];
        }
    }

    [[nodiscard]] int Width() const { return width_; }

    // How many pixels of `area` `wanted` picks out.
    [[nodiscard]] int Count(Area area, const std::function<bool(int r, int g, int b)>& wanted) const {
        int count = 0;
        for (int y = area.y; y < area.y + area.height && y < height_; ++y) {
            for (int x = area.x; x < area.x + area.width && x < width_; ++x) {
                const std::size_t at = (static_cast<std::size_t>(y) * width_ + x) * 3;
                if (wanted(static_cast<unsigned char>(pixels_[at]), static_cast<unsigned char>(pixels_[at + 1]),
                           static_cast<unsigned char>(pixels_[at + 2]))) {
                    ++count;
                }
            }
        }
        return count;
    }

private:
    int width_ = 0;
    int height_ = 0;
    std::string pixels_;
};

// Text in the window's black, not a control's grey frame or greyed text.
bool Dark(int r, int g, int b) { return r < 100 && g < 100 && b < 100; }
// The account window's red line about its file.
bool Red(int r, int g, int b) { return r > 120 && g < 90 && b < 90; }
// The frame of a box the file changed under an edit.
bool Frame(int r, int g, int b) { return r == 230 && g == 120 && b == 0; }
// The windows' background: the window has been painted where it shows.
bool Background(int r, int g, int b) { return r == 244 && g == 244 && b == 244; }
constexpr Area kCorner{1, 1, 4, 4};
bool Painted(const Picture& p) { return p.Count(kCorner, Background) == kCorner.width * kCorner.height; }
// The headings' blue, or most of it where a letter's edge blends it with the background.
bool Blue(int r, int g, int b) { return b > 180 && r < 140 && g < 140; }

using e2e::ProgramUnderTest;

struct Setting {
    const char* name;
    bool windowManager;
};

void PrintTo(const Setting& s, std::ostream* out) { *out << s.name; }

class WindowLookE2e : public testing::TestWithParam<Setting> {
protected:
    void SetUp() override {
        if (e2e::TestingWindowsBuild()) {
            GTEST_SKIP() << "these drive the Linux build only";
        }
        for (const char* tool : {"Xvfb", "xdotool", "import"}) {
            if (e2e::FindOnPath(tool).empty()) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        if (GetParam().windowManager && e2e::FindOnPath("openbox").empty()) {
            GTEST_SKIP() << "openbox is not installed";
        }
        fs::create_directories(Users());
        fs::create_directory(work_ / "runtime");
        fs::permissions(work_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        // Copied, not linked: the program finds Users beside its real file.
        fs::copy_file(ProgramUnderTest(), work_ / "server" / "users_admin");
        x_ = std::make_unique<XSession>(work_.path());
        if (GetParam().windowManager) {
            x_->StartWindowManager(work_.path());
        }
    }

    void TearDown() override {
        if (HasFailure() && x_) {
            std::cerr << "Windows on " << x_->Display() << ":\n" << x_->Describe();
            const fs::path log = work_ / "copy.log";
            std::cerr << "Output of the program:\n" << (fs::exists(log) ? ReadBytes(log) : std::string()) << "\n";
        }
        app_.reset();
        x_.reset();
    }

    [[nodiscard]] fs::path Users() const { return work_ / "server" / "Users"; }

    // The server writes a new file and renames it over the user's.
    void ServerWrites(const std::string& file, const std::string& bytes) const {
        WriteBytes(Users() / "server.tmp", bytes);
        fs::rename(Users() / "server.tmp", Users() / file);
    }

    ChildProcess& Start() {
        ChildProcess::Options options;
        options.environment = x_->ProgramEnvironment(work_ / "runtime");
        for (const char* name : {"USERS_ADMIN_SERVER", "QT_PLUGIN_PATH", "QT_QPA_PLATFORMTHEME"}) {
            options.environment.emplace_back(name, std::nullopt);
        }
        options.log = work_ / "copy.log";
        app_ = std::make_unique<ChildProcess>(std::vector<std::string>{(work_ / "server" / "users_admin").string()},
                                              options);
        return *app_;
    }

    // Until `found` gives a window; a guard against a hung program, not a measure of speed.
    WindowId WaitFor(const std::string& what, const std::function<std::optional<WindowId>()>& found) const {
        const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
        for (;;) {
            if (const std::optional<WindowId> window = found()) {
                return *window;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                throw std::runtime_error("no " + what + " appeared");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    WindowId Await(const std::string& title) const {
        const auto window = x_->WaitForWindow(title, app_->Pid());
        if (!window) {
            throw std::runtime_error("no window \"" + title + "\" appeared");
        }
        return *window;
    }

    // The account window, whatever else its title says.
    WindowId AwaitAccount() const {
        return WaitFor("account window", [this]() -> std::optional<WindowId> {
            for (const WindowId window : x_->AllWindows(app_->Pid())) {
                try {
                    if (x_->Title(window).rfind(kAccountTitleStart, 0) == 0) {
                        return window;
                    }
                } catch (const std::exception&) {
                    // gone while being looked at
                }
            }
            return std::nullopt;
        });
    }

    void WaitForWindowCount(std::size_t count) const {
        WaitFor("window count of " + std::to_string(count), [&]() -> std::optional<WindowId> {
            return x_->AllWindows(app_->Pid()).size() == count ? std::optional<WindowId>(0) : std::nullopt;
        });
    }

    void Click(WindowId window, Area area, const char* button = "1") const {
        const e2e::Geometry g = x_->GeometryOf(window);
        x_->Xdotool({"mousemove", std::to_string(g.x + area.x + area.width / 2),
                     std::to_string(g.y + area.y + area.height / 2), "click", button});
        // Out of the way, so that no tooltip covers a control a later look reads.
        x_->Xdotool({"mousemove", "1270", "1015"});
    }

    // The first user of the list, loaded; the account window, moved clear of the main one.
    WindowId OpenAccount() {
        const WindowId main = Await(kMainTitle);
        const std::size_t before = x_->AllWindows(app_->Pid()).size();
        Click(main, kCombo);
        WaitForWindowCount(before + 1);
        x_->Keys(0, {"Home", "Return"});  // the list's popup holds the keyboard
        WaitForWindowCount(before);
        Click(main, kLoad);
        const WindowId account = AwaitAccount();
        x_->Move(account, 360, 0);
        return account;
    }

    // Also a point of synchronisation: the program has handled all the input
    // sent before once the text arrives.
    std::string CopyText(WindowId window, Area box) const {
        Click(window, box);
        const e2e::WindowId before = x_->ClaimClipboard();
        x_->Keys(window, {"ctrl+a", "ctrl+c"});
        const auto text = x_->WaitForClipboardText(before);
        if (!text) {
            throw std::runtime_error("nothing was copied");
        }
        return *text;
    }

    [[nodiscard]] Picture Look(WindowId window) const { return Picture(x_->Grab(window)); }

    // Until the window looks as `wanted` says; the picture it looked like last.
    ::testing::AssertionResult ComesToLook(WindowId window, const std::string& what,
                                           const std::function<bool(const Picture&)>& wanted) const {
        const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
        for (;;) {
            if (wanted(Look(window))) {
                return ::testing::AssertionSuccess();
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return ::testing::AssertionFailure() << "the window never came to show " << what;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    TempFolder work_;
    std::unique_ptr<XSession> x_;
    std::unique_ptr<ChildProcess> app_;
};

INSTANTIATE_TEST_SUITE_P(WindowManagers, WindowLookE2e,
                         testing::Values(Setting{"openbox", true}, Setting{"no_window_manager", false}),
                         [](const testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

TEST_P(WindowLookE2e, TheAccountWindowsTitleNamesItsUser) {
    WriteBytes(Users() / "Bruno.ini", "[Generale]\r\nUsername=bruno\r\n");
    Start();
    const WindowId account = OpenAccount();
    EXPECT_EQ(x_->Title(account), "General Info - Bruno.ini");
}

TEST_P(WindowLookE2e, TheSlotsGreyWhileTheUserFileIsGoneAndComeBackWithIt) {
    WriteBytes(Users() / "ana.ini", Ana());
    Start();
    const WindowId account = OpenAccount();
    const auto slotInk = [](const Picture& p) { return p.Count(kSlotButton1, Dark); };
    const auto lineInk = [](const Picture& p) { return p.Count(kFileState, Red); };
    ASSERT_TRUE(ComesToLook(account, "the slot's caption in black and no line about the file",
                            [&](const Picture& p) { return Painted(p) && slotInk(p) > 0 && lineInk(p) == 0; }));

    fs::remove(Users() / "ana.ini");
    EXPECT_TRUE(ComesToLook(account, "the slot greyed and a line about the file",
                            [&](const Picture& p) { return slotInk(p) == 0 && lineInk(p) > 0; }));

    ServerWrites("ana.ini", Ana());
    EXPECT_TRUE(ComesToLook(account, "the slot back and the line gone",
                            [&](const Picture& p) { return slotInk(p) > 0 && lineInk(p) == 0; }));
    EXPECT_TRUE(app_->Running());
}

TEST_P(WindowLookE2e, ABoxTheFileChangedUnderAnEditIsFramedAndItsMenuTakesTheFilesValue) {
    WriteBytes(Users() / "ana.ini", Ana());
    Start();
    const WindowId account = OpenAccount();
    Click(account, kEmailBox);
    x_->Keys(account, {"ctrl+a"});
    x_->Type(account, "mine@example.org");
    const Area leftEdge{kEmailBox.x, kEmailBox.y + 3, 2, kEmailBox.height - 6};
    ASSERT_TRUE(ComesToLook(account, "the box with no frame",
                            [&](const Picture& p) { return Painted(p) && p.Count(leftEdge, Frame) == 0; }));

    ServerWrites("ana.ini", Ana("Hero", "server@example.org"));
    EXPECT_TRUE(ComesToLook(account, "the box's frame",
                            [&](const Picture& p) { return p.Count(leftEdge, Frame) == leftEdge.width * leftEdge.height; }));
    EXPECT_EQ(Look(account).Count({kLoginBox.x, kLoginBox.y + 3, 2, kLoginBox.height - 6}, Frame), 0);

    const std::size_t before = x_->AllWindows(app_->Pid()).size();
    Click(account, kEmailBox, "3");
    WaitForWindowCount(before + 1);
    x_->Keys(0, {"Up", "Return"});  // the menu's last entry
    WaitForWindowCount(before);
    EXPECT_EQ(CopyText(account, kEmailBox), "server@example.org");
    EXPECT_EQ(Look(account).Count(leftEdge, Frame), 0);
    EXPECT_EQ(ReadBytes(Users() / "ana.ini"), Ana("Hero", "server@example.org"));
}

TEST_P(WindowLookE2e, SaveSaysSavedBesideItForAMoment) {
    WriteBytes(Users() / "ana.ini", Ana());
    Start();
    const WindowId account = OpenAccount();
    Click(account, kLoginBox);
    x_->Keys(account, {"ctrl+a"});
    x_->Type(account, "anna");
    ASSERT_TRUE(ComesToLook(account, "nothing beside Save",
                            [](const Picture& p) { return Painted(p) && p.Count(kSaveStatus, Dark) == 0; }));
    Click(account, kAccountSave);
    // The word shows for three seconds once the save is in the file. Looks
    // are taken until it is seen or most of those seconds are gone; a
    // machine so stalled that no look began in the first of them cannot
    // tell, and says so rather than fail.
    const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
    while (ReadBytes(Users() / "ana.ini").find("Username=anna\r\n") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the save never reached the file";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto saved = std::chrono::steady_clock::now();
    bool seen = false;
    bool lookedInTime = false;
    while (!seen && std::chrono::steady_clock::now() < saved + std::chrono::milliseconds(2500)) {
        lookedInTime = lookedInTime || std::chrono::steady_clock::now() < saved + std::chrono::seconds(1);
        seen = Look(account).Count(kSaveStatus, Dark) > 0;
    }
    if (!seen && !lookedInTime) {
        GTEST_SKIP() << "no look began within a second of the save: the machine was too slow to see the word";
    }
    EXPECT_TRUE(seen) << "no word beside Save after the save";
    EXPECT_TRUE(ComesToLook(account, "the word gone", [](const Picture& p) { return p.Count(kSaveStatus, Dark) == 0; }));
    EXPECT_NE(ReadBytes(Users() / "ana.ini").find("Username=anna\r\n"), std::string::npos);
}

TEST_P(WindowLookE2e, ALongNameIsCutAtItsEndOnItsSlotButtonAndInTheHeading) {
    WriteBytes(Users() / "ana.ini", Ana(kLongName));
    Start();
    const WindowId account = OpenAccount();
    ASSERT_TRUE(ComesToLook(account, "the slot's caption",
                            [](const Picture& p) { return Painted(p) && p.Count(kSlotButton1, Dark) > 0; }));
    const Picture look = Look(account);
    // Inside the button's frame, left and right of where a caption that fits begins and ends.
    const Area leftOfText{kSlotButton1.x + 1, kSlotButton1.y + 3, 6, kSlotButton1.height - 6};
    const Area rightOfText{kSlotButton1.x + kSlotButton1.width - 7, kSlotButton1.y + 3, 6, kSlotButton1.height - 6};
    EXPECT_GT(look.Count(kSlotButton1, Dark), 0);
    EXPECT_EQ(look.Count(leftOfText, Dark), 0) << "the caption is cut at its start";
    EXPECT_EQ(look.Count(rightOfText, Dark), 0) << "the caption runs to the button's edge";

    Click(account, kSlotButton1);
    const WindowId character = Await(kCharacterTitle + kLongName);
    x_->Move(character, 0, 300);
    ASSERT_TRUE(ComesToLook(character, "the heading",
                            [](const Picture& p) { return Painted(p) && p.Count(kCharacterHeading, Blue) > 0; }));
    const Picture heading = Look(character);
    const int right = heading.Width();
    EXPECT_EQ(heading.Count({right - 8, kCharacterHeading.y, 8, kCharacterHeading.height}, Blue), 0)
        << "the heading runs into the window's right margin";
}

}  // namespace
