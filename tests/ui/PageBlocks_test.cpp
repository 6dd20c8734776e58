// The page building blocks: frame, groups and their rules, rows, dots, icons, cards, status
// lines and bands.
#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>
#include <memory>

#include "ui/Appearance.h"
#include "ui/PageBlocks.h"
#include "ui/ScrollArea.h"
#include "ui/UI.h"

using namespace tavremul::ui;

namespace {

// Lays a widget out at a width and lets it take the height it needs.
void layOut(QWidget* widget, int width) {
    // The height of 100 is provisional. The width has to be set before the widget can tell how
    // tall it must be at that width.
    widget->resize(width, 100);
    widget->show();
    // Wrapping text makes the height depend on the width, which sizeHint() knows nothing of, so
    // heightForWidth() is asked first where the widget supports it.
    const int height =
        widget->hasHeightForWidth() ? widget->heightForWidth(width) : widget->sizeHint().height();
    widget->resize(width, height);
    // Layout requests are posted events. They are run here so that the tests read final positions.
    QApplication::processEvents();
}

// The search goes down through all levels of children. settingsGroupRules() pairs the results with
// its rows by index, so it also relies on the rules being found from top to bottom.
QList<HairlineRule*> rulesOf(QWidget* widget) {
    return widget->findChildren<HairlineRule*>();
}

}  // namespace

// Qt Test runs each private slot as a test function of its own, and runs a slot once per row of
// the function of the same name ending in _data.
class PageBlocksTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first test function, so the widgets below are built under the light
    // appearance whatever the desktop uses.
    void initTestCase() { applyAppearance(Appearance::light); }

    void settingsGroupRules_data() {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("rules");
        QTest::newRow("one row") << 1 << 0;
        QTest::newRow("two rows") << 2 << 1;
        QTest::newRow("three rows") << 3 << 2;
    }

    // n rows have n - 1 rules, each from 48 pixels in to the right edge of the box, between the
    // rows they separate.
    void settingsGroupRules() {
        QFETCH(int, rows);
        QFETCH(int, rules);
        // The list keeps pointers to the rows so that their geometry can be compared with the
        // rules. It is not used again after setRows() below.
        QList<QWidget*> list;
        for (int i = 0; i < rows; ++i)
            list.append(new RowContent(new StatusDot(UI::green), QString("Row %1").arg(i)));
        SettingsGroup group("Group", list);
        layOut(&group, 500);
        const auto found = rulesOf(&group);
        QCOMPARE(found.size(), rules);
        // With three rows, found[0] lies between list[0] and list[1], and found[1] between list[1]
        // and list[2]. The index i + 1 stays in range because the number of rules was checked
        // first.
        for (int i = 0; i < found.size(); ++i) {
            HairlineRule* rule = found[i];
            QCOMPARE(rule->leadingInset(), SettingsGroup::ruleInset);
            QCOMPARE(rule->height(), 1);
            QCOMPARE(rule->width(), group.box()->width());
            // The rule widget itself spans the whole box from x = 0. The 48 pixels are its
            // leadingInset(), not its position.
            QCOMPARE(rule->x(), 0);
            // QRect::bottom() is top + height - 1, hence the + 1. A row covering y 0 to 43 has its
            // rule at 44, and the next row starts at 45.
            QCOMPARE(rule->y(), list[i]->geometry().bottom() + 1);
            QCOMPARE(list[i + 1]->y(), rule->y() + 1);
        }
        // The rule starts where the texts of a row led by a 10-pixel dot begin.
        auto* firstRow = static_cast<RowContent*>(list.front());
        // 48 is the left inset of 16, the 18 pixels of the dot widget and the gap of 14. A change
        // to one of these has to be matched in ruleInset.
        QCOMPARE(firstRow->titleLabel()->mapTo(firstRow, QPoint(0, 0)).x(), 48);

        // Replacing the rows replaces the rules too.
        QPointer<HairlineRule> oldRule = found.isEmpty() ? nullptr : found.front();
        // The QPointer above becomes null when the old rule is destroyed. With one row it is null
        // from the start, so only the larger cases test the removal.
        group.setRows({new RowContent(nullptr, "A"), new RowContent(nullptr, "B")});
        // Objects released with deleteLater() wait for a DeferredDelete event, and no event loop
        // is running here to deliver it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(oldRule.isNull());
        // findChildren() also counts hidden widgets, so old rules or rows left behind in the group
        // would show up in these numbers.
        QCOMPARE(rulesOf(&group).size(), 1);
        QCOMPARE(group.box()->findChildren<RowContent*>().size(), 2);
    }

    void settingsGroupBoxTakesTheWidth() {
        auto* trailing = new QLabel("trailing");
        SettingsGroup group("Title", {new RowContent(new RowIcon("doc.fill"), "Row")}, trailing);
        layOut(&group, 640);
        QCOMPARE(group.box()->width(), 640);
        QCOMPARE(group.box()->radius(), 12.0);
        // The title stands 4 pixels in, 8 above the box; the trailing widget at the right.
        auto* title = group.findChildren<TextLabel*>().front();
        QCOMPARE(title->text(), QString("Title"));
        QCOMPARE(title->x(), 4);
        QCOMPARE(group.box()->y(), title->geometry().bottom() + 1 + 8);
        // QRect::right() is the last pixel inside, so the edge of a group 640 wide is 639.
        QCOMPARE(trailing->geometry().right(), 639);
    }

    // Insets 16 left and right, 12 top and bottom; 14 between the parts; an empty detail adds
    // no line.
    void rowContentInsets() {
        auto* leading = new RowIcon("key.fill");
        auto* trailing = new QLabel("on");
        // The detail is an empty string here and a null QString further down. Both have to give a
        // row without a detail label and of the same height.
        RowContent row(leading, "Title", "", trailing);
        layOut(&row, 400);
        QCOMPARE(leading->x(), 16);
        QCOMPARE(leading->size(), QSize(18, 18));
        QCOMPARE(row.width() - trailing->geometry().right() - 1, 16);
        QCOMPARE(row.titleLabel()->x(), 16 + 18 + 14);
        QCOMPARE(row.detailLabel(), nullptr);
        // The taller of the 18-pixel icon and the title sets the height between the two insets of
        // 12.
        QCOMPARE(row.height(), 12 + std::max(18, row.titleLabel()->height()) + 12);
        // The row passes its title on as the accessible name of the trailing widget, which was
        // given none here.
        QCOMPARE(trailing->accessibleName(), QString("Title"));

        RowContent withoutDetail(new RowIcon("key.fill"), "Title", QString(), new QLabel("on"));
        layOut(&withoutDetail, 400);
        QCOMPARE(withoutDetail.height(), row.height());

        RowContent withDetail(nullptr, "Title", "Detail");
        layOut(&withDetail, 400);
        QVERIFY(withDetail.detailLabel());
        // The detail stands 2 pixels below the last pixel line of the title.
        QCOMPARE(withDetail.detailLabel()->y(),
                 withDetail.titleLabel()->geometry().bottom() + 1 + 2);
        QVERIFY(withDetail.height() > row.height());
    }

    // A click anywhere in the row, also between the texts and the arrow, runs the action.
    void clickRowReactsAnywhere() {
        int runs = 0;
        ClickRow* row = clickRow("doc.fill", "Belgeler", "Son imzalanan", [&] { ++runs; });
        layOut(row, 500);
        // The first click lands at mid-height, 60 pixels from the right edge. The second lands in
        // the top left corner, at 4, 4.
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 60, row->height() / 2));
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(4, 4));
        QCOMPARE(runs, 2);
        QCOMPARE(row->accessibleName(), QString("Belgeler"));
        QCOMPARE(row->accessibleDescription(), QString("Son imzalanan"));
        // The row was given no parent, so the test deletes it.
        delete row;
    }

    void statusDotSize() {
        StatusDot dot(UI::orange);
        // The widget is 4 pixels wider than the circle on each side and exactly as tall: 10 + 8 =
        // 18 wide here, 14 + 8 = 22 for the larger dot.
        QCOMPARE(dot.size(), QSize(18, 10));
        QCOMPARE(dot.circleRect(), QRect(4, 0, 10, 10));
        StatusDot big(UI::red, 14);
        QCOMPARE(big.size(), QSize(22, 14));
    }

    void dotsPaintTheirColourInEachAppearance() {
        StatusDot dot(UI::green);
        dot.setPalette(paletteFor(Appearance::dark));
        // The circle starts at x = 4 and is 10 across, so its centre is at 4 + 5 = 9, 5. The
        // colour is resolved when the dot paints, which lets one widget change appearance with its
        // palette.
        QCOMPARE(dot.grab().toImage().pixelColor(9, 5), UI::green.resolve(Appearance::dark));
        dot.setPalette(paletteFor(Appearance::light));
        QCOMPARE(dot.grab().toImage().pixelColor(9, 5), UI::green.resolve(Appearance::light));
    }

    void pageShellColumn_data() {
        QTest::addColumn<int>("area");
        QTest::addColumn<int>("column");
        // 1100 is cut to the limit of 780, while 600 lies below the limit and is used in full.
        QTest::newRow("wide page area") << 1100 << 780;
        QTest::newRow("narrow page area") << 600 << 600;
    }

    // The column is at most 780 wide, at the left; the header stands 8 + 16 above the content.
    void pageShellColumn() {
        QFETCH(int, area);
        QFETCH(int, column);
        auto* content = new QLabel("content");
        PageShell page("Ayarlar", "", content, false);
        page.resize(area, 600);
        page.show();
        QApplication::processEvents();
        QCOMPARE(page.column()->width(), column);
        // In the wide case 320 pixels are left over, all of them to the right of the column.
        QCOMPARE(page.column()->mapTo(&page, QPoint(0, 0)).x(), 0);
        QCOMPARE(page.scrollArea(), nullptr);
    }

    void pageShellHeader() {
        // The content is a plain QLabel, so the search for TextLabel below finds only what the
        // header adds.
        auto* content = new QLabel("content");
        PageShell withoutSubtitle("Ayarlar", "", content, true);
        withoutSubtitle.resize(800, 600);
        withoutSubtitle.show();
        QApplication::processEvents();
        QVERIFY(withoutSubtitle.scrollArea());
        const auto labels = withoutSubtitle.column()->findChildren<TextLabel*>();
        QCOMPARE(labels.size(), 1);  // the title alone
        TextLabel* title = labels.front();
        QCOMPARE(title->font().pixelSize(), 28);
        QCOMPARE(content->y(), title->geometry().bottom() + 1 + 8 + 16);
    }

    // A text deep in a scrolled page that gains or loses lines moves what stands below it, and
    // the column takes exactly the height its contents need at its width: nothing squeezed.
    void scrolledColumnFollowsAGrowingText() {
        // The message sits two layouts deep, in a card inside the column, so its change of height
        // has to pass through the card before the column can react.
        auto* column = new QWidget;
        auto* outer = new QVBoxLayout(column);
        auto* card = new QWidget;
        auto* inner = new QVBoxLayout(card);
        auto* message = new QLabel("kısa");
        message->setWordWrap(true);
        inner->addWidget(message);
        outer->addWidget(card);
        auto* below = new QLabel("altta");
        below->setWordWrap(true);
        outer->addWidget(below);
        // The stretch takes the spare height when the text is short, so the labels are not pulled
        // apart.
        outer->addStretch(1);
        std::unique_ptr<QScrollArea> area(verticalScrollArea(column));
        area->resize(320, 120);
        area->show();
        QApplication::processEvents();
        const QString longer = QString("uzun bir hata metni ").repeated(30);
        // The order covers growing, shrinking and growing again, so a height kept from an earlier
        // text would be noticed.
        for (const QString& text : {longer, QString("kısa"), longer}) {
            message->setText(text);
            // A layout request handled at one level can post another for the level above, so one
            // round may not be enough.
            for (int i = 0; i < 3; ++i) QApplication::processEvents();
            QWidget* holder = area->widget();
            // The holder fills the viewport when the contents are shorter, and otherwise has
            // exactly the height they need.
            QCOMPARE(holder->height(),
                     std::max(holder->heightForWidth(holder->width()), area->viewport()->height()));
            QCOMPARE(message->height(), message->heightForWidth(message->width()));
            QVERIFY(below->y() > card->geometry().bottom());
        }
        // The loop ends with the long text, which does not fit into 120 pixels, so there must be
        // something to scroll.
        QVERIFY(area->verticalScrollBar()->maximum() > 0);
    }

    void bandBarGrowsWithItsDetail() {
        Band shortBand(UI::green, "İmza geçerli", "");
        layOut(&shortBand, 300);
        Band longBand(UI::red, "İmza geçersiz",
                      "Belge imzalandıktan sonra değiştirilmiş. Bu ayrıntı satırı dar bir bantta "
                      "birkaç satıra sarılır ve çubuk onunla birlikte uzar.");
        layOut(&longBand, 300);
        // The bar is taken as the first child found. The width of 4 checked below confirms it for
        // the short band.
        QWidget* shortBar = shortBand.findChildren<QWidget*>().front();
        QWidget* longBar = longBand.findChildren<QWidget*>().front();
        QCOMPARE(shortBar->width(), 4);
        QCOMPARE(longBar->height(), longBand.height());
        // At a width of 300 the long detail wraps onto several lines, so the difference must be
        // more than a single line would explain.
        QVERIFY(longBand.height() > shortBand.height() + 40);
    }

    void cardBoxInsets() {
        auto* content = new QLabel("card");
        CardBox card(content);
        layOut(&card, 400);
        // The insets are 22 at the sides and 18 above and below, which leaves the content 400 - 44
        // = 356 pixels wide.
        QCOMPARE(content->geometry(), QRect(22, 18, 400 - 44, card.height() - 36));
    }

    void statusLineDot() {
        StatusLine line(UI::gray, "Kart okunuyor", "Okuyucu: ACS");
        layOut(&line, 400);
        auto* dot = line.findChild<ColorDot*>();
        QVERIFY(dot);
        // The circle is moved down 6 pixels inside the dot widget, while the widget itself stays
        // at the top left of the line.
        QCOMPARE(dot->circleRect(), QRect(0, 6, 10, 10));
        QCOMPARE(dot->pos(), QPoint(0, 0));
    }
};

QTEST_MAIN(PageBlocksTest)
#include "PageBlocks_test.moc"
