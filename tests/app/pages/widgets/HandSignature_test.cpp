// The hand-signature pad: the PNG it saves (size, pixel density, transparency, orientation) for
// drawings of known extent, strokes drawn with the pointer, and what Save, Clear and Cancel do to
// "el-imza.png"; screenshots of the dialog in light and dark ("screens/" beside the test).

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMouseEvent>
#include <QtTest>
#include <filesystem>
#include <fstream>

#include "app/pages/HandSignature.h"
#include "app/pages/Texts.h"
#include "pdf/stamp/SignatureAppearance.h"
#include "ui/Appearance.h"
#include "ui/Buttons.h"
#include "ui/ModalDialog.h"

using namespace tavremul;
using namespace tavremul::pages;
namespace fs = std::filesystem;

namespace {

void mouse(QWidget* w, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, w->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

// A drag through the points, as the platform delivers it: press, moves with the button held,
// release at the last place.
void drag(QWidget* w, const QList<QPointF>& points) {
    mouse(w, QEvent::MouseButtonPress, points.front(), Qt::LeftButton);
    for (qsizetype i = 1; i < points.size(); ++i)
        mouse(w, QEvent::MouseMove, points[i], Qt::LeftButton);
    mouse(w, QEvent::MouseButtonRelease, points.back(), Qt::NoButton);
}

QImage decoded(const QByteArray& png) {
    return QImage::fromData(png, "PNG");
}

QImage storedImage() {
    return QImage(QString::fromStdString(SignatureAppearance::handSignatureURL().string()));
}

}  // namespace

class HandSignatureTest : public QObject {
    Q_OBJECT

    QDir screens_;

    // Opens the pad and returns its view; counts the runs of `closed`.
    HandSignatureView* open(int& closedRuns) {
        QWidget* window = HandSignatureWindow::show([&closedRuns] { ++closedRuns; });
        auto* view = window->findChild<HandSignatureView*>();
        view->setAlert([this](const QString& message, const QString& detail) {
            alerts_.append(message + ": " + detail);
        });
        return view;
    }

    void settle() {
        for (int i = 0; i < 5 && ui::ModalDialog::openCount() > 0; ++i)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    QStringList alerts_;

private Q_SLOTS:
    void initTestCase() {
        ui::applyAppearance(ui::Appearance::light);
        screens_ = QDir(QDir::current().filePath("screens"));
        QVERIFY(screens_.mkpath("."));
    }

    void init() {
        alerts_.clear();
        fs::remove_all(SignatureAppearance::handSignatureURL());
    }

    // ⌈2w⌉ by ⌈2h⌉ pixels with w and h the extent plus 5.2 on every side, at 144 pixels per inch.
    void pngSizeFollowsTheDrawingsExtent_data() {
        QTest::addColumn<QList<Stroke>>("strokes");
        QTest::addColumn<QSize>("pixels");
        QTest::newRow("100 by 40") << QList<Stroke>{{{50, 60}, {150, 100}}} << QSize(221, 101);
        QTest::newRow("corner to corner")
            << QList<Stroke>{{{0, 0}, {520, 180}}} << QSize(1061, 381);
        QTest::newRow("two strokes")
            << QList<Stroke>{{{10, 20}, {30, 25}}, {{200, 90}, {210, 95}}} << QSize(421, 171);
        QTest::newRow("a dot") << QList<Stroke>{{{40, 40}, {40.5, 40.5}}} << QSize(22, 22);
    }
    void pngSizeFollowsTheDrawingsExtent() {
        QFETCH(QList<Stroke>, strokes);
        QFETCH(QSize, pixels);
        const auto data = HandSignature::png(strokes);
        QVERIFY(data);
        QVERIFY(data->startsWith("\x89PNG"));
        const QImage image = decoded(*data);
        QCOMPARE(image.size(), pixels);
        QVERIFY(image.hasAlphaChannel());
        QCOMPARE(image.dotsPerMeterX(), 5669);  // 144 per inch: two pixels per point
        QCOMPARE(image.dotsPerMeterY(), 5669);
    }

    void pngIsTransparentInkOnlyAndUpright() {
        // A horizontal line near the top and a short one lower down at the left.
        const auto data = HandSignature::png({{{100, 10}, {300, 10}}, {{100, 60}, {120, 60}}});
        QVERIFY(data);
        const QImage image = decoded(*data).convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(image.size(), QSize(421, 121));
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(image.pixel(image.width() - 1, image.height() - 1)), 0);
        // The line of y 10 lies 5.2 points below the top: pixel row 10; y 60 at row 110.
        const QColor top = image.pixelColor(200, 10);
        QCOMPARE(top.alpha(), 255);
        QCOMPARE(top.rgb(), HandSignature::ink().rgb());
        QCOMPARE(image.pixelColor(20, 110).rgb(), HandSignature::ink().rgb());
        QCOMPARE(qAlpha(image.pixel(200, 110)), 0);  // right of the short line: nothing
        QCOMPARE(qAlpha(image.pixel(20, 60)), 0);    // between the lines: nothing
    }

    void emptyDrawingGivesNoImage() {
        QVERIFY(!HandSignature::png({}));
        QVERIFY(!HandSignature::png({Stroke{}}));
    }

    void pointerDrawsClampedStrokesAndClicksLeaveDots() {
        HandSignaturePad pad;
        drag(&pad, {{10, 10}, {200, 100}, {700, -50}});
        QCOMPARE(pad.strokes().size(), 1);
        QCOMPARE(pad.strokes()[0], (Stroke{{10, 10}, {200, 100}, {520, 0}}));
        QVERIFY(!pad.current());
        drag(&pad, {{300, 150}});
        QCOMPARE(pad.strokes().size(), 2);
        QCOMPARE(pad.strokes()[1], (Stroke{{300, 150}, {300.5, 150.5}}));
        // While the button is held the stroke is current, not yet finished.
        mouse(&pad, QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton);
        mouse(&pad, QEvent::MouseMove, {6, 7}, Qt::LeftButton);
        QCOMPARE(pad.current()->size(), 2);
        QCOMPARE(pad.strokes().size(), 2);
        mouse(&pad, QEvent::MouseButtonRelease, {6, 7}, Qt::NoButton);
        QCOMPARE(pad.strokes().size(), 3);
        pad.clear();
        QVERIFY(pad.strokes().isEmpty());
        QVERIFY(!pad.current());
    }

    void saveWritesTheDrawingAndClosesOnce() {
        int closed = 0;
        HandSignatureView* view = open(closed);
        drag(view->pad(), {{50, 60}, {100, 80}, {150, 100}});
        view->saveButton()->click();
        settle();
        QCOMPARE(closed, 1);
        QCOMPARE(ui::ModalDialog::openCount(), 0);
        QCOMPARE(storedImage().size(), QSize(221, 101));
        QVERIFY(alerts_.isEmpty());
    }

    // Save on an empty pad deletes the image; Cancel, Escape and the title bar keep it, even
    // after Clear. Every way of closing runs `closed` once.
    void clearSaveAndCancelDecideWhatHappensToTheFile_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("kept");
        QTest::newRow("clear, save") << "save" << false;
        QTest::newRow("clear, cancel") << "cancel" << true;
        QTest::newRow("clear, escape") << "escape" << true;
        QTest::newRow("clear, title bar") << "window" << true;
    }
    void clearSaveAndCancelDecideWhatHappensToTheFile() {
        QFETCH(QString, how);
        QFETCH(bool, kept);
        const auto data = HandSignature::png({{{1, 1}, {9, 9}}});
        SignatureAppearance::saveHandSignature(ByteView(
            reinterpret_cast<const std::uint8_t*>(data->constData()), std::size_t(data->size())));
        int closed = 0;
        HandSignatureView* view = open(closed);
        drag(view->pad(), {{50, 60}, {100, 80}});
        view->clearButton()->click();
        QVERIFY(view->pad()->strokes().isEmpty());
        QWidget* window = view->window();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        if (how == "save") view->saveButton()->click();
        if (how == "cancel") view->cancelButton()->click();
        if (how == "escape") QTest::keyClick(window, Qt::Key_Escape);
        if (how == "window") window->close();
        settle();
        QCOMPARE(closed, 1);
        QCOMPARE(fs::exists(SignatureAppearance::handSignatureURL()), kept);
        if (kept) QCOMPARE(storedImage().size(), QSize(37, 37));
    }

    void returnSavesAndAnEmptySaveWithoutAFileIsQuiet() {
        int closed = 0;
        HandSignatureView* view = open(closed);
        QWidget* window = view->window();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTest::keyClick(window, Qt::Key_Return);
        settle();
        QCOMPARE(closed, 1);
        QVERIFY(!fs::exists(SignatureAppearance::handSignatureURL()));
        QVERIFY(alerts_.isEmpty());
    }

    // A write or a deletion that fails is shown, then the dialog closes.
    void failedWriteOrDeletionIsShownAndTheDialogCloses_data() {
        QTest::addColumn<bool>("drawn");
        QTest::newRow("write") << true;
        QTest::newRow("delete") << false;
    }
    void failedWriteOrDeletionIsShownAndTheDialogCloses() {
        QFETCH(bool, drawn);
        // A folder in the image's place, with something in it, can be neither replaced nor removed.
        const fs::path blocker = SignatureAppearance::handSignatureURL();
        fs::create_directories(blocker / "inside");
        int closed = 0;
        HandSignatureView* view = open(closed);
        if (drawn) drag(view->pad(), {{50, 60}, {100, 80}});
        view->saveButton()->click();
        settle();
        fs::remove_all(blocker);
        QCOMPARE(closed, 1);
        QCOMPARE(alerts_.size(), 1);
        QVERIFY(alerts_[0].startsWith(uiText("appearance_hand_title") + ": "));
        QVERIFY(alerts_[0].size() > uiText("appearance_hand_title").size() + 2);
    }

    void screenshots() {
        for (ui::Appearance appearance : {ui::Appearance::light, ui::Appearance::dark}) {
            ui::applyAppearance(appearance);
            int closed = 0;
            HandSignatureView* view = open(closed);
            QWidget* window = view->window();
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window));
            drag(view->pad(), {{60, 120},
                               {80, 70},
                               {100, 130},
                               {120, 60},
                               {150, 125},
                               {190, 90},
                               {260, 110},
                               {330, 80},
                               {400, 120}});
            drag(view->pad(), {{430, 60}});
            const QString name = appearance == ui::Appearance::light ? "light" : "dark";
            QVERIFY(window->grab().save(screens_.filePath("hand-pad-" + name + ".png")));
            window->close();
            settle();
        }
        ui::applyAppearance(ui::Appearance::light);
    }
};

QTEST_MAIN(HandSignatureTest)
#include "HandSignature_test.moc"
