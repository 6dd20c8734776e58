/*
 * Checks the stamp drawing from its parts up to a whole page: path operators, font metrics, text
 * turned into outlines, and the complete content stream with frame, QR modules and four text
 * lines. The smaller tests compare operator text exactly or through the bounding box of its
 * points. The last test wraps the stream in a hand-built PDF and lets qpdf, poppler and zbar judge
 * it from outside. Coordinates are PDF points with y growing upwards, on an area of 268 x 74.
 */
#include "pdf/stamp/PdfStamp.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace tavremul {
namespace {

using PdfStamp::Path;
using PdfStamp::Point;
using std::chrono::system_clock;

// getline drops the line ends, and a final newline adds no empty element. That is why back() in
// the tests is the last operator and indexes count operator lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Starts inverted, with the minimum above the maximum, so the first point sets all four sides.
struct Box {
    double minX = std::numeric_limits<double>::max(), minY = minX;
    double maxX = std::numeric_limits<double>::lowest(), maxY = maxX;
};

// The bounding box of the end points of the path operators (enough for flat letter shapes).
Box endPointBox(const std::string& ops) {
    // Takes the last two numbers of each line as its end point, so "3 2 4 2 6 0 c" gives (6,0) and
    // the control points are ignored. A colour line such as "0 0 0 rg" would count as a point too,
    // so pass path text without colours.
    Box b;
    for (const auto& line : lines(ops)) {
        std::vector<double> numbers;
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            double v = 0;
            auto r = std::from_chars(w.data(), w.data() + w.size(), v);
            // The whole word must parse as a number, which keeps the operators out. from_chars
            // also ignores the locale.
            if (r.ec == std::errc() && r.ptr == w.data() + w.size()) numbers.push_back(v);
        }
        // Lines such as "h" and "f" carry no numbers and add no point.
        if (numbers.size() >= 2) {
            double x = numbers[numbers.size() - 2], y = numbers.back();
            b.minX = std::min(b.minX, x);
            b.maxX = std::max(b.maxX, x);
            b.minY = std::min(b.minY, y);
            b.maxY = std::max(b.maxY, y);
        }
    }
    return b;
}

TEST(PdfStampPath, OperatorsForEveryElementWithQuadraticCurvesAsCubics) {
    Path p;
    p.moveTo({0, 0});
    p.lineTo({3, 0});
    // A quadratic curve becomes a cubic by moving two thirds of the way from each end point to the
    // control point: from (6,0) towards (3,3) that is (6 - 2, 0 + 2) = (4,2).
    p.quadTo({3, 3}, {6, 0});  // from (3,0): c1 = (3,2), c2 = (4,2)
    p.cubicTo({1.5, 2}, {2.25, 3.5}, {0.5, 0.25});
    p.close();
    // After the close the current point is the subpath's start (0,0) again.
    p.quadTo({3, 3}, {0, 6});  // c1 = (2,2), c2 = (2,4)
    EXPECT_EQ(PdfStamp::pathOperators(p),
              "0 0 m\n"
              "3 0 l\n"
              "3 2 4 2 6 0 c\n"
              "1.5 2 2.25 3.5 0.5 0.25 c\n"
              "h\n"
              "2 2 2 4 0 6 c\n");
    // Two thirds has no finite decimal form, so this pins the rounding to three decimals; whole
    // numbers are written without a fraction.
    Path thirds;
    thirds.moveTo({0, 0});
    thirds.quadTo({1, 1}, {1, 0});
    EXPECT_EQ(PdfStamp::pathOperators(thirds), "0 0 m\n0.667 0.667 1 0.667 1 0 c\n");
    EXPECT_EQ(PdfStamp::pathOperators(Path{}), "");
}

TEST(PdfStampFont, LiberationSansMetricsScaledToTheSize) {
    auto bold = PdfStamp::font(true, 8);
    auto regular = PdfStamp::font(false, 6.5);
    ASSERT_TRUE(bold.valid());
    ASSERT_TRUE(regular.valid());
    EXPECT_EQ(bold.postScriptName(), "LiberationSans-Bold");
    EXPECT_EQ(regular.postScriptName(), "LiberationSans");
    // Ascent 1854 of 2048 units, as Arial's.
    EXPECT_NEAR(bold.ascent(), 8 * 1854.0 / 2048, 1e-9);
    EXPECT_NEAR(regular.ascent(), 6.5 * 1854.0 / 2048, 1e-9);
    // Arial's advances: space 569 units, "M" 1706 in bold.
    EXPECT_NEAR(regular.advance(regular.glyph(U' ')), 6.5 * 569 / 2048, 1e-9);
    EXPECT_NEAR(bold.advance(bold.glyph(U'M')), 8 * 1706.0 / 2048, 1e-9);
    // A space has an advance but no outline, so it moves the following text without drawing
    // anything.
    EXPECT_TRUE(regular.outline(regular.glyph(U' '), 0, 0).empty());
    // The font's own kerning pairs, as Arial's: "AV" is 152 units tighter.
    EXPECT_NEAR(regular.kerning(regular.glyph(U'A'), regular.glyph(U'V')), -6.5 * 152 / 2048, 1e-9);
    EXPECT_EQ(regular.kerning(regular.glyph(U'x'), regular.glyph(U'x')), 0);
    // Glyph 0 is the font's placeholder for missing characters, so a non-zero index shows that the
    // Turkish letter really exists in the font.
    EXPECT_NE(regular.glyph(U'ş'), 0u);
    EXPECT_NE(regular.glyph(U'İ'), 0u);
}

TEST(PdfStampText, GlyphsSitOnTheBaselineBelowTheAscent) {
    // Flat-bottomed capitals: the lowest points lie on the baseline 74 - top - ascent.
    const std::string title = PdfStamp::textPath("ELEKTRİK İMZA", true, 8, 6, 5, 74);
    ASSERT_FALSE(title.empty());
    EXPECT_EQ(lines(title).back(), "f");
    // The ascent is 7.242 points, so the baseline lies at 74 - 5 - 7.242 = 61.758.
    const double ascent = 8 * 1854.0 / 2048;
    Box b = endPointBox(title);
    EXPECT_NEAR(b.minY, 74 - 5 - ascent, 0.001);
    EXPECT_LT(b.maxY, 74 - 5);  // the dotted İ stays below the top of the ascent
    // The first letter starts slightly right of x = 6 because of the blank space on its left side
    // within the glyph.
    EXPECT_GT(b.minX, 6);
    EXPECT_LT(b.minX, 7);
    // A second word starts further right: the line is laid out by advances.
    Box wider = endPointBox(PdfStamp::textPath("ELEKTRİK İMZA İMZA", true, 8, 6, 5, 74));
    EXPECT_GT(wider.maxX, b.maxX + 20);

    // Text without visible glyphs gives an empty string, without even the closing "f".
    for (const char* nothing : {"", " ", "    ", "\n\t"}) {
        EXPECT_EQ(PdfStamp::textPath(nothing, true, 7, 6, 20, 74), "") << '"' << nothing << '"';
    }
}

// All modules start light; a test darkens the ones it needs.
QRMatrix::Matrix matrixOf(std::size_t rows, std::size_t cols) {
    return QRMatrix::Matrix(rows, std::vector<bool>(cols, false));
}

// Gives the index of the first match, or all.size() when the line is absent. Callers check for
// that before using the result as an index.
std::size_t indexOf(const std::vector<std::string>& all, const std::string& line) {
    return static_cast<std::size_t>(std::find(all.begin(), all.end(), line) - all.begin());
}

TEST(PdfStampAppearance, FrameQrModulesAndTextLinesInOrder) {
    auto qr = matrixOf(25, 25);
    // The 25 modules share a square of 62 points, 2.48 each, with its left edge at x = 200 and its
    // top at y = 68. Row 0 is the top row, so this module's lower edge is at 68 - 2.48 = 65.52.
    qr[0][0] = true;                        // a single module in the corner
    // Neighbouring dark modules in a row merge into one rectangle: x = 200 + 2 x 2.48 = 204.96,
    // width 3 x 2.48 = 7.44.
    qr[0][2] = qr[0][3] = qr[0][4] = true;  // a run of three
    // Row 24 ends at 68 - 25 x 2.48 = 6, and the module starts at x = 200 + 24 x 2.48 = 259.52.
    qr[24][24] = true;                      // the last module of the last row
    const auto when = system_clock::from_time_t(1781600000);
    const auto content = PdfStamp::appearanceContent("Çağla Şükrü Öztürk", qr, when);
    const auto all = lines(content);
    // Must stop the test when it fails, because the first twelve lines are copied by iterator
    // below.
    ASSERT_GE(all.size(), 12u);
    const std::vector<std::string> head = {"q",
                                           "1 1 1 rg",
                                           "0 0 268 74 re f",
                                           "0 0.337 0.702 RG",
                                           "1.4 w",
                                           "0 0 268 74 re S",
                                           "0 0 0 rg",
                                           "200 65.52 2.48 2.48 re",
                                           "204.96 65.52 7.44 2.48 re",
                                           "259.52 6 2.48 2.48 re",
                                           "f",
                                           "0 0.337 0.702 rg"};
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 12), head);
    EXPECT_EQ(all.back(), "Q");
    EXPECT_EQ(content.back(), '\n');
    // Title, name, date and law line: one colour line and one filled outline each.
    const std::size_t name = indexOf(all, "0 0 0 rg");
    ASSERT_LT(name, all.size());
    const std::size_t law = indexOf(all, "0.431 0.431 0.431 rg");
    ASSERT_LT(law, all.size());
    // One fill closes the QR modules and four close the text lines. The background's "0 0 268 74
    // re f" is not counted, since whole lines are compared.
    EXPECT_EQ(std::count(all.begin(), all.end(), "f"), 5);
    // The line before the law line's colour is the date line's closing fill.
    EXPECT_EQ(all[law - 1], "f");
    EXPECT_EQ(all[all.size() - 2], "f");
    // The text is outlines only: no text or font operator anywhere.
    for (const char* op : {" Tf", " Tj", "BT", "ET", " TJ"}) {
        EXPECT_EQ(content.find(op), std::string::npos) << op;
    }
}

TEST(PdfStampAppearance, EmptyOrAbsentMatrixAndBlankNameDrawNeitherModulesNorName) {
    const auto when = system_clock::from_time_t(1781600000);
    const auto none = PdfStamp::appearanceContent("Ad Soyad", std::nullopt, when);
    // An empty matrix must give the same bytes as no matrix at all.
    EXPECT_EQ(PdfStamp::appearanceContent("Ad Soyad", QRMatrix::Matrix{}, when), none);
    auto all = lines(none);
    EXPECT_EQ(all[6], "0 0.337 0.702 rg") << "no black fill colour and no closing fill";

    // Rows without a dark cell write no rectangle; the fill colour and the closing fill remain.
    auto blank = lines(PdfStamp::appearanceContent("Ad Soyad", matrixOf(21, 21), when));
    EXPECT_EQ(blank[6], "0 0 0 rg");
    EXPECT_EQ(blank[7], "f");
    EXPECT_EQ(blank[8], "0 0.337 0.702 rg");

    // A blank name yields an empty textPath, but its colour line is still written.
    auto spaces = PdfStamp::appearanceContent("   ", std::nullopt, when);
    EXPECT_NE(spaces.find("f\n0 0 0 rg\n0 0 0 rg\n"), std::string::npos)
        << "the name's colour line is followed directly by the date line's";
}

TEST(PdfStampAppearance, SameBytesUnderTurkishLocale) {
    // The date line is in local time, so the zone is fixed for both calls.
    test::ScopedTimeZone zone("<+03>-3");
    const auto when = system_clock::from_time_t(1781600000);
    auto qr = QRMatrix::matrix("İmzalayan: Işıl Ilgaz");
    const std::string before = PdfStamp::appearanceContent("IŞIL İLGAZ ıi", qr, when);
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied into a string because a later setlocale call may overwrite the buffer behind the
    // returned pointer.
    std::string saved = previous ? previous : "C";
    ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr) << "tr_TR.UTF-8 is not generated";
    const std::string after = PdfStamp::appearanceContent("IŞIL İLGAZ ıi", qr, when);
    // Restored before the checks, so tests that run later do not inherit the Turkish locale. A
    // decimal comma from that locale would break the PDF numbers.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(before, after);
    EXPECT_EQ(before.find(','), std::string::npos);
}

// ---- A real PDF around the stamp, checked by qpdf, poppler and zbar ----

// One page of 268 x 74 points whose content is the given stream; a correct xref table.
std::string onePagePdf(const std::string& content) {
    // The four bytes above 127 in the second line mark the file as binary for tools that inspect
    // its start.
    std::string pdf = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    auto object = [&](const std::string& body) {
        // The offset is taken before the object is appended, so it points at the object's number.
        // Numbers follow the call order, so references such as "2 0 R" rely on the order of the
        // calls below.
        offsets.push_back(pdf.size());
        pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 268 74] /Resources << >> /Contents 4 0 R >>");
    // The length covers the content alone, not the line breaks next to the stream keywords.
    object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
           "\nendstream");
    const std::size_t xref = pdf.size();
    // The table has one entry more than there are objects: entry 0 is the head of the free list.
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (auto off : offsets) {
        char entry[32];
        // Each entry must be exactly 20 bytes: ten digits, a space, five digits, a space, "n", a
        // space and the newline.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// Rows are stored top to bottom, so y counts downwards here, unlike in the PDF. at() does not
// check its range; callers must stay within width and height.
struct Rgb {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // 3 bytes a pixel
    const std::uint8_t* at(int x, int y) const { return &pixels[(std::size_t(y) * width + x) * 3]; }
};

Rgb readPng(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Rgb out;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
    // Must be set before PNG_IMAGE_SIZE, which derives the buffer size from the format.
    image.format = PNG_FORMAT_RGB;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return {};
    }
    // The size is filled in after a successful read, so a failure returns width 0 and the caller's
    // size check stops before at() is used.
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    return out;
}

TEST(PdfStampPeers, RenderedStampIsAValidPdfWithAReadableQrCodeAndOutlinedText) {
    test::TempDir dir;
    const std::string qrText =
        "ELEKTRONİK İMZA\n"
        "İmzalayan: ÇAĞLA ŞÜKRÜ ÖZIŞIK\n"
        "Sertifika S/N: 3F0A11C29B7E44D10C\n"
        "Geçerlilik: 31.12.2027\n"
        "İmza tarihi: 16.12.2026 08:45\n"
        "5070 sayılı Kanun'a göre imzalanmıştır.";
    auto qr = QRMatrix::matrix(qrText);
    ASSERT_TRUE(qr.has_value());
    const auto content = PdfStamp::appearanceContent("ÇAĞLA ŞÜKRÜ ÖZIŞIK", qr,
                                                     system_clock::from_time_t(1781600000));
    const auto pdf = dir / "stamp.pdf";
    test::writeFile(pdf, onePagePdf(content));

    auto check = test::run({"qpdf", "--check", pdf.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_EQ(check.err, "");
    EXPECT_NE(check.out.find("No syntax or stream encoding errors"), std::string::npos)
        << check.out;

    // -singlefile leaves the page number out of the name, so the output is exactly page.png.
    test::runOk(
        {"pdftoppm", "-r", "300", "-png", "-singlefile", pdf.string(), (dir / "page").string()});
    // -Sbinary returns the payload bytes without a character set conversion, and --raw drops the
    // symbology prefix.
    auto decoded = test::run({"zbarimg", "-q", "-Sbinary", "--raw", (dir / "page.png").string()});
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    std::string raw = decoded.out;
    // zbarimg ends its output with a newline that is not part of the payload.
    if (!raw.empty() && raw.back() == '\n') raw.pop_back();
    EXPECT_EQ(raw, qrText);

    // pdftotext ends a page with a form feed even when it found no text, so that counts as blank.
    auto text = test::runOk({"pdftotext", pdf.string(), "-"});
    EXPECT_EQ(text.out.find_first_not_of(" \n\f\r\t"), std::string::npos)
        << "letters are drawn as outlines, not text: " << text.out;

    // The title (blue, from 5 points below the top, about 70 points long) is on the image; the
    // area below the law line is white.
    Rgb page = readPng(dir / "page.png");
    // 268 x 300 / 72 is 1116.7 and 74 x 300 / 72 is 308.3; both are rounded up to whole pixels.
    ASSERT_EQ(page.width, 1117);  // 268 points at 300 dpi
    ASSERT_EQ(page.height, 309);  // 74 points
    const double px = 300.0 / 72;
    int blue = 0;
    for (int y = int(5 * px); y < int(13 * px); ++y) {
        for (int x = int(6 * px); x < int(80 * px); ++x) {
            const auto* p = page.at(x, y);
            // The title colour 0 0.337 0.702 is about (0, 86, 179) in bytes and passes; black and
            // white both fail.
            if (p[0] < 60 && p[2] > 120 && p[1] < p[2]) ++blue;
        }
    }
    EXPECT_GT(blue, 1500) << "blue title pixels";
    int dark = 0;
    // The area stops at x = 190 and y = 70 points, short of the QR code at 200 and of the frame
    // line along the edge.
    for (int y = int(57 * px); y < int(70 * px); ++y) {
        for (int x = int(6 * px); x < int(190 * px); ++x) {
            const auto* p = page.at(x, y);
            if (p[0] < 200 || p[1] < 200 || p[2] < 200) ++dark;
        }
    }
    EXPECT_EQ(dark, 0) << "nothing is drawn below the law line";
}

}  // namespace
}  // namespace tavremul
