/*
 * Builds the look of the program's windows: background, fonts, fixed sizes and the labels,
 * buttons, text boxes and pictures put on them. SetUpWindow gives a window its flags, font and
 * colour, and the Add functions then create child widgets at places given in twips. Text too long
 * for its place is shortened by Fitted, with the whole text moved to the tooltip. What has to be
 * remembered about a widget is kept on the widget itself, as a dynamic property or a child timer,
 * so no table has to be kept in step with widgets being destroyed.
 */
#include "window_style.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <limits>

#include "pictures.h"

namespace windows {
namespace {

constexpr const char* kWindowFamily = "MS Sans Serif";
constexpr const char* kHeadingFamily = "Comic Sans MS";
// Set by SetFittedCaption and read by CaptionOf, since the text of a shortened button no longer
// holds its caption.
constexpr char kWholeCaption[] = "wholeCaption";
constexpr char kOwnButtonTip[] = "ownButtonTip";
// The margin the layouts keep at a window's right edge, as at its left.
constexpr int kWindowMargin = 120;

}  // namespace

// A child widget does not fill its own background by default, so the palette colour shows only
// with the fill turned on.
void SetBackground(QWidget* widget) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, kWindowBackground);
    widget->setPalette(palette);
    widget->setBackgroundRole(QPalette::Window);
    widget->setAutoFillBackground(true);
}

void Place(QWidget* widget, TwipRect rect) {
    widget->setGeometry(Twips(rect.left), Twips(rect.top), Twips(rect.width), Twips(rect.height));
}

// A substitute is registered only for a family the system lacks, so an installed one is used as it
// is. The font database needs the application object to exist first.
void InstallFontSubstitutes() {
    const QStringList families = QFontDatabase::families();
    const struct {
        const char* wanted;
        const char* nearest;
    } substitutes[] = {{kWindowFamily, "Liberation Sans"}, {kHeadingFamily, "Comic Neue"}};
    for (const auto& s : substitutes) {
        if (!families.contains(QString::fromLatin1(s.wanted), Qt::CaseInsensitive)) {
            QFont::insertSubstitution(QString::fromLatin1(s.wanted), QString::fromLatin1(s.nearest));
        }
    }
}

QFont WindowFont() {
    QFont font(QString::fromLatin1(kWindowFamily));
    font.setPointSizeF(8.25);
    return font;
}

QFont BoldWindowFont() {
    QFont font = WindowFont();
    font.setBold(true);
    return font;
}

QFont HeadingFont(double pointSize) {
    QFont font(QString::fromLatin1(kHeadingFamily));
    font.setPointSizeF(pointSize);
    font.setBold(true);
    return font;
}

// CustomizeWindowHint drops the default title bar hints, which leaves the title and the close
// button. Setting the flags hides a window already shown, so this belongs before the first show.
// Children without a font of their own inherit the one set here.
void SetUpWindow(QWidget* window, const QString& name, const QString& caption, int widthTwips, int heightTwips,
                 Frame frame) {
    const Qt::WindowFlags kind = frame == Frame::Main ? Qt::Window : Qt::Tool;
    window->setWindowFlags(kind | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window->setObjectName(name);
    window->setWindowTitle(caption);
    window->setFixedSize(Twips(widthTwips), Twips(heightTwips));
    window->setFont(WindowFont());
    SetBackground(window);
}

QLabel* AddLabel(QWidget* parent, const QString& name, const QString& caption, TwipRect rect) {
    auto* label = new QLabel(caption, parent);
    label->setObjectName(name);
    // A caption that holds markup is shown letter for letter.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    SetBackground(label);
    Place(label, rect);
    return label;
}

QLabel* AddHeading(QWidget* parent, const QString& name, const QString& caption, TwipRect rect, double pointSize,
                   HeadingFit fit) {
    QLabel* label = AddLabel(parent, name, caption, rect);
    label->setFont(HeadingFont(pointSize));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, kHeadingColour);
    label->setPalette(palette);
    if (fit == HeadingFit::CentredToText) {
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        // Comes after the font is set, because the size is measured with it. The label then hugs
        // its text, so centring acts on the lines of a caption against each other.
        FitToText(label);
    }
    return label;
}

QPushButton* AddButton(QWidget* parent, const QString& name, const QString& caption, TwipRect rect,
                       const QString& tooltip) {
    auto* button = new QPushButton(parent);
    SetCaption(button, caption);
    button->setObjectName(name);
    // In a dialog, Enter could otherwise press this button.
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setToolTip(tooltip);
    Place(button, rect);
    return button;
}

void SetCaption(QPushButton* button, const QString& caption) {
    QString escaped = caption;
    // Qt takes a single ampersand as a shortcut mark: "A & B" is stored as "A && B" and drawn as
    // "A & B".
    button->setText(escaped.replace(QLatin1Char('&'), QStringLiteral("&&")));
}

QString CaptionOf(const QPushButton* button) {
    // The kept caption wins over the text, so a button once fitted must get new captions through
    // SetFittedCaption.
    if (const QVariant whole = button->property(kWholeCaption); whole.isValid()) {
        return whole.toString();
    }
    QString caption = button->text();
    return caption.replace(QStringLiteral("&&"), QStringLiteral("&"));
}

QString Fitted(const QString& text, const QFont& font, int width) {
    return QFontMetrics(font).elidedText(text, Qt::ElideRight, width);
}

// Needs the button's final width and font. The tooltip is recorded on the first call only; later
// calls may find a whole caption there instead, and a tooltip set in between is replaced.
void SetFittedCaption(QPushButton* button, const QString& caption) {
    QVariant own = button->property(kOwnButtonTip);
    if (!own.isValid()) {
        own = button->toolTip();
        button->setProperty(kOwnButtonTip, own);
    }
    // What a push button keeps around its text: its margins and its frame.
    const QStyle* style = button->style();
    // With a width of 100, a margin of 6 and a frame of 2, 100 - 2 * (6 + 2) leaves 84 for the
    // text.
    const int room = button->width() - 2 * (style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button) +
                                            style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button));
    const QString shown = Fitted(caption, button->font(), room);
    SetCaption(button, shown);
    button->setProperty(kWholeCaption, caption);
    button->setToolTip(shown == caption ? own.toString() : caption);
}

QLineEdit* AddTextBox(QWidget* parent, const QString& name, TwipRect rect, const QString& tooltip,
                      const QString& labelCaption) {
    auto* box = new QLineEdit(parent);
    box->setObjectName(name);
    box->setToolTip(tooltip);
    box->setAccessibleName(AccessibleNameFor(labelCaption));
    // The default limit of 32767 characters would cut a longer value.
    box->setMaxLength(std::numeric_limits<int>::max());
    Place(box, rect);
    return box;
}

void ShowValue(QLineEdit* box, const QString& value) {
    box->setText(value);
    box->setCursorPosition(0);  // setText leaves it at the end, scrolled there
}

void FitToText(QLabel* label) {
    const QPoint corner = label->pos();
    label->adjustSize();
    label->move(corner);
}

void SetHeadingWithName(QLabel* heading, const QString& start, const QString& name, const QString& end) {
    const QFontMetrics metrics(heading->font());
    // Only the name is shortened. In a parent 400 wide, with a margin of 8, the heading at 8 and
    // fixed parts of 100, the name gets 284.
    const int room = heading->parentWidget()->width() - Twips(kWindowMargin) - heading->x() -
                     metrics.horizontalAdvance(start + end);
    const QString shown = Fitted(name, heading->font(), room);
    heading->setText(start + shown + end);
    heading->setToolTip(shown == name ? QString() : start + name + end);
    FitToText(heading);
}

QLabel* AddStatusLine(QWidget* parent, const QString& name, TwipRect rect, Qt::Alignment alignment) {
    QLabel* line = AddLabel(parent, name, QString(), rect);
    line->setAlignment(alignment | Qt::AlignVCenter);
    // As a child of the line, the timer is destroyed with it and can be found by ShowForAMoment.
    auto* timer = new QTimer(line);
    timer->setObjectName(name + QStringLiteral("Timer"));
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, line, &QLabel::clear);
    return line;
}

void ShowForAMoment(QLabel* line, const QString& text) {
    line->setText(text);
    // The empty name matches any direct child timer. Starting one that already runs begins its
    // time anew, so a second message is not cleared early by the first.
    if (auto* timer = line->findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly)) {
        timer->start(kStatusMs);
    }
}

void SetTabChain(const std::vector<QWidget*>& widgets) {
    // Links neighbours in order: A, B, C gives A to B, then B to C. Fewer than two widgets change
    // nothing.
    for (std::size_t i = 1; i < widgets.size(); ++i) {
        QWidget::setTabOrder(widgets[i - 1], widgets[i]);
    }
}

QLabel* AddPicture(QWidget* parent, const QString& name, const QString& picture, TwipRect rect) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    const QPixmap pixmap = DrawnPicture(picture, parent->devicePixelRatioF());
    label->setPixmap(pixmap);
    // The picture's own size counts, not the rectangle's: 64 pixels at a ratio of 2 take 32.
    const QSize natural = pixmap.deviceIndependentSize().toSize();
    label->setGeometry(Twips(rect.left), Twips(rect.top), natural.width(), natural.height());
    return label;
}

QString AccessibleNameFor(const QString& labelCaption) {
    QString name = labelCaption.trimmed();
    if (name.endsWith(QLatin1Char(':'))) {
        name.chop(1);
    }
    // Trimmed again for a space before the colon: "Name :" becomes "Name".
    return name.trimmed();
}

}  // namespace windows
