/*
 * Builds a detached CMS signature from a content digest, a certificate and a callback that does
 * the signing. signDigest() encodes the signed attributes, has their hash signed, and wraps the
 * answer from the inside out; sign() hashes the content first and delegates. The order follows
 * from what each step covers: the attributes must be final before they are signed, and the
 * timestamp covers the finished signature value. notAfter() stands apart and reads the expiry time
 * out of a certificate's TBS part. The replaceable timestamp function is process-wide state behind
 * a mutex.
 */
#include "signature/CMSSigner.h"

#include <openssl/evp.h>

#include <ctime>
#include <mutex>
#include <stdexcept>

#include "foundation/DER.h"
#include "foundation/Digest.h"
#include "foundation/Oids.h"
#include "signature/SigningError.h"

namespace tavremul {

namespace {

Bytes attribute(std::string_view type, const Bytes& value) {
    return DER::sequence({DER::oid(type), DER::set({value})});
}

Bytes octetString(ByteView bytes) {
    return DER::tlv(0x04, bytes);
}

// A raw r may also begin with 0x30, so the content must parse as two non-empty INTEGERs too. Eight
// bytes is the shortest such encoding: a two-byte header and two three-byte INTEGERs.
bool isDERECDSA(ByteView signature) {
    if (signature.size() < 8 || signature[0] != 0x30) return false;
    try {
        const DER::Node seq = DER::read(signature, 0).node;
        const auto parts = DER::parseAll(seq.content);
        return parts.size() == 2 && parts[0].tag == 0x02 && !parts[0].content.empty() &&
               parts[1].tag == 0x02 && !parts[1].content.empty();
    } catch (const DER::DERError&) {
        return false;
    }
}

std::mutex& sourceLock() {
    static std::mutex m;
    return m;
}

CMSSigner::TimestampSource& source() {
    static CMSSigner::TimestampSource s;
    return s;
}

}  // namespace

namespace CMSSigner {

Bytes ecdsaDER(ByteView signature) {
    if (isDERECDSA(signature)) return Bytes(signature.begin(), signature.end());
    if (signature.empty() || signature.size() % 2) {
        throw SigningError::fromKey("core_cms_ecdsa_decode_failed",
                                    static_cast<unsigned long long>(signature.size()));
    }
    // Raw r and s have equal width, so 64 bytes split into 32 and 32; an odd length was refused
    // above.
    const std::size_t half = signature.size() / 2;
    return DER::sequence({DER::unsignedInteger(signature.first(half)),
                          DER::unsignedInteger(signature.subspan(half))});
}

Bytes sign(ByteView content, ByteView certificateDER, bool isEC, bool timestamp,
           std::optional<std::chrono::system_clock::time_point> signingTime,
           TimestampOutcome* outcome, const SignHash& signHash) {
    return signDigest(Digest::sha256(content), certificateDER, isEC, timestamp, signingTime,
                      outcome, signHash);
}

Bytes signDigest(ByteView contentDigest, ByteView certificateDER, bool isEC, bool timestamp,
                 std::optional<std::chrono::system_clock::time_point> signingTime,
                 TimestampOutcome* outcome, const SignHash& signHash) {
    if (contentDigest.size() != 32) throw std::invalid_argument("CMS signer: not a SHA-256 digest");
    // Parsed before signHash() is called, so an unreadable certificate fails without a signature
    // being made.
    const CertificateFields fields(certificateDER);
    const Bytes certHash = Digest::sha256(certificateDER);

    // Signed attributes must include the content type and the message digest, which ties them to
    // the content. The third ties in the certificate by its hash; its nested SEQUENCEs are the
    // attribute value, the list of certificate identifiers and one identifier, with the hash
    // algorithm left out because SHA-256 is the default.
    std::vector<Bytes> attributeList = {
        attribute(Oid::contentType, DER::oid(Oid::data)),
        attribute(Oid::messageDigest, octetString(contentDigest)),
        attribute(Oid::signingCertificateV2,
                  DER::sequence({DER::sequence({DER::sequence({octetString(certHash)})})})),
    };
    if (signingTime)
        attributeList.push_back(attribute(Oid::signingTime, DER::utcTime(*signingTime)));
    const Bytes attributes = DER::set(attributeList);
    // The digest covers the SET with its own tag; the SignerInfo carries the same content
    // octets under the implicit [0] tag.
    const Bytes signedAttrs = DER::tlv(0xA0, DER::parse(attributes).content);
    // The callback gets the hash of the attributes, not of the content. It runs outside the try
    // block below, so its exceptions reach the caller.
    Bytes signature = signHash(Digest::sha256(attributes));
    if (isEC) signature = ecdsaDER(signature);

    // The order of the fields is fixed by CMS, and version 1 goes with naming the signer by issuer
    // and serial number. RSA carries a NULL parameter, ECDSA none.
    std::vector<Bytes> signerInfo = {
        DER::integer(1),
        DER::sequence({fields.issuerRaw, fields.serialRaw}),
        DER::sequence({DER::oid(Oid::sha256)}),
        signedAttrs,
        isEC ? DER::sequence({DER::oid(Oid::ecdsaWithSHA256)})
             : DER::sequence({DER::oid(Oid::sha256WithRSAEncryption), DER::null()}),
        octetString(signature),
    };
    // The token covers the signature octets as embedded, so for ECDSA it must be requested after
    // the conversion to DER. It goes in as an unsigned attribute, under [1], which leaves the
    // signed bytes untouched.
    if (timestamp) {
        if (outcome) outcome->requested = true;
        try {
            const Bytes token = TimestampClient::request(Digest::sha256(signature));
            signerInfo.push_back(DER::tlv(0xA1, attribute(Oid::signatureTimeStampToken, token)));
            if (outcome) outcome->added = true;
        } catch (...) {
            // A timestamp that cannot be had never fails the signature.
            if (outcome) outcome->error = TimestampClient::reason(std::current_exception());
        }
    }
    // The content info holds just its type, which makes the signature detached. The [0] field
    // carries the signer's certificate alone, without its chain.
    const Bytes signedData = DER::sequence({
        DER::integer(1),
        DER::set({DER::sequence({DER::oid(Oid::sha256)})}),
        DER::sequence({DER::oid(Oid::data)}),
        DER::tlv(0xA0, certificateDER),
        DER::set({DER::sequence(signerInfo)}),
    });
    return DER::sequence({DER::oid(Oid::signedData), DER::tlv(0xA0, signedData)});
}

TimestampSource timestampSource() {
    std::scoped_lock guard(sourceLock());
    // Returns a copy taken under the lock, so the network request later runs without holding it.
    if (source()) return source();
    return [](ByteView hash) { return TimestampClient::request(hash); };
}

void setTimestampSource(TimestampSource replacement) {
    std::scoped_lock guard(sourceLock());
    source() = std::move(replacement);
}

}  // namespace CMSSigner

namespace PadesSigner {

std::chrono::system_clock::time_point notAfter(const X509Cert& certificate) {
    auto children = DER::parseAll(DER::parse(certificate.tbs).content);
    // The [0] version is absent in v1 certificates. Once it is dropped, serial, algorithm, issuer
    // and validity sit at indexes 0 to 3 either way.
    if (!children.empty() && children[0].tag == 0xA0) children.erase(children.begin());
    if (children.size() < 4) throw DER::DERError();
    const auto validity = DER::parseAll(children[3].content);
    if (validity.size() < 2) throw DER::DERError();
    const DER::Node& node = validity[1];
    const std::string text = DER::utf8Text(node.content);
    std::string digits;
    if (node.tag == 0x17) {
        if (text.size() < 12) throw DER::DERError();
        int yy = 0;
        for (int i = 0; i < 2; ++i) {
            if (text[i] < '0' || text[i] > '9') throw DER::DERError();
            yy = yy * 10 + (text[i] - '0');
        }
        // Two-digit years pivot at 50: "491231235959Z" becomes "20491231235959", while a year of
        // "50" becomes 1950.
        digits = (yy < 50 ? "20" : "19") + text.substr(0, 12);
    } else {
        if (text.size() < 14) throw DER::DERError();
        digits = text.substr(0, 14);
    }
    // Both branches leave exactly 14 digits, the sum of the widths, so pos stays within the
    // string.
    int v[6];
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    std::size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        v[i] = 0;
        for (int k = 0; k < widths[i]; ++k, ++pos) {
            if (digits[pos] < '0' || digits[pos] > '9') throw DER::DERError();
            v[i] = v[i] * 10 + (digits[pos] - '0');
        }
    }
    // Second 60 allows for a leap second; timegm() carries 23:59:60 over into the next day.
    if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 60) {
        throw DER::DERError();
    }
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so December 2049 is stored as 149 and 11.
    tm.tm_year = v[0] - 1900;
    tm.tm_mon = v[1] - 1;
    tm.tm_mday = v[2];
    tm.tm_hour = v[3];
    tm.tm_min = v[4];
    tm.tm_sec = v[5];
    // timegm() reads the fields as UTC; mktime() would shift the result by the local time zone.
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace PadesSigner

}  // namespace tavremul
