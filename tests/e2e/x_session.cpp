/*
 * Runs a private Xvfb for a test and drives programs on it through two channels. xdotool and
 * ImageMagick's import run as child processes, for finding windows, sending input and taking
 * pictures; a single xcb connection answers questions about geometry, properties, focus and the
 * clipboard. The constructor starts the server, learns its display number and connects, and both
 * the commands and the programs get that display from Environment(). Since X clients act in their
 * own time, most calls poll against a deadline. Window positions are those of the client area on
 * the root, so that GeometryOf, Move, Click and the pictures share one set of coordinates.
 */
#include "x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr Millis kPollStep{20};
// Bounds one run of xdotool or import. Search also takes it as its limit for starting again, so a
// search whose last run begins just before that limit can last close to 30 seconds.
constexpr Millis kCommandPatience{15000};

// xdotool matches titles as POSIX extended regular expressions.
std::string ExactPattern(const std::string& title) {
    // The anchors make the whole title count, not a part of it: "Alert. !" becomes "^Alert\. !$",
    // which neither a longer title nor another character in the dot's place can match.
    std::string pattern = "^";
    for (const char c : title) {
        if (std::strchr(".[]()*+?{}|^$\\", c) != nullptr) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern + "$";
}

// One decimal id a line, in the order given. Empty text gives an empty list; a line that is no
// number makes stoul throw.
std::vector<WindowId> ParseIds(const std::string& text) {
    std::vector<WindowId> ids;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            ids.push_back(static_cast<WindowId>(std::stoul(line)));
        }
    }
    return ids;
}

// The windows an xdotool search finds. A search that says something went
// wrong (a window that went while it walked the tree) is made again: it
// finds nothing only by finding nothing.
std::vector<WindowId> Search(const std::vector<std::string>& criteria, const EnvironmentChanges& environment) {
    std::vector<std::string> argv = {"xdotool", "search"};
    argv.insert(argv.end(), criteria.begin(), criteria.end());
    const auto deadline = Clock::now() + kCommandPatience;
    for (;;) {
        const CommandResult result = RunCommand(argv, environment, kCommandPatience);
        // The exit status is not looked at, because a search that finds nothing also ends in
        // failure. Only words on the error stream or a timeout call for another try; past the
        // deadline the last output is taken as it is.
        if ((result.err.empty() && !result.timedOut) || Clock::now() >= deadline) {
            return ParseIds(result.out);
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

// Collects text up to a newline, since a pipe may deliver the number in pieces: "9" and then "9\n"
// make 99, where stopping at the first read would give 9.
int ReadDisplayNumber(int fd, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string text;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (left <= 0) {
            throw std::runtime_error("Xvfb gave no display number in time");
        }
        pollfd p{fd, POLLIN, 0};
        // Neither a timeout nor an interrupted poll ends the wait here: both go back to the time
        // check above, which alone decides when to give up.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char buffer[32];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) {
            throw std::runtime_error("Xvfb ended before giving a display number");
        }
        // A failed read adds nothing and is tried again until the time is up.
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    return std::stoi(text);
}

// Holds a reply that xcb allocated with malloc and left to its caller. free takes a null pointer,
// so a request that failed can be held too and tested afterwards. Copying one would free the same
// reply twice, so each stays in the scope that asked.
template <typename Reply>
struct Freed {
    Reply* reply;
    ~Freed() { std::free(reply); }
};

}  // namespace

XSession::XSession(const fs::path& logFolder) {
    int fds[2];
    // Close-on-exec keeps the two ends out of other children; the write end reaches Xvfb only by
    // being named in passedFd.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    try {
        ChildProcess::Options options;
        options.log = logFolder / "xvfb.log";
        // Has to arrive in Xvfb as descriptor 3, the number its -displayfd argument names.
        options.passedFd = fds[1];
        server_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-dpi", "96",
                                     "-nolisten", "tcp", "-noreset"},
            options);
        ::close(fds[1]);
        // The write end is closed before the read, or the death of Xvfb would not show as end of
        // file while this process still held the pipe open. The -1 keeps the catch block from
        // closing it a second time.
        fds[1] = -1;
        display_ = std::to_string(ReadDisplayNumber(fds[0], kPatience));
        // From "99" to ":99", the form DISPLAY and xcb_connect take.
        display_.insert(display_.begin(), ':');
    } catch (...) {
        ::close(fds[0]);
        if (fds[1] >= 0) {
            ::close(fds[1]);
        }
        throw;
    }
    ::close(fds[0]);

    connection_ = xcb_connect(display_.c_str(), nullptr);
    // xcb_connect reports failure through the connection it returns, and even a failed one must be
    // disconnected. That happens here because a constructor that throws gets no destructor call;
    // server_, already complete, is still destroyed and takes Xvfb with it.
    if (xcb_connection_has_error(connection_) != 0) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        throw std::runtime_error("cannot connect to " + display_);
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    root_ = screen->root;
    ownWindow_ = xcb_generate_id(connection_);
    // A window of no use to the eye: input only, one pixel, off the screen and never mapped, so
    // that searches for visible windows pass it by. It owns the clipboard in ClaimClipboard and
    // receives the text in WaitForClipboardText.
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, ownWindow_, screen->root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    // xcb keeps requests in a buffer until it is flushed or a reply is waited for.
    xcb_flush(connection_);
}

XSession::~XSession() {
    // Before the server, so that it does not report the lost display.
    windowManager_.reset();
    if (connection_ != nullptr) {
        xcb_disconnect(connection_);
    }
    // Last, as the window manager and the connection are both clients of this server.
    server_.reset();
}

// Returns once openbox manages the display, so that a program started afterwards has its windows
// managed from the first. To be called once a session: after a failed start the process is still
// held, and a second call throws.
void XSession::StartWindowManager(const fs::path& folder) {
    if (windowManager_) {
        throw std::logic_error("a window manager runs already");
    }
    // A home of its own: neither the user's openbox settings nor a session
    // manager or bus of the desktop the tests run in reach it.
    const fs::path home = folder / "openbox-home";
    fs::create_directories(home);
    EnvironmentChanges environment = Environment();
    environment.insert(environment.end(), {{"HOME", home.string()},
                                           {"XDG_CONFIG_HOME", (home / "config").string()},
                                           {"XDG_CACHE_HOME", (home / "cache").string()},
                                           {"XDG_DATA_HOME", (home / "data").string()},
                                           {"SESSION_MANAGER", std::nullopt},
                                           {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    // Told of every property change on the root before openbox starts, so
    // that the one that says it is ready cannot slip by unseen.
    const std::uint32_t propertyChanges = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &propertyChanges);
    xcb_flush(connection_);

    ChildProcess::Options options;
    options.environment = environment;
    options.log = folder / "openbox.log";
    windowManager_ = std::make_unique<ChildProcess>(std::vector<std::string>{"openbox", "--sm-disable"}, options);

    const auto deadline = Clock::now() + kPatience;
    while (!ManagedByWindowManager()) {
        if (!windowManager_->Running()) {
            // The process has ended already, so no time is given; this only fetches its status for
            // the message.
            const auto status = windowManager_->WaitForExit(Millis(0));
            throw std::runtime_error("openbox ended before it managed the display: " +
                                     (status ? DescribeStatus(*status) : std::string("gone")));
        }
        if (Clock::now() >= deadline) {
            throw std::runtime_error("openbox did not take the display in time");
        }
        // Woken by the next property change; the step only bounds how late a
        // crash of openbox is noticed.
        xcb_generic_event_t* event = xcb_poll_for_event(connection_);
        // The queue is asked before the socket is waited on: reading the replies in
        // ManagedByWindowManager may have moved an event into xcb's queue already, and a poll of
        // the socket would then sleep past it. Each event leads straight to another check.
        if (event != nullptr) {
            std::free(event);
            continue;
        }
        if (xcb_connection_has_error(connection_) != 0) {
            throw std::runtime_error("lost the X connection");
        }
        pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(kPollStep.count()));
    }
    // The root's property changes are of no more interest. Without this they would pile up in the
    // queue that WaitForClipboardText reads later.
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &none);
    xcb_flush(connection_);
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        std::free(event);
    }
}

// A window manager that follows the window manager hints names its check
// window on the root, and the check window names itself, once it has taken
// the display.
bool XSession::ManagedByWindowManager() const {
    const std::optional<WindowId> check = WindowProperty(root_, "_NET_SUPPORTING_WM_CHECK");
    // Both lookups are needed: a root property left by a window manager that died names a window
    // that is gone, for which the second gives nothing and the comparison fails.
    return check && WindowProperty(*check, "_NET_SUPPORTING_WM_CHECK") == check;
}

EnvironmentChanges XSession::Environment() const { return {{"DISPLAY", display_}}; }

EnvironmentChanges XSession::ProgramEnvironment(const std::filesystem::path& runtimeFolder) const {
    // The program must come up on this display and at a scale of one, since the tests aim at fixed
    // pixels. Entries without a value drop what the desktop running the tests may have set:
    // another platform, scaling, fonts, a style or its bus.
    EnvironmentChanges changes = Environment();
    changes.insert(changes.end(), {{"XDG_RUNTIME_DIR", runtimeFolder.string()},
                                   {"QT_QPA_PLATFORM", "xcb"},
                                   {"WAYLAND_DISPLAY", std::nullopt},
                                   {"QT_SCALE_FACTOR", std::nullopt},
                                   {"QT_SCREEN_SCALE_FACTORS", std::nullopt},
                                   {"QT_ENABLE_HIGHDPI_SCALING", std::nullopt},
                                   {"QT_FONT_DPI", std::nullopt},
                                   {"QT_STYLE_OVERRIDE", std::nullopt},
                                   {"QT_ACCESSIBILITY", std::nullopt},
                                   {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    return changes;
}

std::string XSession::Xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult result = RunCommand(argv, Environment(), kCommandPatience);
    // A timeout counts as failure just as a bad exit status does. The message repeats the whole
    // command, so that a failed test shows which input was not sent.
    if (!result.Succeeded()) {
        std::string shown;
        for (const std::string& a : argv) {
            shown += a + " ";
        }
        throw std::runtime_error(shown + (result.timedOut ? "timed out" : DescribeStatus(result.status)) + ": " +
                                 result.err);
    }
    return result.out;
}

// A launcher (Wine's) may become the program or start it as a process of its
// own: the windows of every process of the tree are the copy's.
std::vector<WindowId> XSession::Windows(const std::string& title, pid_t pid) const {
    std::vector<WindowId> matching;
    for (const pid_t owner : ProcessTree(pid)) {
        // --all: without it xdotool takes a window of any process whose title fits.
        for (const WindowId window :
             Search({"--all", "--onlyvisible", "--pid", std::to_string(owner), "--name", ExactPattern(title)},
                    Environment())) {
            // The pattern ignores case; the title must not.
            const CommandResult name =
                RunCommand({"xdotool", "getwindowname", std::to_string(window)}, Environment(), kCommandPatience);
            // xdotool ends the name with a newline. A window that went after the search makes this
            // command fail and is left out rather than reported.
            if (name.Succeeded() && name.out == title + "\n") {
                matching.push_back(window);
            }
        }
    }
    return matching;
}

// Asks for no title, so popups such as a combo box's list or a menu count as well; a change in the
// size of this list shows that one opened or closed.
std::vector<WindowId> XSession::AllWindows(pid_t pid) const {
    std::vector<WindowId> windows;
    for (const pid_t owner : ProcessTree(pid)) {
        const std::vector<WindowId> own = Search({"--onlyvisible", "--pid", std::to_string(owner)}, Environment());
        windows.insert(windows.end(), own.begin(), own.end());
    }
    return windows;
}

// The deadline is checked after the look, so even a timeout of zero looks once. Where several
// windows fit, the first one found is given.
std::optional<WindowId> XSession::WaitForWindow(const std::string& title, pid_t pid, Millis timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const std::vector<WindowId> found = Windows(title, pid);
        if (!found.empty()) {
            return found.front();
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

// Also true at once for a window that has not opened yet, so a caller who means "closed" must have
// seen it open before.
bool XSession::WaitForNoWindow(const std::string& title, pid_t pid, Millis timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (!Windows(title, pid).empty()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

std::string XSession::Title(WindowId window) const {
    std::string name = Xdotool({"getwindowname", std::to_string(window)});
    // Takes off only the newline xdotool adds. Other trailing space belongs to the title, as in
    // the main window's, which ends in a blank.
    if (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

// In root coordinates: under a window manager the window's own position is
// the one inside its frame.
Geometry XSession::GeometryOf(WindowId window) const {
    const Freed<xcb_get_geometry_reply_t> size{
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr)};
    // Translates the window's own corner, 0,0, to the root. With a client at 5,24 inside a frame
    // at 100,100 this gives 105,124, where the geometry reply would say 5,24; only width and
    // height are taken from that one.
    const Freed<xcb_translate_coordinates_reply_t> place{xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr)};
    if (size.reply == nullptr || place.reply == nullptr) {
        throw std::runtime_error("window " + std::to_string(window) + " has gone");
    }
    return {place.reply->dst_x, place.reply->dst_y, size.reply->width, size.reply->height};
}

std::optional<WindowId> XSession::WindowProperty(WindowId window, const std::string& name) const {
    // The length of 1 counts units of four bytes, enough for a single window id. A property of
    // another type or format is treated as absent.
    const Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, Atom(name), XCB_ATOM_WINDOW, 0, 1), nullptr)};
    // No reply also when the window has gone meanwhile.
    if (reply.reply == nullptr || reply.reply->type != XCB_ATOM_WINDOW || reply.reply->format != 32 ||
        xcb_get_property_value_length(reply.reply) < 4) {
        return std::nullopt;
    }
    const WindowId value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.reply));
    // A property may be there and hold zero, meaning no window; callers see that as no value.
    return value != XCB_WINDOW_NONE ? std::optional<WindowId>(value) : std::nullopt;
}

bool XSession::AsksForNoDecorations(WindowId window) const {
    // flags, functions, decorations, input mode, status; flag 2 says the
    // decorations field counts.
    constexpr std::uint32_t kDecorationsGiven = 2;
    const std::uint32_t hints = Atom("_MOTIF_WM_HINTS");
    const Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, hints, hints, 0, 5), nullptr)};
    // Twelve bytes reach through the third field, the last one read below. A window without the
    // property has asked for nothing, hence false.
    if (reply.reply == nullptr || reply.reply->format != 32 || xcb_get_property_value_length(reply.reply) < 12) {
        return false;
    }
    const auto* fields = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.reply));
    // Fields of 2, 0, 0 give true; 2, 0, 1 ask for decorations and give false; 0, 0, 0 give false
    // too, since the zero in the third field then carries no meaning.
    return (fields[0] & kDecorationsGiven) != 0 && fields[2] == 0;
}

std::optional<WindowId> XSession::TransientFor(WindowId window) const {
    return WindowProperty(window, "WM_TRANSIENT_FOR");
}

// The window manager keeps this property, so without one there is no value; FocusedWindow asks the
// server itself and works either way.
std::optional<WindowId> XSession::ActiveWindow() const { return WindowProperty(root_, "_NET_ACTIVE_WINDOW"); }

// Climbs from the window holding the keyboard to the top-level window a test knows by its id.
// Under a window manager the climb stops at the client window, before its frame.
std::optional<WindowId> XSession::FocusedWindow() const {
    const Freed<xcb_get_input_focus_reply_t> focus{
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)};
    // None and pointer root are special values, not windows whose parents could be asked for.
    if (focus.reply == nullptr || focus.reply->focus == XCB_NONE || focus.reply->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
        focus.reply->focus == root_) {
        return std::nullopt;
    }
    const xcb_atom_t wmState = Atom("WM_STATE");
    WindowId window = focus.reply->focus;
    for (;;) {
        // A window manager marks the client windows it manages with WM_STATE;
        // the focus may lie on one of their inner windows.
        const Freed<xcb_get_property_reply_t> state{xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr)};
        // The property was requested with length zero, as its type alone tells whether it exists:
        // type none means it is not set on this window.
        if (state.reply != nullptr && state.reply->type != XCB_NONE) {
            return window;
        }
        const Freed<xcb_query_tree_reply_t> tree{
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr)};
        if (tree.reply == nullptr) {
            return std::nullopt;  // gone meanwhile
        }
        // Without a window manager a top-level window is a child of the root.
        if (tree.reply->parent == root_ || tree.reply->parent == XCB_NONE) {
            return window;
        }
        window = tree.reply->parent;
    }
}

// Text for the report of a failed test, one line a window, such as "About" @10,20 300x200. The
// search is run once with its errors ignored, so a trouble there shortens the report instead of
// hiding the failure it belongs to.
std::string XSession::Describe() const {
    std::string text;
    for (const WindowId window :
         ParseIds(RunCommand({"xdotool", "search", "--onlyvisible", "--name", "^"}, Environment(), kCommandPatience)
                      .out)) {
        if (window == root_) {
            continue;
        }
        try {
            const Geometry g = GeometryOf(window);
            text += "  \"" + Title(window) + "\" @" + std::to_string(g.x) + "," + std::to_string(g.y) + " " +
                    std::to_string(g.width) + "x" + std::to_string(g.height) + "\n";
        } catch (const std::exception&) {
            // gone while being listed
        }
    }
    return text.empty() ? "  (no mapped window)\n" : text;
}

// Waits until the client area's corner is exactly at x,y, because a window manager may carry out
// the move after xdotool has returned. A caller can therefore click or take a picture straight
// away.
void XSession::Move(WindowId window, int x, int y) const {
    Xdotool({"windowmove", std::to_string(window), std::to_string(x), std::to_string(y)});
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
        const Geometry g = GeometryOf(window);
        if (g.x == x && g.y == y) {
            return;
        }
        if (Clock::now() >= deadline) {
            throw std::runtime_error("window " + std::to_string(window) + " did not move");
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

// dx and dy count from the client area's corner. The press goes to whatever lies on top at that
// point of the screen, so the window must not be covered there.
void XSession::Click(WindowId window, int dx, int dy) const {
    const Geometry g = GeometryOf(window);
    Xdotool({"mousemove", std::to_string(g.x + dx), std::to_string(g.y + dy), "click", "1"});
}

void XSession::Focus(WindowId window) const { Xdotool({"windowfocus", "--sync", std::to_string(window)}); }

void XSession::Keys(WindowId window, const std::vector<std::string>& keys) const {
    // Zero leaves the focus where it is, for a popup that holds the keyboard: focusing another
    // window could close it.
    if (window != 0) {
        Focus(window);
    }
    std::vector<std::string> args = {"key", "--delay", "20"};
    args.insert(args.end(), keys.begin(), keys.end());
    Xdotool(args);
}

// The text goes to the control that has the focus inside the window, so a caller clicks the box
// first.
void XSession::Type(WindowId window, const std::string& text) const {
    Focus(window);
    Xdotool({"type", "--delay", "20", text});
}

std::uint32_t XSession::Atom(const std::string& name) const {
    // The 0 has the server create a name it does not know, so asking for a property nobody has set
    // yet still gives a usable atom. Each call is a round trip to the server.
    const Freed<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr)};
    if (reply.reply == nullptr) {
        throw std::runtime_error("cannot intern " + name);
    }
    return reply.reply->atom;
}

// Asks the program to close the window, as a title bar's button does, instead of destroying it:
// the program may put a question first or refuse. Returning says nothing about the window being
// gone.
void XSession::SendCloseRequest(WindowId window) const {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = Atom("WM_PROTOCOLS");
    event.data.data32[0] = Atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(connection_);
}

// Taking the clipboard first makes the next copy visible as a change of owner, even when the
// program held the clipboard already. The returned window is what WaitForClipboardText expects as
// the former owner.
WindowId XSession::ClaimClipboard() const {
    xcb_set_selection_owner(connection_, ownWindow_, Atom("CLIPBOARD"), XCB_CURRENT_TIME);
    // The question also makes sure the server has handled the claim before any key is sent to the
    // program.
    if (ClipboardOwner() != ownWindow_) {
        throw std::runtime_error("cannot take the clipboard");
    }
    return ownWindow_;
}

WindowId XSession::ClipboardOwner() const {
    const Freed<xcb_get_selection_owner_reply_t> owner{
        xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, Atom("CLIPBOARD")), nullptr)};
    return owner.reply != nullptr ? owner.reply->owner : XCB_NONE;
}

std::optional<std::string> XSession::WaitForClipboardText(WindowId formerOwner, Millis timeout) const {
    const xcb_atom_t clipboard = Atom("CLIPBOARD");
    const xcb_atom_t utf8 = Atom("UTF8_STRING");
    const xcb_atom_t property = Atom("E2E_CLIPBOARD");
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const WindowId owner = ClipboardOwner();
        // No owner, or still the former one, means that the copy has not happened yet. This
        // session's own window is ruled out too, as it has no text to give.
        if (owner == XCB_NONE || owner == formerOwner || owner == ownWindow_) {
            std::this_thread::sleep_for(kPollStep);
            continue;
        }
        // The owner answers by writing the text into the property on ownWindow_ and then sending a
        // notice, which the loop below waits for.
        xcb_convert_selection(connection_, ownWindow_, clipboard, utf8, property, XCB_CURRENT_TIME);
        xcb_flush(connection_);
        // Three states: empty while no answer has come, false for a refusal, true once the text is
        // in the property.
        std::optional<bool> delivered;
        while (!delivered && Clock::now() < deadline) {
            xcb_generic_event_t* event = xcb_poll_for_event(connection_);
            if (event == nullptr) {
                if (xcb_connection_has_error(connection_) != 0) {
                    throw std::runtime_error("lost the X connection");
                }
                pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(kPollStep.count()));
                continue;
            }
            // The notice comes through SendEvent, which sets the top bit of the type: 159 & 0x7f
            // is 31, the plain selection notice. Other events in the queue are dropped.
            if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
                delivered = reinterpret_cast<xcb_selection_notify_event_t*>(event)->property != XCB_NONE;
            }
            std::free(event);
        }
        if (!delivered || !*delivered) {
            std::this_thread::sleep_for(kPollStep);  // refused: the owner may not hold the text yet
            continue;
        }
        // Reads up to 65536 units of four bytes, 256 KiB, and has the property deleted, so that
        // text from this copy cannot be taken for a later one.
        const Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 1, ownWindow_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16),
            nullptr)};
        if (reply.reply == nullptr) {
            continue;
        }
        return std::string(static_cast<const char*>(xcb_get_property_value(reply.reply)),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply.reply)));
    }
    return std::nullopt;
}

namespace {

// Size first, then place, as ImageMagick wants it: a window of 300 by 200 at 360,0 gives
// "300x200+360+0".
std::string Crop(const Geometry& g) {
    return std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
           std::to_string(g.y);
}

}  // namespace

// Cuts the window's rectangle out of the whole screen, so the picture holds what a user would see
// there, including a popup or another window lying over it. The result is the bytes of a PPM from
// standard output, its origin reset to the crop's corner.
std::string XSession::Grab(WindowId window) const {
    const CommandResult result =
        RunCommand({"import", "-display", display_, "-window", "root", "-crop", Crop(GeometryOf(window)), "+repage",
                    "ppm:-"},
                   Environment(), kCommandPatience);
    if (!result.Succeeded()) {
        throw std::runtime_error("import failed: " + result.err);
    }
    return result.out;
}

// The same cut as in Grab, written to a PNG. Its time entries are left out, so that two pictures
// of the same look do not differ by when they were taken.
void XSession::Screenshot(WindowId window, const fs::path& file) const {
    const CommandResult result = RunCommand(
        {"import", "-display", display_, "-window", "root", "-crop", Crop(GeometryOf(window)), "+repage", "-define",
         "png:exclude-chunks=date,time", "-strip", file.string()},
        Environment(), kCommandPatience);
    if (!result.Succeeded()) {
        throw std::runtime_error("import failed: " + result.err);
    }
}

}  // namespace e2e
