#pragma once

// The tile layout of the document-tools page: rows filled from the leading (left) edge, children
// at their ideal sizes and aligned at their tops, `spacing` pixels between neighbours and between
// rows. A child that would pass the right edge starts a new row unless it is the first of its
// row; one that ends exactly at the edge stays. A child wider than the whole width sits alone on
// its row, at the left edge, unshrunk. Without a width every child stands on one row.

#include <QRect>
#include <QSize>
#include <vector>

#include "ui/FlowLayout.h"

namespace tavremul::tools {

class LeadingFlow : public ui::FlowLayout {
    Q_OBJECT

public:
    // Where children of the given ideal sizes go inside `bounds`.
    static std::vector<QRect> place(const std::vector<QSize>& sizes, int spacing,
                                    const QRect& bounds) {
        return FlowLayout::place(sizes, spacing, bounds, RowAlignment::leading);
    }
    // The size the children take within `width` (absent: unbounded): the width itself when
    // there is one, otherwise the widest row; the height of all rows.
    static QSize measure(const std::vector<QSize>& sizes, int spacing, int width = -1);

    explicit LeadingFlow(int spacing = 8, QWidget* parent = nullptr)
        : FlowLayout(spacing, parent, RowAlignment::leading) {}
};

}  // namespace tavremul::tools
