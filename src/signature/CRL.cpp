/*
 * Answers three questions about a DER revocation list: whether a serial is on it, what it says,
 * and whether a given issuer signed it. Each starts with parsed(), which checks the outer shape
 * and puts the TBS fields at fixed indexes; isRevoked() and read() then walk the entries found by
 * revokedList(). Neither of those two checks the signature, so a caller that relies on the answer
 * has to call signatureVerifies() as well. An entry that fails to parse is skipped without giving
 * up the rest.
 */
#include "signature/CRL.h"

#include <string>

#include "foundation/CertificateValidity.h"
#include "foundation/DER.h"
#include "foundation/Oids.h"
#include "signature/SignatureCheck.h"

namespace tavremul::CRL {

namespace {

// Lets serials compare by value: 00 8F and 8F both become 8F. A serial of zeros becomes empty and
// still equals another zero.
Bytes withoutLeadingZeros(ByteView bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && bytes[i] == 0) ++i;
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
}

bool isTime(const DER::Node& node) {
    return node.tag == 0x17 || node.tag == 0x18;
}

// The top-level children (tbsCertList, signatureAlgorithm, signature ...) and the TBS children
// with a leading version dropped; nullopt when the list cannot be read.
struct Parsed {
    std::vector<DER::Node> top;
    std::vector<DER::Node> tbs;
};

std::optional<Parsed> parsed(ByteView crl) {
    try {
        const DER::ReadResult element = DER::read(crl, 0);
        if (element.next != crl.size()) return std::nullopt;  // trailing data
        Parsed out;
        out.top = DER::parseAll(element.node.content);
        if (out.top.empty()) return std::nullopt;
        out.tbs = DER::parseAll(out.top[0].content);
        // The version is optional. Without it, signature, issuer and thisUpdate sit at indexes 0,
        // 1 and 2, and the size check below lets callers index them directly.
        if (!out.tbs.empty() && out.tbs[0].tag == 0x02) out.tbs.erase(out.tbs.begin());
        if (out.tbs.size() < 3) return std::nullopt;
        return out;
    } catch (const DER::DERError&) {
        return std::nullopt;
    }
}

// The revokedCertificates element among the TBS children (signature, issuer, thisUpdate, then
// an optional nextUpdate); null when there is none.
const DER::Node* revokedList(const std::vector<DER::Node>& tbs) {
    std::size_t i = 3;
    // Both nextUpdate and the revoked list are optional, so the tag decides. A list without
    // entries may have its [0] extensions here, which gives null. The result points into the
    // caller's vector and lives no longer than that.
    if (i < tbs.size() && isTime(tbs[i])) ++i;
    if (i >= tbs.size() || tbs[i].tag != 0x30) return nullptr;
    return &tbs[i];
}

std::vector<DER::Node> entriesOf(const DER::Node* list) {
    if (!list) return {};
    try {
        return DER::parseAll(list->content);
    } catch (const DER::DERError&) {
        return {};
    }
}

// Skips serial and date, then looks for the reason among the entry's extensions. The OID is taken
// from the front and the value from the back, so an optional critical flag between them does no
// harm. An OCTET STRING holding 0A 01 01 gives 1. A DERError raised here makes read() skip the
// entry.
std::optional<int> reasonOf(const std::vector<DER::Node>& entry) {
    for (std::size_t i = 2; i < entry.size(); ++i) {
        if (entry[i].tag != 0x30) continue;
        for (const DER::Node& extension : DER::parseAll(entry[i].content)) {
            const std::vector<DER::Node> parts = DER::parseAll(extension.content);
            if (parts.empty() || parts.front().oidString() != Oid::crlReason) continue;
            if (parts.back().tag != 0x04) continue;
            const DER::Node value = DER::parse(parts.back().content);
            if (value.tag == 0x0A && value.content.size() == 1) return value.content[0];
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<bool> isRevoked(ByteView serial, ByteView crl) noexcept {
    const std::optional<Parsed> list = parsed(crl);
    if (!list) return std::nullopt;
    const Bytes target = withoutLeadingZeros(serial);
    for (const DER::Node& entry : entriesOf(revokedList(list->tbs))) {
        try {
            const std::vector<DER::Node> parts = DER::parseAll(entry.content);
            if (!parts.empty() && withoutLeadingZeros(parts[0].content) == target) return true;
        } catch (const DER::DERError&) {
        }
    }
    return false;
}

std::optional<Contents> read(ByteView crl) noexcept {
    const std::optional<Parsed> list = parsed(crl);
    if (!list) return std::nullopt;
    Contents out;
    // Kept with tag and length, so it can be compared byte for byte with a certificate's
    // subjectRaw.
    out.issuerRaw = list->tbs[1].raw;
    out.thisUpdate = SignatureVerifier::asn1Time(list->tbs[2]);
    // Without nextUpdate this slot may hold the revoked list, hence the tag check.
    if (list->tbs.size() > 3 && isTime(list->tbs[3])) {
        out.nextUpdate = SignatureVerifier::asn1Time(list->tbs[3]);
    }
    for (const DER::Node& entry : entriesOf(revokedList(list->tbs))) {
        try {
            const std::vector<DER::Node> parts = DER::parseAll(entry.content);
            if (parts.empty()) continue;
            Entry item;
            item.serial = withoutLeadingZeros(parts[0].content);
            if (parts.size() > 1) item.revocationDate = SignatureVerifier::asn1Time(parts[1]);
            item.reason = reasonOf(parts);
            out.revoked.push_back(std::move(item));
        } catch (const DER::DERError&) {
        }
    }
    return out;
}

bool signatureVerifies(ByteView crl, const X509Cert& issuer) noexcept {
    // The function is noexcept, so an exception of whatever type has to end here as "not
    // verified".
    try {
        const std::optional<Parsed> list = parsed(crl);
        if (!list || list->top.size() < 3) return false;
        // The names are compared as encoded bytes; the same name in another string type does not
        // match.
        if (list->tbs[1].raw != issuer.subjectRaw) return false;
        const std::vector<DER::Node> algorithm = DER::parseAll(list->top[1].content);
        if (algorithm.empty()) return false;
        const std::optional<std::string> algorithmOid = algorithm[0].oidString();
        const DER::Node& bits = list->top[2];
        // The first octet of a BIT STRING counts its unused bits. A signature is made of whole
        // octets, so it must be 0, and it is cut off before verifying.
        if (!algorithmOid || bits.tag != 0x03 || bits.content.empty() || bits.content[0] != 0) {
            return false;
        }
        // The signature covers the tbsCertList with its tag and length, so the raw encoding goes
        // in, not the content.
        return SignatureCheck::verify(issuer.publicKeyInfo, *algorithmOid, list->top[0].raw,
                                      ByteView(bits.content).subspan(1));
    } catch (...) {
        return false;
    }
}

}  // namespace tavremul::CRL
