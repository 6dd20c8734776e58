// The change check leaves nothing out. From genuinely signed files, every value of every object
// the signed revision reaches is changed, removed or given another type by a later update, and
// every dictionary gets a key more; each such update must make the signature "not valid" unless
// the table of allowed changes names what changed, and the walk must see each of them. Beside
// that oracle, the places earlier checks passed over, one by one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "PdfIncrementalFixture.h"
#include "SignedTestDocuments.h"
#include "TestSupport.h"
#include "XmlSignatureFixture.h"
#include "foundation/Localization.h"
#include "pdf/PdfAllowedChanges.h"
#include "pdf/PdfModificationCheck.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfRevisionDiff.h"
#include "pdf/PdfUpdate.h"
#include "pdf/PdfView.h"
#include "pdf/PdfWorkBudget.h"
#include "pdf/PdfWriter.h"
#include "signature/CMSSigner.h"
#include "verify/SignatureVerifier.h"

namespace tavremul {
namespace {

using Kind = PdfModificationCheck::Verdict::Kind;
using test::pdfBytes;
using test::streamBody;

// The file with one update after it that writes object `num` again as `body`.
Bytes rewrite(const Bytes& pdf, std::int64_t num, std::int64_t gen, Bytes body) {
    PdfReader reader(pdf);
    PdfUpdate update(reader);
    update.add({num, gen}, std::move(body));
    const Bytes tail = update.finish(pdf).bytes;
    Bytes out = pdf;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// The writer gives a real of an integer value without its point ("2"): such a real stands in
// the object as a marked name until it is written.
constexpr std::string_view kRealMark = "RealOfIntegerValue";

Bytes bodyOf(const PdfObject& object) {
    Bytes body;
    if (const PdfStream* s = object.asStream()) {
        body = PdfWriter::streamObject(s->dict, s->data);
    } else {
        PdfWriter::write(object, body);
    }
    std::string text = test::pdfText(body);
    const std::string mark = "/" + std::string(kRealMark);
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        std::size_t end = at + mark.size();
        while (end < text.size() &&
               (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-')) {
            ++end;
        }
        text.replace(at, end - at, text.substr(at + mark.size(), end - at - mark.size()) + ".0");
    }
    return pdfBytes(text);
}

// A place inside an object: dictionary keys and array indexes from the object down.
using Step = std::variant<std::string, std::size_t>;
using Place = std::vector<Step>;

PdfObject* placeIn(PdfObject& root, const Place& place) {
    PdfObject* here = &root;
    for (const Step& step : place) {
        if (const std::string* key = std::get_if<std::string>(&step)) {
            PdfDict* d = here->asDict() ? here->asDict()
                                        : (here->asStream() ? &here->asStream()->dict : nullptr);
            here = d ? d->get(*key) : nullptr;
        } else {
            PdfArray* a = here->asArray();
            here = a ? &(*a)[std::get<std::size_t>(step)] : nullptr;
        }
        if (!here) return nullptr;
    }
    return here;
}

PdfDict* dictAt(PdfObject& root, const Place& place) {
    PdfObject* o = placeIn(root, place);
    if (!o) return nullptr;
    return o->asDict() ? o->asDict() : (o->asStream() ? &o->asStream()->dict : nullptr);
}

// Another value of the same kind: one more, one letter more, the other truth value; for a
// reference, a direct copy of what it names with one key or element more.
std::optional<PdfObject> changed(PdfReader& reader, const PdfObject& v) {
    switch (v.kind()) {
        case PdfObject::Kind::Int:
            return PdfObject::integer(*v.asInt() + 1);
        case PdfObject::Kind::Real:
            return PdfObject::real(*v.asReal() + 0.25);
        case PdfObject::Kind::Bool:
            return PdfObject::boolean(!*v.asBool());
        case PdfObject::Kind::Name:
            return PdfObject::name(*v.asName() + "X");
        case PdfObject::Kind::String: {
            Bytes s = *v.asString();
            s.push_back('X');
            return PdfObject::string(std::move(s));
        }
        case PdfObject::Kind::Null:
            return PdfObject::integer(0);
        case PdfObject::Kind::Array: {
            PdfArray items = *v.asArray();
            items.push_back(PdfObject::integer(0));
            return PdfObject::array(std::move(items));
        }
        case PdfObject::Kind::Ref: {
            PdfObject target = reader.resolve(v);
            if (PdfDict* d = target.asDict()) {
                d->set("Zq", PdfObject::integer(1));
                return target;
            }
            if (target.asStream()) return std::nullopt;  // a stream cannot stand in place
            return changed(reader, target);
        }
        default:
            return std::nullopt;
    }
}

// The same value as another type where one exists (2 as 2.0, a name as a string), else another
// type.
std::optional<PdfObject> retyped(const PdfObject& v) {
    switch (v.kind()) {
        case PdfObject::Kind::Int:
            return PdfObject::name(std::string(kRealMark) + std::to_string(*v.asInt()));
        case PdfObject::Kind::Real:
            return PdfObject::integer(static_cast<std::int64_t>(std::floor(*v.asReal())));
        case PdfObject::Kind::Name:
            return PdfObject::string(pdfBytes(*v.asName()));
        case PdfObject::Kind::String: {
            const Bytes& s = *v.asString();
            return PdfObject::name(std::string(s.begin(), s.end()) + "");
        }
        case PdfObject::Kind::Bool:
            return PdfObject::integer(*v.asBool() ? 1 : 0);
        case PdfObject::Kind::Null:
            return PdfObject::boolean(false);
        case PdfObject::Kind::Array:
            return PdfObject::dict(PdfDict());
        case PdfObject::Kind::Dict:
            return PdfObject::array({});
        default:
            return std::nullopt;
    }
}

struct Mutation {
    std::string what;
    std::int64_t num;
    PdfObject object;
};

std::string describePlace(std::int64_t num, const Place& place) {
    std::string out = std::to_string(num) + " 0 obj";
    for (const Step& step : place) {
        if (const std::string* key = std::get_if<std::string>(&step)) {
            out += " /" + *key;
        } else {
            out += "[" + std::to_string(std::get<std::size_t>(step)) + "]";
        }
    }
    return out;
}

// Every mutation of one object: at each place a changed, removed and retyped value, a key added
// to each dictionary, and a stream's content changed.
void mutationsOf(PdfReader& reader, std::int64_t num, const PdfObject& whole,
                 std::vector<Mutation>& out) {
    const auto add = [&](const std::string& what, const Place& place,
                         const std::function<bool(PdfObject&)>& edit) {
        PdfObject copy = whole;
        if (!placeIn(copy, place) && !place.empty()) return;
        if (edit(copy))
            out.push_back({describePlace(num, place) + ": " + what, num, std::move(copy)});
    };
    Place place;
    const auto walk = [&](const PdfObject& value, const auto& self) -> void {
        if (const PdfDict* d = value.dictOrStreamDict()) {
            add("key added", place, [&](PdfObject& c) {
                dictAt(c, place)->set("Zq", PdfObject::integer(1));
                return true;
            });
            for (const auto& [key, v] : d->entries) {
                if (value.asStream() && key == "Length") continue;  // the writer sets it
                const std::string k = key;
                place.push_back(k);
                const Place here = place;
                if (auto other = changed(reader, v)) {
                    add("changed", here, [&](PdfObject& c) {
                        *placeIn(c, here) = *other;
                        return true;
                    });
                }
                if (auto other = retyped(v)) {
                    add("retyped", here, [&](PdfObject& c) {
                        *placeIn(c, here) = *other;
                        return true;
                    });
                }
                Place parent = here;
                parent.pop_back();
                add("removed", here, [&](PdfObject& c) {
                    dictAt(c, parent)->remove(k);
                    return true;
                });
                self(v, self);
                place.pop_back();
            }
        } else if (const PdfArray* a = value.asArray()) {
            for (std::size_t i = 0; i < a->size(); ++i) {
                // Of a long array (a font's widths), its first elements and its last.
                if (i >= 4 && i + 1 < a->size()) continue;
                place.push_back(i);
                const Place here = place;
                if (auto other = changed(reader, (*a)[i])) {
                    add("changed", here, [&](PdfObject& c) {
                        *placeIn(c, here) = *other;
                        return true;
                    });
                }
                if (auto other = retyped((*a)[i])) {
                    add("retyped", here, [&](PdfObject& c) {
                        *placeIn(c, here) = *other;
                        return true;
                    });
                }
                self((*a)[i], self);
                place.pop_back();
            }
        }
    };
    walk(whole, walk);
    if (const PdfStream* s = whole.asStream()) {
        Bytes content = reader.decode(s->dict, s->data);
        content.push_back(' ');
        PdfDict dict = s->dict;
        dict.remove("Filter");
        dict.remove("DecodeParms");
        out.push_back({describePlace(num, {}) + ": content changed", num,
                       PdfObject::stream(std::move(dict), std::move(content))});
    }
}

// The object numbers the revision reaches from its trailer.
std::vector<std::int64_t> reachable(PdfReader& reader) {
    std::vector<std::int64_t> order;
    std::unordered_set<std::int64_t> seen;
    std::deque<PdfObject> queue;
    for (const auto& entry : reader.trailer().entries) queue.push_back(entry.second);
    while (!queue.empty()) {
        const PdfObject value = std::move(queue.front());
        queue.pop_front();
        const auto visit = [&](const PdfObject& v, const auto& self) -> void {
            if (const PdfRef* r = v.asRef()) {
                if (seen.insert(r->num).second && reader.findEntry(r->num)) {
                    order.push_back(r->num);
                    queue.push_back(reader.object(r->num));
                }
                return;
            }
            if (const PdfArray* a = v.asArray())
                for (const PdfObject& e : *a) self(e, self);
            if (const PdfDict* d = v.dictOrStreamDict())
                for (const auto& e : d->entries) self(e.second, self);
        };
        visit(value, visit);
    }
    return order;
}

struct Judged {
    bool accepted = false;
    std::vector<std::string> unexplained;  // paths the table does not name
    std::size_t differences = 0;
    bool refused = false;  // the walk itself refused the file (ambiguous, unreadable)
};

// The verifier's verdict on `after`, and what the table says of each difference the walk finds.
Judged judgeUpdate(const Bytes& signedPdf, const Bytes& after) {
    Judged out;
    out.accepted = PdfModificationCheck::onlySigningChanges(after, signedPdf.size());
    try {
        PdfReader newest(PdfInput::holding(after), {nullptr, true});
        PdfReader before(PdfInput::holding(signedPdf), {nullptr, true, false, &newest});
        const PdfView signedView(before);
        const PdfRevisionDiff::Result diff = PdfRevisionDiff::compare(before, newest);
        const PdfModificationCheck::Later later;
        const PdfAllowedChanges::Context context{
            before, newest, test::claimedCertification(signedView), later, diff};
        out.differences = diff.differences.size();
        for (const auto& d : diff.differences) {
            if (!PdfAllowedChanges::explain(context, d))
                out.unexplained.push_back(diff.path(d.node));
        }
    } catch (const PdfSyntaxError&) {
        out.refused = true;
    } catch (const PdfAmbiguous&) {
        out.refused = true;
    }
    return out;
}

struct Signed {
    const char* name;
    Bytes pdf;
    std::size_t every = 1;  // which of its mutations are tried: pdfsig embeds a whole font
};

std::vector<Signed> signedFiles() {
    return {
        {"ours, not certified", test::signedByUs(test::certifiedDocument(0))},
        {"ours, certified /P 1", test::signedByUs(test::certifiedDocument(1))},
        {"ours, certified /P 2", test::signedByUs(test::certifiedDocument(2))},
        {"ours, certified /P 3", test::signedByUs(test::certifiedDocument(3))},
        {"ours, cross-reference stream", test::signedByUs(test::unsignedDocument(true), false)},
        {"pdfsig's", test::signedByPdfsig(test::unsignedDocument(false)), 7},
    };
}

TEST(PdfCompleteness, EveryValueTheSignedRevisionReachesIsJudged) {
    std::size_t total = 0, explained = 0;
    for (const Signed& file : signedFiles()) {
        SCOPED_TRACE(file.name);
        PdfReader reader(file.pdf);
        std::vector<Mutation> mutations;
        for (const std::int64_t num : reachable(reader)) {
            mutationsOf(reader, num, reader.object(num), mutations);
        }
        ASSERT_GT(mutations.size(), 100u);
        for (std::size_t i = 0; i < mutations.size(); i += file.every) {
            const Mutation& m = mutations[i];
            const PdfReader::Entry* entry = reader.findEntry(m.num);
            const std::int64_t gen =
                entry->kind == PdfReader::Entry::Kind::Offset ? entry->gen() : 0;
            const Bytes after = rewrite(file.pdf, m.num, gen, bodyOf(m.object));
            const Judged j = judgeUpdate(file.pdf, after);
            ++total;
            if (j.refused) {
                EXPECT_FALSE(j.accepted) << m.what;
                continue;
            }
            // The walk sees every change.
            EXPECT_GT(j.differences, 0u) << m.what;
            if (!j.unexplained.empty()) {
                EXPECT_FALSE(j.accepted) << m.what << " at " << j.unexplained.front();
            } else {
                ++explained;
            }
        }
    }
    // The table names a few of them (the producer, the form's signature flags ...), not most.
    EXPECT_GT(explained, 0u);
    EXPECT_LT(explained * 10, total);
    EXPECT_LT(total, 5000u);
}

// ---- the places earlier checks passed over ----

constexpr const char* kXmpPacket =
    "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\">"
    "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">%TITLE%</rdf:li></rdf:Alt></dc:title>"
    "<xmp:ModifyDate>%DATE%</xmp:ModifyDate><xmp:MetadataDate>%DATE%</xmp:MetadataDate>"
    "<pdf:Producer>%PRODUCER%</pdf:Producer>"
    "</rdf:Description></rdf:RDF></x:xmpmeta>%PAD%<?xpacket end=\"w\"?>";

std::string xmp(const std::string& title, const std::string& date, const std::string& producer,
                const std::string& pad = "\n") {
    std::string s = kXmpPacket;
    const auto put = [&](const std::string& mark, const std::string& value) {
        for (std::size_t at = s.find(mark); at != std::string::npos; at = s.find(mark)) {
            s.replace(at, mark.size(), value);
        }
    };
    put("%TITLE%", title);
    put("%DATE%", date);
    put("%PRODUCER%", producer);
    put("%PAD%", pad);
    return s;
}

constexpr int kOutlineDepth = 120;

// A page whose text shows only while an optional-content membership dictionary says so, a deep
// outline, a structure tree with alternate texts, an XMP packet and a note with a border width.
// With `store`, the catalog lists validation data first, which names the structure element.
Bytes layeredDocument(bool store = false) {
    std::vector<std::string> objects = test::threePageObjects();
    objects[0] =
        std::string(store ? "<</DSS " + std::to_string(19 + kOutlineDepth) + " 0 R" : "<<") +
        "/Type /Catalog /Pages 2 0 R /OCProperties <</OCGs [11 0 R] /D <</ON [11 0 R]>>>> "
        "/Outlines 14 0 R /StructTreeRoot 15 0 R /Metadata 17 0 R /MarkInfo <</Marked true>>>>";
    objects[2] =
        "<</Type /Page /Parent 2 0 R /Contents 13 0 R /Annots [18 0 R] "
        "/Resources <</Font <</F1 6 0 R>> /Properties <</MC0 12 0 R>>>>>>";
    objects.push_back("<</Type /OCG /Name (Paid)>>");               // 11
    objects.push_back("<</Type /OCMD /OCGs [11 0 R] /P /AllOn>>");  // 12
    objects.push_back(streamBody("/OC /MC0 BDC BT /F1 24 Tf 72 700 Td (PAID IN FULL) Tj ET EMC"));
    objects.push_back("<</Type /Outlines /First 19 0 R /Last 19 0 R /Count 1>>");  // 14
    objects.push_back("<</Type /StructTreeRoot /K [16 0 R]>>");                    // 15
    objects.push_back(
        "<</Type /StructElem /S /Figure /P 15 0 R /Alt (Logo) /ActualText (Total 100)>>");  // 16
    const std::string packet = xmp("Invoice", "2026-12-01T10:00:00Z", "hand");
    objects.push_back(streamBody(packet, "/Type /Metadata /Subtype /XML"));  // 17
    objects.push_back(
        "<</Type /Annot /Subtype /Text /Rect [10 10 30 30] /Border [0 0 2] /Contents (Not)>>");
    // 19 onwards: each outline item holds the next as its only child.
    for (int i = 0; i < kOutlineDepth; ++i) {
        const int num = 19 + i;
        std::string item = "<</Title (Item " + std::to_string(i) + ") /Parent " +
                           std::to_string(i == 0 ? 14 : num - 1) + " 0 R /Dest [3 0 R /Fit]";
        if (i + 1 < kOutlineDepth) {
            item += " /First " + std::to_string(num + 1) + " 0 R /Last " + std::to_string(num + 1) +
                    " 0 R /Count 1";
        }
        objects.push_back(item + ">>");
    }
    if (store) objects.push_back("<</Certs [16 0 R]>>");
    return test::makePdf(objects, test::threePageTrailer(), false);
}

const Bytes& layeredSigned() {
    static const Bytes pdf = test::signedByUs(layeredDocument(), false);
    return pdf;
}

Bytes withObject(const Bytes& pdf, std::int64_t num, const std::string& body) {
    return rewrite(pdf, num, 0, pdfBytes(body));
}

Kind revisionVerdict(const Bytes& signedPdf, const Bytes& after, std::string* reason = nullptr,
                     std::vector<std::string>* permitted = nullptr) {
    PdfReader newest(PdfInput::holding(after), {nullptr, true});
    PdfReader before(PdfInput::holding(signedPdf), {nullptr, true, false, &newest});
    // Structure alone is judged here: a certifying signature counts as verified.
    PdfModificationCheck::Later later;
    for (const PdfView::DocMdp& claim : PdfView(before).docMdp)
        if (claim.signature) later.verified.insert(*claim.signature);
    const auto verdict = PdfModificationCheck::judge(before, newest, later);
    if (reason) *reason = verdict.reason;
    if (permitted) *permitted = verdict.permitted;
    return verdict.kind;
}

struct Forged {
    const char* kind;
    Bytes after;
    Kind verdict;
    const char* mentions;  // a part of the reason, where it names the place
};

// The structure element with these texts (and `extra` keys).
std::string structureElement(const std::string& alt, const std::string& actualText,
                             const std::string& extra = {}) {
    return "<</Type /StructElem /S /Figure /P 15 0 R /Alt (" + alt + ")" + extra +
           " /ActualText (" + actualText + ")>>";
}

std::vector<Forged> forgedUpdates() {
    const Bytes& s = layeredSigned();
    const auto xmpUpdate = [&](const std::string& packet) {
        return rewrite(s, 17, 0, pdfBytes(streamBody(packet, "/Type /Metadata /Subtype /XML")));
    };
    const int deepest = 19 + kOutlineDepth - 1;
    return {
        {"optional content shown to all turned off",
         withObject(s, 12, "<</Type /OCMD /OCGs [11 0 R] /P /AllOff>>"), Kind::modified,
         "Properties/MC0/P"},
        {"outline item below a hundred levels renamed",
         withObject(s, deepest,
                    "<</Title (Paid) /Parent " + std::to_string(deepest - 1) +
                        " 0 R /Dest [3 0 R /Fit]>>"),
         Kind::modified, "Title"},
        {"structure element's alternate text",
         withObject(s, 16, structureElement("Paid", "Total 100")), Kind::modified, "Alt"},
        {"structure element's actual text", withObject(s, 16, structureElement("Logo", "Total 0")),
         Kind::modified, "ActualText"},
        {"XMP title", xmpUpdate(xmp("Receipt", "2026-12-01T10:00:00Z", "hand")), Kind::modified,
         "Metadata"},
        {"XMP dates and producer, packet padded again",
         xmpUpdate(xmp("Invoice", "2026-12-02T09:00:00Z", "signer", "\n\n    \n")), Kind::unchanged,
         ""},
        {"a key given twice once #-escapes are decoded",
         withObject(s, 16, structureElement("Logo", "Total 100", " /#41lt (Paid)")),
         Kind::ambiguous, ""},
        {"a border width 2 written as 2.0",
         withObject(s, 18,
                    "<</Type /Annot /Subtype /Text /Rect [10 10 30 30] /Border [0 0 2.0] /Contents "
                    "(Not)>>"),
         Kind::modified, "Border[2]"},
        {"the information dictionary's dates and producer",
         withObject(s, 10,
                    "<</Title (Test document) /Producer (signer) /ModDate (D:20261202090000Z)>>"),
         Kind::unchanged, ""},
        {"the outline written directly into the catalog, same values",
         [&] {
             PdfReader reader(s);
             PdfObject catalog = reader.object(1);
             catalog.asDict()->set("Outlines", reader.object(14));
             return rewrite(s, 1, 0, bodyOf(catalog));
         }(),
         Kind::unchanged, ""},
    };
}

TEST(PdfCompleteness, WhatEarlierChecksPassedOverIsAChange) {
    for (const Forged& f : forgedUpdates()) {
        SCOPED_TRACE(f.kind);
        std::string reason;
        EXPECT_EQ(revisionVerdict(layeredSigned(), f.after, &reason), f.verdict) << reason;
        EXPECT_EQ(PdfModificationCheck::onlySigningChanges(f.after, layeredSigned().size()),
                  f.verdict == Kind::unchanged);
        // The walk finds it by itself, whatever the views find.
        const Judged j = judgeUpdate(layeredSigned(), f.after);
        EXPECT_EQ(j.refused, f.verdict == Kind::ambiguous);
        if (f.verdict == Kind::modified) {
            EXPECT_TRUE(std::any_of(j.unexplained.begin(), j.unexplained.end(),
                                    [&](const std::string& path) {
                                        return path.find(f.mentions) != std::string::npos;
                                    }))
                << (j.unexplained.empty() ? std::string("nothing") : j.unexplained.front());
        } else {
            EXPECT_TRUE(j.unexplained.empty()) << j.unexplained.front();
        }
    }
}

// An object both validation data and the document reach is judged where the document reaches
// it: the table lets validation data change, not what it shares.
TEST(PdfCompleteness, WhatValidationDataSharesIsJudgedWhereTheDocumentReachesIt) {
    const Bytes s = test::signedByUs(layeredDocument(true), false);
    const Bytes after = withObject(s, 16, structureElement("Paid", "Total 100"));
    const Judged j = judgeUpdate(s, after);
    ASSERT_FALSE(j.unexplained.empty());
    EXPECT_EQ(j.unexplained.front(), "Root/StructTreeRoot/K[0]/Alt");
    EXPECT_EQ(revisionVerdict(s, after), Kind::modified);
}

// What a certification lets change at one place (a note under level 3) it does not let change
// where the same object also stands elsewhere.
TEST(PdfCompleteness, AnObjectSharedWithALenientPlaceIsJudgedWhereItIsStrict) {
    const auto document = [](const std::string& names) {
        return test::signedByUs(
            test::formDocument(" /Perms <</DocMDP 14 0 R>>" + names, "", false,
                               {"<</Type /Sig /Filter /Adobe.PPKLite /Reference [<</Type /SigRef "
                                "/TransformMethod /DocMDP /TransformParams <</Type "
                                "/TransformParams /P 3 /V /1.2>>>>]>>"}),
            false);
    };
    const std::string note =
        "<</Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (Odendi)>>";
    const Bytes alone = document("");
    const Bytes shared = document(" /Names <</Notes 12 0 R>>");
    EXPECT_EQ(revisionVerdict(alone, withObject(alone, 12, note)), Kind::permittedButShown);
    const Judged j = judgeUpdate(shared, withObject(shared, 12, note));
    ASSERT_EQ(j.unexplained.size(), 1u);
    EXPECT_EQ(j.unexplained.front(), "Root/Names/Notes/Contents");
    EXPECT_EQ(revisionVerdict(shared, withObject(shared, 12, note)), Kind::modified);
}

// A walk that runs out of its work budget refuses the file; it never stops and accepts.
TEST(PdfCompleteness, AWalkPastItsBudgetRefusesTheFile) {
    const Bytes& s = layeredSigned();
    const int deepest = 19 + kOutlineDepth - 1;
    const Bytes after =
        withObject(s, deepest, "<</Title (Paid) /Parent " + std::to_string(deepest - 1) + " 0 R>>");
    for (const std::uint64_t objects : {60u, 200u, 300u, 400u, 600u, 1000u, 2000u}) {
        SCOPED_TRACE(objects);
        PdfWorkBudget budget(1 << 24, objects, 100);
        try {
            PdfReader newest(PdfInput::holding(after), {&budget, true});
            PdfReader before(PdfInput::holding(s), {&budget, true, false, &newest});
            EXPECT_NE(PdfModificationCheck::judge(before, newest, {}).kind, Kind::unchanged);
        } catch (const PdfBudgetExceeded&) {
            EXPECT_TRUE(budget.exceeded());
        }
    }
}

// Under certification level 3 a note added is permitted, and still reported apart: the page
// shows it.
TEST(PdfCompleteness, AnnotationsACertificationPermitsAreReportedApart) {
    const Bytes s = test::signedByUs(test::certifiedDocument(3));
    PdfReader reader(s);
    PdfUpdate update(reader);
    const std::int64_t note = update.nextNumber++;
    update.add({note, 0}, pdfBytes("<</Type /Annot /Subtype /Text /Rect [40 40 60 60] "
                                   "/Contents (Yeni)>>"));
    PdfObject page = reader.object(3);
    PdfArray annots = *reader.resolve(*page.asDict()->get("Annots")).asArray();
    annots.push_back(PdfObject::ref(note, 0));
    page.asDict()->set("Annots", PdfObject::array(std::move(annots)));
    update.add({3, 0}, bodyOf(page));
    Bytes after = s;
    const Bytes tail = update.finish(s).bytes;
    after.insert(after.end(), tail.begin(), tail.end());
    std::string reason;
    std::vector<std::string> permitted;
    // Permitted, but the page no longer shows what was certified.
    EXPECT_EQ(revisionVerdict(s, after, &reason, &permitted), Kind::permittedButShown) << reason;
    ASSERT_EQ(permitted.size(), 1u);
    EXPECT_NE(permitted.front().find("Annots"), std::string::npos) << permitted.front();
}

// Taking objects whose entries did not change as they are finds what comparing every pair value
// by value finds.
TEST(PdfCompleteness, SkippingUnchangedObjectsFindsWhatTheFullWalkFinds) {
    std::vector<std::pair<Bytes, Bytes>> cases;
    for (const Forged& f : forgedUpdates()) {
        if (f.verdict != Kind::ambiguous) cases.emplace_back(layeredSigned(), f.after);
    }
    const Bytes ours = test::signedByUs(test::certifiedDocument(2));
    cases.emplace_back(ours, test::signedByUs(ours));
    PdfReader reader(ours);
    for (const std::int64_t num : {1, 3, 11, 12, 13}) {
        std::vector<Mutation> mutations;
        mutationsOf(reader, num, reader.object(num), mutations);
        for (std::size_t i = 0; i < mutations.size(); i += 3) {
            cases.emplace_back(ours, rewrite(ours, num, 0, bodyOf(mutations[i].object)));
        }
    }
    std::size_t different = 0;
    for (const auto& one : cases) {
        const Bytes& signedPdf = one.first;
        const Bytes& after = one.second;
        const auto found = [&](bool fast) {
            PdfReader newest(PdfInput::holding(after), {nullptr, true});
            PdfReader before(PdfInput::holding(signedPdf), {nullptr, true, false, &newest});
            const auto diff = PdfRevisionDiff::compare(before, newest, {fast});
            std::multiset<std::string> out;
            for (const auto& d : diff.differences) {
                out.insert(std::to_string(static_cast<int>(d.kind)) + diff.path(d.node));
            }
            return out;
        };
        const auto fast = found(true);
        EXPECT_EQ(fast, found(false));
        if (!fast.empty()) ++different;
    }
    EXPECT_GT(different * 2, cases.size());
}

// The values a difference points at outlive the walk that found it, those of the merged
// trailers (which no reader holds as they are compared) among them.
TEST(PdfCompleteness, TheValuesOfADifferenceOutliveTheWalk) {
    const Bytes& signedPdf = layeredSigned();
    std::int64_t size = 0;
    std::string root;
    {
        PdfReader reader(signedPdf);
        size = *reader.trailer().get("Size")->asInt();
        root = " /Root " + std::to_string(reader.trailer().get("Root")->asRef()->num) + " 0 R";
    }
    const Bytes after = test::appendUpdate(signedPdf, {{size, "(one more object)"}}, root);
    PdfReader newest(PdfInput::holding(after), {nullptr, true});
    PdfReader before(PdfInput::holding(signedPdf), {nullptr, true, false, &newest});
    const PdfRevisionDiff::Result diff = PdfRevisionDiff::compare(before, newest);
    bool found = false;
    for (const PdfRevisionDiff::Difference& d : diff.differences) {
        if (diff.path(d.node) != "Trailer/Size") continue;
        const PdfRevisionDiff::Node& node = diff.nodes[static_cast<std::size_t>(d.node)];
        ASSERT_TRUE(node.before && node.after);
        EXPECT_EQ(node.before->intValue(), size);
        EXPECT_EQ(node.after->intValue(), size + 1);
        found = true;
    }
    EXPECT_TRUE(found);
}

// Through the verifier, signed for real by our own signer: the forged updates make the signature
// not valid, the signed file alone is valid. The files are the verifier's fuzz seeds
// (TAVREMUL_VERIFY_SEEDS=folder keeps them there).
TEST(PdfCompleteness, TheVerifierRefusesForgedUpdatesOfARealSignature) {
    const test::TempDir temporary;
    const char* kept = std::getenv("TAVREMUL_VERIFY_SEEDS");
    const std::filesystem::path folder = kept ? std::filesystem::path(kept) : temporary.path();
    const SignerIdentity id = test::softwareIdentity(test::TestPki::shared().rsaSigner, false);
    PdfIncremental::Request request;
    request.appearance.visible = false;
    request.signerName = id.ownerName;
    const auto now = std::chrono::system_clock::from_time_t(1765886400);
    request.signingTime = now;
    PdfIncremental::PreparedPdf prepared = PdfIncremental::prepare(layeredDocument(), request);
    const Bytes cms = CMSSigner::sign(prepared.signedBytes(), id.certificateDER, id.isEC, false,
                                      now, nullptr, id.signHash);
    const Bytes s = std::move(prepared).filled(cms);
    test::writeFile(temporary.path() / "signed.pdf", ByteView(s));
    const SignatureVerifier::Result genuine =
        SignatureVerifier::verifyPDF(temporary.path() / "signed.pdf");
    EXPECT_TRUE(genuine.valid) << genuine.error;
    const auto seed = [&](const char* name, std::int64_t num, const std::string& body,
                          const std::string& reason) {
        SCOPED_TRACE(name);
        test::writeFile(folder / name, ByteView(withObject(s, num, body)));
        const SignatureVerifier::Result r = SignatureVerifier::verifyPDF(folder / name);
        EXPECT_FALSE(r.valid);
        EXPECT_NE(r.error.find(reason), std::string::npos) << r.error;
    };
    const std::string modified = localizedFormat("core_verify_modified_after_signing");
    seed("diff-ocmd-alloff.pdf", 12, "<</Type /OCMD /OCGs [11 0 R] /P /AllOff>>", modified);
    seed("diff-structure-alt.pdf", 16, structureElement("Paid", "Total 100"),
         "Root/StructTreeRoot/K[0]/Alt");
    seed("diff-escaped-key-twice.pdf", 16, structureElement("Logo", "Total 100", " /#41lt (Paid)"),
         localizedFormat("core_verify_ambiguous_key", "16"));
}

}  // namespace
}  // namespace tavremul
