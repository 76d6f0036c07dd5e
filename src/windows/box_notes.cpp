#include "box_notes.h"

#include <QLineEdit>
#include <QPalette>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <algorithm>

namespace windows {
namespace {

constexpr char kOwnTip[] = "ownToolTip";
constexpr char kFlashes[] = "takenFlashes";
constexpr int kFlashMs = 1500;

QString OwnTip(QWidget* box) {
    QVariant own = box->property(kOwnTip);
    if (!own.isValid()) {
        own = box->toolTip();
        box->setProperty(kOwnTip, own);
    }
    return own.toString();
}

}  // namespace

void SetNote(QWidget* box, const QString& note) {
    const QString own = OwnTip(box);
    box->setToolTip(note.isEmpty() ? own : own + QStringLiteral("\n") + note);
}

void ShowStored(QLineEdit* box, const QString& value, bool cut) {
    box->setText(value);
    box->setCursorPosition(0);  // setText leaves it at the end, scrolled there
    box->setReadOnly(cut);
    SetNote(box, cut ? QStringLiteral("This value is longer than the box can hold: it is shown cut, and cannot be "
                                      "changed here")
                     : QString());
}

QString ChangedInFileNote(const std::optional<std::string>& inFile, bool secret) {
    if (!inFile) {
        return QStringLiteral("The user file no longer holds this value");
    }
    if (secret) {
        return QStringLiteral("The user file now holds another value");
    }
    return QStringLiteral("The user file now holds \"") + QString::fromStdString(*inFile) + QStringLiteral("\"");
}

void FlashTaken(QWidget* box) {
    // Each flash ends only its own: a later one keeps the colour for its full time.
    const int flash = box->property(kFlashes).toInt() + 1;
    box->setProperty(kFlashes, flash);
    QPalette palette = box->palette();
    palette.setColor(QPalette::Base, QColor(255, 244, 176));
    box->setPalette(palette);
    QTimer::singleShot(kFlashMs, box, [box = QPointer<QWidget>(box), flash] {
        if (box != nullptr && box->property(kFlashes).toInt() == flash) {
            box->setPalette(QPalette());
        }
    });
}

void NoteRefresh(const std::vector<QWidget*>& boxes, const users::Refresh& refresh,
                 const std::function<bool(std::size_t field)>& cut,
                 const std::function<bool(std::size_t field)>& secret) {
    for (const std::size_t field : refresh.taken) {
        FlashTaken(boxes[field]);
    }
    for (std::size_t field = 0; field < boxes.size(); ++field) {
        const auto differing = std::find_if(refresh.differing.begin(), refresh.differing.end(),
                                            [field](const auto& d) { return d.first == field; });
        if (differing != refresh.differing.end()) {
            SetNote(boxes[field], ChangedInFileNote(differing->second, secret(field)));
        } else if (!cut(field)) {
            SetNote(boxes[field], {});
        }
    }
}

}  // namespace windows
