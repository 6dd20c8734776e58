/*
 * Lays items out in rows that start at the left edge, each item at its own size and aligned to the
 * top of its row. The arrange call decides which items share a row; place turns the rows into
 * rectangles, and measure adds them up to a size. Both use the same arrange call, so a measured
 * height fits the placement at the same width and spacing.
 */
#include "tools/page/LeadingFlow.h"

#include <QWidget>
#include <algorithm>
#include <limits>

namespace tavremul::tools {

std::vector<QRect> LeadingFlow::place(const std::vector<QSize>& sizes, int spacing,
                                      const QRect& bounds) {
    // Indexed like `sizes`, so callers can match rectangles to items by position.
    std::vector<QRect> places(sizes.size());
    int y = bounds.top();
    for (const Row& row : arrange(sizes, spacing, bounds.width())) {
        int x = bounds.left();
        for (int index : row.items) {
            const QSize size = sizes[static_cast<size_t>(index)];
            places[static_cast<size_t>(index)] = QRect(QPoint(x, y), size);
            x += size.width() + spacing;
        }
        y += row.height + spacing;
    }
    return places;
}

QSize LeadingFlow::measure(const std::vector<QSize>& sizes, int spacing, int width) {
    // A negative width means no limit: the result then reports the widest row instead of the given
    // width.
    const bool bounded = width >= 0;
    const auto rows = arrange(sizes, spacing, bounded ? width : std::numeric_limits<int>::max());
    int height = 0;
    int widest = 0;
    for (const Row& row : rows) {
        height += row.height;
        widest = std::max(widest, row.width);
    }
    // With no rows, the formula below would subtract one spacing.
    if (sizes.empty()) return QSize(bounded ? width : 0, 0);
    // Spacing goes only between rows: three rows with spacing 8 add 16.
    height += spacing * (static_cast<int>(rows.size()) - 1);
    return QSize(bounded ? width : widest, height);
}

LeadingFlow::LeadingFlow(int spacing, QWidget* parent) : ui::FlowLayout(spacing, parent) {}

void LeadingFlow::setGeometry(const QRect& rect) {
    // The base class stores the rectangle that geometry() reports.
    QLayout::setGeometry(rect);
    std::vector<QSize> sizes;
    sizes.reserve(static_cast<size_t>(count()));
    for (int i = 0; i < count(); ++i) {
        QLayoutItem* item = itemAt(i);
        // Empty items, such as hidden widgets, keep a zero-size entry so the indexes still match
        // in the second loop.
        sizes.push_back(item->isEmpty() ? QSize(0, 0) : item->sizeHint());
    }
    const auto places = place(sizes, spacing(), rect.marginsRemoved(contentsMargins()));
    for (int i = 0; i < count(); ++i) {
        QLayoutItem* item = itemAt(i);
        // A widget is placed directly: the generic item would squeeze an overflowing child into
        // the bounds instead of leaving it at its ideal size.
        if (QWidget* widget = item->widget())
            widget->setGeometry(places[static_cast<size_t>(i)]);
        else
            item->setGeometry(places[static_cast<size_t>(i)]);
    }
}

}  // namespace tavremul::tools
