#include "app/desk/pages/DeskRows.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "foundation/Localization.h"
#include "ui/PageBlocks.h"

namespace tavremul {

QString deskSeparator() {
    return QStringLiteral(" \u00B7 ");
}

QString deskText(std::string_view key) {
    return QString::fromStdString(localizedFormat(key));
}

QString deskValueText(std::string_view prefix, const std::optional<std::string>& value) {
    return deskText(std::string(prefix) + value.value_or(""));
}

ui::RowContent* deskDotRow(ui::DynamicColor color, const QString& title, const QString& detail,
                           QWidget* trailing) {
    return new ui::RowContent(new ui::StatusDot(color, 10), title, detail, trailing);
}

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
