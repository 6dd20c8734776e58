// The layout of the incremental signature update, read back with our own reader: numbering,
// the AcroForm and field name rules, the hand-drawn image, the stamp widget, the cross-reference
// section and the fixed-size placeholders. Signing with a card and checking with independent
// tools is in PdfIncrementalSigning_test.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "Debris.h"
#include "PdfIncrementalFixture.h"
#include "TestSupport.h"
#include "foundation/Digest.h"
#include "foundation/DurableRename.h"
#include "foundation/Localization.h"
#include "pdf/Flate.h"
#include "pdf/PdfIncremental.h"
#include "pdf/PdfReader.h"
#include "signature/SigningError.h"

using namespace tavremul;
using namespace tavremul::test;

namespace {

using Request = PdfIncremental::Request;

Request plainRequest(bool visible = true) {
    Request r;
    r.appearance.visible = visible;
    r.signerName = "Ayşe Yılmaz";
    r.signingTime = std::chrono::system_clock::from_time_t(1765886400);  // 2025-12-16 12:00 UTC
    if (visible) r.stampContent = pdfBytes("0 0 1 rg 0 0 268 74 re f\n");
    return r;
}

PdfStamp::HandImage handImage(int w, int h, bool alpha) {
    PdfStamp::HandImage img;
    img.width = w;
    img.height = h;
    img.rgb.assign(static_cast<std::size_t>(w * h * 3), 0x20);
    if (alpha) img.alpha = Bytes(static_cast<std::size_t>(w * h), 0x80);
    return img;
}

// The prepared file, reopened.
struct Opened {
    Bytes input;
    PdfIncremental::PreparedPdf prepared;
    std::unique_ptr<PdfReader> reader;
    std::int64_t first = 0;  // the input's nextObjectNumber

    explicit Opened(Bytes in, const Request& request) : input(std::move(in)) {
        first = PdfReader(input).nextObjectNumber();
        prepared = PdfIncremental::prepare(input, request);
        reader = std::make_unique<PdfReader>(prepared.data);
    }
    std::string appended() const {
        return pdfText(Bytes(prepared.data.begin() + static_cast<std::ptrdiff_t>(input.size()),
                             prepared.data.end()));
    }
    PdfDict dict(std::int64_t num) const {
        const PdfObject o = reader->object(num);
        const PdfDict* d = o.dictOrStreamDict();
        return d ? *d : PdfDict();
    }
    PdfObject at(std::int64_t num, std::string_view key) const {
        const PdfDict d = dict(num);
        const PdfObject* v = d.get(key);
        return v ? *v : PdfObject();
    }
    // Whether the update (not the input) holds an object with that number.
    bool writes(std::int64_t num) const {
        return appended().find("\n" + std::to_string(num) + " 0 obj\n") != std::string::npos;
    }
};

std::vector<std::int64_t> refNums(const PdfObject& array) {
    std::vector<std::int64_t> out;
    if (const PdfArray* a = array.asArray())
        for (const PdfObject& o : *a) out.push_back(o.asRef() ? o.asRef()->num : -1);
    return out;
}

std::vector<double> numbers(const PdfObject& array) {
    std::vector<double> out;
    if (const PdfArray* a = array.asArray())
        for (const PdfObject& o : *a)
            out.push_back(o.asReal() ? *o.asReal() : static_cast<double>(*o.intValue()));
    return out;
}

std::string signingErrorOf(const Bytes& input, const Request& request) {
    try {
        (void)PdfIncremental::prepare(input, request);
    } catch (const SigningError& e) {
        return e.message();
    }
    return "no error";
}

}  // namespace

TEST(PdfIncremental, PdfDates) {
    const auto t = std::chrono::system_clock::from_time_t(1765886400);  // 2025-12-16 12:00:00Z
    struct Case {
        const char* tz;
        const char* expected;
    } cases[] = {
        {"UTC0", "D:20251216120000+00'00'"},
        {"TRT-3", "D:20251216150000+03'00'"},
        {"IST-5:30", "D:20251216173000+05'30'"},
        {"EST+5", "D:20251216070000-05'00'"},
    };
    for (const Case& c : cases) {
        ScopedEnv tz("TZ", c.tz);
        EXPECT_EQ(PdfIncremental::pdfDate(t), c.expected) << c.tz;
    }
}

TEST(PdfIncremental, VisibleStampOnClassicFileLaysOutEveryObject) {
    ScopedEnv tz("TZ", "TRT-3");
    const Opened o(makePdf(threePageObjects(), threePageTrailer()), plainRequest());
    const auto& data = o.prepared.data;
    const auto [zero, a, b, t] = o.prepared.byteRange;

    // The input is a prefix; the placeholders have their fixed sizes.
    ASSERT_GT(data.size(), o.input.size());
    EXPECT_TRUE(std::equal(o.input.begin(), o.input.end(), data.begin()));
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(b, a + 32770);
    EXPECT_EQ(static_cast<std::size_t>(b + t), data.size());
    EXPECT_EQ(data[static_cast<std::size_t>(a)], '<');
    EXPECT_EQ(data[static_cast<std::size_t>(b - 1)], '>');
    const std::string text = pdfText(data);
    const std::string range =
        "/ByteRange [0 " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(t);
    const std::size_t rangeAt = text.find(range);
    ASSERT_NE(rangeAt, std::string::npos);
    EXPECT_EQ(text.substr(rangeAt + 11, 40).back(), ']');
    EXPECT_EQ(text.substr(rangeAt + 11 + 40, 11), " /Contents ");

    // Numbering: AcroForm N, signature N+1, widget N+2, form N+3, the table's /Size N+4.
    const std::int64_t n = o.first, s = n + 1;
    EXPECT_EQ(*o.reader->trailer().get("Size")->intValue(), n + 4);
    const PdfDict sig = o.dict(s);
    EXPECT_TRUE(sig.get("Filter")->isName("Adobe.PPKLite"));
    EXPECT_TRUE(sig.get("SubFilter")->isName("ETSI.CAdES.detached"));
    EXPECT_EQ(sig.get("Name")->textValue(), "Ayşe Yılmaz");
    EXPECT_EQ(sig.get("Reason")->textValue(), "Belge elektronik olarak imzalandı");
    EXPECT_EQ(sig.get("Location")->textValue(), "Türkiye");
    EXPECT_EQ(sig.get("ContactInfo")->textValue(), PdfIncremental::contactInfo());
    EXPECT_EQ(sig.get("M")->textValue(), "D:20251216150000+03'00'");
    EXPECT_EQ(sig.get("Contents")->asString()->size(), 16384u);
    EXPECT_NE(text.find("/Prop_Build <</App <</Name /Tavremul>> >> >>"), std::string::npos);

    const PdfDict widget = o.dict(s + 1);
    EXPECT_TRUE(widget.get("FT")->isName("Sig"));
    EXPECT_EQ(widget.get("F")->intValue(), 132);
    EXPECT_EQ(widget.get("T")->textValue(), "Signature1");
    EXPECT_EQ(widget.get("V")->asRef()->num, s);
    EXPECT_EQ(widget.get("P")->asRef()->num, 5);  // the last page
    // The default origin is 36 points from the left and 30 from the top.
    EXPECT_EQ(numbers(*widget.get("Rect")), (std::vector<double>{36, 738, 304, 812}));
    const PdfObject ap = *widget.get("AP")->asDict()->get("N");
    EXPECT_EQ(ap.asRef()->num, s + 2);
    const PdfObject form = o.reader->object(s + 2);
    ASSERT_TRUE(form.asStream());
    EXPECT_EQ(numbers(*form.asStream()->dict.get("BBox")), (std::vector<double>{0, 0, 268, 74}));
    EXPECT_EQ(o.reader->decode(form.asStream()->dict, form.asStream()->data),
              *plainRequest().stampContent);

    EXPECT_EQ(o.at(1, "AcroForm").asRef()->num, n);
    EXPECT_EQ(refNums(o.at(n, "Fields")), (std::vector<std::int64_t>{s + 1}));
    EXPECT_EQ(o.at(n, "SigFlags").intValue(), 3);
    EXPECT_EQ(refNums(o.at(5, "Annots")), (std::vector<std::int64_t>{s + 1}));
    EXPECT_FALSE(o.writes(3));
    EXPECT_FALSE(o.writes(4));

    // Trailer: /Prev to the input's table, /Info and /ID carried over; a classic table.
    EXPECT_FALSE(o.reader->lastSectionIsStream());
    EXPECT_EQ(o.reader->trailer().get("Info")->asRef()->num, 10);
    EXPECT_TRUE(o.reader->trailer().get("ID")->asArray());
    const std::string app = o.appended();
    EXPECT_NE(app.find("/Prev " + std::to_string(PdfReader(o.input).startxref()) + " >>"),
              std::string::npos);
    EXPECT_EQ(app.substr(0, std::to_string(s).size() + 6), std::to_string(s) + " 0 obj");
    EXPECT_EQ(app.substr(app.size() - 6), "%%EOF\n");
}

TEST(PdfIncremental, CrossReferenceKindFollowsTheLastSection) {
    // Neither /Info nor /ID: the update's trailer has only /Size, /Root and /Prev.
    const Opened stream(makePdf(threePageObjects(), "", true), plainRequest(false));
    const std::int64_t n = stream.first;
    EXPECT_TRUE(stream.reader->lastSectionIsStream());
    // Invisible: AcroForm N, signature N+1, widget N+2, the stream N+3, /Size N+4.
    EXPECT_EQ(*stream.reader->trailer().get("Size")->intValue(), n + 4);
    EXPECT_FALSE(stream.reader->trailer().has("Info"));
    EXPECT_FALSE(stream.reader->trailer().has("ID"));
    const PdfDict xref = stream.dict(n + 3);
    EXPECT_TRUE(xref.get("Type")->isName("XRef"));
    EXPECT_EQ(numbers(*xref.get("W")), (std::vector<double>{1, 4, 2}));
    EXPECT_FALSE(xref.has("Filter"));
    // Catalog, last page (its widget annotation), then the new objects with the stream itself.
    EXPECT_EQ(numbers(*xref.get("Index")), (std::vector<double>{1, 1, 5, 1, double(n), 4}));
    EXPECT_EQ(xref.get("Prev")->intValue(), PdfReader(stream.input).startxref());

    const PdfDict widget = stream.dict(n + 2);
    EXPECT_EQ(numbers(*widget.get("Rect")), (std::vector<double>{0, 0, 0, 0}));
    EXPECT_TRUE(widget.get("Rect")->asArray()->at(0).asInt());
    EXPECT_FALSE(widget.has("AP"));

    // The classic table: entries sorted by number, one 20-byte line each.
    const Opened table(makePdf(threePageObjects()), plainRequest(false));
    const std::string app = table.appended();
    const std::size_t xrefAt = app.find("xref\n");
    ASSERT_NE(xrefAt, std::string::npos);
    const std::string expected = "xref\n1 1\n";
    EXPECT_EQ(app.substr(xrefAt, expected.size()), expected);
    EXPECT_EQ(app.substr(xrefAt + expected.size() + 20, 4), "5 1\n");
    const std::size_t second = xrefAt + expected.size() + 20 + 4 + 20;
    EXPECT_EQ(app.substr(second, 4), std::to_string(table.first) + " 3");
    EXPECT_EQ(app.substr(second - 4, 4), " n\r\n");
    EXPECT_FALSE(table.reader->lastSectionIsStream());
}

TEST(PdfIncremental, LineFeedBeforeTheUpdateOnlyWhenMissing) {
    for (bool finalNewline : {true, false}) {
        const Opened o(makePdf(threePageObjects(), "", false, finalNewline), plainRequest());
        const std::string app = o.appended();
        EXPECT_EQ(app.substr(0, 1) == "\n", !finalNewline);
        EXPECT_EQ(app.substr(finalNewline ? 0 : 1, 1), std::to_string(o.first + 1).substr(0, 1));
    }
}

TEST(PdfIncremental, FieldNamesAndAcroFormForms) {
    struct Case {
        std::string acroForm;     // the catalog's /AcroForm value, "" for none
        std::string extraObject;  // object 11 when not empty
        std::string expectedName;
        bool acroFormObject;  // the update writes the AcroForm as an object
        bool catalogRewritten;
    } cases[] = {
        {"", "", "Signature1", true, true},
        {"<</Fields [11 0 R 12 0 R]>>", "<</FT /Sig /T (Signature1)>>", "Signature3", false, true},
        {"<</Fields [12 0 R]>>", "", "Signature1", false, true},
        // Object 12 reaches "Signature1" through a reference; 13 is "Signature22" in UTF-16.
        {"11 0 R", "<</Fields [12 0 R 13 0 R] /DA (/Helv 0 Tf 0 g)>>", "Signature2", true, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> objects = threePageObjects();
        if (!c.acroForm.empty())
            objects[0] = "<</Type /Catalog /Pages 2 0 R /AcroForm " + c.acroForm + ">>";
        objects.push_back(c.extraObject.empty() ? "<</T (x)>>" : c.extraObject);  // 11
        // Object 12 is "Signature2" (or "Signature1" for the referenced form, through a chain).
        objects.push_back(c.acroForm == "11 0 R" ? "14 0 R" : "<</FT /Sig /T (Signature2)>>");
        objects.push_back("<</FT /Tx /T <FEFF005300690067006E0061007400750072006500320032>>>");
        objects.push_back("<</FT /Sig /T (Signature1)>>");  // 14
        const Opened o(makePdf(objects), plainRequest());
        const std::int64_t n = o.first;
        const std::int64_t s = c.acroForm.empty() ? n + 1 : n;
        EXPECT_EQ(o.at(s + 1, "T").textValue(), c.expectedName) << c.acroForm;
        EXPECT_EQ(o.writes(1), c.catalogRewritten) << c.acroForm;
        const PdfObject acro = o.reader->resolve(o.at(1, "AcroForm"));
        ASSERT_TRUE(acro.asDict()) << c.acroForm;
        EXPECT_EQ(acro.asDict()->get("SigFlags")->intValue(), 3);
        const auto fields = refNums(*acro.asDict()->get("Fields"));
        EXPECT_EQ(fields.back(), s + 1);
        if (c.acroForm == "11 0 R") {
            EXPECT_TRUE(o.writes(11));
            EXPECT_EQ(fields, (std::vector<std::int64_t>{12, 13, s + 1}));
            EXPECT_TRUE(acro.asDict()->has("DA"));  // other entries stay
        }
        if (c.acroForm.empty()) {
            EXPECT_TRUE(o.writes(n));
        }
        EXPECT_EQ(o.at(1, "AcroForm").asDict() == nullptr, c.acroFormObject) << c.acroForm;
    }
}

TEST(PdfIncremental, StampPageChoice) {
    struct Case {
        SignatureAppearance::PageChoice choice;
        int number;
        std::int64_t page;
    } cases[] = {
        {SignatureAppearance::PageChoice::last, 1, 5},
        {SignatureAppearance::PageChoice::first, 3, 3},
        {SignatureAppearance::PageChoice::number, 0, 3},
        {SignatureAppearance::PageChoice::number, 1, 3},
        {SignatureAppearance::PageChoice::number, 2, 4},
        {SignatureAppearance::PageChoice::number, 99, 5},
    };
    for (const Case& c : cases) {
        Request r = plainRequest();
        r.appearance.page = c.choice;
        r.appearance.pageNumber = c.number;
        const Opened o(makePdf(threePageObjects()), r);
        EXPECT_EQ(o.at(o.first + 2, "P").asRef()->num, c.page) << c.number;
        EXPECT_TRUE(o.writes(c.page));
        for (std::int64_t p : {3, 4, 5})
            if (p != c.page) {
                EXPECT_FALSE(o.writes(p)) << c.number;
            }
    }
}

TEST(PdfIncremental, HandImageOnPagesWithPlacementAndResourceName) {
    std::vector<std::string> objects = threePageObjects();
    // Page 1 has its own resources with a "TavElImza" already; page 3 its own annotation array.
    objects[2] =
        "<</Type /Page /Parent 2 0 R /Contents 7 0 R /Resources <</XObject <</TavElImza 11 0 R>>>> "
        "/MediaBox [10 20 605 862]>>";
    objects[4] = "<</Type /Page /Parent 2 0 R /Contents 9 0 R /Annots 12 0 R>>";
    objects.push_back(streamBody("", " /Subtype /Form /BBox [0 0 1 1]"));    // 11
    objects.push_back("[13 0 R]");                                           // 12
    objects.push_back("<</Type /Annot /Subtype /Text /Rect [0 0 10 10]>>");  // 13

    Request r = plainRequest();
    r.appearance.handSignature = true;
    r.appearance.handPage = SignatureAppearance::HandPageChoice::all;
    r.appearance.handPosition = SignatureAppearance::HandPosition::center;
    r.handImage = handImage(300, 100, true);
    const Opened o(makePdf(objects), r);
    const std::int64_t n = o.first;
    // mask N, image N+1, "q" N+2, hand streams N+3..N+5, AcroForm N+6, signature N+7.
    const std::int64_t mask = n, image = n + 1, q = n + 2, s = n + 7;
    EXPECT_TRUE(o.at(s, "Type").isName("Sig"));
    EXPECT_EQ(o.at(image, "SMask").asRef()->num, mask);
    EXPECT_TRUE(o.at(mask, "ColorSpace").isName("DeviceGray"));
    EXPECT_TRUE(o.at(image, "ColorSpace").isName("DeviceRGB"));
    const PdfObject img = o.reader->object(image);
    EXPECT_EQ(o.reader->decode(img.asStream()->dict, img.asStream()->data), r.handImage->rgb);
    const PdfObject qs = o.reader->object(q);
    EXPECT_EQ(qs.asStream()->data, pdfBytes("q\n"));

    struct PageCase {
        std::int64_t page, stream;
        std::string name, placement;
        std::vector<std::int64_t> contents;
    } pages[] = {
        {3, n + 3, "TavElImza2", "150 0 0 50 232.5 416", {q, 7, n + 3}},
        {4, n + 4, "TavElImza", "150 0 0 50 222.5 396", {q, 8, n + 4}},
        {5, n + 5, "TavElImza", "150 0 0 50 222.5 396", {q, 9, n + 5}},
    };
    for (const PageCase& p : pages) {
        const PdfObject hand = o.reader->object(p.stream);
        EXPECT_EQ(pdfText(hand.asStream()->data),
                  "Q\nq " + p.placement + " cm /" + p.name + " Do Q\n");
        EXPECT_EQ(refNums(o.at(p.page, "Contents")), p.contents);
        const PdfObject xo = *o.at(p.page, "Resources").asDict()->get("XObject");
        EXPECT_EQ(xo.asDict()->get(p.name)->asRef()->num, image);
        // Inherited resources become the page's own copy, the font included.
        if (p.page != 3) {
            EXPECT_TRUE(o.at(p.page, "Resources").asDict()->has("Font"));
        }
    }
    EXPECT_EQ(
        o.at(3, "Resources").asDict()->get("XObject")->asDict()->get("TavElImza")->asRef()->num,
        11);
    // The stamp page (last) is also a hand page: written once, with both changes.
    const std::string app = o.appended();
    const std::size_t firstAt = app.find("\n5 0 obj\n");
    ASSERT_NE(firstAt, std::string::npos);
    EXPECT_EQ(app.find("\n5 0 obj\n", firstAt + 1), std::string::npos);
    EXPECT_EQ(refNums(o.at(5, "Annots")), (std::vector<std::int64_t>{13, s + 1}));
    EXPECT_FALSE(o.writes(2));  // the shared Pages node is never changed

    // Corner positions with an opaque image on the last page only; a 0-wide image is 60 high.
    struct Corner {
        SignatureAppearance::HandPosition position;
        PdfStamp::HandImage image;
        std::string placement;
    } corners[] = {
        {SignatureAppearance::HandPosition::bottomRight, handImage(300, 100, false),
         "150 0 0 50 409 36"},
        {SignatureAppearance::HandPosition::bottomLeft, handImage(300, 150, false),
         "150 0 0 75 36 36"},
        {SignatureAppearance::HandPosition::topRight, handImage(300, 100, false),
         "150 0 0 50 409 756"},
        {SignatureAppearance::HandPosition::topLeft, handImage(0, 100, false), "150 0 0 60 36 746"},
    };
    for (const Corner& c : corners) {
        Request cr = plainRequest(false);
        cr.appearance.handSignature = true;
        cr.appearance.handPosition = c.position;
        cr.handImage = c.image;
        const Opened co(makePdf(threePageObjects()), cr);
        // No mask: image N, "q" N+1, hand stream N+2.
        const PdfObject hand = co.reader->object(co.first + 2);
        ASSERT_TRUE(hand.asStream());
        EXPECT_EQ(pdfText(hand.asStream()->data), "Q\nq " + c.placement + " cm /TavElImza Do Q\n");
        EXPECT_FALSE(co.at(co.first, "SMask").asRef());
    }
}

// On a page shown turned, the stamp and the hand image are placed from the top-left corner of
// the page as shown and drawn upright: the widget's rectangle is the shown box in user space,
// the form's /Matrix and the hand image's matrix turn them with the page. The media box does not
// start at the origin, and the third page inherits its /Rotate (-90, that is 270).
TEST(PdfIncremental, StampAndHandImageFollowThePageRotation) {
    std::vector<std::string> objects = threePageObjects();
    objects[1] = "<</Type /Pages /Kids [3 0 R 4 0 R 11 0 R] /Count 3 /MediaBox [10 20 605 862]>>";
    objects[2] = "<</Type /Page /Parent 2 0 R /Contents 7 0 R /Rotate 90>>";
    objects[3] = "<</Type /Page /Parent 2 0 R /Contents 8 0 R /Rotate 540>>";
    objects.push_back("<</Type /Pages /Parent 2 0 R /Kids [5 0 R] /Count 1 /Rotate -90>>");  // 11
    objects[4] = "<</Type /Page /Parent 11 0 R /Contents 9 0 R>>";
    struct Case {
        int page;
        std::vector<double> rect, matrix;
        std::string cm;
    } cases[] = {
        {1, {10, 20, 84, 288}, {0, 1, -1, 0, 0, 0}, "0 150 -50 0 96 56"},
        {2, {337, 20, 605, 94}, {-1, 0, 0, -1, 0, 0}, "-150 0 0 -50 569 106"},
        {3, {531, 594, 605, 862}, {0, -1, 1, 0, 0, 0}, "0 -150 50 0 519 826"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("page " + std::to_string(c.page));
        Request r = plainRequest();
        r.appearance.page = SignatureAppearance::PageChoice::number;
        r.appearance.pageNumber = c.page;
        r.appearance.x = 0;
        r.appearance.y = 0;
        r.appearance.handSignature = true;
        r.appearance.handPage = SignatureAppearance::HandPageChoice::all;
        r.appearance.handPosition = SignatureAppearance::HandPosition::topLeft;
        r.handImage = handImage(300, 100, false);
        const Opened o(makePdf(objects), r);
        // image N, "q" N+1, hand streams N+2..N+4, AcroForm N+5, signature N+6, widget, form.
        const std::int64_t n = o.first, widget = n + 7, form = n + 8;
        EXPECT_EQ(numbers(o.at(widget, "Rect")), c.rect);
        EXPECT_EQ(numbers(o.at(form, "Matrix")), c.matrix);
        EXPECT_EQ(numbers(o.at(form, "BBox")), (std::vector<double>{0, 0, 268, 74}));
        const PdfObject hand = o.reader->object(n + 1 + c.page);
        EXPECT_EQ(pdfText(hand.asStream()->data), "Q\nq " + c.cm + " cm /TavElImza Do Q\n");
    }
    // An upright page keeps the plain form: no /Matrix.
    const Opened upright(makePdf(threePageObjects()), plainRequest());
    // AcroForm N, signature N+1, widget N+2, form N+3.
    EXPECT_TRUE(upright.at(upright.first + 3, "Subtype").isName("Form"));
    EXPECT_TRUE(upright.at(upright.first + 3, "Matrix").isNull());
    EXPECT_EQ(numbers(upright.at(upright.first + 2, "Rect")),
              (std::vector<double>{36, 738, 304, 812}));
}

TEST(PdfIncremental, FillingThePlaceholder) {
    const auto prepared = PdfIncremental::prepare(makePdf(threePageObjects()), plainRequest());
    const auto a = static_cast<std::size_t>(prepared.byteRange[1]);

    const Bytes signedBytes = prepared.signedBytes();
    EXPECT_EQ(signedBytes.size(), prepared.data.size() - 32770);
    EXPECT_EQ(signedBytes.back(), '\n');

    const Bytes small{0x30, 0x82, 0xAB, 0x0F};
    const Bytes filled = prepared.filled(small);
    ASSERT_EQ(filled.size(), prepared.data.size());
    EXPECT_EQ(pdfText(Bytes(filled.begin() + a, filled.begin() + a + 12)), "<3082AB0F000");
    EXPECT_EQ(filled[a + 32769], '>');
    EXPECT_EQ(prepared.signedBytes(), signedBytes);  // the ranges themselves never change

    const Bytes full(16384, 0xEE);
    const Bytes exact = PdfIncremental::PreparedPdf(prepared).filled(full);
    EXPECT_EQ(pdfText(Bytes(exact.begin() + a + 32765, exact.begin() + a + 32771)), "EEEE> ");

    try {
        (void)prepared.filled(Bytes(16385, 1));
        ADD_FAILURE() << "a CMS over 16384 bytes was accepted";
    } catch (const SigningError& e) {
        EXPECT_EQ(e.message(), localizedFormat("core_pdf_signature_too_large", "16385", "16384"));
    }
}

// Signing in place hands the signer exactly the ranges that signedBytes() copies, and gives the
// file filled() gives, with a tail after the placeholder shorter and longer than the placeholder
// (a large hand image). A failing or oversized signature leaves the data as prepared.
TEST(PdfIncremental, SigningInPlaceMatchesTheCopyingPath) {
    Request withHand = plainRequest();
    withHand.appearance.handSignature = true;
    PdfStamp::HandImage noise = handImage(200, 200, false);
    std::uint32_t state = 12345;
    for (std::uint8_t& b : noise.rgb) {
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    withHand.handImage = noise;
    for (const Request& request : {plainRequest(), withHand}) {
        const auto prepared = PdfIncremental::prepare(makePdf(threePageObjects()), request);
        const auto tail = prepared.data.size() - static_cast<std::size_t>(prepared.byteRange[2]);
        SCOPED_TRACE("tail of " + std::to_string(tail) + " bytes");
        const Bytes cms{0x30, 0x80, 0x01, 0xFE};
        Bytes seen;
        const Bytes finished =
            PdfIncremental::PreparedPdf(prepared).signedWith([&](ByteView content) {
                seen.assign(content.begin(), content.end());
                return cms;
            });
        EXPECT_EQ(seen, prepared.signedBytes());
        EXPECT_EQ(finished, prepared.filled(cms));

        PdfIncremental::PreparedPdf failing = prepared;
        EXPECT_THROW((void)std::move(failing).signedWith(
                         [](ByteView) -> Bytes { throw std::runtime_error("card removed"); }),
                     std::runtime_error);
        EXPECT_EQ(failing.data, prepared.data);
        PdfIncremental::PreparedPdf oversized = prepared;
        EXPECT_THROW(
            (void)std::move(oversized).signedWith([](ByteView) { return Bytes(16385, 1); }),
            SigningError);
        EXPECT_EQ(oversized.data, prepared.data);
    }
    EXPECT_GT(PdfIncremental::prepare(makePdf(threePageObjects()), withHand).byteRange[3], 32770);
}

// signFile writes what prepare() and filling give, with the mode asked for, in place of the
// target, and has the digest of the signed ranges signed; on any failure the target keeps its
// old bytes and no temporary file stays behind.
TEST(PdfIncremental, SignFileReplacesTheTargetAtomically) {
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path source = dir.path() / "girdi.pdf";
    const Bytes input = makePdf(threePageObjects(), threePageTrailer());
    writeFile(source, input);
    const Request request = plainRequest();
    const Bytes cms{0x30, 0x03, 0x02, 0x01, 0x07};
    Bytes seen;
    auto signer = [&](ByteView digest) {
        seen.assign(digest.begin(), digest.end());
        return cms;
    };
    const auto expected = PdfIncremental::prepare(input, request);

    const fs::path target = dir.path() / "imzalı.pdf";
    writeFile(target, std::string("old"));
    PdfIncremental::signFile(source, target, request, signer, 0600);
    EXPECT_EQ(readFile(target), expected.filled(cms));
    EXPECT_EQ(seen, Digest::sha256(expected.signedBytes()));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile(source), input);

    const fs::path kept = dir.path() / "kept.pdf";
    writeFile(kept, std::string("old"));
    auto failsWith = [&](const fs::path& from, const PdfIncremental::DigestSigner& sign) {
        try {
            PdfIncremental::signFile(from, kept, request, sign);
        } catch (const SigningError&) {
            return std::string("signing");
        } catch (const fs::filesystem_error&) {
            return std::string("file");
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(failsWith(source, [](ByteView) -> Bytes { throw std::runtime_error("card"); }),
              "card");
    EXPECT_EQ(failsWith(source, [](ByteView) { return Bytes(16385, 1); }), "signing");
    EXPECT_EQ(failsWith(dir.path() / "missing.pdf", signer), "file");
    writeFile(dir.path() / "bozuk.pdf", std::string("not a pdf"));
    EXPECT_EQ(failsWith(dir.path() / "bozuk.pdf", signer), "signing");
    EXPECT_EQ(readText(kept), "old");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"bozuk.pdf", "girdi.pdf", "imzalı.pdf", "kept.pdf"}));
    EXPECT_THROW(PdfIncremental::signFile(source, dir.path() / "no-such-folder" / "out.pdf",
                                          request, signer),
                 fs::filesystem_error);
}

// The request made on a worker while the file is read (the card session and the stamp): the same
// file as with the request given, `sign` only once the request is made; and a request that fails
// is the failure told, whatever the file does meanwhile (read, damaged, missing, on a full disk),
// with nothing left behind.
TEST(PdfIncremental, ARequestMadeWhileTheFileIsReadSignsAlikeAndItsFailureComesFirst) {
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path source = dir.path() / "girdi.pdf";
    // Large enough that the copy is still going when the request is made or fails.
    std::vector<std::string> objects = threePageObjects();
    objects.push_back(streamBody(std::string(std::size_t{3} << 20, 'x')));
    const Bytes input = makePdf(objects, threePageTrailer());
    writeFile(source, input);
    const Bytes cms{0x30, 0x03, 0x02, 0x01, 0x07};
    const auto expected = PdfIncremental::prepare(input, plainRequest());

    // Written by the worker, read by `sign` without a lock: signFile's join orders the two.
    bool made = false;
    std::thread::id maker;
    const PdfIncremental::RequestMaker makeRequest = [&] {
        maker = std::this_thread::get_id();
        made = true;
        return plainRequest();
    };
    bool madeBeforeSigning = false;
    Bytes seen;
    const fs::path target = dir.path() / "imzali.pdf";
    PdfIncremental::signFile(source, target, makeRequest, [&](ByteView digest) {
        madeBeforeSigning = made;
        seen.assign(digest.begin(), digest.end());
        return cms;
    });
    EXPECT_TRUE(madeBeforeSigning);
    EXPECT_NE(maker, std::this_thread::get_id());
    EXPECT_EQ(readFile(target), expected.filled(cms));
    EXPECT_EQ(seen, Digest::sha256(expected.signedBytes()));

    const PdfIncremental::RequestMaker cardPulled = []() -> Request {
        throw std::runtime_error("kart çekildi");
    };
    writeFile(dir.path() / "bozuk.pdf", std::string("not a pdf"));
    const fs::path kept = dir.path() / "kept.pdf";
    writeFile(kept, std::string("old"));
    struct Case {
        const char* what;
        fs::path from, to;
    };
    const std::vector<Case> cases = {
        {"a readable file", source, kept},
        {"a damaged file", dir.path() / "bozuk.pdf", kept},
        {"a missing file", dir.path() / "yok.pdf", kept},
        {"a missing folder", source, dir.path() / "yok" / "out.pdf"},
    };
    const auto before = listing(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool signedAnyway = false;
        try {
            PdfIncremental::signFile(c.from, c.to, cardPulled, [&](ByteView) {
                signedAnyway = true;
                return cms;
            });
            ADD_FAILURE() << "signed without a request";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "kart çekildi");
        }
        EXPECT_FALSE(signedAnyway);
        EXPECT_EQ(readText(kept), "old");
        EXPECT_EQ(listing(dir.path()), before);
    }

    // A disk that fills up while the file is copied: the request's failure first, else the
    // disk's; either way not a byte is left on it.
    SmallDisk disk(dir.path() / "disk");
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs to fill";
    for (const bool requestFails : {true, false}) {
        SCOPED_TRACE(requestFails);
        try {
            PdfIncremental::signFile(source, disk.path() / "out.pdf",
                                     requestFails ? cardPulled : makeRequest,
                                     [&](ByteView) { return cms; });
            ADD_FAILURE() << "signed onto a full disk";
        } catch (const fs::filesystem_error& e) {
            EXPECT_FALSE(requestFails) << e.what();
            EXPECT_EQ(e.code(), std::errc::no_space_on_device) << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(requestFails) << e.what();
        }
        EXPECT_TRUE(fs::is_empty(disk.path()));
    }
}

// A signing killed while the signed copy is written leaves only its hidden temporary beside the
// target, which the start's sweep removes; a finished signed file's name is flushed with its
// folder before signFile returns.
TEST(PdfIncremental, AKilledSigningLeavesOnlyWhatTheSweepRemoves) {
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path source = dir.path() / "girdi.pdf";
    writeFile(source, makePdf(threePageObjects(), threePageTrailer()));
    const fs::path target = dir.path() / "girdi_imzali.pdf";
    const Bytes cms{0x30, 0x03, 0x02, 0x01, 0x07};
    const auto sign = [&](ByteView) { return cms; };
    const fs::path left = killWhenTemporaryExists(
        [&] { PdfIncremental::signFile(source, target, plainRequest(), sign, 0600); });
    ASSERT_TRUE(fs::exists(left)) << left;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(TemporaryNames::sweep(dir.path()), 1u);

    std::vector<fs::path> flushed;
    setFolderSyncObserverForTesting([&](const fs::path& folder) { flushed.push_back(folder); });
    PdfIncremental::signFile(source, target, plainRequest(), sign, 0600);
    setFolderSyncObserverForTesting({});
    EXPECT_NE(std::find(flushed.begin(), flushed.end(), dir.path()), flushed.end());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"girdi.pdf", "girdi_imzali.pdf"}));
}

// Files other readers open only after a repair (line endings changed after the table was
// written, no table, no startxref) are not signed with their damage: a clean copy of what a
// repairing reader reads is signed instead and said so, and the result reads without a repair,
// with its pages and its signature over every byte but the placeholder. A sound file is signed
// as it is; a damaged file with a signature is refused, as its copy would break that signature.
TEST(PdfIncremental, SignFileSignsACleanCopyOfAFileOnlyARepairReads) {
    namespace fs = std::filesystem;
    const std::string sound = pdfText(makePdf(threePageObjects(), threePageTrailer()));
    std::string crlf;
    for (char c : sound) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string noTable = sound;
    noTable.erase(noTable.find("xref\n0 "), noTable.find("trailer") - noTable.find("xref\n0 "));
    const std::string noStartxref = sound.substr(0, sound.find("startxref"));
    struct Case {
        const char* what;
        std::string file;
        bool repaired;
    };
    const std::vector<Case> cases{{"sound", sound, false},
                                  {"line endings changed", crlf, true},
                                  {"no cross-reference table", noTable, true},
                                  {"no startxref", noStartxref, true}};
    const Request request = plainRequest();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path source = dir.path() / "girdi.pdf";
        const fs::path target = dir.path() / "imzali.pdf";
        writeFile(source, pdfBytes(c.file));
        Bytes digest;
        const bool repaired = PdfIncremental::signFile(source, target, request, [&](ByteView d) {
            digest.assign(d.begin(), d.end());
            return Bytes{0x30, 0x03, 0x02, 0x01, 0x07};
        });
        EXPECT_EQ(repaired, c.repaired);
        EXPECT_EQ(readFile(source), pdfBytes(c.file));
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"girdi.pdf", "imzali.pdf"}));

        const Bytes out = readFile(target);
        PdfReader::Options strict;
        strict.strict = true;
        PdfReader reader(PdfInput::holding(out), strict);
        ASSERT_EQ(reader.pages().size(), 3u);
        for (const auto& [num, entry] : reader.entries())
            if (entry.kind != PdfReader::Entry::Kind::Free) (void)reader.object(num);
        EXPECT_FALSE(reader.needsRepair());
        const PdfObject page = reader.object(reader.pages()[1].ref.num);
        const PdfObject contents = reader.resolve(*page.asDict()->get("Contents"));
        const PdfObject content = reader.resolve(contents.asArray()->at(0));
        EXPECT_EQ(pdfText(content.asStream()->data), "BT /F1 24 Tf 72 700 Td (Page two) Tj ET");
        // The signed ranges: from the start to the placeholder and from after it to the end.
        const std::string text = pdfText(out);
        const std::size_t open = text.rfind("/Contents <") + 10;
        const std::size_t close = text.find('>', open) + 1;
        Bytes ranges(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(open));
        ranges.insert(ranges.end(), out.begin() + static_cast<std::ptrdiff_t>(close), out.end());
        EXPECT_EQ(digest, Digest::sha256(ranges));
        const auto check = run({"qpdf", "--check", target.string()});
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    }

    // Signed once, then damaged: the copy would carry a signature that no longer matches.
    TempDir dir;
    writeFile(dir.path() / "girdi.pdf", pdfBytes(sound));
    PdfIncremental::signFile(dir.path() / "girdi.pdf", dir.path() / "imzali.pdf", request,
                             [](ByteView) {
                                 return Bytes{0x30, 0x03, 0x02, 0x01, 0x07};
                             });
    std::string signedCrlf;
    for (char c : pdfText(readFile(dir.path() / "imzali.pdf")))
        signedCrlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    writeFile(dir.path() / "bozuk.pdf", pdfBytes(signedCrlf));
    EXPECT_THROW(PdfIncremental::signFile(dir.path() / "bozuk.pdf", dir.path() / "yeni.pdf",
                                          request, [](ByteView) { return Bytes{0x30}; }),
                 SigningError);
    EXPECT_FALSE(fs::exists(dir.path() / "yeni.pdf"));
}

// A file copied in several ranges, of a size that does not split evenly, comes out whole and
// signed over every byte, whether the kernel copies it or it is read and written.
TEST(PdfIncremental, SignFileReadsALargeFileWhole) {
    namespace fs = std::filesystem;
    TempDir dir;
    std::vector<std::string> objects = threePageObjects();
    std::string data((std::size_t(24) << 20) + 4321, '\0');
    std::uint32_t state = 7;
    for (char& c : data) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    objects.push_back(streamBody(data));
    data.clear();
    const Bytes input = makePdf(objects, threePageTrailer());
    objects.clear();
    ASSERT_GT(input.size(), std::size_t(24) << 20);
    const fs::path source = dir.path() / "large.pdf";
    writeFile(source, input);
    const Request request = plainRequest();
    const Bytes cms{0x30, 0x00};
    Bytes seen;
    PdfIncremental::signFile(source, dir.path() / "signed.pdf", request, [&](ByteView digest) {
        seen.assign(digest.begin(), digest.end());
        return cms;
    });
    auto expected = PdfIncremental::prepare(input, request);
    EXPECT_EQ(seen, Digest::sha256(expected.signedBytes()));
    EXPECT_TRUE(readFile(dir.path() / "signed.pdf") == expected.filled(cms));

    // From another file system (no kernel copy between the two on current kernels: the input is
    // read and written instead), the same file.
    if (fs::is_directory("/dev/shm")) {
        TempDir elsewhere;
        const fs::path shm = fs::path("/dev/shm") / elsewhere.path().filename();
        fs::create_directory(shm);
        writeFile(shm / "large.pdf", input);
        seen.clear();
        PdfIncremental::signFile(shm / "large.pdf", dir.path() / "from-shm.pdf", request,
                                 [&](ByteView digest) {
                                     seen.assign(digest.begin(), digest.end());
                                     return cms;
                                 });
        fs::remove_all(shm);
        EXPECT_EQ(seen, Digest::sha256(expected.signedBytes()));
        EXPECT_TRUE(readFile(dir.path() / "from-shm.pdf") == std::move(expected).filled(cms));
    }
}

TEST(PdfIncremental, UnusableInputsFailWithReadableErrors) {
    const Request r = plainRequest();
    EXPECT_EQ(signingErrorOf(makePdf(threePageObjects(), " /Encrypt <</Filter /Standard>>"), r),
              localizedFormat("core_pdf_encrypted"));
    std::vector<std::string> empty = threePageObjects();
    empty[1] = "<</Type /Pages /Kids [] /Count 0>>";
    EXPECT_EQ(signingErrorOf(makePdf(empty), r),
              localizedFormat("core_pdf_parse_failed", "no pages"));
    const std::string garbage = signingErrorOf(pdfBytes("not a pdf at all"), r);
    EXPECT_NE(garbage, "no error");
    EXPECT_EQ(garbage.rfind(localizedFormat("core_pdf_parse_failed", "").substr(0, 10), 0), 0u)
        << garbage;
    // A damaged file whose catalog is its own page tree, so the catalog reads as the only page:
    // the update would have to write that one object twice.
    std::vector<std::string> selfPaged = threePageObjects();
    selfPaged[0] = "<</Type /Catalog /Pages 1 0 R /MediaBox [0 0 595 842]>>";
    EXPECT_EQ(signingErrorOf(makePdf(selfPaged), r),
              localizedFormat("core_pdf_parse_failed", "page tree broken"));
    // An /Encrypt of null is no encryption.
    EXPECT_NO_THROW(
        (void)PdfIncremental::prepare(makePdf(threePageObjects(), " /Encrypt null"), r));
}

TEST(PdfIncremental, ContactInfoIsAProcessSetting) {
    const std::string before = PdfIncremental::contactInfo();
    EXPECT_EQ(before, PdfIncremental::defaultContactInfo);
    PdfIncremental::setContactInfo("destek@örnek.example");
    const Opened o(makePdf(threePageObjects()), plainRequest());
    PdfIncremental::setContactInfo(before);
    EXPECT_EQ(o.at(o.first + 1, "ContactInfo").textValue(), "destek@örnek.example");
}

// Every input kept by the incremental-signing fuzz target, damaged ones included: signing either
// refuses the file with the parse error, or writes a file that our own reader opens again with
// the same pages, every object loading, the signature dictionary in place, and that can be
// signed a second time the same way.
TEST(PdfIncremental, EveryFuzzSeedSignsIntoAFileThatReopensOrIsRefused) {
    Request request = plainRequest();
    request.appearance.handSignature = true;
    request.appearance.handPage = SignatureAppearance::HandPageChoice::all;
    request.handImage = handImage(2, 1, true);
    const std::string parseFailed = localizedFormat("core_pdf_parse_failed", "");
    const auto signedCopy = [&](const Bytes& input) -> std::optional<Bytes> {
        try {
            return PdfIncremental::prepare(input, request).filled(Bytes(100, 0xAB));
        } catch (const SigningError& e) {
            EXPECT_EQ(e.message().rfind(parseFailed.substr(0, 10), 0), 0u) << e.message();
            return std::nullopt;
        }
    };
    // The file as a reader sees it: pages, and a failure for any object that does not load.
    const auto reopen = [](const Bytes& pdf, std::size_t& pages) {
        PdfReader reader(pdf);
        pages = reader.pages().size();
        for (const auto& [num, entry] : reader.entries())
            if (entry.kind != PdfReader::Entry::Kind::Free) (void)reader.object(num);
        return reader;
    };

    const std::filesystem::path corpus = sourceDir() / "tests/fuzz/corpus/pdf_incremental";
    int signedCount = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        SCOPED_TRACE(entry.path().filename().string());
        const Bytes input = readFile(entry.path());
        std::size_t inputPages = 0;
        try {
            PdfReader reader(input);
            inputPages = reader.pages().size();
        } catch (const PdfSyntaxError&) {
        }
        const std::optional<Bytes> once = signedCopy(input);
        if (!once) continue;
        ++signedCount;
        std::size_t pages = 0;
        try {
            (void)reopen(*once, pages);
            EXPECT_EQ(pages, inputPages);
        } catch (const PdfSyntaxError& e) {
            ADD_FAILURE() << "the signed file does not open again: " << e.what();
            continue;
        }
        const std::optional<Bytes> twice = signedCopy(*once);
        ASSERT_TRUE(twice.has_value()) << "a signed file is refused for a second signature";
        try {
            (void)reopen(*twice, pages);
            EXPECT_EQ(pages, inputPages);
        } catch (const PdfSyntaxError& e) {
            ADD_FAILURE() << "the twice signed file does not open again: " << e.what();
        }
    }
    EXPECT_GE(signedCount, 6);
}

// Two damaged inputs the fuzzer found. One names, as its older cross-reference section, an offset
// past its end: that offset falls inside the update once it is appended, and the section found
// there must not be taken for the input's (it ends the chain, as it did before). The other has a
// stream without its end, sought past the input's last byte: appended, the update would supply
// one and change what the input reads as; it is refused as unreadable.
TEST(PdfIncremental, DamagedInputsReadTheSameAfterTheUpdateOrAreRefused) {
    const std::filesystem::path corpus = sourceDir() / "tests/fuzz/corpus/pdf_incremental";
    const Request request = plainRequest();
    Bytes signedOnce = PdfIncremental::prepare(readFile(corpus / "prev-past-end.pdf"), request)
                           .filled(Bytes(100, 0xAB));
    EXPECT_EQ(PdfReader(signedOnce).pages().size(), 1u);
    const Bytes signedTwice = PdfIncremental::prepare(signedOnce, request).filled(Bytes(100, 0xAB));
    EXPECT_EQ(PdfReader(signedTwice).pages().size(), 1u);

    EXPECT_EQ(
        signingErrorOf(readFile(corpus / "stream-end-past-input.pdf"), request),
        localizedFormat("core_pdf_parse_failed", "damaged file, signed copy would not read back"));
}
