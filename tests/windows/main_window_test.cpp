/*
 * Starts the user administration program on temporary server folders and drives its main window as
 * an administrator would, with clicks, keys and file changes, then checks what the windows and
 * messages show. Typically a test fills a ServerFolder, makes a Messages object and then starts
 * the program; locals end in reverse order, so the program ends while the other two still exist.
 * Messages supplies the answers to questions and records what was shown and which window asked.
 * Tests that rely on matches first wait until the user files have been read once, save the two
 * that watch that read as it runs. Later file changes arrive through the event loop, so they are
 * polled for.
 */
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QAbstractItemView>
#include <QCompleter>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "about_window.h"
#include "account_window.h"
#include "character_window.h"
#include "main_window.h"
#include "user_index.h"
#include "window_style.h"
#include "window_test_support.h"

using namespace window_tests;

// Qt Test finds the tests through the meta-object: private slots without parameters are run, and a
// slot named like a test with _data behind it supplies that test's rows instead of counting as a
// test. A new test must therefore stand under private slots, while the helpers stand under plain
// private. Q_OBJECT in a .cpp file also needs the .moc include at the end, or the program does not
// link.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this slot once, before the first test, so it holds for the whole run.
    void initTestCase() {
        QuietOffscreenWarnings();
    }

    // Two of these rectangles overlap. At 15 twips to the pixel, which is 96 dpi, Combo1 spans x
    // 96 to 249 and y 48 to 69, and Label1 x 8 to 137 and y 48 to 65. windowLook probes the point
    // (100, 50), which lies in both, to see which control is on top, so moving either one here may
    // call for another point there.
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
        // The whole row travels as one ControlRow value, and QFETCH wants exactly the type and
        // name the column was added with. The program is started anew for each row, so no row
        // depends on what another left behind.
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
        // Equal minimum and maximum sizes are what keeps the user from resizing the window; the
        // size compare above would pass for a resizable one too.
        QCOMPARE(w->minimumSize(), w->maximumSize());
        const Qt::WindowFlags flags = w->windowFlags();
        // The window type shares one flag word with the hints, so it is cut out with the mask
        // first. A plain compare with Qt::Window would fail as soon as the close button hint is
        // set.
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
        // font() gives the family that was asked for, even where no such font is installed, while
        // QFontInfo gives the one the system settled on. The first must hold on each machine; the
        // second is checked below just where the family asked for is absent.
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

    // Both rows expect the same list, so handing the program a list begun early must make no
    // visible difference.
    void listHoldsTheUsersWithNoneChosen_data() {
        QTest::addColumn<bool>("early");
        QTest::newRow("listed after the checks") << false;
        QTest::newRow("listed on a thread from the start") << true;
    }

    void listHoldsTheUsersWithNoneChosen() {
        QFETCH(bool, early);
        ServerFolder server;
        // Written out of order, with one name that is no .ini file: the list must drop notes.txt,
        // take the upper-case .INI and come out sorted. Comparing plain bytes would give the same
        // order here, since "A" comes before "b" and "z"; listOrderIgnoresCaseOnly has the names
        // that tell the two apart.
        server.Write("zed.ini", "");
        server.Write("Ana.ini", "");
        server.Write("notes.txt", "");
        server.Write("bob.INI", "");
        Messages messages;
        // Declared ahead of the program, so it is destroyed after it: the program is handed a
        // pointer to the list inside this optional.
        std::optional<windows::EarlyUserList> list;
        if (early) {
            list.emplace(server.Path());
        }
        // Called directly because the early list has to be passed in, with null for none. The
        // result may be null when the start is refused, hence the check before Show.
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

    // As the README tells it: case ignored, beyond ASCII too; digits as
    // characters; "_" after the letters, which are compared upper case.
    void listOrderIgnoresCaseOnly() {
        ServerFolder server;
        for (const char* name : {"user9.ini", "\u00e9clair.ini", "a_b.ini", "Zed.ini", "user10.ini", "AB.ini", "b.ini"}) {
            server.Write(name, "");
        }
        Messages messages;
        auto program = Start(server);
        auto* combo = Control<QComboBox>(program->mainWindow(), QStringLiteral("Combo1"));
        QStringList items;
        for (int i = 0; i < combo->count(); ++i) {
            items << combo->itemText(i);
        }
        // Upper case decides "AB" against "a_b": "B" is 0x42 and "_" is 0x5F, so AB.ini comes
        // first, whereas lower case "b", 0x62, would put it second. user10 stands before user9
        // because "1" is less than "9" as a character. The accented name comes last, as its
        // capital, U+00C9, lies beyond "Z".
        QCOMPARE(items, (QStringList{"AB.ini", "a_b.ini", "b.ini", "user10.ini", "user9.ini", "Zed.ini",
                                     QString::fromUtf8("\u00e9clair.ini")}));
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
        // With an interval of 1 ms and a delay of 2 ms before each key, each letter starts a new
        // search from the current row. The sorted list is Ana, bob, Bruno, zed: Z goes to zed, B
        // wraps round to bob, the next B moves on to Bruno, A goes to Ana and B to bob again.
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
        // An hour cannot run out between two keys, so R joins the B typed before it and the search
        // is for "br". That moves on from bob to Bruno; R alone would match no name here.
        QApplication::setKeyboardInputInterval(60 * 60 * 1000);
        QTest::keyClick(combo, Qt::Key_R);
        // The interval belongs to the whole application, so the old value is put back before the
        // last compare, which returns from the test when it fails.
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
        // A chosen row of -1 means none. The long lists put the widest name or the chosen row far
        // from the top, so a popup that measured just the first rows, or those on screen, would
        // come out too narrow or on the wrong row.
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
            // Five digits with leading zeros make the order by name equal the order by number, so
            // names matches the sorted combo row for row. Without them user10 would sort before
            // user9, and the widest and chosen rows would mean different users in the two boxes.
            // The long name keeps its place too, as its digits are unique.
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

        // The yardstick is an ordinary QComboBox filled with the same names. It gets the same
        // font, geometry and parent size, because a popup's size depends on them, and its window
        // is shown since a popup is placed from its box on the screen.
        QWidget plainWindow;
        plainWindow.setFont(window->font());
        plainWindow.resize(window->size());
        auto* plain = new QComboBox(&plainWindow);
        plain->setFont(combo->font());
        plain->addItems(names);
        plain->setGeometry(combo->geometry());
        plain->setCurrentIndex(chosen);
        plainWindow.show();

        // Opened twice, so that a size or row that is right at the first opening and drifts at the
        // second is caught as well.
        for (int opening = 0; opening < 2; ++opening) {
            combo->showPopup();
            plain->showPopup();
            QWidget* popup = combo->view()->window();
            QVERIFY(popup->isVisible());
            QCOMPARE(popup->size(), plain->view()->window()->size());
            QCOMPARE(combo->view()->currentIndex().row(), plain->view()->currentIndex().row());
            // The last row must have a place in the view while the popup is open, even when it
            // lies thousands of rows below the visible part; an invalid rectangle would mean that
            // the view has not laid it out.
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
        // Focus is given just to an active window; until then focusWidget() may be null or belong
        // to no control of this window.
        QVERIFY(QTest::qWaitForWindowActive(w));
        QCOMPARE(QApplication::focusWidget(), Control(w, QStringLiteral("Command1")));
        QCOMPARE(TabChain(Control(w, QStringLiteral("Command1"))),
                 (QStringList{"Command1", "Combo1", "FindUser", "Command2", "Command3"}));
    }

    void enterAndEscapePressNothing() {
        ServerFolder server;
        Messages messages;
        auto program = Start(server);
        QWidget* w = program->mainWindow();
        QVERIFY(QTest::qWaitForWindowActive(w));
        // The focus starts on Command1, as tabOrderAndFirstFocus checks. Had Enter pressed it,
        // Load without a chosen user would have shown a message, so the empty list of messages
        // below is what proves that nothing was pressed. Escape is covered by the window still
        // being visible.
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

    // The drop-down starts with no row chosen whether or not it has users, so both rows must end
    // in the same message. Without an account window, and with the main window still up, the
    // refusal has left things as they were.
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
        // Opens the account, character and about windows besides the main one, so the end of the
        // program has four windows to close. The file is read before the edit, and the edit is
        // never saved, so the compare at the end shows whether ending wrote anything.
        combo->setCurrentIndex(0);
        CLICK(program->mainWindow(), QStringLiteral("Command1"));
        CLICK(program->accountWindow(), QStringLiteral("Char1"));
        CLICK(program->mainWindow(), QStringLiteral("Command3"));
        const std::string before = server.Read("a.ini");
        Control<QLineEdit>(program->characterWindow(), QStringLiteral("Nome"))->setText(QStringLiteral("Unsaved"));

        auto* exitButton = Control<QPushButton>(program->mainWindow(), QStringLiteral("Command2"));
        QVERIFY(exitButton != nullptr);
        // Both ways of ending go through this one lambda, so the button and the close box are held
        // to the same question, the same answers and the same outcome.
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
        // After No the program must be just as it was: not ending, its window up and the chosen
        // user kept.
        QVERIFY(!program->Ending());
        QVERIFY(program->mainWindow()->isVisible());
        QCOMPARE(combo->currentIndex(), 0);

        // Yes, then the character's unsaved name is let go.
        messages.answers = {QMessageBox::Yes, QMessageBox::Discard};
        askToEnd();
        QCOMPARE(messages.shown.size(), std::size_t(3));  // asked once more, then about the edit, nothing else
        // The records add up over the whole test: one question from the first try, then two from
        // the second. The last one is asked by the character window, since that is where the
        // unsaved edit is.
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
        // The pointer must stay the same, which a second window would break, and the count of
        // visible windows catches one that was opened but not kept in the program.
        QCOMPARE(program->aboutWindow(), about);
        QCOMPARE(VisibleWindows(QStringLiteral("Form4")), 1);
        QVERIFY(program->mainWindow()->isVisible());
    }

    // ---- finding a user by login or e-mail --------------------------------

    void searchFieldSitsInFreeRoom() {
        ServerFolder server;
        Messages messages;
        auto program = Start(server);
        QWidget* w = program->mainWindow();
        auto* find = Control<QLineEdit>(w, QStringLiteral("FindUser"));
        QVERIFY(find != nullptr);
        // In pixels, at 15 twips each, the field spans x 96 to 249 and y 82 to 103. Combo1 above
        // it ends at y 69, Command1 to its left at x 89, and Command2 and Command3 to its right
        // begin at x 264, so there are only a few pixels to spare on the left.
        QCOMPARE(find->geometry(), TwipRect(1440, 1230, 2295, 315));
        QCOMPARE(Control<QLabel>(w, QStringLiteral("FoundUsers"))->geometry(), TwipRect(3840, 765, 1335, 255));
        // Over none of the controls the window had.
        for (const char* name : {"Command1", "Command2", "Command3", "Combo1", "Label1", "Label2"}) {
            QVERIFY2(!Control(w, QString::fromLatin1(name))->geometry().intersects(find->geometry()), name);
        }
        QCOMPARE(w->size(), QSize(350, 110));
    }

    void findsByLoginOrEmailCaseIgnored_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("found");
        QTest::addColumn<QString>("count");
        QTest::newRow("a login") << "carla" << QStringList{"carla.ini"} << "1 found";
        QTest::newRow("part of an e-mail") << "mail.test" << QStringList{"Bruno.ini"} << "1 found";
        QTest::newRow("a login in other case") << "bRUNOk" << QStringList{"Bruno.ini"} << "1 found";
        QTest::newRow("an e-mail in other case") << "MAIL.TEST" << QStringList{"Bruno.ini"} << "1 found";
        QTest::newRow("a letter beyond ASCII in other case") << "\u00c9LODIE" << QStringList{"eve.ini"} << "1 found";
        QTest::newRow("several, in the list's order") << "example" << QStringList{"ana.ini", "carla.ini"}
                                                      << "2 found";
        QTest::newRow("login of one, e-mail of another") << "ana" << QStringList{"ana.ini", "Bruno.ini"}
                                                         << "2 found";
        // dirk.ini cannot be read and its login would be zoltan, so this row and the next show
        // that neither the entry's name nor anything inside such a file is matched.
        QTest::newRow("an entry's name is no login") << "dirk" << QStringList{} << "none found";
        QTest::newRow("an unreadable file's login") << "zoltan" << QStringList{} << "none found";
        QTest::newRow("a password is never searched") << "s3cret" << QStringList{} << "none found";
    }

    void findsByLoginOrEmailCaseIgnored() {
        QFETCH(QString, text);
        QFETCH(QStringList, found);
        QFETCH(QString, count);
        ServerFolder server;
        WriteSearchUsers(server);
        Messages messages;
        auto program = Start(server);
        QWidget* w = program->mainWindow();
        // Without this wait the matches could be those of a part of the files, and the counts
        // would depend on timing.
        QVERIFY(AwaitIndex(w));
        auto* find = Control<QLineEdit>(w, QStringLiteral("FindUser"));
        find->setFocus();
        QTest::keyClicks(find, text);
        QCOMPARE(Found(w), found);
        QCOMPARE(Control<QLabel>(w, QStringLiteral("FoundUsers"))->text(), count);
        QCOMPARE(find->text(), text);  // the matches leave the text as typed
        // Every entry stays in the list, the unreadable one too.
        QCOMPARE(Control<QComboBox>(w, QStringLiteral("Combo1"))->count(), 5);
        QVERIFY(messages.shown.empty());
    }

    // Enter takes the first match, Down and Enter the next; a click would
    // take the one clicked. The drop-down then shows it and Load opens it.
    void choosingAMatchSelectsItAndLoadOpensIt_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("downs");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("login");
        QTest::newRow("the only match") << "mail.test" << 0 << "Bruno.ini" << "BrunoK";
        QTest::newRow("the second of two") << "example" << 1 << "carla.ini" << "carla";
    }

    void choosingAMatchSelectsItAndLoadOpensIt() {
        QFETCH(QString, text);
        QFETCH(int, downs);
        QFETCH(QString, entry);
        QFETCH(QString, login);
        ServerFolder server;
        WriteSearchUsers(server);
        Messages messages;
        auto program = Start(server);
        QWidget* w = program->mainWindow();
        QVERIFY(AwaitIndex(w));
        auto* find = Control<QLineEdit>(w, QStringLiteral("FindUser"));
        // The keys go to the field first and to the popup afterwards. The first match is already
        // the current row when the popup opens, so no Down takes Bruno.ini and one Down takes the
        // second match of "example", carla.ini.
        find->setFocus();
        QTest::keyClicks(find, text);
        QAbstractItemView* popup = Completer(w)->popup();
        QVERIFY(popup->isVisible());
        for (int i = 0; i < downs; ++i) {
            QTest::keyClick(popup, Qt::Key_Down);
        }
        QTest::keyClick(popup, Qt::Key_Return);
        QVERIFY(!popup->isVisible());
        auto* combo = Control<QComboBox>(w, QStringLiteral("Combo1"));
        QCOMPARE(combo->currentText(), entry);
        // The login shown in the account window proves that Load opened the entry chosen through
        // the search, not merely that the drop-down shows its name.
        CLICK(w, QStringLiteral("Command1"));
        QVERIFY(program->accountWindow() != nullptr);
        QCOMPARE(Control<QLineEdit>(program->accountWindow(), QStringLiteral("Text1"))->text(), login);
        QVERIFY(messages.shown.empty());
    }

    void manyMatchesAreAllShownAndCounted() {
        ServerFolder server;
        constexpr int kUsers = 1500;
        for (int i = 0; i < kUsers; ++i) {
            const std::string id = QStringLiteral("%1").arg(i, 4, 10, QLatin1Char('0')).toStdString();
            server.Write("u" + id + ".ini", "[Generale]\r\nUsername=player" + id + "\r\nEmail=p" + id +
                                                "@guild.test\r\n");
        }
        // The one user without "guild" in its login or e-mail: the count must be 1,500 and not
        // 1,501. By name it sorts before the others, so a popup that let it in would also shift
        // row 1234 checked below.
        server.Write("solo.ini", "[Generale]\r\nUsername=solo\r\nEmail=solo@elsewhere.test\r\n");
        Messages messages;
        auto program = Start(server);
        QWidget* w = program->mainWindow();
        QVERIFY(AwaitIndex(w));
        auto* find = Control<QLineEdit>(w, QStringLiteral("FindUser"));
        find->setFocus();
        QTest::keyClicks(find, QStringLiteral("GUILD"));
        QCOMPARE(Control<QLabel>(w, QStringLiteral("FoundUsers"))->text(), QStringLiteral("1,500 found"));
        QAbstractItemView* popup = Completer(w)->popup();
        QVERIFY(popup->isVisible());
        QCOMPARE(popup->model()->rowCount(), kUsers);
        QCOMPARE(popup->model()->index(1234, 0).data().toString(),
                 QStringLiteral("u1234.ini: player1234, p1234@guild.test"));
        // The last of them can be chosen too.
        QTest::keyClick(popup, Qt::Key_End, Qt::ControlModifier);
        // Ctrl+End moves to the last row, so a popup cut off at some limit would choose an earlier
        // user than u1499.
        QTest::keyClick(popup, Qt::Key_Return);
        QCOMPARE(Control<QComboBox>(w, QStringLiteral("Combo1"))->currentText(), QStringLiteral("u1499.ini"));
        // Narrowed by more letters, while the popup is open.
        find->setFocus();
        // No login or e-mail written here holds an x, so this one letter is enough to leave no
        // match.
        QTest::keyClicks(find, QStringLiteral("x"));
        QCOMPARE(Control<QLabel>(w, QStringLiteral("FoundUsers"))->text(), QStringLiteral("none found"));
        QVERIFY(!popup->isVisible());
    }

    // The field says it is still reading, and finds what is read so far,
    // at each step of the first read (each step seen as it is told).
    void tellsItIsReadingAndFindsWhatIsReadSoFar() {
        ServerFolder server;
        constexpr int kUsers = 2500;
        for (int i = 0; i < kUsers; ++i) {
            const std::string id = QStringLiteral("%1").arg(i, 4, 10, QLatin1Char('0')).toStdString();
            server.Write("u" + id + ".ini", "[Generale]\r\nUsername=player" + id + "\r\nEmail=p" + id + "@x.test\r\n");
        }
        Messages messages;
        auto program = Start(server);
        QWidget* w = program->mainWindow();
        auto* find = Control<QLineEdit>(w, QStringLiteral("FindUser"));
        auto* label = Control<QLabel>(w, QStringLiteral("FoundUsers"));
        auto* index = w->findChild<windows::UserIndex*>();
        QVERIFY(index != nullptr);
        QVERIFY(!index->Complete());  // no file is read before the event loop runs and the window is drawn
        QCOMPARE(find->placeholderText(), QStringLiteral("Reading the users..."));
        QCOMPARE(label->text(), QStringLiteral("reading..."));
        find->setFocus();
        // The search is typed before any file is read. Each user's e-mail holds "@x.test", so from
        // here on the number of matches equals the number of files read, and the label can be
        // checked against ReadOnce().
        QTest::keyClicks(find, QStringLiteral("@X.TEST"));
        QCOMPARE(label->text(), QStringLiteral("0 so far..."));
        const std::map<std::size_t, QString> counts = {{1000, "1,000"}, {2000, "2,000"}};
        struct Step {
            std::size_t read;
            QString label;
            QString placeholder;
            QString tooltip;
        };
        std::vector<Step> steps;
        // Slots run in the order they were connected, so those connected while the program started
        // have run before this one takes its sample. Connected earlier, it could record the texts
        // of the step before.
        connect(index, &windows::UserIndex::Changed, this, [&] {
            steps.push_back({index->ReadOnce(), label->text(), find->placeholderText(), find->toolTip()});
        });
        QVERIFY(AwaitIndex(w));
        QVERIFY(steps.size() >= 2);
        for (const Step& step : steps) {
            // Part-way steps must fall on a full thousand: a step at any other number is not in
            // counts and fails. The step with all 2,500 files read is left to the checks after the
            // loop.
            if (step.read < kUsers) {
                QVERIFY(counts.contains(step.read));
                const QString count = counts.at(step.read);
                QCOMPARE(step.label, count + QStringLiteral(" so far..."));
                QCOMPARE(step.placeholder, QStringLiteral("Reading the users..."));
                QCOMPARE(step.tooltip, QStringLiteral("Still reading the users' files: %1 of 2,500 read.").arg(count));
            }
        }
        QCOMPARE(steps.back().read, std::size_t(kUsers));
        QCOMPARE(label->text(), QStringLiteral("2,500 found"));
        QCOMPARE(find->placeholderText(), QStringLiteral("Login or e-mail"));
    }

    // Ending while the first read runs: the read stops at the file it is
    // on, and nothing of it reaches the windows that are gone. The end is
    // asked for as the first thousand files are told of, when the next
    // thousand have just begun.
    void endsWhileTheIndexIsReading() {
        ServerFolder server;
        for (int i = 0; i < 3000; ++i) {
            server.Write(QStringLiteral("u%1.ini").arg(i).toStdString(), "[Generale]\r\nUsername=p\r\n");
        }
        Messages messages;
        auto program = Start(server);
        auto* index = program->mainWindow()->findChild<windows::UserIndex*>();
        QVERIFY(index != nullptr);
        // QPointer turns null when its object is deleted, so it can tell after the end that the
        // index is gone, where the plain pointer would dangle.
        QPointer<windows::UserIndex> watched(index);
        std::optional<std::size_t> readAtEnd;
        connect(index, &windows::UserIndex::Changed, this, [&] {
            if (!readAtEnd) {
                readAtEnd = index->ReadOnce();
                // Queued, because this runs inside a signal the index is sending: ending the
                // program at once would delete the sender in the middle of its own signal. The
                // test on readAtEnd lets the end be asked for only once.
                QMetaObject::invokeMethod(this, [&] { program.reset(); }, Qt::QueuedConnection);
            }
        });
        QVERIFY(QTest::qWaitFor([&] { return program == nullptr; }, 60000));
        QCOMPARE(readAtEnd, std::optional<std::size_t>(1000));
        QVERIFY(watched.isNull());
        QCoreApplication::processEvents();  // a result that was on its way finds nobody
        QCOMPARE(VisibleWindows(), 0);
    }

    // The server changes a file while the window is open: the search finds
    // the file by what it holds now.
    void searchFollowsTheServer_data() {
        QTest::addColumn<QString>("way");
        QTest::newRow("rewritten in place") << "in-place";
        QTest::newRow("replaced by a rename") << "replace";
    }

    void searchFollowsTheServer() {
        QFETCH(QString, way);
        ServerFolder server;
        WriteSearchUsers(server);
        Messages messages;
        auto program = Start(server);
        QWidget* w = program->mainWindow();
        QVERIFY(AwaitIndex(w));
        QVERIFY(server.ServerChanges(qPrintable(way), "carla.ini",
                                     "[Generale]\r\nUsername=carolina\r\nEmail=c.arla@example.org\r\n"));
        auto* find = Control<QLineEdit>(w, QStringLiteral("FindUser"));
        find->setFocus();
        QTest::keyClicks(find, QStringLiteral("carolina"));
        // Polled, since the change reaches the index some time after the file is written. Until
        // then the search for "carolina" finds nothing.
        QTRY_COMPARE_WITH_TIMEOUT(Found(w), QStringList{"carla.ini"}, 60000);
        // The old login is gone, and the next change is followed too.
        SetSearch(find, QStringLiteral("carla"));
        QCOMPARE(Found(w), QStringList{});
        QVERIFY(server.ServerChanges(qPrintable(way), "carla.ini", "[Generale]\r\nUsername=carla\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Found(w), QStringList{"carla.ini"}, 60000);
        QVERIFY(messages.shown.empty());
    }

    // The popup open, a match moved to: a re-read of another match leaves
    // the administrator's place, and shows what that file holds now.
    void movedToMatchStaysAsTheIndexFollows() {
        ServerFolder server;
        WriteSearchUsers(server);
        Messages messages;
        auto program = Start(server);
        QWidget* w = program->mainWindow();
        QVERIFY(AwaitIndex(w));
        auto* find = Control<QLineEdit>(w, QStringLiteral("FindUser"));
        find->setFocus();
        QTest::keyClicks(find, QStringLiteral("example"));
        QAbstractItemView* popup = Completer(w)->popup();
        // "example" matches ana.ini and carla.ini, in that order, and the first is current when
        // the popup opens, so one Down lands on carla.ini.
        QTest::keyClick(popup, Qt::Key_Down);
        QCOMPARE(popup->currentIndex().data().toString(), QStringLiteral("carla.ini: carla, c.arla@example.org"));
        // Made after the first read is done and before the file changes: the signals of the first
        // read are not counted, and the one for this change cannot be missed.
        QSignalSpy reread(w->findChild<windows::UserIndex*>(), &windows::UserIndex::Changed);
        // The new e-mail still holds "example", so ana.ini stays a match and both rows keep their
        // numbers; what changes is the text of row 0.
        QVERIFY(server.ServerChanges("in-place", "ana.ini", "[Generale]\r\nUsername=ana\r\nEmail=ana@example.net\r\n"));
        // Not QSignalSpy::wait: an event loop begun after a test's program
        // ended the application returns at once.
        QTRY_VERIFY_WITH_TIMEOUT(reread.count() > 0, 60000);
        QVERIFY(popup->isVisible());
        QCOMPARE(popup->model()->index(0, 0).data().toString(), QStringLiteral("ana.ini: ana, ana@example.net"));
        QCOMPARE(popup->currentIndex().data().toString(), QStringLiteral("carla.ini: carla, c.arla@example.org"));
    }

    // A file that goes is found by nothing; put back, it is found again.
    void fileRemovedAndPutBack() {
        ServerFolder server;
        WriteSearchUsers(server);
        Messages messages;
        auto program = Start(server);
        QWidget* w = program->mainWindow();
        QVERIFY(AwaitIndex(w));
        auto* find = Control<QLineEdit>(w, QStringLiteral("FindUser"));
        find->setFocus();
        QTest::keyClicks(find, QStringLiteral("BrunoK"));
        QCOMPARE(Found(w), QStringList{"Bruno.ini"});
        QVERIFY(server.ServerChanges("remove", "Bruno.ini"));
        QTRY_COMPARE_WITH_TIMEOUT(Found(w), QStringList{}, 60000);
        // The file comes back without an e-mail; its login alone has to be enough to find it.
        QVERIFY(server.ServerChanges("replace", "Bruno.ini", "[Generale]\r\nUsername=BrunoK\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Found(w), QStringList{"Bruno.ini"}, 60000);
        QVERIFY(messages.shown.empty());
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
        // An empty path stands for a program folder that cannot be told. In the other two rows the
        // folder exists, but holds no Users, or holds a file of that name. The three must end
        // alike, with no program and one message.
        const auto program = windows::StartProgram(
            programFolder == QStringLiteral("unknown") ? std::filesystem::path() : folder.path(), LockFolder());
        QVERIFY(program == nullptr);
        QCOMPARE(messages.shown.size(), std::size_t(1));
        // The message has no parent, as a refused start leaves no main window to ask from.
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
        // The same lock folder is what makes this a second copy, and running must stay alive until
        // then. If the users folder were checked first, the message would be the one about the
        // missing folder.
        const auto second = windows::StartProgram(elsewhere.path(), LockFolder());
        QVERIFY(second == nullptr);
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{nullptr}));
        QCOMPARE(messages.shown[0], (windows::Message{"Alert. !", "The programme already this Open...",
                                                      QMessageBox::Critical, QMessageBox::Ok, QMessageBox::NoButton}));
        QVERIFY(running->mainWindow()->isVisible());
    }
private:
    // Five users: three readable accounts, one too large to be read, one whose e-mail holds a letter beyond ASCII (Windows-1252 bytes).
    static void WriteSearchUsers(const ServerFolder& server) {
        // The search tests lean on these exact texts. The password is in no other field, Bruno's
        // e-mail contains "ana", and carla's has a dot so that "carla" matches her login alone. A
        // change here can alter the expected matches and counts of several tests.
        server.Write("ana.ini", "[Generale]\r\nUsername=ana\r\nPassword=s3cret\r\nEmail=ana@example.com\r\n");
        server.Write("Bruno.ini", "[Generale]\r\nUsername=BrunoK\r\nEmail=banana@Mail.Test\r\n");
        server.Write("carla.ini", "[Generale]\r\nUsername=carla\r\nEmail=c.arla@example.org\r\n");
        server.Write("dirk.ini", "[Generale]\r\nUsername=zoltan\r\nEmail=z@big.test\r\n");
        // Past the 256 MB a user file may hold, so never read (sparse: no disk taken).
        std::filesystem::resize_file(server.User("dirk.ini"), 257 * 1024 * 1024);
        // The hex escape ends at the "l", which is no hex digit; a letter from a to f right after
        // it would be read as part of the escape.
        server.Write("eve.ini", "[Generale]\r\nUsername=eve\r\nEmail=\xe9lodie@web.test\r\n");
    }

    // Until the first read of every file is done; a minute at most, a
    // guard against a hang.
    static bool AwaitIndex(QWidget* main) {
        // qWaitFor runs the event loop while it waits, which the index needs to get on with its
        // reading. The result is false when the window has no index or the time runs out, so
        // callers wrap it in QVERIFY.
        auto* index = main->findChild<windows::UserIndex*>();
        return index != nullptr && QTest::qWaitFor([index] { return index->Complete(); }, 60000);
    }

    static QCompleter* Completer(QWidget* main) { return main->findChild<QCompleter*>(); }

    // The entries the popup offers, as the rows' entry names.
    static QStringList Found(QWidget* main) {
        QStringList entries;
        const QAbstractItemModel* model = Completer(main)->popup()->model();
        for (int i = 0; model != nullptr && i < model->rowCount(); ++i) {
            entries << model->index(i, 0).data().toString().section(QLatin1Char(':'), 0, 0);
        }
        return entries;
    }

    static void SetSearch(QLineEdit* find, const QString& text) {
        // The old text is removed and the new one typed with key events, because setText does not
        // send textEdited and so would not act as typing does.
        find->selectAll();
        QTest::keyClick(find, Qt::Key_Backspace);
        QTest::keyClicks(find, text);
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Put in place before the tests make any window, as windowLook checks which fonts the windows'
    // families resolve to. It comes after the QApplication, which has to exist before fonts are
    // used.
    windows::InstallFontSubstitutes();
    MainWindowTest test;
    // The exit code is the number of failed tests, so 0 means that they passed.
    return QTest::qExec(&test, argc, argv);
}

#include "main_window_test.moc"
