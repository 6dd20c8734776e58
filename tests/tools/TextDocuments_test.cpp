// The ODT and UDF text readers and writers: exact markup, round trips with Turkish and astral
// characters, LibreOffice-style frames, and documents from outside that try to reach files.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "foundation/ZipPackage.h"
#include "foundation/ZipWriter.h"
#include "tools/core/OdfText.h"
#include "tools/core/ToolError.h"
#include "tools/core/UdfDocument.h"

using namespace tavremul;
using tavremul::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs the ODT and UDF text code from both ends: generated XML is compared with exact strings, and
// hand-written XML is given to the readers to see what text comes back. Cases that need a whole
// file build a zip in memory with packageWith, save it in a TempDir and read it by path; the
// others call encodeParagraph, contentXML or textOfContent without a file. ToolError failures are
// compared by key through documentErrorKey, so message wording plays no part.
const std::string kTextNs = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";

// A package holding only the given content.xml (and a mimetype for the look of it).
Bytes packageWith(const std::string& contentXml, const std::string& entry = "content.xml") {
    ZipWriter zip;
    const auto now = std::chrono::system_clock::now();
    // ODF wants the mimetype entry first in the package. UDF cases reuse this helper with the ODT
    // mimetype, so the UDF reader must find its content by entry name.
    zip.add("mimetype", toBytes("application/vnd.oasis.opendocument.text"), false, now);
    // Another entry name gives a sound zip without content.xml, which is how the invalid-package
    // cases are made.
    zip.add(entry, toBytes(contentXml), true, now);
    return zip.data();
}

// The inner text goes in unescaped, so it must already be markup. Prefixes other than office, text
// and draw have to be declared by the fragment itself, as the table sample does.
std::string odtBody(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<office:document-content "
           "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
           "xmlns:text=\"" +
           kTextNs +
           "\" xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\">"
           "<office:body><office:text>" +
           inner + "</office:text></office:body></office:document-content>";
}

// An empty result means nothing was thrown, so comparing with a key also fails when the call
// succeeds. Exceptions that are not a ToolError pass through and fail the test.
std::string documentErrorKey(const std::function<void()>& f) {
    try {
        f();
    } catch (const ToolError& e) {
        return e.key();
    }
    return {};
}

// The self-test's sample: a Turkish paragraph with a dash, an empty line, leading spaces, a
// run of three spaces and a tab, and a long last line ending in a space.
const std::string kSample =
    "Sayın İlgili — Ağustos ayı raporu ekte sunulmuştur.\n"
    "\n"
    "   Girintili satır:   üç boşluk\tve sekme\n"
    "Çok uzun son satır ğüşiöçİIıĞÜŞÖÇ 😀 𝄞 sonunda boşluk ";

}  // namespace

TEST(OdfText, EncodesSpacesTabsAndMarkupCharacters) {
    // XML readers of ODF collapse plain spaces, so one space after a character stays literal and
    // the rest of the run is counted: five spaces between a and b become one space plus c="4". At
    // the start of a line no literal space would survive, so three spaces become c="3". A count of
    // one leaves the attribute out.
    const struct {
        std::string line, markup;
    } cases[] = {
        {"iki  boşluk", "iki <text:s/>boşluk"},
        {"   başta", "<text:s text:c=\"3\"/>başta"},
        {" tek", "<text:s/>tek"},
        {"a\tb", "a<text:tab/>b"},
        {"a     b", "a <text:s text:c=\"4\"/>b"},
        {"sonda ", "sonda "},
        {"<a> & \"b\" 'c'", "&lt;a&gt; &amp; \"b\" 'c'"},
    };
    for (const auto& c : cases) EXPECT_EQ(OdfText::encodeParagraph(c.line), c.markup) << c.line;

    const std::string empty = OdfText::contentXML("");
    EXPECT_NE(empty.find("<office:text><text:p/></office:text>"), std::string::npos);
    // Splitting at line feeds gives four pieces, "A", "", "B" and "", so the final break yields an
    // empty last paragraph.
    const std::string trailing = OdfText::contentXML("A\n\nB\n");
    EXPECT_NE(trailing.find("<text:p>A</text:p><text:p/><text:p>B</text:p><text:p/></office"),
              std::string::npos);
}

TEST(OdfText, RoundTripKeepsTheTextAndWritesTheFourEntries) {
    TempDir dir;
    const auto file = dir / "metin.odt";
    // The sample's closing space now stands before a break and must survive there. CR LF has to
    // count as one break and a lone CR as one too. U+0001 is not allowed in XML 1.0, so writing it
    // would make content.xml unparseable.
    OdfText::writeText(file, kSample + "\r\nCR\rson\x01\n\n");
    const ZipPackage zip(test::readFile(file));
    // Stops the test here on a wrong count, because the lines below index up to entry 3.
    ASSERT_EQ(zip.entries.size(), 4u);
    EXPECT_EQ(zip.entries[0].name, "mimetype");
    // Method 0 means stored without compression, which lets the type be recognised from the first
    // bytes of the file.
    EXPECT_EQ(zip.entries[0].method, 0);
    EXPECT_EQ(zip.entries[1].name, "content.xml");
    EXPECT_EQ(zip.entries[3].name, "META-INF/manifest.xml");
    // Carriage returns become line feeds, the control character goes, trailing breaks go.
    EXPECT_EQ(OdfText::readText(file), kSample + "\nCR\nson");
    EXPECT_EQ(OdfText::readText(file).find('\x01'), std::string::npos);
}

TEST(OdfText, ReadsSpacesNotesListsTablesAndPageFrames) {
    // The counts 0, -2 and "abc" are unusable and read as one space, while 5 gives five. The table
    // prefix is bound to a made-up namespace, so cell text must be found without knowing the table
    // namespace.
    const std::string inner =
        "<text:p>a<text:s text:c=\"1\"/>b<text:s text:c=\"0\"/>c<text:s text:c=\"-2\"/>d"
        "<text:s text:c=\"abc\"/>e<text:s text:c=\"5\"/>f<text:s/>g</text:p>"
        "<text:p>not<text:note><text:note-body><text:p>dipnot</text:p></text:note-body>"
        "</text:note>u<text:soft-page-break/>n</text:p>"
        "<text:h>Başlık <text:span>içi</text:span><text:line-break/>ikinci</text:h>"
        "<text:section><text:p>bölüm</text:p></text:section>"
        "<text:list><text:list-item><text:p>madde</text:p></text:list-item></text:list>"
        "<table:table xmlns:table=\"t\"><table:table-row><table:table-cell><text:p>hücre</text:p>"
        "</table:table-cell></table:table-row></table:table>"
        "<draw:frame text:anchor-type=\"page\" text:anchor-page-number=\"2\" draw:z-index=\"0\">"
        "<draw:text-box><text:p>ikinci sayfa</text:p></draw:text-box></draw:frame>"
        "<draw:frame text:anchor-type=\"page\" text:anchor-page-number=\"1\" draw:z-index=\"1\">"
        "<draw:text-box><text:p>birinci sayfa, sonra</text:p></draw:text-box></draw:frame>"
        "<draw:frame text:anchor-type=\"page\" text:anchor-page-number=\"1\" draw:z-index=\"0\">"
        "<draw:text-box><text:p>birinci sayfa, önce 😀</text:p></draw:text-box></draw:frame>"
        "<draw:frame text:anchor-type=\"paragraph\"><draw:text-box><text:p>yüzen</text:p>"
        "</draw:text-box></draw:frame>"
        "<text:p/>";
    // Page-anchored frames come before the body, sorted by page and then by z-index: page 1 z 0,
    // page 1 z 1, page 2 z 0, although the markup lists them the other way round. The
    // paragraph-anchored frame and the note body are left out, so "not", "u" and "n" join to
    // "notun". The empty last paragraph adds no line feed.
    EXPECT_EQ(OdfText::textOfContent(toBytes(odtBody(inner))),
              "birinci sayfa, önce 😀\nbirinci sayfa, sonra\nikinci sayfa\n"
              "a b c d e     f g\nnotun\nBaşlık içi\nikinci\nbölüm\nmadde\nhücre");
}

TEST(OdfText, AnExternalEntityReadsNothing) {
    TempDir dir;
    const auto secret = dir / "secret.txt";
    // This word appears nowhere in the document itself, so finding it in the result would mean the
    // file had been opened.
    test::writeFile(secret, std::string("GİZLİ"));
    const std::string content =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE office:document-content [\n"
        "  <!ENTITY dosya SYSTEM \"file://" +
        secret.string() +
        "\">\n"
        "  <!ENTITY ic \"iç metin\">\n"
        "]>\n"
        "<office:document-content "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"" +
        kTextNs +
        "\"><office:body><office:text>"
        "<text:p>önce &dosya; &ic; sonra</text:p></office:text></office:body>"
        "</office:document-content>";
    const auto file = dir / "xxe.odt";
    test::writeFile(file, packageWith(content));
    const std::string text = OdfText::readText(file);
    EXPECT_EQ(text.find("GİZLİ"), std::string::npos) << text;
    EXPECT_EQ(text.find("iç metin"), std::string::npos) << text;
    // Both references vanish, the internal one as well, and the spaces around them stay: one after
    // "önce", one between the references and one before "sonra".
    EXPECT_EQ(text, "önce   sonra");

    const auto udf = dir / "xxe.udf";
    test::writeFile(
        udf, packageWith("<?xml version=\"1.0\"?><!DOCTYPE template [<!ENTITY d SYSTEM \"file://" +
                         secret.string() + "\">]><template><content>a&d;b</content></template>"));
    EXPECT_EQ(UdfDocument::readText(udf), "ab");
}

TEST(OdfText, RefusesWhatIsNotAnOdt) {
    TempDir dir;
    // A missing path has its own key, apart from a file that opens but holds no usable document.
    EXPECT_EQ(documentErrorKey([&] { OdfText::readText(dir / "yok.odt"); }),
              "tools_err_odt_not_found");
    test::writeFile(dir / "bos.odt", packageWith("<a/>", "styles.xml"));
    EXPECT_EQ(documentErrorKey([&] { OdfText::readText(dir / "bos.odt"); }),
              "tools_err_invalid_odt");
    // The entry exists but its elements are left open, and broken XML shares the key of a missing
    // content.xml.
    test::writeFile(dir / "kirik.odt", packageWith("<office:text><text:p>"));
    EXPECT_EQ(documentErrorKey([&] { OdfText::readText(dir / "kirik.odt"); }),
              "tools_err_invalid_odt");
    test::writeFile(dir / "metin.odt", std::string("düz metin, zip değil"));
    // Data that is no zip fails while the package is opened, and that error reaches the caller as
    // a ZipError.
    EXPECT_THROW(OdfText::readText(dir / "metin.odt"), ZipPackage::ZipError);
    // No text element at all: the empty text, not an error.
    EXPECT_EQ(OdfText::textOfContent(toBytes("<root><p>x</p></root>")), "");
}

TEST(UdfDocument, WritesTheContentTextAndParagraphOffsets) {
    const std::string ab = UdfDocument::contentXML("A\nB");
    // rfind with position 0 can match only at the very start, so this tests a prefix. The writer
    // ends the last line with a line feed too.
    EXPECT_EQ(
        ab.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?> \n\n<template format_id=\"1.8\" >\n"
                 "<content><![CDATA[A\nB\n]]></content><properties>",
                 0),
        0u);
    // A length includes the paragraph's own line feed: "A\n" covers 0 to 1 and "B\n" starts at 2.
    EXPECT_NE(ab.find("<paragraph><content startOffset=\"0\" length=\"2\" /></paragraph>\n"
                      "<paragraph><content startOffset=\"2\" length=\"2\" /></paragraph>\n"
                      "</elements>\n"),
              std::string::npos);
    EXPECT_NE(ab.find("bottomMargin=\"42.52500000000006\" "), std::string::npos);
    EXPECT_TRUE(ab.ends_with("description=\"Gövde\" /></styles>\n</template>"));

    const std::string empty = UdfDocument::contentXML("");
    EXPECT_NE(empty.find("<![CDATA[\n]]>"), std::string::npos);
    // Even empty text has one paragraph, covering just the added line feed.
    EXPECT_NE(empty.find("startOffset=\"0\" length=\"1\""), std::string::npos);

    // Lengths count UTF-16 units: İşğ is three, the emoji two.
    const std::string turkish = UdfDocument::contentXML("İşğ\n😀x");
    // "İşğ\n" is 3 + 1 = 4 units, and "😀x\n" is 2 + 1 + 1 = 4 starting at 4. Counting UTF-8 bytes
    // would give 7 for the first line.
    EXPECT_NE(turkish.find("startOffset=\"0\" length=\"4\""), std::string::npos);
    EXPECT_NE(turkish.find("startOffset=\"4\" length=\"4\""), std::string::npos);

    const std::string cdata = UdfDocument::contentXML("a]]>b");
    // A CDATA section ends at the first "]]>", so the section is closed after "]]" and a new one
    // opened before ">"; a parser joins the two again.
    EXPECT_NE(cdata.find("<![CDATA[a]]]]><![CDATA[>b\n]]>"), std::string::npos);
}

TEST(UdfDocument, RoundTripsThroughOdtAndBack) {
    TempDir dir;
    for (const std::string& text :
         {kSample, std::string(), std::string("a]]>b\n\n"), std::string("  boşluklar  \t\n")}) {
        SCOPED_TRACE(text);
        UdfDocument::writeText(dir / "a.udf", text);
        // Trailing breaks survive because the writer adds one line feed and the reader takes one
        // away.
        EXPECT_EQ(UdfDocument::readText(dir / "a.udf"), text);
    }
    // UDF → ODT → UDF, as the self-test does it.
    UdfDocument::writeText(dir / "ornek.udf", kSample);
    // This works for a sample without a final line feed, since the ODT reader drops trailing
    // breaks.
    OdfText::writeText(dir / "ornek.odt", UdfDocument::readText(dir / "ornek.udf"));
    UdfDocument::writeText(dir / "geri.udf", OdfText::readText(dir / "ornek.odt"));
    EXPECT_EQ(UdfDocument::readText(dir / "geri.udf"), kSample);
    const ZipPackage zip(test::readFile(dir / "geri.udf"));
    ASSERT_EQ(zip.entries.size(), 1u);
    EXPECT_EQ(zip.entries[0].name, "content.xml");
}

TEST(UdfDocument, ReadsOtherProgramsFilesByTheirFirstContentElement) {
    // Two trailing line feeds lose one; the paragraph list is not consulted.
    EXPECT_EQ(UdfDocument::textOfContent(toBytes(
                  "<template><content><![CDATA[satır\r\nikinci\n\n]]></content>"
                  "<elements><paragraph><content startOffset=\"99\" length=\"1\"/></paragraph>"
                  "</elements></template>")),
              "satır\nikinci\n");
    EXPECT_EQ(UdfDocument::textOfContent(toBytes("<template/>")), "");
    TempDir dir;
    EXPECT_EQ(documentErrorKey([&] { UdfDocument::readText(dir / "yok.udf"); }),
              "tools_err_udf_not_found");
    test::writeFile(dir / "b.udf", packageWith("<a/>", "other.xml"));
    EXPECT_EQ(documentErrorKey([&] { UdfDocument::readText(dir / "b.udf"); }),
              "tools_err_invalid_udf");
}
