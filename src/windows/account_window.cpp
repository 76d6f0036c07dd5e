/*
 * Builds the window for one user's account, keeps its controls in step with the user file, and
 * starts saves and slot clears. The document holds the values last taken from the file and the
 * boxes hold what was typed; an edit is any difference between the two. News of the file reaches
 * FileChanged, which gives the boxes to the document and redraws the fields it took. Save and
 * ClearSlot run on the background worker, and until FinishWork ends them work_ turns away a second
 * job, a refresh and a close. The constructor leaves the boxes unfilled, so Open must follow it.
 */
#include "account_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "box_notes.h"
#include "messages.h"
#include "reasons.h"
#include "window_style.h"
#include "window_texts.h"

namespace windows {
namespace {

// For slot 2 this gives "No there is Char2", the caption a slot's button wears while the document
// has no name for it.
QString EmptySlotCaption(users::CharacterSlot slot) {
    return QStringLiteral("No there is Char") + QString::number(slot.Number());
}

// What differs between the text rows of the form. Rectangles read left, top, width, height.
struct BoxRow {
    const char* label;
    const char* labelCaption;
    TwipRect labelRect;
    const char* box;
    TwipRect boxRect;
    const char* tooltip;
};

// The rows stand 360 twips apart: 480, 840, 1200, then 1920. The step at 1560 is left for the
// "Ban" check box, which the constructor builds by hand.
constexpr BoxRow kLogin{"Label2", "Login :", {120, 480, 495, 255}, "Text1", {960, 480, 2295, 285}, "Login"};
constexpr BoxRow kPassword{"Label3", "Password :", {120, 840, 855, 255}, "Text2", {960, 840, 2295, 285}, "Password"};
constexpr BoxRow kEmail{"Label4", "Email :", {120, 1200, 615, 255}, "Text3", {960, 1200, 2295, 285}, "Email"};
constexpr BoxRow kGroup{"Label6", "Group:", {120, 1920, 615, 255}, "Text4", {960, 1920, 375, 285}, "Group"};

// Hands the label's caption to the box as well, and returns the box alone, since the label is not
// touched again.
QLineEdit* AddRow(QWidget* parent, const BoxRow& row) {
    const QString caption = QString::fromUtf8(row.labelCaption);
    AddLabel(parent, QString::fromLatin1(row.label), caption, row.labelRect);
    return AddTextBox(parent, QString::fromLatin1(row.box), row.boxRect, QString::fromUtf8(row.tooltip), caption);
}

struct SlotRow {
    const char* label;
    int top;
    int labelWidth;
    const char* designCaption;
};

// Indexed by slot number less one, so the rows must stay in slot order. The captions here last
// only until Open, where ShowSlot replaces them.
constexpr std::array<SlotRow, 3> kSlotRows = {{
    {"Label8", 3240, 495, "   "},
    {"Label9", 3600, 615, ""},
    {"Label10", 3960, 495, ""},
}};

// True only for a file whose size could be read and is 0. A missing file gives an error and so
// false, which leaves it to RefreshAccount to report.
[[nodiscard]] bool LooksEmpty(const std::filesystem::path& file) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    return !error && size == 0;
}

}  // namespace

// `user` has been moved into user_ when the body runs, so the body reads user_.
AccountWindow::AccountWindow(Program& program, UserBinding user)
    : QWidget(nullptr), program_(program), user_(std::move(user)) {
    // The title names the user: two account windows, or one seen in a
    // window list, tell whose account they hold.
    SetUpWindow(this, QStringLiteral("Form2"),
                QStringLiteral("General Info") + TextOf(texts::kUserInTitle) + user_.entry, 4875, 4350, Frame::Tool);

    // Created first so that the text boxes lie over it.
    AddPicture(this, QStringLiteral("Image1"), QStringLiteral("account_figure"), {3120, 600, 1665, 2880});
    AddHeading(this, QStringLiteral("Label1"), QStringLiteral("General Info :"), {1635, 120, 1425, 285}, 9.75,
               HeadingFit::CentredToText);
    login_ = AddRow(this, kLogin);
    password_ = AddRow(this, kPassword);
    // Only the display is masked: text() still gives the real password, which Boxes needs to
    // compare and save.
    password_->setEchoMode(QLineEdit::Password);
    email_ = AddRow(this, kEmail);

    AddLabel(this, QStringLiteral("Label5"), QStringLiteral("Ban :"), {120, 1560, 1215, 255});
    ban_ = new QCheckBox(QStringLiteral("yes or no"), this);
    ban_->setObjectName(QStringLiteral("Check1"));
    ban_->setToolTip(QStringLiteral("Ban"));
    ban_->setAccessibleName(AccessibleNameFor(QStringLiteral("Ban :")));
    SetBackground(ban_);
    Place(ban_, {960, 1560, 1095, 255});

    group_ = AddRow(this, kGroup);
    QPushButton* save = AddButton(this, QStringLiteral("Command1"), QStringLiteral("Save"), {1680, 2400, 1215, 255},
                                  QStringLiteral("Save"));

    // In the free room left of "Save" and under it, in the window's font.
    saveStatus_ = AddStatusLine(this, QStringLiteral("saveStatus"), {120, 2400, 1455, 255}, Qt::AlignRight);
    fileState_ = AddLabel(this, QStringLiteral("fileState"), QString(), {120, 2655, 2880, 225});
    // Changes one colour in a copy of the label's own palette, so that its other colours stay as
    // AddLabel left them.
    QPalette warning = fileState_->palette();
    warning.setColor(QPalette::WindowText, QColor(176, 0, 0));
    fileState_->setPalette(warning);

    QLabel* edit = AddLabel(this, QStringLiteral("Label7"), QStringLiteral("Edit Characters :"), {120, 2880, 1935, 255});
    edit->setFont(HeadingFont(9));

    for (const users::CharacterSlot slot : users::kCharacterSlots) {
        const SlotRow& row = kSlotRows[slot.Number() - 1];
        const QString n = QString::number(slot.Number());
        AddLabel(this, QString::fromLatin1(row.label), QStringLiteral("Char") + n + QStringLiteral(":"),
                 {120, row.top, row.labelWidth, 255});
        // Slot 1 sits at index 0, slot 3 at index 2; the same shift applies wherever slots_ or
        // kSlotRows is read.
        SlotButtons& buttons = slots_[slot.Number() - 1];
        buttons.open = AddButton(this, QStringLiteral("Char") + n, QString::fromLatin1(row.designCaption),
                                 {840, row.top, 1815, 255}, QStringLiteral("Character") + n);
        buttons.clear = AddButton(this, QStringLiteral("x") + n, QStringLiteral("x"), {2640, row.top, 255, 255},
                                  QStringLiteral("Delete Character ") + n);
        // The caption is read at the click, not captured here, so that it is the one ShowSlot set
        // last.
        connect(buttons.open, &QPushButton::clicked, this,
                [this, slot] { program_.OpenCharacter(this, user_, slot, CaptionOf(slots_[slot.Number() - 1].open)); });
        connect(buttons.clear, &QPushButton::clicked, this, [this, slot] { ClearSlot(slot); });
    }
    QPushButton* about = AddButton(this, QStringLiteral("Command3"), QStringLiteral("About"), {3360, 3720, 1215, 255});
    QPushButton* exit = AddButton(this, QStringLiteral("Command2"), QStringLiteral("Exit"), {3360, 3960, 1215, 255},
                                  QStringLiteral("Exit"));

    // The three open buttons come before the three clear buttons, although they are created in
    // pairs.
    SetTabChain({login_, password_, email_, ban_, group_, save, exit, slots_[0].open, slots_[1].open,
                 slots_[2].open, slots_[0].clear, slots_[1].clear, slots_[2].clear, about});

    // The place in this array is the field number: 0 to 3 are the text boxes, 4 is the check box.
    // ShowField and the NoteRefresh call count the same way, so a change of order must be made in
    // all three.
    const std::array<QWidget*, 5> boxes = {login_, password_, email_, group_, ban_};
    for (std::size_t field = 0; field < boxes.size(); ++field) {
        OfferFileValue(boxes[field], [this, field] { TakeFileValue(field); });
    }

    connect(save, &QPushButton::clicked, this, [this] { Save(); });
    // The path is taken once, because the window keeps the same user for its whole life.
    watch_ = new FileWatch(user_.document->File().Path(), [this] { FileChanged(); }, this);
    connect(exit, &QPushButton::clicked, this, [this] { close(); });
    connect(about, &QPushButton::clicked, this, [this] { program_.ShowAbout(); });
}

// Fills the controls before the window is brought up, so that it does not appear with the captions
// it was built with.
void AccountWindow::Open() {
    FillBoxes();
    for (const users::CharacterSlot slot : users::kCharacterSlots) {
        ShowSlot(slot);
    }
    BringToFront(this);
    login_->setFocus(Qt::OtherFocusReason);
}

// Overwrites whatever was typed, so it is called only on opening and after a save that was made.
void AccountWindow::FillBoxes() {
    for (std::size_t field = 0; field < users::kAccountKeys.size(); ++field) {
        ShowField(field);
    }
}

// Shows the document's value, not a fresh read of the file, and with it clears the field's note
// and frame. A field number past 3 means the check box.
void AccountWindow::ShowField(std::size_t field) {
    const users::AccountInfo& account = user_.document->Account();
    const std::array<QLineEdit*, 4> boxes = {login_, password_, email_, group_};
    if (field < boxes.size()) {
        ShowStored(boxes[field], QString::fromStdString(users::AccountText(account, field)),
                   user_.document->AccountMarksNow().cut[field]);
    } else {
        // ShowStored clears the note and frame of a text box; the check box has no such helper, so
        // both are cleared here.
        ban_->setChecked(account.Ban);
        SetNote(ban_, {});
        MarkChangedInFile(ban_, false);
    }
}

// The values are matched by position, so they must follow the order of AccountInfo's members: two
// swapped strings would still compile.
users::AccountInfo AccountWindow::Boxes() const {
    return {login_->text().toStdString(), password_->text().toStdString(), email_->text().toStdString(),
            group_->text().toStdString(), ban_->isChecked()};
}

// No flag is kept: a value typed and then typed back counts as no edit.
bool AccountWindow::HasUnsavedEdits() const { return Boxes() != user_.document->Account(); }

// Looks twice before it believes bad news. The first look that fails or finds an empty file sets
// secondLook_ and asks for another call; the second accepts what it finds. A file emptied and then
// rewritten between the two looks thus never disturbs the boxes.
void AccountWindow::FileChanged() {
    if (work_.Active() || program_.Busy()) {
        watch_->Again(FileWatch::kSettleMs);  // the document is the save's until it ends
        return;
    }
    // An empty file is not read at the first look: the boxes and slots
    // would all follow it, only to come back a moment later.
    const bool empty = LooksEmpty(user_.document->File().Path());
    // Stays as constructed when the file is empty; the test below asks `empty` first and does not
    // look at its status then.
    users::Refresh refresh;
    if (!empty) {
        refresh = user_.document->RefreshAccount(Boxes());
    }
    if ((empty || !refresh.status) && !secondLook_) {
        secondLook_ = true;  // a failed read changed nothing
        watch_->Again(FileWatch::kSecondLookMs);
        return;
    }
    // Reset on every way past this point, so that the next change gets two looks of its own.
    secondLook_ = false;
    // Empty at the second look too: the file is now read as it stands.
    if (empty) {
        refresh = user_.document->RefreshAccount(Boxes());
    }
    if (!refresh.status) {
        ShowFileTrouble(&refresh);  // the boxes stay as they are
        return;
    }
    ShowFileTrouble(nullptr);
    // ShowField clears notes and frames, so it must run before NoteRefresh decides which boxes
    // wear them.
    for (const std::size_t field : refresh.taken) {
        ShowField(field);
    }
    const users::AccountMarks& marks = user_.document->AccountMarksNow();
    // The secret flag keeps a secret value out of the tooltip that tells what the file holds.
    NoteRefresh(
        {login_, password_, email_, group_, ban_}, refresh, [&](std::size_t field) { return marks.cut[field]; },
        [](std::size_t field) { return users::kAccountKeys[field].secret; });
    if (refresh.slotNamesChanged) {
        for (const users::CharacterSlot slot : users::kCharacterSlots) {
            ShowSlot(slot);
        }
    }
}

// With "a" at the start, "b" typed and "c" in the file, the box first returns to "a", so that it
// counts as not edited, and the refresh then brings "c". The guard comes first because FileChanged
// would put the read off, and the typed value would already be gone.
void AccountWindow::TakeFileValue(std::size_t field) {
    if (work_.Active() || program_.Busy()) {
        return;
    }
    ShowField(field);
    FileChanged();
}

void AccountWindow::ShowFileTrouble(const users::Refresh* refresh) {
    const bool trouble = refresh != nullptr;
    const QString text = !trouble        ? QString()
                         : refresh->gone ? TextOf(texts::kUserFileGone)
                                         : TextOf(texts::kUserFileUnreadable) +
                                               QString::fromStdString(refresh->status.reason);
    fileState_->setText(Fitted(text, fileState_->font(), fileState_->width()));
    // The full text goes into the tooltip only when Fitted had to shorten it.
    fileState_->setToolTip(fileState_->text() == text ? QString() : text);
    // The slots are redrawn only when the state turns, and after the flag is set, because ShowSlot
    // reads it.
    if (trouble != fileTrouble_) {
        fileTrouble_ = trouble;
        for (const users::CharacterSlot slot : users::kCharacterSlots) {
            ShowSlot(slot);
        }
    }
}

// A slot's buttons work only when it has a name and the last read did not fail.
void AccountWindow::ShowSlot(users::CharacterSlot slot) {
    const std::string& name = user_.document->SlotName(slot);
    if (name.empty()) {
        ShowSlotEmpty(slot);
        return;
    }
    SlotButtons& buttons = slots_[slot.Number() - 1];
    SetFittedCaption(buttons.open, QString::fromStdString(name));
    buttons.open->setEnabled(!fileTrouble_);
    buttons.clear->setEnabled(!fileTrouble_);
}

// While a save or clear is active this returns at once and `done` is not called.
void AccountWindow::Save(std::function<void(bool saved)> done) {
    if (work_.Active()) {
        return;
    }
    // Copied on the GUI thread: the job runs on the worker and must not touch the widgets.
    const users::AccountInfo boxes = Boxes();
    // Without an edit, and with every key in the file, the save writes nothing.
    const bool nothing = !HasUnsavedEdits() && user_.document->AccountMarksNow().present.all();
    // The job shares ownership, so the document outlives the window if that goes first.
    const std::shared_ptr<users::UserDocument> document = user_.document;
    work_.Start();
    SaveAsking(
        program_.Background(), this, user_.entry,
        [document, boxes](const users::Answers& answers) { return document->SaveAccount(boxes, answers); },
        [this, nothing, done = std::move(done)](const SaveEnd& end) {
            // When the save was not made the boxes are left alone, so the edits are still there to
            // try again.
            if (end.saved) {
                ShowForAMoment(saveStatus_, TextOf(nothing ? texts::kNothingToSave : texts::kSaved));
                ShowFileTrouble(nullptr);  // the save read the file
                FillBoxes();
                for (const users::CharacterSlot slot : users::kCharacterSlots) {
                    ShowSlot(slot);
                }
            }
            // The work ends before `done` runs, so that a close or save started from there is not
            // held back.
            FinishWork();
            if (done) {
                done(end.saved);
            }
        });
}

// Asks first and starts the work only on Yes, so a No leaves nothing to finish. The caption is for
// the messages; the document's name is what the worker compares.
void AccountWindow::ClearSlot(users::CharacterSlot slot) {
    if (work_.Active()) {
        return;
    }
    const QString caption = CaptionOf(slots_[slot.Number() - 1].open);
    // The character the question names, whatever the file shows meanwhile.
    const std::string expected = user_.document->SlotName(slot);
    if (ShowMessage(this, DeleteQuestion(caption)) != QMessageBox::Yes) {
        return;
    }
    const std::shared_ptr<users::UserDocument> document = user_.document;
    work_.Start();
    program_.Background().Run<users::ClearOutcome>(
        this, [document, slot, expected] { return document->ClearSlot(slot, expected); },
        [this, slot, caption](const users::ClearOutcome& outcome) {
            // The messages come while the work still counts as active: a close or a file change
            // during them waits.
            ShowCleared(slot, caption, outcome);
            FinishWork();
        });
}

void AccountWindow::ShowCleared(users::CharacterSlot slot, const QString& caption,
                                const users::ClearOutcome& outcome) {
    // A failed clear returns without redrawing the slot; the other two results go on to ShowSlot,
    // since the slot may now have another name or none.
    switch (outcome.result) {
        case users::ClearResult::Failed:
            ShowMessage(this, DeleteFailedMessage(caption, QString::fromStdString(outcome.reason)));
            return;
        case users::ClearResult::SlotChanged:
            ShowMessage(this, SlotChangedMessage(caption, QString::fromStdString(outcome.nowName)));
            break;
        case users::ClearResult::Cleared:
            ShowMessage(this, DeletedMessage(caption));
            // The outcome is dressed as a save that was made, to reuse its warning text; an empty
            // text means nothing to warn of.
            if (const std::string warning = users::SaveWarning({true, {}, outcome.warning, outcome.renamed});
                !warning.empty()) {
                ShowMessage(this, SavedWithWarningMessage(user_.entry, QString::fromStdString(warning)));
            }
            break;
    }
    ShowSlot(slot);
}

// close() passes through closeEvent again, now with no work active, so unsaved edits are still
// considered.
void AccountWindow::FinishWork() {
    if (work_.Finish()) {
        close();
    }
}

void AccountWindow::ShowSlotEmpty(users::CharacterSlot slot) {
    SlotButtons& buttons = slots_[slot.Number() - 1];
    SetFittedCaption(buttons.open, EmptySlotCaption(slot));
    buttons.open->setEnabled(false);
    buttons.clear->setEnabled(false);
}

// If work holds this close back, asked_ stays set, and the close from FinishWork then passes
// without the question.
void AccountWindow::CloseAsked() {
    asked_ = true;
    close();
}

// Running work is checked first, then unsaved edits. The program is told only once the close is
// accepted, so a refused one changes nothing there.
void AccountWindow::closeEvent(QCloseEvent* event) {
    if (work_.HoldClose()) {
        event->ignore();  // closes when the save or clear ends
        return;
    }
    if (!asked_ && program_.CloseWaitsForEdits(this, true)) {
        event->ignore();
        return;
    }
    // Cleared for the next time: a window shown again must ask about its edits again.
    asked_ = false;
    event->accept();
    program_.CloseCharacter();
    program_.WindowClosed(this);
}

}  // namespace windows
