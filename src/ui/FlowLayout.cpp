/*
 * Wraps children into rows and gives them their places. Measuring and placing both go through
 * arrange, so the height reported for a width agrees with the rows that setGeometry later lays out
 * at that width. The two static functions work on plain sizes and refer to children by index,
 * which ties their results back to items_. Changes to the items or the spacing invalidate the
 * layout so that Qt asks again.
 */
#include "ui/FlowLayout.h"

#include <QWidget>
#include <algorithm>

namespace tavremul::ui {

std::vector<FlowLayout::Row> FlowLayout::arrange(const std::vector<QSize>& sizes, int spacing,
                                                 int widthLimit) {
    // One row exists from the start, so back() is valid even without children. With widths 40, 30
    // and 50, spacing 6 and limit 80, the first two make a row of 76; the third would reach 132
    // and opens a new row.
    std::vector<Row> rows(1);
    for (int i = 0; i < static_cast<int>(sizes.size()); ++i) {
        const QSize size = sizes[static_cast<size_t>(i)];
        Row* row = &rows.back();
        // 64-bit so that an unbounded limit cannot overflow.
        if (!row->items.empty() && static_cast<long long>(row->width) + spacing + size.width() >
                                       static_cast<long long>(widthLimit)) {
            rows.emplace_back();
            row = &rows.back();
        }
        row->width = row->items.empty() ? size.width() : row->width + spacing + size.width();
        row->height = std::max(row->height, size.height());
        row->items.push_back(i);
    }
    return rows;
}

std::vector<QRect> FlowLayout::place(const std::vector<QSize>& sizes, int spacing,
                                     const QRect& bounds, RowAlignment alignment) {
    std::vector<QRect> places(sizes.size());
    int y = bounds.top();
    for (const Row& row : arrange(sizes, spacing, bounds.width())) {
        int x = bounds.left();
        // Negative for a row wider than the bounds: 120 in 100 gives -10, so 10 pixels stick out
        // on both sides.
        if (alignment == RowAlignment::centred) x += (bounds.width() - row.width) / 2;
        for (int index : row.items) {
            const QSize size = sizes[static_cast<size_t>(index)];
            places[static_cast<size_t>(index)] = QRect(QPoint(x, y), size);
            x += size.width() + spacing;
        }
        y += row.height + spacing;
    }
    return places;
}

FlowLayout::FlowLayout(int spacing, QWidget* parent, RowAlignment alignment)
    : QLayout(parent), spacing_(spacing), alignment_(alignment) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
    invalidate();
}

int FlowLayout::count() const {
    return static_cast<int>(items_.size());
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    // Qt walks a layout until it gets null, so an index past the end must be answered, not
    // asserted.
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    QLayoutItem* item = items_.takeAt(index);
    invalidate();
    return item;
}

void FlowLayout::setSpacing(int spacing) {
    spacing_ = spacing;
    invalidate();
}

std::vector<QSize> FlowLayout::itemSizes() const {
    std::vector<QSize> sizes;
    sizes.reserve(static_cast<size_t>(items_.size()));
    for (QLayoutItem* item : items_)
        sizes.push_back(item->isEmpty() ? QSize(0, 0) : item->sizeHint());
    return sizes;
}

int FlowLayout::rowsHeight(const std::vector<Row>& rows) const {
    int height = 0;
    for (const Row& row : rows) height += row.height;
    // Gaps lie only between rows: two rows of 18 with spacing 6 make 42. arrange returns at least
    // one row, so the count of gaps is never negative.
    return height + spacing_ * (static_cast<int>(rows.size()) - 1);
}

int FlowLayout::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    const int inner = width - m.left() - m.right();
    return rowsHeight(arrange(itemSizes(), spacing_, inner)) + m.top() + m.bottom();
}

QSize FlowLayout::sizeHint() const {
    const QMargins m = contentsMargins();
    const auto rows = arrange(itemSizes(), spacing_);
    int width = 0;
    for (const Row& row : rows) width = std::max(width, row.width);
    return QSize(width + m.left() + m.right(), rowsHeight(rows) + m.top() + m.bottom());
}

// The layout can be narrower than its widest child: that child then overflows, centred.
QSize FlowLayout::minimumSize() const {
    const QMargins m = contentsMargins();
    return QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    // The base class records the rectangle that geometry() returns.
    QLayout::setGeometry(rect);
    const auto places =
        place(itemSizes(), spacing_, rect.marginsRemoved(contentsMargins()), alignment_);
    for (int i = 0; i < static_cast<int>(items_.size()); ++i) {
        // A widget is placed directly: the generic item would pull an overflowing child back
        // inside the bounds instead of leaving it whole where the row puts it.
        QLayoutItem* item = items_.at(i);
        if (QWidget* widget = item->widget())
            widget->setGeometry(places[static_cast<size_t>(i)]);
        else
            item->setGeometry(places[static_cast<size_t>(i)]);
    }
}

}  // namespace tavremul::ui
