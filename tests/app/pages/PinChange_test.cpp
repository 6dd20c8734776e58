// The PIN change dialog: what the card check reports for made-up reader lists and driver
// reports, the order of the PIN rules and the state after card errors (a locked PIN disables the
// dialog for good), how the session PIN and the saved PIN follow a change, and a real change on
// a SoftHSM2 token checked with pkcs11-tool (with the real login keyring when ctest runs it
// inside tests/support/scripts/with-gnome-keyring.sh).

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QTest>
#include <atomic>

#include "../QtTestApp.h"  // waitUntil
#include "KeyringControl.h"
#include "MemoryKeychain.h"
#include "PagesTestEnvironment.h"
#include "SignPagesTest.h"
#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "app/pages/PinChange.h"
#include "app/pages/Texts.h"
#include "app/window/Alert.h"
#include "secrets/PinSession.h"
#include "secrets/PinVault.h"
#include "smartcard/CardSelection.h"
#include "smartcard/PinRules.h"
#include "smartcard/Pkcs11.h"
#include "ui/Buttons.h"
#include "ui/PinField.h"
#include "ui/Text.h"

using namespace tavremul;
using namespace tavremul::pages;
using namespace tavremul::test;

namespace {

using Inspection = PinChangeModel::Inspection;

// Both data lambdas own copies of their arguments, so the result can outlive the caller's locals.
// Without a third argument `change` stays an empty function, which is enough for cases that only
// inspect and never start a change.
PinChangeAccess accessWith(
    std::vector<ReaderState> readers, nlohmann::json report,
    std::function<std::string(const std::string&, const std::string&)> change = {}) {
    return PinChangeAccess{[readers] { return readers; }, [report] { return report; },
                           std::move(change)};
}

// A reader list that passes the card-present step: the "no card in any reader" row below has the
// same reader with false as its second value. The SoftHSM2 test uses it too.
const std::vector<ReaderState> oneCard = {{"ACS 00", true, "3B00", false}};

// One token entry as the driver report lists it, with PIN limits 4 to 8. `extra` is merged over
// the defaults key by key: {"pin_min", "4"} replaces only that limit, and {"pin_locked", true}
// adds a key while the rest stays.
nlohmann::json token(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json t = {{"serial", "SER1\u0000 "},
                        {"label", "Ayşe"},
                        {"reader", "ACS 00"},
                        {"pin_min", 4},
                        {"pin_max", 8}};
    t.update(extra);
    return t;
}

// Calls the inspection directly, without a dialog, so each row maps one reader list and one report
// to the complete result.
TEST(PinChangeInspect, StatusEnabledAndLimitsFromTheDriverReport) {
    const QString name = QStringLiteral("Ayşe · ACS 00");
    struct Case {
        const char* name;
        std::vector<ReaderState> readers;
        nlohmann::json report;
        // In the order status text, whether the dialog is enabled, shortest and longest PIN. A row
        // that expects the dialog disabled also expects 0 for both limits, even where the token
        // itself carries 4 and 8, as in the locked row.
        Inspection expected;
    };
    // The rows also fix the precedence. A reader without a card ends the check with a null report,
    // while an empty reader list leaves the decision to the driver report. A "tokens" value that
    // is not a list counts as no tokens. The active serial " SER1" still finds its token despite
    // the leading space. With both warning flags set, the final-try text is the one shown. In the
    // last row "4" is a string and -1 is negative, so both limits become 0, and the null reader
    // leaves the name ending after the dot.
    const Case cases[] = {
        {"no card in any reader",
         {{"ACS 00", false, "", false}},
         {},
         {uiText("win_pin_change_no_card"), false, 0, 0}},
        {"no reader service, but the driver lists the token",
         {},
         {{"active_serial", "SER1"}, {"tokens", {token()}}},
         {name, true, 4, 8}},
        {"no tokens, driver failure text",
         oneCard,
         {{"library_error", "libakis yüklenemedi"}, {"tokens", nlohmann::json::array()}},
         {uiText("win_pin_change_read_failed", std::string("libakis yüklenemedi")), false, 0, 0}},
        {"no tokens, no failure text",
         oneCard,
         {{"tokens", "not a list"}},
         {uiText("win_pin_change_read_failed", localizedFormat("win_pin_change_driver_not_found")),
          false, 0, 0}},
        {"two cards, none chosen",
         oneCard,
         {{"active_serial", ""}, {"tokens", {token(), token({{"serial", "SER2"}})}}},
         {uiText("core_pkcs11_card_selection_required"), false, 0, 0}},
        {"active serial matches no token",
         oneCard,
         {{"active_serial", "OTHER"}, {"tokens", {token()}}},
         {uiText("core_pkcs11_card_selection_required"), false, 0, 0}},
        {"locked PIN",
         oneCard,
         {{"active_serial", " SER1"}, {"tokens", {token({{"pin_locked", true}})}}},
         {uiText("win_pin_change_locked"), false, 0, 0}},
        {"final try wins over a low count",
         oneCard,
         {{"active_serial", "SER1"},
          {"tokens", {token({{"pin_final_try", true}, {"pin_count_low", true}})}}},
         {uiText("win_pin_change_final_try", name.toStdString()), true, 4, 8}},
        {"low count",
         oneCard,
         {{"active_serial", "SER1"}, {"tokens", {token({{"pin_count_low", true}})}}},
         {uiText("win_pin_change_count_low", name.toStdString()), true, 4, 8}},
        {"ready, limits that are not unsigned numbers count as 0",
         oneCard,
         {{"active_serial", "SER1"},
          {"tokens", {token({{"pin_min", "4"}, {"pin_max", -1}, {"reader", nullptr}})}}},
         {QStringLiteral("Ayşe · "), true, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PinChangeModel::inspection(accessWith(c.readers, c.report)), c.expected);
    }
}

// The vault's store and user name, the session PIN and the alert hook are static state shared by
// the whole test program. SetUp therefore replaces each of them and TearDown puts each back, or a
// later test would see this one's PINs.
class PinChangeDialog : public ::testing::Test {
protected:
    void SetUp() override {
        PinVault::setStoreForTesting(std::make_shared<MemoryKeychain>());
        PinVault::setUserNameForTesting("ayse");
        PinSession::set({}, std::nullopt);
        // Collects messages in `alerts` so that tests can count them. The hook captures `this`, so
        // TearDown has to clear it before the fixture is destroyed.
        app::Alert::setHookForTesting(
            [this](const QString& message, const QString&) { alerts.append(message); });
    }
    void TearDown() override {
        app::Alert::setHookForTesting({});
        PinSession::set({}, std::nullopt);
        PinVault::setStoreForTesting(nullptr);
        PinVault::setUserNameForTesting(std::nullopt);
    }

    // Opens the dialog over `access` and waits for its card check.
    PinChangeView* open(PinChangeAccess access) {
        window = openPinChange(app, std::move(access));
        auto* view = window->findChild<PinChangeView*>();
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
        // do not compile in a function that returns a pointer.
        EXPECT_TRUE(view);
        EXPECT_TRUE(waitUntil(
            [&] { return view->statusLabel()->text() != uiText("win_pin_change_checking"); }));
        return view;
    }
    // Fills the three fields with key events, as a user would, replacing whatever they hold.
    void type(PinChangeView* view, const char* current, const char* fresh, const char* again) {
        for (auto [field, text] :
             {std::pair{view->currentField(), current}, std::pair{view->newField(), fresh},
              std::pair{view->againField(), again}}) {
            // Clearing comes first because typing an empty string sends no keys: without it the ""
            // rows of the rule test would keep the text of the row before.
            field->selectAll();
            QTest::keyClick(field, Qt::Key_Backspace);
            QTest::keyClicks(field, QString::fromUtf8(text));
        }
    }

    app::AppModel app{noCardAccess()};
    // Turns null when the widget is deleted, which is how the tests notice that a successful
    // change has closed the dialog.
    QPointer<QWidget> window;
    QStringList alerts;
    // The limits 4 and 8 from token() are the ones the rule test passes to PinRules::check; change
    // them together.
    const nlohmann::json ready = {{"active_serial", "SER1"}, {"tokens", {token()}}};
};

TEST_F(PinChangeDialog, RulesRunInOrderAndOnlyTheFirstFailureShows) {
    // Atomic, so the count holds whichever thread runs the change function.
    std::atomic<int> calls = 0;
    PinChangeView* view = open(accessWith(oneCard, ready, [&](auto&, auto&) {
        ++calls;
        return std::string("SER1");
    }));
    ASSERT_TRUE(view->changeButton()->isEnabled());
    struct Case {
        const char *current, *fresh, *again;
    };
    // The first row breaks several rules at once: no current PIN, no new PIN and a repetition that
    // differs. The last two lie just outside the limits, with 3 digits against a minimum of 4 and
    // 9 against a maximum of 8.
    const Case cases[] = {
        {"", "", "x"},
        {"1234", "", "x"},
        {"1234", "5678", "5679"},
        {"1234", "1234", "1234"},
        {"1234", " 5678", " 5678"},
        {"1234", "567", "567"},
        {"1234", "567890123", "567890123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fresh);
        type(view, c.current, c.fresh, c.again);
        view->changeButton()->click();
        // The expected text comes from the rules themselves, so this proves that the dialog shows
        // their first failure with the card's limits, not how the message is worded.
        const auto expected = PinRules::check(c.current, c.fresh, c.again, 4, 8);
        ASSERT_TRUE(expected);
        EXPECT_EQ(view->errorLabel()->text(), QString::fromStdString(*expected));
        EXPECT_FALSE(view->errorLabel()->isHidden());
    }
    // The white-space rule fires before any length rule.
    EXPECT_EQ(*PinRules::check("1234", " 56", " 56", 4, 8),
              *PinRules::check("1234", " 5678", " 5678", 4, 8));
    // None of the rejected entries reached the card, where a wrong try could cost one of the
    // remaining attempts.
    EXPECT_EQ(calls.load(), 0);
    saveScreenshot(window, QStringLiteral("pin-change-rule"));
    window->close();
}

TEST_F(PinChangeDialog, WrongPinEnablesAgainAndALockedPinDisablesForGood) {
    // Captured by reference: assigning a new code below changes what the same dialog's next
    // attempt throws.
    std::string code = "PIN_INCORRECT";
    PinChangeView* view = open(accessWith(oneCard, ready, [&](auto&, auto&) -> std::string {
        throw CardError(code == "PIN_LOCKED" ? "Kart kilitli" : "PIN yanlış", code);
    }));
    type(view, "1234", "5678", "5678");
    view->changeButton()->click();
    EXPECT_FALSE(view->changeButton()->isEnabled());  // working
    ASSERT_TRUE(waitUntil([&] { return view->errorLabel()->text() == "PIN yanlış"; }));
    EXPECT_TRUE(view->changeButton()->isEnabled());
    // Only the refused current PIN is cleared, in the model as well as in the field.
    EXPECT_TRUE(view->model().current().empty());
    EXPECT_EQ(view->currentField()->text().size(), 0);
    EXPECT_EQ(view->model().newPin().text(), "5678");  // the other fields keep their text

    // Changed only after the first attempt's error has appeared, so no running change still reads
    // the string.
    code = "PIN_LOCKED";
    type(view, "1234", "5678", "5678");
    view->changeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return view->errorLabel()->text() == "Kart kilitli"; }));
    EXPECT_FALSE(view->changeButton()->isEnabled());
    // The model refuses as well, so a locked card stays protected when change() is reached by a
    // way other than the disabled button.
    EXPECT_FALSE(view->model().change());
    saveScreenshot(window, QStringLiteral("pin-change-locked"));
    window->close();
    // Card errors appear inside the dialog; neither of the two failures raised an alert.
    EXPECT_TRUE(alerts.isEmpty());
}

TEST_F(PinChangeDialog, SuccessMovesTheRememberedPinsThatWereTheOldOne) {
    // The session and two saved entries all start with the old PIN. The change function returns
    // "SER1", and that serial decides which of them move to "5678".
    PinSession::set("1234", std::string("SER1"));
    PinVault::write(PinVault::account("SER1"), "1234");
    PinVault::write(PinVault::account("SER2"), "1234");
    PinChangeView* view = open(accessWith(oneCard, ready, [](auto& oldPin, auto& newPin) {
        EXPECT_EQ(oldPin, "1234");
        EXPECT_EQ(newPin, "5678");
        return std::string("SER1");
    }));
    // Read after the dialog is open, so the difference below counts the change alone.
    const int revision = app.pinRevision();
    type(view, "1234", "5678", "5678");
    // Return in the last field starts the change just as the button does.
    QTest::keyClick(view->againField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !window; }));
    EXPECT_EQ(alerts, QStringList{uiText("win_pin_change_done_title")});
    EXPECT_EQ(app.pinRevision(), revision + 1);
    EXPECT_EQ(PinSession::current().pin, "5678");
    EXPECT_EQ(PinVault::read(PinVault::account("SER1")), "5678");
    EXPECT_EQ(PinVault::read(PinVault::account("SER2")), "1234");  // another card's PIN
}

// Runs the update step alone, without dialog or card. A remembered PIN moves only when it equals
// the old PIN "1111" and belongs to serial "S".
TEST(PinChangeStored, OnlyPinsEqualToTheOldOneFollow) {
    PinVault::setStoreForTesting(std::make_shared<MemoryKeychain>());
    PinVault::setUserNameForTesting("ayse");
    struct Case {
        const char* name;
        std::string sessionPin;
        std::optional<std::string> sessionSerial;
        std::optional<std::string> saved;
        std::string sessionAfter;
        std::optional<std::string> savedAfter;
    };
    const Case cases[] = {
        {"both follow", "1111", "S", "1111", "2222", "2222"},
        {"remembered PINs that differ stay", "9999", "S", "8888", "9999", "8888"},
        {"session of another card stays", "1111", "T", std::nullopt, "1111", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PinSession::set(c.sessionPin, c.sessionSerial);
        // Drops what the previous row left: the second row ends with "8888" saved, and the third
        // expects nothing saved.
        PinVault::remove(std::string("S"));
        if (c.saved) PinVault::write(PinVault::account("S"), *c.saved);
        // The explicit length 2 keeps the trailing NUL in the serial. It must still match the
        // plain "S" under which the session and the vault hold their PINs.
        PinChangeModel::updateStoredPIN(std::string("S\0", 2), "1111", "2222");
        EXPECT_EQ(PinSession::current().pin, c.sessionAfter);
        EXPECT_EQ(PinVault::read(PinVault::account("S")), c.savedAfter);
    }
    PinSession::set({}, std::nullopt);
    PinVault::setStoreForTesting(nullptr);
    PinVault::setUserNameForTesting(std::nullopt);
}

// MARK: - A real token

bool pkcs11Login(const std::string& pin) {
    // Logs in from a separate process, so the answer comes from the token's stored state and not
    // from a session this program still holds.
    return run({"pkcs11-tool", "--module", SoftHsmToken::module, "--token-label", "Change Me",
                "--login", "--pin", pin, "--list-objects"})
               .exitCode == 0;
}

TEST(PinChangeSoftHsm, TheCardTakesTheNewPinAndTheSavedPinFollows) {
    ScopedSupportFolder support;
    auto hsm =
        SoftHsmToken::fromCache(TestPki::cacheKey("softhsm-pin-change-v1"), [](SoftHsmToken& t) {
            const auto& pki = TestPki::shared();
            t.addCard("Change Me", "123456", pki.rsaSigner.keyPem, pki.rsaSigner.der);
        });
    Pkcs11::unloadForTesting();
    const std::string serial = hsm->serialOf("Change Me");
    CardSelection::setSelectedSerial(serial);  // SoftHSM2 also lists its empty token
    // The login keyring when the test runs inside its private gnome-keyring, else in memory.
    const bool realStore = realKeyringAvailable();
    PinVault::setStoreForTesting(realStore ? nullptr : std::make_shared<MemoryKeychain>());
    PinVault::setUserNameForTesting("ayse");
    PinSession::set("123456", serial);
    PinVault::write(PinVault::account(serial), "123456");

    // The real card layer, with a reader list that shows a card (SoftHSM2 has no reader).
    PinChangeAccess access = PinChangeAccess::product();
    access.snapshot = [] { return oneCard; };
    app::AppModel app{noCardAccess()};
    app::Alert::setHookForTesting([](const QString&, const QString&) {});
    QPointer<QWidget> window = openPinChange(app, access);
    auto* view = window->findChild<PinChangeView*>();
    // Waits for the button rather than for the status text, as only a usable card enables it. The
    // real driver gets 30 seconds, and a timeout prints the status, which names the reason.
    ASSERT_TRUE(waitUntil([&] { return view->changeButton()->isEnabled(); }, 30000))
        << view->statusLabel()->text().toStdString();
    EXPECT_TRUE(view->statusLabel()->text().startsWith(QStringLiteral("Change Me · ")));

    QTest::keyClicks(view->currentField(), "123456");
    QTest::keyClicks(view->newField(), "654321");
    QTest::keyClicks(view->againField(), "654321");
    view->changeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !window; }, 30000))
        << view->errorLabel()->text().toStdString();
    Pkcs11::unloadForTesting();

    // Both directions count: the new PIN has to work and the old one has to be refused.
    EXPECT_TRUE(pkcs11Login("654321"));
    EXPECT_FALSE(pkcs11Login("123456"));
    EXPECT_EQ(PinSession::current().pin, "654321");
    EXPECT_EQ(PinVault::read(PinVault::account(serial)), "654321");
    // An entry in the real keyring would outlive the test. The in-memory store needs no such step,
    // since it is replaced below.
    if (realStore) PinVault::remove(serial);

    app::Alert::setHookForTesting({});
    PinSession::set({}, std::nullopt);
    PinVault::setStoreForTesting(nullptr);
    PinVault::setUserNameForTesting(std::nullopt);
}

}  // namespace
