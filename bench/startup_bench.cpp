// The real program under a private Xvfb: the time from exec to the main
// window's MapNotify, the time from a click on the user list to its popup's
// MapNotify, and the program's peak memory, for users folders of several
// sizes. Events are read straight from the X server through xcb, and the
// clicks are sent with XTEST, so that no polling tool stands in the timing.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "bare_listing.h"
#include "child_process.h"
#include "temp_folder.h"
#include "x_session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using e2e::ChildProcess;
using e2e::WindowId;

// Compared for equality in RunOnce, so the double space after the dash and the space at the end
// are part of the match. If the program's title changes, the wait for the main window runs out its
// patience.
const std::string kMainTitle = "Marvok -  Administration of Users ";
// Integer division rounds down: x is 96 + 76 = 172, and kComboY is 48 + 10 = 58. OnScreen turns
// the pair into root coordinates. If the window's layout moves the list, these numbers have to
// follow it.
constexpr int kComboX = 96 + 153 / 2;  // the list's centre, in the window's client area
constexpr int kComboY = 48 + 21 / 2;
constexpr int kPointerRestX = 1270;  // over no window
constexpr int kPointerRestY = 1015;
// The longest single wait for a window to appear or go. It bounds a hung run and takes no part in
// a measured time.
constexpr auto kPatience = std::chrono::seconds(20);
constexpr std::uint32_t kEscapeKeysym = 0xff1b;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Owns a reply that xcb allocated with malloc, hence free and not delete. A null reply, which xcb
// gives on an error, is harmless here because free accepts null. The struct can still be copied by
// the language, and a copy would free the same pointer twice, so keep it where the reply is
// received.
template <typename Reply>
struct Freed {
    Reply* reply;
    ~Freed() { std::free(reply); }
};

// A connection of its own to the X server: it sees every top-level window
// being mapped and sends input through XTEST.
class XWatch {
public:
    // Sets up everything the timed code needs later, so that no atom or keyboard lookup falls into
    // a measurement. Throws if the display cannot be reached or a lookup fails.
    explicit XWatch(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        // xcb_connect returns a connection object even on failure, so the error has to be asked
        // for, and the object still has to be disconnected. The destructor does not run when a
        // constructor throws, hence the explicit calls here and below.
        if (xcb_connection_has_error(connection_) != 0) {
            xcb_disconnect(connection_);
            throw std::runtime_error("cannot connect to " + display);
        }
        // This reply belongs to xcb's own cache, so it is not wrapped in Freed: freeing it would
        // corrupt the connection.
        const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection_, &xcb_test_id);
        if (xtest == nullptr || xtest->present == 0) {
            xcb_disconnect(connection_);
            throw std::runtime_error("the X server has no XTEST extension");
        }
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        // Selected on the root window, this mask reports the mapping and unmapping of its direct
        // children, whichever client made them. WaitForMap and WaitForUnmap both depend on it.
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        // This waits for a reply, and the server takes one connection's requests in order, so the
        // event mask above is already in force when it returns.
        escape_ = Keycode(kEscapeKeysym);
        pidAtom_ = Atom("_NET_WM_PID");
        nameAtom_ = Atom("_NET_WM_NAME");
        typeAtom_ = Atom("_NET_WM_WINDOW_TYPE");
        toolTipAtom_ = Atom("_NET_WM_WINDOW_TYPE_TOOLTIP");
        xcb_flush(connection_);
    }
    XWatch(const XWatch&) = delete;
    XWatch& operator=(const XWatch&) = delete;
    ~XWatch() { xcb_disconnect(connection_); }

    // Forgets the events that came before the action about to be timed.
    void Drain() {
        // Takes what has already arrived and does not wait for more. Events still on their way
        // from the server can turn up afterwards, which is why callers also filter by process.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            std::free(event);
        }
    }

    // The time is kept with the window because `wanted` may make several round trips after the
    // event was taken, and those must not count.
    struct Mapped {
        WindowId window;
        Clock::time_point at;
    };

    // The next window mapped that `wanted` accepts, with the moment its
    // MapNotify arrived.
    std::optional<Mapped> WaitForMap(const std::function<bool(WindowId, bool overrideRedirect)>& wanted,
                                     Clock::time_point deadline) {
        // The deadline is a fixed moment, not a span, so a stream of unrelated events cannot
        // stretch the wait. Each mapped window is judged once, at its MapNotify: a property set on
        // it later does not bring it back for another look.
        for (;;) {
            std::optional<Clock::time_point> at;
            xcb_generic_event_t* event = NextEvent(deadline, at);
            if (event == nullptr) {
                return std::nullopt;
            }
            // The top bit of response_type marks events sent by another client with SendEvent.
            // Masking it off lets the type be compared either way.
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event);
                // Both fields are copied out before the event is freed, and the event is freed
                // before `wanted` runs, so a predicate that throws leaks nothing.
                const WindowId window = map->window;
                const bool overrideRedirect = map->override_redirect != 0;
                std::free(event);
                if (wanted(window, overrideRedirect)) {
                    return Mapped{window, *at};
                }
                continue;
            }
            std::free(event);
        }
    }

    // Discards every other event while it looks, so a MapNotify that arrives meanwhile is lost to
    // a later WaitForMap. Returns false when the deadline passes.
    bool WaitForUnmap(WindowId window, Clock::time_point deadline) {
        for (;;) {
            std::optional<Clock::time_point> at;
            xcb_generic_event_t* event = NextEvent(deadline, at);
            if (event == nullptr) {
                return false;
            }
            const bool unmapped = (event->response_type & 0x7f) == XCB_UNMAP_NOTIFY &&
                                  reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window == window;
            std::free(event);
            if (unmapped) {
                return true;
            }
        }
    }

    // Reads the process id that the window's client has put on it. Empty when the property is
    // missing or the window has gone, and an empty optional compares unequal to any pid, so such
    // windows are passed over.
    [[nodiscard]] std::optional<std::uint32_t> Pid(WindowId window) const {
        std::optional<std::uint32_t> pid;
        ForEachValue(window, pidAtom_, XCB_ATOM_CARDINAL, [&](std::uint32_t value) {
            if (!pid) {
                pid = value;
            }
        });
        return pid;
    }

    [[nodiscard]] std::string Name(WindowId window) const {
        // The length argument counts 32-bit units, so up to 4096 bytes of the title are fetched.
        // The value has no terminating zero, so the string is built from its reported length.
        const Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, nameAtom_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            nullptr)};
        if (reply.reply == nullptr) {
            return {};
        }
        return std::string(static_cast<const char*>(xcb_get_property_value(reply.reply)),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply.reply)));
    }

    // The program's other override-redirect windows are its tooltips (Qt
    // gives the list's popup the normal window type).
    [[nodiscard]] bool IsToolTip(WindowId window) const {
        // The type property is a list in which a window may offer several types, so one match
        // anywhere in it is enough. A window without the property counts as no tooltip.
        bool tip = false;
        ForEachValue(window, typeAtom_, XCB_ATOM_ATOM, [&](std::uint32_t value) { tip = tip || value == toolTipAtom_; });
        return tip;
    }

    // The root position of a point in the window's client area.
    [[nodiscard]] std::pair<int, int> OnScreen(WindowId window, int dx, int dy) const {
        const Freed<xcb_translate_coordinates_reply_t> reply{xcb_translate_coordinates_reply(
            connection_,
            xcb_translate_coordinates(connection_, window, root_, static_cast<std::int16_t>(dx),
                                      static_cast<std::int16_t>(dy)),
            nullptr)};
        if (reply.reply == nullptr) {
            throw std::runtime_error("the window is gone");
        }
        return {reply.reply->dst_x, reply.reply->dst_y};
    }

    // Waits until the server has handled the motion, so that a press sent afterwards lands at the
    // new place.
    void MovePointer(int x, int y) {
        Fake(XCB_MOTION_NOTIFY, 0, x, y);
        Sync();
    }
    // Sent without a round trip, so that the time taken runs from the moment
    // the press leaves.
    void Press() {
        Fake(XCB_BUTTON_PRESS, 1, 0, 0);
        xcb_flush(connection_);
    }
    // Has to follow each Press: the button belongs to the server's state, not to the program, and
    // would stay down into the next opening or the next run.
    void Release() {
        Fake(XCB_BUTTON_RELEASE, 1, 0, 0);
        Sync();
    }
    void Escape() {
        Fake(XCB_KEY_PRESS, escape_, 0, 0);
        Fake(XCB_KEY_RELEASE, escape_, 0, 0);
        Sync();
    }

private:
    // Takes the next event and stamps `at` as it is taken from the queue. Returns null once the
    // deadline has passed, and throws if the connection breaks. The caller frees the event.
    xcb_generic_event_t* NextEvent(Clock::time_point deadline, std::optional<Clock::time_point>& at) {
        for (;;) {
            // The queue is checked before poll because xcb may have read events off the socket
            // while it waited for a reply, as in Pid or Name. Poll would see nothing left to read
            // and sleep although an event is waiting.
            if (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                at = Clock::now();
                return event;
            }
            if (xcb_connection_has_error(connection_) != 0) {
                throw std::runtime_error("lost the X connection");
            }
            // Cut down to whole milliseconds, so a remainder under 1 ms counts as expired and poll
            // is not called with 0 in a tight loop.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return nullptr;
            }
            // The result of poll is not needed: on data, timeout or a signal the loop goes round
            // and checks the queue, the connection and the deadline again.
            pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        }
    }

    // For a motion, detail 0 means absolute coordinates and the root window names the screen they
    // refer to. For buttons and keys the detail is the button number or keycode, and the
    // coordinates are not used. This queues the request; the caller flushes or syncs.
    void Fake(std::uint8_t type, std::uint8_t detail, int x, int y) {
        xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE,
                            static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
    }

    // A round trip: the server has handled every request sent before.
    void Sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

    // The 0 passed for only_if_exists makes the server create the atom if no client has named it
    // yet, so the lookup also works before the program has first run.
    [[nodiscard]] std::uint32_t Atom(const char* name) const {
        const Freed<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr)};
        if (reply.reply == nullptr) {
            throw std::runtime_error(std::string("cannot intern ") + name);
        }
        return reply.reply->atom;
    }

    // Each 32-bit value of a window property.
    void ForEachValue(WindowId window, std::uint32_t property, std::uint32_t type,
                      const std::function<void(std::uint32_t)>& use) const {
        const Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, property, type, 0, 64), nullptr)};
        // A missing property comes back with format 0, so it ends here as having no values. If the
        // property has another type than the one asked for, the reply carries no data and the loop
        // below runs zero times.
        if (reply.reply == nullptr || reply.reply->format != 32) {
            return;
        }
        const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.reply));
        // The length is in bytes: 12 bytes give 3 values. The request asks for 64 units, so a
        // longer list would be read up to its first 64 values.
        const int count = xcb_get_property_value_length(reply.reply) / 4;
        for (int i = 0; i < count; ++i) {
            use(values[i]);
        }
    }

    // XTEST presses keycodes, not keysyms, and the numbering is up to the server, so the mapping
    // is searched at run time.
    [[nodiscard]] std::uint8_t Keycode(std::uint32_t keysym) const {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        const Freed<xcb_get_keyboard_mapping_reply_t> reply{xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, static_cast<std::uint8_t>(count)),
            nullptr)};
        if (reply.reply == nullptr) {
            throw std::runtime_error("cannot read the keyboard mapping");
        }
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.reply);
        const int perCode = reply.reply->keysyms_per_keycode;
        for (int code = 0; code < count; ++code) {
            for (int i = 0; i < perCode; ++i) {
                // The table is flat, with perCode entries for each key in turn. With min_keycode 8
                // and 7 entries a key, a match at index 7 is row 1, so the keycode returned is 9.
                if (syms[code * perCode + i] == keysym) {
                    return static_cast<std::uint8_t>(setup->min_keycode + code);
                }
            }
        }
        throw std::runtime_error("no key gives keysym " + std::to_string(keysym));
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    std::uint8_t escape_ = 0;
    std::uint32_t pidAtom_ = 0;
    std::uint32_t nameAtom_ = 0;
    std::uint32_t typeAtom_ = 0;
    std::uint32_t toolTipAtom_ = 0;
};

// The environment variable wins over the path compiled in through the macro, so another build can
// be timed without rebuilding the benchmark. A variable that is set but empty still counts as set.
const char* ProgramUnderTest() {
    const char* overridden = std::getenv("USERS_ADMIN_EXE");
    return overridden != nullptr ? overridden : USERS_ADMIN_EXE;
}

// O_EXCL makes an existing file an error, so a folder that was already filled is noticed and not
// silently reused.
void CreateEmptyFile(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::close(fd) != 0) {
        throw std::runtime_error("cannot create " + file.string());
    }
}

// A server folder with `users` user files and a copy of the program: it
// finds Users/ beside its own executable, so a link would not do.
fs::path MakeServer(const fs::path& root, int users) {
    // The size is part of the folder's name, so the servers lie side by side. A second call with
    // the same root and size meets the files of the first and throws.
    const fs::path server = root / ("server" + std::to_string(users));
    fs::create_directories(server / "Users");
    char name[32];
    for (int i = 0; i < users; ++i) {
        std::snprintf(name, sizeof name, "user%05d.ini", i);
        CreateEmptyFile(server / "Users" / name);
    }
    // A file that is not a user. BareListing demands exactly `users` names, so the listing has to
    // pass over this one.
    CreateEmptyFile(server / "Users" / "readme.txt");
    fs::copy_file(ProgramUnderTest(), server / "users_admin");
    // Flushed now, so that the write-back of many new files does not fall
    // into the timings.
    const int fd = ::open(server.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failing to open the folder costs the early flush, not the run, so it is not an error. One
    // call covers the whole file system that holds the folder.
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
    return server;
}

// The least work that gives the same list (bare_listing.h).
void BareListing(const fs::path& folder, long expected) {
    // The count is checked so that a listing that failed or fell short cannot pass as a fast
    // baseline. This runs on the second thread, where Alongside keeps the exception for Join.
    const std::optional<bench_support::BareListing> listing = bench_support::BareSortedListing(folder);
    if (!listing || static_cast<long>(listing->names.size()) != expected) {
        throw std::runtime_error("the bare listing did not find every user");
    }
}

// Reads the kernel's high-water mark of resident memory. The process must not have been reaped
// yet, as its /proc entry goes with it.
long PeakMemoryKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // For "VmHWM:   51200 kB" the six characters of the label are cut off, and stol skips
            // the blanks and stops at the unit, giving 51200.
            return std::stol(line.substr(6));
        }
    }
    throw std::runtime_error("no VmHWM for the program");
}

// What one start of the program measured. A baseline run leaves opensMs empty and peakKiB at 0; a
// run with 0 users has a peak but no openings.
struct Run {
    double startupMs = 0;
    double alongsideMs = 0;  // from the same start to the end of the work on a second thread
    std::vector<double> opensMs;
    long peakKiB = 0;
};

// Work on a second thread from a given moment, joined however the caller
// leaves; its failure is thrown by Join.
class Alongside {
public:
    // An empty `work` starts no thread, and Join then does nothing. The thread holds `work` and
    // `doneMs` by reference, so both must outlive this object. doneMs may be read after Join; it
    // stays unchanged if the work throws.
    Alongside(const std::function<void()>& work, Clock::time_point from, double& doneMs) {
        if (work) {
            thread_ = std::thread([&work, from, &doneMs, this] {
                try {
                    work();
                    doneMs = Millis(Clock::now() - from);
                } catch (...) {
                    // An exception leaving a thread's function would end the whole process, so it
                    // is carried over to the thread that calls Join.
                    failure_ = std::current_exception();
                }
            });
        }
    }
    Alongside(const Alongside&) = delete;
    Alongside& operator=(const Alongside&) = delete;
    // Destroying a std::thread that is still joinable calls std::terminate, so an early exit from
    // RunOnce has to wait here. A failure of the work is dropped on this path.
    ~Alongside() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
        // Read after the join, which orders it after the thread's write, so no lock is needed.
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

private:
    std::thread thread_;
    std::exception_ptr failure_;
};

struct Options {
    int rounds = 7;
    int opens = 5;
    int warmUps = 1;
    std::vector<int> sizes = {0, 1, 1000, 10000, 100000};
};

// Starts the program again and again on one X display and watches it through one connection. Since
// that connection outlives each run, events of an earlier run can still be queued; RunOnce drains
// them and matches windows by process id. The session is held by reference and must outlive this
// object.
class Bench {
public:
    Bench(const fs::path& work, e2e::XSession& x) : work_(work), x_(x), watch_(x.Display()) {}

    // One run of the program in `server`. With `alongside`, the baseline's
    // run: that work goes on a second thread from the moment the program is
    // started, and the run ends at the main window.
    Run RunOnce(const fs::path& server, int users, const Options& options,
                const std::function<void()>& alongside = {}) {
        const fs::path runtime = work_ / ("runtime" + std::to_string(++runs_));
        // A fresh directory for each run, so nothing a previous run left in its own carries over.
        // The replace below overrides whatever the umask gave, leaving access to the owner alone.
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        ChildProcess::Options child;
        child.environment = x_.ProgramEnvironment(runtime);
        child.log = work_ / "program.log";

        Run run;
        watch_.Drain();
        // Taken before the thread and the program are started, so both times share one zero, and
        // the cost of starting the process counts as start-up.
        const auto started = Clock::now();
        // Declared before `program`, so when an exception unwinds, the program is destroyed first
        // and the thread is joined after it.
        Alongside second(alongside, started, run.alongsideMs);
        ChildProcess program({(server / "users_admin").string()}, child);
        const auto pid = static_cast<std::uint32_t>(program.Pid());
        const auto main = watch_.WaitForMap(
            [&](WindowId w, bool overrideRedirect) {
                // The flag comes with the event, while the pid and the title each cost a round
                // trip, so the cheap test goes first. The pid keeps out other clients' windows,
                // and the title the program's own other windows.
                return !overrideRedirect && watch_.Pid(w) == pid && watch_.Name(w) == kMainTitle;
            },
            started + kPatience);
        if (!main) {
            throw std::runtime_error("no main window appeared; the program said:\n" +
                                     testing_support::ReadBytes(work_ / "program.log"));
        }
        run.startupMs = Millis(main->at - started);
        if (alongside) {
            // The start-up time is already fixed at this point, so waiting for the slower listing
            // does not inflate it. A failed listing is thrown here.
            second.Join();
            program.Stop();
            return run;
        }

        // Let it finish painting and settle before the first click.
        Sleep(500);
        const auto [comboX, comboY] = watch_.OnScreen(main->window, kComboX, kComboY);
        // With no users there is nothing to open, so the loop is skipped and opensMs stays empty.
        for (int i = 0; users > 0 && i < options.opens; ++i) {
            watch_.MovePointer(comboX, comboY);
            Sleep(100);
            // Done after the pointer has come to rest, so that a window mapped by the hovering is
            // not among the events searched for the popup.
            watch_.Drain();
            const auto pressed = Clock::now();
            watch_.Press();
            const auto popup = watch_.WaitForMap(
                [&](WindowId w, bool overrideRedirect) {
                    // Tooltips are override-redirect windows of the same process too, so without
                    // the last test one that appears over the list could be timed as the popup.
                    return overrideRedirect && watch_.Pid(w) == pid && !watch_.IsToolTip(w);
                },
                pressed + kPatience);
            if (!popup) {
                throw std::runtime_error("the user list did not open");
            }
            run.opensMs.push_back(Millis(popup->at - pressed));
            watch_.Release();
            Sleep(200);
            watch_.Escape();
            // There is no Drain after the popup appeared, so an unmap that came early, even before
            // the Escape, is still found. The next opening needs a closed list, or its press would
            // not map a new popup.
            if (!watch_.WaitForUnmap(popup->window, Clock::now() + kPatience)) {
                throw std::runtime_error("the user list did not close");
            }
            // Away from the list, so that its tooltip never opens.
            watch_.MovePointer(kPointerRestX, kPointerRestY);
            Sleep(300);
        }
        // Read while the program is still running, after its last opening, so the mark includes
        // the memory the popups took.
        run.peakKiB = PeakMemoryKiB(program.Pid());
        program.Stop();  // reaped: the next copy finds the single-instance lock free
        return run;
    }

private:
    fs::path work_;
    e2e::XSession& x_;
    XWatch watch_;
    int runs_ = 0;
};

// One entry per timed round for one size. The ratios are formed within a round and summed up
// afterwards, so the printed median is a median of ratios and can differ from the ratio of the
// printed medians.
struct Samples {
    std::vector<double> startupMs, listingMs, baselineMs, startupRatio;
    std::vector<double> firstOpenMs, laterOpenMs, firstOpenRatio, laterOpenRatio;
    std::vector<double> peakMiB, peakRatio;
    double slowestOpenMs = 0;
};

// Takes a copy because it sorts, leaving the caller's vector in round order. {4, 1, 3, 2} gives (2
// + 3) / 2 = 2.5, and {3, 1, 2} gives 2. An empty vector gives 0.
double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// `format` must hold exactly one conversion for a double, as it is repeated three times: "%.1f"
// becomes "%.1f [%.1f, %.1f]", and {3, 1, 2} prints as "2.0 [1.0, 3.0]". A size without values
// prints as "-".
std::string Spread(const std::vector<double>& values, const char* format) {
    if (values.empty()) {
        return "-";
    }
    char text[128];
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    const std::string f = std::string(format) + " [" + format + ", " + format + "]";
    std::snprintf(text, sizeof text, f.c_str(), Median(values), *low, *high);
    return text;
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    CLI::App app("Times the program's start-up and its user list's opening under a private Xvfb.",
                 "startup_bench");
    app.add_option("--rounds", options.rounds, "timed rounds, each size once a round")->capture_default_str();
    app.add_option("--opens", options.opens, "openings of the list in each run")->capture_default_str();
    app.add_option("--warm-ups", options.warmUps, "rounds run first and not counted")->capture_default_str();
    app.add_option("--sizes", options.sizes, "numbers of users")->delimiter(',')->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 throws for --help as well, and exit prints the right text and gives the matching
        // code. std::exit does not unwind local objects, so parsing has to come before Main
        // creates its temporary folder.
        std::exit(app.exit(error));
    }
    // The baselines: start-up with no users, and a list of one user.
    for (const int baseline : {0, 1}) {
        // --sizes 5000 becomes {1, 0, 5000} here and {0, 1, 5000} after the sort. Main relies on
        // both being present: servers[0] serves every baseline run, and runs[1] is the divisor of
        // the ratios.
        if (std::find(options.sizes.begin(), options.sizes.end(), baseline) == options.sizes.end()) {
            options.sizes.insert(options.sizes.begin(), baseline);
        }
    }
    std::sort(options.sizes.begin(), options.sizes.end());
    // The first opening is reported apart from the later ones, so with a single opening the later
    // ones would be an empty set with a median of 0, and their ratio a division by 0.
    if (options.rounds < 1 || options.opens < 2) {
        throw std::runtime_error("at least one round and two openings are needed");
    }
    return options;
}

int Main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    if (e2e::FindOnPath("Xvfb").empty()) {
        std::cerr << "Xvfb is not installed\n";
        return 1;
    }
    // Declared before the X session and the bench, so it is destroyed after them: the folder is
    // still there while they shut down.
    testing_support::TempFolder work;
    std::map<int, fs::path> servers;
    for (const int users : options.sizes) {
        servers[users] = MakeServer(work.path(), users);
    }
    e2e::XSession x(work.path());
    Bench bench(work.path(), x);

    // Each round runs every size once and its baseline once, in an order of
    // its own, so that a slow spell of the machine does not fall on one size
    // or one side only. A size's baseline is the least work that gives the
    // program's window and its list, done as the program does it, at once:
    // the start with no users, and the bare listing of that size's folder on
    // a second thread from the same moment; it takes the longer of the two.
    std::mt19937 shuffle(20261231);
    std::map<int, std::vector<Run>> runs;
    std::map<int, std::vector<Run>> baselines;
    for (int round = 0; round < options.warmUps + options.rounds; ++round) {
        std::vector<std::pair<int, bool>> order;  // size, baseline
        for (const int users : options.sizes) {
            // Each size enters twice, so the default five sizes make 10 runs a round and, with one
            // warm-up and seven timed rounds, 80 runs in all.
            order.emplace_back(users, false);
            order.emplace_back(users, true);
        }
        std::shuffle(order.begin(), order.end(), shuffle);
        for (const auto& [users, baseline] : order) {
            const fs::path folder = servers[users] / "Users";
            const long count = users;
            // The baseline starts the program in the empty server while the listing reads this
            // size's folder, so the two do not share a Users folder unless the size is 0. The
            // lambda's references stay valid because RunOnce joins the thread before it returns.
            Run run = baseline ? bench.RunOnce(servers[0], 0, options, [&] { BareListing(folder, count); })
                               : bench.RunOnce(servers[users], users, options);
            // Warm-up runs are made in full and then dropped. Every size adds one run and one
            // baseline per timed round, so index r means the same round in each vector, which the
            // pairing below relies on.
            if (round >= options.warmUps) {
                (baseline ? baselines : runs)[users].push_back(std::move(run));
            }
        }
        // Progress goes to stderr, so stdout can be redirected and holds just the tables.
        std::cerr << "round " << round + 1 << " of " << options.warmUps + options.rounds << " done\n";
    }

    std::map<int, Samples> samples;
    for (const int users : options.sizes) {
        Samples& s = samples[users];
        for (int r = 0; r < options.rounds; ++r) {
            const Run& run = runs[users][static_cast<std::size_t>(r)];
            const Run& one = runs[1][static_cast<std::size_t>(r)];
            const Run& base = baselines[users][static_cast<std::size_t>(r)];
            // The two go on at once, so the later end counts: a start of 180 ms with a listing
            // done at 40 ms gives 180, and with one done at 250 ms gives 250. A start-up of 198 ms
            // against 180 is then a ratio of 1.1.
            const double baselineMs = std::max(base.startupMs, base.alongsideMs);
            s.startupMs.push_back(run.startupMs);
            s.listingMs.push_back(base.alongsideMs);
            s.baselineMs.push_back(baselineMs);
            s.startupRatio.push_back(run.startupMs / baselineMs);
            s.peakMiB.push_back(static_cast<double>(run.peakKiB) / 1024);
            // Both peaks come from the same round. For the size of 1 user the run is compared with
            // itself, so that row shows exactly 1.
            s.peakRatio.push_back(static_cast<double>(run.peakKiB) / static_cast<double>(one.peakKiB));
            // Runs with 0 users have no openings, and front() on an empty vector is undefined.
            if (users > 0) {
                const double first = run.opensMs.front();
                // Skips the first opening, which may include work done once per run. Two openings
                // at least are guaranteed by ParseOptions, so the range is not empty.
                const double later = Median(std::vector<double>(run.opensMs.begin() + 1, run.opensMs.end()));
                s.firstOpenMs.push_back(first);
                s.laterOpenMs.push_back(later);
                s.firstOpenRatio.push_back(first / one.opensMs.front());
                s.laterOpenRatio.push_back(
                    later / Median(std::vector<double>(one.opensMs.begin() + 1, one.opensMs.end())));
                // The single worst opening over all timed rounds, the first ones included, so that
                // one long stall shows even where the medians hide it.
                s.slowestOpenMs = std::max(s.slowestOpenMs, *std::max_element(run.opensMs.begin(), run.opensMs.end()));
            }
        }
    }

    std::printf("%d rounds (after %d warm-up), %d openings a run; median [min, max] over the rounds\n\n",
                options.rounds, options.warmUps, options.opens);
    std::printf("(a) exec to the main window's MapNotify; baseline: the start with 0 users, the bare listing on a\n"
                "    second thread from the same moment, the longer of the two\n");
    std::printf("%8s  %-26s %-26s %-26s %-22s\n", "users", "start-up ms", "bare listing done ms", "baseline ms",
                "start-up / baseline");
    for (const int users : options.sizes) {
        const Samples& s = samples[users];
        std::printf("%8d  %-26s %-26s %-26s %-22s\n", users, Spread(s.startupMs, "%.1f").c_str(),
                    Spread(s.listingMs, "%.2f").c_str(), Spread(s.baselineMs, "%.1f").c_str(),
                    Spread(s.startupRatio, "%.3f").c_str());
    }
    std::printf("\n(b) press on the list to its popup's MapNotify; baseline: the list of 1 user\n");
    std::printf("%8s  %-24s %-24s %-20s %-20s %s\n", "users", "first opening ms", "later openings ms", "first / baseline",
                "later / baseline", "slowest ms");
    for (const int users : options.sizes) {
        const Samples& s = samples[users];
        // This size collected no openings, so its row would be dashes and a meaningless 0 for the
        // slowest.
        if (users == 0) {
            continue;
        }
        std::printf("%8d  %-24s %-24s %-20s %-20s %.1f\n", users, Spread(s.firstOpenMs, "%.1f").c_str(),
                    Spread(s.laterOpenMs, "%.1f").c_str(), Spread(s.firstOpenRatio, "%.2f").c_str(),
                    Spread(s.laterOpenRatio, "%.2f").c_str(), s.slowestOpenMs);
    }
    std::printf("\n(c) peak memory (VmHWM) after the openings; baseline: the list of 1 user\n");
    std::printf("%8s  %-26s %-22s\n", "users", "VmHWM MiB", "VmHWM / baseline");
    for (const int users : options.sizes) {
        const Samples& s = samples[users];
        std::printf("%8d  %-26s %-22s\n", users, Spread(s.peakMiB, "%.1f").c_str(),
                    Spread(s.peakRatio, "%.3f").c_str());
    }
    return 0;
}

}  // namespace

// Turns any failure thrown below into one line on stderr and exit code 1. Catching it here also
// makes sure the stack unwinds, so the destructors of the X session and the temporary folder run.
int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "startup_bench: " << error.what() << "\n";
        return 1;
    }
}
