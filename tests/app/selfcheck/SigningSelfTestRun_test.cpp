// The signing self-test's run in this process with identities the program run does not use: an
// RSA signer (the cross-check's RSA path through every XML signer) and a signer whose key fails,
// which ends the run at its first signature and leaves what was written before.
#include <gtest/gtest.h>

#include "TestPki.h"
#include "TestSupport.h"
#include "XmlSignatureFixture.h"
#include "app/selfcheck/SigningSelfTest.h"
#include "foundation/DER.h"
#include "foundation/Localization.h"
#include "signature/SigningError.h"
#include "signature/TimestampClient.h"

using namespace tavremul;
using namespace tavremul::test;
namespace SelfTest = tavremul::selfcheck::SigningSelfTest;
namespace fs = std::filesystem;

namespace {

// No timestamp authority answers: the run stays on this machine.
struct ClosedTimestampAuthority {
    ClosedTimestampAuthority() {
        TimestampClient::setUrls(std::vector<std::string>{"http://127.0.0.1:9/tsa"});
    }
    ~ClosedTimestampAuthority() { TimestampClient::setUrls(std::nullopt); }
};

}  // namespace

TEST(SigningSelfTestRun, RsaIdentityPassesEveryCheck) {
    ClosedTimestampAuthority tsa;
    TempDir dir;
    const SignerIdentity rsa = softwareIdentity(TestPki::shared().rsaSigner, false);
    const std::vector<std::string> report = SelfTest::run(dir.path(), rsa);
    ASSERT_EQ(report.size(), 25u);
    EXPECT_EQ(readFile(dir / "test-sertifika.der"), rsa.certificateDER);
    const std::string excLine = "ref exc-c14n (Foundation'da yok, çapraz denetlenmedi)";
    EXPECT_EQ(report[5], "XAdES  : ref base64 OK · " + excLine + " · SignatureValue OK");
    EXPECT_EQ(report[6], "XSIG   : ref c14n OK · ref c14n OK · SignatureValue OK");
    EXPECT_EQ(report[9],
              "ODF    : mimetype OK · content.xml OK · META-INF/manifest.xml OK · "
              "ref c14n OK · SignatureValue OK");
    EXPECT_EQ(report[15].rfind("PAdES  : belge_lta.pdf B-B · ", 0), 0u) << report[15];
    for (std::size_t i = 16; i < 24; ++i)
        EXPECT_NE(report[i].find(" → GEÇERLİ · imza "), std::string::npos) << report[i];
    EXPECT_EQ(report[24].rfind("DOĞRULA: belge_imzali_bozuk.pdf → GEÇERSİZ · imza 1 · ", 0), 0u)
        << report[24];
}

TEST(SigningSelfTestRun, AFailingSignerEndsTheRun) {
    TempDir dir;
    SignerIdentity broken = softwareIdentity(TestPki::shared().ecSigner, true);
    broken.signHash = [](ByteView) -> Bytes { throw SigningError("kart yok"); };
    try {
        SelfTest::run(dir / "out", broken);
        ADD_FAILURE() << "the run went on";
    } catch (const SigningError& e) {
        EXPECT_EQ(e.message(), "kart yok");
    }
    EXPECT_TRUE(fs::exists(dir / "out/test-sertifika.der"));
    EXPECT_TRUE(fs::exists(dir / "out/belge.txt"));
    EXPECT_FALSE(fs::exists(dir / "out/belge.txt.p7s"));
}

// A malformed structure reads as the localized failure with the engine's detail, never with an
// unfilled placeholder.
TEST(SigningSelfTestRun, FailuresAreDescribedWithTheirDetail) {
    const std::string der = SelfTest::describe(DER::DERError());
    EXPECT_EQ(der.find("%@"), std::string::npos) << der;
    EXPECT_EQ(
        der, localizedFormat("core_verify_failed",
                             localizedFormat("core_verify_structure_unreadable", "malformed DER")));
    EXPECT_EQ(SelfTest::describe(SigningError("x")), "x");
}
