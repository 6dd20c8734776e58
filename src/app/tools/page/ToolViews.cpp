#include "app/tools/page/ToolViews.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTextLayout>

#include "app/desktop/DesktopShare.h"
#include "app/tools/page/PageTexts.h"
#include "app/tools/page/ToolsModel.h"
#include "ui/PageBlocks.h"
#include "ui/Shapes.h"
#include "ui/UI.h"

namespace tavremul::tools {

namespace {

// The text as it fits in two lines of `width`: unchanged when it does, otherwise the first line
// and the rest of the text elided at the end of the second.
QString twoLines(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    QList<QTextLine> lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.append(line);
    }
    layout.endLayout();
    if (lines.size() <= 2) return text;
    const QString first = text.mid(lines[0].textStart(), lines[0].textLength()).trimmed();
    const QString rest = text.mid(lines[1].textStart());
    return first + QLatin1Char('\n') + QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
}

}  // namespace

ToolTile::ToolTile(const QString& name, const QString& detail, std::function<void()> action,
                   QWidget* parent)
    : QAbstractButton(parent) {
    setFixedSize(width, height);
    setCursor(Qt::PointingHandCursor);
    setToolTip(detail);
    setAccessibleName(name);
    setAccessibleDescription(detail);
    setText(name);
    name_ = new ui::TextLabel(name, {.size = 13, .weight = QFont::DemiBold});
    detail_ = new ui::TextLabel(detail, {.size = 11, .level = ui::TextLevel::secondary});
    // Two lines at most, the second elided when the description is longer.
    detail_->setText(twoLines(detail, detail_->font(), width - 24));
    for (QLabel* label : {static_cast<QLabel*>(name_), static_cast<QLabel*>(detail_)}) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(4);
    layout->addWidget(name_);
    layout->addWidget(detail_);
    layout->addStretch(1);
    if (action) connect(this, &QAbstractButton::clicked, this, [action] { action(); });
}

void ToolTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    QColor fill = ui::UI::cardFill.resolve(this);
    painter.fillPath(path, fill);
    if (isDown()) painter.fillPath(path, ui::UI::hairline.resolve(this));
    painter.setPen(QPen(ui::UI::hairline.resolve(this), 1));
    painter.drawPath(path);
    if (hasFocus()) {
        painter.setPen(QPen(ui::SystemColor::accent.resolve(this), 2));
        painter.drawPath(path);
    }
}

namespace {
std::function<void(const fs::path&)>& revealSeam() {
    static std::function<void(const fs::path&)> reveal;
    return reveal;
}
}  // namespace

void ResultStrip::setRevealForTesting(std::function<void(const fs::path&)> reveal) {
    revealSeam() = std::move(reveal);
}

ResultStrip::ResultStrip(ToolsModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    card_ = new ui::CardSurface(10);
    bar_ = new ui::AccentBar(ToolsModel::color(model.tone()));
    message_ = new ui::TextLabel(QString(), {.size = 13});
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    message_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    close_ = new QPushButton(QString(QChar(0x2715)));
    close_->setFlat(true);
    close_->setAccessibleName(toolText("win_close"));
    close_->setCursor(Qt::PointingHandCursor);
    styleCloseButton();
    connect(close_, &QPushButton::clicked, this, [this] { model_.close(); });
    reveal_ = new QPushButton(toolText("tools_show_in_folder"));
    reveal_->setObjectName(QStringLiteral("reveal"));
    connect(reveal_, &QPushButton::clicked, this, [this] {
        if (model_.outputs().empty()) return;
        const fs::path first = model_.outputs().front();
        if (revealSeam())
            revealSeam()(first);
        else
            app::DesktopShare::showInFileManager(first);
    });

    auto* row = new QHBoxLayout(card_);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    row->addWidget(bar_);
    row->addWidget(message_, 1, Qt::AlignTop);
    row->addWidget(reveal_, 0, Qt::AlignTop);
    row->addWidget(close_, 0, Qt::AlignTop);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 8);
    outer->addWidget(card_);

    connect(&model_, &ToolsModel::changed, this, &ResultStrip::refresh);
    refresh();
}

void ResultStrip::styleCloseButton() {
    close_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0 6px; color: %1; }")
                              .arg(palette().color(QPalette::ButtonText).name()));
}

void ResultStrip::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) styleCloseButton();
}

void ResultStrip::refresh() {
    message_->setText(model_.text());
    bar_->setColor(ToolsModel::color(model_.tone()));
    reveal_->setVisible(!model_.outputs().empty());
    if (!model_.outputs().empty())
        reveal_->setAccessibleName(toolText("tools_show_in_folder") + QStringLiteral(": ") +
                                   fileNameText(model_.outputs().front()));
    setVisible(model_.visible());
    // A message with another number of lines changes the page's height. The layouts from here
    // up to an enclosing scroll view are brought up to date at once and the view is then asked
    // to size its content again; left to itself it would learn the new height only at its next
    // layout request and squeeze the tiles below into the height of the previous message.
    for (QWidget* w = this; w; w = w->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(w)) {
            QCoreApplication::postEvent(area, new QEvent(QEvent::LayoutRequest));
            break;
        }
        if (QLayout* l = w->layout()) {
            l->invalidate();
            l->activate();
        }
    }
}

}  // namespace tavremul::tools
