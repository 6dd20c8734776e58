/*
 * Takes CMS signatures apart to find their certificates, the certificate of the first signer and
 * the signature timestamp token. The messages come from openssl cms, in one test rebuilt with
 * extra unsigned attributes, or are put together by hand to be incomplete. Certificates extracted
 * from a message are passed back in as candidates for the signer. A part that is absent gives an
 * empty result, while a broken structure throws DER::DERError. No signature is verified, so a
 * rebuilt or hand-made message serves as well as a genuine one.
 */
#include "signature/CmsContents.h"

#include <gtest/gtest.h>

#include "LoopbackPki.h"
#include "TestSupport.h"
#include "foundation/DER.h"

namespace tavremul {
namespace {

using test::LoopbackPki;

// A detached CMS made by `openssl cms -sign`, as DER.
Bytes opensslCms(const LoopbackPki::Cert& signer, const std::vector<std::string>& extra) {
    test::TempDir tmp;
    test::writeFile(tmp / "data.txt", std::string("signed content"));
    // -binary keeps openssl from converting line ends as it would for MIME text. Without -nodetach
    // the signed content stays out of the output.
    std::vector<std::string> argv = {"openssl",  "cms",
                                     "-sign",    "-binary",
                                     "-in",      (tmp / "data.txt").string(),
                                     "-signer",  signer.pem.string(),
                                     "-inkey",   signer.key.string(),
                                     "-outform", "DER",
                                     "-out",     (tmp / "sig.p7s").string()};
    // The extra options decide the variant under test: more certificates, none at all, or a signer
    // named by key identifier.
    argv.insert(argv.end(), extra.begin(), extra.end());
    test::runOk(argv);
    return test::readFile(tmp / "sig.p7s");
}

// The CMS with an unsigned signature-timestamp attribute holding `token` added to its first
// SignerInfo (the signature itself no longer matters here).
Bytes withTimestamp(const Bytes& cms, const Bytes& token) {
    // A ContentInfo has two children, the content type OID and a [0] wrapper. The SignedData
    // sequence lies inside that wrapper, hence the second parse on the next line.
    auto contentInfo = DER::parseAll(DER::parse(cms).content);
    auto signedData = DER::parseAll(DER::parse(contentInfo[1].content).content);
    // The signer infos are the last field of SignedData, so taking the last child works whether or
    // not the optional certificates and CRLs come before them.
    auto& infos = signedData.back();
    auto signerInfos = DER::parseAll(infos.content);
    auto fields = DER::parseAll(signerInfos[0].content);
    std::vector<Bytes> rebuilt;
    // The existing fields are kept as raw bytes. The unsigned attributes are the last field of a
    // SignerInfo, so they can simply be appended; the input must not already have any.
    for (const auto& field : fields) rebuilt.push_back(field.raw);
    const Bytes attribute =
        DER::sequence({DER::oid("1.2.840.113549.1.9.16.2.14"), DER::set({token})});
    // An unrelated attribute goes first, so the token is found only if the search goes by OID and
    // not by position.
    const Bytes other =
        DER::sequence({DER::oid("1.2.840.113549.1.9.16.2.99"), DER::set({DER::null()})});
    Bytes attributes = other;
    attributes.insert(attributes.end(), attribute.begin(), attribute.end());
    // 0xA1 is an implicit [1] that takes the place of the SET tag, so the attributes lie directly
    // inside it with no SET around them.
    rebuilt.push_back(DER::tlv(0xA1, attributes));
    std::vector<Bytes> outer;
    // Copies each child except the last, the signer infos, whose replacement is added below. The
    // new set holds just the first SignerInfo, which is enough for messages with one signer.
    for (std::size_t i = 0; i + 1 < signedData.size(); ++i) outer.push_back(signedData[i].raw);
    outer.push_back(DER::tlv(0x31, DER::sequence(rebuilt)));
    return DER::sequence({contentInfo[0].raw, DER::tlv(0xA0, DER::sequence(outer))});
}

TEST(CMSInspect, CertificatesAndSignerOfAnOpensslSignature) {
    LoopbackPki& pki = LoopbackPki::shared();
    // -certfile embeds the intermediate beside the signer's certificate, which accounts for the
    // two certificates expected below.
    const Bytes cms = opensslCms(pki.good, {"-certfile", pki.inter.pem.string()});

    test::TempDir tmp;
    test::writeFile(tmp / "sig.p7s", ByteView(cms));
    // openssl writes out the certificates it finds in the message, giving a reference list that
    // doesn't depend on the parser under test.
    test::runOk({"openssl", "cms", "-cmsout", "-inform", "DER", "-in", (tmp / "sig.p7s").string(),
                 "-certsout", (tmp / "certs.pem").string()});
    const std::string pem = test::readText(tmp / "certs.pem");
    std::vector<Bytes> expected;
    for (std::size_t at = 0;
         (at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;) {
        // The END marker is 25 characters long, so end points just past it and the next search
        // starts after this block.
        const std::size_t end = pem.find("-----END CERTIFICATE-----", at) + 25;
        test::writeFile(tmp / "one.pem", pem.substr(at, end - at) + "\n");
        test::runOk({"openssl", "x509", "-in", (tmp / "one.pem").string(), "-outform", "DER",
                     "-out", (tmp / "one.der").string()});
        expected.push_back(test::readFile(tmp / "one.der"));
        at = end;
    }

    const std::vector<X509Cert> certificates = CMSInspect::certificates(cms);
    std::vector<Bytes> got;
    for (const X509Cert& c : certificates) got.push_back(c.der);
    // Comparing the vectors checks the order of the certificates as well as their bytes.
    EXPECT_EQ(got, expected);
    ASSERT_EQ(got.size(), 2u);

    const auto signer = CMSInspect::signerCertificate(cms, certificates);
    ASSERT_TRUE(signer);
    EXPECT_EQ(signer->der, pki.good.der);
    // The search covers the candidates passed in, not the message: the right certificate is
    // embedded in cms, yet the intermediate alone gives no signer.
    EXPECT_FALSE(CMSInspect::signerCertificate(cms, {X509Cert(pki.inter.der)}));
    // Same issuer, other serial.
    EXPECT_FALSE(CMSInspect::signerCertificate(cms, {X509Cert(pki.revoked.der)}));
    EXPECT_FALSE(CMSInspect::signatureTimestampToken(cms));

    // A signer named by subject key identifier is the certificate whose extension holds it.
    const Bytes byKeyId = opensslCms(pki.good, {"-keyid"});
    const auto named = CMSInspect::signerCertificate(byKeyId, CMSInspect::certificates(byKeyId));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->der, pki.good.der);
    EXPECT_FALSE(CMSInspect::signerCertificate(byKeyId, {X509Cert(pki.inter.der)}));
    // Without a certificates field.
    const Bytes noCerts = opensslCms(pki.good, {"-nocerts"});
    // An absent certificates field is no error. The SignerInfo is still there, so the signer can
    // be matched with certificates from elsewhere.
    EXPECT_TRUE(CMSInspect::certificates(noCerts).empty());
    EXPECT_TRUE(CMSInspect::firstSignerInfo(noCerts));
}

TEST(CMSInspect, SignatureTimestampTokenAndItsSigner) {
    LoopbackPki& pki = LoopbackPki::shared();
    // Any CMS serves as the token for the read-only functions; its signer is the responder.
    const Bytes token = opensslCms(pki.responder, {});
    // The signature and its token have different signers, so mixing up the inner and the outer
    // message would show in the checks below.
    const Bytes cms = withTimestamp(opensslCms(pki.good, {}), token);

    const auto found = CMSInspect::signatureTimestampToken(cms);
    ASSERT_TRUE(found);
    // The token comes back byte for byte with its own ContentInfo, which is why it can go straight
    // into the same functions as a message.
    EXPECT_EQ(*found, token);
    const std::vector<X509Cert> tokenCertificates = CMSInspect::certificates(*found);
    const auto tokenSigner = CMSInspect::signerCertificate(*found, tokenCertificates);
    ASSERT_TRUE(tokenSigner);
    EXPECT_EQ(tokenSigner->der, pki.responder.der);
    // The signature's own signer is still found.
    const auto signer = CMSInspect::signerCertificate(cms, CMSInspect::certificates(cms));
    ASSERT_TRUE(signer);
    EXPECT_EQ(signer->der, pki.good.der);
}

TEST(CMSInspect, MalformedStructures) {
    const Bytes oid = DER::oid("1.2.840.113549.1.7.2");
    const Bytes version = DER::integer(1);
    // Wraps SignedData children in an intact ContentInfo, so that a case differs only in the part
    // it breaks.
    auto contentInfo = [&](const std::vector<Bytes>& signedData) {
        return DER::sequence({oid, DER::tlv(0xA0, DER::sequence(signedData))});
    };
    // No signer infos at all: nothing found, nothing thrown.
    const Bytes noInfos = contentInfo({version});
    EXPECT_FALSE(CMSInspect::firstSignerInfo(noInfos));
    EXPECT_FALSE(CMSInspect::signerCertificate(noInfos, {}));
    EXPECT_FALSE(CMSInspect::signatureTimestampToken(noInfos));
    EXPECT_TRUE(CMSInspect::certificates(noInfos).empty());
    // An empty set of signer infos counts as having no signer, just as a missing set does.
    EXPECT_FALSE(CMSInspect::firstSignerInfo(contentInfo({version, DER::set({})})));

    const std::vector<Bytes> broken = {
        toBytes("not DER"), DER::sequence({oid}),       // no [0]
        DER::sequence({oid, DER::tlv(0xA0, Bytes{})}),  // empty [0]
    };
    for (const Bytes& bytes : broken) {
        EXPECT_THROW(CMSInspect::certificates(bytes), DER::DERError);
        EXPECT_THROW(CMSInspect::signerCertificate(bytes, {}), DER::DERError);
        EXPECT_THROW(CMSInspect::signatureTimestampToken(bytes), DER::DERError);
    }
    // A SignerInfo with a single child, and an issuerAndSerialNumber without the serial.
    EXPECT_THROW(CMSInspect::signerCertificate(
                     contentInfo({version, DER::set({DER::sequence({version})})}), {}),
                 DER::DERError);
    // The issuer name is there but the serial is not. The candidate list is empty, so the
    // exception must come from reading the identifier and not from comparing it with a
    // certificate.
    EXPECT_THROW(
        CMSInspect::signerCertificate(
            contentInfo({version,
                         DER::set({DER::sequence({version, DER::sequence({DER::sequence({})})})})}),
            {}),
        DER::DERError);
    // An unsigned attribute without values.
    const Bytes emptyAttribute = contentInfo(
        {version, DER::set({DER::sequence(
                      {version, DER::sequence({}),
                       DER::tlv(0xA1, DER::sequence({DER::oid("1.2.840.113549.1.9.16.2.14"),
                                                     DER::set({})}))})})});
    // The attribute's OID matches but its value set is empty. That is an error, unlike a message
    // with no such attribute, which gives no token.
    EXPECT_THROW(CMSInspect::signatureTimestampToken(emptyAttribute), DER::DERError);
}

}  // namespace
}  // namespace tavremul
