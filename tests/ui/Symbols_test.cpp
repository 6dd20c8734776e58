// Every symbol of the table has its icon compiled in, and it draws in the colour asked for.
#include <QFile>
#include <QSvgRenderer>
#include <QtTest>

#include "ui/SymbolImage.h"
#include "ui/Symbols.h"

using namespace tavremul::ui;

class SymbolsTest : public QObject {
    Q_OBJECT

private slots:
    void everySymbolHasAnIcon() {
        QVERIFY(!symbolNames.empty());
        for (std::string_view name : symbolNames) {
            const QString path = symbolResource(name);
            QVERIFY2(QFile::exists(path), qPrintable(path + " is missing"));
            QSvgRenderer renderer(path);
            QVERIFY2(renderer.isValid(), qPrintable(path + " is not a valid SVG"));
            // An SVG can be valid and still have no size of its own, so this is checked
            // separately.
            QVERIFY2(!renderer.defaultSize().isEmpty(), qPrintable(path));
        }
    }

    void drawsInTheColourAskedFor() {
        const QImage image = symbolPixmap("square.and.arrow.up", 32, QColor(255, 0, 0)).toImage();
        QCOMPARE(image.size(), QSize(32, 32));
        int coloured = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Pixels on the edges are only partly covered, and rounding at partial alpha can
                // shift their colour, so only opaque ones are compared.
                if (c.alpha() == 255) {
                    QCOMPARE(c, QColor(255, 0, 0));
                    ++coloured;
                }
            }
        // An empty image would pass the loop without a single comparison. At least 51 of the 1024
        // pixels must be opaque.
        QVERIFY(coloured > 50);
    }

    void knownNames() {
        // These checks run in the compiler, so a failure stops the build.
        static_assert(isKnownSymbol("doc.fill"));
        static_assert(!isKnownSymbol("doc.fil"));
        constexpr Symbol symbol("key.fill");
        // The size is passed along because a string view need not end in a null character.
        QCOMPARE(QString::fromUtf8(symbol.name().data(), symbol.name().size()),
                 QString("key.fill"));
    }
};

QTEST_MAIN(SymbolsTest)
#include "Symbols_test.moc"
