/*
 * Renders a symbol's SVG resource into a transparent square image, then replaces its colours with
 * one while keeping its alpha.
 */
#include "ui/SymbolImage.h"

#include <QPainter>
#include <QSvgRenderer>

namespace tavremul::ui {

QString symbolResource(std::string_view name) {
    return QStringLiteral(":/tavremul/icons/") +
           QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) +
           QStringLiteral(".svg");
}

QPixmap symbolPixmap(Symbol symbol, int size, const QColor& color, qreal devicePixelRatio) {
    // Size 16 at ratio 1.5 gives 24 pixels; the floor of 1 keeps the image from being null.
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(symbolResource(symbol.name()));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    // Keep the shape, take the colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    painter.end();
    QPixmap pixmap = QPixmap::fromImage(image);
    // Makes 24 pixels at ratio 1.5 lay out as 16 again.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

}  // namespace tavremul::ui
