// What the PDF tools must not lose or break: damaged page trees never give a damaged output, a
// signed file's copy carries no signature that no longer matches (and still shows its stamp),
// and metadata cleaning reaches XMP and comment authors wherever they are. Checked with qpdf,
// pdfsig, pdfinfo and the rendered pages.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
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

// Gives the tools the tests below run over one source, each under the name SCOPED_TRACE prints
// when it fails. A tool with one output is wrapped by `one`, so callers loop over a list whether
// they run rotate or split. The lambdas capture by copy because they outlive this call: `folder`
// is a reference parameter, and merge still needs its value later. A new tool added here is
// covered by each test that calls this function.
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
             // The file is merged with itself, so both inputs bring the same object numbers, field
             // names and bookmarks. Merge takes its output path from the caller, and building it
             // from the source's stem keeps the cases apart: loop.pdf gives loop-merged.pdf.
             return one(PdfTools::merge({f, f}, folder / (f.stem().string() + "-merged.pdf")));
         }},
        {"split", [=](const fs::path& f) { return PdfTools::split(f, 2); }},
    };
}

// Opens the file with the engine's own reader and walks its page tree. The damaged-tree test uses
// only the fact that this does not throw; the number of pages is checked separately with pdfinfo.
int pagesOf(const fs::path& file) {
    return static_cast<int>(PdfReader(PdfInput::openFile(file)).pages().size());
}

// Each case overrides a few objects of one good file, runs the tools over the result, and asks
// qpdf and the engine's reader whether the outputs are well formed. A last rewrite without a turn
// then shows that no page was lost or doubled on the way.
TEST(PdfToolsKeep, DamagedPageTreesNeverGiveADamagedOutput) {
    test::TempDir dir;
    const std::string good = test::textPdf({});  // pages 12, 14, 16 under tree 2
    const fs::path plain = dir / "good.pdf";
    test::writeFile(plain, good);
    // "loop" lists node 30 under the tree, and node 30 has the tree as its own child. "count"
    // claims two billion pages where three are listed, so the number cannot be used as a size.
    // "twice" lists page 12 two times and counts four. "parent" makes page 14 name page 12,
    // another page, as its parent while the tree carries /Rotate 90 and the media box to inherit.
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
        // The changed objects are appended as a later revision, so their new definitions win and
        // the rest are still found through /Prev. The trailer repeats /Root and /Info because a
        // reader starts from the newest one.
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
        // Three is the right count even for "twice", whose tree claims four and lists page 12
        // again, and for "count" with its two billion. The expected text comes from the undamaged
        // file, so a page that is repeated, missing or out of order shows up as a difference.
        EXPECT_EQ(test::pageCount(rotated), 3);
        EXPECT_EQ(test::pdfText(rotated), test::pdfText(plain));
    }
}

// A signature field with a value and a widget whose appearance fills its rectangle
// (100, 100)-(300, 150) in pure blue, on the first page.
std::string stampedPdf() {
    PdfBuilder b;
    // The signature value 42 can be reached in two ways, from the field's /V and from the
    // catalog's /Perms. Both must go when a tool drops the signature, since either one left behind
    // would keep the old value in the output.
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
    // /Contents is a single zero byte, so nothing here can be verified as a signature. The test
    // needs only its structure: signatureCount is expected to give 1 for it, which means the count
    // goes by the field and its value and not by a valid digest.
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

// A form deeper than the walk goes may hold signatures: such a file counts as signed, so the
// user is asked before a tool drops them; a file that cannot be read at all counts none.
TEST(PdfToolsKeep, AFormTooDeepToWalkCountsAsSigned) {
    // Builds a chain with a single field on each level: objects 100 to 179 each have the next
    // number as their only child, and object 180 at the end is a signed field. The last link, i =
    // 79, points to 101 + 79 = 180.
    PdfBuilder b;
    b.set(1, "<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [100 0 R]>>>>");
    b.set(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
    b.set(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200]>>");
    // Has to stay larger than the depth the walk goes to. With fewer levels the field at the
    // bottom would simply be found and counted, and the expected 1 would come out without the
    // depth rule being used at all.
    constexpr int kLevels = 80;
    for (int i = 0; i < kLevels; ++i) {
        b.set(100 + i,
              "<</T (k" + std::to_string(i) + ") /Kids [" + std::to_string(101 + i) + " 0 R]>>");
    }
    b.set(100 + kLevels, "<</FT /Sig /T (imza) /V <</Type /Sig /Contents <00>>>>>");
    test::TempDir dir;
    const fs::path deep = dir / "derin.pdf";
    test::writeFile(deep, b.bytes("/Root 1 0 R"));
    EXPECT_EQ(PdfTools::signatureCount(deep), 1u);
    // Unreadable input gives 0 and does not throw, so a caller can ask for the count before it
    // knows whether the file is a PDF.
    const fs::path garbage = dir / "bozuk.pdf";
    test::writeFile(garbage, std::string("not a pdf"));
    EXPECT_EQ(PdfTools::signatureCount(garbage), 0u);
}

// Follows one signed field through a rewrite: its value, name and permissions must disappear from
// the bytes, while the picture it showed must remain on the page as drawn content. The unsigned
// field beside it checks that the removal goes by signature and not by field type.
TEST(PdfToolsKeep, SignedFieldsLeaveButTheStampStaysDrawn) {
    test::TempDir dir;
    const fs::path source = dir / "imzali.pdf";
    test::writeFile(source, stampedPdf());
    EXPECT_EQ(PdfTools::signatureCount(source), 1u);

    // A turn of 0 still writes a new copy, which is what drops the signature, but leaves the page
    // geometry alone. The blue area can then be compared with the widget's original /Rect.
    const fs::path out = PdfTools::rotate(source, 0);
    test::expectQpdfClean(out);
    EXPECT_EQ(PdfTools::signatureCount(out), 0u);
    const std::string written = toString(test::readFile(out));
    for (const char* gone : {"Signature1", "/ByteRange", "/DocMDP", "/Perms"})
        EXPECT_EQ(written.find(gone), std::string::npos) << gone;
    // Besides checking that the empty field is kept, this shows that field dictionaries can be
    // read as plain text in the output. The searches above for absent names rely on that.
    EXPECT_NE(written.find("(Empty)"), std::string::npos);
    // What the viewer showed is still there: blue exactly over the rectangle (y from the top).
    const test::Raster page = test::render(out, 1, dir.path());
    const test::Box blue =
        test::boxOf(page, [](int r, int g, int b) { return r < 40 && g < 40 && b > 200; });
    // Box edges are inclusive pixels and rows count from the top. The rectangle from x = 100 to
    // 300 fills columns 100 to 299; from y = 100 to 150 it fills rows 842 - 150 = 692 to 842 - 101
    // = 741. An appearance left at its own 400 x 100 size would miss the right and top edges.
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
            // The nickname "signer" given to the certificate here must be the one passed to
            // pdfsigSign, which looks the key up by it. The "sql:" prefix selects the SQLite
            // format of the NSS database.
            test::makeNssDatabase(db, d, {{"signer", &test::TestPki::shared().rsaSigner}});
            test::pdfsigSign("sql:" + db.string(), "signer", test::libreOfficePdf(),
                             d / "imzali.pdf");
            // The database is needed only for signing, so it is deleted and the signed PDF is what
            // remains in the cache folder.
            fs::remove_all(db);
        });
    return folder / "imzali.pdf";
}

TEST(PdfToolsKeep, NoToolOutputCarriesASignatureThatNoLongerMatches) {
    test::TempDir dir;
    const fs::path source = dir / "imzali.pdf";
    // The signed file is shared through the cache, and tools such as watermark write their outputs
    // beside the source. Working on a copy keeps those outputs in the temporary folder, which is
    // removed with the test.
    fs::copy_file(pdfsigSigned(), source);
    // pdfsig and the engine must both see exactly one signature before the tools run. Without
    // this, a file that had never been signed would pass the checks below.
    ASSERT_EQ(test::pdfsigBlocksOf(source).size(), 1u);
    ASSERT_EQ(PdfTools::signatureCount(source), 1u);
    for (const auto& [tool, run] : everyTool(dir.path())) {
        SCOPED_TRACE(tool);
        for (const fs::path& out : run(source)) {
            test::expectQpdfClean(out);
            // pdfsig's message decides here, not its exit code: it has to state that the output
            // has no signatures. A signature that is present but broken would produce a report and
            // fail the search.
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

// The same XMP packet hangs on the page and on an image in its resources, so cleaning only the
// catalog or the info dictionary would leave both. The page also has a comment with an author and
// a form field, to check that cleaning removes the one and leaves the other.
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
    // One pixel of 8-bit grey needs exactly one byte of data, which keeps the image valid while it
    // serves as a holder for its own /Metadata stream.
    b.set(21, PdfBuilder::stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace "
                                 "/DeviceGray /BitsPerComponent 8 /Metadata 24 0 R",
                                 std::string(1, '\x80')));
    // The key /T means two things in this file. In a widget it is the field's name and must stay;
    // in the text comment of object 23 it is the author and must go. Cleaning therefore has to
    // look at the annotation's kind before it removes /T.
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
    // Searching the bytes cannot see into compressed streams, so exiftool reads the file as well.
    // With -G1 it prints each tag's group, so leftover XMP shows up by its group name even if the
    // author's name is gone from it.
    const test::ProcessResult exif = test::run({"exiftool", "-a", "-G1", out.string()});
    EXPECT_EQ(exif.exitCode, 0) << exif.err;
    EXPECT_EQ(exif.out.find("Ayse"), std::string::npos) << exif.out;
    EXPECT_EQ(exif.out.find("XMP"), std::string::npos) << exif.out;
}

// LibreOffice's exports of a three-page text with headings (bookmarks "Giriş" with "Amaç" below
// it on page 1, "Yöntem" on page 2, "Sonuç" on page 3) and of a page with a form (fields "ad"
// and "onay"), made once per build tree.
fs::path libreOfficeExport(const std::string& name, const std::string& source) {
    // The cache key is made from the file name and not from the source text, so two callers must
    // not use one name for different documents. The ASSERT inside works because the lambda returns
    // void, but it leaves only the lambda: after a failed export the path is still returned.
    const fs::path folder = test::cachedFixture("tools-keep-" + name, [&](const fs::path& d) {
        const fs::path src = d / name;
        test::writeFile(src, source);
        // LibreOffice gets a profile and home of its own in the fixture folder, so an instance
        // already running under the user's profile neither takes over the request nor blocks it.
        const test::ProcessResult r = test::run(
            {"soffice", "--headless", "-env:UserInstallation=file://" + (d / "profile").string(),
             "--convert-to", "pdf", "--outdir", d.string(), src.string()},
            {}, {{"HOME", d.string()}}, test::kLibreOfficeSeconds);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        fs::remove_all(d / "profile");
    });
    // The converter keeps the stem and changes the extension: basliklar.fodt becomes
    // basliklar.pdf.
    return folder / (fs::path(name).stem().string() + ".pdf");
}

fs::path headingsPdf() {
    // The page breaks come from the automatic style B, a first-level heading with a break before
    // it. The second and third chapters use it, while the first heading uses the plain style and
    // so stays on page 1 without an empty page before it.
    return libreOfficeExport("basliklar.fodt",
                             R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">
<office:automatic-styles><style:style style:name="B" style:family="paragraph" style:parent-style-name="Heading_20_1"><style:paragraph-properties fo:break-before="page"/></style:style></office:automatic-styles>
<office:body><office:text>
<text:h text:style-name="Heading_20_1" text:outline-level="1">Giriş</text:h><text:p>Bir</text:p>
<text:h text:style-name="Heading_20_2" text:outline-level="2">Amaç</text:h><text:p>Bir b</text:p>
<text:h text:style-name="B" text:outline-level="1">Yöntem</text:h><text:p>İki</text:p>
<text:h text:style-name="B" text:outline-level="1">Sonuç</text:h><text:p>Üç</text:p>
</office:text></office:body></office:document>)");
}

fs::path formPdf() {
    // The value's string literal is split after \x9F because the next letter, e, is itself a hex
    // digit. Written together, \x9Fe would be read as one escape that does not fit a char.
    return libreOfficeExport("form.html",
                             "<html><body><p>Form</p><form><p>Ad: <input type=\"text\" "
                             "name=\"ad\" value=\"Ay\xC5\x9F"
                             "e\"></p><p><input type=\"checkbox\" "
                             "name=\"onay\"></p></form></body></html>");
}

// mutool's outline listing: one line per bookmark, its depth in tabs, title and page.
std::string outline(const fs::path& file) {
    const test::ProcessResult r = test::run({"mutool", "show", file.string(), "outline"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string out;
    // Matches only bookmarks that lead to a page, so one without a destination is missing from the
    // result. The view after the page number is dropped, which lets listings from before and after
    // scaling be compared as text. Two tabs, the title Amaç and #page=1 give "2 Amaç p1".
    static const std::regex line(R"re((\t+)"([^"]*)"\t#page=(\d+))re");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
        out +=
            std::to_string((*it)[1].length()) + " " + (*it)[2].str() + " p" + (*it)[3].str() + "\n";
    return out;
}

// The full names of the form's fields as qpdf lists them (its JSON fails without a form
// behind the widgets).
std::vector<std::string> fieldNames(const fs::path& file) {
    const test::ProcessResult r =
        test::run({"qpdf", "--json", "--json-key=acroform", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> names;
    // qpdf gives one entry for each widget, so a field with several widgets appears several times.
    // The split test below relies on this and expects the group's name once for each page of a
    // part.
    static const std::regex name(R"re("fullname": "([^"]*)")re");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), name), end; it != end; ++it)
        names.push_back((*it)[1]);
    return names;
}

TEST(PdfToolsKeep, MergeKeepsBookmarksAndFormsAndSplitKeepsEachPartsBookmarks) {
    test::TempDir dir;
    const fs::path headings = headingsPdf();
    const fs::path form = formPdf();
    ASSERT_EQ(outline(headings), "1 Giriş p1\n2 Amaç p1\n1 Yöntem p2\n1 Sonuç p3\n");
    ASSERT_EQ(fieldNames(form), (std::vector<std::string>{"ad", "onay"}));

    // The inputs have 3, 2, 2 and 3 pages, so the second copy of the headings starts at page 3 + 2
    // + 2 + 1 = 8, and its chapters lead to pages 8, 9 and 10. Bookmarks that kept their old
    // numbers would point into the first copy.
    const fs::path merged = PdfTools::merge({headings, form, form, headings}, dir / "hepsi.pdf");
    test::expectQpdfClean(merged);
    // The form's export has two pages.
    EXPECT_EQ(outline(merged),
              "1 Giriş p1\n2 Amaç p1\n1 Yöntem p2\n1 Sonuç p3\n"
              "1 Giriş p8\n2 Amaç p8\n1 Yöntem p9\n1 Sonuç p10\n");
    // The second copy's fields are renamed, never joined with the first's.
    EXPECT_EQ(fieldNames(merged), (std::vector<std::string>{"ad", "onay", "ad+1", "onay+1"}));

    const fs::path source = dir / "basliklar.pdf";
    fs::copy_file(headings, source);
    const std::vector<fs::path> parts = PdfTools::split(source, 2);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(outline(parts[0]), "1 Giriş p1\n2 Amaç p1\n1 Yöntem p2\n");
    // The source's third page is the second part's first, so its bookmark has to be renumbered
    // from p3 to p1. The first two chapters lead outside this part and must not appear in it.
    EXPECT_EQ(outline(parts[1]), "1 Sonuç p1\n");
    for (const fs::path& part : parts) test::expectQpdfClean(part);

    // Split of the form: the part with the widgets (page 2) has the form, the other none.
    const fs::path formSource = dir / "form.pdf";
    fs::copy_file(form, formSource);
    const std::vector<fs::path> formParts = PdfTools::split(formSource, 1);
    ASSERT_EQ(formParts.size(), 2u);
    EXPECT_EQ(fieldNames(formParts[0]), std::vector<std::string>{});
    EXPECT_EQ(fieldNames(formParts[1]), (std::vector<std::string>{"ad", "onay"}));
}

// A split's parts, each against what the source says of its pages: every bookmark that leads
// into the part with the chapters above it, and every widget of the part's pages with its field,
// whatever the part's size (the parts share what is learnt of the source once).
TEST(PdfToolsKeep, EverySplitPartKeepsExactlyTheBookmarksAndFieldsOfItsPages) {
    constexpr int kPages = 12, kChapter = 3;
    PdfBuilder b;
    // Object numbers follow a fixed plan. The shared objects take 2 to 6; page p is 100 + 10p,
    // with its content and widget on the next two numbers, so page 5 is 150, 151 and 152. Chapter
    // c is 1000 + 10c with its bookmarks directly after it, which leaves room for nine in a
    // chapter.
    const int pages = 2, outlineRoot = 3, form = 4, group = 5, font = 6;
    std::string kids, widgetsOfGroup, chapters;
    std::vector<int> pageNums;
    for (int p = 1; p <= kPages; ++p) pageNums.push_back(100 + 10 * p);
    for (int p = 1; p <= kPages; ++p) {
        const int page = pageNums[static_cast<std::size_t>(p - 1)], content = page + 1;
        const int widget = page + 2;
        std::string annots = std::to_string(widget) + " 0 R";
        kids += std::to_string(page) + " 0 R ";
        widgetsOfGroup += std::to_string(widget) + " 0 R ";
        // These widgets have no name of their own: all twelve are children of object 5 and take
        // "grup" from it. One field therefore stretches over the whole file, and a split has to
        // keep the field while cutting its children down to the part's pages.
        b.set(widget, "<</Type /Annot /Subtype /Widget /Parent " + std::to_string(group) +
                          " 0 R /Rect [10 10 60 30] /P " + std::to_string(page) + " 0 R>>");
        // Page 5 also carries a field that is its own widget and is listed directly in /Fields. It
        // must turn up in exactly one part of each split, the one that contains page 5.
        if (p == 5) {
            annots += " 99 0 R";
            b.set(99, "<</Type /Annot /Subtype /Widget /FT /Tx /T (solo) /Rect [70 10 120 30] /P " +
                          std::to_string(page) + " 0 R>>");
        }
        b.set(page, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents " +
                        std::to_string(content) + " 0 R /Annots [" + annots + "]>>");
        b.set(content, PdfBuilder::stream(
                           "", "BT /F1 12 Tf 20 100 Td (Sayfa " + std::to_string(p) + ") Tj ET"));
    }
    // Chapters of three pages, each with a bookmark for each of its pages.
    std::vector<int> chapterItems;
    for (int c = 0; c < kPages / kChapter; ++c) {
        const int item = 1000 + 10 * c;
        chapterItems.push_back(item);
        std::string first, last;
        for (int k = 0; k < kChapter; ++k) {
            const int p = c * kChapter + k + 1;
            const int sub = item + 1 + k;
            b.set(sub,
                  "<</Title (S" + std::to_string(p) + ") /Parent " + std::to_string(item) +
                      " 0 R /Dest [" + std::to_string(pageNums[static_cast<std::size_t>(p - 1)]) +
                      " 0 R /Fit]" + (k > 0 ? " /Prev " + std::to_string(sub - 1) + " 0 R" : "") +
                      (k + 1 < kChapter ? " /Next " + std::to_string(sub + 1) + " 0 R" : "") +
                      ">>");
        }
        // For c = 1 this writes object 1010, titled B2, with children 1011 to 1013 and the
        // destination pageNums[3] = 140, which is page 4. Its neighbours are 1000 and 1020. The
        // first chapter has no /Prev and the last no /Next, since a link there would lead to an
        // object that does not exist.
        b.set(
            item,
            "<</Title (B" + std::to_string(c + 1) + ") /Parent 3 0 R /Count 3 /First " +
                std::to_string(item + 1) + " 0 R /Last " + std::to_string(item + kChapter) +
                " 0 R /Dest [" + std::to_string(pageNums[static_cast<std::size_t>(c * kChapter)]) +
                " 0 R /Fit]" + (c > 0 ? " /Prev " + std::to_string(item - 10) + " 0 R" : "") +
                (c + 1 < kPages / kChapter ? " /Next " + std::to_string(item + 10) + " 0 R" : "") +
                ">>");
    }
    b.set(1, "<</Type /Catalog /Pages 2 0 R /Outlines 3 0 R /AcroForm 4 0 R>>");
    b.set(pages, "<</Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + ">>");
    b.set(outlineRoot, "<</Type /Outlines /First " + std::to_string(chapterItems.front()) +
                           " 0 R /Last " + std::to_string(chapterItems.back()) + " 0 R /Count 4>>");
    b.set(form, "<</Fields [5 0 R 99 0 R] /DA (/Helv 0 Tf 0 g) /DR <</Font <</Helv 6 0 R>>>>>>");
    b.set(group, "<</FT /Tx /T (grup) /Kids [" + widgetsOfGroup + "]>>");
    b.set(font, "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>");
    test::TempDir dir;
    const fs::path source = dir / "uzun.pdf";
    test::writeFile(source, toBytes(b.bytes("<</Root 1 0 R>>")));

    // The sizes cut the three-page chapters in different ways: 1 and 2 split them up, 5 ends parts
    // in the middle of a chapter, and 12 gives a single part with the whole file.
    for (const int size : {1, 2, 5, kPages}) {
        SCOPED_TRACE(size);
        const std::vector<fs::path> parts = PdfTools::split(source, size);
        // Rounds up so that a short last part counts: 12 pages by 5 give (12 + 4) / 5 = 3 parts,
        // covering pages 1-5, 6-10 and 11-12.
        ASSERT_EQ(parts.size(), static_cast<std::size_t>((kPages + size - 1) / size));
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const int from = static_cast<int>(i) * size + 1;
            const int to = std::min(kPages, from + size - 1);
            std::string bookmarks;
            std::vector<std::string> fields;
            for (int c = 0; c < kPages / kChapter; ++c) {
                const int first = c * kChapter + 1;
                // Leaves out chapters that do not overlap the part. For pages 6 to 10, chapter 1
                // is skipped; chapter 2 (pages 4-6) gives only "2 S6 p1"; chapter 3 starts with "1
                // B3 p2"; and chapter 4 (pages 10-12) gives "1 B4 p5" and "2 S10 p5".
                if (first + kChapter - 1 < from || first > to) continue;
                // A chapter whose own page lies in an earlier part is kept for the bookmarks
                // below it, without a destination (the listing leaves it out).
                if (first >= from)
                    bookmarks += "1 B" + std::to_string(c + 1) + " p" +
                                 std::to_string(first - from + 1) + "\n";
                for (int p = std::max(first, from); p <= std::min(first + kChapter - 1, to); ++p)
                    bookmarks +=
                        "2 S" + std::to_string(p) + " p" + std::to_string(p - from + 1) + "\n";
            }
            for (int p = from; p <= to; ++p) fields.push_back("grup");
            if (from <= 5 && 5 <= to) fields.push_back("solo");
            EXPECT_EQ(outline(parts[i]), bookmarks) << parts[i];
            // The test does not depend on the order in which qpdf lists widgets, so the names are
            // sorted. The expected list is already in order, because "grup" comes before "solo".
            std::vector<std::string> names = fieldNames(parts[i]);
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, fields) << parts[i];
            test::expectQpdfClean(parts[i]);
        }
        // Removing the parts leaves only the source in the folder, so the next size does not meet
        // files with the names it wants to write.
        for (const fs::path& part : parts) fs::remove(part);
    }
}

// Reads an annotation's /Rect as four doubles. Both the annotation and its rectangle may be
// references, so each is resolved, and a coordinate may be stored as a real or as a whole number.
// The annotation must have a /Rect with at least four numbers.
std::array<double, 4> rectIn(PdfRewrite& doc, const PdfObject& annot) {
    const PdfObject dict = doc.resolve(annot);
    const PdfObject rect = doc.resolve(dict.asDict()->get("Rect"));
    std::array<double, 4> r{};
    for (std::size_t i = 0; i < 4; ++i) {
        const PdfObject& v = rect.asArray()->at(i);
        r[i] = v.asReal() ? *v.asReal() : static_cast<double>(*v.asInt());
    }
    return r;
}

TEST(PdfToolsKeep, ScaleToA4KeepsAnnotationsWhereTheirPageWent) {
    test::TempDir dir;
    // Page 1: US letter landscape with a link to page 2 and a text field; page 2: A4 turned by
    // /Rotate 90 with a second text field.
    PdfBuilder b;
    b.set(1,
          "<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [20 0 R 22 0 R] /DA (/Helv 0 "
          "Tf 0 g) /DR <</Font <</Helv 3 0 R>>>>>>>>");
    b.set(2, "<</Type /Pages /Kids [10 0 R 12 0 R] /Count 2>>");
    b.set(3, "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>");
    b.set(10,
          "<</Type /Page /Parent 2 0 R /MediaBox [0 0 792 612] /Contents 11 0 R /Annots "
          "[19 0 R 20 0 R]>>");
    b.set(11, PdfBuilder::stream("", "0 0 1 rg 72 72 100 20 re f"));
    b.set(12,
          "<</Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Rotate 90 /Contents 13 0 R "
          "/Annots [22 0 R]>>");
    b.set(13, PdfBuilder::stream("", "0 1 0 rg 100 100 100 20 re f"));
    // The link names its target by page object, not by page number. If scaling writes new page
    // objects, this reference has to be changed along with them.
    b.set(19,
          "<</Type /Annot /Subtype /Link /Rect [72 72 172 92] /Border [0 0 0] /Dest [12 0 R "
          "/Fit]>>");
    b.set(20,
          "<</Type /Annot /Subtype /Widget /FT /Tx /T (isim) /V (Ali) /P 10 0 R /Rect [300 "
          "300 400 320] /AP <</N 21 0 R>>>>");
    b.set(21, PdfBuilder::stream("/Type /XObject /Subtype /Form /BBox [0 0 100 20]",
                                 "1 0 0 rg 0 0 100 20 re f"));
    b.set(22,
          "<</Type /Annot /Subtype /Widget /FT /Tx /T (soyad) /P 12 0 R /Rect [100 100 200 "
          "120] /AP <</N 23 0 R>>>>");
    b.set(23, PdfBuilder::stream("/Type /XObject /Subtype /Form /BBox [0 0 100 20]",
                                 "1 0 0 rg 0 0 100 20 re f"));
    const fs::path source = dir / "formlu.pdf";
    test::writeFile(source, b.bytes("/Root 1 0 R"));

    const fs::path out = PdfTools::scaleToA4(source);
    test::expectQpdfClean(out);
    EXPECT_EQ(fieldNames(out), (std::vector<std::string>{"isim", "soyad"}));
    PdfRewrite doc(out);
    ASSERT_EQ(doc.pages.size(), 2u);
    const PdfArray first = *doc.resolve(doc.dict(doc.pages[0].ref).get("Annots")).asArray();
    ASSERT_EQ(first.size(), 2u);
    // Letter landscape is scaled by 595/792 and centred vertically.
    const double s = 595.0 / 792, dy = (842 - 612 * s) / 2;
    // Width is the tighter fit, since 595/792 = 0.751 is less than 842/612 = 1.376, so x is only
    // scaled and y also gets the offset dy = (842 - 459.8) / 2 = 191.1. The link's lower edge
    // moves from 72 to 54.1 + 191.1 = 245.2.
    const auto link = rectIn(doc, first[0]);
    EXPECT_NEAR(link[0], 72 * s, 0.01);
    EXPECT_NEAR(link[1], 72 * s + dy, 0.01);
    EXPECT_NEAR(link[2], 172 * s, 0.01);
    EXPECT_NEAR(link[3], 92 * s + dy, 0.01);
    // The link still leads to the second page.
    const PdfObject dest = *doc.resolve(first[0]).asDict()->get("Dest");
    // Compares object numbers within the output, because the second page may have a different
    // number there than the 12 it had in the source.
    EXPECT_EQ(dest.asArray()->at(0).asRef()->num, doc.pages[1].ref.num);
    // The turned page's field stands upright: 20 points of width, 100 of height, scaled.
    const PdfArray second = *doc.resolve(doc.dict(doc.pages[1].ref).get("Annots")).asArray();
    // The turned page is shown 842 wide and 595 high, so its width limits the scale to 595/842 =
    // 0.707. The quarter turn swaps the field's sides: 100 x 20 becomes 14.1 wide and 70.7 high.
    const double t = std::min(595.0 / 842, 842.0 / 595);
    const auto field = rectIn(doc, second.at(0));
    EXPECT_NEAR(field[2] - field[0], 20 * t, 0.01);
    EXPECT_NEAR(field[3] - field[1], 100 * t, 0.01);
    // Its appearance is drawn where the page's green box is drawn (red over green).
    const test::Raster page = test::render(out, 2, dir.path());
    const test::Box red =
        test::boxOf(page, [](int r, int g, int bl) { return r > 200 && g < 60 && bl < 60; });
    const test::Box green =
        test::boxOf(page, [](int r, int g, int bl) { return g > 200 && r < 60 && bl < 60; });
    ASSERT_FALSE(red.empty());
    // The widget's rectangle is the same as the box drawn by the page content, so after scaling
    // red must hide green completely. If content and annotation were moved by different
    // transforms, a green strip would show.
    EXPECT_TRUE(green.empty()) << "the widget covers the box it was placed over";
    EXPECT_NEAR(red.width(), 20 * t, 1.5);
    EXPECT_NEAR(red.height(), 100 * t, 1.5);

    // LibreOffice's form survives too.
    const fs::path lo = dir / "form.pdf";
    fs::copy_file(formPdf(), lo);
    EXPECT_EQ(fieldNames(PdfTools::scaleToA4(lo)), (std::vector<std::string>{"ad", "onay"}));
}

// A file of `pages` pages (US letter landscape, A4 turned by /Rotate 90, US letter upright, in
// turn) whose outline holds one bookmark per entry of `depths` (1 at the top, 2 below the
// bookmark before it ...), bookmark i leading to page i * 7 % pages with, in turn, /XYZ, /Fit,
// /FitH and /FitR, every coordinate inside the page and most off an A4 page.
std::string outlinedPdf(int pages, const std::vector<int>& depths) {
    PdfBuilder b;
    b.set(1, "<</Type /Catalog /Pages 2 0 R /Outlines 4 0 R /PageMode /UseOutlines>>");
    b.set(3, "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>");
    std::string kids;
    for (int k = 0; k < pages; ++k) {
        // Pages take the even numbers from 10 and their contents the odd ones after them.
        // Bookmarks start at 1000, so there is room for at most 495 pages before the numbers
        // collide.
        const int page = 10 + 2 * k;
        // The second entry carries /Rotate along with the box, as the text is placed directly into
        // the page dictionary. The width and height chosen further down for the bookmarks follow
        // the same order by k % 3, so the two must be changed together.
        const char* box[] = {"[0 0 792 612]", "[0 0 595 842] /Rotate 90", "[0 0 612 792]"};
        b.set(page, "<</Type /Page /Parent 2 0 R /MediaBox " + std::string(box[k % 3]) +
                        " /Resources <</Font <</F1 3 0 R>>>> /Contents " +
                        std::to_string(page + 1) + " 0 R>>");
        b.set(page + 1, PdfBuilder::stream(
                            "", test::textContent("Sayfa " + std::to_string(k + 1), 500, false)));
        kids += std::to_string(page) + " 0 R ";
    }
    b.set(2, "<</Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + ">>");

    // The tree: each bookmark's parent is the last one above its depth.
    const int first = 1000;
    const int n = static_cast<int>(depths.size());
    std::vector<int> parent(depths.size(), 4);
    std::map<int, std::vector<int>> children;
    std::vector<int> stack;
    for (int i = 0; i < n; ++i) {
        // The stack holds the ancestors of the next bookmark, and cutting it to depth - 1 leaves
        // its parent on top. Depths 1, 2, 3, 1 give the parents 4, 1000, 1001 and 4, where 4 is
        // the outline's root. A depth must be at least 1 and at most one more than the one before;
        // a bigger step would fill the gap with bookmark 0.
        stack.resize(static_cast<std::size_t>(depths[i] - 1));
        if (!stack.empty()) parent[i] = first + stack.back();
        children[parent[i]].push_back(first + i);
        stack.push_back(i);
    }
    // Gives the child links of an outline node, or nothing for a leaf, which must not have /First
    // or /Last. The root and the bookmarks both use it, so `children` has to be complete before
    // the first call.
    auto links = [&](int node) {
        const auto it = children.find(node);
        if (it == children.end()) return std::string();
        return " /First " + std::to_string(it->second.front()) + " 0 R /Last " +
               std::to_string(it->second.back()) + " 0 R /Count " +
               std::to_string(it->second.size());
    };
    b.set(4, "<</Type /Outlines" + links(4) + ">>");
    for (int i = 0; i < n; ++i) {
        const std::vector<int>& siblings = children[parent[i]];
        const auto at = std::find(siblings.begin(), siblings.end(), first + i) - siblings.begin();
        // Points near the page's far corner: left where they are, most would lie off A4.
        const int page = i * 7 % pages;
        // Sizes are those of the unturned media box even for the page with /Rotate, because
        // destinations are given in the page's own coordinates.
        const int w = page % 3 == 0 ? 792 : page % 3 == 1 ? 595 : 612;
        const int h = page % 3 == 0 ? 612 : page % 3 == 1 ? 842 : 792;
        const std::string x1 = std::to_string(w * 9 / 10), y1 = std::to_string(h * 9 / 10);
        const std::string x0 = std::to_string(w / 10), y0 = std::to_string(h / 10);
        // For i = 3 in a file of five pages, the page index is 21 % 5 = 1, which is object 12 with
        // 595 x 842. The view is the fourth one, so the item gets /Dest [12 0 R /FitR 59 84 535
        // 757].
        const std::string views[] = {"/XYZ " + x1 + " " + y1 + " 0", "/Fit", "/FitH " + y1,
                                     "/FitR " + x0 + " " + y0 + " " + x1 + " " + y1};
        std::string item = "<</Title (Bolum " + std::to_string(i + 1) + ") /Parent " +
                           std::to_string(parent[i]) + " 0 R /Dest [" +
                           std::to_string(10 + 2 * page) + " 0 R " + views[i % 4] + "]" +
                           links(first + i);
        if (at > 0) item += " /Prev " + std::to_string(siblings[at - 1]) + " 0 R";
        if (at + 1 < static_cast<long>(siblings.size()))
            item += " /Next " + std::to_string(siblings[at + 1]) + " 0 R";
        b.set(first + i, item + ">>");
    }
    return b.bytes("/Root 1 0 R");
}

TEST(PdfToolsKeep, ScaleToA4KeepsEveryBookmarkOnItsNewPage) {
    test::TempDir dir;
    std::vector<int> deep;  // 1, 2, 2, 3, 1, 2, 2, 3 ...
    // The pattern puts a third-level bookmark below the second of two siblings, and then returns
    // to the top. No step goes down by more than one level, as outlinedPdf requires.
    for (int i = 0; i < 200; ++i) deep.push_back(i % 4 == 0 ? 1 : i % 4 == 3 ? 3 : 2);
    const std::vector<std::pair<std::string, std::string>> files{
        {"dort.pdf", outlinedPdf(5, {1, 2, 3, 1})}, {"ikiyuz.pdf", outlinedPdf(30, deep)}};
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const fs::path source = dir / name;
        test::writeFile(source, bytes);
        const std::string before = outline(source);
        // Makes sure mutool lists every bookmark of the source. Otherwise two equally incomplete
        // listings could agree after scaling.
        ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), name == "dort.pdf" ? 4 : 200);

        const fs::path out = PdfTools::scaleToA4(source);
        test::expectQpdfClean(out);
        // Every title at its depth, leading to the same page number (mutool reads it).
        EXPECT_EQ(outline(out), before);
        // Every destination lies on its A4 page.
        PdfRewrite doc(out);
        // Each item's sibling and first child are taken by value: the node they come from is
        // gone after its turn.
        const auto refIn = [](const PdfObject& node, const char* key) {
            const PdfObject* v = node.asDict()->get(key);
            return v && v->asRef() ? std::optional<PdfRef>(*v->asRef()) : std::nullopt;
        };
        // Goes along siblings in the loop and down to children by recursion. The guard ends a
        // chain of siblings that runs in a circle, which would otherwise hang the test. A failed
        // ASSERT leaves only the current level of the walk.
        std::function<void(std::optional<PdfRef>)> walk = [&](std::optional<PdfRef> item) {
            for (int guard = 0; item && guard < 1000; ++guard) {
                const PdfObject node = doc.resolve(PdfObject::ref(*item));
                const PdfObject dest = doc.resolve(node.asDict()->get("Dest"));
                const PdfArray* d = dest.asArray();
                ASSERT_TRUE(d && d->size() >= 2);
                // Which entries are horizontal (x) and which vertical (y) coordinates.
                std::string axes;
                if (d->at(1).isName("XYZ")) axes = "xy";
                if (d->at(1).isName("FitH")) axes = "y";
                // outlinedPdf writes no /FitV, but a page turned by 90 degrees can produce one:
                // once the turn is taken into the page, the horizontal line of /FitH becomes a
                // vertical one.
                if (d->at(1).isName("FitV")) axes = "x";
                if (d->at(1).isName("FitR")) axes = "xyxy";
                // Counts the page, the view's name and its coordinates, plus the zoom that only
                // /XYZ has: 2 entries for /Fit, 3 for /FitH, 5 for /XYZ and 6 for /FitR. The zoom
                // is not a position and is left out of the range check below.
                EXPECT_EQ(d->size(), 2 + axes.size() + (axes == "xy" ? 1 : 0));
                for (std::size_t k = 0; k < axes.size() && k + 2 < d->size(); ++k) {
                    const PdfObject& v = (*d)[k + 2];
                    const double c = v.asReal() ? *v.asReal() : static_cast<double>(*v.asInt());
                    EXPECT_GE(c, -0.01);
                    EXPECT_LE(c, (axes[k] == 'x' ? 595 : 842) + 0.01) << axes[k];
                }
                walk(refIn(node, "First"));
                item = refIn(node, "Next");
            }
        };
        const PdfObject root = doc.resolve(doc.dict(doc.rootRef).get("Outlines"));
        ASSERT_TRUE(root.asDict());
        walk(refIn(root, "First"));
    }
}

TEST(PdfToolsKeep, FilesOtherReadersRepairAreRepairedNotRefused) {
    test::TempDir dir;
    PdfBuilder b;
    b.set(1, "<</Type /Catalog /Pages 2 0 R>>");
    b.set(2, "<</Type /Pages /Kids [3 0 R 5 0 R] /Count 2 /MediaBox [0 0 595 842]>>");
    b.set(3, "<</Type /Page /Parent 2 0 R /Contents 4 0 R /Resources <</Font <</F1 7 0 R>>>>>>");
    b.set(4, PdfBuilder::stream("", test::textContent("Page 1")));
    b.set(5, "<</Type /Page /Parent 2 0 R /Contents 6 0 R /Resources <</Font <</F1 7 0 R>>>>>>");
    b.set(6, PdfBuilder::stream("", test::textContent("Page 2")));
    b.set(7, "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>");
    const std::string good = b.bytes("/Root 1 0 R");
    std::string crlf;
    // Each line feed gains a byte, so offsets in the cross-reference table no longer fit. The
    // header already has two line ends, so object 1 starts two bytes later than the table says,
    // and the error grows with every line. Stream data with line ends also becomes longer than its
    // /Length.
    for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string noStartxref = good;
    // Cuts everything from the last startxref on and puts back only the end marker. The table and
    // trailer are still in the file, but nothing says where they begin.
    noStartxref.erase(noStartxref.rfind("startxref"));
    noStartxref += "%%EOF\n";
    const std::string noXref = good.substr(0, good.rfind("xref"));
    const fs::path plain = dir / "good.pdf";
    test::writeFile(plain, good);
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"crlf.pdf", crlf}, {"no-startxref.pdf", noStartxref}, {"no-xref.pdf", noXref}}) {
        SCOPED_TRACE(name);
        const fs::path source = dir / name;
        test::writeFile(source, bytes);
        const fs::path out = PdfTools::rotate(source, 90);
        test::expectQpdfClean(out);
        // Page count and text are compared with the intact file, so a repair that dropped a page
        // or lost the link to the font would be noticed, even if qpdf accepted the output.
        EXPECT_EQ(test::pageCount(out), 2);
        EXPECT_EQ(test::pdfText(out), test::pdfText(plain));
    }
    // A file cut in half has lost pages: refused, not repaired into fewer pages.
    const fs::path cut = dir / "cut.pdf";
    // The cut leaves objects 1 to 4: catalog, tree, and the first page with its content. The tree
    // still lists object 5 and counts two pages, and that is how the loss can be told from a file
    // whose cross-reference table alone is damaged.
    test::writeFile(cut, good.substr(0, good.find("5 0 obj")));
    EXPECT_THROW(PdfTools::rotate(cut, 90), ToolError);
}

}  // namespace
}  // namespace tavremul
