// Every message box of the program passes through ShowMessage, so that tests
// can answer them instead of a person.
#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>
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
[[nodiscard]] Message NoInstanceLockMessage(const QString& reason);

// One try of a save; it runs on the worker thread, so it must own what it uses.
using SaveTry = std::function<users::SaveOutcome(const std::vector<users::Conflict>& accepted)>;

// Runs a save off the GUI thread, asking (on the GUI thread, between tries)
// about values changed on both sides until it is done or the administrator
// says No; shows a failure, or a warning of a save that is made. Then `done` learns whether the save was made;
// nothing happens once `over` is gone.
void SaveAsking(BackgroundWork& work, QWidget* over, const QString& entry, SaveTry save,
                std::function<void(bool saved)> done);

}  // namespace windows
