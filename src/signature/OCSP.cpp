/*
 * Builds the OCSP request for one certificate and takes a responder's answer apart by walking its
 * DER nodes. Both parse() and signatureVerifies() start with basicResponse(), which peels the
 * outer layers off and leaves the parts of the BasicOCSPResponse at fixed positions. parse() then
 * rebuilds the CertID that request() sends and looks for it among the single responses. The two
 * readings are independent: parse() reports what the response says without testing its signature,
 * so a caller that relies on the answer must also pass the same bytes to signatureVerifies(). No
 * state is kept between calls.
 */
#include "signature/OCSP.h"

#include <string>

#include "foundation/CertificateValidity.h"
#include "foundation/DER.h"
#include "foundation/Digest.h"
#include "foundation/Oids.h"
#include "signature/SignatureCheck.h"

namespace tavremul::OCSP {

namespace {

[[noreturn]] void ocspMalformed() {
    throw DER::DERError();
}

std::optional<TimePoint> timeOf(const DER::Node& node) {
    return SignatureVerifier::asn1Time(node);
}

// Everything of the BasicOCSPResponse that both the status reading and the signature check need.
struct Basic {
    std::vector<DER::Node> children;  // tbsResponseData, signatureAlgorithm, signature, [0] certs
    std::vector<DER::Node> data;      // ResponseData children, the [0] version dropped
};

// Steps shared by parse() and signatureVerifies(): nullopt for a responder status answer
// (reported through `status`), throws DERError for the structural defects.
std::optional<Basic> basicResponse(ByteView response, int& status) {
    const std::vector<DER::Node> top = DER::parseAll(DER::parse(response).content);
    if (top.empty()) ocspMalformed();
    if (top[0].content.empty()) ocspMalformed();
    // Set before any return, so the caller has the value when no Basic comes back. For the bytes
    // 30 03 0A 01 06, `top` holds one node, status becomes 6 and parse() answers
    // ResponderStatus{6}.
    status = top[0].content[0];
    if (status != 0 || top.size() < 2) return std::nullopt;

    // The [0] tag is explicit, so its content is a complete ResponseBytes sequence, and one more
    // step inside gives the response type and the response itself.
    const std::vector<DER::Node> wrapped = DER::parseAll(top[1].content);
    if (wrapped.empty()) ocspMalformed();
    const std::vector<DER::Node> responseBytes = DER::parseAll(wrapped[0].content);
    if (responseBytes.size() < 2) ocspMalformed();

    Basic basic;
    // The second element is an OCTET STRING whose content is again DER, hence a fresh parse()
    // before the children can be listed.
    basic.children = DER::parseAll(DER::parse(responseBytes[1].content).content);
    if (basic.children.empty()) ocspMalformed();
    basic.data = DER::parseAll(basic.children[0].content);
    if (basic.data.empty()) ocspMalformed();
    // The version is optional. With it dropped, index 0 is the responder, 1 the production time
    // and 2 the list of single responses. A responder is tagged 0xA1 or 0xA2, so 0xA0 in front can
    // only be the version.
    if (basic.data[0].tag == 0xA0) basic.data.erase(basic.data.begin());
    // readDetails() and parse() index data[0] to data[2] without a test of their own and depend on
    // this one.
    if (basic.data.size() < 3) ocspMalformed();
    return basic;
}

// The complete encodings inside the certs field; empty on any defect.
std::vector<Bytes> carriedCertificates(const Basic& basic) {
    std::vector<Bytes> out;
    try {
        for (const DER::Node& child : basic.children) {
            if (child.tag != 0xA0) continue;
            const std::vector<DER::Node> wrapper = DER::parseAll(child.content);
            if (wrapper.empty()) break;
            // Moving `raw` out is possible because the node list is a temporary that nothing else
            // reads.
            for (DER::Node& certificate : DER::parseAll(wrapper[0].content)) {
                out.push_back(std::move(certificate.raw));
            }
            break;
        }
    } catch (const DER::DERError&) {
        out.clear();
    }
    return out;
}

// Reads the details of a matching SingleResponse into `status`. Never throws.
void readDetails(const std::vector<DER::Node>& single, const Basic& basic,
                 CertificateStatus& status) {
    // Needs at least two elements in `single`; parse() checks that before the call.
    const DER::Node& choice = single[1];
    switch (choice.tag) {
        case 0x80:
            status.status = CertStatus::good;
            break;
        case 0xA1:
            status.status = CertStatus::revoked;
            break;
        default:
            status.status = CertStatus::unknown;
            break;
    }
    // The status is already set at this point, so revocation details that cannot be read leave a
    // revoked answer revoked.
    try {
        if (choice.tag == 0xA1) {
            const std::vector<DER::Node> info = DER::parseAll(choice.content);
            if (!info.empty()) status.revocationTime = timeOf(info[0]);
            if (info.size() > 1 && info[1].tag == 0xA0) {
                // The reason is an ENUMERATED inside an explicit [0]: A0 03 0A 01 01 gives reason
                // 1.
                const DER::Node reason = DER::parse(info[1].content);
                if (reason.tag == 0x0A && reason.content.size() == 1) {
                    status.revocationReason = reason.content[0];
                }
            }
        }
    } catch (const DER::DERError&) {
    }
    if (single.size() > 2) status.thisUpdate = timeOf(single[2]);
    // The next update ([0]) and the extensions ([1]) are both optional, so index 3 may hold either
    // and the tag decides.
    for (std::size_t i = 3; i < single.size(); ++i) {
        if (single[i].tag != 0xA0) continue;
        try {
            status.nextUpdate = timeOf(DER::parse(single[i].content));
        } catch (const DER::DERError&) {
        }
        break;
    }
    status.producedAt = timeOf(basic.data[1]);
    const DER::Node& responder = basic.data[0];
    try {
        if (responder.tag == 0xA1) {
            // The complete encoding of the name is kept, tag and length included, whereas for a
            // key hash just the content bytes are stored.
            status.responderName = DER::parse(responder.content).raw;
        } else if (responder.tag == 0xA2) {
            const DER::Node hash = DER::parse(responder.content);
            if (hash.tag == 0x04) status.responderKeyHash = hash.content;
        }
    } catch (const DER::DERError&) {
    }
}

}  // namespace

// The order of the four elements matters: parse() compares elements 1 to 3 of this structure by
// position.
Bytes certID(const X509Cert& cert, const X509Cert& issuer) {
    return DER::sequence({
        DER::sequence({DER::oid(Oid::sha1), DER::null()}),
        DER::tlv(0x04, Digest::sha1(issuer.subjectRaw)),
        DER::tlv(0x04, Digest::sha1(issuer.publicKeyBits)),
        DER::unsignedInteger(cert.serialMagnitude),
    });
}

// Built from the inside out. Each sequence is a level of its own, though it holds a single
// element: Request, the request list, TBSRequest and OCSPRequest.
Bytes request(const X509Cert& cert, const X509Cert& issuer) {
    const Bytes oneRequest = DER::sequence({certID(cert, issuer)});
    const Bytes requestList = DER::sequence({oneRequest});
    const Bytes tbsRequest = DER::sequence({requestList});
    return DER::sequence({tbsRequest});
}

Answer parse(ByteView response, const X509Cert& cert, const X509Cert& issuer) {
    int status = 0;
    const std::optional<Basic> basic = basicResponse(response, status);
    if (!basic) return ResponderStatus{status};

    const std::vector<DER::Node> ours = DER::parseAll(DER::parse(certID(cert, issuer)).content);

    // The first matching entry decides; later entries for the same certificate are not read.
    for (const DER::Node& singleResponse : DER::parseAll(basic->data[2].content)) {
        const std::vector<DER::Node> single = DER::parseAll(singleResponse.content);
        if (single.empty()) continue;
        const std::vector<DER::Node> id = DER::parseAll(single[0].content);
        // The hash algorithm is not compared: an answer made with another hash than SHA-1
        // simply does not match.
        if (id.size() != 4 || id[1].content != ours[1].content ||
            id[2].content != ours[2].content || id[3].content != ours[3].content) {
            continue;
        }
        // An entry for another certificate is skipped whatever it lacks, but a matching one
        // without a status leaves no answer to give and counts as a defect.
        if (single.size() < 2) ocspMalformed();
        CertificateStatus answer;
        answer.revoked = single[1].tag == 0xA1;
        answer.certificates = carriedCertificates(*basic);
        readDetails(single, *basic, answer);
        return answer;
    }
    return NotInResponse{};
}

// Tries the issuer's own key first and then each carried certificate. The outer catch takes every
// exception, since one leaving a noexcept function would end the program.
bool signatureVerifies(ByteView response, const X509Cert& issuer) noexcept {
    try {
        int status = 0;
        const std::optional<Basic> basic = basicResponse(response, status);
        if (!basic || basic->children.size() < 3) return false;
        const std::vector<DER::Node> algorithm = DER::parseAll(basic->children[1].content);
        if (algorithm.empty()) return false;
        const std::optional<std::string> algorithmOid = algorithm[0].oidString();
        const DER::Node& bits = basic->children[2];
        // The first content byte of a BIT STRING counts its unused bits. A signature is whole
        // bytes, so the count must be 0: content 00 A1 B2 stands for the signature A1 B2.
        if (!algorithmOid || bits.tag != 0x03 || bits.content.empty() || bits.content[0] != 0) {
            return false;
        }
        const ByteView signature = ByteView(bits.content).subspan(1);
        // The signature covers the complete encoding of the response data, so `raw` is needed
        // here; `content` lacks the tag and length.
        const Bytes& signedBytes = basic->children[0].raw;

        if (SignatureCheck::verify(issuer.publicKeyInfo, *algorithmOid, signedBytes, signature)) {
            return true;
        }
        for (const Bytes& der : carriedCertificates(*basic)) {
            // One try per certificate, so an unreadable one is skipped and the next still gets its
            // turn.
            try {
                const X509Cert responder(der);
                // Both tests are needed. Without this one, any certificate of the issuer could
                // answer for it; without the next, a certificate from some other issuer could.
                if (!SignatureCheck::hasExtendedKeyUsage(responder, Oid::ocspSigning)) continue;
                if (!SignatureCheck::issuedBy(responder, issuer)) continue;
                if (SignatureCheck::verify(responder.publicKeyInfo, *algorithmOid, signedBytes,
                                           signature)) {
                    return true;
                }
            } catch (const DER::DERError&) {
            }
        }
    } catch (...) {
    }
    return false;
}

}  // namespace tavremul::OCSP
