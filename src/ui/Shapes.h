#pragma once

// Small painted shapes the blocks are made of: the rounded card surface, the thin rule and the
// coloured dot. Each resolves its colours when it paints, so it follows the appearance.

#include <QWidget>

#include "ui/Appearance.h"

namespace tavremul::ui {

// A rounded surface filled with `UI::cardFill` and outlined 1 pixel in `UI::hairline`: the
// background of groups, cards and boxes. Its children sit on top; give it a layout.
class CardSurface : public QWidget {
    Q_OBJECT

public:
    explicit CardSurface(qreal radius, QWidget* parent = nullptr);

    qreal radius() const { return radius_; }

    // Fills the surface with `rows`, one under another, each padded by `rowPadding`, with a rule
    // starting `ruleInset` pixels in between neighbours (n rows, n - 1 rules). Rows and rules it
    // held before and that are not among `rows` are removed.
    void setRuledRows(const QList<QWidget*>& rows, int ruleInset, QMargins rowPadding = {});

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal radius_;
};

// A rule 1 pixel high in `UI::hairline`, starting `leadingInset` pixels in from the left edge.
class HairlineRule : public QWidget {
    Q_OBJECT

public:
    explicit HairlineRule(int leadingInset = 0, QWidget* parent = nullptr);

    int leadingInset() const { return inset_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int inset_;
};

// A filled circle of `diameter` pixels, `left` pixels from the left and `top` pixels from the
// top of a widget of fixed size `width` × `height`. Hidden from accessibility.
class ColorDot : public QWidget {
    Q_OBJECT

public:
    struct Geometry {
        int diameter = 10;
        int left = 0;
        int top = 0;
        int width = 10;
        int height = 10;
    };
    ColorDot(DynamicColor color, Geometry geometry, QWidget* parent = nullptr);

    QColor color() const { return color_.resolve(this); }
    QRect circleRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DynamicColor color_;
    Geometry geometry_;
};

}  // namespace tavremul::ui
