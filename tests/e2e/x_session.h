// A private X server (Xvfb) for one test, with the means to find windows,
// click, type, read the clipboard and take pictures of windows, and
// optionally a window manager on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

struct xcb_connection_t;

namespace e2e {

using WindowId = std::uint32_t;
using Millis = std::chrono::milliseconds;

// Only a guard against a hung program; a healthy one answers far sooner.
inline constexpr Millis kPatience{20000};

struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class XSession {
public:
    // Starts Xvfb on a display number it chooses itself; its log goes into
    // `logFolder`.
    explicit XSession(const std::filesystem::path& logFolder);
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;
    ~XSession();

    // Starts openbox on this display and returns once it manages windows;
    // it is stopped with the session. Its log and its own settings folder
    // go into `folder`.
    void StartWindowManager(const std::filesystem::path& folder);
    [[nodiscard]] bool HasWindowManager() const { return windowManager_ != nullptr; }

    [[nodiscard]] const std::string& Display() const { return display_; }
    [[nodiscard]] EnvironmentChanges Environment() const;
    // The environment for a copy of the program on this display: its own
    // runtime folder, the X platform, and none of the settings that would
    // scale it, restyle it or reach a session bus.
    [[nodiscard]] EnvironmentChanges ProgramEnvironment(const std::filesystem::path& runtimeFolder) const;

    // Runs xdotool; throws when it fails.
    std::string Xdotool(const std::vector<std::string>& args) const;

    // Mapped windows of process `pid`, or of a process it started (a
    // launcher's), whose title is exactly `title`.
    [[nodiscard]] std::vector<WindowId> Windows(const std::string& title, pid_t pid) const;
    // Every mapped window of process `pid` or of a process it started.
    [[nodiscard]] std::vector<WindowId> AllWindows(pid_t pid) const;
    std::optional<WindowId> WaitForWindow(const std::string& title, pid_t pid, Millis timeout = kPatience) const;
    bool WaitForNoWindow(const std::string& title, pid_t pid, Millis timeout = kPatience) const;
    [[nodiscard]] std::string Title(WindowId window) const;
    [[nodiscard]] Geometry GeometryOf(WindowId window) const;
    // The window the window manager calls active (_NET_ACTIVE_WINDOW), if
    // there is a window manager and it names one.
    [[nodiscard]] std::optional<WindowId> ActiveWindow() const;
    // The top-level window that holds the keyboard focus: the client window
    // under a window manager, the window itself without one.
    [[nodiscard]] std::optional<WindowId> FocusedWindow() const;
    // Whether the window asks the window manager to draw no frame round it
    // (_MOTIF_WM_HINTS): Wine does so for a frame it draws itself.
    [[nodiscard]] bool AsksForNoDecorations(WindowId window) const;
    // The window a dialog says it belongs to (WM_TRANSIENT_FOR), if any.
    [[nodiscard]] std::optional<WindowId> TransientFor(WindowId window) const;
    // "title @x,y WxH" for every mapped window, for failure reports.
    [[nodiscard]] std::string Describe() const;

    // Without a window manager a window stays where it is put; tests spread
    // theirs out so that none covers another's controls. (x, y) is where
    // the window itself goes, inside its frame if a window manager adds one.
    void Move(WindowId window, int x, int y) const;
    // A left click at (dx, dy) inside the window's client area.
    void Click(WindowId window, int dx, int dy) const;
    void Focus(WindowId window) const;
    // xdotool key names, e.g. "ctrl+a", "Return", "alt+y".
    void Keys(WindowId window, const std::vector<std::string>& keys) const;
    void Type(WindowId window, const std::string& text) const;
    // What a window manager sends when the close box is pressed.
    void SendCloseRequest(WindowId window) const;

    // Takes the clipboard, so that a later copy by the program shows as a
    // change of owner; the window that owns it now.
    WindowId ClaimClipboard() const;
    // The window that owns the clipboard, 0 for none.
    [[nodiscard]] WindowId ClipboardOwner() const;
    // The clipboard text once another window than `formerOwner` owns it.
    [[nodiscard]] std::optional<std::string> WaitForClipboardText(WindowId formerOwner,
                                                                  Millis timeout = kPatience) const;

    // The window's area of the screen as a PPM image (needs ImageMagick).
    [[nodiscard]] std::string Grab(WindowId window) const;
    // The same saved as a PNG file, without time stamps inside.
    void Screenshot(WindowId window, const std::filesystem::path& file) const;

private:
    std::uint32_t Atom(const std::string& name) const;
    // A WINDOW-typed property of `window`, if set.
    std::optional<WindowId> WindowProperty(WindowId window, const std::string& name) const;
    bool ManagedByWindowManager() const;

    std::string display_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> windowManager_;
    xcb_connection_t* connection_ = nullptr;
    WindowId root_ = 0;
    WindowId ownWindow_ = 0;
};

}  // namespace e2e
