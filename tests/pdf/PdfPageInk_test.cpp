// Where a page draws: small content streams against rectangles. Each row says whether something
// drawn lies inside the rectangle; the resources (fonts with and without widths, a composite
// font, an image, forms, a shading) are those of one hand-made file.

#include "pdf/PdfPageInk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "PdfIncrementalFixture.h"

namespace tavremul {
namespace {

using test::makePdf;
using test::pdfBytes;
using test::streamBody;

// Builds the one document the tests here read. Objects are numbered by their place in the list,
// starting at 1, and both the references inside the strings and the tests rely on that: 4 is the
// resources, 7 a font, 11 the form with a matrix. Inserting an entry anywhere but at the end
// shifts these numbers, so add new ones last.
Bytes inkDocument() {
    std::string widths;
    // One width for each code from FirstChar 32 to LastChar 126, which makes 95. At 500
    // thousandths of an em a glyph in F2 is half as wide as one in F1, which has no Widths, so the
    // two fonts tell apart the measured and the assumed advance.
    for (int i = 0; i < 95; ++i) widths += "500 ";
    return makePdf({
        "<</Type /Catalog /Pages 2 0 R>>",
        "<</Type /Pages /Kids [3 0 R] /Count 1>>",
        "<</Type /Page /Parent 2 0 R /MediaBox [0 0 600 800] /Resources 4 0 R "
        "/Contents [5 0 R 6 0 R]>>",
        "<</Font <</F1 7 0 R /F2 8 0 R /F0 9 0 R>> /XObject <</Im1 10 0 R /Fm1 11 0 R "
        "/Fm2 12 0 R /Fm3 13 0 R>> /Shading <</Sh0 14 0 R>>>>",
        streamBody("BT /F1 12 Tf"),  // a content stream split across two streams
        streamBody("100 100 Td (X) Tj ET"),
        "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>",
        "<</Type /Font /Subtype /TrueType /BaseFont /Arial /FirstChar 32 /LastChar 126 "
        "/Widths [" +
            widths + "]>>",
        "<</Type /Font /Subtype /Type0 /BaseFont /Cid /Encoding /Identity-H "
        "/DescendantFonts [15 0 R]>>",
        streamBody("\xff",
                   " /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace "
                   "/DeviceGray /BitsPerComponent 8"),
        streamBody("0 0 1 rg 0 0 100 20 re f",
                   " /Type /XObject /Subtype /Form /BBox [0 0 100 20] /Matrix [1 0 0 1 10 0]"),
        streamBody("q 10 0 0 10 0 0 cm /Im1 Do Q",
                   " /Type /XObject /Subtype /Form /BBox [0 0 10 10] "
                   "/Resources <</XObject <</Im1 10 0 R>>>>"),
        streamBody("/Fm3 Do",
                   " /Type /XObject /Subtype /Form /BBox [0 0 10 10] "
                   "/Resources <</XObject <</Fm3 13 0 R>>>>"),
        "<</ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 1 0] /Function <</FunctionType 2 "
        "/Domain [0 1] /C0 [0 0 0] /C1 [1 1 1] /N 1>>>>",
        "<</Type /Font /Subtype /CIDFontType2 /BaseFont /Cid /DW 1000 /W [1 [600 600]]>>",
    });
}

// One case of the table: a content stream, a rectangle to ask about and the expected answer.
struct InkRow {
    const char* what;
    std::string content;
    // Corners in the order x0, y0, x1, y1, in the space of the content stream, with y growing
    // upwards.
    PdfPageInk::Box area;
    // True when the ink and the area overlap, even in part. The rectangle filled from 10 to 60 is
    // expected to cover an area from 55 to 70, although most of that area lies outside it.
    bool covered;
};

// Many rows come in pairs, the same content with one area that is hit and one just beside it. The
// first fails if the ink comes out too small, the second if it comes out too large, so keep both
// halves when changing a row.
TEST(PdfPageInk, ContentStreamsAgainstRectangles) {
    // How some areas follow from the content: the text matrix doubles 12 points, so AB runs from
    // 300 to 348. In the TJ rows A ends at 10, the kerning adds 5000 / 1000 * 20 = 100, and B runs
    // from 110 to 120. The composite glyphs are 600 wide, so two at 10 points end at 12, where the
    // default width of 1000 would give 20. The form lands at 110 to 210, its own matrix adding 10
    // to the 100 of cm. Rows that expect ink around 590, 790 draw nothing there: content that
    // can't be followed, and a shading, count as ink everywhere.
    const std::vector<InkRow> rows = {
        // A font without widths counts a full em per glyph: "Hello" at 24 points runs 72..192.
        {"text without widths", "BT /F1 24 Tf 72 700 Td (Hello) Tj ET", {100, 710, 120, 720}, true},
        {"right of the text", "BT /F1 24 Tf 72 700 Td (Hello) Tj ET", {200, 700, 300, 720}, false},
        {"below the text", "BT /F1 24 Tf 72 700 Td (Hello) Tj ET", {72, 650, 192, 680}, false},
        // With widths of 500: 72..132.
        {"text with widths", "BT /F2 24 Tf 72 700 Td (Hello) Tj ET", {125, 700, 135, 720}, true},
        {"past the widths", "BT /F2 24 Tf 72 700 Td (Hello) Tj ET", {140, 700, 160, 720}, false},
        {"text matrix", "BT /F1 12 Tf 2 0 0 2 300 400 Tm (AB) Tj ET", {340, 410, 345, 415}, true},
        {"beyond the text matrix",
         "BT /F1 12 Tf 2 0 0 2 300 400 Tm (AB) Tj ET",
         {350, 400, 360, 410},
         false},
        {"text under cm",
         "1 0 0 1 100 100 cm BT /F1 10 Tf 0 0 Td (A) Tj ET",
         {105, 105, 106, 106},
         true},
        {"origin under cm",
         "1 0 0 1 100 100 cm BT /F1 10 Tf 0 0 Td (A) Tj ET",
         {0, 0, 90, 90},
         false},
        // TJ: a kerning of -5000 moves B by 100 points; nothing is drawn in between.
        {"TJ gap", "BT /F2 20 Tf 0 0 Td [(A) -5000 (B)] TJ ET", {50, 0, 90, 10}, false},
        {"TJ after the gap", "BT /F2 20 Tf 0 0 Td [(A) -5000 (B)] TJ ET", {112, 0, 118, 10}, true},
        {"next line", "BT /F1 10 Tf 14 TL 0 500 Td (A) Tj T* (B) Tj ET", {2, 484, 4, 488}, true},
        {"under the lines", "BT /F1 10 Tf 14 TL 0 500 Td (A) Tj (B) ' ET", {2, 460, 4, 475}, false},
        {"invisible text", "BT 3 Tr /F1 24 Tf 0 0 Td (Hidden) Tj ET", {0, 0, 100, 30}, false},
        {"composite font", "BT /F0 10 Tf 0 0 Td <00010002> Tj ET", {11, 0, 12, 5}, true},
        {"past the composite widths",
         "BT /F0 10 Tf 0 0 Td <00010002> Tj ET",
         {13, 0, 20, 5},
         false},
        {"filled rectangle", "0 0 1 rg 10 10 50 50 re f", {55, 55, 70, 70}, true},
        {"beside the rectangle", "0 0 1 rg 10 10 50 50 re f", {61, 61, 70, 70}, false},
        {"white background", "1 g 0 0 600 800 re f", {100, 100, 200, 200}, false},
        {"path not painted", "10 10 m 100 100 l n", {20, 20, 90, 90}, false},
        {"stroked line", "2 w 10 10 m 100 10 l S", {50, 10.5, 60, 20}, true},
        {"above the line", "2 w 10 10 m 100 10 l S", {50, 12, 60, 20}, false},
        {"image", "q 50 0 0 50 200 200 cm /Im1 Do Q", {240, 240, 260, 260}, true},
        {"beside the image", "q 50 0 0 50 200 200 cm /Im1 Do Q", {251, 251, 260, 260}, false},
        {"form with its matrix", "q 1 0 0 1 100 300 cm /Fm1 Do Q", {200, 310, 205, 315}, true},
        {"left of the form", "q 1 0 0 1 100 300 cm /Fm1 Do Q", {100, 300, 109, 320}, false},
        {"image in a form", "/Fm2 Do", {5, 5, 6, 6}, true},
        {"beside the image in a form", "/Fm2 Do", {11, 11, 20, 20}, false},
        {"inline image",
         "q 20 0 0 20 400 400 cm BI /W 1 /H 1 /CS /G /BPC 8 ID \x01 EI Q",
         {410, 410, 411, 411},
         true},
        {"after an inline image",
         "q 20 0 0 20 400 400 cm BI /W 1 /H 1 /CS /G /BPC 8 ID \x01 EI Q 10 700 5 5 re f",
         {11, 701, 12, 702},
         true},
        {"empty", "", {0, 0, 600, 800}, false},
        {"unterminated string", "BT /F1 12 Tf (unterminated Tj", {590, 790, 591, 791}, true},
        {"unknown operand", "BT /F1 12 Tf 10 10 Td ) Tj ET", {590, 790, 591, 791}, true},
        {"shading", "/Sh0 sh", {590, 790, 591, 791}, true},
        {"form drawing itself", "/Fm3 Do", {590, 790, 591, 791}, true},
        {"missing operand", "BT /F1 12 Tf Td (A) Tj ET", {590, 790, 591, 791}, true},
    };
    PdfReader reader(inkDocument());
    // Object 4 is the resource dictionary of the page. Passing it by hand lets each row use the
    // names F1, Im1 or Fm1 without being the content of a page.
    const PdfObject resources = reader.object(4);
    for (const InkRow& row : rows) {
        // Names the row in a failure message, since all rows share the one expectation below.
        SCOPED_TRACE(row.what);
        const PdfPageInk::Ink ink =
            PdfPageInk::ofContent(reader, pdfBytes(row.content), resources.asDict());
        EXPECT_EQ(ink.covers(row.area), row.covered) << row.content;
    }
}

TEST(PdfPageInk, PagesFormsAndLimits) {
    PdfReader reader(inkDocument());
    const std::vector<PdfReader::Page> pages = reader.pages();
    // Stops here if the page is missing, because pages[0] is read next.
    ASSERT_EQ(pages.size(), 1u);
    // The page's two streams are one content stream: "X" at 100,100 in a 12-point font.
    const PdfPageInk::Ink page = PdfPageInk::ofPage(reader, pages[0]);
    // Checked first, because ink that is everywhere would satisfy the positive check below
    // whatever the text's position.
    EXPECT_FALSE(page.everywhere);
    // F1 has no widths, so X takes a full em and runs from 100 to 112. The font is set in the
    // first stream and the text shown in the second, so the streams have to be read as one for
    // this to hold.
    EXPECT_TRUE(page.covers({105, 102, 106, 103}));
    EXPECT_FALSE(page.covers({0, 0, 99, 99}));

    // An appearance in its own space, before its matrix.
    const PdfPageInk::Ink form = PdfPageInk::ofForm(reader, PdfObject::ref(11, 0));
    EXPECT_TRUE(form.covers({90, 10, 95, 15}));
    // The form fills 0 to 100 in its own space. Had its matrix been applied, the ink would run
    // from 10 to 110 and reach this area; the check above would pass either way.
    EXPECT_FALSE(form.covers({101, 0, 110, 20}));
    // Object 7 is a font dictionary. A form that can't be drawn gives empty ink, unlike broken
    // content, which gives ink everywhere.
    EXPECT_TRUE(PdfPageInk::ofForm(reader, PdfObject::ref(7, 0)).empty());  // no stream

    // Past the operator limit, everything counts as drawn; many boxes merge into their union,
    // which holds every one of them.
    const PdfObject resources = reader.object(4);
    std::string many;
    // A hundred unit squares at x = 0, 5, up to 495, all between y = 0 and 1. Each takes two
    // operators, re and f, so there are 200 in total, well past the limit of 50 set below.
    for (int i = 0; i < 100; ++i) many += std::to_string(i * 5) + " 0 1 1 re f\n";
    PdfPageInk::Limits limits;
    limits.operators = 50;
    EXPECT_TRUE(
        PdfPageInk::ofContent(reader, pdfBytes(many), resources.asDict(), limits).everywhere);
    // Puts the operator limit back to its default; with 50 still in force the result would be
    // everywhere and the merging would not be reached.
    limits = {};
    limits.boxes = 10;
    const PdfPageInk::Ink merged =
        PdfPageInk::ofContent(reader, pdfBytes(many), resources.asDict(), limits);
    EXPECT_FALSE(merged.everywhere);
    EXPECT_LE(merged.boxes.size(), 10u);
    // Inside the first square, and the next check is inside the last, so merging may not drop
    // either end. The gaps between squares are left unchecked, since a merged box may span them.
    EXPECT_TRUE(merged.covers({0.2, 0.2, 0.4, 0.4}));
    EXPECT_TRUE(merged.covers({495.2, 0.2, 495.4, 0.4}));
    // Every square ends at y = 1, so a union of them can't reach y = 2 however the boxes are
    // grouped.
    EXPECT_FALSE(merged.covers({0, 2, 600, 800}));
}

// Generated pages of filled rectangles, each under its own scaling and translation: a rectangle
// of the page is covered exactly when it overlaps one of the rectangles as placed.
TEST(PdfPageInk, FilledRectanglesAgainstAnOracle) {
    // A fixed seed, so that a failing round comes back when the same build is run again.
    std::mt19937 random(20261218);
    // Whole numbers, written as the C locale would whatever the test's locale.
    const auto upTo = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    PdfReader reader(inkDocument());
    for (int round = 0; round < 300; ++round) {
        std::string content;
        std::vector<PdfPageInk::Box> placed;
        // From 0 to 4 rectangles. With none the content is empty and every area is expected to be
        // uncovered.
        const int count = upTo(5);
        for (int i = 0; i < count; ++i) {
            // Scales run from 1 to 3, never zero or negative, and there is no rotation. A placed
            // rectangle therefore stays upright with its corners in order, and its box is exact
            // rather than a bound around a tilted shape.
            const int sx = 1 + upTo(3), sy = 1 + upTo(3), tx = upTo(300), ty = upTo(400);
            const int x = upTo(100), y = upTo(100), w = 1 + upTo(60), h = 1 + upTo(60);
            std::string line;
            for (int v : {sx, 0, 0, sy, tx, ty}) line += std::to_string(v) + " ";
            // A blue fill, because white fills are expected to leave no ink.
            line += "cm 0 0 1 rg ";
            for (int v : {x, y, w, h}) line += std::to_string(v) + " ";
            // The q and Q around each rectangle keep its cm from carrying over to the next;
            // otherwise the matrices would multiply up and the boxes in placed would be wrong.
            content += "q " + line + "re f Q\n";
            // The same scale and shift worked out by hand: with sx = 2, tx = 30, x = 10 and w = 5
            // the box runs from 50 to 60.
            placed.push_back(PdfPageInk::Box::of(x * sx + tx, y * sy + ty, (x + w) * sx + tx,
                                                 (y + h) * sy + ty));
        }
        // No resources are needed, as the content holds only paths and colours and names no font
        // or object.
        const PdfPageInk::Ink ink = PdfPageInk::ofContent(reader, pdfBytes(content), nullptr);
        ASSERT_FALSE(ink.everywhere) << content;
        for (int q = 0; q < 20; ++q) {
            // The first corner lies on halves and the second on whole numbers, so the two never
            // share a coordinate and the area never has zero width or height. The second corner
            // may still fall to the left of the first or below it.
            const PdfPageInk::Box area =
                PdfPageInk::Box::of(upTo(600) + 0.5, upTo(800) + 0.5, upTo(600), upTo(800));
            // Goes through the rectangles one by one, without any merging. Whether touching edges
            // count is left to Box::overlaps, so a change there moves this expected value as well.
            const bool expected = std::any_of(placed.begin(), placed.end(), [&](const auto& b) {
                return b.overlaps(area) && area.x0 < area.x1 && area.y0 < area.y1;
            });
            EXPECT_EQ(ink.covers(area), expected) << content;
        }
    }
}

// Damaged content of every kind above (bytes changed, cut, repeated) reads as boxes or as drawn
// everywhere, never as a failure, within the limits.
TEST(PdfPageInk, DamagedContentIsBoxesOrEverywhere) {
    // Intact streams to start from, chosen to reach different parsing paths: text arrays and line
    // moves, nested forms, inline image data, and a composite font followed by stroked and filled
    // paths.
    const std::vector<std::string> seeds = {
        "BT /F2 24 Tf 72 700 Td [(He) -200 (llo)] TJ T* (x) ' ET",
        "q 1 0 0 1 100 300 cm /Fm1 Do Q /Fm2 Do",
        "q 20 0 0 20 400 400 cm BI /W 1 /H 1 /CS /G /BPC 8 ID \x01 EI Q",
        "BT /F0 10 Tf 2 0 0 2 5 5 Tm <00010002> Tj ET 2 w 10 10 m 100 10 l 5 5 50 50 re B*",
    };
    std::mt19937 random(4711);
    PdfReader reader(inkDocument());
    const PdfObject resources = reader.object(4);
    PdfPageInk::Limits limits;
    // Keeps each of the 3000 rounds short even when edits have repeated the content.
    limits.operators = 2000;
    for (int round = 0; round < 3000; ++round) {
        std::string content = seeds[random() % seeds.size()];
        for (int edits = 1 + static_cast<int>(random() % 4); edits > 0; --edits) {
            // The modulo needs content that isn't empty, which the check at the end of each edit
            // guarantees.
            const std::size_t at = random() % content.size();
            switch (random() % 3) {
                case 0:
                    content[at] = static_cast<char>(random());
                    break;
                case 1:
                    // Keeps the first at bytes, so the cut can fall inside a string, a number or
                    // an operator; at = 0 leaves nothing.
                    content.resize(at);
                    break;
                default:
                    // Appends a copy of the tail, which at most doubles the content. Four edits
                    // can make it up to 16 times as long as the seed.
                    content += content.substr(at);
                    break;
            }
            if (content.empty()) content = "q";
        }
        const PdfPageInk::Ink ink =
            PdfPageInk::ofContent(reader, pdfBytes(content), resources.asDict(), limits);
        // Damage makes the right boxes unknowable, so only the form of the result is checked. An
        // exception out of ofContent would fail the test too, as nothing here catches it.
        EXPECT_TRUE(ink.everywhere || ink.boxes.size() <= limits.boxes) << content;
    }
}

}  // namespace
}  // namespace tavremul
