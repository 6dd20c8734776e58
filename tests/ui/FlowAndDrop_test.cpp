// The flowing layout of tags and the drop zone.
#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "ui/Appearance.h"
#include "ui/DropZone.h"
#include "ui/FlowLayout.h"

using namespace tavremul::ui;

// Checks how FlowLayout breaks children into rows, sizes and places them, and how DropZone takes,
// marks and reports drags. Row breaking is tested on plain sizes through arrange, then the same
// arithmetic is followed through heightForWidth and setGeometry on real widgets. Drop tests send
// synthetic events in platform order, enter and then drop, and let the event loop run before
// looking at the callback, because the paths are delivered later. The metatype declared here lets
// a vector of sizes travel as a test data column.
Q_DECLARE_METATYPE(std::vector<QSize>)

namespace {

using Rows = QList<QList<int>>;

// Reduces rows to the indices of their children, so that a whole arrangement can be compared in
// one step. Widths are compared separately.
Rows rowItems(const std::vector<FlowLayout::Row>& rows) {
    Rows result;
    for (const auto& row : rows) result.append(QList<int>(row.items.begin(), row.items.end()));
    return result;
}

// A child of a fixed size.
QWidget* block(int width, int height) {
    // Created without a parent; adding it to a layout installed on a host hands it to that host,
    // which deletes it.
    auto* w = new QWidget;
    w->setFixedSize(width, height);
    return w;
}

// Drags `mime` onto the zone and drops it there, as the platform does: the drop reaches only a
// widget that took the drag when it entered. Returns whether the drag was taken and whether the
// drop was.
std::pair<bool, bool> dragAndDrop(QWidget* zone, QMimeData* mime) {
    const QPoint at(10, 10);
    QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &enter);
    QDropEvent drop(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    // Cleared first, so a true result has to come from the handling of the drop.
    drop.setAccepted(false);
    QApplication::sendEvent(zone, &drop);
    return {enter.isAccepted(), drop.isAccepted()};
}

void makeFile(const QString& path) {
    QFile file(path);
    // On failure QVERIFY returns from this helper only; the calling test goes on, already marked
    // as failed.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
}

}  // namespace

class FlowAndDropTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before the other slots, so the widgets below are built under one known
    // appearance.
    void initTestCase() { applyAppearance(Appearance::light); }

    void arrange_data() {
        QTest::addColumn<std::vector<QSize>>("sizes");
        QTest::addColumn<int>("width");
        QTest::addColumn<Rows>("rows");
        QTest::addColumn<QList<int>>("rowWidths");
        // With the spacing of 6 used in arrange below, 100 + 6 + 94 = 200 just fits. The third
        // child would need 56 more.
        QTest::newRow("exact fit stays on the row")
            << std::vector<QSize>{{100, 20}, {94, 20}, {50, 20}} << 200 << Rows{{0, 1}, {2}}
            << QList<int>{200, 50};
        // 100 + 6 + 95 = 201, one above the limit.
        QTest::newRow("one pixel over starts a row")
            << std::vector<QSize>{{100, 20}, {95, 20}} << 200 << Rows{{0}, {1}}
            << QList<int>{100, 95};
        // A row may be wider than the limit when a single child is: the 300 stays whole, and the
        // next child starts a new row.
        QTest::newRow("a wide child alone on its row")
            << std::vector<QSize>{{40, 20}, {300, 20}, {40, 20}} << 200 << Rows{{0}, {1}, {2}}
            << QList<int>{40, 300, 40};
        QTest::newRow("an empty row takes any child")
            << std::vector<QSize>{{300, 20}} << 200 << Rows{{0}} << QList<int>{300};
        // No children still give one row, empty and of width 0, so callers get at least one row
        // here.
        QTest::newRow("no children") << std::vector<QSize>{} << 200 << Rows{{}} << QList<int>{0};
    }

    void arrange() {
        QFETCH(std::vector<QSize>, sizes);
        QFETCH(int, width);
        QFETCH(Rows, rows);
        QFETCH(QList<int>, rowWidths);
        const auto arranged = FlowLayout::arrange(sizes, 6, width);
        QCOMPARE(rowItems(arranged), rows);
        QList<int> widths;
        for (const auto& row : arranged) widths.append(row.width);
        QCOMPARE(widths, rowWidths);
    }

    // Rows are as tall as their tallest child; children are placed at the row's top, and each
    // row is centred in the width.
    void placesCentredRows() {
        QWidget host;
        auto* layout = new FlowLayout(6, &host);
        QWidget* a = block(100, 20);
        QWidget* b = block(94, 30);
        QWidget* c = block(50, 16);
        layout->addWidget(a);
        layout->addWidget(b);
        layout->addWidget(c);
        // The first row is exactly full and takes the height of b, 30; c goes to a second row of
        // height 16.
        QCOMPARE(layout->heightForWidth(200), 30 + 6 + 16);
        layout->setGeometry(QRect(0, 0, 200, 52));
        QCOMPARE(a->geometry(), QRect(0, 0, 100, 20));
        QCOMPARE(b->geometry(), QRect(106, 0, 94, 30));
        // c is centred at (200 - 50) / 2 = 75 and lies below the first row and one gap, 30 + 6 =
        // 36.
        QCOMPARE(c->geometry(), QRect(75, 36, 50, 16));
    }

    // The leading option: the same rows and heights, each row starting at the left edge, and an
    // overflowing child passing the right edge only.
    void placesLeadingRows() {
        QWidget host;
        auto* layout = new FlowLayout(6, &host, FlowLayout::RowAlignment::leading);
        QWidget* a = block(100, 20);
        QWidget* b = block(94, 30);
        QWidget* c = block(50, 16);
        QWidget* wide = block(260, 10);
        for (QWidget* w : {a, b, c, wide}) layout->addWidget(w);
        QCOMPARE(layout->heightForWidth(200), 30 + 6 + 16 + 6 + 10);
        // The rectangle starts at x 5 to show that positions count from its left edge, not from 0:
        // b lies at 5 + 100 + 6 = 111.
        layout->setGeometry(QRect(5, 0, 200, 68));
        QCOMPARE(a->geometry(), QRect(5, 0, 100, 20));
        QCOMPARE(b->geometry(), QRect(111, 0, 94, 30));
        QCOMPARE(c->geometry(), QRect(5, 36, 50, 16));
        // The third row starts at 36 + 16 + 6 = 58, and the child keeps its 260 although the
        // rectangle is 200 wide.
        QCOMPARE(wide->geometry(), QRect(5, 58, 260, 10));
    }

    // An overflowing child, centred, passes both edges by half the excess.
    void centresAnOverflowingChild() {
        QWidget host;
        auto* layout = new FlowLayout(6, &host);
        QWidget* wide = block(160, 20);
        layout->addWidget(wide);
        layout->setGeometry(QRect(10, 0, 100, 20));
        // The free space is 100 - 160 = -60, and half of it moves the child 30 to the left of the
        // rectangle's start.
        QCOMPARE(wide->geometry(), QRect(10 - 30, 0, 160, 20));
    }

    void sizeWithoutAWidth() {
        QWidget host;
        auto* layout = new FlowLayout(6, &host);
        // An empty layout takes no height, and no gap is counted for its empty row.
        QCOMPARE(layout->heightForWidth(200), 0);
        layout->addWidget(block(30, 10));
        layout->addWidget(block(40, 24));
        layout->addWidget(block(50, 12));
        // Without a width the hint assumes a single row: the widths plus two gaps, and the tallest
        // child's height.
        QCOMPARE(layout->sizeHint(), QSize(30 + 6 + 40 + 6 + 50, 24));
        QVERIFY(layout->hasHeightForWidth());
        // 30 + 6 + 40 = 76 fits exactly, leaving the third child for a second row.
        QCOMPARE(layout->heightForWidth(76), 24 + 6 + 12);
        // One pixel less parts the first two, and 40 + 6 + 50 = 96 does not fit either, so there
        // are three rows.
        QCOMPARE(layout->heightForWidth(75), 10 + 6 + 24 + 6 + 12);
    }

    void tagsFollowTheirWidth() {
        FlowTags tags({"PDF", "Word", "OpenDocument", "Zip", "XML", "Görüntü"});
        const int oneRow = tags.heightForWidth(1000);
        QVERIFY(oneRow > 0);
        // Tag sizes depend on the font, so the test asks for growth instead of an exact height:
        // more than double takes at least a second row and a gap.
        QVERIFY(tags.heightForWidth(120) > 2 * oneRow);
    }

    void dropZoneHeights_data() {
        QTest::addColumn<int>("height");
        QTest::addColumn<QStringList>("tags");
        QTest::addColumn<int>("expected");
        // The given height covers the zone without its tags; this row of tags adds 32.
        QTest::newRow("240 with two tags") << 240 << QStringList{"PDF", "XML"} << 272;
        QTest::newRow("240 without tags") << 240 << QStringList{} << 240;
        QTest::newRow("170 without tags") << 170 << QStringList{} << 170;
    }

    void dropZoneHeights() {
        QFETCH(int, height);
        QFETCH(QStringList, tags);
        QFETCH(int, expected);
        DropZone zone({"Dosyaları buraya bırakın", "veya", "Dosya seç"}, tags, height, {}, {});
        // The height of 10 is deliberately wrong, since the zone has to bring itself to the
        // expected one.
        zone.resize(600, 10);
        zone.show();
        QApplication::processEvents();
        QCOMPARE(zone.height(), expected);
        QCOMPARE(zone.findChild<FlowTags*>() != nullptr, !tags.isEmpty());
        zone.setZoneHeight(170);
        // Changing the base height keeps the share of the tags: 272 - 240 + 170 = 202.
        QCOMPARE(zone.height(), expected - height + 170);
    }

    void chooseButton() {
        int chosen = 0;
        // The drop callback is left empty, as this test does not need it.
        DropZone zone({"Bırakın", "veya", "Seç"}, {}, 240, [&] { ++chosen; }, {});
        auto* button = zone.findChild<QPushButton*>();
        QVERIFY(button);
        button->click();
        QCOMPARE(chosen, 1);
    }

    // One call per drop with the files that still exist, after the drop has finished.
    void dropKeepsExistingFiles() {
        QTemporaryDir dir;
        const QString a = dir.filePath("a.pdf"), gone = dir.filePath("gone.pdf"),
                      folder = dir.filePath("klasor");
        makeFile(a);
        QVERIFY(QDir(dir.path()).mkdir("klasor"));
        QList<QStringList> calls;
        DropZone zone({"Bırakın", "veya", "Seç"}, {}, 240, {},
                      [&](const QStringList& paths) { calls.append(paths); });
        zone.resize(400, 240);

        QMimeData mime;
        // One URL for each case: a file, a path that was not created, a folder, and a web address,
        // which has no local path.
        mime.setUrls({QUrl::fromLocalFile(a), QUrl::fromLocalFile(gone),
                      QUrl::fromLocalFile(folder), QUrl("https://example.com/b.pdf")});
        const auto [entered, dropped] = dragAndDrop(&zone, &mime);
        QVERIFY(entered && dropped);
        QVERIFY(calls.isEmpty());  // not inside the drop itself
        // Runs the event loop until the postponed call arrives or the time limit passes.
        QTRY_COMPARE(calls.size(), 1);
        // A folder counts as existing, and the order of the drag is kept.
        QCOMPARE(calls.front(), (QStringList{a, folder}));
        // Gives a second, unwanted call the chance to arrive before the count is checked again.
        QApplication::processEvents();
        QCOMPARE(calls.size(), 1);
    }

    void dropOfNothingThatExistsCallsNothing() {
        QTemporaryDir dir;
        int calls = 0;
        DropZone zone({"Bırakın", "veya", "Seç"}, {}, 240, {},
                      [&](const QStringList&) { ++calls; });
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(dir.filePath("missing.pdf"))});
        QVERIFY(dragAndDrop(&zone, &mime).second);  // taken, though nothing comes of it
        QMimeData empty;
        empty.setUrls({});
        // Without a single URL the drag is refused on entry, so existence is not what decides
        // whether a drag is taken.
        QVERIFY(!dragAndDrop(&zone, &empty).first);
        // A postponed call would arrive here, so a count of 0 means that none was queued.
        QApplication::processEvents();
        QCOMPARE(calls, 0);
    }

    // A drag of text only is refused and leaves the zone unmarked; one of files marks it.
    void dragTargeting() {
        DropZone zone({"Bırakın", "veya", "Seç"}, {}, 240, {}, {});
        QMimeData text;
        text.setText("just text");
        QDragEnterEvent textEnter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton,
                                  Qt::NoModifier);
        QApplication::sendEvent(&zone, &textEnter);
        QVERIFY(!textEnter.isAccepted());
        QVERIFY(!zone.isTargeted());

        QTemporaryDir dir;
        QMimeData files;
        // A folder is enough to mark the zone; the drag need not hold a regular file.
        files.setUrls({QUrl::fromLocalFile(dir.path())});
        QDragEnterEvent fileEnter(QPoint(5, 5), Qt::CopyAction, &files, Qt::LeftButton,
                                  Qt::NoModifier);
        QApplication::sendEvent(&zone, &fileEnter);
        QVERIFY(fileEnter.isAccepted());
        QVERIFY(zone.isTargeted());
        QDragLeaveEvent leave;
        // Leaving without a drop must clear the mark as well, or the zone would stay highlighted.
        QApplication::sendEvent(&zone, &leave);
        QVERIFY(!zone.isTargeted());
    }
};

QTEST_MAIN(FlowAndDropTest)
#include "FlowAndDrop_test.moc"
