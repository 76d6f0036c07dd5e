#include "window_style.h"

#include <QFontDatabase>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <limits>

#include "pictures.h"

namespace windows {
namespace {

constexpr const char* kWindowFamily = "MS Sans Serif";
constexpr const char* kHeadingFamily = "Comic Sans MS";

}  // namespace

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
        FitToText(label);
    }
    return label;
}

QPushButton* AddButton(QWidget* parent, const QString& name, const QString& caption, TwipRect rect,
                       const QString& tooltip) {
    auto* button = new QPushButton(parent);
    SetCaption(button, caption);
    button->setObjectName(name);
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setToolTip(tooltip);
    Place(button, rect);
    return button;
}

void SetCaption(QPushButton* button, const QString& caption) {
    QString escaped = caption;
    button->setText(escaped.replace(QLatin1Char('&'), QStringLiteral("&&")));
}

QString CaptionOf(const QPushButton* button) {
    QString caption = button->text();
    return caption.replace(QStringLiteral("&&"), QStringLiteral("&"));
}

QLineEdit* AddTextBox(QWidget* parent, const QString& name, TwipRect rect, const QString& tooltip,
                      const QString& labelCaption) {
    auto* box = new QLineEdit(parent);
    box->setObjectName(name);
    box->setToolTip(tooltip);
    box->setAccessibleName(AccessibleNameFor(labelCaption));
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

void SetTabChain(const std::vector<QWidget*>& widgets) {
    for (std::size_t i = 1; i < widgets.size(); ++i) {
        QWidget::setTabOrder(widgets[i - 1], widgets[i]);
    }
}

QLabel* AddPicture(QWidget* parent, const QString& name, const QString& picture, TwipRect rect) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    const QPixmap pixmap = DrawnPicture(picture, parent->devicePixelRatioF());
    label->setPixmap(pixmap);
    const QSize natural = pixmap.deviceIndependentSize().toSize();
    label->setGeometry(Twips(rect.left), Twips(rect.top), natural.width(), natural.height());
    return label;
}

QString AccessibleNameFor(const QString& labelCaption) {
    QString name = labelCaption.trimmed();
    if (name.endsWith(QLatin1Char(':'))) {
        name.chop(1);
    }
    return name.trimmed();
}

}  // namespace windows
