/*
 * Shows through a box's tooltip, frame and colour how its value stands beside the user file. The
 * state is kept on the widget itself as dynamic properties, so no table of boxes is needed.
 * ShowStored resets a box to a stored value; NoteRefresh, run after it, flashes the boxes that
 * took a value and frames those that differ from the file. OfferFileValue adds a menu entry, which
 * MarkChangedInFile enables and disables along with the frame.
 */
#include "box_notes.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QPalette>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <algorithm>

#include "window_style.h"
#include "window_texts.h"

namespace windows {
namespace {

constexpr char kOwnTip[] = "ownToolTip";
constexpr char kFlashes[] = "takenFlashes";
constexpr int kFlashMs = 1500;
constexpr char kChanged[] = "changedInFile";
constexpr char kTakeAction[] = "takeFileValue";

// Remembers the tooltip at the first call, before any note is added. Notes therefore replace one
// another instead of piling up.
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
    MarkChangedInFile(box, false);
    SetNote(box, cut ? QStringLiteral("This value is longer than the box can hold: it is shown cut, and cannot be "
                                      "changed here")
                     : QString());
}

// A secret value is not quoted, since the tooltip would show in clear what the box masks.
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
    // A second flash 1000 ms after the first raises the count to 2. The first timer, at 1500 ms,
    // finds 2 instead of its own 1 and does nothing; the second clears the colour at 2500 ms. The
    // empty palette gives the box back its inherited colours.
    QTimer::singleShot(kFlashMs, box, [box = QPointer<QWidget>(box), flash] {
        if (box != nullptr && box->property(kFlashes).toInt() == flash) {
            box->setPalette(QPalette());
        }
    });
}

void MarkChangedInFile(QWidget* box, bool changed) {
    // A property never set reads as false, so a new box counts as unmarked.
    if (MarkedChangedInFile(box) == changed) {
        return;
    }
    box->setProperty(kChanged, changed);
    // Only the frame: the box's colours stay free for the flash of a value taken.
    box->setStyleSheet(changed ? QStringLiteral("%1 { border: 2px solid %2; }")
                                     .arg(QString::fromLatin1(box->metaObject()->className()),
                                          kChangedInFileFrame.name())
                               : QString());
    // Finds nothing for a box that was never given to OfferFileValue.
    if (auto* take = box->findChild<QAction*>(QString::fromLatin1(kTakeAction), Qt::FindDirectChildrenOnly)) {
        take->setEnabled(changed);
    }
}

bool MarkedChangedInFile(const QWidget* box) { return box->property(kChanged).toBool(); }

void OfferFileValue(QWidget* box, std::function<void()> take) {
    auto* action = new QAction(TextOf(texts::kTakeFileValue), box);
    action->setObjectName(QString::fromLatin1(kTakeAction));
    action->setEnabled(MarkedChangedInFile(box));
    QObject::connect(action, &QAction::triggered, box, [take = std::move(take)] { take(); });
    box->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(box, &QWidget::customContextMenuRequested, box, [box, action](const QPoint& at) {
        // A text box keeps its own editing entries above.
        auto* line = qobject_cast<QLineEdit*>(box);
        // The menu is made anew for each request and deletes itself on closing; the action belongs
        // to the box and outlives it.
        QMenu* menu = line != nullptr ? line->createStandardContextMenu() : new QMenu(box);
        if (line != nullptr) {
            menu->addSeparator();
        }
        menu->addAction(action);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(box->mapToGlobal(at));
    });
}

// Field numbers index `boxes` directly, so the caller must pass them in the order of the
// document's keys.
void NoteRefresh(const std::vector<QWidget*>& boxes, const users::Refresh& refresh,
                 const std::function<bool(std::size_t field)>& cut,
                 const std::function<bool(std::size_t field)>& secret) {
    for (const std::size_t field : refresh.taken) {
        FlashTaken(boxes[field]);
    }
    for (std::size_t field = 0; field < boxes.size(); ++field) {
        const auto differing = std::find_if(refresh.differing.begin(), refresh.differing.end(),
                                            [field](const auto& d) { return d.first == field; });
        const bool changed = differing != refresh.differing.end();
        MarkChangedInFile(boxes[field], changed);
        if (changed) {
            SetNote(boxes[field], ChangedInFileNote(differing->second, secret(field)));
        } else if (!cut(field)) {
            SetNote(boxes[field], {});
        }
    }
}

}  // namespace windows
