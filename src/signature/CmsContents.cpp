/*
 * Walks a CMS ContentInfo by position and tag and returns the parts that were asked for.
 * signedData() strips the outer layers; certificates() and firstSignerInfo() search the children
 * it yields, and the signer and timestamp lookups start from the first SignerInfo. No signature or
 * hash is verified here, so a result says what the structure names, not that it holds true. No
 * state is kept between calls: each one parses the bytes anew.
 */
#include "signature/CmsContents.h"

#include <string>

#include "foundation/Oids.h"

namespace tavremul::CMSInspect {

namespace {

[[noreturn]] void malformed() {
    throw DER::DERError();
}

// DER puts a 00 in front of an INTEGER whose top bit is set, so 00 9A and 9A must count as the
// same serial number.
Bytes cmsContentsWithoutLeadingZeros(ByteView bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && bytes[i] == 0) ++i;
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
}

// The key identifier of the certificate's subjectKeyIdentifier extension; empty without one.
Bytes subjectKeyIdentifier(const X509Cert& certificate) {
    const auto it = certificate.extensions.find(Oid::subjectKeyIdentifier);
    if (it == certificate.extensions.end()) return {};
    try {
        // The extension's value is itself an encoded OCTET STRING, so one more layer comes off. A
        // damaged extension counts as none, and one bad candidate does not end the search.
        const DER::Node id = DER::parse(it->second);
        if (id.tag == 0x04 && !id.content.empty()) return id.content;
    } catch (const DER::DERError&) {
    }
    return {};
}

}  // namespace

DER::Node signedData(ByteView cms) {
    std::vector<DER::Node> contentInfo = DER::parseAll(DER::parse(cms).content);
    if (contentInfo.size() < 2) malformed();
    std::vector<DER::Node> wrapped = DER::parseAll(contentInfo[1].content);
    if (wrapped.empty()) malformed();
    return std::move(wrapped.front());
}

std::vector<X509Cert> certificates(ByteView cms) {
    std::vector<X509Cert> out;
    for (const DER::Node& child : DER::parseAll(signedData(cms).content)) {
        // [0] holds the certificates; revocation lists would be under [1].
        if (child.tag != 0xA0) continue;
        for (const DER::Node& element : DER::parseAll(child.content)) {
            try {
                out.emplace_back(element.raw);
            } catch (const DER::DERError&) {
                // An attribute certificate or other choice: not a certificate, skipped.
            }
        }
        break;
    }
    return out;
}

std::optional<DER::Node> firstSignerInfo(ByteView cms) {
    const std::vector<DER::Node> children = DER::parseAll(signedData(cms).content);
    // Searches from the back because the digest algorithms are a SET too and come earlier; a
    // forward search would return them instead.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        if (it->tag != 0x31) continue;
        std::vector<DER::Node> infos = DER::parseAll(it->content);
        if (infos.empty()) return std::nullopt;
        return std::move(infos.front());
    }
    return std::nullopt;
}

std::optional<X509Cert> signerCertificate(ByteView cms, const std::vector<X509Cert>& candidates) {
    const std::optional<DER::Node> info = firstSignerInfo(cms);
    if (!info) return std::nullopt;
    const std::vector<DER::Node> fields = DER::parseAll(info->content);
    // Index 0 is the version, index 1 names the signer.
    if (fields.size() < 2) malformed();
    // The signer is named by issuer and serial number, or by the key identifier that its
    // certificate's subjectKeyIdentifier extension holds ([0] IMPLICIT OCTET STRING).
    if (fields[1].tag == 0x80) {
        // Must be refused before the loop: subjectKeyIdentifier() returns empty for a certificate
        // without the extension, so an empty identifier would match it.
        if (fields[1].content.empty()) return std::nullopt;
        for (const X509Cert& candidate : candidates) {
            if (subjectKeyIdentifier(candidate) == fields[1].content) return candidate;
        }
        return std::nullopt;
    }
    if (fields[1].tag != 0x30) return std::nullopt;
    const std::vector<DER::Node> id = DER::parseAll(fields[1].content);
    if (id.empty()) malformed();
    const Bytes& issuer = id[0].raw;
    if (id.size() < 2) malformed();
    const Bytes serial = cmsContentsWithoutLeadingZeros(id[1].content);
    for (const X509Cert& candidate : candidates) {
        // Both parts must match, as a serial number is unique just within one issuer. Names are
        // compared as encoded bytes, and the first match wins.
        if (candidate.issuerRaw == issuer &&
            cmsContentsWithoutLeadingZeros(candidate.serialMagnitude) == serial)
            return candidate;
    }
    return std::nullopt;
}

std::optional<Bytes> signatureTimestampToken(ByteView cms) {
    const std::optional<DER::Node> info = firstSignerInfo(cms);
    if (!info) return std::nullopt;
    for (const DER::Node& field : DER::parseAll(info->content)) {
        // [1] holds the unsigned attributes; the signed ones are under [0].
        if (field.tag != 0xA1) continue;
        for (const DER::Node& attribute : DER::parseAll(field.content)) {
            const std::vector<DER::Node> parts = DER::parseAll(attribute.content);
            if (parts.empty()) malformed();
            if (parts[0].oidString() != Oid::signatureTimeStampToken) continue;
            if (parts.size() < 2) malformed();
            std::vector<DER::Node> values = DER::parseAll(parts[1].content);
            if (values.empty()) malformed();
            // The raw encoding keeps tag and length, so the token is a complete ContentInfo that
            // certificates() and signerCertificate() can read in turn.
            return std::move(values.front().raw);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tavremul::CMSInspect
