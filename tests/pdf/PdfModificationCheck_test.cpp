// What the change check lets through after a signature, one row per kind of incremental update:
// the steps of later signing (another signature, ours or pdfsig's, validation data, a document
// timestamp, an empty signature field) pass; everything that changes what a page shows or what
// a form holds fails. Every update is written by the system's own update writer on a file signed
// by its own signing update, over a classic cross-reference table and over a stream.

#include "pdf/PdfModificationCheck.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "PdfIncrementalFixture.h"
#include "PdfsigFixture.h"
#include "SignedTestDocuments.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "pdf/PdfIncremental.h"
#include "pdf/PdfLtv.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfUpdate.h"
#include "pdf/PdfWriter.h"
#include "signature/ValidationData.h"

namespace tavremul {
namespace {

using test::certifiedDocument;
using test::makePdf;
using test::pdfBytes;
using test::pdfText;
using test::signedByPdfsig;
using test::signedByUs;
using test::streamBody;
using test::unsignedDocument;

// One update written with PdfUpdate: `change` adds the objects.
using Change = std::function<void(PdfReader&, PdfUpdate&)>;
Bytes updated(const Bytes& pdf, const Change& change) {
    PdfReader reader(pdf);
    PdfUpdate update(reader);
    change(reader, update);
    const Bytes tail = update.finish(pdf).bytes;
    Bytes out = pdf;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

void put(PdfUpdate& update, std::int64_t num, const std::string& body) {
    update.add({num, 0}, pdfBytes(body));
}

// The object `num` as the newest revision has it, changed by `edit`, written again.
void edit(PdfReader& reader, PdfUpdate& update, std::int64_t num,
          const std::function<void(PdfDict&)>& edit) {
    PdfObject object = reader.object(num);
    ASSERT_TRUE(object.asDict()) << num;
    edit(*object.asDict());
    Bytes body;
    PdfWriter::write(object, body);
    update.add({num, 0}, std::move(body));
}

// `list`'s array entry with `ref` added.
void appendRef(PdfReader& reader, PdfDict& dict, const std::string& key, std::int64_t num) {
    const PdfObject* value = dict.get(key);
    PdfObject resolved = value ? reader.resolve(*value) : PdfObject::array({});
    PdfArray items = resolved.asArray() ? *resolved.asArray() : PdfArray{};
    items.push_back(PdfObject::ref(num, 0));
    dict.set(key, PdfObject::array(std::move(items)));
}

// A new signature field on page 1 whose widget is `widgetExtra`-more than an empty one.
Change newSignatureField(const std::string& widgetExtra) {
    return [widgetExtra](PdfReader& reader, PdfUpdate& update) {
        const std::int64_t widget = update.nextNumber++;
        put(update, widget,
            "<</Type /Annot /Subtype /Widget /FT /Sig /T (Bos) /F 132 /P 3 0 R" + widgetExtra +
                ">>");
        edit(reader, update, 11, [&](PdfDict& d) { appendRef(reader, d, "Fields", widget); });
        edit(reader, update, 3, [&](PdfDict& d) { appendRef(reader, d, "Annots", widget); });
    };
}

// A validation data store whose certificate list holds `certificate`, linked from the catalog.
Change storeHolding(std::function<std::int64_t(PdfUpdate&)> certificate) {
    return [certificate](PdfReader& reader, PdfUpdate& update) {
        const std::int64_t cert = certificate(update);
        const std::int64_t store = update.nextNumber++;
        put(update, store, "<</Type /DSS /Certs [" + std::to_string(cert) + " 0 R] /VRI <<>>>>");
        edit(reader, update, 1, [&](PdfDict& d) { d.set("DSS", PdfObject::ref(store, 0)); });
    };
}

// A stand-in token: the check never reads it.
Bytes timestampToken(ByteView digest) {
    Bytes token(digest.begin(), digest.end());
    token.resize(300, 0x30);
    return token;
}

struct Row {
    const char* kind;
    std::function<Bytes(const Bytes& signedPdf)> after;
    bool allowed;
};

Bytes with(const Bytes& pdf, const Change& change) {
    return updated(pdf, change);
}

Bytes followedBy(Bytes pdf, const std::string& text) {
    pdf.insert(pdf.end(), text.begin(), text.end());
    return pdf;
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // ---- what later signing adds ----
        {"nothing but a line break", [](const Bytes& b) { return followedBy(b, "\r\n"); }, true},
        {"second signature, ours, visible", [](const Bytes& b) { return signedByUs(b); }, true},
        {"second signature, ours, invisible", [](const Bytes& b) { return signedByUs(b, false); },
         true},
        {"validation data (/DSS with a /VRI entry)",
         [](const Bytes& b) {
             return PdfLtv::addDSS(b, ValidationData({}, {}),
                                   PdfLtv::vriKey(PdfLtv::lastSignatureContents(b)));
         },
         true},
        {"validation data holding a new certificate stream",
         [](const Bytes& b) {
             return with(b, storeHolding([](PdfUpdate& u) {
                             const std::int64_t n = u.nextNumber++;
                             u.add({n, 0}, PdfWriter::streamObject(PdfDict(), pdfBytes("DER")));
                             return n;
                         }));
         },
         true},
        {"document timestamp",
         [](const Bytes& b) { return PdfLtv::addDocumentTimestamp(b, timestampToken); }, true},
        {"validation data, then a document timestamp",
         [](const Bytes& b) {
             const Bytes withStore = PdfLtv::addDSS(
                 b, ValidationData({}, {}), PdfLtv::vriKey(PdfLtv::lastSignatureContents(b)));
             return PdfLtv::addDocumentTimestamp(withStore, timestampToken);
         },
         true},
        {"empty signature field, nothing shown",
         [](const Bytes& b) { return with(b, newSignatureField(" /Rect [0 0 0 0]")); }, true},
        {"object written again unchanged",
         [](const Bytes& b) {
             return with(b, [](PdfReader&, PdfUpdate& u) {
                 put(u, 6, "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>");
             });
         },
         true},

        // ---- what changes what the signer saw ----
        {"empty signature field that shows an appearance",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 const std::int64_t form = u.nextNumber++;
                 u.add({form, 0},
                       PdfWriter::streamObject(
                           PdfDict(
                               {{"Type", PdfObject::name("XObject")},
                                {"Subtype", PdfObject::name("Form")},
                                {"BBox", PdfObject::array(
                                             {PdfObject::integer(0), PdfObject::integer(0),
                                              PdfObject::integer(200), PdfObject::integer(50)})}}),
                           pdfBytes("0 0 200 50 re f")));
                 newSignatureField(" /Rect [50 50 250 100] /AP <</N " + std::to_string(form) +
                                   " 0 R>>")(r, u);
             });
         },
         false},
        {"signature field whose widget runs an action",
         [](const Bytes& b) {
             return with(b, newSignatureField(" /Rect [0 0 0 0] /A <</S /JavaScript /JS (x)>>"));
         },
         false},
        {"form filled: a text field's value changed",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 edit(r, u, 13, [](PdfDict& d) { d.set("V", PdfObject::text("Mehmet")); });
             });
         },
         false},
        {"form: a text field added",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 const std::int64_t field = u.nextNumber++;
                 put(u, field,
                     "<</Type /Annot /Subtype /Widget /FT /Tx /T (Yeni) /V (x) /Rect [0 0 0 0]>>");
                 edit(r, u, 11, [&](PdfDict& d) { appendRef(r, d, "Fields", field); });
             });
         },
         false},
        {"form: appearances to be regenerated",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 edit(r, u, 11,
                      [](PdfDict& d) { d.set("NeedAppearances", PdfObject::boolean(true)); });
             });
         },
         false},
        {"annotation added",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 const std::int64_t note = u.nextNumber++;
                 put(u, note,
                     "<</Type /Annot /Subtype /Text /Rect [40 40 60 60] /Contents (Yeni)>>");
                 edit(r, u, 3, [&](PdfDict& d) { appendRef(r, d, "Annots", note); });
             });
         },
         false},
        {"annotation altered",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 edit(r, u, 12, [](PdfDict& d) { d.set("Contents", PdfObject::text("Baska")); });
             });
         },
         false},
        {"annotation removed",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 edit(r, u, 3, [](PdfDict& d) {
                     d.set("Annots", PdfObject::array({PdfObject::ref(13, 0)}));
                 });
             });
         },
         false},
        {"page added",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 const std::int64_t page = u.nextNumber++;
                 put(u, page, "<</Type /Page /Parent 2 0 R /Contents 7 0 R>>");
                 edit(r, u, 2, [&](PdfDict& d) {
                     appendRef(r, d, "Kids", page);
                     d.set("Count", PdfObject::integer(4));
                 });
             });
         },
         false},
        {"page removed",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 edit(r, u, 2, [](PdfDict& d) {
                     d.set("Kids", PdfObject::array({PdfObject::ref(3, 0), PdfObject::ref(5, 0)}));
                     d.set("Count", PdfObject::integer(2));
                 });
             });
         },
         false},
        {"catalog gains an opening action",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 edit(r, u, 1, [](PdfDict& d) {
                     d.set("OpenAction",
                           PdfObject::array({PdfObject::ref(4, 0), PdfObject::name("Fit")}));
                 });
             });
         },
         false},
        {"object written again changed (a font)",
         [](const Bytes& b) {
             return with(b, [](PdfReader&, PdfUpdate& u) {
                 put(u, 6, "<</Type /Font /Subtype /Type1 /BaseFont /Courier>>");
             });
         },
         false},
        {"content stream changed",
         [](const Bytes& b) {
             return with(b, [](PdfReader&, PdfUpdate& u) {
                 put(u, 7, streamBody("BT /F1 24 Tf 72 700 Td (Page 1!) Tj ET"));
             });
         },
         false},
        {"content stream added to a page",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 const std::int64_t extra = u.nextNumber++;
                 put(u, extra, streamBody("0 0 1 rg 0 0 100 100 re f"));
                 edit(r, u, 3, [&](PdfDict& d) {
                     d.set("Contents",
                           PdfObject::array({PdfObject::ref(7, 0), PdfObject::ref(extra, 0)}));
                 });
             });
         },
         false},
        {"page resources changed",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 edit(r, u, 2, [](PdfDict& d) {
                     d.set("Resources",
                           PdfObject::dict(PdfDict(
                               {{"Font",
                                 PdfObject::dict(PdfDict({{"F1", PdfObject::ref(12, 0)}}))}})));
                 });
             });
         },
         false},
        // Judged by value: the store names the page's content, the page shows what it showed.
        {"validation data that names a page's content stream",
         [](const Bytes& b) {
             return with(b, storeHolding([](PdfUpdate&) { return std::int64_t{7}; }));
         },
         true},
        {"bytes after the signature that are no update",
         [](const Bytes& b) { return followedBy(b, "garbage\n"); }, false},
        {"an object no cross-reference section lists",
         [](const Bytes& b) {
             const Bytes hidden =
                 followedBy(b, "40 0 obj\n<</Type /Annot /Subtype /Text>>\nendobj\n");
             return with(hidden, [](PdfReader&, PdfUpdate& u) {
                 put(u, 6, "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>");
             });
         },
         false},
    };
    return table;
}

TEST(PdfModificationCheck, WhatAnUpdateAfterTheSignatureMayChange) {
    for (const bool xrefStream : {false, true}) {
        const Bytes signedPdf = signedByUs(unsignedDocument(xrefStream));
        ASSERT_TRUE(PdfModificationCheck::onlySigningChanges(signedPdf, signedPdf.size()));
        for (const Row& row : rows()) {
            SCOPED_TRACE(std::string(row.kind) + (xrefStream ? ", stream" : ", table"));
            const Bytes after = row.after(signedPdf);
            ASSERT_GT(after.size(), signedPdf.size());
            ASSERT_TRUE(std::equal(signedPdf.begin(), signedPdf.end(), after.begin()));
            EXPECT_EQ(PdfModificationCheck::onlySigningChanges(after, signedPdf.size()),
                      row.allowed);
        }
    }
}

// The verdict on `after` with the two revisions' readers sharing objects and a memo, as the
// verifier reads them, is that of two readers on their own, reason and all (and `expected`, when
// given).
void expectTheVerdictOfSeparateReaders(
    const Bytes& signedPdf, const Bytes& after,
    std::optional<PdfModificationCheck::Verdict::Kind> expected = std::nullopt) {
    const PdfModificationCheck::Later later;
    PdfReader aloneAfter(PdfInput::holding(after), {nullptr, true});
    PdfReader aloneBefore(PdfInput::holding(signedPdf), {nullptr, true});
    const auto alone = PdfModificationCheck::judge(aloneBefore, aloneAfter, later);
    PdfReader newest(PdfInput::holding(after), {nullptr, true});
    PdfReader older(PdfInput::holding(signedPdf), {nullptr, true, false, &newest});
    PdfViewMemo memo;
    memo.nodes(newest);  // the newest form is walked first, as the verifier does
    memo.nodes(older);
    const auto shared = PdfModificationCheck::judge(older, newest, later, &memo);
    if (expected) {
        EXPECT_EQ(alone.kind, *expected) << alone.reason;
    }
    EXPECT_EQ(shared.kind, alone.kind);
    EXPECT_EQ(shared.reason, alone.reason);
}

// The verifier reads the signed revision through the later reader's objects and lets the two
// views share what they judged; the verdicts must be those of two readers on their own.
TEST(PdfModificationCheck, SharedReadingGivesTheVerdictsOfSeparateReaders) {
    // Beside the table: a note that keeps its dictionary while the appearance it names changes.
    std::vector<std::string> objects = test::threePageObjects();
    objects[2] = "<</Type /Page /Parent 2 0 R /Contents 7 0 R /Annots [11 0 R]>>";
    objects.push_back("<</Type /Annot /Subtype /Square /Rect [0 0 50 50] /AP <</N 12 0 R>>>>");
    objects.push_back(streamBody("0 g 0 0 50 50 re f"));  // 12
    Row appearance{"an appearance a kept annotation names, changed",
                   [](const Bytes& b) {
                       return with(b, [](PdfReader&, PdfUpdate& u) {
                           put(u, 12, streamBody("1 g 0 0 50 50 re f"));
                       });
                   },
                   false};
    const Bytes noted = signedByUs(makePdf(objects, test::threePageTrailer(), false));
    for (const bool xrefStream : {false, true}) {
        const Bytes signedPdf = signedByUs(unsignedDocument(xrefStream));
        std::vector<std::pair<Bytes, Row>> cases;
        for (const Row& row : rows()) cases.emplace_back(signedPdf, row);
        if (!xrefStream) cases.emplace_back(noted, appearance);
        for (const auto& [signedPdf, row] : cases) {
            SCOPED_TRACE(std::string(row.kind) + (xrefStream ? ", stream" : ", table"));
            expectTheVerdictOfSeparateReaders(
                signedPdf, row.after(signedPdf),
                row.kind == appearance.kind
                    ? std::optional(PdfModificationCheck::Verdict::Kind::modified)
                    : std::nullopt);
        }
    }
}

// A form of thousands of flat fields has its widgets judged ahead on several threads; what they
// judge must be what the view judges one by one, including a widget that cannot be judged there.
TEST(PdfModificationCheck, ALargeFlatFormJudgedAheadGivesTheVerdictsOfSeparateReaders) {
    constexpr int kFields = 5000, kFirst = 12;
    const auto widget = [](int i, const std::string& more = {}) {
        return "<</Type /Annot /Subtype /Widget /FT /Tx /T (f" + std::to_string(i) +
               ") /Rect [0 0 10 10] /P 3 0 R" + more + ">>";
    };
    std::vector<std::string> objects = test::threePageObjects();
    std::string list;
    for (int i = 0; i < kFields; ++i) list += std::to_string(kFirst + i) + " 0 R ";
    // A group whose kid has no back pointer: the kid's name is the group's and its own.
    const int group = kFirst + kFields + 1, kid = group + 1;
    const auto groupNamed = [&](const std::string& name) {
        return "<</T (" + name + ") /Kids [" + std::to_string(kid) + " 0 R]>>";
    };
    objects[0] = "<</Type /Catalog /Pages 2 0 R /AcroForm 11 0 R>>";
    objects[2] = "<</Type /Page /Parent 2 0 R /Contents 7 0 R /Annots [" + list +
                 std::to_string(kid) + " 0 R]>>";
    objects.push_back("<</Fields [" + list + std::to_string(group) +
                      " 0 R] /DA (/Helv 0 Tf 0 g)>>");  // 11
    // One widget names its appearance: it is judged with what that holds, never ahead.
    const std::string appearance = std::to_string(kFirst + kFields);
    for (int i = 0; i < kFields; ++i) {
        objects.push_back(widget(i, i == 3000 ? " /AP <</N " + appearance + " 0 R>>" : ""));
    }
    objects.push_back(streamBody("0 g 0 0 10 10 re f"));
    objects.push_back(groupNamed("group"));
    objects.push_back(widget(kFields));
    const Bytes signedPdf = signedByUs(makePdf(objects, test::threePageTrailer(), true));
    const auto rewrite = [&](int i, const std::string& body) {
        return with(signedPdf, [=](PdfReader&, PdfUpdate& u) { put(u, kFirst + i, body); });
    };
    using Kind = PdfModificationCheck::Verdict::Kind;
    const struct {
        const char* kind;
        Bytes after;
        Kind verdict;
    } cases[] = {
        {"a second signature", signedByUs(signedPdf, false), Kind::unchanged},
        {"a widget written again as it was", rewrite(4000, widget(4000) + " "), Kind::unchanged},
        {"a widget moved",
         rewrite(4000,
                 "<</Type /Annot /Subtype /Widget /FT /Tx /T (f4000) "
                 "/Rect [0 0 90 10] /P 3 0 R>>"),
         Kind::modified},
        {"a widget filled", rewrite(17, widget(17, " /V (yes)")), Kind::modified},
        {"a kept kid's group renamed",
         with(signedPdf, [&](PdfReader&, PdfUpdate& u) { put(u, group, groupNamed("other")); }),
         Kind::modified},
        {"an appearance a kept widget names, changed",
         with(signedPdf,
              [](PdfReader&, PdfUpdate& u) {
                  put(u, kFirst + kFields, streamBody("1 g 0 0 10 10 re f"));
              }),
         Kind::modified},
        {"a key given twice", rewrite(4500, widget(4500, " /MK <</BG [1] /BG [0]>>")),
         Kind::ambiguous},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        expectTheVerdictOfSeparateReaders(signedPdf, c.after, c.verdict);
    }
}

// The same for a form whose fields each have a widget kid, as many producers write one: a widget
// is judged ahead with what its field gives it (a type, and for half of them a text style), so a
// change of the field alone must still reach the widget.
TEST(PdfModificationCheck, ALargeFormOfWidgetKidsJudgedAheadGivesTheVerdictsOfSeparateReaders) {
    constexpr int kFields = 5000, kFirst = 12;
    const auto fieldOf = [](int i, const std::string& more = {}) {
        return "<</FT /Tx /T (f" + std::to_string(i) + ") /Kids [" +
               std::to_string(kFirst + 2 * i + 1) + " 0 R]" +
               (i % 2 ? " /DA (/Helv 0 Tf 0 g)" : "") + more + ">>";
    };
    const auto widgetOf = [](int i, const std::string& more = {}) {
        return "<</Type /Annot /Subtype /Widget /Parent " + std::to_string(kFirst + 2 * i) +
               " 0 R /Rect [0 0 10 10] /P 3 0 R" + more + ">>";
    };
    std::vector<std::string> objects = test::threePageObjects();
    std::string fields, widgets;
    for (int i = 0; i < kFields; ++i) {
        fields += std::to_string(kFirst + 2 * i) + " 0 R ";
        widgets += std::to_string(kFirst + 2 * i + 1) + " 0 R ";
    }
    objects[0] = "<</Type /Catalog /Pages 2 0 R /AcroForm 11 0 R>>";
    objects[2] = "<</Type /Page /Parent 2 0 R /Contents 7 0 R /Annots [" + widgets + "]>>";
    objects.push_back("<</Fields [" + fields + "]>>");  // 11
    for (int i = 0; i < kFields; ++i) {
        objects.push_back(fieldOf(i));
        objects.push_back(widgetOf(i));
    }
    const Bytes signedPdf = signedByUs(makePdf(objects, test::threePageTrailer(), true));
    const auto rewrite = [&](std::int64_t number, const std::string& body) {
        return with(signedPdf, [=](PdfReader&, PdfUpdate& u) { put(u, number, body); });
    };
    const auto field = [](int i) { return kFirst + 2 * i; };
    const auto widget = [](int i) { return kFirst + 2 * i + 1; };
    using Kind = PdfModificationCheck::Verdict::Kind;
    const struct {
        const char* kind;
        Bytes after;
        Kind verdict;
    } cases[] = {
        {"a second signature", signedByUs(signedPdf, false), Kind::unchanged},
        {"a field written again as it was", rewrite(field(40), fieldOf(40) + " "), Kind::unchanged},
        {"a field's text style changed, its widget kept",
         rewrite(field(41), "<</FT /Tx /T (f41) /Kids [" + std::to_string(widget(41)) +
                                " 0 R] /DA (/Helv 30 Tf 1 0 0 rg)>>"),
         Kind::modified},
        {"a field's type changed, its widget kept",
         rewrite(field(4000),
                 "<</FT /Ch /T (f4000) /Kids [" + std::to_string(widget(4000)) + " 0 R]>>"),
         Kind::modified},
        {"a field filled", rewrite(field(17), fieldOf(17, " /V (yes)")), Kind::modified},
        {"a widget moved",
         rewrite(widget(300),
                 widgetOf(300, " /F 4").replace(widgetOf(300).find("10 10"), 5, "90 10")),
         Kind::modified},
        {"a widget given to another field",
         rewrite(widget(301), "<</Type /Annot /Subtype /Widget /Parent " +
                                  std::to_string(field(302)) + " 0 R /Rect [0 0 10 10] /P 3 0 R>>"),
         Kind::modified},
        {"a key given twice", rewrite(field(4500), fieldOf(4500, " /Q 1 /Q 2")), Kind::ambiguous},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        expectTheVerdictOfSeparateReaders(signedPdf, c.after, c.verdict);
    }
}

TEST(PdfModificationCheck, ASignatureAddedByPdfsigIsASigningChange) {
    const Bytes signedPdf = signedByUs(unsignedDocument(false));
    const Bytes after = signedByPdfsig(signedPdf);
    ASSERT_GT(after.size(), signedPdf.size());
    EXPECT_TRUE(PdfModificationCheck::onlySigningChanges(after, signedPdf.size()));
    // The same signature over a file whose content was changed first is no signing change.
    const Bytes changed = with(signedPdf, [](PdfReader&, PdfUpdate& u) {
        put(u, 7, streamBody("BT /F1 24 Tf 72 700 Td (Page 1!) Tj ET"));
    });
    EXPECT_FALSE(
        PdfModificationCheck::onlySigningChanges(signedByPdfsig(changed), signedPdf.size()));
}

}  // namespace
}  // namespace tavremul

namespace tavremul {
namespace {

// A form XObject that paints a rectangle, as a new object of the update.
std::int64_t paintedBox(PdfUpdate& u) {
    const std::int64_t n = u.nextNumber++;
    put(u, n,
        streamBody("0 0 1 rg 0 0 100 20 re f", "/Type /XObject /Subtype /Form /BBox [0 0 100 20]"));
    return n;
}

// The text field filled in: a new value and the appearance that shows it.
Change formFilled() {
    return [](PdfReader& r, PdfUpdate& u) {
        const std::int64_t ap = paintedBox(u);
        edit(r, u, 13, [&](PdfDict& d) {
            d.set("V", PdfObject::text("Mehmet"));
            d.set("AP", PdfObject::dict(PdfDict({{"N", PdfObject::ref(ap, 0)}})));
        });
    };
}

// A signature value dictionary as a later signing step writes it (a stand-in Contents: the
// check reads structure only).
std::int64_t laterValue(PdfUpdate& u, bool timestamp) {
    const std::int64_t n = u.nextNumber++;
    put(u, n,
        timestamp ? "<</Type /DocTimeStamp /Filter /Adobe.PPKLite /SubFilter /ETSI.RFC3161 "
                    "/ByteRange [0 1 2 3] /Contents <3000>>>"
                  : "<</Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached "
                    "/ByteRange [0 1 2 3] /Contents <3000>>>");
    return n;
}

// A new signature field with a visible appearance whose value is a later signature or document
// timestamp (none: unsigned) and whose widget has the flags given.
Change visibleSignatureField(std::optional<bool> timestampValue, int flags) {
    return [timestampValue, flags](PdfReader& r, PdfUpdate& u) {
        const std::int64_t ap = paintedBox(u);
        std::string extra;
        if (timestampValue) {
            extra = " /V " + std::to_string(laterValue(u, *timestampValue)) + " 0 R";
        }
        const std::int64_t widget = u.nextNumber++;
        put(u, widget,
            "<</Type /Annot /Subtype /Widget /FT /Sig /T (Yeni) /P 3 0 R /Rect [50 50 250 100] "
            "/AP <</N " +
                std::to_string(ap) + " 0 R>> /F " + std::to_string(flags) + extra + ">>");
        edit(r, u, 11, [&](PdfDict& d) { appendRef(r, d, "Fields", widget); });
        edit(r, u, 3, [&](PdfDict& d) { appendRef(r, d, "Annots", widget); });
    };
}

Bytes info(const Bytes& b, bool ownNumber, const std::string& title) {
    const std::string body = "<</Title (" + title + ") /Producer (other)>>";
    if (ownNumber) return test::appendUpdate(b, {{10, body}});
    const std::int64_t n = PdfReader(b).nextObjectNumber();
    return test::appendUpdate(b, {{n, body}}, "/Root 1 0 R /Info " + std::to_string(n) + " 0 R");
}

// The catalog written again as a new object, with `extra` keys, and the trailer pointed at it.
Bytes catalogCopy(const Bytes& b, const std::string& extra) {
    PdfReader reader(b);
    Bytes body;
    PdfWriter::write(reader.object(1), body);
    std::string text = pdfText(body);
    text.insert(text.rfind(">>"), extra);
    const std::int64_t n = reader.nextObjectNumber();
    return test::appendUpdate(b, {{n, text}}, "/Root " + std::to_string(n) + " 0 R");
}

TEST(PdfModificationCheckView, CertificationDecidesWhatLaterRevisionsMayDo) {
    struct Case {
        const char* kind;
        std::function<Bytes(const Bytes&)> after;
        bool allowed[4];  // not certified, /P 1, /P 2, /P 3
    };
    const std::vector<Case> cases = {
        {"validation data",
         [](const Bytes& b) {
             return PdfLtv::addDSS(b, ValidationData({}, {}),
                                   PdfLtv::vriKey(PdfLtv::lastSignatureContents(b)));
         },
         {true, true, true, true}},
        {"document timestamp",
         [](const Bytes& b) { return PdfLtv::addDocumentTimestamp(b, timestampToken); },
         {true, true, true, true}},
        {"a later signature",
         [](const Bytes& b) { return signedByUs(b); },
         {true, false, true, true}},
        {"form filled: value and appearance",
         [](const Bytes& b) { return with(b, formFilled()); },
         {false, false, true, true}},
        {"form filled, then a later signature",
         [](const Bytes& b) { return signedByUs(with(b, formFilled())); },
         {false, false, true, true}},
        {"note added",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 const std::int64_t note = u.nextNumber++;
                 put(u, note, "<</Type /Annot /Subtype /Text /Rect [40 40 60 60] /Contents (Y)>>");
                 edit(r, u, 3, [&](PdfDict& d) { appendRef(r, d, "Annots", note); });
             });
         },
         {false, false, false, true}},
        {"text field's rectangle moved while filling",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 formFilled()(r, u);
                 edit(r, u, 13, [](PdfDict& d) {
                     d.set("Rect",
                           PdfObject::array({PdfObject::integer(0), PdfObject::integer(0),
                                             PdfObject::integer(595), PdfObject::integer(842)}));
                 });
             });
         },
         {false, false, false, false}},
    };
    for (int level = 0; level <= 3; ++level) {
        const Bytes signedPdf = signedByUs(certifiedDocument(level));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.kind) + ", level " + std::to_string(level));
            EXPECT_EQ(
                PdfModificationCheck::onlySigningChanges(c.after(signedPdf), signedPdf.size()),
                c.allowed[level]);
        }
    }
}

TEST(PdfModificationCheckView, WhatIsShownOnScreenOrPaperIsJudged) {
    const Bytes signedPdf = signedByUs(certifiedDocument(0));
    struct Case {
        const char* kind;
        std::function<Bytes()> after;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"later signature with a visible appearance",
         [&] { return with(signedPdf, visibleSignatureField(false, 4)); }, true},
        {"unsigned signature widget shown only on paper (NoView, Print)",
         [&] { return with(signedPdf, visibleSignatureField(std::nullopt, 32 | 4)); }, false},
        {"unsigned signature widget hidden",
         [&] { return with(signedPdf, visibleSignatureField(std::nullopt, 2)); }, true},
        {"document timestamp with a visible appearance",
         [&] { return with(signedPdf, visibleSignatureField(true, 4)); }, false},
        {"document timestamp printed only",
         [&] { return with(signedPdf, visibleSignatureField(true, 32 | 4)); }, false},
        {"title changed under the info dictionary's own number",
         [&] { return info(signedPdf, true, "Odendi"); }, false},
        {"title changed through a new info dictionary",
         [&] { return info(signedPdf, false, "Odendi"); }, false},
        {"info rewritten under its own number, title kept",
         [&] { return info(signedPdf, true, "Test document"); }, true},
        {"info rewritten through a new object, title kept",
         [&] { return info(signedPdf, false, "Test document"); }, true},
        {"page resources moved to a new object, same values",
         [&] {
             return with(signedPdf, [](PdfReader& r, PdfUpdate& u) {
                 const std::int64_t n = u.nextNumber++;
                 put(u, n, "<</Font <</F1 6 0 R>>>>");
                 edit(r, u, 2, [&](PdfDict& d) { d.set("Resources", PdfObject::ref(n, 0)); });
             });
         },
         true},
        {"page resources moved to a new object that also names a transparent graphics state",
         [&] {
             return with(signedPdf, [](PdfReader& r, PdfUpdate& u) {
                 const std::int64_t n = u.nextNumber++;
                 put(u, n, "<</Font <</F1 6 0 R>> /ExtGState <</G0 <</ca 0 /CA 0>>>>>>");
                 edit(r, u, 2, [&](PdfDict& d) { d.set("Resources", PdfObject::ref(n, 0)); });
             });
         },
         false},
        {"catalog re-pointed at a copy with an opening action",
         [&] { return catalogCopy(signedPdf, " /OpenAction <</S /JavaScript /JS (x)>>"); }, false},
        {"catalog re-pointed at an unchanged copy", [&] { return catalogCopy(signedPdf, ""); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(PdfModificationCheck::onlySigningChanges(c.after(), signedPdf.size()), c.allowed);
    }
}

}  // namespace
}  // namespace tavremul
