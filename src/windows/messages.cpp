#include "messages.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPointer>

#include "program_texts.h"
#include "reasons.h"

namespace windows {
namespace {

Answerer& CurrentAnswerer() {
    static Answerer answerer;
    return answerer;
}

const QString kAttention = QStringLiteral("Attention !");
// The title of the refusals to start.
const QString kAlert = QStringLiteral("Alert. !");

// The texts given to a box's buttons that would have no access key.
const std::vector<std::pair<QMessageBox::StandardButton, QString>>& AccessKeyTexts() {
    // Qt gives Yes and No theirs; these would have none.
    static const std::vector<std::pair<QMessageBox::StandardButton, QString>> texts = {
        {QMessageBox::Save, QStringLiteral("&Save")},
        {QMessageBox::Discard, QStringLiteral("&Discard")},
        {QMessageBox::Cancel, QStringLiteral("&Cancel")},
    };
    return texts;
}

Message Refusal(const QString& title, const QString& text) { return {title, text, QMessageBox::Critical}; }

QString Text(const std::string& utf8) { return QString::fromStdString(utf8); }

// One try with the answers given so far, and what follows it.
void SaveAskingAgain(BackgroundWork& work, QWidget* over, const QString& entry, SaveTry save,
                     users::Answers answers, std::function<void(const SaveEnd&)> done) {
    std::function<users::SaveOutcome()> job = [save, answers] { return save(answers); };
    work.Run<users::SaveOutcome>(
        over, std::move(job),
        [&work, over, entry, save, answers = std::move(answers), done = std::move(done)](
            users::SaveOutcome outcome) mutable {
            if (!outcome.status) {
                ShowMessage(over, SaveFailedMessage(entry, QString::fromStdString(outcome.status.reason)));
                done({});
                return;
            }
            if (outcome.slotNow) {
                done({false, std::move(outcome.slotNow)});
                return;
            }
            if (outcome.conflicts.empty()) {
                if (const std::string warning = users::SaveWarning(outcome.status); !warning.empty()) {
                    ShowMessage(over, SavedWithWarningMessage(entry, QString::fromStdString(warning)));
                }
                done({true, {}});
                return;
            }
            std::vector<users::Conflict>* answered = nullptr;
            switch (ShowMessage(over, ConflictQuestion(outcome.conflicts))) {
                case QMessageBox::Yes: answered = &answers.overwrite; break;
                case QMessageBox::No: answered = &answers.keep; break;
                default: done({}); return;
            }
            answered->insert(answered->end(), outcome.conflicts.begin(), outcome.conflicts.end());
            SaveAskingAgain(work, over, entry, std::move(save), std::move(answers), std::move(done));
        });
}

}  // namespace

QMessageBox::StandardButton ShowMessage(QWidget* over, const Message& message) {
    if (CurrentAnswerer()) {
        return CurrentAnswerer()(message, over);
    }
    // A window manager may hand the focus to another window once the box
    // goes (tool windows are often passed over): it goes back to the window
    // in use before the box, which need not be the one that asks.
    QWidget* const active = QApplication::activeWindow();
    const QPointer<QWidget> inUse = active != nullptr ? active : over != nullptr ? over->window() : nullptr;
    const QPointer<QWidget> focus = QApplication::focusWidget();
    QMessageBox box(message.icon, message.title, message.text, message.buttons, over);
    // Modal to the whole program, not only to the window that asks: while a
    // question is open no other window may close or change what it is about.
    box.setWindowModality(Qt::ApplicationModal);
    box.setTextFormat(Qt::PlainText);
    if (message.defaultButton != QMessageBox::NoButton) {
        box.setDefaultButton(message.defaultButton);
    }
    for (const auto& [button, text] : AccessKeyTexts()) {
        if (QAbstractButton* shown = box.button(button)) {
            shown->setText(text);
        }
    }
    const auto answer = static_cast<QMessageBox::StandardButton>(box.exec());
    if (inUse != nullptr && inUse->isVisible()) {
        inUse->activateWindow();
        if (focus != nullptr && focus->window() == inUse) {
            focus->setFocus(Qt::ActiveWindowFocusReason);
        }
    }
    return answer;
}

void SetAnswerer(Answerer answerer) { CurrentAnswerer() = std::move(answerer); }

Message AnotherCopyMessage() { return Refusal(kAlert, QStringLiteral("The programme already this Open...")); }

Message NoUsersFolderMessage() { return Refusal(kAttention, Text(std::string(texts::kNoUsersFolder))); }

Message UnsafeUsersFolderMessage(bool link, const QString& folder) {
    return Refusal(kAttention, Text(std::string(link ? texts::kUsersFolderLink : texts::kUsersFolderOpenToAll)) + folder);
}

Message SelectUserMessage() { return Refusal(kAttention, QStringLiteral("Please select a user")); }

Message ExitQuestion() {
    return {kAttention, QStringLiteral("You have certainty that want Exit ?"), QMessageBox::NoIcon,
            QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes};
}

Message DeleteQuestion(const QString& slotCaption) {
    return {kAttention, QStringLiteral("It Certainty that the Delete Want Character ") + slotCaption + QStringLiteral(" ?!"),
            QMessageBox::NoIcon, QMessageBox::Yes | QMessageBox::No, QMessageBox::No};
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
        text += QStringLiteral("\n") + QString::fromStdString(c.key) + QStringLiteral(": ");
        if (c.secret && !c.removed) {
            text += QStringLiteral("changed both in the file and here");
            continue;
        }
        text += c.removed ? QStringLiteral("removed from the file, ")
                          : QStringLiteral("\"") + QString::fromStdString(c.inFile) + QStringLiteral("\" in the file, ");
        text += c.secret ? QStringLiteral("changed here")
                         : QStringLiteral("\"") + QString::fromStdString(c.inBox) + QStringLiteral("\" here");
    }
    text += QStringLiteral(
        "\n\nYes: save the values shown here over the file's.\n"
        "No: keep the file's values for these, and save the other changes.\n"
        "Cancel: save nothing.");
    return {kAttention, text, QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
            QMessageBox::No};
}

Message UnsavedEditsQuestion(const QString& what, const QString& entry) {
    return {kAttention,
            QStringLiteral("The changes to ") + what + QStringLiteral(" in ") + entry +
                QStringLiteral(" are not saved.\n\nSave them, discard them, or go back to them?"),
            QMessageBox::Warning, QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save};
}

Message CharacterLostMessage(const QString& character, const QString& slot, const QString& entry,
                             const QString& nowName, bool gone) {
    QString text = QStringLiteral("The character ") + character + QStringLiteral(" is no longer in ") + slot +
                   QStringLiteral(" of ") + entry + QStringLiteral(": ");
    if (gone) {
        text += QStringLiteral("the user file no longer exists.");
    } else if (nowName.isEmpty()) {
        text += QStringLiteral("the slot is now empty.");
    } else if (nowName == character) {
        text += QStringLiteral("the slot holds a character of that name again, not the one this window opened with.");
    } else {
        text += QStringLiteral("the slot now holds the character ") + nowName + QStringLiteral(".");
    }
    text += QStringLiteral("\nThis window saves nothing into the slot.");
    return {kAttention, text, QMessageBox::Warning};
}

QString CharacterLostState(const QString& character, const QString& slot, const QString& nowName, bool gone) {
    if (gone) {
        return QStringLiteral("the user file is gone");
    }
    if (nowName.isEmpty()) {
        return slot + QStringLiteral(" is empty");
    }
    return slot + (nowName == character ? QStringLiteral(" holds another ") : QStringLiteral(" holds ")) + nowName;
}

QString CharacterLostLine(const QString& state) {
    return state + QStringLiteral(": this window saves nothing into the slot.");
}

Message NoInstanceLockMessage(const QString& reason) {
    return Refusal(kAlert,
                   QStringLiteral("The programme cannot tell whether another copy is open: ") + reason);
}

Message ChangeableProgramMessage(const std::string& changeable) {
    return Refusal(kAlert, Text(texts::ChangeableProgram(changeable)));
}

Message ArgumentsMessage(const std::string& why) { return Refusal(kAlert, Text(why)); }

void SaveAsking(BackgroundWork& work, QWidget* over, const QString& entry, SaveTry save,
                std::function<void(const SaveEnd&)> done) {
    SaveAskingAgain(work, over, entry, std::move(save), {}, std::move(done));
}

}  // namespace windows
