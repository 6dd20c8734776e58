/*
 * Draws a timed splash picture and shows it in a window that takes no input. SplashFrame::at()
 * turns elapsed milliseconds into one set of values, and SplashView::draw() paints from that set,
 * so the picture does not depend on the frames before it. The curves come from SplashGeometry:
 * flow() is the written line, target() the wave it turns into, both worked out once and kept.
 * SplashView reads its clock at each paint, and its timer merely asks for repaints.
 * SplashPresenter holds the current window and closes it after SplashView::durationMs.
 */
#include "ui/Splash.h"

#include <QFile>
#include <QFontDatabase>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "foundation/Localization.h"
#include "ui/HostWindow.h"
#include "ui/Text.h"

namespace tavremul::ui {

namespace SplashGeometry {

// Each segment starts where the one before it ends, the second at (104, 42), so the four join into
// one line. flow() relies on this when it skips the first sample of later segments.
const std::array<Cubic, 4>& signature() {
    static const std::array<Cubic, 4> segments = {{
        {QPointF(16, 48), QPointF(46, 10), QPointF(70, 66), QPointF(104, 42)},
        {QPointF(104, 42), QPointF(138, 18), QPointF(160, 10), QPointF(196, 46)},
        {QPointF(196, 46), QPointF(232, 82), QPointF(244, 18), QPointF(268, 40)},
        {QPointF(268, 40), QPointF(292, 62), QPointF(296, 26), QPointF(308, 36)},
    }};
    return segments;
}

// Even steps of 88 / 48 from 6 to 94, rounded to three decimals: index 1 gives 7.833, index 24
// gives 50.
const std::array<double, 49>& waveX() {
    static const std::array<double, 49> values = [] {
        std::array<double, 49> x{};
        for (int i = 0; i < 49; ++i)
            x[static_cast<size_t>(i)] = std::round((6.0 + 88.0 * i / 48.0) * 1000.0) / 1000.0;
        return x;
    }();
    return values;
}

// Heights that belong to waveX() by index: target() joins entry i of both into one point, so
// neither can be reordered or resized alone.
const std::array<double, 49>& waveY() {
    static const std::array<double, 49> values = {
        83.106, 83.803, 84.4,   84.879, 85.227, 85.436, 85.5,   85.416, 85.188, 84.822,
        84.327, 83.716, 83.005, 82.215, 81.365, 80.479, 79.58,  78.692, 77.84,  77.045,
        76.329, 75.71,  75.207, 74.832, 74.594, 74.501, 74.555, 74.755, 75.094, 75.565,
        76.154, 76.846, 77.622, 78.461, 79.342, 80.24,  81.132, 81.994, 82.802, 83.536,
        84.175, 84.702, 85.104, 85.37,  85.492, 85.467, 85.297, 84.985, 84.539};
    return values;
}

double length(const std::vector<QPointF>& points) {
    double total = 0;
    for (size_t i = 1; i < points.size(); ++i) total += QLineF(points[i - 1], points[i]).length();
    return total;
}

// Walks the line once, since the wanted distances only grow, and places points at equal distances
// along it. For (0, 0), (10, 0), (10, 10) and a count of 5 the wanted distances are 0, 5, 10, 15
// and 20, and the fourth point lands at (10, 5). Fewer than two points or a count below one give
// an empty result.
std::vector<QPointF> resample(const std::vector<QPointF>& points, int count) {
    std::vector<QPointF> result;
    if (count <= 0 || points.size() < 2) return result;
    const size_t n = points.size();
    const double total = length(points);
    size_t s = 1;       // the segment from point s - 1 to point s
    double walked = 0;  // length up to point s - 1
    result.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // A count of one would divide by zero; it gives the start of the line instead.
        const double wanted = count == 1 ? 0 : i * total / (count - 1);
        // Stopping at the last segment keeps s inside the points even when rounding makes the
        // wanted distance a little longer than the line.
        while (s < n - 1 && walked + QLineF(points[s - 1], points[s]).length() < wanted) {
            walked += QLineF(points[s - 1], points[s]).length();
            ++s;
        }
        const QPointF v = points[s] - points[s - 1];
        const double segment = std::hypot(v.x(), v.y());
        // Two equal neighbours make a segment without length, which would divide by zero; its
        // start is used.
        const double f = segment > 0 ? std::clamp((wanted - walked) / segment, 0.0, 1.0) : 0.0;
        result.push_back(points[s - 1] + f * v);
    }
    return result;
}

const std::vector<QPointF>& flow() {
    static const std::vector<QPointF> points = [] {
        std::vector<QPointF> sampled;
        bool first = true;
        for (const Cubic& c : signature()) {
            // Later segments start at k = 1, because k = 0 would repeat the last point before
            // them: 61 + 3 × 60 = 241 samples.
            for (int k = first ? 0 : 1; k <= 60; ++k) {
                const double t = k / 60.0, u = 1 - t;
                sampled.push_back(u * u * u * c[0] + 3 * u * u * t * c[1] + 3 * u * t * t * c[2] +
                                  t * t * t * c[3]);
            }
            first = false;
        }
        // Puts the signature's (162, 38) where target() sends the wave's (50, 80): 50 × 1.5274 +
        // 7.637 = 84.007 and 80 × 1.5274 + 6.1096 = 128.3016. A new scale or offset there has to
        // be followed here.
        const QPointF shift = QPointF(-162, -38) + QPointF(84.007, 128.3016);
        for (QPointF& p : sampled) p += shift;
        return resample(sampled, 121);
    }();
    return points;
}

const std::vector<QPointF>& target() {
    static const std::vector<QPointF> points = [] {
        std::vector<QPointF> wave;
        for (size_t i = 0; i < 49; ++i)
            wave.emplace_back(waveX()[i] * 1.5274 + 7.637, waveY()[i] * 1.5274 + 6.1096);
        // The count has to equal the one in flow(), because strokePoints() pairs the two lines by
        // index.
        return resample(wave, 121);
    }();
    return points;
}

double flowLength() {
    static const double value = length(flow());
    return value;
}

}  // namespace SplashGeometry

namespace {

// Progress through the window [a, b]: 0 before, 1 after, linear between.
double progress(double t, double a, double b) {
    if (t <= a) return 0;
    if (t >= b) return 1;
    return (t - a) / (b - a);
}

// Fast at first, slow at the end: an input of 0.5 already gives 0.875.
double easeOut(double x) {
    return 1 - std::pow(1 - x, 3);
}

// Slow at both ends, with the halves meeting at 0.5: 0.25 gives 0.0625 and 0.75 gives 0.9375.
double easeInOut(double x) {
    return x < 0.5 ? 4 * x * x * x : 1 - std::pow(2 - 2 * x, 3) / 2;
}

}  // namespace

SplashFrame SplashFrame::at(double t) {
    SplashFrame f;
    f.t = t;
    if (t < 350)
        f.opacity = t / 350;
    else if (t < 2900)
        f.opacity = 1;
    else
        f.opacity = 1 - (t - 2900) / 400;
    // The ramps leave the range 0 to 1 before 0 and after 3300 milliseconds.
    f.opacity = std::clamp(f.opacity, 0.0, 1.0);
    f.writing = easeOut(progress(t, 300, 1100));
    f.morph = easeInOut(progress(t, 1150, 1800));
    f.ring = easeOut(progress(t, 1350, 2050));
    // Half a sine wave: 0 until 2050, 1 at 2325 and back to 0 from 2600 on.
    f.pulse = std::sin(progress(t, 2050, 2600) * std::numbers::pi);
    f.word = easeOut(progress(t, 1750, 2250));
    f.lines = easeOut(progress(t, 1950, 2450));
    // The glow size does not jump between the branches: writing is complete at 1100, so the first
    // ends at 14, and the second starts at 14 with morph and pulse still 0. It peaks at 28 when
    // the pulse is 1 and settles at 6.
    if (t < 1150) {
        f.glowSize = 14 * f.writing;
        f.glowStrength = 0.9;
    } else {
        f.glowSize = 22 * f.pulse + 6 * f.morph + 14 * (1 - f.morph);
        f.glowStrength = 0.75 + 0.25 * f.pulse;
    }
    return f;
}

// Ends at 9.1644, which is 6 times the scale 1.5274 that target() applies to the wave.
double SplashFrame::strokeWidth() const {
    return morph > 0 ? 2.8 + 6.3644 * morph : 2.8;
}

std::vector<QPointF> SplashFrame::strokePoints() const {
    const auto& from = SplashGeometry::flow();
    if (morph <= 0) return from;
    const auto& to = SplashGeometry::target();
    std::vector<QPointF> points(from.size());
    for (size_t i = 0; i < from.size(); ++i) points[i] = from[i] + (to[i] - from[i]) * morph;
    return points;
}

namespace {

using namespace SplashGeometry;

// The ring and the stroke of one frame, in box coordinates.
void drawShapes(QPainter& painter, const SplashFrame& f) {
    painter.setRenderHint(QPainter::Antialiasing);
    if (f.ring > 0) {
        QPainterPath ring;
        const QRectF bounds(ringCentre.x() - ringRadius, ringCentre.y() - ringRadius,
                            2 * ringRadius, 2 * ringRadius);
        // A full circle from the top, clockwise on screen.
        ring.arcMoveTo(bounds, 90);
        ring.arcTo(bounds, 90, -360);
        QLinearGradient gradient(QPointF(ringCentre.x(), 30.548), QPointF(ringCentre.x(), 122.192));
        gradient.setColorAt(0, Qt::white);
        gradient.setColorAt(1, light);
        QPen pen(QBrush(gradient), ringWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        // Dash lengths are in units of the pen width.
        pen.setDashPattern({ringDash / ringWidth, ringDash / ringWidth});
        // One dash and an equal gap, shifted along the ring: at a ring value of 0.25 the offset is
        // three quarters of a dash, so a quarter of ringDash is drawn before the gap.
        pen.setDashOffset((1 - f.ring) * ringDash / ringWidth);
        painter.strokePath(ring, pen);
    }
    if (!f.strokeVisible()) return;
    const std::vector<QPointF> points = f.strokePoints();
    // front() needs at least one point; both branches of strokePoints() give as many as flow(),
    // which is 121.
    QPainterPath stroke(points.front());
    for (size_t i = 1; i < points.size(); ++i) stroke.lineTo(points[i]);
    const double width = f.strokeWidth();
    QPen pen(light, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    pen.setMiterLimit(10);
    // The width is still 2.8 here, so the dash is one pen width longer than the line and covers it
    // whole once writing is 1. The change to a solid pen does not show, because writing ends at
    // 1100 and the morph starts at 1150.
    if (f.morph <= 0) {
        // Seen being written from its start.
        const double dash = (flowLength() + 2.8) / width;
        pen.setDashPattern({dash, dash});
        pen.setDashOffset((1 - f.writing) * dash);
    }
    painter.strokePath(stroke, pen);
}

// The area of the box the shapes and their glow can reach.
QRectF shapesBounds(double blurRadius) {
    QRectF bounds(ringCentre.x() - ringRadius - ringWidth, ringCentre.y() - ringRadius - ringWidth,
                  2 * (ringRadius + ringWidth), 2 * (ringRadius + ringWidth));
    // Both ends of the morph are enough, since the points in between stay inside the same
    // rectangle. The 6 pixels on each side cover half of the widest stroke, 4.5822.
    for (const auto* line : {&flow(), &target()})
        for (const QPointF& p : *line) bounds |= QRectF(p - QPointF(6, 6), QSizeF(12, 12));
    // Room for the blur to fade out before the edge of the image: the deviation is half of
    // blurRadius, so this is six deviations and 2 pixels more.
    const double margin = 3 * blurRadius + 2;
    return bounds.adjusted(-margin, -margin, margin, margin);
}

// One pass of a box blur of radius r over the alpha bytes, along rows or columns.
void boxBlurPass(QImage& alpha, int r, bool horizontal) {
    const int w = alpha.width(), h = alpha.height();
    const int lines = horizontal ? h : w, len = horizontal ? w : h;
    std::vector<int> source(static_cast<size_t>(len));
    for (int line = 0; line < lines; ++line) {
        auto at = [&](int i) -> uchar& {
            return horizontal ? alpha.scanLine(line)[i] : alpha.scanLine(i)[line];
        };
        // Copied first, because writing the result overwrites values that later windows still
        // need.
        for (int i = 0; i < len; ++i) source[static_cast<size_t>(i)] = at(i);
        int sum = 0;
        for (int i = -r; i <= r; ++i)
            sum += (i >= 0 && i < len) ? source[static_cast<size_t>(i)] : 0;
        for (int i = 0; i < len; ++i) {
            at(i) = static_cast<uchar>(sum / (2 * r + 1));
            const int out = i - r, in = i + r + 1;
            if (out >= 0) sum -= source[static_cast<size_t>(out)];
            if (in < len) sum += source[static_cast<size_t>(in)];
        }
    }
}

// A soft glow under the shapes: their outline in the glow colour, blurred with a Gaussian of
// standard deviation `blurRadius` / 2 (three box blurs approximate it).
void drawGlow(QPainter& painter, const SplashFrame& f, double blurRadius) {
    const QRectF area = shapesBounds(blurRadius);
    QImage mask(area.size().toSize(), QImage::Format_Alpha8);
    // A new QImage holds arbitrary memory until it is filled.
    mask.fill(0);
    {
        QPainter p(&mask);
        // The area can start at negative coordinates; this moves its corner to the first pixel of
        // the mask.
        p.translate(-area.topLeft());
        drawShapes(p, f);
    }
    const double sigma = blurRadius / 2;
    // Three boxes of 2r + 1 pixels have together a variance of ((2r + 1)² − 1) / 4; this solves it
    // for r. A blurRadius of 7 gives sigma 3.5, then 3.04, rounded to 3. A very small blur gives 0
    // and leaves the mask sharp.
    const int box =
        std::max(0, static_cast<int>(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
    if (box > 0) {
        for (int pass = 0; pass < 3; ++pass) {
            boxBlurPass(mask, box, true);
            boxBlurPass(mask, box, false);
        }
    }
    QImage glow(mask.size(), QImage::Format_ARGB32_Premultiplied);
    QColor colour = light;
    colour.setAlphaF(static_cast<float>(f.glowStrength));
    glow.fill(colour);
    {
        QPainter p(&glow);
        // Multiplies the even colour by the alpha of the mask, so it remains only where the
        // blurred shapes are.
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        p.drawImage(0, 0, mask);
    }
    painter.drawImage(area.topLeft(), glow);
}

// The font file is loaded on the first call only, and a failure is kept as well: the family stays
// empty and systemFont() is used from then on. Size, weight and spacing are set last so that they
// hold for either font.
QFont wordFont() {
    static const QString family = [] {
        const auto file = AppPaths::stringsBundle() / "fonts" / "LiberationSans-Bold.ttf";
        const int id = QFontDatabase::addApplicationFont(QString::fromStdString(file.string()));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QString() : families.front();
    }();
    QFont font = family.isEmpty() ? systemFont(40, QFont::Bold) : QFont(family);
    font.setPixelSize(40);
    font.setWeight(QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    return font;
}

// The opacity multiplies the one the painter already has, and the saved state keeps font and pen
// from reaching the next text.
void drawText(QPainter& painter, const QRectF& box, Qt::Alignment alignment, const QFont& font,
              const QColor& colour, double opacity, const QString& text) {
    if (opacity <= 0) return;
    painter.save();
    painter.setOpacity(painter.opacity() * opacity);
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(box, alignment | Qt::TextSingleLine, text);
    painter.restore();
}

}  // namespace

void SplashView::draw(QPainter& painter, QSize size, const SplashFrame& f) {
    const double W = size.width(), H = size.height();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath panel;
    panel.addRoundedRect(QRectF(0, 0, W, H), 12, 12);
    painter.setClipPath(panel);
    QLinearGradient background(0, 0, 0, H);
    background.setColorAt(0, backgroundTop);
    background.setColorAt(1, backgroundBottom);
    painter.fillRect(QRectF(0, 0, W, H), background);

    // The drawing box keeps its size and is centred, so a larger window only adds background
    // around it.
    const double top = (H - boxHeight) / 2;
    const QPointF origin((W - boxWidth) / 2, top);
    painter.save();
    painter.translate(origin);
    // Comes before the shapes to lie under them. A glow size of 28 passes a radius of 14, which
    // drawGlow() turns into a deviation of 7.
    if (f.glowSize > 0) drawGlow(painter, f, f.glowSize / 2);
    drawShapes(painter, f);
    painter.restore();

    const Qt::Alignment topCentre = Qt::AlignHCenter | Qt::AlignTop;
    // The word rises 10 pixels as it appears, from 182 to 172 below the top of the box.
    drawText(painter, QRectF(0, top + 172 + 10 * (1 - f.word), W, 100), topCentre, wordFont(),
             Qt::white, f.word, QStringLiteral("Tavremul"));
    drawText(painter, QRectF(0, top + 230 + 8 * (1 - f.lines), W, 100), topCentre, systemFont(14),
             tagline, f.lines, splashTagline());

    QFont maker = systemFont(13, QFont::DemiBold);
    maker.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    const QString makerText = QStringLiteral("HALVENDI Lintapor app");
    // Measured, because the line above is stacked on this height. With H = 400 and h = 16 this
    // text takes 344 to 360, and the box of the other ends at 341, 3 pixels higher.
    const double h = QFontMetricsF(maker)
                         .boundingRect(QRectF(0, 0, W, 100), Qt::AlignHCenter, makerText)
                         .height();
    const Qt::Alignment bottomCentre = Qt::AlignHCenter | Qt::AlignBottom;
    drawText(painter, QRectF(0, H - 40 - h, W, h), bottomCentre, maker, QColor(255, 255, 255, 179),
             f.lines, makerText);
    drawText(painter, QRectF(0, H - 40 - h - 3 - 100, W, 100), bottomCentre, systemFont(11),
             QColor(255, 255, 255, 115), f.lines, splashFrom());
    painter.restore();
}

// The start time is read through clock_, so clock_ has to be declared before start_ in the class:
// members are initialised in order of declaration. An empty clock is replaced by the steady clock.
SplashView::SplashView(Clock clock, QWidget* parent)
    : QWidget(parent),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      start_(clock_()) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    ticker_ = new QTimer(this);
    ticker_->setInterval(16);
    connect(ticker_, &QTimer::timeout, this, [this] {
        // Asked for before the check, so the tick that stops the timer still brings a last
        // repaint.
        update();
        if (elapsedMs() >= durationMs) ticker_->stop();
    });
    ticker_->start();
}

double SplashView::elapsedMs() const {
    return std::chrono::duration<double, std::milli>(clock_() - start_).count();
}

// The frame follows from the time, not from a count of ticks: a late tick skips pictures but does
// not slow the animation.
void SplashView::paintEvent(QPaintEvent*) {
    const SplashFrame frame = SplashFrame::at(elapsedMs());
    if (frame.opacity <= 0) return;
    QPainter painter(this);
    if (frame.opacity >= 1) {
        draw(painter, size(), frame);
        return;
    }
    // The panel fades as one picture, not shape by shape.
    const qreal ratio = devicePixelRatioF();
    // Made in device pixels so that it stays sharp on scaled screens; with the ratio set, draw()
    // still works in the widget's own coordinates.
    QImage picture(size() * ratio, QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    {
        QPainter p(&picture);
        draw(p, size(), frame);
    }
    painter.setOpacity(frame.opacity);
    painter.drawImage(0, 0, picture);
}

namespace SplashPresenter {

namespace {
// The QPointer turns null by itself when the window is deleted, so window() and dismiss() do not
// meet a dangling pointer.
QPointer<QWidget>& current() {
    static QPointer<QWidget> window;
    return window;
}
}  // namespace

void show(std::optional<QRect> frame, SplashView::Clock clock) {
    auto* view = new SplashView(std::move(clock));
    // Set before show(), since changing the flags of a visible widget hides it.
    view->setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                         Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    view->setAttribute(Qt::WA_ShowWithoutActivating);
    view->setAttribute(Qt::WA_DeleteOnClose);
    if (frame) {
        view->setGeometry(*frame);
    } else {
        view->resize(defaultFrame.size());
        centreOnScreen(view);
    }
    view->show();
    current() = view;
    // With the view as context, the call is dropped when the view is deleted earlier.
    QTimer::singleShot(SplashView::durationMs, view, [] { dismiss(); });
}

QWidget* window() {
    return current();
}

// Does nothing harmful without a window. Closing also deletes the view through WA_DeleteOnClose,
// and window() gives null from here on.
void dismiss() {
    if (QWidget* window = current()) window->close();
    current() = nullptr;
}

}  // namespace SplashPresenter

QString splashText(const char* key) {
    // The tables of the system's language, read once per process.
    static const QJsonObject table = [] {
        const auto folder = AppLanguage::load(AppLanguage::systemLanguage());
        QFile file(QString::fromStdString((folder / "Localizable.json").string()));
        // A file that cannot be opened or exceeds 8 MiB gives an empty table, as does malformed
        // JSON below, and this result is kept for the process.
        if (!file.open(QIODevice::ReadOnly) || file.size() > (8 << 20)) return QJsonObject();
        return QJsonDocument::fromJson(file.readAll()).object();
    }();
    const QString name = QString::fromLatin1(key);
    const QString value = table.value(name).toString();
    // A missing key, an empty text or a value that is not a string shows the key itself.
    return value.isEmpty() ? name : value;
}

QString splashTagline() {
    return splashText("win_splash_tagline");
}

QString splashFrom() {
    return splashText("win_splash_from");
}

}  // namespace tavremul::ui
