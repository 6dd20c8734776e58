/*
 * Lays plain text out on A4 pages and turns it into PDF bytes held wholly in memory, which are
 * then handed to ToolOutput for writing. Both entry points go through render, which splits the
 * text into lines, has wrap break each one against the font's metrics, and draws the pieces down
 * the page. Since rendering finishes before any file is touched, a failure there leaves the
 * destination as it was. The font family is looked up once and shared by later calls.
 */
#include "app/tools/ops/TextPDF.h"

#include <QBuffer>
#include <QFont>
#include <QFontDatabase>
#include <QPainter>
#include <QPdfWriter>
#include <system_error>

#include "app/tools/ops/OutputFile.h"
#include "foundation/Localization.h"

namespace tavremul::TextPDF {

namespace fs = std::filesystem;

namespace {

constexpr qreal kPageHeight = 842;
constexpr qreal kLeft = 50;
constexpr qreal kTextWidth = 495;  // page width - 100
constexpr qreal kFirstTop = 50;
constexpr qreal kPitch = 14;
// A line has to end at or above 792: 50 + 53 * 14 = 792, so the 53rd line just fits.
constexpr qreal kLowestBottom = kPageHeight - 50;  // 53 lines a page
constexpr qreal kFontSize = 10.5;

// The family of the bundled Liberation Sans (the system's copy when the bundle lacks it), or
// Helvetica's substitute when neither can be loaded.
QString fontFamily() {
    // The static initialiser runs once per process, even with several threads calling, so the font
    // is registered a single time; a fallback result is kept just the same.
    static const QString family = [] {
        for (const fs::path& folder : {AppPaths::stringsBundle() / "fonts",
                                       fs::path("/usr/share/fonts/truetype/liberation2"),
                                       fs::path("/usr/share/fonts/truetype/liberation")}) {
            const fs::path file = folder / "LiberationSans-Regular.ttf";
            // With an error code, a missing or unreadable folder moves on to the next candidate
            // instead of throwing.
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) continue;
            const int id = QFontDatabase::addApplicationFont(QString::fromStdString(file.string()));
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            // A font that fails to load has no families, so the search goes on.
            if (!families.isEmpty()) return families.front();
        }
        return QStringLiteral("Helvetica");
    }();
    return family;
}

QFont textFont() {
    QFont font(fontFamily());
    font.setPointSizeF(kFontSize);
    // Outline metrics, as the PDF draws them.
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

}  // namespace

std::vector<QString> wrap(const QString& line, const QFontMetricsF& metrics, qreal width) {
    std::vector<QString> pieces;
    QString current;
    // Splitting keeps empty parts, and joining them again restores a run of spaces: "a", "", "b"
    // becomes "a  b".
    for (const QString& word : line.split(QLatin1Char(' '))) {
        const QString candidate = current.isEmpty() ? word : current + QLatin1Char(' ') + word;
        // The empty check lets an overlong word start a piece instead of pushing an empty one
        // before it.
        if (!current.isEmpty() && metrics.horizontalAdvance(candidate) > width) {
            pieces.push_back(current);
            current = word;
        } else {
            current = candidate;
        }
    }
    if (!current.isEmpty()) pieces.push_back(current);
    if (pieces.empty()) pieces.emplace_back();
    return pieces;
}

namespace {

// The PDF of the text; a failure names `output`.
QByteArray render(std::string_view text, const fs::path& output) {
    QByteArray pdf;
    {
        // The buffer is declared before the writer and so outlives it; the block closes both
        // before the bytes are returned.
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setResolution(72);  // one unit a point
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(), QPageLayout::Point));
        writer.setCreator(QStringLiteral("Tavremul"));
        QPainter painter;
        if (!painter.begin(&writer))
            throw fs::filesystem_error("cannot create the PDF", output,
                                       std::make_error_code(std::errc::io_error));
        const QFont font = textFont();
        painter.setFont(font);
        painter.setPen(Qt::black);
        // Measured against the writer at 72 dpi, widths come out in points, the unit of
        // kTextWidth; screen metrics would break lines at the wrong places.
        const QFontMetricsF metrics(font, &writer);
        const qreal ascent = metrics.ascent();

        QString all = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        all.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        qreal top = kFirstTop;
        for (QString line : all.split(QLatin1Char('\n'))) {
            if (line.isEmpty()) line = QStringLiteral(" ");
            for (const QString& piece : wrap(line, metrics, kTextWidth)) {
                if (top + kPitch > kLowestBottom) {
                    writer.newPage();
                    top = kFirstTop;
                }
                // drawText places the baseline, hence the ascent added to the top of the line.
                painter.drawText(QPointF(kLeft, top + ascent), piece);
                top += kPitch;
            }
        }
        painter.end();
    }
    return pdf;
}

// A view without a copy: the array must stay alive and unchanged while the view is in use.
ByteView bytesOf(const QByteArray& data) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(data.constData()),
                    static_cast<std::size_t>(data.size()));
}

}  // namespace

void write(std::string_view text, const fs::path& destination) {
    ToolOutput::write(destination, bytesOf(render(text, destination)));
}

fs::path writeToFreeName(std::string_view text, const fs::path& folder, const std::string& base,
                         const std::string& ext) {
    const QByteArray pdf = render(text, folder / (base + ext));
    return ToolOutput::writeToFreeName(folder, base, ext, bytesOf(pdf));
}

}  // namespace tavremul::TextPDF
