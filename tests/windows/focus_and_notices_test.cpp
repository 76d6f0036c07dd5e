// Where the keyboard goes when a window closes or a box ends, what a window
// says of a loss nobody asked about, and the real boxes' keys: Return on a
// destructive question, the access keys of the unsaved-edits question.
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "about_window.h"
#include "character_window.h"
#include "window_test_support.h"

using namespace window_tests;

namespace {

constexpr const char* kKeys[] = {"Dir", "Map",  "MvSpeed", "X",  "Y",    "ClassID", "HP",     "SP",     "MaxHP",
                                 "MaxSP", "Agi", "Pdef", "Mdef", "Str", "Int", "Dex", "Level", "Exp", "Chara",
                                 "Gold", "Weapon", "Armor1", "Armor2", "Armor3", "Armor4"};

// A slot section whose every value names its slot and key.
std::string Section(int slot, const std::string& name) {
    std::string text = "[Char" + std::to_string(slot) + "]\r\nNome=" + name + "\r\n";
    for (const char* key : kKeys) {
        text += std::string(key) + "=" + std::to_string(slot) + key + "\r\n";
    }
    return text;
}

const std::string kAccount = "[Generale]\r\nUsername=ana\r\nPassword=pw\r\nEmail=ana@example.org\r\nGroup=1\r\nBan=0\r\n";
const std::string kFile = kAccount + Section(1, "Hero") + Section(2, "Rogue");

// The account window of the first user, with `slot` opened in the character
// window; what did not open stays null, for the caller to verify.
Opened OpenSlot(const ServerFolder& server, int slot) {
    Opened o = OpenAccount(server, 0);
    QString why;
    if (QPushButton* button = PressableButton(o.account, QStringLiteral("Char%1").arg(slot), why)) {
        QTest::mouseClick(button, Qt::LeftButton);
        o.character = o.program->characterWindow();
    }
    return o;
}

// Makes `window` the one in use, with the keyboard at `box`.
[[nodiscard]] bool Use(QWidget* window, QWidget* box) {
    window->activateWindow();
    box->setFocus(Qt::MouseFocusReason);
    return QTest::qWaitFor([&] { return QApplication::activeWindow() == window && QApplication::focusWidget() == box; });
}

// Where the keyboard is, for a failure's message.
QString KeyboardAt() {
    const QWidget* active = QApplication::activeWindow();
    const QWidget* focus = QApplication::focusWidget();
    return QStringLiteral("active window %1, focus at %2")
        .arg(active != nullptr ? active->objectName() : QStringLiteral("none"),
             focus != nullptr ? focus->objectName() : QStringLiteral("none"));
}

#define VERIFY_KEYBOARD_AT(window, box)                                                                         \
    QVERIFY2(QTest::qWaitFor([&] {                                                                              \
                 return QApplication::activeWindow() == (window) && QApplication::focusWidget() == (box);      \
             }),                                                                                                \
             qPrintable(KeyboardAt()))

// The program's real message boxes, answered with keys as they come, as a
// person answers them; each box's text and buttons are written down. A box
// no answer waits for is written down and closed with Escape, for the test
// to fail on.
class RealBoxes : public QObject {
public:
    struct Seen {
        QString text;
        QStringList buttons;  // their texts, sorted
        QString defaultButton;
        friend bool operator==(const Seen&, const Seen&) = default;
    };
    struct Keys {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    };

    RealBoxes() {
        connect(&look_, &QTimer::timeout, this, [this] { Look(); });
        look_.start(10);
    }

    std::vector<Seen> seen;
    std::deque<Keys> answers;
    // Runs with each box as it comes, before it is answered.
    std::function<void(QMessageBox*)> whenShown;

private:
    void Look() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || box == answered_ || QApplication::activeWindow() != box) {
            return;  // none, or answered, or not yet where a person's keys go
        }
        answered_ = box;
        Seen s{box->text(), {}, box->defaultButton() != nullptr ? box->defaultButton()->text() : QString()};
        for (QAbstractButton* button : box->buttons()) {
            s.buttons << button->text();
        }
        s.buttons.sort();
        seen.push_back(s);
        if (whenShown) {
            whenShown(box);
        }
        if (answers.empty()) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        const Keys keys = answers.front();
        answers.pop_front();
        QTest::keyClick(box, keys.key, keys.modifiers);
    }

    QTimer look_;
    QPointer<QMessageBox> answered_;
};

}  // namespace

class FocusAndNoticesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QuietOffscreenWarnings(); }

    // The window manager hands the keyboard to a window of its choice when
    // one closes, often the main window: it comes back to the window used
    // before, at the box that had it.
    void closingAWindowGivesTheKeyboardBack_data() {
        QTest::addColumn<QString>("closing");
        QTest::newRow("character window") << QStringLiteral("character");
        QTest::newRow("About window") << QStringLiteral("about");
    }

    void closingAWindowGivesTheKeyboardBack() {
        QFETCH(QString, closing);
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        const bool character = closing == QStringLiteral("character");
        auto* button = Control(o.account, character ? QStringLiteral("Char1") : QStringLiteral("Command3"));
        QVERIFY(Use(o.account, Control(o.account, QStringLiteral("Text3"))));
        QTest::mouseClick(button, Qt::LeftButton);
        QWidget* opened = character ? static_cast<QWidget*>(o.program->characterWindow())
                                    : static_cast<QWidget*>(o.program->aboutWindow());
        QVERIFY(opened != nullptr);
        QTRY_COMPARE(QApplication::activeWindow(), opened);
        QVERIFY(opened->close());
        QVERIFY(!opened->isVisible());
        // At the button the click left it on, as a person's next key expects.
        VERIFY_KEYBOARD_AT(o.account, button);
        QCOMPARE(messages.shown.size(), std::size_t(0));
    }

    // A box asked over the character window about its edits, for a press
    // in the account window: once it goes, the keyboard is back in the
    // account window, which was in use, not in the window that asked.
    void aBoxGivesTheKeyboardBackToTheWindowInUse() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        RealBoxes boxes;
        const Opened o = OpenSlot(server, 1);
        QVERIFY(o.character != nullptr);
        Control<QLineEdit>(o.character, QStringLiteral("Level"))->setText(QStringLiteral("99"));
        auto* slot2 = Control<QPushButton>(o.account, QStringLiteral("Char2"));
        QVERIFY(Use(o.account, slot2));
        boxes.answers = {{Qt::Key_Escape}};
        QTest::mouseClick(slot2, Qt::LeftButton);
        QCOMPARE(boxes.seen.size(), std::size_t(1));
        QCOMPARE(boxes.seen[0].text, UnsavedEditsText(QStringLiteral("the character Hero"), QStringLiteral("ana.ini")));
        VERIFY_KEYBOARD_AT(o.account, slot2);
        QCOMPARE(Control<QLineEdit>(o.character, QStringLiteral("Level"))->text(), QStringLiteral("99"));
        QCOMPARE(server.Read("ana.ini"), kFile);
    }

    // Once the window said it saves nothing into the slot it keeps to it:
    // a character of the same name later in the slot, or the file put back,
    // is not the character it opened with.
    void aLostCharacterStaysLostWhenItsNameComesBack_data() {
        QTest::addColumn<QString>("way");
        QTest::addColumn<QString>("written");  // by the server, before it puts the file back
        QTest::addColumn<QString>("state");
        QTest::newRow("file removed") << QStringLiteral("remove") << QString() << QStringLiteral("the user file is gone");
        QTest::newRow("slot emptied") << QStringLiteral("replace")
                                      << QString::fromStdString(Replaced(kFile, "Nome=Rogue", "Nome="))
                                      << QStringLiteral("Char2 is empty");
    }

    void aLostCharacterStaysLostWhenItsNameComesBack() {
        QFETCH(QString, way);
        QFETCH(QString, written);
        QFETCH(QString, state);
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, 2);
        QVERIFY(o.character != nullptr);
        Control<QLineEdit>(o.character, QStringLiteral("Level"))->setText(QStringLiteral("99"));
        QVERIFY(server.ServerChanges(way.toLatin1().constData(), "ana.ini", written.toStdString()));
        QTRY_COMPARE_WITH_TIMEOUT(o.character->windowTitle(),
                                  QStringLiteral("Modification of Character Rogue (") + state + QStringLiteral(")"),
                                  60000);
        // The file as it was, with a value the window has not edited changed.
        const std::string back = Replaced(kFile, "Gold=2Gold", "Gold=77");
        QVERIFY(server.ServerChanges("replace", "ana.ini", back));
        QTRY_COMPARE_WITH_TIMEOUT(o.character->windowTitle(),
                                  QStringLiteral("Modification of Character Rogue (Char2 holds another Rogue)"), 60000);
        QCOMPARE(Control<QLabel>(o.character, QStringLiteral("LossNotice"))->text(),
                 QStringLiteral("Char2 holds another Rogue: this window saves nothing into the slot."));
        QCOMPARE(Control<QLineEdit>(o.character, QStringLiteral("Gold"))->text(), QStringLiteral("2Gold"));

        messages.answers = {QMessageBox::Ok};
        CLICK(o.character, QStringLiteral("Command1"));
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.shown[0].text,
                 QStringLiteral("The character Rogue is no longer in Char2 of ana.ini: the slot holds a character of "
                                "that name again, not the one this window opened with.\n"
                                "This window saves nothing into the slot."));
        QCOMPARE(server.Read("ana.ini"), back);
        // Nothing is left to ask about on the way out.
        CLICK(o.character, QStringLiteral("Command2"));
        QVERIFY(o.program->characterWindow() == nullptr);
        QCOMPARE(messages.shown.size(), std::size_t(1));

        // Opened again, it is bound to the character there now.
        CLICK(o.account, QStringLiteral("Char2"));
        QWidget* again = o.program->characterWindow();
        QVERIFY(again != nullptr);
        QCOMPARE(again->windowTitle(), QStringLiteral("Modification of Character Rogue"));
        QVERIFY(!Control<QLabel>(again, QStringLiteral("LossNotice"))->isVisible());
        Control<QLineEdit>(again, QStringLiteral("Level"))->setText(QStringLiteral("99"));
        CLICK(again, QStringLiteral("Command1"));
        QCOMPARE(server.Read("ana.ini"), Replaced(back, "Level=2Level", "Level=99"));
        QCOMPARE(messages.shown.size(), std::size_t(1));
    }

    // A loss nobody asked about takes no keys from the window in use: it
    // shows on the character window, and as a box once that window is used.
    void anUnaskedLossTakesNoKeyboard() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, 2);
        QVERIFY(o.character != nullptr);
        auto* email = Control<QLineEdit>(o.account, QStringLiteral("Text3"));
        QVERIFY(Use(o.account, email));
        QVERIFY(server.ServerChanges("in-place", "ana.ini", Replaced(kFile, "Nome=Rogue", "Nome=Other")));
        QTRY_COMPARE_WITH_TIMEOUT(o.character->windowTitle(),
                                  QStringLiteral("Modification of Character Rogue (Char2 holds Other)"), 60000);
        QCOMPARE(messages.shown.size(), std::size_t(0));
        VERIFY_KEYBOARD_AT(o.account, email);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("abc"));
        QCOMPARE(email->text(), QStringLiteral("ana@example.orgabc"));

        messages.answers = {QMessageBox::Ok};
        auto* level = Control<QLineEdit>(o.character, QStringLiteral("Level"));
        o.character->activateWindow();
        QTRY_COMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{o.character}));
        QCOMPARE(messages.shown[0].text,
                 QStringLiteral("The character Rogue is no longer in Char2 of ana.ini: the slot now holds the "
                                "character Other.\nThis window saves nothing into the slot."));
        // Once is enough.
        QVERIFY(Use(o.account, email));
        QVERIFY(Use(o.character, level));
        TurnEventLoop();
        QCOMPARE(messages.shown.size(), std::size_t(1));
    }

    // A real question open while the file changes under both windows: the
    // account window's boxes follow the file beneath it, and nothing takes
    // its keys or closes it; the character window's loss waits, then shows
    // on the window alone.
    void aRealQuestionStaysWhileTheFileChanges() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        RealBoxes boxes;
        const Opened o = OpenSlot(server, 2);
        QVERIFY(o.character != nullptr);
        auto* clear1 = Control<QPushButton>(o.account, QStringLiteral("x1"));
        QVERIFY(Use(o.account, clear1));
        const std::string written =
            Replaced(Replaced(kFile, "Nome=Rogue", "Nome="), "Email=ana@example.org", "Email=new@example.org");
        bool followed = false;
        bool undisturbed = false;
        boxes.whenShown = [&](QMessageBox* box) {
            if (!server.ServerChanges("replace", "ana.ini", written)) {
                return;
            }
            auto* email = Control<QLineEdit>(o.account, QStringLiteral("Text3"));
            followed = QTest::qWaitFor([&] { return email->text() == QStringLiteral("new@example.org"); }, 60000);
            undisturbed = box->isVisible() && QApplication::activeModalWidget() == box &&
                          QApplication::focusWidget() != nullptr && QApplication::focusWidget()->window() == box &&
                          o.character->windowTitle() == QStringLiteral("Modification of Character Rogue");
        };
        boxes.answers = {{Qt::Key_N}};
        QTest::mouseClick(clear1, Qt::LeftButton);
        QVERIFY(WaitForSaves());
        QVERIFY2(followed, "the account window did not follow the file under the question");
        QVERIFY2(undisturbed, "the question lost the keyboard, or the character window acted under it");
        QTRY_COMPARE_WITH_TIMEOUT(o.character->windowTitle(),
                                  QStringLiteral("Modification of Character Rogue (Char2 is empty)"), 60000);
        VERIFY_KEYBOARD_AT(o.account, clear1);
        QCOMPARE(boxes.seen.size(), std::size_t(1));
        QCOMPARE(boxes.seen[0].text, QStringLiteral("It Certainty that the Delete Want Character Hero ?!"));
        QCOMPARE(server.Read("ana.ini"), written);
    }

    // Return right after "x" keeps the character: No is the question's default.
    void returnOnTheDeleteQuestionKeepsTheCharacter() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        RealBoxes boxes;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        boxes.answers = {{Qt::Key_Return}};
        CLICK(o.account, QStringLiteral("x1"));
        QCOMPARE(boxes.seen.size(), std::size_t(1));
        QCOMPARE(boxes.seen[0], (RealBoxes::Seen{QStringLiteral("It Certainty that the Delete Want Character Hero ?!"),
                                                 {QStringLiteral("&No"), QStringLiteral("&Yes")},
                                                 QStringLiteral("&No")}));
        QCOMPARE(server.Read("ana.ini"), kFile);
        QCOMPARE(Control<QPushButton>(o.account, QStringLiteral("Char1"))->text(), QStringLiteral("Hero"));
    }

    // The unsaved-edits question takes its answers by access keys, as the
    // Yes/No questions do.
    void theUnsavedEditsQuestionHasAccessKeys_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<bool>("closed");
        QTest::newRow("alt+s saves") << int(Qt::Key_S) << true << true;
        QTest::newRow("alt+d discards") << int(Qt::Key_D) << false << true;
        QTest::newRow("alt+c goes back") << int(Qt::Key_C) << false << false;
    }

    void theUnsavedEditsQuestionHasAccessKeys() {
        QFETCH(int, key);
        QFETCH(bool, saved);
        QFETCH(bool, closed);
        ServerFolder server;
        server.Write("ana.ini", kFile);
        RealBoxes boxes;
        const Opened o = OpenSlot(server, 1);
        QVERIFY(o.character != nullptr);
        Control<QLineEdit>(o.character, QStringLiteral("Level"))->setText(QStringLiteral("99"));
        boxes.answers = {{static_cast<Qt::Key>(key), Qt::AltModifier}};
        CLICK(o.character, QStringLiteral("Command2"));
        QVERIFY(WaitForSaves());
        QTRY_COMPARE(boxes.seen.size(), std::size_t(1));
        QCOMPARE(boxes.seen[0].buttons,
                 (QStringList{QStringLiteral("&Cancel"), QStringLiteral("&Discard"), QStringLiteral("&Save")}));
        QCOMPARE(boxes.seen[0].defaultButton, QStringLiteral("&Save"));
        QTRY_COMPARE(o.program->characterWindow() == nullptr, closed);
        QCOMPARE(server.Read("ana.ini"), saved ? Replaced(kFile, "Level=1Level", "Level=99") : kFile);
        QCOMPARE(boxes.seen.size(), std::size_t(1));
    }
};

QTEST_MAIN(FocusAndNoticesTest)
#include "focus_and_notices_test.moc"
