#pragma once

// Signed documents of every kind the verification page takes, made once per build tree (see
// FixtureCache.h) and shared read-only: our own signer's outputs (a software key of the test PKI
// through the signing dispatcher) and foreign ones made by poppler's pdfsig, openssl cms and
// xmlsec1. Tests copy what they need into folders of their own.
//
// Signers: "Ayşe Yılmaz" (RSA) and "Mehmet Öz" (P-256), and for pdfsig, which signs with RSA
// keys only, "Zeynep Kaya" (RSA); all issued by "Tavremul Test Root".

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "FixtureCache.h"
#include "PdfIncrementalFixture.h"
#include "PdfsigFixture.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "XmlSignatureFixture.h"
#include "signature/TimestampClient.h"
#include "signing/DocumentSigning.h"
#include "tools/core/OdfText.h"
#include "tools/core/UdfDocument.h"
#include "verify/SignatureVerifier.h"

namespace tavremul::test::samples {

inline const std::string rsaName = "Ay\u015fe Y\u0131lmaz";
inline const std::string ecName = "Mehmet \u00d6z";
inline const std::string pdfsigName = "Zeynep Kaya";

// File names in the sample folder:
inline const char* const plainPdf = "plain.pdf";            // unsigned
inline const char* const ourPdf = "imzali.pdf";             // ours, PAdES, RSA
inline const char* const foreignPdf = "pdfsig.pdf";         // pdfsig, RSA (Zeynep Kaya)
inline const char* const contract = "sozlesme.txt";         // signed by the next file
inline const char* const contractP7s = "sozlesme.txt.p7s";  // openssl cms, RSA, detached
inline const char* const changed = "degisik.txt";           // changed after signing
inline const char* const changedP7s = "degisik.txt.p7s";    // openssl cms, RSA
inline const char* const orphanP7s = "yetim.pdf.p7s";       // its yetim.pdf is missing
inline const char* const foreignXsig = "xmlsec.xsig";       // xmlsec1, EC, by Id reference
inline const char* const brokenXsig = "bozuk.xsig";         // its signature value changed
inline const char* const ourOdt = "dilekce_imzali.odt";     // ours, OpenDocument, EC
inline const char* const udf = "dava.udf";                  // unsigned UDF
inline const char* const udfXsig = "dava.udf.xsig";         // ours, enveloping XAdES, EC
inline const char* const udfP7s = "dava.udf.p7s";           // ours, detached CAdES, RSA
inline const char* const notes = "not.txt";                 // not a verifiable kind

// A result as the verifiers give it for an intact signature, with fixed UTC dates: signed on
// 17.03.2025 at 14:05, certificate valid until 31.12.2027 23:59.
inline SignatureVerifier::Result intactResult() {
    using namespace std::chrono;
    SignatureVerifier::Result r;
    r.valid = true;
    r.signatureCount = 1;
    r.signerName = rsaName;
    r.issuer = "Tavremul Test Root";
    r.serial = "0A1B2C3D";
    r.signingTime = sys_days(2025y / 3 / 17) + 14h + 5min;
    r.certificateNotAfter = sys_days(2027y / 12 / 31) + 23h + 59min;
    r.certificateInValidity = true;
    return r;
}

// Two signers as the PDF verifier lists them: the newest holds; a stamp of its signer lies over
// what the first one signed on page 1 (without a certification, so the result stays intact).
inline SignatureVerifier::Result twoSignersResult() {
    using namespace std::chrono;
    SignatureVerifier::Result r = intactResult();
    r.signatureCount = 2;
    r.signerName = "Mehmet \u00d6z";
    SignatureVerifier::Result::Signature first;
    first.signerName = rsaName;
    first.issuer = r.issuer;
    first.serial = "01";
    first.signingTime = sys_days(2025y / 3 / 16) + 9h + 30min;
    first.intact = true;
    first.changedAfter =
        "Sayfa 1: sonraki imzan\u0131n damgas\u0131 i\u00e7eri\u011fin "
        "\u00fczerinde.";
    SignatureVerifier::Result::Signature second;
    second.signerName = r.signerName;
    second.issuer = r.issuer;
    second.serial = r.serial;
    second.signingTime = r.signingTime;
    second.intact = true;
    r.signatures = {first, second};
    r.notice = "Ay\u015fe Y\u0131lmaz imzalad\u0131ktan sonra sayfa de\u011fi\u015fti.";
    return r;
}

namespace detail {

inline void check(const ProcessResult& r, const std::string& what) {
    if (r.exitCode != 0) throw std::runtime_error(what + " failed: " + r.err);
}

inline void signOurs(SignatureFormat format, const std::filesystem::path& source,
                     const std::filesystem::path& target, const TestPki::Identity& id, bool ec) {
    // No signature timestamp: the samples never reach a timestamp authority.
    TimestampClient::setUrls(std::vector<std::string>{});
    DocumentSigning::sign(format, source, target, softwareIdentity(id, ec));
    TimestampClient::setUrls(std::nullopt);
}

inline void opensslSign(const std::filesystem::path& content, const std::filesystem::path& out,
                        const TestPki::Identity& id) {
    check(run({"openssl", "cms", "-sign", "-binary", "-in", content.string(), "-signer",
               id.certPem.string(), "-inkey", id.keyPem.string(), "-outform", "DER", "-out",
               out.string()}),
          "openssl cms");
}

inline void xmlsecSign(const std::filesystem::path& folder, const std::filesystem::path& out,
                       const TestPki::Identity& id) {
    const std::filesystem::path tmpl = folder / "xmlsec-template.xml";
    // A reference to an element by its Id (the form the verifier resolves; it applies no
    // enveloped-signature transform).
    writeFile(tmpl, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<Belge><Metin Id=\"icerik\">Dilek\u00e7e metni</Metin>"
                                "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\">"
                                "<SignedInfo><CanonicalizationMethod Algorithm=\"http://"
                                "www.w3.org/TR/2001/REC-xml-c14n-20010315\"/><SignatureMethod "
                                "Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#ecdsa-"
                                "sha256\"/><Reference URI=\"#icerik\"><DigestMethod "
                                "Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
                                "<DigestValue/></Reference></SignedInfo><SignatureValue/>"
                                "<KeyInfo><X509Data><X509Certificate/></X509Data></KeyInfo>"
                                "</Signature></Belge>\n"));
    check(run({"xmlsec1", "--sign", "--privkey-pem", id.keyPem.string() + "," + id.certPem.string(),
               "--id-attr:Id", "Metin", "--output", out.string(), tmpl.string()}),
          "xmlsec1");
    std::filesystem::remove(tmpl);
}

inline void build(const std::filesystem::path& dir) {
    const TestPki& pki = TestPki::shared();
    TempDir work;

    writeFile(dir / plainPdf, makePdf(threePageObjects(), threePageTrailer()));
    signOurs(SignatureFormat::pdfEmbedded, dir / plainPdf, dir / ourPdf, pki.rsaSigner, false);

    const TestPki::Identity third =
        pki.issue("pages-pdfsig", "rsa", "/C=TR/O=Tavremul Test/CN=" + pdfsigName,
                  "keyUsage=critical,nonRepudiation\n");
    makeNssDatabase(work / "nssdb", work.path(), {{"third", &third}});
    pdfsigSign(work / "nssdb", "third", dir / plainPdf, dir / foreignPdf);

    writeFile(dir / contract, std::string("S\u00f6zle\u015fme metni\n"));
    opensslSign(dir / contract, dir / contractP7s, pki.rsaSigner);
    writeFile(dir / changed, std::string("\u0130lk metin\n"));
    opensslSign(dir / changed, dir / changedP7s, pki.rsaSigner);
    writeFile(dir / changed, std::string("De\u011fi\u015ftirilmi\u015f metin\n"));
    std::filesystem::copy_file(dir / contractP7s, dir / orphanP7s);

    xmlsecSign(dir, dir / foreignXsig, pki.ecSigner);
    // The same document whose signature value no longer verifies: valid false, no error.
    std::string broken = readText(dir / foreignXsig);
    const std::size_t value = broken.find("<SignatureValue>") + 16;
    broken[value] = broken[value] == 'A' ? 'B' : 'A';
    writeFile(dir / brokenXsig, broken);

    OdfText::writeText(work / "dilekce.odt", "Dilek\u00e7e");
    signOurs(SignatureFormat::odfEmbedded, work / "dilekce.odt", dir / ourOdt, pki.ecSigner, true);

    UdfDocument::writeText(dir / udf, "Dava dilek\u00e7esi");
    signOurs(SignatureFormat::verazez, dir / udf, dir / udfXsig, pki.ecSigner, true);
    signOurs(SignatureFormat::detached, dir / udf, dir / udfP7s, pki.rsaSigner, false);

    writeFile(dir / notes, std::string("notlar\n"));

    // Some tools report failure only on their standard error: every sample must be there.
    for (const char* name :
         {plainPdf, ourPdf, foreignPdf, contract, contractP7s, changed, changedP7s, orphanP7s,
          foreignXsig, brokenXsig, ourOdt, udf, udfXsig, udfP7s}) {
        if (std::filesystem::file_size(dir / name) == 0)
            throw std::runtime_error(std::string("sample not made: ") + name);
    }
}

}  // namespace detail

// The shared, read-only sample folder.
inline std::filesystem::path folder() {
    return cachedFixture("pages-signed-samples-v4", detail::build);
}

// Copies samples into `dir` under new names (pairs of sample name and new name).
inline void copy(const std::filesystem::path& dir,
                 const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [from, to] : files) {
        std::filesystem::copy_file(folder() / from, dir / to,
                                   std::filesystem::copy_options::overwrite_existing);
    }
}

}  // namespace tavremul::test::samples
