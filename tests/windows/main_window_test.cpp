#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QListView>
#include <QTest>
#include <optional>

#include "about_window.h"
#include "account_window.h"
#include "character_window.h"
#include "main_window.h"
#include "window_style.h"
#include "window_test_support.h"

using namespace window_tests;

class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QuietOffscreenWarnings();
    }

    void controls_data() {
        const ControlRow rows[] = {
            {"Command3", "button", "About", TwipRect(3960, 1080, 1215, 255), ""},
            {"Command2", "button", "Exit", TwipRect(3960, 1320, 1215, 255), "Exit"},
            {"Combo1", "drop-down list", "", TwipRect(1440, 720, 2295, 315), "Select the User"},
            {"Command1", "button", "Load", TwipRect(120, 1200, 1215, 375), "Charging Information User"},
            {"Label2", "label", "Marvok - Administration of Users Lumora", TwipRect(240, 120, 4815, 375), ""},
            {"Label1", "label", "Select the user :", TwipRect(120, 720, 1935, 255), ""},
        };
        AddControlRows(rows);
    }

    void controls() {
        QFETCH(ControlRow, row);
        ServerFolder server;
        Messages messages;
        auto program = Start(server);
        VERIFY_CONTROL(program->mainWindow(), row);
    }

    void windowLook() {
        ServerFolder server;
        Messages messages;
        auto program = Start(server);
        QWidget* w = program->mainWindow();
        QCOMPARE(w->objectName(), QStringLiteral("Form1"));
        QCOMPARE(w->windowTitle(), QStringLiteral("Marvok -  Administration of Users "));
        QCOMPARE(w->size(), QSize(350, 110));
        QCOMPARE(w->minimumSize(), w->maximumSize());
        const Qt::WindowFlags flags = w->windowFlags();
        QCOMPARE(flags & Qt::WindowType_Mask, Qt::Window);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        QVERIFY(!w->windowIcon().isNull());
        QCOMPARE(w->palette().color(QPalette::Window), QColor(244, 244, 244));
        auto* heading = Control<QLabel>(w, QStringLiteral("Label2"));
        QCOMPARE(heading->palette().color(QPalette::WindowText), QColor(0, 0, 255));
        QCOMPARE(heading->font().family(), QStringLiteral("Comic Sans MS"));
        QVERIFY(heading->font().bold());
        QCOMPARE(heading->font().pointSizeF(), 9.75);
        QCOMPARE(w->font().family(), QStringLiteral("MS Sans Serif"));
        QCOMPARE(w->font().pointSizeF(), 8.25);
        // Missing fonts fall to the nearest that Debian packs.
        if (!QFontDatabase::families().contains(QStringLiteral("MS Sans Serif"))) {
            QCOMPARE(QFontInfo(w->font()).family(), QStringLiteral("Liberation Sans"));
        }
        if (!QFontDatabase::families().contains(QStringLiteral("Comic Sans MS"))) {
            QCOMPARE(QFontInfo(heading->font()).family(), QStringLiteral("Comic Neue"));
        }
        // The combo lies over the label where they overlap.
        QCOMPARE(w->childAt(QPoint(100, 50)), Control(w, QStringLiteral("Combo1")));
    }

    void listHoldsTheUsersWithNoneChosen_data() {
        QTest::addColumn<bool>("early");
        QTest::newRow("listed after the checks") << false;
        QTest::newRow("listed on a thread from the start") << true;
    }

    void listHoldsTheUsersWithNoneChosen() {
        QFETCH(bool, early);
        ServerFolder server;
        server.Write("zed.ini", "");
        server.Write("Ana.ini", "");
        server.Write("notes.txt", "");
        server.Write("bob.INI", "");
        Messages messages;
        std::optional<windows::EarlyUserList> list;
        if (early) {
            list.emplace(server.Path());
        }
        auto program = windows::StartProgram(server.Path(), LockFolder(), list ? &*list : nullptr);
        QVERIFY(program != nullptr);
        program->Show();
        auto* combo = Control<QComboBox>(program->mainWindow(), QStringLiteral("Combo1"));
        QStringList items;
        for (int i = 0; i < combo->count(); ++i) {
            items << combo->itemText(i);
        }
        QCOMPARE(items, (QStringList{"Ana.ini", "bob.INI", "zed.ini"}));
        QCOMPARE(combo->currentIndex(), -1);
        QVERIFY(!combo->isEditable());
        QVERIFY(messages.shown.empty());
    }

    void typingChoosesTheUserByFirstLetters() {
        ServerFolder server;
        for (const char* name : {"Ana.ini", "bob.INI", "Bruno.ini", "zed.ini"}) {
            server.Write(name, "");
        }
        Messages messages;
        auto program = Start(server);
        auto* combo = Control<QComboBox>(program->mainWindow(), QStringLiteral("Combo1"));
        combo->setFocus();
        const int interval = QApplication::keyboardInputInterval();
        // Letters typed together search together; apart (a pause longer
        // than the interval), each searches anew.
        constexpr int kApart = 2;
        QApplication::setKeyboardInputInterval(kApart - 1);
        QTest::keyClick(combo, Qt::Key_Z, Qt::NoModifier, kApart);
        QCOMPARE(combo->currentText(), QStringLiteral("zed.ini"));
        QTest::keyClick(combo, Qt::Key_B, Qt::NoModifier, kApart);
        QCOMPARE(combo->currentText(), QStringLiteral("bob.INI"));
        QTest::keyClick(combo, Qt::Key_B, Qt::NoModifier, kApart);
        QCOMPARE(combo->currentText(), QStringLiteral("Bruno.ini"));
        QTest::keyClick(combo, Qt::Key_A, Qt::NoModifier, kApart);
        QCOMPARE(combo->currentText(), QStringLiteral("Ana.ini"));
        QTest::keyClick(combo, Qt::Key_B, Qt::NoModifier, kApart);
        QCOMPARE(combo->currentText(), QStringLiteral("bob.INI"));
        QApplication::setKeyboardInputInterval(60 * 60 * 1000);
        QTest::keyClick(combo, Qt::Key_R);
        QApplication::setKeyboardInputInterval(interval);
        QCOMPARE(combo->currentText(), QStringLiteral("Bruno.ini"));
        QVERIFY(messages.shown.empty());
    }

    // The list's popup must come out as a plain combo box's would with the
    // same names: as wide as the widest name, as high, and on the chosen row.
    void popupIsSizedAsForEveryName_data() {
        QTest::addColumn<int>("users");
        QTest::addColumn<int>("widest");
        QTest::addColumn<int>("chosen");
        QTest::newRow("a few") << 5 << 3 << -1;
        QTest::newRow("more than a screen, widest far down") << 3000 << 2710 << 1500;
        QTest::newRow("more than a screen, widest first, last chosen") << 3000 << 0 << 2999;
    }

    void popupIsSizedAsForEveryName() {
        QFETCH(int, users);
        QFETCH(int, widest);
        QFETCH(int, chosen);
        ServerFolder server;
        QStringList names;
        for (int i = 0; i < users; ++i) {
            QString name = QStringLiteral("user%1.ini").arg(i, 5, 10, QLatin1Char('0'));
            if (i == widest) {
                name = QStringLiteral("user%1_WWWWWWWWWWWWWWWWWWWWWWWWWWWW.ini").arg(i, 5, 10, QLatin1Char('0'));
            }
            server.Write(name.toStdString(), "");
            names << name;
        }
        Messages messages;
        auto program = Start(server);
        QWidget* window = program->mainWindow();
        auto* combo = Control<QComboBox>(window, QStringLiteral("Combo1"));
        QCOMPARE(combo->count(), users);
        combo->setCurrentIndex(chosen);

        QWidget plainWindow;
        plainWindow.setFont(window->font());
        plainWindow.resize(window->size());
        auto* plain = new QComboBox(&plainWindow);
        plain->setFont(combo->font());
        plain->addItems(names);
        plain->setGeometry(combo->geometry());
        plain->setCurrentIndex(chosen);
        plainWindow.show();

        for (int opening = 0; opening < 2; ++opening) {
            combo->showPopup();
            plain->showPopup();
            QWidget* popup = combo->view()->window();
            QVERIFY(popup->isVisible());
            QCOMPARE(popup->size(), plain->view()->window()->size());
            QCOMPARE(combo->view()->currentIndex().row(), plain->view()->currentIndex().row());
            QVERIFY(combo->view()->visualRect(combo->model()->index(users - 1, 0)).isValid());
            combo->hidePopup();
            plain->hidePopup();
        }
        // Every row is reachable once the popup has opened.
        combo->setCurrentIndex(users - 1);
        QCOMPARE(combo->currentText(), names.back());
        QVERIFY(messages.shown.empty());
    }

    void tabOrderAndFirstFocus() {
        ServerFolder server;
        server.Write("a.ini", "");
        Messages messages;
        auto program = Start(server);
        QWidget* w = program->mainWindow();
        QVERIFY(QTest::qWaitForWindowActive(w));
        QCOMPARE(QApplication::focusWidget(), Control(w, QStringLiteral("Command1")));
        QCOMPARE(TabChain(Control(w, QStringLiteral("Command1"))),
                 (QStringList{"Command1", "Combo1", "Command2", "Command3"}));
    }

    void enterAndEscapePressNothing() {
        ServerFolder server;
        Messages messages;
        auto program = Start(server);
        QWidget* w = program->mainWindow();
        QVERIFY(QTest::qWaitForWindowActive(w));
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            QTest::keyClick(QApplication::focusWidget(), key);
        }
        QVERIFY(messages.shown.empty());
        QVERIFY(program->accountWindow() == nullptr);
        QVERIFY(w->isVisible());
    }

    void loadWithoutChoiceShowsOneMessage_data() {
        QTest::addColumn<bool>("withUsers");
        QTest::newRow("users listed") << true;
        QTest::newRow("empty list") << false;
    }

    void loadWithoutChoiceShowsOneMessage() {
        QFETCH(bool, withUsers);
        ServerFolder server;
        if (withUsers) {
            server.Write("a.ini", "[Generale]\r\nUsername=a\r\n");
        }
        Messages messages;
        auto program = Start(server);
        messages.answers = {QMessageBox::Ok};
        CLICK(program->mainWindow(), QStringLiteral("Command1"));
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{program->mainWindow()}));
        QCOMPARE(messages.shown[0], (windows::Message{"Attention !", "Please select a user", QMessageBox::Critical,
                                                      QMessageBox::Ok, QMessageBox::NoButton}));
        QVERIFY(program->accountWindow() == nullptr);
        QVERIFY(program->mainWindow()->isVisible());
    }

    void exitAskedThenEndsOnYes_data() {
        QTest::addColumn<bool>("closeBox");
        QTest::newRow("Exit button") << false;
        QTest::newRow("close box") << true;
    }

    void exitAskedThenEndsOnYes() {
        QFETCH(bool, closeBox);
        ServerFolder server;
        server.Write("a.ini", "[Char1]\r\nNome=Hero\r\n");
        Messages messages;
        auto program = Start(server);
        auto* combo = Control<QComboBox>(program->mainWindow(), QStringLiteral("Combo1"));
        combo->setCurrentIndex(0);
        CLICK(program->mainWindow(), QStringLiteral("Command1"));
        CLICK(program->accountWindow(), QStringLiteral("Char1"));
        CLICK(program->mainWindow(), QStringLiteral("Command3"));
        const std::string before = server.Read("a.ini");
        Control<QLineEdit>(program->characterWindow(), QStringLiteral("Nome"))->setText(QStringLiteral("Unsaved"));

        auto* exitButton = Control<QPushButton>(program->mainWindow(), QStringLiteral("Command2"));
        QVERIFY(exitButton != nullptr);
        const auto askToEnd = [&] {
            if (closeBox) {
                program->mainWindow()->close();
            } else {
                QTest::mouseClick(exitButton, Qt::LeftButton);
            }
        };
        messages.answers = {QMessageBox::No};
        askToEnd();
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{program->mainWindow()}));
        QCOMPARE(messages.shown[0], (windows::Message{"Attention !", "You have certainty that want Exit ?",
                                                      QMessageBox::NoIcon, QMessageBox::Yes | QMessageBox::No,
                                                      QMessageBox::Yes}));
        QVERIFY(!program->Ending());
        QVERIFY(program->mainWindow()->isVisible());
        QCOMPARE(combo->currentIndex(), 0);

        // Yes, then the character's unsaved name is let go.
        messages.answers = {QMessageBox::Yes, QMessageBox::Discard};
        askToEnd();
        QCOMPARE(messages.shown.size(), std::size_t(3));  // asked once more, then about the edit, nothing else
        QCOMPARE(messages.askers, (std::vector<QWidget*>{program->mainWindow(), program->mainWindow(),
                                                         program->characterWindow()}));
        QCOMPARE(messages.shown[2].text, UnsavedEditsText(QStringLiteral("the character Hero"), "a.ini"));
        QVERIFY(program->Ending());
        for (QWidget* w : {static_cast<QWidget*>(program->mainWindow()),
                           static_cast<QWidget*>(program->accountWindow()),
                           static_cast<QWidget*>(program->characterWindow()),
                           static_cast<QWidget*>(program->aboutWindow())}) {
            QVERIFY(w != nullptr);
            QVERIFY(!w->isVisible());
        }
        QCOMPARE(server.Read("a.ini"), before);
    }

    void aboutTwiceGivesOneWindow() {
        ServerFolder server;
        Messages messages;
        auto program = Start(server);
        CLICK(program->mainWindow(), QStringLiteral("Command3"));
        QWidget* about = program->aboutWindow();
        QVERIFY(about != nullptr && about->isVisible());
        CLICK(program->mainWindow(), QStringLiteral("Command3"));
        QCOMPARE(program->aboutWindow(), about);
        QCOMPARE(VisibleWindows(QStringLiteral("Form4")), 1);
        QVERIFY(program->mainWindow()->isVisible());
    }

    void missingUsersFolderIsRefused_data() {
        QTest::addColumn<QString>("programFolder");
        QTest::newRow("nothing there") << "empty";
        QTest::newRow("a file named Users") << "file named Users";
        QTest::newRow("the program's folder cannot be told") << "unknown";
    }

    void missingUsersFolderIsRefused() {
        QFETCH(QString, programFolder);
        testing_support::TempFolder folder;
        if (programFolder == QStringLiteral("file named Users")) {
            testing_support::WriteBytes(folder / "Users", "not a folder");
        }
        Messages messages;
        messages.answers = {QMessageBox::Ok};
        const auto program = windows::StartProgram(
            programFolder == QStringLiteral("unknown") ? std::filesystem::path() : folder.path(), LockFolder());
        QVERIFY(program == nullptr);
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{nullptr}));
        QCOMPARE(messages.shown[0],
                 (windows::Message{"Attention !",
                                   "The folder of Users Not Found please place the programme in the folder your Server",
                                   QMessageBox::Critical, QMessageBox::Ok, QMessageBox::NoButton}));
        QCOMPARE(VisibleWindows(), 0);
    }

    void secondCopyIsRefused() {
        ServerFolder first;
        Messages messages;
        auto running = Start(first);
        testing_support::TempFolder elsewhere;  // no users folder: the copy check comes first
        messages.answers = {QMessageBox::Ok};
        const auto second = windows::StartProgram(elsewhere.path(), LockFolder());
        QVERIFY(second == nullptr);
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{nullptr}));
        QCOMPARE(messages.shown[0], (windows::Message{"Alert. !", "The programme already this Open...",
                                                      QMessageBox::Critical, QMessageBox::Ok, QMessageBox::NoButton}));
        QVERIFY(running->mainWindow()->isVisible());
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    windows::InstallFontSubstitutes();
    MainWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "main_window_test.moc"
