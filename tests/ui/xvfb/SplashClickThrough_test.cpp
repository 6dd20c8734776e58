// On a real X server: a click on the splash reaches the window beneath it.
#include <QProcess>
#include <QPushButton>
#include <QtTest>

#include "ui/Splash.h"

using namespace tavremul::ui;

class SplashClickThroughTest : public QObject {
    Q_OBJECT

    // Clicks the middle of `area` with the X pointer, as a person would.
    static void clickAt(QPoint point) {
        QCOMPARE(QProcess::execute("xdotool", {"mousemove", QString::number(point.x()),
                                               QString::number(point.y()), "click", "1"}),
                 0);
    }

private slots:
    void initTestCase() {
        if (QGuiApplication::platformName() != "xcb") QSKIP("needs an X server");
    }

    void clicksPassThroughTheSplash() {
        const QRect area(100, 100, 500, 400);
        QPushButton beneath("beneath");
        beneath.setWindowFlags(Qt::FramelessWindowHint);
        beneath.setGeometry(area);
        int clicks = 0;
        connect(&beneath, &QPushButton::clicked, [&] { ++clicks; });
        beneath.show();
        QVERIFY(QTest::qWaitForWindowExposed(&beneath));

        // An ordinary window over the button takes the click: the check below means something.
        QPushButton cover("cover");
        cover.setWindowFlags(Qt::FramelessWindowHint);
        cover.setGeometry(area);
        int coverClicks = 0;
        connect(&cover, &QPushButton::clicked, [&] { ++coverClicks; });
        cover.show();
        QVERIFY(QTest::qWaitForWindowExposed(&cover));
        clickAt(area.center());
        QTRY_COMPARE(coverClicks, 1);
        QCOMPARE(clicks, 0);
        cover.hide();

        SplashPresenter::show(area);
        QWidget* splash = SplashPresenter::window();
        QVERIFY(QTest::qWaitForWindowExposed(splash));
        clickAt(area.center());
        QTRY_COMPARE(clicks, 1);
        SplashPresenter::dismiss();
    }
};

QTEST_MAIN(SplashClickThroughTest)
#include "SplashClickThrough_test.moc"
