// The overview page and its parts: the card-not-found help in each of its layouts, the days
// left with their colours and the renewal hint's thresholds, the details grid, the PIN rows, the
// connection rows, the certificate-provider window, and the page itself over an application
// model in each card state, with light and dark screenshots ("screens/" beside the test).

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <QAbstractButton>

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QThreadPool>

#include "../QtTestApp.h"  // waitUntil
#include "MemoryKeychain.h"
#include "PagesTestEnvironment.h"
#include "SignPagesTest.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "app/pages/CardNotFound.h"
#include "app/pages/CertificateProviders.h"
#include "app/pages/OverviewPage.h"
#include "app/pages/Texts.h"
#include "foundation/CertificateValidity.h"
#include "foundation/Localization.h"
#include "secrets/PinSession.h"
#include "secrets/PinVault.h"
#include "smartcard/CardTypes.h"
#include "ui/PageBlocks.h"
#include "ui/ToolWindow.h"

using namespace tavremul;
using namespace tavremul::pages;
using namespace tavremul::test;
using namespace std::chrono;
using Layout = CardNotFoundLayout;

namespace {

// Taken from the card table itself, so the tests keep pace with the table; the expected type names
// below use the same first entry. The table must not be empty.
const std::string akisAtr = CardTypes::all().front().atr;
// Has to stay absent from the card table, since the cases for unknown cards depend on the lookup
// finding nothing.
const std::string unknownAtr = "3B8F8001804F0CA000000306030001000000006A";

ReaderState reader(const std::string& name, bool card, const std::string& atr = {},
                   bool mute = false) {
    return ReaderState{name, card, atr, mute};
}

// The reader name is fixed and need not match the names in a result's reader list. The inUse flag
// marks the chosen card: with several cards and none in use, the page has to ask.
Pkcs11::CardInfo card(const std::string& serial, bool inUse) {
    Pkcs11::CardInfo info;
    info.serial = serial;
    info.label = "Kart " + serial;
    info.reader = "Reader 0";
    info.certificateOwner = "Ayşe Yılmaz";
    info.inUse = inUse;
    return info;
}

// A model whose clock reads `now`, showing `result`.
struct Model {
    explicit Model(system_clock::time_point now = system_clock::now())
        : clock(std::make_shared<system_clock::time_point>(now)),
          app(noCardAccess(), [c = clock] { return *c; }) {}
    // Shared with the function handed to the model, so writing through this pointer moves the
    // model's time. It must be declared before app, because members are built in that order and
    // app's clock copies the pointer.
    std::shared_ptr<system_clock::time_point> clock;
    app::AppModel app;
};

// A complete read of one card. The serial S1 ties together the card in use, the active serial and
// the token entry, and the token's final-try flag is what the PIN line of the details later
// reports. The reader name appears in both the reader list and the diagnosis.
app::AppModel::CardReadResult withCertificate(const Bytes& der) {
    app::AppModel::CardReadResult result;
    result.readers = {reader("ACS ACR39U 00 00", true, akisAtr)};
    result.certificate = CardCertificate::make(der);
    result.x509.emplace(der);
    result.cards = {card("S1", true)};
    result.diagnosis = {
        {"library", "/usr/lib/libakisp11.so"},
        {"active_serial", "S1"},
        {"tokens", {{{"serial", "S1"}, {"reader", "ACS ACR39U 00 00"}, {"pin_final_try", true}}}}};
    return result;
}

// A certificate of a known provider (self-signed, so issuer = subject), made once.
const Bytes& kamuSmCertificate() {
    // Made on the first call and kept for the rest of the run, because it starts the openssl
    // program. The bytes are read into memory before the temporary folder goes away at the end of
    // the lambda.
    static const Bytes der = [] {
        TempDir dir;
        runOk({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
               "-nodes", "-keyout", (dir / "k.pem").string(), "-outform", "DER", "-out",
               (dir / "c.der").string(), "-days", "100", "-subj",
               "/C=TR/O=Kamu SM/CN=Kamu SM Nitelikli Elektronik Sertifika"});
        return readFile(dir / "c.der");
    }();
    return der;
}

system_clock::time_point notAfterOf(const Bytes& der) {
    // The second of the pair is the end of validity. Tests set the model's clock relative to it,
    // so the days left come out the same whenever they run.
    return SignatureVerifier::validity(X509Cert(der)).second;
}

// MARK: - Card-not-found help

TEST(CardNotFoundHelp, EachCauseGetsItsLayoutTitleAndButtons) {
    const std::string typeName = CardTypes::all().front().name + " (Kamu SM)";
    const std::string generic = localizedFormat("main_card_generic");
    // Its message is expected word for word as the detail of the certificate cases, so what the
    // card reported reaches the user unchanged.
    const CardError noCert("Kartta imza sertifikası yok", "NO_CERT");
    using B = Layout::Button;
    struct Case {
        const char* name;
        std::vector<ReaderState> readers;
        nlohmann::json diagnosis;
        std::optional<CardError> error;
        Layout::Kind kind;
        Tone tone;
        QString title;
        QString detail;
        QList<B> buttons;
    };
    // The error code decides the title: no code and NO_DRIVER mean a missing driver,
    // ARCH_UNSUPPORTED and INIT_FAILED a failing one, NO_TOKEN a card the driver does not see. The
    // card decides the offer: a known type may get a download, an unknown one gets the two
    // provider buttons instead. With a mute card in the second reader and a good one in the third,
    // the mute one wins, because the first occupied reader counts. Without a library error the
    // layout falls to the certificate kind.
    const Case cases[] = {
        {"no reader",
         {},
         {},
         {},
         Layout::Kind::noReader,
         Tone::red,
         uiText("main_no_reader"),
         uiText("main_no_reader_desc"),
         {B::help, B::healthCheck}},
        {"two empty readers name the first",
         {reader("First 00", false), reader("Second 01", false)},
         {},
         {},
         Layout::Kind::notInserted,
         Tone::red,
         uiText("main_card_not_inserted"),
         uiText("main_card_not_inserted_desc", std::string("First 00")),
         {B::help, B::healthCheck}},
        {"mute card in the first occupied reader",
         {reader("Empty", false), reader("Mute", true, "", true), reader("Good", true, akisAtr)},
         {},
         {},
         Layout::Kind::mute,
         Tone::red,
         uiText("main_card_mute"),
         uiText("core_reason_card_mute"),
         {}},
        {"driver missing without a code",
         {reader("R", true, akisAtr)},
         {{"library_error", "no driver"}},
         {},
         Layout::Kind::driver,
         Tone::red,
         uiText("main_card_inserted_no_driver", typeName),
         "no driver",
         {B::download}},
        {"architecture unsupported",
         {reader("R", true, akisAtr)},
         {{"library_error", "wrong arch"}, {"library_error_code", "ARCH_UNSUPPORTED"}},
         {},
         Layout::Kind::driver,
         Tone::red,
         uiText("main_card_inserted_driver_failed", typeName),
         "wrong arch",
         {B::download, B::healthCheck}},
        {"driver sees no token",
         {reader("R", true, akisAtr)},
         {{"library_error", "no token"}, {"library_error_code", "NO_TOKEN"}},
         {},
         Layout::Kind::driver,
         Tone::red,
         uiText("main_card_inserted_not_seen", typeName),
         "no token",
         {B::healthCheck}},
        {"unknown card, driver failed",
         {reader("R", true, unknownAtr)},
         {{"library_error", "init"}, {"library_error_code", "INIT_FAILED"}},
         {},
         Layout::Kind::driver,
         Tone::red,
         uiText("main_card_inserted_driver_failed", generic),
         "init",
         {B::providers, B::providerList, B::healthCheck}},
        {"unknown card, driver missing",
         {reader("R", true, unknownAtr)},
         {{"library_error", "none"}, {"library_error_code", "NO_DRIVER"}},
         {},
         Layout::Kind::driver,
         Tone::red,
         uiText("main_card_inserted_no_driver", generic),
         "none",
         {B::providers, B::providerList}},
        {"library_error that is not text counts as absent",
         {reader("R", true, akisAtr)},
         {{"library_error", 7}},
         {},
         Layout::Kind::certificate,
         Tone::orange,
         uiText("main_card_inserted", typeName),
         uiText("main_card_no_cert_desc"),
         {}},
        {"certificate error on an unknown card",
         {reader("R", true, unknownAtr)},
         {{"library", "/x.so"}},
         noCert,
         Layout::Kind::certificate,
         Tone::orange,
         uiText("main_card_inserted", generic),
         "Kartta imza sertifikası yok",
         {B::providers, B::providerList}},
        {"certificate error on a known card",
         {reader("R", true, akisAtr)},
         {},
         noCert,
         Layout::Kind::certificate,
         Tone::orange,
         uiText("main_card_inserted", typeName),
         "Kartta imza sertifikası yok",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The layout is computed from readers, diagnosis and error alone, without a window or a
        // card, so each cause can be tried as plain data.
        const Layout layout = Layout::make(c.readers, c.diagnosis, c.error);
        EXPECT_EQ(layout.kind, c.kind);
        EXPECT_EQ(layout.tone, c.tone);
        EXPECT_EQ(layout.title, c.title);
        EXPECT_EQ(layout.detail, c.detail);
        EXPECT_EQ(layout.buttons, c.buttons);
        // The grid of technical details belongs to driver problems alone; for the other kinds it
        // must be empty.
        EXPECT_EQ(layout.pairs.isEmpty(), c.kind != Layout::Kind::driver);
    }
}

TEST(CardNotFoundHelp, DriverGridNamesReaderAtrAndTheDriverForThisSystem) {
    // A library error text without a code is enough to get the driver layout, which is the one
    // that fills the grid.
    const auto known =
        Layout::make({reader("ACS 00", true, akisAtr)}, {{"library_error", "x"}}, std::nullopt);
    ASSERT_EQ(known.pairs.size(), 3);
    EXPECT_EQ(known.pairs[0], std::pair(uiText("main_card_reader"), QStringLiteral("ACS 00")));
    EXPECT_EQ(known.pairs[1], std::pair(QStringLiteral("ATR"), QString::fromStdString(akisAtr)));
    // Looked up the same way for the running system, so the expected name and address are right on
    // each platform the test runs on.
    const auto driver = CardTypes::driverForThisSystem(CardTypes::find(akisAtr));
    ASSERT_TRUE(driver);
    // Only the start is compared, since further facts about the driver may follow its name in the
    // same cell.
    EXPECT_TRUE(known.pairs[2].second.startsWith(QString::fromStdString(driver->name)));
    EXPECT_EQ(known.downloadURL, QString::fromStdString(driver->url));
    EXPECT_EQ(known.downloadTitle, uiText("main_driver_download"));
    // A size or digest the table does not know is not shown as "0 MB" or an empty digest.
    if (driver->bytes == 0) {
        EXPECT_FALSE(known.pairs[2].second.contains(QStringLiteral("MB")));
    }

    // The grid keeps its three rows for an unknown card, with a sentence in place of the driver,
    // and there is no address to download from.
    const auto unknown =
        Layout::make({reader("R", true, unknownAtr)}, {{"library_error", "x"}}, std::nullopt);
    EXPECT_EQ(unknown.pairs[2].second, uiText("main_driver_unknown_card"));
    EXPECT_TRUE(unknown.downloadURL.isEmpty());
}

// MARK: - Details grid

TEST(TwoColumnPairsGrid, NarrowPairsShareRowsAndWideOnesStandAlone) {
    // Every pair has the same value, because only the label and the width play a part in how rows
    // are formed.
    auto p = [](const char* label, bool wide = false) {
        return TwoColumnPairs::Pair{label, "v", wide};
    };
    // Joins the labels of a row into one string, so two pairs sharing a row read as "VK" and a
    // pair alone as "V".
    auto labels = [](const std::vector<std::vector<TwoColumnPairs::Pair>>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) {
            std::string line;
            for (const auto& pair : row) line += pair.label.toStdString();
            out.push_back(line);
        }
        return out;
    };
    struct Case {
        QList<TwoColumnPairs::Pair> pairs;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {{p("I", true), p("V"), p("K"), p("T"), p("R"), p("P", true)}, {"I", "VK", "TR", "P"}},
        {{p("V"), p("I", true), p("K")}, {"V", "I", "K"}},
        {{p("V"), p("K"), p("R")}, {"VK", "R"}},
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(labels(TwoColumnPairs{c.pairs}.rows()), c.rows);
}

// MARK: - Days left and the renewal hint

TEST(OverviewCertificate, DaysLeftColourAndRenewalThresholds) {
    const Bytes& der = TestPki::shared().rsaSigner.der;
    const auto end = notAfterOf(der);
    // The date is formatted here from the certificate's own end, in local time, so the expected
    // text follows the test certificate whenever it is made anew.
    const QString date =
        QDateTime::fromSecsSinceEpoch(duration_cast<seconds>(end.time_since_epoch()).count())
            .toString(QStringLiteral("dd.MM.yyyy"));
    struct Case {
        long long days;
        Tone tone;
        bool renewal;
        QString validity;
    };
    // The pairs of neighbouring values pin the limits: the renewal hint appears at 180 days and
    // not at 181, and the tone turns orange at 29 and not at 30. One day left has its own text,
    // while zero uses the general one. After the end the row shows the date alone, in red.
    const Case cases[] = {
        {181, Tone::green, false,
         uiText("main_cert_validity_days_left", date.toStdString(), std::string("181"))},
        {180, Tone::green, true,
         uiText("main_cert_validity_days_left", date.toStdString(), std::string("180"))},
        {30, Tone::green, true,
         uiText("main_cert_validity_days_left", date.toStdString(), std::string("30"))},
        {29, Tone::orange, true,
         uiText("main_cert_validity_days_left", date.toStdString(), std::string("29"))},
        {1, Tone::orange, true, uiText("main_cert_validity_day_left", date.toStdString())},
        {0, Tone::orange, true,
         uiText("main_cert_validity_days_left", date.toStdString(), std::string("0"))},
        {-1, Tone::red, true, date},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        // An hour past a whole number of days before the end gives `days`; an hour after the
        // end gives -1.
        Model m(c.days >= 0 ? end - hours(24 * c.days) - hours(1) : end + hours(1));
        m.app.apply(withCertificate(der));
        // The card state and the clock both come from the model, so the clock given to Model
        // decides the days counted here.
        const OverviewCard overview = OverviewCard::make(m.app);
        ASSERT_EQ(overview.kind, OverviewCard::Kind::certificate);
        // Days are rounded down, not towards zero: one hour past the end counts as -1, which is
        // what separates an expired certificate from one on its last day.
        EXPECT_EQ(overview.days, c.days);
        EXPECT_EQ(overview.status.tone, c.tone);
        // The wording changes only below zero; with 0 days left the card is still called ready to
        // sign, though its tone is already orange.
        EXPECT_EQ(overview.status.detail,
                  uiText(c.days < 0 ? "main_cert_expired" : "main_ready_to_sign"));
        EXPECT_EQ(overview.renewal.has_value(), c.renewal);
        if (c.renewal) {
            // The test root is no known provider: the regulator's list instead.
            EXPECT_EQ(overview.renewal->title, uiText("main_cert_renew_btk"));
            EXPECT_EQ(overview.renewal->detail,
                      c.days < 0 ? uiText("main_cert_renew_expired_desc")
                                 : uiText("main_cert_renew_desc", std::to_string(c.days)));
            EXPECT_FALSE(overview.renewalURL);
        }
        // Fatal, because the validity text is read from index 1 just below.
        ASSERT_GE(overview.details.pairs.size(), 2);
        EXPECT_EQ(overview.details.pairs[1].value, c.validity);
    }
}

TEST(OverviewCertificate, DetailsNameKeyCardTypeReaderAndPinState) {
    const Bytes& der = TestPki::shared().rsaSigner.der;
    // 400 days before the end lies well outside the range of the renewal hint, so this is the
    // plain state of a card.
    Model m(notAfterOf(der) - hours(24 * 400));
    m.app.apply(withCertificate(der));
    const OverviewCard overview = OverviewCard::make(m.app);
    // Order and width are compared along with the texts. The validity pair is taken from the
    // result itself, since the test above already covers its wording.
    const QList<TwoColumnPairs::Pair> expected = {
        {uiText("main_cert_issuer"), QStringLiteral("Tavremul Test Root"), true},
        overview.details.pairs[1],
        {uiText("main_cert_key"), QStringLiteral("RSA 2048 bit"), false},
        {uiText("main_card_type"),
         QString::fromStdString(CardTypes::all().front().name + " · Kamu SM"), false},
        {uiText("main_card_reader"), QStringLiteral("ACS ACR39U 00 00"), false},
        {uiText("main_pin"), uiText("main_pin_final_try"), true},
    };
    EXPECT_EQ(overview.details.pairs, expected);
    EXPECT_EQ(overview.status.title, QStringLiteral("Ayşe Yılmaz"));
}

TEST(OverviewCertificate, MissingEndDateCountsAsZeroDaysAndAKnownIssuerNamesItsProvider) {
    const Bytes der = kamuSmCertificate();
    // 50 whole days are left, inside the 180-day range, so a hint exists whose title and address
    // can be checked.
    Model m(notAfterOf(der) - hours(24 * 50 + 1));
    m.app.apply(withCertificate(der));
    OverviewCard overview = OverviewCard::make(m.app);
    // The test certificate's issuer has to match the first provider in the table; if the table is
    // reordered, this line needs to change with it.
    const auto kamu = CertificateProvider::all().front();
    ASSERT_TRUE(overview.renewal);
    EXPECT_EQ(overview.renewal->title, uiText("main_cert_renew", kamu.name));
    EXPECT_EQ(overview.renewalURL, QString::fromStdString(kamu.renewal));
    EXPECT_EQ(overview.details.pairs[2].value, QStringLiteral("EC 256 bit"));

    // The certificate stays and only its parsed form is dropped, so the page still shows a
    // certificate but can read neither its end nor its issuer.
    auto result = withCertificate(der);
    result.x509.reset();  // no parsed certificate: no end of validity
    m.app.apply(std::move(result));
    overview = OverviewCard::make(m.app);
    // The unknown end is treated as 0 days, which gives orange and not red: the certificate is not
    // reported as expired. The hint falls back to the regulator's list, as no issuer can be
    // matched, and the validity text carries an empty date.
    EXPECT_EQ(overview.days, 0);
    EXPECT_EQ(overview.status.tone, Tone::orange);
    EXPECT_EQ(overview.status.detail, uiText("main_ready_to_sign"));
    EXPECT_EQ(overview.renewal->title, uiText("main_cert_renew_btk"));
    EXPECT_EQ(overview.renewal->detail, uiText("main_cert_renew_desc", std::string("0")));
    EXPECT_EQ(overview.details.pairs[1].value,
              uiText("main_cert_validity_days_left", std::string(), std::string("0")));
}

TEST(OverviewCertificate, CardStatesBeforeACertificate) {
    Model m;
    // Two occupied readers and two cards, neither in use: there is a choice to make and nothing
    // yet to report, so the selector stands alone, without any help.
    app::AppModel::CardReadResult two;
    two.readers = {reader("R0", true, akisAtr), reader("R1", true, akisAtr)};
    two.cards = {card("A", false), card("B", false)};
    m.app.apply(two);
    OverviewCard overview = OverviewCard::make(m.app);
    EXPECT_EQ(overview.kind, OverviewCard::Kind::selectorOnly);
    EXPECT_TRUE(overview.selector);

    two.cards[1].inUse = true;  // chosen, but its certificate could not be read
    m.app.apply(two);
    overview = OverviewCard::make(m.app);
    // Once a card is chosen, the failure to read it is explained, and the selector stays so that
    // the other card can still be picked.
    EXPECT_EQ(overview.kind, OverviewCard::Kind::notFound);
    EXPECT_TRUE(overview.selector);
    ASSERT_TRUE(overview.help);

    // The reading state starts inside this call, so the next line already sees it, and it takes
    // precedence over the earlier result.
    m.app.readCard();  // reading: no selector, one row
    overview = OverviewCard::make(m.app);
    EXPECT_EQ(overview.kind, OverviewCard::Kind::reading);
    EXPECT_FALSE(overview.selector);
    // The read is awaited before the model leaves scope, so the test does not end with one under
    // way.
    EXPECT_TRUE(waitUntil([&] { return !m.app.reading(); }));
}

// MARK: - PIN and connection rows

TEST(OverviewRows, PinStatusAndButtons) {
    struct Case {
        bool session, saved;
        Tone tone;
        const char* title;
        const char* enter;
        bool remove;
    };
    // The session decides the colour and the button's wording; a saved PIN changes the title only
    // when a session exists too. Deleting is offered as soon as either of the two is there to
    // delete.
    const Case cases[] = {
        {false, false, Tone::orange, "main_pin_not_entered", "main_pin_enter", false},
        {false, true, Tone::orange, "main_pin_not_entered", "main_pin_enter", true},
        {true, false, Tone::green, "main_pin_session", "main_pin_reenter", true},
        {true, true, Tone::green, "main_pin_saved_mac", "main_pin_reenter", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Only these two fields are set and the others keep their defaults, so the result rests on
        // session and saved alone.
        OverviewSnapshot snapshot;
        snapshot.sessionPin = c.session;
        snapshot.saved = c.saved;
        const PinRowsState state = PinRowsState::make(snapshot);
        EXPECT_EQ(state.status.tone, c.tone);
        EXPECT_EQ(state.status.title, uiText(c.title));
        EXPECT_EQ(state.enterTitle, uiText(c.enter));
        EXPECT_EQ(state.showDelete, c.remove);
    }
}

TEST(OverviewRows, ConnectionRowsFollowWhoServesEachPort) {
    using H = LocalServicesStatus::Holder;
    // The arguments name the holder of the local service port, the holder of the Medula port and
    // whether the TLS service runs. A port served by the legacy program is still green, as it is
    // being served, but its title says by whom.
    const auto rows = connectionRows({H::app, H::legacy, true}, std::nullopt);
    EXPECT_EQ(rows[0],
              (StatusRow{Tone::green, uiText("main_local_service_on"),
                         uiText("main_local_service_desc", std::string("127.0.0.1:5050"))}));
    EXPECT_EQ(rows[1].tone, Tone::green);
    EXPECT_EQ(rows[1].title, uiText("main_medula_endpoint_legacy"));
    EXPECT_EQ(rows[1].detail, uiText("main_medula_endpoint_desc", std::string("localhost:3063")));
    EXPECT_EQ(rows[2], (StatusRow{Tone::green, uiText("main_tls_service_on"),
                                  uiText("main_tls_service_desc", std::string("127.0.0.1:5051"))}));

    // The failure text goes into the TLS row only; the other two rows report that nobody holds
    // their port.
    const auto down = connectionRows({H::none, H::none, false}, std::string("anahtar yok"));
    EXPECT_EQ(down[0].tone, Tone::red);
    EXPECT_EQ(down[0].title, uiText("main_local_service_off"));
    EXPECT_EQ(down[1].title, uiText("main_medula_endpoint_off"));
    EXPECT_EQ(down[2], (StatusRow{Tone::red, uiText("main_tls_service_off"),
                                  uiText("main_tls_service_failed", std::string("anahtar yok"))}));
    // Without a failure text the detail falls back to the address, so the row does not show an
    // empty reason.
    EXPECT_EQ(connectionRows({}, std::nullopt)[2].detail,
              uiText("main_tls_service_desc", std::string("127.0.0.1:5051")));
}

// MARK: - The page

class OverviewPageTest : public ::testing::Test {
protected:
    // The vault, user name and session are shared by the whole process. They are set before any
    // page exists, since a page asks for them as soon as it takes its first snapshot.
    void SetUp() override {
        PinVault::setStoreForTesting(store);
        PinVault::setUserNameForTesting("ayse");
        PinSession::set({}, std::nullopt);
    }
    void TearDown() override {
        // The order matters: pool jobs started by a page may still use the vault, so they finish
        // first, then their queued answers are delivered, and only then are the session, store and
        // user name put back.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        PinSession::set({}, std::nullopt);
        PinVault::setStoreForTesting(nullptr);
        PinVault::setUserNameForTesting(std::nullopt);
    }
    // A page shown at the size of the main window's page area, its first snapshot back.
    std::unique_ptr<OverviewPage> show(app::AppModel& model) {
        auto page = std::make_unique<OverviewPage>(model);
        page->resize(860, 760);
        page->show();
        // The snapshot comes back after the page is shown. Tests dereference it straight away, so
        // they rely on this wait.
        EXPECT_TRUE(waitUntil([&] { return page->snapshot().has_value(); }));
        return page;
    }
    // Made anew for each test, so no saved PIN passes from one to another. The vault shares
    // ownership of it until TearDown puts nullptr in its place.
    std::shared_ptr<MemoryKeychain> store = std::make_shared<MemoryKeychain>();
};

TEST_F(OverviewPageTest, ScreenshotsWithoutReaderWithoutCardAndWithACard) {
    const Bytes& der = TestPki::shared().rsaSigner.der;
    // 100 whole days before the end: the certificate is in good colour, yet the renewal hint is
    // shown, so the last picture includes both.
    Model m(notAfterOf(der) - hours(24 * 100 + 1));
    auto page = show(m.app);
    // The picture shows the card read's answer, not the moment before it: a real read through
    // the model, awaited on its signal.
    QSignalSpy readingChanged(&m.app, &app::AppModel::readingChanged);
    // The model is reading by the time this call returns, so the two checks that follow need no
    // wait; only the answer comes later.
    m.app.readCard();
    ASSERT_TRUE(m.app.reading());
    ASSERT_EQ(page->card().kind, OverviewCard::Kind::reading);
    while (m.app.reading()) ASSERT_TRUE(readingChanged.wait(20000));
    QCoreApplication::processEvents();
    ASSERT_TRUE(page->card().help);
    EXPECT_EQ(page->card().help->kind, Layout::Kind::noReader);
    EXPECT_TRUE(page->findChild<CardNotFound*>());
    saveScreenshot(page.get(), QStringLiteral("overview-no-reader"), Background::followsAppearance);

    app::AppModel::CardReadResult empty;
    empty.readers = {reader("ACS ACR39U 00 00", false)};
    // apply puts a finished result into the model without a read, and the page has followed by the
    // next line.
    m.app.apply(empty);
    ASSERT_EQ(page->card().help->kind, Layout::Kind::notInserted);
    saveScreenshot(page.get(), QStringLiteral("overview-no-card"));

    // The serial is the one withCertificate gives its card, so session, vault and card in use all
    // speak of S1.
    PinSession::set("123456", std::string("S1"));
    PinVault::write(PinVault::account("S1"), "123456");
    m.app.apply(withCertificate(der));
    // Announces that the PIN state changed, which makes the page take a new snapshot. The wait
    // then ends only when a snapshot with the saved PIN is back, not merely when any exists.
    m.app.raisePinRevision();
    ASSERT_TRUE(waitUntil([&] { return page->snapshot() && page->snapshot()->saved; }));
    EXPECT_FALSE(page->findChild<CardNotFound*>());
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("renewal")));
    saveScreenshot(page.get(), QStringLiteral("overview-card"));
}

// Without a card the page points to the help and what needs a card cannot be pressed; a token
// that only the PKCS#11 driver lists (no reader service) is a card like any other.
TEST_F(OverviewPageTest, WithoutACardThePinActionsAreOffAndTheHelpIsOffered) {
    // No result is applied at all, so the page starts from a model that knows of no card.
    Model m;
    auto page = show(m.app);
    auto* enter = page->findChild<QAbstractButton*>(QStringLiteral("enterPin"));
    auto* change = page->findChild<QAbstractButton*>(QStringLiteral("changePin"));
    ASSERT_TRUE(enter && change);
    EXPECT_FALSE(enter->isEnabled());
    EXPECT_FALSE(change->isEnabled());
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("cardHelp")));
    EXPECT_FALSE(m.app.cardPresent());

    // The reader list stays empty and one card is in use, which must be enough for cardPresent.
    // With no certificate in the result, the sidebar calls the card unreadable, but the PIN
    // actions come on.
    app::AppModel::CardReadResult tokenOnly;
    tokenOnly.cards = {card("A", true)};
    m.app.apply(tokenOnly);
    EXPECT_TRUE(m.app.cardPresent());
    EXPECT_EQ(m.app.sidebarStatus().text, uiText("main_card_unreadable"));
    // The rows are made anew; the old ones go with the next turn of the event loop.
    EXPECT_TRUE(waitUntil([&] {
        // Both buttons are looked up again on each try, because the pointers found earlier belong
        // to rows that the change deletes.
        enter = page->findChild<QAbstractButton*>(QStringLiteral("enterPin"));
        change = page->findChild<QAbstractButton*>(QStringLiteral("changePin"));
        return enter && change && enter->isEnabled() && change->isEnabled();
    }));
}

TEST_F(OverviewPageTest, TwoCardsNoneChosenShowOnlyTheSelectorAndReadingDisablesRefresh) {
    Model m;
    app::AppModel::CardReadResult two;
    two.readers = {reader("R0", true, akisAtr), reader("R1", true, akisAtr)};
    two.cards = {card("A", false), card("B", false)};
    // Applied before the page is built, so this also covers a page that opens on a model already
    // holding a result.
    m.app.apply(two);
    auto page = show(m.app);
    auto* picker = page->findChild<QComboBox*>(QStringLiteral("cardPicker"));
    ASSERT_TRUE(picker);
    // Two cards and one further entry: with no card chosen the picker stands on an entry without
    // text, so neither card looks selected.
    EXPECT_EQ(picker->count(), 3);
    EXPECT_EQ(picker->currentText(), QString());
    EXPECT_FALSE(page->findChild<CardNotFound*>());
    saveScreenshot(page.get(), QStringLiteral("overview-choose-card"));

    auto* refresh = page->findChild<QPushButton*>(QStringLiteral("refresh"));
    ASSERT_TRUE(refresh);
    EXPECT_TRUE(refresh->isEnabled());
    // The button goes off within the click itself, which leaves no moment in which a second click
    // could start another read.
    refresh->click();
    EXPECT_FALSE(refresh->isEnabled());
    // Widgets handed to deleteLater go only when their deferred-delete events are sent, so these
    // are sent here by hand before the test looks for the old picker.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the old rows
    EXPECT_FALSE(page->findChild<QComboBox*>(QStringLiteral("cardPicker")));
    ASSERT_TRUE(waitUntil([&] { return !m.app.reading(); }));
    // The pointer found before the click is still used, so the refresh button has to outlive the
    // rebuilding of the rows.
    EXPECT_TRUE(refresh->isEnabled());
}

// The card picker shows its cards' names whole, also in the page area of the smallest window
// (820 wide less the sidebar's 232 and the page's margins of 40 on each side), in both
// languages.
TEST_F(OverviewPageTest, TheCardPickerCutsNoNameAtTheSmallestWindow) {
    for (const char* language : {"tr", "en"}) {
        SCOPED_TRACE(language);
        // The language is set before the model and the page are made, so all their texts are in
        // the language under test.
        AppLanguage::set(language);
        Model m;
        app::AppModel::CardReadResult two;
        two.readers = {reader("R0", true, akisAtr), reader("R1", true, akisAtr)};
        // Long serials and a long owner name make entries wide enough to test the limit.
        two.cards = {card("1234567890123456", false), card("6543210987654321", false)};
        two.cards[0].certificateOwner = "Ayşegül Gümüşsuyu Çağlar";
        m.app.apply(two);
        auto page = show(m.app);
        // 820 less 232 less 80 leaves 508 pixels for the page.
        page->resize(820 - 232 - 2 * 40, 760);
        // One layout pass can queue another, so the loop is turned several times before anything
        // is measured.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        auto* picker = page->findChild<QComboBox*>(QStringLiteral("cardPicker"));
        ASSERT_TRUE(picker);
        for (int i = 0; i < picker->count(); ++i) {
            // Each entry is made current in turn, since the width needed depends on the text being
            // shown.
            picker->setCurrentIndex(i);
            // The option is filled in by hand, because the combo box's own way of doing so is not
            // open to outside code. initFrom supplies the size, state and font that the style
            // needs to place the parts.
            QStyleOptionComboBox option;
            option.initFrom(picker);
            option.currentText = picker->currentText();
            // The edit field is the part left for text once the frame and the arrow are taken off;
            // comparing with the picker's full width would let a cut name pass.
            const QRect field = picker->style()->subControlRect(
                QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, picker);
            EXPECT_GE(field.width(), picker->fontMetrics().horizontalAdvance(picker->currentText()))
                << picker->currentText();
            // And the picker stays inside the page.
            EXPECT_LE(picker->mapTo(page.get(), QPoint(picker->width(), 0)).x(), page->width());
        }
        saveScreenshot(page.get(), QStringLiteral("overview-card-picker-smallest-") +
                                       QString::fromLatin1(language));
    }
    // Turkish is put back for the tests that follow, as the language is shared by the process.
    AppLanguage::set("tr");
}

TEST_F(OverviewPageTest, SavedPinWithoutSessionThenDeletedWithoutAnySerial) {
    Model m;
    app::AppModel::CardReadResult one;
    one.readers = {reader("R0", true, akisAtr)};
    one.cards = {card("A", true)};
    m.app.apply(one);
    // Written before the page is shown, so the very first snapshot already finds it. No session is
    // set, which gives the state of a saved PIN that has not been entered.
    PinVault::write(PinVault::account("A"), "1111");
    auto page = show(m.app);
    EXPECT_TRUE(page->snapshot()->saved);
    EXPECT_FALSE(page->snapshot()->sessionPin);
    auto* enter = page->findChild<QPushButton*>(QStringLiteral("enterPin"));
    ASSERT_TRUE(enter);
    EXPECT_EQ(enter->text(), uiText("main_pin_enter"));
    ASSERT_TRUE(page->findChild<QPushButton*>(QStringLiteral("deletePin")));

    // The revision is noted before the click, because the deletion finishes later and a raised
    // number is the sign that it has.
    const int revision = m.app.pinRevision();
    page->findChild<QPushButton*>(QStringLiteral("deletePin"))->click();
    ASSERT_TRUE(waitUntil([&] { return m.app.pinRevision() > revision; }));
    EXPECT_EQ(PinVault::read(PinVault::account("A")), std::nullopt);
    // The button leaves only after the page has taken another snapshot, which comes after the
    // revision change, hence a second wait.
    ASSERT_TRUE(
        waitUntil([&] { return !page->findChild<QPushButton*>(QStringLiteral("deletePin")); }));

    // No card in use and no session serial: the session is still cleared.
    m.app.apply(app::AppModel::CardReadResult{});
    PinSession::set("2222", std::nullopt);  // (a PIN without a card is no session at all)
    const int before = m.app.pinRevision();
    // Called directly, since the page offers no delete button in this state. It must still raise
    // the revision although there is no serial whose vault entry could be deleted.
    page->deletePin();
    ASSERT_TRUE(waitUntil([&] { return m.app.pinRevision() > before; }));
    EXPECT_EQ(PinSession::current().pin, "");
}

// A PIN kept for another card still counts as entered.
TEST_F(OverviewPageTest, SessionPinOfAnotherCardCountsAsEntered) {
    Model m;
    app::AppModel::CardReadResult one;
    one.cards = {card("A", true)};
    m.app.apply(one);
    // The session names a serial other than the card in use, so the page is expected to look at
    // whether a PIN is held and not at whose it is.
    PinSession::set("1111", std::string("OTHER"));
    auto page = show(m.app);
    EXPECT_TRUE(page->snapshot()->sessionPin);
    EXPECT_EQ(page->findChild<QPushButton*>(QStringLiteral("enterPin"))->text(),
              uiText("main_pin_reenter"));
}

// MARK: - Certificate-provider window

TEST(ProvidersWindow, ReadStatesFromTheCard) {
    // The return type is written out because the body only throws, and the function still has to
    // fit where a certificate is expected.
    const auto failing = []() -> CardCertificate {
        throw CardError::fromKey(std::string("NO_TOKEN"), "core_pkcs11_no_card");
    };
    // The exception does not leave readCertificate; its message becomes the Failed state, which
    // the window can show.
    EXPECT_EQ(ProvidersView::readCertificate(failing),
              ProvidersView::ReadState(ProvidersView::Failed{uiText("core_pkcs11_no_card")}));

    const Bytes& der = TestPki::shared().rsaSigner.der;
    const auto state = ProvidersView::readCertificate([&] { return *CardCertificate::make(der); });
    // Gives null if the read ended in any other state, and the fatal check below then stops the
    // test before the pointer is used.
    const auto* loaded = std::get_if<ProvidersView::Loaded>(&state);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->owner, QStringLiteral("Ayşe Yılmaz"));
    EXPECT_EQ(loaded->issuer, QStringLiteral("CN=Tavremul Test Root, O=Tavremul Test, C=TR"));
    EXPECT_TRUE(loaded->validity.contains(QStringLiteral(" \u2014 ")));
}

TEST(ProvidersWindow, ProviderRowsShowThePhoneKeyAndLeaveOutEmptyContacts) {
    // Runs over the real provider table, so a newly added provider is checked without a change
    // here.
    for (const CertificateProvider& provider : CertificateProvider::all()) {
        SCOPED_TRACE(provider.name);
        // The rows are returned without a parent, so they belong to the caller and are deleted at
        // the end of each round.
        const QList<QWidget*> rows = ProvidersView::providerRows(provider);
        const QString phone = ProvidersView::phoneText(provider);
        if (provider.phoneKey) {
            EXPECT_EQ(phone, uiText(provider.phoneKey->c_str()));
        }
        // Four rows are common to all providers, and phone and e-mail add one each when present: a
        // provider with a phone but no e-mail has five.
        const qsizetype expected = 4 + (phone.isEmpty() ? 0 : 1) + (provider.email.empty() ? 0 : 1);
        EXPECT_EQ(rows.size(), expected);
        qDeleteAll(rows);
    }
}

TEST(ProvidersWindow, OpensOncePerIdAndShowsTheListWhenTheCardFails) {
    // Atomic because the window may call the source from another thread while the test reads the
    // count.
    std::atomic<int> reads = 0;
    auto source = [&reads]() -> CardCertificate {
        ++reads;
        throw CardError::fromKey(std::string("NO_TOKEN"), "core_pkcs11_no_card");
    };
    // The QPointer turns null if the window is destroyed, and the same variable is used again for
    // the two later windows.
    QPointer<QWidget> window = openCertificateProviders(source);
    auto* view = window->findChild<ProvidersView*>();
    ASSERT_TRUE(view);
    ASSERT_TRUE(
        waitUntil([&] { return std::holds_alternative<ProvidersView::Failed>(view->state()); }));
    // Opening again while the window is there returns the same one and does not read the card
    // again. Events are run before the count is checked, so that a second read, had one been
    // queued, would show.
    EXPECT_EQ(openCertificateProviders(source), window.data());
    QCoreApplication::processEvents();
    EXPECT_EQ(reads.load(), 1);
    auto* choice = view->findChild<QWidget*>(QStringLiteral("providerChoice"));
    ASSERT_TRUE(choice);
    // Each provider has one driver button, so their number shows that the whole list is offered
    // when the card tells nothing about its issuer.
    EXPECT_EQ(choice->findChildren<QPushButton*>(QStringLiteral("driver")).size(),
              static_cast<qsizetype>(CertificateProvider::all().size()));
    saveScreenshot(window, QStringLiteral("providers-no-card"));
    window->close();
    // The window must be gone from the registry before the next one is opened; otherwise the open
    // call would return the old window, still in its failed state.
    ASSERT_TRUE(waitUntil([&] { return !ui::ToolWindow::window(QStringLiteral("providers")); }));

    const Bytes& der = TestPki::shared().rsaSigner.der;
    // This certificate reads well, but its issuer is not in the table, so the state is Loaded and
    // the full list still appears.
    window = openCertificateProviders([&] { return *CardCertificate::make(der); });
    view = window->findChild<ProvidersView*>();
    ASSERT_TRUE(
        waitUntil([&] { return std::holds_alternative<ProvidersView::Loaded>(view->state()); }));
    EXPECT_TRUE(view->findChild<QWidget*>(QStringLiteral("providerChoice")));  // unknown issuer
    saveScreenshot(window, QStringLiteral("providers-unknown-issuer"));
    window->close();
    ASSERT_TRUE(waitUntil([&] { return !ui::ToolWindow::window(QStringLiteral("providers")); }));

    window = openCertificateProviders([] { return *CardCertificate::make(kamuSmCertificate()); });
    view = window->findChild<ProvidersView*>();
    ASSERT_TRUE(
        waitUntil([&] { return std::holds_alternative<ProvidersView::Loaded>(view->state()); }));
    // With a matching issuer the window shows that provider alone; the list to choose from must be
    // absent, not merely placed below.
    EXPECT_TRUE(view->findChild<QWidget*>(QStringLiteral("yourProvider")));
    EXPECT_FALSE(view->findChild<QWidget*>(QStringLiteral("providerChoice")));
    saveScreenshot(window, QStringLiteral("providers-known"));
    window->close();
}

}  // namespace
