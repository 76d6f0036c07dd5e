#include "about_window.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QLabel>
#include <algorithm>

#include "program.h"
#include "window_style.h"

namespace windows {
namespace {

enum class Look { Plain, Bold, Heading };

struct Row {
    const char* name;
    const char* text;
    TwipRect rect;
    Look look;
    bool opaque;
};

// Top of the window first; each value label follows its caption so that it
// lies in front of the caption's box.
constexpr Row kRows[] = {
    {"Label1", "Administration of Users Lumora", {120, 120, 4455, 375}, Look::Heading, true},
    {"Label2", "Creator :", {120, 720, 1215, 255}, Look::Bold, true},
    {"Label3", "the Marvok tools team, example.org", {960, 720, 2535, 255}, Look::Plain, true},
    {"Label4", "Scheduled in :", {120, 1080, 1575, 255}, Look::Bold, true},
    {"Label5", "C++ and Qt 6", {1440, 1080, 1215, 255}, Look::Plain, true},
    {"Label6", "Bugs : ", {120, 1440, 1215, 255}, Look::Bold, true},
    {"Label7", "None Bug Found ", {720, 1440, 1935, 255}, Look::Plain, true},
    {"Label8", "Ver : ", {120, 1800, 1215, 255}, Look::Bold, true},
    {"Label9", "1.0 (En)", {600, 1800, 1215, 255}, Look::Plain, true},
    {"Label10", "Sites Recomendados :", {1560, 2280, 2055, 255}, Look::Bold, true},
    {"Label11", "https://www.qt.io - the Qt project, the toolkit of these windows", {120, 2640, 5055, 255},
     Look::Plain, false},
    {"Label12", "https://isocpp.org - the C++ standards site", {120, 3000, 4935, 255}, Look::Plain, false},
    {"Label13", "https://cmake.org - CMake, the build system", {120, 3360, 4935, 255}, Look::Plain, false},
};

// The boxes are fixed, and the widest runs past the window's edge; where
// a font runs wider than the one they were made for (a substitute, or the
// system's at another size), close up the letters a little rather than cut
// a credit or an address at the box's or the window's edge.
void CloseUpToFit(QLabel* label, int windowWidth) {
    const int room = std::min(label->width(), windowWidth - label->x());
    QFont font = label->font();
    for (int spacing = 100; spacing >= 90 && QFontMetrics(font).horizontalAdvance(label->text()) > room;
         --spacing) {
        font.setLetterSpacing(QFont::PercentageSpacing, spacing);
    }
    label->setFont(font);
}

}  // namespace

AboutWindow::AboutWindow(Program& program) : QWidget(nullptr), program_(program) {
    SetUpWindow(this, QStringLiteral("Form4"), QStringLiteral("About"), 5115, 3660, Frame::Tool);
    setFocusPolicy(Qt::NoFocus);
    for (const Row& row : kRows) {
        QLabel* label = AddLabel(this, QString::fromLatin1(row.name), QString::fromUtf8(row.text), row.rect);
        if (row.look == Look::Bold) {
            label->setFont(BoldWindowFont());
        } else if (row.look == Look::Heading) {
            label->setFont(HeadingFont(11.25));
        }
        label->setAutoFillBackground(row.opaque);
        CloseUpToFit(label, width());
    }
}

void AboutWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    program_.WindowClosed(this);
}

}  // namespace windows
