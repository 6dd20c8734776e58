// The signing dispatcher: the formats offered and the output names, the result line, the QR text
// of the stamp, and every format signed end to end with a software key and checked by an
// independent tool (openssl cms, xmlsec1, pdfsig and qpdf, unzip); failures leave no output
// behind and never touch the source.

#include "signing/DocumentSigning.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PdfIncrementalFixture.h"
#include "PdfsigFixture.h"
#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "TsaServer.h"
#include "XmlSignatureFixture.h"
#include "foundation/DER.h"
#include "foundation/Localization.h"
#include "net/BlockingHttp.h"
#include "pdf/PdfIncremental.h"
#include "pdf/PdfLtv.h"
#include "pdf/stamp/SignatureAppearance.h"
#include "signature/CMSSigner.h"
#include "signature/SignerIdentity.h"
#include "signature/SigningError.h"
#include "smartcard/CardError.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"

namespace fs = std::filesystem;
using namespace tavremul;
using std::chrono::system_clock;

namespace {

using F = SignatureFormat;

system_clock::time_point utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return system_clock::from_time_t(timegm(&t));
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The names in a folder, so a test can see that nothing (no temporary file either) was left.
std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure functions

TEST(SignatureFormat, RawValuesOrderAndLabels) {
    const std::vector<F> all = allSignatureFormats();
    ASSERT_EQ(all.size(), 5u);
    const char* keys[] = {"core_format_pdf_embedded", "core_format_pdf_long_term",
                          "core_format_detached", "core_format_verazez",
                          "core_format_odf_embedded"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(static_cast<int>(all[static_cast<std::size_t>(i)]), i);
        EXPECT_EQ(labelKey(all[static_cast<std::size_t>(i)]), keys[i]);
        // Every label is in the string tables (a missing key would come back as itself).
        EXPECT_NE(name(all[static_cast<std::size_t>(i)]), keys[i]);
        EXPECT_FALSE(name(all[static_cast<std::size_t>(i)]).empty());
    }
}

TEST(DocumentSigning, VerifiableExtensions) {
    EXPECT_EQ(DocumentSigning::verifiableExtensions,
              (std::vector<std::string>{"pdf", "p7s", "xsig", "odt", "ods", "odp", "odg", "udf"}));
}

TEST(DocumentSigning, OptionsFollowTheExtensionsOfAllFiles) {
    struct Case {
        std::vector<fs::path> files;
        std::vector<F> expected;
    };
    const std::vector<Case> cases = {
        {{"/a/x.PDF", "/b/y.pdf"}, {F::pdfEmbedded, F::pdfLongTerm, F::detached, F::verazez}},
        {{"x.odt", "y.ODS"}, {F::odfEmbedded, F::detached, F::verazez}},
        {{"x.pdf", "y.odt"}, {F::detached, F::verazez}},
        {{}, {F::pdfEmbedded, F::pdfLongTerm, F::odfEmbedded, F::detached, F::verazez}},
        {{"a.odf", "b.ott", "c.ots", "d.otp", "e.otg", "f.odp", "g.odg"},
         {F::odfEmbedded, F::detached, F::verazez}},
        {{"rapor.txt"}, {F::detached, F::verazez}},
        {{"pdf"}, {F::detached, F::verazez}},            // a name without extension
        {{"belge.pdf.txt"}, {F::detached, F::verazez}},  // only the last extension counts
        {{"/klasör.pdf/belge"}, {F::detached, F::verazez}},
        {{"İ.PDF"}, {F::pdfEmbedded, F::pdfLongTerm, F::detached, F::verazez}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DocumentSigning::options(c.files), c.expected)
            << (c.files.empty() ? std::string("(none)") : c.files.front().string());
    }
}

TEST(DocumentSigning, TargetsLieBesideTheSource) {
    struct Case {
        fs::path source;
        F format;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"/belgeler/rapor.PDF", F::pdfEmbedded, "/belgeler/rapor_imzali.pdf"},
        {"/belgeler/rapor.pdf", F::pdfLongTerm, "/belgeler/rapor_imzali.pdf"},
        {"/belgeler/a.pdf", F::detached, "/belgeler/a.pdf.p7s"},
        {"/belgeler/a.pdf", F::verazez, "/belgeler/a.pdf.xsig"},
        {"/belgeler/belge", F::odfEmbedded, "/belgeler/belge_imzali"},
        {"/belgeler/arsiv.tar.gz", F::odfEmbedded, "/belgeler/arsiv.tar_imzali.gz"},
        {"/belgeler/Dilekçe.ODT", F::odfEmbedded, "/belgeler/Dilekçe_imzali.ODT"},
        {"/belgeler/belge", F::detached, "/belgeler/belge.p7s"},
        {"göz.pdf", F::pdfEmbedded, "göz_imzali.pdf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DocumentSigning::targetPath(c.source, c.format), c.expected)
            << c.source << " " << static_cast<int>(c.format);
    }
}

TEST(DocumentSigning, ResultDetailJoinsLevelTimestampAndGaps) {
    const std::string dot = " \xC2\xB7 ";
    const std::string noAnswer =
        localizedFormat("core_timestamp_missing", localizedFormat("core_tsa_reason_no_answer"));
    auto outcome = [](bool requested, bool added, std::optional<std::string> error = {}) {
        TimestampOutcome o;
        o.requested = requested;
        o.added = added;
        o.error = std::move(error);
        return o;
    };
    auto result = [](std::string level, std::vector<std::string> missing) {
        PdfLtv::Result r;
        r.level = std::move(level);
        r.missing = std::move(missing);
        return r;
    };
    struct Case {
        const char* name;
        std::optional<PdfLtv::Result> result;
        TimestampOutcome stamp;
        std::optional<std::string> detail;
        bool complete;
    };
    const std::vector<Case> cases = {
        {"nothing requested", std::nullopt, outcome(false, false), std::nullopt, true},
        {"timestamp added", std::nullopt, outcome(true, true), std::nullopt, true},
        {"timestamp missing with a reason", std::nullopt, outcome(true, false, "sunucu kapalı"),
         localizedFormat("core_timestamp_missing", "sunucu kapalı"), false},
        {"timestamp missing without a reason", std::nullopt, outcome(true, false), noAnswer, false},
        {"archive level complete", result("B-LTA", {}), outcome(true, true), "PAdES-B-LTA", true},
        {"every part", result("B-B", {"bir", "iki"}), outcome(true, false),
         "PAdES-B-B" + dot + noAnswer + dot + "bir" + dot + "iki", false},
        {"gaps without a timestamp request", result("B-T", {"eksik"}), outcome(false, false),
         "PAdES-B-T" + dot + "eksik", false},
    };
    for (const Case& c : cases) {
        const auto got = DocumentSigning::resultDetail(c.result, c.stamp);
        EXPECT_EQ(got.detail, c.detail) << c.name;
        EXPECT_EQ(got.complete, c.complete) << c.name;
    }
    // A repaired copy was signed: said first; the signature itself is whole.
    DocumentSigning::SignNotes repaired;
    repaired.repairedCopy = true;
    const std::string copied = localizedFormat("core_sign_repaired_copy");
    EXPECT_NE(copied, "core_sign_repaired_copy");
    const auto alone = DocumentSigning::resultDetail(std::nullopt, outcome(true, true), repaired);
    EXPECT_EQ(alone.detail, copied);
    EXPECT_TRUE(alone.complete);
    const auto withLevel =
        DocumentSigning::resultDetail(result("B-T", {}), outcome(true, true), repaired);
    EXPECT_EQ(withLevel.detail, copied + dot + "PAdES-B-T");
}

// The QR text byte for byte, for a certificate made with a known serial and end of validity and
// a signing time that falls on the next day in the local zone.
TEST(DocumentSigning, QrTextIsTheSixFixedLines) {
    test::TempDir dir;
    const fs::path key = dir / "k.pem", pem = dir / "c.pem", der = dir / "c.der";
    test::runOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-out", key.string()});
    // The clock is frozen (-f): a running fake clock would move the dates by the time openssl
    // takes to start, which a loaded machine makes longer than a second.
    test::runOk({"faketime", "-f", "2024-03-05 10:00:00", "openssl", "req", "-x509", "-new", "-key",
                 key.string(), "-subj", "/CN=QR Test", "-set_serial", "0x1A2B3C4D5E", "-days",
                 "1000", "-out", pem.string()},
                {}, {{"TZ", "UTC"}});
    test::runOk({"openssl", "x509", "-in", pem.string(), "-outform", "DER", "-out", der.string()});
    const X509Cert certificate(test::readFile(der));
    ASSERT_NE(test::runOk({"openssl", "x509", "-noout", "-enddate", "-in", pem.string()})
                  .out.find("Nov 30 10:00:00 2026 GMT"),
              std::string::npos);

    test::ScopedTimeZone zone("<+03>-3");
    const std::string text =
        DocumentSigning::qrText("Ayşe Yılmaz", certificate, utc(2025, 1, 15, 21, 30, 59));
    EXPECT_EQ(text,
              "ELEKTRONİK İMZA\n"
              "İmzalayan: Ayşe Yılmaz\n"
              "Sertifika S/N: 1A2B3C4D5E\n"
              "Geçerlilik: 30.11.2026\n"
              "İmza tarihi: 16.01.2025 00:30\n"
              "5070 sayılı Kanun'a göre imzalanmıştır.");
}

// ---------------------------------------------------------------------------------------------
// Signing end to end

class DocumentSigningEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        support = new test::ScopedSupportFolder();
        tsa = new test::TsaServer();
    }
    static void TearDownTestSuite() {
        delete tsa;
        delete support;
    }

    void SetUp() override {
        // Every timestamp, of signatures and of documents, comes from the loopback authority.
        TimestampClient::setUrls(std::vector<std::string>{tsa->url()});
        CMSSigner::setTimestampSource({});
        std::error_code ec;
        fs::remove(SignatureAppearance::fileURL(), ec);
        fs::remove(SignatureAppearance::handSignatureURL(), ec);
        signer = test::softwareIdentity(test::TestPki::shared().rsaSigner, false);
        test::writeFile(dir / "rapor.pdf",
                        test::makePdf(test::threePageObjects(), test::threePageTrailer()));
        test::writeFile(dir / "not.txt", std::string("Sözleşme metni\n"));
        test::makeOdt(dir / "dilekce.odt");
    }
    void TearDown() override {
        TimestampClient::setUrls(std::nullopt);
        CMSSigner::setTimestampSource({});
    }

    void expectPdfSignatureValid(const fs::path& file, std::size_t signatures = 1) {
        const auto r = test::run({"pdfsig", file.string()});
        const auto blocks = test::pdfsigBlocks(r.out);
        ASSERT_EQ(blocks.size(), signatures) << r.out << r.err;
        EXPECT_TRUE(contains(blocks[0], "Signature is Valid.")) << blocks[0];
        const auto check = test::run({"qpdf", "--check", file.string()});
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    }

    // An ECDSA key on a SoftHSM2 token behind the PKCS#11 driver, chosen as the card in use;
    // its PIN is `pin`.
    static std::unique_ptr<test::SoftHsmToken> selectCard() {
        auto hsm = test::SoftHsmToken::fromCache("softhsm-dispatch-v1", [](test::SoftHsmToken& t) {
            const auto& pki = test::TestPki::shared();
            t.addCard("Dispatch EC", pin, pki.ecSigner.keyPem, pki.ecSigner.der);
        });
        Pkcs11::unloadForTesting();
        CardSelection::setSelectedSerial(hsm->serialOf("Dispatch EC"));
        return hsm;
    }

    static constexpr const char* pin = "123456";
    static inline test::ScopedSupportFolder* support = nullptr;
    static inline test::TsaServer* tsa = nullptr;
    test::TempDir dir;
    SignerIdentity signer;
    const system_clock::time_point fixedNow = utc(2026, 6, 1, 9, 15, 0);
    const WallClock clock = [this] { return fixedNow; };
};

TEST_F(DocumentSigningEndToEnd, DetachedSignatureVerifiesWithOpenssl) {
    const fs::path source = dir / "not.txt";
    const fs::path target = DocumentSigning::targetPath(source, F::detached);
    TimestampOutcome outcome;
    EXPECT_FALSE(
        DocumentSigning::sign(F::detached, source, target, signer, &outcome, clock).has_value());
    EXPECT_TRUE(outcome.requested);
    EXPECT_TRUE(outcome.added) << outcome.error.value_or("");

    const auto r =
        test::run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", target.string(),
                   "-content", source.string(), "-CAfile", test::TestPki::shared().rootPem.string(),
                   "-purpose", "any", "-out", "/dev/null"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The signing time is the injected clock's, in the CAdES signing-time attribute.
    const auto print = test::runOk(
        {"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", target.string()});
    EXPECT_TRUE(contains(print.out, "object: signingTime")) << print.out;
    EXPECT_TRUE(contains(print.out, "UTCTIME:Jun  1 09:15:00 2026 GMT")) << print.out;
    EXPECT_EQ(DocumentSigning::resultDetail(std::nullopt, outcome).complete, true);
}

TEST_F(DocumentSigningEndToEnd, XsigVerifiesWithXmlsec) {
    const fs::path source = dir / "rapor.pdf";
    const fs::path target = DocumentSigning::targetPath(source, F::verazez);
    EXPECT_FALSE(DocumentSigning::sign(F::verazez, source, target, signer).has_value());
    const auto r = test::xmlsecVerify(
        target, {"--id-attr:Id", "http://uri.etsi.org/01903/v1.3.2#:SignedProperties"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(DocumentSigningEndToEnd, OpenDocumentSignedCopyIsAValidPackage) {
    const fs::path source = dir / "dilekce.odt";
    const Bytes before = test::readFile(source);
    const fs::path target = DocumentSigning::targetPath(source, F::odfEmbedded);
    EXPECT_EQ(target, dir / "dilekce_imzali.odt");
    EXPECT_FALSE(
        DocumentSigning::sign(F::odfEmbedded, source, target, signer, nullptr, clock).has_value());
    test::runOk({"unzip", "-tq", target.string()});
    const std::string xml =
        test::runOk({"unzip", "-p", target.string(), "META-INF/documentsignatures.xml"}).out;
    // The signing time in the signed properties is the injected clock's.
    EXPECT_TRUE(contains(xml, "2026-06-01T09:15:00")) << xml;
    EXPECT_EQ(test::readFile(source), before);
}

TEST_F(DocumentSigningEndToEnd, PdfEmbeddedWithVisibleStampAndQr) {
    const fs::path source = dir / "rapor.pdf";
    const Bytes before = test::readFile(source);
    const fs::path target = DocumentSigning::targetPath(source, F::pdfEmbedded);
    TimestampOutcome outcome;
    EXPECT_FALSE(
        DocumentSigning::sign(F::pdfEmbedded, source, target, signer, &outcome, clock).has_value());
    EXPECT_TRUE(outcome.added) << outcome.error.value_or("");
    expectPdfSignatureValid(target);
    const Bytes out = test::readFile(target);
    ASSERT_GT(out.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), out.begin()));
    EXPECT_EQ(test::readFile(source), before);
    // A PAdES signature keeps its time in /M only: its CMS has no signing-time attribute.
    test::writeFile(dir / "pades.cms", PdfLtv::trimmedDER(PdfLtv::lastSignatureContents(out)));
    const auto cms = test::runOk({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in",
                                  (dir / "pades.cms").string()});
    EXPECT_TRUE(contains(cms.out, "messageDigest")) << cms.out;
    EXPECT_FALSE(contains(cms.out, "object: signingTime")) << cms.out;
    EXPECT_TRUE(contains(test::pdfText(out), "/M (" + PdfIncremental::pdfDate(fixedNow) + ")"));
    // The stamp on the last page carries the QR code of the six-line text.
    test::runOk({"pdftoppm", "-r", "200", "-f", "3", "-l", "3", "-png", "-singlefile",
                 target.string(), (dir / "page").string()});
    const auto qr = test::run({"zbarimg", "-q", "--raw", "-Sbinary", (dir / "page.png").string()});
    EXPECT_EQ(qr.exitCode, 0) << qr.err;
    std::string decoded = qr.out;
    if (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
    EXPECT_EQ(decoded,
              DocumentSigning::qrText(signer.ownerName, X509Cert(signer.certificateDER), fixedNow));
}

// A PDF whose line endings were changed after its cross-reference table was written opens in
// every viewer after a repair: its clean copy is signed, the signature holds for pdfsig and qpdf,
// and the result says that a copy was signed. The source stays as it was.
TEST_F(DocumentSigningEndToEnd, PdfThatNeedsARepairIsSignedAsACleanCopy) {
    const fs::path source = dir / "rapor.pdf";
    std::string crlf;
    for (std::uint8_t c : test::readFile(source))
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, static_cast<char>(c));
    test::writeFile(source, crlf);
    const fs::path target = DocumentSigning::targetPath(source, F::pdfEmbedded);
    TimestampOutcome outcome;
    DocumentSigning::SignNotes notes;
    EXPECT_FALSE(
        DocumentSigning::sign(F::pdfEmbedded, source, target, signer, &outcome, clock, &notes)
            .has_value());
    EXPECT_TRUE(notes.repairedCopy);
    expectPdfSignatureValid(target);
    EXPECT_EQ(test::readFile(source), toBytes(crlf));
    EXPECT_EQ(listing(dir.path()),
              (std::set<std::string>{"dilekce.odt", "not.txt", "rapor.pdf", "rapor_imzali.pdf"}));
    EXPECT_EQ(DocumentSigning::resultDetail(std::nullopt, outcome, notes).detail,
              localizedFormat("core_sign_repaired_copy"));

    // A sound file is signed as it is and says nothing of the kind.
    test::writeFile(source, test::makePdf(test::threePageObjects(), test::threePageTrailer()));
    DocumentSigning::sign(F::pdfEmbedded, source, dir / "ikinci.pdf", signer, &outcome, clock,
                          &notes);
    EXPECT_FALSE(notes.repairedCopy);
}

TEST_F(DocumentSigningEndToEnd, PdfHandSignatureFileMissingOrUnreadable) {
    SignatureAppearance appearance;
    appearance.handSignature = true;
    appearance.visible = false;
    appearance.save();
    const fs::path source = dir / "rapor.pdf";
    const fs::path target = dir / "out.pdf";

    // No hand-signature file: signed without an image.
    DocumentSigning::sign(F::pdfEmbedded, source, target, signer, nullptr, clock);
    expectPdfSignatureValid(target);

    // A file that is not an image fails the signature and writes nothing.
    test::writeFile(SignatureAppearance::handSignatureURL(), std::string("not a png"));
    const fs::path second = dir / "second.pdf";
    try {
        DocumentSigning::sign(F::pdfEmbedded, source, second, signer, nullptr, clock);
        ADD_FAILURE() << "an unreadable hand image was accepted";
    } catch (const SigningError& e) {
        EXPECT_EQ(e.message(), localizedFormat("core_pdf_hand_signature_unreadable"));
    }
    EXPECT_FALSE(fs::exists(second));
}

// The certificate is parsed for the QR code only: a certificate the full model cannot read (here
// one without its public key, which the CMS signer does not need) fails a stamp with a QR code
// and nothing else.
TEST_F(DocumentSigningEndToEnd, StampWithoutQrDoesNotParseTheCertificate) {
    const DER::Node certificate = DER::parse(signer.certificateDER);
    std::vector<DER::Node> outer = DER::parseAll(certificate.content);
    std::vector<DER::Node> tbs = DER::parseAll(outer.at(0).content);
    std::vector<Bytes> shortTbs;
    for (std::size_t i = 0; i < 6; ++i) shortTbs.push_back(tbs.at(i).raw);  // version .. subject
    SignerIdentity odd = signer;
    odd.certificateDER = DER::sequence({DER::sequence(shortTbs), outer.at(1).raw, outer.at(2).raw});
    EXPECT_THROW(X509Cert{odd.certificateDER}, DER::DERError);

    SignatureAppearance appearance;
    appearance.visible = true;
    appearance.qrCode = false;
    appearance.save();
    const fs::path withoutQr = dir / "karekodsuz.pdf";
    DocumentSigning::sign(F::pdfEmbedded, dir / "rapor.pdf", withoutQr, odd, nullptr, clock);
    EXPECT_TRUE(fs::exists(withoutQr));

    appearance.qrCode = true;
    appearance.save();
    const fs::path withQr = dir / "karekodlu.pdf";
    EXPECT_THROW(
        DocumentSigning::sign(F::pdfEmbedded, dir / "rapor.pdf", withQr, odd, nullptr, clock),
        DER::DERError);
    EXPECT_FALSE(fs::exists(withQr));
}

// The long-term step runs; the test certificates name no revocation services, so the result is
// B-T with its gaps, and the file carries the signature and a document timestamp.
TEST_F(DocumentSigningEndToEnd, PdfLongTermAddsValidationDataAndDocumentTimestamp) {
    const fs::path source = dir / "rapor.pdf";
    const fs::path target = DocumentSigning::targetPath(source, F::pdfLongTerm);
    TimestampOutcome outcome;
    const auto result =
        DocumentSigning::sign(F::pdfLongTerm, source, target, signer, &outcome, clock);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->level, "B-T");
    EXPECT_FALSE(result->missing.empty());
    EXPECT_GE(result->certificates, 1);
    expectPdfSignatureValid(target, 2);
    EXPECT_TRUE(contains(test::pdfText(test::readFile(target)), "/DSS"));
    const auto detail = DocumentSigning::resultDetail(result, outcome);
    ASSERT_TRUE(detail.detail.has_value());
    EXPECT_EQ(detail.detail->rfind("PAdES-B-T \xC2\xB7 ", 0), 0u) << *detail.detail;
    EXPECT_FALSE(detail.complete);
}

// When the long-term step fails (here: the document timestamp), the signed file stays and the
// call still succeeds, reporting B-T or B-B after the signature timestamp.
TEST_F(DocumentSigningEndToEnd, PdfLongTermStepFailureKeepsTheSignedFile) {
    CMSSigner::setTimestampSource(
        [](ByteView) -> Bytes { throw SigningError("Zaman damgası sunucusu kapalı"); });
    for (bool signatureTimestamp : {true, false}) {
        SCOPED_TRACE(signatureTimestamp ? "B-T" : "B-B");
        // Without an authority the signature goes without its timestamp.
        if (!signatureTimestamp) TimestampClient::setUrls(std::vector<std::string>{});
        const fs::path target = dir / (signatureTimestamp ? "bt.pdf" : "bb.pdf");
        TimestampOutcome outcome;
        const auto result = DocumentSigning::sign(F::pdfLongTerm, dir / "rapor.pdf", target, signer,
                                                  &outcome, clock);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(outcome.added, signatureTimestamp);
        EXPECT_EQ(result->level, signatureTimestamp ? "B-T" : "B-B");
        EXPECT_EQ(result->certificates + result->ocsp + result->crl, 0);
        EXPECT_EQ(result->missing, std::vector<std::string>{localizedFormat(
                                       "core_ltv_add_failed", "Zaman damgası sunucusu kapalı")});
        expectPdfSignatureValid(target, 1);
        EXPECT_FALSE(DocumentSigning::resultDetail(result, outcome).complete);
    }
}

// A network failure of the long-term step reads as the validation data's own localized text,
// never as the transport library's English description.
TEST_F(DocumentSigningEndToEnd, PdfLongTermNetworkFailureIsReportedInTheInterfaceLanguage) {
    const std::string english = "Failed to connect to 127.0.0.1 port 1: Connection refused";
    for (const auto& [code, key] : std::vector<std::pair<HttpTransportError::Code, const char*>>{
             {HttpTransportError::Code::cannotConnectToHost, "core_ltv_network_unreachable"},
             {HttpTransportError::Code::timedOut, "core_ltv_network_timeout"},
             {HttpTransportError::Code::notConnectedToInternet, "core_ltv_network_offline"}}) {
        SCOPED_TRACE(key);
        CMSSigner::setTimestampSource(
            [code = code, english](ByteView) -> Bytes { throw HttpTransportError(code, english); });
        TimestampOutcome outcome;
        const auto result = DocumentSigning::sign(F::pdfLongTerm, dir / "rapor.pdf", dir / "lt.pdf",
                                                  signer, &outcome, clock);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->level, "B-T");
        EXPECT_EQ(result->missing, std::vector<std::string>{localizedFormat("core_ltv_add_failed",
                                                                            localizedFormat(key))});
        EXPECT_FALSE(contains(*DocumentSigning::resultDetail(result, outcome).detail, english));
    }
}

// The card as it is really used: an ECDSA key on a SoftHSM2 token behind the PKCS#11 driver,
// signing a detached file and a PDF with the stamp and QR code.
TEST_F(DocumentSigningEndToEnd, SignsWithTheCard) {
    const auto hsm = selectCard();
    const SignerIdentity card = SignerIdentity::card(pin);
    EXPECT_TRUE(card.isEC);

    const fs::path text = dir / "not.txt";
    const fs::path p7s = DocumentSigning::targetPath(text, F::detached);
    DocumentSigning::sign(F::detached, text, p7s, card, nullptr, clock);
    const auto r =
        test::run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", p7s.string(),
                   "-content", text.string(), "-CAfile", test::TestPki::shared().rootPem.string(),
                   "-purpose", "any", "-out", "/dev/null"});
    EXPECT_EQ(r.exitCode, 0) << r.err;

    const fs::path pdf = DocumentSigning::targetPath(dir / "rapor.pdf", F::pdfEmbedded);
    DocumentSigning::sign(F::pdfEmbedded, dir / "rapor.pdf", pdf, card, nullptr, clock);
    expectPdfSignatureValid(pdf);

    CardSelection::setSelectedSerial(std::nullopt);
    Pkcs11::unloadForTesting();
}

// The signer made as part of the signing, as the sign page does: for a PDF the card session runs
// on a worker while the file is read, and the signed file is as valid; a card pulled then is the
// error told (before a file that is missing besides), for every format, and nothing is written.
TEST_F(DocumentSigningEndToEnd, SignerMadeWhileTheFileIsReadSignsOrFailsFirst) {
    const auto hsm = selectCard();
    std::thread::id madeOn;
    const DocumentSigning::SignerSource card = [&] {
        madeOn = std::this_thread::get_id();
        return SignerIdentity::card(pin);
    };
    const fs::path pdf = DocumentSigning::targetPath(dir / "rapor.pdf", F::pdfEmbedded);
    TimestampOutcome outcome;
    DocumentSigning::sign(F::pdfEmbedded, dir / "rapor.pdf", pdf, card, &outcome, clock);
    EXPECT_NE(madeOn, std::this_thread::get_id());
    EXPECT_TRUE(outcome.added);
    expectPdfSignatureValid(pdf);
    fs::remove(pdf);
    CardSelection::setSelectedSerial(std::nullopt);
    Pkcs11::unloadForTesting();

    const DocumentSigning::SignerSource pulled = []() -> SignerIdentity {
        throw CardError::fromKey("DEVICE_REMOVED", "core_pkcs11_device_removed");
    };
    for (F format : allSignatureFormats()) {
        for (const char* name : {"rapor.pdf", "yok.pdf"}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(static_cast<int>(format)));
            const fs::path source = format == F::odfEmbedded && name == std::string("rapor.pdf")
                                        ? dir / "dilekce.odt"
                                        : dir / name;
            const auto before = listing(dir.path());
            try {
                DocumentSigning::sign(format, source, DocumentSigning::targetPath(source, format),
                                      pulled, nullptr, clock);
                ADD_FAILURE() << "signed without a card";
            } catch (const CardError& e) {
                EXPECT_EQ(e.code(), "DEVICE_REMOVED");
            }
            EXPECT_EQ(listing(dir.path()), before);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Failures: an error, no output (not even a temporary file), the source untouched

TEST_F(DocumentSigningEndToEnd, UnreadableSourceFailsWithoutOutput) {
    for (F format : allSignatureFormats()) {
        SCOPED_TRACE(static_cast<int>(format));
        const fs::path source = dir / (format == F::odfEmbedded ? "yok.odt" : "yok.pdf");
        const fs::path target = DocumentSigning::targetPath(source, format);
        const auto before = listing(dir.path());
        // Callers catch one type: the missing file is an Error like every other failure.
        try {
            DocumentSigning::sign(format, source, target, signer, nullptr, clock);
            ADD_FAILURE() << "signed a missing file";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), "file_failed");
            EXPECT_NE(e.message().find(source.filename().string()), std::string::npos)
                << e.message();
        }
        EXPECT_EQ(listing(dir.path()), before);
    }
}

TEST_F(DocumentSigningEndToEnd, UnwritableTargetFailsWithoutOutput) {
    // A target that is a folder cannot be replaced; the temporary file beside it must go.
    for (F format : allSignatureFormats()) {
        SCOPED_TRACE(static_cast<int>(format));
        const fs::path source = dir / (format == F::odfEmbedded ? "dilekce.odt" : "rapor.pdf");
        const Bytes sourceBefore = test::readFile(source);
        const fs::path target = dir / "klasor";
        fs::create_directories(target / "icinde");
        const auto before = listing(dir.path());
        EXPECT_THROW(DocumentSigning::sign(format, source, target, signer, nullptr, clock), Error);
        EXPECT_EQ(listing(dir.path()), before);
        EXPECT_TRUE(fs::is_directory(target / "icinde"));
        EXPECT_EQ(test::readFile(source), sourceBefore);

        // A folder that does not exist.
        EXPECT_THROW(
            DocumentSigning::sign(format, source, dir / "yok" / "x", signer, nullptr, clock),
            Error);
        EXPECT_FALSE(fs::exists(dir / "yok"));
    }
    // A folder without write permission (meaningless for root, who may write anywhere).
    if (geteuid() != 0) {
        const fs::path locked = dir / "kilitli";
        fs::create_directory(locked);
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_THROW(DocumentSigning::sign(F::detached, dir / "not.txt", locked / "a.p7s", signer,
                                           nullptr, clock),
                     Error);
        fs::permissions(locked, fs::perms::owner_all);
        EXPECT_TRUE(fs::is_empty(locked));
    }
}

TEST_F(DocumentSigningEndToEnd, TargetEqualToSourceIsRefusedAndTheSourceKept) {
    for (F format : allSignatureFormats()) {
        SCOPED_TRACE(static_cast<int>(format));
        const fs::path source = dir / (format == F::odfEmbedded ? "dilekce.odt" : "rapor.pdf");
        const Bytes before = test::readFile(source);
        const auto names = listing(dir.path());
        for (const fs::path& target :
             {source, dir.path() / "." / source.filename(), fs::relative(source)}) {
            try {
                DocumentSigning::sign(format, source, target, signer, nullptr, clock);
                ADD_FAILURE() << "signed over the source " << target;
            } catch (const SigningError& e) {
                EXPECT_EQ(e.message(), localizedFormat("core_sign_target_is_source"));
            }
        }
        EXPECT_EQ(test::readFile(source), before);
        EXPECT_EQ(listing(dir.path()), names);
    }
}

TEST_F(DocumentSigningEndToEnd, FailedSignatureLeavesAnExistingTargetAsItWas) {
    SignerIdentity refusing = signer;
    refusing.signHash = [](ByteView) -> Bytes { throw SigningError("kart imzalamadı"); };
    for (F format : allSignatureFormats()) {
        SCOPED_TRACE(static_cast<int>(format));
        const fs::path source = dir / (format == F::odfEmbedded ? "dilekce.odt" : "rapor.pdf");
        const fs::path target = DocumentSigning::targetPath(source, format);
        test::writeFile(target, std::string("önceki imza"));
        const auto before = listing(dir.path());
        try {
            DocumentSigning::sign(format, source, target, refusing, nullptr, clock);
            ADD_FAILURE() << "a refused signature succeeded";
        } catch (const SigningError& e) {
            EXPECT_EQ(e.message(), "kart imzalamadı");
        }
        EXPECT_EQ(test::readText(target), "önceki imza");
        EXPECT_EQ(listing(dir.path()), before);
    }
}
