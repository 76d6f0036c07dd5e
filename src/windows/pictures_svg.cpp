#include <QPainter>
#include <QSvgRenderer>

#include "pictures.h"

namespace windows {
namespace {

QPixmap Render(QSvgRenderer& renderer, QSize size, qreal ratio) {
    QPixmap pixmap(size * ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QString ResourceOf(const QString& name) {
    return QStringLiteral(":/") + name + QStringLiteral(".svg");
}

}  // namespace

QPixmap DrawnPicture(const QString& name, qreal ratio) {
    QSvgRenderer renderer(ResourceOf(name));
    return Render(renderer, renderer.defaultSize(), ratio);
}

QIcon ProgramIcon() {
    QSvgRenderer renderer(ResourceOf(QStringLiteral("icon")));
    QIcon icon;
    for (const int side : kIconSides) {
        icon.addPixmap(Render(renderer, QSize(side, side), 1.0));
    }
    return icon;
}

}  // namespace windows
