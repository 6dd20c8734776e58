/*
 * Builds the small widgets and texts the desk pages have in common, and swaps one page frame for
 * another. Texts come from localizedFormat and are handed on as QString; a server value is first
 * looked up under a prefixed key and falls back to a neutral label. A row calls its callback as
 * the last thing it does with an event, and the frame swap defers deletion, so a click may lead to
 * the clicked row being replaced.
 */
#include "app/desk/pages/DeskRows.h"

#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "app/desk/manager/DeskManager.h"
#include "app/desk/manager/DeskNotification.h"
#include "app/desk/pages/DeskFormat.h"
#include "foundation/Localization.h"
#include "ui/PageBlocks.h"

namespace tavremul {

QString deskSeparator() {
    return QStringLiteral(" \u00B7 ");
}

QString deskText(std::string_view key) {
    return QString::fromStdString(localizedFormat(key));
}

QString deskSiteText(DeskSource source) {
    return QString::fromStdString(deskSiteLabel(source));
}

QString deskValueText(std::string_view prefix, const std::optional<std::string>& value) {
    const std::string key = std::string(prefix) + value.value_or("");
    const std::string known = localizedFormat(key);
    // Relies on localizedFormat returning the key itself when it has no text for it, so an equal
    // result means an unknown value.
    if (known != key) return QString::fromStdString(known);
    // The prefixes with values from the server, each with its neutral label.
    static constexpr std::pair<std::string_view, std::string_view> neutral[] = {
        {"desk_status_", "desk_value_unknown_status"},
        {"desk_recipient_", "desk_value_unknown_status"},
        {"desk_event_", "desk_value_unknown_event"},
    };
    // Stays in force for a prefix that the table above does not list.
    std::string_view label = "desk_value_unknown";
    for (const auto& [kind, text] : neutral)
        if (kind == prefix) label = text;
    // A value is shown as sent, cut to a length a row can hold.
    QString shown = QString::fromStdString(value.value_or(""));
    // A value of 40 UTF-16 units stays whole; one of 41 becomes its first 39 and an ellipsis, 40
    // again.
    if (shown.size() > 40) shown = shown.left(39) + QChar(0x2026);
    return QString::fromStdString(localizedFormat(label, shown.toStdString()));
}

ui::RowContent* deskDotRow(ui::DynamicColor color, const QString& title, const QString& detail,
                           QWidget* trailing) {
    return new ui::RowContent(new ui::StatusDot(color, 10), title, detail, trailing);
}

void deskSmallControl(QWidget* control) {
    // The application's fonts are set in pixels.
    QFont small = control->font();
    // pixelSize() is -1 for a font set in points, which then takes the other branch. The division
    // is whole: 14 pixels give 154 / 13 = 11. The lower bound matters at 1 pixel, where the result
    // would be 0.
    if (small.pixelSize() > 0)
        small.setPixelSize(std::max(1, small.pixelSize() * 11 / 13));
    else if (small.pointSizeF() > 0)
        small.setPointSizeF(small.pointSizeF() * 11.0 / 13.0);
    control->setFont(small);
}

QString deskUnreachableText(const DeskManager& hub, DeskSource source) {
    const auto state = hub.state(source);
    const QString time = state && state->lastUpdate
                             ? DeskFormat::formatted(*state->lastUpdate, "HH:mm")
                             : QStringLiteral("\u2014");
    return QString::fromStdString(
        localizedFormat("desk_source_unreachable", deskSiteLabel(source), time.toStdString()));
}

void deskReplaceShell(QLayout* layout, ui::PageShell*& current, ui::PageShell* next) {
    const int scrolled =
        current && current->scrollArea() ? current->scrollArea()->verticalScrollBar()->value() : 0;
    if (current) {
        layout->replaceWidget(current, next);
        current->hide();
        current->setParent(nullptr);
        current->deleteLater();
    } else {
        layout->addWidget(next);
    }
    // `current` refers to the caller's own pointer, which must stop naming the frame due for
    // deletion.
    current = next;
    QWidget* page = layout->parentWidget();
    if (scrolled > 0 && next->scrollArea() && page && page->isVisible()) {
        // Laid out now rather than on a later pass, so the scroll range holds the place.
        next->show();
        layout->activate();
        // The scroll bar clamps the value, so a shorter new page ends up at its bottom.
        next->scrollArea()->verticalScrollBar()->setValue(scrolled);
    }
}

// `open` must hold a callable: it is invoked unchecked, and an empty std::function throws.
DeskEnvelopeRow::DeskEnvelopeRow(QWidget* content, const QString& name, std::function<void()> open,
                                 QWidget* parent)
    : QWidget(parent), open_(std::move(open)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(name);
    setObjectName(QStringLiteral("deskEnvelopeRow"));
}

void DeskEnvelopeRow::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing outside the row does nothing, so a press can be cancelled by dragging away.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        open_();
    }
}

void DeskEnvelopeRow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
        event->key() == Qt::Key_Space) {
        open_();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace tavremul
