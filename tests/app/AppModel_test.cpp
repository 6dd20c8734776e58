// The application model: the page table, card reads on the card-read queue applied in one step
// on the GUI thread, the sidebar's card line at a fixed time, and the rules of choosing a card.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "QtTestApp.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "app/model/AppModel.h"
#include "foundation/CertificateValidity.h"
#include "foundation/Localization.h"
#include "secrets/PinSession.h"
#include "smartcard/CardSelection.h"
#include "ui/UI.h"

// Most tests here build a FakeCard, hand its access() to an AppModel and look at what the model
// then publishes. A read finishes in the background, so readCard() is followed by waitUntil() on
// reading(), and checks of the result come after that. The status tests mostly skip the read and
// feed a CardReadResult straight to apply(). The choice tests also work on PinSession and
// CardSelection, whose state lives outside the model. The callbacks point back into the FakeCard,
// so each test declares the fake before the model and thereby destroys it after the model.
TAVREMUL_QT_TEST_APPLICATION;

using namespace tavremul;
using namespace tavremul::app;
using namespace tavremul::test;
using std::chrono::hours;
using std::chrono::system_clock;

namespace {

using Days = std::chrono::duration<int, std::ratio<86400>>;

// A card layer whose answers the test sets, counting its calls. A read can be held at its
// first step until the test lets it go.
struct FakeCard {
    // Change the answers only while no read is running or while one is held at its first step. The
    // callbacks read them on the card-read queue, and only the reader list is copied under the
    // lock.
    std::vector<ReaderState> readers;
    // A named library lets a read go on to the cards and the certificate. With null there, it
    // stops after the readers and this report.
    nlohmann::json diagnosis = {{"library", "/usr/lib/test-pkcs11.so"}};
    std::vector<Pkcs11::CardInfo> cards;
    // Unless a test replaces this, each read that gets as far as the certificate ends in a card
    // error with the code "NO_CERT".
    std::function<CardCertificate()> certificate = []() -> CardCertificate {
        throw CardError("no certificate", "NO_CERT");
    };
    // Atomic because the card-read queue raises them while the test's thread polls them.
    std::atomic<int> snapshots{0}, certificateReads{0}, pinLoads{0};

    // Guards `hold` and the copying of `readers`. A test that changes answers during a held read
    // takes it too.
    std::mutex lock;
    std::condition_variable released;
    bool hold = false;

    // The callbacks are matched by position: readers, diagnosis, cards, certificate, PIN load.
    // They capture `this`, so the fake must stay in place and outlive every model using it.
    CardAccess access() {
        return CardAccess{
            [this] {
                std::unique_lock<std::mutex> guard(lock);
                // Waiting gives up the lock, so the test can change the answers and call release()
                // meanwhile. The predicate also covers a release that came before the wait began.
                released.wait(guard, [this] { return !hold; });
                // Counted only after the hold is lifted, so a held read does not show in the count
                // yet.
                ++snapshots;
                return readers;
            },
            [this] { return diagnosis; },
            [this] { return cards; },
            [this] {
                ++certificateReads;
                return certificate();
            },
            [this] { ++pinLoads; },
        };
    }
    // `hold` changes under the lock the waiting read checks it with, so the wake-up cannot slip in
    // between its check and its sleep.
    void release() {
        std::scoped_lock guard(lock);
        hold = false;
        released.notify_all();
    }
};

CardCertificate signerCertificate() {
    auto certificate = CardCertificate::make(TestPki::shared().rsaSigner.der);
    // Throws instead of using ASSERT_TRUE, which works only in functions returning void.
    if (!certificate) throw std::runtime_error("test certificate");
    return *certificate;
}

QString appModelText(std::string_view key) {
    return QString::fromStdString(localizedFormat(key));
}

// A dynamic colour has one value for each appearance, so two are the same only if both the light
// and the dark values agree.
bool sameColour(const ui::DynamicColor& a, const ui::DynamicColor& b) {
    return a.resolve(ui::Appearance::light) == b.resolve(ui::Appearance::light) &&
           a.resolve(ui::Appearance::dark) == b.resolve(ui::Appearance::dark);
}

Pkcs11::CardInfo card(const std::string& serial, bool inUse) {
    Pkcs11::CardInfo info;
    info.serial = serial;
    info.label = "card " + serial;
    info.inUse = inUse;
    return info;
}

}  // namespace

TEST(Page, RawValuesAndOrder) {
    const std::vector<std::string> expected = {
        "overview",      "signPDF",      "signFile", "verify",        "history",
        "documentTools", "subscription", "settings", "help",          "support",
        "about",         "deskAwaiting", "deskSent", "deskCompleted", "connectedAccounts"};
    // Fatal on a mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(allPages().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(rawValue(allPages()[i]), expected[i]);
        EXPECT_EQ(pageFromRawValue(expected[i]), allPages()[i]);
        // Every page has its title in the string tables.
        EXPECT_NE(localizedFormat(titleKey(allPages()[i])), titleKey(allPages()[i]));
    }
    EXPECT_FALSE(pageFromRawValue("Overview"));  // case-sensitive
    EXPECT_FALSE(pageFromRawValue("overview "));
    EXPECT_FALSE(pageFromRawValue(""));
    EXPECT_TRUE(isDeskList(Page::deskSent));
    EXPECT_FALSE(isDeskList(Page::connectedAccounts));
}

TEST(AppModelRead, OneReadAtATimeAppliedInOneStepAndAskedDuringOneReadsAgain) {
    FakeCard fake;
    fake.readers = {{"Reader A", true, "3B00", false}};
    fake.cards = {card("S1", true)};
    fake.certificate = [] { return signerCertificate(); };
    fake.hold = true;
    AppModel model(fake.access());

    // The order in which the fields are announced, and whether `reading` turned false only
    // after every card field was current.
    std::vector<std::string> order;
    bool currentWhenDone = false;
    for (auto [signal, name] : std::vector<std::pair<void (AppModel::*)(), std::string>>{
             {&AppModel::readersChanged, "readers"},
             {&AppModel::diagnosisChanged, "diagnosis"},
             {&AppModel::cardsChanged, "cards"},
             {&AppModel::certificateChanged, "certificate"},
             {&AppModel::x509Changed, "x509"},
             {&AppModel::certificateErrorChanged, "certificateError"}}) {
        // `name = name` copies the string into the slot, which runs long after the loop variable
        // is gone.
        QObject::connect(&model, signal, [&order, name = name] { order.push_back(name); });
    }
    QObject::connect(&model, &AppModel::readingChanged, [&] {
        order.push_back(model.reading() ? "reading" : "done");
        if (!model.reading()) {
            // Evaluated inside the signal itself: a check after the wait could not tell whether a
            // field was filled before or after `reading` turned false.
            currentWhenDone = model.readers().size() == 1 && model.cards().size() == 1 &&
                              model.certificate() && model.x509() && !model.certificateError();
        }
    });

    model.readCard();
    EXPECT_TRUE(model.reading());
    fake.release();
    ASSERT_TRUE(waitUntil([&] { return !model.reading(); }));
    EXPECT_EQ(fake.snapshots, 1);
    EXPECT_EQ(order, (std::vector<std::string>{"reading", "readers", "diagnosis", "cards",
                                               "certificate", "x509", "certificateError", "done"}));
    EXPECT_TRUE(currentWhenDone);

    // Asked again while a read is under way (the card was pulled after the read looked), it
    // reads once more after that one, however often it was asked, and ends with the card gone.
    {
        std::scoped_lock guard(fake.lock);
        fake.hold = true;
    }
    model.readCard();
    {
        std::scoped_lock guard(fake.lock);
        fake.readers = {{"Reader A", false, "", false}};
        fake.cards.clear();
        fake.certificate = []() -> CardCertificate {
            throw CardError::fromKey("NO_TOKEN", "core_pkcs11_no_card");
        };
    }
    // Both requests fall into the held read and fold into one further read. With the first read of
    // the test that makes 1 + 1 + 1 = 3 snapshots, not 4.
    model.readCard();
    model.readCard();
    fake.release();
    // The count reaches 3 early in the last read, before its result is applied, so the wait needs
    // `reading` to be false as well.
    ASSERT_TRUE(waitUntil([&] { return fake.snapshots == 3 && !model.reading(); }));
    // Delivers what is still queued on this thread, so that a surplus read asked for there would
    // have begun before the count is checked again.
    QCoreApplication::processEvents();
    EXPECT_EQ(fake.snapshots, 3);
    EXPECT_FALSE(model.cardPresent());
    EXPECT_EQ(model.sidebarStatus().text, appModelText("main_card_not_inserted"));

    // A read after the others are done starts.
    model.readCard();
    ASSERT_TRUE(waitUntil([&] { return !model.reading(); }));
    EXPECT_EQ(fake.snapshots, 4);
}

TEST(AppModelRead, WithoutADriverOnlyReadersAndReportArePublished) {
    FakeCard fake;
    fake.readers = {{"Reader A", true, "3B00", false}};
    fake.diagnosis = {{"library", nullptr}, {"tokens", nlohmann::json::array()}};
    // A card is on offer on purpose: the empty list below then shows that the model did not take
    // it, not that there was none.
    fake.cards = {card("S1", true)};
    AppModel model(fake.access());
    model.readCard();
    ASSERT_TRUE(waitUntil([&] { return !model.reading(); }));
    EXPECT_EQ(model.readers().size(), 1u);
    EXPECT_TRUE(model.diagnosis().contains("tokens"));
    EXPECT_TRUE(model.cards().empty());
    EXPECT_FALSE(model.certificate());
    EXPECT_FALSE(model.certificateError());
    EXPECT_EQ(fake.certificateReads, 0);
    EXPECT_EQ(model.sidebarStatus().text, appModelText("main_card_unreadable"));
}

TEST(AppModelRead, CertificateFailuresBecomeCardErrors) {
    FakeCard fake;
    AppModel model(fake.access());
    model.readCard();
    ASSERT_TRUE(waitUntil([&] { return !model.reading(); }));
    ASSERT_TRUE(model.certificateError());
    EXPECT_EQ(model.certificateError()->code(), "NO_CERT");

    // Anything but a card error becomes one with the code "CARD_ERROR".
    fake.certificate = []() -> CardCertificate { throw std::runtime_error("driver crashed"); };
    model.readCard();
    ASSERT_TRUE(waitUntil([&] { return !model.reading(); }));
    ASSERT_TRUE(model.certificateError());
    EXPECT_EQ(model.certificateError()->code(), "CARD_ERROR");
    // The text of the original exception, "driver crashed", is replaced by the general localized
    // message.
    EXPECT_EQ(model.certificateError()->message(),
              localizedFormat("core_pkcs11_card_operation_failed"));
    EXPECT_FALSE(model.certificateError()->isPinError());
}

TEST(AppModelStatus, SidebarLineAtAFixedTime) {
    const CardCertificate certificate = signerCertificate();
    const X509Cert parsed(certificate.der());
    const auto notAfter = SignatureVerifier::validity(parsed).second;
    const QString summary = QString::fromStdString(certificate.subjectSummary());
    ASSERT_FALSE(summary.isEmpty());

    // The model's clock captures this variable by reference, so each case moves the time by
    // assigning to it, without a new model.
    system_clock::time_point now = notAfter;
    FakeCard fake;
    AppModel model(fake.access(), [&now] { return now; });

    auto withCertificate = [&](bool parses) {
        AppModel::CardReadResult result;
        result.certificate = certificate;
        // Leaving `x509` empty stands for a certificate that was read but could not be parsed.
        if (parses) result.x509 = parsed;
        model.apply(result);
    };
    auto withoutCertificate = [&](std::vector<ReaderState> readers,
                                  std::vector<Pkcs11::CardInfo> cards) {
        AppModel::CardReadResult result;
        result.readers = std::move(readers);
        result.cards = std::move(cards);
        model.apply(result);
    };
    const QString expired =
        QString::fromStdString(localizedFormat("main_sidebar_cert_expired", summary.toStdString()));

    struct Case {
        const char* name;
        // Runs in the loop below, not while the table is built, so each case applies its own
        // result just before its check. Each apply() replaces the previous result, so the cases
        // without a certificate are not affected by the earlier ones.
        std::function<void()> setUp;
        ui::DynamicColor colour;
        QString text;
    } cases[] = {
        {"29 days and some hours",
         [&] {
             withCertificate(true);
             // 29 days and 5 hours must count as fewer than 30 days. Rounding up would give 30 and
             // turn the line green.
             now = notAfter - Days(29) - hours(5);
         },
         ui::UI::orange, summary},
        {"30 days",
         [&] {
             withCertificate(true);
             // Exactly 30 days left is the first value on the green side.
             now = notAfter - Days(30);
         },
         ui::UI::green, summary},
        {"expires later today",
         [&] {
             withCertificate(true);
             // Two hours are zero whole days, yet the certificate is still valid, so the line
             // warns in orange and does not say it has expired.
             now = notAfter - hours(2);
         },
         ui::UI::orange, summary},
        {"expired an hour ago",
         [&] {
             withCertificate(true);
             now = notAfter + hours(1);
         },
         ui::UI::red, expired},
        {"certificate that does not parse", [&] { withCertificate(false); }, ui::UI::orange,
         summary},
        {"two cards, none chosen",
         [&] {
             // No reader is listed either, so this also fixes the order: the request to choose a
             // card wins over the missing reader.
             withoutCertificate({}, {card("A", false), card("B", false)});
         },
         ui::UI::red, appModelText("main_card_select_required")},
        {"two cards, one chosen, mute reader",
         [&] {
             // With one card in use the choice is settled and the reader decides. It reports a
             // card as present and is mute, and mute wins over unreadable.
             withoutCertificate({{"R", true, "", true}}, {card("A", true), card("B", false)});
         },
         ui::UI::red, appModelText("main_card_mute")},
        {"card present",
         [&] {
             withoutCertificate({{"R", true, "3B00", false}}, {});
         },
         ui::UI::red, appModelText("main_card_unreadable")},
        {"empty reader",
         [&] {
             withoutCertificate({{"R", false, "", false}}, {});
         },
         ui::UI::red, appModelText("main_card_not_inserted")},
        // One statement for one state: the overview and the tray say the same.
        {"no reader", [&] { withoutCertificate({}, {}); }, ui::UI::red,
         appModelText("main_no_reader")},
    };
    for (const Case& c : cases) {
        c.setUp();
        const auto status = model.sidebarStatus();
        EXPECT_TRUE(sameColour(status.color, c.colour)) << c.name;
        EXPECT_EQ(status.text, c.text) << c.name;
    }

    // While a read is under way the line says so, whatever the last read found.
    withCertificate(true);
    // Set without the lock because this test has only used apply() so far, so no read can be
    // looking at it.
    fake.hold = true;
    model.readCard();
    EXPECT_TRUE(sameColour(model.sidebarStatus().color, ui::UI::orange));
    EXPECT_EQ(model.sidebarStatus().text, appModelText("main_card_reading"));
    fake.release();
    ASSERT_TRUE(waitUntil([&] { return !model.reading(); }));
}

TEST(AppModelStatus, TokenOfTheCardInUse) {
    FakeCard fake;
    AppModel model(fake.access());
    AppModel::CardReadResult result;
    // The explicit length 5 keeps the trailing NUL in the string. Serials are compared without
    // padding: " ABC" plus NUL matches "ABC  ", while "X" differs and the number 7 is passed over
    // without an error. The third token, with "n" 2, is the one found.
    result.diagnosis = {
        {"active_serial", std::string(" ABC\0", 5)},
        {"tokens", {{{"serial", "X"}}, {{"serial", 7}}, {{"serial", "ABC  "}, {"n", 2}}}}};
    model.apply(result);
    ASSERT_TRUE(model.inUseToken());
    EXPECT_EQ((*model.inUseToken())["n"], 2);

    // An empty active serial means no card in use and must not match a token whose serial is empty
    // too.
    result.diagnosis = {{"active_serial", ""}, {"tokens", {{{"serial", ""}}}}};
    model.apply(result);
    EXPECT_FALSE(model.inUseToken());
    // A report whose "tokens" is text instead of a list yields no token rather than an exception.
    result.diagnosis = {{"active_serial", "ABC"}, {"tokens", "ABC"}};
    model.apply(result);
    EXPECT_FALSE(model.inUseToken());
}

TEST(AppModelChoose, TheCardInUseChangesNothing) {
    ScopedSupportFolder folder;
    FakeCard fake;
    AppModel model(fake.access());
    PinSession::set("123456", std::string("S1"));
    model.choose(card("S1", true));
    EXPECT_EQ(model.pinRevision(), 0);
    EXPECT_FALSE(model.reading());
    // Choosing the card already in use does not even store it as the selection.
    EXPECT_FALSE(CardSelection::selectedSerial());
    EXPECT_EQ(PinSession::current().pin, "123456");
    EXPECT_EQ(fake.pinLoads, 0);
    // The session is shared by the whole process, so the PIN is removed before another test runs.
    PinSession::set("", std::nullopt);
}

TEST(AppModelChoose, SessionPinStaysOnlyWithItsCard) {
    ScopedSupportFolder folder;
    FakeCard fake;
    AppModel model(fake.access());

    // The same card but for trailing spaces and NUL: the PIN stays.
    PinSession::set("123456", std::string("S1"));
    // Length 4 keeps the space and the NUL after "S1". The selection is stored without them, as
    // the check below shows.
    model.choose(card(std::string("S1 \0", 4), false));
    EXPECT_EQ(model.pinRevision(), 1);
    EXPECT_EQ(PinSession::current().pin, "123456");
    EXPECT_EQ(CardSelection::selectedSerial(), "S1");
    // The revision rises twice per choice: to 1 before choose() returns and to 2 once the PIN load
    // has run. Waiting for both 2 and the end of the read makes the two counts below final.
    ASSERT_TRUE(waitUntil([&] { return model.pinRevision() == 2 && !model.reading(); }));
    EXPECT_EQ(fake.pinLoads, 1);
    EXPECT_EQ(fake.snapshots, 1);  // a fresh read followed

    // Another card: the session is cleared before the new card's PIN is loaded.
    model.choose(card("S2", false));
    EXPECT_EQ(model.pinRevision(), 3);
    // Checked right after choose() returns, without waiting, so the old PIN is already gone before
    // the background load can finish.
    EXPECT_EQ(PinSession::current().pin, "");
    EXPECT_FALSE(PinSession::current().serial);
    EXPECT_EQ(CardSelection::selectedSerial(), "S2");
    ASSERT_TRUE(waitUntil([&] { return model.pinRevision() == 4 && !model.reading(); }));
    EXPECT_EQ(fake.pinLoads, 2);
    EXPECT_EQ(fake.snapshots, 2);
}
