#pragma once

// A layout that fills rows from left to right and starts a new row when the next child would
// pass the width, with `spacing` pixels between neighbours and between rows. Each row is centred
// in the layout's width; children of a row are aligned at their tops. A child wider than the
// width sits alone on its row and, centred, overflows both sides equally.

#include <QLayout>
#include <QList>
#include <QSize>
#include <limits>
#include <vector>

namespace tavremul::ui {

class FlowLayout : public QLayout {
    Q_OBJECT

public:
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

    explicit FlowLayout(int spacing = 6, QWidget* parent = nullptr);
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
};

}  // namespace tavremul::ui
