#include "app/pages/VerificationReport.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "app/pages/SignerList.h"
#include "app/pages/Texts.h"
#include "foundation/Localization.h"
#include "pdf/stamp/QRMatrix.h"
#include "ui/Text.h"

namespace tavremul::pages::VerificationReport {

namespace fs = std::filesystem;
using SignatureVerifier::Result;

namespace {

constexpr double pageWidth = 595;
constexpr double pageHeight = 842;
constexpr double margin = 50;

const QColor brandBlue(0, 86, 179);
const QColor grey(110, 110, 110);
const QColor footerRule(220, 220, 220);
const QColor tableHead(235, 240, 248);
const QColor rowRule(230, 230, 230);

// The report's colour of a verdict's tone (print colours, the same in light and dark).
QColor printColor(Tone tone) {
    switch (tone) {
        case Tone::green:
            return {40, 140, 70};
        case Tone::orange:
            return {200, 110, 0};
        case Tone::red:
            return {200, 50, 50};
        case Tone::gray:
            break;
    }
    return grey;
}

// The short text of a status in the batch table.
const char* tableKey(Status status) {
    switch (status) {
        case Status::valid:
            return "core_report_status_valid";
        case Status::invalid:
            return "core_report_status_invalid";
        case Status::notVerified:
            break;
    }
    return "core_report_status_not_verified";
}

std::string dateTime(TimePoint time) {
    return QRMatrix::localDate(time, "dd.MM.yyyy HH:mm");
}
std::string dateOnly(TimePoint time) {
    return QRMatrix::localDate(time, "dd.MM.yyyy");
}

// The family of the bundled Liberation Sans faces, registered once per process. The metric twin
// of Arial, so the layout's widths are those of the faces the report was designed with.
QString reportFamily() {
    static std::once_flag once;
    static QString family;
    std::call_once(once, [] {
        const fs::path folder = AppPaths::stringsBundle() / "fonts";
        for (const char* name : {"LiberationSans-Regular.ttf", "LiberationSans-Bold.ttf"}) {
            const int id =
                QFontDatabase::addApplicationFont(QFile::decodeName((folder / name).c_str()));
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            if (family.isEmpty() && !families.isEmpty()) family = families.front();
        }
        if (family.isEmpty()) family = QStringLiteral("Liberation Sans");
    });
    return family;
}

QFont reportFont(double points, bool bold) {
    QFont font(reportFamily());
    font.setPointSizeF(points);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

// One open report file being drawn, in points from the top-left corner of an A4 page.
class Page {
public:
    explicit Page(const fs::path& target)
        : target_(target), file_(QFile::decodeName(target.c_str())) {
        if (!file_.open(QIODevice::WriteOnly)) throw WriteError(target_);
        writer_ = std::make_unique<QPdfWriter>(&file_);
        writer_->setResolution(72);
        writer_->setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                           QMarginsF(0, 0, 0, 0), QPageLayout::Point));
        if (!painter_.begin(writer_.get())) {
            file_.cancelWriting();
            throw WriteError(target_);
        }
    }

    void newPage() { writer_->newPage(); }

    // Ends the last page and puts the file in place of the target.
    void finish() {
        painter_.end();
        if (!file_.commit()) throw WriteError(target_);
    }

    // Draws a one-line text whose ascent begins at y. An empty text draws nothing. With a
    // `maxWidth`, a longer text ends in "…" within it.
    void text(double x, double y, const QString& text, const QFont& font,
              const QColor& color = Qt::black, double maxWidth = 0) {
        if (text.isEmpty()) return;
        const QFontMetricsF metrics(font, writer_.get());
        painter_.setFont(font);
        painter_.setPen(color);
        const QString shown = maxWidth > 0 && metrics.horizontalAdvance(text) > maxWidth
                                  ? metrics.elidedText(text, Qt::ElideRight, maxWidth)
                                  : text;
        painter_.drawText(QPointF(x, y + metrics.ascent()), shown);
    }

    // Draws a text that wraps at word boundaries within `width`; its first line's ascent begins
    // at y.
    void wrappedText(double x, double y, double width, const QString& text, const QFont& font) {
        painter_.setFont(font);
        painter_.setPen(Qt::black);
        painter_.drawText(QRectF(x, y, width, pageHeight - y),
                          Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text);
    }

    // The same in a colour; returns the height the wrapped lines take.
    double wrappedText(double x, double y, double width, const QString& text, const QFont& font,
                       const QColor& color) {
        if (text.isEmpty()) return 0;
        painter_.setFont(font);
        painter_.setPen(color);
        QRectF used;
        painter_.drawText(QRectF(x, y, width, pageHeight - y),
                          Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text, &used);
        return used.height();
    }

    // Draws a text centred in a box: horizontally by its advance, with the baseline half the
    // font's height (ascent minus descent) below the box's middle line.
    void centredText(const QRectF& box, const QString& text, const QFont& font,
                     const QColor& color) {
        const QFontMetricsF metrics(font, writer_.get());
        const double x = box.center().x() - metrics.horizontalAdvance(text) / 2;
        const double baseline = box.center().y() + (metrics.ascent() - metrics.descent()) / 2;
        painter_.setFont(font);
        painter_.setPen(color);
        painter_.drawText(QPointF(x, baseline), text);
    }

    void rule(QPointF from, QPointF to, double width, const QColor& color) {
        QPen pen(color, width);
        pen.setCapStyle(Qt::FlatCap);
        painter_.setPen(pen);
        painter_.drawLine(from, to);
    }

    void fill(const QRectF& box, const QColor& color) { painter_.fillRect(box, color); }

    // The QR code in `box` with a quiet zone of four modules on every side; each run of dark
    // modules in a row is one rectangle.
    void qr(const QRMatrix::Matrix& matrix, const QRectF& box) {
        fill(box, Qt::white);
        const auto n = static_cast<double>(matrix.size());
        const double module = box.width() / (n + 8);
        for (std::size_t i = 0; i < matrix.size(); ++i) {
            const auto& row = matrix[i];
            for (std::size_t j = 0; j < row.size();) {
                if (!row[j]) {
                    ++j;
                    continue;
                }
                std::size_t k = j;
                while (k < row.size() && row[k]) ++k;
                fill(QRectF(box.left() + (static_cast<double>(j) + 4) * module,
                            box.top() + (static_cast<double>(i) + 4) * module,
                            static_cast<double>(k - j) * module, module),
                     Qt::black);
                j = k;
            }
        }
    }

private:
    fs::path target_;
    QSaveFile file_;
    std::unique_ptr<QPdfWriter> writer_;
    QPainter painter_;
};

// The header of both reports; returns the position below it.
double header(Page& page, TimePoint generatedAt) {
    page.text(margin, 36, QStringLiteral("TAVREMUL"), reportFont(10, true), brandBlue);
    page.text(margin, 52, uiText("core_report_title"), reportFont(16, true));
    page.text(margin, 76, uiText("core_report_generated_at", dateTime(generatedAt)),
              reportFont(8.5, false), grey);
    page.rule({margin, 94}, {pageWidth - margin, 94}, 1.2, brandBlue);
    return 108;
}

// A label and its value on one line; returns the position of the next line. A value that would
// run past `right` (the page's margin, or the QR code beside it) ends in "…" before it, so that
// long names neither leave the page nor cover the code.
double field(Page& page, double x, double y, const QString& label, const QString& value,
             double right = pageWidth - margin) {
    page.text(x, y, label, reportFont(9, true), grey);
    page.text(x + 150, y, value, reportFont(10, false), Qt::black, right - (x + 150));
    return y + 22;
}

// The footer, on the last page only.
void footer(Page& page) {
    page.rule({margin, pageHeight - 56}, {pageWidth - margin, pageHeight - 56}, 0.8, footerRule);
    page.text(margin, pageHeight - 50, uiText("core_report_footer_note"), reportFont(7.5, false),
              grey);
}

// Every signer of the document, oldest first, each with its own state; the warning of a page
// that changed after an earlier signature before them. Goes on to a new page when the list
// reaches the footer. Returns the position below it.
double signerSection(Page& page, double y, const Result& result) {
    const double valueX = margin + 150;
    const double valueWidth = pageWidth - margin - valueX;
    if (!result.notice.empty()) {
        page.text(margin, y, uiText("core_report_notice"), reportFont(9, true), grey);
        const double h = page.wrappedText(valueX, y, valueWidth, ui::fromEngine(result.notice),
                                          reportFont(10, false), printColor(Tone::orange));
        y += std::max(22.0, h + 10);
    }
    const std::vector<SignerLine> lines = signerLines(result);
    if (lines.empty()) return y;
    y += 6;
    page.text(margin, y, uiText("core_report_signatures"), reportFont(11, true), brandBlue);
    y += 20;
    for (const SignerLine& line : lines) {
        if (y > pageHeight - 120) {
            page.newPage();
            y = 50;
        }
        page.text(margin, y, line.title, reportFont(9.5, true), Qt::black, pageWidth - 2 * margin);
        y += 14;
        y += page.wrappedText(margin + 12, y, pageWidth - 2 * margin - 12, line.state,
                              reportFont(8.5, false), printColor(line.tone));
        y += 8;
    }
    return y;
}

QString validityText(const Result& result) {
    if (!result.certificateNotAfter) return QStringLiteral("\u2014");
    return uiText(result.certificateInValidity ? "core_report_cert_valid_at_signing"
                                               : "core_report_cert_unconfirmed_at_signing",
                  dateOnly(*result.certificateNotAfter));
}

}  // namespace

Status statusOf(const Result& result) {
    // A signature judged and found not to hold is invalid, with its reason in `error`; an error
    // alone means the file could not be judged.
    if (result.broken) return Status::invalid;
    // Changes a certification permits that alter what a page shows: not forged, and not what
    // was certified either.
    if (result.permittedChangesShown) return Status::invalid;
    if (!result.error.empty()) return Status::notVerified;
    return result.valid ? Status::valid : Status::invalid;
}

Verdict verdictOf(const Result& result) {
    Verdict verdict;
    verdict.status = statusOf(result);
    switch (verdict.status) {
        case Status::valid:
            if (result.selfSigned) {
                verdict.tone = Tone::orange;
                verdict.signerUnverified = true;
                verdict.statementKey = "main_verify_valid_unverified";
                verdict.badgeKey = "core_report_badge_valid_unverified";
            } else {
                verdict.tone = Tone::green;
                verdict.statementKey = "main_verify_valid";
                verdict.badgeKey = "core_report_badge_valid";
            }
            // Intact, but a page changed after an earlier signer signed: the statement stays,
            // the tone warns.
            if (!result.notice.empty()) verdict.tone = Tone::orange;
            break;
        case Status::invalid:
            if (result.permittedChangesShown) {
                // Told apart from a forgery: orange, with what happened.
                verdict.tone = Tone::orange;
                verdict.statementKey = "main_verify_permitted_changes";
                verdict.badgeKey = "core_report_badge_permitted_changes";
                break;
            }
            verdict.tone = Tone::red;
            verdict.statementKey = "main_verify_invalid";
            verdict.badgeKey = "core_report_badge_invalid";
            break;
        case Status::notVerified:
            verdict.tone = Tone::gray;
            verdict.statementKey = "core_report_status_not_verified";
            verdict.badgeKey = "core_report_badge_not_verified";
            break;
    }
    return verdict;
}

WriteError::WriteError(fs::path path)
    : Error(localizedFormat("core_report_write_failed", path.string()), "core_report_write_failed"),
      path_(std::move(path)) {}

std::string qrSummary(const Result& result, TimePoint generatedAt) {
    return "ELEKTRON\u0130K \u0130MZA\n"
           "\u0130mzalayan: " +
           result.signerName + "\nSertifika S/N: " + result.serial +
           "\nGe\u00e7erlilik: " + dateOnly(result.certificateNotAfter.value_or(generatedAt)) +
           "\n\u0130mza tarihi: " + dateTime(result.signingTime.value_or(generatedAt)) +
           "\n5070 say\u0131l\u0131 Kanun'a g\u00f6re imzalanm\u0131\u015ft\u0131r.";
}

std::string shortened(std::string_view text, int maxCharacters) {
    const QString whole = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, whole);
    int count = 0;
    qsizetype cut = 0;  // where the first maxCharacters - 1 characters end
    while (finder.toNextBoundary() != -1) {
        ++count;
        if (count == maxCharacters - 1) cut = finder.position();
        if (count > maxCharacters) return (whole.left(cut) + QChar(0x2026)).toStdString();
    }
    return std::string(text);
}

void create(const fs::path& target, const Result& result, const std::string& fileName,
            TimePoint generatedAt) {
    const Verdict verdict = verdictOf(result);
    const Status status = verdict.status;
    Page page(target);
    double y = header(page, generatedAt);

    const QRectF badge(margin, y, pageWidth - 2 * margin, 30);
    page.fill(badge, printColor(verdict.tone));
    page.centredText(badge, uiText(verdict.badgeKey), reportFont(14, true), Qt::white);
    y += 48;

    // The QR code stands at the right of the first rows; their values stop short of it.
    const QRectF code(435, y, 110, 110);
    bool drawn = false;
    if (status == Status::valid) {
        if (const auto matrix = QRMatrix::matrix(qrSummary(result, generatedAt))) {
            page.qr(*matrix, code);
            drawn = true;
        }
    }
    const auto row = [&](const QString& label, const QString& value) {
        const double right = drawn && y < code.bottom() ? code.left() - 10 : pageWidth - margin;
        y = field(page, margin, y, label, value, right);
    };

    row(uiText("core_report_file"), ui::fromEngine(fileName));
    if (status == Status::notVerified) {
        // The error is what the reader came for: it wraps rather than leaving the page.
        field(page, margin, y, uiText("core_report_error"), QString());
        page.wrappedText(margin + 150, y, pageWidth - margin - (margin + 150),
                         ui::fromEngine(result.error), reportFont(10, false));
    } else {
        if (status == Status::invalid && !result.error.empty())
            row(uiText("core_report_reason"), ui::fromEngine(result.error));
        row(uiText("core_report_signer"),
            result.selfSigned ? ui::fromEngine(result.signerName) + QStringLiteral(" (") +
                                    uiText("core_report_self_signed") + QStringLiteral(")")
                              : ui::fromEngine(result.signerName));
        row(uiText("core_report_issuer"), ui::fromEngine(result.issuer));
        row(uiText("core_report_serial"), ui::fromEngine(result.serial));
        row(uiText("core_report_signing_time"), result.signingTime
                                                    ? ui::fromEngine(dateTime(*result.signingTime))
                                                    : uiText("core_report_not_specified"));
        row(uiText("core_report_cert_validity"), validityText(result));
        if (result.signatureCount > 1) {
            row(uiText("core_report_signature_count"),
                uiText("core_report_signature_count_value", result.signatureCount));
        }
        signerSection(page, y + 4, result);
    }
    footer(page);
    page.finish();
}

void createBatch(const fs::path& target, const std::vector<Row>& rows, TimePoint generatedAt) {
    std::size_t valid = 0, invalid = 0, notVerified = 0, unverified = 0;
    for (const Row& row : rows) {
        if (verdictOf(row.result).signerUnverified) ++unverified;
        switch (statusOf(row.result)) {
            case Status::valid:
                ++valid;
                break;
            case Status::invalid:
                ++invalid;
                break;
            case Status::notVerified:
                ++notVerified;
                break;
        }
    }

    Page page(target);
    double y = header(page, generatedAt);
    page.text(margin, y, uiText("core_report_batch_title"), reportFont(12, true), brandBlue);
    y += 22;
    QString totals = uiText("core_report_batch_totals", rows.size(), valid, invalid, notVerified);
    if (unverified > 0)
        totals += QStringLiteral(" \u00b7 ") + uiText("core_report_batch_unverified", unverified);
    page.text(margin, y, totals, reportFont(9.5, false));
    y += 26;

    page.fill(QRectF(margin, y, pageWidth - 2 * margin, 18), tableHead);
    const QFont headFont = reportFont(8.5, true);
    page.text(54, y + 3, uiText("core_report_file"), headFont);
    page.text(250, y + 3, uiText("core_report_col_status"), headFont);
    page.text(330, y + 3, uiText("core_report_signer"), headFont);
    page.text(470, y + 3, uiText("core_report_col_signing_date"), headFont);

    if (!rows.empty()) y += 20;
    const QFont cell = reportFont(8, false);
    const QFont statusFont = reportFont(8, true);
    for (const Row& row : rows) {
        const Verdict verdict = verdictOf(row.result);
        const Status status = verdict.status;
        const bool reasonLine = status != Status::valid || verdict.signerUnverified;
        const std::vector<SignerLine> signers = signerLines(row.result);
        // A row with its reason line takes 12 points more, each signer line 11; none runs into
        // the footer.
        if (y + (reasonLine ? 12 : 0) + 11 * static_cast<double>(signers.size()) > 772) {
            page.newPage();
            y = 50;
        }
        page.text(54, y, ui::fromEngine(shortened(row.file, 42)), cell);
        page.text(250, y, uiText(tableKey(status)), statusFont, printColor(verdict.tone));
        page.text(330, y, ui::fromEngine(shortened(row.result.signerName, 28)), cell);
        page.text(470, y,
                  row.result.signingTime ? ui::fromEngine(dateTime(*row.result.signingTime))
                                         : QStringLiteral("\u2014"),
                  cell);
        if (reasonLine) {
            // Why a document is not intact, or whose signature no one vouches for, is what the
            // reader of a batch report looks for.
            const std::string reason =
                verdict.signerUnverified ? localizedFormat(verdict.statementKey) + ": " +
                                               localizedFormat("core_report_self_signed")
                : row.result.error.empty() ? localizedFormat("core_verify_signature_invalid")
                                           : row.result.error;
            y += 12;
            page.text(62, y, ui::fromEngine(shortened(reason, 110)), reportFont(7, false), grey);
        }
        // Every signer of the document, each with its own state.
        for (const SignerLine& line : signers) {
            y += 11;
            page.text(62, y, line.title + QStringLiteral(" \u2014 ") + line.state,
                      reportFont(7, false), printColor(line.tone), pageWidth - margin - 62);
        }
        page.rule({margin, y + 15}, {pageWidth - margin, y + 15}, 0.5, rowRule);
        y += 18;
    }
    footer(page);
    page.finish();
}

std::string proposedName(const std::string& documentFileName) {
    std::string base = std::filesystem::path(documentFileName).filename().string();
    // The last extension goes ("imza.pdf.p7s" keeps "imza.pdf"); a hidden file keeps its name.
    if (const auto dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.resize(dot);
    if (base.empty()) return singleFileName;
    return base + "_" + singleFileName;
}

}  // namespace tavremul::pages::VerificationReport
