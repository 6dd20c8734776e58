// The desk text formats (dates, sizes, short digests, the envelope line), the site-link rule that
// only opens addresses on a source's own web site, the site button and the status strip, with
// screenshots in light and dark.

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

#include "../../QtTestApp.h"
#include "../../Screenshots.h"
#include "TestSupport.h"
#include "app/desk/pages/DeskFormat.h"
#include "app/desk/pages/DeskRows.h"
#include "foundation/Localization.h"
#include "ui/UI.h"

// Checks the formatting functions through tables of input and expected text, and the site and
// strip widgets through their visible properties. Expected labels come from localizedFormat, so
// the checks do not depend on the interface language, while Region switches the default QLocale
// where separators and digits matter. openDeskSite receives its two outcomes as callbacks, which
// lets the tests record an opening or a refusal without a browser.
TAVREMUL_QT_TEST_APPLICATION;

namespace tavremul {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A moment given in the local time zone.
Clock::time_point local(int year, int month, int day, int hour, int minute) {
    // std::tm counts years from 1900 and months from 0, so December 2025 becomes 125 and 11. With
    // tm_isdst at -1, mktime works out summer time itself, and the moment reads the same on the
    // wall clock in whatever zone the test runs.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&t));
}

QString formatText(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

// Sets the user's region for one test and puts the previous one back.
struct Region {
    explicit Region(const char* name) { QLocale::setDefault(QLocale(QString::fromLatin1(name))); }
    // Leaves the C locale as the default, so checks after a Region's scope run under C.
    ~Region() { QLocale::setDefault(QLocale::c()); }
};

// The regions are chosen for their differences: Egyptian Arabic has digits of its own, and
// Thailand commonly counts Buddhist years, in which 2025 is 2568. Neither may reach the text.
TEST(DeskFormat, DatesKeepTheirPatternWhateverTheRegion) {
    for (const char* region : {"en_US", "tr_TR", "ar_EG", "th_TH"}) {
        SCOPED_TRACE(region);
        Region r(region);
        EXPECT_EQ(DeskFormat::dateTime(local(2025, 12, 31, 23, 59)), "31.12.2025 23:59");
        EXPECT_EQ(DeskFormat::dateTime(local(2025, 3, 5, 14, 7)), "05.03.2025 14:07");
    }
    // A missing time gives an empty text, not a placeholder.
    EXPECT_EQ(DeskFormat::dateTime(std::nullopt), "");
}

// Sizes are whole kilobytes rounded down, but at least 1 KB, even for zero and negative input.
// 1048575 bytes are one short of a megabyte and give 1023 KB; 1048576 switch to megabytes with one
// decimal. 10737418240 bytes stay 10240.0 MB: there is no larger unit and no thousands separator.
TEST(DeskFormat, SizesInKilobytesThenMegabytesWithTheRegionsSeparator) {
    const struct {
        std::int64_t bytes;
        const char* english;
        const char* turkish;
    } cases[] = {
        {-5, "1 KB", "1 KB"},
        {0, "1 KB", "1 KB"},
        {1023, "1 KB", "1 KB"},
        {1024, "1 KB", "1 KB"},
        {2048, "2 KB", "2 KB"},
        {1048575, "1023 KB", "1023 KB"},
        {1048576, "1.0 MB", "1,0 MB"},
        {1572864, "1.5 MB", "1,5 MB"},
        {10737418240, "10240.0 MB", "10240,0 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        {
            // The inner braces end this Region before the Turkish one begins, so the two never
            // overlap.
            Region r("en_US");
            EXPECT_EQ(DeskFormat::size(c.bytes), QString::fromUtf8(c.english));
        }
        Region r("tr_TR");
        EXPECT_EQ(DeskFormat::size(c.bytes), QString::fromUtf8(c.turkish));
    }
}

TEST(DeskFormat, ShortDigestsFromHexOrBase64) {
    // 4 + 56 + 4 hex digits make the 64 of a 32-byte digest; the short form keeps the first and
    // last four in upper case.
    const std::string lower = "3f2a" + std::string(56, '0') + "9c01";
    EXPECT_EQ(DeskFormat::shortDigest(lower), QString::fromUtf8("3F2A…9C01"));
    // The same 32 bytes in Base64.
    EXPECT_EQ(DeskFormat::shortDigest("PyoAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAnAE="),
              QString::fromUtf8("3F2A…9C01"));
    // Text that is no digest and a missing value both give an empty result.
    EXPECT_EQ(DeskFormat::shortDigest("not a digest"), "");
    EXPECT_EQ(DeskFormat::shortDigest(std::nullopt), "");
}

TEST(DeskFormat, EnvelopeLineJoinsTheKnownParts) {
    const auto due = local(2026, 1, 15, 12, 0);
    const auto sent = local(2026, 1, 2, 9, 30);
    const QString dot = QString::fromUtf8(" · ");
    const QString dueText = QString::fromStdString(localizedFormat("desk_due", "15.01.2026"));
    const QString signedText =
        QString::fromStdString(localizedFormat("desk_signed_count", "1", "3"));

    EnvelopeSummary full;
    full.sender = Person{};
    full.sender->name = "Ayşe Yılmaz";
    full.dueAt = due;
    full.signedCount = 1;
    full.recipientCount = 3;
    // The sent date is still unset, so the name is followed directly by the due date. Once set, it
    // takes the second place.
    EXPECT_EQ(DeskFormat::envelopeLine(full),
              QString::fromUtf8("Ayşe Yılmaz") + dot + dueText + dot + signedText);
    full.sentAt = sent;
    EXPECT_EQ(DeskFormat::envelopeLine(full), QString::fromUtf8("Ayşe Yılmaz") + dot +
                                                  "02.01.2026" + dot + dueText + dot + signedText);

    // An empty name and a count without recipients are left out together with their separators, so
    // nothing remains, not even a dot.
    EnvelopeSummary noName;
    noName.sender = Person{};
    noName.sender->name = "";
    noName.signedCount = 2;  // no recipients: no count
    EXPECT_EQ(DeskFormat::envelopeLine(noName), "");
}

// A missing value takes the label stored under the bare prefix, and an unknown one is quoted in a
// neutral sentence. A long value is cut: 60 letters become 39 and an ellipsis, 40 characters in
// all.
TEST(DeskFormat, ValuesTheTablesDoNotKnowGetANeutralLabelNotAKey) {
    struct Case {
        const char* prefix;
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {
        {"desk_status_", "completed", localizedFormat("desk_status_completed")},
        {"desk_status_", std::nullopt, localizedFormat("desk_status_")},
        {"desk_status_", "archived", localizedFormat("desk_value_unknown_status", "archived")},
        {"desk_recipient_", "bounced", localizedFormat("desk_value_unknown_status", "bounced")},
        {"desk_event_", "envelope.archived",
         localizedFormat("desk_value_unknown_event", "envelope.archived")},
        {"desk_event_", std::string(60, 'x'),
         localizedFormat("desk_value_unknown_event", std::string(39, 'x') + "\u2026")},
    };
    for (const Case& c : cases) {
        const QString shown = deskValueText(c.prefix, c.value);
        // Catches a lookup that falls back to returning its own key.
        EXPECT_FALSE(shown.startsWith("desk_")) << shown.toStdString();
        EXPECT_EQ(shown.toStdString(), c.expected) << c.prefix << c.value.value_or("-");
    }
}

TEST(DeskSite, OpensOnlyAddressesOnTheSourcesOwnSite) {
    std::map<DeskSource, DeskSourceConfig> configs;
    // The root has a path, yet /envelopes/1 outside it opens: scheme, host and port decide, not
    // the path.
    configs[DeskSource::tavremul].webRoot = "https://imza.example.com/app";
    configs[DeskSource::marovelt].webRoot = std::nullopt;
    // Upper case in the host and an explicit port 443 still name the same https site. A host that
    // merely begins with the site's name, plain http or another port is refused. A source without
    // a web root refuses even a well-formed address, and an empty or missing address triggers
    // neither callback.
    const struct {
        DeskSource source;
        std::optional<std::string> address;
        const char* outcome;  // "open", "refuse" or "" (nothing at all)
    } cases[] = {
        {DeskSource::tavremul, "https://imza.example.com/envelopes/1", "open"},
        {DeskSource::tavremul, "https://IMZA.Example.COM:443/envelopes/1", "open"},
        {DeskSource::tavremul, "https://imza.example.com.evil.test/x", "refuse"},
        {DeskSource::tavremul, "https://imza.example.comx/x", "refuse"},
        {DeskSource::tavremul, "http://imza.example.com/envelopes/1", "refuse"},
        {DeskSource::tavremul, "https://imza.example.com:8443/x", "refuse"},
        {DeskSource::tavremul, "javascript:alert(1)", "refuse"},
        {DeskSource::tavremul, "not an address", "refuse"},
        {DeskSource::marovelt, "https://imza.example.com/envelopes/1", "refuse"},
        {DeskSource::tavremul, "", ""},
        {DeskSource::tavremul, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.value_or("<none>"));
        std::vector<std::string> opened;
        int refused = 0;
        openDeskSite(c.source, c.address, configs,
                     {[&](const std::string& a) { opened.push_back(a); }, [&] { ++refused; }});
        const std::string outcome = !opened.empty() ? "open" : refused ? "refuse" : "";
        EXPECT_EQ(outcome, c.outcome);
        // The outcome above would hide a refusal that came along with an opening, so at most one
        // callback is allowed.
        EXPECT_LE(opened.size() + refused, 1u);
        if (!opened.empty()) {
            // The address is passed on as received: the mixed-case host and the :443 are not
            // rewritten.
            EXPECT_EQ(opened.front(), *c.address);
        }
    }
}

TEST(DeskSite, ButtonIsDisabledWithoutAnAddressAndProminentWithAccent) {
    const DeskSiteButton none(DeskSource::tavremul, std::string(), "desk_sign_on_site", true);
    EXPECT_FALSE(none.isEnabled());
    const DeskSiteButton absent(DeskSource::tavremul, std::nullopt, "desk_open_on_site", false);
    EXPECT_FALSE(absent.isEnabled());
    const DeskSiteButton sign(DeskSource::tavremul, "https://x.test/e", "desk_sign_on_site", true);
    EXPECT_TRUE(sign.isEnabled());
    EXPECT_TRUE(sign.isAccent());
    EXPECT_EQ(sign.text(), formatText("desk_sign_on_site") + QString::fromUtf8(" ↗"));
}

TEST(DeskStrip, WrapsItsTextAndShowsInLightAndDark) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(20, 20, 20, 20);
    // Doubled below so that it needs more than two lines in the 380 pixels that the margins leave
    // of 420.
    const QString longText = QString::fromStdString(
        localizedFormat("desk_source_unreachable", "Tavremul Masa", "10:40"));
    auto* warning = new DeskStrip(ui::UI::orange, longText + " " + longText);
    column->addWidget(warning);
    column->addWidget(
        new DeskStrip(ui::UI::green, QString::fromUtf8("Paket kaydedildi: <b>x</b>.zip")));
    column->addStretch();
    window.resize(420, 220);
    window.show();
    QApplication::processEvents();
    // Plain text keeps markup in a message, such as the <b> in the second strip's file name, as
    // ordinary characters.
    EXPECT_EQ(warning->findChild<QLabel*>()->textFormat(), Qt::PlainText);
    EXPECT_GT(warning->height(), warning->findChild<QLabel*>()->fontMetrics().height() * 2)
        << "the long text wraps and its height is not cut";

    test::saveScreenshot(&window, "desk-strip");
}

}  // namespace
}  // namespace tavremul
