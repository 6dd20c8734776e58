/*
 * Builds the blocks a page is made of: the shell with its header and optional scrolling, groups of
 * rows in a card, and the small painted marks beside texts. Most blocks only assemble layouts in
 * their constructors and leave ownership to Qt's parents. A ClickRow wraps a RowContent and is
 * itself the button, while StatusLine and Band share titleAndDetail for their texts. Painted parts
 * resolve their colours at paint time, so a repaint is enough to pick up a changed appearance.
 */
#include "ui/PageBlocks.h"

#include <QBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include "ui/Accessibility.h"
#include "ui/Buttons.h"
#include "ui/Layouts.h"
#include "ui/ScrollArea.h"
#include "ui/SymbolImage.h"
#include "ui/UI.h"

namespace tavremul::ui {

namespace {

enum class Align { top, centre };

// A title with an optional detail below it, in its own column, at the top or centred.
QVBoxLayout* titleAndDetail(TextLabel* title, const QString& detail, TextStyle detailStyle,
                            int spacing, Align align, TextLabel** detailOut = nullptr) {
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    // With this stretch and the one at the end, the texts are centred; with the end one alone,
    // they are pushed to the top.
    if (align == Align::centre) layout->addStretch(1);
    layout->addWidget(title);
    if (!detail.isEmpty()) {
        auto* label = new TextLabel(detail, detailStyle);
        layout->addWidget(label);
        // Written only when there is a detail; otherwise the caller's pointer keeps the value it
        // had.
        if (detailOut) *detailOut = label;
    }
    layout->addStretch(1);
    return layout;
}

// The bar of a band: 4 pixels wide, as tall as the band, rounded by 2.

}  // namespace

PageShell::PageShell(const QString& title, const QString& subtitle, QWidget* content, bool scrolls,
                     QWidget* parent)
    : QWidget(parent) {
    column_ = new QWidget;
    column_->setMaximumWidth(maxColumnWidth);
    column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* columnLayout = bareColumn(column_, 16);

    auto* header = new QVBoxLayout;
    header->setContentsMargins(0, 0, 0, 8);
    header->setSpacing(4);
    header->addWidget(new TextLabel(title, {.size = 28, .weight = QFont::Bold}));
    if (!subtitle.isEmpty())
        header->addWidget(new TextLabel(subtitle, {.size = 14, .level = TextLevel::secondary}));
    columnLayout->addLayout(header);
    if (content) columnLayout->addWidget(content);

    // The column keeps the left of the page area; a wider area leaves its right side empty.
    auto* frame = new QWidget;
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The stretch factor lets the column grow first. Once it reaches maxColumnWidth, the spacer
    // after it takes the remaining width.
    row->addWidget(column_, 1);
    row->addStretch(0);
    auto* frameLayout = bareColumn(frame, 0);
    frameLayout->addLayout(row);

    auto* outer = bareColumn(this, 0);
    if (scrolls) {
        // Contents keep their own height in the scroll view; the rest stays empty below.
        columnLayout->addStretch(1);
        // The margin belongs to the scrolled frame, so these 24 pixels appear below the last block
        // at the end of the scroll.
        frameLayout->setContentsMargins(0, 0, 0, 24);
        // scrollArea_ is assigned only for a page that scrolls.
        scrollArea_ = verticalScrollArea(frame);
        outer->addWidget(scrollArea_);
    } else {
        outer->addWidget(frame);
    }
}

SettingsGroup::SettingsGroup(const QString& title, const QList<QWidget*>& rows, QWidget* trailing,
                             QWidget* parent)
    : QWidget(parent) {
    auto* layout = bareColumn(this, 8);
    // A trailing widget without a title still gets a header: the title label is then empty, and
    // the stretch keeps the widget at the right.
    if (!title.isEmpty() || trailing) {
        auto* header = new QHBoxLayout;
        header->setContentsMargins(4, 0, 0, 0);
        header->addWidget(new TextLabel(title, {.size = 13,
                                                .weight = QFont::DemiBold,
                                                .level = TextLevel::secondary,
                                                .wraps = false}),
                          0, Qt::AlignBottom);
        header->addStretch(1);
        if (trailing) header->addWidget(trailing, 0, Qt::AlignBottom);
        layout->addLayout(header);
    }
    box_ = new CardSurface(12);
    box_->setRuledRows(rows, ruleInset);
    layout->addWidget(box_);
}

void SettingsGroup::setRows(const QList<QWidget*>& rows) {
    // The box itself stays in the layout; the new rows get the same rule inset as those given at
    // construction.
    box_->setRuledRows(rows, ruleInset);
}

RowContent::RowContent(QWidget* leading, const QString& title, const QString& detail,
                       QWidget* trailing, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(14);
    if (leading) row->addWidget(leading, 0, Qt::AlignVCenter);
    title_ = new TextLabel(title, {.size = 14});
    auto* texts = titleAndDetail(title_, detail, {.size = 12, .level = TextLevel::secondary}, 2,
                                 Align::centre, &detail_);
    row->addLayout(texts, 1);
    if (trailing) {
        nameRowControl(trailing, title_, detail);
        // Buttons grouped at the end of the row say which row they act on ("Verify: a.pdf"):
        // a list of rows would otherwise read the same few names over and over.
        if (!qobject_cast<QAbstractButton*>(trailing)) {
            // The search covers the whole subtree, not just direct children. A button that has a
            // name keeps it, and one without text is passed over, since a name such as ": a.pdf"
            // would not tell what it does.
            for (QAbstractButton* button : trailing->findChildren<QAbstractButton*>()) {
                if (button->accessibleName().isEmpty() && !button->text().isEmpty())
                    button->setAccessibleName(button->text() + QStringLiteral(": ") + title);
            }
        }
        row->addWidget(trailing, 0, Qt::AlignVCenter);
    }
}

ClickRow::ClickRow(Symbol symbol, const QString& title, const QString& detail,
                   std::function<void()> action, QWidget* parent)
    : ClickRow(new RowIcon(symbol), title, detail, std::move(action), parent) {}

ClickRow::ClickRow(QWidget* leading, const QString& title, const QString& detail,
                   std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent) {
    auto* arrow = new TextLabel(QString(QChar(0x203A)),
                                {.size = 20, .level = TextLevel::tertiary, .wraps = false});
    content_ = new RowContent(leading, title, detail, arrow);
    // The whole row is the button: its parts never take the mouse.
    content_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = bareColumn(this, 0);
    layout->addWidget(content_);
    // The button has no text of its own, as the title is a child label, so the name and
    // description must be set here.
    setAccessibleName(title);
    setAccessibleDescription(detail);
    // Reached by Tab but not by a click, so clicking a row does not leave the focus outline on it.
    setFocusPolicy(Qt::TabFocus);
    activateOnReturn(this);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // An empty action is not connected, because calling an empty std::function throws.
    if (action) connect(this, &QAbstractButton::clicked, this, [action] { action(); });
}

void ClickRow::paintEvent(QPaintEvent*) {
    // Plain style: no bezel. A pressed row is dimmed slightly, a focused one outlined.
    if (!isDown() && !hasFocus()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Qt paints a parent before its children, so this fill lies behind the icon and texts.
    if (isDown()) painter.fillRect(rect(), UI::hairline.resolve(this));
    if (hasFocus()) drawFocusRing(painter, this, QRectF(rect()).adjusted(3, 3, -3, -3), 5);
}

ClickRow* clickRow(Symbol symbol, const QString& title, const QString& detail,
                   std::function<void()> action) {
    return new ClickRow(symbol, title, detail, std::move(action));
}

// Leaves 4 empty pixels on both sides: a size of 10 gives a widget 18 wide and 10 high, with the
// dot from 4 to 14.
StatusDot::StatusDot(DynamicColor color, int size, QWidget* parent)
    : ColorDot(color, {.diameter = size, .left = 4, .top = 0, .width = size + 8, .height = size},
               parent) {}

RowIcon::RowIcon(Symbol symbol, QWidget* parent) : QWidget(parent), symbol_(symbol) {
    setFixedSize(frame, frame);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void RowIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Taken from the palette's current colour group, so the icon follows the enabled state of its
    // row.
    const QColor color = palette().color(QPalette::WindowText);
    const QPixmap pixmap = symbolPixmap(symbol_, glyph, color, devicePixelRatioF());
    // Centres the glyph in its frame: a glyph of 20 in a frame of 28 would start at 4.
    const int offset = (frame - glyph) / 2;
    painter.drawPixmap(offset, offset, pixmap);
}

CardBox::CardBox(QWidget* content, QWidget* parent) : CardSurface(12, parent) {
    auto* layout = bareColumn(this, 0);
    layout->setContentsMargins(22, 18, 22, 18);
    if (content) layout->addWidget(content);
}

AccentBar::AccentBar(DynamicColor color, QWidget* parent) : QWidget(parent), color_(color) {
    setFixedWidth(4);
    // Expanding vertically lets the bar grow to the height of the layout row that holds it.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void AccentBar::setColor(DynamicColor color) {
    color_ = color;
    // Setting the field alone repaints nothing.
    update();
}

void AccentBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // A radius of 2 on a width of 4 makes both ends half circles.
    path.addRoundedRect(QRectF(rect()), 2, 2);
    painter.fillPath(path, color_.resolve(this));
}

StatusLine::StatusLine(DynamicColor color, const QString& title, const QString& detail,
                       QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    // The dot covers 6 to 16 from the top, so its centre is 11 down, beside the title's first
    // line. Aligned to the top, it stays there when the detail wraps onto more lines.
    row->addWidget(
        new ColorDot(color, {.diameter = 10, .left = 0, .top = 6, .width = 10, .height = 16}), 0,
        Qt::AlignTop);
    auto* titleLabel = new TextLabel(title, {.size = 15, .weight = QFont::Medium});
    row->addLayout(titleAndDetail(titleLabel, detail, {.size = 13, .level = TextLevel::secondary},
                                  2, Align::top),
                   1);
}

Band::Band(DynamicColor color, const QString& title, const QString& detail, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    // Added without an alignment, so the bar is stretched over the full height of the texts; an
    // alignment would hold it to its own size hint.
    row->addWidget(new AccentBar(color));
    auto* titleLabel = new TextLabel(title, {.size = 20, .weight = QFont::Bold});
    row->addLayout(titleAndDetail(titleLabel, detail, {.size = 13, .level = TextLevel::secondary},
                                  3, Align::top),
                   1);
}

}  // namespace tavremul::ui
