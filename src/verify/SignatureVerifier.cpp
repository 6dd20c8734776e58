#include "verify/SignatureVerifier.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "foundation/Error.h"
#include "foundation/Localization.h"
#include "foundation/Oids.h"
#include "foundation/Owned.h"
#include "foundation/X500.h"
#include "pdf/PdfDate.h"
#include "pdf/PdfForm.h"
#include "pdf/PdfModificationCheck.h"
#include "pdf/PdfObject.h"
#include "pdf/PdfPageInk.h"
#include "pdf/PdfParser.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfView.h"
#include "pdf/PdfWorkBudget.h"
#include "signature/CMSSigner.h"
#include "signature/CmsContents.h"
#include "signature/SignatureCheck.h"
#include "signature/SigningError.h"
#include "signature/TimestampToken.h"
#include "verify/RangeHashing.h"

namespace tavremul::SignatureVerifier {

namespace {

// The user-visible description of whatever a check threw.
// The reader's and the system's own texts are technical English or the C library's wording:
// they follow a sentence in the interface language.
std::string describe(const std::exception& error) {
    if (auto* signing = dynamic_cast<const SigningError*>(&error)) return signing->message();
    if (auto* pdf = dynamic_cast<const PdfSyntaxError*>(&error))
        return localizedFormat("core_pdf_parse_failed", pdf->text());
    if (auto* system = dynamic_cast<const std::system_error*>(&error))
        return localizedFormat("core_file_open_failed", system->code().message());
    if (auto* localized = dynamic_cast<const Error*>(&error)) return localized->message();
    return localizedFormat("core_verify_structure_unreadable", error.what());
}

SigningError byteRangeFailure() {
    return SigningError::fromKey("core_pdf_parse_failed", "ByteRange");
}

}  // namespace

// ---- shared helpers ----

void setFailure(Result& record, std::string_view description) {
    record.valid = false;
    record.error = localizedFormat("core_verify_failed", description);
}

void fillCertificate(Result& record, const X509Cert& certificate, TimePoint now) {
    try {
        record.signerName = X500::commonName(certificate.subjectRaw);
    } catch (...) {
        record.signerName.clear();
    }
    try {
        record.issuer = X500::commonName(certificate.issuerRaw);
    } catch (...) {
        record.issuer.clear();
    }
    std::size_t first = 0;
    while (first < certificate.serialMagnitude.size() && certificate.serialMagnitude[first] == 0) {
        ++first;
    }
    record.serial = hexString(ByteView(certificate.serialMagnitude).subspan(first));
    record.selfSigned =
        !certificate.subjectRaw.empty() && certificate.subjectRaw == certificate.issuerRaw;
    std::transform(record.serial.begin(), record.serial.end(), record.serial.begin(),
                   [](char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 32) : c; });
    try {
        const auto [notBefore, notAfter] = validity(certificate);
        record.certificateNotAfter = notAfter;
        record.certificateInValidity = notBefore <= now && now <= notAfter;
    } catch (...) {
    }
}

DigestAlgorithm digestAlgorithm(std::string_view oid) {
    return Digest::algorithmOf(oid).value_or(DigestAlgorithm::sha256);
}

std::optional<SignatureScheme> secAlgorithm(std::string_view signatureOid,
                                            std::string_view digestOid) {
    if (auto scheme = X509Cert::algorithm(signatureOid)) return scheme;
    const bool rsa = signatureOid == Oid::rsaEncryption;
    const bool ec = signatureOid == Oid::ecPublicKey;
    if (!rsa && !ec) return std::nullopt;
    if (digestOid == Oid::sha256) {
        return rsa ? SignatureScheme::rsaPkcs1Sha256 : SignatureScheme::ecdsaSha256;
    }
    if (digestOid == Oid::sha384) {
        return rsa ? SignatureScheme::rsaPkcs1Sha384 : SignatureScheme::ecdsaSha384;
    }
    if (digestOid == Oid::sha512) {
        return rsa ? SignatureScheme::rsaPkcs1Sha512 : SignatureScheme::ecdsaSha512;
    }
    // ECDSA with SHA-1 has no scheme of ours; it is not accepted.
    if (digestOid == Oid::sha1 && rsa) return SignatureScheme::rsaPkcs1Sha1;
    return std::nullopt;
}

bool verifySignature(const X509Cert& certificate, SignatureScheme scheme, ByteView message,
                     ByteView signature) noexcept {
    return SignatureCheck::verify(certificate.publicKeyInfo, scheme, message, signature);
}

// ---- CMS ----

std::vector<DER::Node> signerInfos(ByteView cms) {
    const std::vector<DER::Node> contentInfo = DER::parseAll(DER::parse(cms).content);
    if (contentInfo.size() < 2) throw DER::DERError();
    const std::vector<DER::Node> explicitContent = DER::parseAll(contentInfo[1].content);
    if (explicitContent.empty()) throw DER::DERError();
    const std::vector<DER::Node> signedData = DER::parseAll(explicitContent[0].content);
    for (auto it = signedData.rbegin(); it != signedData.rend(); ++it) {
        if (it->tag == 0x31) return DER::parseAll(it->content);
    }
    return {};
}

namespace {

// The signed content, wherever it lies: its digest by a digest algorithm's identifier, and the
// content itself (wanted only by the rare signature without signed attributes).
struct SignedContent {
    std::function<Bytes(std::string_view digestOid)> digest;
    std::function<Bytes()> bytes;
};

// `fill` over signed content that may lie in a file (the byte ranges of a PDF signature, the
// original of a detached signature).
void fillContent(Result& record, ByteView cms, const SignedContent& content) {
    const std::vector<X509Cert> certificates = CMSInspect::certificates(cms);
    const std::vector<DER::Node> infos = signerInfos(cms);
    std::optional<X509Cert> signer;
    if (!infos.empty()) signer = CMSInspect::signerCertificate(cms, certificates);
    if (infos.empty() || !signer) throw SigningError::fromKey("core_verify_cert_unreadable");

    const std::vector<DER::Node> elements = DER::parseAll(infos.front().content);
    if (elements.size() < 3) throw DER::DERError();
    const std::vector<DER::Node> digestAlgorithm = DER::parseAll(elements[2].content);
    if (digestAlgorithm.empty()) throw DER::DERError();
    const std::string digestOid = digestAlgorithm.front().oidString().value_or("");

    const DER::Node* signedAttributes = nullptr;
    for (const DER::Node& element : elements) {
        if (element.tag == 0xA0) {
            signedAttributes = &element;
            break;
        }
    }
    const std::size_t algorithmAt = signedAttributes ? 4 : 3;
    if (elements.size() < algorithmAt + 2) throw DER::DERError();
    const std::vector<DER::Node> algorithm = DER::parseAll(elements[algorithmAt].content);
    if (algorithm.empty()) throw DER::DERError();
    const std::string signatureOid = algorithm.front().oidString().value_or("");
    Bytes signature = elements[algorithmAt + 1].content;

    Bytes signedAttributesMessage;
    bool contentMatches = false;
    if (signedAttributes) {
        bool digestMatched = false;
        std::optional<Bytes> contentDigest;
        for (const DER::Node& attribute : DER::parseAll(signedAttributes->content)) {
            const std::vector<DER::Node> parts = DER::parseAll(attribute.content);
            if (parts.empty()) throw DER::DERError();
            const std::string type = parts[0].oidString().value_or("");
            if (type != Oid::messageDigest && type != Oid::signingTime) continue;
            if (parts.size() < 2) throw DER::DERError();
            const std::vector<DER::Node> values = DER::parseAll(parts[1].content);
            if (values.empty()) throw DER::DERError();
            if (type == Oid::messageDigest) {
                if (!contentDigest) contentDigest = content.digest(digestOid);
                digestMatched = values.front().content == *contentDigest;
            } else {
                record.signingTime = asn1Time(values.front());
            }
        }
        contentMatches = digestMatched;
        signedAttributesMessage = signedAttributes->raw;
        signedAttributesMessage[0] = 0x31;
    } else {
        contentMatches = true;
    }
    // Without signed attributes the content itself was signed; it is read whole for that rare
    // form only, as the signature schemes hash one message.
    Bytes joined;
    ByteView message = signedAttributesMessage;
    if (!signedAttributes) {
        joined = content.bytes();
        message = joined;
    }

    if (signatureOid.rfind(Oid::ansiX962, 0) == 0) signature = CMSSigner::ecdsaDER(signature);

    bool verified = false;
    if (signatureOid == Oid::rsassaPss) {
        const ByteView parameters = algorithm.size() > 1 ? ByteView(algorithm[1].raw) : ByteView();
        const auto pss = SignatureCheck::pssParameters(parameters);
        if (!pss) throw SigningError::fromKey("core_verify_unsupported_algorithm", signatureOid);
        verified = SignatureCheck::verifyPss(signer->publicKeyInfo, *pss, message, signature);
    } else {
        const std::optional<SignatureScheme> scheme = secAlgorithm(signatureOid, digestOid);
        if (!scheme) throw SigningError::fromKey("core_verify_unsupported_algorithm", signatureOid);
        verified = verifySignature(*signer, *scheme, message, signature);
    }

    record.valid = verified && contentMatches;
    record.broken = !record.valid;
    if (verified && !contentMatches) {
        record.error = localizedFormat("core_verify_modified_after_signing");
    }
    fillCertificate(record, *signer);
}

}  // namespace

void fill(Result& record, ByteView cms, ByteView content) {
    fillContent(
        record, cms,
        {[&](std::string_view oid) { return Digest::compute(digestAlgorithm(oid), content); },
         [&] { return Bytes(content.begin(), content.end()); }});
}

// ---- PDF ----

namespace {

using NumberSet = std::unordered_set<std::int64_t>;

// One signature or document timestamp of the file: the value of a signature field of the form.
struct Found {
    PdfForm::ValueKind kind = PdfForm::ValueKind::signature;
    std::string name;             // the field's name
    std::optional<PdfRef> value;  // its dictionary; absent when the field holds it directly
    PdfDict dict;
    // Where its parts lie, once located: the dictionary's object, the Contents string
    // [contentsStart, contentsEnd) that is the gap between the two signed ranges, and the end of
    // the signed revision (the second range's end).
    std::int64_t offset = -1;
    std::int64_t contentsStart = 0, contentsEnd = 0, revisionEnd = 0;
    bool located = false;
    Bytes contents;  // the Contents string's bytes
    // What its own check found out.
    Result record;
    bool verified = false;
    bool failed = false;
    bool broken = false;          // judged, and it does not hold (see Result::broken)
    bool permittedShown = false;  // see Result::permittedChangesShown
    std::string failure;          // why, when there is a reason to tell
    std::string changedAfter;     // see Result::Signature::changedAfter
};

SigningError contentsFailure() {
    return SigningError::fromKey("core_pdf_parse_failed", "Contents");
}

// A hexadecimal string's body as PDF reads it: white space between digits is ignored and a
// missing last digit is 0. False for any other byte.
bool pdfHexString(ByteView text, Bytes& out) {
    Bytes result;
    result.reserve(text.size() / 2 + 1);
    int pending = -1;
    for (const std::uint8_t c : text) {
        if (PdfParser::isWhite(c)) continue;
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return false;
        if (pending < 0) {
            pending = digit;
        } else {
            result.push_back(static_cast<std::uint8_t>(pending * 16 + digit));
            pending = -1;
        }
    }
    if (pending >= 0) result.push_back(static_cast<std::uint8_t>(pending * 16));
    out = std::move(result);
    return true;
}

// Nothing but white space from `from` to the end.
bool onlyWhiteAfter(const PdfInput& file, std::int64_t from) {
    PdfInputCursor bytes(file);
    for (std::int64_t i = std::max<std::int64_t>(from, 0); i < bytes.size(); ++i) {
        if (!PdfParser::isWhite(bytes[i])) return false;
    }
    return true;
}

// The signatures and document timestamps of the newest revision's form, each dictionary once,
// in the order of the field tree.
std::vector<Found> findSignatures(PdfReader& reader, const std::vector<PdfForm::Node>& nodes) {
    std::vector<Found> out;
    NumberSet seen;
    for (const PdfForm::Node& node : nodes) {
        if (node.type != "Sig" || node.value->isNull()) continue;
        const PdfRef* ref = node.value->asRef();
        if (ref && !seen.insert(ref->num).second) continue;
        PdfObject value;
        try {
            value = reader.resolve(*node.value);
        } catch (const PdfBudgetExceeded&) {
            throw;
        } catch (const PdfRepairNeeded&) {
            throw;
        } catch (const PdfSyntaxError& error) {
            // A signature field whose value does not even read: a signature that fails.
            Found found;
            found.name = node.name;
            if (ref) found.value = *ref;
            found.failed = true;
            found.failure = localizedFormat("core_verify_failed", error.text());
            out.push_back(std::move(found));
            continue;
        }
        const PdfDict* dict = value.asDict();
        if (!dict) continue;
        const auto kind = PdfForm::signatureKind(*dict);
        if (!kind) continue;
        Found found;
        found.kind = *kind;
        found.name = node.name;
        if (ref) found.value = *ref;
        found.dict = *dict;
        out.push_back(std::move(found));
    }
    return out;
}

// Reads the signature dictionary where its cross-reference entry puts it and ties it to its byte
// range: the range starts the file, its gap is exactly this dictionary's Contents string ("<",
// hexadecimal digits, ">"), and it ends where a revision of the file ends, after the dictionary.
void locate(PdfReader& reader, Found& found) {
    if (!found.value) throw byteRangeFailure();
    const auto entry = reader.entries().find(found.value->num);
    if (entry == reader.entries().end() || entry->second.kind != PdfReader::Entry::Kind::Offset) {
        throw byteRangeFailure();
    }
    const std::int64_t offset = entry->second.offset();
    const PdfInput& file = reader.input();
    PdfParser p(file, offset);
    if (p.integer() != found.value->num) throw byteRangeFailure();
    p.integer();
    if (p.word() != "obj") throw byteRangeFailure();
    p.skipWhite();
    const std::int64_t size = file.size();
    auto at = [&](std::int64_t i, char c) {
        return i >= 0 && i < size && p.byteAt(i) == static_cast<std::uint8_t>(c);
    };
    if (!at(p.pos, '<') || !at(p.pos + 1, '<')) throw byteRangeFailure();
    p.pos += 2;
    std::optional<std::pair<std::int64_t, std::int64_t>> contents;
    std::optional<PdfObject> range;
    for (;;) {
        p.skipWhite();
        if (at(p.pos, '>') && at(p.pos + 1, '>')) {
            p.pos += 2;
            break;
        }
        const PdfObject key = p.object(1);
        if (!key.asName()) throw byteRangeFailure();
        p.skipWhite();
        const std::int64_t start = p.pos;
        const PdfObject value = (at(p.pos, '>') && at(p.pos + 1, '>')) ? PdfObject() : p.object(1);
        // A key given twice would be read one way by some readers and the other way by others.
        if (*key.asName() == "Contents") {
            if (contents) throw byteRangeFailure();
            contents.emplace(start, p.pos);
        } else if (*key.asName() == "ByteRange") {
            if (range) throw byteRangeFailure();
            range = value;
        }
    }
    if (p.word() != "endobj") throw byteRangeFailure();
    const std::int64_t objectEnd = p.pos;
    if (!contents || !range || !range->asArray() || range->asArray()->size() != 4) {
        throw byteRangeFailure();
    }
    std::int64_t b[4];
    for (std::size_t i = 0; i < 4; ++i) {
        const std::int64_t* v = (*range->asArray())[i].asInt();
        if (!v) throw byteRangeFailure();
        b[i] = *v;
    }
    const auto [start, end] = *contents;
    if (b[0] != 0 || b[1] != start || b[2] != end || b[3] < 0 || b[3] > size - end ||
        end + b[3] < objectEnd) {
        throw byteRangeFailure();
    }
    // The gap holds the Contents string and nothing else: "<", hexadecimal digits, ">".
    if (end - start < 2 || !at(start, '<') || !at(end - 1, '>')) throw contentsFailure();
    const Bytes hex = file.bytes(start + 1, end - start - 2);
    if (!pdfHexString(hex, found.contents)) throw contentsFailure();
    // The signed bytes end where a revision ends: its "%%EOF" marker and end-of-line.
    const std::int64_t revisionEnd = end + b[3];
    std::int64_t last = revisionEnd;
    while (last > 0 && PdfParser::isWhite(p.byteAt(last - 1))) --last;
    static constexpr std::string_view kEof = "%%EOF";
    const auto eofSize = static_cast<std::int64_t>(kEof.size());
    if (last < eofSize) throw byteRangeFailure();
    const Bytes marker = file.bytes(last - eofSize, eofSize);
    if (!std::equal(kEof.begin(), kEof.end(), marker.begin(), marker.end())) {
        throw byteRangeFailure();
    }
    found.offset = offset;
    found.contentsStart = start;
    found.contentsEnd = end;
    found.revisionEnd = revisionEnd;
    found.located = true;
}

// The CMS in the Contents string: its one DER element; only zeros may follow it.
Bytes tokenOf(const Found& found) {
    const Bytes& bytes = found.contents;
    std::size_t offset = 0;
    Bytes token = DER::reencode(bytes, offset, 0);
    if (std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end(),
                    [](std::uint8_t b) { return b != 0; })) {
        throw contentsFailure();
    }
    return token;
}

// One verification of a PDF file: the file, its newest revision, the readers of the signed
// revisions, and the work they may spend together.
class PdfVerification {
public:
    PdfVerification(const PdfInput& file, PrefixHasher& hasher)
        : file_(file),
          hasher_(hasher),
          budget_(PdfWorkBudget::forFile(static_cast<std::size_t>(file.size()))),
          newest_(file, {&budget_, true}) {}

    Result run() {
        Result record;
        record.longTermData = hasSecurityStore();
        std::vector<Found> found = findSignatures(newest_, views_.nodes(newest_));
        for (Found& f : found) {
            if (!f.failed) guarded(f, [&] { locate(newest_, f); });
        }
        // File order: the oldest signed revision first.
        std::stable_sort(found.begin(), found.end(),
                         [](const Found& a, const Found& b) { return a.offset < b.offset; });

        // Whatever follows the first signed revision must be plain incremental updates.
        std::optional<std::int64_t> firstEnd;
        for (const Found& f : found) {
            if (f.located && (!firstEnd || f.revisionEnd < *firstEnd)) firstEnd = f.revisionEnd;
        }
        bool clean = true;
        if (firstEnd && !onlyWhiteAfter(file_, *firstEnd)) {
            clean =
                PdfModificationCheck::updatesAreClean(newest_, static_cast<std::size_t>(*firstEnd));
        }

        std::optional<std::string> ambiguous;
        if (clean) {
            std::vector<std::pair<std::int64_t, std::int64_t>> contents;
            for (const Found& f : found) {
                if (f.located) contents.emplace_back(f.contentsStart, f.contentsEnd);
            }
            ambiguous = PdfModificationCheck::ambiguity(
                newest_, static_cast<std::size_t>(firstEnd.value_or(file_.size())), contents);
        }

        for (Found& f : found) {
            if (f.located && !ambiguous) guarded(f, [&] { check(f, found); });
        }
        if (!ambiguous) ambiguous = ambiguous_;
        for (Found& f : found) {
            if (f.verified && !f.failed && !ambiguous) guarded(f, [&] { checkStamps(f, found); });
        }

        const Found* newest = nullptr;
        for (const Found& f : found) {
            if (f.kind == PdfForm::ValueKind::signature) {
                ++record.signatureCount;
                newest = &f;
            } else if (f.verified) {
                record.documentTimestamp = true;
            }
        }
        listSignatures(record, found);
        if (newest) {
            const Result& r = newest->record;
            record.signerName = r.signerName;
            record.issuer = r.issuer;
            record.serial = r.serial;
            record.signingTime = r.signingTime;
            record.certificateNotAfter = r.certificateNotAfter;
            record.certificateInValidity = r.certificateInValidity;
            record.selfSigned = r.selfSigned;
        }
        if (record.signatureCount == 0) {
            record.error = localizedFormat("core_verify_pdf_no_signature");
            return record;
        }
        if (!clean) {
            record.error = localizedFormat("core_verify_pdf_needs_repair");
            return record;
        }
        if (ambiguous) {
            record.error = localizedFormat("core_verify_pdf_ambiguous", *ambiguous);
            return record;
        }
        for (std::size_t i = 0; i < found.size(); ++i) {
            const Found& f = found[i];
            if (!f.failed) continue;
            record.broken = f.broken;
            record.permittedChangesShown = f.permittedShown;
            if (found.size() == 1) {
                record.error = f.failure;
            } else {
                // With more than one, the error names the one that fails: the signer shown is
                // the newest signature's, whichever failed.
                const std::string name = f.name.empty() ? "#" + std::to_string(i + 1) : f.name;
                const std::string reason = f.failure.empty()
                                               ? localizedFormat("core_verify_signature_invalid")
                                               : f.failure;
                record.error = localizedFormat("core_verify_pdf_named_failure", name, reason);
            }
            return record;
        }
        record.valid = true;
        return record;
    }

    const PdfWorkBudget& budget() const { return budget_; }

    // Every signature and document timestamp in file order, each as its own check left it, and
    // the notice of a page that changed after an earlier signature.
    void listSignatures(Result& record, const std::vector<Found>& found) {
        std::optional<std::int64_t> certifying;
        try {
            certifying = certifyingSignature();
        } catch (const PdfSyntaxError&) {
        }
        for (const Found& f : found) {
            Result::Signature s;
            const Result& r = f.record;
            s.signerName = r.signerName;
            s.issuer = r.issuer;
            s.serial = r.serial;
            s.signingTime = r.signingTime;
            s.selfSigned = r.selfSigned;
            s.documentTimestamp = f.kind == PdfForm::ValueKind::documentTimestamp;
            s.certifying = certifying && f.value && f.value->num == *certifying;
            // Holds: its value verifies and nothing after it changed what it covers.
            s.intact = (s.documentTimestamp ? f.verified : r.valid) && !f.failed;
            if (f.failed) {
                s.error = f.failure.empty() ? localizedFormat("core_verify_signature_invalid")
                                            : f.failure;
            }
            s.changedAfter = f.changedAfter;
            if (!f.failed && !f.changedAfter.empty() && record.notice.empty()) {
                const std::string who = !s.signerName.empty() ? s.signerName : f.name;
                record.notice =
                    localizedFormat("core_verify_shown_changed_after", who, f.changedAfter);
            }
            record.signatures.push_back(std::move(s));
        }
    }

    // A reader of this verification met damage only a repair could read past.
    bool repairNeeded() const {
        if (newest_.needsRepair()) return true;
        return std::any_of(revisions_.begin(), revisions_.end(),
                           [](const auto& r) { return r.second->needsRepair(); });
    }

private:
    bool hasSecurityStore() {
        try {
            const PdfObject* root = newest_.trailer().get("Root");
            // Looked at where the reader keeps it: a catalog may hold a form of many fields.
            const PdfObject* dict = root ? &newest_.resolvedInPlace(*root) : nullptr;
            const PdfObject* dss = dict && dict->asDict() ? dict->asDict()->get("DSS") : nullptr;
            return dss && newest_.resolvedInPlace(*dss).asDict();
        } catch (const PdfBudgetExceeded&) {
            throw;
        } catch (const PdfRepairNeeded&) {
            throw;
        } catch (const PdfSyntaxError&) {
            return false;  // what cannot be read holds no store; the signatures will say more
        }
    }

    // Runs one step of a signature's check; what fails there fails that signature only, unless
    // it ends the whole verification (the budget, a repair).
    template <typename F>
    void guarded(Found& f, F&& step) {
        try {
            step();
        } catch (const std::exception& error) {
            if (budget_.exceeded() || repairNeeded() ||
                dynamic_cast<const PdfRepairNeeded*>(&error)) {
                throw;
            }
            f.failed = true;
            f.failure = localizedFormat("core_verify_failed", describe(error));
        }
    }

    // The reader of the revision that ends at `end`.
    PdfReader& revision(std::int64_t end) {
        if (onlyWhiteAfter(file_, end)) return newest_;
        auto it = revisions_.find(end);
        if (it == revisions_.end()) {
            // What the signed revision shares with the newest is read once.
            auto reader = std::make_unique<PdfReader>(
                file_.first(end), PdfReader::Options{&budget_, true, false, &newest_});
            it = revisions_.emplace(end, std::move(reader)).first;
        }
        return *it->second;
    }

    // SHA-256 and the other digests of a signature's two ranges, read from the file; the first
    // starts the file, so the hashing that ran while the structure was read serves SHA-256.
    Bytes rangeDigest(std::string_view oid, std::span<const ByteRange> content) {
        if (isSha256(oid)) {
            if (auto d = hasher_.digest(content)) return *d;
        }
        return digestRanges(oid, file_, content);
    }

    void check(Found& f, const std::vector<Found>& all) {
        // The signed revision holds this signature in its own form, at the same place.
        PdfReader& signedRevision = revision(f.revisionEnd);
        bool own = false;
        for (const PdfForm::Node& node : views_.nodes(signedRevision)) {
            const PdfRef* r = node.value->asRef();
            if (r && r->num == f.value->num) own = true;
        }
        const auto entry = signedRevision.entries().find(f.value->num);
        if (!own || entry == signedRevision.entries().end() ||
            entry->second.kind != PdfReader::Entry::Kind::Offset ||
            entry->second.offset() != f.offset) {
            // A later update put another dictionary where this signature was signed.
            f.broken = true;
            throw byteRangeFailure();
        }

        const ByteRange content[] = {
            {0, f.contentsStart},
            {f.contentsEnd, f.revisionEnd - f.contentsEnd},
        };
        const Bytes token = tokenOf(f);
        if (f.kind == PdfForm::ValueKind::signature) {
            fillContent(f.record, token,
                        {[&](std::string_view oid) { return rangeDigest(oid, content); },
                         [&] {
                             Bytes joined = file_.bytes(content[0].offset, content[0].length);
                             const Bytes second = file_.bytes(content[1].offset, content[1].length);
                             joined.insert(joined.end(), second.begin(), second.end());
                             return joined;
                         }});
            if (!f.record.signingTime) {
                // PAdES puts the signing time into the dictionary, not into the CMS.
                const PdfObject* m = f.dict.get("M");
                if (auto text = m ? m->textValue() : std::nullopt) {
                    f.record.signingTime = PdfDate::parse(*text);
                }
            }
            if (!f.record.valid) {
                f.failed = true;
                f.broken = f.record.broken;
                f.failure = f.record.error;
                return;
            }
        } else {
            bool ok = false;
            try {
                const TimestampToken::Imprint imprint = TimestampToken::imprint(token);
                ok = rangeDigest(imprint.algorithm, content) == imprint.hash &&
                     TimestampToken::signedByTimestampAuthority(token);
            } catch (const DER::DERError&) {
            }
            if (!ok) {
                f.failed = true;
                f.broken = true;
                f.failure = localizedFormat("core_verify_pdf_timestamp_invalid");
                return;
            }
        }
        f.verified = true;

        // What later updates did may only be what later signing steps do.
        if (onlyWhiteAfter(file_, f.revisionEnd)) return;
        PdfModificationCheck::Later later;
        for (const Found& other : all) {
            if (!other.located || other.revisionEnd <= f.revisionEnd) continue;
            (other.kind == PdfForm::ValueKind::signature ? later.signatures : later.timestamps)
                .insert(other.value->num);
        }
        // Only a signature that verified certifies (this one, or an earlier one: file order).
        for (const Found& other : all) {
            if (other.verified && other.kind == PdfForm::ValueKind::signature) {
                later.verified.insert(other.value->num);
            }
        }
        const PdfModificationCheck::Verdict verdict =
            PdfModificationCheck::judge(signedRevision, newest_, later, &views_);
        if (verdict.kind == PdfModificationCheck::Verdict::Kind::ambiguous) {
            ambiguous_ = verdict.reason;
        } else if (verdict.kind == PdfModificationCheck::Verdict::Kind::permittedButShown) {
            f.failed = true;
            f.permittedShown = true;
            f.failure = verdict.reason;
        } else if (verdict.kind == PdfModificationCheck::Verdict::Kind::modified) {
            f.failed = true;
            f.broken = true;
            f.changedAfter = verdict.reason;
            f.failure =
                localizedFormat("core_verify_modified_after_signing") + " " + verdict.reason;
        }
    }

    // A later signature's stamp over content this one signed. Signing may add a stamp, but one
    // over what was signed changes what the page shows. A certification promised the content as
    // certified: that no longer holds. Without one, this signature still holds over its bytes;
    // its entry and the result say what changed. Run once every signature is checked, so that
    // the later signer is named.
    void checkStamps(Found& f, const std::vector<Found>& all) {
        auto covered = stampOverSignedContent(f, revision(f.revisionEnd), all);
        if (!covered) return;
        f.changedAfter = *covered;
        if (certification(all)) {
            f.failed = true;
            f.broken = true;
            f.failure = localizedFormat("core_verify_modified_after_signing") + " " + *covered +
                        " " + localizedFormat("core_verify_change_not_permitted");
        }
    }

    // The level a certification of the document permits (/Perms /DocMDP), if certified by a
    // signature that verified.
    std::optional<int> certification(const std::vector<Found>& all) {
        PdfModificationCheck::Later verified;
        for (const Found& f : all) {
            if (f.verified && f.value && f.kind == PdfForm::ValueKind::signature) {
                verified.verified.insert(f.value->num);
            }
        }
        return PdfModificationCheck::certificationOf(views_.view(newest_), verified).level;
    }

    // The object number of the signature dictionary the catalog's certification names.
    std::optional<std::int64_t> certifyingSignature() {
        const PdfObject* root = newest_.trailer().get("Root");
        const PdfDict* catalog = root ? newest_.resolvedInPlace(*root).asDict() : nullptr;
        const PdfObject* perms = catalog ? catalog->get("Perms") : nullptr;
        const PdfDict* pd = perms ? newest_.resolvedInPlace(*perms).asDict() : nullptr;
        const PdfObject* docMdp = pd ? pd->get("DocMDP") : nullptr;
        const PdfRef* ref = docMdp ? docMdp->asRef() : nullptr;
        if (!ref) return std::nullopt;
        return ref->num;
    }

    // The visible stamps of a later signature in the newest revision: the pages (from 0) and
    // rectangles of the annotations naming it as their value that paint something.
    struct Stamp {
        std::size_t page = 0;
        PdfPageInk::Box rect;
    };
    // Found once per signature: every earlier one looks at them.
    const std::vector<Stamp>& stampsOf(const Found& later) {
        auto [it, added] = stamps_.try_emplace(later.value ? later.value->num : -1);
        if (added && later.value) it->second = findStamps(later);
        return it->second;
    }
    std::vector<Stamp> findStamps(const Found& later) {
        std::vector<Stamp> out;
        const auto found = annotationsByValue().find(later.value->num);
        if (found == annotationsByValue().end()) return out;
        for (const auto& [page, item] : found->second) {
            const PdfDict* dict = newest_.resolvedInPlace(item).asDict();
            const auto rect = dict ? shownRect(newest_, *dict, true) : std::nullopt;
            if (rect) out.push_back({page, *rect});
        }
        return out;
    }

    // The rectangle of an annotation that shows something on screen or on paper: not hidden;
    // with `drawn`, one whose appearance draws something (white included: a white box hides
    // what lies under it), or without one, a widget viewers paint from its colours (/MK).
    static std::optional<PdfPageInk::Box> shownRect(PdfReader& reader, const PdfDict& annotation,
                                                    bool drawn) {
        auto get = [&](const PdfDict& d, std::string_view key) -> const PdfObject* {
            const PdfObject* v = d.get(key);
            return v ? &reader.resolvedInPlace(*v) : nullptr;
        };
        const PdfObject* flags = get(annotation, "F");
        const std::int64_t f = flags && flags->asInt() ? *flags->asInt() : 0;
        // Hidden; or kept off the screen (and not shown where the pointer passes) and off paper
        // (not printed).
        if ((f & 2) || ((f & 32) && !(f & 256) && !(f & 4))) return std::nullopt;
        const PdfObject* ap = get(annotation, "AP");
        const PdfDict* apDict = ap ? ap->asDict() : nullptr;
        // An appearance: a stream, or of a dictionary of states the one /AS names.
        const auto appearance = [&](std::string_view key) -> const PdfObject* {
            const PdfObject* form = apDict ? get(*apDict, key) : nullptr;
            if (form && !form->asStream()) {
                const PdfDict* states = form->asDict();
                const PdfObject* as = get(annotation, "AS");
                const std::string* state = as ? as->asName() : nullptr;
                form = states && state ? get(*states, *state) : nullptr;
            }
            return form && form->asStream() ? form : nullptr;
        };
        const PdfObject* rect = get(annotation, "Rect");
        const PdfArray* items = rect ? rect->asArray() : nullptr;
        if (!items || items->size() != 4) return std::nullopt;
        double v[4];
        for (std::size_t i = 0; i < 4; ++i) {
            const PdfObject& item = reader.resolvedInPlace((*items)[i]);
            if (const auto* n = item.asInt()) {
                v[i] = static_cast<double>(*n);
            } else if (const auto* d = item.asReal()) {
                v[i] = *d;
            } else {
                return std::nullopt;
            }
        }
        if (drawn) {
            // What it shows where the pointer passes or presses (/R, /D) counts as well.
            PdfPageInk::Limits whiteShows;
            whiteShows.whiteShows = true;
            bool shows = !appearance("N") && paintedFromColours(reader, annotation);
            for (const std::string_view key : {"N", "R", "D"}) {
                const PdfObject* form = shows ? nullptr : appearance(key);
                shows = shows || (form && !PdfPageInk::ofForm(reader, *form, whiteShows).empty());
            }
            if (!shows) return std::nullopt;
        } else if (!appearance("N") && !paintedFromColours(reader, annotation)) {
            // Without an appearance, viewers still draw most annotations themselves (a field's
            // text, a note's icon, a square): as what a stamp may cover, every shown one counts,
            // but an empty signature field, which shows nothing.
            const PdfObject type = PdfForm::inherited(reader, annotation, "FT");
            if (type.isName("Sig")) return std::nullopt;
        }
        return PdfPageInk::Box::of(v[0], v[1], v[2], v[3]);
    }

    // A widget without an appearance that viewers paint as a box: a background colour in its
    // /MK, or a border colour with a border wider than nothing (/BS /W, else /Border's third
    // number, else 1).
    static bool paintedFromColours(PdfReader& reader, const PdfDict& widget) {
        auto get = [&](const PdfDict& d, std::string_view key) -> const PdfObject* {
            const PdfObject* v = d.get(key);
            return v ? &reader.resolvedInPlace(*v) : nullptr;
        };
        const PdfObject* subtype = get(widget, "Subtype");
        const PdfObject* mk = get(widget, "MK");
        const PdfDict* colours = mk ? mk->asDict() : nullptr;
        if (!subtype || !subtype->isName("Widget") || !colours) return false;
        const auto colour = [&](std::string_view key) {
            const PdfObject* value = get(*colours, key);
            return value && value->asArray() && !value->asArray()->empty();
        };
        if (colour("BG")) return true;
        if (!colour("BC")) return false;
        const auto number = [&](const PdfObject* value) -> std::optional<double> {
            if (!value) return std::nullopt;
            if (const auto* i = value->asInt()) return static_cast<double>(*i);
            if (const auto* r = value->asReal()) return *r;
            return std::nullopt;
        };
        if (const PdfObject* bs = get(widget, "BS")) {
            const PdfDict* style = bs->asDict();
            return number(style ? get(*style, "W") : nullptr).value_or(1) > 0;
        }
        const PdfObject* border = get(widget, "Border");
        const PdfArray* items = border ? border->asArray() : nullptr;
        if (items && items->size() >= 3) {
            return number(&reader.resolvedInPlace((*items)[2])).value_or(1) > 0;
        }
        return true;
    }

    // The annotations of the newest revision's pages whose value (own or a parent's) is a
    // reference, by the number it names, with their page (from 0): viewers draw what the pages'
    // /Annots list, in the form or not, as often as they list it.
    using Placed = std::vector<std::pair<std::size_t, PdfObject>>;
    const std::unordered_map<std::int64_t, Placed>& annotationsByValue() {
        if (!annotationsByValue_) {
            annotationsByValue_.emplace();
            const std::vector<PdfReader::Page> pages = newest_.pages();
            for (std::size_t i = 0; i < pages.size(); ++i) {
                const PdfObject* annots = pages[i].dict.get("Annots");
                const PdfArray* list =
                    annots ? newest_.resolvedInPlace(*annots).asArray() : nullptr;
                if (!list) continue;
                for (const PdfObject& a : *list) {
                    const PdfDict* d = newest_.resolvedInPlace(a).asDict();
                    // As deep as the change check follows a widget's parents (it refuses
                    // deeper chains): a value given from further up is not missed.
                    for (int depth = 0; d && depth <= 256; ++depth) {
                        if (const PdfObject* v = d->get("V")) {
                            if (const PdfRef* r = v->asRef()) {
                                (*annotationsByValue_)[r->num].emplace_back(i, a);
                            }
                            break;
                        }
                        const PdfObject* parent = d->get("Parent");
                        d = parent ? newest_.resolvedInPlace(*parent).asDict() : nullptr;
                    }
                }
            }
        }
        return *annotationsByValue_;
    }

    // What a page of a signed revision draws: its content and the annotations it shows, less
    // those numbered in `skip` (the widgets of later signatures, prepared before signing).
    PdfPageInk::Ink signedInk(PdfReader& revision, std::int64_t revisionEnd, std::size_t page,
                              const NumberSet& skip) {
        const auto key = std::make_pair(revisionEnd, page);
        if (auto it = inks_.find(key); it != inks_.end()) return it->second;
        PdfPageInk::Ink ink;
        const std::vector<PdfReader::Page> pages = revision.pages();
        if (page < pages.size()) {
            ink = PdfPageInk::ofPage(revision, pages[page]);
            const PdfObject* annots = pages[page].dict.get("Annots");
            const PdfArray* list = annots ? revision.resolvedInPlace(*annots).asArray() : nullptr;
            for (std::size_t i = 0; list && i < list->size() && !ink.everywhere; ++i) {
                const PdfObject& a = (*list)[i];
                if (const PdfRef* r = a.asRef(); r && skip.contains(r->num)) continue;
                const PdfDict* dict = revision.resolvedInPlace(a).asDict();
                if (!dict) continue;
                if (auto rect = shownRect(revision, *dict, false)) ink.boxes.push_back(*rect);
            }
        } else {
            ink.everywhere = true;
        }
        return inks_.emplace(key, std::move(ink)).first->second;
    }

    // The first later signature whose stamp lies over what `f`'s revision draws on that page:
    // the localized account of it, or nothing.
    std::optional<std::string> stampOverSignedContent(const Found& f, PdfReader& signedRevision,
                                                      const std::vector<Found>& all) {
        const auto isLater = [&](const Found& other) {
            return other.located && other.value && other.revisionEnd > f.revisionEnd &&
                   other.kind == PdfForm::ValueKind::signature;
        };
        NumberSet laterValues;
        for (const Found& other : all) {
            if (isLater(other)) laterValues.insert(other.value->num);
        }
        if (laterValues.empty()) return std::nullopt;
        NumberSet laterWidgets;
        for (const PdfForm::Node& node : views_.nodes(newest_)) {
            const PdfRef* r = node.value->asRef();
            if (node.widget && r && laterValues.contains(r->num)) laterWidgets.insert(node.number);
        }
        for (const Found& later : all) {
            if (!isLater(later)) continue;
            for (const Stamp& stamp : stampsOf(later)) {
                const PdfPageInk::Ink ink =
                    signedInk(signedRevision, f.revisionEnd, stamp.page, laterWidgets);
                if (!ink.covers(stamp.rect)) continue;
                const std::string who =
                    !later.record.signerName.empty() ? later.record.signerName : later.name;
                return localizedFormat("core_verify_stamp_over_signed_content",
                                       std::to_string(stamp.page + 1), who);
            }
        }
        return std::nullopt;
    }

    PdfInput file_;
    PrefixHasher& hasher_;
    PdfWorkBudget budget_;
    PdfReader newest_;
    std::map<std::int64_t, std::unique_ptr<PdfReader>> revisions_;
    PdfViewMemo views_;  // what the views of these readers share; dies before them
    std::optional<std::string> ambiguous_;  // a later revision reads two ways
    std::optional<std::unordered_map<std::int64_t, Placed>> annotationsByValue_;
    std::map<std::pair<std::int64_t, std::size_t>, PdfPageInk::Ink> inks_;
    std::map<std::int64_t, std::vector<Stamp>> stamps_;
};

}  // namespace

Result verifyPDF(const std::filesystem::path& file) {
    PdfInput input;
    try {
        input = PdfInput::openFile(file);
        if (input.size() <= kHeldWholeBytes)
            input = PdfInput::holding(input.bytes(0, input.size()));
    } catch (const std::exception& error) {
        Result record;
        setFailure(record, describe(error));
        return record;
    }
    return verifyPDF(input);
}

Result verifyPDF(const PdfInput& input) {
    Result record;
    std::optional<PdfVerification> verification;
    try {
        PrefixHasher hasher(input);
        verification.emplace(input, hasher);
        record = verification->run();
    } catch (const PdfBudgetExceeded&) {
        record.valid = false;
        record.error = localizedFormat("core_verify_pdf_budget");
    } catch (const PdfRepairNeeded&) {
        record.valid = false;
        record.error = localizedFormat("core_verify_pdf_needs_repair");
    } catch (const std::exception& error) {
        if (verification && verification->budget().exceeded()) {
            record.error = localizedFormat("core_verify_pdf_budget");
        } else if (verification && verification->repairNeeded()) {
            record.error = localizedFormat("core_verify_pdf_needs_repair");
        } else {
            setFailure(record, describe(error));
        }
        record.valid = false;
    } catch (...) {
        setFailure(record, "unknown failure");
    }
    return record;
}

// ---- CAdES ----

Result verifyCAdES(const std::filesystem::path& signature, const std::filesystem::path& original) {
    Result record;
    try {
        Bytes cms;
        {
            const PdfInput file = PdfInput::openFile(signature);
            const Bytes bytes = file.bytes(0, file.size());
            std::size_t offset = 0;
            cms = DER::reencode(bytes, offset, 0);
        }
        record.signatureCount = static_cast<std::int64_t>(signerInfos(cms).size());
        const PdfInput content = PdfInput::openFile(original);
        PrefixHasher hasher(content);
        const ByteRange whole[] = {{0, content.size()}};
        fillContent(record, cms,
                    {[&](std::string_view oid) {
                         std::optional<Bytes> d;
                         if (isSha256(oid)) d = hasher.digest(whole);
                         return d ? *d : digestRanges(oid, content, whole);
                     },
                     [&] { return content.bytes(0, content.size()); }});
    } catch (const std::exception& error) {
        setFailure(record, describe(error));
    } catch (...) {
        setFailure(record, "unknown failure");
    }
    return record;
}

}  // namespace tavremul::SignatureVerifier
