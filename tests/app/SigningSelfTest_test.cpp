// "--imza-sina" as the real program runs it, without a display: its report compared line for
// line with the expected lines, every file it signs accepted by independent checkers (pdfsig,
// qpdf, openssl cms, xmlsec1), the long-term line with a loopback timestamp authority, a folder
// that cannot be made, and the same run with a SoftHSM2 card whose PIN is in the secret store.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "KeyringControl.h"
#include "PdfsigFixture.h"
#include "SelfTestRun.h"
#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "TsaServer.h"
#include "XmlSignatureFixture.h"
#include "secrets/PinVault.h"

using namespace tavremul;
using namespace tavremul::test;
namespace fs = std::filesystem;

namespace {

// The signing certificate in PEM, for xmlsec1's trust list.
fs::path certificatePem(const fs::path& folder) {
    runOk({"openssl", "x509", "-inform", "DER", "-in", (folder / "test-sertifika.der").string(),
           "-out", (folder / "test-sertifika.pem").string()});
    return folder / "test-sertifika.pem";
}

// Every file of the run accepted by a checker that is not ours.
void expectAcceptedElsewhere(const fs::path& folder, const fs::path& trusted) {
    for (const char* pdf : {"belge_imzali.pdf", "belge_imzali_2.pdf", "belge_xrefstream_imzali.pdf",
                            "belge_lta.pdf"}) {
        EXPECT_EQ(run({"qpdf", "--check", (folder / pdf).string()}).exitCode, 0) << pdf;
        // pdfsig checks the CAdES signatures (a document timestamp it leaves unverified).
        const std::string listing = run({"pdfsig", (folder / pdf).string()}).out;
        std::size_t signatures = 0;
        for (const std::string& block : pdfsigBlocks(listing)) {
            if (block.find("ETSI.CAdES.detached") == std::string::npos) continue;
            ++signatures;
            EXPECT_NE(block.find("Signature is Valid"), std::string::npos) << pdf << "\n" << block;
        }
        EXPECT_GE(signatures, 1u) << pdf;
    }
    EXPECT_EQ(pdfsigBlocks(run({"pdfsig", (folder / "belge_imzali_2.pdf").string()}).out).size(),
              2u);
    const std::string damaged = run({"pdfsig", (folder / "belge_imzali_bozuk.pdf").string()}).out;
    EXPECT_EQ(damaged.find("Signature is Valid"), std::string::npos) << damaged;

    ProcessResult cms = run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-noverify",
                             "-in", (folder / "belge.txt.p7s").string(), "-content",
                             (folder / "belge.txt").string(), "-out", "/dev/null"});
    EXPECT_EQ(cms.exitCode, 0) << cms.err;

    for (const char* xml : {"recete-imzali.xml", "belge.txt.xsig"}) {
        ProcessResult r = xmlsecVerify(folder / xml, xadesIds, trusted);
        EXPECT_EQ(r.exitCode, 0) << xml << r.err;
    }
    const fs::path extracted = folder / "odt-extracted";
    fs::remove_all(extracted);
    runOk({"unzip", "-q", (folder / "belge_imzali.odt").string(), "-d", extracted.string()});
    ProcessResult odf = xmlsecVerify(extracted / "META-INF" / "documentsignatures.xml", xadesIds,
                                     trusted, extracted);
    EXPECT_EQ(odf.exitCode, 0) << odf.err;
}

}  // namespace

// Without a reachable timestamp authority: the fixed report, parent folders made, every output
// accepted elsewhere; a second run into the same folder replaces everything with a new key and
// reports the same lines.
TEST(SigningSelfTest, ReportWithoutNetworkAndIndependentChecks) {
    SelfTestHome home;
    TempDir dir;
    const fs::path folder = dir / "yeni/alt/klasor";
    ProcessResult first = home.run({"--imza-sina", folder.string()});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(linesOf(first.out), expectedLines("imza-sina.txt")) << first.out;
    EXPECT_EQ(first.out.back(), '\n');
    expectAcceptedElsewhere(folder, certificatePem(folder));

    const Bytes firstCertificate = readFile(folder / "test-sertifika.der");
    ProcessResult second = home.run({"--imza-sina", folder.string()});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    EXPECT_NE(readFile(folder / "test-sertifika.der"), firstCertificate);

    // The damaged copy differs in exactly one bit, at byte 400.
    const Bytes good = readFile(folder / "belge_imzali.pdf");
    Bytes damaged = readFile(folder / "belge_imzali_bozuk.pdf");
    ASSERT_EQ(damaged.size(), good.size());
    damaged[400] ^= 1;
    EXPECT_EQ(damaged, good);
}

// With a loopback timestamp authority the long-term attempt gets its timestamps and what
// validation data there is, names what is missing, and the verifier sees the document timestamp
// and the store.
TEST(SigningSelfTest, LongTermLineWithALoopbackTimestampAuthority) {
    TsaServer tsa;
    SelfTestHome home(tsa.url());
    TempDir dir;
    ProcessResult r = home.run({"--imza-sina", dir.path().string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Lines lines = linesOf(r.out);
    const auto has = [&](const std::string& prefix) {
        for (const std::string& line : lines)
            if (line.rfind(prefix, 0) == 0) return line;
        return std::string();
    };
    const std::string lta = has("PAdES  : ");
    // The signature timestamp made it B-T; the document timestamp and the store were added,
    // and the missing issuer of the test authority (it names none) keeps it from B-LTA.
    EXPECT_EQ(lta.rfind("PAdES  : belge_lta.pdf B-T · sertifika 2 · OCSP 0 · CRL 0 · eksik: ", 0),
              0u)
        << r.out;
    EXPECT_EQ(has("DOĞRULA: belge_lta.pdf"),
              "DOĞRULA: belge_lta.pdf → GEÇERLİ · imza 1 · belge damgası · DSS")
        << r.out;
    EXPECT_GE(tsa.requestCount(), 2);
    expectAcceptedElsewhere(dir.path(), certificatePem(dir.path()));
}

// A folder under a plain file cannot be made: exit 1, the reason on standard error, no report.
TEST(SigningSelfTest, AFolderThatCannotBeMade) {
    SelfTestHome home;
    TempDir dir;
    writeFile(dir / "dosya", std::string("x"));
    ProcessResult r = home.run({"--imza-sina", (dir / "dosya/klasor").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(r.err.empty());
}

// "--kart": the SoftHSM2 card signs everything, with the same report, when its PIN is in the
// secret store (only in the private keyring session of the wrapper); without a saved PIN the run
// does not start.
TEST(SigningSelfTest, WithTheCardAndItsSavedPin) {
    if (!realKeyringAvailable()) GTEST_SKIP() << "needs the private keyring session";
    const TestPki& pki = TestPki::shared();
    SoftHsmToken token;
    const std::string serial =
        token.addCard("Tavremul Imza Sina", "123456", pki.ecSigner.keyPem, pki.ecSigner.der);
    SelfTestHome home;
    home.env["EIMZA_PKCS11_LIB"] = SoftHsmToken::module;
    writeFile(home.home.supportFolder() / "secili-kart.txt", serial);
    TempDir dir;

    PinVault::remove(serial);
    ProcessResult noPin = home.run({"--kart", "--imza-sina", dir.path().string()});
    EXPECT_EQ(noPin.exitCode, 1);
    EXPECT_TRUE(noPin.out.empty()) << noPin.out;
    EXPECT_FALSE(fs::exists(dir / "test-sertifika.der"));

    ASSERT_TRUE(PinVault::write(PinVault::account(serial), "123456"));
    ProcessResult card = home.run({"--imza-sina", dir.path().string(), "--kart"});
    PinVault::remove(serial);
    ASSERT_EQ(card.exitCode, 0) << card.err;
    EXPECT_EQ(linesOf(card.out), expectedLines("imza-sina.txt")) << card.out;
    EXPECT_EQ(readFile(dir / "test-sertifika.der"), pki.ecSigner.der);
    expectAcceptedElsewhere(dir.path(), pki.rootPem);
}
