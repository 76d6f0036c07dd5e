/*
 * Drives the character window with simulated clicks and checks what it shows, what it writes to a
 * user file and which questions it asks. Apart from the layout tests, a test puts a file into a
 * ServerFolder, sets up a Messages recorder and calls OpenSlot, which goes through the account
 * window. It then edits boxes, queues the answers before the click that raises the message boxes,
 * and compares the file with a copy altered by Replaced. One table of boxes and keys supplies both
 * the file content and the expected box texts, so its order and spelling matter to both.
 */
#include <QComboBox>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include "about_window.h"
#include "account_window.h"
#include "character.h"
#include "character_window.h"
#include "held_lock.h"
#include "main_window.h"
#include "window_style.h"
#include "window_test_support.h"

using namespace window_tests;
using testing_support::HeldLock;

namespace {

// The boxes in the order the slot is read, with the keys they show.
const std::pair<const char*, const char*> kBoxKeys[26] = {
    {"Nome", "Nome"},         {"Direção", "Dir"},      {"Mapa", "Map"},          {"Velocidade", "MvSpeed"},
    {"CorX", "X"},            {"CorY", "Y"},           {"Classe", "ClassID"},    {"Life", "HP"},
    {"Mana", "SP"},           {"Life_Max", "MaxHP"},   {"Mana_Max", "MaxSP"},    {"Agilidade", "Agi"},
    {"P_Defesa", "Pdef"},     {"M_Defesa", "Mdef"},    {"Força", "Str"},         {"Inteligência", "Int"},
    {"Destreza", "Dex"},      {"Level", "Level"},      {"Exp", "Exp"},           {"Chara", "Chara"},
    {"Gold", "Gold"},         {"Arma", "Weapon"},      {"Armadura", "Armor1"},   {"Elmo", "Armor2"},
    {"Escudo", "Armor3"},     {"Acessorio", "Armor4"},
};

// A slot section whose every value names its slot and key.
std::string Section(int slot, const std::string& name) {
    // For slot 2 and the name Rogue this starts [Char2], Nome=Rogue, Dir=2Dir, Map=2Map and goes
    // on in table order, with CRLF line ends. A value that lands in the wrong box, or comes from
    // the wrong slot, therefore differs from what a test expects.
    std::string text = "[Char" + std::to_string(slot) + "]\r\nNome=" + name + "\r\n";
    for (const auto& [box, key] : kBoxKeys) {
        // The name line is already in the text with the caller's name. Letting it through here
        // would add a second Nome key, holding 1Nome for slot 1.
        if (std::string(key) != "Nome") {
            text += std::string(key) + "=" + std::to_string(slot) + std::string(key) + "\r\n";
        }
    }
    return text;
}

// Because slot and key are both part of a value, a search text such as "Level=2Level" or "HP=1HP"
// occurs once in the whole file. The MaxHP line reads MaxHP=1MaxHP and so does not match the
// latter. The tests depend on this when they swap a single value; a change to the value pattern
// must keep it.
const std::string kFile = "[Generale]\r\nUsername=ana\r\n" + Section(1, "Hero") + Section(2, "Rogue") +
                          Section(3, "Mage");

// The account window of the first user, with `slot` opened; what did not
// open stays null, for the caller to verify.
Opened OpenSlot(const ServerFolder& server, int slot) {
    // Index 0 is the user of ana.ini in these tests, including the one that also writes bob.ini.
    Opened o = OpenAccount(server, 0);
    QString why;
    // The reason for a button that cannot be pressed goes into why and is dropped here; the caller
    // just sees that the character window is null.
    if (QPushButton* button = PressableButton(o.account, QStringLiteral("Char%1").arg(slot), why)) {
        QTest::mouseClick(button, Qt::LeftButton);
        // Read directly after the click, with no wait between: the window has to exist by the time
        // the click has been handled.
        o.character = o.program->characterWindow();
    }
    // Nothing is verified in this helper because a failing QVERIFY by default executes a return
    // without a value, which a function returning Opened cannot contain.
    return o;
}

// Names such as "Direção" hold letters that take two bytes in UTF-8, so a Latin-1 conversion would
// look for a different object name. The tests use the result without a null check, so the name has
// to match a box exactly.
QLineEdit* Box(QWidget* w, const char* name) { return Control<QLineEdit>(w, QString::fromUtf8(name)); }

}  // namespace

class CharacterWindowTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this slot by its name, once, before the first test function, so the setting is
    // in place when the first window is built.
    void initTestCase() {
        QuietOffscreenWarnings();
    }

    void controls_data() {
        // A row gives object name, kind of control, text, rectangle in twips as left, top, width
        // and height, and a hint text. The hint turns up again elsewhere: "Strength" is the
        // accessible name checked in windowLook, and "Experience" is the first line of the tool
        // tip of Exp when the file disagrees with an edit.
        const ControlRow rows[] = {
            {"Label1", "label", "Modification of Character ", TwipRect(1725, 240, 0, 0), ""},
            {"Label20", "label", ":General:", TwipRect(960, 840, 1215, 255), ""},
            {"Label19", "label", ":Status:", TwipRect(4440, 840, 1215, 255), ""},
            {"Label25", "label", ":Equipment:", TwipRect(240, 5400, 1215, 255), ""},
            {"Image1", "picture", "", TwipRect(3000, 4920, 2295, 2880), ""},
            {"Command1", "button", "Save", TwipRect(120, 7920, 1335, 375), "Salvar Modificações"},
            {"Command3", "button", "About", TwipRect(4920, 7800, 1215, 255), ""},
            {"Command2", "button", "Exit", TwipRect(4920, 8040, 1215, 255), "Sair"},
            {"Label2", "label", "Name:", TwipRect(120, 1200, 615, 255), ""},
            {"Nome", "text box", "", TwipRect(1200, 1200, 1815, 285), "Name"},
            {"Label3", "label", "Direction:", TwipRect(120, 3000, 735, 255), ""},
            {"Direção", "text box", "", TwipRect(1200, 3000, 615, 285), "Direction"},
            {"Label4", "label", "No. The Map:", TwipRect(120, 3360, 1095, 255), ""},
            {"Mapa", "text box", "", TwipRect(1200, 3360, 615, 285), "No. The Map"},
            {"Label5", "label", "Speed:", TwipRect(120, 3720, 975, 255), ""},
            {"Velocidade", "text box", "", TwipRect(1200, 3720, 615, 285), "Speed of Character"},
            {"Label6", "label", "Cord. X:", TwipRect(120, 4080, 615, 255), ""},
            {"CorX", "text box", "", TwipRect(1200, 4080, 615, 285), "Coordinated X"},
            {"Label7", "label", "Cord. Y:", TwipRect(120, 4440, 615, 255), ""},
            {"CorY", "text box", "", TwipRect(1200, 4440, 615, 285), "Coordinated Y"},
            {"Label8", "label", "ID Class:", TwipRect(120, 4800, 1095, 255), ""},
            {"Classe", "text box", "", TwipRect(1200, 4800, 615, 285), "ID Class of character"},
            {"Label9", "label", "Life:", TwipRect(3960, 1200, 615, 255), ""},
            {"Life", "text box", "", TwipRect(5040, 1200, 975, 285), "Life of character"},
            {"Label10", "label", "Mana:", TwipRect(3960, 1560, 495, 255), ""},
            {"Mana", "text box", "", TwipRect(5040, 1560, 975, 285), "Mana of Character"},
            {"Label11", "label", "Life Max.:", TwipRect(3960, 1920, 975, 255), ""},
            {"Life_Max", "text box", "", TwipRect(5040, 1920, 975, 285), "Max of Life"},
            {"Label12", "label", "Mana Max.:", TwipRect(3960, 2280, 975, 255), ""},
            {"Mana_Max", "text box", "", TwipRect(5040, 2280, 975, 285), "Max of Mana"},
            {"Label13", "label", "Agility:", TwipRect(3960, 2640, 855, 255), ""},
            {"Agilidade", "text box", "", TwipRect(5040, 2640, 735, 285), "Agility"},
            {"Label14", "label", "P. Defence:", TwipRect(3960, 3000, 975, 255), ""},
            {"P_Defesa", "text box", "", TwipRect(5040, 3000, 735, 285), "Defending Attack Normal"},
            {"Label15", "label", "M. Defence:", TwipRect(3960, 3360, 975, 255), ""},
            {"M_Defesa", "text box", "", TwipRect(5040, 3360, 735, 285), "Defending Attack Magician"},
            {"Label16", "label", "Strength:", TwipRect(3960, 3720, 735, 255), ""},
            {"Força", "text box", "", TwipRect(5040, 3720, 735, 285), "Strength"},
            {"Label17", "label", "Intelligence:", TwipRect(3960, 4080, 975, 255), ""},
            {"Inteligência", "text box", "", TwipRect(5040, 4080, 735, 285), "Intelligence"},
            {"Label18", "label", "Dexterity:", TwipRect(3960, 4440, 735, 255), ""},
            {"Destreza", "text box", "", TwipRect(5040, 4440, 735, 285), "Dexterity"},
            {"Label21", "label", "Level:", TwipRect(120, 1560, 495, 255), ""},
            {"Level", "text box", "", TwipRect(1200, 1560, 735, 285), "Level"},
            {"Label22", "label", "Exp:", TwipRect(120, 1920, 375, 255), ""},
            {"Exp", "text box", "", TwipRect(1200, 1920, 975, 285), "Experience"},
            {"Label24", "label", "Chara:", TwipRect(120, 2640, 495, 255), ""},
            {"Chara", "text box", "", TwipRect(1200, 2640, 1695, 285), "Chara"},
            {"Label23", "label", "Gold:", TwipRect(120, 2280, 495, 255), ""},
            {"Gold", "text box", "", TwipRect(1200, 2280, 1215, 285), "Gold"},
            {"Label26", "label", "ID Weapon:", TwipRect(120, 5760, 975, 255), ""},
            {"Arma", "text box", "", TwipRect(1320, 5760, 615, 285), "ID Weapon"},
            {"Label27", "label", "Armature:", TwipRect(120, 6120, 855, 255), ""},
            {"Armadura", "text box", "", TwipRect(1320, 6120, 615, 285), "ID armature"},
            {"Label28", "label", "Helm:", TwipRect(120, 6480, 495, 255), ""},
            {"Elmo", "text box", "", TwipRect(1320, 6480, 615, 285), "ID Helm"},
            {"Label29", "label", "Shield:", TwipRect(120, 6840, 735, 255), ""},
            {"Escudo", "text box", "", TwipRect(1320, 6840, 615, 285), "ID Shield"},
            {"Label30", "label", "Accessories:", TwipRect(120, 7200, 975, 255), ""},
            {"Acessorio", "text box", "", TwipRect(1320, 7200, 615, 285), "ID of Accessories"},
        };
        // The rows arrive in the test as a single column called row, so one failing control does
        // not keep the others from being checked.
        AddControlRows(rows);
    }

    void controls() {
        QFETCH(ControlRow, row);
        testing_support::TempFolder folder;
        windows::Program program(nullptr, folder.path(), {});
        // The window is built directly, with no slot opened, so the heading is expected without a
        // character name and still ends in its space. It is declared after the program it refers
        // to and so is destroyed before it.
        windows::CharacterWindow window(program);
        VERIFY_CONTROL(&window, row);
    }

    void windowLook() {
        testing_support::TempFolder folder;
        windows::Program program(nullptr, folder.path(), {});
        windows::CharacterWindow window(program);
        QCOMPARE(window.objectName(), QStringLiteral("Form3"));
        QCOMPARE(window.windowTitle(), QStringLiteral("Modification of Character "));
        QCOMPARE(window.size(), QSize(415, 556));
        // The mask strips hints such as frame and title bar flags, leaving the window type alone
        // to be compared.
        QCOMPARE(window.windowFlags() & Qt::WindowType_Mask, Qt::Tool);
        // This hidden label carries the slot's section name. It is empty before a slot is opened
        // and reads "Char2" once slot 2 is loaded, which later tests use to tell which slot the
        // window is on.
        auto* t = Control<QLabel>(&window, QStringLiteral("T"));
        QVERIFY(t != nullptr && t->isHidden());
        QCOMPARE(t->text(), QString());
        QCOMPARE(Box(&window, "Força")->accessibleName(), QStringLiteral("Strength"));
        QCOMPARE(Box(&window, "Mapa")->accessibleName(), QStringLiteral("No. The Map"));
    }

    void tabOrderAndFirstFocus() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, 2);
        QVERIFY(o.character != nullptr);
        // QApplication::focusWidget() gives a widget only while one of the application's windows
        // is active, so the focus check below would fail on a window that is shown but not yet
        // activated.
        QVERIFY(QTest::qWaitForWindowActive(o.character));
        QCOMPARE(QApplication::focusWidget(), Box(o.character, "Nome"));
        QStringList expected;
        for (const auto& [box, key] : kBoxKeys) {
            expected << QString::fromUtf8(box);
        }
        // The expected order starts from the order in which the slot is read. Counting from zero,
        // Chara is entry 19 and Gold entry 20 there, while the Tab key reaches Gold first; the
        // rest of the boxes keep the table order. Inserting a table entry before these two shifts
        // both indexes.
        expected.swapItemsAt(19, 20);  // Gold before Chara
        // The buttons follow the last box, with Save and Exit ahead of About.
        expected << "Command1" << "Command2" << "Command3";
        QCOMPARE(TabChain(Box(o.character, "Nome")), expected);
    }

    void openingShowsTheSlot_data() {
        QTest::addColumn<int>("slot");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("heading");
        QTest::newRow("slot 1") << 1 << "Hero" << "Modification of Character Hero:";
        QTest::newRow("slot 2") << 2 << "Rogue" << "Modification of Character Rogue:";
        // The heading of slot 3 has its own wording, unlike slots 1 and 2. The window title does
        // not share this: it uses the same English words for the three slots.
        QTest::newRow("slot 3") << 3 << "Mage" << "Modificação do Personagem Mage:";
    }

    void openingShowsTheSlot() {
        QFETCH(int, slot);
        QFETCH(QString, name);
        QFETCH(QString, heading);
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, slot);
        QVERIFY(o.character != nullptr && o.character->isVisible());
        QCOMPARE(o.character->windowTitle(), QStringLiteral("Modification of Character ") + name);
        auto* label = Control<QLabel>(o.character, QStringLiteral("Label1"));
        QCOMPARE(label->text(), heading);
        // The heading grows with the character's name, so the label has to be at least as wide as
        // its text needs or the name would be cut off.
        QVERIFY(label->width() >= label->sizeHint().width());
        // The layout table puts this label at 1725, 240 twips. At 15 twips to a pixel that is 115,
        // 16, so widening the label must not have moved it.
        QCOMPARE(label->pos(), QPoint(115, 16));
        QCOMPARE(Control<QLabel>(o.character, QStringLiteral("T"))->text(), QStringLiteral("Char%1").arg(slot));
        for (const auto& [box, key] : kBoxKeys) {
            // For slot 1 the Life box is expected to hold "1HP", from the key and not from the box
            // name. The name is the exception, as it is passed in by the row.
            const QString expected = std::string(key) == "Nome" ? name : QString::number(slot) + QString::fromLatin1(key);
            QCOMPARE(Box(o.character, box)->text(), expected);
        }
        QVERIFY(o.account->isVisible());
        // Opening a slot is a pure read: the file must come out unchanged, down to its line ends.
        QCOMPARE(server.Read("ana.ini"), kFile);
    }

    // A value longer than its box shows its start, after opening and after a save.
    void longValuesShowTheirStart() {
        // At 120 characters the value is wider than the boxes but below the 254 that one read
        // returns, so it arrives whole and can be edited.
        const std::string longer(120, '7');
        std::string section = "[Char1]\r\n";
        for (const auto& [box, key] : kBoxKeys) {
            section += std::string(key) + "=" + longer + "\r\n";
        }
        ServerFolder server;
        server.Write("ana.ini", section);
        Messages messages;
        const Opened o = OpenSlot(server, 1);
        QVERIFY(o.character != nullptr);
        for (const auto& [box, key] : kBoxKeys) {
            QCOMPARE(Box(o.character, box)->text().size(), 120);
            // A line edit leaves its cursor at the end after setText and scrolls to show it.
            // Position 0 is what brings the start of the value into view.
            QCOMPARE(Box(o.character, box)->cursorPosition(), 0);
        }
        // This edit moves the cursor to the end of 121 characters, so the check after the save
        // shows that saving puts it back and does not merely find it where opening had left it.
        Box(o.character, "Gold")->setText(QString::fromStdString(longer) + QStringLiteral("0"));
        CLICK(o.character, QStringLiteral("Command1"));
        QCOMPARE(Box(o.character, "Gold")->cursorPosition(), 0);
    }

    void openingAnotherSlotReusesTheWindowAndSavesThere() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, 1);
        QVERIFY(o.character != nullptr);
        // No box has been edited yet, so switching from slot 1 to slot 2 raises no question. The
        // recorder is still empty at the end of the test.
        CLICK(o.account, QStringLiteral("Char2"));
        // The same window object is filled again rather than a second one being created, so a
        // pointer taken before the switch stays valid.
        QCOMPARE(o.program->characterWindow(), o.character);
        QCOMPARE(VisibleWindows(QStringLiteral("Form3")), 1);
        QCOMPARE(Box(o.character, "Level")->text(), QStringLiteral("2Level"));
        Box(o.character, "Level")->setText(QStringLiteral("42"));
        CLICK(o.character, QStringLiteral("Command1"));
        std::string expected = kFile;
        // The edit must land in Char2, the slot now shown. Had the window kept its first binding,
        // the Level of Char1 would have been written.
        expected = Replaced(expected, "Level=2Level", "Level=42");
        QCOMPARE(server.Read("ana.ini"), expected);
        QVERIFY(messages.shown.empty());
    }

    void sameSlotAgainReloadsOnceTheEditsMayGo() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, 3);
        QVERIFY(o.character != nullptr);
        Box(o.character, "Gold")->setText(QStringLiteral("999999"));
        // Answers are queued before the click because the message box is answered from inside the
        // click's own handling.
        messages.answers = {QMessageBox::Discard};
        CLICK(o.account, QStringLiteral("Char3"));
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.shown[0].buttons, QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
        // Pressing the button of the slot already shown is a real reload: after Discard the typed
        // 999999 gives way to the file's value, and nothing is written.
        QCOMPARE(Box(o.character, "Gold")->text(), QStringLiteral("3Gold"));
        QCOMPARE(server.Read("ana.ini"), kFile);
    }

    void saveWritesAllValuesIncludingEmptyOnes() {
        ServerFolder server;
        // Just two of the 26 keys exist when the window opens; the other boxes start out empty.
        server.Write("ana.ini", "[Char1]\r\nNome=Hero\r\nHP=10\r\n");
        Messages messages;
        const Opened o = OpenSlot(server, 1);
        QVERIFY(o.character != nullptr);
        QCOMPARE(Box(o.character, "Life")->text(), QStringLiteral("10"));
        QCOMPARE(Box(o.character, "Gold")->text(), QString());
        Box(o.character, "Life")->setText(QStringLiteral("7"));
        CLICK(o.character, QStringLiteral("Command1"));
        CLICK(o.character, QStringLiteral("Command1"));  // twice: same result, nothing shown
        // The save adds the 24 keys that were absent at opening, with empty values, after the
        // lines already there and in an order of their own, not that of the box table. Added keys
        // are spelled Sp, MaxHp and MaxSp, although the table has SP, MaxHP and MaxSP; a key
        // already in the file keeps its spelling. A second save must not append them again.
        QCOMPARE(server.Read("ana.ini"),
                 std::string("[Char1]\r\nNome=Hero\r\nHP=7\r\nLevel=\r\nGold=\r\nChara=\r\nDir=\r\nMap=\r\n"
                             "MvSpeed=\r\nX=\r\nY=\r\nClassID=\r\nSp=\r\nMaxHp=\r\nMaxSp=\r\nAgi=\r\nPdef=\r\n"
                             "Mdef=\r\nStr=\r\nInt=\r\nDex=\r\nExp=\r\nWeapon=\r\nArmor1=\r\nArmor2=\r\n"
                             "Armor3=\r\nArmor4=\r\n"));
        QVERIFY(messages.shown.empty());
    }

    // A saved name is the file's: the slot button follows it, and the window
    // keeps to the character under its new name.
    void savedNameShowsOnTheSlotButton() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, 1);
        QVERIFY(o.character != nullptr);
        Box(o.character, "Nome")->setText(QStringLiteral("Renamed"));
        CLICK(o.character, QStringLiteral("Command1"));
        // The button takes its text from the file and follows after the save, at a moment the test
        // does not control. The check is therefore repeated for up to 60 seconds instead of being
        // made once.
        QTRY_COMPARE_WITH_TIMEOUT(Control<QPushButton>(o.account, QStringLiteral("Char1"))->text(),
                                  QStringLiteral("Renamed"), 60000);
        // This second save shows that the window has taken over the new name. If it still looked
        // for Hero, it would find Renamed in the slot, treat that as another character and refuse
        // to write.
        Box(o.character, "Level")->setText(QStringLiteral("77"));
        CLICK(o.character, QStringLiteral("Command1"));
        QVERIFY(messages.shown.empty());
        std::string expected = Replaced(kFile, "Nome=Hero", "Nome=Renamed");
        QCOMPARE(server.Read("ana.ini"), Replaced(expected, "Level=1Level", "Level=77"));
    }

    void saveFailureIsShown() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, 2);
        QVERIFY(o.character != nullptr);
        // The check mark is a character the user file cannot store. The message names the key
        // Armor2, not the box Elmo.
        Box(o.character, "Elmo")->setText(QStringLiteral("\u2713"));
        Box(o.character, "Level")->setText(QStringLiteral("50"));
        messages.answers = {QMessageBox::Ok};
        CLICK(o.character, QStringLiteral("Command1"));
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{o.character}));
        QCOMPARE(messages.shown[0],
                 (windows::Message{"Attention !",
                                   "The changes could not be saved in ana.ini: the value of \"Armor2\" holds the "
                                   "character \"\u2713\" (U+2713), which the user file cannot store",
                                   QMessageBox::Critical, QMessageBox::Ok, QMessageBox::NoButton}));
        // A save is all or nothing: the Level of 50 could have been stored, but the one value that
        // could not keeps both out of the file.
        QCOMPARE(server.Read("ana.ini"), kFile);
    }

    // The window keeps to the user whose file filled it.
    void saveAfterAnotherUserIsChosenKeepsToTheFirst() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        server.Write("bob.ini", "[Char1]\r\nNome=Bob\r\n");
        Messages messages;
        const Opened o = OpenSlot(server, 1);
        QVERIFY(o.character != nullptr);
        // With two users in the folder, index 1 is the one of bob.ini. The change happens while
        // the character window still shows a character of ana.ini.
        Control<QComboBox>(o.program->mainWindow(), QStringLiteral("Combo1"))->setCurrentIndex(1);
        Box(o.character, "Exp")->setText(QStringLiteral("123"));
        CLICK(o.character, QStringLiteral("Command1"));
        QVERIFY(server.Read("ana.ini").find("Exp=123\r\n") != std::string::npos);
        // Both users have a Char1 section, so a save that followed the current choice would have
        // written into Bob's character without any error.
        QCOMPARE(server.Read("bob.ini"), std::string("[Char1]\r\nNome=Bob\r\n"));
    }

    // The window is bound to the character it opened with: once the slot
    // holds another, or none, or the file is gone, it says so on itself
    // (its title, a line under its heading) and its Save writes nothing
    // into the slot, saying why. Exit still closes it, asking nothing.
    void aCharacterNoLongerInItsSlotIsNotSavedInto_data() {
        QTest::addColumn<QString>("way");
        QTest::addColumn<QString>("written");  // by the server
        QTest::addColumn<QString>("state");    // in the title and the line
        QTest::addColumn<QString>("says");
        // The rows build the full explanation from this start, a reason of their own and the
        // common end. The same text is expected twice, as the tool tip of the notice and as the
        // message of the refused save.
        const std::string start = "The character Rogue is no longer in Char2 of ana.ini: ";
        const QString end = QStringLiteral("\nThis window saves nothing into the slot.");
        QTest::newRow("another character")
            << "in-place" << QString::fromStdString(Replaced(kFile, "Nome=Rogue", "Nome=Other"))
            << QStringLiteral("Char2 holds Other")
            << QString::fromStdString(start + "the slot now holds the character Other.") + end;
        // A slot counts as empty as soon as its name is empty, even though the other keys of the
        // section still hold values. A section that is missing altogether, in the next row, is
        // reported in the same words.
        QTest::newRow("emptied")
            << "replace" << QString::fromStdString(Replaced(kFile, "Nome=Rogue", "Nome=")) << QStringLiteral("Char2 is empty")
            << QString::fromStdString(start + "the slot is now empty.") + end;
        QTest::newRow("section removed")
            << "replace" << QString::fromStdString("[Generale]\r\nUsername=ana\r\n" + Section(1, "Hero"))
            << QStringLiteral("Char2 is empty") << QString::fromStdString(start + "the slot is now empty.") + end;
        QTest::newRow("file removed") << "remove" << QString() << QStringLiteral("the user file is gone")
                                      << QString::fromStdString(start + "the user file no longer exists.") + end;
    }

    void aCharacterNoLongerInItsSlotIsNotSavedInto() {
        QFETCH(QString, way);
        QFETCH(QString, written);
        QFETCH(QString, state);
        QFETCH(QString, says);
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, 2);
        QVERIFY(o.character != nullptr);
        // The edit is made before the server's change, so the test can also show that losing the
        // slot does not wipe what was typed.
        Box(o.character, "Level")->setText(QStringLiteral("42"));
        QVERIFY(server.ServerChanges(way.toLatin1().constData(), "ana.ini", written.toStdString()));
        // The window learns of the change by itself, without a click, so the title is polled. For
        // the first row it becomes "Modification of Character Rogue (Char2 holds Other)": the name
        // stays that of the character opened, and the state is added in brackets.
        QTRY_COMPARE_WITH_TIMEOUT(o.character->windowTitle(),
                                  QStringLiteral("Modification of Character Rogue (") + state + QStringLiteral(")"),
                                  60000);
        auto* notice = Control<QLabel>(o.character, QStringLiteral("LossNotice"));
        QVERIFY(notice != nullptr);
        QVERIFY(notice->isVisible());
        QCOMPARE(notice->text(), state + QStringLiteral(": this window saves nothing into the slot."));
        QCOMPARE(notice->toolTip(), says);
        // From 555 twips down and 255 high, the line ends at 810, just above the ":General:" and
        // ":Status:" labels at 840, so it covers neither.
        QCOMPARE(notice->geometry(), TwipRect(120, 555, 5985, 255));
        QCOMPARE(messages.shown.size(), std::size_t(0));  // in use already: no box comes unasked
        QCOMPARE(Box(o.character, "Level")->text(), QStringLiteral("42"));

        const bool removed = way == QStringLiteral("remove");
        const std::string before = removed ? std::string() : written.toStdString();
        messages.answers = {QMessageBox::Ok};
        CLICK(o.character, QStringLiteral("Command1"));
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{o.character}));
        // A warning with a single button: there is no choice that would force the save. Failures
        // to read or write the file are shown as critical instead.
        QCOMPARE(messages.shown[0], (windows::Message{"Attention !", says, QMessageBox::Warning, QMessageBox::Ok,
                                                      QMessageBox::NoButton}));
        if (removed) {
            // The refused save must not bring the file back either, since a new one would hold
            // this one character and nothing else.
            QVERIFY(!std::filesystem::exists(server.User("ana.ini")));
        } else {
            QCOMPARE(server.Read("ana.ini"), before);
        }
        // The Level of 42 is still unsaved here, yet no question comes, because a save into this
        // slot is no longer possible. The count of messages stays at one from the refused save.
        CLICK(o.character, QStringLiteral("Command2"));
        QVERIFY(o.program->characterWindow() == nullptr);
        QCOMPARE(messages.shown.size(), std::size_t(1));
    }

    // The slot may change between the last look and the save itself: the
    // save still writes nothing into another character.
    void aSaveRightAfterTheSlotChangedWritesNothing() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, 1);
        QVERIFY(o.character != nullptr);
        const std::string other = Replaced(kFile, "Nome=Hero", "Nome=Other");
        // The test does not turn the event loop between this write and the click, so the title and
        // notice cannot serve as the guard. The save has to compare the name in the file for
        // itself.
        server.Write("ana.ini", other);
        Box(o.character, "Level")->setText(QStringLiteral("42"));
        messages.answers = {QMessageBox::Ok};
        CLICK(o.character, QStringLiteral("Command1"));  // before the window has seen the change
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.shown[0].text,
                 QStringLiteral("The character Hero is no longer in Char1 of ana.ini: the slot now holds the character "
                                "Other.\nThis window saves nothing into the slot."));
        QCOMPARE(server.Read("ana.ini"), other);
    }

    // Boxes not edited follow the server; a key it removed stays removed by
    // a save of another value.
    void boxesNotEditedFollowTheServerAndRemovedKeysStayRemoved() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, 1);
        QVERIFY(o.character != nullptr);
        // Exp is edited before the server writes, which makes it the one box where the two sides
        // disagree. Gold and HP are changed by the server alone.
        Box(o.character, "Exp")->setText(QStringLiteral("500"));
        std::string written = Replaced(kFile, "Gold=1Gold\r\n", "");
        written = Replaced(written, "HP=1HP", "HP=88");
        written = Replaced(written, "Exp=1Exp", "Exp=300");
        QVERIFY(server.ServerChanges("in-place", "ana.ini", written));
        // Waiting for Life is enough: once its new value shows, the changed file has been taken
        // in, so Gold and Exp are compared without a further wait.
        QTRY_COMPARE_WITH_TIMEOUT(Box(o.character, "Life")->text(), QStringLiteral("88"), 60000);
        QCOMPARE(Box(o.character, "Gold")->text(), QString());
        // An edited box keeps what was typed when the file changes under it. The file's value is
        // told in the tool tip instead, below the usual hint.
        QCOMPARE(Box(o.character, "Exp")->text(), QStringLiteral("500"));
        QCOMPARE(Box(o.character, "Exp")->toolTip(), QStringLiteral("Experience\nThe user file now holds \"300\""));
        Box(o.character, "Level")->setText(QStringLiteral("43"));
        messages.answers = {QMessageBox::No};  // keep the file's Exp, save the Level
        CLICK(o.character, QStringLiteral("Command1"));
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.shown[0].text, ConflictText(QStringLiteral("Exp: \"300\" in the file, \"500\" here")));
        // Gold must not come back as an empty line. It was there at opening and removed by the
        // server since, unlike a key that was absent from the start, which a save does write with
        // an empty value.
        QCOMPARE(server.Read("ana.ini"), Replaced(written, "Level=1Level", "Level=43"));
        // Answering No gives up the edit of Exp, so the box goes over to the file's 300 while the
        // Level from the same save is written.
        QCOMPARE(Box(o.character, "Exp")->text(), QStringLiteral("300"));
    }

    // Closing the window, or opening another slot in it, with edits not yet
    // saved asks first.
    void unsavedEditsAreAskedAbout_data() { AddUnsavedEditsRows({"close", "another slot"}); }

    void unsavedEditsAreAskedAbout() {
        QFETCH(QString, how);
        QFETCH(int, answer);
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, 1);
        QVERIFY(o.character != nullptr);
        Box(o.character, "Mana")->setText(QStringLiteral("unsaved"));
        messages.answers = {static_cast<QMessageBox::StandardButton>(answer)};
        const bool close = how == QStringLiteral("close");
        // The close case presses Exit in the character window itself; the other presses a slot
        // button in the account window. In both, the character window is the one that asks, as the
        // edits are its own.
        CLICK(close ? o.character : o.account, close ? QStringLiteral("Command2") : QStringLiteral("Char3"));
        TurnEventLoop();  // a close that may go on goes on from the event loop
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{o.character}));
        QCOMPARE(messages.shown[0].text, UnsavedEditsText(QStringLiteral("the character Hero"), "ana.ini"));
        // Save writes before the window moves on; Discard and Cancel leave the file alone. The
        // edited Mana box belongs to the key SP, which keeps that spelling in the file.
        QCOMPARE(server.Read("ana.ini"), answer == QMessageBox::Save ? Replaced(kFile, "SP=1SP", "SP=unsaved") : kFile);
        // Cancel stops the whole action: the window stays, on the same slot, with the edit still
        // in its box.
        if (answer == QMessageBox::Cancel) {
            QCOMPARE(o.program->characterWindow(), o.character);
            QCOMPARE(Box(o.character, "Mana")->text(), QStringLiteral("unsaved"));
            QCOMPARE(Control<QLabel>(o.character, QStringLiteral("T"))->text(), QStringLiteral("Char1"));
            return;
        }
        if (close) {
            QVERIFY(o.program->characterWindow() == nullptr);
        } else {
            QCOMPARE(Control<QLabel>(o.character, QStringLiteral("T"))->text(), QStringLiteral("Char3"));
            // The text "unsaved" must not be carried over into the newly loaded slot, whichever of
            // Save and Discard was answered.
            QCOMPARE(Box(o.character, "Mana")->text(), QStringLiteral("3SP"));
        }
    }

    // A value longer than a read gives is read-only, and a save of the other
    // boxes keeps it whole.
    void valuesLongerThanAReadAreReadOnlyAndKeptWhole() {
        const std::string whole(400, 'C');
        const std::string file = Replaced(kFile, "Chara=1Chara", "Chara=" + whole);
        ServerFolder server;
        server.Write("ana.ini", file);
        Messages messages;
        const Opened o = OpenSlot(server, 1);
        QVERIFY(o.character != nullptr);
        // One read returns at most 254 characters of the 400. Writing the shown text back would
        // shorten the value for good, which is why the box does not accept changes.
        QCOMPARE(Box(o.character, "Chara")->text(), QString(254, QLatin1Char('C')));
        QVERIFY(Box(o.character, "Chara")->isReadOnly());
        QCOMPARE(Box(o.character, "Chara")->toolTip(),
                 QStringLiteral("Chara\nThis value is longer than the box can hold: it is shown cut, and cannot be "
                                "changed here"));
        QVERIFY(!Box(o.character, "Gold")->isReadOnly());
        Box(o.character, "Gold")->setText(QStringLiteral("5"));
        CLICK(o.character, QStringLiteral("Command1"));
        QVERIFY(messages.shown.empty());
        // Comparing with the full file shows that the 400 characters survive a save of a
        // neighbouring box: the cut text never reaches the file.
        QCOMPARE(server.Read("ana.ini"), Replaced(file, "Gold=1Gold", "Gold=5"));
    }

    void closingWithoutEditsAsksNothing() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, 1);
        QVERIFY(o.character != nullptr);
        CLICK(o.character, QStringLiteral("Command2"));
        QVERIFY(o.program->characterWindow() == nullptr);
        QVERIFY(o.account->isVisible());
        QVERIFY(messages.shown.empty());
        CLICK(o.account, QStringLiteral("Char1"));
        // The window is fetched from the program again, because closing took the earlier one out
        // of it and o.character no longer stands for the open window.
        QCOMPARE(Box(o.program->characterWindow(), "Mana")->text(), QStringLiteral("1SP"));
        QCOMPARE(server.Read("ana.ini"), kFile);
    }

    void saveWritesOnlyEditsAndKeepsTheServersValues() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, 2);
        QVERIFY(o.character != nullptr);
        std::string outside = kFile;
        outside = Replaced(outside, "Gold=2Gold", "Gold=777");
        outside = Replaced(outside, "HP=2HP", "HP=1");
        // This write stands for the server changing two values after the window had read them. The
        // boxes still show 2Gold and 2HP when Save is pressed.
        server.Write("ana.ini", outside);
        Box(o.character, "Level")->setText(QStringLiteral("43"));
        CLICK(o.character, QStringLiteral("Command1"));
        QVERIFY(messages.shown.empty());
        std::string expected = outside;
        expected = Replaced(expected, "Level=2Level", "Level=43");
        // The result combines both sides: Level comes from the window, Gold and HP from the
        // server. Writing the stale box texts as well would have undone the server's 777 and 1.
        QCOMPARE(server.Read("ana.ini"), expected);
        // After the save the boxes that were not edited show what the file now holds, so a later
        // save starts from current values.
        QCOMPARE(Box(o.character, "Gold")->text(), QStringLiteral("777"));
        QCOMPARE(Box(o.character, "Life")->text(), QStringLiteral("1"));
    }

    void valueChangedOnBothSidesIsAskedAbout() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, 1);
        QVERIFY(o.character != nullptr);
        std::string outside = kFile;
        // The key now has three values: 1HP as read at opening, 5 in the file and 99 in the box.
        // Since neither side kept the first, no choice can be made without asking.
        outside = Replaced(outside, "HP=1HP", "HP=5");
        server.Write("ana.ini", outside);
        Box(o.character, "Life")->setText(QStringLiteral("99"));
        messages.answers = {QMessageBox::Cancel};
        CLICK(o.character, QStringLiteral("Command1"));
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{o.character}));
        QCOMPARE(messages.shown[0].text, ConflictText(QStringLiteral("HP: \"5\" in the file, \"99\" here")));
        // The default is the answer that keeps the file's value, so pressing Enter without reading
        // does not overwrite the server's change.
        QCOMPARE(messages.shown[0].defaultButton, QMessageBox::No);
        QCOMPARE(server.Read("ana.ini"), outside);
        // Cancel leaves both the file and the edit as they were, so the same save can be tried
        // again, and it asks again.
        QCOMPARE(Box(o.character, "Life")->text(), QStringLiteral("99"));
        // Yes lets the typed value win: HP=5 in the file becomes HP=99.
        messages.answers = {QMessageBox::Yes};
        CLICK(o.character, QStringLiteral("Command1"));
        std::string expected = outside;
        expected = Replaced(expected, "HP=5", "HP=99");
        QCOMPARE(server.Read("ana.ini"), expected);
    }

    void unreadableSlotOpensNoWindow() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, 1);
        QVERIFY(o.character != nullptr);
        Box(o.character, "Exp")->setText(QStringLiteral("typed"));
        std::filesystem::remove(server.User("ana.ini"));
        // Two boxes come from one click: first the question about the unsaved Exp, then the
        // failure to read the file.
        messages.answers = {QMessageBox::Discard, QMessageBox::Ok};
        CLICK(o.account, QStringLiteral("Char2"));
        QCOMPARE(messages.shown.size(), std::size_t(2));
        // The question belongs to the character window, which holds the edit; the failure belongs
        // to the account window, where the slot was asked for.
        QCOMPARE(messages.askers, (std::vector<QWidget*>{o.character, o.account}));
        QCOMPARE(messages.shown[1],
                 (windows::Message{"Attention !",
                                   "The user file ana.ini could not be read: the file does not exist (" +
                                       NoSuchFileWords() + ")",
                                   QMessageBox::Critical, QMessageBox::Ok, QMessageBox::NoButton}));
        // The window already open stays as it was, still on slot 1.
        QCOMPARE(o.character->windowTitle(), QStringLiteral("Modification of Character Hero"));
        // Discard takes effect only if the new slot can be loaded. As the read failed, the window
        // keeps the typed text even though the user agreed to lose it.
        QCOMPARE(Box(o.character, "Exp")->text(), QStringLiteral("typed"));
        QCOMPARE(Control<QLabel>(o.character, QStringLiteral("T"))->text(), QStringLiteral("Char1"));

        // The typed Exp is still not saved, so an answer has to be ready for this close too.
        messages.answers = {QMessageBox::Discard};
        o.character->close();
        TurnEventLoop();
        QVERIFY(o.program->characterWindow() == nullptr);
        messages.answers = {QMessageBox::Ok};
        CLICK(o.account, QStringLiteral("Char2"));
        // With no earlier window to fall back on, a failed read must not leave an empty one
        // behind.
        QVERIFY(o.program->characterWindow() == nullptr);
        QCOMPARE(VisibleWindows(QStringLiteral("Form3")), 0);
    }

    // A save that waits on another writer's lock leaves the windows drawn,
    // and taking no input, until it is done.
    void saveWaitingOnALockKeepsTheEventLoopAndTakesNoInput() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, 2);
        QVERIFY(o.character != nullptr);
        Box(o.character, "Level")->setText(QStringLiteral("42"));
        auto* save = Control<QPushButton>(o.character, QStringLiteral("Command1"));
        QWidget* main = o.program->mainWindow();
        HeldLock lock(server.User("ana.ini"));
        QVERIFY(lock.Held());
        // A plain mouse click is used because the save cannot end while the lock is held. Where a
        // test uses CLICK on the Save button, it reads the file directly afterwards and relies on
        // the save being finished.
        QTest::mouseClick(save, Qt::LeftButton);
        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        // A timer with interval 0 fires whenever the event loop has no other events to handle.
        // Three ticks show that the loop keeps turning while the save waits, which a save blocking
        // this thread would prevent.
        timer.start(0);
        QVERIFY(QTest::qWaitFor([&] { return ticks >= 3; }, 60000));
        timer.stop();
        QCOMPARE(server.Read("ana.ini"), kFile);
        for (QWidget* window : {o.character, o.account, main}) {
            QVERIFY2(!window->isEnabled(), qPrintable(window->objectName()));
        }
        // Nothing disables the button by itself as far as this check goes: Qt reports a child of a
        // disabled window as disabled, so disabling the window covers its boxes and buttons.
        QVERIFY(!save->isEnabled());
        QVERIFY(!Box(o.character, "Gold")->isEnabled());
        QVERIFY(!Control(o.account, QStringLiteral("Char1"))->isEnabled());
        QVERIFY(QApplication::overrideCursor() != nullptr);
        QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        // The slot may not be loaded into the window while its save runs.
        o.program->OpenCharacter(o.account, static_cast<windows::AccountWindow*>(o.account)->Binding(),
                                 users::kCharacterSlots[0], QStringLiteral("Hero"));
        // The direct call above gets round the disabled slot button, and these keys go to a
        // disabled box. Neither may have an effect: reloading would replace the content whose save
        // is still under way.
        QTest::keyClicks(Box(o.character, "Gold"), QStringLiteral("9"));
        // Gives a load or key press that was wrongly accepted the chance to show before the
        // checks.
        TurnEventLoop();
        QCOMPARE(o.character->windowTitle(), QStringLiteral("Modification of Character Rogue"));
        QCOMPARE(Box(o.character, "Gold")->text(), QStringLiteral("2Gold"));
        QCOMPARE(server.Read("ana.ini"), kFile);

        lock.Release();
        QVERIFY(WaitForSaves());
        // The value saved is the one in the box when Save was clicked; the attempts made during
        // the wait leave no trace.
        QCOMPARE(server.Read("ana.ini"), Replaced(kFile, "Level=2Level", "Level=42"));
        for (QWidget* window : {o.character, o.account, main}) {
            QVERIFY2(window->isEnabled(), qPrintable(window->objectName()));
        }
        QVERIFY(save->isEnabled());
        // Disabling a window takes the focus from the widget that had it, so it has to be given
        // back for a keyboard user to go on from the Save button.
        QCOMPARE(o.character->focusWidget(), save);
        QVERIFY(QApplication::overrideCursor() == nullptr);
        QCOMPARE(Box(o.character, "Level")->text(), QStringLiteral("42"));
        QCOMPARE(Control<QLabel>(o.character, QStringLiteral("T"))->text(), QStringLiteral("Char2"));
        QVERIFY(messages.shown.empty());
    }

    // The close waits for the save's end, and then goes through.
    void closeDuringASaveClosesAfterIt() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, 1);
        QVERIFY(o.character != nullptr);
        Box(o.character, "Exp")->setText(QStringLiteral("123"));
        HeldLock lock(server.User("ana.ini"));
        QVERIFY(lock.Held());
        QTest::mouseClick(Control(o.character, QStringLiteral("Command1")), Qt::LeftButton);
        // A false result from close() means that the window turned the request down for now. It is
        // remembered, not dropped, as the checks after the release show.
        QVERIFY(!o.character->close());
        TurnEventLoop();
        QVERIFY(o.character->isVisible());
        QCOMPARE(o.program->characterWindow(), o.character);
        QCOMPARE(server.Read("ana.ini"), kFile);

        lock.Release();
        QVERIFY(WaitForSaves());
        QCOMPARE(server.Read("ana.ini"), Replaced(kFile, "Exp=1Exp", "Exp=123"));
        // No second close is sent: the first one is carried out when the save ends. It asks
        // nothing, since the only edit is in the file by then.
        QVERIFY(!o.character->isVisible());
        QVERIFY(o.program->characterWindow() == nullptr);
        QVERIFY(o.account->isVisible() && o.account->isEnabled());
        QVERIFY(messages.shown.empty());
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }

    // The failure comes once the lock is free, over a window that can be
    // used again, with the normal cursor.
    void failedSaveAfterALockStillSaysSo() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, 3);
        QVERIFY(o.character != nullptr);
        // The file is made read-only after it has been opened, so the slot loads normally and the
        // failure belongs to the save alone.
        std::filesystem::permissions(server.User("ana.ini"), std::filesystem::perms::owner_read);
        Box(o.character, "Mana")->setText(QStringLiteral("5"));
        HeldLock lock(server.User("ana.ini"));
        QVERIFY(lock.Held());
        messages.answers = {QMessageBox::Ok};
        QTest::mouseClick(Control(o.character, QStringLiteral("Command1")), Qt::LeftButton);
        TurnEventLoop();
        // While the lock is held the save is still waiting and has not yet met the read-only file,
        // so no failure may be reported.
        QVERIFY(messages.shown.empty());
        QVERIFY(!o.character->isEnabled());

        lock.Release();
        QVERIFY(WaitForSaves());
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.askers, (std::vector<QWidget*>{o.character}));
        QCOMPARE(messages.shown[0],
                 (windows::Message{"Attention !", "The changes could not be saved in ana.ini: the file is read-only",
                                   QMessageBox::Critical, QMessageBox::Ok, QMessageBox::NoButton}));
        QCOMPARE(messages.moments, (std::vector<Messages::Moment>{{true, false, true}}));
        QVERIFY(o.character->isEnabled());
        // The value that could not be stored stays in its box, so the user can save again once the
        // file can be written.
        QCOMPARE(Box(o.character, "Mana")->text(), QStringLiteral("5"));
        QCOMPARE(server.Read("ana.ini"), kFile);
    }

    void aboutButtonOpensTheOneAboutWindow() {
        ServerFolder server;
        server.Write("ana.ini", kFile);
        Messages messages;
        const Opened o = OpenSlot(server, 1);
        QVERIFY(o.character != nullptr);
        // The About window is opened from the main window first, so the button in the character
        // window has an existing one to find. The same pointer and a count of one show that it did
        // not create another.
        CLICK(o.program->mainWindow(), QStringLiteral("Command3"));
        QWidget* about = o.program->aboutWindow();
        CLICK(o.character, QStringLiteral("Command3"));
        QCOMPARE(o.program->aboutWindow(), about);
        QCOMPARE(VisibleWindows(QStringLiteral("Form4")), 1);
        QVERIFY(o.character->isVisible());
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // This has to run before the first window is built, as the text widths compared with the label
    // sizes depend on the fonts.
    windows::InstallFontSubstitutes();
    CharacterWindowTest test;
    // The result is the number of failed tests, so the process ends with zero only when none has
    // failed.
    return QTest::qExec(&test, argc, argv);
}

#include "character_window_test.moc"
