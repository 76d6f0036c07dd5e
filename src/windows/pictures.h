#pragma once
// The program's pictures: drawn from their SVG where Qt can draw SVG, taken
// from PNGs rendered at build time where it cannot (the Windows build).

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace windows {

// The icon sizes a window manager or the task bar asks for.
inline constexpr int kIconSides[] = {16, 24, 32, 48, 64, 128, 256};

// A picture of resources/ by its name without extension ("account_figure"),
// at its own size in device-independent pixels, drawn for this pixel ratio.
[[nodiscard]] QPixmap DrawnPicture(const QString& name, qreal ratio);

// The program's icon, drawn at kIconSides.
[[nodiscard]] QIcon ProgramIcon();

}  // namespace windows
