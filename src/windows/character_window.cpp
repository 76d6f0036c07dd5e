/*
 * Shows one character slot in 26 text boxes, follows the user file while it is open, and saves the
 * edits. The same window serves one character after another: OpenCharacterWindow binds it to a
 * document and forgets what was noted about the last, and before that user_ is empty and saves and
 * refreshes do nothing. FileChanged brings new values into the boxes or, when the character is no
 * longer in its slot, sets lost_ after a second look. From then on Save shows the loss instead of
 * writing.
 */
#include "character_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <QApplication>

#include "box_notes.h"
#include "messages.h"
#include "window_style.h"
#include "window_texts.h"

namespace windows {
namespace {

// Label and box share `top`; their heights, 255 and 285, are the same in each row and are set in
// the constructor.
struct BoxRow {
    const char* box;
    const char* label;
    const char* caption;
    int labelLeft, top, labelWidth;
    int boxLeft, boxWidth;
    const char* tooltip;
};

// In the order the slot is read and the boxes are filled: each box stands for
// the value at its place in kCharacterKeys.
const std::array<BoxRow, 26> kBoxes = {{
    {"Nome", "Label2", "Name:", 120, 1200, 615, 1200, 1815, "Name"},
    {"Direção", "Label3", "Direction:", 120, 3000, 735, 1200, 615, "Direction"},
    {"Mapa", "Label4", "No. The Map:", 120, 3360, 1095, 1200, 615, "No. The Map"},
    {"Velocidade", "Label5", "Speed:", 120, 3720, 975, 1200, 615, "Speed of Character"},
    {"CorX", "Label6", "Cord. X:", 120, 4080, 615, 1200, 615, "Coordinated X"},
    {"CorY", "Label7", "Cord. Y:", 120, 4440, 615, 1200, 615, "Coordinated Y"},
    {"Classe", "Label8", "ID Class:", 120, 4800, 1095, 1200, 615, "ID Class of character"},
    {"Life", "Label9", "Life:", 3960, 1200, 615, 5040, 975, "Life of character"},
    {"Mana", "Label10", "Mana:", 3960, 1560, 495, 5040, 975, "Mana of Character"},
    {"Life_Max", "Label11", "Life Max.:", 3960, 1920, 975, 5040, 975, "Max of Life"},
    {"Mana_Max", "Label12", "Mana Max.:", 3960, 2280, 975, 5040, 975, "Max of Mana"},
    {"Agilidade", "Label13", "Agility:", 3960, 2640, 855, 5040, 735, "Agility"},
    {"P_Defesa", "Label14", "P. Defence:", 3960, 3000, 975, 5040, 735, "Defending Attack Normal"},
    {"M_Defesa", "Label15", "M. Defence:", 3960, 3360, 975, 5040, 735, "Defending Attack Magician"},
    {"Força", "Label16", "Strength:", 3960, 3720, 735, 5040, 735, "Strength"},
    {"Inteligência", "Label17", "Intelligence:", 3960, 4080, 975, 5040, 735, "Intelligence"},
    {"Destreza", "Label18", "Dexterity:", 3960, 4440, 735, 5040, 735, "Dexterity"},
    {"Level", "Label21", "Level:", 120, 1560, 495, 1200, 735, "Level"},
    {"Exp", "Label22", "Exp:", 120, 1920, 375, 1200, 975, "Experience"},
    {"Chara", "Label24", "Chara:", 120, 2640, 495, 1200, 1695, "Chara"},
    {"Gold", "Label23", "Gold:", 120, 2280, 495, 1200, 1215, "Gold"},
    {"Arma", "Label26", "ID Weapon:", 120, 5760, 975, 1320, 615, "ID Weapon"},
    {"Armadura", "Label27", "Armature:", 120, 6120, 855, 1320, 615, "ID armature"},
    {"Elmo", "Label28", "Helm:", 120, 6480, 495, 1320, 615, "ID Helm"},
    {"Escudo", "Label29", "Shield:", 120, 6840, 735, 1320, 615, "ID Shield"},
    {"Acessorio", "Label30", "Accessories:", 120, 7200, 975, 1320, 615, "ID of Accessories"},
}};

// Tab order of the boxes: "Gold" before "Chara", unlike the filling order.
constexpr std::array<std::size_t, 26> kTabOrder = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                                   13, 14, 15, 16, 17, 18, 20, 19, 21, 22, 23, 24, 25};

const QString kCaptionStart = QStringLiteral("Modification of Character ");

}  // namespace

CharacterWindow::CharacterWindow(Program& program) : QWidget(nullptr), program_(program) {
    SetUpWindow(this, QStringLiteral("Form3"), kCaptionStart, 6225, 8340, Frame::Tool);

    heading_ = AddHeading(this, QStringLiteral("Label1"), kCaptionStart, {1725, 240, 2610, 285}, 9.75,
                          HeadingFit::CentredToText);
    QLabel* general = AddLabel(this, QStringLiteral("Label20"), QStringLiteral(":General:"), {960, 840, 1215, 255});
    QLabel* status = AddLabel(this, QStringLiteral("Label19"), QStringLiteral(":Status:"), {4440, 840, 1215, 255});
    QLabel* equipment = AddLabel(this, QStringLiteral("Label25"), QStringLiteral(":Equipment:"), {240, 5400, 1215, 255});
    for (QLabel* label : {general, status, equipment}) {
        label->setFont(HeadingFont(9));
    }
    general->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    status->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    AddPicture(this, QStringLiteral("Image1"), QStringLiteral("character_figure"), {3000, 4920, 2295, 2880});

    // One index serves kBoxes, boxes_, the keys and the field numbers of a refresh. Moving a row
    // in kBoxes alone would show and save values under the wrong key.
    for (std::size_t i = 0; i < kBoxes.size(); ++i) {
        const BoxRow& row = kBoxes[i];
        const QString caption = QString::fromUtf8(row.caption);
        AddLabel(this, QString::fromLatin1(row.label), caption, {row.labelLeft, row.top, row.labelWidth, 255});
        boxes_[i] = AddTextBox(this, QString::fromUtf8(row.box), {row.boxLeft, row.top, row.boxWidth, 285},
                               QString::fromUtf8(row.tooltip), caption);
        OfferFileValue(boxes_[i], [this, i] { TakeFileValue(i); });
    }

    QPushButton* save = AddButton(this, QStringLiteral("Command1"), QStringLiteral("Save"), {120, 7920, 1335, 375},
                                  QStringLiteral("Salvar Modificações"));
    QPushButton* about = AddButton(this, QStringLiteral("Command3"), QStringLiteral("About"), {4920, 7800, 1215, 255});
    QPushButton* exit = AddButton(this, QStringLiteral("Command2"), QStringLiteral("Exit"), {4920, 8040, 1215, 255},
                                  QStringLiteral("Sair"));

    // In the free room between "Save" and "About".
    saveStatus_ = AddStatusLine(this, QStringLiteral("saveStatus"), {1575, 7980, 3240, 255}, Qt::AlignLeft);

    // Stays hidden; OpenCharacterWindow writes the name of the slot's section into it.
    shownSection_ = AddLabel(this, QStringLiteral("T"), QString(), {0, 0, 1215, 255});
    shownSection_->hide();
    // Between the heading and the first row, across the window.
    lossNotice_ = AddLabel(this, QStringLiteral("LossNotice"), QString(), {120, 555, 5985, 255});
    lossNotice_->setStyleSheet(QStringLiteral("color: #c00000;"));
    lossNotice_->hide();

    std::vector<QWidget*> chain;
    for (const std::size_t box : kTabOrder) {
        chain.push_back(boxes_[box]);
    }
    chain.insert(chain.end(), {save, exit, about});
    SetTabChain(chain);

    connect(save, &QPushButton::clicked, this, [this] { Save(); });
    connect(exit, &QPushButton::clicked, this, [this] { close(); });
    connect(about, &QPushButton::clicked, this, [this] { program_.ShowAbout(); });
}

// The document must already show a slot, since ShownSlot is dereferenced without a test. Boxes
// still holding edits of an earlier character are overwritten.
void CharacterWindow::OpenCharacterWindow(const UserBinding& user, const QString& caption) {
    // Read before BringToFront, which shows the window. Only a window that was hidden puts the
    // focus on the name; a change of character leaves it where it was.
    const bool first = !isVisible();
    BringToFront(this);
    user_ = user;
    // A loss left over from the previous character would make Save refuse this one.
    lost_.reset();
    suspect_.reset();
    lossUnseen_ = false;
    lossNotice_->hide();
    caption_ = caption;
    // The old watch follows the previous user's file, which may be another one.
    delete watch_;
    watch_ = new FileWatch(user.document->File().Path(), [this] { FileChanged(); }, this);
    const users::CharacterSlot slot = *user.document->ShownSlot();
    shownSection_->setText(QString::fromUtf8(slot.Section().data(), static_cast<qsizetype>(slot.Section().size())));
    setWindowTitle(kCaptionStart + caption);
    // Only the heading of slot 3 has its own wording; the window title starts alike for each slot.
    const QString headingStart =
        slot.Number() == 3 ? QStringLiteral("Modificação do Personagem ") : kCaptionStart;
    SetHeadingWithName(heading_, headingStart, caption, QStringLiteral(":"));
    FillBoxes();
    if (first) {
        boxes_[0]->setFocus(Qt::OtherFocusReason);
    }
}

void CharacterWindow::FillBoxes() {
    for (std::size_t i = 0; i < kBoxes.size(); ++i) {
        ShowField(i);
    }
}

// `field` is a box's place in kBoxes, which follows the slot's read order.
void CharacterWindow::ShowField(std::size_t field) {
    // The key table holds pointers to members, so the field number picks the record's member:
    // field 0 is the name, field 20 the gold.
    const users::CharacterRecord& record = user_->document->Character();
    ShowStored(boxes_[field], QString::fromStdString(record.*users::kCharacterKeys[field].field),
               user_->document->CharacterMarksNow().cut[field]);
}

// The reverse of ShowField. Values stay text, numbers too, so "07" in a box differs from "7" in
// the record.
users::CharacterRecord CharacterWindow::Boxes() const {
    users::CharacterRecord boxes;
    for (std::size_t i = 0; i < kBoxes.size(); ++i) {
        boxes.*users::kCharacterKeys[i].field = boxes_[i]->text().toStdString();
    }
    return boxes;
}

// The name as the document has it, not as typed, so that messages name the character that was
// opened.
QString CharacterWindow::Shown() const {
    return user_ ? QString::fromStdString(user_->document->Character().Nome) : QString();
}

// A lost character counts as having no edits, because Save would refuse them.
bool CharacterWindow::HasUnsavedEdits() const {
    return user_ && !lost_ && Boxes() != user_->document->Character();
}

// Sorts a refresh into three cases: no loss, a loss already noted, or a new one that must be seen
// twice running. Only the last changes lost_.
void CharacterWindow::FileChanged() {
    if (!user_) {
        return;
    }
    if (save_.Active() || program_.Busy() || QApplication::activeModalWidget() != nullptr) {
        watch_->Again(FileWatch::kSettleMs);  // the document is the save's, or a question is open
        return;
    }
    const users::Refresh refresh = user_->document->RefreshCharacter(Boxes());
    // A missing file gives a loss with an empty name; another character in the slot gives one with
    // that character's name.
    std::optional<Loss> loss;
    if (refresh.gone || refresh.slotNow) {
        loss = Loss{refresh.gone, refresh.slotNow.value_or(std::string())};
    } else if (lost_ && refresh.status) {
        loss = Loss{false, Shown().toStdString()};  // the name is back, not the character
    }
    if (!loss) {
        // A loss seen once and then not again is forgotten, so the next one needs two looks of its
        // own.
        suspect_.reset();
        if (refresh.status) {
            ShowTaken(refresh);
        }
        return;  // else the boxes stay; a save says what is wrong with the file
    }
    if (lost_ == loss) {
        suspect_.reset();
        return;  // said already
    }
    // If the slot turns from A to B, the first look only remembers B, and a second look that still
    // finds B makes it a loss. Should the second look find C, C is remembered instead and the wait
    // begins again.
    if (suspect_ != loss) {
        suspect_ = loss;
        watch_->Again(FileWatch::kSecondLookMs);
        return;
    }
    suspect_.reset();
    lost_ = loss;
    NoteLoss();
}

// The values go in first, because ShowField clears the notes and frames that NoteRefresh then
// sets. No character field is treated as secret.
void CharacterWindow::ShowTaken(const users::Refresh& refresh) {
    for (const std::size_t field : refresh.taken) {
        ShowField(field);
    }
    const users::CharacterMarks& marks = user_->document->CharacterMarksNow();
    NoteRefresh(
        std::vector<QWidget*>(boxes_.begin(), boxes_.end()), refresh,
        [&](std::size_t field) { return marks.cut[field]; }, [](std::size_t) { return false; });
}

// Putting the document's value back makes the box count as not edited, so the refresh that follows
// can replace it. The guard keeps the typed value when that refresh could not run now.
void CharacterWindow::TakeFileValue(std::size_t field) {
    if (!user_ || save_.Active() || program_.Busy()) {
        return;
    }
    ShowField(field);
    FileChanged();
}

QString CharacterWindow::Section() const {
    const users::CharacterSlot slot = *user_->document->ShownSlot();
    return QString::fromUtf8(slot.Section().data(), static_cast<qsizetype>(slot.Section().size()));
}

// Needs lost_ to be set. It marks the window without opening a message, since the file may change
// while the administrator works elsewhere; lossUnseen_ leaves the message to changeEvent.
void CharacterWindow::NoteLoss() {
    const QString state = CharacterLostState(Shown(), Section(), QString::fromStdString(lost_->nowName), lost_->gone);
    setWindowTitle(kCaptionStart + caption_ + QStringLiteral(" (") + state + QStringLiteral(")"));
    lossNotice_->setText(CharacterLostLine(state));
    lossNotice_->setToolTip(
        CharacterLostMessage(Shown(), Section(), user_->entry, QString::fromStdString(lost_->nowName), lost_->gone)
            .text);
    lossNotice_->show();
    lossUnseen_ = true;
}

void CharacterWindow::ShowLoss() {
    // Cleared before the message opens: closing it activates this window again, and changeEvent
    // would otherwise show it a second time.
    lossUnseen_ = false;
    ShowMessage(this, CharacterLostMessage(Shown(), Section(), user_->entry, QString::fromStdString(lost_->nowName),
                                           lost_->gone));
}

// Acts only when the window becomes the active one while a noted loss has not been shown.
void CharacterWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::ActivationChange || !isActiveWindow() || !lossUnseen_) {
        return;
    }
    // Not from within the activation: the box is a window of its own.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Everything is tested again, because the call runs later: by then another character
            // may be open, or Save may have shown the loss.
            if (lossUnseen_ && lost_ && isActiveWindow() && QApplication::activeModalWidget() == nullptr) {
                ShowLoss();
            }
        },
        Qt::QueuedConnection);
}

void CharacterWindow::Save(std::function<void(bool saved)> done) {
    if (!user_ || save_.Active()) {
        return;  // nothing has been opened yet, or the save runs already
    }
    // The caller is still told, with false, so that whatever waits on the save can go on.
    if (lost_) {
        ShowLoss();
        if (done) {
            done(false);
        }
        return;
    }
    const users::CharacterRecord boxes = Boxes();
    // Without an edit, and with every key in the slot, the save writes nothing.
    const bool nothing = !HasUnsavedEdits() && user_->document->CharacterMarksNow().present.all();
    // Document and boxes are handed over as copies, of the pointer and of the values, so the
    // worker needs nothing from the window.
    const std::shared_ptr<users::UserDocument> document = user_->document;
    save_.Start();
    SaveAsking(
        program_.Background(), this, user_->entry,
        [document, boxes](const users::Answers& answers) { return document->SaveCharacter(boxes, answers); },
        [this, nothing, done = std::move(done)](const SaveEnd& end) {
            // Three ends are possible: saved, another character found in the slot, or neither, in
            // which case the boxes and edits simply stay.
            if (end.saved) {
                ShowForAMoment(saveStatus_, TextOf(nothing ? texts::kNothingToSave : texts::kSaved));
                FillBoxes();
            } else if (end.slotNow) {
                // Taken as a loss at once, without the second look that FileChanged asks for.
                lost_ = Loss{false, *end.slotNow};
                NoteLoss();
                ShowLoss();  // asked for: the administrator pressed Save
            }
            // Comes after the messages, so that a close during them waits, and before `done`, so
            // that a close made there is not held back.
            if (save_.Finish()) {
                close();
            }
            if (done) {
                done(end.saved);
            }
        });
}

// asked_ outlasts a close held back by a save, so the close made at the save's end does not ask
// either.
void CharacterWindow::CloseAsked() {
    asked_ = true;
    close();
}

// A running save is checked before the edits, because its end may leave none to ask about.
void CharacterWindow::closeEvent(QCloseEvent* event) {
    if (save_.HoldClose()) {
        event->ignore();  // closes when the save ends
        return;
    }
    if (!asked_ && program_.CloseWaitsForEdits(this, false)) {
        event->ignore();
        return;
    }
    // The window is used again for other characters, and their edits must be asked about anew.
    asked_ = false;
    event->accept();
    program_.WindowClosed(this);
}

}  // namespace windows
