#include "ui/Controls.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "ui/UI.h"

namespace tavremul::ui {

namespace {

// The raised segment of a picker.
constexpr DynamicColor segmentRaised{QColor(255, 255, 255), QColor(0x63, 0x63, 0x66)};
using SystemColor::pickerTrack;
using SystemColor::switchOff;

void drawFocus(QPainter& painter, const QWidget* widget, const QRectF& shape, qreal radius) {
    drawFocusRing(painter, widget, shape, radius);
}

// One segment of a picker: its label centred, no bezel of its own (the picker paints them).
class Segment : public QAbstractButton {
public:
    explicit Segment(const QString& label) {
        setText(label);
        setAccessibleName(label);
        setCheckable(true);
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::ArrowCursor);
    }
    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(text()) + 24, fontMetrics().height() + 8};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF shape = QRectF(rect()).adjusted(2, 2, -2, -2);
        if (isChecked()) {
            QPainterPath path;
            path.addRoundedRect(shape, 5, 5);
            painter.fillPath(path, segmentRaised.resolve(this));
            // Its edge tells the chosen segment from the groove (the fill alone is 1.3:1).
            painter.setPen(QPen(SystemColor::controlBorder.resolve(this), 1));
            painter.drawPath(path);
        }
        if (hasFocus()) drawFocus(painter, this, shape, 5);
        painter.setPen(palette().color(QPalette::WindowText));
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
    if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.5);
    QPainterPath path;
    path.addRoundedRect(track, radius, radius);
    painter.fillPath(path, fill);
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
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(1, 1, 1, 1);
    row->setSpacing(0);
    for (int i = 0; i < labels.size(); ++i) {
        auto* segment = new Segment(labels[i]);
        segment->setChecked(i == current);
        connect(segment, &QAbstractButton::clicked, this, [this, segment, i, chosen] {
            segment->setChecked(i == current_);  // the picker shows what its owner reports
            if (i != current_ && chosen) chosen(i);
        });
        segments_ << segment;
        row->addWidget(segment);
    }
}

void SegmentedPicker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
    painter.fillPath(path, pickerTrack.resolve(this));
}

}  // namespace tavremul::ui
