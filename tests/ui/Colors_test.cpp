// Shared colours, the colour-from-hex constructor, the design tokens, the appearance and the
// opening of addresses.
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QProxyStyle>
#include <QStyle>
#include <QTimer>
#include <QtTest>

#include "ui/Appearance.h"
#include "ui/Controls.h"
#include "ui/TavremulTokens.h"
#include "ui/Text.h"
#include "ui/UI.h"

using namespace tavremul::ui;

// Receives the addresses the desktop would open.
class AddressSink : public QObject {
    Q_OBJECT
public:
    // Kept in order of arrival, so comparing the whole list also checks how often the desktop was
    // called.
    QList<QUrl> opened;
public slots:
    // Has to be a slot taking a QUrl, because QDesktopServices calls it by name.
    void open(const QUrl& url) { opened.append(url); }
};

// Qt Test runs the private slots in declaration order. A slot ending in _data fills a table, and
// its namesake then runs once per row, fetching the columns by the names given there. Appearance
// is application-wide state, so the slot that switches it to dark sets it back to light at the
// end.
class ColorsTest : public QObject {
    Q_OBJECT

private slots:
    // The rows fix the parsing rule: one optional #, an optional plus sign, then hex digits whose
    // value fits in 32 bits. The low 24 bits become red, green and blue, and text that breaks the
    // rule gives black.
    void colorFromHex_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("six digits with #") << "#309AFF" << QColor(48, 154, 255);
        QTest::newRow("six digits without #") << "309AFF" << QColor(48, 154, 255);
        // Read as the number 0x000FFF, so red is 0x00, green 0x0F and blue 0xFF.
        QTest::newRow("three digits are no shorthand") << "#FFF" << QColor(0, 15, 255);
        QTest::newRow("eight digits: the top byte is ignored") << "#80FF0000" << QColor(255, 0, 0);
        QTest::newRow("lower case") << "#ed564d" << QColor(237, 86, 77);
        QTest::newRow("plus sign") << "+FF" << QColor(0, 0, 255);
        // The limit is on the value, not on the number of digits: twelve digits worth 255 are
        // accepted.
        QTest::newRow("leading zeros beyond eight digits") << "0000000000FF" << QColor(0, 0, 255);
        QTest::newRow("doubled #") << "##FF0000" << QColor(0, 0, 0);
        QTest::newRow("not a hex digit") << "#GG0000" << QColor(0, 0, 0);
        QTest::newRow("space after #") << "# FF0000" << QColor(0, 0, 0);
        QTest::newRow("0x prefix") << "0xFF0000" << QColor(0, 0, 0);
        QTest::newRow("empty") << "" << QColor(0, 0, 0);
        QTest::newRow("# alone") << "#" << QColor(0, 0, 0);
        QTest::newRow("plus alone") << "+" << QColor(0, 0, 0);
        QTest::newRow("minus") << "-FF" << QColor(0, 0, 0);
        // The value is above 0xFFFFFFFF, so the text is refused; keeping its low 24 bits would
        // have given white.
        QTest::newRow("more than 32 bits") << "1FFFFFFFF" << QColor(0, 0, 0);
    }

    void colorFromHex() {
        QFETCH(QString, text);
        QFETCH(QColor, expected);
        // Qualified because inside this class the plain name means the test slot.
        const QColor color = tavremul::ui::colorFromHex(text.toStdString());
        QCOMPARE(color.rgb(), expected.rgb());
        // rgb() reports an opaque alpha whatever the colour holds, so alpha needs a check of its
        // own.
        QCOMPARE(color.alpha(), 255);
        // An invalid QColor also reads as black, and the spec tells it from a real black.
        QCOMPARE(color.spec(), QColor::Rgb);
    }

    void tokens() {
        using namespace TavremulTokens;
        QCOMPARE(Color::brand500, QColor(48, 154, 255));
        // The colours named by meaning must stay equal to their palette step, so changing one
        // without the other fails here.
        QCOMPARE(Color::danger, Color::red600);
        QCOMPARE(Color::success, Color::green600);
        QCOMPARE(Color::warning, Color::amber500);
        QCOMPARE(Color::info, Color::blue600);
        QCOMPARE(Color::amber50, Color::amber100);
        QCOMPARE(Color::accent950, QColor(0x00, 0x24, 0x26));
        // Compares order instead of exact sizes, so the sizes may change as long as code text
        // stays between footnote and callout.
        QVERIFY(Typography::footnote < Typography::code && Typography::code < Typography::callout);
        QCOMPARE(QString(Typography::wordmarkFamily), QString("Poppins"));
    }

    // Text reaches 4.5:1 and controls, their edges and focus rings 3:1 against every surface
    // they stand on, in both appearances, computed from the colours and palettes themselves.
    void contrastMeetsTheRules_data() {
        QTest::addColumn<QColor>("foreground");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<double>("minimum");
        for (Appearance a : {Appearance::light, Appearance::dark}) {
            // Palettes are computed for both appearances without applying them, so this table
            // leaves the running application untouched.
            const QPalette p = paletteFor(a);
            const QString name = a == Appearance::dark ? "dark " : "light ";
            const QColor window = p.color(QPalette::Window), base = p.color(QPalette::Base);
            // A translucent fill has no contrast of its own, so it is first mixed with the window
            // behind it. The dark card, white at alpha 13, adds about 5% white (13 / 255).
            const QColor card = over(UI::cardFill.resolve(a), window);
            const QColor sidebar = UI::sidebarFill.resolve(a);
            const QColor segmentTrack = over(SystemColor::pickerTrack.resolve(a), window);
            const std::vector<std::pair<QString, QColor>> surfaces = {
                {"window", window}, {"field", base}, {"box", card}, {"sidebar", sidebar}};
            // The appearance name in front keeps light and dark rows apart in the results.
            auto row = [&](const QString& what, QColor fg, QColor bg, double minimum) {
                QTest::newRow(qPrintable(name + what)) << fg << bg << minimum;
            };
            // Eight rows for four surfaces make 32, and the ten single rows below bring each
            // appearance to 42.
            for (const auto& [surface, bg] : surfaces) {
                row("text on " + surface, p.color(QPalette::WindowText), bg, 4.5);
                row("secondary text on " + surface, SystemColor::secondaryLabel.resolve(a), bg,
                    4.5);
                row("link on " + surface, SystemColor::link.resolve(a), bg, 4.5);
                row("tertiary marks on " + surface, SystemColor::tertiaryLabel.resolve(a), bg, 3);
                row("focus ring on " + surface, SystemColor::focusRing.resolve(a), bg, 3);
                row("control edge on " + surface, SystemColor::controlBorder.resolve(a), bg, 3);
                row("switch on " + surface, SystemColor::accent.resolve(a), bg, 3);
                // The off track is mixed with the surface it lies on and then compared with that
                // same surface, so the result differs from surface to surface.
                row("switch off on " + surface, over(SystemColor::switchOff.resolve(a), bg), bg, 3);
            }
            row("field text", p.color(QPalette::Text), base, 4.5);
            row("button text", p.color(QPalette::ButtonText), p.color(QPalette::Button), 4.5);
            row("selected text", p.color(QPalette::HighlightedText), p.color(QPalette::Highlight),
                4.5);
            row("prominent button title", Qt::white, SystemColor::accentFill.resolve(a), 4.5);
            row("focus ring inside a prominent button", Qt::white,
                SystemColor::accentFill.resolve(a), 3);
            // Here the track is the background and the white knob the foreground, so the off
            // colour is held from two sides: it must stand out from the surface and leave the knob
            // visible.
            row("switch knob on its track", Qt::white,
                over(SystemColor::switchOff.resolve(a), window), 3);
            // The chosen segment is told from the groove by its fill alone, and both titles are
            // text.
            row("selected segment fill on the picker", SegmentedPicker::chosenFill.resolve(a),
                segmentTrack, 3);
            row("selected segment title", SegmentedPicker::chosenTitle.resolve(a),
                SegmentedPicker::chosenFill.resolve(a), 4.5);
            row("focus ring around the selected segment", SystemColor::focusRing.resolve(a),
                segmentTrack, 3);
            row("segment title on the picker", p.color(QPalette::WindowText), segmentTrack, 4.5);
        }
    }

    void contrastMeetsTheRules() {
        QFETCH(QColor, foreground);
        QFETCH(QColor, background);
        QFETCH(double, minimum);
        const double ratio = contrastRatio(foreground, background);
        // The unrounded ratio is compared but two decimals are printed, so 4.496 fails a limit of
        // 4.5 while the message shows 4.50. Colours are printed with their alpha, since a
        // translucent foreground changes the result.
        QVERIFY2(ratio >= minimum, qPrintable(QString("%1:1 (%2 on %3), wanted %4:1")
                                                  .arg(ratio, 0, 'f', 2)
                                                  .arg(foreground.name(QColor::HexArgb),
                                                       background.name(QColor::HexArgb))
                                                  .arg(minimum)));
    }

    // Fixes the formula the table above relies on. Black on white is the largest possible ratio,
    // (1 + 0.05) / (0 + 0.05) = 21, and is compared as 2100 after scaling to hundredths. In the
    // last pair, alpha 128 over white leaves 255 - 128 = 127 in each channel.
    void contrastRatioOfKnownPairs() {
        QCOMPARE(qRound(contrastRatio(Qt::black, Qt::white) * 100), 2100);
        QCOMPARE(qRound(contrastRatio(QColor(0x76, 0x76, 0x76), Qt::white) * 100), 454);
        // Half-transparent black over white is the grey it shows.
        QCOMPARE(contrastRatio(QColor(0, 0, 0, 128), Qt::white),
                 contrastRatio(QColor(127, 127, 127), Qt::white));
    }

    void cardFillFollowsTheWidgetsAppearance() {
        QWidget light, dark;
        // The palette alone decides here: both widgets live in one process under one application
        // appearance and are not shown.
        light.setPalette(paletteFor(Appearance::light));
        dark.setPalette(paletteFor(Appearance::dark));
        QCOMPARE(UI::cardFill.resolve(&light), QColor(255, 255, 255, 191));
        QCOMPARE(UI::cardFill.resolve(&dark), QColor(255, 255, 255, 13));
        QCOMPARE(appearanceOf(&light), Appearance::light);
        QCOMPARE(appearanceOf(&dark), Appearance::dark);
    }

    // Applying an appearance reaches widgets that already exist, dimmed text included.
    void appearanceReachesOpenWidgets() {
        // Sets a known start, whatever appearance the system or an earlier slot left.
        applyAppearance(Appearance::light);
        QWidget window;
        // Created before the switch to dark, so its later colour shows that an existing label was
        // updated. The window owns and deletes it.
        auto* label = new TextLabel("detail", {.level = TextLevel::secondary}, &window);
        window.show();
        QCOMPARE(currentAppearance(), Appearance::light);
        QCOMPARE(label->palette().color(QPalette::WindowText),
                 SystemColor::secondaryLabel.resolve(Appearance::light));

        applyAppearance(Appearance::dark);
        QCOMPARE(currentAppearance(), Appearance::dark);
        QCOMPARE(appearanceOf(label), Appearance::dark);
        QCOMPARE(label->palette().color(QPalette::WindowText),
                 SystemColor::secondaryLabel.resolve(Appearance::dark));
        auto* proxy = qobject_cast<QProxyStyle*>(QApplication::style());
        // The next line uses the pointer, so another kind of style has to stop the test here.
        QVERIFY(proxy);
        QCOMPARE(proxy->baseStyle()->name().toLower(), QString("fusion"));
        QCOMPARE(QApplication::font().pixelSize(), 13);
        applyAppearance(Appearance::light);
    }

    // The dots over Ö and Ü stand above the interface font's ascent at the pages' sizes; a
    // label that cut them would draw "Ö" as "O". All the ink of the letter drawn freely must be
    // in the label's picture.
    void turkishCapitalsKeepTheirMarks() {
        // The ink of a picture: how far each pixel is from the background in its corner.
        auto ink = [](const QImage& image) {
            // The corner pixel must be free of ink for this to work. Taking the distance from it
            // makes the sum valid for dark text on light and light text on dark.
            const int background = qGray(image.pixel(0, 0));
            long total = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    total += std::abs(qGray(image.pixel(x, y)) - background);
            return total;
        };
        for (int size : {12, 13, 14}) {
            TextLabel label(QStringLiteral("ÖÜ"), {.size = size, .wraps = false});
            label.adjustSize();
            const QImage shown = label.grab().toImage();

            // The canvas is three label heights tall and the text line starts one label height
            // down, so marks above the ascent have room to be drawn. The extra 20 pixels do the
            // same for the width.
            QImage free(shown.width() + 20, shown.height() * 3, QImage::Format_RGB32);
            // Uses the label's own background, so both sums measure the same contrast.
            free.fill(shown.pixel(0, 0));
            QPainter painter(&free);
            painter.setFont(label.font());
            painter.setPen(label.palette().color(QPalette::WindowText));
            painter.drawText(QPointF(0, shown.height() + QFontMetrics(label.font()).ascent()),
                             label.text());
            painter.end();
            QVERIFY2(
                ink(shown) * 100 >= ink(free) * 97,
                qPrintable(QString("%1 px: %2 of %3").arg(size).arg(ink(shown)).arg(ink(free))));
        }
    }

    void labelsShowPlainText() {
        // Text with tags and an entity must be shown as typed. A QLabel left at its default would
        // guess the format and could render this as rich text.
        TextLabel label("<b>Ayşe</b> &amp; <i>co</i>");
        QCOMPARE(label.textFormat(), Qt::PlainText);
        QCOMPARE(label.text(), QString("<b>Ayşe</b> &amp; <i>co</i>"));
    }

    // The rows fix which addresses may open: https with a host, mailto, and http for the local
    // machine alone.
    void openableAddresses_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("openable");
        QTest::newRow("https") << "https://example.com/yardim" << true;
        // QUrl lower-cases the scheme while parsing, so capitals make no difference.
        QTest::newRow("https upper-case scheme") << "HTTPS://example.com" << true;
        QTest::newRow("mailto") << "mailto:destek@example.com" << true;
        QTest::newRow("http on loopback") << "http://127.0.0.1:5050/api/health" << true;
        QTest::newRow("http on localhost") << "http://localhost:8080/" << true;
        QTest::newRow("http on ::1") << "http://[::1]:5050/" << true;
        QTest::newRow("http elsewhere") << "http://example.com/" << false;
        QTest::newRow("http on 127-looking name") << "http://127.0.0.1.example.com/" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("custom scheme") << "tavremul://open" << false;
        QTest::newRow("https without host") << "https:///path" << false;
        QTest::newRow("empty") << "" << false;
        // StrictMode does not repair the space in the host, so the QUrl is invalid.
        QTest::newRow("not a url") << "https://exa mple.com" << false;
    }

    void openableAddresses() {
        QFETCH(QString, address);
        QFETCH(bool, openable);
        QCOMPARE(isOpenableAddress(QUrl(address, QUrl::StrictMode)), openable);
    }

    void openAddressHandsHttpsToTheDesktop() {
        AddressSink sink;
        // Routes https to the sink inside this process, so no browser starts.
        QDesktopServices::setUrlHandler("https", &sink, "open");
        openAddress("https://example.com/a?b=c");
        // Removed before the comparison, because a failing QCOMPARE returns at once and the
        // handler would then outlive the local sink.
        QDesktopServices::unsetUrlHandler("https");
        QCOMPARE(sink.opened, QList<QUrl>{QUrl("https://example.com/a?b=c")});
    }

    // A refused address ends in the alert, which names the address as plain text.
    void openAddressAlertsForARefusedAddress() {
        AddressSink sink;
        // Registered so that an address handed over by mistake would show up in the sink.
        QDesktopServices::setUrlHandler("file", &sink, "open");
        const QString address = "file:///tmp/<b>x</b>";
        QString informative;
        // Starts at a value other than the expected one, so the last check fails if the alert was
        // not inspected.
        Qt::TextFormat format = Qt::AutoText;
        // Has to be queued before openAddress, which blocks while the alert is open. The timer
        // fires inside the alert's own event loop and closes it, which lets openAddress return.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            // Qt gives the label for the informative text this object name inside QMessageBox.
            auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel");
            QVERIFY(label);
            // Copied out now, since the box may be gone once openAddress has returned.
            informative = label->text();
            format = label->textFormat();
            box->close();
        });
        openAddress(address);
        QDesktopServices::unsetUrlHandler("file");
        QVERIFY(sink.opened.isEmpty());
        QVERIFY2(informative.contains(address), qPrintable(informative));
        QCOMPARE(format, Qt::PlainText);
    }
};

// Builds the application object and runs the slots. The moc include below is needed because
// classes with Q_OBJECT are defined in this source file.
QTEST_MAIN(ColorsTest)
#include "Colors_test.moc"
