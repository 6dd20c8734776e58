/*
 * Checks the signature verifier from three directions: files made by the project's own signers,
 * files signed by xmlsec1 and LibreOffice, and broken or hostile text. The pattern is to sign a
 * document with a key of the shared test PKI, expect it to verify, then change one detail of the
 * signed text or package and compare the outcome and error with what that detail should cause.
 * Expected values such as serials, digests and base64 come from openssl, so they do not depend on
 * the code being tested. Failures fall into distinct groups: a reference mismatch gives the
 * "modified after signing" message, while a signature value that does not fit SignedInfo gives an
 * invalid result with an empty error. Keep the two apart when changing a test. Documents are
 * written to temporary directories and the PKI and signer identities are shared between tests.
 */
#include "verify/XmlSignatureVerifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "LibreOfficeMacro.h"
#include "XmlSignatureFixture.h"
#include "foundation/Localization.h"
#include "foundation/ZipPackage.h"
#include "signature/OdtSigner.h"
#include "signature/XAdESSigner.h"
#include "signature/XSigSigner.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using SignatureVerifier::Result;
using test::makeZip;
using test::TestPki;

// A whole number of seconds in UTC, 2024-03-05T14:07:09Z, because sys_days counts from UTC
// midnight. Tests compare parsed signing times with it for exact equality, and SigningTimeFormats
// spells the same instant out as text, so a change here must be repeated there.
const system_clock::time_point signedAt = sys_days(2024y / March / 5) + 14h + 7min + 9s;

// The lambda captures the identity by value, so the returned callable stays usable after the
// caller's reference is gone. It is handed a finished digest, not the message, and passes it
// straight to the identity.
XmlSupport::SignHash hashSigner(const SignerIdentity& identity) {
    return [identity](const Bytes& digest) { return identity.signHash(digest); };
}

// Built on first use and kept until the program ends, so the returned reference can be stored, and
// pointers to it can be taken, as the OpenDocument test does.
const SignerIdentity& rsaIdentity() {
    static const SignerIdentity id = test::softwareIdentity(TestPki::shared().rsaSigner, false);
    return id;
}
const SignerIdentity& ecIdentity() {
    static const SignerIdentity id = test::softwareIdentity(TestPki::shared().ecSigner, true);
    return id;
}

// In-memory route into the verifier, used wherever a test edits the signed text; the file route is
// exercised separately through verifyXML.
Result verifyText(const std::string& xml) {
    return SignatureVerifier::verifyXMLData(toBytes(xml));
}

// The signature carries the data inside itself as base64, which is why a test can alter the
// content by replacing text in the returned string.
std::string xsig(const SignerIdentity& id, const std::string& data = "Merhaba dünya\n") {
    return XSigSigner::make(toBytes(data), "belge.txt", id.certificateDER, id.isEC, signedAt,
                            hashSigner(id));
}

std::string xades(const SignerIdentity& id) {
    return XAdESSigner::sign("<fatura xmlns=\"urn:ornek\"><tutar>10</tutar></fatura>",
                             id.certificateDER, id.isEC, signedAt, hashSigner(id));
}

// The serial as the verifier writes it, computed by openssl.
std::string opensslSerial(const fs::path& certPem) {
    // openssl prints one line such as "serial=0A1B". The part after the equals sign is kept and
    // line ends of either style are stripped, since the result is compared as an exact string.
    std::string out =
        test::runOk({"openssl", "x509", "-noout", "-serial", "-in", certPem.string()}).out;
    std::string hex = out.substr(out.find('=') + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    // Pads to whole bytes: "ABC" becomes "0ABC", while "0A1B" stays as it is.
    if (hex.size() % 2) hex = "0" + hex;
    return hex;
}

// Shared expectations for a document holding exactly one valid signature and neither long-term
// data nor a document timestamp. The signing time is deliberately not covered, because the xmlsec1
// templates contain none; callers that expect one check it themselves. Since these are EXPECT
// checks, one wrong field does not hide the others.
void expectValid(const Result& r, const TestPki::Identity& signer) {
    EXPECT_TRUE(r.valid) << r.error;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.signatureCount, 1);
    EXPECT_FALSE(r.signerName.empty());
    // The serial ties the result to the expected signer: a verifier that picked another
    // certificate would pass the name check but not this one.
    EXPECT_EQ(r.serial, opensslSerial(signer.certPem));
    EXPECT_TRUE(r.certificateNotAfter.has_value());
    EXPECT_TRUE(r.certificateInValidity);
    EXPECT_FALSE(r.longTermData);
    EXPECT_FALSE(r.documentTimestamp);
}

// ---- our own signers ----

TEST(XmlSignatureVerifier, OwnXsigAndXadesVerifyForRsaAndEcKeys) {
    const TestPki& pki = TestPki::shared();
    test::TempDir dir;
    // The signer is held by reference, which works because it points into the shared PKI and not
    // into a temporary.
    struct Case {
        const char* name;
        std::string text;
        const TestPki::Identity& signer;
    };
    const std::vector<Case> cases = {
        {"xsig-rsa", xsig(rsaIdentity()), pki.rsaSigner},
        {"xsig-ec", xsig(ecIdentity()), pki.ecSigner},
        {"xades-rsa", xades(rsaIdentity()), pki.rsaSigner},
        {"xades-ec", xades(ecIdentity()), pki.ecSigner},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name makes the file name unique. Both formats get the same extension, so the
        // XAdES cases also show that verifyXML accepts them under a name ending in .xsig.
        const fs::path file = dir / (std::string(c.name) + ".xsig");
        test::writeFile(file, c.text);
        const Result r = SignatureVerifier::verifyXML(file);
        expectValid(r, c.signer);
        // Must be fatal, because the next line dereferences the optional.
        ASSERT_TRUE(r.signingTime.has_value());
        EXPECT_EQ(*r.signingTime, signedAt);
    }
}

TEST(XmlSignatureVerifier, OneChangedByteInContentOrSignedInfoInvalidates) {
    const std::string good = xsig(rsaIdentity(), "Merhaba dünya\n");
    // The text is 15 bytes in UTF-8 (the ü takes two), so it encodes to 20 base64 characters
    // without padding. This must match the encoding inside the signature character for character
    // for the replacement to find it.
    const std::string goodBase64 = test::opensslBase64(toBytes(std::string("Merhaba dünya\n")));
    // Content: the object carries the file in base64; the other text still decodes.
    std::string otherBase64 = test::opensslBase64(toBytes(std::string("Merhaba dünyA\n")));
    // SignedInfo is untouched here, so the signature value still fits and the failure comes from
    // the reference digest alone. That is what selects the "modified after signing" message, with
    // the signer still named.
    const Result changedContent = verifyText(test::replaced(good, goodBase64, otherBase64));
    EXPECT_FALSE(changedContent.valid);
    EXPECT_EQ(changedContent.error, localizedFormat("core_verify_modified_after_signing"));
    EXPECT_FALSE(changedContent.signerName.empty());

    // SignedInfo: one digit of the reference digest; the signature value no longer verifies.
    EXPECT_TRUE(verifyText(good).valid);
    // Works on a copy so that the good text stays available as the baseline.
    std::string tampered = good;
    const auto at = tampered.find("<DigestValue>");
    ASSERT_NE(at, std::string::npos);
    const std::size_t digit = at + std::string("<DigestValue>").size();
    // Picks a different character whatever the digit was: 'A' turns into 'B', anything else into
    // 'A'. Both are legal base64, so the value still decodes and the test does not slip into the
    // malformed-input case.
    tampered[digit] = tampered[digit] == 'A' ? 'B' : 'A';
    const Result changedDigest = verifyText(tampered);
    EXPECT_FALSE(changedDigest.valid);
    // The altered digest no longer matches the content either, yet the error is empty: a failed
    // signature value takes precedence over a reference mismatch in what is reported.
    EXPECT_EQ(changedDigest.error, "");
    EXPECT_FALSE(changedDigest.signerName.empty());
}

// ---- OpenDocument ----

Bytes odfPackage(const test::TempDir& dir) {
    // Entries are given as name=content, and the content of content.xml holds further equals
    // signs, so the first one is the separator. The picture's name contains a space so that its
    // reference has to be percent-encoded when the package is signed.
    makeZip(dir / "plain.odt",
            {"mimetype=application/vnd.oasis.opendocument.text",
             "content.xml=<office:document-content xmlns:office=\"urn:oasis:names:tc:"
             "opendocument:xmlns:office:1.0\"><office:body>Merhaba</office:body>"
             "</office:document-content>",
             "Pictures/logo 1.png=not really a picture", "META-INF/manifest.xml=<manifest/>"});
    return test::readFile(dir / "plain.odt");
}

TEST(XmlSignatureVerifier, SignedOpenDocumentVerifiesAndNoticesChangedEntries) {
    const TestPki& pki = TestPki::shared();
    test::TempDir dir;
    const Bytes plain = odfPackage(dir);
    // Pointers are used because an initializer list cannot hold references; both identities are
    // static, so they outlive the loop.
    for (const SignerIdentity* id : {&rsaIdentity(), &ecIdentity()}) {
        SCOPED_TRACE(id->isEC ? "ec" : "rsa");
        const Bytes signedOdt = OdtSigner::signedPackage(plain, id->certificateDER, id->isEC,
                                                         signedAt, hashSigner(*id));
        // The second pass overwrites the file of the first. Verifying from disk here covers
        // verifyODF, and the variants below go through verifyODFData.
        test::writeFile(dir / "signed.odt", signedOdt);
        const Result r = SignatureVerifier::verifyODF(dir / "signed.odt");
        expectValid(r, id->isEC ? pki.ecSigner : pki.rsaSigner);
        // Comparing two optionals tests presence and value in one step, so a missing signing time
        // fails the check without a dereference.
        EXPECT_EQ(r.signingTime, std::optional(signedAt));

        // The object is const and each replacement yields a new package, so every variant starts
        // from the untouched signed file and changes do not pile up.
        const ZipPackage zip(signedOdt);
        // A referenced entry changed (the picture's reference is percent-encoded).
        for (const char* entry : {"content.xml", "Pictures/logo 1.png"}) {
            const Result changed = SignatureVerifier::verifyODFData(
                zip.replacing(entry, toBytes(std::string("changed"))));
            EXPECT_FALSE(changed.valid) << entry;
            EXPECT_EQ(changed.error, localizedFormat("core_verify_modified_after_signing"));
        }
        // An entry no reference names leaves the outcome alone.
        const Result added =
            SignatureVerifier::verifyODFData(zip.replacing("extra.txt", toBytes(std::string("x"))));
        EXPECT_TRUE(added.valid) << added.error;
    }
}

TEST(XmlSignatureVerifier, OpenDocumentReferencesAreDecodedEntryNames) {
    test::TempDir dir;
    const Bytes plain = odfPackage(dir);
    const SignerIdentity& id = rsaIdentity();
    // Each case adds one entry to the package and signs a reference to it under a chosen URI. The
    // first one decodes like this: %C3%BC becomes the two bytes of ü and %20 a space, giving the
    // entry name "Pictures/ü 1.png".
    struct Case {
        std::string entry;  // added to the package, holding "data"
        std::string uri;    // the reference signed over the digest of "data"
        bool valid;
    };
    const std::vector<Case> cases = {
        {"Pictures/\xC3\xBC 1.png", "Pictures/%C3%BC%201.png", true},
        {"a%ZZ.xml", "a%ZZ.xml", true},  // a broken escape is looked up as written
        {"b%FF.xml", "b%FF.xml", true},  // so is one that decodes to no UTF-8
        {"c%.xml", "c%.xml", true},
        {"Content.xml", "content.xml", false},  // names compare with case: a different entry
        {"d.xml", "missing.xml", false},
    };
    // The same digest serves every case, so the outcome depends on which entry the URI leads to
    // and not on the content that was signed.
    const std::string digest = test::opensslSha256Base64(toBytes(std::string("data")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        // The replacement adds the entry when the package has none of that name. For "Content.xml"
        // the package then holds two names that differ in case alone; the URI leads to the older
        // content.xml, whose bytes are not "data", so its digest cannot match.
        const ZipPackage withEntry(
            ZipPackage(plain).replacing(c.entry, toBytes(std::string("data"))));
        // Builds the signature from a handwritten reference list instead of signing the package.
        // Signing the package would derive the URIs from real entry names, and then neither broken
        // escapes nor a missing target could be produced.
        const std::string xml = OdtSigner::signatureXML({{c.uri, digest}}, id.certificateDER,
                                                        id.isEC, signedAt, hashSigner(id));
        const Result r = SignatureVerifier::verifyODFData(
            withEntry.replacing("META-INF/documentsignatures.xml", toBytes(xml)));
        EXPECT_EQ(r.valid, c.valid) << r.error;
        if (!c.valid) {
            // A reference whose entry does not exist is reported like one whose entry changed, so
            // "missing.xml" and "content.xml" share this message.
            EXPECT_EQ(r.error, localizedFormat("core_verify_modified_after_signing"));
        }
    }
}

TEST(XmlSignatureVerifier, OpenDocumentWithoutSignatureOrNotAZip) {
    test::TempDir dir;
    const Bytes plain = odfPackage(dir);
    EXPECT_EQ(SignatureVerifier::verifyODFData(plain).error,
              localizedFormat("core_verify_no_odf_signature"));

    // Here the signature entry exists and is well-formed XML but has no signature element, which
    // must be told apart from a package without the entry.
    const ZipPackage zip(plain);
    const Result noElement = SignatureVerifier::verifyODFData(
        zip.replacing("META-INF/documentsignatures.xml", toBytes(std::string("<a><b/></a>"))));
    EXPECT_EQ(noElement.error, localizedFormat("core_verify_odf_structure_missing"));

    const Result notZip = SignatureVerifier::verifyODFData(toBytes(std::string("not a zip")));
    EXPECT_FALSE(notZip.valid);
    // Searching backwards from position 0 is a starts-with test. Formatting the message with an
    // empty argument and keeping its first 10 bytes leaves fixed wording to compare, so the detail
    // that follows may vary.
    EXPECT_EQ(notZip.error.rfind(localizedFormat("core_verify_failed", "").substr(0, 10), 0), 0u)
        << notZip.error;

    // A path that does not exist and a path that is a directory fail in different ways when read.
    // In both cases the two file entry points must return an ordinary result with an error and
    // unset signature fields, not throw.
    for (const fs::path& unreadable : {dir / "missing.odt", dir.path()}) {
        for (const Result& r :
             {SignatureVerifier::verifyODF(unreadable), SignatureVerifier::verifyXML(unreadable)}) {
            EXPECT_FALSE(r.valid);
            EXPECT_FALSE(r.error.empty());
            EXPECT_EQ(r.signatureCount, 0);
            EXPECT_EQ(r.signerName, "");
        }
    }
}

// ---- LibreOffice as an independent signer ----

// Rewrites one entry of a package with Python's zipfile, every other entry copied as it is.
Bytes withEntry(const test::TempDir& dir, const fs::path& package, const std::string& entry,
                const std::string& from, const std::string& to) {
    // The assertion ends the script with a failure status when the old text is absent, so a test
    // cannot go on with an unchanged package by mistake. Just the first occurrence is replaced,
    // and passing the original entry info along keeps its name, attributes and compression method.
    static const char* script = R"(
import sys, zipfile
src, out, entry, old, new = sys.argv[1:6]
with zipfile.ZipFile(src) as z, zipfile.ZipFile(out, 'w') as o:
    for info in z.infolist():
        data = z.read(info)
        if info.filename == entry:
            assert old.encode() in data, old
            data = data.replace(old.encode(), new.encode(), 1)
        o.writestr(info, data, compress_type=info.compress_type)
)";
    // The output name is fixed, so a later call in the same directory overwrites it. Callers are
    // unaffected because they receive the bytes, but the package passed in must not be this file.
    const fs::path out = dir / "changed.odt";
    // The texts travel as separate arguments, so the quotes and angle brackets in them need no
    // shell escaping.
    test::runOk({test::python(), "-c", script, package.string(), out.string(), entry, from, to});
    return test::readFile(out);
}

// Documents signed by LibreOffice itself, which canonicalizes every XML entry before digesting
// it: they verify, a copy whose XML differs only in how it is written still verifies, and a
// changed word, picture or manifest does not.
TEST(XmlSignatureVerifier, DocumentsSignedByLibreOfficeVerify) {
    const TestPki& pki = TestPki::shared();
    const fs::path folder = test::libreOfficeSignedDocuments();
    test::TempDir dir;
    for (const auto& [file, signer] :
         {std::pair{"rsa.odt", &pki.rsaSigner}, std::pair{"ec.odt", &pki.ecSigner}}) {
        SCOPED_TRACE(file);
        const fs::path package = folder / file;
        // Reads the signature entry with an outside tool, so that the premise checked next does
        // not rest on the project's own zip code.
        const std::string signatures =
            test::runOk({"unzip", "-p", package.string(), "META-INF/documentsignatures.xml"}).out;
        // Guards the point of the test: if LibreOffice had not listed the canonicalization
        // transform, the "written another way" case below would prove nothing. Being fatal, it
        // ends the test for the remaining files too.
        ASSERT_NE(signatures.find("<Transform Algorithm=\"http://www.w3.org/TR/2001/"
                                  "REC-xml-c14n-20010315\"/>"),
                  std::string::npos)
            << signatures.substr(0, 600);
        expectValid(SignatureVerifier::verifyODF(package), *signer);

        // The same content written another way: one more blank inside a start tag.
        const Result rewritten = SignatureVerifier::verifyODFData(
            withEntry(dir, package, "content.xml", "<office:body>", "<office:body >"));
        EXPECT_TRUE(rewritten.valid) << rewritten.error;

        struct Change {
            const char* entry;
            const char* from;
            const char* to;
        };
        // The styles change inserts a comment and an element. This canonical form leaves comments
        // out, so it is the added default-style element that alters the digest. The meta.xml case
        // shows that entries other than the main content are covered as well.
        for (const Change& c :
             {Change{"content.xml", "Merhaba", "Merhabe"},
              Change{"styles.xml", "<office:styles>",
                     "<office:styles><!-- x --><style:default-style "
                     "style:family=\"graphic\"/>"},
              Change{"meta.xml", "<office:meta>", "<office:meta><meta:keyword>x</meta:keyword>"}}) {
            const Result changed =
                SignatureVerifier::verifyODFData(withEntry(dir, package, c.entry, c.from, c.to));
            EXPECT_FALSE(changed.valid) << c.entry;
            EXPECT_EQ(changed.error, localizedFormat("core_verify_modified_after_signing"))
                << c.entry;
        }
        // The thumbnail is digested as it is stored, without a transform.
        const ZipPackage zip(test::readFile(package));
        // Replacing it with text that is neither an image nor XML is enough, since the bytes are
        // digested without being parsed.
        const Result picture = SignatureVerifier::verifyODFData(
            zip.replacing("Thumbnails/thumbnail.png", toBytes(std::string("not the picture"))));
        EXPECT_FALSE(picture.valid);
    }
}

// ---- xmlsec1 as an independent signer ----

struct XmlsecCase {
    // Both pointers are borrowed and hold algorithm URIs. The strings behind them must live until
    // the template text has been built.
    const char* method;
    const char* digest;
    bool exclusive;  // exclusive canonicalization for SignedInfo and the reference
    bool ec;
};

// Builds an unsigned document in which DigestValue, SignatureValue and X509Certificate are empty
// for xmlsec1 to fill in. The signed element is found through its Id, so the signing call has to
// declare that attribute as an id.
std::string xmlsecTemplate(const XmlsecCase& c) {
    const std::string c14n = c.exclusive ? "http://www.w3.org/2001/10/xml-exc-c14n#"
                                         : "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
    // Without a Transforms element, XML Signature falls back to inclusive canonicalization for a
    // same-document reference. The non-exclusive cases therefore cover that default as well as the
    // method named for SignedInfo.
    const std::string transform =
        c.exclusive ? "<Transforms><Transform Algorithm=\"" + c14n + "\"/></Transforms>" : "";
    // The signed element inherits a default and a prefixed namespace, holds an unqualified
    // child (which needs xmlns="" in the exclusive form), attributes in and out of namespaces,
    // a comment, a processing instruction and characters that canonical forms escape.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Envelope xmlns=\"urn:example:envelope\" xmlns:x=\"urn:example:x\" "
           "xmlns:unused=\"urn:example:unused\">\n"
           "  <Data Id=\"content\" x:b=\"2\" a=\"&lt;1&quot;\t&gt;\" z=\"3\">Hello &amp; "
           "w&#xD;orld &gt; <!-- note --><?pi data?><x:item/><plain xmlns=\"\">t</plain>"
           "</Data>\n"
           "  <Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\">\n"
           "    <SignedInfo>\n"
           "      <CanonicalizationMethod Algorithm=\"" +
           c14n +
           "\"/>\n"
           "      <SignatureMethod Algorithm=\"" +
           c.method +
           "\"/>\n"
           "      <Reference URI=\"#content\">" +
           transform + "<DigestMethod Algorithm=\"" + c.digest +
           "\"/><DigestValue/></Reference>\n"
           "    </SignedInfo>\n"
           "    <SignatureValue/>\n"
           "    <KeyInfo><X509Data><X509Certificate/></X509Data></KeyInfo>\n"
           "  </Signature>\n"
           "</Envelope>\n";
}

// Signs a template with xmlsec1 and the test PKI's key; returns the signed text.
std::string xmlsecSign(const test::TempDir& dir, const std::string& templateText, bool ec,
                       const std::vector<std::string>& extra = {"--id-attr:Id",
                                                                "urn:example:envelope:Data"}) {
    const TestPki::Identity& signer = ec ? TestPki::shared().ecSigner : TestPki::shared().rsaSigner;
    test::writeFile(dir / "template.xml", templateText);
    // Naming the certificate after the key, separated by a comma, attaches it to the key, which
    // lets xmlsec1 write it into the empty X509Certificate element.
    std::vector<std::string> argv = {"xmlsec1", "--sign", "--privkey-pem",
                                     signer.keyPem.string() + "," + signer.certPem.string()};
    // The default options tell xmlsec1 that Id on Data in the envelope's namespace is an id,
    // without which "#content" would not resolve. Enveloped templates use an empty URI and pass an
    // empty list.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(),
                {"--output", (dir / "signed.xml").string(), (dir / "template.xml").string()});
    const test::ProcessResult p = test::run(argv);
    // A failed run shows xmlsec1's own error output here, which is more use than the later failure
    // to verify.
    EXPECT_EQ(p.exitCode, 0) << p.err;
    return test::readText(dir / "signed.xml");
}

// Prefix for algorithm names built by appending, for instance "rsa-sha256" or "sha384".
constexpr const char* more = "http://www.w3.org/2001/04/xmldsig-more#";

TEST(XmlSignatureVerifier, XmlsecSignaturesVerifyWithTheirOwnDigests) {
    const TestPki& pki = TestPki::shared();
    const std::string sha1 = "http://www.w3.org/2000/09/xmldsig#sha1";
    const std::string sha256 = "http://www.w3.org/2001/04/xmlenc#sha256";
    const std::string sha384 = std::string(more) + "sha384";
    const std::string sha512 = "http://www.w3.org/2001/04/xmlenc#sha512";
    const std::string rsa = std::string(more) + "rsa-";
    const std::string ecdsa = std::string(more) + "ecdsa-";
    // Pairs each signature method with the digest of the same strength. The URIs come from
    // different namespaces, so sha384 cannot be formed the way sha256 and sha512 are. Seven pairs
    // in two canonical forms give 14 signed documents.
    const std::vector<std::pair<std::string, std::string>> methods = {
        {rsa + "sha256", sha256},
        {rsa + "sha384", sha384},
        {rsa + "sha512", sha512},
        {ecdsa + "sha256", sha256},
        {ecdsa + "sha384", sha384},
        {ecdsa + "sha512", sha512},
        {"http://www.w3.org/2000/09/xmldsig#rsa-sha1", sha1},
    };
    for (const auto& [method, digest] : methods) {
        for (bool exclusive : {false, true}) {
            // The key type follows from the method's name; signing an ecdsa method with the RSA
            // key would fail inside xmlsec1.
            const bool ec = method.find("ecdsa") != std::string::npos;
            SCOPED_TRACE(method + (exclusive ? " exclusive" : " inclusive"));
            test::TempDir dir;
            const std::string text = xmlsecSign(
                dir, xmlsecTemplate({method.c_str(), digest.c_str(), exclusive, ec}), ec);
            const Result r = verifyText(text);
            expectValid(r, ec ? pki.ecSigner : pki.rsaSigner);
            // The templates have no SigningTime element, and the verifier must leave the field
            // empty instead of filling in some other time.
            EXPECT_FALSE(r.signingTime.has_value());

            // One changed byte of the signed element.
            const Result changed = verifyText(test::replaced(text, "Hello", "Hellp"));
            EXPECT_FALSE(changed.valid);
            EXPECT_EQ(changed.error, localizedFormat("core_verify_modified_after_signing"));
            // One changed byte of SignedInfo (the reference's URI names the same element by a
            // longer route no more: the digest method text changes).
            const Result info = verifyText(test::replaced(text, "<SignedInfo>", "<SignedInfo >"));
            EXPECT_TRUE(info.valid) << "white space inside a tag is not content";
            // An added attribute is part of the canonical form, unlike the blank above. The
            // reference digest still matches, so the failure lies in the signature value and the
            // error stays empty.
            const Result infoChanged =
                verifyText(test::replaced(text, "<SignedInfo>", "<SignedInfo Id=\"i\">"));
            EXPECT_FALSE(infoChanged.valid);
            EXPECT_EQ(infoChanged.error, "");
        }
    }
}

// The exclusive form with an inclusive prefix list keeps the declarations of the listed prefixes
// ("unused" is declared on an ancestor and used nowhere): without the list the digest differs.
TEST(XmlSignatureVerifier, ExclusiveCanonicalizationHonoursTheInclusivePrefixList) {
    test::TempDir dir;
    const std::string method = std::string(more) + "rsa-sha256";
    // The search text is a Transform element, so the CanonicalizationMethod with the same
    // algorithm keeps its plain form and the prefix list applies to the reference alone. In the
    // list, "#default" stands for the default namespace.
    const std::string templateText = test::replaced(
        xmlsecTemplate({method.c_str(), "http://www.w3.org/2001/04/xmlenc#sha256", true, false}),
        "<Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>",
        "<Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"><InclusiveNamespaces "
        "xmlns=\"http://www.w3.org/2001/10/xml-exc-c14n#\" PrefixList=\"unused #default\"/>"
        "</Transform>");
    const std::string text = xmlsecSign(dir, templateText, false);
    const Result r = verifyText(text);
    EXPECT_TRUE(r.valid) << r.error;
    // The declaration the list keeps is part of what was signed.
    const Result changed =
        verifyText(test::replaced(text, "urn:example:unused", "urn:example:other"));
    EXPECT_FALSE(changed.valid);
    EXPECT_EQ(changed.error, localizedFormat("core_verify_modified_after_signing"));
}

TEST(XmlSignatureVerifier, UnknownSignatureMethodFailsTheCheck) {
    test::TempDir dir;
    // Holds the rsa-sha256 URI the document is really signed with, which the loop then swaps for
    // names the verifier must refuse.
    const std::string hmac = std::string(more) + "rsa-sha256";
    const std::string text = xmlsecSign(
        dir,
        xmlsecTemplate({hmac.c_str(), "http://www.w3.org/2001/04/xmlenc#sha256", false, false}),
        false);
    for (const std::string& method :
         {std::string("http://www.w3.org/2007/05/xmldsig-more#sha256-rsa-MGF1"),
          std::string(more) + "rsa-md5", std::string("urn:unknown")}) {
        const Result r = verifyText(test::replaced(text, hmac, method));
        EXPECT_FALSE(r.valid);
        // The swap alters SignedInfo too, which by itself would give an empty error. Expecting the
        // message with the method's name shows that the method is refused before the signature
        // value is judged, while the signer is already known.
        EXPECT_EQ(r.error, localizedFormat("core_verify_failed", method));
        EXPECT_FALSE(r.signerName.empty());
    }
}

// An enveloped signature as e-invoices and XAdES libraries write it: the reference with the
// empty URI names the whole document, less the signature itself (the enveloped-signature
// transform), in the canonical form the next transform names. Made by xmlsec1.
std::string envelopedTemplate(const std::string& method, const std::string& transforms) {
    // The layout sets several traps: a comment before the root, text outside ASCII ("Çıktı &
    // Şirket"), a comment within a signed element, and a signature nested in Extension instead of
    // directly under the root. The caller supplies the transform list, so one document serves
    // several canonical forms.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!-- before -->\n"
           "<Invoice xmlns=\"urn:example:invoice\" xmlns:cbc=\"urn:example:cbc\">\n"
           "  <cbc:ID>FTR2024000000001</cbc:ID>\n"
           "  <cbc:Note>\xC3\x87\xC4\xB1kt\xC4\xB1 &amp; \xC5\x9Eirket <!-- not signed "
           "--></cbc:Note>\n"
           "  <cbc:Amount currency=\"TRY\">1250.00</cbc:Amount>\n"
           "  <Extension><Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
           "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
           "<SignatureMethod Algorithm=\"" +
           method + "\"/><Reference URI=\"\"><Transforms>" + transforms +
           "</Transforms><DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
           "<DigestValue/></Reference></SignedInfo><SignatureValue/><KeyInfo><X509Data>"
           "<X509Certificate/></X509Data></KeyInfo></Signature></Extension>\n"
           "</Invoice>\n";
}

TEST(XmlSignatureVerifier, EnvelopedSignaturesOfAnIndependentSignerVerify) {
    const TestPki& pki = TestPki::shared();
    const std::string enveloped =
        "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>";
    // With the enveloped transform alone, the remaining nodes are canonicalized in the default
    // inclusive form. The last list asks for comments, but a reference with an empty URI selects
    // the document without them, so dropping the comment must still verify there.
    const std::vector<std::pair<const char*, std::string>> transformLists = {
        {"enveloped only", enveloped},
        {"enveloped, c14n", enveloped + "<Transform Algorithm=\"http://www.w3.org/TR/2001/"
                                        "REC-xml-c14n-20010315\"/>"},
        {"enveloped, exclusive",
         enveloped + "<Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"},
        {"enveloped, c14n 1.1 with comments",
         enveloped + "<Transform Algorithm=\"http://www.w3.org/2006/12/xml-c14n11#"
                     "WithComments\"/>"},
    };
    for (const bool ec : {false, true}) {
        for (const auto& [name, transforms] : transformLists) {
            SCOPED_TRACE(std::string(name) + (ec ? " ec" : " rsa"));
            test::TempDir dir;
            const std::string method = std::string(more) + (ec ? "ecdsa-sha256" : "rsa-sha256");
            const std::string text = xmlsecSign(dir, envelopedTemplate(method, transforms), ec, {});
            expectValid(verifyText(text), ec ? pki.ecSigner : pki.rsaSigner);

            // Content changed anywhere outside the signature: not valid.
            for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                     {"1250.00", "9250.00"},
                     {"currency=\"TRY\"", "currency=\"USD\""},
                     {"</Invoice>", "<cbc:Extra/></Invoice>"},
                     {"<Extension>", "<Extension><cbc:Extra/>"}}) {
                const Result changed = verifyText(test::replaced(text, from, to));
                EXPECT_FALSE(changed.valid) << from;
                EXPECT_EQ(changed.error, localizedFormat("core_verify_modified_after_signing"))
                    << from;
            }
            // Comments are not part of a same-document reference; the encoding of the same
            // content does not matter either.
            EXPECT_TRUE(verifyText(test::replaced(text, "<!-- not signed -->", "")).valid);
            // Canonical form writes attribute values in double quotes, so single quotes in the
            // source give the same digest.
            EXPECT_TRUE(
                verifyText(test::replaced(text, "currency=\"TRY\"", "currency='TRY'")).valid);
        }
    }
}

TEST(XmlSignatureVerifier, UnknownTransformsAndBrokenReferencesDoNotVerify) {
    test::TempDir dir;
    const std::string method = std::string(more) + "rsa-sha256";
    const std::string enveloped =
        "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>";
    const std::string text = xmlsecSign(dir, envelopedTemplate(method, enveloped), false, {});
    // Establishes that the starting text is valid, so the failures below come from the edits.
    ASSERT_TRUE(verifyText(text).valid);
    // An XPath filter the verifier does not apply: the reference cannot be resolved.
    const std::string xpath =
        "<Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\"><XPath>1"
        "</XPath></Transform>";
    // Both edits lie inside SignedInfo, so the signature value stops fitting as well; the check is
    // therefore on the outcome and not on a particular message.
    for (const std::string& tampered :
         {test::replaced(text, enveloped, enveloped + xpath),
          test::replaced(text, "<Reference URI=\"\">", "<Reference URI=\"#xpointer(/)\">")}) {
        const Result r = verifyText(tampered);
        EXPECT_FALSE(r.valid);
    }
}

// ---- ids ----

TEST(XmlSignatureVerifier, DuplicatedOrMissingIdsNeverVerify) {
    test::TempDir dir;
    const std::string method = std::string(more) + "rsa-sha256";
    const std::string text = xmlsecSign(
        dir,
        xmlsecTemplate({method.c_str(), "http://www.w3.org/2001/04/xmlenc#sha256", false, false}),
        false);
    ASSERT_TRUE(verifyText(text).valid);
    // Cuts out the signed element from its start tag through its end tag, giving an exact copy
    // that can be moved elsewhere in the document. The end offset adds the tag's length because
    // find returns where it begins.
    const auto dataStart = text.find("<Data ");
    const auto dataEnd = text.find("</Data>") + std::string("</Data>").size();
    const std::string original = text.substr(dataStart, dataEnd - dataStart);
    // Same element and same Id with other text, as if the document had been given new content
    // while the signed piece was kept somewhere in it.
    const std::string tampered = test::replaced(original, "Hello", "Pay 1000");

    struct Case {
        const char* name;
        std::string document;
    };
    // None of these edits touches SignedInfo, so the signature value still holds and the verdict
    // rests on resolving "#content". The first three leave two elements with that Id, and picking
    // either one would be wrong: the digest could match the hidden copy while a reader sees the
    // changed one. In the last, the attribute belongs to the x namespace and does not count as Id.
    const std::vector<Case> cases = {
        // The untouched copy hidden before the changed one, and after it.
        {"copy first",
         test::replaced(text, original, "<Hidden>" + original + "</Hidden>" + tampered)},
        {"copy last",
         test::replaced(text, original, tampered + "<Hidden>" + original + "</Hidden>")},
        {"copy inside signature",
         test::replaced(test::replaced(text, original, tampered), "<KeyInfo>",
                        "<Object>" + original + "</Object><KeyInfo>")},
        {"no such id", test::replaced(text, "Id=\"content\"", "Id=\"other\"")},
        {"prefixed id only", test::replaced(text, "Id=\"content\"", "x:Id=\"content\"")},
    };
    for (const Case& c : cases) {
        const Result r = verifyText(c.document);
        EXPECT_FALSE(r.valid) << c.name;
        EXPECT_EQ(r.error, localizedFormat("core_verify_modified_after_signing")) << c.name;
    }
}

TEST(XmlSignatureVerifier, IdsWithQuotesAndBracketsAreLookedUpAsText) {
    test::TempDir dir;
    const std::string method = std::string(more) + "rsa-sha256";
    std::string templateText =
        xmlsecTemplate({method.c_str(), "http://www.w3.org/2001/04/xmlenc#sha256", false, false});
    // Pasted into an XPath predicate, this would close the bracket and add an alternative that
    // selects other elements. Comparing it as plain text leaves it an ordinary id.
    const std::string id = "x]|//*[y";
    // Attribute and reference are changed together and before signing, so the signature is made
    // over the unusual id.
    templateText =
        test::replaced(test::replaced(templateText, "Id=\"content\"", "Id=\"" + id + "\""),
                       "URI=\"#content\"", "URI=\"#" + id + "\"");
    const std::string text = xmlsecSign(dir, templateText, false);
    const Result r = verifyText(text);
    EXPECT_TRUE(r.valid) << r.error;
    const Result other = verifyText(test::replaced(text, "Id=\"" + id, "Id=\"x" + id));
    EXPECT_EQ(other.error, localizedFormat("core_verify_modified_after_signing"));
}

// ---- structure, certificate and signing time ----

std::string certificateBase64() {
    return test::opensslBase64(TestPki::shared().rsaSigner.der);
}

TEST(XmlSignatureVerifier, IncompleteStructuresNameWhatIsMissing) {
    // The line breaks and blanks around the base64 imitate indented documents; decoding has to
    // skip them.
    const std::string cert = "<KeyInfo><X509Data><X509Certificate>\n  " + certificateBase64() +
                             "\n  </X509Certificate></X509Data></KeyInfo>";
    const std::string info = "<SignedInfo/>";
    struct Case {
        std::string xml;
        std::string key;
    };
    // The cases also fix the order of checks: without a readable certificate that is the error,
    // whatever else is missing. "!!!!" is not base64, whereas "AAAA" decodes to three bytes that
    // are no certificate. For the signature value, "AA*A" has a foreign character and "AAA" an
    // incomplete group. The elements carry no namespace and are still recognized.
    const std::vector<Case> cases = {
        {"<a><b/></a>", "core_verify_no_xades"},
        {"<Signature>" + info + "<SignatureValue>AAAA</SignatureValue></Signature>",
         "core_verify_cert_unreadable"},
        {"<Signature><X509Certificate>!!!!</X509Certificate></Signature>",
         "core_verify_cert_unreadable"},
        {"<Signature><X509Certificate>AAAA</X509Certificate></Signature>",
         "core_verify_cert_unreadable"},
        {"<Signature>" + cert + "<SignatureValue>AAAA</SignatureValue></Signature>",
         "core_verify_structure_incomplete"},
        {"<Signature>" + info + cert + "</Signature>", "core_verify_structure_incomplete"},
        {"<Signature>" + info + cert + "<SignatureValue>AA*A</SignatureValue></Signature>",
         "core_verify_structure_incomplete"},
        {"<Signature>" + info + cert + "<SignatureValue>AAA</SignatureValue></Signature>",
         "core_verify_structure_incomplete"},
    };
    for (const Case& c : cases) {
        const Result r = verifyText(c.xml);
        EXPECT_FALSE(r.valid) << c.xml;
        EXPECT_EQ(r.error, localizedFormat(c.key)) << c.xml;
        // This error is reached after the certificate has been read, so the serial must be present
        // even though the check could not be completed.
        if (c.key == "core_verify_structure_incomplete") {
            EXPECT_EQ(r.serial, opensslSerial(TestPki::shared().rsaSigner.certPem));
        }
    }
}

TEST(XmlSignatureVerifier, SigningTimeFormats) {
    // With a certificate but no SignedInfo the result is the same structure error for every case.
    // Signing time is read regardless, so the formats can be tested without making a signature for
    // each.
    const std::string cert = "<X509Certificate>" + certificateBase64() + "</X509Certificate>";
    // Offsets are converted to UTC: 17:07:09+03:00 and 11:07:09-03:00 both mean 14:07:09Z.
    // Surrounding white space is ignored. Fractions of a second, a blank in place of the T, a day
    // that does not exist and a missing zone give no time at all, not a guess.
    const std::vector<std::pair<std::string, std::optional<system_clock::time_point>>> cases = {
        {"2024-03-05T14:07:09Z", signedAt},       {"2024-03-05T17:07:09+03:00", signedAt},
        {"2024-03-05T11:07:09-03:00", signedAt},  {"\n   2024-03-05T14:07:09Z \n", signedAt},
        {"2024-03-05T14:07:09.5Z", std::nullopt}, {"2024-03-05 14:07:09Z", std::nullopt},
        {"2024-02-30T14:07:09Z", std::nullopt},   {"2024-03-05T14:07:09", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const Result r = verifyText("<root><SigningTime>" + text + "</SigningTime><Signature>" +
                                    cert + "</Signature></root>");
        EXPECT_EQ(r.signingTime, expected) << text;
        EXPECT_EQ(r.error, localizedFormat("core_verify_structure_incomplete"));
    }
}

TEST(XmlSignatureVerifier, TwoSignaturesCountBothAndVerifyTheLast) {
    const std::string first = xades(rsaIdentity());
    // The second signature differs in key, content and time (one hour later), so each field of the
    // result shows which of the two it was taken from.
    const std::string second = XAdESSigner::sign("<b/>", ecIdentity().certificateDER, true,
                                                 signedAt + 1h, hashSigner(ecIdentity()));
    const Result r = verifyText("<signatures>" + first + "\n" + second + "</signatures>");
    EXPECT_TRUE(r.valid) << r.error;
    EXPECT_EQ(r.signatureCount, 2);
    // The EC serial identifies the last signature as the one verified, while the count covers
    // both.
    EXPECT_EQ(r.serial, opensslSerial(TestPki::shared().ecSigner.certPem));
    EXPECT_EQ(r.signingTime, std::optional(signedAt));  // the document's first SigningTime
}

// ---- hostile input ----

TEST(XmlSignatureVerifier, EntitiesAreNeitherExpandedNorLoaded) {
    test::TempDir dir;
    // A recognizable marker: if an external entity were loaded and its text quoted in a message,
    // the final check in the loop would find it.
    const std::string secret =
        "SECRET-FILE-CONTENT-" + test::opensslBase64(toBytes(std::string("x")));
    test::writeFile(dir / "secret.txt", secret);
    // Defines the entity ext in a separate file, so documents that use it without declaring it
    // depend on the external DTD being loaded.
    test::writeFile(dir / "evil.dtd",
                    "<!ENTITY ext SYSTEM \"" + (dir / "secret.txt").string() + "\">");
    const std::string cert = certificateBase64();
    // Nested entities that grow tenfold per level: l1 holds ten copies of "lol", l2 a hundred, and
    // l9 would reach a billion copies, about 3 GB, if expanded.
    std::string laughs = "<!DOCTYPE Signature [<!ENTITY l0 \"lol\">";
    for (int i = 1; i <= 9; ++i)
        laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
            // Ten references to the level below, for example "&l0;" repeated ten times as the
            // value of l1. Levels are declared in ascending order, after l0 above.
            std::string s;
            for (int k = 0; k < 10; ++k) s += "&l" + std::to_string(i - 1) + ";";
            return s;
        }() + "\">";
    laughs += "]>";
    // Covers nested growth in text and in an attribute, a harmless internal entity holding a real
    // certificate, and external files, DTDs, parameter entities and a network URL. The certificate
    // case matters because expansion there would yield a readable certificate, so refusal cannot
    // be explained by bad content.
    const std::vector<std::string> documents = {
        laughs + "<Signature><X509Certificate>&l9;</X509Certificate></Signature>",
        "<!DOCTYPE Signature [<!ENTITY a \"" + cert +
            "\"><!ENTITY b \"&a;&a;&a;\">]>"
            "<Signature><X509Certificate>&a;</X509Certificate><c>&b;</c></Signature>",
        laughs + "<Signature a=\"&l5;\"><X509Certificate>" + cert +
            "</X509Certificate></Signature>",
        "<!DOCTYPE Signature [<!ENTITY ext SYSTEM \"file://" + (dir / "secret.txt").string() +
            "\">]><Signature><X509Certificate>&ext;</X509Certificate></Signature>",
        "<!DOCTYPE Signature SYSTEM \"" + (dir / "evil.dtd").string() +
            "\"><Signature><X509Certificate>&ext;</X509Certificate></Signature>",
        "<!DOCTYPE Signature [<!ENTITY % p SYSTEM \"" + (dir / "evil.dtd").string() +
            "\"> %p;]><Signature><X509Certificate>&ext;</X509Certificate></Signature>",
        "<!DOCTYPE Signature [<!ENTITY net SYSTEM \"http://127.0.0.1:9/x\">]>"
        "<Signature><X509Certificate>&net;</X509Certificate></Signature>",
    };
    for (const std::string& doc : documents) {
        const Result r = verifyText(doc);
        EXPECT_FALSE(r.valid);
        // Looks for the fixed opening of the general failure message, cut to 8 bytes. It separates
        // these documents from ones that were parsed and then failed with the "certificate
        // unreadable" error.
        EXPECT_NE(r.error.find(localizedFormat("core_verify_failed", "").substr(0, 8)),
                  std::string::npos)
            << doc.substr(0, 80) << ": " << r.error;
        EXPECT_EQ(r.error.find("SECRET"), std::string::npos);
    }
}

TEST(XmlSignatureVerifier, GarbageNeverCrashes) {
    const std::string good = xsig(rsaIdentity());
    std::vector<std::string> inputs = {"",
                                       "\0\0\0",
                                       "<",
                                       "<Signature",
                                       "<?xml?>",
                                       std::string(300, '<'),
                                       "<a>" + std::string(5000, 'x')};
    // Takes at most 37 evenly spaced prefixes of a valid signature, starting with the empty one
    // and never reaching the full text. The added 1 keeps the step above zero so the loop ends; a
    // text of 3700 bytes is cut at 0, 101, 202 and so on up to 3636.
    for (std::size_t cut = 0; cut < good.size(); cut += good.size() / 37 + 1)
        inputs.push_back(good.substr(0, cut));
    // 400 signature elements nested in one another and left unclosed, to strain both the parser's
    // depth handling and the search for signatures.
    std::string deep;
    for (int i = 0; i < 400; ++i) deep += "<Signature>";
    inputs.push_back(deep);
    for (const std::string& input : inputs) {
        const Result r = verifyText(input);
        EXPECT_FALSE(r.valid);
        EXPECT_FALSE(r.error.empty());
        // The same bytes also go through the package route, where they must be turned down as an
        // ordinary invalid result without an exception escaping.
        EXPECT_EQ(SignatureVerifier::verifyODFData(toBytes(input)).valid, false);
    }
}

}  // namespace
}  // namespace tavremul
