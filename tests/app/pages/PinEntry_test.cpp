// The PIN dialog: the card line, what the dialog starts with, what Save does to the session and
// the keyring, the PIN revision and the continuation on every way of closing, and that the PIN
// never shows up in a log, an accessible text, a widget's text or a screenshot. The keyring is
// an in-memory store here, the real gnome-keyring in the PinDialogRealStore cases (run by
// ctest inside tests/support/scripts/with-gnome-keyring.sh), and the card a SoftHSM2 token in
// the PinDialogSoftHsm cases.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QTest>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "../QtTestApp.h"  // waitUntil
#include "KeyringControl.h"
#include "MemoryKeychain.h"
#include "PagesTestEnvironment.h"
#include "SignPagesTest.h"
#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "app/model/AppModel.h"
#include "app/pages/PinEntryView.h"
#include "foundation/Localization.h"
#include "secrets/PinSession.h"
#include "secrets/PinVault.h"
#include "smartcard/CardError.h"
#include "smartcard/CardSelection.h"
#include "ui/Appearance.h"
#include "ui/Buttons.h"
#include "ui/PinField.h"
#include "ui/Text.h"

using namespace tavremul;
using namespace tavremul::pages;
using namespace tavremul::test;

namespace {

Pkcs11::CardInfo pinCard(const std::string& serial, bool inUse, const std::string& owner = {}) {
    Pkcs11::CardInfo info;
    info.serial = serial;
    info.inUse = inUse;
    info.certificateOwner = owner;
    info.certificateIssuer = owner.empty() ? "" : "Test CA";
    info.label = "Token";
    info.reader = "Reader 0";
    return info;
}

// Waits until everything queued on the model's card queue so far has run.
void drainQueue(app::AppModel& app) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    app.onQueue([done] { *done = true; });
    ASSERT_TRUE(waitUntil([done] { return done->load(); }));
}

std::string sessionPin() {
    PinSession::Value value = PinSession::current();
    return value.pin;
}

std::optional<std::string> savedPin(const std::string& serial) {
    return PinVault::read(PinVault::account(serial));
}

class PinDialog : public ::testing::Test {
protected:
    void SetUp() override {
        PinVault::setStoreForTesting(std::make_shared<MemoryKeychain>());
        PinVault::setUserNameForTesting("ayse");
        PinSession::set({}, std::nullopt);
        CardSelection::resetBindingsForTesting();
        QApplication::setCursorFlashTime(0);  // a steady cursor: screenshots compare
    }
    void TearDown() override {
        PinSession::set({}, std::nullopt);
        PinVault::setStoreForTesting(nullptr);
        PinVault::setUserNameForTesting(std::nullopt);
    }

    // Opens the dialog over `cards` and waits until its card read is back.
    PinEntryView* open(std::vector<Pkcs11::CardInfo> cards, std::function<void(bool)> then = {}) {
        window_ = askForPIN(std::move(then), app, [cards] { return cards; });
        view_ = window_->findChild<PinEntryView*>();
        EXPECT_TRUE(view_);
        EXPECT_TRUE(QTest::qWaitForWindowActive(window_));
        EXPECT_TRUE(waitUntil([this] { return view_->model().cardLine().has_value(); }));
        return view_;
    }

    app::AppModel app{noCardAccess()};
    QPointer<QWidget> window_;
    PinEntryView* view_ = nullptr;
};

// MARK: - The card line

TEST_F(PinDialog, CardLineNamesTheCardInUseOrSaysWhyThereIsNone) {
    auto unknown = [](const char* reason) {
        return QString::fromStdString(
            localizedFormat("win_pin_card_unknown", localizedFormat(reason)));
    };
    struct Case {
        const char* name;
        std::vector<Pkcs11::CardInfo> cards;
        QString line;
        std::optional<std::string> serial;
    };
    const Case cases[] = {
        {"no card", {}, unknown("core_pkcs11_no_card"), std::nullopt},
        {"one card, not in use",
         {pinCard("A1", false)},
         unknown("core_pkcs11_no_card"),
         std::nullopt},
        {"two cards, none chosen",
         {pinCard("A1", false), pinCard("B2", false)},
         unknown("core_pkcs11_card_selection_required"),
         std::nullopt},
        {"the card in use among two",
         {pinCard("A1", false), pinCard(std::string("B2 \0\0", 5), true, "AYŞE YILMAZ")},
         QString::fromStdString(localizedFormat(
             "win_pin_for_card", std::string("AYŞE YILMAZ (Test CA) · Token · Reader 0"))),
         "B2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PinEntryModel::CardRead read = PinEntryModel::read(c.cards);
        EXPECT_EQ(read.cardLine, c.line);
        EXPECT_EQ(read.serial, c.serial);
        EXPECT_FALSE(read.savedPin);
    }
    // The no-card line in the dialog: shown, Save disabled, Return does nothing.
    int called = 0;
    open({pinCard("A1", false), pinCard("B2", false)}, [&](bool) { ++called; });
    EXPECT_TRUE(view_->cardLineLabel()->isVisible());
    EXPECT_EQ(view_->cardLineLabel()->text(),
              QString::fromStdString(localizedFormat(
                  "win_pin_card_unknown", localizedFormat("core_pkcs11_card_selection_required"))));
    EXPECT_EQ(view_->cardLineLabel()->textFormat(), Qt::PlainText);
    EXPECT_FALSE(view_->saveButton()->isEnabled());
    QTest::keyClicks(view_->field(), "1234");
    QTest::keyClick(view_->field(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_TRUE(window_->isVisible());
    EXPECT_EQ(called, 0);
    EXPECT_EQ(sessionPin(), "");
    window_->close();
    EXPECT_EQ(called, 1);
}

// MARK: - What the dialog starts with

TEST_F(PinDialog, OpensEmptyWithTheToggleFromTheKeyring) {
    // The session holds a PIN for this very card (its serial as the card layer reports it,
    // with trailing NUL and space): the field still opens empty, as bullets would tell the
    // PIN's length; nothing saved, the toggle stays off.
    PinSession::set("4321", std::string("C3"));
    open({pinCard(std::string("C3\0 ", 4), true, "ALİ VELİ")});
    EXPECT_EQ(view_->model().serial(), "C3");
    EXPECT_TRUE(view_->model().pin().empty());
    EXPECT_EQ(view_->field()->text(), "");
    EXPECT_FALSE(view_->storeToggle()->isChecked());
    EXPECT_TRUE(view_->saveButton()->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), view_->field());
    window_->close();

    // The session's PIN belongs to another card: the field stays empty.
    open({pinCard("D4", true, "ALİ VELİ")});
    EXPECT_TRUE(view_->model().pin().empty());
    EXPECT_EQ(view_->field()->text(), "");
    window_->close();

    // A PIN saved for the card turns the toggle on, without showing the saved PIN.
    PinSession::set({}, std::nullopt);
    PinVault::write(PinVault::account("D4"), "9999");
    open({pinCard("D4", true, "ALİ VELİ")});
    EXPECT_TRUE(view_->storeToggle()->isChecked());
    EXPECT_TRUE(view_->model().store());
    EXPECT_TRUE(view_->model().pin().empty());
    window_->close();
}

TEST_F(PinDialog, TheReadKeepsWhatTheUserDidMeanwhile) {
    // Typed before the read came back, and the toggle switched on: neither is undone by a read
    // that found no session PIN and no saved one.
    PinEntryModel model(app, [] { return std::vector<Pkcs11::CardInfo>{pinCard("E5", true)}; });
    model.pin().assign("11");
    model.setStore(true);
    model.apply(PinEntryModel::read({pinCard("E5", true)}));
    EXPECT_EQ(model.pin().text(), "11");
    EXPECT_TRUE(model.store());
    EXPECT_EQ(model.serial(), "E5");

    // The session holds a PIN for this card, but the user has begun typing: the typed PIN
    // stays and the field is not told to change.
    PinSession::set("4321", std::string("E5"));
    PinEntryModel typing(app, [] { return std::vector<Pkcs11::CardInfo>{pinCard("E5", true)}; });
    int replaced = 0;
    QObject::connect(&typing, &PinEntryModel::pinReplaced, [&replaced] { ++replaced; });
    typing.pin().assign("9");
    typing.apply(PinEntryModel::read({pinCard("E5", true)}));
    EXPECT_EQ(typing.pin().text(), "9");
    EXPECT_EQ(replaced, 0);
    EXPECT_EQ(typing.serial(), "E5");

    // With the field still empty the same read leaves it empty.
    PinEntryModel idle(app, [] { return std::vector<Pkcs11::CardInfo>{pinCard("E5", true)}; });
    idle.apply(PinEntryModel::read({pinCard("E5", true)}));
    EXPECT_TRUE(idle.pin().empty());
}

// MARK: - Save

TEST_F(PinDialog, SaveMatrix) {
    struct Case {
        const char* name;
        bool store;
        const char* typed;
        std::optional<std::string> savedBefore;
        std::string session;                    // after Save
        std::optional<std::string> savedAfter;  // in the keyring after Save
        bool continuation;
    };
    const Case cases[] = {
        {"remember on", true, "123456", std::nullopt, "123456", "123456", true},
        {"remember on, replaces", true, "123456", "000000", "123456", "123456", true},
        {"remember off removes a saved PIN", false, "123456", "000000", "123456", std::nullopt,
         true},
        {"trimmed of spaces and tabs", true, " \t12 34\t ", std::nullopt, "12 34", "12 34", true},
        {"blank PIN clears session and saved PIN", true, "   ", "000000", "", std::nullopt, false},
        {"empty PIN with remember off", false, "", "000000", "", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PinSession::set("555555", std::string("OTHER"));
        PinVault::remove(std::string("F6"));
        if (c.savedBefore) PinVault::write(PinVault::account("F6"), *c.savedBefore);
        std::optional<bool> continued;
        open({pinCard("F6", true, "AYŞE")}, [&](bool hasPin) { continued = hasPin; });
        if (view_->storeToggle()->isChecked() != c.store) view_->storeToggle()->click();
        QTest::keyClicks(view_->field(), c.typed);
        const int revision = app.pinRevision();
        view_->saveButton()->click();
        ASSERT_TRUE(waitUntil([&] { return continued.has_value(); }));
        EXPECT_FALSE(window_ && window_->isVisible());
        EXPECT_EQ(*continued, c.continuation);
        EXPECT_EQ(app.pinRevision(), revision + 2);
        const PinSession::Value session = PinSession::current();
        EXPECT_EQ(session.pin, c.session);
        if (!c.session.empty()) {
            EXPECT_EQ(session.serial, "F6");
        }
        drainQueue(app);
        EXPECT_EQ(savedPin("F6"), c.savedAfter);
    }
}

TEST_F(PinDialog, EveryWayOfClosingRaisesTheRevisionOnceAndReportsTheSession) {
    using Close = std::function<void(PinEntryView*, QWidget*)>;
    const std::pair<const char*, Close> ways[] = {
        {"Cancel", [](PinEntryView* v, QWidget*) { v->cancelButton()->click(); }},
        {"Escape", [](PinEntryView* v, QWidget*) { QTest::keyClick(v->field(), Qt::Key_Escape); }},
        {"close button", [](PinEntryView*, QWidget* w) { w->close(); }},
    };
    for (bool sessionBefore : {false, true}) {
        for (const auto& [name, close] : ways) {
            SCOPED_TRACE(std::string(name) + (sessionBefore ? " with a session PIN" : ""));
            PinSession::set(sessionBefore ? "7777" : "", std::string("G7"));
            std::vector<bool> continued;
            const int revision = app.pinRevision();
            open({pinCard("G7", true)}, [&](bool hasPin) { continued.push_back(hasPin); });
            QTest::keyClicks(view_->field(), "1");  // typed, never saved
            close(view_, window_);
            ASSERT_TRUE(waitUntil([&] { return !continued.empty(); }));
            EXPECT_EQ(continued, std::vector<bool>{sessionBefore});
            EXPECT_EQ(app.pinRevision(), revision + 1);
            EXPECT_EQ(sessionPin(), sessionBefore ? "7777" : "");
        }
    }
    // Return in the field saves, once.
    PinSession::set({}, std::nullopt);
    std::vector<bool> continued;
    const int revision = app.pinRevision();
    open({pinCard("G7", true)}, [&](bool hasPin) { continued.push_back(hasPin); });
    QTest::keyClicks(view_->field(), "2468");
    QTest::keyClick(view_->field(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !continued.empty(); }));
    EXPECT_EQ(continued, std::vector<bool>{true});
    EXPECT_EQ(app.pinRevision(), revision + 2);
    EXPECT_EQ(sessionPin(), "2468");
}

// MARK: - The PIN is never shown or told

// Every text that assistive tools can read from a widget and its children.
void collectAccessibleTexts(QAccessibleInterface* node, QStringList& out, int depth = 0) {
    if (!node || depth > 40) return;
    for (QAccessible::Text t : {QAccessible::Name, QAccessible::Description, QAccessible::Value,
                                QAccessible::Help, QAccessible::Accelerator})
        out << node->text(t);
    if (QAccessibleTextInterface* textual = node->textInterface())
        out << textual->text(0, textual->characterCount());
    if (QAccessibleValueInterface* value = node->valueInterface())
        out << value->currentValue().toString();
    for (int i = 0; i < node->childCount(); ++i)
        collectAccessibleTexts(node->child(i), out, depth + 1);
}

// Standard error (the program's log) and Qt's messages, kept while it lives.
class CapturedLog {
public:
    CapturedLog() {
        file_ = dir_ / "stderr.txt";
        std::fflush(stderr);
        saved_ = dup(2);
        FILE* f = std::fopen(file_.c_str(), "w");
        dup2(fileno(f), 2);
        std::fclose(f);
        messages().clear();
        previous_ = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& m) { messages() << m; });
    }
    ~CapturedLog() { restore(); }
    std::string text() {
        restore();
        return readText(file_) + messages().join('\n').toStdString();
    }

private:
    static QStringList& messages() {
        static QStringList list;
        return list;
    }
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        qInstallMessageHandler(previous_);
    }
    TempDir dir_;
    std::filesystem::path file_;
    int saved_ = -1;
    QtMessageHandler previous_ = nullptr;
};

TEST_F(PinDialog, ThePinIsInNoLogNoAccessibleTextNoWidgetTextAndNoPicture) {
    const std::string secret = "8642";
    const QString secretText = QString::fromStdString(secret);
    CapturedLog log;
    PinVault::write(PinVault::account("J9"), "1357");  // the saved PIN is never shown either
    open({pinCard("J9", true, "AYŞE YILMAZ")});
    EXPECT_EQ(view_->field()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(view_->field()->placeholderText(), keyText("win_pin_placeholder"));
    QTest::keyClicks(view_->field(), "9753");
    const QImage other = picture(window_);
    view_->field()->clear();  // through the line edit: the field shows the PIN's length again
    view_->field()->selectAll();
    QTest::keyClicks(view_->field(), QString::fromStdString(secret));
    EXPECT_EQ(view_->model().pin().text(), secret);
    const QImage typed = picture(window_);

    // The picture does not depend on which digits were typed.
    EXPECT_EQ(typed, other);

    QStringList texts;
    QAccessible::setActive(true);
    collectAccessibleTexts(QAccessible::queryAccessibleInterface(window_), texts);
    for (QWidget* w : window_->findChildren<QWidget*>()) {
        texts << w->accessibleName() << w->accessibleDescription() << w->toolTip()
              << w->windowTitle();
        if (auto* label = qobject_cast<QLabel*>(w)) texts << label->text();
        if (auto* edit = qobject_cast<QLineEdit*>(w))
            texts << edit->text() << edit->displayText() << edit->selectedText();
    }
    EXPECT_GT(texts.size(), 20);
    for (const QString& t : texts) {
        EXPECT_FALSE(t.contains(secretText)) << t;
        EXPECT_FALSE(t.contains(QStringLiteral("1357"))) << t;
    }
    EXPECT_TRUE(texts.contains(keyText("win_pin_title")));  // the field's accessible name

    view_->saveButton()->click();
    drainQueue(app);
    EXPECT_EQ(savedPin("J9"), secret);
    const std::string logged = log.text();
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
    EXPECT_EQ(logged.find("1357"), std::string::npos) << logged;
}

TEST_F(PinDialog, SaveWipesTheTypedPin) {
    open({pinCard("K1", true)});
    QTest::keyClicks(view_->field(), "246810");
    const char* buffer = view_->model().pin().bufferForTesting();
    PinEntryModel& model = view_->model();
    ASSERT_TRUE(model.save());
    EXPECT_TRUE(model.pin().empty());
    EXPECT_EQ(std::memcmp(buffer, "\0\0\0\0\0\0", 6), 0);
    EXPECT_EQ(view_->field()->text(), "");
    EXPECT_EQ(sessionPin(), "246810");
    window_->close();
    drainQueue(app);
}

// MARK: - Screenshots

TEST_F(PinDialog, Screenshots) {
    open({pinCard("L2", true, "AYŞE NUR YILMAZOĞLU KARAKAYA")});
    QTest::keyClicks(view_->field(), "123456");
    view_->storeToggle()->click();
    saveScreenshot(window_, "pin-dialog");
    EXPECT_EQ(window_->width(), 420);
    window_->close();

    // In English too (the Turkish texts are the longer ones).
    const std::string language = AppLanguage::resolved().code;
    AppLanguage::set("en");
    open({pinCard("A1", false), pinCard("B2", false)});
    saveScreenshot(window_, "pin-dialog-no-card-en");
    AppLanguage::set(language);
    // Every part fits: nothing is cut at the window's bottom.
    const QWidget* save = view_->saveButton();
    EXPECT_LE(save->mapTo(window_, QPoint(0, save->height())).y(), window_->height() - 16);
    window_->close();
}

// MARK: - Before signing: the PIN is tried on the card

// A refused PIN keeps the dialog open with the card's answer (the tries left when the card tells
// them) and stores nothing; the confirm button says what it does; an accepted PIN closes it.
TEST_F(PinDialog, BeforeSigningARefusedPinKeepsTheDialogOpen) {
    std::vector<std::string> tried;
    const PinEntryModel::PinCheck check = [&tried](const std::string& pin) {
        tried.push_back(pin);
        if (pin == "135790") return;
        throw CardError::fromKey("PIN_INCORRECT", tried.size() == 1
                                                      ? "core_pkcs11_pin_incorrect_count_low"
                                                      : "core_pkcs11_pin_incorrect_final_try")
            .withPinError(true);
    };
    std::vector<bool> continued;
    window_ = askForPIN([&](bool has) { continued.push_back(has); }, app,
                        [] { return std::vector<Pkcs11::CardInfo>{pinCard("S9", true)}; }, check);
    view_ = window_->findChild<PinEntryView*>();
    ASSERT_TRUE(waitUntil([this] { return view_->saveButton()->isEnabled(); }));
    EXPECT_EQ(view_->saveButton()->text(), keyText("main_sign"));

    for (const char* key :
         {"core_pkcs11_pin_incorrect_count_low", "core_pkcs11_pin_incorrect_final_try"}) {
        QTest::keyClicks(view_->field(), "111111");
        QTest::keyClick(view_->field(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return view_->errorLabel()->text() == keyText(key); }));
        EXPECT_TRUE(window_->isVisible());
        EXPECT_TRUE(view_->errorLabel()->isVisible());
        EXPECT_EQ(view_->field()->text(), "");  // the next try starts empty
        EXPECT_TRUE(continued.empty());
        EXPECT_EQ(sessionPin(), "");
        EXPECT_TRUE(view_->saveButton()->isEnabled());
    }
    saveScreenshot(window_, "pin-dialog-signing-refused");

    QTest::keyClicks(view_->field(), "135790");
    view_->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !continued.empty(); }));
    EXPECT_EQ(continued, std::vector<bool>{true});
    EXPECT_EQ(sessionPin(), "135790");
    EXPECT_EQ(tried, (std::vector<std::string>{"111111", "111111", "135790"}));
    drainQueue(app);

    // Opened outside a signing it stays the plain "Save" dialog.
    open({pinCard("S9", true)});
    EXPECT_EQ(view_->saveButton()->text(), keyText("win_save"));
    window_->close();
}

// MARK: - With a real keyring and a real card

TEST(PinDialogRealStore, RememberedInTheLoginKeyringAndForgottenAgain) {
    if (!realKeyringAvailable()) GTEST_SKIP() << "needs the private gnome-keyring";
    PinVault::setStoreForTesting(nullptr);
    PinSession::set({}, std::nullopt);
    app::AppModel app{noCardAccess()};
    const auto cards = [] { return std::vector<Pkcs11::CardInfo>{pinCard("REAL1", true)}; };
    for (bool remember : {true, false}) {
        SCOPED_TRACE(remember ? "remember" : "forget");
        bool closed = false;
        QPointer<QWidget> window = askForPIN([&](bool) { closed = true; }, app, cards);
        auto* view = window->findChild<PinEntryView*>();
        ASSERT_TRUE(waitUntil([&] { return view->saveButton()->isEnabled(); }));
        // The second time the toggle starts on: the keyring holds the PIN.
        EXPECT_EQ(view->storeToggle()->isChecked(), !remember);
        if (view->storeToggle()->isChecked() != remember) view->storeToggle()->click();
        QTest::keyClicks(view->field(), "314159");
        view->saveButton()->click();
        ASSERT_TRUE(waitUntil([&] { return closed; }));
        drainQueue(app);
        EXPECT_EQ(savedPin("REAL1"),
                  remember ? std::optional<std::string>("314159") : std::nullopt);
    }
    PinSession::set({}, std::nullopt);
}

TEST(PinDialogSoftHsm, TwoTokensNeedAChoiceAndTheChosenOneIsNamed) {
    ScopedSupportFolder support;
    auto hsm = SoftHsmToken::fromCache("softhsm-pin-dialog-v1", [](SoftHsmToken& t) {
        const auto& pki = TestPki::shared();
        for (const char* label : {"Card One", "Card Two"}) {
            t.addCard(label, "123456", pki.rsaSigner.keyPem, pki.rsaSigner.der);
        }
    });
    Pkcs11::unloadForTesting();
    CardSelection::setSelectedSerial(std::nullopt);
    PinVault::setStoreForTesting(std::make_shared<MemoryKeychain>());
    app::AppModel app{noCardAccess()};

    auto lineOf = [&] {
        QPointer<QWidget> window = askForPIN({}, app, {});  // the real token list
        auto* view = window->findChild<PinEntryView*>();
        EXPECT_TRUE(waitUntil([&] { return view->model().cardLine().has_value(); }, 30000));
        const QString line = view->cardLineLabel()->text();
        const bool enabled = view->saveButton()->isEnabled();
        window->close();
        return std::make_pair(line, enabled);
    };
    auto [line, enabled] = lineOf();
    EXPECT_EQ(line,
              QString::fromStdString(localizedFormat(
                  "win_pin_card_unknown", localizedFormat("core_pkcs11_card_selection_required"))));
    EXPECT_FALSE(enabled);

    CardSelection::setSelectedSerial(hsm->serialOf("Card Two"));
    std::tie(line, enabled) = lineOf();
    EXPECT_TRUE(line.contains(QStringLiteral("Card Two"))) << line.toStdString();
    EXPECT_TRUE(enabled);

    // The card itself judges the PIN before a signing: a wrong one keeps the dialog open with
    // the card's answer, the right one closes it.
    PinSession::set({}, std::nullopt);
    bool closed = false;
    QPointer<QWidget> window = askForPIN([&](bool) { closed = true; }, app, {},
                                         [](const std::string& pin) { Pkcs11::verifyPin(pin); });
    auto* view = window->findChild<PinEntryView*>();
    ASSERT_TRUE(waitUntil([&] { return view->saveButton()->isEnabled(); }, 30000));
    QTest::keyClicks(view->field(), "999999");
    view->saveButton()->click();
    ASSERT_TRUE(waitUntil(
        [&] {
            return view->errorLabel()->text().startsWith(
                QString::fromStdString(localizedFormat("core_pkcs11_pin_incorrect")).left(10));
        },
        30000))
        << view->errorLabel()->text().toStdString();
    EXPECT_FALSE(closed);
    QTest::keyClicks(view->field(), "123456");
    view->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return closed; }, 30000));
    EXPECT_EQ(PinSession::current().pin, "123456");
    PinSession::set({}, std::nullopt);
    drainQueue(app);
    Pkcs11::unloadForTesting();
    PinVault::setStoreForTesting(nullptr);
}

}  // namespace
