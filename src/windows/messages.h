// Every message box of the program passes through ShowMessage, so that tests
// can answer them instead of a person.
#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

namespace windows {

struct Message {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;

    friend bool operator==(const Message&, const Message&) = default;
};

// Shows the message modally and gives the button pressed.
QMessageBox::StandardButton ShowMessage(const Message& message);

using Answerer = std::function<QMessageBox::StandardButton(const Message&)>;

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

}  // namespace windows
