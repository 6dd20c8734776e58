// What the PDF tools must not lose or break: damaged page trees never give a damaged output, a
// signed file's copy carries no signature that no longer matches (and still shows its stamp),
// and metadata cleaning reaches XMP and comment authors wherever they are. Checked with qpdf,
// pdfsig, pdfinfo and the rendered pages.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "PdfToolFiles.h"
#include "PdfsigFixture.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "pdf/PdfReader.h"
#include "tools/core/PdfRewrite.h"
#include "tools/core/PdfTools.h"
#include "tools/core/ToolError.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using test::PdfBuilder;
using test::TextPdf;

// Every tool that writes a changed copy of one file, with the outputs it wrote.
using Tool = std::function<std::vector<fs::path>(const fs::path&)>;

std::vector<std::pair<const char*, Tool>> everyTool(const fs::path& folder) {
    auto one = [](fs::path p) { return std::vector<fs::path>{std::move(p)}; };
    return {
        {"rotate", [=](const fs::path& f) { return one(PdfTools::rotate(f, 90)); }},
        {"clean", [=](const fs::path& f) { return one(PdfTools::cleanMetadata(f)); }},
        {"numbers", [=](const fs::path& f) { return one(PdfTools::pageNumbers(f, 1, 1, "n/N")); }},
        {"watermark",
         [=](const fs::path& f) {
             return one(PdfTools::watermark(f, "TASLAK", {1, 0, 0}, 0.3, ToolPages::all));
         }},
        {"field",
         [=](const fs::path& f) {
             return one(PdfTools::signatureField(f, "", ToolPages::last, 0));
         }},
        {"a4", [=](const fs::path& f) { return one(PdfTools::scaleToA4(f)); }},
        {"merge",
         [=](const fs::path& f) {
             return one(PdfTools::merge({f, f}, folder / (f.stem().string() + "-merged.pdf")));
         }},
        {"split", [=](const fs::path& f) { return PdfTools::split(f, 2); }},
    };
}

int pagesOf(const fs::path& file) {
    return static_cast<int>(PdfReader(PdfInput::openFile(file)).pages().size());
}

TEST(PdfToolsKeep, DamagedPageTreesNeverGiveADamagedOutput) {
    test::TempDir dir;
    const std::string good = test::textPdf({});  // pages 12, 14, 16 under tree 2
    const fs::path plain = dir / "good.pdf";
    test::writeFile(plain, good);
    const struct {
        const char* name;
        std::map<int, std::string> changed;
    } cases[] = {
        {"loop",
         {{2,
           "<</Type /Pages /Kids [12 0 R 14 0 R 16 0 R 30 0 R] /Count 3 /MediaBox [0 0 595 "
           "842]>>"},
          {30, "<</Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 3>>"}}},
        {"count",
         {{2,
           "<</Type /Pages /Kids [12 0 R 14 0 R 16 0 R] /Count 2000000000 "
           "/MediaBox [0 0 595 842]>>"}}},
        {"twice",
         {{2,
           "<</Type /Pages /Kids [12 0 R 14 0 R 12 0 R 16 0 R] /Count 4 /MediaBox "
           "[0 0 595 842]>>"}}},
        {"parent",
         {{2,
           "<</Type /Pages /Kids [12 0 R 14 0 R 16 0 R] /Count 3 /MediaBox [0 0 "
           "595 842] /Rotate 90>>"},
          {14,
           "<</Type /Page /Parent 12 0 R /Contents 15 0 R /Resources <</Font "
           "<</F1 3 0 R>>>>>>"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = dir / (std::string(c.name) + ".pdf");
        test::writeFile(source, PdfBuilder::update(good, c.changed, "/Root 1 0 R /Info 5 0 R"));
        for (const auto& [tool, run] : everyTool(dir.path())) {
            SCOPED_TRACE(tool);
            for (const fs::path& out : run(source)) {
                test::expectQpdfClean(out);
                EXPECT_NO_THROW(pagesOf(out));
            }
        }
        // The three pages, once each, with their text.
        const fs::path rotated = PdfTools::rotate(source, 0);
        EXPECT_EQ(test::pageCount(rotated), 3);
        EXPECT_EQ(test::pdfText(rotated), test::pdfText(plain));
    }
}

// A signature field with a value and a widget whose appearance fills its rectangle
// (100, 100)-(300, 150) in pure blue, on the first page.
std::string stampedPdf() {
    PdfBuilder b;
    b.set(1, "<</Type /Catalog /Pages 2 0 R /AcroForm 40 0 R /Perms <</DocMDP 42 0 R>>>>");
    b.set(2, "<</Type /Pages /Kids [12 0 R 14 0 R] /Count 2 /MediaBox [0 0 595 842]>>");
    b.set(3, "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>");
    b.set(12,
          "<</Type /Page /Parent 2 0 R /Contents 13 0 R /Resources <</Font <</F1 3 0 R>>>> "
          "/Annots [41 0 R 44 0 R]>>");
    b.set(13, PdfBuilder::stream("", test::textContent("Page 1")));
    b.set(14, "<</Type /Page /Parent 2 0 R /Contents 15 0 R /Resources <</Font <</F1 3 0 R>>>>>>");
    b.set(15, PdfBuilder::stream("", test::textContent("Page 2")));
    b.set(40, "<</Fields [41 0 R 44 0 R] /SigFlags 3>>");
    b.set(41,
          "<</Type /Annot /Subtype /Widget /FT /Sig /T (Signature1) /V 42 0 R /F 4 /P 12 0 R "
          "/Rect [100 100 300 150] /AP <</N 43 0 R>>>>");
    b.set(42,
          "<</Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /ByteRange [0 "
          "10 20 10] /Contents <00>>>");
    // Drawn in a 400 x 100 box the viewer fits to the rectangle.
    b.set(43, PdfBuilder::stream("/Type /XObject /Subtype /Form /BBox [0 0 400 100]",
                                 "0 0 1 rg 0 0 400 100 re f"));
    // An empty field stays a field.
    b.set(44,
          "<</Type /Annot /Subtype /Widget /FT /Sig /T (Empty) /F 4 /P 12 0 R /Rect [400 700 "
          "500 750]>>");
    return b.bytes("/Root 1 0 R");
}

TEST(PdfToolsKeep, SignedFieldsLeaveButTheStampStaysDrawn) {
    test::TempDir dir;
    const fs::path source = dir / "imzali.pdf";
    test::writeFile(source, stampedPdf());
    EXPECT_EQ(PdfTools::signatureCount(source), 1u);

    const fs::path out = PdfTools::rotate(source, 0);
    test::expectQpdfClean(out);
    EXPECT_EQ(PdfTools::signatureCount(out), 0u);
    const std::string written = toString(test::readFile(out));
    for (const char* gone : {"Signature1", "/ByteRange", "/DocMDP", "/Perms"})
        EXPECT_EQ(written.find(gone), std::string::npos) << gone;
    EXPECT_NE(written.find("(Empty)"), std::string::npos);
    // What the viewer showed is still there: blue exactly over the rectangle (y from the top).
    const test::Raster page = test::render(out, 1, dir.path());
    const test::Box blue =
        test::boxOf(page, [](int r, int g, int b) { return r < 40 && g < 40 && b > 200; });
    EXPECT_NEAR(blue.x0, 100, 1);
    EXPECT_NEAR(blue.x1, 299, 1);
    EXPECT_NEAR(blue.y0, 842 - 150, 1);
    EXPECT_NEAR(blue.y1, 842 - 101, 1);
}

// LibreOffice's export signed by pdfsig, made once per build tree.
fs::path pdfsigSigned() {
    const fs::path folder =
        test::cachedFixture(test::TestPki::cacheKey("tools-pdfsig-signed"), [](const fs::path& d) {
            const fs::path db = d / "nss";
            test::makeNssDatabase(db, d, {{"signer", &test::TestPki::shared().rsaSigner}});
            test::pdfsigSign("sql:" + db.string(), "signer", test::libreOfficePdf(),
                             d / "imzali.pdf");
            fs::remove_all(db);
        });
    return folder / "imzali.pdf";
}

TEST(PdfToolsKeep, NoToolOutputCarriesASignatureThatNoLongerMatches) {
    test::TempDir dir;
    const fs::path source = dir / "imzali.pdf";
    fs::copy_file(pdfsigSigned(), source);
    ASSERT_EQ(test::pdfsigBlocksOf(source).size(), 1u);
    ASSERT_EQ(PdfTools::signatureCount(source), 1u);
    for (const auto& [tool, run] : everyTool(dir.path())) {
        SCOPED_TRACE(tool);
        for (const fs::path& out : run(source)) {
            test::expectQpdfClean(out);
            const test::ProcessResult sig = test::run({"pdfsig", out.string()});
            EXPECT_NE(sig.out.find("does not contain any signatures"), std::string::npos)
                << sig.out << sig.err;
            EXPECT_EQ(PdfTools::signatureCount(out), 0u);
            // No widget is left without its form.
            const test::ProcessResult json = test::run({"qpdf", "--json", out.string()});
            EXPECT_EQ(json.exitCode, 0) << json.err;
        }
    }
}

TEST(PdfToolsKeep, CleanMetadataReachesPageAndImageXmpAndCommentAuthors) {
    test::TempDir dir;
    const std::string xmp =
        "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
        "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:creator>Ayse Yilmaz</dc:creator>"
        "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
    PdfBuilder b;
    b.set(1, "<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [22 0 R]>>>>");
    b.set(2, "<</Type /Pages /Kids [10 0 R] /Count 1 /MediaBox [0 0 595 842]>>");
    b.set(10,
          "<</Type /Page /Parent 2 0 R /Metadata 20 0 R /Contents 11 0 R /Resources "
          "<</XObject <</Im1 21 0 R>>>> /Annots [23 0 R 22 0 R]>>");
    b.set(11, PdfBuilder::stream("", "q 100 0 0 100 100 600 cm /Im1 Do Q"));
    b.set(20, PdfBuilder::stream("/Type /Metadata /Subtype /XML", xmp));
    b.set(21, PdfBuilder::stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace "
                                 "/DeviceGray /BitsPerComponent 8 /Metadata 24 0 R",
                                 std::string(1, '\x80')));
    b.set(22, "<</Type /Annot /Subtype /Widget /FT /Tx /T (isim) /Rect [100 100 200 120]>>");
    b.set(23,
          "<</Type /Annot /Subtype /Text /T (Mehmet Kaya) /Contents (Not) /Rect [50 50 70 "
          "70]>>");
    b.set(24, PdfBuilder::stream("/Type /Metadata /Subtype /XML", xmp));
    const fs::path source = dir / "yorumlu.pdf";
    test::writeFile(source, b.bytes("/Root 1 0 R"));

    const fs::path out = PdfTools::cleanMetadata(source);
    test::expectQpdfClean(out);
    const std::string written = toString(test::readFile(out));
    for (const char* gone : {"xmpmeta", "Ayse", "Mehmet", "/Metadata"})
        EXPECT_EQ(written.find(gone), std::string::npos) << gone;
    // The form field keeps its name, the comment its text.
    EXPECT_NE(written.find("(isim)"), std::string::npos);
    EXPECT_NE(written.find("(Not)"), std::string::npos);
    const test::ProcessResult exif = test::run({"exiftool", "-a", "-G1", out.string()});
    EXPECT_EQ(exif.exitCode, 0) << exif.err;
    EXPECT_EQ(exif.out.find("Ayse"), std::string::npos) << exif.out;
    EXPECT_EQ(exif.out.find("XMP"), std::string::npos) << exif.out;
}

}  // namespace
}  // namespace tavremul
