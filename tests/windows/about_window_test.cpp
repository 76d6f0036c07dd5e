/*
 * Checks the About window in two ways. Built directly on a temporary folder and not shown, its
 * labels, fonts, stacking and size are compared with fixed expectations; opened by a click in the
 * main window, it is put through keys, closing and reopening. Slots ending in _data hand rows to
 * the slot of the same name, which runs once a row and builds its own program and window, so no
 * run leans on an earlier one. main() installs the font substitutes before the first window
 * exists, since the width checks measure text in the labels' fonts.
 */
#include <QFontMetrics>
#include <QTest>

#include "about_window.h"
#include "main_window.h"
#include "window_style.h"
#include "window_test_support.h"

using namespace window_tests;

// Qt Test runs the private slots in the order they are declared, initTestCase() first. Q_OBJECT
// stands in a .cpp, so the moc output has to be included at the end of the file, or the class does
// not link.
class AboutWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QuietOffscreenWarnings();
    }

    void labels_data() {
        QTest::addColumn<ControlRow>("row");
        QTest::addColumn<QString>("look");
        QTest::addColumn<bool>("opaque");
        // The captions' boxes reach under the values beside them: Label2 spans 120 to 120 + 1215 =
        // 1335 twips, while Label3 starts at 960. valuesAreFullyVisible() relies on this overlap,
        // so a changed box here has to be weighed there too.
        const struct {
            ControlRow row;
            const char* look;
            bool opaque;
        } rows[] = {
            {{"Label1", "label", "Administration of Users Lumora", TwipRect(120, 120, 4455, 375), ""}, "heading", true},
            {{"Label2", "label", "Creator :", TwipRect(120, 720, 1215, 255), ""}, "bold", true},
            {{"Label3", "label", "the Marvok tools team, example.org", TwipRect(960, 720, 2535, 255), ""}, "plain",
             true},
            {{"Label4", "label", "Scheduled in :", TwipRect(120, 1080, 1575, 255), ""}, "bold", true},
            {{"Label5", "label", "C++ and Qt 6", TwipRect(1440, 1080, 1215, 255), ""}, "plain", true},
            {{"Label6", "label", "Bugs : ", TwipRect(120, 1440, 1215, 255), ""}, "bold", true},
            {{"Label7", "label", "None Bug Found ", TwipRect(720, 1440, 1935, 255), ""}, "plain", true},
            {{"Label8", "label", "Ver : ", TwipRect(120, 1800, 1215, 255), ""}, "bold", true},
            {{"Label9", "label", "1.0 (En)", TwipRect(600, 1800, 1215, 255), ""}, "plain", true},
            {{"Label10", "label", "Sites Recomendados :", TwipRect(1560, 2280, 2055, 255), ""}, "bold", true},
            {{"Label11", "label", "https://www.qt.io - the Qt project, the toolkit of these windows",
              TwipRect(120, 2640, 5055, 255), ""},
             "plain", false},
            {{"Label12", "label", "https://isocpp.org - the C++ standards site", TwipRect(120, 3000, 4935, 255), ""},
             "plain", false},
            {{"Label13", "label", "https://cmake.org - CMake, the build system", TwipRect(120, 3360, 4935, 255), ""},
             "plain", false},
        };
        for (const auto& r : rows) {
            QTest::newRow(r.row.name) << r.row << QString::fromLatin1(r.look) << r.opaque;
        }
    }

    void labels() {
        QFETCH(ControlRow, row);
        QFETCH(QString, look);
        QFETCH(bool, opaque);
        testing_support::TempFolder folder;
        windows::Program program(nullptr, folder.path(), {});
        windows::AboutWindow window(program);
        VERIFY_CONTROL(&window, row);
        auto* label = Control<QLabel>(&window, QString::fromLatin1(row.name));
        const QFont font = label->font();
        if (look == QStringLiteral("heading")) {
            QCOMPARE(font.family(), QStringLiteral("Comic Sans MS"));
            QCOMPARE(font.pointSizeF(), 11.25);
        } else {
            QCOMPARE(font.family(), QStringLiteral("MS Sans Serif"));
            QCOMPARE(font.pointSizeF(), 8.25);
        }
        // The heading counts as bold as well: a look other than "plain" expects a bold font,
        // whichever family was compared above.
        QCOMPARE(font.bold(), look != QStringLiteral("plain"));
        QCOMPARE(label->autoFillBackground(), opaque);
        QCOMPARE(label->focusPolicy(), Qt::NoFocus);
    }

    void windowLook() {
        testing_support::TempFolder folder;
        windows::Program program(nullptr, folder.path(), {});
        windows::AboutWindow window(program);
        QCOMPARE(window.objectName(), QStringLiteral("Form4"));
        QCOMPARE(window.windowTitle(), QStringLiteral("About"));
        QCOMPARE(window.size(), QSize(341, 244));
        // Qt::Tool is made of several bits that other window types share, so the type bits are
        // masked out and compared whole; testing with a plain "and" would also accept a dialog or
        // a popup.
        QCOMPARE(window.windowFlags() & Qt::WindowType_Mask, Qt::Tool);
        QVERIFY(!(window.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        QVERIFY(window.parentWidget() == nullptr);
    }

    // Each value lies in front of its caption's box, and each caption ends
    // before its value begins.
    void valuesAreFullyVisible_data() {
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("value");
        QTest::newRow("creator") << "Label2" << "Label3";
        QTest::newRow("tool") << "Label4" << "Label5";
        QTest::newRow("bugs") << "Label6" << "Label7";
        QTest::newRow("version") << "Label8" << "Label9";
    }

    void valuesAreFullyVisible() {
        QFETCH(QString, caption);
        QFETCH(QString, value);
        testing_support::TempFolder folder;
        windows::Program program(nullptr, folder.path(), {});
        windows::AboutWindow window(program);
        auto* c = Control<QLabel>(&window, caption);
        auto* v = Control<QLabel>(&window, value);
        // Two pixels into the value and halfway down it, a point that the caption's wider box
        // covers too. childAt() gives the topmost child there, so the check fails if the caption
        // is stacked in front and hides the value's first letters.
        const QPoint insideBoth(v->x() + 2, v->y() + v->height() / 2);
        QVERIFY(c->geometry().contains(insideBoth));
        QCOMPARE(window.childAt(insideBoth), v);
        // The box may overlap the value but the caption's text may not: its measured width, added
        // to the box's left edge, has to end at or before the value's left edge.
        QVERIFY(c->x() + QFontMetrics(c->font()).horizontalAdvance(c->text()) <= v->x());
        QVERIFY2(QFontMetrics(v->font()).horizontalAdvance(v->text()) <= v->width(), qPrintable(v->text()));
    }

    // The sites' lines are whole in their boxes and in the window (the
    // widest box runs past its right edge), and the last one ends above
    // its bottom edge.
    void sitesAreFullyVisible_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("Qt") << "Label11";
        QTest::newRow("C++") << "Label12";
        QTest::newRow("CMake") << "Label13";
    }

    void sitesAreFullyVisible() {
        QFETCH(QString, name);
        testing_support::TempFolder folder;
        windows::Program program(nullptr, folder.path(), {});
        windows::AboutWindow window(program);
        auto* site = Control<QLabel>(&window, name);
        const QFontMetrics metrics(site->font());
        QVERIFY2(metrics.horizontalAdvance(site->text()) <= site->width(), qPrintable(site->text()));
        // Fitting the box is not enough, as the box can be wider than the room left: Label11 ends
        // at 120 + 5055 = 5175 twips, which is 345 pixels at 15 twips a pixel, in a window 341
        // wide.
        QVERIFY(site->x() + metrics.horizontalAdvance(site->text()) <= window.width());
        QVERIFY(site->y() + metrics.height() <= window.height());
    }

    void keysChangeNothing() {
        ServerFolder server;
        Messages messages;
        auto program = Start(server);
        CLICK(program->mainWindow(), QStringLiteral("Command3"));
        QWidget* about = program->aboutWindow();
        QVERIFY(QTest::qWaitForWindowActive(about));
        // Escape closes a QDialog and Return presses its default button; this window has to ignore
        // both, and Tab as well.
        for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Return, Qt::Key_Escape}) {
            QTest::keyClick(about, key);
        }
        QCOMPARE(program->aboutWindow(), about);
        QVERIFY(about->isVisible());
        QVERIFY(messages.shown.empty());
    }

    void closingAndOpeningAgainShowsTheSameContent() {
        ServerFolder server;
        Messages messages;
        auto program = Start(server);
        CLICK(program->mainWindow(), QStringLiteral("Command3"));
        QStringList before;
        // findChildren() lists the labels in the same order for the same build sequence, so the
        // two lists can be compared entry by entry.
        for (auto* l : program->aboutWindow()->findChildren<QLabel*>()) before << l->text();
        program->aboutWindow()->close();
        // The program has to forget the window as soon as close() returns, with no turn of the
        // event loop between; otherwise the next click could find the old one.
        QVERIFY(program->aboutWindow() == nullptr);
        QVERIFY(program->mainWindow()->isVisible());
        CLICK(program->mainWindow(), QStringLiteral("Command3"));
        QStringList after;
        for (auto* l : program->aboutWindow()->findChildren<QLabel*>()) after << l->text();
        QCOMPARE(after, before);
        QCOMPARE(VisibleWindows(QStringLiteral("Form4")), 1);
    }
};

// Written out in place of QTEST_MAIN so that the substitutes are installed after the application
// object and before the first test.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    windows::InstallFontSubstitutes();
    AboutWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "about_window_test.moc"
