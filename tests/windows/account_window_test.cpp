/*
 * Drives the account window through whole programs working on user files in a temporary server
 * folder, and compares both what the boxes show and the bytes left in the file. A typical test
 * writes a file, opens it with OpenAccount(), queues answers in Messages, clicks, and then reads
 * the recorded messages and the file back. Answers have to be queued before the click that leads
 * to the question. Some tests rewrite the file behind the window's back to provoke conflicts, and
 * the later ones hold the file's lock so that a save or a clear is caught while it waits. Those
 * release the lock and call WaitForSaves() before they look at the result.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <optional>

#include "about_window.h"
#include "account_window.h"
#include "character_window.h"
#include "held_lock.h"
#include "main_window.h"
#include "window_style.h"
#include "window_test_support.h"

using namespace window_tests;
using testing_support::HeldLock;

namespace {

// The user most tests start from. Ban=2 is neither 0 nor 1 and has to show as not banned, yet
// survive saves that do not touch it. Char2 has a level but an empty name, and the name alone
// makes a slot empty. Files are compared byte for byte, so the key order and the CRLF line ends
// here count.
const std::string kAna =
    "[Generale]\r\nUsername=ana\r\nPassword=0123456789\r\nEmail=ana@example.org\r\nBan=2\r\nGroup=1\r\n"
    "[Char1]\r\nNome=Hero\r\nLevel=5\r\n"
    "[Char2]\r\nNome=\r\nLevel=9\r\n"
    "[Char3]\r\nNome=Mage\r\nLevel=7\r\n";

// A second user who differs from ana where it shows: another login, and a character in the slot
// that ana has empty. Values that reach the wrong file or window are therefore noticed.
const std::string kBob = "[Generale]\r\nUsername=bob\r\n[Char2]\r\nNome=Bobby\r\n";

// Shorthand for a text box looked up by name. The names are plain ASCII, so fromLatin1() loses
// nothing.
QLineEdit* Box(QWidget* w, const char* name) { return Control<QLineEdit>(w, QString::fromLatin1(name)); }

}  // namespace

// Each test makes its own server folder, messages and program, so the order of the tests does not
// matter. Locals are destroyed in reverse order: the opened program, declared after the folder and
// the messages, goes before them, also when a failed check returns early.
class AccountWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QuietOffscreenWarnings();
    }

    // The heading's row carries a width and height of 0, since its size is not a fixed one;
    // windowLook() checks instead that it is at least as wide as its text asks for. The rows
    // follow the window from top to bottom, which is not the order of the Tab key.
    void controls_data() {
        const ControlRow rows[] = {
            {"Label1", "label", "General Info :", TwipRect(1635, 120, 0, 0), ""},
            {"Label2", "label", "Login :", TwipRect(120, 480, 495, 255), ""},
            {"Text1", "text box", "", TwipRect(960, 480, 2295, 285), "Login"},
            {"Label3", "label", "Password :", TwipRect(120, 840, 855, 255), ""},
            {"Text2", "text box", "", TwipRect(960, 840, 2295, 285), "Password"},
            {"Label4", "label", "Email :", TwipRect(120, 1200, 615, 255), ""},
            {"Text3", "text box", "", TwipRect(960, 1200, 2295, 285), "Email"},
            {"Label5", "label", "Ban :", TwipRect(120, 1560, 1215, 255), ""},
            {"Check1", "check box", "yes or no", TwipRect(960, 1560, 1095, 255), "Ban"},
            {"Label6", "label", "Group:", TwipRect(120, 1920, 615, 255), ""},
            {"Text4", "text box", "", TwipRect(960, 1920, 375, 285), "Group"},
            {"Command1", "button", "Save", TwipRect(1680, 2400, 1215, 255), "Save"},
            {"Label7", "label", "Edit Characters :", TwipRect(120, 2880, 1935, 255), ""},
            {"Label8", "label", "Char1:", TwipRect(120, 3240, 495, 255), ""},
            {"Char1", "button", "   ", TwipRect(840, 3240, 1815, 255), "Character1"},
            {"x1", "button", "x", TwipRect(2640, 3240, 255, 255), "Delete Character 1"},
            {"Label9", "label", "Char2:", TwipRect(120, 3600, 615, 255), ""},
            {"Char2", "button", "", TwipRect(840, 3600, 1815, 255), "Character2"},
            {"x2", "button", "x", TwipRect(2640, 3600, 255, 255), "Delete Character 2"},
            {"Command3", "button", "About", TwipRect(3360, 3720, 1215, 255), ""},
            {"Label10", "label", "Char3:", TwipRect(120, 3960, 495, 255), ""},
            {"Char3", "button", "", TwipRect(840, 3960, 1815, 255), "Character3"},
            {"x3", "button", "x", TwipRect(2640, 3960, 255, 255), "Delete Character 3"},
            {"Command2", "button", "Exit", TwipRect(3360, 3960, 1215, 255), "Exit"},
            {"Image1", "picture", "", TwipRect(3120, 600, 1665, 2880), ""},
        };
        AddControlRows(rows);
    }

    // Before loading, as the window is designed.
    void controls() {
        QFETCH(ControlRow, row);
        testing_support::TempFolder folder;
        windows::Program program(nullptr, folder.path(), {});
        // native() gives the string type the platform uses for paths, wide on Windows and narrow
        // elsewhere, so the entry is built the same way on both. No u.ini is written to the
        // folder: the window is built without reading a user, and the captions are still the
        // designed ones.
        const users::UserEntry entry{"u.ini", std::filesystem::path("u.ini").native()};
        windows::AccountWindow window(
            program, windows::UserBinding{
                         std::make_shared<users::UserDocument>(users::UserFile(folder.path(), entry), "u.ini"), "u.ini",
                         0});
        VERIFY_CONTROL(&window, row);
    }

    void windowLook() {
        ServerFolder server;
        // Unlike controls(), this goes through a real load, because the title holds the name of
        // the file that was opened.
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        QCOMPARE(o.account->objectName(), QStringLiteral("Form2"));
        QCOMPARE(o.account->windowTitle(), QStringLiteral("General Info - ana.ini"));
        QCOMPARE(o.account->size(), QSize(325, 290));
        QCOMPARE(o.account->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
        QVERIFY(o.account->parentWidget() == nullptr);
        QCOMPARE(o.account->palette().color(QPalette::Window), QColor(244, 244, 244));
        auto* heading = Control<QLabel>(o.account, QStringLiteral("Label1"));
        QCOMPARE(heading->palette().color(QPalette::WindowText), QColor(0, 0, 255));
        // The heading has no designed width, so a box too narrow for the font in use would cut its
        // text; the size hint is the width that the label needs.
        QVERIFY(heading->width() >= heading->sizeHint().width());
        // The text boxes lie over the picture.
        QCOMPARE(o.account->childAt(QPoint(windows::Twips(3200), windows::Twips(500) + 10)), Box(o.account, "Text1"));
        for (const char* name : {"Text1", "Text2", "Text3", "Text4"}) {
            // A QLineEdit holds 32767 characters by default and cuts longer text without a word. A
            // raised limit keeps the box from shortening a value that is typed or pasted.
            QVERIFY(Box(o.account, name)->maxLength() > 1000000);
        }
        // The check box shows the window's background behind "yes or no",
        // not the buttons' colour.
        auto* ban = Control<QCheckBox>(o.account, QStringLiteral("Check1"));
        QVERIFY(ban != nullptr);
        // The palette alone does not prove what is painted, so the check box is drawn into an
        // image and one pixel near its right edge, halfway down and past the end of the text, is
        // read from it. The palette is compared as well, below.
        const QImage banPicture = ban->grab().toImage();
        const QPoint pastTheText(banPicture.width() - 2, banPicture.height() / 2);
        QCOMPARE(QColor(banPicture.pixel(pastTheText)), QColor(244, 244, 244));
        QCOMPARE(ban->palette().color(ban->backgroundRole()), QColor(244, 244, 244));
        QCOMPARE(Box(o.account, "Text1")->accessibleName(), QStringLiteral("Login"));
        QCOMPARE(Box(o.account, "Text4")->accessibleName(), QStringLiteral("Group"));
        QCOMPARE(Control(o.account, QStringLiteral("Check1"))->accessibleName(), QStringLiteral("Ban"));
    }

    void openingFillsControls() {
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr && o.account->isVisible());
        QCOMPARE(Box(o.account, "Text1")->text(), QStringLiteral("ana"));
        QCOMPARE(Box(o.account, "Text2")->text(), QStringLiteral("0123456789"));
        QCOMPARE(Box(o.account, "Text2")->echoMode(), QLineEdit::Password);
        // The masked text has one sign for each character, so its length is that of "0123456789",
        // 10. text() above still gives the real password.
        QCOMPARE(Box(o.account, "Text2")->displayText().size(), 10);
        QCOMPARE(Box(o.account, "Text3")->text(), QStringLiteral("ana@example.org"));
        QCOMPARE(Box(o.account, "Text4")->text(), QStringLiteral("1"));
        // Ban=2 in the file: a value other than 1 is shown here as not banned.
        QVERIFY(!Control<QCheckBox>(o.account, QStringLiteral("Check1"))->isChecked());
        // Char2 has Level=9 but no name, and so it counts as empty: its caption says so, and both
        // the slot button and its "x" are disabled. A slot's two buttons always go together in
        // these expectations.
        const struct {
            const char* slot;
            const char* clear;
            const char* caption;
            bool enabled;
        } expected[] = {{"Char1", "x1", "Hero", true}, {"Char2", "x2", "No there is Char2", false},
                        {"Char3", "x3", "Mage", true}};
        for (const auto& e : expected) {
            auto* slot = Control<QPushButton>(o.account, QString::fromLatin1(e.slot));
            QCOMPARE(slot->text(), QString::fromLatin1(e.caption));
            QCOMPARE(slot->isEnabled(), e.enabled);
            QCOMPARE(Control(o.account, QString::fromLatin1(e.clear))->isEnabled(), e.enabled);
        }
        QVERIFY(messages.shown.empty());
        // Opening reads and does not write: the file is the same to the byte, the odd Ban value
        // included.
        QCOMPARE(server.Read("ana.ini"), kAna);
    }

    // A value longer than a read gives (254 characters) is shown cut, so it
    // is read-only and says why; a save of the other boxes keeps it whole.
    void valuesLongerThanAReadAreReadOnlyAndKeptWhole() {
        // 300 letters and 12 more make 312 characters, well past the 254 that a read gives. The
        // cut falls among the letters, so the box is expected to hold 254 of them and nothing of
        // "@example.org".
        const std::string whole = std::string(300, 'e') + "@example.org";
        const std::string file = Replaced(kAna, "Email=ana@example.org", "Email=" + whole);
        ServerFolder server;
        server.Write("ana.ini", file);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        QLineEdit* email = Box(o.account, "Text3");
        QCOMPARE(email->text(), QString(254, QLatin1Char('e')));
        QVERIFY(email->isReadOnly());
        QCOMPARE(email->toolTip(), QStringLiteral("Email\nThis value is longer than the box can hold: it is shown "
                                                  "cut, and cannot be changed here"));
        QVERIFY(!Box(o.account, "Text1")->isReadOnly());
        QCOMPARE(Box(o.account, "Text1")->toolTip(), QStringLiteral("Login"));
        // The save has to carry a real change, or an untouched file would prove nothing. Were the
        // cut text written back with it, the address would end at 254 characters; the comparison
        // below catches that.
        Box(o.account, "Text1")->setText(QStringLiteral("anna"));
        CLICK(o.account, QStringLiteral("Command1"));
        QVERIFY(messages.shown.empty());
        QCOMPARE(server.Read("ana.ini"), Replaced(file, "Username=ana", "Username=anna"));
        // The save refreshes the boxes from the file, and the value there is still too long, so
        // the box must not become editable.
        QVERIFY(email->isReadOnly());
    }

    // What the server writes while the window is open shows in every box the
    // administrator has not edited, and in the slot buttons; an edited box
    // keeps its text and says what the file holds now.
    void boxesNotEditedFollowTheServer_data() {
        // Two ways a writer can change a file: the same file rewritten, or another one renamed
        // over it. A watch on the file itself can lose sight of it after a rename, so both have to
        // reach the window.
        QTest::addColumn<QString>("way");
        QTest::newRow("rewritten in place") << "in-place";
        QTest::newRow("replaced by a rename") << "replace";
    }

    void boxesNotEditedFollowTheServer() {
        QFETCH(QString, way);
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        // Edited before the server writes, so that this box is the one that must not follow.
        // setText() stands for typing in these tests.
        Box(o.account, "Text3")->setText(QStringLiteral("mine@example.org"));
        // Differs from ana.ini in nearly every place the window shows: login, email, ban, group, a
        // name for Char2 and none for Char3. The password and Char1 stay, and the edited email
        // differs from both the old value and this one.
        const std::string written =
            "[Generale]\r\nUsername=ana2\r\nPassword=0123456789\r\nEmail=server@example.org\r\nBan=1\r\n"
            "Group=4\r\n[Char1]\r\nNome=Hero\r\nLevel=5\r\n[Char2]\r\nNome=Newbie\r\n[Char3]\r\nNome=\r\n";
        QVERIFY(server.ServerChanges(way.toLatin1().constData(), "ana.ini", written));
        // The change is noticed at some later turn of the event loop, hence the wait of up to a
        // minute. Only the login is waited for; the checks after it do not wait, so they also
        // require that the other boxes and the slot buttons are refreshed in the same pass.
        QTRY_COMPARE_WITH_TIMEOUT(Box(o.account, "Text1")->text(), QStringLiteral("ana2"), 60000);
        QCOMPARE(Box(o.account, "Text4")->text(), QStringLiteral("4"));
        QVERIFY(Control<QCheckBox>(o.account, QStringLiteral("Check1"))->isChecked());
        QCOMPARE(Box(o.account, "Text3")->text(), QStringLiteral("mine@example.org"));
        QCOMPARE(Box(o.account, "Text3")->toolTip(),
                 QStringLiteral("Email\nThe user file now holds \"server@example.org\""));
        QCOMPARE(Control<QPushButton>(o.account, QStringLiteral("Char2"))->text(), QStringLiteral("Newbie"));
        QVERIFY(Control(o.account, QStringLiteral("Char2"))->isEnabled());
        QVERIFY(Control(o.account, QStringLiteral("x2"))->isEnabled());
        QCOMPARE(Control<QPushButton>(o.account, QStringLiteral("Char3"))->text(), QStringLiteral("No there is Char3"));
        QVERIFY(!Control(o.account, QStringLiteral("Char3"))->isEnabled());
        QVERIFY(!Control(o.account, QStringLiteral("x3"))->isEnabled());
        QVERIFY(messages.shown.empty());

        // The edited value still meets the file's at the save.
        messages.answers = {QMessageBox::Yes};
        CLICK(o.account, QStringLiteral("Command1"));
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.shown[0].text,
                 ConflictText(QStringLiteral("Email: \"server@example.org\" in the file, \"mine@example.org\" here")));
        QCOMPARE(server.Read("ana.ini"), Replaced(written, "Email=server@example.org", "Email=mine@example.org"));
        // After the save the box and the file agree again, so the remark about the file's value
        // has to go.
        QCOMPARE(Box(o.account, "Text3")->toolTip(), QStringLiteral("Email"));
    }

    // A key the server removed is not written back by a save of other
    // values; an edited value whose key the server removed is asked about.
    void whatTheServerRemovedStaysRemoved_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("written");  // by the server
        QTest::addColumn<QString>("question");  // empty: none
        QTest::addColumn<QString>("after");
        // The slot sections are the same in both rows and in the expected files. They show that
        // the rest of the file keeps its bytes and its place while [Generale] loses a key or
        // vanishes.
        const QString slotSections = QStringLiteral("[Char1]\r\nNome=Hero\r\nLevel=5\r\n[Char2]\r\nNome=\r\nLevel=9\r\n"
                                             "[Char3]\r\nNome=Mage\r\nLevel=7\r\n");
        // Only Email is gone from the server's file, and only the login was edited. The save
        // changes Username and leaves Email out; writing the box's old address would bring back
        // what the server deleted. With no conflict there is no question.
        QTest::newRow("a key, another value edited")
            << "Text1" << "anna"
            << QStringLiteral("[Generale]\r\nUsername=ana\r\nPassword=0123456789\r\nBan=2\r\nGroup=1\r\n") + slotSections
            << QString()
            << QStringLiteral("[Generale]\r\nUsername=anna\r\nPassword=0123456789\r\nBan=2\r\nGroup=1\r\n") + slotSections;
        // With the whole section gone, the edited email is asked about as removed. After a Yes the
        // section is made again at the end of the file with that one key: the login, password, ban
        // and group, not edited, stay removed.
        QTest::newRow("the whole section, one value edited")
            << "Text3" << "new@example.org" << slotSections
            << ConflictText(QStringLiteral("Email: removed from the file, \"new@example.org\" here"))
            << slotSections + QStringLiteral("[Generale]\r\nEmail=new@example.org\r\n");
    }

    void whatTheServerRemovedStaysRemoved() {
        QFETCH(QString, box);
        QFETCH(QString, typed);
        QFETCH(QString, written);
        QFETCH(QString, question);
        QFETCH(QString, after);
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        QVERIFY(server.ServerChanges("replace", "ana.ini", written.toStdString()));
        Control<QLineEdit>(o.account, box)->setText(typed);
        // An answer is queued only in the row that expects a question, and the number of messages
        // is checked after the click in both rows.
        if (!question.isEmpty()) {
            messages.answers = {QMessageBox::Yes};
        }
        CLICK(o.account, QStringLiteral("Command1"));
        QCOMPARE(messages.shown.size(), std::size_t(question.isEmpty() ? 0 : 1));
        if (!question.isEmpty()) {
            QCOMPARE(messages.shown[0].text, question);
        }
        QCOMPARE(QString::fromStdString(server.Read("ana.ini")), after);
    }

    // Loading another user, or closing the window, with edits not yet saved
    // asks first: Save saves them, Discard lets them go, Cancel goes back.
    void unsavedEditsAreAskedAbout_data() { AddUnsavedEditsRows({"load another user", "close"}); }

    void unsavedEditsAreAskedAbout() {
        QFETCH(QString, how);
        QFETCH(int, answer);
        ServerFolder server;
        server.Write("ana.ini", kAna);
        server.Write("bob.ini", kBob);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        Box(o.account, "Text3")->setText(QStringLiteral("edited@example.org"));
        // One answer is enough in all rows: a Save here meets an unchanged file, so no conflict
        // question follows it.
        messages.answers = {static_cast<QMessageBox::StandardButton>(answer)};
        if (how == QStringLiteral("close")) {
            CLICK(o.account, QStringLiteral("Command2"));
        } else {
            // Choosing another entry in the list is not yet a load; the question comes with the
            // click on the main window's button.
            Control<QComboBox>(o.program->mainWindow(), QStringLiteral("Combo1"))->setCurrentIndex(1);
            CLICK(o.program->mainWindow(), QStringLiteral("Command1"));
        }
        TurnEventLoop();  // a close that may go on goes on from the event loop
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{o.account}));
        QCOMPARE(messages.shown[0],
                 (windows::Message{"Attention !", UnsavedEditsText(QStringLiteral("the account"), "ana.ini"),
                                   QMessageBox::Warning, QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel,
                                   QMessageBox::Save}));
        // Save is the one answer that changes ana.ini, and then only its email. Discard and Cancel
        // leave the file alike; they differ in what becomes of the window.
        const bool saved = answer == QMessageBox::Save;
        QCOMPARE(server.Read("ana.ini"),
                 saved ? Replaced(kAna, "Email=ana@example.org", "Email=edited@example.org") : kAna);
        QCOMPARE(server.Read("bob.ini"), kBob);
        // Cancel ends the row here: the same window is still open, still on ana, and the edit is
        // still in its box, so the checks for a closed or replaced window do not apply.
        if (answer == QMessageBox::Cancel) {
            QCOMPARE(o.program->accountWindow(), o.account);
            QCOMPARE(Box(o.account, "Text3")->text(), QStringLiteral("edited@example.org"));
            return;
        }
        // The windows are asked of the program from here on, not taken from o.account, which a
        // close or a load of another user has done away with.
        if (how == QStringLiteral("close")) {
            QVERIFY(o.program->accountWindow() == nullptr);
        } else {
            QVERIFY(o.program->accountWindow() != nullptr);
            QCOMPARE(Box(o.program->accountWindow(), "Text1")->text(), QStringLiteral("bob"));
        }
        QCOMPARE(VisibleWindows(QStringLiteral("Form2")), how == QStringLiteral("close") ? 0 : 1);
    }

    // A value longer than its box shows its start, after opening and after a save.
    void longValuesShowTheirStart() {
        // With one letter in front, each value is 121 characters long, far wider than its box but
        // below the 254 characters at which a box would turn read-only.
        const std::string longer(120, 'w');
        ServerFolder server;
        server.Write("ana.ini", "[Generale]\r\nUsername=u" + longer + "\r\nPassword=p" + longer + "\r\nEmail=e" +
                                    longer + "\r\nGroup=g" + longer + "\r\nBan=0\r\n");
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        for (const char* name : {"Text1", "Text2", "Text3", "Text4"}) {
            QLineEdit* box = Box(o.account, name);
            QCOMPARE(box->text().size(), 121);
            // A QLineEdit scrolls so that its cursor is in view, and setText() leaves the cursor
            // at the end. Cursor position 0 is therefore what makes the beginning of a long value
            // visible.
            QCOMPARE(box->cursorPosition(), 0);
        }
        // One letter more than before, so the save has something to write and the box is filled
        // again afterwards; this setText() itself has just moved the cursor to the end.
        Box(o.account, "Text3")->setText(QStringLiteral("e") + QString::fromStdString(longer) + QStringLiteral("x"));
        CLICK(o.account, QStringLiteral("Command1"));
        QCOMPARE(Box(o.account, "Text3")->cursorPosition(), 0);
    }

    // A missing section has to look the same as a section with an empty name, so that a file with
    // no characters at all opens without trouble.
    void noSlotSectionsShowsAllEmpty() {
        ServerFolder server;
        server.Write("a.ini", "[Generale]\r\nUsername=a\r\n");
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        for (int n = 1; n <= 3; ++n) {
            auto* slot = Control<QPushButton>(o.account, QStringLiteral("Char%1").arg(n));
            QCOMPARE(slot->text(), QStringLiteral("No there is Char%1").arg(n));
            QVERIFY(!slot->isEnabled());
            QVERIFY(!Control(o.account, QStringLiteral("x%1").arg(n))->isEnabled());
        }
    }

    void tabOrderSkipsDisabledButtonsAndStartsAtLogin() {
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        // Until the window is active the application has no focus widget to report, so the focus
        // can be checked only after this wait.
        QVERIFY(QTest::qWaitForWindowActive(o.account));
        QCOMPARE(QApplication::focusWidget(), Box(o.account, "Text1"));
        // Char2 and x2 are missing from the chain because ana's second slot is empty and both are
        // disabled. The order is not that of the screen: after Save comes Exit, then the slot
        // buttons, then their "x" buttons, and About last.
        QCOMPARE(TabChain(Box(o.account, "Text1")),
                 (QStringList{"Text1", "Text2", "Text3", "Check1", "Text4", "Command1", "Command2", "Char1", "Char3",
                              "x1", "x3", "Command3"}));
    }

    void saveWritesTheFiveValues_data() {
        QTest::addColumn<QString>("file");
        QTest::newRow("plain name") << QStringLiteral("ana.ini");
        // On Windows a name no ANSI code page holds is reached only by its wide form.
        QTest::newRow("name beyond the code pages") << QStringLiteral("\u0100dam.ini");
    }

    void saveWritesTheFiveValues() {
        QFETCH(QString, file);
        // toStdString() gives UTF-8, the form in which the test's server folder takes file names
        // here.
        const std::string name = file.toStdString();
        ServerFolder server;
        server.Write(name, kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        // The list must show the name unharmed; a name squeezed through a code page would come out
        // changed and the file could not be opened by it.
        QCOMPARE(Control<QComboBox>(o.program->mainWindow(), QStringLiteral("Combo1"))->currentText(), file);
        Box(o.account, "Text3")->setText(QStringLiteral("new@example.org"));
        CLICK(o.account, QStringLiteral("Command1"));
        // Only what was changed is written: the "2" nobody touched stays.
        std::string expected = kAna;
        expected = Replaced(expected, "ana@example.org", "new@example.org");
        QCOMPARE(server.Read(name), expected);
        // A deliberate change of the ban is written as 1, and that is when the odd 2 goes. The
        // expected text builds on the first save, so the new email has to survive the second one
        // too.
        Control<QCheckBox>(o.account, QStringLiteral("Check1"))->setChecked(true);
        CLICK(o.account, QStringLiteral("Command1"));
        expected = Replaced(expected, "Ban=2", "Ban=1");
        QCOMPARE(server.Read(name), expected);
        QVERIFY(messages.shown.empty());
        QVERIFY(o.account->isVisible());
    }

    // With no Ban key the box is unchecked. A save then adds the keys that were already absent at
    // opening, empty or with Ban=0, although no box was edited. This differs from a key removed
    // since the opening, which a save leaves out.
    void missingBanIsNotABan() {
        ServerFolder server;
        server.Write("a.ini", "[Generale]\r\nUsername=a\r\n");
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        QVERIFY(!Control<QCheckBox>(o.account, QStringLiteral("Check1"))->isChecked());
        CLICK(o.account, QStringLiteral("Command1"));
        QCOMPARE(server.Read("a.ini"),
                 std::string("[Generale]\r\nUsername=a\r\nPassword=\r\nEmail=\r\nGroup=\r\nBan=0\r\n"));
    }

    // In the password row the reason names the value but not the character, so no part of a
    // password appears on the screen; the email row does show the character and its code point.
    void saveFailureIsShown_data() {
        QTest::addColumn<QString>("box");  // where the character the file cannot store goes; none: read-only
        QTest::addColumn<QString>("reason");
        QTest::newRow("read-only file") << "" << QStringLiteral("the file is read-only");
        QTest::newRow("character the file cannot store")
            << "Text3"
            << QStringLiteral("the value of \"Email\" holds the character \"\u263A\" (U+263A), which the user file "
                              "cannot store");
        QTest::newRow("the password is never shown")
            << "Text2" << QStringLiteral("the value of \"Password\" holds a character that the user file cannot store");
    }

    void saveFailureIsShown() {
        QFETCH(QString, box);
        QFETCH(QString, reason);
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        if (box.isEmpty()) {
            // This replaces the permissions by the owner's right to read, which takes away the
            // right to write. On Windows it sets the read-only attribute.
            std::filesystem::permissions(server.User("ana.ini"), std::filesystem::perms::owner_read);
        } else {
            Control<QLineEdit>(o.account, box)->setText(QStringLiteral("smile \u263A"));
        }
        // A valid edit goes along with the bad one. The file must still equal kAna at the end, so
        // a save that fails over one value may not write the other: it is all or nothing.
        Box(o.account, "Text1")->setText(QStringLiteral("changed"));
        messages.answers = {QMessageBox::Ok};
        CLICK(o.account, QStringLiteral("Command1"));
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{o.account}));
        QCOMPARE(messages.shown[0],
                 (windows::Message{"Attention !", QStringLiteral("The changes could not be saved in ana.ini: ") + reason,
                                   QMessageBox::Critical, QMessageBox::Ok, QMessageBox::NoButton}));
        QCOMPARE(server.Read("ana.ini"), kAna);
    }

    // A save that is made but not confirmed by the disk says both.
    void saveMadeWithAWarningSaysSo() {
        Messages messages;
        messages.answers = {QMessageBox::Ok};
        // No user file is needed here: SaveAsking() is called directly with a step that claims
        // success with a warning, an outcome that is hard to bring about on a real disk.
        windows::BackgroundWork work([](bool) {});
        QWidget over;
        // Two flags, because a save that ends without success and one that has not ended would
        // look the same in "saved" alone. The end is reported later, through the event loop, so
        // the test waits for "ended" and reads "saved" after it.
        bool saved = false;
        bool ended = false;
        windows::SaveAsking(
            work, &over, QStringLiteral("ana.ini"),
            [](const users::Answers&) {
                return users::SaveOutcome{
                    users::Status::Warned("saved, but the disk did not confirm it (Input/output error)"), {}, {}};
            },
            [&](const windows::SaveEnd& end) {
                saved = end.saved;
                ended = true;
            });
        QTRY_VERIFY(ended);
        QVERIFY(saved);
        QCOMPARE(messages.shown.size(), std::size_t(1));
        // A warning is not a failure: saved is true and the icon is Warning, where the failures
        // above use Critical.
        QCOMPARE(messages.shown[0],
                 (windows::Message{"Attention !",
                                   QStringLiteral("The changes were saved in ana.ini, with a warning: saved, but the "
                                                  "disk did not confirm it (Input/output error)"),
                                   QMessageBox::Warning, QMessageBox::Ok, QMessageBox::NoButton}));
    }

    // An in-place save of ana.ini was cut short, and its journal cannot be
    // settled while another copy holds the file's lock: the window opens on
    // what the file holds, and says that it may be cut short.
    void readBesideAnUnsettledSaveWarns() {
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        // The program is started without opening the user, unlike in most tests, because the
        // journal and the lock have to be in place before the load.
        const std::unique_ptr<windows::Program> program = Start(server);
        QVERIFY(program != nullptr);
        std::filesystem::create_directory(server.User(".users-admin"));
        const std::string after = Replaced(kAna, "Ban=2", "Ban=1");
        // A journal is named by a hash of its file's name; on Windows, where
        // names that differ only in case name one file, of the name in capitals.
#ifdef _WIN32
        const char* const journal = "f7f5441762cf9f61.journal";
#else
        const char* const journal = "7f6aef48cdb49e21.journal";
#endif
        // Each part is preceded by its length: 7 for the seven letters of "ana.ini", then the size
        // and bytes of the old contents, then those of the new. A wrong size would make this a
        // broken journal and not an unsettled one, so the sizes are taken from the strings.
        testing_support::WriteBytes(server.User(".users-admin") / journal,
                                    "users-admin in-place save 1\n7\nana.ini" + std::to_string(kAna.size()) + "\n" +
                                        kAna + std::to_string(after.size()) + "\n" + after);
        // Taken before the load and held to the end of the test, so the journal cannot be settled
        // at any moment in between.
        HeldLock lock(server.User("ana.ini"));
        QVERIFY(lock.Held());
        messages.answers = {QMessageBox::Ok};
        program->mainWindow()->findChild<QComboBox*>(QStringLiteral("Combo1"))->setCurrentIndex(0);
        CLICK(program->mainWindow(), QStringLiteral("Command1"));
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.shown[0],
                 (windows::Message{"Attention !",
                                   QStringLiteral("The user file ana.ini was read, with a warning: an interrupted save "
                                                  "of this file could not be settled, so what was read may be cut "
                                                  "short"),
                                   QMessageBox::Warning, QMessageBox::Ok, QMessageBox::NoButton}));
        // A warning does not stop the load: the window opens all the same, on the contents that
        // could be read.
        QVERIFY(program->accountWindow() != nullptr);
        QCOMPARE(Box(program->accountWindow(), "Text1")->text(), QStringLiteral("ana"));
    }

    void clearingAskedNoChangesNothing() {
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        // A No ends the matter: no second message follows, and the name, the buttons and the file
        // stay. No is also the default button, so pressing Return by habit deletes nothing.
        messages.answers = {QMessageBox::No};
        CLICK(o.account, QStringLiteral("x3"));
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{o.account}));
        QCOMPARE(messages.shown[0],
                 (windows::Message{"Attention !", "It Certainty that the Delete Want Character Mage ?!",
                                   QMessageBox::NoIcon, QMessageBox::Yes | QMessageBox::No, QMessageBox::No}));
        QCOMPARE(server.Read("ana.ini"), kAna);
        QCOMPARE(Control<QPushButton>(o.account, QStringLiteral("Char3"))->text(), QStringLiteral("Mage"));
        QVERIFY(Control(o.account, QStringLiteral("x3"))->isEnabled());
    }

    void clearingAskedYesClearsTheSlot() {
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        // Two messages are expected, so two answers are queued in their order: the Yes to the
        // question, then the Ok for the report of success.
        messages.answers = {QMessageBox::Yes, QMessageBox::Ok};
        CLICK(o.account, QStringLiteral("x1"));
        QCOMPARE(messages.shown.size(), std::size_t(2));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{o.account, o.account}));
        QCOMPARE(messages.shown[1], (windows::Message{"Success !", "The Character Hero It was Deleted With Success",
                                                      QMessageBox::Information, QMessageBox::Ok,
                                                      QMessageBox::NoButton}));
        auto* slot = Control<QPushButton>(o.account, QStringLiteral("Char1"));
        QCOMPARE(slot->text(), QStringLiteral("No there is Char1"));
        QVERIFY(!slot->isEnabled());
        QVERIFY(!Control(o.account, QStringLiteral("x1"))->isEnabled());
        const std::string after = server.Read("ana.ini");
        // Clearing empties the name and sets numbers to 0: Level goes from 5 to 0, and Gold=0 is
        // written although ana's section had no such key. The section is searched for and not
        // compared whole, so keys after these do not matter. The next line shows that another slot
        // is left alone.
        QVERIFY(after.find("[Char1]\r\nNome=\r\nLevel=0\r\nGold=0\r\n") != std::string::npos);
        QVERIFY(after.find("[Char3]\r\nNome=Mage\r\nLevel=7\r\n") != std::string::npos);
    }

    void clearingThatFailsSaysSoAndKeepsTheButtons() {
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        // Made read-only after the opening, so that the load succeeds and it is the clear that
        // fails.
        std::filesystem::permissions(server.User("ana.ini"), std::filesystem::perms::owner_read);
        messages.answers = {QMessageBox::Yes, QMessageBox::Ok};
        CLICK(o.account, QStringLiteral("x1"));
        QCOMPARE(messages.shown.size(), std::size_t(2));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{o.account, o.account}));
        QCOMPARE(messages.shown[1],
                 (windows::Message{"Attention !", "The Character Hero could not be Deleted: the file is read-only",
                                   QMessageBox::Critical, QMessageBox::Ok, QMessageBox::NoButton}));
        // The buttons follow the file and not the wish: as the character is still there, the slot
        // keeps its name and both buttons stay usable for another try.
        QCOMPARE(Control<QPushButton>(o.account, QStringLiteral("Char1"))->text(), QStringLiteral("Hero"));
        QVERIFY(Control(o.account, QStringLiteral("Char1"))->isEnabled());
        QVERIFY(Control(o.account, QStringLiteral("x1"))->isEnabled());
        QCOMPARE(server.Read("ana.ini"), kAna);
    }

    void loadAgainForTheSameUserOnlyBringsItToFront() {
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        // The unsaved text tells the two outcomes apart: a reload would put "ana" back in the box,
        // while bringing the window to the front leaves it. No answer is queued, as nothing should
        // be asked.
        Box(o.account, "Text1")->setText(QStringLiteral("typed, not saved"));
        CLICK(o.program->mainWindow(), QStringLiteral("Command1"));
        QCOMPARE(o.program->accountWindow(), o.account);
        QCOMPARE(Box(o.account, "Text1")->text(), QStringLiteral("typed, not saved"));
        QCOMPARE(VisibleWindows(QStringLiteral("Form2")), 1);
    }

    // A change of choice must never send one user's values into another's file.
    void loadAfterChoosingAnotherUserStartsAfresh() {
        ServerFolder server;
        server.Write("ana.ini", kAna);
        server.Write("bob.ini", kBob);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        // A character window is opened too, because it belongs to ana and must not outlive the
        // change to bob.
        CLICK(o.account, QStringLiteral("Char1"));
        QVERIFY(o.program->characterWindow() != nullptr);
        auto* combo = Control<QComboBox>(o.program->mainWindow(), QStringLiteral("Combo1"));
        combo->setCurrentIndex(1);
        // Still bound to ana while bob is merely chosen.
        Box(o.account, "Text3")->setText(QStringLiteral("ana@new.example.org"));
        // Saves by the user the window was opened on, not by the list's present choice: ana.ini
        // gets the address and bob.ini stays as it was. It also leaves no unsaved edit behind, so
        // the load below has nothing to ask.
        CLICK(o.account, QStringLiteral("Command1"));
        QVERIFY(server.Read("ana.ini").find("Email=ana@new.example.org\r\n") != std::string::npos);
        QCOMPARE(server.Read("bob.ini"), kBob);

        CLICK(o.program->mainWindow(), QStringLiteral("Command1"));
        QVERIFY(o.program->characterWindow() == nullptr);
        // Fetched anew from the program, since loading bob gives an account window of its own;
        // o.account is not used after this load.
        QWidget* account = o.program->accountWindow();
        QVERIFY(account != nullptr);
        QCOMPARE(Box(account, "Text1")->text(), QStringLiteral("bob"));
        QCOMPARE(Control<QPushButton>(account, QStringLiteral("Char2"))->text(), QStringLiteral("Bobby"));
        QCOMPARE(VisibleWindows(QStringLiteral("Form2")), 1);
    }

    void closingWithoutEditsClosesTheCharacterWindowAndAsksNothing() {
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        CLICK(o.account, QStringLiteral("Char3"));
        QVERIFY(o.program->characterWindow() != nullptr);
        CLICK(o.account, QStringLiteral("Command2"));
        QVERIFY(o.program->accountWindow() == nullptr);
        QVERIFY(o.program->characterWindow() == nullptr);
        // Counts what is on the screen as well as what the program remembers: a window that was
        // forgotten but left visible would pass the two checks above.
        QCOMPARE(VisibleWindows(QStringLiteral("Form2")) + VisibleWindows(QStringLiteral("Form3")), 0);
        QVERIFY(messages.shown.empty());
        QCOMPARE(server.Read("ana.ini"), kAna);
        // Loading after the close has to build a fresh window; a program that still thought ana
        // was open would have nothing to bring to the front.
        CLICK(o.program->mainWindow(), QStringLiteral("Command1"));
        QCOMPARE(Box(o.program->accountWindow(), "Text1")->text(), QStringLiteral("ana"));
    }

    // A name is shown as it is: an "&" makes no access key.
    void ampersandInANameStaysAnAmpersand() {
        ServerFolder server;
        server.Write("a.ini", "[Char1]\r\nNome=R&D <b>\r\n");
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        auto* slot = Control<QPushButton>(o.account, QStringLiteral("Char1"));
        // A QPushButton takes a single "&" as the mark of an access key and hides it, so the
        // caption holds "&&" and is drawn as "R&D". The window title, the label and the message
        // carry the name with its one "&".
        QCOMPARE(slot->text(), QStringLiteral("R&&D <b>"));
        CLICK(o.account, QStringLiteral("Char1"));
        QCOMPARE(o.program->characterWindow()->windowTitle(), QStringLiteral("Modification of Character R&D <b>"));
        QCOMPARE(Control<QLabel>(o.program->characterWindow(), QStringLiteral("Label1"))->text(),
                 QStringLiteral("Modification of Character R&D <b>:"));
        messages.answers = {QMessageBox::No};
        CLICK(o.account, QStringLiteral("x1"));
        QCOMPARE(messages.shown.back().text, QStringLiteral("It Certainty that the Delete Want Character R&D <b> ?!"));
    }

    // The server rewrites the file while the window is open.
    void saveKeepsWhatTheServerWroteMeanwhile() {
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        // Both sides change different values: the server the ban and the password, the
        // administrator the email. Nothing overlaps, so the save merges them without a question.
        std::string outside = kAna;
        outside = Replaced(outside, "Ban=2", "Ban=1");
        outside = Replaced(outside, "Password=0123456789", "Password=changed");
        server.Write("ana.ini", outside);
        Box(o.account, "Text3")->setText(QStringLiteral("new@example.org"));
        CLICK(o.account, QStringLiteral("Command1"));
        QVERIFY(messages.shown.empty());
        // The server's text with only the email exchanged. If the save wrote all its boxes, Ban
        // and Password would fall back to what was loaded.
        std::string expected = outside;
        expected = Replaced(expected, "ana@example.org", "new@example.org");
        QCOMPARE(server.Read("ana.ini"), expected);
        // The boxes now show the file as it is.
        QVERIFY(Control<QCheckBox>(o.account, QStringLiteral("Check1"))->isChecked());
        QCOMPARE(Box(o.account, "Text2")->text(), QStringLiteral("changed"));
    }

    // Yes writes the box over the file's value, No keeps the file's value
    // (and shows it), Cancel writes nothing and keeps the box.
    void valueChangedOnBothSidesIsAskedAbout_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("fileText");
        QTest::addColumn<QString>("question");
        QTest::addColumn<int>("answer");
        // The question quotes both emails but neither password: for a password it says only that
        // both sides changed it.
        const QString email =
            ConflictText(QStringLiteral("Email: \"server@example.org\" in the file, \"mine@example.org\" here"));
        const QString password = ConflictText(QStringLiteral("Password: changed both in the file and here"));
        QTest::newRow("email, yes") << "Text3" << "Email=server@example.org" << email << int(QMessageBox::Yes);
        QTest::newRow("email, no") << "Text3" << "Email=server@example.org" << email << int(QMessageBox::No);
        QTest::newRow("email, cancel") << "Text3" << "Email=server@example.org" << email << int(QMessageBox::Cancel);
        QTest::newRow("password, yes") << "Text2" << "Password=server-secret" << password << int(QMessageBox::Yes);
    }

    void valueChangedOnBothSidesIsAskedAbout() {
        QFETCH(QString, box);
        QFETCH(QString, fileText);
        QFETCH(QString, question);
        QFETCH(int, answer);
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        const bool email = box == QStringLiteral("Text3");
        // The conflict needs three different values: the one loaded, the server's, written now,
        // and the administrator's, typed next. If the file still held the loaded value there would
        // be nothing to ask.
        std::string outside = kAna;
        const std::string old = email ? "Email=ana@example.org" : "Password=0123456789";
        outside = Replaced(outside, old, fileText.toStdString());
        server.Write("ana.ini", outside);
        const QString mine = email ? QStringLiteral("mine@example.org") : QStringLiteral("my-secret");
        Control<QLineEdit>(o.account, box)->setText(mine);
        messages.answers = {static_cast<QMessageBox::StandardButton>(answer)};
        CLICK(o.account, QStringLiteral("Command1"));
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{o.account}));
        QCOMPARE(messages.shown[0],
                 (windows::Message{"Attention !", question, QMessageBox::Warning,
                                   QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::No}));
        // The server's text is the result for No and for Cancel alike; only Yes replaces the
        // disputed line. No is the default button, so the careless answer does not overwrite the
        // server's value.
        std::string expected = outside;
        const std::string theirs = fileText.toStdString();
        if (answer == QMessageBox::Yes) {
            expected = Replaced(expected, theirs, (email ? "Email=" : "Password=") + mine.toStdString());
        }
        QCOMPARE(server.Read("ana.ini"), expected);
        const QString shown = answer == QMessageBox::No ? QString::fromStdString(theirs.substr(theirs.find('=') + 1))
                                                        : mine;
        QCOMPARE(Control<QLineEdit>(o.account, box)->text(), shown);
    }

    void unreadableFileOpensNoWindow_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("reason");
        // The words in brackets are the system's own and differ between platforms, so they come
        // from a helper and are not spelled out.
        QTest::newRow("missing") << "missing" << "the file does not exist (" + NoSuchFileWords() + ")";
        QTest::newRow("a folder") << "folder" << "a folder or another non-file stands where the file should be";
        QTest::newRow("Users folder gone") << "users gone"
                                           << "the folder of the file does not exist (" + NoSuchFileWords() + ")";
    }

    void unreadableFileOpensNoWindow() {
        QFETCH(QString, how);
        QFETCH(QString, reason);
#ifdef _WIN32
        if (how == QStringLiteral("users gone")) {
            QSKIP("On Windows the program holds the Users folder open, sharing no deletion: nobody removes it");
        }
#endif
        ServerFolder server;
        server.Write("ana.ini", kAna);
        server.Write("bob.ini", kBob);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        // The edit is there to show that the open window survives, and it also brings the question
        // that comes before the other file is read.
        Box(o.account, "Text1")->setText(QStringLiteral("typed"));
        if (how == QStringLiteral("users gone")) {
            std::filesystem::remove_all(server.Path() / "Users");
        } else {
            // bob.ini is still in the list, since that was filled while the file existed; a
            // missing entry could not be chosen at all.
            std::filesystem::remove(server.User("bob.ini"));
            if (how == QStringLiteral("folder")) {
                std::filesystem::create_directory(server.User("bob.ini"));
            }
        }
        Control<QComboBox>(o.program->mainWindow(), QStringLiteral("Combo1"))->setCurrentIndex(1);
        // The edit may go; the other user's file then cannot be read.
        messages.answers = {QMessageBox::Discard, QMessageBox::Ok};
        CLICK(o.program->mainWindow(), QStringLiteral("Command1"));
        QCOMPARE(messages.shown.size(), std::size_t(2));
        // The two messages come from different windows: the question about the edits from the
        // account window that holds them, the read failure from the main window where the load was
        // asked for.
        QCOMPARE(messages.askers, (std::vector<QWidget*>{o.account, o.program->mainWindow()}));
        QCOMPARE(messages.shown[1],
                 (windows::Message{"Attention !", QStringLiteral("The user file bob.ini could not be read: ") + reason,
                                   QMessageBox::Critical, QMessageBox::Ok, QMessageBox::NoButton}));
        // The window already open stays as it was.
        QCOMPARE(o.program->accountWindow(), o.account);
        QCOMPARE(Box(o.account, "Text1")->text(), QStringLiteral("typed"));
        QCOMPARE(VisibleWindows(QStringLiteral("Form2")), 1);
    }

    void saveIntoAVanishedFileMakesNoFile() {
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        // Removed after the opening. A save works only on a file that is there: making a new one
        // would bring back a user the server has deleted, holding nothing but the values of this
        // window.
        std::filesystem::remove(server.User("ana.ini"));
        Box(o.account, "Text1")->setText(QStringLiteral("changed"));
        messages.answers = {QMessageBox::Ok};
        CLICK(o.account, QStringLiteral("Command1"));
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{o.account}));
        QCOMPARE(messages.shown[0].text, QStringLiteral("The changes could not be saved in ana.ini: the file no longer exists"));
        QVERIFY(!std::filesystem::exists(server.User("ana.ini")));
    }

    // Guards against deleting the wrong character: the administrator agreed to lose Hero, and the
    // slot no longer holds Hero. The two rows differ in the words and in whether the buttons stay
    // enabled afterwards.
    void clearingAfterTheSlotChangedClearsNothing_data() {
        QTest::addColumn<QString>("nowName");
        QTest::addColumn<QString>("text");
        QTest::newRow("another character") << "Rogue" << "The Character Hero was not Deleted: the slot now holds the character Rogue";
        QTest::newRow("emptied") << "" << "The Character Hero was not Deleted: the slot is now empty";
    }

    void clearingAfterTheSlotChangedClearsNothing() {
        QFETCH(QString, nowName);
        QFETCH(QString, text);
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        std::string outside = kAna;
        outside = Replaced(outside, "Nome=Hero", "Nome=" + nowName.toStdString());
        // Written without turning the event loop here before the click, so the window still speaks
        // of Hero while the file has moved on.
        server.Write("ana.ini", outside);
        messages.answers = {QMessageBox::Yes, QMessageBox::Ok};
        CLICK(o.account, QStringLiteral("x1"));
        QCOMPARE(messages.shown.size(), std::size_t(2));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{o.account, o.account}));
        QCOMPARE(messages.shown[1], (windows::Message{"Attention !", text, QMessageBox::Critical, QMessageBox::Ok,
                                                      QMessageBox::NoButton}));
        // The refused clear writes nothing, so the new name stays even after a Yes.
        QCOMPARE(server.Read("ana.ini"), outside);
        auto* slot = Control<QPushButton>(o.account, QStringLiteral("Char1"));
        // Though nothing was deleted, the button is brought up to date: "Rogue" and enabled in one
        // row, the empty caption and disabled in the other.
        QCOMPARE(slot->text(), nowName.isEmpty() ? QStringLiteral("No there is Char1") : nowName);
        QCOMPARE(slot->isEnabled(), !nowName.isEmpty());
        QCOMPARE(Control(o.account, QStringLiteral("x1"))->isEnabled(), !nowName.isEmpty());
    }

    // The real box, not the answerer: it opens over the window that asks,
    // and nothing else in the program can be used until it is answered.
    void realMessageBoxOpensOverTheAskingWindow() {
        ServerFolder server;
        server.Write("ana.ini", kAna);
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        // The values are copied while the box is open, since it is gone by the time the click
        // returns and the checks run. parent is only compared and belongs to the program.
        struct Seen {
            QString text;
            QWidget* parent = nullptr;
            Qt::WindowModality modality = Qt::NonModal;
            QPoint centre;
        };
        std::optional<Seen> seen;
        QTimer watch;
        watch.setInterval(10);
        // An open message box runs an event loop of its own inside the click, so the test's next
        // line is not reached until it is answered. A timer started beforehand still fires in that
        // inner loop, finds the box and presses No.
        QObject::connect(&watch, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // The first ticks can come before the box is up; they return and leave the timer
            // running for the next try, 10 ms later.
            if (box == nullptr || !box->isVisible()) {
                return;
            }
            // Stopped before the click on No, so that a further tick cannot look at the box while
            // it closes.
            watch.stop();
            seen = Seen{box->text(), box->parentWidget(), box->windowModality(), box->frameGeometry().center()};
            box->button(QMessageBox::No)->click();
        });
        watch.start();
        CLICK(o.account, QStringLiteral("x3"));
        QVERIFY(seen.has_value());
        QCOMPARE(seen->text, QStringLiteral("It Certainty that the Delete Want Character Mage ?!"));
        QCOMPARE(seen->parent, o.account);
        QCOMPARE(seen->modality, Qt::ApplicationModal);
        // Centred over it, as far as the screen's edge allows.
        QVERIFY(o.account->frameGeometry().contains(seen->centre));
        // The height is compared exactly but the width only by containment, because a box wider
        // than the window may be pushed sideways to stay on the screen.
        QCOMPARE(seen->centre.y(), o.account->frameGeometry().center().y());
        // The window keeps its own frame.
        QCOMPARE(o.account->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
        QVERIFY(o.account->parentWidget() == nullptr);
        QCOMPARE(server.Read("ana.ini"), kAna);
    }

    // A save that waits on another writer's lock leaves the windows drawn,
    // and taking no input, until it is done.
    void saveWaitingOnALockKeepsTheEventLoopAndTakesNoInput() {
        ServerFolder server;
        server.Write("ana.ini", kAna);
        server.Write("bob.ini", kBob);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        // A third window is opened so that the test can show that all three are blocked, and not
        // just the one that saves.
        CLICK(o.account, QStringLiteral("Char1"));
        QWidget* character = o.program->characterWindow();
        QVERIFY(character != nullptr);
        QWidget* main = o.program->mainWindow();
        Box(o.account, "Text3")->setText(QStringLiteral("new@example.org"));
        auto* save = Control<QPushButton>(o.account, QStringLiteral("Command1"));

        // Declared after o, so that a failed check that returns early lets go of the lock before o
        // is destroyed, and no save is left waiting on it.
        HeldLock lock(server.User("ana.ini"));
        QVERIFY(lock.Held());
        // A plain mouseClick() is used where a lock is held, because the test has to go on while
        // the save is still waiting. WaitForSaves() then marks the save's end, after the release.
        QTest::mouseClick(save, Qt::LeftButton);
        int ticks = 0;
        QTimer timer;
        // A timer of 0 ms fires once the event loop has handled what was waiting. Three ticks
        // while the lock is held prove that the loop keeps running; a save waiting on the GUI
        // thread would let none through.
        QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(0);
        QVERIFY(QTest::qWaitFor([&] { return ticks >= 3; }, 60000));
        timer.stop();
        // Still waiting on the lock: nothing written yet.
        QCOMPARE(server.Read("ana.ini"), kAna);
        for (QWidget* window : {o.account, character, main}) {
            QVERIFY2(!window->isEnabled(), qPrintable(window->objectName()));
        }
        // Qt disables the children along with their window, so checking single controls shows that
        // no box or button has been left open to input.
        QVERIFY(!save->isEnabled());
        QVERIFY(!Box(o.account, "Text1")->isEnabled());
        QVERIFY(!Control(main, QStringLiteral("Command1"))->isEnabled());
        QVERIFY(QApplication::overrideCursor() != nullptr);
        QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        // Typing, "Save" again, "Load" of another user and the main window's
        // close all do nothing meanwhile; nothing is asked.
        QTest::keyClicks(Box(o.account, "Text1"), QStringLiteral("zz"));
        QTest::mouseClick(save, Qt::LeftButton);
        Control<QComboBox>(main, QStringLiteral("Combo1"))->setCurrentIndex(1);
        // Called directly, since a click on the disabled button could not reach it. The program
        // itself has to refuse a load while a save is running, or the window would be replaced
        // under it.
        o.program->LoadUser(1);
        QVERIFY(!main->close());
        TurnEventLoop();
        QCOMPARE(o.program->accountWindow(), o.account);
        QVERIFY(main->isVisible());
        QVERIFY(messages.shown.empty());
        QCOMPARE(server.Read("ana.ini"), kAna);

        lock.Release();
        QVERIFY(WaitForSaves());
        QCOMPARE(server.Read("ana.ini"), Replaced(kAna, "ana@example.org", "new@example.org"));
        QCOMPARE(server.Read("bob.ini"), kBob);
        QVERIFY(QApplication::overrideCursor() == nullptr);
        for (QWidget* window : {o.account, character, main}) {
            QVERIFY2(window->isEnabled(), qPrintable(window->objectName()));
        }
        QVERIFY(save->isEnabled());
        // A disabled widget loses the keyboard focus, so it has to be given back to the button
        // that had it, or someone working by keyboard would have to start over.
        QCOMPARE(o.account->focusWidget(), save);
        QCOMPARE(Box(o.account, "Text1")->text(), QStringLiteral("ana"));
        QCOMPARE(Box(o.account, "Text3")->text(), QStringLiteral("new@example.org"));
        QVERIFY(messages.shown.empty());
        // Input comes back: the same boxes save again.
        QTest::keyClick(Box(o.account, "Text1"), Qt::Key_End);
        QTest::keyClicks(Box(o.account, "Text1"), QStringLiteral("zz"));
        CLICK(o.account, QStringLiteral("Command1"));
        QVERIFY(server.Read("ana.ini").find("Username=anazz\r\n") != std::string::npos);
    }

    // The close waits for the save's end, and then goes through.
    void closeDuringASaveClosesAfterIt() {
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        CLICK(o.account, QStringLiteral("Char3"));
        QVERIFY(o.program->characterWindow() != nullptr);
        Box(o.account, "Text4")->setText(QStringLiteral("7"));
        HeldLock lock(server.User("ana.ini"));
        QVERIFY(lock.Held());
        QTest::mouseClick(Control(o.account, QStringLiteral("Command1")), Qt::LeftButton);
        // close() returns false because the close is put off: the window stays, and so does the
        // character window, until the save has ended. Closing at once would take away the window
        // to which the result is reported.
        QVERIFY(!o.account->close());
        TurnEventLoop();
        QVERIFY(o.account->isVisible());
        QCOMPARE(o.program->accountWindow(), o.account);
        QVERIFY(o.program->characterWindow() != nullptr);
        QCOMPARE(server.Read("ana.ini"), kAna);

        lock.Release();
        QVERIFY(WaitForSaves());
        QCOMPARE(server.Read("ana.ini"), Replaced(kAna, "Group=1", "Group=7"));
        // No second close() is called: the one refused earlier is carried out at the save's end
        // and takes the character window with it. The edit has been saved by then, so nothing is
        // asked about it.
        QVERIFY(!o.account->isVisible());
        QVERIFY(o.program->accountWindow() == nullptr);
        QVERIFY(o.program->characterWindow() == nullptr);
        QVERIFY(messages.shown.empty());
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }

    // The failure comes once the lock is free, over a window that can be
    // used again, with the normal cursor.
    void failedSaveAfterALockStillSaysSo() {
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        // The save is bound to fail, but it finds that out only after it has the lock. So there is
        // no message while it waits, and one after the release.
        std::filesystem::permissions(server.User("ana.ini"), std::filesystem::perms::owner_read);
        Box(o.account, "Text1")->setText(QStringLiteral("changed"));
        HeldLock lock(server.User("ana.ini"));
        QVERIFY(lock.Held());
        messages.answers = {QMessageBox::Ok};
        QTest::mouseClick(Control(o.account, QStringLiteral("Command1")), Qt::LeftButton);
        TurnEventLoop();
        QVERIFY(messages.shown.empty());
        QVERIFY(!o.account->isEnabled());

        lock.Release();
        QVERIFY(WaitForSaves());
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{o.account}));
        QCOMPARE(messages.shown[0],
                 (windows::Message{"Attention !", "The changes could not be saved in ana.ini: the file is read-only",
                                   QMessageBox::Critical, QMessageBox::Ok, QMessageBox::NoButton}));
        // What Messages recorded at the moment the message came: one entry for the one message.
        // The checks after it look at the state once everything is over, which would not show a
        // window still blocked while the message was up.
        QCOMPARE(messages.moments, (std::vector<Messages::Moment>{{true, false, true}}));
        QVERIFY(o.account->isEnabled());
        QVERIFY(QApplication::overrideCursor() == nullptr);
        // The text that could not be saved stays in the box, so the administrator can try again
        // without typing it anew.
        QCOMPARE(Box(o.account, "Text1")->text(), QStringLiteral("changed"));
        QCOMPARE(server.Read("ana.ini"), kAna);
    }

    // The question comes on the GUI thread between two tries, each of which
    // waits on the lock without holding up the windows.
    void conflictQuestionComesBetweenTwoSlowTries() {
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        const std::string outside = Replaced(kAna, "Email=ana@example.org", "Email=server@example.org");
        server.Write("ana.ini", outside);
        Box(o.account, "Text3")->setText(QStringLiteral("mine@example.org"));
        // Held in an optional so that the callback below can replace it by a new lock on the same
        // file; the first one has been released by then.
        std::optional<HeldLock> lock(std::in_place, server.User("ana.ini"));
        QVERIFY(lock->Held());
        bool heldAgain = false;
        messages.answers = {QMessageBox::Yes};
        messages.whenShown = [&](const windows::Message&) {
            // The first try has let go of the file: the second waits anew.
            lock.emplace(server.User("ana.ini"));
            // Only noted here and checked later: a failing QVERIFY inside the lambda would leave
            // the lambda and not the test.
            heldAgain = lock->Held();
        };
        QTest::mouseClick(Control(o.account, QStringLiteral("Command1")), Qt::LeftButton);
        TurnEventLoop();
        QVERIFY(messages.shown.empty());
        QVERIFY(!o.account->isEnabled());

        // Lets the first try through. It finds the server's email in place of the loaded one,
        // writes nothing, and ends in the question.
        lock->Release();
        QVERIFY(QTest::qWaitFor([&] { return !messages.shown.empty(); }, 60000));
        QVERIFY(heldAgain);
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.shown[0].text,
                 ConflictText(QStringLiteral("Email: \"server@example.org\" in the file, \"mine@example.org\" here")));
        QCOMPARE(messages.moments, (std::vector<Messages::Moment>{{true, false, true}}));
        // The second try waits on the lock taken while the question was up.
        TurnEventLoop();
        QVERIFY(!o.account->isEnabled());
        // The Yes has been given, yet the file is unchanged: an answer alone writes nothing, the
        // second try has to get the lock first.
        QCOMPARE(server.Read("ana.ini"), outside);

        lock->Release();
        QVERIFY(WaitForSaves());
        QCOMPARE(server.Read("ana.ini"), Replaced(outside, "Email=server@example.org", "Email=mine@example.org"));
        // Still one message: the second try carries the answer of the first, and as the file's
        // email has not changed again, it does not ask once more.
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QVERIFY(o.account->isEnabled());
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }

    // "x" clears off the GUI thread too: the question first, then the
    // waiting clear, then what came of it.
    void clearWaitingOnALockTakesNoInputAndSaysWhatCameOfIt() {
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        // Taken before the click. The question needs no lock and still comes at once; it is the
        // clear after the Yes that has to wait.
        HeldLock lock(server.User("ana.ini"));
        QVERIFY(lock.Held());
        messages.answers = {QMessageBox::Yes, QMessageBox::Ok};
        QTest::mouseClick(Control(o.account, QStringLiteral("x1")), Qt::LeftButton);
        TurnEventLoop();
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.shown[0].text, QStringLiteral("It Certainty that the Delete Want Character Hero ?!"));
        // The question has been answered and the clear is waiting, so the windows are blocked
        // again and the wait cursor is shown, just as during a save.
        QVERIFY(!o.account->isEnabled());
        QVERIFY(!o.program->mainWindow()->isEnabled());
        QVERIFY(QApplication::overrideCursor() != nullptr);
        QCOMPARE(server.Read("ana.ini"), kAna);
        // The refused close is remembered while the clear runs, and is carried out only after the
        // report of success has been answered.
        QVERIFY(!o.account->close());
        QVERIFY(o.account->isVisible());

        lock.Release();
        QVERIFY(WaitForSaves());
        QCOMPARE(messages.shown.size(), std::size_t(2));
        QCOMPARE(messages.shown[1], (windows::Message{"Success !", "The Character Hero It was Deleted With Success",
                                                      QMessageBox::Information, QMessageBox::Ok,
                                                      QMessageBox::NoButton}));
        // One entry for the question and one for the report, both alike: the block on the windows
        // begins after the first and is over before the second.
        QCOMPARE(messages.moments,
                 (std::vector<Messages::Moment>{{true, false, true}, {true, false, true}}));
        QVERIFY(server.Read("ana.ini").find("[Char1]\r\nNome=\r\nLevel=0\r\nGold=0\r\n") != std::string::npos);
        // The close that came meanwhile went through afterwards.
        QVERIFY(!o.account->isVisible());
        QVERIFY(o.program->accountWindow() == nullptr);
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }

    // The About window opens beside the account window and not in its place; the main window has a
    // button of the same name for it.
    void aboutButtonOpensTheAboutWindow() {
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        CLICK(o.account, QStringLiteral("Command3"));
        QVERIFY(o.program->aboutWindow() != nullptr && o.program->aboutWindow()->isVisible());
        QVERIFY(o.account->isVisible());
    }
};

// The substitutes have to be in place before the first window is built, since the heading's width
// check depends on the font in use. qExec() returns the number of failed tests, which becomes the
// exit code.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    windows::InstallFontSubstitutes();
    AccountWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "account_window_test.moc"
