/*
 * Paints each shape straight from its own size and stored numbers, with no cached picture. Rows
 * enter a card through setRuledRows(), which rebuilds the layout of the card and puts a new
 * HairlineRule between neighbours, so it can run again with a different list. Rules and dots let
 * mouse events through to what lies beneath them.
 */
#include "ui/Shapes.h"

#include <QBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "ui/UI.h"

namespace tavremul::ui {

CardSurface::CardSurface(qreal radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

void CardSurface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The 1-pixel outline lies on the outermost pixels.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(shape, radius_, radius_);
    painter.fillPath(path, UI::cardFill.resolve(this));
    painter.setPen(QPen(UI::hairline.resolve(this), 1));
    painter.drawPath(path);
}

void CardSurface::setRuledRows(const QList<QWidget*>& rows, int ruleInset, QMargins rowPadding) {
    // Old parts go later: a row may be replacing the rows from inside its own click.
    for (QWidget* old : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        // A row that is also in the new list stays alive and is only placed again; old rules are
        // never in the list, so they go.
        if (rows.contains(old)) continue;
        old->hide();
        old->deleteLater();
    }
    // A widget takes one layout at a time, so the old one goes first. Deleting it leaves the
    // widgets it arranged alive, which the kept rows need.
    delete layout();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (i > 0) column->addWidget(new HairlineRule(ruleInset));
        auto* padded = new QVBoxLayout;
        padded->setContentsMargins(rowPadding);
        padded->addWidget(rows[i]);
        column->addLayout(padded);
    }
    // Spare height goes here, below the last row, instead of between the rows.
    column->addStretch(1);
}

HairlineRule::HairlineRule(int leadingInset, QWidget* parent)
    : QWidget(parent), inset_(leadingInset) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void HairlineRule::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // With a width of 300 and an inset of 48 this fills 252 pixels, up to the right edge.
    painter.fillRect(QRect(inset_, 0, width() - inset_, 1), UI::hairline.resolve(this));
}

ColorDot::ColorDot(DynamicColor color, Geometry geometry, QWidget* parent)
    : QWidget(parent), color_(color), geometry_(geometry) {
    setFixedSize(geometry.width, geometry.height);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QString());
    setFocusPolicy(Qt::NoFocus);
}

QRect ColorDot::circleRect() const {
    return QRect(geometry_.left, geometry_.top, geometry_.diameter, geometry_.diameter);
}

void ColorDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color());
    painter.drawEllipse(QRectF(circleRect()));
}

}  // namespace tavremul::ui
