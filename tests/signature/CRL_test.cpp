/*
 * Exercises CRL reading, serial lookup and signature verification on lists from the loopback PKI
 * and on lists assembled from DER pieces. For a served list, the openssl command line prints the
 * same bytes and its fields are compared with what CRL::read returns. The assembled lists carry a
 * dummy signature, so they go to the reader and the lookup but not to signatureVerifies.
 * CRL::isRevoked has three outcomes here: true, false, and no value when the list can't be read.
 */
#include "signature/CRL.h"

#include <gtest/gtest.h>

#include "LoopbackPki.h"
#include "TestSupport.h"
#include "foundation/DER.h"

namespace tavremul {
namespace {

using test::LoopbackPki;

// Hands the request straight to the PKI's handler and keeps just the body. The response status is
// dropped, so a wrong path shows up later, in the assertions on the list.
Bytes fetch(const std::string& path) {
    test::LoopbackHttpServer::Request request;
    request.method = "GET";
    request.target = path;
    return LoopbackPki::shared().handle(request).body;
}

TEST(CRLRead, MatchesOpensslText) {
    LoopbackPki& pki = LoopbackPki::shared();
    const Bytes crl = fetch("/crl/inter.crl");
    test::TempDir tmp;
    test::writeFile(tmp / "inter.crl", ByteView(crl));
    const std::string text = test::runOk({"openssl", "crl", "-inform", "DER", "-in",
                                          (tmp / "inter.crl").string(), "-text", "-noout"})
                                 .out;

    const std::optional<CRL::Contents> contents = CRL::read(crl);
    ASSERT_TRUE(contents);
    // Both sides are the encoded name, so the comparison is byte for byte and not by displayed
    // text.
    EXPECT_EQ(contents->issuerRaw, X509Cert(pki.inter.der).subjectRaw);
    ASSERT_TRUE(contents->thisUpdate && contents->nextUpdate);
    EXPECT_EQ(test::opensslTime(*contents->thisUpdate), test::opensslField(text, "Last Update"));
    EXPECT_EQ(test::opensslTime(*contents->nextUpdate), test::opensslField(text, "Next Update"));
    // Has to be fatal, because the next line indexes the first entry.
    ASSERT_EQ(contents->revoked.size(), 1u) << text;
    const CRL::Entry& entry = contents->revoked[0];
    EXPECT_EQ(hexString(entry.serial), "1002");
    EXPECT_EQ(test::opensslField(text, "Serial Number"), "1002");
    ASSERT_TRUE(entry.revocationDate && entry.reason);
    EXPECT_EQ(test::opensslTime(*entry.revocationDate),
              test::opensslField(text, "Revocation Date"));
    // Reason code 1 is keyCompromise in the X.509 CRL profile, which openssl prints as "Key
    // Compromise".
    EXPECT_EQ(*entry.reason, 1);
    EXPECT_NE(text.find("Key Compromise"), std::string::npos) << text;

    // The lookup the collector makes, with the serials as certificates carry them.
    EXPECT_EQ(CRL::isRevoked(X509Cert(pki.revoked.der).serialMagnitude, crl), true);
    // 00 00 10 02 is serial 1002 with two padding bytes. The lookup must compare the number, so
    // leading zeros in the caller's serial make no difference.
    EXPECT_EQ(CRL::isRevoked(Bytes{0x00, 0x00, 0x10, 0x02}, crl), true);
    EXPECT_EQ(CRL::isRevoked(X509Cert(pki.good.der).serialMagnitude, crl), false);
    EXPECT_EQ(CRL::isRevoked(X509Cert(pki.unknown.der).serialMagnitude, crl), false);
}

TEST(CRLSignature, OnlyTheIssuersUntouchedListVerifies) {
    LoopbackPki& pki = LoopbackPki::shared();
    const X509Cert inter(pki.inter.der), root(pki.root.der);
    const Bytes interCrl = fetch("/crl/inter.crl");
    const Bytes rootCrl = fetch("/crl/root.crl");
    EXPECT_TRUE(CRL::signatureVerifies(interCrl, inter));
    EXPECT_TRUE(CRL::signatureVerifies(rootCrl, root));  // RSA
    // The intermediate is looked up in the root's list because a certificate is revoked by its
    // issuer, not by itself.
    EXPECT_EQ(CRL::isRevoked(inter.serialMagnitude, rootCrl), false);
    EXPECT_FALSE(CRL::signatureVerifies(interCrl, root));
    EXPECT_FALSE(CRL::signatureVerifies(interCrl, X509Cert(pki.impostor.der)));

    // The tampered list no longer names the revoked leaf, and its signature gives it away.
    const Bytes tampered = fetch("/crl/inter-tampered.crl");
    // A false from isRevoked says nothing about authenticity: the lookup answers from the altered
    // list without complaint. A caller has to pair it with signatureVerifies.
    EXPECT_EQ(CRL::isRevoked(X509Cert(pki.revoked.der).serialMagnitude, tampered), false);
    EXPECT_FALSE(CRL::signatureVerifies(tampered, inter));
    // Input that doesn't parse gives false, not an exception.
    EXPECT_FALSE(CRL::signatureVerifies(toBytes("garbage"), inter));
}

// A distinguished name with a single commonName, its value tagged 0x0C for UTF8String.
Bytes name(const std::string& cn) {
    return DER::sequence(
        {DER::set({DER::sequence({DER::oid("2.5.4.3"), DER::tlv(0x0C, toBytes(cn))})})});
}

// Tag 0x17 is UTCTime, with a two-digit year. One value serves for each date field, since the
// cases turn on which fields are present and not on the times in them.
Bytes utc() {
    return DER::tlv(0x17, toBytes("250301120000Z"));
}

// Wraps the given TBS children as a CertificateList. The BIT STRING holds a zero count of unused
// bits and the single byte 01, which is no real signature.
Bytes crlOf(const std::vector<Bytes>& tbs) {
    const Bytes algorithm = DER::sequence({DER::oid("1.2.840.10045.4.3.2")});
    return DER::sequence({DER::sequence(tbs), algorithm, DER::tlv(0x03, Bytes{0x00, 0x01})});
}

TEST(CRLLookup, StructuralCases) {
    const Bytes algorithm = DER::sequence({DER::oid("1.2.840.10045.4.3.2")});
    // 9A has its top bit set, so a positive DER INTEGER needs the 00 in front; callers pass the
    // serial as plain 9A.
    const Bytes entry009A = DER::sequence({DER::tlv(0x02, Bytes{0x00, 0x9A}), utc()});
    // Tag 0xA0 is the [0] wrapper of the CRL extensions. With no revoked certificates it directly
    // follows the dates, so the reader must tell the two apart by tag, not by position.
    const Bytes extensions = DER::tlv(
        0xA0,
        DER::sequence({DER::sequence({DER::oid("2.5.29.20"), DER::tlv(0x04, DER::integer(7))})}));

    struct Case {
        const char* what;
        Bytes crl;
        Bytes serial;
        std::optional<bool> expected;
    };
    const Bytes noVersion = crlOf({algorithm, name("CA"), utc(), DER::sequence({entry009A})});
    Bytes stray = noVersion;
    stray.push_back(0x00);
    // In the unreadable entry, 02 05 announces a five-byte INTEGER with nothing behind it. The 9A
    // entry after it must still be found, so one bad entry doesn't hide the rest.
    const std::vector<Case> cases = {
        {"no version, no nextUpdate, serial 00 9A", noVersion, Bytes{0x9A}, true},
        {"leading zeros on the caller's side too", noVersion, Bytes{0x00, 0x00, 0x9A}, true},
        {"another serial", noVersion, Bytes{0x9B}, false},
        {"version and nextUpdate",
         crlOf({DER::integer(1), algorithm, name("CA"), utc(), utc(), DER::sequence({entry009A})}),
         Bytes{0x9A}, true},
        {"no revoked certificates but extensions",
         crlOf({DER::integer(1), algorithm, name("CA"), utc(), utc(), extensions}), Bytes{0x9A},
         false},
        {"nothing after thisUpdate", crlOf({algorithm, name("CA"), utc()}), Bytes{0x9A}, false},
        {"one stray byte after the list", stray, Bytes{0x9A}, std::nullopt},
        {"TBS with only signature and issuer", crlOf({algorithm, name("CA")}), Bytes{0x9A},
         std::nullopt},
        {"not DER", toBytes("no list"), Bytes{0x9A}, std::nullopt},
        {"empty", Bytes{}, Bytes{0x9A}, std::nullopt},
        {"an unreadable entry is skipped",
         crlOf({algorithm, name("CA"), utc(),
                DER::sequence({DER::tlv(0x30, Bytes{0x02, 0x05}), entry009A})}),
         Bytes{0x9A}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CRL::isRevoked(c.serial, c.crl), c.expected) << c.what;
        // Both functions must agree on what is readable: read has a value exactly when isRevoked
        // has one.
        EXPECT_EQ(CRL::read(c.crl).has_value(), c.expected.has_value()) << c.what;
    }
    const auto contents = CRL::read(noVersion);
    ASSERT_TRUE(contents);
    EXPECT_FALSE(contents->nextUpdate);
    ASSERT_EQ(contents->revoked.size(), 1u);
    // The encoded 00 9A comes back as 9A, with the sign octet removed.
    EXPECT_EQ(contents->revoked[0].serial, Bytes{0x9A});
    EXPECT_FALSE(contents->revoked[0].reason);
}

}  // namespace
}  // namespace tavremul
