// The program's windows and how they open, close and end together.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "background_work.h"
#include "startup.h"
#include "user_document.h"

namespace windows {

class MainWindow;
class AccountWindow;
class CharacterWindow;
class AboutWindow;

// The user an account window was opened for, and what its windows loaded.
struct UserBinding {
    std::shared_ptr<users::UserDocument> document;
    QString entry;      // as shown in the user list
    std::size_t index;  // position in the user list
};

// One kind of tool window, owned here from its opening until the next
// opening of its kind replaces it, or the program ends. Closing only hides
// it: a window is never destroyed while one of its own events still runs
// (its "Exit" button's click, its close), and nothing else owns it.
template <typename Window>
class ToolWindow {
public:
    // Null while the window is closed.
    [[nodiscard]] Window* IfOpen() const { return open_ ? window_.get() : nullptr; }
    // Also a closed one, which stays hidden.
    [[nodiscard]] Window* Held() const { return window_.get(); }

    // Replaces a closed window, or none, by a new one.
    template <typename... Args>
    Window& Make(Args&&... args) {
        window_ = std::make_unique<Window>(std::forward<Args>(args)...);
        open_ = true;
        return *window_;
    }

    // Called for every window whose close went through.
    void Closed(const QWidget* window) {
        if (window == window_.get()) {
            open_ = false;
        }
    }

private:
    std::unique_ptr<Window> window_;
    bool open_ = false;
};

// Owns the four windows: the main window for the program's life, the three
// tool windows as ToolWindow says. Qt parents are not used for it, since a
// parent would make a window an owned, transient one of another.
class Program {
public:
    Program(std::unique_ptr<users::InstanceLock> lock, std::filesystem::path usersFolder,
            std::vector<users::UserEntry> users);
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program();

    void Show();

    [[nodiscard]] MainWindow* mainWindow() const { return main_.get(); }
    [[nodiscard]] const std::filesystem::path& UsersFolder() const { return usersFolder_; }
    [[nodiscard]] std::size_t UserCount() const { return users_.size(); }
    // Null while the window is closed.
    [[nodiscard]] AccountWindow* accountWindow() const;
    [[nodiscard]] CharacterWindow* characterWindow() const;
    [[nodiscard]] AboutWindow* aboutWindow() const;

    // "Load" for the user at `chosen` in the list, or with none chosen.
    void LoadUser(std::optional<std::size_t> chosen);
    void ShowAbout();
    // Loads the slot and shows it in the character window; a slot that
    // cannot be read is a message over `asker`, and the windows stay as they were.
    void OpenCharacter(QWidget* asker, const UserBinding& user, users::CharacterSlot slot, const QString& caption);
    // Closes the character window without asking: its edits were dealt with.
    void CloseCharacter();

    // The character window, and with `withAccount` the account window, hold
    // edits not yet saved.
    [[nodiscard]] bool HasUnsavedEdits(bool withAccount) const;
    // Asks about the edits not yet saved in the character window, then with
    // `withAccount` in the account window: each is saved or dropped as the
    // administrator says. `then` runs once every one is dealt with, never
    // after a Cancel or a save that was not made.
    void SettleEdits(bool withAccount, std::function<void()> then);
    // For a close of `window` (the character window, or with `withAccount`
    // the account window and its character window) that would drop edits
    // not yet saved: asks about them, and closes it again once they are
    // dealt with. True when this close must not go on.
    template <typename Window>
    [[nodiscard]] bool CloseWaitsForEdits(Window* window, bool withAccount) {
        if (ending_ || !HasUnsavedEdits(withAccount)) {
            return false;
        }
        SettleEdits(withAccount, [window = QPointer<Window>(window)] {
            if (window != nullptr) {
                // Not from within the close that asked: a close cannot start inside another.
                QMetaObject::invokeMethod(
                    window.data(),
                    [window] {
                        if (window != nullptr) {
                            window->CloseAsked();
                        }
                    },
                    Qt::QueuedConnection);
            }
        });
        return true;
    }
    // The exit question, then the unsaved edits; ends the program on Yes.
    void AskToExit(QWidget* asker);

    // Every window closes at once, nothing more is asked or saved.
    void EndAtOnce();
    [[nodiscard]] bool Ending() const { return ending_; }

    // Called by a tool window whose close goes through, before it is hidden.
    void WindowClosed(const QWidget* window);

    // Where saves and clears run, off the GUI thread.
    [[nodiscard]] BackgroundWork& Background() { return background_; }
    // A save or clear runs: the windows that reach its document, or could
    // replace the windows that do, take no input.
    [[nodiscard]] bool Busy() const { return background_.Running(); }

private:
    // While a job runs: the main, account and character windows are
    // disabled and the cursor shows that the program is busy; afterwards
    // each window gets its input and its focus back.
    void PauseInput(bool paused);
    // Asks about one window's edits, as SettleEdits does.
    template <typename Window>
    void SettleWindow(Window* window, const QString& what, std::function<void()> then);
    void LoadChosen(std::size_t chosen);
    void OpenSlot(QWidget* asker, const UserBinding& user, users::CharacterSlot slot, const QString& caption);

    struct PausedWindow {
        QPointer<QWidget> window;
        QPointer<QWidget> focus;
    };

    std::unique_ptr<users::InstanceLock> lock_;
    std::filesystem::path usersFolder_;
    std::vector<users::UserEntry> users_;
    // Destroyed after the windows, before the lock: waits there for a job
    // under way, whose results then go nowhere.
    BackgroundWork background_{[this](bool paused) { PauseInput(paused); }};
    std::vector<PausedWindow> paused_;
    // Destroyed in the reverse order: the tool windows first, then the main
    // window, whose list shows users_.
    std::unique_ptr<MainWindow> main_;
    ToolWindow<AccountWindow> account_;
    ToolWindow<CharacterWindow> character_;
    ToolWindow<AboutWindow> about_;
    bool ending_ = false;
};

// The user list, read on a thread of its own from the moment it is made, so
// that a large users folder is read while the windowing system starts.
class EarlyUserList {
public:
    explicit EarlyUserList(const std::filesystem::path& programFolder);
    // Waits for the list; once only.
    [[nodiscard]] std::vector<users::UserEntry> Take();
    // The users folder as it was held before the list was begun; once only.
    [[nodiscard]] users::HeldUsersFolder TakeFolder() { return std::move(held_); }

private:
    users::HeldUsersFolder held_;
    std::future<std::vector<users::UserEntry>> users_;
};

// Runs the start-up checks; shows the refusal and gives null when the
// program must end. `lockFolder` stands in for the lock's place in tests;
// the list comes from `early` when given.
[[nodiscard]] std::unique_ptr<Program> StartProgram(
    const std::filesystem::path& programFolder,
    const std::optional<std::filesystem::path>& lockFolder = std::nullopt, EarlyUserList* early = nullptr);

// Shows a window that may already be open and puts it in front.
void BringToFront(QWidget* window);

// The order in which the program's windows were last in use. When one of
// them closes, the window manager (or, with none, the X server) hands the
// keyboard to a window of its own choosing, often the main window: the
// program gives it back to the window used before, at the box that had it.
class WindowsInUse : public QObject {
public:
    // Follows the activations of `window` from now on.
    void Follow(QWidget* window);
    // `window` is the one in use from now.
    void Use(QWidget* window);
    // The window shown that was in use most lately, other than `except`.
    [[nodiscard]] QWidget* Latest(const QWidget* except = nullptr) const;
    // The keyboard goes to the window that was in use before `closing`,
    // whose close goes through.
    void GiveBackFrom(const QWidget* closing);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::vector<QPointer<QWidget>> order_;  // the latest last
};

// The program's one record of it.
[[nodiscard]] WindowsInUse& InUse();

// Makes `window` the active window, with the keyboard at its box that had it last.
void GiveKeyboardTo(QWidget* window);

}  // namespace windows
