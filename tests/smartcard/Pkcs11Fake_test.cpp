// Token states a software token cannot show, through our own fake PKCS#11 module: retry-count
// flags, locked and expired PINs, PIN length limits, empty function-list entries, keys that want
// a context-specific login, a card whose signature does not verify.

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "TestPki.h"
#include "TestSupport.h"
#include "foundation/Localization.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"

using namespace tavremul;
using namespace tavremul::test;

namespace {

class FakeCard : public ::testing::Test {
protected:
    void SetUp() override {
        Pkcs11::unloadForTesting();
        CardSelection::resetBindingsForTesting();
    }
    void TearDown() override { Pkcs11::unloadForTesting(); }

    // Writes the module's configuration (key, certificate and log are always set) and makes
    // the fake module the driver.
    void configure(const std::string& extra,
                   const TestPki::Identity& id = TestPki::shared().ecSigner) {
        writeFile(dir / "fake.conf", "key=" + id.keyPem.string() + "\ncert=" + id.certDer.string() +
                                         "\nlog=" + log() + "\n" + extra);
        Pkcs11::unloadForTesting();
        std::filesystem::remove(log());
    }
    std::string log() const { return (dir / "calls.log").string(); }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        if (!std::filesystem::exists(log())) return lines;
        std::istringstream in(readText(log()));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    bool called(const std::string& line) const {
        for (const auto& l : calls()) {
            if (l == line) return true;
        }
        return false;
    }
    CardError signError(const std::string& pin = "9999") {
        try {
            (void)Pkcs11::signHash(sha256Of("x"), pin);
        } catch (const CardError& e) {
            return e;
        }
        ADD_FAILURE() << "signing did not fail";
        return CardError("", std::nullopt);
    }

    TempDir dir;
    ScopedSupportFolder support;
    ScopedEnv lib{"EIMZA_PKCS11_LIB", std::string(TAVREMUL_FAKEP11_PATH)};
    ScopedEnv conf{"TAVREMUL_FAKEP11_CONFIG", (dir / "fake.conf").string()};
};

}  // namespace

TEST_F(FakeCard, WrongPinReportsTheRetryFlags) {
    struct Case {
        std::string config;
        std::string key;
        std::map<std::string, bool> details;
    };
    const std::vector<Case> cases = {
        {"", "core_pkcs11_pin_incorrect", {{"son_deneme", false}, {"az_deneme", false}}},
        {"flags_after_wrong=0x10000\n",
         "core_pkcs11_pin_incorrect_count_low",
         {{"son_deneme", false}, {"az_deneme", true}}},
        {"flags_after_wrong=0x30000\n",
         "core_pkcs11_pin_incorrect_final_try",
         {{"son_deneme", true}, {"az_deneme", true}}},
        {"wrong_pin_rv=0xa1\nflags_after_wrong=0x20000\n",
         "core_pkcs11_pin_incorrect_final_try",
         {{"son_deneme", true}, {"az_deneme", false}}},
        {"token_info_fails_after_wrong=1\n", "core_pkcs11_pin_incorrect", {{"sayac_hatasi", true}}},
    };
    for (const auto& c : cases) {
        configure(c.config);
        const CardError e = signError();
        EXPECT_EQ(e.code(), "PIN_INCORRECT") << c.config;
        EXPECT_EQ(e.message(), localizedFormat(c.key)) << c.config;
        EXPECT_EQ(e.details(), c.details) << c.config;
        EXPECT_TRUE(e.isPinError());
        EXPECT_TRUE(Pkcs11::isLoaded()) << "a wrong PIN must not unload the driver";
        EXPECT_TRUE(called("C_Logout") || !called("C_Sign 32"));
        EXPECT_TRUE(called("C_CloseSession"));

        // The PIN dialog's check reports the same answer, with the same tries left.
        configure(c.config);
        try {
            Pkcs11::verifyPin("9999");
            ADD_FAILURE() << "the check did not fail";
        } catch (const CardError& checked) {
            EXPECT_EQ(checked.code(), "PIN_INCORRECT") << c.config;
            EXPECT_EQ(checked.message(), localizedFormat(c.key)) << c.config;
            EXPECT_EQ(checked.details(), c.details) << c.config;
        }
        EXPECT_TRUE(called("C_CloseSession"));
    }
    // The right PIN passes the check, and the session logs out and closes.
    configure("");
    EXPECT_NO_THROW(Pkcs11::verifyPin("1234"));
    EXPECT_TRUE(called("C_Logout"));
    EXPECT_TRUE(called("C_CloseSession"));
}

TEST_F(FakeCard, OtherPinFailures) {
    struct Case {
        std::string config, pin, code, message;
    };
    const std::vector<Case> cases = {
        {"flags=0x4040c\n", "1234", "PIN_LOCKED", localizedFormat("core_pkcs11_pin_locked")},
        {"wrong_pin_rv=0xa4\n", "9999", "PIN_LOCKED", localizedFormat("core_pkcs11_pin_locked")},
        {"wrong_pin_rv=0xa3\n", "9999", "PIN_EXPIRED", localizedFormat("core_pkcs11_pin_expired")},
        {"min_pin=4\nmax_pin=8\n", "12", "PIN_LENGTH",
         localizedFormat("core_pkcs11_pin_length_range", "4", "8")},
        {"min_pin=0\nmax_pin=8\n", "123456789", "PIN_LENGTH",
         localizedFormat("core_pkcs11_pin_length")},
    };
    for (const auto& c : cases) {
        configure(c.config);
        const CardError e = signError(c.pin);
        EXPECT_EQ(e.code(), c.code) << c.config;
        EXPECT_EQ(e.message(), c.message) << c.config;
        EXPECT_TRUE(e.isPinError());
        EXPECT_TRUE(e.details().empty());
    }
}

TEST_F(FakeCard, MechanismFollowsTheKeyAndAlwaysAuthenticateGetsItsLogin) {
    configure("always_authenticate=1\n", TestPki::shared().rsaSigner);
    EXPECT_EQ(Pkcs11::signHash(sha256Of("x"), "1234").size(), 256u);
    const auto rsaCalls = calls();
    // CKM_RSA_PKCS over the 19-byte DigestInfo prefix and the hash, then the key's own login.
    auto at = [&](const std::string& line) {
        return std::find(rsaCalls.begin(), rsaCalls.end(), line) - rsaCalls.begin();
    };
    EXPECT_LT(at("C_Login 1"), at("C_SignInit 1"));
    EXPECT_LT(at("C_SignInit 1"), at("C_Login 2"));
    EXPECT_LT(at("C_Login 2"), at("C_Sign 51"));
    EXPECT_LT(at("C_Sign 51"), static_cast<long>(rsaCalls.size()));

    configure("", TestPki::shared().ecSigner);
    EXPECT_EQ(Pkcs11::signHash(sha256Of("x"), "1234").size(), 64u);
    EXPECT_TRUE(called("C_SignInit 4161"));  // CKM_ECDSA over the bare hash
    EXPECT_TRUE(called("C_Sign 32"));
    EXPECT_FALSE(called("C_Login 2"));
}

TEST_F(FakeCard, SignatureThatDoesNotVerifyIsNeverReturned) {
    configure("bad_signature=1\n");
    const CardError e = signError("1234");
    EXPECT_EQ(e.code(), "SIGNATURE_MISMATCH");
    EXPECT_EQ(e.message(), localizedFormat("core_pkcs11_signature_mismatch"));
    EXPECT_FALSE(e.isPinError());
    EXPECT_FALSE(Pkcs11::isLoaded());
    EXPECT_TRUE(called("C_Logout"));
    EXPECT_TRUE(called("C_CloseSession"));
}

TEST_F(FakeCard, EmptyFunctionListEntriesActAsUnsupported) {
    configure("empty=C_SetPIN,C_Logout\n");
    // Signing needs no logout entry.
    EXPECT_EQ(Pkcs11::signHash(sha256Of("x"), "1234").size(), 64u);
    try {
        (void)Pkcs11::changePIN("1234", "5678");
        FAIL();
    } catch (const CardError& e) {
        EXPECT_EQ(e.code(), "CARD_ERROR");
        EXPECT_FALSE(e.isPinError());
    }
    EXPECT_FALSE(Pkcs11::isLoaded());
}

TEST_F(FakeCard, PinChangeOutcomes) {
    configure("setpin_rv=0xa1\n");
    try {
        (void)Pkcs11::changePIN("1234", "1");
        FAIL();
    } catch (const CardError& e) {
        EXPECT_EQ(e.code(), "PIN_NEW_INVALID");
        EXPECT_EQ(e.message(), localizedFormat("core_pkcs11_new_pin_rejected"));
        EXPECT_TRUE(e.isPinError());
    }
    EXPECT_TRUE(Pkcs11::isLoaded());
    configure("flags_after_wrong=0x20000\n");
    try {
        (void)Pkcs11::changePIN("0000", "5678");
        FAIL();
    } catch (const CardError& e) {
        EXPECT_EQ(e.code(), "PIN_INCORRECT");
        EXPECT_EQ(e.details().at("son_deneme"), true);
    }
    configure("");
    EXPECT_EQ(Pkcs11::changePIN("1234", "5678"), "FAKE0001");
    EXPECT_EQ(Pkcs11::signHash(sha256Of("x"), "5678").size(), 64u);
}

TEST_F(FakeCard, ManyObjectsAreReadInSeveralCalls) {
    configure("filler_certs=40\n");
    EXPECT_EQ(Pkcs11::certificate().der(), TestPki::shared().ecSigner.der);
}

TEST_F(FakeCard, SelectionAmongTwoTokens) {
    configure("serials=AAAA0001,BBBB0002\n");
    EXPECT_EQ(signError("1234").code(), "CARD_SELECTION_REQUIRED");
    EXPECT_TRUE(Pkcs11::isLoaded());
    CardSelection::setSelectedSerial("BBBB0002  ");
    const auto cards = Pkcs11::cards();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_FALSE(cards[0].inUse);
    EXPECT_TRUE(cards[1].inUse);
    EXPECT_EQ(cards[1].reader, "Fake Reader 1");
    EXPECT_EQ(cards[1].minPinLength, 4u);
    EXPECT_EQ(cards[1].maxPinLength, 8u);
    // A PIN bound to the other card is refused without any login.
    CardSelection::bind("1234", "AAAA0001");
    std::filesystem::remove(log());
    EXPECT_EQ(signError("1234").code(), "PIN_CARD_MISMATCH");
    EXPECT_FALSE(called("C_Login 1"));
    EXPECT_FALSE(called("C_OpenSession"));
}

TEST_F(FakeCard, InputChecksComeFirst) {
    configure("");
    try {
        (void)Pkcs11::signHash({}, "1234");
        FAIL();
    } catch (const CardError& e) {
        EXPECT_FALSE(e.code().has_value());
        EXPECT_EQ(e.message(), localizedFormat("core_pkcs11_hash_empty"));
    }
    try {
        (void)Pkcs11::signHash(sha256Of("x"), "");
        FAIL();
    } catch (const CardError& e) {
        EXPECT_EQ(e.code(), "PIN_REQUIRED");
    }
    EXPECT_FALSE(std::filesystem::exists(log()));  // the driver was never started
}

// Every session an operation opens is closed, on its failures as on its success, and one that
// logged in logs out first: a session left open would keep the card logged in for the next
// program that reaches it.
TEST_F(FakeCard, EverySessionIsClosedAndLoggedOutOnEveryPath) {
    struct Case {
        std::string name;
        std::string config;
        std::function<void()> run;
        bool fails;
        int logouts;
    };
    const auto signWith = [](std::string pin) {
        return [pin] { (void)Pkcs11::signHash(sha256Of("x"), pin); };
    };
    const std::vector<Case> cases = {
        {"cards of two tokens", "serials=AAAA0001,BBBB0002\n", [] { (void)Pkcs11::cards(); }, false,
         0},
        {"certificate", "", [] { (void)Pkcs11::certificate(); }, false, 0},
        {"token without a certificate", "cert=\n", [] { (void)Pkcs11::certificate(); }, true, 0},
        {"signature", "", signWith("1234"), false, 1},
        {"wrong PIN", "", signWith("9999"), true, 0},
        {"locked PIN", "flags=0x4040c\n", signWith("1234"), true, 0},
        {"signing refused after the login", "empty=C_SignInit\n", signWith("1234"), true, 1},
        {"signature that does not verify", "bad_signature=1\n", signWith("1234"), true, 1},
        {"PIN change", "", [] { (void)Pkcs11::changePIN("1234", "5678"); }, false, 0},
        {"PIN change refused", "setpin_rv=0xa1\n", [] { (void)Pkcs11::changePIN("1234", "1"); },
         true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.config);
        bool failed = false;
        try {
            c.run();
        } catch (const CardError&) {
            failed = true;
        }
        EXPECT_EQ(failed, c.fails);
        const auto log = calls();
        const auto count = [&](const std::string& name) {
            return std::count(log.begin(), log.end(), name);
        };
        EXPECT_GE(count("C_OpenSession"), 1);
        EXPECT_EQ(count("C_CloseSession"), count("C_OpenSession"));
        EXPECT_EQ(count("C_Logout"), c.logouts);
        if (c.logouts > 0) {
            const auto logout = std::find(log.begin(), log.end(), "C_Logout");
            EXPECT_NE(std::find(logout, log.end(), "C_CloseSession"), log.end());
        }
    }
}

// The end of the process: once the card layer is closed no operation reaches the driver, the
// slot listing under way is waited for (and given up on at the limit, the driver then left
// alone), and the driver is finalized only after it came back. The module aborts when it is
// finalized under a listing.
TEST_F(FakeCard, ClosingWaitsForTheCallInsideTheDriverThenFinalizes) {
    const auto gate = dir / "gate";
    std::filesystem::create_directories(gate);
    configure("slot_list_gate=" + gate.string() + "\n");
    ASSERT_EQ(Pkcs11::cards().size(), 1u);  // the driver is started

    writeFile(gate / "hold", std::string());
    std::vector<Pkcs11::CardInfo> listed{{}};
    std::thread reader([&] { listed = Pkcs11::cards(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(gate / "inside") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polls a condition
    ASSERT_TRUE(std::filesystem::exists(gate / "inside"));
    // A second card worker queues behind the listing; it must not reach the driver once closed.
    std::string serial = "unset";
    std::thread signer([&] { serial = Pkcs11::activeSerial(); });

    Pkcs11::close();
    EXPECT_TRUE(Pkcs11::isClosed());
    EXPECT_FALSE(Pkcs11::finish(std::chrono::milliseconds(50)));  // the listing is still held
    EXPECT_FALSE(called("C_Finalize"));

    const std::size_t before = calls().size();
    std::filesystem::remove(gate / "hold");
    reader.join();
    signer.join();
    EXPECT_EQ(serial, "");  // refused without a driver call
    EXPECT_TRUE(Pkcs11::finish(std::chrono::seconds(20)));
    const auto log = calls();
    ASSERT_EQ(std::count(log.begin(), log.end(), "C_Finalize"), 1);
    EXPECT_LT(std::find(log.begin(), log.end(), "C_GetSlotList released"),
              std::find(log.begin(), log.end(), "C_Finalize"));
    // After the listing came back, only its own remaining calls and the finalization ran.
    EXPECT_GE(log.size(), before);

    // From now on nothing reaches the driver and nothing starts another one.
    const std::size_t finished = calls().size();
    EXPECT_TRUE(Pkcs11::cards().empty());
    try {
        (void)Pkcs11::certificate();
        ADD_FAILURE() << "a closed card layer answered";
    } catch (const CardError& e) {
        EXPECT_EQ(e.code(), "APP_CLOSING");
        EXPECT_EQ(e.message(), localizedFormat("core_pkcs11_closing"));
    }
    EXPECT_EQ(signError("1234").code(), "APP_CLOSING");
    EXPECT_EQ(calls().size(), finished);
    EXPECT_FALSE(Pkcs11::isLoaded());
    EXPECT_TRUE(Pkcs11::finish(std::chrono::milliseconds(0)));  // a second end has nothing to do

    Pkcs11::reopenForTesting();
    EXPECT_FALSE(Pkcs11::isClosed());
    EXPECT_EQ(Pkcs11::cards().size(), 1u);
}
