// The independent XML signature check over signatures of the system's own XML signers (XAdES and
// the OpenDocument package signature), untouched and changed in the ways that matter: a changed
// digest, content or signature, a missing target, the transforms, broken Base64, another key.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>

#include "TestPki.h"
#include "TestSupport.h"
#include "XmlSignatureFixture.h"
#include "app/selfcheck/SigningSelfTest.h"
#include "signature/OdtSigner.h"
#include "signature/SigningError.h"
#include "signature/XAdESSigner.h"
#include "signature/XmlSupport.h"

using namespace tavremul;
using namespace tavremul::test;
namespace SelfTest = tavremul::selfcheck::SigningSelfTest;

namespace {

using Lines = std::vector<std::string>;
// The exclusive-canonicalization reference is reported, not recomputed, so this line comes back
// the same for every changed XAdES document below, even where the signature itself no longer
// holds.
const std::string excLine = "ref exc-c14n (Foundation'da yok, çapraz denetlenmedi)";

// Signs with the current time, so two calls need not give the same text; the tests therefore cut
// the values they change out of the result with `first` instead of using fixed strings.
std::string xades(const SignerIdentity& identity) {
    return XAdESSigner::sign(R"(<?xml version="1.0" encoding="UTF-8"?><recete>1</recete>)",
                             identity.certificateDER, identity.isEC,
                             std::chrono::system_clock::now(),
                             [&](const Bytes& digest) { return identity.signHash(digest); });
}

// The first match of `pattern`'s group 1 in the text.
std::string first(const std::string& text, const std::string& pattern) {
    // A missing match records a failure without stopping the test: `m` is then empty and an empty
    // string is returned. A pattern without a group gives an empty string too.
    std::smatch m;
    EXPECT_TRUE(std::regex_search(text, m, std::regex(pattern))) << pattern;
    return m.size() > 1 ? m[1].str() : std::string();
}

// Works on its own copy and replaces only the first occurrence. If `from` is missing, the failure
// is recorded and the text comes back unchanged; an empty `from` matches at 0, so `to` would be
// put in front.
std::string withFirst(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Half of a text, a line break, the other half.
std::string broken(const std::string& text) {
    // "abcde" becomes "ab\ncde": no Base64 character is lost or altered, so a check that fails on
    // the result fails because of the line break alone.
    return text.substr(0, text.size() / 2) + "\n" + text.substr(text.size() / 2);
}

}  // namespace

// Each change of an EC-signed XAdES document and the lines it gives.
TEST(XmlCrossCheck, XadesChangesAndTheirLines) {
    const SignerIdentity identity = SelfTest::testIdentity(SelfTest::newKey());
    const SignerIdentity other = SelfTest::testIdentity(SelfTest::newKey());
    const std::string signature = xades(identity);
    const std::string objectId = first(signature, "<Object Id=\"([^\"]+)\">");
    // Matches only an Object holding nothing but text, which is the Base64 content; one with child
    // elements does not fit `[^<]+`.
    const std::string objectData = first(signature, "<Object Id=\"[^\"]+\">([^<]+)</Object>");
    const std::string firstDigest = first(signature, "<DigestValue>([^<]+)</DigestValue>");
    const std::string signatureValue = first(signature, "<SignatureValue>([^<]+)<");
    const std::string excTransform =
        "<Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"></Transform>";

    // The expected lines follow from what the signature covers: SignedInfo with its digests, not
    // the content itself. Changing the content or hiding the target's Id breaks the first
    // reference but leaves SignatureValue OK. Changing a digest alters SignedInfo, so both fail.
    // The added transform also alters SignedInfo, yet the content is still read as Base64, so only
    // SignatureValue fails. The wrapping root declares no namespace, so the canonical SignedInfo
    // stays as signed. `certificate` points to one of the two identities above, which outlive the
    // array.
    struct Case {
        const char* what;
        std::string document;
        const SignerIdentity* certificate;
        Lines expected;
    } cases[] = {
        {"as signed", signature, &identity, {"ref base64 OK", excLine, "SignatureValue OK"}},
        {"another key", signature, &other, {"ref base64 OK", excLine, "SignatureValue HATA"}},
        {"content changed",
         withFirst(signature, ">" + objectData + "<", ">" + XmlSupport::base64("<a/>") + "<"),
         &identity,
         {"ref base64 HATA", excLine, "SignatureValue OK"}},
        {"content not Base64",
         withFirst(signature, ">" + objectData + "<", ">" + broken(objectData) + "<"),
         &identity,
         {"ref base64 HATA", excLine, "SignatureValue OK"}},
        {"digest changed",
         withFirst(signature, firstDigest, XmlSupport::sha256Base64(std::string_view("x"))),
         &identity,
         {"ref base64 HATA", excLine, "SignatureValue HATA"}},
        {"digest broken over lines",
         withFirst(signature, firstDigest, broken(firstDigest)),
         &identity,
         {"ref base64 HATA", excLine, "SignatureValue HATA"}},
        {"target's Id spelled id",
         withFirst(signature, "<Object Id=\"" + objectId, "<Object id=\"" + objectId),
         &identity,
         {objectId + ": YOK", excLine, "SignatureValue OK"}},
        {"base64 and exclusive transforms: base64 wins",
         withFirst(signature, "</Transform></Transforms>",
                   "</Transform>" + excTransform + "</Transforms>"),
         &identity,
         {"ref base64 OK", excLine, "SignatureValue HATA"}},
        {"found under another root",
         "<wrap><other/>" + signature + "</wrap>",
         &identity,
         {"ref base64 OK", excLine, "SignatureValue OK"}},
    };
    // Whole vectors are compared, so the number and order of the lines count as well as their
    // text.
    for (const Case& c : cases) {
        EXPECT_EQ(SelfTest::verifyXML(c.document, c.certificate->certificateDER), c.expected)
            << c.what;
    }
}

// What makes the check impossible ends it with an error.
TEST(XmlCrossCheck, ErrorsEndTheCheck) {
    const SignerIdentity identity = SelfTest::testIdentity(SelfTest::newKey());
    const std::string signature = xades(identity);
    const std::string value = first(signature, "<SignatureValue>([^<]+)<");
    struct Case {
        const char* what;
        std::string document;
        std::string message;  // empty: the parser's own text
    } cases[] = {
        {"not XML", "<Signature>", ""},
        {"no SignedInfo", "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"/>",
         "no SignedInfo"},
        {"EC value broken over lines", withFirst(signature, value, broken(value)),
         localizedFormat("core_cms_ecdsa_decode_failed", 0)},
    };
    // ADD_FAILURE is reached only if no error was thrown; it does not end the loop, so the
    // remaining cases still run.
    for (const Case& c : cases) {
        try {
            SelfTest::verifyXML(c.document, identity.certificateDER);
            ADD_FAILURE() << c.what;
        } catch (const SigningError& e) {
            // For malformed XML only the error's type is required, which keeps the test
            // independent of the parser's wording.
            if (!c.message.empty()) {
                EXPECT_EQ(e.message(), c.message) << c.what;
            }
        }
    }
    // The bytes 30 00 are an empty DER SEQUENCE: well-formed, but no certificate. The document is
    // the untouched one, so the error can only come from the certificate.
    try {
        SelfTest::verifyXML(signature, Bytes{0x30, 0x00});
        ADD_FAILURE() << "no certificate";
    } catch (const SigningError& e) {
        EXPECT_EQ(e.message(), "no public key");
    }
}

// RSA: a signature value that does not decode is a failed check, not an error.
TEST(XmlCrossCheck, RsaSignatureValue) {
    const SignerIdentity rsa = softwareIdentity(TestPki::shared().rsaSigner, false);
    const std::string signature = xades(rsa);
    EXPECT_EQ(SelfTest::verifyXML(signature, rsa.certificateDER),
              (Lines{"ref base64 OK", excLine, "SignatureValue OK"}));
    // The same break in an EC value throws in ErrorsEndTheCheck. Here the references still pass,
    // since SignatureValue lies outside SignedInfo.
    const std::string value = first(signature, "<SignatureValue>([^<]+)<");
    EXPECT_EQ(SelfTest::verifyXML(withFirst(signature, value, broken(value)), rsa.certificateDER),
              (Lines{"ref base64 OK", excLine, "SignatureValue HATA"}));
}

// The package signature: references to package entries go through the resolver.
TEST(XmlCrossCheck, PackageReferencesThroughTheResolver) {
    const SignerIdentity identity = SelfTest::testIdentity(SelfTest::newKey());
    const std::string content = "<office:document-content/>";
    const std::string manifest = "<manifest/>";
    // The digests are taken over the exact bytes the resolver later returns, so a match depends on
    // both using the same strings.
    const std::string document = OdtSigner::signatureXML(
        {{"content.xml", XmlSupport::sha256Base64(std::string_view(content))},
         {"META-INF/manifest.xml", XmlSupport::sha256Base64(std::string_view(manifest))}},
        identity.certificateDER, true, std::chrono::system_clock::now(),
        [&](const Bytes& digest) { return identity.signHash(digest); });

    const auto resolver = [&](const std::string& changedContent) {
        // The inner lambda copies `changedContent` and `manifest`, so the returned function does
        // not depend on the argument, which may be a temporary. An unknown URI gives nullopt.
        return [=](const std::string& uri) -> std::optional<Bytes> {
            if (uri == "content.xml") return Bytes(changedContent.begin(), changedContent.end());
            if (uri == "META-INF/manifest.xml") return Bytes(manifest.begin(), manifest.end());
            return std::nullopt;
        };
    };
    const Lines resolved =
        SelfTest::verifyXML(document, identity.certificateDER, resolver(content));
    // Fatal on purpose: the lines below index up to 3.
    ASSERT_EQ(resolved.size(), 4u);
    EXPECT_EQ(resolved[0], "content.xml OK");
    EXPECT_EQ(resolved[1], "META-INF/manifest.xml OK");
    EXPECT_EQ(resolved[3], "SignatureValue OK");

    // Only content.xml differs from what was signed; the signature covers its recorded digest, so
    // SignatureValue still holds.
    const Lines changed =
        SelfTest::verifyXML(document, identity.certificateDER, resolver("<changed/>"));
    EXPECT_EQ(changed[0], "content.xml HATA");
    EXPECT_EQ(changed[3], "SignatureValue OK");

    // Without a resolver the package entries are reported as not found, and the check goes on
    // instead of throwing.
    const Lines unresolved = SelfTest::verifyXML(document, identity.certificateDER);
    EXPECT_EQ(unresolved[0], "content.xml: YOK");
    EXPECT_EQ(unresolved[1], "META-INF/manifest.xml: YOK");
}
