#pragma once

// The splash laid over the main window for 3.3 seconds at a foreground start: on a dark blue
// rounded panel a light-blue signature writes itself, a ring draws itself above it, the stroke
// turns into a wave while glowing and pulsing once, the product word, a tagline and the maker's
// lines fade in, and the whole panel fades out. It takes no input; clicks pass through.
//
// Everything it draws is a function of the time since it started, read from an injectable clock,
// so any moment can be drawn and checked.

#include <QColor>
#include <QPointF>
#include <QRect>
#include <QWidget>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "foundation/Clock.h"

class QPainter;
class QTimer;

namespace tavremul::ui {

namespace SplashGeometry {

inline constexpr QColor light{120, 195, 255};
inline constexpr QColor tagline{165, 195, 240};
inline constexpr QColor backgroundTop{15, 46, 102};
inline constexpr QColor backgroundBottom{8, 22, 52};

// The composition is laid out in a box of this size centred in the panel.
inline constexpr double boxWidth = 168;
inline constexpr double boxHeight = 254;

// The ring, in box coordinates.
inline constexpr QPointF ringCentre{74.8426, 76.37};
inline constexpr double ringRadius = 35.8939;
inline constexpr double ringWidth = 19.8562;
inline constexpr double ringDash = 235.45612509737333;

// The signature: four cubic Bézier segments (start, control 1, control 2, end).
using Cubic = std::array<QPointF, 4>;
const std::array<Cubic, 4>& signature();

// The wave's 49 sample points.
const std::array<double, 49>& waveX();
const std::array<double, 49>& waveY();

// The signature and the wave as polylines of 121 evenly spaced points in box coordinates, and
// the signature's length. Computed once.
const std::vector<QPointF>& flow();
const std::vector<QPointF>& target();
double flowLength();

// The length of a polyline (0 for fewer than two points).
double length(const std::vector<QPointF>& points);
// `count` points evenly spaced along a polyline of at least two points, from its first to its
// last point; empty for a count of 0.
std::vector<QPointF> resample(const std::vector<QPointF>& points, int count);

}  // namespace SplashGeometry

// The state of the animation `t` milliseconds after the start.
struct SplashFrame {
    double t = 0;
    double opacity = 0;       // of the whole panel
    double writing = 0;       // d: the stroke writing itself
    double morph = 0;         // m: stroke to wave
    double ring = 0;          // r: the ring drawing itself
    double pulse = 0;         // one swell of the glow
    double word = 0;          // w: the product word
    double lines = 0;         // q: tagline and maker lines
    double glowSize = 0;      // g; the glow's blur radius is g / 2
    double glowStrength = 0;  // a: opacity of the glow colour

    static SplashFrame at(double t);

    // Nothing of the stroke is drawn while this is false.
    bool strokeVisible() const { return morph > 0 || writing > 0; }
    double strokeWidth() const;
    // The stroke's points at this moment (121).
    std::vector<QPointF> strokePoints() const;
};

// The animated panel. It redraws itself at display rate while it runs.
class SplashView : public QWidget {
    Q_OBJECT

public:
    using Clock = SteadyClock;
    static constexpr int durationMs = 3300;

    // The animation counts from the clock's time now (the steady clock when none is given).
    explicit SplashView(Clock clock = {}, QWidget* parent = nullptr);

    double elapsedMs() const;
    // Draws the frame of `t` into a canvas of `size`.
    static void draw(QPainter& painter, QSize size, const SplashFrame& frame);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Clock clock_;
    std::chrono::steady_clock::time_point start_;
    QTimer* ticker_ = nullptr;
};

namespace SplashPresenter {

// The main window's frame is used when the splash is shown without one.
inline constexpr QRect defaultFrame{0, 0, 1100, 880};

// Shows the splash over `frame` (screen coordinates), or centred at 1100 × 880 without one,
// without activating it or taking the focus, and closes it 3.3 seconds later. GUI thread only.
void show(std::optional<QRect> frame = std::nullopt, SplashView::Clock clock = {});

// The splash window on screen now, or null.
QWidget* window();

// Closes the splash window now (what its timer does); nothing when none is shown.
void dismiss();

}  // namespace SplashPresenter

// The tagline, in the system's language rather than the interface language.
QString splashTagline();
// The small word above the maker line ("from"), in the same language as the tagline.
QString splashFrom();

}  // namespace tavremul::ui
