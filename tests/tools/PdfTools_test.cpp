// The PDF tools on real files, checked with qpdf, poppler (pdfinfo, pdftotext, pdfimages) and the
// bytes themselves: rotate with its output names, metadata cleaning and reading, merge, split,
// scale to A4, images to PDF, and the split answer.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "PdfToolFiles.h"
#include "TestSupport.h"
#include "foundation/ErrorText.h"
#include "foundation/Localization.h"
#include "pdf/PdfReader.h"
#include "tools/core/PdfRewrite.h"
#include "tools/core/PdfTools.h"
#include "tools/core/ToolError.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using test::PdfBuilder;
using test::TextPdf;

// The effective rotation of each page of a file, as poppler shows it.
std::vector<int> rotations(const fs::path& file) {
    // pdfinfo prints a numbered rotation line for each page only when it is given a page range;
    // poppler cuts the last page, 9999, down to the real count. Output without such lines gives an
    // empty list, so a comparison with expected angles fails instead of passing by accident.
    const test::ProcessResult r = test::run({"pdfinfo", "-f", "1", "-l", "9999", file.string()});
    std::vector<int> out;
    static const std::regex rot(R"(Page\s+\d+ rot:\s+(\d+))");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), rot), end; it != end; ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

TEST(PdfTools, RotateTurnsEveryPageAndNeverReplacesAnOutput) {
    test::TempDir dir;
    // Pages with /Rotate 270, inherited 0, and 90.
    std::string bytes = test::textPdf({});
    // The appended update redefines objects 12 and 16, the first and third pages, with a /Rotate
    // of their own. The page between them is left as it was and has only the inherited value.
    bytes = PdfBuilder::update(
        bytes,
        {{12, "<</Type /Page /Parent 2 0 R /Rotate 270 /Contents 13 0 R /Resources 4 0 R>>"},
         {16, "<</Type /Page /Parent 2 0 R /Rotate 90 /Contents 17 0 R /Resources 4 0 R>>"}},
        "/Root 1 0 R /Info 5 0 R");
    const fs::path source = dir / "rapor.pdf";
    test::writeFile(source, bytes);

    // The new angle is the page's own plus the turn, brought into 0 to 270. For 90: 270 + 90 = 360
    // gives 0, 0 + 90 gives 90, 90 + 90 gives 180. For -90 the middle page goes from -90 to 270.
    // 450 is a full turn plus 90, so it must match the first case.
    const struct {
        int degrees;
        std::vector<int> expected;
        const char* name;
    } cases[] = {
        {90, {0, 90, 180}, "rapor_dondurulmus.pdf"},
        {-90, {180, 270, 0}, "rapor_dondurulmus(2).pdf"},
        {450, {0, 90, 180}, "rapor_dondurulmus(3).pdf"},
    };
    // The order of the cases matters: outputs stay in the folder, so the second and third runs
    // find the plain name taken and must get (2) and (3).
    for (const auto& c : cases) {
        SCOPED_TRACE(c.degrees);
        const fs::path out = PdfTools::rotate(source, c.degrees);
        EXPECT_EQ(out, dir / c.name);
        test::expectQpdfClean(out);
        EXPECT_EQ(rotations(out), c.expected);
        EXPECT_EQ(test::pdfText(out), test::pdfText(source));
    }
    // Every value explicit on the page itself.
    PdfRewrite rotated(dir / "rapor_dondurulmus.pdf");
    // The first page's new angle is 0, the PDF default, and it must still be written out: a page
    // without the key would take whatever the page tree says.
    for (const auto& page : rotated.pages) EXPECT_TRUE(rotated.dict(page.ref).has("Rotate"));
}

TEST(PdfTools, CleanMetadataLeavesNoTitleAuthorOrXmp) {
    test::TempDir dir;
    TextPdf o;
    o.xmp = true;
    // Subject is a reference to object 7 and Department is not a standard key, so cleaning has to
    // cover more than the well-known entries held directly in the dictionary.
    o.infoEntries =
        "/Title (Quarterly report) /Author (Ayse Yilmaz) /CreationDate (D:20240102030405Z) "
        "/ModDate (D:20240202030405Z) /Subject 7 0 R /Producer (hand) /Department (Finance)";
    std::string bytes = test::textPdf(o);
    bytes = PdfBuilder::update(bytes, {{7, "(Secret subject)"}}, "/Root 1 0 R /Info 5 0 R");
    const fs::path source = dir / "rapor.pdf";
    test::writeFile(source, bytes);
    // The source must really carry XMP, or finding none in the output would prove nothing.
    ASSERT_NE(test::run({"pdfinfo", "-meta", source.string()}).out.find("xmpmeta"),
              std::string::npos);

    const fs::path out = PdfTools::cleanMetadata(source);
    EXPECT_EQ(out, dir / "rapor_temiz.pdf");
    test::expectQpdfClean(out);
    const test::ProcessResult meta = test::run({"pdfinfo", "-meta", out.string()});
    EXPECT_EQ(meta.out.find("xmpmeta"), std::string::npos) << meta.out;
    auto info = test::pdfinfo(out);
    EXPECT_EQ(info.count("Title"), 0u);
    EXPECT_EQ(info.count("Author"), 0u);
    EXPECT_EQ(info["Producer"], "hand");
    const std::string written = toString(test::readFile(out));
    // pdfinfo shows only what is still reachable. Searching the raw bytes also finds an object
    // that was copied but is no longer referenced, such as the subject's text from object 7.
    for (const char* gone : {"Quarterly", "Ayse", "Secret", "Finance", "xmpmeta", "/Metadata"})
        EXPECT_EQ(written.find(gone), std::string::npos) << gone;
    // This compares the exact bytes, so it depends on the writer's spacing and on the kept keys
    // staying in their source order. A harmless change in how dictionaries are written would need
    // a new expected text here.
    EXPECT_NE(written.find("<</CreationDate (D:20240102030405Z) /ModDate (D:20240202030405Z) "
                           "/Producer (hand) >>"),
              std::string::npos);
    EXPECT_EQ(test::pdfText(out), test::pdfText(source));

    // A direct dictionary keeps the three keys whatever their case.
    TextPdf d;
    // Here the information dictionary sits in the trailer itself instead of in an object of its
    // own, so it has to be filtered there. The expected text also shows that kept keys retain
    // their original spelling.
    d.info = TextPdf::Info::direct;
    d.infoEntries = "/Title (T) /PRODUCER (P) /moddate (D:2024)";
    const fs::path direct = test::writeTextPdf(dir / "direct.pdf", d);
    const std::string cleaned = toString(test::readFile(PdfTools::cleanMetadata(direct)));
    EXPECT_NE(cleaned.find("/Info <</PRODUCER (P) /moddate (D:2024) >>"), std::string::npos);
}

TEST(PdfTools, ReadMetadataListsTheSixTexts) {
    test::TempDir dir;
    TextPdf o;
    // "Çeyrek" in UTF-16BE with its byte-order mark; a title of spaces is not listed.
    o.infoEntries =
        "/Subject <FEFF00C70065007900720065006B> /Title (   ) /Author (Ayse) "
        "/Keywords 9 0 R";
    // Keywords points to object 9, so the reader must follow the reference to get the text.
    std::string bytes =
        PdfBuilder::update(test::textPdf(o), {{9, "(pdf, test)"}}, "/Root 1 0 R /Info 5 0 R");
    test::writeFile(dir / "meta.pdf", bytes);
    // The lines come in a fixed order, author before subject, although the dictionary names
    // Subject first, and there is no line break after the last one. The UTF-8 literal is split
    // after \x87 because the e that follows is a hex digit and would be read as part of the
    // escape.
    EXPECT_EQ(PdfTools::readMetadata(dir / "meta.pdf"),
              localizedFormat("tools_meta_author") + ": Ayse\n" +
                  localizedFormat("tools_meta_subject") +
                  ": \xC3\x87"
                  "eyrek\n" +
                  localizedFormat("tools_meta_keywords") + ": pdf, test");
    // A creation date alone is not among the listed texts, so the answer is the message for no
    // metadata.
    o.infoEntries = "/CreationDate (D:2024)";
    EXPECT_EQ(PdfTools::readMetadata(test::writeTextPdf(dir / "none.pdf", o)),
              localizedFormat("tools_meta_none"));
}

TEST(PdfTools, MergeAndSplitCountPagesAndKeepText) {
    test::TempDir dir;
    TextPdf three, two;
    three.text = "First";
    two.pages = 2;
    two.text = "Second";
    // The rotation is set on the page tree, not on the pages. Merging moves the pages under
    // another tree, so the inherited 90 must be carried along or it is lost.
    two.treeRotate = 90;
    const fs::path a = test::writeTextPdf(dir / "a.pdf", three);
    const fs::path b = dir / "b.pdf";
    // qpdf packs the objects of the second file into object streams, so the merge must cope with a
    // compressed file beside a plain one.
    test::runOk(
        {"qpdf", "--object-streams=generate", test::writeTextPdf(dir / "b0.pdf", two), b.string()});
    const fs::path merged = dir / "birlesik.pdf";
    EXPECT_EQ(PdfTools::merge({a, b}, merged), merged);
    test::expectQpdfClean(merged);
    EXPECT_EQ(test::pageCount(merged), 5);
    const std::string text = test::pdfText(merged);
    std::size_t at = 0;
    for (const char* page : {"First 1", "First 2", "First 3", "Second 1", "Second 2"}) {
        // Each search starts at the previous hit, which proves the order and not just the presence
        // of the pages. After a miss the position is npos, so the later searches fail too.
        at = text.find(page, at);
        EXPECT_NE(at, std::string::npos) << page;
    }
    EXPECT_EQ(rotations(merged), (std::vector<int>{0, 0, 0, 90, 90}));

    TextPdf many;
    many.pages = 25;
    many.sharedResources = true;
    const fs::path big = test::writeTextPdf(dir / "rapor.pdf", many);
    // 25 pages at 10 a part make two full parts and a last one with the 5 left over.
    const auto parts = PdfTools::split(big, 10);
    ASSERT_EQ(parts.size(), 3u);
    const int sizes[] = {10, 10, 5};
    for (std::size_t k = 0; k < parts.size(); ++k) {
        EXPECT_EQ(parts[k], dir / ("rapor_parca" + std::to_string(k + 1) + ".pdf"));
        test::expectQpdfClean(parts[k]);
        EXPECT_EQ(test::pageCount(parts[k]), sizes[k]);
        const std::string partText = test::pdfText(parts[k]);
        // The parts must begin with pages 1, 11 and 21. The line break in the search text keeps
        // "Page 1" from matching "Page 10".
        EXPECT_NE(partText.find("Page " + std::to_string(k * 10 + 1) + "\n"), std::string::npos);
    }
    // A part holds only its own pages' objects.
    EXPECT_LT(fs::file_size(parts[2]), fs::file_size(parts[0]));
    // Again: the names step aside; 0 pages per part gives one part a page.
    const auto again = PdfTools::split(a, 0);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0].filename(), "a_parca1.pdf");
    // All 3 pages fit in one part, whose plain name was taken by the split just before, so it gets
    // (2).
    EXPECT_EQ(PdfTools::split(a, 3).at(0).filename(), "a_parca1(2).pdf");
}

TEST(PdfTools, MergeFailuresWriteNothing) {
    test::TempDir dir;
    TextPdf empty;
    empty.pages = 0;
    const fs::path none = test::writeTextPdf(dir / "none.pdf", empty);
    const fs::path destination = dir / "birlesik.pdf";
    try {
        PdfTools::merge({none, none}, destination);
        // Without this line a merge that throws nothing would let the test pass.
        ADD_FAILURE() << "a merge without pages succeeded";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.key(), "tools_err_no_pages_to_merge");
    }
    // Splitting a file without pages is not an error, unlike merging: it returns an empty list and
    // makes no file.
    EXPECT_TRUE(PdfTools::split(none, 10).empty());

    const fs::path good = test::writeTextPdf(dir / "good.pdf", {});
    // The header is that of a PDF, but no objects or trailer follow, so the failure comes from
    // reading the structure.
    test::writeFile(dir / "bad.pdf", std::string("%PDF-1.4\nnot really\n"));
    try {
        // The readable file comes first, so the merge fails with one good input already named, and
        // still no output may appear.
        PdfTools::merge({good, dir / "bad.pdf"}, destination);
        ADD_FAILURE() << "a merge with a damaged file succeeded";
    } catch (const ToolError& e) {
        // The user is told which file failed, in our words.
        EXPECT_EQ(e.message(), localizedFormat("tools_err_pdf_unreadable", "bad.pdf"));
        EXPECT_EQ(errorText(std::make_exception_ptr(e)), e.message());
    }
    // The listing includes hidden files, so a temporary left behind would show up here as well as
    // a destination.
    EXPECT_EQ(test::filesIn(dir.path()),
              (std::vector<std::string>{"bad.pdf", "good.pdf", "none.pdf"}));

    // A write that fails half-way (as on a full disk) leaves neither the output nor a temporary.
    {
        // The limit lasts only for this block. Both outputs must be larger than 1500 bytes for the
        // writes to fail, so keep that in mind when changing the test page.
        test::FileSizeLimit limit(1500);
        EXPECT_THROW(PdfTools::merge({good, good}, destination), fs::filesystem_error);
        EXPECT_THROW(PdfTools::scaleToA4(good), fs::filesystem_error);
    }
    EXPECT_EQ(test::filesIn(dir.path()),
              (std::vector<std::string>{"bad.pdf", "good.pdf", "none.pdf"}));
}

// Word boxes of pdftotext -bbox: the first word's width and height in points.
std::pair<double, double> firstWordSize(const fs::path& file) {
    const std::string html = test::pdfText(file, {"-bbox"});
    static const std::regex word(
        R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">)re");
    std::smatch m;
    // A page without words gives a size of zero by zero.
    if (!std::regex_search(html, m, word)) return {0, 0};
    return {test::decimal(m[3]) - test::decimal(m[1]), test::decimal(m[4]) - test::decimal(m[2])};
}

TEST(PdfTools, ScaleToA4RedrawsLandscapeAndTurnedPagesUpright) {
    test::TempDir dir;
    TextPdf letter;
    letter.pages = 1;
    letter.treeMediaBox = "[0 0 792 612]";
    letter.textY = 500;
    TextPdf turned;
    turned.pages = 2;
    turned.treeRotate = 90;
    // The box is 595 x 842 points but starts at 10, 10, so the offset must be taken out when the
    // page is redrawn.
    turned.treeMediaBox = "[10 10 605 852]";
    const struct {
        const char* name;
        TextPdf options;
        double scale;
    } cases[] = {{"letter.pdf", letter, 595.0 / 792}, {"turned.pdf", turned, 595.0 / 842}};
    // The scale is the smaller of the width and height ratios. Letter: 595 / 792 = 0.751 against
    // 842 / 612 = 1.376. The turned page is shown 842 wide and 595 high, so its width decides too:
    // 595 / 842 = 0.707.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = test::writeTextPdf(dir / c.name, c.options);
        const fs::path out = PdfTools::scaleToA4(source);
        EXPECT_EQ(out, dir / (fs::path(c.name).stem().string() + "_A4.pdf"));
        test::expectQpdfClean(out);
        auto info = test::pdfinfo(out);
        EXPECT_EQ(info["Page size"], "595 x 842 pts (A4)");
        // The turn is drawn into the content, so the output pages have rotation 0 even where the
        // source had 90.
        EXPECT_EQ(rotations(out), std::vector<int>(c.options.pages, 0));
        EXPECT_EQ(test::pdfText(out), test::pdfText(source));
        // The text lies as on the page shown by a viewer (across on the landscape page, down
        // the turned one), only smaller.
        const auto [sw, sh] = firstWordSize(source);
        const auto [w, h] = firstWordSize(out);
        EXPECT_NEAR(w, sw * c.scale, 2);
        EXPECT_NEAR(h, sh * c.scale, 2);
    }
    // The landscape page is centred vertically: its 612-point height scaled to 459.8 leaves
    // 191 points above and below.
    const test::Raster r = test::render(dir / "letter_A4.pdf", 1, dir.path());
    const test::Box frame = test::boxOf(r, [](int red, int, int) { return red < 200; });
    ASSERT_FALSE(frame.empty());
    // The frame is drawn 20 points inside the page edge, which scales to 15.0. Counted from the
    // top, its bottom edge is expected at 842 - 191 - 15 = 636 and its left edge at 15.
    EXPECT_NEAR(frame.y1, 842 - 191 - 20 * 595.0 / 792, 2);  // the frame's bottom edge
    EXPECT_NEAR(frame.x0, 20 * 595.0 / 792, 2);
}

TEST(PdfTools, ImagesToPdfPlacesDecodedImagesAndListsWhatItSkipped) {
    test::TempDir dir;
    // A JPEG made by poppler from a rendered page, embedded as it is.
    const fs::path page = test::writeTextPdf(dir / "page.pdf", {});
    // At 20 dots per inch the picture stays narrower than the 555 points available, so it needs no
    // reduction later. With -singlefile the name is photo.jpg, without a page number.
    test::runOk(
        {"pdftoppm", "-jpeg", "-r", "20", "-singlefile", page.string(), (dir / "photo").string()});
    const Bytes jpeg = test::readFile(dir / "photo.jpg");
    // Its size from the start-of-frame marker.
    int jpegWidth = 0, jpegHeight = 0;
    // The scan starts after the two-byte start-of-image marker. C0 marks a baseline frame and C2 a
    // progressive one; two length bytes and one precision byte follow, then height and width, high
    // byte first, at offsets 5 to 8.
    for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpegHeight = jpeg[i + 5] << 8 | jpeg[i + 6];
            jpegWidth = jpeg[i + 7] << 8 | jpeg[i + 8];
            break;
        }
    }
    // Without a frame marker the width would still be 0, and the comparisons below would be
    // meaningless.
    ASSERT_GT(jpegWidth, 100);
    // The files need only exist, since the decoder below goes by name. This overwrites photo.jpg,
    // so it must come after the JPEG was read into memory.
    for (const char* name : {"small.png", "large.png", "photo.jpg", "broken.png"})
        test::writeFile(dir / name, std::string("x"));
    auto decode = [&](const fs::path& file) {
        PdfTools::PageImage image;
        const std::string name = file.filename();
        // The error's text is what appears after the file name in the skipped list.
        if (name == "broken.png") throw ToolError("unreadable image");
        if (name == "photo.jpg") {
            image.encoding = PdfTools::PageImage::Encoding::jpeg;
            image.width = jpegWidth;
            image.height = jpegHeight;
            image.data = jpeg;
            return image;
        }
        image.width = name == "small.png" ? 300 : 4000;
        image.height = name == "small.png" ? 200 : 3000;
        // Pixels are three bytes each, row after row. The cast comes before the multiplication so
        // that it is done in size_t.
        image.data.assign(static_cast<std::size_t>(image.width) * image.height * 3, 0x80);
        // The mask has one byte a pixel and is fully opaque, yet it is still expected as a soft
        // mask in the PDF.
        if (name == "small.png")
            image.alpha = Bytes(static_cast<std::size_t>(image.width) * image.height, 0xFF);
        return image;
    };
    std::vector<std::string> skipped;
    const fs::path out = dir / "gorseller.pdf";
    EXPECT_EQ(PdfTools::imagesToPDF(
                  {dir / "small.png", dir / "broken.png", dir / "large.png", dir / "photo.jpg"},
                  out, skipped, decode),
              out);
    EXPECT_EQ(skipped, std::vector<std::string>{"broken.png: unreadable image"});
    test::expectQpdfClean(out);
    EXPECT_EQ(test::pageCount(out), 3);
    EXPECT_EQ(test::pdfinfo(out)["Page size"], "595 x 842 pts (A4)");
    // pdfimages: 300 x 200 at 72 ppi (one pixel a point), its mask, 4000 x 3000 reduced to 555
    // points wide (518.9 ppi), the JPEG as JPEG, small enough to stay at one pixel a point.
    const std::string list = test::run({"pdfimages", "-list", out.string()}).out;
    // The groups kept are page, type, width, height, encoding and, as the eighth, the horizontal
    // resolution. The heading and the dashes below it do not match and are passed over.
    static const std::regex row(
        R"(^\s*(\d+)\s+\d+\s+(\w+)\s+(\d+)\s+(\d+)\s+\w+\s+\d+\s+\d+\s+(\w+)\s+\w+\s+(\d+)\s+(\d+)\s+([\d.]+)\s+([\d.]+))");
    std::vector<std::string> rows;
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        rows.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str() + "x" + m[4].str() + " " +
                       m[5].str() + " " + m[8].str());
    }
    EXPECT_EQ(rows,
              (std::vector<std::string>{"1 image 300x200 image 72", "1 smask 300x200 image 72",
                                        "2 image 4000x3000 image 519",
                                        "3 image " + std::to_string(jpegWidth) + "x" +
                                            std::to_string(jpegHeight) + " jpeg 72"}))
        << list;

    // Nothing readable: the message lists every skipped file, and no file is made.
    std::vector<std::string> none;
    const fs::path nothing = dir / "nothing.pdf";
    try {
        // The same file given twice is tried and listed twice.
        PdfTools::imagesToPDF({dir / "broken.png", dir / "broken.png"}, nothing, none, decode);
        ADD_FAILURE() << "no image, yet a PDF";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.message(), localizedFormat("tools_err_no_images") +
                                   " broken.png: unreadable image \u00B7 broken.png: unreadable "
                                   "image");
    }
    EXPECT_FALSE(fs::exists(nothing));
}

TEST(PdfTools, SplitAnswerIsAWholeNumberAboveZero) {
    // Spaces around the number are dropped, including the no-break and the ideographic one, but a
    // space inside makes it invalid. A leading plus is accepted. One above INT64_MAX gives no
    // value instead of wrapping round.
    const struct {
        const char* answer;
        std::optional<std::int64_t> parts;
    } cases[] = {
        {"10", 10},
        {"  5  ", 5},
        {"\t5\n", 5},
        {"\u00A05\u3000", 5},
        {"+7", 7},
        {"0", std::nullopt},
        {"-3", std::nullopt},
        {"abc", std::nullopt},
        {"5.5", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"5 5", std::nullopt},
        {"\uFF15", std::nullopt},  // a full-width digit is not ASCII
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(PdfTools::pagesPerPart(c.answer), c.parts) << c.answer;
}

}  // namespace
}  // namespace tavremul
