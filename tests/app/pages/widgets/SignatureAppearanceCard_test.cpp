// The visible-signature editor and its stamp placement preview on the offscreen platform: page
// sizes and pictures of the preview (rotated pages included), the target-page rule, the stamp
// moved by QTest drags and arrow keys and kept on the page, the hand image's place, the hand
// switch and draw button around the pad, every change saved at once; then a PDF signed with the
// saved settings, whose stamp pdftoppm shows where the preview put it. Screenshots in light and
// dark go to "screens/" beside the test.

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "PdfIncrementalFixture.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "XmlSignatureFixture.h"
#include "app/pages/HandSignature.h"
#include "app/pages/PdfPreview.h"
#include "app/pages/SignatureAppearanceCard.h"
#include "app/pages/SignatureAppearanceModel.h"
#include "app/pages/Texts.h"
#include "signature/TimestampClient.h"
#include "signing/DocumentSigning.h"
#include "ui/Appearance.h"
#include "ui/Text.h"

using namespace tavremul;
using namespace tavremul::pages;
using namespace tavremul::test;
namespace fs = std::filesystem;
using A = SignatureAppearance;

namespace {

// A page of the given media box and /Rotate, with a black square of 100 points at the top-left
// corner of its user space (which a turn of 90 degrees shows at the top right).
std::string page(double w, double h, int rotate = 0) {
    // The object numbers are fixed here and must match `writePdf`: 2 is the page tree and 3 the
    // content stream, so the pages of one file share the same drawing. `/Rotate` is left out for
    // 0, which PDF reads as upright.
    std::ostringstream s;
    s << "<</Type /Page /Parent 2 0 R /MediaBox [0 0 " << w << " " << h << "] /Contents 3 0 R";
    if (rotate) s << " /Rotate " << rotate;
    s << ">>";
    return s.str();
}

// Pages 4, 5, ... as given; object 3 is the square's content stream.
void writePdf(const fs::path& file, const std::vector<std::string>& pages, int squareTop = 842) {
    // An object's number is its place in the vector, counted from 1: catalog, page tree, content
    // stream, then the pages. Three pages therefore give the kids "4 0 R 5 0 R 6 0 R ". Inserting
    // an object before the pages would shift these numbers and break the references written by
    // `page`. `squareTop` is the square's upper edge measured from the bottom of the page, as PDF
    // counts: 842 fills y 742 to 842, so a page 792 high shows its lower half and one 595 high
    // shows nothing of it.
    std::string kids;
    for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + i) + " 0 R ";
    std::vector<std::string> objects = {
        "<</Type /Catalog /Pages 2 0 R>>",
        "<</Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + ">>",
        streamBody("0 0 0 rg 0 " + std::to_string(squareTop - 100) + " 100 100 re f")};
    objects.insert(objects.end(), pages.begin(), pages.end());
    writeFile(file, makePdf(objects));
}

// `at` is in the widget's own coordinates, and the global position is derived from it. `sendEvent`
// delivers synchronously, so the handler has run, and the widget may have moved, by the time this
// returns.
void mouse(QWidget* w, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, w->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

// Drags the stamp by `by` preview points, grabbing it 10 points inside its corner; each event
// is given where the stamp is at that moment, as the platform gives it.
void dragStamp(StampBox* stamp, QPointF by) {
    // `hold` is fixed in the preview's coordinates, while `at` reads the stamp's position anew for
    // each event. With the stamp at (20, 20), the press is sent at (10, 10); if a move by (50, 80)
    // brings the stamp to (70, 100), the release is at (10, 10) again. Computing the local points
    // once in advance would count the stamp's own movement twice.
    const QPointF hold = QPointF(stamp->pos()) + QPointF(10, 10);
    auto at = [stamp](QPointF inPreview) { return inPreview - QPointF(stamp->pos()); };
    mouse(stamp, QEvent::MouseButtonPress, at(hold), Qt::LeftButton);
    mouse(stamp, QEvent::MouseMove, at(hold + by / 2), Qt::LeftButton);
    mouse(stamp, QEvent::MouseMove, at(hold + by), Qt::LeftButton);
    mouse(stamp, QEvent::MouseButtonRelease, at(hold + by), Qt::NoButton);
}

// The limit of 60 out of 255 leaves room for smoothing and for small rounding in the drawing,
// while white at 255 stays far from it.
bool isBlack(const QImage& image, int x, int y) {
    return qGray(image.pixel(x, y)) < 60;
}

fs::path settingsFile() {
    return A::fileURL();
}

// Stores a hand image of that many pixels: ink on the left half, transparent on the right.
void storeHand(QSize pixels) {
    // A `QImage` made from a size has undefined contents, so the fill must come before the ink;
    // without it the right half would hold whatever was in memory. `ByteView` points into `png`,
    // which stays alive until the save has returned.
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    for (int y = 0; y < pixels.height(); ++y)
        for (int x = 0; x < pixels.width() / 2; ++x)
            image.setPixelColor(x, y, HandSignature::ink());
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    A::saveHandSignature(
        ByteView(reinterpret_cast<const std::uint8_t*>(png.constData()), std::size_t(png.size())));
}

}  // namespace

// The PDFs are written once for the whole run, while the stored settings and the hand image are
// shared state on disk that `init` removes before each test. Most tests follow one order: save
// settings, create the model or card that reads them, wait for the drawing, delete the settings
// file, act, then look at whether and how the file came back.
class SignatureAppearanceCardTest : public QObject {
    Q_OBJECT

    fs::path dir_;
    QDir screens_;

    // The three pages differ in size, so `pageSize` tells which page is shown, and so does the
    // picture's height at a width of 600: 849, 776 and 850 pixels.
    fs::path three() const { return dir_ / "uc-sayfa.pdf"; }
    fs::path rotated() const { return dir_ / "yan.pdf"; }

    // A card's model for the file, on screen and done opening and drawing.
    std::unique_ptr<SignatureAppearanceModel> openModel(const fs::path& file) {
        // The model reads the settings when it is made, so a test has to save its settings before
        // calling this. `comesOnScreen` starts the opening; the wait then covers both the opening
        // and the drawing that follows it.
        auto model = std::make_unique<SignatureAppearanceModel>(file);
        model->comesOnScreen();
        waitUntilIdle(*model);
        return model;
    }

    // Results come from a worker and reach the model through the event loop, so a round waits for
    // the worker and then handles events. One round may not be enough, since the answer to an
    // opening can start a drawing. A negative `shownPage` counts as unsettled, which covers the
    // time before the first page is there.
    static void waitUntilIdle(const SignatureAppearanceModel& model) {
        for (int i = 0; i < 500; ++i) {
            PdfPreview::waitForWorker();
            QCoreApplication::processEvents();
            if (!model.isRendering() && model.shownPage() >= 0) return;
            QTest::qWait(5);
        }
        // Reached after 500 rounds of at least 5 ms, that is 2.5 seconds or more. `QFAIL` marks
        // the test as failed but returns from this helper alone; the caller goes on with its next
        // line.
        QFAIL("the preview did not settle");
    }

private Q_SLOTS:
    // Painting the stamp asks Qt for no font of size zero or less (each such request is a
    // "QFont::setPointSizeF" warning on standard error, dozens per session).
    void stampPaintsWithoutFontWarnings() {
        // The message handler is a plain function pointer, so its lambda can capture nothing and
        // needs a static list to write to. A static list outlives the test, hence the `clear`
        // first.
        static QStringList warnings;
        warnings.clear();
        const QtMessageHandler previous =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
                if (text.contains(QLatin1String("QFont"))) warnings << text;
            });
        {
            // The card lives in a block of its own so that it is destroyed while the handler is
            // still in place. Showing it paints the stamp once, and `grab` forces another painting
            // after the page has been drawn.
            SignatureAppearanceCard card(three());
            card.show();
            QVERIFY(QTest::qWaitForWindowExposed(&card));
            waitUntilIdle(card.model());
            (void)card.previewColumn()->preview()->stamp()->grab();
        }
        qInstallMessageHandler(previous);
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    }

    // Qt Test runs this before the tests wherever it is declared. The folder is emptied first
    // because files of an earlier run may still be there. "bozuk.pdf" has a PDF header and no
    // objects, and "yok.pdf" is deliberately not written: tests use that name for a missing file.
    void initTestCase() {
        ui::applyAppearance(ui::Appearance::light);
        screens_ = QDir(QDir::current().filePath("screens"));
        QVERIFY(screens_.mkpath("."));
        dir_ = fs::current_path() / "appearance-files";
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        writePdf(three(), {page(595, 842), page(612, 792), page(420, 595)});
        writePdf(rotated(), {page(595, 842, 90)});
        writePdf(dir_ / "dik.pdf", {page(595, 842)});
        writeFile(dir_ / "bozuk.pdf", std::string("%PDF-1.7\nbu bir PDF degil\n"));
    }

    // Runs before each test function and again before each row of its data, so a row does not see
    // the settings or the image left by the one before. `remove_all` also copes with a folder
    // standing at the settings path, which the test of failed saves creates.
    void init() {
        fs::remove_all(settingsFile());
        fs::remove_all(A::handSignatureURL());
    }

    // Sizes from our reader (turned pages exchange them), pictures 600 wide over white.
    void previewMeasuresAndDrawsPagesAsShown() {
        // `measure` reports failure through an empty list, the same for a damaged file as for a
        // missing one. A page of 595 by 842 with `/Rotate` 90 is measured as 842 by 595.
        const auto sizes = PdfPreview::measure(three());
        QCOMPARE(sizes.size(), std::size_t(3));
        QCOMPARE(sizes[1], QSizeF(612, 792));
        QCOMPARE(PdfPreview::measure(rotated()).at(0), QSizeF(842, 595));
        QVERIFY(PdfPreview::measure(dir_ / "bozuk.pdf").empty());
        QVERIFY(PdfPreview::measure(dir_ / "yok.pdf").empty());

        auto model = openModel(rotated());
        QVERIFY(model->isDocumentOpen());
        QCOMPARE(model->pageSize(), QSizeF(842, 595));
        const QImage image = model->pageImage();
        QCOMPARE(image.size(), QSize(600, 424));  // 595 × 600 / 842 = 423.99
        // The picture carries a device pixel ratio of 2: 600 by 424 pixels stand for 300 by 212
        // preview points.
        QCOMPARE(image.deviceIndependentSize(), QSizeF(300, 212));
        // The square of the page's top-left corner is shown at the top right when turned.
        QVERIFY(isBlack(image, 580, 20));
        // At 600 / 842 pixels per point the square is about 71 pixels wide, so it covers x from
        // 529 and y up to 71, and (580, 20) lies well inside. Black at the top left would mean
        // that the page was drawn unturned.
        QVERIFY(!isBlack(image, 20, 20));
        QVERIFY(!isBlack(image, 580, 400));
        // The preview's height stays a fraction, 211.997, while the picture has whole rows.
        // Positions on the preview are scaled by 300 / page width, so rounding here would put them
        // slightly off.
        QCOMPARE(model->previewSize(), QSizeF(300, 300 * 595.0 / 842));

        auto upright = openModel(dir_ / "dik.pdf");
        QCOMPARE(upright->pageImage().size(), QSize(600, 849));  // 842 × 600 / 595 = 849.08
        QVERIFY(isBlack(upright->pageImage(), 20, 20));
        QVERIFY(!isBlack(upright->pageImage(), 580, 20));
    }

    // Files that are no PDF keep A4 portrait, one page, page index 0, a white preview.
    void unreadableFilesPreviewAsAWhiteA4Page_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("not a PDF") << "bozuk.pdf";
        QTest::newRow("missing") << "yok.pdf";
    }
    void unreadableFilesPreviewAsAWhiteA4Page() {
        QFETCH(QString, name);
        auto model = openModel(dir_ / name.toStdString());
        QVERIFY(!model->isDocumentOpen());
        QCOMPARE(model->pageCount(), 1);
        QCOMPARE(model->shownPage(), 0);
        QCOMPARE(model->pageSize(), QSizeF(595, 842));
        QVERIFY(model->pageImage().isNull());
        // With the document unreadable the count is 1, so a typed 5 is limited to 1, and the
        // target is index 0. The limit applies in the same way as for a file that opens.
        model->setPage(A::PageChoice::number);
        model->setPageNumber(5);
        QCOMPARE(model->appearance().pageNumber, 1);
        QCOMPARE(model->targetPage(), 0);
    }

    void targetPageFollowsTheChoiceAndThePageCount_data() {
        QTest::addColumn<bool>("open");
        QTest::addColumn<int>("choice");
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("target");
        // Stored page numbers count from 1, targets from 0, and the file has three pages. Number 9
        // is limited to 3 and gives index 2; 0 and -4 are limited to 1 and give index 0. Before
        // the opening there is no page count to go by, so both "last" and number 3 give index 0.
        QTest::newRow("last") << true << int(A::PageChoice::last) << 1 << 2;
        QTest::newRow("first") << true << int(A::PageChoice::first) << 3 << 0;
        QTest::newRow("number 2") << true << int(A::PageChoice::number) << 2 << 1;
        QTest::newRow("number beyond the end") << true << int(A::PageChoice::number) << 9 << 2;
        QTest::newRow("number 0") << true << int(A::PageChoice::number) << 0 << 0;
        QTest::newRow("number -4") << true << int(A::PageChoice::number) << -4 << 0;
        QTest::newRow("last, not open yet") << false << int(A::PageChoice::last) << 1 << 0;
        QTest::newRow("number, not open yet") << false << int(A::PageChoice::number) << 3 << 0;
    }
    void targetPageFollowsTheChoiceAndThePageCount() {
        QFETCH(bool, open);
        QFETCH(int, choice);
        QFETCH(int, stored);
        QFETCH(int, target);
        // The settings go to disk before the model is made, because the model takes them from
        // there. The unopened model is built directly, without `comesOnScreen`, so its page count
        // is still unknown when the target is checked.
        A stored_;
        stored_.page = A::PageChoice(choice);
        stored_.pageNumber = stored;
        stored_.save();
        auto model =
            open ? openModel(three()) : std::make_unique<SignatureAppearanceModel>(three());
        QCOMPARE(model->targetPage(), target);
        QCOMPARE(model->appearance().pageNumber, stored);  // shown as stored until edited
        if (open) {
            QCOMPARE(model->shownPage(), target);
            QCOMPARE(model->pageSize(), PdfPreview::measure(three())[std::size_t(target)]);
        }
    }

    // The page number is limited to 1 … n and saved; changing the target draws the page again,
    // and only then.
    void pageNumberIsLimitedAndSavedAndTheNewPageDrawn() {
        // With no settings file the default choice is the last page, hence index 2.
        auto model = openModel(three());
        QCOMPARE(model->shownPage(), 2);
        model->setPage(A::PageChoice::number);
        waitUntilIdle(*model);
        QCOMPARE(A::load().page, A::PageChoice::number);
        // Typed number, number expected on disk, index expected on screen. 9 is stored as 3 and
        // shows index 2. The last row, -3, gives the same target as the 0 before it, so it also
        // covers a change that leads to no new page.
        for (auto [typed, stored, shown] :
             {std::tuple{2, 2, 1}, {9, 3, 2}, {0, 1, 0}, {-3, 1, 0}}) {
            model->setPageNumber(typed);
            waitUntilIdle(*model);
            QCOMPARE(A::load().pageNumber, stored);
            QCOMPARE(model->shownPage(), shown);
            QCOMPARE(model->pageImage().width(), 600);
        }
        // `cacheKey` changes when a picture is replaced or altered, so an equal key shows that the
        // same picture is still in use, which equal pixels would not prove. `isRendering` is asked
        // before events are handled, so a drawing started by either setter would be seen.
        const QImage before = model->pageImage();
        model->setQrCode(false);
        model->setVisible(false);
        QVERIFY(!model->isRendering());
        QCOMPARE(model->pageImage().cacheKey(), before.cacheKey());
        const A saved = A::load();
        QVERIFY(!saved.qrCode);
        QVERIFY(!saved.visible);
    }

    // A later page cancels the drawing of the one before: only the last one arrives.
    void aNewTargetCancelsTheDrawingStillWaiting() {
        // The three setters run without a return to the event loop, so no answer to an earlier
        // drawing can be delivered in between. The size then confirms that the picture belongs to
        // the page index reported: the second page is 776 pixels high, the first 849.
        auto model = openModel(three());
        model->setPage(A::PageChoice::first);
        model->setPage(A::PageChoice::number);
        model->setPageNumber(2);
        waitUntilIdle(*model);
        QCOMPARE(model->shownPage(), 1);
        QCOMPARE(model->pageImage().size(), QSize(600, 776));  // 792 × 600 / 612
        // Straight on the preview: of two drawings asked for at once only the later answers,
        // and a preview that goes away answers nothing.
        QObject context;
        PdfPreview preview(three());
        bool isOpen = false;
        preview.open(&context, [&isOpen](bool open) { isOpen = open; });
        QTRY_VERIFY(isOpen);
        // The entries tell the sources apart: a picture's height for a drawing, -1 for a drawing
        // that gave no picture, 0 for the preview that is destroyed. The first page would add 849,
        // so a list of exactly 776 means that the second drawing alone answered.
        QList<int> answered;
        preview.render(0, 600, 300, &context,
                       [&answered](auto image) { answered.append(image ? image->height() : -1); });
        preview.render(1, 600, 300, &context,
                       [&answered](auto image) { answered.append(image ? image->height() : -1); });
        {
            // This preview is destroyed right after asking, before the event loop can deliver
            // anything. `context` is still alive at that point, so it is the end of the preview
            // itself that has to keep the answer back.
            PdfPreview gone(three());
            gone.open(&context, [&answered](bool) { answered.append(0); });
        }
        PdfPreview::waitForWorker();
        QTRY_COMPARE(answered, QList<int>{776});
        // `QTRY_COMPARE` stops as soon as the list matches, and an unwanted answer could arrive
        // just after. The list is therefore compared once more after another 20 ms of event
        // handling.
        QTest::qWait(20);
        QCOMPARE(answered, QList<int>{776});
        // A model that goes away with a drawing under way takes no late answer.
        auto gone = std::make_unique<SignatureAppearanceModel>(three());
        // The model goes away while its opening may still be running in the worker. There is
        // nothing left to compare: the test passes if the worker finishes and the events are
        // handled without touching the destroyed model.
        gone->comesOnScreen();
        gone.reset();
        PdfPreview::waitForWorker();
        QCoreApplication::processEvents();
    }

    // Every opening draws the target page from the file as it is then: when the card comes
    // back to a changed file, to one that no longer opens, and after a page choice made while
    // the document was still opening.
    void eachOpeningDrawsTheTargetPageAgain() {
        const fs::path file = dir_ / "degisen.pdf";
        writePdf(file, {page(595, 842)});
        auto model = openModel(file);
        QCOMPARE(model->pageImage().size(), QSize(600, 849));

        // The target stays index 0 in both versions of this one-page file, so a redraw cannot be
        // triggered by a change of target. The new size and height, 776 instead of 849, show that
        // coming on screen reads the file again.
        writePdf(file, {page(612, 792)});
        model->comesOnScreen();
        waitUntilIdle(*model);
        QCOMPARE(model->shownPage(), 0);
        QCOMPARE(model->pageSize(), QSizeF(612, 792));
        QCOMPARE(model->pageImage().size(), QSize(600, 776));  // 792 × 600 / 612

        // The model had a good picture before this. Once the file no longer opens it has to drop
        // that picture and go back to A4, not keep showing the old page.
        writeFile(file, std::string("%PDF-1.7\nartik PDF degil\n"));
        model->comesOnScreen();
        waitUntilIdle(*model);
        QVERIFY(!model->isDocumentOpen());
        QCOMPARE(model->pageSize(), QSizeF(595, 842));
        QVERIFY(model->pageImage().isNull());

        // Before the opening, "last" and "first" both mean index 0, so this choice changes no
        // target. The drawing must follow from the opening itself, using the choice in force by
        // then: index 0 and 849 rows, where the default "last" would give index 2.
        auto early = std::make_unique<SignatureAppearanceModel>(three());
        early->comesOnScreen();
        early->setPage(A::PageChoice::first);  // before the document is open
        waitUntilIdle(*early);
        QVERIFY(early->isDocumentOpen());
        QCOMPARE(early->shownPage(), 0);
        QCOMPARE(early->pageImage().size(), QSize(600, 849));
    }

    // Drags and arrows keep the stamp on the page and store the fractions of its corner.
    void dragsAndArrowsStoreTheLimitedFractions_data() {
        QTest::addColumn<QPointF>("drag");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("shift");
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        // `s` is preview points per page point, about 0.504, and the stamp measures 268 by 74 page
        // points. A drag of 50 preview points is 50 / s = 99.17 page points, so x becomes (36 +
        // 99.17) / 595 = 0.227. The largest corner is (595 - 268) / 595 = 0.5496 across and (842 -
        // 74) / 842 = 0.9121 down. An arrow moves by 1 page point, with Shift by 10. A key of 0
        // marks a row that drags.
        const double W = 595, H = 842, s = 300 / W;
        const double x0 = 36, y0 = 30;  // the default corner
        QTest::newRow("drag by 50, 80")
            << QPointF(50, 80) << 0 << false << (x0 + 50 / s) / W << (y0 + 80 / s) / H;
        QTest::newRow("drag beyond right and bottom")
            << QPointF(900, 900) << 0 << false << (W - 268) / W << (H - 74) / H;
        QTest::newRow("drag beyond left and top")
            << QPointF(-500, -500) << 0 << false << 0.0 << 0.0;
        QTest::newRow("right") << QPointF() << int(Qt::Key_Right) << false << (x0 + 1) / W
                               << y0 / H;
        QTest::newRow("shift down")
            << QPointF() << int(Qt::Key_Down) << true << x0 / W << (y0 + 10) / H;
        QTest::newRow("shift left")
            << QPointF() << int(Qt::Key_Left) << true << (x0 - 10) / W << y0 / H;
        QTest::newRow("up") << QPointF() << int(Qt::Key_Up) << false << x0 / W << (y0 - 1) / H;
    }
    void dragsAndArrowsStoreTheLimitedFractions() {
        QFETCH(QPointF, drag);
        QFETCH(int, key);
        QFETCH(bool, shift);
        QFETCH(double, x);
        QFETCH(double, y);
        // The expected fractions are computed for a page of 595 by 842, which is the first page;
        // the default choice would show the last one, 420 by 595.
        A first;
        first.page = A::PageChoice::first;
        first.save();
        SignatureAppearanceCard card(three());
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        waitUntilIdle(card.model());
        StampBox* stamp = card.previewColumn()->preview()->stamp();
        const QRect before = stamp->geometry();
        // Deleted after the card has read it, so its presence later proves that the drag or the
        // key press saved.
        fs::remove(settingsFile());
        if (key) {
            stamp->setFocus();
            QTest::keyClick(stamp, Qt::Key(key), shift ? Qt::ShiftModifier : Qt::NoModifier);
        } else {
            dragStamp(stamp, drag);
            // Pressing the mouse on the stamp also gives it the focus, which lets the arrow keys
            // continue from where a drag ended.
            QVERIFY(card.model().stampFocused());
            QVERIFY(!card.model().isDragging());
        }
        const A saved = A::load();
        QVERIFY(fs::exists(settingsFile()));
        // The corner passes through a division, the file and back, so it is compared within 1e-9
        // and not bit by bit. The model must equal what was loaded exactly, though: what is on
        // screen and what is stored may not drift apart.
        QVERIFY(qAbs(saved.x - x) < 1e-9);
        QVERIFY(qAbs(saved.y - y) < 1e-9);
        QCOMPARE(card.model().appearance(), saved);
        if (key == Qt::Key_Down && shift)  // 10 points are 10 × s preview points
            QCOMPARE(stamp->geometry().top() - before.top(), qRound(10 * 300 / 595.0));
    }

    // A drag saves once, at its end; an arrow at the edge changes nothing and still saves; with
    // the stamp hidden nothing moves.
    void savesOfDragsArrowsAndTheHiddenStamp() {
        A corner;
        corner.x = 0;
        corner.y = 0;
        corner.save();
        auto model = openModel(three());
        // Each check below starts from an absent settings file, so that its presence can be put
        // down to the one call just made.
        fs::remove(settingsFile());
        model->dragStamp({5, 5}, {40, 40});
        QVERIFY(!fs::exists(settingsFile()));
        model->endDrag();
        QVERIFY(fs::exists(settingsFile()));
        // Brings the corner back to 0, 0, so the left arrow that follows has no room to move. It
        // still returns true, as the key was handled, and it still saves. `Key_A` returns false
        // because it is no arrow.
        model->dragStamp({0, 0}, {-100, -100});
        model->endDrag();
        fs::remove(settingsFile());
        QVERIFY(model->moveStamp(Qt::Key_Left, false));
        QVERIFY(fs::exists(settingsFile()));
        QCOMPARE(A::load().x, 0.0);
        QVERIFY(!model->moveStamp(Qt::Key_A, false));
        // `setVisible` saves by itself, so the file has to be removed after this call and not
        // before it. From here on an arrow is refused and a drag is ignored: no file appears and x
        // stays 0.
        model->setVisible(false);
        fs::remove(settingsFile());
        QVERIFY(!model->moveStamp(Qt::Key_Right, true));
        model->dragStamp({5, 5}, {60, 60});
        model->endDrag();
        QVERIFY(!fs::exists(settingsFile()));
        QCOMPARE(model->appearance().x, 0.0);
    }

    // Narrow pages pin the stamp to 0; stored fractions outside 0 … 1 draw at the nearest edge.
    void stampStaysOnTheShownPage() {
        A wild;
        wild.x = 1.7;
        wild.y = -0.4;
        wild.page = A::PageChoice::first;
        wild.save();
        // The page is smaller than the stamp both ways. The room left over would be 200 - 268 =
        // -68 points, so the limit of 0 has to win over the right edge; otherwise the corner would
        // land outside the page. The stamp keeps its size: at 1.5 it measures 402 by 111 preview
        // points.
        writePdf(dir_ / "dar.pdf", {page(200, 60)}, 60);
        auto narrow = openModel(dir_ / "dar.pdf");
        const double s = 300 / 200.0;
        QCOMPARE(narrow->stampRect(), QRectF(0, 0, 268 * s, 74 * s));
        auto a4 = openModel(three());
        const double s4 = 300 / 595.0;
        QCOMPARE(a4->stampRect().topLeft(), QPointF((595 - 268) * s4, 0));
        // The step starts from the corner as drawn, not as stored: x 1.7 is saved as 327 / 595 =
        // 0.5496, and y goes from -0.4, drawn at 0, to 1 / 842. Starting from the stored values,
        // the arrow would seem to do nothing until they were back in range.
        QVERIFY(a4->moveStamp(Qt::Key_Down, false));
        QCOMPARE(A::load().x, (595 - 268) / 595.0);
        QCOMPARE(A::load().y, 1 / 842.0);
    }

    void handImageFollowsItsPageAndCorner_data() {
        QTest::addColumn<int>("handPage");
        QTest::addColumn<int>("position");
        QTest::addColumn<QSize>("pixels");  // the hand image's size
        QTest::addColumn<QRectF>("place");  // in page points; empty: not shown
        const double W = 420, H = 595;      // the last page
        // The image is 150 points wide whatever its pixels, and its height follows their ratio:
        // 200 by 100 gives 75, 120 by 240 gives 300. It keeps 36 points from the edges, so the
        // right-hand positions start at 420 - 150 - 36 = 234 and the bottom ones for a height of
        // 75 at 595 - 75 - 36 = 484, counted from the top.
        QTest::newRow("last, bottom right")
            << int(A::HandPageChoice::last) << int(A::HandPosition::bottomRight) << QSize(200, 100)
            << QRectF(W - 186, H - 75 - 36, 150, 75);
        QTest::newRow("all, top left")
            << int(A::HandPageChoice::all) << int(A::HandPosition::topLeft) << QSize(200, 100)
            << QRectF(36, 36, 150, 75);
        QTest::newRow("centre, twice as high as wide")
            << int(A::HandPageChoice::last) << int(A::HandPosition::center) << QSize(120, 240)
            << QRectF((W - 150) / 2, (H - 300) / 2, 150, 300);
        QTest::newRow("bottom left")
            << int(A::HandPageChoice::last) << int(A::HandPosition::bottomLeft) << QSize(200, 100)
            << QRectF(36, H - 111, 150, 75);
        QTest::newRow("top right") << int(A::HandPageChoice::all) << int(A::HandPosition::topRight)
                                   << QSize(200, 100) << QRectF(W - 186, 36, 150, 75);
        QTest::newRow("first while the last is shown")
            << int(A::HandPageChoice::first) << int(A::HandPosition::center) << QSize(200, 100)
            << QRectF();
    }
    void handImageFollowsItsPageAndCorner() {
        QFETCH(int, handPage);
        QFETCH(int, position);
        QFETCH(QSize, pixels);
        QFETCH(QRectF, place);
        A settings;
        settings.handSignature = true;
        settings.handPage = A::HandPageChoice(handPage);
        settings.handPosition = A::HandPosition(position);
        settings.save();
        storeHand(pixels);
        auto model = openModel(three());
        QCOMPARE(model->handPixels(), QSizeF(pixels));
        // The place is optional: it is absent when the hand image belongs to a page other than the
        // one shown. Presence is compared first, so the early return below is taken just for a row
        // that expects no image.
        const auto shown = model->handRect();
        QCOMPARE(shown.has_value(), !place.isEmpty());
        if (!shown) return;
        const double s = 300 / 420.0;
        const QRectF expected(place.topLeft() * s, place.size() * s);
        QVERIFY2(qAbs(shown->x() - expected.x()) < 1e-9 && qAbs(shown->y() - expected.y()) < 1e-9 &&
                     qAbs(shown->width() - expected.width()) < 1e-9 &&
                     qAbs(shown->height() - expected.height()) < 1e-9,
                 qPrintable(QString("%1,%2 %3x%4")
                                .arg(shown->x())
                                .arg(shown->y())
                                .arg(shown->width())
                                .arg(shown->height())));
    }

    // The switch and the draw button around the pad: `pad` says what the pad leaves behind.
    void handSwitchAndDrawButtonFollowThePad_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("imageBefore");
        QTest::addColumn<bool>("switchBefore");
        QTest::addColumn<QString>("pad");  // "" (not opened), "drawn", "kept", "deleted"
        QTest::addColumn<bool>("switchAfter");
        QTest::addColumn<bool>("saved");
        // An image already on disk lets the switch go on without the pad. Without one, the pad
        // decides: a drawing keeps the switch on, a cancelled pad turns it off again, and both
        // results are saved. The draw button saves settings when it changes the switch, that is,
        // when a drawing is made with the switch off.
        QTest::newRow("on with an image: no pad, saved")
            << "on" << true << false << "" << true << true;
        QTest::newRow("on without an image, drawing saved")
            << "on" << false << false << "drawn" << true << true;
        QTest::newRow("on without an image, pad cancelled: back off, saved")
            << "on" << false << false << "kept" << false << true;
        QTest::newRow("off: saved at once") << "off" << true << true << "" << false << true;
        QTest::newRow("draw with the switch off: on, saved")
            << "draw" << false << false << "drawn" << true << true;
        QTest::newRow("draw with the switch on: nothing saved")
            << "draw" << true << true << "drawn" << true << false;
        QTest::newRow("draw, empty save deletes: switch kept, nothing saved")
            << "draw" << true << true << "deleted" << true << false;
        QTest::newRow("draw, cancelled: nothing saved")
            << "draw" << false << false << "kept" << false << false;
    }
    void handSwitchAndDrawButtonFollowThePad() {
        QFETCH(QString, action);
        QFETCH(bool, imageBefore);
        QFETCH(bool, switchBefore);
        QFETCH(QString, pad);
        QFETCH(bool, switchAfter);
        QFETCH(bool, saved);
        A settings;
        settings.handSignature = switchBefore;
        settings.save();
        if (imageBefore) storeHand({160, 60});
        SignatureAppearanceCard card(three());
        QString opened;
        // Stands in for the real dialog: it leaves on disk what the pad would leave and reports
        // the closing before it returns, so the checks can follow the click directly. In a row
        // where no pad may open, `opened` would become "unexpected" and differ from the empty
        // `pad`.
        card.model().setPadOpener([&opened, pad](std::function<void()> closed) {
            opened = pad.isEmpty() ? "unexpected" : pad;
            if (pad == "drawn") storeHand({180, 80});
            if (pad == "deleted") A::deleteHandSignature();
            closed();
        });
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        waitUntilIdle(card.model());
        QCOMPARE(card.handStatus()->text(),
                 uiText(imageBefore ? "appearance_hand_ready" : "appearance_hand_none"));
        fs::remove(settingsFile());
        // "on" and "off" are the same click; what it does depends on `switchBefore`.
        if (action == "on") card.handSwitch()->click();
        if (action == "off") card.handSwitch()->click();
        if (action == "draw") card.drawButton()->click();
        QCOMPARE(opened, pad);
        QCOMPARE(card.handSwitch()->isChecked(), switchAfter);
        QCOMPARE(card.model().appearance().handSignature, switchAfter);
        QCOMPARE(fs::exists(settingsFile()), saved);
        if (saved) QCOMPARE(A::load().handSignature, switchAfter);
        // Status and thumbnail follow the image on disk, not the switch. After "deleted" the
        // switch is still on, yet the label says that there is no image and the thumbnail is
        // empty.
        const bool image = fs::exists(A::handSignatureURL());
        QCOMPARE(card.handStatus()->text(),
                 uiText(image ? "appearance_hand_ready" : "appearance_hand_none"));
        QCOMPARE(card.handThumbnail()->pixmap().isNull(), !image);
    }

    // What the options show: the QR switch follows the stamp switch without losing its value;
    // the page number field only with the number choice; the caption names page and file.
    void optionsShowTheSettings() {
        A settings;
        settings.qrCode = true;
        settings.save();
        SignatureAppearanceCard card(three());
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        waitUntilIdle(card.model());
        QCOMPARE(card.previewColumn()->caption()->text(),
                 uiText("appearance_page_of", "3", "3") + " \u00b7 uc-sayfa.pdf");
        QVERIFY(card.qrSwitch()->isEnabled());
        // Hiding the stamp disables the QR switch without unchecking it, on screen as well as on
        // disk, so showing the stamp again brings back the earlier choice.
        card.visibleSwitch()->click();
        QVERIFY(!card.qrSwitch()->isEnabled());
        QVERIFY(card.qrSwitch()->isChecked());
        QVERIFY(A::load().qrCode);
        QVERIFY(!card.previewColumn()->preview()->stamp()->isVisible());
        QVERIFY(!card.pageNumberField()->isVisible());
        // Entries are found by the value they carry, not by position, so the order of the list can
        // change without breaking the test.
        card.pagePicker()->setCurrentIndex(card.pagePicker()->findData(int(A::PageChoice::number)));
        QVERIFY(card.pageNumberField()->isVisible());
        auto* text = card.pageNumberField()->findChild<QLineEdit*>("pageNumberText");
        text->setText("7");
        // `setText` does not emit `editingFinished`, which normally comes from Return or from
        // leaving the field, so the signal is sent by hand. The 7 is limited to the three pages,
        // and the field itself is corrected to 3.
        Q_EMIT text->editingFinished();
        QCOMPARE(text->text(), QString("3"));
        QCOMPARE(A::load().pageNumber, 3);
        card.handPositionPicker()->setCurrentIndex(
            card.handPositionPicker()->findData(int(A::HandPosition::topLeft)));
        card.handPagePicker()->setCurrentIndex(
            card.handPagePicker()->findData(int(A::HandPageChoice::all)));
        QCOMPARE(A::load().handPosition, A::HandPosition::topLeft);
        QCOMPARE(A::load().handPage, A::HandPageChoice::all);
        waitUntilIdle(card.model());
        QCOMPARE(card.previewColumn()->caption()->text(),
                 uiText("appearance_page_of", "3", "3") + " \u00b7 uc-sayfa.pdf");
    }

    // A failed write leaves the change in place and says so on standard error, once per save.
    void failedSavesAreOneLineOnStandardError() {
        // A folder with something in it stands where the settings file belongs, so it can be
        // neither replaced nor overwritten and both saves below fail.
        fs::create_directories(settingsFile() / "engel");
        std::ostringstream captured;
        std::streambuf* before = std::cerr.rdbuf(captured.rdbuf());
        {
            SignatureAppearanceModel model(three());
            model.setQrCode(false);
            model.moveStamp(Qt::Key_Right, false);
            QVERIFY(!model.appearance().qrCode);
        }
        // The old buffer goes back before the checks, since `captured` is local and `std::cerr`
        // must not point to it after the test ends. Two changes were made, so two line ends are
        // expected.
        std::cerr.rdbuf(before);
        fs::remove_all(settingsFile());
        const std::string text = captured.str();
        QCOMPARE(std::count(text.begin(), text.end(), '\n'), 2);
        QVERIFY(text.rfind("imza-gorunumu.json yaz\u0131lamad\u0131: ", 0) == 0);
    }

    // The stamp dragged in the preview lands there in the signed PDF: pdftoppm's picture of the
    // signed page has the stamp's blue frame at the corner the saved fractions give.
    void draggedStampLandsThereInTheSignedPdf() {
        A settings;
        settings.page = A::PageChoice::first;
        settings.qrCode = false;
        settings.save();
        SignatureAppearanceCard card(three());
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        waitUntilIdle(card.model());
        StampBox* stamp = card.previewColumn()->preview()->stamp();
        // 120 by 200 preview points are 238 by 396.67 page points. From the default corner (36,
        // 30) and with 10 more from Shift and Right, the stamp should stand at about (284,
        // 426.67), inside the limits of 327 and 768, so no edge hides an error.
        dragStamp(stamp, {120, 200});
        stamp->setFocus();
        QTest::keyClick(stamp, Qt::Key_Right, Qt::ShiftModifier);
        const A saved = A::load();
        const auto origin = saved.stampOrigin(595, 842);
        QVERIFY(origin.x > 200 && origin.y > 350);

        const fs::path signedFile = dir_ / "uc-sayfa_imzali.pdf";
        // An empty list leaves no timestamp server to ask, so signing here does not depend on the
        // network. `nullopt` afterwards withdraws the list for the rest of the run.
        TimestampClient::setUrls(std::vector<std::string>{});
        DocumentSigning::sign(SignatureFormat::pdfEmbedded, three(), signedFile,
                              softwareIdentity(TestPki::shared().rsaSigner, false));
        TimestampClient::setUrls(std::nullopt);
        const fs::path stem = dir_ / "imzali-sayfa";
        // At 72 pixels per inch one pixel is one PDF point, so positions in the picture compare
        // directly with `origin`. With `-singlefile` the output is named after the stem without a
        // page number.
        const ProcessResult r = run({"pdftoppm", "-r", "72", "-f", "1", "-l", "1", "-singlefile",
                                     signedFile.string(), stem.string()});
        QVERIFY2(r.exitCode == 0, r.err.c_str());
        const QImage page(QString::fromStdString(stem.string() + ".ppm"));
        QCOMPARE(page.size(), QSize(595, 842));
        // The bounds start inverted, so the first matching pixel sets all four, and `x1` still at
        // -1 means that none was found. The colour test asks for strong blue with little red:
        // black fails for want of blue, white because its red is 255.
        int x0 = page.width(), y0 = page.height(), x1 = -1, y1 = -1;
        for (int y = 0; y < page.height(); ++y) {
            for (int x = 0; x < page.width(); ++x) {
                const QColor c = page.pixelColor(x, y);
                if (c.blue() > 120 && c.red() < 90 && c.blue() - c.red() > 80) {
                    x0 = std::min(x0, x), y0 = std::min(y0, y);
                    x1 = std::max(x1, x), y1 = std::max(y1, y);
                }
            }
        }
        QVERIFY2(x1 >= 0, "no stamp frame on the signed page");
        // `origin` counts from the top left, like the picture. Two pixels of tolerance allow for
        // the frame's line width and smoothing at its edge.
        QVERIFY2(qAbs(x0 - origin.x) <= 2 && qAbs(y0 - origin.y) <= 2,
                 qPrintable(QString("frame at %1,%2, expected %3,%4")
                                .arg(x0)
                                .arg(y0)
                                .arg(origin.x)
                                .arg(origin.y)));
        // Both end pixels belong to the frame, hence the + 1: columns 284 to 551 make 268.
        QVERIFY(qAbs(x1 - x0 + 1 - 268) <= 3);
        QVERIFY(qAbs(y1 - y0 + 1 - 74) <= 3);
    }

    // The preview shows the stamp as it will be written: opaque, so what it hides does not show
    // through; and beside the preview a note says when it lies over drawn content.
    void stampIsOpaqueAndSaysWhenItCoversContent() {
        // The page's square fills the first 100 points from the top left. A stamp at 0, 0 lies
        // over it; one at (300, 500) reaches to (568, 574) and lies over blank paper.
        for (const bool overSquare : {true, false}) {
            A settings;
            settings.x = overSquare ? 0 : 300 / 595.0;
            settings.y = overSquare ? 0 : 500 / 842.0;
            settings.save();
            SignatureAppearanceCard card(dir_ / "dik.pdf");
            card.resize(860, 520);
            card.show();
            QVERIFY(QTest::qWaitForWindowExposed(&card));
            waitUntilIdle(card.model());
            QCoreApplication::processEvents();
            QCOMPARE(StampPreviewColumn::stampCoversContent(card.model()), overSquare);
            QCOMPARE(card.previewColumn()->coversNote()->isVisible(), overSquare);
            if (!overSquare) continue;
            // Inside the stamp, below its title and left of its QR square, over the black
            // square of the page: white, not the page showing through.
            StampPreview* preview = card.previewColumn()->preview();
            // At about 0.504 the stamp is 37.3 preview points high, so the tested point is near
            // (6, 32), while the black square reaches to about 50 both ways. A stamp that let the
            // page through would be dark there.
            const QRectF box = card.model().stampRect();
            const QImage shot = preview->grab().toImage();
            const QPoint inside(int(box.left() + 6), int(box.bottom() - 5));
            QVERIFY2(qGray(shot.pixel(inside)) > 250,
                     qPrintable(QString::number(qGray(shot.pixel(inside)))));
            for (ui::Appearance appearance : {ui::Appearance::light, ui::Appearance::dark}) {
                ui::applyAppearance(appearance);
                QCoreApplication::processEvents();
                QVERIFY(card.grab().save(screens_.filePath(
                    QString("appearance-covers-") +
                    (appearance == ui::Appearance::light ? "light" : "dark") + ".png")));
            }
            ui::applyAppearance(ui::Appearance::light);
        }
    }

    // Writes two pictures for each file in each appearance, eight in all, to be looked at by eye;
    // the test itself checks just that they could be saved.
    void screenshots() {
        A settings;
        settings.handSignature = true;
        settings.handPosition = A::HandPosition::bottomLeft;
        settings.x = 300 / 595.0;
        settings.y = 80 / 842.0;
        settings.save();
        const auto png = HandSignature::png({{{20, 60},
                                              {32, 30},
                                              {40, 62},
                                              {52, 28},
                                              {66, 58},
                                              {90, 44},
                                              {130, 52},
                                              {170, 40},
                                              {210, 56}},
                                             {{70, 70}, {200, 66}}});
        A::saveHandSignature(ByteView(reinterpret_cast<const std::uint8_t*>(png->constData()),
                                      std::size_t(png->size())));
        for (ui::Appearance appearance : {ui::Appearance::light, ui::Appearance::dark}) {
            ui::applyAppearance(appearance);
            const QString name = appearance == ui::Appearance::light ? "light" : "dark";
            for (const auto& [file, shot] : {std::pair{three(), QString("card")},
                                             std::pair{rotated(), QString("card-rotated")}}) {
                SignatureAppearanceCard card(file);
                card.resize(860, 520);
                card.show();
                QVERIFY(QTest::qWaitForWindowExposed(&card));
                waitUntilIdle(card.model());
                // The height is taken once the page has been drawn, so the picture shows the card
                // at the height its layout asks for and not at the provisional 520.
                card.resize(860, card.sizeHint().height());
                QVERIFY(card.grab().save(
                    screens_.filePath("appearance-" + shot + "-" + name + ".png")));
                QVERIFY(card.previewColumn()->grab().save(
                    screens_.filePath("preview-" + shot + "-" + name + ".png")));
            }
        }
        ui::applyAppearance(ui::Appearance::light);
    }
};

// `Q_OBJECT` is used in a source file and not in a header, so the generated moc code has to be
// included at the end, after the class is complete.
QTEST_MAIN(SignatureAppearanceCardTest)
#include "SignatureAppearanceCard_test.moc"
