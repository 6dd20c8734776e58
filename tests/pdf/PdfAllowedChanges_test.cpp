// Each rule of the table of allowed changes, on the difference a real update makes: the rule
// explains it, and a near miss beside it (another key, another level, no later signing step) it
// does not.

#include "pdf/PdfAllowedChanges.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "PdfIncrementalFixture.h"
#include "SignedTestDocuments.h"
#include "pdf/PdfLtv.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfRevisionDiff.h"
#include "pdf/PdfView.h"
#include "pdf/PdfWriter.h"
#include "signature/ValidationData.h"

namespace tavremul {
namespace {

using Objects = std::map<std::int64_t, std::string>;

// The rule that explains the difference at `path` (the first found there), "none" when no rule
// does, "no difference" when the walk finds none there.
std::string ruleFor(const Bytes& signedPdf, const Bytes& after, const std::string& path,
                    const PdfModificationCheck::Later& later = {}) {
    // The newest revision is opened first because the reader of the signed revision is given its
    // address; being declared first, it is also destroyed last.
    PdfReader newest(PdfInput::holding(after), {nullptr, true});
    PdfReader before(PdfInput::holding(signedPdf), {nullptr, true, false, &newest});
    const PdfView signedView(before);
    const PdfRevisionDiff::Result diff = PdfRevisionDiff::compare(before, newest);
    const PdfAllowedChanges::Context context{before, newest, test::claimedCertification(signedView),
                                             later, diff};
    for (const auto& d : diff.differences) {
        // The first difference at the path decides the result; later ones at the same path are not
        // looked at.
        if (diff.path(d.node) != path) continue;
        const PdfAllowedChanges::Rule* rule = PdfAllowedChanges::explain(context, d);
        // The suffix makes an expected string check two things at once: which rule applied, and
        // whether it marks the change as one to be shown.
        return rule ? std::string(rule->name) + (rule->shown ? " (shown)" : "") : "none";
    }
    return "no difference";
}

// Each entry gives an object number and its complete new body. An update without entries is valid
// too, and the cases that change just the trailer's identifier use it that way.
Bytes update(const Bytes& pdf, const Objects& objects, const std::string& trailer = "/Root 1 0 R") {
    return test::appendUpdate(pdf, objects, trailer);
}

// The catalog of certifiedDocument with `extra` keys.
std::string catalog(int level, const std::string& extra) {
    // An update replaces an object whole, so the text repeats the keys the catalog already has; a
    // key left out would show up as a further difference. At level 0 there is no certification and
    // therefore no /Perms entry.
    return "<</Type /Catalog /Pages 2 0 R /AcroForm 11 0 R /ViewerPreferences "
           "<</DisplayDocTitle true>>" +
           std::string(level ? " /Perms <</DocMDP 14 0 R>>" : "") + extra + ">>";
}

// Signs each document once per certification level and keeps it, as the cases ask for the same
// level many times. Level 0 means signed but not certified. References to map entries stay valid
// when others are added, so callers may hold on to the result.
const Bytes& signedAt(int level) {
    static std::map<int, Bytes> files;
    auto it = files.find(level);
    if (it == files.end()) {
        it = files.emplace(level, test::signedByUs(test::certifiedDocument(level), false)).first;
    }
    return it->second;
}

// A prepared, unsigned signature field on page 1 beside the text field.
const Bytes& prepared() {
    static const Bytes pdf = [] {
        // Object numbers are one higher than the index: objects[0] is object 1, the catalog, and
        // objects[2] is object 3, the first page. The two entries pushed below become objects 11
        // and 12.
        std::vector<std::string> objects = test::threePageObjects();
        // Unlike the certified documents, this catalog has no /DisplayDocTitle. The case about a
        // title no viewer is asked to show depends on that.
        objects[0] = "<</Type /Catalog /Pages 2 0 R /AcroForm 11 0 R>>";
        objects[2] = "<</Type /Page /Parent 2 0 R /Contents 7 0 R /Annots [12 0 R]>>";
        objects.push_back("<</Fields [12 0 R] /DA (/Helv 0 Tf 0 g)>>");  // 11
        // Object 12 is field and widget in one and has no /V yet. The signing cases add that key
        // later.
        objects.push_back(
            "<</Type /Annot /Subtype /Widget /FT /Sig /T (Bos) /Rect [0 0 0 0] /P 3 0 R>>");
        return test::signedByUs(test::makePdf(objects, test::threePageTrailer(), false), false);
    }();
    return pdf;
}

constexpr const char* kLaterSignature =
    "<</Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /ByteRange [0 1 2 3] "
    "/Contents <3000>>>";

TEST(PdfAllowedChanges, EachRuleExplainsItsOwnDifferenceAndNoNearMiss) {
    const Bytes& s0 = signedAt(0);
    // The first number the signed file does not use, so an object added under it replaces nothing.
    const std::int64_t n = PdfReader(s0).nextObjectNumber();
    // Field and widget share one dictionary, which is why the cases enter the same object both in
    // the form's field list and in the page's annotations.
    const std::string field =
        "<</Type /Annot /Subtype /Widget /FT /Sig /T (Yeni) /Rect [0 0 0 0] "
        "/P 3 0 R>>";
    const std::string note = "<</Type /Annot /Subtype /Text /Rect [40 40 60 60] /Contents (Y)>>";
    // Objects of the signed file written again: with a reference more in an array, or with a
    // value set.
    const auto appended = [](const Bytes& pdf, std::int64_t num, const std::string& key,
                             std::int64_t item) {
        // Starts from the object as the signed file has it and changes one key, so the update
        // differs from it in nothing else. The key must exist and lead to an array, since neither
        // is checked.
        PdfReader reader(pdf);
        PdfObject object = reader.object(num);
        // The array may be an object of its own, so the reference is resolved and the items
        // copied. The longer array is then written directly into the object.
        PdfArray items = *reader.resolve(*object.asDict()->get(key)).asArray();
        items.push_back(PdfObject::ref(item, 0));
        object.asDict()->set(key, PdfObject::array(std::move(items)));
        Bytes body;
        PdfWriter::write(object, body);
        return test::pdfText(body);
    };
    const auto withValue = [](const Bytes& pdf, std::int64_t num, const std::string& key,
                              PdfObject value) {
        // Sets the key whether or not the object had it, which serves both an added /SigFlags and
        // a changed /DA.
        PdfReader reader(pdf);
        PdfObject object = reader.object(num);
        object.asDict()->set(key, std::move(value));
        Bytes body;
        PdfWriter::write(object, body);
        return test::pdfText(body);
    };
    // The form with a font more in its default resources, and where the walk sees it.
    const auto withFont = [](const Bytes& pdf, const std::string& name) {
        PdfReader reader(pdf);
        PdfObject object = reader.object(11);
        // Whether the form already has default resources decides the path. Without them the whole
        // /DR entry is new and the difference is reported there; with them it is reported at the
        // single font name further down.
        const PdfObject* dr = object.asDict()->get("DR");
        PdfObject resources = dr ? reader.resolve(*dr) : PdfObject::dict(PdfDict());
        const PdfObject* font = resources.asDict()->get("Font");
        PdfObject fonts = font ? reader.resolve(*font) : PdfObject::dict(PdfDict());
        // Points to a font already in the file, so the update adds a name and no new font object.
        fonts.asDict()->set(name, PdfObject::ref(6, 0));
        resources.asDict()->set("Font", std::move(fonts));
        object.asDict()->set("DR", std::move(resources));
        Bytes body;
        PdfWriter::write(object, body);
        return std::pair(test::pdfText(body),
                         std::string(dr ? "Root/AcroForm/DR/Font/" + name : "Root/AcroForm/DR"));
    };
    const auto page = [&](const Bytes& pdf, std::int64_t item) {
        return appended(pdf, 3, "Annots", item);
    };
    const auto form = [&](const Bytes& pdf, std::int64_t item) {
        return appended(pdf, 11, "Fields", item);
    };
    // Left open at the end on purpose: each case adds the keys it needs and the closing brackets.
    const std::string textField =
        "<</Type /Annot /Subtype /Widget /FT /Tx /T (Ad) /F 4 /Rect [100 100 200 120] /P 3 0 R";
    // The number the later signature object gets in updates of the prepared document.
    const std::int64_t value = PdfReader(prepared()).nextObjectNumber();
    PdfModificationCheck::Later signing;
    // Declares that object to be the signature of a later signing step. The rules for a signature
    // value and for the signed field's appearance ask for this.
    signing.signatures.insert(value);
    // Object 12 as it was, now with /V pointing to the later signature. It too is left open, so
    // that a date can follow.
    const std::string signedWidget =
        "<</Type /Annot /Subtype /Widget /FT /Sig /T (Bos) /Rect [0 0 0 0] /P 3 0 R /V " +
        std::to_string(value) + " 0 R";

    struct Case {
        const char* kind;
        Bytes signedPdf;
        Bytes after;
        std::string path;
        std::string rule;
        // Left empty by most rows, which then means that no later signing step is known.
        PdfModificationCheck::Later later = {};
    };
    // Most rows come with a near miss. Text field 13 given the value Mehmet is form filling under
    // level 2, but the same update without certification has no rule. A note passes under level 3,
    // with the mark for being shown, and not under level 2. Rewriting object 6 leaves the
    // trailer's size alone, while adding object n raises it, so only the second gives a difference
    // there.
    const std::vector<Case> cases = {
        {"an update's size", s0,
         update(s0, {{6, "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>"}}), "Trailer/Size",
         "no difference"},
        {"an update's size, grown", s0, update(s0, {{n, "<<>>"}}), "Trailer/Size",
         "trailer bookkeeping"},
        {"the identifier's changing half", s0,
         update(s0, {}, "/Root 1 0 R /ID [<00112233445566778899AABBCCDDEEFF><FF>]"),
         "Trailer/ID[1]", "trailer bookkeeping"},
        {"the identifier's permanent half", s0,
         update(s0, {}, "/Root 1 0 R /ID [<FF><00112233445566778899AABBCCDDEEFF>]"),
         "Trailer/ID[0]", "none"},
        {"validation data", s0,
         PdfLtv::addDSS(s0, ValidationData({}, {}),
                        PdfLtv::vriKey(PdfLtv::lastSignatureContents(s0))),
         "Root/DSS", "validation data"},
        {"the extension that announces validation data", s0,
         update(
             s0,
             {{1, catalog(0, " /Extensions <</ESIC <</BaseVersion /1.7 /ExtensionLevel 1>>>>")}}),
         "Root/Extensions", "validation data extensions"},
        {"another developer's extension", s0,
         update(s0,
                {{1, catalog(0, " /Extensions <</XYZ <</BaseVersion /1.7 /ExtensionLevel 1>>>>")}}),
         "Root/Extensions", "none"},
        {"the information's modification date", s0,
         update(s0, {{10, "<</Title (Test document) /Producer (hand) /ModDate (D:2026)>>"}}),
         "Info/ModDate", "document information dates"},
        {"the information's author", s0,
         update(s0, {{10, "<</Title (Test document) /Producer (hand) /Author (X)>>"}}),
         "Info/Author", "none"},
        {"a title the viewer is asked to show", s0,
         update(s0, {{10, "<</Title (Odendi) /Producer (hand)>>"}}), "Info/Title", "none"},
        {"a title no viewer is asked to show", prepared(),
         update(prepared(), {{10, "<</Title (Odendi) /Producer (hand)>>"}}), "Info/Title",
         "document title not shown"},
        {"a new signature field", s0, update(s0, {{n, field}, {11, form(s0, n)}, {3, page(s0, n)}}),
         "Root/AcroForm/Fields[2]", "new signature fields"},
        {"its widget", s0, update(s0, {{n, field}, {11, form(s0, n)}, {3, page(s0, n)}}),
         "Root/Pages/Kids[0]/Annots[2]", "new signature widgets"},
        {"a new signature field under certification level 1", signedAt(1),
         update(signedAt(1), {{n, field}, {11, form(signedAt(1), n)}, {3, page(signedAt(1), n)}}),
         "Root/AcroForm/Fields[3]", "none"},  // after the certifying signature's field
        {"a new text field", s0,
         update(s0, {{n, "<</Type /Annot /Subtype /Widget /FT /Tx /T (Yeni) /Rect [0 0 0 0]>>"},
                     {11, form(s0, n)}}),
         "Root/AcroForm/Fields[2]", "none"},
        {"signature flags", s0,
         update(s0, {{11, withValue(s0, 11, "SigFlags", PdfObject::integer(1))}}),
         "Root/AcroForm/SigFlags", "form for signing"},
        {"a default appearance changed", s0,
         update(s0, {{11, withValue(s0, 11, "DA",
                                    PdfObject::string(test::pdfBytes("/Helv 9 Tf 0 g")))}}),
         "Root/AcroForm/DA", "none"},
        {"a default resource no field names", s0, update(s0, {{11, withFont(s0, "SigF").first}}),
         withFont(s0, "SigF").second, "new default resource"},
        {"a default resource the form names", s0, update(s0, {{11, withFont(s0, "Helv").first}}),
         withFont(s0, "Helv").second, "none"},
        {"a prepared field signed", prepared(),
         update(prepared(), {{value, kLaterSignature}, {12, signedWidget + " /M (D:2026)>>"}}),
         "Root/Pages/Kids[0]/Annots[0]/V", "signature value", signing},
        {"its widget's date", prepared(),
         update(prepared(), {{value, kLaterSignature}, {12, signedWidget + " /M (D:2026)>>"}}),
         "Root/Pages/Kids[0]/Annots[0]/M", "signed field appearance", signing},
        {"a prepared field given a value no later step signs", prepared(),
         update(prepared(), {{value, kLaterSignature}, {12, signedWidget + ">>"}}),
         "Root/Pages/Kids[0]/Annots[0]/V", "none"},
        {"a form filled under level 2", signedAt(2),
         update(signedAt(2), {{13, textField + " /V (Mehmet)>>"}}),
         "Root/Pages/Kids[0]/Annots[1]/V", "form filling"},
        {"a form filled without certification", s0,
         update(s0, {{13, textField + " /V (Mehmet)>>"}}), "Root/Pages/Kids[0]/Annots[1]/V",
         "none"},
        {"a field moved under level 2", signedAt(2),
         update(signedAt(2), {{13,
                               "<</Type /Annot /Subtype /Widget /FT /Tx /T (Ad) /V (Ayse) /F 4 "
                               "/Rect [0 0 200 120] /P 3 0 R>>"}}),
         "Root/Pages/Kids[0]/Annots[1]/Rect[0]", "none"},
        {"a note added under level 3", signedAt(3),
         update(signedAt(3), {{n, note}, {3, page(signedAt(3), n)}}),
         "Root/Pages/Kids[0]/Annots[2]", "annotations (shown)"},
        {"a note added under level 2", signedAt(2),
         update(signedAt(2), {{n, note}, {3, page(signedAt(2), n)}}),
         "Root/Pages/Kids[0]/Annots[2]", "none"},
        {"a note changed under level 3", signedAt(3),
         update(signedAt(3),
                {{12, "<</Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (Baska)>>"}}),
         "Root/Pages/Kids[0]/Annots[0]/Contents", "annotations (shown)"},
        {"a widget changed under level 3", signedAt(3),
         update(signedAt(3), {{13, textField + " /V (Ayse) /Border [0 0 5]>>"}}),
         "Root/Pages/Kids[0]/Annots[1]/Border", "none"},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since the paths and rule names alone repeat between
        // rows.
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(ruleFor(c.signedPdf, c.after, c.path, c.later), c.rule);
    }
}

TEST(PdfAllowedChanges, MetadataIsComparedByItsPropertiesApartFromThoseToolsRewrite) {
    // The date goes to three places: the metadata date, the modification date and the instance
    // identifier. Two packets that differ in this argument alone therefore differ just in what
    // tools rewrite on saving. The last argument adds further properties.
    const auto packet = [](const std::string& title, const std::string& date,
                           const std::string& more = {}) {
        return test::pdfBytes(
            "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta "
            "xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
            "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
            "rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
            "xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\" "
            "xmp:MetadataDate=\"" +
            date + "\"><dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">" + title +
            "</rdf:li></rdf:Alt></dc:title><xmp:ModifyDate>" + date +
            "</xmp:ModifyDate><xmpMM:InstanceID>uuid:" + date + "</xmpMM:InstanceID>" + more +
            "</rdf:Description></rdf:RDF></x:xmpmeta>\n  <?xpacket end=\"w\"?>");
    };
    const Bytes signedPacket = packet("Fatura", "2026-12-01");
    // Another day changes all three of those places and still counts as the same metadata.
    EXPECT_TRUE(PdfAllowedChanges::sameMetadata(signedPacket, packet("Fatura", "2026-12-02")));
    // The dates are equal here, so the title alone makes the difference. An additional property,
    // as in the next check, counts just as much.
    EXPECT_FALSE(PdfAllowedChanges::sameMetadata(signedPacket, packet("Makbuz", "2026-12-01")));
    EXPECT_FALSE(PdfAllowedChanges::sameMetadata(
        signedPacket, packet("Fatura", "2026-12-01", "<dc:creator>X</dc:creator>")));
    // Metadata that can't be parsed is never taken as the same.
    EXPECT_FALSE(PdfAllowedChanges::sameMetadata(signedPacket, test::pdfBytes("<x:xmpmeta")));
    // What tools rewrite is left out where it is a property only: written inside a value it
    // makes that value another (readers refuse mixed content).
    const Bytes plainPacket = packet("Fatura", "2026-12-01");
    std::string inside(plainPacket.begin(), plainPacket.end());
    // Moves past the six letters of the title, so the element lands within its value:
    // Fatura<xmp:ModifyDate>2026</xmp:ModifyDate>. Leaving the element out wherever it occurs
    // would make this equal to the signed title.
    inside.insert(inside.find("Fatura</rdf:li>") + 6, "<xmp:ModifyDate>2026</xmp:ModifyDate>");
    EXPECT_FALSE(PdfAllowedChanges::sameMetadata(signedPacket, test::pdfBytes(inside)));
    // A document type declaration gives what readers apply and the parsed tree does not hold:
    // an entity's text, a default attribute.
    const auto declared = [&](const std::string& declarations, const std::string& title,
                              const std::string& date) {
        const Bytes plain = packet(title, date);
        const std::string text(plain.begin(), plain.end());
        // The declaration has to stand before the root element, so the packet is split there and
        // the declaration put between the halves.
        const std::size_t at = text.find("<x:xmpmeta");
        return test::pdfBytes(text.substr(0, at) + "<!DOCTYPE x:xmpmeta [" + declarations + "]>" +
                              text.substr(at));
    };
    // Both packets write the title as &t; and differ otherwise only in the date, which is left
    // out. Just the entity's text tells Fatura from Makbuz, so a comparison of the elements alone
    // would find them equal.
    EXPECT_FALSE(
        PdfAllowedChanges::sameMetadata(declared("<!ENTITY t \"Fatura\">", "&t;", "2026-12-01"),
                                        declared("<!ENTITY t \"Makbuz\">", "&t;", "2026-12-02")));
    // Title and date equal those of the signed packet. The description exists merely as a default
    // value in the declaration, and no element carries it.
    EXPECT_FALSE(PdfAllowedChanges::sameMetadata(
        signedPacket, declared("<!ATTLIST rdf:Description dc:description CDATA \"Makbuz\">",
                               "Fatura", "2026-12-01")));
}

}  // namespace
}  // namespace tavremul
