#include "messages.h"

namespace windows {
namespace {

Answerer& CurrentAnswerer() {
    static Answerer answerer;
    return answerer;
}

const QString kAttention = QStringLiteral("Attention !");

Message Refusal(const QString& title, const QString& text) { return {title, text, QMessageBox::Critical}; }

}  // namespace

QMessageBox::StandardButton ShowMessage(const Message& message) {
    if (CurrentAnswerer()) {
        return CurrentAnswerer()(message);
    }
    QMessageBox box(message.icon, message.title, message.text, message.buttons);
    box.setTextFormat(Qt::PlainText);
    if (message.defaultButton != QMessageBox::NoButton) {
        box.setDefaultButton(message.defaultButton);
    }
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void SetAnswerer(Answerer answerer) { CurrentAnswerer() = std::move(answerer); }

Message AnotherCopyMessage() { return Refusal(QStringLiteral("Alert. !"), QStringLiteral("The programme already this Open...")); }

Message NoUsersFolderMessage() {
    return Refusal(kAttention,
                   QStringLiteral("The folder of Users Not Found please place the programme in the folder your Server"));
}

Message SelectUserMessage() { return Refusal(kAttention, QStringLiteral("Please select a user")); }

Message ExitQuestion() {
    return {kAttention, QStringLiteral("You have certainty that want Exit ?"), QMessageBox::NoIcon,
            QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes};
}

Message DeleteQuestion(const QString& slotCaption) {
    return {kAttention, QStringLiteral("It Certainty that the Delete Want Character ") + slotCaption + QStringLiteral(" ?!"),
            QMessageBox::NoIcon, QMessageBox::Yes | QMessageBox::No};
}

Message DeletedMessage(const QString& slotCaption) {
    return {QStringLiteral("Success !"),
            QStringLiteral("The Character ") + slotCaption + QStringLiteral(" It was Deleted With Success"),
            QMessageBox::Information};
}

Message DeleteFailedMessage(const QString& slotCaption, const QString& reason) {
    return Refusal(kAttention, QStringLiteral("The Character ") + slotCaption + QStringLiteral(" could not be Deleted: ") + reason);
}

Message SaveFailedMessage(const QString& entry, const QString& reason) {
    return Refusal(kAttention, QStringLiteral("The changes could not be saved in ") + entry + QStringLiteral(": ") + reason);
}

}  // namespace windows
