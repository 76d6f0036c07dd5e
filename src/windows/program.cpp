#include "program.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include "about_window.h"
#include "account_window.h"
#include "character_window.h"
#include "main_window.h"
#include "messages.h"

namespace windows {
namespace {

// Tells the administrator how a read of `entry` went; true when its window
// may open (a read with a warning opens it too).
bool ShowRead(QWidget* over, const QString& entry, const users::Status& read) {
    if (!read) {
        ShowMessage(over, ReadFailedMessage(entry, QString::fromStdString(read.reason)));
        return false;
    }
    if (!read.warning.empty()) {
        ShowMessage(over, ReadWithWarningMessage(entry, QString::fromStdString(read.warning)));
    }
    return true;
}

}  // namespace

Program::Program(std::unique_ptr<users::InstanceLock> lock, std::filesystem::path usersFolder,
                 std::vector<users::UserEntry> users)
    : lock_(std::move(lock)), usersFolder_(std::move(usersFolder)), users_(std::move(users)) {
    main_ = std::make_unique<MainWindow>(*this, users_);
    InUse().Follow(main_.get());
}

// The windows go with it, and none may ask anything any more.
Program::~Program() { ending_ = true; }

AccountWindow* Program::accountWindow() const { return account_.IfOpen(); }
CharacterWindow* Program::characterWindow() const { return character_.IfOpen(); }
AboutWindow* Program::aboutWindow() const { return about_.IfOpen(); }

void Program::Show() { main_->ShowFirstTime(); }

void Program::LoadUser(std::optional<std::size_t> chosen) {
    if (Busy()) {
        return;  // it would replace the windows whose save runs
    }
    if (!chosen || *chosen >= users_.size()) {
        ShowMessage(main_.get(), SelectUserMessage());
        return;
    }
    AccountWindow* open = account_.IfOpen();
    if (open != nullptr && open->Binding().index == *chosen) {
        BringToFront(open);
        return;
    }
    const std::size_t index = *chosen;
    SettleEdits(true, [this, index] { LoadChosen(index); });
}

void Program::LoadChosen(std::size_t chosen) {
    const users::UserEntry& entry = users_[chosen];
    auto document = std::make_shared<users::UserDocument>(users::UserFile(usersFolder_, entry), entry.name);
    if (!ShowRead(main_.get(), QString::fromStdString(entry.name), document->LoadAccount())) {
        return;
    }
    if (AccountWindow* open = account_.IfOpen()) {
        // Another user now: the open windows must not write into that file.
        CloseCharacter();
        open->CloseAsked();
    }
    account_.Make(*this, UserBinding{std::move(document), QString::fromStdString(entry.name), chosen}).Open();
}

void Program::ShowAbout() {
    AboutWindow* about = about_.IfOpen();
    BringToFront(about != nullptr ? about : &about_.Make(*this));
}

void Program::OpenCharacter(QWidget* asker, const UserBinding& user, users::CharacterSlot slot,
                            const QString& caption) {
    if (Busy()) {
        return;  // the document is the worker's until its job ends
    }
    // The account window asks; it outlives what follows, or nothing follows.
    SettleEdits(false, [this, asker = QPointer<QWidget>(asker), user, slot, caption] {
        if (asker != nullptr) {
            OpenSlot(asker, user, slot, caption);
        }
    });
}

void Program::OpenSlot(QWidget* asker, const UserBinding& user, users::CharacterSlot slot, const QString& caption) {
    if (!ShowRead(asker, user.entry, user.document->LoadSlot(slot))) {
        return;
    }
    CharacterWindow* character = character_.IfOpen();
    (character != nullptr ? *character : character_.Make(*this)).OpenCharacterWindow(user, caption);
}

void Program::CloseCharacter() {
    if (CharacterWindow* character = character_.IfOpen()) {
        character->CloseAsked();
    }
}

bool Program::HasUnsavedEdits(bool withAccount) const {
    const CharacterWindow* character = character_.IfOpen();
    const AccountWindow* account = withAccount ? account_.IfOpen() : nullptr;
    return (character != nullptr && character->HasUnsavedEdits()) ||
           (account != nullptr && account->HasUnsavedEdits());
}

template <typename Window>
void Program::SettleWindow(Window* window, const QString& what, std::function<void()> then) {
    if (window == nullptr || !window->HasUnsavedEdits()) {
        then();
        return;
    }
    switch (ShowMessage(window, UnsavedEditsQuestion(what, window->Binding().entry))) {
        case QMessageBox::Save:
            window->Save([then = std::move(then)](bool saved) {
                if (saved) {
                    then();
                }
            });
            return;
        case QMessageBox::Discard:
            then();
            return;
        default:
            return;
    }
}

void Program::SettleEdits(bool withAccount, std::function<void()> then) {
    auto account = [this, withAccount, then = std::move(then)] {
        AccountWindow* window = withAccount ? account_.IfOpen() : nullptr;
        SettleWindow(window, QStringLiteral("the account"), then);
    };
    CharacterWindow* character = character_.IfOpen();
    SettleWindow(character,
                 character != nullptr ? QStringLiteral("the character ") + character->Shown() : QString(),
                 std::move(account));
}

void Program::AskToExit(QWidget* asker) {
    if (ShowMessage(asker, ExitQuestion()) == QMessageBox::Yes) {
        SettleEdits(true, [this] { EndAtOnce(); });
    }
}

void Program::EndAtOnce() {
    ending_ = true;
    for (QWidget* window : {static_cast<QWidget*>(account_.Held()), static_cast<QWidget*>(character_.Held()),
                            static_cast<QWidget*>(about_.Held()), static_cast<QWidget*>(main_.get())}) {
        if (window != nullptr) {
            window->hide();
        }
    }
    QCoreApplication::exit(0);
}

void Program::WindowClosed(const QWidget* window) {
    account_.Closed(window);
    character_.Closed(window);
    about_.Closed(window);
    if (!ending_) {
        InUse().GiveBackFrom(window);
    }
}

void Program::PauseInput(bool paused) {
    if (paused) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        for (QWidget* window : {static_cast<QWidget*>(main_.get()), static_cast<QWidget*>(account_.Held()),
                                static_cast<QWidget*>(character_.Held())}) {
            if (window != nullptr) {
                paused_.push_back({window, window->focusWidget()});
                window->setEnabled(false);
            }
        }
        return;
    }
    QApplication::restoreOverrideCursor();
    if (ending_) {
        return;  // the windows are going
    }
    for (const PausedWindow& paused : std::exchange(paused_, {})) {
        if (paused.window != nullptr) {
            paused.window->setEnabled(true);
            if (paused.focus != nullptr) {
                paused.focus->setFocus(Qt::OtherFocusReason);
            }
        }
    }
}

EarlyUserList::EarlyUserList(const std::filesystem::path& programFolder)
    // The folder is held before anything in it is read.
    : held_(programFolder.empty() ? users::HeldUsersFolder{users::UsersFolderRefusal::Missing, nullptr}
                                  : users::HoldUsersFolder(users::UsersFolder(programFolder))),
      users_(std::async(std::launch::async, [programFolder, listed = held_.refusal == users::UsersFolderRefusal::None] {
          // A folder that could not be told, or is refused, has nothing to list.
          return listed ? users::ListUsers(programFolder) : std::vector<users::UserEntry>();
      })) {}

std::vector<users::UserEntry> EarlyUserList::Take() { return users_.get(); }

std::unique_ptr<Program> StartProgram(const std::filesystem::path& programFolder,
                                      const std::optional<std::filesystem::path>& lockFolder, EarlyUserList* early) {
    users::UserLister listUsers;
    std::optional<users::HeldUsersFolder> held;
    if (early != nullptr) {
        listUsers = [early] { return early->Take(); };
        held = early->TakeFolder();
    }
    users::StartUpResult start = users::StartUp(programFolder, lockFolder, listUsers, std::move(held));
    switch (start.refusal) {
        case users::StartUpRefusal::AnotherCopy:
            ShowMessage(nullptr, AnotherCopyMessage());
            return nullptr;
        case users::StartUpRefusal::NoInstanceLock:
            ShowMessage(nullptr, NoInstanceLockMessage(QString::fromStdString(start.reason)));
            return nullptr;
        case users::StartUpRefusal::NoUsersFolder:
            ShowMessage(nullptr, NoUsersFolderMessage());
            return nullptr;
        case users::StartUpRefusal::UnsafeUsersFolder:
            ShowMessage(nullptr, UnsafeUsersFolderMessage(start.folderRefusal == users::UsersFolderRefusal::Link,
                                                          QString::fromStdU16String(users::UsersFolder(programFolder).parent_path().u16string())));
            return nullptr;
        case users::StartUpRefusal::None:
            break;
    }
    return std::make_unique<Program>(std::move(start.lock), std::move(start.usersFolder), std::move(start.users));
}

void BringToFront(QWidget* window) {
    InUse().Follow(window);
    InUse().Use(window);
    window->show();
    window->raise();
    window->activateWindow();
}

void WindowsInUse::Follow(QWidget* window) { window->installEventFilter(this); }

void WindowsInUse::Use(QWidget* window) {
    std::erase_if(order_, [window](const QPointer<QWidget>& w) { return w == nullptr || w == window; });
    order_.emplace_back(window);
}

QWidget* WindowsInUse::Latest(const QWidget* except) const {
    for (auto w = order_.rbegin(); w != order_.rend(); ++w) {
        if (*w != nullptr && *w != except && (*w)->isVisible()) {
            return w->data();
        }
    }
    return nullptr;
}

void WindowsInUse::GiveBackFrom(const QWidget* closing) {
    const QWidget* active = QApplication::activeWindow();
    if (active != nullptr && active != closing) {
        return;  // closed from another window, which keeps the keyboard
    }
    if (QApplication::activeModalWidget() != nullptr) {
        return;  // a question holds the keyboard, and gives it back when it goes
    }
    // Before the window goes: once it is hidden, the system has handed its
    // keyboard on already, at a moment a later request may not undo.
    if (QWidget* previous = Latest(closing)) {
        GiveKeyboardTo(previous);
    }
}

bool WindowsInUse::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::WindowActivate && watched->isWidgetType()) {
        Use(static_cast<QWidget*>(watched));
    }
    return QObject::eventFilter(watched, event);
}

WindowsInUse& InUse() {
    static WindowsInUse record;
    return record;
}

void GiveKeyboardTo(QWidget* window) {
    window->activateWindow();
    if (QWidget* focus = window->focusWidget()) {
        focus->setFocus(Qt::ActiveWindowFocusReason);
    }
}

}  // namespace windows
