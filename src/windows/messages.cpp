#include "messages.h"

#include "program_texts.h"

namespace windows {
namespace {

Answerer& CurrentAnswerer() {
    static Answerer answerer;
    return answerer;
}

const QString kAttention = QStringLiteral("Attention !");

Message Refusal(const QString& title, const QString& text) { return {title, text, QMessageBox::Critical}; }

QString Text(const std::string& utf8) { return QString::fromStdString(utf8); }

// One try with the conflicts accepted so far, and what follows it.
void SaveAskingAgain(BackgroundWork& work, QWidget* over, const QString& entry, SaveTry save,
                     std::vector<users::Conflict> accepted, std::function<void(bool saved)> done) {
    std::function<users::SaveOutcome()> job = [save, accepted] { return save(accepted); };
    work.Run<users::SaveOutcome>(
        over, std::move(job),
        [&work, over, entry, save, accepted = std::move(accepted), done = std::move(done)](
            users::SaveOutcome outcome) mutable {
            if (!outcome.status) {
                ShowMessage(over, SaveFailedMessage(entry, QString::fromStdString(outcome.status.reason)));
                done(false);
                return;
            }
            if (outcome.conflicts.empty()) {
                if (!outcome.status.warning.empty()) {
                    ShowMessage(over, SavedWithWarningMessage(entry, QString::fromStdString(outcome.status.warning)));
                }
                done(true);
                return;
            }
            if (ShowMessage(over, ConflictQuestion(outcome.conflicts)) != QMessageBox::Yes) {
                done(false);
                return;
            }
            accepted.insert(accepted.end(), outcome.conflicts.begin(), outcome.conflicts.end());
            SaveAskingAgain(work, over, entry, std::move(save), std::move(accepted), std::move(done));
        });
}

}  // namespace

QMessageBox::StandardButton ShowMessage(QWidget* over, const Message& message) {
    if (CurrentAnswerer()) {
        return CurrentAnswerer()(message, over);
    }
    QMessageBox box(message.icon, message.title, message.text, message.buttons, over);
    // Modal to the whole program, not only to the window that asks: while a
    // question is open no other window may close or change what it is about.
    box.setWindowModality(Qt::ApplicationModal);
    box.setTextFormat(Qt::PlainText);
    if (message.defaultButton != QMessageBox::NoButton) {
        box.setDefaultButton(message.defaultButton);
    }
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void SetAnswerer(Answerer answerer) { CurrentAnswerer() = std::move(answerer); }

Message AnotherCopyMessage() { return Refusal(QStringLiteral("Alert. !"), QStringLiteral("The programme already this Open...")); }

Message NoUsersFolderMessage() { return Refusal(kAttention, Text(std::string(texts::kNoUsersFolder))); }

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
    return {QStringLiteral("Success !"), Text(texts::Deleted(slotCaption.toStdString())), QMessageBox::Information};
}

Message DeleteFailedMessage(const QString& slotCaption, const QString& reason) {
    return Refusal(kAttention, Text(texts::DeleteFailed(slotCaption.toStdString(), reason.toStdString())));
}

Message SaveFailedMessage(const QString& entry, const QString& reason) {
    return Refusal(kAttention, Text(texts::SaveFailed(entry.toStdString(), reason.toStdString())));
}

Message SavedWithWarningMessage(const QString& entry, const QString& warning) {
    return {kAttention, Text(texts::SavedWithWarning(entry.toStdString(), warning.toStdString())), QMessageBox::Warning};
}

Message ReadFailedMessage(const QString& entry, const QString& reason) {
    return Refusal(kAttention, Text(texts::ReadFailed(entry.toStdString(), reason.toStdString())));
}

Message ReadWithWarningMessage(const QString& entry, const QString& warning) {
    return {kAttention, Text(texts::ReadWithWarning(entry.toStdString(), warning.toStdString())), QMessageBox::Warning};
}

Message SlotChangedMessage(const QString& slotCaption, const QString& nowName) {
    return Refusal(kAttention, Text(texts::SlotChanged(slotCaption.toStdString(), nowName.toStdString())));
}

Message ConflictQuestion(const std::vector<users::Conflict>& conflicts) {
    QString text = QStringLiteral("These values were also changed in the user file since they were loaded:\n");
    for (const users::Conflict& c : conflicts) {
        const QString key = QString::fromStdString(c.key);
        if (c.secret) {
            text += QStringLiteral("\n") + key + QStringLiteral(": changed both in the file and here");
        } else {
            text += QStringLiteral("\n") + key + QStringLiteral(": \"") + QString::fromStdString(c.inFile) +
                    QStringLiteral("\" in the file, \"") + QString::fromStdString(c.inBox) + QStringLiteral("\" here");
        }
    }
    text += QStringLiteral("\n\nSave the values shown here over them?");
    return {kAttention, text, QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No, QMessageBox::No};
}

Message NoInstanceLockMessage(const QString& reason) {
    return Refusal(QStringLiteral("Alert. !"),
                   QStringLiteral("The programme cannot tell whether another copy is open: ") + reason);
}

void SaveAsking(BackgroundWork& work, QWidget* over, const QString& entry, SaveTry save,
                std::function<void(bool saved)> done) {
    SaveAskingAgain(work, over, entry, std::move(save), {}, std::move(done));
}

}  // namespace windows
