/*
 * Turns envelope data into the short texts the desk pages print and carries a desk web address
 * from a click to the desktop. The formatters keep no state, and a missing value becomes an empty
 * text or a dropped part. A click on a DeskSiteButton runs the two-argument openDeskSite, which
 * adds the shared configuration and the product actions and calls the four-argument one. There
 * DeskLink compares the address with the source's web root, and for a non-empty address exactly
 * one of the two actions runs.
 */
#include "app/desk/pages/DeskFormat.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>

#include "app/desk/manager/DeskManager.h"
#include "app/desk/manager/PackageExtractor.h"
#include "app/desk/pages/DeskRows.h"
#include "desk/client/DeskLink.h"
#include "foundation/DateFormat.h"
#include "foundation/Localization.h"
#include "ui/Text.h"
#include "ui/UI.h"

namespace tavremul {

namespace DeskFormat {

QString formatted(TimePoint moment, std::string_view pattern) {
    return QString::fromStdString(DateFormat::format(moment, pattern, DateFormat::Zone::local));
}

QString dateTime(const std::optional<TimePoint>& moment) {
    if (!moment) return {};
    return formatted(*moment, "dd.MM.yyyy HH:mm");
}

// Kibibytes use integer division, so the fraction is cut: 2047 bytes read "1 KB" and 1048575 read
// "1023 KB". From 1048576 on the value is rounded to one digit, so 1572864 gives 1.5.
QString size(std::int64_t bytes) {
    constexpr std::int64_t mebibyte = 1024 * 1024;
    if (bytes < mebibyte) {
        const std::int64_t kilobytes = bytes < 1024 ? 1 : bytes / 1024;
        return QString::number(kilobytes) + QStringLiteral(" KB");
    }
    const double megabytes = static_cast<double>(bytes) / 1024.0 / 1024.0;
    QLocale region;
    // Without this, a region that groups thousands would put a separator into sizes from 1000 MB
    // up.
    region.setNumberOptions(QLocale::OmitGroupSeparator);
    return region.toString(megabytes, 'f', 1) + QStringLiteral(" MB");
}

QString shortDigest(const std::optional<std::string>& digest) {
    const auto hex = PackageExtractor::hex(digest);
    if (!hex) return {};
    const QString text = QString::fromStdString(*hex);
    // The short form is itself nine characters long, four on each side of the ellipsis, so shorter
    // text would gain nothing from it.
    if (text.size() < 9) return text;
    return text.left(4) + QChar(0x2026) + text.right(4);
}

QString envelopeLine(const EnvelopeSummary& summary) {
    QStringList parts;
    if (summary.sender && summary.sender->name && !summary.sender->name->empty()) {
        parts << QString::fromStdString(*summary.sender->name);
    }
    if (summary.sentAt) parts << formatted(*summary.sentAt, "dd.MM.yyyy");
    if (summary.dueAt) {
        parts << QString::fromStdString(
            localizedFormat("desk_due", formatted(*summary.dueAt, "dd.MM.yyyy").toStdString()));
    }
    // A count of zero recipients drops the whole part, so no "0 of 0" kind of text appears.
    if (summary.recipientCount > 0) {
        parts << QString::fromStdString(localizedFormat("desk_signed_count",
                                                        std::to_string(summary.signedCount),
                                                        std::to_string(summary.recipientCount)));
    }
    return parts.join(QStringLiteral(" \u00B7 "));
}

}  // namespace DeskFormat

DeskSiteActions DeskSiteActions::product() {
    // The braces fill the members by position: open first, then refuse.
    return {
        [](const std::string& address) { ui::openAddress(QString::fromStdString(address)); },
        [] {
            QMessageBox alert;
            // Keeps Qt from guessing rich text in the message and reading it as markup.
            alert.setTextFormat(Qt::PlainText);
            alert.setText(QString::fromStdString(localizedFormat("desk_unsafe_link_title")));
            alert.setInformativeText(
                QString::fromStdString(localizedFormat("desk_unsafe_link_body")));
            alert.exec();
        },
    };
}

void openDeskSite(DeskSource source, const std::optional<std::string>& address,
                  const std::map<DeskSource, DeskSourceConfig>& configs,
                  const DeskSiteActions& actions) {
    if (!address || address->empty()) return;
    // Stays empty for a source without configuration; the check below still runs and decides
    // between the two actions.
    std::optional<std::string> webRoot;
    if (auto config = configs.find(source); config != configs.end()) {
        webRoot = config->second.webRoot;
    }
    if (DeskLink::isApprovalURLSafe(address, webRoot)) {
        actions.open(*address);
    } else {
        actions.refuse();
    }
}

void openDeskSite(DeskSource source, const std::optional<std::string>& address) {
    openDeskSite(source, address, DeskManager::shared().configs(), DeskSiteActions::product());
}

DeskStrip::DeskStrip(ui::DynamicColor color, const QString& text, QWidget* parent)
    : QWidget(parent), color_(color) {
    auto* row = new QHBoxLayout(this);
    // The bar is painted in the left margin: 12 points of padding, 4 of bar, 12 of spacing.
    row->setContentsMargins(12 + 4 + 12, 10, 12, 10);
    label_ = new ui::TextLabel(text, {.size = 13}, this);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(label_, 1);
    // Vertically the strip may shrink but not grow past its size hint, so spare height in the page
    // does not stretch it.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
}

QString DeskStrip::text() const {
    return label_->text();
}

void DeskStrip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-unit inset centres the one-unit pen inside the widget, so the outline is not cut at
    // the edges.
    const QRectF outline = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath card;
    card.addRoundedRect(outline, 10, 10);
    painter.fillPath(card, ui::UI::cardFill.resolve(this));
    painter.setPen(QPen(ui::UI::hairline.resolve(this), 1));
    painter.drawPath(card);
    // Must agree with the constructor's margins: the bar covers x 12 to 16, the text begins at 28,
    // and the 10 above and below match the label's.
    const QRectF bar(12, 10, 4, height() - 20);
    QPainterPath barPath;
    barPath.addRoundedRect(bar, 2, 2);
    painter.fillPath(barPath, color_.resolve(this));
}

DeskSiteButton::DeskSiteButton(DeskSource source, std::optional<std::string> address,
                               const char* key, bool accent, QWidget* parent)
    : ui::DialogButton(
          QString::fromStdString(localizedFormat(key)) + QStringLiteral(" \u2197"),
          [source, address] { openDeskSite(source, address); }, parent),
      accent_(accent) {
    setEnabled(address && !address->empty());
    setProminent(accent);
    deskSmallControl(this);
}

}  // namespace tavremul
