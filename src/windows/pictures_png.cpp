#include "pictures.h"

namespace windows {

// The build renders each picture at its own size ("name.png") and at twice
// it ("name@2x.png"), and the icon at each side ("icon-16.png").
QPixmap DrawnPicture(const QString& name, qreal ratio) {
    const bool doubled = ratio > 1.0;
    QPixmap pixmap(QStringLiteral(":/") + name + (doubled ? QStringLiteral("@2x.png") : QStringLiteral(".png")));
    pixmap.setDevicePixelRatio(doubled ? 2.0 : 1.0);
    return pixmap;
}

QIcon ProgramIcon() {
    QIcon icon;
    for (const int side : kIconSides) {
        icon.addFile(QStringLiteral(":/icon-%1.png").arg(side), QSize(side, side));
    }
    return icon;
}

}  // namespace windows
