/*
 * Checks XML signatures with XAdES properties that enclose a text as base64. sign receives the
 * text, the signer's certificate, the key type, a time and a callback that does the key operation,
 * so tests can pass a software key, a failing key or ready-made signature bytes. The output is
 * judged mostly by outside tools: xmlsec1 verifies it, and openssl recomputes digests, base64 and
 * serial numbers. Tests of the parameterized class run once with an RSA key and once with a P-256
 * key; the others build their own input for one edge each.
 */
#include "signature/XAdESSigner.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "XmlSignatureFixture.h"
#include "foundation/DER.h"
#include "foundation/X500.h"
#include "foundation/X509Cert.h"
#include "signature/SigningError.h"

namespace tavremul {
namespace {

using namespace std::chrono;
using test::TestPki;
using test::XmlDoc;

using test::KeyCase;
using test::xadesIds;

// The helpers read GetParam, which is valid only while a parameterized test is running.
class XAdESSignerKeys : public ::testing::TestWithParam<KeyCase> {
protected:
    const TestPki::Identity& id() const {
        return GetParam().isEC ? TestPki::shared().ecSigner : TestPki::shared().rsaSigner;
    }
    SignerIdentity signer() const { return test::softwareIdentity(id(), GetParam().isEC); }
    std::string sign(const std::string& xml, system_clock::time_point when) const {
        SignerIdentity s = signer();
        // The callback borrows the local s, so it may be used only until sign returns.
        return XAdESSigner::sign(xml, s.certificateDER, s.isEC, when,
                                 [&](const Bytes& d) { return s.signHash(d); });
    }
};

// The signature verifies with xmlsec1 against the test root, carries the document and the
// certificate's properties, and one changed byte anywhere that is signed breaks it.
TEST_P(XAdESSignerKeys, VerifiesWithXmlsecAndCarriesTheProperties) {
    // The declaration, the entity, the line breaks and the non-ASCII letters would not all survive
    // parsing and rewriting, so the comparison below shows that the text is enclosed byte for
    // byte.
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<re\xC3\xA7\x65te no=\"1\">"
        "<ila\xC3\xA7>Parol &amp; 500 mg</ila\xC3\xA7></re\xC3\xA7\x65te>\n";
    // The extra 750 ms must not show in SigningTime: 14:07:09.750 is written as 14:07:09Z, cut off
    // and not rounded up.
    const auto when = sys_days(2024y / 3 / 5) + 14h + 7min + 9s + 750ms;
    const std::string out = sign(document, when);

    test::TempDir dir;
    test::writeFile(dir / "sig.xml", out);
    test::ProcessResult ok = test::xmlsecVerify(dir / "sig.xml", xadesIds);
    EXPECT_EQ(ok.exitCode, 0) << ok.err;

    XmlDoc xml(out);
    const std::string objectId = xml.text("/ds:Signature/ds:Object[1]/@Id");
    // regex_match has to match the whole string, so the identifier ends after exactly eight
    // lower-case hex digits.
    EXPECT_TRUE(std::regex_match(objectId, std::regex("object-data-[0-9a-f]{8}")));
    EXPECT_TRUE(
        std::regex_match(xml.text("/ds:Signature/@Id"), std::regex("Signature-[0-9a-f]{8}")));
    EXPECT_EQ(toString(test::opensslBase64Decode(xml.text("/ds:Signature/ds:Object[1]"))),
              document);
    EXPECT_EQ(xml.text("/ds:Signature/ds:SignedInfo/ds:SignatureMethod/@Algorithm"),
              GetParam().isEC ? "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256"
                              : "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");
    // Two integers of 32 bytes each make the 64 bytes. The RSA value is left to xmlsec1.
    if (GetParam().isEC) {
        // r‖s of P-256, never the DER the software key returns.
        EXPECT_EQ(test::opensslBase64Decode(xml.text("//ds:SignatureValue")).size(), 64u);
    }
    const std::string props = "//xades:SignedProperties/xades:SignedSignatureProperties/";
    EXPECT_EQ(xml.text(props + "xades:SigningTime"), "2024-03-05T14:07:09Z");
    const std::string cert = props + "xades:SigningCertificate/xades:Cert/";
    // The expected digest comes from openssl, so a mistake in the project's own hashing cannot
    // cancel itself out.
    EXPECT_EQ(xml.text(cert + "xades:CertDigest/ds:DigestValue"),
              test::opensslSha256Base64(id().der));
    EXPECT_EQ(xml.text(cert + "xades:CertDigest/ds:DigestMethod/@Algorithm"),
              "http://www.w3.org/2001/04/xmlenc#sha256");
    EXPECT_EQ(xml.text(cert + "xades:IssuerSerial/ds:X509IssuerName"),
              "CN=Tavremul Test Root, O=Tavremul Test, C=TR");
    EXPECT_EQ(xml.text(cert + "xades:IssuerSerial/ds:X509SerialNumber"),
              test::opensslDecimalSerial(id().certPem));
    EXPECT_EQ(test::opensslBase64Decode(xml.text("//ds:X509Certificate")), id().der);
    // Target ties the properties to this signature, so it has to repeat the random Id of the same
    // output.
    EXPECT_EQ(xml.text("//xades:QualifyingProperties/@Target"),
              "#" + xml.text("/ds:Signature/@Id"));

    // One changed byte in the document, in a signed property, in the signature value.
    const std::string content = xml.text("/ds:Signature/ds:Object[1]");
    std::string otherContent = content;
    // Swapping in A or B keeps the base64 valid, so verification fails on the digest and not on
    // unreadable text. Here the character at index 4 is "b", which becomes "A" and turns the
    // document's fourth byte from 6D to 01 (hex).
    otherContent[4] = otherContent[4] == 'A' ? 'B' : 'A';
    std::string sigValue = xml.text("//ds:SignatureValue");
    std::string otherSig = sigValue;
    otherSig[10] = otherSig[10] == 'A' ? 'B' : 'A';
    // Each variant starts again from the intact output, so each failure is due to one change only.
    for (const std::string& broken :
         {test::replaced(out, content, otherContent),
          test::replaced(out, "2024-03-05T14:07:09Z", "2024-03-05T14:07:08Z"),
          test::replaced(out, sigValue, otherSig)}) {
        test::writeFile(dir / "broken.xml", broken);
        EXPECT_NE(test::xmlsecVerify(dir / "broken.xml", xadesIds).exitCode, 0);
    }
}

// The layout: one line, no declaration, no self-closing tags; two signatures of the same input
// differ only in the four identifiers and the signature value.
TEST_P(XAdESSignerKeys, LayoutIsFixedApartFromIdentifiersAndSignatureValue) {
    // Both calls get the same moment; otherwise SigningTime would differ between the outputs as
    // well.
    const auto when = sys_days(2025y / 1 / 2) + 3h;
    const std::string a = sign("<a/>", when);
    const std::string b = sign("<a/>", when);
    EXPECT_EQ(a.find('\n'), std::string::npos);
    EXPECT_EQ(a.rfind("<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"", 0), 0u);
    // The signed document itself contains this sequence, but inside the output it is base64, which
    // has no such characters, so the search sees only the signer's own markup.
    EXPECT_EQ(a.find("/>"), std::string::npos);
    EXPECT_EQ(a.find("<?xml"), std::string::npos);
    // Masks what may differ between two runs. The digest of the last Reference is masked too,
    // because the signed properties it covers contain a random Id. The document's digest stays in
    // and is compared.
    auto normalise = [](std::string s) {
        s = std::regex_replace(s,
                               std::regex("(Signature|object-data|xades-SignedProperties|"
                                          "xades-Object)-[0-9a-f]{8}"),
                               "$1-ID");
        s = std::regex_replace(s, std::regex("<SignatureValue>[^<]*</SignatureValue>"), "SV");
        return std::regex_replace(s,
                                  std::regex("<DigestValue>[^<]*</DigestValue></Reference>"
                                             "</SignedInfo>"),
                                  "PD");
    };
    // An rsa-sha256 signature of the same input is the same each time, so with the RSA key this
    // difference has to start from the identifiers.
    EXPECT_NE(a, b);
    EXPECT_EQ(normalise(a), normalise(b));
    // ds: is declared on each ds: element and nowhere else.
    std::size_t declarations = 0;
    // Searching from at + 1 steps past the current match; from at itself the loop would find the
    // same place forever.
    for (auto at = a.find("xmlns:ds="); at != std::string::npos; at = a.find("xmlns:ds=", at + 1))
        ++declarations;
    // The four are the certificate's digest method, digest value, issuer name and serial number;
    // the surrounding signature uses the default namespace.
    EXPECT_EQ(declarations, 4u);
}

// The last argument turns the parameter into the test's name suffix. GoogleTest requires such
// names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Keys, XAdESSignerKeys,
                         ::testing::Values(KeyCase{"rsa", false}, KeyCase{"p256", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty document and a text that is not XML are signed as they are.
TEST(XAdESSigner, SignsEmptyAndNonXmlText) {
    SignerIdentity s = test::softwareIdentity(TestPki::shared().ecSigner, true);
    test::TempDir dir;
    for (const std::string& document : {std::string(), std::string("a < b & c \"not xml")}) {
        const std::string out =
            XAdESSigner::sign(document, s.certificateDER, true, system_clock::now(),
                              [&](const Bytes& d) { return s.signHash(d); });
        XmlDoc xml(out);
        // For the empty document this is the base64 of no bytes, while the digest below is still
        // the full SHA-256 of empty input.
        EXPECT_EQ(xml.text("/ds:Signature/ds:Object[1]"), test::opensslBase64(toBytes(document)));
        EXPECT_EQ(xml.text("/ds:Signature/ds:SignedInfo/ds:Reference[1]/ds:DigestValue"),
                  test::opensslSha256Base64(toBytes(document)));
        test::writeFile(dir / "sig.xml", out);
        EXPECT_EQ(test::xmlsecVerify(dir / "sig.xml", xadesIds).exitCode, 0) << document;
    }
    EXPECT_NE(XAdESSigner::sign({}, s.certificateDER, true, system_clock::now(),
                                [&](const Bytes& d) { return s.signHash(d); })
                  .find("<Object Id=\"object-data-"),
              std::string::npos);
}

TEST(XAdESSigner, IsoUTC) {
    using namespace std::chrono;
    // Fractions are cut towards the past. Half a second before the epoch gives 23:59:59 of the day
    // before, where cutting towards zero would give 1970-01-01T00:00:00Z. The 2038 row is one
    // second beyond what a signed 32-bit time can hold.
    const struct {
        system_clock::time_point moment;
        const char* text;
    } cases[] = {
        // 16:07:09.750 at UTC+2
        {sys_days(2024y / 3 / 5) + 16h + 7min + 9s + 750ms - 2h, "2024-03-05T14:07:09Z"},
        {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
        {system_clock::time_point{} - 500ms, "1969-12-31T23:59:59Z"},
        {sys_days(1900y / 2 / 28) + 23h + 59min + 59s + 999ms, "1900-02-28T23:59:59Z"},
        {sys_days(2038y / 1 / 19) + 3h + 14min + 8s, "2038-01-19T03:14:08Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(XAdESSigner::isoUTC(c.moment), c.text);
}

// Issuer names with characters that canonical XML escapes are written escaped, identically in
// the digested form (xmlsec1 recomputes it) and the output.
TEST(XAdESSigner, EscapesTheIssuerName) {
    test::TempDir dir;
    test::runOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-out", (dir / "k.pem").string()});
    // The certificate is self-signed, so the subject given here is also its issuer name. It
    // contains the characters at issue, among them a real carriage return.
    test::runOk({"openssl", "req", "-x509", "-new", "-utf8", "-key", (dir / "k.pem").string(),
                 "-out", (dir / "c.pem").string(), "-days", "30", "-subj",
                 "/O=R&D <Lab> \"Q\" 's/CN=Line\rBreak"});
    test::runOk({"openssl", "x509", "-in", (dir / "c.pem").string(), "-outform", "DER", "-out",
                 (dir / "c.der").string()});
    TestPki::Identity self{dir / "k.pem", dir / "c.pem", dir / "c.der",
                           test::readFile(dir / "c.der")};
    SignerIdentity s = test::softwareIdentity(self, true);
    const std::string out = XAdESSigner::sign("<x/>", s.certificateDER, true, system_clock::now(),
                                              [&](const Bytes& d) { return s.signHash(d); });
    const std::string name = X500::dotNetString(CertificateFields(s.certificateDER).issuerRaw);
    // Makes sure the carriage return survived openssl and the name formatting; without it the test
    // would pass without trying that escape.
    ASSERT_NE(name.find("Line\rBreak"), std::string::npos);
    std::string escaped;
    // Works character by character, so the ampersand of an escape just written is not escaped
    // again. Quotes stay as they are, since canonical XML does not escape them in text.
    for (char c : name) {
        if (c == '&')
            escaped += "&amp;";
        else if (c == '<')
            escaped += "&lt;";
        else if (c == '>')
            escaped += "&gt;";
        else if (c == '\r')
            escaped += "&#xD;";
        else
            escaped += c;
    }
    EXPECT_NE(out.find("<ds:X509IssuerName xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">" +
                       escaped + "</ds:X509IssuerName>"),
              std::string::npos)
        << out;
    // A parser turns a bare carriage return into a line feed, so getting the original name back
    // depends on the escape.
    EXPECT_EQ(XmlDoc(out).text("//ds:X509IssuerName"), name);
    test::writeFile(dir / "sig.xml", out);
    // This certificate is not issued by the test root, so it is handed over as the one to verify
    // against.
    test::ProcessResult r = test::xmlsecVerify(dir / "sig.xml", xadesIds, dir / "c.pem");
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// Failures: an unreadable certificate ends the call before the key is asked; an error of the
// key passes through unchanged; an EC signature of neither form is refused.
TEST(XAdESSigner, Failures) {
    SignerIdentity ec = test::softwareIdentity(TestPki::shared().ecSigner, true);
    int calls = 0;
    auto counting = [&](const Bytes& d) {
        ++calls;
        return ec.signHash(d);
    };
    // The SEQUENCE announces three bytes but only two follow, so the certificate cannot be read.
    EXPECT_THROW(XAdESSigner::sign("<a/>", Bytes{0x30, 0x03, 0x02, 0x01}, false,
                                   system_clock::now(), counting),
                 DER::DERError);
    EXPECT_EQ(calls, 0);

    // A type the signer cannot know: it reaches the test only if the signer neither swallows nor
    // wraps the key's exceptions.
    struct CardGone : std::exception {};
    EXPECT_THROW(XAdESSigner::sign("<a/>", ec.certificateDER, true, system_clock::now(),
                                   [](const Bytes&) -> Bytes { throw CardGone(); }),
                 CardGone);

    // None of these is 64 bytes long, and none starts with 30 (hex), the tag that opens a DER
    // signature. The message has to contain the length received, such as 65.
    for (const Bytes& bad : {Bytes(10, 0x11), Bytes(65, 0x22), Bytes{}}) {
        try {
            XAdESSigner::sign("<a/>", ec.certificateDER, true, system_clock::now(),
                              [&](const Bytes&) { return bad; });
            ADD_FAILURE() << "accepted " << bad.size() << " bytes";
        } catch (const SigningError& e) {
            EXPECT_NE(e.message().find(std::to_string(bad.size())), std::string::npos)
                << e.message();
        }
    }
}

// The ECDSA value written is r‖s at the curve's width: raw input is kept, DER with short
// integers is padded.
TEST(XAdESSigner, EcdsaValueIsFixedWidth) {
    // The certificate is enough here: the callback returns ready-made bytes and the result is not
    // verified.
    const Bytes& cert = TestPki::shared().ecSigner.der;
    Bytes raw(64);
    // The bytes 1 to 64 all differ, so a swap of the halves or a shift would show.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i + 1);
    // DER for r = 5 and s = 7, each an INTEGER of one byte.
    Bytes shortDer = {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07};
    Bytes padded(64, 0);
    // r takes bytes 0 to 31 and s bytes 32 to 63, both big-endian with zeros in front, so the 5
    // lands at index 31 and the 7 at index 63.
    padded[31] = 5;
    padded[63] = 7;
    for (const auto& [returned, written] : {std::pair{raw, raw}, std::pair{shortDer, padded}}) {
        const std::string out =
            XAdESSigner::sign("<a/>", cert, true, system_clock::now(),
                              [&value = returned](const Bytes&) { return value; });
        EXPECT_EQ(test::opensslBase64Decode(XmlDoc(out).text("//ds:SignatureValue")), written);
    }
}

}  // namespace
}  // namespace tavremul
