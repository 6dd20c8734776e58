// The image group's actions with answered panels over real images: what each asks, the answers
// it accepts, what it writes beside the images, and the counted summary with one line for each
// image that failed.

#include <QAccessible>
#include <QApplication>
#include <QImageReader>
#include <QTest>

#include "../ops/TestImages.h"
#include "ToolsPageSupport.h"
#include "app/tools/ops/ImageTools.h"
#include "app/tools/page/TextQuestion.h"
#include "ui/ModalDialog.h"

// Drives the image group's tool actions on a real model and checks the panels, the strip and the
// files on disk. Each test puts its sources in the fixture's folder, queues the panel answers,
// runs one action through act, and then compares the recorded questions, the strip's tone and
// text, and the folder's listing. Answers must be queued before the action starts, because a panel
// without one counts as cancelled. An unreadable image does not stop a batch: the strip stays
// green and names that file after the summary. The last two tests look at the question windows and
// the page's appearance.
TAVREMUL_QT_TEST_APPLICATION;

using namespace tavremul;
using namespace tavremul::tools;
using tavremul::test::formatted;
using tavremul::test::key;
namespace fs = std::filesystem;

namespace {

// What the strip shows after a batch: the summary, then the failures (file: reason).
QString batchText(const char* title, const QString& summary, const QStringList& failures) {
    // The nesting mirrors the strip: the summary and failures become one body, which then goes
    // into the "done" line after the tool's title. Without failures the body is the bare summary,
    // so no count of zero appears.
    const QString body =
        failures.isEmpty()
            ? summary
            : formatted("tools_batch_failures", summary.toStdString(), failures.size(),
                        failures.join(QStringLiteral(" \u00B7 ")).toStdString());
    return formatted("tools_done", localizedFormat(title), body.toStdString());
}

// One failure entry as batchText expects it: the file's name without its folder, then the
// localized reason.
QString unreadable(const char* name) {
    return QString::fromUtf8(name) + QStringLiteral(": ") + key("tools_err_image_open");
}

// QImageReader takes the size from the file itself, so the checks measure what was written and not
// what the model reports.
QSize sizeOf(const fs::path& file) {
    return QImageReader(QString::fromStdString(file.string())).size();
}

class ImageActions : public test::ToolActionTest {
protected:
    // High-quality JPEG by default, which leaves the compressing tools something to gain; the PNG
    // variant must pass its format, as the name's extension is not used for it here.
    fs::path photo(const std::string& name, int w, int h, const char* format = "JPG",
                   int quality = 95) {
        return test::saved(dir_ / name, test::photo(w, h), format, quality);
    }
    // Plain text under an image's name: the extension passes as an image, and the failure comes
    // only when the content is read.
    fs::path broken(const std::string& name) {
        test::writeFile(dir_ / name, std::string("this is not an image"));
        return dir_ / name;
    }
    // A few pixels of one colour: no smaller JPEG can be made of it.
    fs::path tiny(const std::string& name) {
        // The content is PNG whatever name is given, so a file called a.jpg made here still holds
        // PNG data.
        QImage image(6, 6, QImage::Format_RGB32);
        image.fill(QColor(40, 90, 160));
        return test::saved(dir_ / name, image, "PNG");
    }
};

}  // namespace

// One batch with three fates: a photo that gets a smaller copy, an image that cannot be read, and
// an image already too small to gain anything.
TEST_F(ImageActions, CompressCountsEveryImageThatWentThroughAndListsTheOthers) {
    const fs::path large = photo("tatil.jpg", 2600, 1300);
    panels().pickAnswers.push_back({large, broken("bozuk.png"), tiny("simge.png")});
    act([&] { model().compressImages(); });

    ASSERT_EQ(panels().picks.size(), 1u);
    EXPECT_EQ(panels().picks[0].message,
              formatted("tools_pick_images_for", localizedFormat("tools_run_compress")));
    EXPECT_TRUE(panels().picks[0].multiple);
    EXPECT_EQ(panels().picks[0].extensions,
              QStringList({"jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp"}));
    // One unreadable file among three does not turn the strip red; red is kept for cases such as
    // an invalid answer.
    EXPECT_EQ(model().tone(), ToolsModel::Tone::green);
    // The count is 2 although one copy was written: the small image was handled without error, so
    // it counts as processed. Only the unreadable file is left out and listed.
    EXPECT_EQ(model().text(),
              batchText("tools_run_compress", formatted("tools_images_processed", 2),
                        {unreadable("bozuk.png")}));
    // The photo shrinks to 2000 pixels on its longer side; the small image gets no copy.
    EXPECT_EQ(files(),
              (std::vector<std::string>{"bozuk.png", "simge.png", "tatil.jpg", "tatil_kucuk.jpg"}));
    // The sides keep their ratio: 2600 becomes 2000, and 1300 * 2000 / 2600 gives 1000.
    EXPECT_EQ(sizeOf(dir_ / "tatil_kucuk.jpg"), QSize(2000, 1000));
    EXPECT_LT(fs::file_size(dir_ / "tatil_kucuk.jpg"), fs::file_size(large));
}

TEST_F(ImageActions, ScanCleanUpWritesBlackAndWhitePngsAndACancelledPanelDoesNothing) {
    // No pick answer is queued yet, so this first run meets a cancelled panel and must leave the
    // strip hidden.
    act([&] { model().cleanUpScans(); });
    EXPECT_FALSE(model().visible());

    // An uneven scan: an off-white left half and a dark grey right half that meet at column 20.
    // Neither is pure, so the exact white and black checked below can only come from the clean-up.
    const QImage page = test::halves(40, 20, 20, QColor(205, 200, 190), QColor(70, 60, 60));
    panels().pickAnswers.push_back({test::saved(dir_ / "tarama.jpg", page, "JPG", 95)});
    act([&] { model().cleanUpScans(); });
    EXPECT_EQ(panels().picks.back().message,
              formatted("tools_pick_images_for", localizedFormat("tools_run_sharpen")));
    EXPECT_EQ(model().text(),
              batchText("tools_run_sharpen", formatted("tools_images_processed", 1), {}));
    const QImage clean(QString::fromStdString((dir_ / "tarama_sb.png").string()));
    ASSERT_FALSE(clean.isNull());
    EXPECT_EQ(clean.size(), page.size());
    // Both samples lie 15 columns from the edge at column 20, clear of the blur that JPEG coding
    // leaves around a sharp border.
    EXPECT_EQ(clean.pixelColor(5, 10), QColor(Qt::white));
    EXPECT_EQ(clean.pixelColor(35, 10), QColor(Qt::black));
}

// Two images that differ only by their extension keep it in their outputs' names, so neither
// output reads as a copy "(2)" of the other; a lone image keeps the short name.
TEST_F(ImageActions, CompressKeepsTheExtensionWhereTwoSourcesWouldCollide) {
    // Outputs are JPEG for either source, so with the short name both of these would ask for
    // fotograf_kucuk.jpg.
    const fs::path png = photo("fotograf.png", 1300, 650, "PNG");
    const fs::path jpg = photo("fotograf.jpg", 1300, 650);
    const fs::path alone = photo("deniz.jpg", 1300, 650);
    panels().pickAnswers.push_back({png, jpg, alone});
    act([&] { model().compressImages(); });
    EXPECT_EQ(files(), (std::vector<std::string>{"deniz.jpg", "deniz_kucuk.jpg", "fotograf.jpg",
                                                 "fotograf.png", "fotograf_jpg_kucuk.jpg",
                                                 "fotograf_png_kucuk.jpg"}));
    // The same for a byte budget.
    panels().pickAnswers.push_back({png, jpg});
    // Half a megabyte, typed with a decimal comma. The first run's outputs are left in the folder
    // on purpose.
    panels().textAnswers.push_back(QStringLiteral("0,5"));
    act([&] { model().targetSize(); });
    // The "(2)" here comes from the earlier run's file of the same name. The extension stays in
    // the stem, so each source still has its own series of names.
    EXPECT_TRUE(fs::exists(dir_ / "fotograf_png_kucuk(2).jpg"));
    EXPECT_TRUE(fs::exists(dir_ / "fotograf_jpg_kucuk(2).jpg"));
}

// Every answer is tried on the same 900 x 600 photo, so the outcome depends on the typed text
// alone.
TEST_F(ImageActions, TargetSizeTakesMegabytesWithADecimalCommaAndRefusesTheRest) {
    const fs::path source = photo("foto.jpg", 900, 600);
    const QSize full(900, 600);
    // The budget is in bytes and matters only where the outcome is runs; the other rows leave it
    // at 0.
    struct Case {
        std::optional<QString> answer;
        enum { runs, invalid, cancelled } outcome;
        std::int64_t budget = 0;
    };
    // A megabyte is 1048576 bytes and fractions of a byte are dropped: 1,5 gives 1572864, and 0,02
    // gives 20971.52, so 20971. Surrounding blanks are ignored. An empty answer is an invalid
    // value, while nullopt means the panel was cancelled; the two must not be mixed up.
    const std::vector<Case> cases = {
        {QStringLiteral("1,5"), Case::runs, 1572864},
        {QStringLiteral(" 0.5 \n"), Case::runs, 524288},
        {QStringLiteral("0,02"), Case::runs, 20971},
        {QStringLiteral("0"), Case::invalid},
        {QStringLiteral("-2"), Case::invalid},
        {QStringLiteral("abc"), Case::invalid},
        {QStringLiteral("1e300"), Case::invalid},
        {QString(), Case::invalid},
        {std::nullopt, Case::cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer ? c.answer->toStdString() : "(cancelled)");
        // Closing the strip keeps an earlier message from failing the cancelled case. Removing the
        // output lets each run write the plain name again instead of "(2)", and lets the refused
        // cases expect the source alone.
        model().close();
        fs::remove(dir_ / "foto_kucuk.jpg");
        panels().pickAnswers.push_back({source});
        panels().textAnswers.push_back(c.answer);
        act([&] { model().targetSize(); });
        EXPECT_EQ(panels().picks.back().message, key("tools_pick_target_size"));
        EXPECT_EQ(panels().picks.back().extensions, ToolsModel::imagePatterns());
        const auto& question = panels().questions.back();
        EXPECT_EQ(question.title, key("tools_ask_target_title"));
        EXPECT_EQ(question.prompt, key("tools_ask_target_prompt"));
        EXPECT_EQ(question.initial, QStringLiteral("1"));
        switch (c.outcome) {
            case Case::runs: {
                EXPECT_EQ(model().text(), batchText("tools_run_target_size",
                                                    formatted("tools_target_result", 1), {}));
                const auto size = static_cast<std::int64_t>(fs::file_size(dir_ / "foto_kucuk.jpg"));
                // The budget is a ceiling, not a goal. The next check compares two truth values:
                // 1572864 and 524288 lie above the 500000 divide and must keep 900 x 600, while
                // 20971 lies below it and must not.
                EXPECT_LE(size, c.budget);
                // A roomy budget keeps the full size; a tight one needs a smaller picture.
                EXPECT_EQ(sizeOf(dir_ / "foto_kucuk.jpg") == full, c.budget > 500000) << size;
                break;
            }
            case Case::invalid:
                EXPECT_EQ(model().tone(), ToolsModel::Tone::red);
                EXPECT_EQ(model().text(), key("tools_invalid_value"));
                EXPECT_EQ(files(), std::vector<std::string>{"foto.jpg"});
                break;
            case Case::cancelled:
                EXPECT_FALSE(model().visible());
                EXPECT_EQ(files(), std::vector<std::string>{"foto.jpg"});
                break;
        }
    }
}

TEST_F(ImageActions, TargetSizeCountsTheImagesThatMissedTheBudgetAndGoesOnAfterAFailure) {
    // One kilobyte: a few pixels of one colour fit, a noisy photo never does.
    panels().pickAnswers.push_back(
        {tiny("simge.png"), photo("manzara.jpg", 1200, 900), broken("bozuk.jpg")});
    // 0,001 megabytes is 1048.576 bytes, so the limit works out at 1048, the figure used in the
    // size checks below.
    panels().textAnswers.push_back(QStringLiteral("0,001"));
    act([&] { model().targetSize(); });
    EXPECT_EQ(model().tone(), ToolsModel::Tone::green);
    // The two numbers are the images written and, among them, those over the budget. The
    // unreadable file is in neither and appears only as a failure. A missed budget does not change
    // the green tone.
    EXPECT_EQ(model().text(),
              batchText("tools_run_target_size", formatted("tools_target_result_missed", 2, 1),
                        {unreadable("bozuk.jpg")}));
    EXPECT_LE(fs::file_size(dir_ / "simge_kucuk.jpg"), 1048u);
    // The photo that missed still gets its smallest encoding.
    EXPECT_GT(fs::file_size(dir_ / "manzara_kucuk.jpg"), 1048u);
    EXPECT_FALSE(fs::exists(dir_ / "bozuk_kucuk.jpg"));
}

TEST_F(ImageActions, ConvertWritesFreeNamesInTheChosenFormat) {
    // A half-transparent PNG: as PNG its pixels survive, as JPEG the transparent half is white.
    const QImage image = test::halves(30, 10, 15, QColor(0, 0, 0, 0), QColor(200, 30, 30));
    const fs::path png = test::saved(dir_ / "foto.png", image, "PNG");
    const fs::path bad = broken("bozuk.gif");
    // The cases build on each other: nothing is removed between them, so each output list repeats
    // what the earlier cases wrote. Their order therefore matters.
    struct Case {
        int choice;  // 0 PNG, 1 JPG
        QString summary;
        std::vector<std::string> output;  // the outputs after this case
    };
    const std::vector<Case> cases = {
        {0, QStringLiteral("png"), {"foto_png.png"}},
        {0, QStringLiteral("png"), {"foto_png.png", "foto_png(2).png"}},
        {1, QStringLiteral("jpg"), {"foto_jpg.jpg", "foto_png.png", "foto_png(2).png"}},
        {1,
         QStringLiteral("jpg"),
         {"foto_jpg(2).jpg", "foto_jpg.jpg", "foto_png.png", "foto_png(2).png"}},
    };
    // The two sources, which must still be there after every conversion.
    std::vector<std::string> before = {"bozuk.gif", "foto.png"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choice);
        // The broken file goes along in every round, so the count stays at 1 and the failure is
        // listed each time.
        panels().pickAnswers.push_back({png, bad});
        panels().choiceAnswers.push_back(c.choice);
        act([&] { model().convertImages(); });
        const auto& question = panels().choiceQuestions.back();
        EXPECT_EQ(question.title, key("tools_ask_format_title"));
        EXPECT_EQ(question.prompt, key("tools_ask_format_choice"));
        // The formats the tool writes, offered as a choice; not every source is a PNG.
        EXPECT_EQ(question.choices, (QStringList{"PNG", "JPG"}));
        EXPECT_EQ(question.initial, 0);
        EXPECT_EQ(panels().picks.back().message, key("tools_pick_convert_image"));
        EXPECT_EQ(model().text(),
                  batchText("tools_run_convert",
                            formatted("tools_convert_result", 1, c.summary.toStdString()),
                            {unreadable("bozuk.gif")}));
        // The listing is compared in sorted order, and "(" sorts before ".", so foto_png(2).png
        // comes ahead of foto_png.png. Sorting here spares the table from following that.
        std::vector<std::string> expected = before;
        expected.insert(expected.end(), c.output.begin(), c.output.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files(), expected);
    }
    // Reads the second PNG, to show that a numbered copy is a full conversion too. Column 2 is in
    // the transparent half and column 25 in the red one; PNG is lossless, so the colour must match
    // exactly.
    const QImage asPng(QString::fromStdString((dir_ / "foto_png(2).png").string()));
    EXPECT_EQ(asPng.pixelColor(2, 5).alpha(), 0);
    EXPECT_EQ(asPng.pixelColor(25, 5), QColor(200, 30, 30));
    const Bytes jpeg = test::readFile(dir_ / "foto_jpg.jpg");
    ASSERT_GE(jpeg.size(), 3u);
    // A JPEG stream starts with these bytes, so the content is JPEG and not merely a file with
    // that extension.
    EXPECT_EQ((Bytes(jpeg.begin(), jpeg.begin() + 3)), (Bytes{0xFF, 0xD8, 0xFF}));
    const QImage asJpeg = test::decoded(jpeg);
    // JPEG is lossy, so the half that was transparent is only required to be nearly white.
    EXPECT_GT(asJpeg.pixelColor(2, 5).lightness(), 245);
}

// The format offered first is the other one than the sources'; a cancelled question writes
// nothing.
TEST_F(ImageActions, ConvertOffersTheOtherFormatFirstAndACancelWritesNothing) {
    // The initial value is an index into the offered list, where 0 is PNG and 1 is JPG.
    struct Case {
        std::vector<const char*> sources;
        int initial;
    };
    // JPG is offered first only when every source is named .png, in either letter case. One JPEG
    // in the mix, or another format such as WebP, brings the offer back to PNG.
    const Case cases[] = {
        {{"a.png"}, 1},           {{"a.PNG", "b.png"}, 1}, {{"a.jpg"}, 0},
        {{"a.jpeg", "b.JPG"}, 0}, {{"a.png", "b.jpg"}, 0}, {{"a.webp"}, 0},
    };
    for (const Case& c : cases) {
        std::vector<fs::path> sources;
        // All these files hold PNG data, so the differing offers can only follow from the names.
        for (const char* name : c.sources) sources.push_back(tiny(name));
        SCOPED_TRACE(c.sources.front());
        model().close();
        // Taken after this round's sources are written, because files from earlier rounds stay in
        // the folder.
        const std::vector<std::string> before = files();
        panels().pickAnswers.push_back(sources);
        panels().choiceAnswers.push_back(std::nullopt);
        act([&] { model().convertImages(); });
        EXPECT_EQ(panels().choiceQuestions.back().initial, c.initial);
        EXPECT_FALSE(model().visible());
        EXPECT_EQ(files(), before);
    }
}

// The question itself: a group of radio buttons named by the prompt, the offered one chosen
// and focused; the arrow key moves the choice, Return answers with it, Escape with nothing.
TEST_F(ImageActions, TheFormatQuestionIsAGroupOfRadioButtons) {
    for (const bool confirm : {true, false}) {
        // -1 is neither a choice nor the nullopt of a cancel, so any change from it proves that
        // the callback ran.
        std::optional<int> answer = -1;
        QWidget* window = tools::askChoice(key("tools_ask_format_title"),
                                           key("tools_ask_format_choice"), {"PNG", "JPG"}, 1,
                                           [&](std::optional<int> chosen) { answer = chosen; });
        auto* view = window->findChild<tools::ChoiceQuestionView*>();
        ASSERT_TRUE(view);
        // Key presses and the focus check need an active window, and activation arrives through
        // the event loop, hence the wait before any key is sent.
        window->activateWindow();
        QApplication::setActiveWindow(window);
        ASSERT_TRUE(test::waitUntil([&] { return view->choices()->button(1)->hasFocus(); }));
        QAccessibleInterface* option =
            QAccessible::queryAccessibleInterface(view->choices()->button(1));
        EXPECT_EQ(option->role(), QAccessible::RadioButton);
        EXPECT_TRUE(option->state().checked);
        EXPECT_EQ(option->parent()->role(), QAccessible::Grouping);
        EXPECT_EQ(option->parent()->text(QAccessible::Name), key("tools_ask_format_choice"));
        QTest::keyClick(view->choices()->button(1), Qt::Key_Up);
        EXPECT_EQ(view->choices()->checkedId(), 0);
        // Sent to whichever widget has the focus now, since the arrow key moved it away from
        // button 1.
        QTest::keyClick(QApplication::focusWidget(), confirm ? Qt::Key_Return : Qt::Key_Escape);
        // The callback writes to a local of this round by reference, so the round must not end
        // before the answer has arrived.
        ASSERT_TRUE(test::waitUntil([&] { return answer != std::optional<int>(-1); }));
        // Return gives 0, the choice after the arrow key, and not the 1 offered at first. Escape
        // gives nothing even though a button is still checked.
        EXPECT_EQ(answer, confirm ? std::optional<int>(0) : std::nullopt);
    }
}

// Uses a hosted page with its own model and panels, so the answers go to hosted.panels and not to
// the fixture's panels(). The files still come from the fixture's folder.
TEST_F(ImageActions, ScreensOfABatchWithFailuresAndTheTargetQuestion) {
    auto hosted = test::hostedPage();
    hosted.panels->pickAnswers.push_back(
        {photo("tatil-fotografi-cok-uzun-bir-ad-ile-2026.jpg", 400, 300), broken("bozuk.png"),
         broken("ekran goruntusu (3).webp")});
    act([&] { hosted.page->model().compressImages(); });
    test::saveScreenshot(hosted.host.get(), QStringLiteral("tools-page-images-failures"),
                         test::Background::followsAppearance);

    hosted.page->model().show(key("tools_invalid_value"), ToolsModel::Tone::red);
    test::saveScreenshot(hosted.host.get(), QStringLiteral("tools-page-invalid-value"),
                         test::Background::followsAppearance);

    // The callback ignores its argument because only the window's look matters here.
    QWidget* window = askText(key("tools_ask_target_title"), key("tools_ask_target_prompt"),
                              QStringLiteral("1"), [](std::optional<QString>) {});
    test::saveScreenshot(window, QStringLiteral("tools-question-target"),
                         test::Background::followsAppearance);
    window->close();
    // Waits for the dialog to leave the open count, so that it does not reach into a later test.
    ASSERT_TRUE(test::waitUntil([] { return ui::ModalDialog::openCount() == 0; }));
}
