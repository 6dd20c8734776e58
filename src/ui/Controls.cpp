/*
 * Paints a switch and a segmented picker by hand and reports the user's clicks to callbacks. The
 * two treat a click differently: the switch keeps its new state and then reports it, while the
 * picker first returns to the choice it holds and only then passes on the index, so its owner
 * decides whether the choice moves. Colours are resolved at each paint, which lets both follow a
 * change of appearance.
 */
#include "ui/Controls.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "ui/Accessibility.h"
#include "ui/UI.h"

namespace tavremul::ui {

namespace {

using SystemColor::pickerTrack;
using SystemColor::switchOff;

void drawFocus(QPainter& painter, const QWidget* widget, const QRectF& shape, qreal radius) {
    drawFocusRing(painter, widget, shape, radius);
}

// One segment of a picker: its label centred, no bezel of its own (the picker paints them). The
// segments of a picker are radio buttons of one group: the arrow keys move the choice.
class Segment : public QAbstractButton {
public:
    explicit Segment(const QString& label) {
        setText(label);
        setAccessibleName(label);
        setCheckable(true);
        // Qt groups such buttons by their common parent, so the segments of one picker exclude
        // each other but not those of another.
        setAutoExclusive(true);
        // Focus comes by keyboard only; a mouse click chooses a segment without drawing the ring
        // on it.
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::ArrowCursor);
    }
    QSize sizeHint() const override {
        // Leaves 12 pixels on either side of the label and 4 above and below.
        return {fontMetrics().horizontalAdvance(text()) + 24, fontMetrics().height() + 8};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The 2 pixels left free are just what the focus ring needs outside the shape.
        const QRectF shape = QRectF(rect()).adjusted(2, 2, -2, -2);
        if (isChecked()) {
            // The accent fill tells the chosen segment from the groove at 3:1 and more.
            QPainterPath path;
            path.addRoundedRect(shape, 5, 5);
            painter.fillPath(path, SegmentedPicker::chosenFill.resolve(this));
        }
        if (hasFocus()) {
            drawFocus(painter, this, shape, 5);
            if (isChecked()) {
                // A ring of the title's colour inside the fill, as on a prominent button.
                painter.setPen(QPen(SegmentedPicker::chosenTitle.resolve(this), 1.5));
                painter.drawRoundedRect(shape.adjusted(2, 2, -2, -2), 3.5, 3.5);
            }
        }
        painter.setPen(isChecked() ? SegmentedPicker::chosenTitle.resolve(this)
                                   : palette().color(QPalette::WindowText));
        QFont f = font();
        if (isChecked()) f.setWeight(QFont::Medium);
        painter.setFont(f);
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
    }
};

}  // namespace

ToggleSwitch::ToggleSwitch(bool on, std::function<void(bool)> flipped, QWidget* parent)
    : QAbstractButton(parent) {
    setCheckable(true);
    setChecked(on);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Listens to clicked, not toggled: a setChecked from code moves the knob without calling back,
    // so an owner can set the state without a loop.
    connect(this, &QAbstractButton::clicked, this, [this, flipped](bool value) {
        if (flipped) flipped(value);
    });
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const qreal radius = track.height() / 2;
    QColor fill = isChecked() ? SystemColor::accent.resolve(this) : switchOff.resolve(this);
    // Scales the alpha instead of setting it, because the off colour is already translucent: 120
    // becomes about 60.
    if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.5);
    QPainterPath path;
    path.addRoundedRect(track, radius, radius);
    painter.fillPath(path, fill);
    // The knob keeps a gap of 2 pixels to the track on all sides: a widget 24 high has a track of
    // 22 and a knob of 18.
    const qreal knob = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    const QRectF knobRect(x, track.top() + 2, knob, knob);
    painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    painter.setBrush(isDown() ? QColor(235, 235, 235) : QColor(Qt::white));
    painter.drawEllipse(knobRect);
    if (hasFocus()) drawFocus(painter, this, track, radius);
}

SegmentedPicker::SegmentedPicker(const QStringList& labels, int current,
                                 std::function<void(int)> chosen, QWidget* parent)
    : QWidget(parent), current_(current) {
    setAccessibleRole(this, QAccessible::Grouping);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(1, 1, 1, 1);
    row->setSpacing(0);
    for (int i = 0; i < labels.size(); ++i) {
        auto* segment = new Segment(labels[i]);
        // An index outside the labels checks no segment.
        segment->setChecked(i == current);
        connect(segment, &QAbstractButton::clicked, this, [this, i, chosen] {
            // Qt has already checked the clicked segment by now, so this undoes it.
            showCurrent();  // the picker shows what its owner reports
            // Compares with the choice held at the time of the click, not the one given at
            // construction; a click on the chosen segment reports nothing.
            if (i != current_ && chosen) chosen(i);
        });
        segments_ << segment;
        row->addWidget(segment);
    }
}

void SegmentedPicker::showCurrent() {
    // An exclusive group keeps its checked button checked: each state is set with the group
    // open.
    for (int i = 0; i < segments_.size(); ++i) {
        segments_[i]->setAutoExclusive(false);
        // Emits toggled but not clicked, so restoring the choice never reports one.
        segments_[i]->setChecked(i == current_);
        segments_[i]->setAutoExclusive(true);
    }
}

// Paints only the groove; the segments are child widgets and draw themselves on top afterwards.
void SegmentedPicker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
    painter.fillPath(path, pickerTrack.resolve(this));
}

}  // namespace tavremul::ui
