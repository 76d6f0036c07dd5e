// The pictures as the windows show them: drawn from their SVG on Linux,
// from the PNGs the build draws on Windows; the same sizes either way.
#include <QImage>
#include <QTest>

#include "pictures.h"

class PicturesTest : public QObject {
    Q_OBJECT

private slots:
    void drawnAtItsOwnSize_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QSize>("pixels");
        // The sizes the SVGs give (width and height), in device-independent pixels.
        QTest::newRow("account, 1x") << QStringLiteral("account_figure") << 1.0 << QSize(111, 192) << QSize(111, 192);
        QTest::newRow("account, 2x") << QStringLiteral("account_figure") << 2.0 << QSize(111, 192) << QSize(222, 384);
        QTest::newRow("character, 1x") << QStringLiteral("character_figure") << 1.0 << QSize(153, 192)
                                       << QSize(153, 192);
        QTest::newRow("character, 2x") << QStringLiteral("character_figure") << 2.0 << QSize(153, 192)
                                       << QSize(306, 384);
    }

    void drawnAtItsOwnSize() {
        QFETCH(QString, name);
        QFETCH(qreal, ratio);
        QFETCH(QSize, size);
        QFETCH(QSize, pixels);
        const QPixmap picture = windows::DrawnPicture(name, ratio);
        QCOMPARE(picture.deviceIndependentSize().toSize(), size);
        QCOMPARE(picture.size(), pixels);
        // A figure on a clear ground: its corner shows the window through,
        // its middle is drawn.
        const QImage image = picture.toImage();
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 255);
    }

    void iconAtEverySize() {
        const QIcon icon = windows::ProgramIcon();
        QList<QSize> sides;
        for (const int side : {16, 24, 32, 48, 64, 128, 256}) {
            sides.append(QSize(side, side));
        }
        QCOMPARE(icon.availableSizes(), sides);
        for (const QSize& side : sides) {
            QCOMPARE(icon.pixmap(side).size(), side);
        }
    }
};

QTEST_MAIN(PicturesTest)
#include "pictures_test.moc"
