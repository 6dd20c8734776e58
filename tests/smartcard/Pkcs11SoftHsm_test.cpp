// The card layer against a real PKCS#11 token (SoftHSM2) reached through "EIMZA_PKCS11_LIB";
// signatures are checked by `openssl pkeyutl`.

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>

#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "foundation/Localization.h"
#include "secrets/PinSession.h"
#include "secrets/PinVault.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"

using namespace tavremul;
using namespace tavremul::test;
namespace fs = std::filesystem;

namespace {

// A raw r || s ECDSA value as DER, for openssl.
Bytes ecdsaDer(const Bytes& raw) {
    // Encodes one big-endian number as a DER INTEGER. DER wants the shortest form, so a leading
    // zero goes while the next byte's top bit is clear: 00 00 7F becomes 7F, but 00 80 keeps its
    // zero. The last byte always stays, so zero is encoded as 00. The input must hold at least one
    // byte.
    auto integer = [](Bytes v) {
        while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
        // DER integers are signed and r and s are positive, so a set top bit needs a zero byte in
        // front: 32 bytes starting with 9C become 33.
        if (v[0] & 0x80) v.insert(v.begin(), 0);
        Bytes out = {0x02, static_cast<std::uint8_t>(v.size())};
        out.insert(out.end(), v.begin(), v.end());
        return out;
    };
    // r and s have equal width, so the middle is the border: 64 bytes split into 32 and 32.
    const std::size_t half = raw.size() / 2;
    Bytes body = integer(Bytes(raw.begin(), raw.begin() + half));
    const Bytes s = integer(Bytes(raw.begin() + half, raw.end()));
    body.insert(body.end(), s.begin(), s.end());
    // A single length byte reaches only to 127. For P-256 the body is at most 2 * (2 + 33) = 70
    // bytes, so the short form is enough.
    Bytes out = {0x30, static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// `openssl pkeyutl -verify` of a signature over a SHA-256 hash with a certificate's key.
bool opensslAccepts(const TempDir& dir, const fs::path& certPem, const Bytes& hash,
                    const Bytes& signature) {
    writeFile(dir / "hash.bin", ByteView(hash));
    writeFile(dir / "sig.bin", ByteView(signature));
    // The digest option tells openssl that the input is already a SHA-256 hash; for an RSA key it
    // also fixes the DigestInfo expected inside the padding.
    const auto r = run({"openssl", "pkeyutl", "-verify", "-certin", "-inkey", certPem.string(),
                        "-in", (dir / "hash.bin").string(), "-sigfile", (dir / "sig.bin").string(),
                        "-pkeyopt", "digest:sha256"});
    // False stands for a rejected signature and for a command that failed alike, so a negative
    // check means something only beside a positive one with the same key.
    return r.exitCode == 0 && r.out.find("Signature Verified Successfully") != std::string::npos;
}

// All the tokens share this PIN, so a test that changes it on a card has to put it back.
constexpr const char* pin = "123456";

// The tokens are made once per build tree; each test process works on its own copy, and the
// driver is restarted for every test.
struct Tokens {
    std::unique_ptr<SoftHsmToken> hsm;
    std::string rsa, ec, twoCerts, expired, pinChange;
    Tokens() {
        hsm = SoftHsmToken::fromCache("softhsm-card-v1", [](SoftHsmToken& t) {
            const auto& pki = TestPki::shared();
            t.addCard("Card RSA", pin, pki.rsaSigner.keyPem, pki.rsaSigner.der);
            t.addCard("Card EC", pin, pki.ecSigner.keyPem, pki.ecSigner.der, "02",
                      /*alwaysAuthenticate=*/true);
            // An encryption certificate stored first, the signing one second, each with its key.
            t.addCard("Card Two", pin, pki.encryption.keyPem, pki.encryption.der, "03");
            // Both keys of this card are RSA or not by their own files; what tells the pairs apart
            // here is the last argument, "03" against "04".
            t.importSigner("Card Two", pin, pki.rsaSigner.keyPem, pki.rsaSigner.der, "04");
            t.addCard("Card Expired", pin, pki.expired.keyPem, pki.expired.der, "05");
            // The PIN change has a token of its own, so a failure halfway cannot lock the other
            // tests out of their cards.
            t.addCard("Card PIN", pin, pki.ecSigner.keyPem, pki.ecSigner.der, "06");
        });
        // SoftHSM2 picks the serial numbers when it initializes a token, so they are looked up by
        // label. A missing label throws here instead of leaving an empty serial for the tests to
        // select.
        const auto serials = hsm->serials();
        rsa = serials.at("Card RSA");
        ec = serials.at("Card EC");
        twoCerts = serials.at("Card Two");
        expired = serials.at("Card Expired");
        pinChange = serials.at("Card PIN");
    }
};

class SoftHsmCard : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tokens = new Tokens(); }
    static void TearDownTestSuite() {
        // The driver goes first, while the tokens it works on still exist.
        Pkcs11::unloadForTesting();
        delete tokens;
        tokens = nullptr;
    }
    void SetUp() override {
        Pkcs11::unloadForTesting();
        // With one PIN for all cards, a binding left by an earlier test would make signing on
        // another card fail with PIN_CARD_MISMATCH.
        CardSelection::resetBindingsForTesting();
    }
    void TearDown() override { Pkcs11::unloadForTesting(); }
    void select(const std::string& serial) { CardSelection::setSelectedSerial(serial); }

    // Static because GoogleTest builds a new fixture object for each test, while the tokens last
    // for the whole suite.
    static Tokens* tokens;
    ScopedSupportFolder support;
    TempDir dir;
};

Tokens* SoftHsmCard::tokens = nullptr;

}  // namespace

TEST_F(SoftHsmCard, ListsTokensWithTheirSigningCertificates) {
    select(tokens->ec);
    const auto cards = Pkcs11::cards();
    // Returns a copy of the entry. ASSERT macros cannot be used in a lambda that returns a value,
    // so a missing token records a failure and yields an empty entry, and the checks below still
    // run.
    auto find = [&](const std::string& serial) {
        for (const auto& c : cards) {
            if (c.serial == serial) return c;
        }
        ADD_FAILURE() << "token " << serial << " not listed";
        return Pkcs11::CardInfo{};
    };
    const auto rsa = find(tokens->rsa);
    EXPECT_EQ(rsa.label, "Card RSA");
    EXPECT_EQ(rsa.model, "SoftHSM v2");
    EXPECT_EQ(rsa.certificateOwner, "Ay\u015fe Y\u0131lmaz");
    EXPECT_EQ(rsa.certificateIssuer, "Tavremul Test Root");
    EXPECT_FALSE(rsa.reader.empty());
    EXPECT_FALSE(rsa.inUse);
    EXPECT_GT(rsa.maxPinLength, 0u);
    const auto ec = find(tokens->ec);
    EXPECT_TRUE(ec.inUse);
    EXPECT_EQ(ec.certificateOwner, "Mehmet \u00d6z");
    EXPECT_EQ(ec.displayName(),
              "Mehmet \u00d6z (Tavremul Test Root) \u00b7 Card EC \u00b7 " + ec.reader);
    // The driver found through the environment variable is the one in use.
    EXPECT_EQ(Pkcs11::libraryPath(), std::string(SoftHsmToken::module));
    const auto report = Pkcs11::diagnose();
    EXPECT_EQ(report["env_library"], SoftHsmToken::module);
    EXPECT_EQ(report["active_serial"], tokens->ec);
    EXPECT_EQ(report["selected_serial"], tokens->ec);
    // At least five, not exactly: SoftHSM2 also shows a slot with a token not yet initialized.
    EXPECT_GE(report["tokens"].size(), 5u);
}

TEST_F(SoftHsmCard, ReadsTheSigningCertificateOfTheSelectedToken) {
    select(tokens->rsa);
    const auto cert = Pkcs11::certificate();
    EXPECT_EQ(cert.der(), TestPki::shared().rsaSigner.der);
    EXPECT_FALSE(cert.isEC());
    EXPECT_EQ(cert.keySizeBits(), 2048);
    EXPECT_TRUE(cert.hasNonRepudiation());
    // The non-repudiation certificate wins over an encryption certificate stored before it.
    select(tokens->twoCerts);
    EXPECT_EQ(Pkcs11::certificate().der(), TestPki::shared().rsaSigner.der);
}

TEST_F(SoftHsmCard, SeveralTokensWithoutSelectionAskForAChoice) {
    // With no serial selected and several tokens present, the card layer has no ground to pick
    // one.
    CardSelection::setSelectedSerial(std::nullopt);
    try {
        (void)Pkcs11::certificate();
        FAIL();
    } catch (const CardError& e) {
        EXPECT_EQ(e.code(), "CARD_SELECTION_REQUIRED");
        EXPECT_EQ(e.message(), localizedFormat("core_pkcs11_card_selection_required"));
    }
    EXPECT_TRUE(Pkcs11::isLoaded());  // a pending choice keeps the driver
    for (const auto& c : Pkcs11::cards()) EXPECT_FALSE(c.inUse);
}

TEST_F(SoftHsmCard, SignsWithEachKeyAndOpensslAccepts) {
    const auto& pki = TestPki::shared();
    const Bytes hash = sha256Of("belge içeriği");
    select(tokens->rsa);
    const Bytes rsaSignature = Pkcs11::signHash(hash, pin);
    // The signature is as long as the modulus: 2048 / 8 = 256 bytes.
    EXPECT_EQ(rsaSignature.size(), 256u);
    EXPECT_TRUE(opensslAccepts(dir, pki.rsaSigner.certPem, hash, rsaSignature));

    // The P-256 key is marked always-authenticate: it signs only after its own login.
    select(tokens->ec);
    const Bytes ecSignature = Pkcs11::signHash(hash, pin);
    EXPECT_EQ(ecSignature.size(), 64u);  // r || s
    EXPECT_TRUE(opensslAccepts(dir, pki.ecSigner.certPem, hash, ecdsaDer(ecSignature)));
    // The counterpart of the check above: the same signature over another hash must be refused,
    // which shows that the helper can say no.
    EXPECT_FALSE(
        opensslAccepts(dir, pki.ecSigner.certPem, sha256Of("other"), ecdsaDer(ecSignature)));

    // The key whose CKA_ID matches the signing certificate signs, not the first key.
    select(tokens->twoCerts);
    // A signature made with the encryption key, which is stored first, would not verify against
    // this certificate.
    EXPECT_TRUE(opensslAccepts(dir, pki.rsaSigner.certPem, hash, Pkcs11::signHash(hash, pin)));
    EXPECT_TRUE(Pkcs11::isLoaded());
}

TEST_F(SoftHsmCard, WrongPinIsAPinErrorThatKeepsTheDriverAndIsReported) {
    select(tokens->rsa);
    std::vector<std::pair<std::string, std::string>> rejected;
    Pkcs11::setPinRejectedHandler(
        [&](const std::string& serial, const std::string& p) { rejected.emplace_back(serial, p); });
    try {
        (void)Pkcs11::signHash(sha256Of("x"), "000000");
        FAIL();
    } catch (const CardError& e) {
        EXPECT_EQ(e.code(), "PIN_INCORRECT");
        // SoftHSM2 marks its count low after any wrong PIN; the text follows what the card says.
        const bool countLow = e.details().at("az_deneme");
        EXPECT_EQ(e.message(), localizedFormat(countLow ? "core_pkcs11_pin_incorrect_count_low"
                                                        : "core_pkcs11_pin_incorrect"));
        EXPECT_TRUE(e.isPinError());
        EXPECT_EQ(e.details().at("son_deneme"), false);
    }
    EXPECT_TRUE(Pkcs11::isLoaded());
    // One refused PIN must reach the handler exactly once, with the serial of the card that
    // refused it.
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].first, tokens->rsa);
    // The right PIN still works afterwards.
    EXPECT_EQ(Pkcs11::signHash(sha256Of("x"), pin).size(), 256u);
    // The handler refers to the local vector, so it is removed before that vector goes out of
    // scope.
    Pkcs11::setPinRejectedHandler(nullptr);
}

TEST_F(SoftHsmCard, PinBoundToAnotherCardIsRefusedBeforeTheCardSeesIt) {
    CardSelection::bind(pin, tokens->rsa);
    select(tokens->ec);
    try {
        (void)Pkcs11::signHash(sha256Of("x"), pin);
        FAIL();
    } catch (const CardError& e) {
        EXPECT_EQ(e.code(), "PIN_CARD_MISMATCH");
        EXPECT_TRUE(e.isPinError());
    }
    // Binding the same PIN again replaces the earlier card, so the signature that was just refused
    // now succeeds.
    CardSelection::bind(pin, tokens->ec);
    EXPECT_EQ(Pkcs11::signHash(sha256Of("x"), pin).size(), 64u);
}

TEST_F(SoftHsmCard, ExpiredCertificateFailsBeforeThePinAndUnloads) {
    select(tokens->expired);
    // This PIN is wrong for the card, so CERT_EXPIRED instead of PIN_INCORRECT shows that the
    // certificate is checked before the login and no try is spent.
    try {
        (void)Pkcs11::signHash(sha256Of("x"), "wrong-pin-not-tried");
        FAIL();
    } catch (const CardError& e) {
        EXPECT_EQ(e.code(), "CERT_EXPIRED");
        EXPECT_FALSE(e.isPinError());
    }
    // A refused PIN leaves the driver loaded; this failure is no PIN error and unloads it.
    EXPECT_FALSE(Pkcs11::isLoaded());
}

TEST_F(SoftHsmCard, ChangesThePin) {
    select(tokens->pinChange);
    try {
        (void)Pkcs11::changePIN("999999", "654321");
        FAIL();
    } catch (const CardError& e) {
        EXPECT_EQ(e.code(), "PIN_INCORRECT");
    }
    // A successful change returns the card's serial. It also shows that the refused attempt above
    // left the old PIN in force.
    EXPECT_EQ(Pkcs11::changePIN(pin, "654321"), tokens->pinChange);
    EXPECT_EQ(Pkcs11::signHash(sha256Of("x"), "654321").size(), 64u);
    // Back to the shared PIN, since the token outlives this test.
    EXPECT_EQ(Pkcs11::changePIN("654321", pin), tokens->pinChange);
    EXPECT_THROW((void)Pkcs11::changePIN("", pin), CardError);
}

TEST_F(SoftHsmCard, RefusedSessionAndSavedPinAreForgottenForThatCard) {
    // An in-memory keyring in place of the login keyring.
    struct MemoryStore : PinVault::Store {
        // Keyed by account alone; the first argument of each method is ignored.
        std::map<std::string, Bytes> items;
        SilentKeychain::ReadResult read(const std::string&, const std::string& account) override {
            auto it = items.find(account);
            if (it == items.end()) return {};
            return {it->second, SilentKeychain::statusSuccess};
        }
        KeychainStatus write(const std::string&, const std::string& account,
                             ByteView value) override {
            items[account] = Bytes(value.begin(), value.end());
            return SilentKeychain::statusSuccess;
        }
        KeychainStatus deleteItem(const std::string&, const std::string& account) override {
            // erase returns the number of entries removed, so 0 means that the account had no
            // item.
            return items.erase(account) ? SilentKeychain::statusSuccess
                                        : SilentKeychain::statusItemNotFound;
        }
    };
    auto store = std::make_shared<MemoryStore>();
    // Must come before the first vault write, or the test would reach the real login keyring.
    PinVault::setStoreForTesting(store);
    select(tokens->rsa);
    // The wrong PIN is put in both places, the vault and the session, so that one refusal has to
    // clear both.
    PinVault::write(PinVault::account(tokens->rsa), "000000");
    PinSession::set("000000", tokens->rsa);  // installs the card layer's refused-PIN handler

    // A copy, because the refusal empties the session's PIN while signHash is still using its
    // argument.
    const std::string sessionPin = PinSession::current().pin;
    EXPECT_THROW((void)Pkcs11::signHash(sha256Of("x"), sessionPin), CardError);
    EXPECT_EQ(PinSession::current().pin, "");
    EXPECT_EQ(PinVault::read(PinVault::account(tokens->rsa)), std::nullopt);
    // The right PIN, entered again, is kept.
    PinSession::set(pin, tokens->rsa);
    EXPECT_EQ(Pkcs11::signHash(sha256Of("x"), PinSession::current().pin).size(), 256u);
    EXPECT_EQ(PinSession::current().pin, pin);
    // Leaves no session PIN and no test store behind for the tests that follow in this process.
    PinSession::set("", std::nullopt);
    PinVault::setStoreForTesting(nullptr);
}
