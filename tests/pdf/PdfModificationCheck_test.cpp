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
#include "pdf/PdfForm.h"
#include "pdf/PdfIncremental.h"
#include "pdf/PdfLtv.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfUpdate.h"
#include "pdf/PdfWriter.h"
#include "signature/ValidationData.h"

namespace tavremul {
namespace {

using test::makePdf;
using test::pdfBytes;
using test::pdfText;
using test::signedByPdfsig;
using test::signedByUs;
using test::streamBody;
using test::unsignedDocument;

// One update written with PdfUpdate: `change` adds the objects.
using Change = std::function<void(PdfReader&, PdfUpdate&)>;
// The reader is opened on `pdf` and the finished update goes behind an untouched copy of it, so
// the signed revision stays a byte-for-byte prefix of the result, which the first test asserts.
// `change` has to add its objects before `finish` runs, because `finish` turns what the update
// holds at that moment into the appended bytes.
Bytes updated(const Bytes& pdf, const Change& change) {
    PdfReader reader(pdf);
    PdfUpdate update(reader);
    change(reader, update);
    const Bytes tail = update.finish(pdf).bytes;
    Bytes out = pdf;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// Takes the bare object text, without the `obj` and `endobj` lines. Generation 0 is used for old
// and new objects alike: a number the document already has gets a newer revision, while a number
// taken from `nextNumber` brings in a new object.
void put(PdfUpdate& update, std::int64_t num, const std::string& body) {
    update.add({num, 0}, pdfBytes(body));
}

// The object `num` as the newest revision has it, changed by `edit`, written again.
void edit(PdfReader& reader, PdfUpdate& update, std::int64_t num,
          const std::function<void(PdfDict&)>& edit) {
    // The object is read through `reader`, changed as a copy and serialized whole, so keys that
    // the callback leaves alone carry over with their values. That keeps a row down to the one
    // difference it is meant to probe.
    PdfObject object = reader.object(num);
    // A fatal assertion returns from this helper alone. The caller goes on with its remaining
    // steps and the row still yields a file, but the test is already marked as failed, with the
    // object number in the message.
    ASSERT_TRUE(object.asDict()) << num;
    edit(*object.asDict());
    Bytes body;
    PdfWriter::write(object, body);
    update.add({num, 0}, std::move(body));
}

// `list`'s array entry with `ref` added.
void appendRef(PdfReader& reader, PdfDict& dict, const std::string& key, std::int64_t num) {
    // A missing key gives an array holding just the new reference. An array held through a
    // reference is resolved and written back directly into `dict`, so the old array object stays
    // as it was. A value of another type is replaced. For example, `[12 0 R 13 0 R]` with `num` 14
    // becomes `[12 0 R 13 0 R 14 0 R]`.
    const PdfObject* value = dict.get(key);
    PdfObject resolved = value ? reader.resolve(*value) : PdfObject::array({});
    PdfArray items = resolved.asArray() ? *resolved.asArray() : PdfArray{};
    items.push_back(PdfObject::ref(num, 0));
    dict.set(key, PdfObject::array(std::move(items)));
}

// A new signature field on page 1 whose widget is `widgetExtra`-more than an empty one.
Change newSignatureField(const std::string& widgetExtra) {
    // `widgetExtra` is captured by value because the returned change runs after this function has
    // ended. The two inner lambdas can capture by reference, since `edit` calls them before it
    // returns.
    return [widgetExtra](PdfReader& reader, PdfUpdate& update) {
        // The number is taken before anything is written because three objects depend on it: the
        // merged field and widget itself, the form's /Fields in object 11 and page 1's /Annots in
        // object 3. Leaving out either list would make a different kind of change from the one the
        // rows describe.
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
        // The callback runs first because the store's /Certs array needs the number it returns. It
        // may add a new object and return its number, or add nothing and return the number of an
        // object the document already has; the table uses both forms.
        const std::int64_t cert = certificate(update);
        const std::int64_t store = update.nextNumber++;
        put(update, store, "<</Type /DSS /Certs [" + std::to_string(cert) + " 0 R] /VRI <<>>>>");
        // Linking the store rewrites the catalog, object 1, with a single added key. A check that
        // refused a rewritten catalog outright would therefore fail the validation data rows.
        edit(reader, update, 1, [&](PdfDict& d) { d.set("DSS", PdfObject::ref(store, 0)); });
    };
}

// A stand-in token: the check never reads it.
Bytes timestampToken(ByteView digest) {
    // The digest comes first and the rest is filled up to a fixed 300 bytes, so a 32-byte digest
    // is followed by 268 filler bytes. The size of the result does not depend on the digest's
    // length.
    Bytes token(digest.begin(), digest.end());
    token.resize(300, 0x30);
    return token;
}

// `after` receives the signed file and returns the whole later file, not just the appended part.
// `allowed` is the answer expected from `onlySigningChanges` when it is given the length of the
// signed file.
struct Row {
    const char* kind;
    std::function<Bytes(const Bytes& signedPdf)> after;
    bool allowed;
};

Bytes with(const Bytes& pdf, const Change& change) {
    return updated(pdf, change);
}

// Appends raw text with no cross-reference section of its own, unlike `updated`. This is how rows
// put bytes behind the signature that no update accounts for.
Bytes followedBy(Bytes pdf, const std::string& text) {
    pdf.insert(pdf.end(), text.begin(), text.end());
    return pdf;
}

const std::vector<Row>& rows() {
    // Built once, on the first call, and shared by two tests. This works because the functions
    // take the signed file as an argument and keep no state between calls, so one table serves
    // both kinds of cross-reference data.
    static const std::vector<Row> table = {
        // ---- what later signing adds ----
        {"nothing but a line break", [](const Bytes& b) { return followedBy(b, "\r\n"); }, true},
        {"second signature, ours, visible", [](const Bytes& b) { return signedByUs(b); }, true},
        {"second signature, ours, invisible", [](const Bytes& b) { return signedByUs(b, false); },
         true},
        {"validation data (/DSS with a /VRI entry)",
         [](const Bytes& b) {
             // The store's /VRI entry is filed under a key derived from the contents of the last
             // signature in `b`, so this step needs a file that is already signed. The lists of
             // validation data themselves are left empty.
             return PdfLtv::addDSS(b, ValidationData({}, {}),
                                   PdfLtv::vriKey(PdfLtv::lastSignatureContents(b)));
         },
         true},
        {"validation data holding a new certificate stream",
         [](const Bytes& b) {
             return with(b, storeHolding([](PdfUpdate& u) {
                             // Taking the number with a post-increment leaves `nextNumber`
                             // pointing past the stream, so the store that `storeHolding` adds
                             // afterwards gets a number of its own.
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
             // Two incremental updates in sequence: the timestamp is added to the file that
             // already holds the store. The check is still given the length of the first signed
             // revision, so it has to accept both steps together.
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
                 // Object 6 gets a new revision with the same value. The row passes because the
                 // judgement is about what the object says, not about whether it was written
                 // again; the Courier row further down is its counterpart, with just the font name
                 // differing.
                 put(u, 6, "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>");
             });
         },
         true},

        // ---- what changes what the signer saw ----
        {"empty signature field that shows an appearance",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 // The drawing takes its number first because the widget's /AP entry must name it.
                 // The two objects go into the same update, as the change returned by
                 // `newSignatureField` is called at once with this row's reader and update.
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
             // The rectangle is empty, just as in the row for an empty signature field that
             // passes, so nothing visible is added. What makes this one fail is the /A entry.
             return with(b, newSignatureField(" /Rect [0 0 0 0] /A <</S /JavaScript /JS (x)>>"));
         },
         false},
        {"form filled: a text field's value changed",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 // Just /V changes here; no appearance is supplied with it. Later tests show the
                 // same field being filled legitimately, with a new value and a matching drawing,
                 // under a certification that permits it.
                 edit(r, u, 13, [](PdfDict& d) { d.set("V", PdfObject::text("Mehmet")); });
             });
         },
         false},
        {"form: a text field added",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 const std::int64_t field = u.nextNumber++;
                 // The field has an empty rectangle and is added to the form's /Fields but not to
                 // the page's /Annots. The refusal therefore has to come from what the form holds,
                 // not from anything drawn on page 1.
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
                 // The note joins the page's /Annots and leaves the form alone, the reverse of the
                 // added text field above. Together the two rows cover both routes by which a new
                 // dictionary can enter the document.
                 edit(r, u, 3, [&](PdfDict& d) { appendRef(r, d, "Annots", note); });
             });
         },
         false},
        {"annotation altered",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 // Page 1 is not rewritten: its /Annots array still names object 12, and just the
                 // object behind that reference has changed. A comparison that stopped at equal
                 // references would miss it.
                 edit(r, u, 12, [](PdfDict& d) { d.set("Contents", PdfObject::text("Baska")); });
             });
         },
         false},
        {"annotation removed",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 edit(r, u, 3, [](PdfDict& d) {
                     // The annotation object 12 stays in the file, but the page's list now names
                     // just 13. An annotation counts as removed once the page stops referring to
                     // it, whether or not its object is still listed.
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
                 // /Kids and /Count are changed together, from three pages to four, so that the
                 // new tree is consistent in itself. The row then tests the added page and not a
                 // malformed tree, which has rows of its own in a later test.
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
                     // Page 2, object 4, is left out and /Count drops from 3 to 2 to match. The
                     // page object itself remains in the file, so the removal can be seen only by
                     // walking the tree.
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
                 // The page still names object 7 and the drawing operators are the same; the shown
                 // text gains one character. The change is visible only when the stream's content
                 // is compared, not its reference.
                 put(u, 7, streamBody("BT /F1 24 Tf 72 700 Td (Page 1!) Tj ET"));
             });
         },
         false},
        {"content stream added to a page",
         [](const Bytes& b) {
             return with(b, [](PdfReader& r, PdfUpdate& u) {
                 const std::int64_t extra = u.nextNumber++;
                 put(u, extra, streamBody("0 0 1 rg 0 0 100 100 re f"));
                 // The signed stream 7 stays first and unchanged, and a second stream is drawn
                 // after it. Checking that the original content is still present would not be
                 // enough, because the added one can paint over it.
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
                     // The font name /F1 that the page content uses stays the same, but it now
                     // leads to object 12 instead of the font in object 6. The resources sit on
                     // the page tree node, object 2, so the pages are affected by inheritance
                     // without being rewritten.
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
             // Two parts: an object written as loose bytes, then a well-formed update whose
             // cross-reference data does not mention it. That update rewrites the font with its
             // old value, which passes by itself in the row above, so the unlisted object 40 is
             // what turns the verdict.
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
        // The baseline: with nothing after the signed revision the answer must be yes. If this
        // failed, the rows expected to be refused would prove nothing.
        ASSERT_TRUE(PdfModificationCheck::onlySigningChanges(signedPdf, signedPdf.size()));
        for (const Row& row : rows()) {
            SCOPED_TRACE(std::string(row.kind) + (xrefStream ? ", stream" : ", table"));
            const Bytes after = row.after(signedPdf);
            // Guards against a row that adds nothing. It also has to come before the comparison
            // below, which reads `signedPdf.size()` bytes from `after` and relies on that many
            // being there.
            ASSERT_GT(after.size(), signedPdf.size());
            // An update may append but not touch the signed bytes. A row that broke this would
            // test a damaged signature instead of a later change.
            ASSERT_TRUE(std::equal(signedPdf.begin(), signedPdf.end(), after.begin()));
            // The second argument is the length of the signed revision and so marks where the
            // earlier state ends. The trace above names the row and the cross-reference form,
            // since the same row runs twice.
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
    // Left empty, so no signature is declared verified or later in this comparison. The same value
    // goes to both judgements, which leaves the way the readers are set up as the difference
    // between them.
    const PdfModificationCheck::Later later;
    PdfReader aloneAfter(PdfInput::holding(after), {nullptr, true});
    PdfReader aloneBefore(PdfInput::holding(signedPdf), {nullptr, true});
    const auto alone = PdfModificationCheck::judge(aloneBefore, aloneAfter, later);
    PdfReader newest(PdfInput::holding(after), {nullptr, true});
    // The older reader is given a pointer to `newest`, which is why `newest` is declared first:
    // locals are destroyed in reverse order, so it outlives the reader and the memo that depend on
    // it.
    PdfReader older(PdfInput::holding(signedPdf), {nullptr, true, false, &newest});
    PdfViewMemo memo;
    memo.nodes(newest);  // the newest form is walked first, as the verifier does
    memo.nodes(older);
    const auto shared = PdfModificationCheck::judge(older, newest, later, &memo);
    if (expected) {
        EXPECT_EQ(alone.kind, *expected) << alone.reason;
    }
    // `expected` is checked against the separate readers alone. Requiring the shared result to
    // equal that one carries the expectation over, and still gives a useful test for rows that
    // state no expected kind.
    EXPECT_EQ(shared.kind, alone.kind);
    EXPECT_EQ(shared.reason, alone.reason);
}

// The verifier reads the signed revision through the later reader's objects and lets the two
// views share what they judged; the verdicts must be those of two readers on their own.
TEST(PdfModificationCheck, SharedReadingGivesTheVerdictsOfSeparateReaders) {
    // Beside the table: a note that keeps its dictionary while the appearance it names changes.
    std::vector<std::string> objects = test::threePageObjects();
    // The vector is indexed from 0 and objects are numbered from 1, so index 2 is object 3, the
    // first page. The base list has ten objects, which makes the next two additions objects 11 and
    // 12.
    objects[2] = "<</Type /Page /Parent 2 0 R /Contents 7 0 R /Annots [11 0 R]>>";
    objects.push_back("<</Type /Annot /Subtype /Square /Rect [0 0 50 50] /AP <</N 12 0 R>>>>");
    objects.push_back(streamBody("0 g 0 0 50 50 re f"));  // 12
    // The update rewrites just the stream in object 12. The square in object 11 keeps its
    // dictionary to the byte, so a memo that reused a judgement because the annotation itself is
    // equal would overlook the new drawing.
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
        // This case has its own signed file and does not depend on the loop variable, so it is
        // added in the first pass alone and runs once.
        if (!xrefStream) cases.emplace_back(noted, appearance);
        for (const auto& [signedPdf, row] : cases) {
            SCOPED_TRACE(std::string(row.kind) + (xrefStream ? ", stream" : ", table"));
            // The two `kind` pointers are compared, not their text. This works because the `Row`
            // stored in `cases` is a copy of `appearance` and so points to the same literal. Table
            // rows pass no expected kind; for them it is enough that the two ways of reading
            // agree.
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
    // Object 11 is the form, so the widgets start at 12. With 5000 of them they take 12 to 5011,
    // the shared appearance is 5012, the group 5013 and its kid 5014. The `push_back` calls below
    // must keep this order, because the numbers are written into the text before the objects
    // exist.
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
    // Takes the name as a parameter so that one case can write the same group again under another
    // name. The kid has no /Parent entry, so the link can be found only from the group down.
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
        // Widget 3000, object 3012, is the one that names the appearance stream 5012. It sits in
        // the middle of the list, among thousands of widgets that name no other object than their
        // page.
        objects.push_back(widget(i, i == 3000 ? " /AP <</N " + appearance + " 0 R>>" : ""));
    }
    objects.push_back(streamBody("0 g 0 0 10 10 re f"));
    objects.push_back(groupNamed("group"));
    objects.push_back(widget(kFields));
    const Bytes signedPdf = signedByUs(makePdf(objects, test::threePageTrailer(), true));
    // Takes an index into the form, not an object number: index 4000 writes object 4012. The inner
    // lambda copies `i` and `body`, so it does not depend on the temporaries of the call.
    const auto rewrite = [&](int i, const std::string& body) {
        return with(signedPdf, [=](PdfReader&, PdfUpdate& u) { put(u, kFirst + i, body); });
    };
    using Kind = PdfModificationCheck::Verdict::Kind;
    // The files are built when the array is initialized, before the first case is judged. The
    // trailing space in the rewritten widget changes the bytes but not the value, hence
    // `unchanged`. Moving a widget widens its rectangle from 10 to 90. The doubled /BG key sits
    // inside the nested /MK dictionary and still gives `ambiguous`, not `modified`.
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
                  // Object 5012 is rewritten and widget 3000, which names it, is kept. The page
                  // and the form are unchanged too, so the difference shows up only if the widget
                  // is judged together with the stream it refers to.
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
    // Fields and widgets alternate from object 12 on: field `i` is 12 + 2i and its widget 13 + 2i.
    // Field 41 is thus object 94 and its widget 95. The last loop that fills `objects` has to push
    // them in pairs to match.
    constexpr int kFields = 5000, kFirst = 12;
    const auto fieldOf = [](int i, const std::string& more = {}) {
        // Odd fields carry a /DA text style and even ones do not, so the widgets inherit different
        // things from one field to the next. `more` goes last, which lets a case add a key without
        // repeating the rest.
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
    // Takes an object number here, where the helper of the same name in the previous test takes an
    // index. The small `field` and `widget` functions below convert from the index.
    const auto rewrite = [&](std::int64_t number, const std::string& body) {
        return with(signedPdf, [=](PdfReader&, PdfUpdate& u) { put(u, number, body); });
    };
    const auto field = [](int i) { return kFirst + 2 * i; };
    const auto widget = [](int i) { return kFirst + 2 * i + 1; };
    using Kind = PdfModificationCheck::Verdict::Kind;
    // Two cases rewrite a field and leave its widget alone: field 41 has its style changed from
    // size 0 to size 30 and another colour, and field 4000, which has no style, turns from /Tx to
    // /Ch. The moved widget computes its replacement position from the text without extras; that
    // holds because the extra key comes after /Rect.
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
    // Here an independent tool writes the second signature, so the check is also tried on an
    // update that the system's own writer did not lay out.
    const Bytes after = signedByPdfsig(signedPdf);
    ASSERT_GT(after.size(), signedPdf.size());
    EXPECT_TRUE(PdfModificationCheck::onlySigningChanges(after, signedPdf.size()));
    // The same signature over a file whose content was changed first is no signing change.
    const Bytes changed = with(signedPdf, [](PdfReader&, PdfUpdate& u) {
        // The page content is altered before the second signature is made, so that signature
        // covers the altered file. The check must look at the states before and after, not at
        // whether the last signature covers everything.
        put(u, 7, streamBody("BT /F1 24 Tf 72 700 Td (Page 1!) Tj ET"));
    });
    EXPECT_FALSE(
        PdfModificationCheck::onlySigningChanges(signedByPdfsig(changed), signedPdf.size()));
}

}  // namespace
}  // namespace tavremul

namespace tavremul {
namespace {

// One DocMDP reference of a signature dictionary, granting `p` (as written).
std::string docMdpReference(const std::string& p) {
    // `p` is inserted as raw text, not as a number. That lets tests write an integer, a real such
    // as `1.0`, a name or a reference such as `16 0 R` in its place.
    return "<</Type /SigRef /TransformMethod /DocMDP /TransformParams <</Type /TransformParams "
           "/P " +
           p + " /V /1.2>>>>";
}

// The first document, certified by a signature dictionary the catalog's /Perms names (unless
// `named` is false) and the form's field "Sertifika" holds, whose /Reference array is
// `references` (none: not certified); the document asks viewers to show its title.
Bytes certifiedBy(const std::string& references, bool named = true) {
    // Objects 11 to 15 are appended in the order their numbers are written in the text: form,
    // note, text field, signature dictionary, signature field. Without `references` the last two
    // are still written, but the form does not list 15 and the catalog has no /Perms, so nothing
    // in the document leads to them.
    std::vector<std::string> objects = test::threePageObjects();
    objects[0] =
        "<</Type /Catalog /Pages 2 0 R /AcroForm 11 0 R /ViewerPreferences "
        "<</DisplayDocTitle true>>" +
        std::string(!references.empty() && named ? " /Perms <</DocMDP 14 0 R>>" : "") + ">>";
    objects[2] = "<</Type /Page /Parent 2 0 R /Contents 7 0 R /Annots [12 0 R 13 0 R]>>";
    objects.push_back(std::string("<</Fields [13 0 R") + (references.empty() ? "" : " 15 0 R") +
                      "] /DA (/Helv 0 Tf 0 g)>>");                                             // 11
    objects.push_back("<</Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (Not)>>");  // 12
    objects.push_back(
        "<</Type /Annot /Subtype /Widget /FT /Tx /T (Ad) /V (Ayse) /F 4 /Rect [100 100 200 120] "
        "/P 3 0 R>>");  // 13
    objects.push_back(
        "<</Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /ByteRange [0 1 2 3] "
        "/Contents <3000> /Reference [" +
        references + "]>>");                                     // 14
    objects.push_back("<</FT /Sig /T (Sertifika) /V 14 0 R>>");  // 15
    return makePdf(objects, test::threePageTrailer(), false);
}

// The first document, certified at `level` (0: not certified).
Bytes certifiedDocument(int level) {
    return certifiedBy(level ? docMdpReference(std::to_string(level)) : "");
}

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
        // The drawing gets its number first, then the field receives the new value and the
        // reference to it in a single edit. The two belong together: under /P 2 a new drawing over
        // an unchanged value is refused by a later test.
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
    // The two variants differ in /Type and /SubFilter alone, while the byte range and contents are
    // the same placeholders. A test using them therefore turns on how the dictionary is
    // classified.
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
    // The optional has three meanings: empty leaves the field without /V, `false` gives it a later
    // signature and `true` a document timestamp. Both parameters are captured by value because the
    // change runs later.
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
    // The producer is rewritten in all uses of this helper, so the rows that keep the title also
    // show that a new producer is accepted.
    const std::string body = "<</Title (" + title + ") /Producer (other)>>";
    if (ownNumber) return test::appendUpdate(b, {{10, body}});
    // The second route leaves object 10 as it is and adds a new dictionary, which takes effect
    // only through the trailer's /Info entry. Looking just for a newer revision of object 10 would
    // miss a title changed this way.
    const std::int64_t n = PdfReader(b).nextObjectNumber();
    return test::appendUpdate(b, {{n, body}}, "/Root 1 0 R /Info " + std::to_string(n) + " 0 R");
}

// The catalog written again as a new object, with `extra` keys, and the trailer pointed at it.
Bytes catalogCopy(const Bytes& b, const std::string& extra) {
    PdfReader reader(b);
    Bytes body;
    PdfWriter::write(reader.object(1), body);
    std::string text = pdfText(body);
    // `rfind` finds the closing `>>` of the outermost dictionary, as nested ones end earlier in
    // the text. The extra keys therefore land in the catalog itself and not in, say, its /AcroForm
    // or /ViewerPreferences.
    text.insert(text.rfind(">>"), extra);
    // The old catalog keeps its number and content; the copy takes effect because the new
    // trailer's /Root names it. With an empty `extra` the document says what it said before, and
    // one of the rows expects that to pass.
    const std::int64_t n = reader.nextObjectNumber();
    return test::appendUpdate(b, {{n, text}}, "/Root " + std::to_string(n) + " 0 R");
}

// A text note on page 1 with `extra` entries.
Change noteAdded(const std::string& extra, const std::string& rect = "[40 40 60 60]") {
    // A note added to the page but not to the form. `extra` is used to hide it through its flags
    // and `rect` to give it no area, so that tests can separate adding an annotation from showing
    // one.
    return [extra, rect](PdfReader& r, PdfUpdate& u) {
        const std::int64_t note = u.nextNumber++;
        put(u, note,
            "<</Type /Annot /Subtype /Text /Rect " + rect + " /Contents (Y)" + extra + ">>");
        edit(r, u, 3, [&](PdfDict& d) { appendRef(r, d, "Annots", note); });
    };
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
        // Permitted by level 3, but the page no longer shows what was certified.
        {"note added",
         [](const Bytes& b) { return with(b, noteAdded("")); },
         {false, false, false, false}},
        {"hidden note added",
         [](const Bytes& b) { return with(b, noteAdded(" /F 2")); },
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
        // The certifying dictionary is part of the document before it is signed, so it lies inside
        // the revision whose length is passed to the check. It needs no real signature contents
        // for this; the signature added here is a further one on top.
        const Bytes signedPdf = signedByUs(certifiedDocument(level));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.kind) + ", level " + std::to_string(level));
            // `level` doubles as the index into `allowed`, with 0 for the document that is not
            // certified. The filled form shows the point of the columns: refused at 0 and 1,
            // accepted at 2 and 3.
            EXPECT_EQ(
                PdfModificationCheck::onlySigningChanges(c.after(signedPdf), signedPdf.size()),
                c.allowed[level]);
        }
    }
}

TEST(PdfModificationCheckView, WhatIsShownOnScreenOrPaperIsJudged) {
    // Level 0 is used so that no certification widens or narrows what is permitted. The rows then
    // depend on what is shown and on what counts as a signing step.
    const Bytes signedPdf = signedByUs(certifiedDocument(0));
    struct Case {
        const char* kind;
        std::function<Bytes()> after;
        bool allowed;
    };
    // The flags separate the rows. A later signature may show an appearance (4), but an unsigned
    // field may not, even when it appears only in print (32 | 4 = 36); hidden (2) it passes. A
    // document timestamp is refused with either visible setting, since it has no reason to draw on
    // the page.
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
                 // The tree node now refers to its resources instead of holding them, but the font
                 // name leads to the same object 6. Following references before comparing makes
                 // the two forms equal.
                 put(u, n, "<</Font <</F1 6 0 R>>>>");
                 edit(r, u, 2, [&](PdfDict& d) { d.set("Resources", PdfObject::ref(n, 0)); });
             });
         },
         true},
        {"page resources moved to a new object that also names a transparent graphics state",
         [&] {
             return with(signedPdf, [](PdfReader& r, PdfUpdate& u) {
                 const std::int64_t n = u.nextNumber++;
                 // The same move as in the row above plus one /ExtGState entry. As the plain move
                 // passes, the added graphics state is what fails the row.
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

namespace tavremul {
namespace {

// The verdict on `after`, as the verifier reaches it with every signature of the form verified
// and those after the signed revision counted as later ones.
PdfModificationCheck::Verdict verdictOf(const Bytes& signedPdf, const Bytes& after) {
    PdfReader before(PdfInput::holding(signedPdf), {nullptr, true});
    PdfReader newest(PdfInput::holding(after), {nullptr, true});
    PdfModificationCheck::Later later;
    // Collects from the newest form what the check needs to be told, because it is not given any
    // signature results of its own here. Fields are walked in the newest revision, so signatures
    // from before and after the signed one are both met.
    for (const PdfForm::Node& node : PdfForm::nodes(newest)) {
        // The sets identify signatures by object number, so a value written directly in its field
        // has nothing to record and is passed over. The same goes for fields that are not of type
        // /Sig and, further down, for values that do not resolve to a dictionary.
        const PdfRef* r = node.value->asRef();
        if (!r || node.type != "Sig") continue;
        const PdfObject value = newest.resolve(*node.value);
        if (!value.asDict()) continue;
        // A dictionary whose kind is not recognized is treated as an ordinary signature, so it is
        // entered as verified instead of being dropped.
        const PdfForm::ValueKind kind =
            PdfForm::signatureKind(*value.asDict()).value_or(PdfForm::ValueKind::signature);
        const bool timestamp = kind == PdfForm::ValueKind::documentTimestamp;
        // This comes before the offset test on purpose: earlier signatures count as verified too,
        // and a certification inside the signed revision is read from one of them. Document
        // timestamps are not entered.
        if (!timestamp) later.verified.insert(r->num);
        // An offset below the signed length means the value was already there when the document
        // was signed. With a signed file of 10000 bytes, a value at 9000 is skipped here and one
        // at 10400 is recorded as later. `at` throws if the number has no entry.
        if (newest.entries().at(r->num).offset() < static_cast<std::int64_t>(signedPdf.size())) {
            continue;
        }
        (timestamp ? later.timestamps : later.signatures).insert(r->num);
    }
    return PdfModificationCheck::judge(before, newest, later);
}

using Kind = PdfModificationCheck::Verdict::Kind;

// A document of three pages made from threePageObjects() as `shape` changes them, signed by us.
Bytes signedShaped(const std::function<void(std::vector<std::string>&)>& shape) {
    // `shape` changes the object texts before the file is laid out and signed, so its changes
    // belong to the signed revision. Index n holds object n + 1, and the first text pushed behind
    // the ten becomes object 11.
    std::vector<std::string> objects = test::threePageObjects();
    shape(objects);
    return signedByUs(makePdf(objects, test::threePageTrailer(), false));
}

// Each certification reading, probed by what it permits: filling in the form, signing, a hidden
// note (level 3 only).
TEST(PdfModificationCheckView, CertificationIsReadStrictlyAndOnlyFromAVerifiedSignature) {
    // Read the three results as a fingerprint of the level. Three times `modified` is level 1;
    // filling and signing `unchanged` with the note `modified` is level 2. Two references that
    // disagree, 2 and 3, give `ambiguous` even for plain signing, since no single level can be
    // taken from them.
    const struct {
        const char* kind;
        Bytes document;
        Kind filled, signedAgain, hiddenNote;
    } cases[] = {
        {"/P 1.0 reads as 1", certifiedBy(docMdpReference("1.0")), Kind::modified, Kind::modified,
         Kind::modified},
        {"/P 4 reads as 1", certifiedBy(docMdpReference("4")), Kind::modified, Kind::modified,
         Kind::modified},
        {"/P as a name reads as 1", certifiedBy(docMdpReference("/Three")), Kind::modified,
         Kind::modified, Kind::modified},
        {"/P read through a reference to 1", certifiedBy(docMdpReference("16 0 R")), Kind::modified,
         Kind::modified, Kind::modified},
        {"two references, both 2", certifiedBy(docMdpReference("2") + docMdpReference("2")),
         Kind::unchanged, Kind::unchanged, Kind::modified},
        {"two references, 2 and 3", certifiedBy(docMdpReference("2") + docMdpReference("3")),
         Kind::ambiguous, Kind::ambiguous, Kind::ambiguous},
        {"a signature of the form certifies though /Perms does not name it",
         certifiedBy(docMdpReference("1"), false), Kind::modified, Kind::modified, Kind::modified},
        {"/Perms names a level-3 dictionary no signature of the form holds",
         [] {
             // An update before signing drops field 15 from the form, while /Perms still names the
             // dictionary with level 3. The expected results are those of an uncertified document:
             // signing passes, filling and the hidden note do not. A level that no signature of
             // the form backs is thus not used to permit anything.
             Bytes b = certifiedBy(docMdpReference("3"));
             return test::appendUpdate(b, {{11, "<</Fields [13 0 R] /DA (/Helv 0 Tf 0 g)>>"}});
         }(),
         Kind::modified, Kind::unchanged, Kind::modified},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // Object 16 (when a reference names it) is the integer 1.
        const Bytes signedPdf = signedByUs(test::appendUpdate(c.document, {{16, "1"}}));
        EXPECT_EQ(verdictOf(signedPdf, with(signedPdf, formFilled())).kind, c.filled);
        EXPECT_EQ(verdictOf(signedPdf, signedByUs(signedPdf)).kind, c.signedAgain);
        // A hidden note is the probe for level 3, because a visible one is reported differently
        // even where annotations may change.
        EXPECT_EQ(verdictOf(signedPdf, with(signedPdf, noteAdded(" /F 2"))).kind, c.hiddenNote);
    }
}

TEST(PdfModificationCheckView, LevelOnePermitsOnlyValidationDataTimestampsAndTheirDates) {
    const Bytes signedPdf = signedByUs(certifiedDocument(1));
    // The info rows divide by key: the producer and the modification date may change under level
    // 1, an added author may not. Each row rewrites object 10 in full with the title kept, so the
    // title plays no part in the outcome.
    const struct {
        const char* kind;
        Bytes after;
        bool allowed;
    } cases[] = {
        {"validation data, then a document timestamp",
         PdfLtv::addDocumentTimestamp(
             PdfLtv::addDSS(signedPdf, ValidationData({}, {}),
                            PdfLtv::vriKey(PdfLtv::lastSignatureContents(signedPdf))),
             timestampToken),
         true},
        {"info's dates and producer rewritten",
         test::appendUpdate(signedPdf, {{10,
                                         "<</Title (Test document) /Producer (other) "
                                         "/ModDate (D:20261218090000Z)>>"}}),
         true},
        {"info's author added",
         test::appendUpdate(signedPdf, {{10,
                                         "<</Title (Test document) "
                                         "/Producer (hand) /Author (X)>>"}}),
         false},
        {"XMP metadata given new content",
         with(signedPdf,
              [](PdfReader& r, PdfUpdate& u) {
                  // The stream is new and the catalog is edited to name it. Both steps are needed,
                  // as a stream that nothing refers to would not be the document's metadata.
                  const std::int64_t n = u.nextNumber++;
                  put(u, n,
                      streamBody("<x:xmpmeta>PAID</x:xmpmeta>", "/Type /Metadata /Subtype /XML"));
                  edit(r, u, 1, [&](PdfDict& d) { d.set("Metadata", PdfObject::ref(n, 0)); });
              }),
         false},
        {"a font added to the form's resources",
         with(signedPdf,
              [](PdfReader& r, PdfUpdate& u) {
                  // The strictness comes from the level. A later test adds the same font name,
                  // which no text style uses, to the form of an uncertified document and expects
                  // it to pass.
                  edit(r, u, 11, [](PdfDict& d) {
                      d.set("DR", PdfObject::dict(
                                      PdfDict({{"Font", PdfObject::dict(PdfDict(
                                                            {{"Zed", PdfObject::ref(6, 0)}}))}})));
                  });
              }),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // The message calls `verdictOf` again, but the part after `<<` is evaluated only when the
        // expectation fails, so a passing case judges the file once.
        EXPECT_EQ(verdictOf(signedPdf, c.after).kind == Kind::unchanged, c.allowed)
            << verdictOf(signedPdf, c.after).reason;
    }
}

// Under /P 3 annotations may change, but a page that shows another annotation no longer shows
// what was certified: a verdict of its own, naming the page and the subtype.
TEST(PdfModificationCheckView, PermittedAnnotationsThatShowAreReportedApart) {
    const Bytes signedPdf = signedByUs(certifiedDocument(3));
    const auto shown = verdictOf(signedPdf, with(signedPdf, noteAdded("")));
    EXPECT_EQ(shown.kind, Kind::permittedButShown);
    // The reason is meant to be read by people, so the test looks for the subtype and the page
    // number in it instead of fixing the full wording.
    EXPECT_NE(shown.reason.find("Text"), std::string::npos) << shown.reason;
    EXPECT_NE(shown.reason.find('1'), std::string::npos) << shown.reason;
    const auto changed = verdictOf(
        signedPdf, with(signedPdf, [](PdfReader& r, PdfUpdate& u) {
            edit(r, u, 12, [](PdfDict& d) { d.set("Contents", PdfObject::text("Odendi")); });
        }));
    EXPECT_EQ(changed.kind, Kind::permittedButShown);
    // Removing an annotation falls under the same verdict as adding or altering one: the page
    // differs from what was certified in each of these cases, although the level permits the
    // change.
    const auto removed = verdictOf(
        signedPdf, with(signedPdf, [](PdfReader& r, PdfUpdate& u) {
            edit(r, u, 3,
                 [](PdfDict& d) { d.set("Annots", PdfObject::array({PdfObject::ref(13, 0)})); });
        }));
    EXPECT_EQ(removed.kind, Kind::permittedButShown);
    // Flags 2 and 32 both keep the note off the screen, and neither is combined with the print
    // flag here. With the print flag added, a widget is still shown on paper, which the test of
    // screen and paper covers.
    for (const char* hidden : {" /F 2", " /F 32"}) {
        SCOPED_TRACE(hidden);
        EXPECT_EQ(verdictOf(signedPdf, with(signedPdf, noteAdded(hidden))).kind, Kind::unchanged);
    }
    // This rectangle runs from 5 to 5 horizontally, so its width is 0 and there is no area to draw
    // in. The note counts as not shown although it carries no hiding flag.
    EXPECT_EQ(verdictOf(signedPdf, with(signedPdf, noteAdded("", "[5 5 5 60]"))).kind,
              Kind::unchanged);
}

// Under /P 2 a field's appearance must show its value: check box, radio button and text.
TEST(PdfModificationCheckView, FormFillingKeepsTheAppearanceTrueToTheValue) {
    // 16 a check box, 17 and 18 the ticked and empty drawings, 19 a radio group of 20 (on, /A)
    // and 21 (off, /B).
    const Bytes signedPdf = signedByUs([] {
        // The controls are added before signing, so they belong to the certified revision and the
        // cases change existing fields. The update also rewrites the form and page 1, because the
        // new fields and widgets have to be listed in both.
        Bytes b = certifiedDocument(2);
        const std::string states = " /P 3 0 R /Rect [0 0 20 20]";
        b = test::appendUpdate(
            b,
            {{16,
              "<</Type /Annot /Subtype /Widget /FT /Btn /T (Onay) /V /Off /AS /Off /AP "
              "<</N <</Yes 17 0 R /Off 18 0 R>>>>" +
                  states + ">>"},
             {17, streamBody("0 0 20 20 re f", "/Type /XObject /Subtype /Form /BBox [0 0 20 20]")},
             {18, streamBody("", "/Type /XObject /Subtype /Form /BBox [0 0 20 20]")},
             {19, "<</FT /Btn /Ff 49152 /T (Secim) /V /A /Kids [20 0 R 21 0 R]>>"},
             {20,
              "<</Type /Annot /Subtype /Widget /Parent 19 0 R /AS /A /AP <</N <</A 17 0 R "
              "/Off 18 0 R>>>>" +
                  states + ">>"},
             {21,
              "<</Type /Annot /Subtype /Widget /Parent 19 0 R /AS /Off /AP <</N <</B 17 0 R "
              "/Off 18 0 R>>>>" +
                  states + ">>"},
             {11, "<</Fields [13 0 R 15 0 R 16 0 R 19 0 R] /DA (/Helv 0 Tf 0 g)>>"},
             {3,
              "<</Type /Page /Parent 2 0 R /Contents 7 0 R /Annots [12 0 R 13 0 R 16 0 R "
              "20 0 R 21 0 R]>>"}});
        return b;
    }());
    // Wraps one edit of one object as a change. The number and the callback are captured by value,
    // since the change is stored in the case table and run later.
    const auto set = [&](std::int64_t num, const std::function<void(PdfDict&)>& change) {
        return [num, change](PdfReader& r, PdfUpdate& u) { edit(r, u, num, change); };
    };
    // Runs two changes in order within one update. The radio case nests it to change three
    // separate objects at once, so that no intermediate revision exists in which the value and the
    // buttons disagree.
    const auto both = [](Change a, Change b) {
        return [a, b](PdfReader& r, PdfUpdate& u) {
            a(r, u);
            b(r, u);
        };
    };
    const auto name = [](const char* n) { return PdfObject::name(n); };
    const struct {
        const char* kind;
        Change change;
        bool allowed;
    } cases[] = {
        {"check box ticked with its value",
         set(16,
             [&](PdfDict& d) {
                 // The value /V and the appearance state /AS move together from /Off to /Yes, and
                 // /Yes selects a drawing that was already signed. The next case moves /AS alone
                 // and is refused, because the box would look ticked while its value says off.
                 d.set("V", name("Yes"));
                 d.set("AS", name("Yes"));
             }),
         true},
        {"check box ticked while its value stays off",
         set(16, [&](PdfDict& d) { d.set("AS", name("Yes")); }), false},
        {"check box's empty drawing replaced by the ticked one",
         set(16,
             [](PdfDict& d) {
                 // Neither the value nor the state changes here. Instead the name /Off is pointed
                 // at the ticked drawing 17, so a box whose value is off would be shown as ticked.
                 // Comparing state names is not enough; the drawings behind them count too.
                 d.set("AP",
                       PdfObject::dict(PdfDict(
                           {{"N", PdfObject::dict(PdfDict({{"Yes", PdfObject::ref(17, 0)},
                                                           {"Off", PdfObject::ref(17, 0)}}))}})));
             }),
         false},
        {"radio choice moved with its value",
         both(set(19, [&](PdfDict& d) { d.set("V", name("B")); }),
              both(set(20, [&](PdfDict& d) { d.set("AS", name("Off")); }),
                   set(21, [&](PdfDict& d) { d.set("AS", name("B")); }))),
         true},
        {"radio button turned on while the value stays",
         set(21, [&](PdfDict& d) { d.set("AS", name("B")); }), false},
        {"text field's appearance redrawn over an unchanged value",
         [](PdfReader& r, PdfUpdate& u) {
             // The field is given a freshly painted box while its value remains "Ayse". The final
             // case uses the same kind of drawing together with a new value and passes, so the
             // missing value change is what decides.
             const std::int64_t ap = paintedBox(u);
             edit(r, u, 13, [&](PdfDict& d) {
                 d.set("AP", PdfObject::dict(PdfDict({{"N", PdfObject::ref(ap, 0)}})));
             });
         },
         false},
        {"text field filled with its appearance", formFilled(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto verdict = verdictOf(signedPdf, with(signedPdf, c.change));
        EXPECT_EQ(verdict.kind == Kind::unchanged, c.allowed) << verdict.reason;
    }
}

// What viewers draw and count that a plain reading of the structure misses.
TEST(PdfModificationCheckView, WhatViewersDrawAndCountIsJudged) {
    const Bytes plain = signedByUs(unsignedDocument(false));
    // Rewrites the root of the page tree, object 2, and nothing else. The cases that use it vary
    // /Kids and /Count independently of each other.
    const auto pageTree = [&](const std::string& body) {
        return test::appendUpdate(plain, {{2, body}});
    };
    // Repeats the page size and font resources of the tree and also closes the outer dictionary,
    // so callers must not add a final `>>`. The case that writes the tree as it was uses the same
    // ending and passes, which shows that the ending itself changes nothing.
    const std::string tail = " /MediaBox [0 0 595 842] /Resources <</Font <</F1 6 0 R>>>>>>";
    // Page 1's own resources are null: it shows its parent's. The other pages have their own.
    const Bytes nullResources = signedShaped([](std::vector<std::string>& o) {
        // A null value counts as no entry, so page 1 inherits its font from object 2. The two
        // other pages hold their own resources so that a change at the parent reaches page 1 alone
        // and the verdict must come from there.
        o[2] = "<</Type /Page /Parent 2 0 R /Contents 7 0 R /Resources null>>";
        o[3] = "<</Type /Page /Parent 2 0 R /Contents [8 0 R] /Resources <</Font <</F1 6 0 R>>>>>>";
        o[4] = "<</Type /Page /Parent 2 0 R /Contents 9 0 R /Resources <</Font <</F1 6 0 R>>>>>>";
    });
    const Bytes hiddenPolicy = signedShaped([](std::vector<std::string>& o) {
        // The policy lies four steps from the page: page 1 names the square 11, whose /OC names
        // 12, whose /P names 14, a lone name object. The case changes just that last object, so
        // the references have to be followed to the end to see it.
        o[0] = "<</Type /Catalog /Pages 2 0 R /OCProperties <</OCGs [13 0 R] /D <<>>>>>>";
        o[2] = "<</Type /Page /Parent 2 0 R /Contents 7 0 R /Annots [11 0 R]>>";
        o.push_back("<</Type /Annot /Subtype /Square /Rect [0 0 50 50] /OC 12 0 R>>");  // 11
        o.push_back("<</Type /OCMD /OCGs [13 0 R] /P 14 0 R>>");                        // 12
        o.push_back("<</Type /OCG /Name (PAID IN FULL)>>");                             // 13
        o.push_back("/AllOn");                                                          // 14
    });
    // A text field whose widget has its own text style naming /F9 and, unless `drawn`, no
    // appearance of its own; the form asks viewers to make appearances when `need`.
    const auto styledField = [](bool drawn, bool need) {
        // Both switches are copied into the inner function. Object 12 is written in either case,
        // but the widget refers to it only when `drawn` is set; without that reference the widget
        // has no drawing of its own.
        return signedShaped([=](std::vector<std::string>& o) {
            o[0] =
                "<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [11 0 R] /DA (/Helv 0 Tf 0 g)" +
                std::string(need ? " /NeedAppearances true" : "") + ">>>>";
            o[2] = "<</Type /Page /Parent 2 0 R /Contents 7 0 R /Annots [11 0 R]>>";
            // The style names its font as `/F#39`. Hexadecimal 39 is the character 9, so the name
            // decodes to /F9, and a font added under F9 is the one this widget would use.
            // Comparing the raw spelling would not connect the two.
            o.push_back(
                "<</Type /Annot /Subtype /Widget /FT /Tx /T (Tutar) /V (100) /DA (/F#39 12 "
                "Tf 0 g) /Rect [100 100 200 120]" +
                std::string(drawn ? " /AP <</N 12 0 R>>" : "") + ">>");  // 11
            o.push_back(streamBody("BT /F1 12 Tf (100) Tj ET",
                                   "/Type /XObject /Subtype /Form /BBox [0 0 100 20]"));  // 12
        });
    };
    const auto fontAdded = [](const Bytes& b, const char* name) {
        return with(b, [name](PdfReader& r, PdfUpdate& u) {
            edit(r, u, 1, [&](PdfDict& d) {
                // In these documents the form is a direct dictionary inside the catalog, so it has
                // to be changed as a copy and set back into object 1. The helper expects the
                // catalog to have /AcroForm.
                PdfObject form = r.resolve(*d.get("AcroForm"));
                form.asDict()->set(
                    "DR",
                    PdfObject::dict(PdfDict(
                        {{"Font", PdfObject::dict(PdfDict({{name, PdfObject::ref(6, 0)}}))}})));
                d.set("AcroForm", form);
            });
        });
    };
    // The three documents differ in whether the widget has a drawing and whether viewers are asked
    // to make new ones. A font added as F9 matters to `undrawn` and `regenerated`, where the text
    // would be laid out with it, but not to `drawn`, which shows its signed drawing.
    const Bytes undrawn = styledField(false, false), drawn = styledField(true, false),
                regenerated = styledField(true, true);
    // Page 1 turned by a real /Rotate some readers use and others replace by the parent's.
    const Bytes realRotate = signedShaped([](std::vector<std::string>& o) {
        // The parent states a rotation of 0 and the page a real 90.0. A case changes the page's
        // value to 270.0, which must be noticed even by a reader that would itself discard the
        // real number and fall back to the parent.
        o[1].insert(o[1].rfind(">>"), " /Rotate 0");
        o[2] = "<</Type /Page /Parent 2 0 R /Contents 7 0 R /Rotate 90.0>>";
    });
    // Outline items nested 80 deep, objects 11 to 90: each the only child of the one before.
    const auto outlineItem = [](int n, const std::string& title) {
        // An item refers to the next number until 90, which has no child and ends the chain. From
        // 11 to 90 that makes 80 levels, so a walk with a lower depth limit would not reach the
        // renamed item.
        return "<</Title (" + title + ")" +
               (n < 90 ? " /First " + std::to_string(n + 1) + " 0 R" : std::string()) + ">>";
    };
    const Bytes deepOutline = signedShaped([&](std::vector<std::string>& o) {
        o[0] = "<</Type /Catalog /Pages 2 0 R /Outlines <</First 11 0 R>>>>";
        for (int n = 11; n <= 90; ++n) o.push_back(outlineItem(n, "Madde"));
    });
    const Bytes directOutline = signedShaped([](std::vector<std::string>& o) {
        // The outline item is written inside the catalog and has no object number of its own. It
        // can therefore not be recognized by number when the catalog is copied, and it has to be
        // compared by its content.
        o[0] =
            "<</Type /Catalog /Pages 2 0 R /Outlines <</First <</Title (Toplam 100) /Dest [3 0 R "
            "/Fit]>>>>>>";
    });
    // The signed file is part of the case because the documents differ. Cases come in pairs that
    // isolate one cause: resources turned into a reference to the undefined object 98 resolve to
    // null again and pass, while the parent's /F1 led to a Courier font in object 99 does not.
    const struct {
        const char* kind;
        Bytes signedPdf, after;
        bool allowed;
    } cases[] = {
        {"a page reached twice", plain,
         pageTree("<</Type /Pages /Kids [3 0 R 3 0 R 4 0 R 5 0 R] /Count 4" + tail), false},
        {"the tree's count changed alone", plain,
         pageTree("<</Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 2" + tail), false},
        {"the tree loops", plain,
         pageTree("<</Type /Pages /Kids [3 0 R 4 0 R 5 0 R 2 0 R] /Count 3" + tail), false},
        {"the tree written again as it was", plain,
         pageTree("<</Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3" + tail), true},
        {"a parent's font changed under a page whose own resources are null", nullResources,
         test::appendUpdate(nullResources,
                            {{2,
                              "<</Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /MediaBox "
                              "[0 0 595 842] /Resources <</Font <</F1 99 0 R>>>>>>"},
                             {99, "<</Type /Font /Subtype /Type1 /BaseFont /Courier>>"}}),
         false},
        {"a page's null resources made a reference to nothing", nullResources,
         test::appendUpdate(
             nullResources,
             {{3, "<</Type /Page /Parent 2 0 R /Contents 7 0 R /Resources 98 0 R>>"}}),
         true},
        {"an integer written as a real", plain,
         test::appendUpdate(plain, {{13,
                                     "<</Type /Annot /Subtype /Widget /FT /Tx /T (Ad) /V (Ayse) "
                                     "/Rect [100 100 200.0 120] /P 3 0 R>>"}}),
         false},
        {"an optional-content policy turned from all on to all off", hiddenPolicy,
         test::appendUpdate(hiddenPolicy, {{14, "/AllOff"}}), false},
        {"a page's unusable own rotation changed, its parent's kept", realRotate,
         test::appendUpdate(realRotate,
                            {{3, "<</Type /Page /Parent 2 0 R /Contents 7 0 R /Rotate 270.0>>"}}),
         false},
        {"a form font added under the name a widget without appearance uses", undrawn,
         fontAdded(undrawn, "F9"), false},
        {"a form font added under the form's name, the widget's own style names another", undrawn,
         fontAdded(undrawn, "Helv"), true},
        {"a form font added under the name a drawn widget uses", drawn, fontAdded(drawn, "F9"),
         true},
        {"the same where viewers are asked to draw widgets anew", regenerated,
         fontAdded(regenerated, "F9"), false},
        {"the deepest of 80 nested outline items renamed", deepOutline,
         test::appendUpdate(deepOutline, {{90, outlineItem(90, "Odendi")}}), false},
        {"a catalog with a direct outline item copied unchanged", directOutline,
         catalogCopy(directOutline, ""), true},
        {"a form font added under the name the form's text style uses", plain,
         with(plain,
              [](PdfReader& r, PdfUpdate& u) {
                  // The new entry answers to /Helv, the name in the form's own text style, so text
                  // laid out with that style could look different. The next case adds the same
                  // font as /Zed, which no style uses, and passes.
                  edit(r, u, 11, [](PdfDict& d) {
                      d.set("DR", PdfObject::dict(
                                      PdfDict({{"Font", PdfObject::dict(PdfDict(
                                                            {{"Helv", PdfObject::ref(6, 0)}}))}})));
                  });
              }),
         false},
        {"a form font added under another name", plain,
         with(plain,
              [](PdfReader& r, PdfUpdate& u) {
                  edit(r, u, 11, [](PdfDict& d) {
                      d.set("DR", PdfObject::dict(
                                      PdfDict({{"Font", PdfObject::dict(PdfDict(
                                                            {{"Zed", PdfObject::ref(6, 0)}}))}})));
                  });
              }),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto verdict = verdictOf(c.signedPdf, c.after);
        EXPECT_EQ(verdict.kind == Kind::unchanged, c.allowed) << verdict.reason;
    }
    // The direct outline item's title changed.
    {
        // The amount in the title goes from 100 to 900 and the rest of the catalog is repeated as
        // it was. This is the counterpart to the unchanged copy above: comparing by content must
        // accept the copy and still see this.
        std::string catalog =
            "<</Type /Catalog /Pages 2 0 R /Outlines <</First <</Title (Toplam 900) "
            "/Dest [3 0 R /Fit]>>>>>>";
        const auto verdict =
            verdictOf(directOutline, test::appendUpdate(directOutline, {{1, catalog}}));
        EXPECT_EQ(verdict.kind, Kind::modified) << "direct outline item";
    }
}

// A signature widget without an appearance stream is painted from its /MK colours.
TEST(PdfModificationCheckView, ASignatureWidgetPaintedFromItsColoursIsShown) {
    const Bytes signedPdf = signedByUs(unsignedDocument(false));
    // The fields are unsigned and have no /AP. A colour in /BG or /BC is enough to count as shown,
    // also a plain grey value. It does not count when the border has width 0, when the colour
    // array is empty, or when the rectangle runs from 50 to 50 and so has no width.
    const struct {
        const char* widget;
        bool allowed;
    } cases[] = {
        {" /Rect [50 50 250 100] /MK <</BG [1 0 0]>>", false},
        {" /Rect [50 50 250 100] /MK <</BC [0 0 1]>>", false},
        {" /Rect [50 50 250 100] /MK <</BG [1] /BC [0]>>", false},
        {" /Rect [50 50 250 100] /MK <</BC [0 0 1]>> /BS <</W 0>>", true},
        {" /Rect [50 50 250 100] /MK <</BG []>>", true},
        {" /Rect [50 50 50 100] /MK <</BG [1 0 0]>>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.widget);
        EXPECT_EQ(PdfModificationCheck::onlySigningChanges(
                      with(signedPdf, newSignatureField(c.widget)), signedPdf.size()),
                  c.allowed);
    }
}

// A name written with #-escapes is the name it decodes to: a key given twice that way is read
// two ways.
TEST(PdfModificationCheckView, AKeyGivenTwiceAfterDecodingIsAmbiguous) {
    const Bytes signedPdf = signedByUs(unsignedDocument(false));
    // Hexadecimal 65 is the letter e, so `/Cont#65nts` decodes to /Contents and the note has that
    // key twice, once with the old text and once with another. Readers may settle on either, so
    // the verdict is `ambiguous` instead of one that depends on which they take.
    const Bytes after = test::appendUpdate(
        signedPdf, {{12,
                     "<</Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (Not) "
                     "/Cont#65nts (Odendi)>>"}});
    EXPECT_EQ(verdictOf(signedPdf, after).kind, Kind::ambiguous);
}

}  // namespace
}  // namespace tavremul
