// The whole-file rewriter against files of every structure (cross-reference streams, object
// streams, linearization, incremental updates, inherited rotation, shifted media boxes, direct
// document information, a LibreOffice export): the rewritten file must pass qpdf --check and keep
// its text, pages, boxes and rotations. Encrypted and damaged inputs and a failing write leave no
// output file.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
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
using test::PdfBuilder;
using test::TextPdf;

int occurrences(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

// The per-page lines of `pdfinfo -box` (boxes and rotation of every page).
std::string pageBoxes(const fs::path& file) {
    const test::ProcessResult r =
        test::run({"pdfinfo", "-f", "1", "-l", "9999", "-box", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("Page ", 0) == 0) out += line + "\n";
    return out;
}

TEST(PdfRewrite, RewritesEverySourceStructureIntoOneCleanSection) {
    test::TempDir dir;
    const fs::path classic = test::writeTextPdf(dir / "classic.pdf", {});
    test::runOk(
        {"qpdf", "--object-streams=generate", classic.string(), (dir / "objstm.pdf").string()});
    test::runOk({"qpdf", "--linearize", classic.string(), (dir / "linearized.pdf").string()});
    // A second revision that replaces the first page's content and the title.
    test::writeFile(dir / "incremental.pdf",
                    PdfBuilder::update(test::textPdf({}),
                                       {{13, PdfBuilder::flate(test::textContent("Revised 1"))},
                                        {5, "<</Title (Second title) /Producer (hand)>>"}},
                                       "/Root 1 0 R /Info 5 0 R"));
    TextPdf rotated;
    rotated.treeRotate = 90;
    test::writeTextPdf(dir / "inherited-rotate.pdf", rotated);
    TextPdf shifted;
    shifted.treeMediaBox = "[10 10 605 852]";
    test::writeTextPdf(dir / "shifted-box.pdf", shifted);
    TextPdf direct;
    direct.info = TextPdf::Info::direct;
    test::writeTextPdf(dir / "direct-info.pdf", direct);

    const std::vector<fs::path> sources{
        classic,
        dir / "objstm.pdf",
        dir / "linearized.pdf",
        dir / "incremental.pdf",
        dir / "inherited-rotate.pdf",
        dir / "shifted-box.pdf",
        dir / "direct-info.pdf",
        test::libreOfficePdf(),
    };
    ASSERT_TRUE(PdfReader(test::readFile(dir / "objstm.pdf")).lastSectionIsStream());
    for (const fs::path& source : sources) {
        SCOPED_TRACE(source.filename().string());
        const fs::path out = dir / ("out-" + source.filename().string());
        PdfRewrite(source).write(out);
        test::expectQpdfClean(out);
        EXPECT_EQ(test::pdfText(out), test::pdfText(source));
        EXPECT_EQ(test::pageCount(out), test::pageCount(source));
        EXPECT_EQ(pageBoxes(out), pageBoxes(source));
        auto before = test::pdfinfo(source), after = test::pdfinfo(out);
        EXPECT_EQ(after["Title"], before["Title"]);
        EXPECT_EQ(after["Author"], before["Author"]);

        // One classic section holding plain objects only.
        const std::string bytes = toString(test::readFile(out));
        EXPECT_EQ(occurrences(bytes, "startxref"), 1);
        EXPECT_EQ(occurrences(bytes, "\nxref\n"), 1);
        EXPECT_EQ(bytes.find("/ObjStm"), std::string::npos);
        EXPECT_EQ(bytes.find("/XRef"), std::string::npos);
        EXPECT_EQ(bytes.find("/Linearized"), std::string::npos);
    }

    EXPECT_NE(test::pdfText(dir / "out-incremental.pdf").find("Revised 1"), std::string::npos);
    EXPECT_EQ(test::pdfinfo(dir / "out-incremental.pdf")["Title"], "Second title");
    EXPECT_NE(pageBoxes(dir / "out-inherited-rotate.pdf").find("rot:   90\n"), std::string::npos);
    const std::string directOut = toString(test::readFile(dir / "out-direct-info.pdf"));
    EXPECT_NE(directOut.find("trailer\n<</Size 18 /Root 1 0 R /Info <</Title (Quarterly report)"),
              std::string::npos);
    EXPECT_NE(test::pdfText(dir / "out-belge.pdf").find("Üçüncü sayfa"), std::string::npos);
}

// Only what the catalog and the information dictionary reach is written: the first revision's
// content of page 1 and an orphan object are left behind.
TEST(PdfRewrite, WritesOnlyReachableObjects) {
    const std::string base = test::textPdf({});
    std::string withOrphan = PdfBuilder::update(
        base, {{13, PdfBuilder::flate(test::textContent("Revised 1"))}, {40, "(orphan)"}},
        "/Root 1 0 R /Info 5 0 R");
    PdfRewrite doc = PdfRewrite::fromBytes(toBytes(withOrphan));
    EXPECT_EQ(doc.objects.count(40), 0u);
    EXPECT_EQ(doc.objects.count(6), 0u);  // no XMP in this file: never listed
    const std::string out = toString(doc.bytes());
    EXPECT_EQ(out.find("(orphan)"), std::string::npos);
    // Gaps are free entries, not linked; entry 0 is the list head.
    EXPECT_NE(out.find("xref\n0 18\n0000000000 65535 f\r\n0000000015 00000 n\r\n"),
              std::string::npos);
    EXPECT_NE(out.find("0000000000 00000 f\r\n0000000000 00000 f\r\n"), std::string::npos);
}

// Stream data is not loaded with the document: it is copied from the source file when the
// output is written, so it must arrive byte for byte whatever the stream's /Length says, also
// when the output replaces its own source.
TEST(PdfRewrite, StreamDataComesFromTheFileByteForByte) {
    test::TempDir dir;
    std::string large(3 * 1024 * 1024 + 17, '\0');  // more than one piece of the writer's copy
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 7919 + i / 4096) & 0xFF);
    struct Case {
        const char* what;
        std::string body;  // the stream object as written in the source
        std::string data;  // what a reader finds in it
    };
    const std::vector<Case> cases{
        {"stated length", PdfBuilder::stream("", "plain data"), "plain data"},
        {"indirect length", "<</Length 9 0 R>>\nstream\nlength elsewhere\nendstream",
         "length elsewhere"},
        {"length too short", "<</Length 3>>\nstream\nlonger than stated\nendstream",
         "longer than stated"},
        {"length past the end", "<</Length 99999>>\nstream\nshort\nendstream", "short"},
        {"no data", PdfBuilder::stream("", ""), ""},
        {"larger than a piece", PdfBuilder::stream("", large), large},
    };
    PdfBuilder b;
    b.set(1, "<</Type /Catalog /Pages 2 0 R>>");
    b.set(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
    std::string xobjects;
    for (std::size_t i = 0; i < cases.size(); ++i)
        xobjects += "/S" + std::to_string(i) + " " + std::to_string(10 + i) + " 0 R ";
    b.set(3,
          "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
          "/Resources <</XObject <<" +
              xobjects + ">> >> >>");
    b.set(4, PdfBuilder::stream("", "0 0 m 10 10 l S"));
    b.set(9, "16");
    for (std::size_t i = 0; i < cases.size(); ++i) b.set(static_cast<int>(10 + i), cases[i].body);
    const fs::path source = dir / "streams.pdf";
    test::writeFile(source, b.bytes("/Root 1 0 R"));

    const auto expectData = [&](const fs::path& file, const std::string& when) {
        test::expectQpdfClean(file);
        PdfReader reader(test::readFile(file));
        const PdfObject page = reader.object(reader.pages().at(0).ref.num);
        const PdfObject resources = reader.resolve(*page.asDict()->get("Resources"));
        const PdfObject xobjects = reader.resolve(*resources.asDict()->get("XObject"));
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const PdfObject stream =
                reader.resolve(*xobjects.asDict()->get("S" + std::to_string(i)));
            ASSERT_TRUE(stream.asStream()) << when << ": " << cases[i].what;
            EXPECT_TRUE(toString(stream.asStream()->data) == cases[i].data)
                << when << ": " << cases[i].what;
        }
    };
    PdfRewrite(source).write(dir / "rewritten.pdf");
    expectData(dir / "rewritten.pdf", "rewrite");
    // The source is read while its replacement is written: it must not read the new bytes.
    PdfTools::merge({source, source}, source);
    EXPECT_EQ(test::pageCount(source), 2);
    expectData(source, "merged into its source");
}

TEST(PdfRewrite, ReadsHeaderVersionAndRaisesItForTransparency) {
    const std::string good = test::textPdf({});
    const struct {
        const char* header;
        const char* version;
    } cases[] = {
        {"%PDF-1.7", "1.7"}, {"%PDF-2.0", "2.0"}, {"%PDF-1.3", "1.3"},
        {"%XYZ-1.7", "1.4"}, {"%PDF-a.b", "1.4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        std::string bytes = good;
        bytes.replace(0, 8, c.header);
        PdfRewrite doc = PdfRewrite::fromBytes(toBytes(bytes));
        EXPECT_EQ(doc.version, c.version);
        doc.addExtGState(doc.pages[0], 0.5);
        const std::string expected = std::string(c.version) == "1.3" ? "1.4" : c.version;
        EXPECT_EQ(doc.version, expected);
        EXPECT_EQ(toString(doc.bytes()).substr(0, 8), "%PDF-" + expected);
    }
}

TEST(PdfRewrite, FindsEffectiveRotation) {
    TextPdf o;
    o.pages = 4;
    o.treeRotate = 90;
    // Pages 12, 14, 16, 18: own -90, inherited 90, own 450, a non-number that counts as absent.
    const std::string updated =
        PdfBuilder::update(test::textPdf(o),
                           {{12, "<</Type /Page /Parent 2 0 R /Rotate -90 /Contents 13 0 R>>"},
                            {16, "<</Type /Page /Parent 2 0 R /Rotate 450 /Contents 17 0 R>>"},
                            {18, "<</Type /Page /Parent 2 0 R /Rotate /Ninety /Contents 19 0 R>>"}},
                           "/Root 1 0 R");
    PdfRewrite doc = PdfRewrite::fromBytes(toBytes(updated));
    ASSERT_EQ(doc.pages.size(), 4u);
    EXPECT_EQ(doc.rotation(doc.pages[0]), 270);
    EXPECT_EQ(doc.rotation(doc.pages[1]), 90);
    EXPECT_EQ(doc.rotation(doc.pages[2]), 90);
    EXPECT_EQ(doc.rotation(doc.pages[3]), 90);
}

TEST(PdfRewrite, OverlayWrapsThePageContentAndNamesStatesFreshly) {
    PdfBuilder b;
    b.set(1, "<</Type /Catalog /Pages 2 0 R>>");
    b.set(2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 200 100]>>");
    b.set(3,
          "<</Type /Page /Parent 2 0 R /Contents 5 0 R /Resources <</ExtGState <</TavGS 8 0 R "
          "/TavGS2 8 0 R>>>>>>");
    b.set(4, "<</Type /Page /Parent 2 0 R>>");
    b.set(5, "[6 0 R 7 0 R]");
    b.set(6, PdfBuilder::stream("", "0 0 m"));
    b.set(7, PdfBuilder::stream("", "10 10 l S"));
    b.set(8, "<</Type /ExtGState /ca 1>>");
    PdfRewrite doc = PdfRewrite::fromBytes(toBytes(b.bytes("/Root 1 0 R /ID (not an array)")));
    const std::int64_t first = doc.nextNumber;
    EXPECT_EQ(doc.addExtGState(doc.pages[0], 41.0 / 255), "TavGS3");
    doc.overlay(doc.pages[0], [](double w, double h) {
        EXPECT_EQ(w, 200);
        EXPECT_EQ(h, 100);
        return std::string("0 0 1 rg\n");
    });
    doc.overlay(doc.pages[1], [](double, double) { return std::string(); });

    const PdfDict firstPage = doc.dict(doc.pages[0].ref), secondPage = doc.dict(doc.pages[1].ref);
    const PdfObject* contents = firstPage.get("Contents");
    ASSERT_TRUE(contents && contents->asArray());
    ASSERT_EQ(contents->asArray()->size(), 4u);
    EXPECT_EQ(contents->asArray()->at(0).asRef()->num, first + 1);  // the "q" stream
    EXPECT_EQ(contents->asArray()->at(1).asRef()->num, 6);
    EXPECT_EQ(contents->asArray()->at(2).asRef()->num, 7);
    EXPECT_EQ(contents->asArray()->at(3).asRef()->num, first + 2);
    const PdfObject* second = secondPage.get("Contents");
    ASSERT_TRUE(second && second->asArray());
    EXPECT_EQ(second->asArray()->size(), 2u);

    const std::string out = toString(doc.bytes());
    EXPECT_NE(out.find("<</Type /ExtGState /ca 0.1607843137 /CA 0.1607843137 >>"),
              std::string::npos);
    EXPECT_NE(out.find(std::to_string(first + 1) + " 0 obj\n<</Length 2 >>\nstream\nq\n\n"),
              std::string::npos);
    EXPECT_EQ(out.find("/ID"), std::string::npos);  // an /ID that is not an array is dropped
}

TEST(PdfRewrite, InformationReferenceToAMissingObjectIsDropped) {
    TextPdf o;
    o.info = TextPdf::Info::none;
    std::string bytes = test::textPdf(o);
    bytes.replace(bytes.find("/Root 1 0 R"), 11, "/Root 1 0 R /Info 77 0 R");
    const std::string out = toString(PdfRewrite::fromBytes(toBytes(bytes)).bytes());
    EXPECT_EQ(out.find("/Info"), std::string::npos);
}

TEST(PdfRewrite, EncryptedInputIsRefusedAsEncryptedNotAsDamaged) {
    test::TempDir dir;
    const fs::path plain = test::writeTextPdf(dir / "plain.pdf", {});
    // Only an owner password: every viewer opens it without asking.
    const fs::path locked = dir / "locked.pdf";
    test::runOk({"qpdf", "--encrypt", "", "owner", "256", "--", plain.string(), locked.string()});
    for (auto failure : {PdfRewrite::FailureText::syntaxError, PdfRewrite::FailureText::fileName}) {
        try {
            PdfRewrite doc(locked, failure);
            ADD_FAILURE() << "an encrypted file was loaded";
        } catch (const ToolError& e) {
            EXPECT_EQ(e.key(), "tools_err_encrypted");
            EXPECT_EQ(e.message(), localizedFormat("tools_err_encrypted", "locked.pdf"));
        }
    }
    const std::vector<std::function<void()>> tools{
        [&] { PdfTools::rotate(locked, 90); },
        [&] { PdfTools::cleanMetadata(locked); },
        [&] { PdfTools::scaleToA4(locked); },
        [&] {
            PdfTools::merge({plain, locked}, dir / "merged.pdf");
        },
        [&] { PdfTools::split(locked, 1); },
        [&] { PdfTools::pageNumbers(locked, 1, 1, "n/N"); },
    };
    for (const auto& tool : tools) {
        try {
            tool();
            ADD_FAILURE() << "an encrypted file was changed";
        } catch (const ToolError& e) {
            EXPECT_EQ(e.key(), "tools_err_encrypted");
        }
    }
    EXPECT_EQ(test::filesIn(dir.path()), (std::vector<std::string>{"locked.pdf", "plain.pdf"}));
}

TEST(PdfRewrite, DamagedInputsLeaveNoOutputFile) {
    const std::string good = test::textPdf({});
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    std::vector<Case> cases;
    // Rebuilt by scanning, it has lost pages.
    cases.push_back(
        {"truncated.pdf", good.substr(0, good.size() / 2), "page tree leads to a missing object"});
    std::string noTree = good;
    noTree.replace(noTree.find("/Pages 2 0 R"), 12, "/Pagez 2 0 R");
    cases.push_back({"no-page-tree.pdf", noTree, "no page tree"});
    std::string lost = good;
    lost.replace(lost.find("3 0 obj"), 7, "3 0 jbo");  // a reachable font that cannot be found
    cases.push_back({"lost-object.pdf", lost, "object 3 not found"});
    std::string noRoot = good;
    noRoot.replace(noRoot.rfind("/Root 1 0 R"), 11, "/Root (one)");
    cases.push_back({"no-root.pdf", noRoot, "no /Root"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::writeFile(dir / c.name, c.bytes);
        try {
            PdfTools::rotate(dir / c.name, 90);
            ADD_FAILURE() << "a damaged file was rotated";
        } catch (const ToolError& e) {
            EXPECT_EQ(e.message(), localizedFormat("core_pdf_parse_failed", c.reason));
        }
        EXPECT_EQ(test::filesIn(dir.path()), std::vector<std::string>{c.name});
    }
}

// Objects that overlap one another are read under the reader's own bound on the bytes loaded:
// here every object is a string holding the headers of all later ones, so reading each of them
// directly would take time and memory growing with the square of the file.
TEST(PdfRewrite, OverlappingObjectsStayWithinTheReadersBound) {
    std::string file = test::textPdf({});
    const std::size_t prev = std::stoul(file.substr(file.rfind("startxref") + 10));
    const int n = 2000;
    std::vector<std::size_t> offsets;
    std::string refs;
    for (int k = 0; k < n; ++k) {
        offsets.push_back(file.size());
        file += std::to_string(100 + k) + " 0 obj (" + std::string(200, 'x') + " ";
        refs += std::to_string(100 + k) + " 0 R ";
    }
    file += std::string(n, ')') + "\nendobj\n";
    const std::size_t catalog = file.size();
    file += "1 0 obj\n<</Type /Catalog /Pages 2 0 R /Extra [" + refs + "]>>\nendobj\n";
    const std::size_t xref = file.size();
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", catalog);
    file += "xref\n1 1\n" + std::string(line) + "100 " + std::to_string(n) + "\n";
    for (std::size_t at : offsets) {
        std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", at);
        file += line;
    }
    file += "trailer\n<</Root 1 0 R /Size " + std::to_string(100 + n) + " /Prev " +
            std::to_string(prev) + ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    // The strings together hold about n * n * 100 bytes (400 MB); the reader stops far earlier.
    try {
        PdfRewrite::fromBytes(toBytes(file));
        ADD_FAILURE() << "overlapping objects were all loaded";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.key(), "core_pdf_parse_failed");
        EXPECT_NE(e.message().find("not found"), std::string::npos) << e.message();
    }
}

// The file-size limit makes the write fail half-way, as a full disk would. The error names the
// output the person asked for, never the hidden temporary file.
TEST(PdfRewrite, FailingWriteLeavesNoPartialFile) {
    test::TempDir dir;
    TextPdf o;
    o.pages = 40;
    const fs::path source = test::writeTextPdf(dir / "big.pdf", o);
    PdfRewrite doc(source);
    auto failure = [](const std::function<void()>& write) -> fs::path {
        try {
            write();
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), std::errc::file_too_large);
            return e.path1();
        }
        ADD_FAILURE() << "the write did not fail";
        return {};
    };
    {
        test::FileSizeLimit limit(4096);
        EXPECT_EQ(failure([&] { doc.write(dir / "out.pdf"); }), dir / "out.pdf");
        EXPECT_EQ(failure([&] { doc.writeToFreeName(dir.path(), "big_dondurulmus", ".pdf"); }),
                  dir / "big_dondurulmus.pdf");
    }
    EXPECT_EQ(test::filesIn(dir.path()), std::vector<std::string>{"big.pdf"});
}

}  // namespace
}  // namespace tavremul
