// The splash: its geometry, its timeline at the moments that matter, what it draws then, and
// its window.
#include <QApplication>
#include <QPainter>
#include <QtTest>
#include <chrono>
#include <cmath>

#include "ui/Splash.h"

using namespace tavremul::ui;
using Clock = std::chrono::steady_clock;

namespace {

// A clock that stands still until the test moves it.
struct FakeClock {
    // Starts at the epoch of the clock. The value itself does not matter, as the view only
    // measures differences.
    Clock::time_point now{};
    SplashView::Clock function() {
        // The function reads `now` on each call, so a view that holds it sees every later
        // advance().
        return [this] { return now; };
    }
    void advance(double ms) {
        // The cast is needed because a duration in fractional milliseconds does not convert
        // implicitly to the whole ticks of the steady clock.
        now += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(ms));
    }
};

// The tolerance is absolute. The relative comparison of QCOMPARE is of little use for computed
// values close to zero.
bool near(double a, double b, double tolerance = 1e-9) {
    return std::abs(a - b) <= tolerance;
}

bool samePoints(const std::vector<QPointF>& a, const std::vector<QPointF>& b) {
    // The sizes are compared first, so that indexing `b` in the loop stays within its range.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!near(a[i].x(), b[i].x()) || !near(a[i].y(), b[i].y())) return false;
    return true;
}

QImage frameAt(double t, QSize size = QSize(560, 470)) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels. Cleared like this, whatever draw() leaves alone has
    // alpha 0, which drawnFrames() uses to check the rounded corner.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // Draws without a widget or a clock, so a test can look at one moment of the timeline
    // directly.
    SplashView::draw(painter, size, SplashFrame::at(t));
    return image;
}

}  // namespace

class SplashTest : public QObject {
    Q_OBJECT

private slots:
    // The small "from" above the maker line is in the tagline's language, the system's: a
    // Turkish desktop reads neither in English. (First, as the texts are read once a process.)
    void textsInTheSystemLanguage() {
        // Qt Test runs the slots in the order they are declared, so this test has to stay at the
        // top of the class. The variable remains set for the tests that follow.
        qputenv("LANGUAGE", "tr_TR");
        QCOMPARE(splashFrom(), QString::fromUtf8("geliştiren"));
        // The text must be neither the bare key nor a text that contains the English word.
        QVERIFY(splashTagline() != QLatin1String("win_splash_tagline"));
        QVERIFY(!splashTagline().contains(QLatin1String("signature"), Qt::CaseInsensitive));
    }

    void opacity_data() {
        QTest::addColumn<double>("t");
        QTest::addColumn<double>("opacity");
        QTest::newRow("start") << 0.0 << 0.0;
        // 175 is halfway through the first 350 ms. In the same way 3100 is halfway between 2900
        // and 3300, and by 3300 nothing is left.
        QTest::newRow("fading in") << 175.0 << 0.5;
        QTest::newRow("faded in") << 350.0 << 1.0;
        QTest::newRow("steady") << 2899.0 << 1.0;
        QTest::newRow("fading out") << 3100.0 << 0.5;
        QTest::newRow("gone") << 3300.0 << 0.0;
        QTest::newRow("after") << 5000.0 << 0.0;
    }

    void opacity() {
        QFETCH(double, t);
        QFETCH(double, opacity);
        QVERIFY(near(SplashFrame::at(t).opacity, opacity));
    }

    void nothingBeforeWriting() {
        // 300 ms is still part of the quiet start: writing has not left 0, so there is no stroke
        // and no glow.
        for (double t : {0.0, 150.0, 300.0}) {
            const SplashFrame f = SplashFrame::at(t);
            QCOMPARE(f.writing, 0.0);
            QCOMPARE(f.morph, 0.0);
            QCOMPARE(f.glowSize, 0.0);
            QVERIFY(!f.strokeVisible());
        }
    }

    void strokeWrittenThenMorphed() {
        // At 1100 ms the line is written in full but has not begun to change, so the stroke must
        // be exactly the flow curve.
        const SplashFrame written = SplashFrame::at(1100);
        QCOMPARE(written.writing, 1.0);
        QCOMPARE(written.morph, 0.0);
        QCOMPARE(written.strokeWidth(), 2.8);
        QVERIFY(samePoints(written.strokePoints(), SplashGeometry::flow()));

        const SplashFrame halfway = SplashFrame::at(1475);
        // 1475 is the midpoint between 1150 and 1800, where the morph is complete.
        QVERIFY(near(halfway.morph, 0.5));

        const SplashFrame morphed = SplashFrame::at(1800);
        QCOMPARE(morphed.morph, 1.0);
        // The width grows along with the morph, from 2.8 to 9.1644, which is 6 × 1.5274, the scale
        // that geometry() uses for the target.
        QVERIFY(near(morphed.strokeWidth(), 9.1644));
        QVERIFY(samePoints(morphed.strokePoints(), SplashGeometry::target()));
    }

    void ring() {
        QCOMPARE(SplashFrame::at(1350).ring, 0.0);
        // 1700 is the midpoint between 1350 and 2050. A value above 0.5 there means the ring
        // starts fast and slows down, which a linear course would not pass.
        QVERIFY(SplashFrame::at(1700).ring > 0.5);
        QCOMPARE(SplashFrame::at(2050).ring, 1.0);
    }

    // The glow swells once to 28 (radius 14) and settles at 6 (radius 3).
    void glowPulse() {
        // While the line is being written the glow grows in step with it, up to a size of 14.
        QVERIFY(near(SplashFrame::at(700).glowSize, 14 * SplashFrame::at(700).writing));
        QCOMPARE(SplashFrame::at(700).glowStrength, 0.9);
        QVERIFY(near(SplashFrame::at(2050).glowSize, 6));
        // 2325 is the midpoint between 2050 and 2600, so the swell from 6 to 28 and back is
        // symmetric in time.
        const SplashFrame peak = SplashFrame::at(2325);
        QVERIFY(near(peak.glowSize, 28));
        QVERIFY(near(peak.glowStrength, 1.0));
        QVERIFY(near(SplashFrame::at(2600).glowSize, 6, 1e-9));
        QVERIFY(near(SplashFrame::at(2600).glowStrength, 0.75));
    }

    void textsFadeIn() {
        // The lines follow the word by 200 ms, and both take 500 ms to appear.
        QCOMPARE(SplashFrame::at(1750).word, 0.0);
        QCOMPARE(SplashFrame::at(2250).word, 1.0);
        QCOMPARE(SplashFrame::at(1950).lines, 0.0);
        QCOMPARE(SplashFrame::at(2450).lines, 1.0);
    }

    void resample() {
        const std::vector<QPointF> line{{0, 0}, {10, 0}};
        // The count includes both ends, so three points on a length of 10 lie 10 / 2 = 5 apart.
        QVERIFY(samePoints(SplashGeometry::resample(line, 3), {{0, 0}, {5, 0}, {10, 0}}));
        QVERIFY(SplashGeometry::resample(line, 0).empty());
        // Equal arc length between neighbours along a bent line.
        const std::vector<QPointF> bent{{0, 0}, {3, 0}, {3, 4}};
        // The bent line is 3 + 4 = 7 long, and eight points give steps of 1. Distance is measured
        // along the line, so the steps carry on around the corner at 3, 0.
        QVERIFY(samePoints(SplashGeometry::resample(bent, 8),
                           {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}}));
        QCOMPARE(SplashGeometry::length(bent), 7.0);
        QCOMPARE(SplashGeometry::length({{1, 1}}), 0.0);
    }

    void geometry() {
        const auto& flow = SplashGeometry::flow();
        const auto& target = SplashGeometry::target();
        // Both curves have 121 points, so each point of the flow has a counterpart at the same
        // index in the target.
        QCOMPARE(flow.size(), size_t(121));
        QCOMPARE(target.size(), size_t(121));
        // The shift works out at -77.993, 90.3016, which puts the first x of the flow at 16 -
        // 77.993 = -61.993.
        const QPointF shift(-162 + 84.007, -38 + 128.3016);
        QVERIFY(near(flow.front().x(), 16 + shift.x(), 1e-9));
        QVERIFY(near(flow.back().y(), 36 + shift.y(), 1e-9));
        // The target is scaled by 1.5274 and then moved, so its first x is 9.1644 + 7.637 =
        // 16.8014.
        QVERIFY(near(target.front().x(), 6.0 * 1.5274 + 7.637, 1e-9));
        QVERIFY(near(target.back().y(), 84.539 * 1.5274 + 6.1096, 1e-9));
        QVERIFY(near(SplashGeometry::waveX()[1], 7.833));
        QVERIFY(near(SplashGeometry::waveX()[48], 94.0));
        QVERIFY(SplashGeometry::flowLength() > 300);
    }

    // What a frame draws: nothing at the start, the panel's gradient behind the composition,
    // the stroke's light blue on the wave once it has morphed.
    void drawnFrames() {
        QCOMPARE(QColor::fromRgba(frameAt(0).pixel(280, 10)).alpha(), 255);  // draw ignores opacity
        // At 2000 ms the morph is complete and the fade out has not begun.
        const QImage steady = frameAt(2000);
        const QColor corner = steady.pixelColor(0, 0);
        QCOMPARE(corner.alpha(), 0);  // outside the rounded corner
        // One pixel below the top edge the gradient has hardly moved from its first colour, so a
        // difference of 2 is enough.
        const QColor topEdge = steady.pixelColor(280, 1);
        QVERIFY(qAbs(topEdge.red() - SplashGeometry::backgroundTop.red()) <= 2);
        QVERIFY(qAbs(topEdge.blue() - SplashGeometry::backgroundTop.blue()) <= 2);
        // A point of the wave, in canvas coordinates.
        const QPointF origin((560 - SplashGeometry::boxWidth) / 2,
                             (470 - SplashGeometry::boxHeight) / 2);
        // The curves are in the coordinates of the composition's box, which is centred in the
        // canvas, so its origin is added. Index 60 is the middle one of the 121 points.
        const QPointF onWave = SplashGeometry::target()[60] + origin;
        const QColor stroke = steady.pixelColor(onWave.toPoint());
        QVERIFY2(qAbs(stroke.red() - SplashGeometry::light.red()) <= 12 &&
                     qAbs(stroke.blue() - SplashGeometry::light.blue()) <= 12,
                 qPrintable(stroke.name()));
    }

    // The view counts from its clock: invisible at first, opaque at 350 ms.
    void viewFollowsItsClock() {
        // Declared before the view, so it is destroyed after the view that reads it.
        FakeClock clock;
        SplashView view(clock.function());
        view.resize(560, 470);
        QCOMPARE(view.elapsedMs(), 0.0);
        // Unlike draw(), the view applies the opacity of the frame, so the same panel is fully
        // transparent at 0 ms.
        QCOMPARE(QColor::fromRgba(view.grab().toImage().pixel(280, 20)).alpha(), 0);
        clock.advance(350);
        QCOMPARE(view.elapsedMs(), 350.0);
        QCOMPARE(QColor::fromRgba(view.grab().toImage().pixel(280, 20)).alpha(), 255);
        clock.advance(2750);  // 3100 ms: half transparent
        const int alpha = QColor::fromRgba(view.grab().toImage().pixel(280, 20)).alpha();
        // Half of 255 is about 128. The range leaves room for rounding.
        QVERIFY2(alpha > 110 && alpha < 145, qPrintable(QString::number(alpha)));
    }

    void presenterWithoutAFrame() {
        // Without a frame to cover, the splash takes its own size and is centred in the part of
        // the screen that panels leave free.
        SplashPresenter::show(std::nullopt, FakeClock().function());
        QWidget* window = SplashPresenter::window();
        QVERIFY(window);
        QCOMPARE(window->size(), QSize(1100, 880));
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(window->geometry().center(), screen.center());
        // The splash lets clicks through and takes neither the focus nor the activation from other
        // windows.
        QVERIFY(window->windowFlags() & Qt::WindowTransparentForInput);
        QVERIFY(window->windowFlags() & Qt::WindowDoesNotAcceptFocus);
        QVERIFY(window->testAttribute(Qt::WA_ShowWithoutActivating));
        QVERIFY(window->isVisible());
        SplashPresenter::dismiss();
        // No events are processed in between, so dismiss() has to forget the window at once.
        QCOMPARE(SplashPresenter::window(), nullptr);
        SplashPresenter::dismiss();  // nothing left: nothing happens
    }

    void presenterOverAFrame() {
        const QRect frame(40, 30, 900, 640);
        SplashPresenter::show(frame, FakeClock().function());
        // Given a frame, the splash takes over its exact position and size instead of centring
        // itself.
        QCOMPARE(SplashPresenter::window()->geometry(), frame);
        SplashPresenter::dismiss();
    }
};

QTEST_MAIN(SplashTest)
#include "Splash_test.moc"
