/*
 * Covers building OCSP requests, parsing responses and checking response signatures. A request
 * from OCSP::request goes to one of the loopback PKI's responders, and the returned bytes go
 * separately to OCSP::parse and OCSP::signatureVerifies. The two checks are independent: an answer
 * can parse as good while its signature is refused, so a caller needs both. parse returns a
 * variant holding a certificate status, a bare responder status or "not in response", and throws
 * DER::DERError on malformed input. The openssl command line is the reference for requests and
 * served answers, while hand-made responses cover the structural cases.
 */
#include "signature/OCSP.h"

#include <gtest/gtest.h>

#include <variant>

#include "LoopbackPki.h"
#include "TestSupport.h"
#include "foundation/DER.h"
#include "foundation/Digest.h"
#include "signature/SignatureCheck.h"

namespace tavremul {
namespace {

using test::LoopbackPki;

X509Cert cert(const LoopbackPki::Cert& c) {
    return X509Cert(c.der);
}

// What `openssl ocsp -resp_text` prints about a response.
std::string opensslText(const Bytes& response) {
    test::TempDir tmp;
    test::writeFile(tmp / "resp.der", ByteView(response));
    // -noverify leaves out openssl's own check of the responder, for which no trusted certificate
    // is given here; only the printed fields are wanted.
    return test::runOk({"openssl", "ocsp", "-respin", (tmp / "resp.der").string(), "-resp_text",
                        "-noverify"})
        .out;
}

TEST(OCSPRequest, EqualsTheRequestOpensslWrites) {
    LoopbackPki& pki = LoopbackPki::shared();
    // The good leaf's serial 9A01 needs a leading zero octet; the intermediate's issuer has an
    // RSA key.
    const std::vector<std::pair<const LoopbackPki::Cert*, const LoopbackPki::Cert*>> cases = {
        {&pki.good, &pki.inter}, {&pki.revoked, &pki.inter}, {&pki.inter, &pki.root}};
    test::TempDir tmp;
    for (const auto& [subject, issuer] : cases) {
        const auto out = tmp / "req.der";
        // A nonce is random and would make the two requests differ on each run, so openssl is told
        // to leave it out.
        test::runOk({"openssl", "ocsp", "-issuer", issuer->pem.string(), "-cert",
                     subject->pem.string(), "-no_nonce", "-reqout", out.string()});
        // Equal bytes also fix the hash: openssl identifies the certificate with SHA-1 unless told
        // otherwise, so the request must do the same.
        EXPECT_EQ(test::readFile(out), OCSP::request(cert(*subject), cert(*issuer)))
            << subject->pem;
    }
}

TEST(OCSPParse, ReadsGoodRevokedAndUnknownAsOpensslDoes) {
    LoopbackPki& pki = LoopbackPki::shared();
    struct Case {
        const LoopbackPki::Cert* leaf;
        // The word openssl prints for the status, used as the trace label too.
        std::string opensslStatus;
        OCSP::CertStatus status;
    };
    for (const Case& c : {Case{&pki.good, "good", OCSP::CertStatus::good},
                          Case{&pki.revoked, "revoked", OCSP::CertStatus::revoked},
                          Case{&pki.unknown, "unknown", OCSP::CertStatus::unknown}}) {
        SCOPED_TRACE(c.opensslStatus);
        const X509Cert leaf = cert(*c.leaf), issuer = cert(pki.inter);
        // The path picks the responder; the answer is about the certificate named in the request
        // built here.
        const Bytes response = pki.ocspAnswer("/ocsp/inter", OCSP::request(leaf, issuer));
        const std::string text = opensslText(response);
        ASSERT_EQ(test::opensslField(text, "Cert Status"), c.opensslStatus) << text;

        const OCSP::Answer answer = OCSP::parse(response, leaf, issuer);
        const auto* status = std::get_if<OCSP::CertificateStatus>(&answer);
        // Fatal because the pointer is dereferenced right after. It is null when parse returned
        // one of the other two alternatives.
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->status, c.status);
        // The flag is false for unknown as well as for good. A caller that must tell those two
        // apart has to look at the status field.
        EXPECT_EQ(status->revoked, c.status == OCSP::CertStatus::revoked);
        ASSERT_TRUE(status->thisUpdate && status->nextUpdate && status->producedAt);
        EXPECT_EQ(test::opensslTime(*status->thisUpdate), test::opensslField(text, "This Update"));
        EXPECT_EQ(test::opensslTime(*status->nextUpdate), test::opensslField(text, "Next Update"));
        EXPECT_EQ(test::opensslTime(*status->producedAt), test::opensslField(text, "Produced At"));
        // openssl names its responder by subject; the delegated responder's certificate comes
        // with the answer.
        EXPECT_EQ(test::opensslField(text, "Responder Id"),
                  "C = TR, O = Tavremul Test, CN = Loopback OCSP Responder");
        EXPECT_EQ(status->responderName, cert(pki.responder).subjectRaw);
        EXPECT_EQ(status->certificates, std::vector<Bytes>{pki.responder.der});
        if (c.status == OCSP::CertStatus::revoked) {
            ASSERT_TRUE(status->revocationTime && status->revocationReason);
            EXPECT_EQ(test::opensslTime(*status->revocationTime),
                      test::opensslField(text, "Revocation Time"));
            // Pins the moment itself, so the check goes beyond the parser and openssl agreeing
            // with each other.
            EXPECT_EQ(test::opensslTime(*status->revocationTime), "Jan  2 03:04:05 2024 GMT");
            EXPECT_EQ(test::opensslField(text, "Revocation Reason"), "keyCompromise (0x1)");
            EXPECT_EQ(*status->revocationReason, 1);
        } else {
            // For good and unknown the revocation fields stay empty instead of holding a default,
            // so their presence can be relied on as a sign of revocation.
            EXPECT_FALSE(status->revocationTime);
            EXPECT_FALSE(status->revocationReason);
        }
        // Only the issuer is passed in, although the delegated responder signed. The responder's
        // certificate has to come from the response and be accepted on the issuer's authority.
        EXPECT_TRUE(OCSP::signatureVerifies(response, issuer));
    }
}

TEST(OCSPSignature, AcceptsTheIssuerAndItsDelegatedResponderOnly) {
    LoopbackPki& pki = LoopbackPki::shared();
    const X509Cert leaf = cert(pki.good), inter = cert(pki.inter), root = cert(pki.root);

    // Signed by the issuer itself (the RSA root answering for the intermediate).
    const Bytes byIssuer = pki.ocspAnswer("/ocsp/root", OCSP::request(inter, root));
    EXPECT_TRUE(
        std::holds_alternative<OCSP::CertificateStatus>(OCSP::parse(byIssuer, inter, root)));
    EXPECT_TRUE(OCSP::signatureVerifies(byIssuer, root));
    // The same intact answer fails once the issuer is another root, so a sound signature alone is
    // not enough.
    EXPECT_FALSE(OCSP::signatureVerifies(byIssuer, cert(pki.otherRoot)));

    // One request serves the three cases below, since they differ in how the reply is signed and
    // not in what is asked.
    const Bytes request = OCSP::request(leaf, inter);
    struct Case {
        const char* path;
        const char* why;
    };
    for (const Case& c : {Case{"/ocsp/inter-badsig", "one signature byte flipped"},
                          Case{"/ocsp/inter-rogue", "responder of another CA"},
                          Case{"/ocsp/inter-noeku", "issuer's certificate without OCSPSigning"}}) {
        SCOPED_TRACE(c.why);
        const Bytes response = pki.ocspAnswer(c.path, request);
        // The answer still reads as good; only its signature disqualifies it.
        const OCSP::Answer answer = OCSP::parse(response, leaf, inter);
        ASSERT_TRUE(std::holds_alternative<OCSP::CertificateStatus>(answer));
        EXPECT_FALSE(std::get<OCSP::CertificateStatus>(answer).revoked);
        // A responder certificate issued by the right CA is still refused without the OCSPSigning
        // purpose; otherwise any certificate of that CA could answer for the others.
        EXPECT_FALSE(OCSP::signatureVerifies(response, inter));
    }
    // A good answer checked against the wrong issuer.
    const Bytes good = pki.ocspAnswer("/ocsp/inter", request);
    EXPECT_TRUE(OCSP::signatureVerifies(good, inter));
    EXPECT_FALSE(OCSP::signatureVerifies(good, cert(pki.impostor)));
    // These five bytes are a sequence with responseStatus 0 and nothing else: a successful
    // response with no signature to check. The result is false, not an exception, as for the
    // garbage below.
    EXPECT_FALSE(OCSP::signatureVerifies(Bytes{0x30, 0x03, 0x0A, 0x01, 0x00}, inter));
    EXPECT_FALSE(OCSP::signatureVerifies(toBytes("garbage"), inter));
}

// A successful response around hand-made ResponseData children and optional certs.
Bytes response(const std::vector<Bytes>& responseData, std::optional<Bytes> certs = {}) {
    // The three required parts of a basic response: the response data, the algorithm and a
    // one-byte placeholder signature. Responses built here are therefore fit for parse but not for
    // signatureVerifies.
    std::vector<Bytes> basic = {DER::sequence(responseData),
                                DER::sequence({DER::oid("1.2.840.10045.4.3.2")}),
                                DER::tlv(0x03, Bytes{0x00, 0x01})};
    // The optional certs field is a [0] wrapper around a sequence of certificates, here holding
    // the single one given.
    if (certs) basic.push_back(DER::tlv(0xA0, DER::sequence({*certs})));
    // The OID marks the basic response type. The response itself is DER carried inside an OCTET
    // STRING, so a reader has to unwrap it and parse again.
    const Bytes responseBytes =
        DER::sequence({DER::oid("1.3.6.1.5.5.7.48.1.1"), DER::tlv(0x04, DER::sequence(basic))});
    // Tag 0x0A is ENUMERATED, and the value 0 means the responder was successful.
    return DER::sequence({DER::tlv(0x0A, Bytes{0}), DER::tlv(0xA0, responseBytes)});
}

// OCSP times are GeneralizedTime, tag 0x18, with a four-digit year.
Bytes generalizedTime() {
    return DER::tlv(0x18, toBytes("20250301120000Z"));
}

// The shortest complete SingleResponse: certificate identifier, status and thisUpdate. nextUpdate
// is optional and left out.
Bytes single(const Bytes& certId, const Bytes& status) {
    return DER::sequence({certId, status, generalizedTime()});
}

TEST(OCSPParse, StructuralCases) {
    LoopbackPki& pki = LoopbackPki::shared();
    const X509Cert leaf = cert(pki.good), inter = cert(pki.inter);
    // The same builder makes the identifier in the response and, through the leaf and issuer, the
    // one to match, so a mismatch below comes from the case and not from the encoding.
    const Bytes ours = OCSP::certID(leaf, inter);
    // Tag 0xA2 names the responder by key hash instead of by subject. The 20 bytes have the length
    // of a SHA-1 hash, and their repeated value is easy to recognise in the result.
    const Bytes responder = DER::tlv(0xA2, DER::tlv(0x04, Bytes(20, 0x11)));
    // The status is told by its context tag: 80 is [0], good, and 82 is [2], unknown, both with
    // empty content. Revoked is [1], written A1 because it is constructed.
    const Bytes good = Bytes{0x80, 0x00};
    const Bytes unknown = Bytes{0x82, 0x00};

    // responseStatus 6 without a body, and a successful status without one.
    auto refused = std::get<OCSP::ResponderStatus>(
        OCSP::parse(DER::sequence({DER::tlv(0x0A, Bytes{6})}), leaf, inter));
    // A refusal by the responder is a normal result and not an exception. The case after it shows
    // that status 0 in this alternative means no body came with it, not that the certificate is
    // good.
    EXPECT_EQ(refused.status, 6);
    EXPECT_EQ(std::get<OCSP::ResponderStatus>(
                  OCSP::parse(DER::sequence({DER::tlv(0x0A, Bytes{0})}), leaf, inter))
                  .status,
              0);

    // A [0] version is skipped; unknown reads as not revoked; no certs field gives none.
    const Bytes withVersion = response({DER::tlv(0xA0, DER::integer(0)), responder,
                                        generalizedTime(), DER::sequence({single(ours, unknown)})});
    const auto status = std::get<OCSP::CertificateStatus>(OCSP::parse(withVersion, leaf, inter));
    EXPECT_FALSE(status.revoked);
    EXPECT_EQ(status.status, OCSP::CertStatus::unknown);
    EXPECT_TRUE(status.certificates.empty());
    // The hash comes back without its tags, as the bare 20 bytes.
    EXPECT_EQ(status.responderKeyHash, Bytes(20, 0x11));

    // The first matching SingleResponse counts; a non-matching one before it is passed over;
    // certificates of the certs field come back whole.
    const Bytes other = OCSP::certID(cert(pki.revoked), inter);
    // The entry for the other certificate is marked revoked and stands first, so a parser that
    // took entries by position would report the good leaf as revoked.
    const Bytes two =
        response({responder, generalizedTime(),
                  DER::sequence({single(other, Bytes{0xA1, 0x00}), single(ours, good)})},
                 pki.responder.der);
    const auto second = std::get<OCSP::CertificateStatus>(OCSP::parse(two, leaf, inter));
    EXPECT_FALSE(second.revoked);
    EXPECT_EQ(second.certificates, std::vector<Bytes>{pki.responder.der});

    // Identified with SHA-256 hashes: never matches. Empty responses: not in the response.
    const Bytes sha256Id =
        DER::sequence({DER::sequence({DER::oid("2.16.840.1.101.3.4.2.1"), DER::null()}),
                       DER::tlv(0x04, Digest::sha256(inter.subjectRaw)),
                       DER::tlv(0x04, Digest::sha256(inter.publicKeyBits)),
                       DER::unsignedInteger(leaf.serialMagnitude)});
    // The SHA-256 values are computed from the right issuer and serial, so the hash algorithm is
    // what keeps the entry from matching. Both this and an empty list say nothing about the leaf,
    // which must not be read as good.
    for (const Bytes& responses : {DER::sequence({single(sha256Id, good)}), DER::sequence({})}) {
        EXPECT_TRUE(std::holds_alternative<OCSP::NotInResponse>(
            OCSP::parse(response({responder, generalizedTime(), responses}), leaf, inter)));
    }
    // A good answer about another certificate of the same issuer.
    EXPECT_TRUE(std::holds_alternative<OCSP::NotInResponse>(
        OCSP::parse(pki.ocspAnswer("/ocsp/inter-other", {}), cert(pki.twoOcsp), inter)));

    // Structural defects fail.
    const std::vector<Bytes> malformed = {
        toBytes("not DER"),
        DER::sequence({}),
        DER::sequence({DER::tlv(0x0A, Bytes{})}),
        DER::sequence({DER::tlv(0x0A, Bytes{0}), DER::tlv(0xA0, Bytes{})}),
        response({responder, generalizedTime()}),
        response({responder, generalizedTime(), DER::sequence({DER::sequence({ours})})}),
    };
    // These must throw and not end up as "not in response". The last one identifies the leaf
    // correctly but stops before the status, so matching the identifier alone can't produce an
    // answer.
    for (const Bytes& bytes : malformed) {
        EXPECT_THROW(OCSP::parse(bytes, leaf, inter), DER::DERError) << hexString(bytes);
    }
}

}  // namespace
}  // namespace tavremul
