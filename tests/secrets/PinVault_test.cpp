// Saved PINs, the session PIN and the handling of a PIN the card refuses: with an in-memory
// keyring, with a real gnome-keyring (TAVREMUL_TEST_KEYRING=1, under
// tests/support/scripts/with-gnome-keyring.sh) and with a SoftHSM2 token as the card.

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "KeyringControl.h"
#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "secrets/PinSession.h"
#include "secrets/PinVault.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"

using namespace tavremul;

namespace {

namespace SK = SilentKeychain;

// A keyring in memory with the "#app" twin rule of the real one; accounts put into `locked`
// answer as locked.
class MemoryKeychain : public PinVault::Store {
public:
    SK::ReadResult read(const std::string& service, const std::string& account) override {
        std::scoped_lock lock(mutex);
        SK::ReadResult result;
        for (const std::string& a : {account + "#app", account}) {
            if (locked.count(a)) {
                result.status = SK::statusInteractionNotAllowed;
                continue;
            }
            auto it = items.find({service, a});
            if (it != items.end()) return {toBytes(it->second), SK::statusSuccess};
        }
        return result;
    }
    KeychainStatus write(const std::string& service, const std::string& account,
                         ByteView value) override {
        std::scoped_lock lock(mutex);
        const std::string twin = account + "#app";
        const bool useTwin = items.count({service, twin}) || locked.count(account);
        if (useTwin && locked.count(twin)) return SK::statusInteractionNotAllowed;
        items[{service, useTwin ? twin : account}] = toString(value);
        return SK::statusSuccess;
    }
    KeychainStatus deleteItem(const std::string& service, const std::string& account) override {
        std::scoped_lock lock(mutex);
        if (locked.count(account)) return SK::statusInteractionNotAllowed;
        return items.erase({service, account}) ? SK::statusSuccess : SK::statusItemNotFound;
    }
    std::optional<std::string> exact(const std::string& account) {
        std::scoped_lock lock(mutex);
        auto it = items.find({PinVault::service, account});
        if (it == items.end()) return std::nullopt;
        return it->second;
    }

    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::string> items;
    std::set<std::string> locked;
};

Pkcs11::CardInfo card(const std::string& serial, bool inUse) {
    Pkcs11::CardInfo info;
    info.serial = serial;
    info.inUse = inUse;
    return info;
}

class PinStores : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<MemoryKeychain>();
        PinVault::setStoreForTesting(store);
        PinVault::setUserNameForTesting("ayse");
        PinSession::set("", std::nullopt);
        CardSelection::resetBindingsForTesting();
    }
    void TearDown() override {
        PinSession::setCardListForTesting(nullptr);
        PinSession::set("", std::nullopt);
        PinVault::setStoreForTesting(nullptr);
        PinVault::setUserNameForTesting(std::nullopt);
    }
    void cards(std::vector<Pkcs11::CardInfo> list) {
        PinSession::setCardListForTesting([list] { return list; });
    }
    std::shared_ptr<MemoryKeychain> store;
};

}  // namespace

TEST_F(PinStores, OneItemPerCardAndDeletionTakesTheLegacyItemToo) {
    EXPECT_EQ(PinVault::account(std::string("  SER1\0 ", 8)), "ayse#SER1");
    PinVault::setUserNameForTesting("");
    EXPECT_EQ(PinVault::account("SER1"), "eimza#SER1");
    EXPECT_EQ(PinVault::legacyAccount(), "eimza");
    PinVault::setUserNameForTesting("ayse");

    EXPECT_TRUE(PinVault::write(PinVault::account("SER1"), "1111"));
    EXPECT_TRUE(PinVault::write(PinVault::account("SER2"), "2222"));
    EXPECT_TRUE(PinVault::write("ayse", "0000"));  // the legacy item
    EXPECT_EQ(PinVault::read("ayse#SER1"), "1111");
    EXPECT_EQ(PinVault::read("ayse#SER2"), "2222");
    EXPECT_EQ(PinVault::read("ayse#SER3"), std::nullopt);

    PinVault::remove(std::string("SER1 "));
    EXPECT_EQ(PinVault::read("ayse#SER1"), std::nullopt);
    EXPECT_EQ(PinVault::read("ayse"), std::nullopt);
    EXPECT_EQ(PinVault::read("ayse#SER2"), "2222");
    PinVault::remove(std::nullopt);  // only the legacy items
    EXPECT_EQ(PinVault::read("ayse#SER2"), "2222");

    // Invalid UTF-8 and empty values read as absent.
    store->items[{PinVault::service, "ayse#BAD"}] = "12\xFF";
    store->items[{PinVault::service, "ayse#EMPTY"}] = "";
    EXPECT_EQ(PinVault::read("ayse#BAD"), std::nullopt);
    EXPECT_EQ(PinVault::read("ayse#EMPTY"), std::nullopt);
    // A locked keyring: false write, absent read.
    store->locked = {"ayse#SER9", "ayse#SER9#app"};
    EXPECT_FALSE(PinVault::write("ayse#SER9", "9"));
    EXPECT_EQ(PinVault::read("ayse#SER9"), std::nullopt);
}

TEST_F(PinStores, LegacyPinMovesToTheOnlyCardOnLoad) {
    PinVault::write("ayse", "4321");
    cards({card("SER1  ", true)});
    PinSession::loadForActiveCard();
    EXPECT_EQ(store->exact("ayse#SER1"), "4321");
    EXPECT_EQ(store->exact("ayse"), std::nullopt);
    auto session = PinSession::current();
    EXPECT_EQ(session.pin, "4321");
    EXPECT_EQ(session.serial, "SER1");
    // Loading bound the PIN to this card.
    EXPECT_EQ(CardSelection::pinDecision("4321", "OTHER"), "PIN_CARD_MISMATCH");
    EXPECT_EQ(CardSelection::pinDecision("4321", "SER1"), std::nullopt);
}

TEST_F(PinStores, LegacyMigrationNeedsExactlyOneCardWithoutSavedPin) {
    PinVault::write("ayse", "4321");
    EXPECT_EQ(PinVault::migrateLegacy({"A", "B"}), std::nullopt);
    EXPECT_EQ(PinVault::migrateLegacy({"  "}), std::nullopt);
    PinVault::write("ayse#A", "1111");
    EXPECT_EQ(PinVault::migrateLegacy({"A"}), std::nullopt);
    EXPECT_EQ(store->exact("ayse#A"), "1111");
    EXPECT_EQ(store->exact("ayse"), "4321");
    // Two cards on load: nothing moves, and the card in use has no PIN of its own.
    cards({card("B", true), card("A", false)});
    PinSession::loadForActiveCard();
    EXPECT_EQ(store->exact("ayse"), "4321");
    EXPECT_EQ(PinSession::current().pin, "");
    EXPECT_EQ(PinVault::migrateLegacy({"B"}), "B");
    EXPECT_EQ(store->exact("ayse#B"), "4321");
}

TEST_F(PinStores, LoadKeepsClearsOrLeavesTheSession) {
    PinVault::write("ayse#A", "1111");
    PinSession::set("9999", std::string("A"));
    cards({card("A", true)});
    PinSession::loadForActiveCard();  // the session PIN for the active card is kept
    EXPECT_EQ(PinSession::current().pin, "9999");

    cards({});
    PinSession::loadForActiveCard();  // no cards: unchanged
    EXPECT_EQ(PinSession::current().pin, "9999");

    cards({card("A", false), card("B", false)});
    PinSession::loadForActiveCard();  // none in use: cleared
    EXPECT_EQ(PinSession::current().pin, "");
    EXPECT_EQ(PinSession::current().serial, std::nullopt);

    cards({card("A", true)});
    PinSession::loadForActiveCard();  // from the vault
    EXPECT_EQ(PinSession::current().pin, "1111");
    EXPECT_EQ(PinSession::current().serial, "A");

    cards({card("B", true)});
    PinSession::loadForActiveCard();  // another card without a saved PIN: cleared
    EXPECT_EQ(PinSession::current().pin, "");
}

TEST_F(PinStores, SetBindsAndClears) {
    PinSession::set("1234", std::string("\0CARD ", 6));
    EXPECT_EQ(PinSession::current().serial, "CARD");
    EXPECT_EQ(CardSelection::pinDecision("1234", "OTHER"), "PIN_CARD_MISMATCH");
    PinSession::set("", std::string("CARD"));
    EXPECT_EQ(PinSession::current().pin, "");
    EXPECT_EQ(PinSession::current().serial, std::nullopt);
    PinSession::set("1234", std::nullopt);
    EXPECT_EQ(PinSession::current().pin, "");
}

// After a PIN change of card A the session follows only where it still holds the old PIN for A.
TEST_F(PinStores, ReplacePinFollowsAChangeOnlyForTheOldPinOfThatCard) {
    struct Case {
        const char* name;
        std::string pin;
        std::optional<std::string> serial;
        bool replaced;
        std::string pinAfter;
    };
    const Case cases[] = {
        {"old PIN of that card", "1111", "A", true, "2222"},
        {"serial with NUL and blanks", "1111", std::string("\0A ", 3), true, "2222"},
        {"another PIN of that card", "9999", "A", false, "9999"},
        {"the old PIN of another card", "1111", "B", false, "1111"},
        {"no session", "", std::nullopt, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PinSession::set(c.pin, c.serial);
        EXPECT_EQ(PinSession::replacePin(std::string("A\0", 2), "1111", "2222"), c.replaced);
        EXPECT_EQ(PinSession::current().pin, c.pinAfter);
        if (c.replaced) {
            EXPECT_EQ(PinSession::current().serial, "A");
            EXPECT_EQ(CardSelection::pinDecision("2222", "B"), "PIN_CARD_MISMATCH");
        }
    }
    PinSession::set("1111", std::string("A"));
    EXPECT_FALSE(PinSession::replacePin("A", "1111", ""));  // an empty new PIN never replaces
    EXPECT_EQ(PinSession::current().pin, "1111");
}

// The comparison and the replacement are one step: a session set for another card in between
// is never overwritten by a replacement that compared against the earlier session.
TEST_F(PinStores, ReplacePinNeverOverwritesASessionSetMeanwhile) {
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        while (!stop) PinSession::replacePin("A", "1111", "2222");
    });
    int overwritten = 0;
    for (int i = 0; i < 20000; ++i) {
        PinSession::set("1111", std::string("A"));
        PinSession::set("3333", std::string("B"));
        const PinSession::Value now = PinSession::current();
        if (now.pin != "3333" || now.serial != "B") ++overwritten;
    }
    stop = true;
    changer.join();
    EXPECT_EQ(overwritten, 0);
}

TEST_F(PinStores, RefusedPinIsForgottenForThatCardOnly) {
    PinVault::write("ayse#A", "1111");
    PinVault::write("ayse#B", "1111");
    PinVault::write("ayse#C", "2222");
    PinSession::set("1111", std::string("A"));

    PinSession::forgetRefusedPin("C", "1111");  // C holds another PIN: kept
    EXPECT_EQ(store->exact("ayse#C"), "2222");
    EXPECT_EQ(PinSession::current().pin, "1111");

    PinSession::forgetRefusedPin("A ", "1111");
    EXPECT_EQ(PinSession::current().pin, "");
    EXPECT_EQ(store->exact("ayse#A"), std::nullopt);
    EXPECT_EQ(store->exact("ayse#B"), "1111");  // the same PIN on another card stays

    // A refusal of another PIN leaves the session alone.
    PinSession::set("3333", std::string("B"));
    PinSession::forgetRefusedPin("B", "1111");
    EXPECT_EQ(PinSession::current().pin, "3333");
    EXPECT_EQ(store->exact("ayse#B"), std::nullopt);
}

// The card itself refuses the saved PIN: the card layer's report clears it.
TEST_F(PinStores, CardRefusalThroughTheCardLayerClearsSessionAndSavedPin) {
    test::ScopedSupportFolder support;
    test::SoftHsmToken hsm;
    const std::string serial = hsm.addToken("Card", "123456");
    const auto& pki = test::TestPki::shared();
    hsm.importSigner("Card", "123456", pki.rsaSigner.keyPem, pki.rsaSigner.der, "01");
    Pkcs11::unloadForTesting();
    CardSelection::setSelectedSerial(serial);

    PinVault::write(PinVault::account(serial), "654321");  // wrong, saved earlier
    cards({card(serial, true)});
    PinSession::loadForActiveCard();
    ASSERT_EQ(PinSession::current().pin, "654321");

    const Bytes hash(32, 0x42);
    try {
        Pkcs11::signHash(hash, PinSession::current().pin);
        ADD_FAILURE() << "a wrong PIN signed";
    } catch (const CardError& e) {
        EXPECT_EQ(e.code(), "PIN_INCORRECT");
        EXPECT_EQ(std::string(e.what()).find("654321"), std::string::npos);
    }
    EXPECT_EQ(PinSession::current().pin, "");
    EXPECT_EQ(PinVault::read(PinVault::account(serial)), std::nullopt);

    // The right PIN is untouched by its own success.
    PinSession::set("123456", serial);
    PinVault::write(PinVault::account(serial), "123456");
    EXPECT_EQ(Pkcs11::signHash(hash, PinSession::current().pin).size(), 256u);
    EXPECT_EQ(PinSession::current().pin, "123456");
    EXPECT_EQ(PinVault::read(PinVault::account(serial)), "123456");
    Pkcs11::unloadForTesting();
}

// The same vault on the real keyring.
TEST(PinVaultRealStore, PerCardItemsTwinsAndLegacy) {
    if (!test::realKeyringAvailable())
        GTEST_SKIP() << "needs the private gnome-keyring of with-gnome-keyring.sh";
    PinVault::setUserNameForTesting("pin-test-" + std::to_string(::getpid()));
    const std::string a = PinVault::account("A"), b = PinVault::account("B");
    EXPECT_EQ(PinVault::read(a), std::nullopt);
    EXPECT_TRUE(PinVault::write(a, "1111"));
    EXPECT_TRUE(PinVault::write(b, "2222"));
    EXPECT_TRUE(PinVault::write(PinVault::legacyAccount(), "0000"));
    EXPECT_EQ(PinVault::read(a), "1111");
    auto listed = SilentKeychain::items("tavremul-pin");
    int ours = 0;
    for (const auto& [service, account] : listed) ours += account == a || account == b;
    EXPECT_EQ(ours, 2);

    // A twin takes over reads and writes; deleting the card removes both and the legacy item.
    ASSERT_EQ(SilentKeychain::write(PinVault::service, a + "#app", toBytes("1112")),
              SilentKeychain::statusSuccess);
    EXPECT_EQ(PinVault::read(a), "1112");
    PinVault::remove(std::string("A"));
    EXPECT_EQ(PinVault::read(a), std::nullopt);
    EXPECT_EQ(PinVault::read(PinVault::legacyAccount()), std::nullopt);
    EXPECT_EQ(PinVault::read(b), "2222");

    PinVault::forgetRefused("B", "2222");
    EXPECT_EQ(PinVault::read(b), std::nullopt);

    // Locked: absent reads and false writes, no prompt.
    test::KeyringControl keyring;
    EXPECT_TRUE(PinVault::write(b, "3333"));
    ASSERT_TRUE(keyring.lock(test::KeyringControl::loginCollection)) << keyring.lastError();
    EXPECT_EQ(PinVault::read(b), std::nullopt);
    EXPECT_FALSE(PinVault::write(b, "4444"));
    ASSERT_TRUE(keyring.unlock(test::KeyringControl::loginCollection)) << keyring.lastError();
    EXPECT_EQ(PinVault::read(b), "3333");
    PinVault::remove(std::string("B"));
    PinVault::setUserNameForTesting(std::nullopt);
}
