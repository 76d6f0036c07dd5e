#include "main_window.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QPushButton>

#include "messages.h"
#include "program.h"
#include "window_style.h"

namespace windows {
MainWindow::MainWindow(Program& program, const std::vector<users::UserEntry>& users)
    : QWidget(nullptr), program_(program) {
    SetUpWindow(this, QStringLiteral("Form1"), QStringLiteral("Marvok -  Administration of Users "), 5250, 1650,
                Frame::Main);
    setWindowIcon(ProgramIcon());

    AddHeading(this, QStringLiteral("Label2"), QStringLiteral("Marvok - Administration of Users Lumora"),
               {240, 120, 4815, 375}, 9.75, HeadingFit::Fixed);
    AddLabel(this, QStringLiteral("Label1"), QStringLiteral("Select the user :"), {120, 720, 1935, 255});

    combo_ = new QComboBox(this);
    combo_->setObjectName(QStringLiteral("Combo1"));
    combo_->setEditable(false);
    combo_->setToolTip(QStringLiteral("Select the User"));
    combo_->setAccessibleName(AccessibleNameFor(QStringLiteral("Select the user :")));
    for (const users::UserEntry& entry : users) {
        combo_->addItem(QString::fromStdString(entry.name));
    }
    combo_->setCurrentIndex(-1);
    Place(combo_, {1440, 720, 2295, 315});
    combo_->raise();

    load_ = AddButton(this, QStringLiteral("Command1"), QStringLiteral("Load"), {120, 1200, 1215, 375},
                      QStringLiteral("Charging Information User"));
    QPushButton* exit = AddButton(this, QStringLiteral("Command2"), QStringLiteral("Exit"), {3960, 1320, 1215, 255},
                                  QStringLiteral("Exit"));
    QPushButton* about = AddButton(this, QStringLiteral("Command3"), QStringLiteral("About"), {3960, 1080, 1215, 255});

    SetTabChain({load_, combo_, exit, about});

    connect(load_, &QPushButton::clicked, this, [this] { program_.LoadUser(ChosenIndex()); });
    connect(exit, &QPushButton::clicked, this, [this] { AskToExit(); });
    connect(about, &QPushButton::clicked, this, [this] { program_.ShowAbout(); });
}

std::optional<std::size_t> MainWindow::ChosenIndex() const {
    const int index = combo_->currentIndex();
    return index < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(index));
}

void MainWindow::ShowFirstTime() {
    show();
    load_->setFocus(Qt::OtherFocusReason);
}

void MainWindow::AskToExit() {
    if (ShowMessage(ExitQuestion()) == QMessageBox::Yes) {
        program_.EndAtOnce();
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (program_.Ending()) {
        event->accept();
        return;
    }
    event->ignore();
    AskToExit();
}

}  // namespace windows
