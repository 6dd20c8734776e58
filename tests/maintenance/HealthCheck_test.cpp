// The health check's rows: made-up machine states for every case of readers, driver, certificate,
// endpoints and refused sites, the calendar of days left, and the rows of a real SoftHSM2 token.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HealthFakes.h"
#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "foundation/DateFormat.h"
#include "foundation/Localization.h"
#include "localservices/LocalSigningService.h"
#include "secrets/PinSession.h"
#include "smartcard/CardSelection.h"
#include "smartcard/CardTypes.h"
#include "smartcard/Pkcs11.h"

using namespace tavremul;
using namespace tavremul::test;
using Row = HealthCheck::Row;
using Clock = std::chrono::system_clock;
using Holder = LocalServicesStatus::Holder;

namespace {

// Looks a key up without arguments. The expected rows are built from the same text tables as the
// real ones, so the tests do not pin any wording.
std::string L(const char* key) {
    return localizedFormat(key);
}

// The second holder decides the prescription endpoint row and the flag decides the TLS row; the
// cases in EndpointAndPinRows show both.
const LocalServicesStatus allServed{Holder::app, Holder::app, true};

// Builds the moment from UTC fields. The tests that use it run in Europe/Istanbul, so the local
// clock reads three hours more: utc(2026, 12, 17, 21, 5) is 00:05 on the 18th there.
Clock::time_point utc(int year, unsigned month, unsigned day, int hour, int minute) {
    using namespace std::chrono;
    return sys_days(year_month_day(std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day))) +
           hours(hour) + minutes(minute);
}

// Keeps the order and every match, and gives an empty list when no row has the title. Comparing
// the result with a one-row list therefore also proves that the title does not appear twice.
std::vector<Row> rowsTitled(const std::vector<Row>& rows, const std::string& title) {
    std::vector<Row> out;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(out),
                 [&](const Row& r) { return r.title == title; });
    return out;
}

// Reduces the rows to their titles, so that one comparison covers which rows exist and in what
// order.
std::vector<std::string> titles(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const Row& r : rows) out.push_back(r.title);
    return out;
}

// The start of the local day (Europe/Istanbul, always +03:00 now) that holds `moment`.
Clock::time_point startOfIstanbulDay(Clock::time_point moment) {
    using namespace std::chrono;
    // The shift makes local midnight fall on a whole UTC day, where floor can find it, and the
    // subtraction turns the result back into a real moment. For 21:30 UTC on the 17th: shifted
    // 00:30 on the 18th, floored 00:00 on the 18th, returned as 21:00 UTC on the 17th.
    const auto shifted = moment + hours(3);
    return floor<days>(shifted) - hours(3);
}

}  // namespace

TEST(HealthCheckRows, QuietMachineHasTheFixedRowsInOrder) {
    auto machine = quietMachine(fixedNow());
    // quietMachine leaves the architecture source alone, so it is set here; otherwise the row
    // would depend on the machine that runs the test.
    machine.architecture = [] { return SystemInfo::Architecture{"ARM", 32}; };
    const auto rows = HealthCheck::run({}, machine);
    // The whole list is compared, so an extra row fails too. With nothing refused there is no row
    // for refused sites, not even a green one.
    EXPECT_EQ(titles(rows), (std::vector<std::string>{
                                L("win_health_architecture"), L("win_health_reader"),
                                L("win_health_driver"), L("win_health_card"), L("win_health_pin"),
                                L("win_health_erecete_endpoint"), L("win_health_tls_endpoint")}));
    EXPECT_EQ(rows[0], (Row{true, L("win_health_architecture"),
                            localizedFormat("win_health_architecture_value", "ARM", "32")}));
    // An empty reader list still gives one row, a red one, so the reader line never vanishes from
    // the result.
    EXPECT_EQ(rows[1], (Row{false, L("win_health_reader"), L("win_health_reader_none")}));
    // No certificate: neither certificate nor provider row; the PIN row follows the card row.
    EXPECT_EQ(rows[3], (Row{false, L("win_health_card"),
                            localizedFormat("win_health_card_not_seen", "No card was found.")}));
    EXPECT_EQ(rows[4], (Row{false, L("win_health_pin"), L("win_health_pin_missing")}));
}

TEST(HealthCheckRows, ReaderRowsForEachState) {
    // Any entry of the table would do; the first is taken so that the test needs no ATR of its
    // own.
    const CardTypes::CardType& known = CardTypes::all().front();
    const auto driver = CardTypes::driverForThisSystem(known);
    // Stops the test here if this system has no driver for the card, because the cases below
    // dereference the optional.
    ASSERT_TRUE(driver.has_value());
    const std::string mute = L("core_reason_card_mute");
    struct Case {
        const char* name;
        std::vector<ReaderState> readers;
        std::vector<Row> rows;
    };
    const std::string title = L("win_health_reader");
    // The reader values run name, card present, ATR, mute. A reader is green only with a card that
    // answers: the mute one is red although a card is in it, and its text is the reader name, a
    // dash and the reason. An unknown ATR is still green, and a known one adds the card's name,
    // issuer, driver and download address.
    const std::vector<Case> cases = {
        {"empty reader and a mute card, in the snapshot's order",
         {{"ACS ACR38U 00 00", false, "", false}, {"Gemalto PC Twin 01 00", true, "", true}},
         {{false, title, localizedFormat("win_health_reader_no_card", "ACS ACR38U 00 00")},
          {false, title, "Gemalto PC Twin 01 00 \xE2\x80\x94 " + mute}}},
        {"unknown card: generic text, never the driver variant",
         {{"Reader U", true, "3B0102", false}},
         {{true, title,
           localizedFormat("win_health_reader_card", "Reader U",
                           L("win_health_reader_card_inserted"), "3B0102")}}},
        {"known card with its driver",
         {{"Reader K", true, known.atr, false}},
         {{true, title,
           localizedFormat("win_health_reader_card_driver", "Reader K",
                           known.name + " (" + known.issuer + ")", known.atr, driver->name,
                           driver->url)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sources = quietMachine(fixedNow());
        // The reference to the loop variable is good for as long as it is used, since run is
        // called within the same pass.
        sources.readers = [&c] { return c.readers; };
        EXPECT_EQ(rowsTitled(HealthCheck::run({}, sources), title), c.rows);
    }
    // The mute text is the key's text itself, not a format with arguments.
    EXPECT_EQ(mute.find("%@"), std::string::npos);
}

TEST(HealthCheckRows, DriverRowForEachDiagnosis) {
    // One character over the limit of 130. The clipped form is 130 letters plus an ellipsis, which
    // is one character but three bytes in UTF-8.
    const std::string long131(131, 'e');
    const std::string clipped = std::string(130, 'e') + "\xE2\x80\xA6";
    const std::string title = L("win_health_driver");
    struct Case {
        const char* name;
        nlohmann::json diagnosis;
        Row row;
    };
    // Two paths lead to a red row. With the code NO_DRIVER, no code, or a code that is not a
    // string, the message is clipped and put into the "not found" text. Any other string code,
    // such as CARD_ERROR, passes the message on as it is, with all its 131 characters. A message
    // that is not a string counts as empty, and a wrong JSON type must not throw.
    const std::vector<Case> cases = {
        {"loaded",
         {{"library", "/usr/lib/softhsm/libsofthsm2.so"}},
         {true, title, "/usr/lib/softhsm/libsofthsm2.so"}},
        {"empty library counts as none",
         {{"library", ""}, {"library_error", "x"}},
         {false, title, localizedFormat("win_health_driver_not_found", "x")}},
        {"not found, long message clipped",
         {{"library", nullptr}, {"library_error", long131}, {"library_error_code", "NO_DRIVER"}},
         {false, title, localizedFormat("win_health_driver_not_found", clipped)}},
        {"other code: message whole and unformatted",
         {{"library", nullptr}, {"library_error", long131}, {"library_error_code", "CARD_ERROR"}},
         {false, title, long131}},
        {"code not a text",
         {{"library", nullptr}, {"library_error", "boom"}, {"library_error_code", 7}},
         {false, title, localizedFormat("win_health_driver_not_found", "boom")}},
        {"error not a text",
         {{"library", nullptr}, {"library_error", 3}},
         {false, title, localizedFormat("win_health_driver_not_found", "")}},
        {"exactly 130 characters stay whole",
         {{"library", nullptr}, {"library_error", std::string(130, 'e')}},
         {false, title, localizedFormat("win_health_driver_not_found", std::string(130, 'e'))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sources = quietMachine(fixedNow());
        sources.diagnose = [&c] { return c.diagnosis; };
        EXPECT_EQ(rowsTitled(HealthCheck::run({}, sources), title), std::vector<Row>{c.row});
    }
}

// Pins the rule that the certificate row turns red on the calendar day of expiry, not at the exact
// moment.
TEST(HealthCheckRows, CertificateExpiringTodayIsRedAndTomorrowGreen) {
    ScopedTimeZone zone("Europe/Istanbul");
    const Bytes der = TestPki::shared().ecSigner.der;
    const auto facts = HealthCheck::CertificateFacts::read(der);
    EXPECT_EQ(facts.owner, "Mehmet \u00d6z");
    // The cases are placed around the fixture's own expiry, so they hold whatever date the
    // generated certificate carries.
    const auto dayOfExpiry = startOfIstanbulDay(facts.notAfter);
    struct Case {
        const char* name;
        Clock::time_point now;
        Row certificate;
    };
    // At local midnight of the expiry day 0 days are left and the row is red, though the
    // certificate may have hours to run. One second earlier the local clock shows 23:59:59 of the
    // day before, 1 day is left and the row is green.
    const std::vector<Case> cases = {
        {"expires later today",
         dayOfExpiry,
         {false, L("win_health_certificate"),
          localizedFormat("win_health_certificate_expired", facts.owner)}},
        {"expires tomorrow",
         dayOfExpiry - std::chrono::seconds(1),
         {true, L("win_health_certificate"),
          localizedFormat("win_health_certificate_days_left", facts.owner, "1")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sources = quietMachine(c.now);
        sources.certificate = [der] { return der; };
        const auto rows = HealthCheck::run({}, sources);
        // The rows after the card row are checked by their distance from it, which also fixes the
        // order card, certificate, provider, PIN. The rows ahead of it do not matter here.
        const auto card = std::find_if(
            rows.begin(), rows.end(), [](const Row& r) { return r.title == L("win_health_card"); });
        // The iterator is dereferenced and advanced below, so a missing card row has to end the
        // test.
        ASSERT_NE(card, rows.end());
        EXPECT_EQ(*card, (Row{true, L("win_health_card"), L("win_health_card_seen")}));
        EXPECT_EQ(*(card + 1), c.certificate);
        // The test root is no authority of the table.
        EXPECT_EQ(*(card + 2),
                  (Row{true, L("win_health_provider"), L("win_health_provider_unlisted")}));
        EXPECT_EQ((card + 3)->title, L("win_health_pin"));
    }
}

TEST(HealthCheckRows, UnreadableCertificateShowsTheClippedReason) {
    auto sources = quietMachine(fixedNow());
    // The header 30 03 promises three bytes of content and only two follow. The card did hand over
    // bytes, yet its row is red: a certificate that cannot be read counts as a card not seen.
    sources.certificate = [] { return Bytes{0x30, 0x03, 0x02, 0x01}; };  // cut short
    auto rows = rowsTitled(HealthCheck::run({}, sources), L("win_health_card"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].ok);
    EXPECT_EQ(rows[0].detail, localizedFormat("win_health_card_not_seen", "malformed DER"));

    const std::string reason(200, 'r');
    // The return type is spelled out because a lambda that only throws would be deduced as void.
    // 200 characters go in; 130 and an ellipsis come out.
    sources.certificate = [reason]() -> Bytes { throw CardError(reason, std::nullopt); };
    rows = rowsTitled(HealthCheck::run({}, sources), L("win_health_card"));
    EXPECT_EQ(rows[0].detail,
              localizedFormat("win_health_card_not_seen", std::string(130, 'r') + "\xE2\x80\xA6"));
}

TEST(HealthCheckRows, EndpointAndPinRows) {
    const std::string medula = L("win_health_erecete_endpoint");
    const std::string tls = L("win_health_tls_endpoint");
    struct Case {
        const char* name;
        LocalServicesStatus services;
        std::optional<std::string> tlsFailure;
        Row medulaRow, tlsRow;
    };
    // In the last case the first holder is app and the prescription row is still red, so that
    // holder has no say in it. An older service on the port counts as served and is green with its
    // own text. A stopped TLS service shows its reason if there is one, otherwise the plain "not
    // listening" text.
    const std::vector<Case> cases = {
        {"all served",
         allServed,
         std::nullopt,
         {true, medula, L("win_health_erecete_running")},
         {true, tls, L("win_health_tls_running")}},
        {"older service holds 3063; 5051 failed",
         {Holder::none, Holder::legacy, false},
         std::string("port 5051 in use"),
         {true, medula, L("win_health_erecete_legacy")},
         {false, tls, localizedFormat("main_tls_service_failed", "port 5051 in use")}},
        {"nobody serves; 5051 down without a reason",
         {Holder::app, Holder::none, false},
         std::nullopt,
         {false, medula, L("win_health_erecete_not_listening")},
         {false, tls, L("win_health_erecete_not_listening")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sources = quietMachine(fixedNow());
        sources.tlsFailure = [&c] { return c.tlsFailure; };
        const auto rows = HealthCheck::run(c.services, sources);
        EXPECT_EQ(rowsTitled(rows, medula), std::vector<Row>{c.medulaRow});
        EXPECT_EQ(rowsTitled(rows, tls), std::vector<Row>{c.tlsRow});
    }
    // The endpoint cases leave the PIN source as quietMachine sets it, so the green PIN row needs
    // a machine of its own.
    auto sources = quietMachine(fixedNow());
    sources.pinHeld = [] { return true; };
    EXPECT_EQ(rowsTitled(HealthCheck::run({}, sources), L("win_health_pin")),
              (std::vector<Row>{{true, L("win_health_pin"), L("win_health_pin_entered")}}));
}

TEST(HealthCheckRows, FiveRefusedOriginsShowTheThreeNewest) {
    ScopedTimeZone zone("Europe/Istanbul");
    // The record is shared by the whole process, so notes of earlier tests would otherwise take
    // part in the order.
    LocalSigningService::resetNotesForTesting();
    // Through the local services' own record: a repeated refusal moves its origin to the front.
    LocalSigningService::noteRejected("https://a.example", utc(2026, 12, 17, 8, 0));
    LocalSigningService::noteRejected("https://b.example", utc(2026, 12, 17, 8, 1));
    LocalSigningService::noteRejected("https://c.example", utc(2026, 12, 17, 8, 2));
    LocalSigningService::noteRejected("https://d.example", utc(2026, 12, 17, 8, 3));
    LocalSigningService::noteRejected("https://e.example", utc(2026, 12, 17, 8, 4));
    // The second note for b gives it a new time and the first place. The order is then b, e, d, c,
    // a, and the row shows the first three.
    LocalSigningService::noteRejected("https://b.example", utc(2026, 12, 17, 21, 5));
    auto sources = quietMachine(fixedNow());
    // Only this source is the live one, so the row is built from what noteRejected stored while
    // the rest of the machine stays made up.
    sources.rejected = HealthCheck::Sources::live().rejected;
    const auto rows = HealthCheck::run(allServed, sources);
    // The row comes last and is red. Its times are local: 08:04 UTC reads 11:04, and 21:05 UTC on
    // the 17th reads 00:05 on the 18th.
    EXPECT_EQ(rows.back(), (Row{false, L("win_health_rejected_sites"),
                                localizedFormat("win_health_rejected_sites_detail",
                                                "https://b.example (18.12.2026 00:05), "
                                                "https://e.example (17.12.2026 11:04), "
                                                "https://d.example (17.12.2026 11:03)")}));
    LocalSigningService::resetNotesForTesting();
    EXPECT_TRUE(
        rowsTitled(HealthCheck::run(allServed, sources), L("win_health_rejected_sites")).empty());
}

TEST(HealthCheckDays, CalendarDaysInTheLocalZone) {
    ScopedTimeZone zone("Europe/Istanbul");  // +03:00 all year
    struct Case {
        const char* name;
        Clock::time_point now, expiry;
        int days;
    };
    // Days are counted between local dates, not in spans of 24 hours. 20:30 UTC is 23:30 on the
    // 17th and 21:10 UTC is 00:10 on the 18th, so 40 minutes make 1 day. An expiry half an hour
    // ago on the same local date still gives 0; only an earlier date is negative. From 28 February
    // to 1 March 2028 the 29th counts too, which makes 2.
    const std::vector<Case> cases = {
        {"40 minutes, but past local midnight", utc(2026, 12, 17, 20, 30),
         utc(2026, 12, 17, 21, 10), 1},
        {"later today", utc(2026, 12, 17, 6, 0), utc(2026, 12, 17, 20, 0), 0},
        {"earlier today", utc(2026, 12, 17, 22, 0), utc(2026, 12, 17, 21, 30), 0},
        {"yesterday", utc(2026, 12, 17, 6, 0), utc(2026, 12, 16, 20, 0), -1},
        {"a year", utc(2026, 12, 17, 6, 0), utc(2027, 12, 17, 6, 0), 365},
        {"across a leap day", utc(2028, 2, 28, 6, 0), utc(2028, 3, 1, 6, 0), 2},
    };
    for (const Case& c : cases) EXPECT_EQ(HealthCheck::daysLeft(c.expiry, c.now), c.days) << c.name;
}

// A real token through the real driver: the rows the card gives.
TEST(HealthCheckLive, RowsOfASoftHsmToken) {
    const auto& signer = TestPki::shared().ecSigner;
    // The callback gives the token a card with a known label, PIN, key and certificate, so that
    // the rows below can be stated exactly.
    auto hsm = SoftHsmToken::fromCache("health-check-card", [&signer](SoftHsmToken& t) {
        t.addCard("Health Card", "123456", signer.keyPem, signer.der);
    });
    Pkcs11::unloadForTesting();
    ScopedSupportFolder support;
    // An empty PIN without a serial stands for no PIN held; the PIN row is expected red on the
    // first run.
    PinSession::set("", std::nullopt);
    // SoftHSM2 also lists an empty token: the card is chosen, as a user would.
    CardSelection::setSelectedSerial(hsm->serialOf("Health Card"));

    // No sources are passed here, so the check asks the real driver, card and session instead of
    // made-up ones.
    auto rows = HealthCheck::run(allServed);
    EXPECT_EQ(rowsTitled(rows, L("win_health_driver")),
              (std::vector<Row>{{true, L("win_health_driver"), SoftHsmToken::module}}));
    EXPECT_EQ(rowsTitled(rows, L("win_health_card")),
              (std::vector<Row>{{true, L("win_health_card"), L("win_health_card_seen")}}));
    const auto facts = HealthCheck::CertificateFacts::read(signer.der);
    EXPECT_EQ(
        rowsTitled(rows, L("win_health_certificate")),
        (std::vector<Row>{{true, L("win_health_certificate"),
                           localizedFormat("win_health_certificate_days_left", "Mehmet \u00d6z",
                                           HealthCheck::daysLeft(facts.notAfter))}}));
    EXPECT_EQ(rowsTitled(rows, L("win_health_pin")).at(0).ok, false);
    // The machine running the test may have real readers or none. Each gives one row, and an empty
    // list still gives the single "none" row, hence the minimum of 1.
    EXPECT_EQ(rowsTitled(rows, L("win_health_reader")).size(),
              std::max<std::size_t>(1, CardMonitor::snapshot().size()));

    // A PIN in the session turns the PIN row green; the PIN itself appears nowhere.
    PinSession::set("123456", hsm->serialOf("Health Card"));
    rows = HealthCheck::run(allServed);
    EXPECT_EQ(rowsTitled(rows, L("win_health_pin")).at(0),
              (Row{true, L("win_health_pin"), L("win_health_pin_entered")}));
    // Every row is searched, not just the PIN row, since a driver or card message could carry the
    // PIN as well.
    for (const Row& r : rows) EXPECT_EQ(r.detail.find("123456"), std::string::npos) << r.title;
    PinSession::set("", std::nullopt);

    // Without a driver the card row gives the card layer's reason.
    Pkcs11::unloadForTesting();
    // Both ways to a driver are closed: the variable names a file that does not exist, and the
    // search tables below are empty. With only one of them closed an installed driver could still
    // be found.
    ScopedEnv noDriver("EIMZA_PKCS11_LIB", std::string("/nonexistent/libnothing.so"));
    Pkcs11::setSearchTablesForTesting(Pkcs11::SearchTables{});
    rows = HealthCheck::run(allServed);
    EXPECT_FALSE(rowsTitled(rows, L("win_health_driver")).at(0).ok);
    EXPECT_FALSE(rowsTitled(rows, L("win_health_card")).at(0).ok);
    // With no card there is no certificate to judge, so the row is left out instead of shown in
    // red.
    EXPECT_TRUE(rowsTitled(rows, L("win_health_certificate")).empty());
    // Tables, loaded driver and chosen card belong to the whole process, so they are put back for
    // the tests that follow.
    Pkcs11::setSearchTablesForTesting(std::nullopt);
    Pkcs11::unloadForTesting();
    CardSelection::setSelectedSerial(std::nullopt);
}
