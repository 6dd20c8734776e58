/*
 * Signs files into XML signatures that carry the file as Base64, then has xmlsec1 and openssl
 * judge the result, so a mistake in the signer cannot hide behind its own reader. XSigSigner::sign
 * goes from a source path to a target path, while XSigSigner::make returns the text for given
 * bytes, name, certificate, key kind, time and signing callback, which lets a test fix the time or
 * skip the disk. The keys come from a shared test PKI as software identities or, in the last test,
 * from a token that must be selected before the identity is made.
 */
#include "signature/XSigSigner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "SoftHsmToken.h"
#include "XmlSignatureFixture.h"
#include "foundation/DER.h"
#include "signature/XAdESSigner.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"

namespace tavremul {
namespace {

using namespace std::chrono;
using test::TestPki;
using test::XmlDoc;

using test::KeyCase;
using test::xadesIds;

// Runs its test once per key kind, because RSA and ECDSA differ in certificate, subject name and
// signature encoding.
class XSigSignerKeys : public ::testing::TestWithParam<KeyCase> {
protected:
    // The identity and the isEC flag later given to softwareIdentity must come from the same
    // parameter, or key and algorithm would disagree.
    const TestPki::Identity& id() const {
        return GetParam().isEC ? TestPki::shared().ecSigner : TestPki::shared().rsaSigner;
    }
};

// A binary file signed into an .xsig verifies with xmlsec1, carries the file, the fixed
// identifiers and the certificate's properties, and one changed byte breaks it.
TEST_P(XSigSignerKeys, SignsAFileThatXmlsecVerifies) {
    test::TempDir dir;
    Bytes data(3000);
    // The factor 7 is odd, so modulo 256 the pattern runs through every byte value, zero included:
    // 3, 10, 17, up to 255 at i = 36, then 262 wraps to 6.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const auto source = dir / "Rapor.PDF";
    const auto target = dir / "Rapor.PDF.xsig";
    test::writeFile(source, data);
    const SignerIdentity signer = test::softwareIdentity(id(), GetParam().isEC);
    // Cut to the whole second, so the lower bound cannot lie after a signing time written without
    // fractions.
    const auto before = floor<seconds>(system_clock::now());
    XSigSigner::sign(source, target, signer);
    const auto after = system_clock::now();

    const std::string out = test::readText(target);
    // With no DTD, xmlsec1 must be told which attributes are IDs before it can resolve a reference
    // such as #Sign-Id-S0-SignedProperties.
    test::ProcessResult ok = test::xmlsecVerify(target, xadesIds);
    EXPECT_EQ(ok.exitCode, 0) << ok.err;

    XmlDoc xml(out);
    EXPECT_EQ(xml.text("/ds:Signature/@Id"), "Sign-Id-S0");
    EXPECT_EQ(xml.text("/ds:Signature/ds:Object[1]/@Id"), "Sign-Id-S0-Object-Id-1");
    EXPECT_EQ(xml.text("/ds:Signature/ds:Object[1]/@Encoding"),
              "http://www.w3.org/2000/09/xmldsig#base64");
    EXPECT_EQ(test::opensslBase64Decode(xml.text("/ds:Signature/ds:Object[1]")), data);
    EXPECT_EQ(xml.text("/ds:Signature/ds:SignatureValue/@Id"), "Sign-Id-S0-Signature-Value");
    EXPECT_EQ(xml.text("//ds:Reference[1]/@Id"), "Sign-Id-S0-Reference-Id-0");
    EXPECT_EQ(xml.text("//ds:Reference[2]/@URI"), "#Sign-Id-S0-SignedProperties");
    // A same-document reference without transforms is digested over its default canonical XML.
    EXPECT_TRUE(xml.texts("//ds:Transforms").empty());
    if (GetParam().isEC) {
        // XML signatures hold ECDSA values as raw r and s, 32 bytes each for P-256; a DER sequence
        // would add headers and vary in length.
        EXPECT_EQ(test::opensslBase64Decode(xml.text("//ds:SignatureValue")).size(), 64u);
    }

    const std::string props = "//xades:SignedProperties[@Id='Sign-Id-S0-SignedProperties']/";
    const std::string cert =
        props + "xades:SignedSignatureProperties/xades:SigningCertificate/xades:Cert/";
    EXPECT_EQ(xml.text(cert + "xades:CertDigest/ds:DigestValue"),
              test::opensslSha256Base64(id().der));
    EXPECT_EQ(xml.text(cert + "xades:IssuerSerial/ds:X509IssuerName"),
              "CN=Tavremul Test Root, O=Tavremul Test, C=TR");
    EXPECT_EQ(xml.text(cert + "xades:IssuerSerial/ds:X509SerialNumber"),
              test::opensslDecimalSerial(id().certPem));
    // The RSA name is split after \x9F because a hex escape takes every hex digit that follows,
    // and the next letter, e, is one.
    EXPECT_EQ(xml.text("//ds:KeyInfo/ds:X509Data/ds:X509SubjectName"),
              GetParam().isEC ? "CN=Mehmet \xC3\x96z, O=Tavremul Test, C=TR"
                              : "CN=Ay\xC5\x9F"
                                "e Y\xC4\xB1lmaz, O=Tavremul Test, C=TR");
    const std::string format = props + "xades:SignedDataObjectProperties/xades:DataObjectFormat";
    // This must be # plus the Id of the first reference, which ties the MIME type to the signed
    // file.
    EXPECT_EQ(xml.text(format + "/@ObjectReference"), "#Sign-Id-S0-Reference-Id-0");
    EXPECT_EQ(xml.text(format + "/xades:MimeType"), "application/pdf");
    const std::string time = xml.text(props + "xades:SignedSignatureProperties/xades:SigningTime");
    // These are string comparisons; they work because ISO 8601 UTC text of equal width sorts in
    // time order.
    EXPECT_GE(time, XAdESSigner::isoUTC(before));
    EXPECT_LE(time, XAdESSigner::isoUTC(after));

    const std::string content = xml.text("/ds:Signature/ds:Object[1]");
    std::string other = content;
    // Swapping in A, or B where A already stands, guarantees a change. The 3000 bytes make 4000
    // Base64 characters, so index 100 exists.
    other[100] = other[100] == 'A' ? 'B' : 'A';
    // The three copies alter the content, a signed property and the Object's text. In the last one
    // the space inside the tag vanishes in canonical XML, so the added x is what must break the
    // digest.
    for (const std::string& broken :
         {test::replaced(out, content, other),
          test::replaced(out, "application/pdf", "application/pdg"),
          test::replaced(out, "Sign-Id-S0-Object-Id-1\">", "Sign-Id-S0-Object-Id-1\" >x")}) {
        test::writeFile(dir / "broken.xsig", broken);
        EXPECT_NE(test::xmlsecVerify(dir / "broken.xsig", xadesIds).exitCode, 0);
    }
}

// GoogleTest allows only letters, digits and underscores in these name suffixes.
INSTANTIATE_TEST_SUITE_P(Keys, XSigSignerKeys,
                         ::testing::Values(KeyCase{"rsa", false}, KeyCase{"p256", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XSigSigner, MimeTypes) {
    // Case is ignored and only the last extension counts, so arsiv.tar.gz is looked up as gz; an
    // unknown, empty or absent extension falls back to application/octet-stream.
    const std::pair<const char*, const char*> cases[] = {
        {"Rapor.PDF", "application/pdf"},
        {"a.txt", "text/plain"},
        {"a.CSV", "text/plain"},
        {"x.log", "text/plain"},
        {"e.xml", "text/xml"},
        {"m.doc", "application/msword"},
        {"m.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"t.xls", "application/vnd.ms-excel"},
        {"t.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"foto.JPEG", "image/jpeg"},
        {"foto.jpg", "image/jpeg"},
        {"i.png", "image/png"},
        {"z.zip", "application/zip"},
        {"arsiv.tar.gz", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"nokta.", "application/octet-stream"},
        {"I.PDF", "application/pdf"},  // no Turkish dotless-i folding
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(XSigSigner::mimeType(name), type) << name;
}

// Two files signed at the same moment give texts that differ only in content and digests; an
// empty file still gives a signature that verifies.
TEST(XSigSigner, EmptyFileAndFixedIdentifiers) {
    const SignerIdentity signer = test::softwareIdentity(TestPki::shared().ecSigner, true);
    const auto when = sys_days(2024y / 3 / 5) + 14h;
    // Name, certificate and time stay fixed here, so two results can differ only through the data
    // and the signature made over it.
    auto make = [&](const Bytes& data) {
        return XSigSigner::make(data, "README", signer.certificateDER, true, when,
                                [&](const Bytes& d) { return signer.signHash(d); });
    };
    const std::string empty = make({});
    // Canonical XML has no self-closing tags, so even an empty Object needs a separate end tag.
    EXPECT_NE(empty.find("Id=\"Sign-Id-S0-Object-Id-1\"></Object>"), std::string::npos);
    EXPECT_NE(empty.find("<xades:MimeType>application/octet-stream</xades:MimeType>"),
              std::string::npos);
    test::TempDir dir;
    test::writeFile(dir / "empty.xsig", empty);
    EXPECT_EQ(test::xmlsecVerify(dir / "empty.xsig", xadesIds).exitCode, 0);

    // Keeps each opening tag and drops the text up to the next tag: an Object holding AQID for the
    // bytes 1, 2, 3 becomes the same as the empty one. The last alternative relies on Encoding
    // standing directly before Id.
    auto normalise = [](const std::string& s) {
        return std::regex_replace(
            s, std::regex("(<DigestValue>|<SignatureValue[^>]*>|base64\" Id=\"[^\"]*\">)[^<]*<"),
            "$1<");
    };
    EXPECT_EQ(normalise(make({1, 2, 3})), normalise(empty));
    EXPECT_EQ(empty.find('\n'), std::string::npos);
    EXPECT_EQ(empty.find("/>"), std::string::npos);
}

// A subject holding "&" is written escaped in X509SubjectName.
TEST(XSigSigner, EscapesTheSubjectName) {
    const TestPki::Identity id =
        TestPki::shared().issue("ampersand", "ec", "/C=TR/O=Kaya & Kaya/CN=Ali <Veli>",
                                "basicConstraints=critical,CA:FALSE\n");
    const SignerIdentity signer = test::softwareIdentity(id, true);
    const std::string out =
        XSigSigner::make(toBytes("x"), "a.txt", id.der, true, system_clock::now(),
                         [&](const Bytes& d) { return signer.signHash(d); });
    // The name is written in reverse of the order it was issued in, CN first and C last.
    EXPECT_NE(out.find("<X509SubjectName>CN=Ali &lt;Veli&gt;, O=Kaya &amp; Kaya, C=TR"
                       "</X509SubjectName>"),
              std::string::npos)
        << out;
    test::TempDir dir;
    test::writeFile(dir / "a.xsig", out);
    EXPECT_EQ(test::xmlsecVerify(dir / "a.xsig", xadesIds).exitCode, 0);
}

// Nothing is written when reading or signing fails; an existing target stays as it was.
TEST(XSigSigner, FailuresLeaveTheTargetAlone) {
    test::TempDir dir;
    const SignerIdentity good = test::softwareIdentity(TestPki::shared().rsaSigner, false);
    EXPECT_THROW(XSigSigner::sign(dir / "missing.pdf", dir / "missing.pdf.xsig", good),
                 std::filesystem::filesystem_error);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.pdf.xsig"));

    test::writeFile(dir / "a.txt", std::string("metin"));
    test::writeFile(dir / "a.txt.xsig", std::string("old"));
    // A type known only to this test shows that the signing callback's exception reaches the
    // caller unwrapped.
    struct CardGone : std::exception {};
    SignerIdentity failing = good;
    failing.signHash = [](ByteView) -> Bytes { throw CardGone(); };
    EXPECT_THROW(XSigSigner::sign(dir / "a.txt", dir / "a.txt.xsig", failing), CardGone);
    SignerIdentity badCert = good;
    // An empty DER sequence: well formed on the outside, but without the fields of a certificate.
    badCert.certificateDER = {0x30, 0x00};
    EXPECT_THROW(XSigSigner::sign(dir / "a.txt", dir / "a.txt.xsig", badCert), DER::DERError);
    EXPECT_EQ(test::readText(dir / "a.txt.xsig"), "old");
    // The two entries are a.txt and its old .xsig; a leftover temporary file would make three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

    // Success replaces it.
    XSigSigner::sign(dir / "a.txt", dir / "a.txt.xsig", good);
    EXPECT_EQ(test::xmlsecVerify(dir / "a.txt.xsig", xadesIds).exitCode, 0);
}

// The card path: a SoftHSM2 token holding each test key signs an .xsig and an enveloping
// XAdES through SignerIdentity::card; the EC token returns raw r‖s, which stays as it is.
TEST(XSigSigner, SignsWithTheCard) {
    test::ScopedSupportFolder support;
    const test::SignerCards cards;
    // Order matters: the token exists first, the module is unloaded, a serial is selected, and
    // only then is the identity made, since SignerIdentity::card receives just the PIN.
    Pkcs11::unloadForTesting();

    test::TempDir dir;
    test::writeFile(dir / "veri.bin", Bytes{0, 1, 2, 0xFF, 0xFE});
    for (const auto& [serial, isEC] : {std::pair{cards.rsa, false}, std::pair{cards.ec, true}}) {
        CardSelection::setSelectedSerial(serial);
        const SignerIdentity card = SignerIdentity::card(test::SignerCards::pin);
        // Nobody passes the key kind in; the identity has to find it from the selected card.
        EXPECT_EQ(card.isEC, isEC);
        // The second round writes over the first round's .xsig, so replacing an existing target is
        // exercised here too.
        XSigSigner::sign(dir / "veri.bin", dir / "veri.bin.xsig", card);
        test::ProcessResult xsig = test::xmlsecVerify(dir / "veri.bin.xsig", xadesIds);
        EXPECT_EQ(xsig.exitCode, 0) << serial << xsig.err;

        const std::string xades = XAdESSigner::sign(
            "<belge>kart</belge>", card.certificateDER, card.isEC, system_clock::now(),
            [&](const Bytes& d) { return card.signHash(d); });
        test::writeFile(dir / "xades.xml", xades);
        test::ProcessResult enveloping = test::xmlsecVerify(dir / "xades.xml", xadesIds);
        EXPECT_EQ(enveloping.exitCode, 0) << serial << enveloping.err;
    }
    Pkcs11::unloadForTesting();
}

}  // namespace
}  // namespace tavremul
