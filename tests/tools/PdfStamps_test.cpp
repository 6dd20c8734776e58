// Page numbers, watermark and signature field, rendered by pdftoppm at one pixel a point and
// measured: where the marks fall, that they stand upright on turned pages, the watermark's
// opacity, and the structure of the written file (own resources per page, the version rule).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "PdfToolFiles.h"
#include "TestSupport.h"
#include "foundation/Localization.h"
#include "pdf/PdfReader.h"
#include "tools/core/PdfRewrite.h"
#include "tools/core/PdfTools.h"
#include "tools/core/ToolError.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using test::Box;
using test::Raster;
using test::TextPdf;

// Dark pixels inside the top or bottom 60 rows (where page labels go; the page's own text is
// further in).
Box labelBox(const Raster& r) {
    Box all;
    for (int y = 0; y < r.height; ++y) {
        if (y >= 60 && y < r.height - 60) continue;
        for (int x = 0; x < r.width; ++x) {
            if (r.at(x, y)[0] >= 160) continue;
            all.x0 = std::min(all.x0, x);
            all.y0 = std::min(all.y0, y);
            all.x1 = std::max(all.x1, x);
            all.y1 = std::max(all.y1, y);
        }
    }
    return all;
}

TextPdf plainPages(int pages) {
    TextPdf o;
    o.pages = pages;
    o.frame = false;
    o.textY = 400;
    return o;
}

TEST(PdfStamps, PageNumbersStandWhereThePositionPutsThem) {
    test::TempDir dir;
    const fs::path source = test::writeTextPdf(dir / "rapor.pdf", plainPages(3));
    const fs::path out = PdfTools::pageNumbers(source, 1, 1, "n/N");
    EXPECT_EQ(out, dir / "rapor_numarali.pdf");
    test::expectQpdfClean(out);
    EXPECT_EQ(test::pdfText(out), test::pdfText(source));
    // Page 2 of 3: "2 / 3" ends 24 points from the right edge; its line's ascent starts 35
    // points above the bottom edge, so the digits (shorter than the ascent) lie within it.
    const Raster page2 = test::render(out, 2, dir.path());
    const Box b = labelBox(page2);
    ASSERT_FALSE(b.empty());
    const double w = PdfRewrite::width("2 / 3", false, 9);
    EXPECT_NEAR(b.x1, 595 - 24, 1.5);
    EXPECT_NEAR(b.width(), w, 2);
    EXPECT_GE(b.y0, 842 - 35);
    EXPECT_LE(b.y1, 842 - 24);

    // Six positions: columns centre, right, left; rows bottom (0-2) and top (3-5).
    for (int position = 0; position < 6; ++position) {
        SCOPED_TRACE(position);
        test::TempDir here;
        const fs::path src = test::writeTextPdf(here / "p.pdf", plainPages(1));
        const Box box =
            labelBox(test::render(PdfTools::pageNumbers(src, position, 1, "n/N"), 1, here.path()));
        ASSERT_FALSE(box.empty());
        const double labelWidth = PdfRewrite::width("1 / 1", false, 9);
        const double expectedX0 = position % 3 == 1   ? 595 - 24 - labelWidth
                                  : position % 3 == 0 ? (595 - labelWidth) / 2
                                                      : 24;
        EXPECT_NEAR(box.x0, expectedX0, 2);
        if (position < 3) {
            EXPECT_GE(box.y0, 842 - 35);
        } else {
            EXPECT_GE(box.y0, 24);
            EXPECT_LE(box.y1, 35);
        }
    }
}

// Rotate first, then number: the label is upright at the bottom right of the page as shown, and
// a media box away from the origin changes nothing.
TEST(PdfStamps, PageNumbersAreUprightOnTurnedPagesAndShiftedBoxes) {
    test::TempDir dir;
    TextPdf straight = plainPages(1);
    straight.treeMediaBox = "[0 0 842 595]";
    TextPdf turned = plainPages(1);
    turned.pageRotate = 90;
    TextPdf shifted = plainPages(1);
    shifted.treeMediaBox = "[10 10 852 605]";
    Box reference;
    for (const auto& [name, options] :
         {std::pair{"straight.pdf", straight}, {"turned.pdf", turned}, {"shifted.pdf", shifted}}) {
        SCOPED_TRACE(name);
        const fs::path out =
            PdfTools::pageNumbers(test::writeTextPdf(dir / name, options), 1, 1, "n/N");
        test::expectQpdfClean(out);
        const Raster r = test::render(out, 1, dir.path());
        ASSERT_EQ(r.width, 842);
        ASSERT_EQ(r.height, 595);
        const Box b = labelBox(r);
        ASSERT_FALSE(b.empty());
        EXPECT_GT(b.width(), 2 * b.height());  // a line of text lying flat
        EXPECT_LE(b.x1, 842 - 24);             // the last digit's ink ends at most at its advance
        EXPECT_GE(b.x1, 842 - 24 - 3);
        EXPECT_GE(b.y0, 595 - 35);
        if (reference.empty()) {
            reference = b;
        } else {
            EXPECT_EQ(b.x0, reference.x0);
            EXPECT_EQ(b.y0, reference.y0);
            EXPECT_EQ(b.x1, reference.x1);
            EXPECT_EQ(b.y1, reference.y1);
        }
    }
}

TEST(PdfStamps, PageLabelFormats) {
    EXPECT_EQ(PdfTools::pageText("n/N", 3, 12), "3 / 12");
    EXPECT_EQ(PdfTools::pageText("Sayfa n", 3, 12), localizedFormat("tools_page_label", "3"));
    EXPECT_EQ(PdfTools::pageText("Sayfa n/N", 3, 12),
              localizedFormat("tools_page_label_of", "3", "12"));
    EXPECT_EQ(PdfTools::pageText("x", 3, 12), "3");
    EXPECT_EQ(PdfTools::pageText("", 7, 12), "7");
}

TEST(PdfStamps, WatermarkBlendsAtItsOpacityAndGivesEveryPageItsOwnResources) {
    test::TempDir dir;
    TextPdf o = plainPages(3);
    o.textY = 700;
    o.version = "1.3";
    o.sharedResources = true;
    const fs::path source = test::writeTextPdf(dir / "rapor.pdf", o);
    const fs::path out = PdfTools::watermark(source, "HXH", {200 / 255.0, 60 / 255.0, 60 / 255.0},
                                             41 / 255.0, ToolPages::all);
    EXPECT_EQ(out, dir / "rapor_filigran.pdf");
    test::expectQpdfClean(out);
    EXPECT_EQ(test::pdfText(out), test::pdfText(source));
    const Bytes bytes = test::readFile(out);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "%PDF-1.4");

    PdfReader reader(bytes);
    for (const PdfReader::Page& page : reader.pages()) {
        const PdfObject* resources = page.dict.get("Resources");
        ASSERT_TRUE(resources && resources->asDict()) << "a page without its own resources";
        const PdfObject* states = resources->asDict()->get("ExtGState");
        ASSERT_TRUE(states && states->asDict());
        const PdfObject* state = states->asDict()->get("TavGS");
        ASSERT_TRUE(state && state->asRef());
        const PdfObject gs = reader.resolve(*state);
        EXPECT_NEAR(*gs.asDict()->get("ca")->asReal(), 41 / 255.0, 1e-9);
        EXPECT_TRUE(resources->asDict()->has("Font"));
    }

    // On white, the turned text shows the colour at 41/255 opacity: 255 - (255 - c) x 0.161.
    const Raster r = test::render(out, 2, dir.path());
    int minGreen = 255, tinted = 0;
    Box mark;
    for (int y = 0; y < r.height; ++y) {
        for (int x = 0; x < r.width; ++x) {
            const std::uint8_t* p = r.at(x, y);
            if (p[0] < 240 || p[0] - p[1] < 8) continue;  // white, or the page's own text
            ++tinted;
            minGreen = std::min<int>(minGreen, p[1]);
            mark.x0 = std::min(mark.x0, x);
            mark.y0 = std::min(mark.y0, y);
            mark.x1 = std::max(mark.x1, x);
            mark.y1 = std::max(mark.y1, y);
        }
    }
    EXPECT_GT(tinted, 2000);
    EXPECT_NEAR(minGreen, 255 - 195 * 41 / 255.0, 2);
    // Centred on the page and turned by 45 degrees: 78% of the width along the text, so at
    // least 0.78 x 595 x 0.707 across and as much up. (Letters symmetric in their advance and
    // about half their height put the ink's box where the line's box is.)
    EXPECT_NEAR((mark.x0 + mark.x1) / 2.0, 297.5, 6);
    EXPECT_NEAR((mark.y0 + mark.y1) / 2.0, 421, 6);
    EXPECT_GT(mark.width(), 0.78 * 595 * 0.707);
    EXPECT_LT(mark.width(), 595 * 0.9);
    EXPECT_GT(mark.height(), 0.78 * 595 * 0.707);
}

TEST(PdfStamps, BlankWatermarkFailsBeforeReadingAnything) {
    test::TempDir dir;
    try {
        PdfTools::watermark(dir / "missing.pdf", " \n\t", {}, 0.5, ToolPages::all);
        ADD_FAILURE() << "a blank watermark was accepted";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.key(), "tools_err_watermark_empty");
    }
    EXPECT_TRUE(test::filesIn(dir.path()).empty());
}

// Blue (30, 64, 122) as rendered.
bool blue(int r, int g, int b) {
    return b > r + 40 && b > g + 20;
}

TEST(PdfStamps, SignatureFieldBoxAndLineOnTheChosenPage) {
    test::TempDir dir;
    TextPdf o = plainPages(5);
    o.textY = 700;
    const fs::path source = test::writeTextPdf(dir / "rapor.pdf", o);
    const fs::path out = PdfTools::signatureField(source, "İmza Alanı", ToolPages::first, 4);
    EXPECT_EQ(out, dir / "rapor_imzaalani.pdf");
    test::expectQpdfClean(out);

    // Centred on A4: the field (70 high) spans 386 to 456 from the top; the dashed 170 x 56
    // box is its lower part, x from 212.5 to 382.5, y from 400 to 456.
    const Raster page1 = test::render(out, 1, dir.path());
    const Box frame = test::boxOf(
        page1, [](int r, int g, int b) { return blue(r, g, b); }, 399);
    ASSERT_FALSE(frame.empty());
    EXPECT_NEAR(frame.x0, 212, 1.5);
    EXPECT_NEAR(frame.x1, 383, 1.5);
    EXPECT_NEAR(frame.y0, 400, 1.5);
    EXPECT_NEAR(frame.y1, 456, 1.5);
    // The label sits in the band above the box.
    const Box label = test::boxOf(page1, [](int r, int g, int b) { return blue(r, g, b); });
    EXPECT_GE(label.y0, 386);
    EXPECT_LT(label.y0, 399);
    // The grey signing line 14 points above the box's bottom, 10 points in from either side.
    const Box line = test::boxOf(
        page1, [](int r, int g, int b) { return r == g && g == b && r > 120 && r < 220; }, 380);
    ASSERT_FALSE(line.empty());
    EXPECT_NEAR(line.y0, 442, 1.5);
    EXPECT_NEAR(line.x0, 222.5, 1.5);
    EXPECT_NEAR(line.x1, 372.5, 1.5);

    // Only the first page is marked.
    const Raster page2 = test::render(out, 2, dir.path());
    EXPECT_TRUE(test::boxOf(page2, [](int r, int g, int b) { return blue(r, g, b); }).empty());

    // A blank label draws the default one, here on the last page at the bottom right.
    const fs::path blank = PdfTools::signatureField(source, "  ", ToolPages::last, 0);
    const fs::path named = PdfTools::signatureField(
        source, localizedFormat("tools_signature_field_label"), ToolPages::last, 0);
    EXPECT_EQ(named, dir / "rapor_imzaalani(3).pdf");
    const Raster a = test::render(blank, 5, dir.path()), b = test::render(named, 5, dir.path());
    EXPECT_EQ(a.rgb, b.rgb);
    const Box corner = test::boxOf(a, [](int r, int g, int bl) { return blue(r, g, bl); });
    EXPECT_NEAR(corner.x1, 595 - 36, 1.5);
    EXPECT_NEAR(corner.y1, 842 - 36, 1.5);
}

}  // namespace
}  // namespace tavremul
