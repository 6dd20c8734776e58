/*
 * Appends validation material and a document timestamp to a signed PDF. The path starts at the
 * last signature's decoded /Contents, goes through the certificates in its CMS and timestamp token
 * to a collector, and ends in one update for the security store and, on request, a second for the
 * timestamp. Both updates follow one pattern: read the catalog, take object numbers from the
 * shared PdfUpdate counter, queue rewritten objects, then finish and append the result behind the
 * unchanged input bytes. The timestamp needs a strict order: fixed-width placeholders are laid
 * out, the byte range is filled in, the joined file is hashed, and only then is the token written
 * into its gap.
 */
#include "pdf/PdfLtv.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "foundation/DER.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "foundation/X509Cert.h"
#include "pdf/PdfObject.h"
#include "pdf/PdfParser.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfUpdate.h"
#include "pdf/PdfWriter.h"
#include "signature/CMSSigner.h"
#include "signature/CmsContents.h"
#include "signature/SigningError.h"

namespace tavremul::PdfLtv {

namespace {

// The document timestamp's signature dictionary: fixed text around two placeholders, so that
// the byte range can be computed and written before the token exists.
constexpr std::string_view kSigHead =
    "<</Type /DocTimeStamp /Filter /Adobe.PPKLite /SubFilter /ETSI.RFC3161 /ByteRange ";
// Width of the whole array text, brackets and padding included. The real offsets overwrite the
// placeholder in place, so a different width would shift every later byte and falsify the offsets
// themselves.
constexpr std::size_t kByteRangeWidth = 40;
constexpr std::string_view kContentsKey = " /Contents ";
// Two digits for each token byte, so the gap holds a DER token of up to 16384 bytes.
constexpr std::size_t kHexDigits = 32768;
constexpr std::size_t kMaxTokenBytes = kHexDigits / 2;
// The text's length enters the offset arithmetic below; an edit to the text has to be made
// knowingly.
static_assert(kSigHead.size() == 81);
// Offset of the "<" of /Contents from the start of the body.
constexpr std::int64_t kContentsOffset =
    static_cast<std::int64_t>(kSigHead.size() + kByteRangeWidth + kContentsKey.size());
// 81 bytes of head, 40 of byte range and 11 of key put the "<" at 132.
static_assert(kContentsOffset == 132);

SigningError byteRangeFailure() {
    return SigningError::fromKey("core_pdf_parse_failed", "ByteRange");
}

// Gives -1 for anything that is not a hexadecimal digit, which callers use as the sign to stop.
int hexDigit(std::uint8_t b) {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    return -1;
}

void appendUpperHex(std::string& out, ByteView bytes) {
    out += upperHexString(bytes);
}

// Hashes the parts one after another as a single message, so the two signed ranges need not be
// copied together first.
Bytes digest(DigestAlgorithm algorithm, std::initializer_list<ByteView> parts) {
    return Digest::compute(algorithm, std::span<const ByteView>(parts.begin(), parts.size()));
}

Bytes write(const PdfObject& object) {
    Bytes out;
    PdfWriter::write(object, out);
    return out;
}

// The catalog: /Root must be a reference to a dictionary (or a stream's dictionary).
std::pair<PdfRef, PdfDict> catalogOf(PdfReader& reader) {
    const PdfObject* root = reader.trailer().get("Root");
    if (!root || !root->asRef()) throw PdfSyntaxError("no catalog");
    // The reference is returned with the dictionary because an update has to write the changed
    // catalog under the same object number.
    const PdfRef ref = *root->asRef();
    const PdfObject resolved = reader.resolve(*root);
    const PdfDict* dict = resolved.dictOrStreamDict();
    if (!dict) throw PdfSyntaxError("no catalog");
    return {ref, *dict};
}

// A value resolved, absent counting as null.
PdfObject resolvedEntry(PdfReader& reader, const PdfDict& dict, std::string_view key) {
    const PdfObject* value = dict.get(key);
    return value ? reader.resolve(*value) : PdfObject::null();
}

PdfArray refArray(const std::vector<PdfRef>& refs) {
    PdfArray out;
    for (const PdfRef& r : refs) out.push_back(PdfObject::ref(r));
    return out;
}

// The catalog's form: written in the catalog, behind a reference, or new (the catalog then points
// at the number it takes).
struct FormPlace {
    // A working copy: changes reach the file only when the caller writes it back, into the catalog
    // if `direct` is set, else as the object `ref`.
    PdfDict dict;
    std::optional<PdfRef> ref;
    bool direct = false;
};

// May change its arguments: when there is no usable form it takes a number from `update` and
// enters the link in `catalog`. The caller must therefore write both the form and the catalog
// afterwards.
FormPlace formOf(PdfReader& reader, PdfDict& catalog, PdfUpdate& update) {
    FormPlace form;
    const PdfObject* acroForm = catalog.get("AcroForm");
    if (acroForm && acroForm->asDict()) {
        form.dict = *acroForm->asDict();
        form.direct = true;
    } else if (acroForm && acroForm->asRef()) {
        const PdfObject resolved = reader.resolve(*acroForm);
        // A reference that leads to no dictionary leaves the form empty, but its number is still
        // reused, so the catalog's link stays right.
        if (const PdfDict* dict = resolved.dictOrStreamDict()) form.dict = *dict;
        form.ref = *acroForm->asRef();
    } else {
        // Reached when /AcroForm is absent or is neither a dictionary nor a reference.
        form.ref = PdfRef{update.nextNumber++, 0};
        catalog.set("AcroForm", PdfObject::ref(*form.ref));
    }
    return form;
}

// "DocTimeStamp" with the first number that no field of `fields` is named with.
std::string freeTimestampFieldName(PdfReader& reader, const PdfArray& fields) {
    std::set<std::string> names;
    for (const PdfObject& field : fields) {
        try {
            const PdfObject resolved = reader.resolve(field);
            const PdfDict* dict = resolved.dictOrStreamDict();
            if (!dict) continue;
            if (const PdfObject* t = dict->get("T")) {
                if (auto text = t->textValue()) names.insert(*text);
            }
        } catch (const PdfSyntaxError&) {
            // A field that cannot be read holds no name that could clash.
        }
    }
    // Ends because the set is finite: with DocTimeStamp1 and DocTimeStamp2 taken, the third round
    // returns DocTimeStamp3.
    for (std::int64_t n = 1;; ++n) {
        std::string name = "DocTimeStamp" + std::to_string(n);
        if (!names.contains(name)) return name;
    }
}

// An invisible signature widget for the signature `sigRef`, on `page`.
PdfDict timestampWidget(const std::string& name, PdfRef sigRef, const PdfReader::Page& page) {
    PdfDict widget;
    widget.set("Type", PdfObject::name("Annot"));
    widget.set("Subtype", PdfObject::name("Widget"));
    widget.set("FT", PdfObject::name("Sig"));
    widget.set("F", PdfObject::integer(132));
    widget.set("T", PdfObject::text(name));
    widget.set("V", PdfObject::ref(sigRef));
    widget.set("P", PdfObject::ref(page.ref));
    widget.set("Rect", PdfObject::array({PdfObject::integer(0), PdfObject::integer(0),
                                         PdfObject::integer(0), PdfObject::integer(0)}));
    return widget;
}

// The document timestamp's dictionary with both placeholders: /ByteRange at kSigHead.size()
// and the "<" of /Contents at kContentsOffset from its start.
Bytes timestampDictionary() {
    Bytes body(kSigHead.begin(), kSigHead.end());
    // 8 characters, 31 spaces and the closing bracket make exactly kByteRangeWidth, 40.
    const std::string placeholder = "[0 0 0 0" + std::string(31, ' ') + "]";
    body.insert(body.end(), placeholder.begin(), placeholder.end());
    body.insert(body.end(), kContentsKey.begin(), kContentsKey.end());
    body.push_back('<');
    // Zeros are valid hexadecimal digits, so whatever the token leaves unused still reads as part
    // of the string.
    body.insert(body.end(), kHexDigits, '0');
    body.push_back('>');
    body.push_back('>');
    body.push_back('>');
    return body;
}

// The signed ranges of a document timestamp whose dictionary (the object `sigRef`) is the first
// object of `tail`, written into its /ByteRange placeholder: the end of the first range and the
// start and length of the second.
struct TimestampRanges {
    std::int64_t contentsAt;  // the "<" of /Contents, in the whole file
    // Just past the ">" of /Contents, where the second signed range starts.
    std::int64_t afterContents;
    std::int64_t tailLength;
};

// Needs the signature dictionary to be the first object of the tail, since all offsets are counted
// from tail.base. With tail.base 1000 and an object header of 8 bytes, "<" lies at 1000 + 8 + 132
// = 1140 and the second range starts at 1140 + 32768 + 2 = 33910. For an input of 999 bytes and a
// tail of 34500, that range is 35499 - 33910 = 1589 bytes long.
TimestampRanges writeByteRange(PdfUpdate::Finished& tail, std::int64_t inputLength, PdfRef sigRef) {
    const std::int64_t h = PdfUpdate::headerLength(false, sigRef);
    const std::int64_t o = tail.base + h + kContentsOffset;
    const std::int64_t p = o + static_cast<std::int64_t>(kHexDigits) + 2;
    const std::int64_t l = inputLength + static_cast<std::int64_t>(tail.bytes.size()) - p;
    std::string range =
        "[0 " + std::to_string(o) + " " + std::to_string(p) + " " + std::to_string(l);
    // The text must leave one place for the "]". In the example above "[0 1140 33910 1589" takes
    // 18 characters and is padded to 39, which keeps the array at 40.
    if (range.size() > kByteRangeWidth - 1) throw PdfSyntaxError("file too large");
    range.resize(kByteRangeWidth - 1, ' ');
    range.push_back(']');
    // tail.base counts from the start of the whole file; taking off the input's length turns it
    // into an index into tail.bytes.
    const std::int64_t at =
        (tail.base - inputLength) + h + static_cast<std::int64_t>(kSigHead.size());
    std::copy(range.begin(), range.end(), tail.bytes.begin() + at);
    return {o, p, l};
}

// The input and the update joined, with the token `timestamp` gives for the SHA-256 of the
// signed ranges in the /Contents placeholder.
Bytes stamped(ByteView pdf, Bytes tail, const TimestampRanges& ranges, const Timestamp& timestamp) {
    Bytes joined;
    joined.reserve(pdf.size() + tail.size());
    joined.insert(joined.end(), pdf.begin(), pdf.end());
    joined.insert(joined.end(), tail.begin(), tail.end());
    // Drops the separate copy of the update before the hash and the token request, as `joined` now
    // holds it.
    tail = Bytes();

    const ByteView all(joined);
    // Everything is hashed except the /Contents string with its angle brackets. The byte range
    // must already be in place, because it lies inside the first part.
    const Bytes hash = digest(DigestAlgorithm::sha256,
                              {all.subspan(0, static_cast<std::size_t>(ranges.contentsAt)),
                               all.subspan(static_cast<std::size_t>(ranges.afterContents),
                                           static_cast<std::size_t>(ranges.tailLength))});
    const Bytes token = timestamp(hash);
    // Checked before anything is copied: a longer token would run over the closing ">" and into
    // signed bytes.
    if (token.size() > kMaxTokenBytes) {
        throw SigningError::fromKey("core_pdf_signature_too_large",
                                    std::to_string(static_cast<std::int64_t>(token.size())),
                                    "16384");
    }
    std::string hex;
    appendUpperHex(hex, token);
    // The 1 steps over the "<". Only bytes in the unsigned gap change here, so the hash just
    // stamped stays valid.
    std::copy(hex.begin(), hex.end(), joined.begin() + ranges.contentsAt + 1);
    return joined;
}

}  // namespace

// Finds the signature by its place in the bytes, not through the form: the last "/ByteRange" in
// the file counts, and the gap between its two ranges is taken as the /Contents string.
Bytes lastSignatureContents(ByteView pdf) {
    static constexpr std::string_view kKey = "/ByteRange";
    if (pdf.size() < kKey.size()) throw byteRangeFailure();
    std::optional<std::size_t> found;
    // Tests before it decrements, so the unsigned index reaches 0 without wrapping. For 12 bytes
    // and the 10-byte key it starts at 3 and tries 2, 1 and 0.
    for (std::size_t i = pdf.size() - kKey.size() + 1; i-- > 0;) {
        if (std::equal(kKey.begin(), kKey.end(), pdf.begin() + static_cast<std::ptrdiff_t>(i))) {
            found = i;
            break;
        }
    }
    if (!found) throw byteRangeFailure();
    PdfParser parser(pdf, static_cast<std::int64_t>(*found + kKey.size()));
    const PdfObject object = parser.object(0);
    const PdfArray* array = object.asArray();
    if (!array) throw byteRangeFailure();
    // Items that are not integers are passed over, and exactly four integers must remain.
    std::vector<std::int64_t> values;
    for (const PdfObject& item : *array) {
        if (auto v = item.intValue()) values.push_back(*v);
    }
    if (values.size() != 4) throw byteRangeFailure();
    // The end of the first range and the start of the second: normally the positions of "<" and
    // just past ">".
    const std::int64_t p1 = values[1];
    const std::int64_t p2 = values[2];
    const auto length = static_cast<std::int64_t>(pdf.size());
    // Keeps the reads below inside the file and demands room for both brackets. A gap of one byte
    // is refused because it cannot hold them.
    if (p1 >= p2 || p2 > length || p1 < -1 || p2 == p1 + 1) throw byteRangeFailure();
    Bytes out;
    const std::int64_t end = p2 - 1;
    // Reads whole pairs strictly between the brackets. With p1 = 100 and p2 = 106 the digits are
    // at 101 to 104, giving two bytes; an odd digit left at the end is dropped.
    for (std::int64_t i = p1 + 1; i + 1 < end; i += 2) {
        const int high = hexDigit(pdf[static_cast<std::size_t>(i)]);
        const int low = hexDigit(pdf[static_cast<std::size_t>(i + 1)]);
        // The first character that is no hexadecimal digit ends the string, and the bytes decoded
        // so far are returned.
        if (high < 0 || low < 0) break;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

// Works out the element's full size from its tag and length bytes and cuts there, which removes
// the zeros that fill up the placeholder. The content itself is not parsed.
Bytes trimmedDER(ByteView contents) {
    if (contents.size() < 3 || contents[0] != 0x30) throw DER::DERError();
    const std::uint8_t l = contents[1];
    std::uint64_t total = 0;
    // Short form: the byte is the content length, so 30 05 means 5 + 2 = 7 bytes in all.
    if (l < 0x80) {
        total = l + 2u;
    } else {
        // Long form: the low seven bits count the length bytes that follow. 30 82 01 00 gives n =
        // 2 and a content of 256, so 260 bytes in all. The indefinite form 0x80 gives n = 0 and is
        // refused, which is why add() handles it before calling this.
        const std::size_t n = l & 0x7F;
        if (n < 1 || n > 4 || contents.size() < n + 2) throw DER::DERError();
        // At most four length bytes are read, so neither this value nor the sum below can overflow
        // 64 bits.
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < n; ++i) value = value << 8 | contents[2 + i];
        total = value + n + 2;
    }
    if (total > contents.size()) throw DER::DERError();
    return Bytes(contents.begin(), contents.begin() + static_cast<std::ptrdiff_t>(total));
}

// Pass the bytes as lastSignatureContents() returns them: the padding zeros are part of the hash,
// and a trimmed value would give another key.
std::string vriKey(ByteView contents) {
    std::string out;
    appendUpperHex(out, digest(DigestAlgorithm::sha1, {contents}));
    return out;
}

// Extends an existing store instead of replacing it, so that material recorded for earlier
// signatures stays reachable. `key` names the signature's entry under /VRI.
Bytes addDSS(ByteView pdf, const ValidationData& data, const std::string& key) {
    PdfReader reader{Bytes(pdf.begin(), pdf.end())};
    auto [rootRef, catalog] = catalogOf(reader);
    PdfUpdate update(reader);

    // Writes each item as a compressed stream under a new number and returns the references in the
    // same order. They are used twice, in the store's lists and in the signature's own entry, so
    // each item is stored once per call.
    auto streams = [&](const std::vector<Bytes>& items) {
        std::vector<PdfRef> refs;
        for (const Bytes& item : items) {
            const PdfRef ref{update.nextNumber++, 0};
            update.add(ref, PdfWriter::flateObject(PdfDict(), item));
            refs.push_back(ref);
        }
        return refs;
    };
    const std::vector<PdfRef> certs = streams(data.certificates());
    const std::vector<PdfRef> ocsps = streams(data.ocspResponses());
    const std::vector<PdfRef> crls = streams(data.crls());

    PdfDict store;
    std::optional<PdfRef> storeRef;
    const PdfObject* current = catalog.get("DSS");
    // A store that is already an object of its own keeps its number, and the catalog's link to it
    // remains valid.
    if (current && current->asRef()) {
        const PdfObject resolved = reader.resolve(*current);
        if (const PdfDict* dict = resolved.dictOrStreamDict()) {
            store = *dict;
            storeRef = *current->asRef();
        }
    }
    // Covers a store written directly in the catalog, a missing one and a link that leads to no
    // dictionary. A direct one is copied and moves to a new object; the other two start afresh.
    if (!storeRef) {
        const PdfObject resolved = current ? reader.resolve(*current) : PdfObject::null();
        if (const PdfDict* dict = resolved.dictOrStreamDict()) {
            store = *dict;
        } else {
            store.set("Type", PdfObject::name("DSS"));
        }
        storeRef = PdfRef{update.nextNumber++, 0};
    }

    // Puts the new references behind the old ones. With nothing to add, the store's entry is left
    // exactly as it was.
    auto merged = [&](const std::string& name, const std::vector<PdfRef>& refs) {
        if (refs.empty()) return;
        const PdfObject value = resolvedEntry(reader, store, name);
        PdfArray items;
        if (const PdfArray* old = value.asArray()) items = *old;
        for (const PdfRef& r : refs) items.push_back(PdfObject::ref(r));
        store.set(name, PdfObject::array(std::move(items)));
    };
    merged("Certs", certs);
    merged("OCSPs", ocsps);
    merged("CRLs", crls);

    // Lists only what this call adds; a kind with no items gets no key at all.
    PdfDict entry;
    if (!certs.empty()) entry.set("Cert", PdfObject::array(refArray(certs)));
    if (!ocsps.empty()) entry.set("OCSP", PdfObject::array(refArray(ocsps)));
    if (!crls.empty()) entry.set("CRL", PdfObject::array(refArray(crls)));
    const PdfObject vriValue = resolvedEntry(reader, store, "VRI");
    PdfDict vri;
    if (const PdfDict* old = vriValue.dictOrStreamDict()) vri = *old;
    vri.set(key, PdfObject::dict(std::move(entry)));
    store.set("VRI", PdfObject::dict(std::move(vri)));

    update.add(*storeRef, write(PdfObject::dict(std::move(store))));
    const PdfObject* link = catalog.get("DSS");
    // The catalog is rewritten only when it does not already point at the store's number.
    if (!(link && link->asRef() && *link->asRef() == *storeRef)) {
        catalog.set("DSS", PdfObject::ref(*storeRef));
        update.add(rootRef, write(PdfObject::dict(std::move(catalog))));
    }

    PdfUpdate::Finished tail = update.finish(pdf);
    Bytes out;
    out.reserve(pdf.size() + tail.bytes.size());
    // The input goes in front byte for byte, which keeps the ranges covered by existing signatures
    // intact.
    out.insert(out.end(), pdf.begin(), pdf.end());
    out.insert(out.end(), tail.bytes.begin(), tail.bytes.end());
    return out;
}

// Queues all changed objects first, then fixes the byte range, and asks for the token last, when
// every signed byte is final.
Bytes addDocumentTimestamp(ByteView pdf, const Timestamp& timestamp) {
    PdfReader reader{Bytes(pdf.begin(), pdf.end())};
    const std::vector<PdfReader::Page> pages = reader.pages();
    if (pages.empty()) throw PdfSyntaxError("no catalog");
    const PdfReader::Page& page = pages.front();
    auto [rootRef, catalog] = catalogOf(reader);
    PdfUpdate update(reader);

    FormPlace form = formOf(reader, catalog, update);
    PdfArray fields;
    {
        const PdfObject value = resolvedEntry(reader, form.dict, "Fields");
        if (const PdfArray* array = value.asArray()) fields = *array;
    }
    const std::string fieldName = freeTimestampFieldName(reader, fields);

    // Both numbers are settled before either object is written, since the widget names the
    // dictionary and the form and page name the widget. If the counter stands at 50 and a new form
    // takes it, the signature gets 51, the widget 52, and the counter goes on at 53.
    const std::int64_t s = update.nextNumber;
    const PdfRef sigRef{s, 0};
    const PdfRef widgetRef{s + 1, 0};
    update.nextNumber = s + 2;

    // The form and the catalog, the widget, the page that shows it, and the signature
    // dictionary, which goes first so that its placeholders lie at known offsets.
    fields.push_back(PdfObject::ref(widgetRef));
    form.dict.set("Fields", PdfObject::array(std::move(fields)));
    form.dict.set("SigFlags", PdfObject::integer(3));
    // A form inside the catalog is saved with the catalog below; any other form is written as its
    // own object.
    if (form.direct) {
        catalog.set("AcroForm", PdfObject::dict(std::move(form.dict)));
    } else {
        update.add(*form.ref, write(PdfObject::dict(std::move(form.dict))));
    }
    update.add(rootRef, write(PdfObject::dict(std::move(catalog))));
    update.add(widgetRef, write(PdfObject::dict(timestampWidget(fieldName, sigRef, page))));

    PdfDict pageDict = page.dict;
    PdfArray annots;
    {
        // The list may stand behind a reference. It is resolved, extended and written straight
        // into the page, so the old list object is left untouched.
        const PdfObject value = resolvedEntry(reader, pageDict, "Annots");
        if (const PdfArray* array = value.asArray()) annots = *array;
    }
    annots.push_back(PdfObject::ref(widgetRef));
    pageDict.set("Annots", PdfObject::array(std::move(annots)));
    update.add(page.ref, write(PdfObject::dict(std::move(pageDict))));

    // Added as raw bytes, not through write(), because the offsets rely on this exact spacing.
    update.add(sigRef, timestampDictionary());
    // writeByteRange() assumes this position; without it the offsets would point into some other
    // object.
    update.leading.insert(s);

    PdfUpdate::Finished tail = update.finish(pdf);
    const TimestampRanges ranges =
        writeByteRange(tail, static_cast<std::int64_t>(pdf.size()), sigRef);
    return stamped(pdf, std::move(tail.bytes), ranges, timestamp);
}

// Throws the stored exception again to sort it by type, so `failure` must not be null.
Result failedResult(const TimestampOutcome& outcome, const std::exception_ptr& failure) {
    std::string reason;
    try {
        std::rethrow_exception(failure);
    } catch (const PdfSyntaxError& e) {
        reason = localizedFormat("core_pdf_parse_failed", e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        // Takes the system's text for the error code alone, without the paths that what() may
        // include.
        reason = e.code().message();
    } catch (...) {
        reason = ValidationData::describe(failure);
    }
    Result result;
    result.level = outcome.added ? "B-T" : "B-B";
    result.missing = {localizedFormat("core_ltv_add_failed", reason)};
    return result;
}

// Runs from reading the signature to the finished file, building the result in memory; an
// exception on the way leaves the caller with the input it had. Missing validation data is no
// failure: it is noted and lowers the level reported.
std::pair<Bytes, Result> add(ByteView input, bool archive, const ValidationData::Network& network,
                             const Timestamp& timestamp) {
    const Timestamp stamp = timestamp ? timestamp : Timestamp(CMSSigner::timestampSource());

    // Kept in full beside the trimmed CMS, because the /VRI key below is computed from the
    // untrimmed bytes.
    const Bytes contents = lastSignatureContents(input);
    // Other signers (NSS among them) write the CMS with indefinite lengths, which BER allows;
    // such a value is read in its definite-length form instead of being refused.
    const Bytes cms = [&] {
        if (contents.size() >= 2 && contents[0] == 0x30 && contents[1] == 0x80) {
            std::size_t offset = 0;
            return DER::reencode(contents, offset);
        }
        return trimmedDER(contents);
    }();
    std::vector<X509Cert> pool = CMSInspect::certificates(cms);
    const std::optional<X509Cert> signer = CMSInspect::signerCertificate(cms, pool);
    if (!signer) throw SigningError::fromKey("core_ltv_signer_cert_missing");

    // The timestamp authority's certificates join the pool before any collection: the collector
    // takes its pool once, when it is made.
    const std::optional<Bytes> token = CMSInspect::signatureTimestampToken(cms);
    std::optional<X509Cert> tsa;
    std::vector<std::string> notes;
    // Without a timestamp, or without its signer's certificate, the work goes on with the signer
    // alone and a note is kept for the result.
    if (!token) {
        notes.push_back(localizedFormat("core_ltv_no_signature_timestamp"));
    } else {
        const std::vector<X509Cert> tsaCertificates = CMSInspect::certificates(*token);
        tsa = CMSInspect::signerCertificate(*token, tsaCertificates);
        if (!tsa) {
            notes.push_back(localizedFormat("core_ltv_tsa_cert_missing"));
        } else {
            for (const X509Cert& c : tsaCertificates) {
                // Certificates are compared by their DER bytes, so one present in both the
                // signature and the token enters the pool once.
                const bool known = std::any_of(pool.begin(), pool.end(),
                                               [&](const X509Cert& p) { return p.der == c.der; });
                if (!known) pool.push_back(c);
            }
        }
    }

    // The pool is moved away here and must not be used afterwards.
    ValidationData collector(network, std::move(pool));
    collector.collect(*signer, localizedFormat("core_ltv_role_signer"));
    if (tsa) collector.collect(*tsa, localizedFormat("core_ltv_role_timestamp"));

    Result result;
    result.missing = collector.missing();
    result.missing.insert(result.missing.end(), notes.begin(), notes.end());
    const std::string key = vriKey(contents);
    Bytes out = addDSS(input, collector, key);
    result.certificates = static_cast<int>(collector.certificates().size());
    result.ocsp = static_cast<int>(collector.ocspResponses().size());
    result.crl = static_cast<int>(collector.crls().size());
    if (!token) {
        result.level = "B-B";
    } else {
        // Any note counts, including those about the timestamp authority: a timestamped signature
        // reaches B-LT only with nothing missing.
        result.level = result.missing.empty() ? "B-LT" : "B-T";
    }

    if (archive) {
        // Stamps the output of addDSS(), not the input, so that the timestamp also covers the
        // validation data just added.
        out = addDocumentTimestamp(out, stamp);
        if (result.level == "B-LT") {
            result.level = "B-LTA";
        } else {
            // The document timestamp is in the file, but the level stays as it was, and the note
            // names that level as the reason it is not B-LTA.
            result.missing.push_back(
                localizedFormat("core_ltv_doc_timestamp_incomplete", result.level));
        }
    }
    return {std::move(out), std::move(result)};
}

}  // namespace tavremul::PdfLtv
