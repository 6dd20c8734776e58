// Test-only producer: writes a small PDF with Qt's own PDF engine (QPdfWriter), pages of three
// different sizes, so the reader is checked against a file no other part of the system wrote.
//   pdf_qt_generator <output.pdf>

#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pdf_qt_generator <output.pdf>\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QPdfWriter writer(QString::fromLocal8Bit(argv[1]));
    writer.setCreator("pdf_qt_generator");
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageOrientation(QPageLayout::Portrait);
    QPainter painter;
    if (!painter.begin(&writer)) return 1;
    painter.fillRect(QRect(200, 200, 2000, 1000), Qt::blue);
    painter.drawText(QPoint(300, 1600), "QPdfWriter page 1");

    writer.setPageSize(QPageSize(QPageSize::Letter));
    writer.setPageOrientation(QPageLayout::Landscape);
    if (!writer.newPage()) return 1;
    painter.drawEllipse(QRect(400, 400, 1500, 900));

    writer.setPageSize(QPageSize(QSizeF(200, 300), QPageSize::Point, "Custom"));
    writer.setPageOrientation(QPageLayout::Portrait);
    if (!writer.newPage()) return 1;
    painter.drawLine(QPoint(0, 0), QPoint(500, 500));
    painter.end();
    return 0;
}
