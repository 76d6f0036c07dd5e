// Every message box of the program passes through ShowMessage, so that tests
// can answer them instead of a person.
#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "background_work.h"
#include "user_document.h"

namespace windows {

struct Message {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;

    friend bool operator==(const Message&, const Message&) = default;
};

// Shows the message over the window that asks (null before any window is
// open) and gives the button pressed. Nothing else in the program can be
// used until it is answered.
QMessageBox::StandardButton ShowMessage(QWidget* over, const Message& message);

using Answerer = std::function<QMessageBox::StandardButton(const Message&, QWidget* over)>;

// Replaces the real message boxes (for tests); an empty answerer restores them.
void SetAnswerer(Answerer answerer);

// The program's messages.
[[nodiscard]] Message AnotherCopyMessage();
[[nodiscard]] Message NoUsersFolderMessage();
// The users folder refused where it is: a link, or (run as root) open to every account.
[[nodiscard]] Message UnsafeUsersFolderMessage(bool link, const QString& folder);
[[nodiscard]] Message SelectUserMessage();
[[nodiscard]] Message ExitQuestion();
[[nodiscard]] Message DeleteQuestion(const QString& slotCaption);
[[nodiscard]] Message DeletedMessage(const QString& slotCaption);
[[nodiscard]] Message DeleteFailedMessage(const QString& slotCaption, const QString& reason);
[[nodiscard]] Message SaveFailedMessage(const QString& entry, const QString& reason);
[[nodiscard]] Message SavedWithWarningMessage(const QString& entry, const QString& warning);
[[nodiscard]] Message ReadFailedMessage(const QString& entry, const QString& reason);
[[nodiscard]] Message ReadWithWarningMessage(const QString& entry, const QString& warning);
[[nodiscard]] Message SlotChangedMessage(const QString& slotCaption, const QString& nowName);
[[nodiscard]] Message ConflictQuestion(const std::vector<users::Conflict>& conflicts);
// `what` names the window's content: "the account" or "the character Hero".
[[nodiscard]] Message UnsavedEditsQuestion(const QString& what, const QString& entry);
// The slot of `entry` no longer holds the character a window shows. `slot`
// is its section; `nowName` what it holds now, empty for none (the name shown
// when a character of that name was put there since); `gone` when the user
// file itself no longer exists.
[[nodiscard]] Message CharacterLostMessage(const QString& character, const QString& slot, const QString& entry,
                                           const QString& nowName, bool gone);
// The same in a few words, for the window's title, and its notice line.
[[nodiscard]] QString CharacterLostState(const QString& character, const QString& slot, const QString& nowName,
                                         bool gone);
[[nodiscard]] QString CharacterLostLine(const QString& state);
[[nodiscard]] Message NoInstanceLockMessage(const QString& reason);
// Run as root from a place another account can change: `changeable` names it.
[[nodiscard]] Message ChangeableProgramMessage(const std::string& changeable);
// The command line holds what the program does not take: `why` says what.
[[nodiscard]] Message ArgumentsMessage(const std::string& why);

// One try of a save; it runs on the worker thread, so it must own what it uses.
using SaveTry = std::function<users::SaveOutcome(const users::Answers& answers)>;

// How a save ended.
struct SaveEnd {
    bool saved = false;
    // The character's slot holds another one now (its name, empty for none):
    // nothing was written, and nothing has been shown yet.
    std::optional<std::string> slotNow;
};

// Runs a save off the GUI thread, asking (on the GUI thread, between tries)
// about values changed on both sides until it is done or the administrator
// cancels; shows a failure, or a warning of a save that is made. Then `done`
// learns how it ended; nothing happens once `over` is gone.
void SaveAsking(BackgroundWork& work, QWidget* over, const QString& entry, SaveTry save,
                std::function<void(const SaveEnd& end)> done);

}  // namespace windows
