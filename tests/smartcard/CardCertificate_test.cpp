// The card certificate's properties, the validity check before signing, and the label under
// which a token is offered.

#include <gtest/gtest.h>

#include <ctime>

#include "TestPki.h"
#include "TestSupport.h"
#include "foundation/Localization.h"
#include "smartcard/CardCertificate.h"
#include "smartcard/Pkcs11.h"

using namespace tavremul;
using namespace tavremul::test;

// Four fixture certificates cover the two key types and both answers about non-repudiation. Each
// make() result is asserted to hold a value before the getters on it are read, since a refused
// certificate leaves nothing to dereference.
TEST(CardCertificate, Properties) {
    const auto& pki = TestPki::shared();
    const auto rsa = CardCertificate::make(pki.rsaSigner.der);
    ASSERT_TRUE(rsa);
    EXPECT_FALSE(rsa->isEC());
    EXPECT_EQ(rsa->keySizeBits(), 2048);
    EXPECT_TRUE(rsa->hasNonRepudiation());
    EXPECT_EQ(rsa->issuerName(), "Tavremul Test Root");
    EXPECT_EQ(rsa->subjectSummary(), "Ay\u015fe Y\u0131lmaz");
    const auto ec = CardCertificate::make(pki.ecSigner.der);
    ASSERT_TRUE(ec);
    EXPECT_TRUE(ec->isEC());
    EXPECT_EQ(ec->keySizeBits(), 256);
    EXPECT_FALSE(CardCertificate::make(pki.encryption.der)->hasNonRepudiation());
    EXPECT_FALSE(CardCertificate::make(pki.tsa.der)->hasNonRepudiation());

    // No key usage extension at all, and an issuer without a common name.
    TempDir dir;
    // The -x509 option makes the certificate self-signed, so issuer and subject are the same name,
    // holding a country and an organization only. The -nodes option leaves the key unencrypted,
    // which keeps openssl from asking for a passphrase.
    runOk({"openssl",
           "req",
           "-x509",
           "-newkey",
           "ec",
           "-pkeyopt",
           "ec_paramgen_curve:P-256",
           "-nodes",
           "-keyout",
           (dir / "k.pem").string(),
           "-subj",
           "/C=TR/O=Only Organization",
           "-days",
           "10",
           "-outform",
           "DER",
           "-out",
           (dir / "c.der").string(),
           "-addext",
           "basicConstraints=CA:FALSE"});
    const auto bare = CardCertificate::make(readFile(dir / "c.der"));
    ASSERT_TRUE(bare);
    // A missing key usage extension counts as no non-repudiation, not as permission for every use.
    // The two getters treat the same name differently: the issuer stays empty without a common
    // name, while the subject summary falls back to the organization.
    EXPECT_FALSE(bare->hasNonRepudiation());
    EXPECT_EQ(bare->issuerName(), "");
    EXPECT_EQ(bare->subjectSummary(), "Only Organization");

    EXPECT_FALSE(CardCertificate::make(toBytes("not a certificate")));
    // One zero byte after a complete certificate must be enough for refusal, so parsing the
    // leading part successfully does not suffice.
    Bytes trailing = pki.rsaSigner.der;
    trailing.push_back(0);
    EXPECT_FALSE(CardCertificate::make(trailing));
}

TEST(CardCertificate, ExpiryIsCheckedAgainstNow) {
    const auto& pki = TestPki::shared();
    const std::time_t end = 1612051200;  // 2021-01-31 00:00:00 UTC: made 2021-01-01, 30 days
    try {
        Pkcs11::ensureValid(pki.expired.der, std::chrono::system_clock::now());
        // Reached only if ensureValid returns instead of throwing.
        FAIL();
    } catch (const CardError& e) {
        // The message shows the end date in local time, so the expected text is built the same way
        // to hold in any time zone. In UTC, tm_mon 0 and tm_year 121 give 31.01.2021; five hours
        // west of it, the day is 30.01.2021.
        std::tm local{};
        localtime_r(&end, &local);
        char date[40];
        std::snprintf(date, sizeof date, "%02d.%02d.%04d", local.tm_mday, local.tm_mon + 1,
                      local.tm_year + 1900);
        EXPECT_EQ(e.code(), "CERT_EXPIRED");
        EXPECT_EQ(e.message(), localizedFormat("core_cert_expired", date));
        EXPECT_FALSE(e.isPinError());
    }
    // Still valid at its last second, and a certificate not yet valid passes.
    EXPECT_NO_THROW(
        Pkcs11::ensureValid(pki.expired.der, std::chrono::system_clock::from_time_t(end)));
    EXPECT_NO_THROW(
        Pkcs11::ensureValid(pki.rsaSigner.der, std::chrono::system_clock::from_time_t(946684800)));
    // Unreadable bytes pass without an exception, so a normal return does not prove that the input
    // was a certificate.
    EXPECT_NO_THROW(Pkcs11::ensureValid(toBytes("garbage"), std::chrono::system_clock::now()));
}

TEST(CardInfo, DisplayName) {
    Pkcs11::CardInfo card;
    card.certificateOwner = "Ay\u015fe Y\u0131lmaz";
    card.certificateIssuer = "Test CA";
    card.label = "e-imza";
    card.reader = "ACS ACR39U";
    EXPECT_EQ(card.displayName(),
              "Ay\u015fe Y\u0131lmaz (Test CA) \u00b7 e-imza \u00b7 ACS ACR39U");
    // An empty issuer takes its parentheses with it, and an empty reader its separator, so no
    // stray punctuation is left.
    card.certificateIssuer.clear();
    card.reader.clear();
    EXPECT_EQ(card.displayName(), "Ay\u015fe Y\u0131lmaz \u00b7 e-imza");
    card.label.clear();
    EXPECT_EQ(card.displayName(), "Ay\u015fe Y\u0131lmaz");
    Pkcs11::CardInfo unknown;
    // Without an owner the issuer is not shown even though it is set; the localized placeholder
    // stands alone before the label.
    unknown.certificateIssuer = "Test CA";
    unknown.label = "e-imza";
    EXPECT_EQ(unknown.displayName(),
              localizedFormat("main_card_select_unknown") + " \u00b7 e-imza");
}
