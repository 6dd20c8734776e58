/*
 * Creates small documents in a folder, signs them as CAdES, XAdES, XSIG, OpenDocument and PAdES,
 * then verifies the results and returns everything as report lines. run drives it all with one
 * identity, the caller's card or a fresh test key, and the steps share state through files:
 * belge_imzali.pdf, for example, is the first PDF signature's output, the second one's input and
 * the source of the damaged copy, so the order matters. XML signatures are checked twice, by
 * verifyXML with the known certificate and later by SignatureVerifier from the file. A failed
 * verification becomes a line, whereas an exception from a signer ends the run, except in the
 * long-term step, which turns its failures into text.
 */
#include "app/selfcheck/SigningSelfTest.h"

#include <ctime>
#include <exception>
#include <utility>

#include "app/selfcheck/ReportText.h"
#include "foundation/AtomicFile.h"
#include "foundation/DER.h"
#include "foundation/Error.h"
#include "foundation/Localization.h"
#include "foundation/Utf8.h"
#include "foundation/X509Cert.h"
#include "foundation/ZipPackage.h"
#include "pdf/PdfIncremental.h"
#include "pdf/PdfLtv.h"
#include "pdf/stamp/PdfStamp.h"
#include "pdf/stamp/QRMatrix.h"
#include "pdf/stamp/SignatureAppearance.h"
#include "signature/CMSSigner.h"
#include "signature/OdtSigner.h"
#include "signature/SigningError.h"
#include "signature/ValidationData.h"
#include "signature/XAdESSigner.h"
#include "signature/XSigSigner.h"
#include "signature/XmlSupport.h"
#include "signing/DocumentSigning.h"
#include "verify/SignatureVerifier.h"
#include "verify/XmlSignatureVerifier.h"

namespace tavremul::selfcheck::SigningSelfTest {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using Appearance = SignatureAppearance;

constexpr std::string_view prescription =
    R"(<?xml version="1.0" encoding="UTF-8"?><recete><ilac ad="Parol">1 kutu</ilac></recete>)";

constexpr std::string_view contentXML =
    R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" office:version="1.2"><office:body><office:text/></office:body></office:document-content>)";

// The manifest names the package root and content.xml. The root's media type matches the
// "mimetype" part written in run, so the two must change together, and a further part in the
// package would need its own entry here.
constexpr std::string_view manifestXML =
    R"(<?xml version="1.0" encoding="UTF-8"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2"><manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/><manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>)";

// "yyyy-MM-dd HH:mm:ss +0000" in UTC.
std::string utcText(Clock::time_point moment) {
    // gmtime_r fills the caller's struct instead of a shared static one. Fractions of a second are
    // lost in the conversion.
    const std::time_t seconds = Clock::to_time_t(moment);
    std::tm t{};
    gmtime_r(&seconds, &t);
    char text[96];
    // tm_year counts from 1900 and tm_mon from 0, so a tm_year of 124 with a tm_mon of 2 prints as
    // "2024-03".
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d +0000", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

// One verification line.
std::string line(const std::string& name, const SignatureVerifier::Result& result) {
    // Optional parts are appended in a fixed order with the error last. A valid file with one
    // signature and nothing else reads "DOĞRULA: belge_imzali.pdf → GEÇERLİ · imza 1".
    std::string text = "DOĞRULA: " + name + " → " + (result.valid ? "GEÇERLİ" : "GEÇERSİZ") +
                       " · imza " + std::to_string(result.signatureCount);
    if (result.documentTimestamp) text += " · belge damgası";
    if (result.longTermData) text += " · DSS";
    if (!result.error.empty()) text += " · " + result.error;
    return text;
}

// The name with its percent-escapes decoded; absent when an escape is not two hex digits.
std::optional<std::string> percentDecoded(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            out += name[i];
            continue;
        }
        Bytes byte;
        // Both digits must lie inside the name. In "a%20b" the escape starts at 1, gives a space,
        // and i moves on to "b"; in "a%2" the test is 1 + 2 >= 3, so the result is absent.
        if (i + 2 >= name.size() || !parseHex(name.substr(i + 1, 2), byte)) return std::nullopt;
        out += static_cast<char>(byte[0]);
        i += 2;
    }
    return out;
}

// The bytes of the first entry of the package with this name (escapes removed), or nothing.
std::optional<Bytes> part(const ZipPackage& package, const std::string& uri) {
    // A name with a malformed escape is looked up as it stands, so a part whose real name holds a
    // bare percent sign can still be found.
    const std::string name = percentDecoded(uri).value_or(uri);
    for (const ZipPackage::Entry& entry : package.entries) {
        if (entry.name != name) continue;
        try {
            // The first entry with the name decides: if its contents cannot be read the answer is
            // nothing, and a later duplicate is not tried.
            return package.contents(entry);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// One way of signing a PDF: where, where the stamp goes, the hand image and the timestamp.
struct PdfRow {
    const char* input;
    const char* output;
    Appearance::PageChoice page;
    // Vertical position of the stamp as a fraction, not in units of length; `bottom` is 30/842,
    // about 0.036.
    double y;
    bool handSignature;
    Appearance::HandPageChoice handPage;
    bool timestamp;
};

constexpr double bottom = 30.0 / 842.0;
// Rows are used by index: run signs 0, 1 and 2 in that order and longTermLine takes 3, so
// inserting or moving a row means changing those uses. Row 1 reads what row 0 wrote, which puts a
// second signature on the same file. Row 3 starts again from the unsigned belge.pdf and is the
// only one with a timestamp.
constexpr PdfRow rows[] = {
    {"belge.pdf", "belge_imzali.pdf", Appearance::PageChoice::last, bottom, true,
     Appearance::HandPageChoice::all, false},
    {"belge_imzali.pdf", "belge_imzali_2.pdf", Appearance::PageChoice::first, 0.5, false,
     Appearance::HandPageChoice::last, false},
    {"belge_xrefstream.pdf", "belge_xrefstream_imzali.pdf", Appearance::PageChoice::last, bottom,
     false, Appearance::HandPageChoice::last, false},
    {"belge.pdf", "belge_lta.pdf", Appearance::PageChoice::last, bottom, false,
     Appearance::HandPageChoice::last, true},
};

// Signs one row's input into its output: visible stamp with QR code, the hand image where the
// row asks for it, a CMS over the byte ranges, written atomically.
void signPdf(const fs::path& folder, const PdfRow& row, const SignerIdentity& identity,
             const Bytes& handPNG, TimestampOutcome& outcome) {
    Bytes input = XmlSupport::readWholeFile(folder / row.input);
    // Taken once, so the signing time in the request, the QR text and the visible stamp agree to
    // the same instant.
    const Clock::time_point now = Clock::now();
    const X509Cert certificate(identity.certificateDER);

    Appearance appearance;
    appearance.visible = true;
    appearance.qrCode = true;
    appearance.page = row.page;
    appearance.pageNumber = 1;
    appearance.x = 36.0 / 595.0;
    appearance.y = row.y;
    appearance.handSignature = row.handSignature;
    appearance.handPage = row.handPage;
    appearance.handPosition = Appearance::HandPosition::bottomRight;

    PdfIncremental::Request request;
    request.appearance = appearance;
    request.signerName = identity.ownerName;
    request.signingTime = now;
    const std::string stamp = PdfStamp::appearanceContent(
        identity.ownerName,
        QRMatrix::matrix(DocumentSigning::qrText(identity.ownerName, certificate, now)), now);
    request.stampContent = Bytes(stamp.begin(), stamp.end());
    // The image is attached only when the row asks for it and there are PNG bytes to decode.
    if (row.handSignature && !handPNG.empty()) request.handImage = PdfStamp::handImage(handPNG);

    // The order is fixed: prepare lays out the file, the CMS is computed over its signed bytes,
    // and only then is the CMS filled in. `input` is moved from here, and `prepared` is moved from
    // by filled, so neither may be used afterwards.
    PdfIncremental::PreparedPdf prepared = PdfIncremental::prepare(std::move(input), request);
    // The signing time is the dictionary's /M: a PAdES CMS carries no signing-time attribute.
    const Bytes cms =
        CMSSigner::sign(prepared.signedBytes(), identity.certificateDER, identity.isEC,
                        row.timestamp, std::nullopt, &outcome, identity.signHash);
    writeFileAtomically(folder / row.output, std::move(prepared).filled(cms));
}

// The long-term-validation attempt: its line, whatever happens.
std::string longTermLine(const fs::path& folder, const SignerIdentity& identity,
                         const Bytes& handPNG) {
    // The timestamp's outcome is passed out of signPdf so that a later failure can be described
    // together with it.
    TimestampOutcome outcome;
    try {
        signPdf(folder, rows[3], identity, handPNG, outcome);
    } catch (const std::exception& e) {
        // Without a signed file there is nothing to extend, so this failure ends the step with its
        // own line.
        return "PAdES  : LTA yapılamadı — " + describe(e);
    }
    PdfLtv::Result result;
    try {
        const Bytes signedFile = XmlSupport::readWholeFile(folder / rows[3].output);
        // The signed file is read back, extended, and written over the same name. If add throws,
        // the write is not reached and the file keeps its plain signature.
        auto [extended, added] = PdfLtv::add(signedFile, true, ValidationData::Network::internet());
        writeFileAtomically(folder / rows[3].output, extended);
        // The binding ends with the try block, so the result is moved out to where the line is
        // built.
        result = std::move(added);
    } catch (...) {
        result = PdfLtv::failedResult(outcome, std::current_exception());
    }
    std::string text = "PAdES  : belge_lta.pdf " + result.level + " · sertifika " +
                       std::to_string(result.certificates) + " · OCSP " +
                       std::to_string(result.ocsp) + " · CRL " + std::to_string(result.crl);
    if (!result.missing.empty()) text += " · eksik: " + joined(result.missing, " | ");
    return text;
}

}  // namespace

// Maps an exception to the text shown in a report. DERError is tested first, so its wrapped,
// localized message wins even for an exception that would match both casts; anything that is
// neither type falls back to what().
std::string describe(const std::exception& e) {
    if (dynamic_cast<const DER::DERError*>(&e))
        return localizedFormat("core_verify_failed",
                               localizedFormat("core_verify_structure_unreadable", e.what()));
    if (auto* error = dynamic_cast<const Error*>(&e)) return error->message();
    return e.what();
}

std::vector<std::string> run(const fs::path& folder, const std::optional<SignerIdentity>& card) {
    fs::create_directories(folder);
    // A fresh key on every run, used only when no card signs.
    const std::shared_ptr<EVP_PKEY> key = newKey();
    const SignerIdentity identity = card ? *card : testIdentity(key);
    const Bytes& certificate = identity.certificateDER;
    // The XML signer takes a function of the digest alone, so this forwards to the identity's own
    // hash signing. It holds `identity` by reference and must not outlive this function.
    const auto xmlSignHash = [&identity](const Bytes& digest) { return identity.signHash(digest); };

    writeFileAtomically(folder / "test-sertifika.der", certificate);
    std::vector<std::string> report{"test-sertifika.der"};

    // Detached CAdES over a small text.
    const fs::path text = folder / "belge.txt";
    // The current time is part of the text, so the signed content differs from run to run.
    writeFileAtomically(text, "Tavremul imza sınaması — " + utcText(Clock::now()) + "\n");
    // Read back from disk so that the signed bytes are the file's own; verifyCAdES is later given
    // the same file to compare with.
    const Bytes content = XmlSupport::readWholeFile(text);
    // Detached, so the text is not inside the .p7s. Unlike in signPdf, a signing time is passed
    // here, while the timestamp is off and no outcome is collected.
    const Bytes cms = CMSSigner::sign(content, certificate, identity.isEC, false, Clock::now(),
                                      nullptr, identity.signHash);
    writeFileAtomically(folder / "belge.txt.p7s", cms);
    report.push_back("belge.txt");
    report.push_back("belge.txt.p7s");

    // Enveloping XAdES over the e-prescription, the same text as ".xsig", both checked again.
    const std::string xades =
        XAdESSigner::sign(prescription, certificate, identity.isEC, Clock::now(), xmlSignHash);
    writeFileAtomically(folder / "recete-imzali.xml", xades);
    report.push_back("recete-imzali.xml");
    // This signer works from path to path, which is why its result is read back below before
    // verifyXML sees it.
    XSigSigner::sign(text, folder / "belge.txt.xsig", identity);
    report.push_back("belge.txt.xsig");
    report.push_back("XAdES  : " + joined(verifyXML(xades, certificate), " · "));
    const Bytes xsig = XmlSupport::readWholeFile(folder / "belge.txt.xsig");
    report.push_back("XSIG   : " + joined(verifyXML(utf8::asText(xsig), certificate), " · "));

    // An OpenDocument text built in memory from the empty archive, signed as a package.
    Bytes odt{0x50, 0x4B, 0x05, 0x06};
    // Four signature bytes and 18 zero bytes make the 22-byte end record of a ZIP file with no
    // entries, no directory and no comment, which is the smallest archive that parses.
    odt.resize(22, 0);
    // Each pass hands the archive's bytes to a ZipPackage and takes back an archive with one more
    // part. "mimetype" goes in first because OpenDocument expects it to be the first entry of the
    // package.
    for (const auto& [name, body] : {std::pair<std::string_view, std::string_view>{
                                         "mimetype", "application/vnd.oasis.opendocument.text"},
                                     {"content.xml", contentXML},
                                     {"META-INF/manifest.xml", manifestXML}})
        odt = ZipPackage(std::move(odt)).replacing(name, byteView(body));
    writeFileAtomically(folder / "belge.odt", odt);
    OdtSigner::sign(folder / "belge.odt", folder / "belge_imzali.odt", identity, Clock::now());
    const ZipPackage signedPackage(XmlSupport::readWholeFile(folder / "belge_imzali.odt"));
    // Lets verifyXML fetch the parts that the signature refers to, from the signed package and not
    // from the inputs above. It refers to `signedPackage`, which must stay alive while it is used.
    const auto resolve = [&signedPackage](const std::string& uri) {
        return part(signedPackage, uri);
    };
    const std::optional<Bytes> signatures = resolve("META-INF/documentsignatures.xml");
    // Without a readable signature part there is nothing to verify, so the run ends with an
    // exception and returns no report.
    if (!signatures || !utf8::isValid(*signatures))
        throw SigningError("documentsignatures.xml yok");
    report.push_back("belge.odt");
    report.push_back("belge_imzali.odt");
    report.push_back("ODF    : " +
                     joined(verifyXML(utf8::asText(*signatures), certificate, resolve), " · "));

    // PAdES: with the hand image, a second signature over the first, an xref-stream file.
    writeFileAtomically(folder / "belge.pdf", testPDF(2));
    const Bytes handPNG = testHandSignaturePNG();
    TimestampOutcome unused;
    signPdf(folder, rows[0], identity, handPNG, unused);
    // Needs the file the previous call has just written; the other way round it would find none,
    // or sign an older one left in the folder.
    signPdf(folder, rows[1], identity, handPNG, unused);
    writeFileAtomically(folder / "belge_xrefstream.pdf", xrefStreamPDF());
    signPdf(folder, rows[2], identity, handPNG, unused);
    for (const char* name : {"belge.pdf", "belge_imzali.pdf", "belge_imzali_2.pdf",
                             "belge_xrefstream.pdf", "belge_xrefstream_imzali.pdf"})
        report.push_back(name);

    // Kept apart from the other rows because it depends on the network; a failure comes back as
    // text and the checks below still run.
    report.push_back(longTermLine(folder, identity, handPNG));

    // Every signed file through the system's own verifiers.
    for (const char* name : {"belge_imzali.pdf", "belge_imzali_2.pdf",
                             "belge_xrefstream_imzali.pdf", "belge_lta.pdf"}) {
        // belge_lta.pdf is missing when the timestamped signing failed in a new folder, and then
        // it gets no verification line.
        if (fs::exists(folder / name))
            report.push_back(line(name, SignatureVerifier::verifyPDF(folder / name)));
    }
    // The signature is detached, so the verifier needs the original text beside the .p7s.
    report.push_back(
        line("belge.txt.p7s", SignatureVerifier::verifyCAdES(folder / "belge.txt.p7s", text)));
    report.push_back(
        line("belge.txt.xsig", SignatureVerifier::verifyXML(folder / "belge.txt.xsig")));
    report.push_back(
        line("recete-imzali.xml", SignatureVerifier::verifyXML(folder / "recete-imzali.xml")));
    report.push_back(
        line("belge_imzali.odt", SignatureVerifier::verifyODF(folder / "belge_imzali.odt")));

    // One bit changed inside the range the first signature covers.
    Bytes damaged = XmlSupport::readWholeFile(folder / "belge_imzali.pdf");
    // Flipping the lowest bit, 0x41 to 0x40 for example, keeps the length, so the offsets in the
    // PDF still hold and only the content differs. at() throws if the file has 400 bytes or fewer.
    damaged.at(400) ^= 1;
    writeFileAtomically(folder / "belge_imzali_bozuk.pdf", damaged);
    // GEÇERSİZ is the expected word on this line. Nothing here compares the lines with an
    // expectation; the reader of the report has to.
    report.push_back(line("belge_imzali_bozuk.pdf",
                          SignatureVerifier::verifyPDF(folder / "belge_imzali_bozuk.pdf")));
    return report;
}

}  // namespace tavremul::selfcheck::SigningSelfTest
