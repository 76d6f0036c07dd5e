// Shared look of the four windows: twip layout, fonts, frames, labels and
// the decorative pictures.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <string_view>
#include <vector>

class QLineEdit;
class QPushButton;

namespace windows {

// Layouts are drawn in twips; 15 twips make one logical pixel.
[[nodiscard]] constexpr int Twips(int twips) { return (twips + 7) / 15; }

struct TwipRect {
    int left;
    int top;
    int width;
    int height;
};

void Place(QWidget* widget, TwipRect rect);

inline const QColor kWindowBackground(244, 244, 244);
inline const QColor kHeadingColour(0, 0, 255);

// Fills the widget with the windows' background, whatever its own colours.
void SetBackground(QWidget* widget);

// Maps the fonts the windows ask for onto the nearest installed ones; must
// run before any widget exists.
void InstallFontSubstitutes();

[[nodiscard]] QFont WindowFont();                    // "MS Sans Serif" 8.25 pt
[[nodiscard]] QFont BoldWindowFont();                // the same, bold
[[nodiscard]] QFont HeadingFont(double pointSize);   // "Comic Sans MS", bold

enum class Frame { Main, Tool };

// Fixed client size, close box only, the window background and font.
void SetUpWindow(QWidget* window, const QString& name, const QString& caption, int widthTwips, int heightTwips,
                 Frame frame);

// A label of the window's font with the window background behind its text.
QLabel* AddLabel(QWidget* parent, const QString& name, const QString& caption, TwipRect rect);

enum class HeadingFit { Fixed, CentredToText };

// A blue "Comic Sans MS" heading; a centred one sizes itself to its text.
QLabel* AddHeading(QWidget* parent, const QString& name, const QString& caption, TwipRect rect, double pointSize,
                   HeadingFit fit);

// A push button that Enter and Esc never press.
QPushButton* AddButton(QWidget* parent, const QString& name, const QString& caption, TwipRect rect,
                       const QString& tooltip = {});

// Button captions carry no access key: an "&" in a name stays an "&".
void SetCaption(QPushButton* button, const QString& caption);
// The caption as it was set, however it is shown.
[[nodiscard]] QString CaptionOf(const QPushButton* button);

// A caption wider than the button is cut at its end with "…", and the
// whole of it goes into the button's tooltip in place of its own.
void SetFittedCaption(QPushButton* button, const QString& caption);

// `text` cut at its end with "…" to fit `width` pixels in `font`.
[[nodiscard]] QString Fitted(const QString& text, const QFont& font, int width);

// A one-line text box, named for screen readers after the label beside it.
QLineEdit* AddTextBox(QWidget* parent, const QString& name, TwipRect rect, const QString& tooltip,
                      const QString& labelCaption);

// Fills a box with a value, showing the value's start however long it is.
void ShowValue(QLineEdit* box, const QString& value);

// Re-sizes a heading to its new text, keeping its top left corner.
void FitToText(QLabel* label);

// Sets a heading to `start` + `name` + `end`, the name cut at its end where
// the whole would run past its window's right margin; the whole heading is
// then its tooltip.
void SetHeadingWithName(QLabel* heading, const QString& start, const QString& name, const QString& end);

// One of the texts (src/texts), which are UTF-8.
[[nodiscard]] inline QString TextOf(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A line of the window's font that says something for a moment, then
// empties; a later word starts its own moment.
inline constexpr int kStatusMs = 3000;
QLabel* AddStatusLine(QWidget* parent, const QString& name, TwipRect rect, Qt::Alignment alignment);
void ShowForAMoment(QLabel* line, const QString& text);

// Tab visits the widgets in this order.
void SetTabChain(const std::vector<QWidget*>& widgets);

// A decorative picture (pictures.h names them), shown at its own size.
QLabel* AddPicture(QWidget* parent, const QString& name, const QString& picture, TwipRect rect);

// "Login :" gives "Login": the accessible name of the box beside a label.
[[nodiscard]] QString AccessibleNameFor(const QString& labelCaption);

}  // namespace windows
