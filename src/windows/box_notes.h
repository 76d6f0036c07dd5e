// What a box says about its value beside the file: a value the file holds
// longer than the box can, a value the file changed under an edit, a value
// just taken from the file. Said in the box itself (its tooltip, its
// colour, its frame): the windows' layout stays as it is.
#pragma once

#include <QColor>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "user_document.h"

class QLineEdit;
class QWidget;

namespace windows {

// Fills a box with a value from the file; a value the file holds longer
// than a read gives is shown read-only, so that it is never written back cut.
void ShowStored(QLineEdit* box, const QString& value, bool cut);

// The box's own tooltip followed by `note`; an empty note leaves the tooltip alone.
void SetNote(QWidget* box, const QString& note);

// The note of an edited box whose value the file changed meanwhile: what the
// file holds now (nothing when removed).
[[nodiscard]] QString ChangedInFileNote(const std::optional<std::string>& inFile, bool secret);

// Marks a box that has just taken a new value from the file, for a moment.
void FlashTaken(QWidget* box);

// The frame an edited box wears while the file holds another value than the
// one the edit started from; the tooltip says which, but shows only in the
// active window.
inline const QColor kChangedInFileFrame(230, 120, 0);
void MarkChangedInFile(QWidget* box, bool changed);
[[nodiscard]] bool MarkedChangedInFile(const QWidget* box);

// Gives the box's context menu "Take the file's value", which runs `take`;
// it can be chosen only while the box is marked changed in the file.
void OfferFileValue(QWidget* box, std::function<void()> take);

// Once the boxes show what `refresh` took from the file (`boxes` by field):
// those flash, the edited ones the file changed say what it holds, and the
// others lose such a note, but for a value shown cut, which keeps its own.
void NoteRefresh(const std::vector<QWidget*>& boxes, const users::Refresh& refresh,
                 const std::function<bool(std::size_t field)>& cut,
                 const std::function<bool(std::size_t field)>& secret);

}  // namespace windows
