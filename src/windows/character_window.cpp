#include "character_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "messages.h"
#include "window_style.h"

namespace windows {
namespace {

using R = users::CharacterRecord;

struct BoxRow {
    const char* box;
    std::string R::*field;
    const char* label;
    const char* caption;
    int labelLeft, top, labelWidth;
    int boxLeft, boxWidth;
    const char* tooltip;
};

// In the order the slot is read and the boxes are filled.
const std::array<BoxRow, 26> kBoxes = {{
    {"Nome", &R::Nome, "Label2", "Name:", 120, 1200, 615, 1200, 1815, "Name"},
    {"Direção", &R::Dir, "Label3", "Direction:", 120, 3000, 735, 1200, 615, "Direction"},
    {"Mapa", &R::Map, "Label4", "No. The Map:", 120, 3360, 1095, 1200, 615, "No. The Map"},
    {"Velocidade", &R::MvSpeed, "Label5", "Speed:", 120, 3720, 975, 1200, 615, "Speed of Character"},
    {"CorX", &R::X, "Label6", "Cord. X:", 120, 4080, 615, 1200, 615, "Coordinated X"},
    {"CorY", &R::Y, "Label7", "Cord. Y:", 120, 4440, 615, 1200, 615, "Coordinated Y"},
    {"Classe", &R::ClassID, "Label8", "ID Class:", 120, 4800, 1095, 1200, 615, "ID Class of character"},
    {"Life", &R::HP, "Label9", "Life:", 3960, 1200, 615, 5040, 975, "Life of character"},
    {"Mana", &R::SP, "Label10", "Mana:", 3960, 1560, 495, 5040, 975, "Mana of Character"},
    {"Life_Max", &R::MaxHP, "Label11", "Life Max.:", 3960, 1920, 975, 5040, 975, "Max of Life"},
    {"Mana_Max", &R::MaxSP, "Label12", "Mana Max.:", 3960, 2280, 975, 5040, 975, "Max of Mana"},
    {"Agilidade", &R::Agi, "Label13", "Agility:", 3960, 2640, 855, 5040, 735, "Agility"},
    {"P_Defesa", &R::Pdef, "Label14", "P. Defence:", 3960, 3000, 975, 5040, 735, "Defending Attack Normal"},
    {"M_Defesa", &R::Mdef, "Label15", "M. Defence:", 3960, 3360, 975, 5040, 735, "Defending Attack Magician"},
    {"Força", &R::Str, "Label16", "Strength:", 3960, 3720, 735, 5040, 735, "Strength"},
    {"Inteligência", &R::Int, "Label17", "Intelligence:", 3960, 4080, 975, 5040, 735, "Intelligence"},
    {"Destreza", &R::Dex, "Label18", "Dexterity:", 3960, 4440, 735, 5040, 735, "Dexterity"},
    {"Level", &R::Level, "Label21", "Level:", 120, 1560, 495, 1200, 735, "Level"},
    {"Exp", &R::Exp, "Label22", "Exp:", 120, 1920, 375, 1200, 975, "Experience"},
    {"Chara", &R::Chara, "Label24", "Chara:", 120, 2640, 495, 1200, 1695, "Chara"},
    {"Gold", &R::Gold, "Label23", "Gold:", 120, 2280, 495, 1200, 1215, "Gold"},
    {"Arma", &R::Weapon, "Label26", "ID Weapon:", 120, 5760, 975, 1320, 615, "ID Weapon"},
    {"Armadura", &R::Armor1, "Label27", "Armature:", 120, 6120, 855, 1320, 615, "ID armature"},
    {"Elmo", &R::Armor2, "Label28", "Helm:", 120, 6480, 495, 1320, 615, "ID Helm"},
    {"Escudo", &R::Armor3, "Label29", "Shield:", 120, 6840, 735, 1320, 615, "ID Shield"},
    {"Acessorio", &R::Armor4, "Label30", "Accessories:", 120, 7200, 975, 1320, 615, "ID of Accessories"},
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
    AddPicture(this, QStringLiteral("Image1"), QStringLiteral(":/character_figure.svg"), {3000, 4920, 2295, 2880});

    for (std::size_t i = 0; i < kBoxes.size(); ++i) {
        const BoxRow& row = kBoxes[i];
        const QString caption = QString::fromUtf8(row.caption);
        AddLabel(this, QString::fromLatin1(row.label), caption, {row.labelLeft, row.top, row.labelWidth, 255});
        boxes_[i] = AddTextBox(this, QString::fromUtf8(row.box), {row.boxLeft, row.top, row.boxWidth, 285},
                               QString::fromUtf8(row.tooltip), caption);
    }

    QPushButton* save = AddButton(this, QStringLiteral("Command1"), QStringLiteral("Save"), {120, 7920, 1335, 375},
                                  QStringLiteral("Salvar Modificações"));
    QPushButton* about = AddButton(this, QStringLiteral("Command3"), QStringLiteral("About"), {4920, 7800, 1215, 255});
    QPushButton* exit = AddButton(this, QStringLiteral("Command2"), QStringLiteral("Exit"), {4920, 8040, 1215, 255},
                                  QStringLiteral("Sair"));

    shownSection_ = AddLabel(this, QStringLiteral("T"), QString(), {0, 0, 1215, 255});
    shownSection_->hide();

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

void CharacterWindow::OpenCharacterWindow(const UserBinding& user, const QString& caption) {
    const bool first = !isVisible();
    BringToFront(this);
    user_ = user;
    const users::CharacterSlot slot = *user.document->ShownSlot();
    shownSection_->setText(QString::fromUtf8(slot.Section().data(), static_cast<qsizetype>(slot.Section().size())));
    setWindowTitle(kCaptionStart + caption);
    const QString headingStart =
        slot.Number() == 3 ? QStringLiteral("Modificação do Personagem ") : kCaptionStart;
    heading_->setText(headingStart + caption + QStringLiteral(":"));
    FitToText(heading_);
    FillBoxes();
    if (first) {
        boxes_[0]->setFocus(Qt::OtherFocusReason);
    }
}

void CharacterWindow::FillBoxes() {
    const users::CharacterRecord& record = user_->document->Character();
    for (std::size_t i = 0; i < kBoxes.size(); ++i) {
        ShowValue(boxes_[i], QString::fromStdString(record.*kBoxes[i].field));
    }
}

void CharacterWindow::Save() {
    if (!user_ || save_.Active()) {
        return;  // nothing has been opened yet, or the save runs already
    }
    users::CharacterRecord boxes;
    for (std::size_t i = 0; i < kBoxes.size(); ++i) {
        boxes.*kBoxes[i].field = boxes_[i]->text().toStdString();
    }
    const std::shared_ptr<users::UserDocument> document = user_->document;
    save_.Start();
    SaveAsking(
        program_.Background(), this, user_->entry,
        [document, boxes](const std::vector<users::Conflict>& accepted) {
            return document->SaveCharacter(boxes, accepted);
        },
        [this](bool saved) {
            if (saved) {
                FillBoxes();
            }
            if (save_.Finish()) {
                close();
            }
        });
}

void CharacterWindow::closeEvent(QCloseEvent* event) {
    if (save_.HoldClose()) {
        event->ignore();  // closes when the save ends
        return;
    }
    event->accept();
    program_.WindowClosed(this);
}

}  // namespace windows
