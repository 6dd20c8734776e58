#pragma once

// A layout that fills rows from left to right and starts a new row when the next child would
// pass the width, with `spacing` pixels between neighbours and between rows. Each row is centred
// in the layout's width, or starts at its leading (left) edge; children of a row are aligned at
// their tops and keep their ideal sizes. A child wider than the width sits alone on its row and
// overflows: centred, both sides equally; leading, the right side only.

#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>
#include <limits>
#include <vector>

namespace tavremul::ui {

class FlowLayout : public QLayout {
    Q_OBJECT

public:
    enum class RowAlignment { centred, leading };

    struct Row {
        std::vector<int> items;  // child indices, in order
        int width = 0;
        int height = 0;
    };

    // The rows of children of the given ideal sizes within `widthLimit`. A row filled to exactly
    // the limit still takes the child; an empty row takes any child, however wide. Always at
    // least one row (empty when there are no children).
    static std::vector<Row> arrange(const std::vector<QSize>& sizes, int spacing,
                                    int widthLimit = std::numeric_limits<int>::max());

    // Where children of the given ideal sizes go inside `bounds`.
    static std::vector<QRect> place(const std::vector<QSize>& sizes, int spacing,
                                    const QRect& bounds, RowAlignment alignment);

    explicit FlowLayout(int spacing = 6, QWidget* parent = nullptr,
                        RowAlignment alignment = RowAlignment::centred);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int spacing() const override { return spacing_; }
    void setSpacing(int spacing) override;

    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // Without a width: every child side by side on one row.
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    std::vector<QSize> itemSizes() const;
    int rowsHeight(const std::vector<Row>& rows) const;

    QList<QLayoutItem*> items_;
    int spacing_;
    RowAlignment alignment_;
};

}  // namespace tavremul::ui
