// The document-tools page on the offscreen platform: the leading tile layout, the runner and the
// result strip through a run, the catalogue of tiles, the one-line question, and screenshots in
// light and dark.

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <future>

#include "ToolsPageSupport.h"
#include "app/tools/page/DocumentToolsPage.h"
#include "app/tools/page/LeadingFlow.h"
#include "app/tools/page/TextQuestion.h"
#include "app/tools/page/ToolViews.h"
#include "tools/core/ToolError.h"
#include "ui/ModalDialog.h"
#include "ui/UI.h"

// Tests the layout arithmetic as plain functions, and the model, the strip and the page as live
// widgets whose file panels are fakes with queued answers. A job runs off the test's thread and
// its outcome comes back through the event loop, so right after a run starts only the progress
// line can be read. Tests that look at that line hold the job at a gate, check, open the gate and
// then call waitForJobs before reading the outcome. Dialogs are driven while they are open.
// Settings that outlive one test, such as the appearance and the reveal hook, are put back at the
// end.
TAVREMUL_QT_TEST_APPLICATION;

using namespace tavremul;
using namespace tavremul::tools;
using tavremul::test::formatted;
using tavremul::test::key;
using tavremul::test::waitForJobs;
using tavremul::test::waitUntil;

namespace {

// The colour of the strip's accent bar, read from its pixels.
QColor barColor(ResultStrip* strip) {
    // The strip must be laid out by now, because the card's height picks the row to read. The
    // image's pixels match widget coordinates only at a device pixel ratio of 1.
    const QImage image = strip->grab().toImage();
    // x = 14 is two pixels inside a bar that starts at 12, and half the card's height keeps the
    // sample away from the bar's ends.
    return image.pixelColor(12 + 2, strip->card()->height() / 2);
}

// A gate a job waits at until the test opens it.
struct Gate {
    // Declared before the future, since members are initialised in order and the future is taken
    // from this promise.
    std::promise<void> promise;
    // A shared future can be waited on through a const capture, and a wait that starts after the
    // opening returns at once.
    std::shared_future<void> future = promise.get_future().share();
    // Works once per gate: a second set_value throws std::future_error, so each run that has to be
    // held gets a new Gate.
    void open() { promise.set_value(); }
};

}  // namespace

// ---- LeadingFlow -------------------------------------------------------------------------------

TEST(LeadingFlow, FillsRowsFromTheLeadingEdge) {
    // With the gap of 8 used below, columns repeat every 164 + 8 = 172 pixels and rows every 84 +
    // 8 = 92.
    const QSize tile(164, 84);
    struct Case {
        int tiles;
        int width;  // -1: no width
        std::vector<QPoint> at;
        QSize size;
    };
    // Four tiles need 4 * 164 + 3 * 8 = 680 pixels and five need 852, so at 700 the fifth wraps
    // and the height is 84 + 8 + 84 = 176. The measured width is the width given, not the width
    // used; without one it is the full single row, 852. No tiles give height 0.
    const std::vector<Case> cases = {
        {5, 700, {{0, 0}, {172, 0}, {344, 0}, {516, 0}, {0, 92}}, {700, 176}},
        {5, -1, {{0, 0}, {172, 0}, {344, 0}, {516, 0}, {688, 0}}, {852, 84}},
        // The fourth tile ends exactly at 680 and stays; at 679 it moves down.
        {4, 680, {{0, 0}, {172, 0}, {344, 0}, {516, 0}}, {680, 84}},
        {4, 679, {{0, 0}, {172, 0}, {344, 0}, {0, 92}}, {679, 176}},
        {0, 300, {}, {300, 0}},
        {0, -1, {}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tiles << " tiles in " << c.width);
        const std::vector<QSize> sizes(static_cast<size_t>(c.tiles), tile);
        EXPECT_EQ(LeadingFlow::measure(sizes, 8, c.width), c.size);
        // place() needs real bounds, so "no width" becomes one far wider than any row here and
        // nothing wraps.
        const QRect bounds(0, 0, c.width < 0 ? 100000 : c.width, 1000);
        const auto places = LeadingFlow::place(sizes, 8, bounds);
        // Stops the test before the loop indexes c.at with a count that doesn't match.
        ASSERT_EQ(places.size(), c.at.size());
        for (size_t i = 0; i < places.size(); ++i) {
            EXPECT_EQ(places[i].topLeft(), c.at[i]) << "tile " << i;
            EXPECT_EQ(places[i].size(), tile);
        }
    }
}

TEST(LeadingFlow, KeepsAnOverwideChildWholeAtTheLeftAndAlignsRowsAtTheirTops) {
    // The reported width stays at the 300 offered even though the child is 500 wide; only its
    // placement overflows.
    EXPECT_EQ(LeadingFlow::measure({QSize(500, 84)}, 8, 300), QSize(300, 84));
    // The bounds start at (10, 20) to show that places are given in the coordinates of the bounds,
    // not relative to their corner.
    const auto wide = LeadingFlow::place({QSize(500, 84)}, 8, QRect(10, 20, 300, 200));
    EXPECT_EQ(wide[0], QRect(10, 20, 500, 84));
    // A tall neighbour sets the row's height; the short one stays at the top.
    const auto mixed = LeadingFlow::place({QSize(100, 30), QSize(100, 60), QSize(100, 10)}, 8,
                                          QRect(0, 0, 210, 0));
    // The first two children end at 100 + 8 + 100 = 208, within 210. The third would end at 316
    // and wraps to y = 60 + 8 = 68, below the taller of the two. The bounds' height of 0 limits
    // nothing.
    EXPECT_EQ(mixed[1], QRect(108, 0, 100, 60));
    EXPECT_EQ(mixed[2], QRect(0, 68, 100, 10));
}

// ---- the runner and the strip ------------------------------------------------------------------

TEST(ToolsModel, RunShowsProgressThenTheOutcome) {
    // The model owns the fake panels, so `panels` is valid only while `model` lives.
    auto [panels, model] = test::fakeModel();
    EXPECT_FALSE(model->visible());
    EXPECT_TRUE(model->text().isEmpty());
    EXPECT_EQ(model->tone(), ToolsModel::Tone::orange);

    struct Case {
        const char* name;
        std::function<QString()> job;
        ToolsModel::Tone tone;
        QString text;
    };
    const QString title = QStringLiteral("Döndürme");
    // One case for each way a job can end: a returned text, a ToolError whose message is shown as
    // it is, and a file system exception that is turned into a localized message.
    const std::vector<Case> cases = {
        {"result", [] { return QStringLiteral("a_dondurulmus.pdf"); }, ToolsModel::Tone::green,
         QString::fromStdString(
             localizedFormat("tools_done", title.toStdString(), "a_dondurulmus.pdf"))},
        {"tool error", []() -> QString { throw ToolError::fromKey("tools_err_no_pages_to_merge"); },
         ToolsModel::Tone::red,
         QString::fromStdString(localizedFormat("tools_failed", title.toStdString(),
                                                localizedFormat("tools_err_no_pages_to_merge")))},
        {"file system error",
         []() -> QString {
             // The exception carries a full path and an error code. The expected text keeps only
             // the file name, rapor.pdf, and replaces the system's wording with the localized "not
             // found".
             throw std::filesystem::filesystem_error(
                 "open", "/gone/rapor.pdf",
                 std::make_error_code(std::errc::no_such_file_or_directory));
         },
         ToolsModel::Tone::red,
         QString::fromStdString(
             localizedFormat("tools_failed", title.toStdString(),
                             localizedFormat("tools_err_file", "rapor.pdf",
                                             localizedFormat("error_sys_not_found"))))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared with the job, which runs on another thread and keeps its own reference to the
        // gate.
        auto gate = std::make_shared<Gate>();
        // The job has to block here; otherwise its outcome could replace the progress line before
        // the checks below read it.
        model->run(title, [gate, job = c.job] {
            gate->future.wait();
            return job();
        });
        // At once: the title and an ellipsis in orange, whatever was shown before.
        EXPECT_TRUE(model->visible());
        // From the second case on this also shows that a run resets the tone, which the previous
        // case left green or red.
        EXPECT_EQ(model->tone(), ToolsModel::Tone::orange);
        EXPECT_EQ(model->text(), title + QChar(0x2026));
        gate->open();
        // Pumps the event loop as well as waiting: the outcome is applied on this thread, so
        // blocking here without the loop would never show it.
        ASSERT_TRUE(waitForJobs());
        EXPECT_EQ(model->tone(), c.tone);
        EXPECT_EQ(model->text(), c.text);
    }
}

TEST(ToolsModel, RunsOneJobAtATimeAndEndsWithTheLastOutcome) {
    auto [panels, model] = test::fakeModel();
    auto gate = std::make_shared<Gate>();
    auto firstDone = std::make_shared<std::atomic<bool>>(false);
    // Both flags are atomic because jobs set them off the test's thread, and shared so that they
    // live as long as the jobs do.
    auto overlapped = std::make_shared<std::atomic<bool>>(false);
    model->run(QStringLiteral("A"), [gate, firstDone] {
        gate->future.wait();
        firstDone->store(true);
        return QStringLiteral("a");
    });
    model->run(QStringLiteral("B"), [firstDone, overlapped]() -> QString {
        // A sets firstDone as its last step before returning, so finding it false here means that
        // B started while A was still at the gate.
        if (!firstDone->load()) overlapped->store(true);
        throw ToolError(QStringLiteral("bozuk").toStdString());
    });
    // The strip names the tool started last, although A is still waiting and B has not begun.
    EXPECT_EQ(model->text(), QStringLiteral("B") + QChar(0x2026));
    gate->open();
    ASSERT_TRUE(waitForJobs());
    EXPECT_FALSE(overlapped->load());
    EXPECT_EQ(model->tone(), ToolsModel::Tone::red);
    // A's success must not remain on show: jobs finish in the order they were started, so B's
    // failure is the final text.
    EXPECT_EQ(model->text(), QString::fromStdString(localizedFormat("tools_failed", "B", "bozuk")));
}

TEST(ToolsModel, AnOutcomeForAModelThatIsGoneIsDropped) {
    auto gate = std::make_shared<Gate>();
    {
        // The inner scope destroys the model while its job is still held at the gate, so the
        // outcome arrives with no model to receive it.
        auto [panels, model] = test::fakeModel();
        model->run(QStringLiteral("A"), [gate] {
            gate->future.wait();
            return QStringLiteral("a");
        });
    }
    gate->open();
    // The count of running jobs is static and needs no model. It must reach 0 even when the
    // outcome is dropped, or every later waitForJobs would time out.
    EXPECT_TRUE(waitForJobs());
}

TEST(ToolsModel, BatchListsFailuresAfterTheSummary) {
    // Without failures the summary comes back unchanged, with no count and no separator.
    EXPECT_EQ(ToolsModel::batch(QStringLiteral("3 dosya"), {}), QStringLiteral("3 dosya"));
    const QStringList failures = {QStringLiteral("a.png: okunamadı"),
                                  QStringLiteral("b.png: çok büyük")};
    // The failures are counted (2 here) and joined with a middle dot, so the whole batch still
    // fits the strip's single message.
    EXPECT_EQ(ToolsModel::batch(QStringLiteral("1 dosya"), failures),
              QString::fromStdString(localizedFormat("tools_batch_failures", "1 dosya", "2",
                                                     "a.png: okunamadı \u00B7 b.png: çok büyük")));
}

TEST(ResultStrip, FollowsTheModelThroughARunAndClosing) {
    auto hosted = test::hostedPage();
    ToolsModel& model = hosted.page->model();
    ResultStrip* strip = hosted.page->strip();
    EXPECT_FALSE(strip->isVisible());  // a new page shows no strip

    // Bar colours are compared with the palette's light values, so the light appearance has to be
    // in force while this test runs.
    const auto light = ui::Appearance::light;
    auto gate = std::make_shared<Gate>();
    model.run(QStringLiteral("T"), [gate] {
        gate->future.wait();
        return QStringLiteral("R");
    });
    // Lets the strip that has just appeared get its layout before its pixels are read.
    QApplication::processEvents();
    ASSERT_TRUE(strip->isVisible());
    EXPECT_EQ(strip->messageLabel()->text(), QStringLiteral("T…"));
    EXPECT_EQ(barColor(strip), ui::UI::orange.resolve(light));
    gate->open();
    ASSERT_TRUE(waitForJobs());
    EXPECT_EQ(barColor(strip), ui::UI::green.resolve(light));
    EXPECT_EQ(strip->messageLabel()->text(),
              QString::fromStdString(localizedFormat("tools_done", "T", "R")));

    // No gate this time, because only the outcome is of interest and the progress line was checked
    // above.
    model.run(QStringLiteral("T"), []() -> QString { throw ToolError("M"); });
    ASSERT_TRUE(waitForJobs());
    EXPECT_EQ(barColor(strip), ui::UI::red.resolve(light));

    // The close button hides the strip and empties it; the accent stays.
    EXPECT_EQ(strip->closeButton()->accessibleName(), key("win_close"));
    QTest::mouseClick(strip->closeButton(), Qt::LeftButton);
    EXPECT_FALSE(strip->isVisible());
    EXPECT_FALSE(model.visible());
    EXPECT_TRUE(model.text().isEmpty());
    // Closing clears the visibility and the text but not the tone; the next run sets its own.
    EXPECT_EQ(model.tone(), ToolsModel::Tone::red);

    // The next tool shows it again with its progress line.
    auto again = std::make_shared<Gate>();
    // Held at the gate so that the orange progress state can be read before the job's empty result
    // turns the bar green.
    model.run(QStringLiteral("U"), [again] {
        again->future.wait();
        return QString();
    });
    EXPECT_TRUE(strip->isVisible());
    EXPECT_EQ(barColor(strip), ui::UI::orange.resolve(light));
    again->open();
    ASSERT_TRUE(waitForJobs());
}

// One form for every result: the output's file name in the text and "Show in folder", which
// hands the first output to the file manager; a failure or a plain message offers nothing.
TEST(ResultStrip, OffersToShowTheOutputInItsFolder) {
    auto hosted = test::hostedPage();
    ToolsModel& model = hosted.page->model();
    ResultStrip* strip = hosted.page->strip();
    std::vector<fs::path> revealed;
    // The hook is static and serves every strip. It refers to the local `revealed`, so it is
    // cleared before the test ends.
    ResultStrip::setRevealForTesting([&](const fs::path& file) { revealed.push_back(file); });
    const fs::path first = "/belgeler/teklif_numarali.pdf", second = "/belgeler/ek_numarali.pdf";
    // written() is called inside the job: it returns the file names joined with commas as the
    // result text and makes the paths known as the run's outputs.
    model.run(QStringLiteral("T"), [&] {
        return ToolsModel::written(std::vector<fs::path>{first, second});
    });
    ASSERT_TRUE(waitForJobs());
    EXPECT_EQ(strip->messageLabel()->text(),
              QString::fromStdString(
                  localizedFormat("tools_done", "T", "teklif_numarali.pdf, ek_numarali.pdf")));
    ASSERT_TRUE(strip->revealButton()->isVisible());
    EXPECT_EQ(strip->revealButton()->text(), key("tools_show_in_folder"));
    // The accessible name mentions only the first output, which is also the one the button
    // reveals.
    EXPECT_EQ(strip->revealButton()->accessibleName(),
              key("tools_show_in_folder") + QStringLiteral(": teklif_numarali.pdf"));
    QTest::mouseClick(strip->revealButton(), Qt::LeftButton);
    EXPECT_EQ(revealed, std::vector<fs::path>{first});

    // The output is reported before the job fails. A failed run must still end with no outputs, so
    // that the strip doesn't offer a file from a tool that didn't finish.
    model.run(QStringLiteral("T"), [&]() -> QString {
        ToolsModel::written(first);
        throw ToolError("M");
    });
    ASSERT_TRUE(waitForJobs());
    EXPECT_TRUE(model.outputs().empty());
    EXPECT_FALSE(strip->revealButton()->isVisible());
    // A message shown without a job has no outputs either, so the button stays hidden even with a
    // green tone.
    model.show(QStringLiteral("bilgi"), ToolsModel::Tone::green);
    EXPECT_FALSE(strip->revealButton()->isVisible());
    ResultStrip::setRevealForTesting({});
}

TEST(ResultStrip, TheCloseButtonFollowsTheAppearance) {
    auto hosted = test::hostedPage();
    // The strip has to be visible with a message, or there would be no close button to draw.
    hosted.page->model().show(QStringLiteral("x"), ToolsModel::Tone::green);
    // The glyph's strongest contrast to the card: dark in the light appearance, light in dark.
    const auto glyphLightness = [&](ui::Appearance appearance) {
        // The appearance applies to the whole application; the events processed next let the
        // widgets restyle before the button is grabbed.
        ui::applyAppearance(appearance);
        QApplication::processEvents();
        ResultStrip* strip = hosted.page->strip();
        QPushButton* button = strip->closeButton();
        const QImage image =
            strip->grab(QRect(button->mapTo(strip, QPoint(0, 0)), button->size())).toImage();
        // Each extreme starts at the opposite end of the 0 to 255 range, so the first pixel
        // replaces both.
        int darkest = 255, lightest = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                darkest = std::min(darkest, image.pixelColor(x, y).lightness());
                lightest = std::max(lightest, image.pixelColor(x, y).lightness());
            }
        return appearance == ui::Appearance::light ? darkest : lightest;
    };
    // The limits lie well apart, so antialiasing doesn't matter, but a glyph that kept one colour
    // in both appearances would fail one of the two checks.
    EXPECT_LT(glyphLightness(ui::Appearance::light), 100);
    EXPECT_GT(glyphLightness(ui::Appearance::dark), 160);
    // Other tests compare colours with the light palette, so the light appearance is restored.
    ui::applyAppearance(ui::Appearance::light);
}

TEST(ResultStrip, AMessageOfMoreLinesMovesTheTilesWithoutSqueezingThem) {
    auto hosted = test::hostedPage();
    ToolsModel& model = hosted.page->model();
    // The phrase has 20 characters, so the repeated text has 400 and must wrap to several lines.
    const QString longer = QString(QStringLiteral("uzun bir hata metni ")).repeated(20);
    // Short, long and short again: the tiles have to move down for the long message and the layout
    // has to settle again once it is gone.
    for (const QString& message : {QStringLiteral("kısa"), longer, QStringLiteral("kısa")}) {
        model.show(message, ToolsModel::Tone::red);
        // One pass is not enough, because a changed height can post further layout requests to the
        // parents, which are handled in later passes.
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        // The bottom edge of whatever stands above the next group: first the strip, then each
        // group in turn.
        int below = hosted.page->strip()->geometry().bottom();
        for (QWidget* group : hosted.page->findChildren<QWidget*>(QStringLiteral("toolGroup"))) {
            // A group squeezed to make room for the message would be lower than the height its
            // wrapped rows need at this width.
            EXPECT_EQ(group->height(), group->heightForWidth(group->width()))
                << message.size() << " characters";
            // Strictly greater, so a group may neither overlap what is above it nor appear out of
            // order. Both values are relative to the parent.
            EXPECT_GT(group->y(), below);
            below = group->geometry().bottom();
        }
    }
}

// ---- the page ----------------------------------------------------------------------------------

TEST(DocumentToolsPage, ShowsTheCatalogueInFourGroups) {
    auto hosted = test::hostedPage();
    const auto groups = hosted.page->findChildren<QWidget*>(QStringLiteral("toolGroup"));
    ASSERT_EQ(groups.size(), 4);
    // Titles are localization keys except in the third group, whose titles are shown as written,
    // such as "PDF → ODT".
    const std::vector<std::pair<const char*, std::vector<const char*>>> expected = {
        {"tools_group_pdf",
         {"tools_merge", "tools_images_to_pdf", "tools_rotate", "tools_split", "tools_scale_a4",
          "tools_page_numbers", "tools_watermark", "tools_signature_field", "tools_clean_metadata",
          "tools_size_report"}},
        {"tools_group_image",
         {"tools_compress", "tools_target_size", "tools_sharpen", "tools_convert_image"}},
        {"tools_group_convert", {"PDF → ODT", "UDF → PDF", "PDF → UDF", "UDF → ODT", "ODT → UDF"}},
        {"tools_group_archive", {"tools_create_zip", "tools_extract"}},
    };
    // Filled only for the third group, where no description key can be formed from the title. The
    // other groups add "_desc" to the title's key, so tools_merge is described by
    // tools_merge_desc.
    const std::vector<std::vector<const char*>> details = {
        {},
        {},
        {"tools_pdf_to_odt_desc", "tools_udf_to_pdf_desc", "tools_pdf_to_udf_desc",
         "tools_udf_to_odt_desc", "tools_odt_to_udf_desc"},
        {}};
    int total = 0;
    for (int g = 0; g < 4; ++g) {
        const auto& [header, titles] = expected[static_cast<size_t>(g)];
        QWidget* group = groups[g];
        // Direct children only, so that the header is found and not the labels inside the tiles.
        const auto labels = group->findChildren<ui::TextLabel*>(Qt::FindDirectChildrenOnly);
        ASSERT_FALSE(labels.isEmpty());
        EXPECT_EQ(labels.first()->text(), key(header));
        const auto tiles = group->findChildren<ToolTile*>();
        // Has to match before the loop, which indexes the tiles by the position of the expected
        // title.
        ASSERT_EQ(tiles.size(), static_cast<qsizetype>(titles.size())) << header;
        for (size_t i = 0; i < titles.size(); ++i) {
            ToolTile* tile = tiles[static_cast<qsizetype>(i)];
            const bool fixed = g == 2;
            const QString title = fixed ? QString::fromUtf8(titles[i]) : key(titles[i]);
            const QString detail =
                fixed ? key(details[2][i]) : key((std::string(titles[i]) + "_desc").c_str());
            EXPECT_EQ(tile->nameLabel()->text(), title);
            // The description in at most two lines, elided when longer; whole in the tooltip.
            const QString shown = tile->detailLabel()->text();
            EXPECT_TRUE(shown == detail || shown.endsWith(QChar(0x2026))) << shown.toStdString();
            // One line break at most means two lines at most.
            EXPECT_LE(shown.count(QLatin1Char('\n')), 1);
            EXPECT_EQ(tile->toolTip(), detail);
            EXPECT_EQ(tile->accessibleDescription(), detail);
            EXPECT_EQ(tile->accessibleName(), title);
            EXPECT_EQ(tile->size(), QSize(164, 84));
            EXPECT_TRUE(tile->isEnabled());
            // Four tiles to a row of the 780-pixel column, from its left edge.
            EXPECT_EQ(tile->pos(),
                      QPoint(static_cast<int>(i % 4) * 172, static_cast<int>(i / 4) * 92))
                << title.toStdString();
            // Positions restart in each group: the tenth PDF tile has i = 9, so it stands in
            // column 1 of row 2, at (172, 184).
            ++total;
        }
    }
    // 10 + 4 + 5 + 2 tiles. The tests that pick tiles by number rely on this total and on the
    // order above.
    EXPECT_EQ(total, 21);
}

TEST(DocumentToolsPage, ATileStartsItsActionAndACancelledPanelChangesNothing) {
    auto hosted = test::hostedPage();
    // Searching the whole page returns the tiles in catalogue order, so index 0 is the first PDF
    // tool.
    const auto tiles = hosted.page->findChildren<ToolTile*>();
    // No answer is queued, so the fake returns an empty list, which means cancelled. The request
    // is already recorded when the click returns.
    QTest::mouseClick(tiles[0], Qt::LeftButton);  // merge
    ASSERT_EQ(hosted.panels->picks.size(), 1u);
    EXPECT_EQ(hosted.panels->picks[0].message, key("tools_pick_merge"));
    EXPECT_TRUE(hosted.panels->picks[0].multiple);
    EXPECT_EQ(hosted.panels->picks[0].extensions, QStringList{QStringLiteral("pdf")});
    EXPECT_TRUE(hosted.panels->saves.empty());
    EXPECT_FALSE(hosted.page->strip()->isVisible());
}

TEST(DocumentToolsPage, EveryTileOfTheImageConversionAndArchiveGroupsAsksForItsFiles) {
    auto hosted = test::hostedPage();
    const auto tiles = hosted.page->findChildren<ToolTile*>();
    // Guards the indexing below, which reaches tile 10 + 10 = 20.
    ASSERT_EQ(tiles.size(), 21);
    const QStringList images = ToolsModel::imagePatterns();
    // The image tools put a localized name into the prompt, so the argument is itself a key. The
    // conversions below pass their title as it is.
    const auto pickFor = [](const char* title) {
        return QString::fromStdString(
            localizedFormat("tools_pick_images_for", localizedFormat(title)));
    };
    const auto fileFor = [](const char* title) {
        return QString::fromStdString(localizedFormat("tools_pick_file_for", title));
    };
    const struct {
        QString message;
        QStringList extensions;
    } expected[] = {
        {pickFor("tools_run_compress"), images},
        {key("tools_pick_target_size"), images},
        {pickFor("tools_run_sharpen"), images},
        {key("tools_pick_convert_image"), images},
        {fileFor("PDF → ODT"), {"pdf"}},
        {fileFor("UDF → PDF"), {"udf"}},
        {fileFor("PDF → UDF"), {"pdf"}},
        {fileFor("UDF → ODT"), {"udf"}},
        {fileFor("ODT → UDF"), {"odt"}},
        {key("tools_pick_zip"), {}},
        {key("tools_pick_extract"), {"zip", "tar", "gz", "tgz", "rar", "7z"}},
    };
    // The ten PDF tiles come first, so indices 10 to 20 are the 4 image, 5 conversion and 2
    // archive tools, in the order of `expected`.
    for (int i = 0; i < 11; ++i) {
        SCOPED_TRACE(i);
        QTest::mouseClick(tiles[10 + i], Qt::LeftButton);
        // Each click must add exactly one request, so a tile that asks twice or not at all is
        // caught at its own index.
        ASSERT_EQ(hosted.panels->picks.size(), static_cast<size_t>(i + 1));
        const auto& pick = hosted.panels->picks.back();
        EXPECT_EQ(pick.message, expected[i].message);
        EXPECT_EQ(pick.extensions, expected[i].extensions);
        EXPECT_TRUE(pick.multiple);
    }
    // Every panel was cancelled: nothing further was asked and the strip stays hidden.
    EXPECT_TRUE(hosted.panels->questions.empty());
    EXPECT_TRUE(hosted.panels->saves.empty());
    EXPECT_FALSE(hosted.page->strip()->isVisible());
}

// ---- the one-line question ---------------------------------------------------------------------

TEST(AskText, AnswersWithTheTextOnlyWhenConfirmed) {
    struct Case {
        const char* name;
        std::function<void(QWidget* window, TextQuestionView* view)> act;
        std::optional<QString> answer;
    };
    const QString initial = QStringLiteral("10");
    // Clears the prefilled text with real key events. An empty replacement leaves the field empty.
    auto retype = [](TextQuestionView* view, const QString& text) {
        view->field()->selectAll();
        QTest::keyClick(view->field(), Qt::Key_Backspace);
        if (!text.isEmpty()) QTest::keyClicks(view->field(), text);
    };
    // Confirming gives the text as it stands in the field; each way of leaving without confirming
    // gives nullopt, whatever was typed.
    const std::vector<Case> cases = {
        {"OK at once", [](QWidget*, TextQuestionView* v) { v->okButton()->click(); }, initial},
        {"Return in the field",
         [](QWidget*, TextQuestionView* v) { QTest::keyClick(v->field(), Qt::Key_Return); },
         initial},
        {"emptied then OK",
         [&](QWidget*, TextQuestionView* v) {
             // An emptied field that is confirmed answers with an empty string, which is not the
             // same as nullopt: the caller can tell "nothing entered" from "cancelled".
             retype(v, QString());
             v->okButton()->click();
         },
         QString()},
        {"spaces kept",
         [&](QWidget*, TextQuestionView* v) {
             // The spaces must come back untouched; the question doesn't trim what was typed.
             retype(v, QStringLiteral("  7 "));
             QTest::keyClick(v->field(), Qt::Key_Enter);
         },
         QStringLiteral("  7 ")},
        {"Cancel", [](QWidget*, TextQuestionView* v) { v->cancelButton()->click(); }, std::nullopt},
        {"Escape",
         [](QWidget*, TextQuestionView* v) { QTest::keyClick(v->field(), Qt::Key_Escape); },
         std::nullopt},
        {"typed then Escape",
         [&](QWidget*, TextQuestionView* v) {
             retype(v, QStringLiteral("5"));
             QTest::keyClick(v->field(), Qt::Key_Escape);
         },
         std::nullopt},
        {"close box", [](QWidget* w, TextQuestionView*) { w->close(); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        // Starts with a value that no case expects, so a callback that never runs isn't mistaken
        // for a cancelled question.
        std::optional<QString> got = QStringLiteral("unset");
        QWidget* window = askText(QStringLiteral("Böl"), QStringLiteral("Kaç sayfa?"), initial,
                                  [&](std::optional<QString> answer) {
                                      ++calls;
                                      got = answer;
                                  });
        // Key events and the focus check below depend on the window being active, which takes a
        // few turns of the event loop after it is shown.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        EXPECT_EQ(window->width(), 420);
        EXPECT_EQ(window->windowTitle(), QStringLiteral("Böl"));
        auto* view = window->findChild<TextQuestionView*>();
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->field()->text(), initial);
        EXPECT_TRUE(view->field()->hasFocus());
        EXPECT_EQ(calls, 0);  // askText returned with the dialog open
        c.act(window, view);
        ASSERT_TRUE(waitUntil([] { return ui::ModalDialog::openCount() == 0; }));
        // Gives a late or repeated callback the chance to arrive before the calls are counted.
        QApplication::processEvents();
        // Exactly one answer for each question, also when the window is closed by its close box
        // and no button was pressed.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(got, c.answer);
    }
}

TEST(AskText, TwoQuestionsKeepTheirOwnAnswers) {
    std::optional<QString> first, second;
    QWidget* a = askText(QStringLiteral("A"), QString(), QStringLiteral("1"),
                         [&](std::optional<QString> v) { first = v; });
    QWidget* b = askText(QStringLiteral("B"), QString(), QStringLiteral("2"),
                         [&](std::optional<QString> v) { second = v; });
    // The second question doesn't wait for the first; both are open at the same time.
    EXPECT_EQ(ui::ModalDialog::openCount(), 2);
    // Answered in the opposite order to their opening, so answers tied to the order of the dialogs
    // would end up with the wrong question.
    b->findChild<TextQuestionView*>()->okButton()->click();
    a->findChild<TextQuestionView*>()->cancelButton()->click();
    ASSERT_TRUE(waitUntil([] { return ui::ModalDialog::openCount() == 0; }));
    EXPECT_EQ(first, std::nullopt);
    EXPECT_EQ(second, QStringLiteral("2"));
}

// ---- the desktop's panels ---------------------------------------------------------------------

namespace {
// Once the panel is up, hands it to `answer` (which accepts or rejects it).
void whenPanelShows(std::function<void(QFileDialog*)> answer) {
    // Has to be started before the panel is opened: pick and save return only when the panel
    // closes, so the timer must fire from the panel's own event loop.
    auto* timer = new QTimer;
    timer->setInterval(5);
    // Captures by value, because this function has returned long before the first tick.
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            // Stopped before the answer is given, so that events processed while answering can't
            // deliver another tick. The deletion is deferred because the timer is still emitting
            // its signal.
            timer->stop();
            timer->deleteLater();
            answer(dialog);
        }
    });
    timer->start();
}
}  // namespace

TEST(DesktopPanels, OpenAndSavePanelsReturnWhatTheUserChose) {
    test::TempDir dir;
    // The file must really exist: a panel in ExistingFile mode doesn't accept the name of a
    // missing one.
    test::writeFile(dir / "rapor.pdf", std::string("%PDF-1.4\n"));
    auto panels = desktopToolPanels();

    // Shows that the checks inside the callback ran. Only its being non-null is tested, as the
    // dialog may be gone by then.
    QFileDialog* seen = nullptr;
    whenPanelShows([&](QFileDialog* d) {
        seen = d;
        EXPECT_EQ(d->windowTitle(), QStringLiteral("PDF seçin"));
        EXPECT_EQ(d->fileMode(), QFileDialog::ExistingFile);
        // Each letter is matched in both cases, so RAPOR.PDF is offered too on a case-sensitive
        // file system.
        EXPECT_TRUE(d->nameFilters().constFirst().contains(QStringLiteral("*.[pP][dD][fF]")));
        d->setDirectory(QString::fromStdString(dir.path().string()));
        d->selectFile(QStringLiteral("rapor.pdf"));
        // QFileDialog::accept is protected, while QDialog's is public. The call is virtual, so the
        // file dialog's own checks still run.
        static_cast<QDialog*>(d)->accept();  // as the panel's own button does
    });
    const auto chosen = panels->pick(QStringLiteral("PDF seçin"), false, {QStringLiteral("pdf")});
    ASSERT_NE(seen, nullptr);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], dir / "rapor.pdf");

    whenPanelShows([](QFileDialog* d) { d->reject(); });
    // A rejected panel gives an empty list, the same answer as the fake's empty queue.
    EXPECT_TRUE(panels->pick(QStringLiteral("x"), true, {}).empty());

    whenPanelShows([&](QFileDialog* d) {
        EXPECT_EQ(d->windowTitle(), key("tools_save_title"));
        EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptSave);
        // It starts beside the sources, where the page says outputs go.
        EXPECT_EQ(d->directory().absolutePath().toStdString(), dir.path().string());
        d->setDirectory(QString::fromStdString(dir.path().string()));
        d->selectFile(QStringLiteral("birlesik"));  // the suffix comes from the panel
        static_cast<QDialog*>(d)->accept();         // as the panel's own button does
    });
    EXPECT_EQ(panels->save(key("tools_save_title"), QStringLiteral("birlesik.pdf"),
                           QStringLiteral("pdf"), dir.path()),
              dir / "birlesik.pdf");

    whenPanelShows([&](QFileDialog* d) {
        EXPECT_EQ(d->windowTitle(), key("tools_save_zip_title"));
        EXPECT_TRUE(d->nameFilters().constFirst().contains(QStringLiteral("*.[zZ][iI][pP]")));
        d->setDirectory(QString::fromStdString(dir.path().string()));
        // The name chosen here replaces the suggested "arsiv", and the panel adds the suffix:
        // yedek becomes yedek.zip.
        d->selectFile(QStringLiteral("yedek"));
        static_cast<QDialog*>(d)->accept();
    });
    EXPECT_EQ(panels->save(key("tools_save_zip_title"), QStringLiteral("arsiv.zip"),
                           QStringLiteral("zip"), dir.path()),
              dir / "yedek.zip");

    // The folder passed below doesn't exist. The panel must still open, and rejecting it gives
    // nullopt.
    whenPanelShows([](QFileDialog* d) { d->reject(); });
    EXPECT_EQ(panels->save(key("tools_save_title"), QStringLiteral("birlesik.pdf"),
                           QStringLiteral("pdf"), dir / "missing"),
              std::nullopt);
}

// ---- screenshots -------------------------------------------------------------------------------

TEST(Screens, PageStripAndQuestionInLightAndDark) {
    auto hosted = test::hostedPage();
    test::saveScreenshot(hosted.host.get(), QStringLiteral("tools-page"),
                         test::Background::followsAppearance);
    auto* area = hosted.page->findChild<QScrollArea*>();
    ASSERT_NE(area, nullptr);
    // Brings the last groups into view, which the first picture may cut off.
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    test::saveScreenshot(hosted.host.get(), QStringLiteral("tools-page-end"),
                         test::Background::followsAppearance);
    area->verticalScrollBar()->setValue(0);

    ToolsModel& model = hosted.page->model();
    // The result is a whole path, so that the picture shows a longer line than a bare file name
    // would give.
    model.run(key("tools_merge"),
              [] { return QStringLiteral("/home/ayse/Belgeler/birlesik.pdf"); });
    ASSERT_TRUE(waitForJobs());
    test::saveScreenshot(hosted.host.get(), QStringLiteral("tools-page-done"),
                         test::Background::followsAppearance);

    // Set directly, without a job that fails; the long file name shows how the strip copes with a
    // wide message.
    model.show(QString::fromStdString(
                   localizedFormat("tools_failed", localizedFormat("tools_split"),
                                   localizedFormat("tools_err_pdf_unreadable",
                                                   "sozlesme-taslagi-son-hali-imzalanacak.pdf"))),
               ToolsModel::Tone::red);
    // The strip and the tiles below it have to be laid out for the new text before the picture is
    // taken.
    QApplication::processEvents();
    test::saveScreenshot(hosted.host.get(), QStringLiteral("tools-page-failed"),
                         test::Background::followsAppearance);

    model.show(key("tools_pick_merge") + QStringLiteral("…"), ToolsModel::Tone::orange);
    QApplication::processEvents();
    test::saveScreenshot(hosted.host.get(), QStringLiteral("tools-page-running"),
                         test::Background::followsAppearance);

    // The answer isn't needed, so the callback does nothing; the window is returned at once and
    // can be captured while open.
    QWidget* window = askText(key("tools_ask_split_title"), key("tools_ask_split_prompt"),
                              QStringLiteral("10"), [](std::optional<QString>) {});
    QApplication::processEvents();
    test::saveScreenshot(window, QStringLiteral("tools-question"),
                         test::Background::followsAppearance);
    window->close();
    // The count covers every open dialog in the process, so the question must be fully closed
    // before the test ends.
    ASSERT_TRUE(waitUntil([] { return ui::ModalDialog::openCount() == 0; }));
}
