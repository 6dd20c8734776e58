// The referral window and the plan and usage page, which read and raise the same usage counters:
// the share addresses and their encoding, counting only a share that happened, the reward note,
// the keys of the window; the quota at its edges, the counters on the page, and pictures of both
// in light and dark.

#include <QApplication>
#include <QClipboard>
#include <QLocale>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <fstream>

#include "../DeskState.h"
#include "../QtTestApp.h"
#include "../Screenshots.h"
#include "app/desk/manager/DeskManager.h"
#include "app/model/AppModel.h"
#include "app/support/Referral.h"
#include "app/support/SubscriptionPage.h"
#include "foundation/Localization.h"
#include "records/UsageStatistics.h"
#include "ui/Buttons.h"
#include "ui/Text.h"
#include "ui/ToolWindow.h"
#include "ui/UI.h"

// Drives the share code and the plan page through the usage counters file: a test writes the
// counts, lets the code read or raise them, and compares the result. The window tests put a
// FakeDesktop between the view and the real desktop, so that a share succeeds or fails as told,
// while the page tests set the desk state and build pages over it. The fixtures put back what
// outlives a test, such as the environment, the desk state and the default locale. Counters are
// not put back at the end, so a test that depends on them has to write its own first.
TAVREMUL_QT_TEST_APPLICATION;

namespace tavremul::app {
namespace {

using Referral::Channel;

QString referralText(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

// Replaces every usage counter with `lines` ("key=value" each).
void setCounters(const std::string& lines) {
    // An output stream does not create missing folders; without this the write would fail silently
    // on a fresh data folder.
    std::filesystem::create_directories(UsageStatistics::file().parent_path());
    {
        // The inner block closes the stream, so the lines are on disk before the counters are read
        // again. Truncating drops the counters of an earlier call, and one that is not named again
        // reads as 0.
        std::ofstream out(UsageStatistics::file(), std::ios::trunc);
        out << lines;
    }
    // Forgets the counts held in memory; otherwise the next read could still give the values from
    // before the write.
    UsageStatistics::resetForTesting();
}

// Text outside ASCII is escaped byte by byte in UTF-8: ş is U+015F, the bytes C5 9F, so it becomes
// %C5%9F, and € needs three escapes. A space has to be %20 and not a plus sign, which a mailto
// address would show as a plus.
TEST(ReferralEncoding, KeepsOnlyTheUnreservedCharacters) {
    struct Case {
        QString plain;
        QString encoded;
    } cases[] = {
        {"ABCXYZabcxyz0189-._~", "ABCXYZabcxyz0189-._~"},
        {"a b", "a%20b"},
        {"&=?+/#%", "%26%3D%3F%2B%2F%23%25"},
        {"\n\r\t", "%0A%0D%09"},
        {QString::fromUtf8("ş İ ğ"), "%C5%9F%20%C4%B0%20%C4%9F"},
        {QString::fromUtf8("€"), "%E2%82%AC"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Referral::encode(c.plain), c.encoded) << c.plain;
}

TEST(ReferralEncoding, AddressesOfTheFourShareChannels) {
    // The subject and body hold characters that would split or end a query field if they went in
    // raw: an ampersand, a question mark, an equals sign and a line break.
    const QString subject = QString::fromUtf8("Tavremul & İmza?");
    const QString body = QStringLiteral("a=b\nc");
    // The expected escapes are written out by hand and do not come from Referral::encode, so a
    // mistake in the encoder cannot appear on both sides and cancel out.
    const QString s = "Tavremul%20%26%20%C4%B0mza%3F";
    const QString b = "a%3Db%0Ac";
    struct Case {
        Channel channel;
        QString address;
    } cases[] = {
        {Channel::email, "mailto:?subject=" + s + "&body=" + b},
        {Channel::gmail, "https://mail.google.com/mail/?view=cm&fs=1&su=" + s + "&body=" + b},
        {Channel::outlook,
         "https://outlook.live.com/mail/0/deeplink/compose?subject=" + s + "&body=" + b},
        {Channel::whatsapp, "https://wa.me/?text=" + s + "%0A%0A" + b},
    };
    for (const Case& c : cases) {
        const QString address = Referral::address(c.channel, subject, body);
        EXPECT_EQ(address, c.address);
        // The address reaches the desktop byte for byte: QUrl keeps every escape.
        const QUrl url = QUrl::fromEncoded(address.toLatin1(), QUrl::StrictMode);
        // Strict mode makes a malformed escape an invalid address; the tolerant default would
        // repair it quietly and hide the mistake.
        EXPECT_TRUE(url.isValid()) << address;
        EXPECT_EQ(QString::fromLatin1(url.toEncoded()), address);
    }
    // Copying has no address to open, and the empty string says so.
    EXPECT_TRUE(Referral::address(Channel::copy, subject, body).isEmpty());
}

// The note takes the shares made and the shares left until ten: 9 gives 9 and 1. From 10 on the
// text no longer changes, so 25 reads the same as 10.
TEST(ReferralNote, ProgressUntilTheTenthShare) {
    struct Case {
        std::int64_t shares;
        QString note;
    } cases[] = {
        {0, QString::fromStdString(localizedFormat("win_referral_reward_progress", 0, 10))},
        {9, QString::fromStdString(localizedFormat("win_referral_reward_progress", 9, 1))},
        {10, referralText("win_referral_reward_earned")},
        {25, referralText("win_referral_reward_earned")},
    };
    for (const Case& c : cases) EXPECT_EQ(Referral::rewardText(c.shares), c.note) << c.shares;
    // The numbers are in the text, in both languages.
    EXPECT_TRUE(Referral::rewardText(9).contains('9'));
    EXPECT_TRUE(Referral::rewardText(9).contains('1'));
}

// A desktop that records what it was given and answers as told.
struct FakeDesktop {
    QStringList opened;
    QStringList copied;
    // The answers are read at the moment of the call, so a test can change them after the
    // environment is installed. A refused call is still recorded.
    bool opens = true;
    bool copies = true;

    // The two functions keep a pointer to this object, so it must outlive the environment made
    // from it. The fixture ensures that by removing the environment in TearDown, before its
    // members are destroyed.
    Referral::Environment environment() {
        return {[this](const QString& address) {
                    opened << address;
                    return opens;
                },
                [this](const QString& shared) {
                    copied << shared;
                    return copies;
                }};
    }
};

class ReferralWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Starting from 3 tells a count that was raised (4) from one that was started over (1).
        setCounters("tavsiye=3\n");
        Referral::setForTesting(desktop.environment());
    }
    void TearDown() override {
        if (QWidget* window = ui::ToolWindow::window("referral")) window->close();
        // The window may still be registered just after close(), and a following openReferral
        // would then find the old one. The fake desktop stays in place until the wait ends.
        test::waitUntil([] { return !ui::ToolWindow::window("referral"); });
        Referral::setForTesting(std::nullopt);
    }
    // Goes through the same entry point as the application and then looks the view up in the
    // registered window. The result is null when there is no window or no view in it, so callers
    // assert it before use.
    ReferralView* openView() {
        openReferral();
        QWidget* window = ui::ToolWindow::window("referral");
        return window ? window->findChild<ReferralView*>() : nullptr;
    }

    FakeDesktop desktop;
};

TEST_F(ReferralWindowTest, ASuccessfulShareCountsOnceAndClosesTheWindow) {
    const QString subject = referralText("win_referral_subject");
    const QString body = referralText("win_referral_body");
    for (Channel channel : {Channel::email, Channel::gmail, Channel::outlook, Channel::whatsapp}) {
        const std::int64_t before = UsageStatistics::value("tavsiye");
        ReferralView* view = openView();
        ASSERT_TRUE(view);
        EXPECT_EQ(view->channel(), Channel::email);  // every new window starts on mail
        view->choose(channel);
        view->proceed();
        // last() needs a non-empty list, so the test stops here if nothing was opened.
        ASSERT_FALSE(desktop.opened.isEmpty());
        EXPECT_EQ(desktop.opened.last(), Referral::address(channel, subject, body));
        EXPECT_EQ(UsageStatistics::value("tavsiye"), before + 1);
        // The next round needs this window gone: a second opening would bring it forward with its
        // old choice, and the check for mail as the first channel would fail.
        EXPECT_TRUE(test::waitUntil([] { return !ui::ToolWindow::window("referral"); }));
    }
    // The count is stored, not only held in memory.
    UsageStatistics::resetForTesting();
    // Three from SetUp and one for each of the four channels make 7, now read back from the file.
    EXPECT_EQ(UsageStatistics::value("tavsiye"), 7);
}

TEST_F(ReferralWindowTest, ARefusedShareLeavesEverythingAsItWas) {
    desktop.opens = false;
    desktop.copies = false;
    ReferralView* view = openView();
    ASSERT_TRUE(view);
    // Gmail goes through the opener and copy through the clipboard, so both kinds of refusal are
    // covered in one window.
    for (Channel channel : {Channel::gmail, Channel::copy}) {
        view->choose(channel);
        view->proceed();
        EXPECT_EQ(UsageStatistics::value("tavsiye"), 3);
        ASSERT_EQ(ui::ToolWindow::window("referral"), view->window());
        EXPECT_EQ(view->channel(), channel);
    }
    // One entry in each list: the copy attempt opened no address, and the refused Gmail share did
    // not fall back to copying.
    EXPECT_EQ(desktop.opened.size(), 1);
    ASSERT_EQ(desktop.copied.size(), 1);
    EXPECT_EQ(desktop.copied.first(),
              referralText("win_referral_subject") + "\n\n" + referralText("win_referral_body"));
}

TEST_F(ReferralWindowTest, TheCopyIsCountedOnlyWhenTheClipboardHoldsTheText) {
    // The real clipboard of the platform: the text is read back before the share counts.
    Referral::setForTesting(std::nullopt);
    // Puts a different text there first, so the comparison below cannot pass on something left by
    // an earlier test.
    QGuiApplication::clipboard()->setText("earlier");
    ReferralView* view = openView();
    ASSERT_TRUE(view);
    view->choose(Channel::copy);
    view->proceed();
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              referralText("win_referral_subject") + "\n\n" + referralText("win_referral_body"));
    EXPECT_EQ(UsageStatistics::value("tavsiye"), 4);

    // The real opener refuses what is not a mail or web address, without a message.
    const Referral::Environment real = Referral::desktopEnvironment();
    EXPECT_FALSE(real.open("file:///etc/passwd"));
    EXPECT_FALSE(real.open("not an address"));
    // A plain http address is refused too, although it is a web address.
    EXPECT_FALSE(real.open("http://example.com/"));
}

TEST_F(ReferralWindowTest, KeysRowsAndASecondOpening) {
    ReferralView* view = openView();
    ASSERT_TRUE(view);
    QWidget* window = view->window();
    window->activateWindow();
    // Keyboard focus and window shortcuts depend on an active window, so the test stops here if
    // the platform does not activate it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));

    // A click at the far end of a row (not on the mark) chooses it.
    ReferralOption* whatsapp = view->option(Channel::whatsapp);
    QTest::mouseClick(whatsapp, Qt::LeftButton, {},
                      QPoint(whatsapp->width() - 3, whatsapp->height() / 2));
    EXPECT_EQ(view->channel(), Channel::whatsapp);
    EXPECT_TRUE(whatsapp->isChecked());
    EXPECT_FALSE(view->option(Channel::email)->isChecked());

    // A second opening brings the same window forward with its choice.
    openReferral();
    EXPECT_EQ(ui::ToolWindow::window("referral"), window);
    EXPECT_EQ(view->channel(), Channel::whatsapp);

    // Return shares through the chosen channel.
    desktop.opens = false;
    // The refusal set above keeps the window open after this attempt, which leaves it there for
    // the Escape check and the count at 3.
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_EQ(desktop.opened.size(), 1);
    EXPECT_TRUE(desktop.opened.first().startsWith("https://wa.me/?text="));
    EXPECT_EQ(UsageStatistics::value("tavsiye"), 3);

    // Escape closes without sharing or counting.
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_TRUE(test::waitUntil([] { return !ui::ToolWindow::window("referral"); }));
    EXPECT_EQ(desktop.opened.size(), 1);
    EXPECT_EQ(UsageStatistics::value("tavsiye"), 3);
}

TEST_F(ReferralWindowTest, Pictures) {
    // Nine is the last count that still shows the progress note.
    setCounters("tavsiye=9\n");
    ReferralView* view = openView();
    ASSERT_TRUE(view);
    view->choose(Channel::gmail);
    test::saveScreenshot(view->window(), "referral", test::Background::followsAppearance);
}

// The texts shown in a widget, by object name.
QString shownText(const QWidget* page, const char* name) {
    const auto* label = page->findChild<const QLabel*>(QString::fromLatin1(name));
    // A missing label gives a text that no expectation uses, so the comparison fails readably
    // instead of crashing on a null pointer. It also differs from a label that is there but empty.
    return label ? label->text() : QString("<none>");
}

class SubscriptionPageTest : public ::testing::Test {
protected:
    void SetUp() override { test::setDeskState({}); }
    void TearDown() override {
        test::setDeskState({});
        // The default locale belongs to the whole process; left at Turkish or English, it would
        // change how numbers are grouped in later tests.
        QLocale::setDefault(QLocale::c());
    }
};

// The limit is 1000. The percentage is rounded down, so 899 gives 89 and not 90, and near starts
// at exactly 900. Past the limit the remaining count stays at 0 and the bar at 1000, while the
// percentage goes on: 1500 gives 150.
TEST_F(SubscriptionPageTest, QuotaAtItsEdges) {
    struct Case {
        std::int64_t used;
        std::int64_t remaining;
        std::int64_t percent;
        Quota::State state;
        std::int64_t bar;
        const char* note;
    } cases[] = {
        {0, 1000, 0, Quota::State::normal, 0, "win_stats_quota_note"},
        {899, 101, 89, Quota::State::normal, 899, "win_stats_quota_note"},
        {900, 100, 90, Quota::State::near, 900, "win_stats_quota_90"},
        {999, 1, 99, Quota::State::near, 999, "win_stats_quota_90"},
        {1000, 0, 100, Quota::State::full, 1000, "win_stats_quota_full"},
        {1500, 0, 150, Quota::State::full, 1000, "win_stats_quota_full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.used);
        const Quota quota = Quota::of(c.used);
        EXPECT_EQ(quota.remaining, c.remaining);
        EXPECT_EQ(quota.percent, c.percent);
        EXPECT_EQ(quota.state, c.state);

        // The page reads the same figures from the counters: the quota's eight counters add up,
        // e-prescriptions and referrals never count.
        const std::int64_t pdf = c.used / 2;
        // The second counter takes what the halving leaves, so odd numbers lose nothing: 899
        // becomes 449 and 450. If the 40 and 12 were counted as well, 899 would become 951 and
        // wrongly read as near.
        setCounters("pdf=" + std::to_string(pdf) + "\ndogrulama=" + std::to_string(c.used - pdf) +
                    "\nerecete=40\ntavsiye=12\n");
        SubscriptionPage page(DeskManager::shared());
        EXPECT_EQ(shownText(&page, "quota-usage"),
                  QString::fromStdString(
                      localizedFormat("win_stats_quota_usage", c.used, 1000, c.remaining)));
        EXPECT_EQ(shownText(&page, "quota-percent"), QString::number(c.percent) + " %");
        EXPECT_EQ(shownText(&page, "quota-note"), referralText(c.note));
        auto* bar = page.findChild<QuotaBar*>();
        ASSERT_TRUE(bar);
        EXPECT_EQ(bar->value(), c.bar);
        // The tint: none when normal, orange when near, red when full.
        const auto light = [](const std::optional<ui::DynamicColor>& colour) {
            // No tint becomes an invalid colour, which equals no real one, so a bar that is tinted
            // when it should not be fails the comparison.
            return colour ? colour->resolve(ui::Appearance::light) : QColor();
        };
        const std::optional<ui::DynamicColor> tint =
            c.state == Quota::State::full   ? std::optional(ui::UI::red)
            : c.state == Quota::State::near ? std::optional(ui::UI::orange)
                                            : std::nullopt;
        EXPECT_EQ(light(bar->tint()), light(tint));
        EXPECT_EQ(shownText(&page, "counter-erecete"), "40");
        EXPECT_EQ(shownText(&page, "counter-tavsiye"), "12");
    }
}

TEST_F(SubscriptionPageTest, CountersPackagesAndTheDays) {
    setCounters("word=1234567\nabone_kurumsal=0\nabone_bireysel=1\n");
    // Set before the page is built, because the counter texts are grouped by the default locale:
    // dots in Turkish, commas in the American English used further down.
    QLocale::setDefault(QLocale(QLocale::Turkish, QLocale::Turkey));
    {
        SubscriptionPage page(DeskManager::shared());
        EXPECT_EQ(shownText(&page, "counter-word"), "1.234.567");
        EXPECT_EQ(shownText(&page, "counter-excel"), "0");  // absent counts 0
        // Gathers the text of the labels in the page, since the package states are looked up by
        // their words and not by object name.
        const QStringList shown = [&] {
            QStringList all;
            for (const QLabel* label : page.findChildren<const QLabel*>()) all << label->text();
            return all;
        }();
        EXPECT_TRUE(shown.contains(referralText("win_stats_none")));  // corporate flag stored as 0
        EXPECT_TRUE(
            shown.contains(referralText("win_stats_active")));  // individual flag stored as 1
        EXPECT_FALSE(shown.contains(referralText("win_stats_available")));
        // Installed now (the counters file had no stamp): today, 0 days.
        EXPECT_TRUE(shownText(&page, "usage-heading")
                        .endsWith(QString::fromStdString(localizedFormat(
                            "win_stats_subtitle",
                            QDate::currentDate().toString("dd.MM.yyyy").toStdString(), 0))));
    }
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(counterText(1234567), "1,234,567");

    // Whole calendar days from the install day, never negative.
    const QDate today(2026, 12, 17);
    // The date and time are taken as local time, so the install day is the user's calendar day and
    // not the UTC one.
    const auto at = [](QDate day, QTime time) {
        return std::chrono::system_clock::time_point(
            std::chrono::seconds(QDateTime(day, time).toSecsSinceEpoch()));
    };
    EXPECT_EQ(daysSinceInstall(at(today, QTime(0, 0)), today), 0);
    // Dates are subtracted, not hours: an install at 23:59 yesterday is one day old even a minute
    // after midnight.
    EXPECT_EQ(daysSinceInstall(at(today.addDays(-1), QTime(23, 59)), today), 1);
    EXPECT_EQ(daysSinceInstall(at(today.addDays(-400), QTime(12, 0)), today), 400);
    // An install day ahead of today, as after the clock was set back, gives 0 and not -3.
    EXPECT_EQ(daysSinceInstall(at(today.addDays(3), QTime(12, 0)), today), 0);
}

TEST_F(SubscriptionPageTest, ManageNeedsADeskClientAndRecommendOpensTheReferral) {
    setCounters("");
    SubscriptionPage page(DeskManager::shared());
    // Without a desk source the button is absent, not merely disabled.
    EXPECT_FALSE(page.findChild<ui::DialogButton*>("sub-manage"));

    // A configured desk source: the page builds itself again with the button.
    test::setDeskState({{DeskSource::tavremul}, false});
    auto* manage = page.findChild<ui::DialogButton*>("sub-manage");
    // The rebuild may come after setDeskState has returned, so the button is looked up again on
    // each try. The assertion stops the test before a null pointer is used.
    ASSERT_TRUE(test::waitUntil([&] {
        manage = page.findChild<ui::DialogButton*>("sub-manage");
        return manage != nullptr;
    }));
    EXPECT_TRUE(manage->isProminent());
    manage->click();
    EXPECT_EQ(AppModel::shared().page(), Page::connectedAccounts);

    // Looked up after the rebuild, which may have replaced the page's earlier buttons.
    page.findChild<ui::DialogButton*>("sub-recommend")->click();
    EXPECT_TRUE(ui::ToolWindow::window("referral"));
    ui::ToolWindow::window("referral")->close();
    // This fixture does not close the referral window in TearDown, so the test waits for it to go
    // and leaves none open for the next one.
    test::waitUntil([] { return !ui::ToolWindow::window("referral"); });
}

TEST_F(SubscriptionPageTest, Pictures) {
    // Without the e-prescriptions and referrals these add up to 939, inside the near range of 900
    // to 999.
    setCounters("pdf=612\nword=120\nexcel=48\nresim=9\ndogrulama=150\nerecete=31\ntavsiye=4\n");
    test::setDeskState({{DeskSource::tavremul}, true});
    SubscriptionPage page(DeskManager::shared());
    page.resize(900, 1100);
    page.show();
    test::saveScreenshot(&page, "subscription-near");
    // The first page still exists here, but its picture is already saved, so the new counts cannot
    // change it.
    setCounters("pdf=1500\n");
    SubscriptionPage full(DeskManager::shared());
    full.resize(900, 1100);
    full.show();
    test::saveScreenshot(&full, "subscription-full");
}

}  // namespace
}  // namespace tavremul::app
