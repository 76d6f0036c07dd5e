// What an administrator reads off the account and character windows: whose
// account it is, a user file that is not there, a box whose file value
// changed under an edit, the end of a save, and names too long for their
// place. Controls are found by name, so that these tests run on any build.
#include <QAction>
#include <QCheckBox>
#include <QFontMetrics>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <string>
#include <vector>

#include "account_window.h"
#include "character_window.h"
#include "window_test_support.h"

using namespace window_tests;

namespace {

const std::string kAna =
    "[Generale]\r\nUsername=ana\r\nPassword=0123456789\r\nEmail=ana@example.org\r\nBan=0\r\nGroup=1\r\n"
    "[Char1]\r\nNome=Hero\r\nLevel=5\r\nGold=70\r\n"
    "[Char2]\r\nNome=\r\n"
    "[Char3]\r\nNome=Mage\r\nLevel=7\r\n";

// Forty characters: more than a slot button or the heading can show.
const QString kLongName = QStringLiteral("Aldebaran-the-Unyielding-Keeper-of-Gates");
const QString kOtherLongName = QStringLiteral("Bellatrix-the-Unbending-Warden-of-Towers");

// A slot holding every one of its 26 keys: a save without an edit has nothing to write.
const std::string kWholeSlot =
    "[Char1]\r\nNome=Hero\r\nDir=2\r\nMap=3\r\nMvSpeed=4\r\nX=10\r\nY=11\r\nClassID=1\r\nHP=50\r\nSP=20\r\n"
    "MaxHP=60\r\nMaxSP=30\r\nAgi=5\r\nPdef=6\r\nMdef=7\r\nStr=8\r\nInt=9\r\nDex=10\r\nLevel=5\r\nExp=100\r\n"
    "Chara=Hero01\r\nGold=70\r\nWeapon=1\r\nArmor1=2\r\nArmor2=3\r\nArmor3=4\r\nArmor4=5\r\n";

const QColor kFrame(230, 120, 0);  // the frame of a box whose file value changed under an edit

QLineEdit* Box(QWidget* w, const QString& name) { return Control<QLineEdit>(w, name); }
QPushButton* Button(QWidget* w, const QString& name) { return Control<QPushButton>(w, name); }

// The box as drawn: its left edge, half way down, wears the frame colour.
bool WearsFrame(QWidget* box) {
    const QImage image = box->grab().toImage();
    const int middle = image.height() / 2;
    return image.pixelColor(0, middle) == kFrame && image.pixelColor(1, middle) == kFrame;
}

// The menu a right click on the box opens, once it is up; null when it
// never came up, which the callers check.
QMenu* ContextMenu(QWidget* box) {
    emit box->customContextMenuRequested(QPoint(4, 4));
    QMenu* menu = nullptr;
    (void)QTest::qWaitFor([&] {
        menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        return menu != nullptr;
    }, 5000);
    return menu;
}

// The menu's entry "Take the file's value", or null.
QAction* TakeEntry(QMenu* menu) {
    if (menu == nullptr) {
        return nullptr;
    }
    const QList<QAction*> entries = menu->actions();
    const auto take = std::find_if(entries.begin(), entries.end(),
                                   [](QAction* a) { return a->text() == QStringLiteral("Take the file's value"); });
    return take == entries.end() ? nullptr : *take;
}

}  // namespace

class WindowLookTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QuietOffscreenWarnings(); }

    // The title names the user's entry after "General Info".
    void theAccountsTitleNamesItsUser_data() {
        QTest::addColumn<int>("entry");
        QTest::addColumn<QString>("title");
        QTest::newRow("ana") << 0 << QStringLiteral("General Info - ana.ini");
        QTest::newRow("Bruno") << 1 << QStringLiteral("General Info - Bruno.ini");
    }

    void theAccountsTitleNamesItsUser() {
        QFETCH(int, entry);
        QFETCH(QString, title);
        ServerFolder server;
        server.Write("ana.ini", kAna);
        server.Write("Bruno.ini", "[Generale]\r\nUsername=bruno\r\n");
        Messages messages;
        const Opened o = OpenAccount(server, entry);
        QVERIFY(o.account != nullptr);
        QCOMPARE(o.account->windowTitle(), title);
        QCOMPARE(Control<QLabel>(o.account, QStringLiteral("Label1"))->text(), QStringLiteral("General Info :"));
    }

    // While the file is gone or cannot be read the slots wait, greyed, and a
    // line says why; once the file is back they are there again.
    void theSlotsWaitWhileTheFileIsNotThere_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("said");
        QTest::newRow("removed") << "remove" << QStringLiteral("The user file is gone: the slots wait for it");
#ifndef _WIN32
        // Not on Windows: there the window's watch holds the folder open,
        // and its name stays taken, so the file cannot be put back.
        QTest::newRow("a folder in its place") << "folder" << QStringLiteral(
                                                      "The user file cannot be read: a folder or another non-file stands "
                                                      "where the file should be");
        QTest::newRow("a link in its place")
            << "link" << QStringLiteral("The user file cannot be read: the user file is a link");
#endif
    }

    void theSlotsWaitWhileTheFileIsNotThere() {
        QFETCH(QString, how);
        QFETCH(QString, said);
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        auto* line = Control<QLabel>(o.account, QStringLiteral("fileState"));
        QVERIFY2(line != nullptr, "no line for the file's state");
        QCOMPARE(line->text(), QString());

        if (how == QStringLiteral("remove")) {
            QVERIFY(server.ServerChanges("remove", "ana.ini"));
        } else if (how == QStringLiteral("folder")) {
            QVERIFY(server.ServerChanges("remove", "ana.ini"));
            std::filesystem::create_directory(server.User("ana.ini"));
        } else {
            server.Write("elsewhere.ini", kAna);
            std::filesystem::create_symlink(server.User("elsewhere.ini"), server.User("link.tmp"));
            std::filesystem::rename(server.User("link.tmp"), server.User("ana.ini"));
        }
        const std::vector<QString> slotControls = {QStringLiteral("Char1"), QStringLiteral("x1"),
                                                   QStringLiteral("Char3"), QStringLiteral("x3")};
        QTRY_VERIFY_WITH_TIMEOUT(!Control(o.account, QStringLiteral("Char1"))->isEnabled(), 60000);
        for (const QString& name : slotControls) {
            QVERIFY2(!Control(o.account, name)->isEnabled(), qPrintable(name));
        }
        QCOMPARE(line->toolTip().isEmpty() ? line->text() : line->toolTip(), said);
        QVERIFY(line->text().startsWith(QStringLiteral("The user file ")));
        QCOMPARE(Button(o.account, QStringLiteral("Char1"))->text(), QStringLiteral("Hero"));
        QCOMPARE(Box(o.account, QStringLiteral("Text1"))->text(), QStringLiteral("ana"));
        QVERIFY(messages.shown.empty());

        std::filesystem::remove(server.User("ana.ini"));
        QVERIFY(server.ServerChanges("replace", "ana.ini", kAna));
        QTRY_VERIFY_WITH_TIMEOUT(Control(o.account, QStringLiteral("Char1"))->isEnabled(), 60000);
        for (const QString& name : slotControls) {
            QVERIFY2(Control(o.account, name)->isEnabled(), qPrintable(name));
        }
        QVERIFY(!Control(o.account, QStringLiteral("Char2"))->isEnabled());  // empty: it never was a slot to open
        QCOMPARE(line->text(), QString());
        QVERIFY(messages.shown.empty());
    }

    // A server rewriting the file in place leaves it empty for a while; the
    // windows look at it then, and must not take that for a loss. The test
    // writes the file back once the windows have looked at the empty file.
    void anEmptyFileForAMomentIsNoLoss() {
        ServerFolder server;
        server.Write("ana.ini", kAna);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        CLICK(o.account, QStringLiteral("Char1"));
        QWidget* character = o.program->characterWindow();
        QVERIFY(character != nullptr);
        QObject* accountWatch = o.account->findChild<windows::FileWatch*>();
        QObject* characterWatch = character->findChild<windows::FileWatch*>();
        QVERIFY(accountWatch != nullptr && characterWatch != nullptr);
        QSignalSpy accountLooks(accountWatch, SIGNAL(Looked()));
        QSignalSpy characterLooks(characterWatch, SIGNAL(Looked()));
        QVERIFY2(accountLooks.isValid(), "the file watch tells no look");

        // What the account window showed after each of its looks.
        std::vector<QString> seen;
        connect(accountWatch, SIGNAL(Looked()), this, SLOT(Noted()));
        note_ = [&] {
            seen.push_back(Button(o.account, QStringLiteral("Char1"))->text() + QStringLiteral("|") +
                           (Control(o.account, QStringLiteral("Char1"))->isEnabled() ? "on" : "off") +
                           QStringLiteral("|") + Box(o.account, QStringLiteral("Text1"))->text() +
                           QStringLiteral("|") + Control<QLabel>(o.account, QStringLiteral("fileState"))->text());
        };

        QVERIFY(server.ServerChanges("in-place", "ana.ini", ""));
        QTRY_VERIFY_WITH_TIMEOUT(accountLooks.size() >= 1 && characterLooks.size() >= 1, 60000);
        const std::string played = Replaced(kAna, "Level=5", "Level=6");
        QVERIFY(server.ServerChanges("in-place", "ana.ini", played));
        QTRY_COMPARE_WITH_TIMEOUT(Box(character, QStringLiteral("Level"))->text(), QStringLiteral("6"), 60000);
        // The account's look at the written file, after the character's.
        const qsizetype looked = accountLooks.size();
        QVERIFY(server.ServerChanges("in-place", "ana.ini", Replaced(played, "Username=ana", "Username=ana2")));
        QTRY_COMPARE_WITH_TIMEOUT(Box(o.account, QStringLiteral("Text1"))->text(), QStringLiteral("ana2"), 60000);
        QVERIFY(accountLooks.size() > looked);
        note_ = {};

        for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
            QCOMPARE(seen[i], QStringLiteral("Hero|on|ana|"));
        }
        QCOMPARE(seen.back(), QStringLiteral("Hero|on|ana2|"));
        QVERIFY(messages.shown.empty());  // no loss told
        QCOMPARE(Box(character, QStringLiteral("Nome"))->text(), QStringLiteral("Hero"));
    }

    // An edited box whose file value changed wears a frame; "Take the file's
    // value" in its menu puts the file's value in it, and the frame goes.
    void aBoxTheFileChangedIsFramedAndTakesTheFilesValue_data() {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("start");    // the file as it opens
        QTest::addColumn<QString>("written");  // by the server, under the edit
        QTest::addColumn<QString>("taken");    // what the box holds then
        QTest::addColumn<QString>("tip");      // its tooltip then
        const std::string whole = Replaced(kAna, "[Char1]\r\nNome=Hero\r\nLevel=5\r\nGold=70\r\n", kWholeSlot);
        QTest::newRow("account, a value changed")
            << "account" << "Text3" << QString::fromStdString(kAna)
            << QString::fromStdString(Replaced(kAna, "Email=ana@", "Email=server@")) << "server@example.org"
            << "Email";
        QTest::newRow("account, a value present but empty, removed")
            << "account" << "Text3" << QString::fromStdString(Replaced(kAna, "Email=ana@example.org", "Email="))
            << QString::fromStdString(Replaced(kAna, "Email=ana@example.org\r\n", "")) << "" << "Email";
        QTest::newRow("character, a value changed")
            << "character" << "Gold" << QString::fromStdString(whole)
            << QString::fromStdString(Replaced(whole, "Gold=70", "Gold=99")) << "99" << "Gold";
    }

    void aBoxTheFileChangedIsFramedAndTakesTheFilesValue() {
        QFETCH(QString, window);
        QFETCH(QString, box);
        QFETCH(QString, start);
        QFETCH(QString, written);
        QFETCH(QString, taken);
        QFETCH(QString, tip);
        ServerFolder server;
        server.Write("ana.ini", start.toStdString());
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        QWidget* w = o.account;
        if (window == QStringLiteral("character")) {
            CLICK(o.account, QStringLiteral("Char1"));
            w = o.program->characterWindow();
        }
        QLineEdit* edited = Box(w, box);
        QLineEdit* other = Box(w, window == QStringLiteral("character") ? QStringLiteral("Level")
                                                                       : QStringLiteral("Text1"));
        edited->setText(QStringLiteral("mine"));
        QVERIFY(!WearsFrame(edited));
        QMenu* before = ContextMenu(edited);
        QVERIFY2(TakeEntry(before) != nullptr, "no \"Take the file's value\" in the box's menu");
        QVERIFY(!TakeEntry(before)->isEnabled());  // the file holds what the edit started from
        before->close();

        QVERIFY(server.ServerChanges("replace", "ana.ini", written.toStdString()));
        QTRY_VERIFY_WITH_TIMEOUT(edited->toolTip() != tip, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(WearsFrame(edited), 5000);  // painted with the frame
        QVERIFY(!WearsFrame(other));
        QCOMPARE(edited->text(), QStringLiteral("mine"));

        QMenu* menu = ContextMenu(edited);
        QAction* take = TakeEntry(menu);
        QVERIFY(take != nullptr);
        QVERIFY(take->isEnabled());
        take->trigger();
        menu->close();
        QCOMPARE(edited->text(), taken);
        QCOMPARE(edited->toolTip(), tip);
        QVERIFY(!WearsFrame(edited));
        QVERIFY(messages.shown.empty());

        // Nothing is left to save: the file stays as the server wrote it.
        CLICK(w, QStringLiteral("Command1"));
        QVERIFY(messages.shown.empty());
        QCOMPARE(QString::fromStdString(server.Read("ana.ini")), written);
    }

    // After Save a word beside it says what came of it, until its timer ends.
    void saveSaysForAMomentWhatItDid_data() {
        QTest::addColumn<QString>("window");
        QTest::addColumn<bool>("edit");
        QTest::addColumn<QString>("said");
        QTest::newRow("account, an edit") << "account" << true << QStringLiteral("Saved");
        QTest::newRow("account, no edit") << "account" << false << QStringLiteral("Nothing to save");
        QTest::newRow("character, an edit") << "character" << true << QStringLiteral("Saved");
        QTest::newRow("character, no edit") << "character" << false << QStringLiteral("Nothing to save");
    }

    void saveSaysForAMomentWhatItDid() {
        QFETCH(QString, window);
        QFETCH(bool, edit);
        QFETCH(QString, said);
        const std::string file = "[Generale]\r\nUsername=ana\r\nPassword=p\r\nEmail=e\r\nGroup=1\r\nBan=0\r\n" + kWholeSlot;
        ServerFolder server;
        server.Write("ana.ini", file);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        QWidget* w = o.account;
        QString box = QStringLiteral("Text3");
        if (window == QStringLiteral("character")) {
            CLICK(o.account, QStringLiteral("Char1"));
            w = o.program->characterWindow();
            box = QStringLiteral("Gold");
        }
        auto* line = Control<QLabel>(w, QStringLiteral("saveStatus"));
        QVERIFY2(line != nullptr, "no status line beside Save");
        auto* timer = line->findChild<QTimer*>(QStringLiteral("saveStatusTimer"));
        QVERIFY(timer != nullptr);
        QCOMPARE(line->text(), QString());
        if (edit) {
            Box(w, box)->setText(QStringLiteral("71"));
        }
        CLICK(w, QStringLiteral("Command1"));
        QCOMPARE(line->text(), said);
        QVERIFY(line->isVisible());
        QVERIFY(QFontMetrics(line->font()).horizontalAdvance(said) <= line->width());
        QVERIFY(messages.shown.empty());  // a word, not a box
        QCOMPARE(server.Read("ana.ini") == file, !edit);

        QSignalSpy ended(timer, &QTimer::timeout);
        QVERIFY(ended.wait(60000));
        QCOMPARE(line->text(), QString());
    }

    // A long name is cut at its end with "…" on its slot button and in the
    // character window's heading, the whole of it in their tooltips; it is
    // still the whole name the windows go by, and a refresh keeps it so.
    void aLongNameIsCutAtItsEnd() {
        ServerFolder server;
        server.Write("ana.ini", Replaced(kAna, "Nome=Hero", "Nome=" + kLongName.toStdString()));
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        QPushButton* slot = Button(o.account, QStringLiteral("Char1"));
        VerifyCut(slot, kLongName);
        if (QTest::currentTestFailed()) {
            return;
        }
        QCOMPARE(Button(o.account, QStringLiteral("Char3"))->toolTip(), QStringLiteral("Character3"));

        // A refresh that leaves the name keeps it cut; one that renames it cuts the new one.
        QVERIFY(server.ServerChanges("in-place", "ana.ini",
                                     Replaced(Replaced(kAna, "Nome=Hero", "Nome=" + kLongName.toStdString()),
                                              "Username=ana", "Username=ana2")));
        QTRY_COMPARE_WITH_TIMEOUT(Box(o.account, QStringLiteral("Text1"))->text(), QStringLiteral("ana2"), 60000);
        VerifyCut(slot, kLongName);
        QVERIFY(server.ServerChanges("in-place", "ana.ini",
                                     Replaced(kAna, "Nome=Hero", "Nome=" + kOtherLongName.toStdString())));
        QTRY_COMPARE_WITH_TIMEOUT(slot->toolTip(), kOtherLongName, 60000);
        VerifyCut(slot, kOtherLongName);

        // "x" asks about the whole name.
        messages.answers = {QMessageBox::No};
        CLICK(o.account, QStringLiteral("x1"));
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QVERIFY2(messages.shown[0].text.contains(QStringLiteral(" ") + kOtherLongName + QStringLiteral(" ")),
                 qPrintable(messages.shown[0].text));

        CLICK(o.account, QStringLiteral("Char1"));
        QWidget* character = o.program->characterWindow();
        QVERIFY(character != nullptr);
        QCOMPARE(character->windowTitle(), QStringLiteral("Modification of Character ") + kOtherLongName);
        QCOMPARE(Box(character, QStringLiteral("Nome"))->text(), kOtherLongName);
        auto* heading = Control<QLabel>(character, QStringLiteral("Label1"));
        const QString whole = QStringLiteral("Modification of Character ") + kOtherLongName + QStringLiteral(":");
        QCOMPARE(heading->toolTip(), whole);
        QVERIFY2(heading->text().endsWith(QStringLiteral("…:")), qPrintable(heading->text()));
        QVERIFY(whole.startsWith(heading->text().chopped(2)));
        QVERIFY(heading->text().startsWith(QStringLiteral("Modification of Character Bel")));
        QVERIFY(heading->sizeHint().width() <= heading->width());
        QVERIFY2(heading->geometry().right() < character->width() - 7, qPrintable(QString::number(heading->width())));
        QCOMPARE(heading->x(), 1725 / 15);
        CLICK(character, QStringLiteral("Command2"));

        // A short name is whole, with no tooltip.
        QVERIFY(server.ServerChanges("in-place", "ana.ini", kAna));
        QTRY_COMPARE_WITH_TIMEOUT(slot->text(), QStringLiteral("Hero"), 60000);
        QCOMPARE(slot->toolTip(), QStringLiteral("Character1"));
        CLICK(o.account, QStringLiteral("Char1"));
        heading = Control<QLabel>(o.program->characterWindow(), QStringLiteral("Label1"));
        QVERIFY(heading != nullptr);
        QCOMPARE(heading->text(), QStringLiteral("Modification of Character Hero:"));
        QCOMPARE(heading->toolTip(), QString());
        QVERIFY(messages.answers.empty());
    }

    // A value longer than a read gives stays shown cut, read-only and saying
    // so, through a refresh of the other values, and wears no frame.
    void aValueShownCutStaysSoThroughARefresh() {
        const std::string whole = std::string(300, 'e') + "@example.org";
        const std::string file = Replaced(kAna, "Email=ana@example.org", "Email=" + whole);
        ServerFolder server;
        server.Write("ana.ini", file);
        Messages messages;
        const Opened o = OpenAccount(server, 0);
        QVERIFY(o.account != nullptr);
        QLineEdit* email = Box(o.account, QStringLiteral("Text3"));
        const QString cutTip = email->toolTip();
        Box(o.account, QStringLiteral("Text4"))->setText(QStringLiteral("9"));
        QVERIFY(server.ServerChanges("in-place", "ana.ini",
                                     Replaced(Replaced(file, "Username=ana", "Username=ana2"), "Group=1", "Group=2")));
        QTRY_COMPARE_WITH_TIMEOUT(Box(o.account, QStringLiteral("Text1"))->text(), QStringLiteral("ana2"), 60000);
        QCOMPARE(email->text(), QString(254, QLatin1Char('e')));
        QVERIFY(email->isReadOnly());
        QCOMPARE(email->toolTip(), cutTip);
        QVERIFY(!WearsFrame(email));
        QTRY_VERIFY_WITH_TIMEOUT(WearsFrame(Box(o.account, QStringLiteral("Text4"))), 5000);
        QVERIFY(messages.shown.empty());
    }

public slots:
    // Run on each look of the file, in the test that listens.
    void Noted() {
        if (note_) {
            note_();
        }
    }

private:
    static void VerifyCut(QPushButton* slot, const QString& name) {
        QVERIFY2(slot->text().endsWith(QStringLiteral("…")), qPrintable(slot->text()));
        QVERIFY(name.startsWith(slot->text().chopped(1)));
        QVERIFY2(slot->sizeHint().width() <= slot->width(), "the cut caption is still wider than its button");
        QCOMPARE(slot->toolTip(), name);
        QVERIFY(slot->isEnabled());
    }

    std::function<void()> note_;
};

QTEST_MAIN(WindowLookTest)
#include "window_look_test.moc"
