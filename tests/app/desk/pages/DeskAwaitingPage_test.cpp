// The awaiting page against the fake desk through the hub: groups per source and organisation in
// order, rows by due date, the 48-hour dot, the subtitle, the unreachable strip, the not-my-turn
// rows, a click that opens the detail, the refresh button held while the hub refreshes;
// screenshots in light and dark.

#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <deque>

#include "../../QtTestApp.h"
#include "../../Screenshots.h"
#include "../DeskTestHub.h"
#include "FakeDesk.h"
#include "TestSupport.h"
#include "app/desk/manager/DeskManager.h"
#include "app/desk/pages/DeskAwaitingPage.h"
#include "app/desk/pages/DeskFormat.h"
#include "app/desk/pages/DeskUI.h"
#include "foundation/Localization.h"
#include "ui/PageBlocks.h"

// Checks the page on two levels over one hub: its static functions, which compute groups, subtitle
// and due state, and the widgets it draws. Data goes from the fake desk's state through a hub
// refresh to the page, so a test sets the state, builds the hub with makeHub, refreshes it and
// then calls showPage. The hub and the page share the fixture's fixed time, and due dates are set
// relative to it. Hub jobs run in place unless makeHub is told to queue them; then the test runs
// them one by one to see the states in between.
TAVREMUL_QT_TEST_APPLICATION;

namespace tavremul {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::system_clock;

QString awaitingText(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

// Today at hh:mm in the local time zone.
Clock::time_point today(int hour, int minute) {
    // Built from local time because the subtitle shows local time: today(10, 40) is displayed as
    // 10:40 in whichever zone the tests run.
    std::time_t now = std::time(nullptr);
    std::tm t = *std::localtime(&now);
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = 0;
    return Clock::from_time_t(std::mktime(&t));
}

// Unlike the hub's jobs, the detail reads of the lists are only collected and are not run by these
// tests.
class DeskAwaiting : public test::FakeDeskTest {
protected:
    void SetUp() override {
        test::FakeDeskTest::SetUp();
        now = today(10, 40);
    }

    Json envelope(const std::string& id, std::optional<std::string> tenant,
                  std::optional<std::chrono::hours> due) {
        // The tenant's id also serves as its name, so a test can tell groups apart by one letter.
        // Tenant and due date are left out of the JSON entirely when not given, and the due date
        // is an offset from now that can be negative for one already past.
        Json e = {{"id", id},
                  {"title", "Zarf " + id},
                  {"sender", {{"name", "Ayşe Yılmaz"}}},
                  {"signed_count", 1},
                  {"recipient_count", 2},
                  {"web_url", fake().root(DeskSource::tavremul, "web") + "/envelopes/" + id}};
        if (tenant) e["tenant"] = {{"id", *tenant}, {"name", *tenant}};
        if (due) e["due_at"] = test::deskTime(now + *due);
        return e;
    }

    void makeHub(std::set<DeskSource> linked, bool queued = false) {
        // Page, model and hub go in this order because each holds a raw pointer to those after it.
        page.reset();
        model.reset();
        hub.reset();
        test::DeskTestHub made(
            state.path(), linked, [this] { return now; },
            [this, queued](std::function<void()> job) {
                // The choice is copied into the callback and holds for the whole life of this hub.
                if (queued) {
                    held.push_back(std::move(job));
                } else {
                    job();
                }
            });
        hub = std::move(made.hub);
        DeskUI::Environment environment;
        environment.hub = hub.get();
        // A detail that is opened stays unread, which is enough to check which envelope was
        // chosen.
        environment.background = [this](std::function<void()> job) { detailReads.push_back(job); };
        environment.toGui = [](std::function<void()> job) { job(); };
        model = std::make_unique<DeskUI>(environment);
    }

    void runHeld() {
        // A job may queue others while it runs, so it is taken out first and the loop ends only
        // when the queue is empty.
        while (!held.empty()) {
            auto job = std::move(held.front());
            held.pop_front();
            job();
        }
    }

    void showPage() {
        page = std::make_unique<DeskAwaitingPage>(hub.get(), model.get(), [this] { return now; });
        page->resize(760, 900);
        page->show();
        QApplication::processEvents();
    }

    // The two sources with organisations B, A, B and none on tavremul, one envelope on
    // marovelt, and later envelopes on both.
    void seed() {
        // The envelopes are deliberately not in due order: b1 at +49 hours comes before b2 at -48,
        // and b3 has no date. The group of B is also interrupted by a1 and n1, so neither sorting
        // nor grouping can pass by keeping the desk's order.
        fake().setState(
            {{"summary", {{"awaiting_my_signature", 5}, {"not_my_turn_yet", 2}}},
             {"boxes",
              {{"awaiting_my_signature",
                {envelope("b1", "B", 49h), envelope("a1", "A", 47h), envelope("b2", "B", -48h),
                 envelope("n1", std::nullopt, std::nullopt), envelope("b3", "B", std::nullopt)}},
               {"not_my_turn_yet",
                {[&] {
                     // t1 names the person whose turn comes first, and its row is expected to show
                     // that name.
                     Json e = envelope("t1", std::nullopt, 72h);
                     e["my_turn_after"] = "Mehmet Demir";
                     return e;
                 }(),
                 [&] {
                     Json e = envelope("t2", std::nullopt, 72h);
                     e["my_turn_after"] = "";
                     return e;
                 }()}}}}},
            DeskSource::tavremul);
        // The second source adds one envelope to each box, which makes the totals and the order
        // across sources visible.
        fake().setState({{"summary", {{"awaiting_my_signature", 1}, {"not_my_turn_yet", 1}}},
                         {"boxes",
                          {{"awaiting_my_signature", {envelope("m1", "C", 24h)}},
                           {"not_my_turn_yet", {envelope("m2", std::nullopt, std::nullopt)}}}}},
                        DeskSource::marovelt);
    }

    Clock::time_point now;
    // Declared before the hub that is given its path, so it outlives the hub when the fixture is
    // destroyed.
    test::TempDir state;
    std::unique_ptr<DeskManager> hub;
    std::unique_ptr<DeskUI> model;
    std::unique_ptr<DeskAwaitingPage> page;
    // Filled only by a hub made with queued set, oldest job first.
    std::deque<std::function<void()>> held;
    std::vector<std::function<void()>> detailReads;
};

TEST_F(DeskAwaiting, GroupsBySourceAndOrganisationOrderedByDueDate) {
    seed();
    makeHub({DeskSource::tavremul, DeskSource::marovelt});
    hub->refreshAll();
    // Computed from the hub alone, before any page exists.
    const auto groups = DeskAwaitingPage::awaitingGroups(*hub);
    std::vector<std::pair<QString, std::vector<std::string>>> seen;
    for (const auto& g : groups) {
        std::vector<std::string> ids;
        for (const auto& e : g.rows) ids.push_back(*e.id);
        seen.push_back({g.title, ids});
    }
    const QString dot = QString::fromUtf8(" · ");
    // Within B the order is b2 (-48 h), b1 (+49 h), b3 (no date), so overdue comes first and
    // undated last. The group without an organisation follows the named ones of its source, and
    // the second source follows the first.
    EXPECT_EQ(seen, (std::vector<std::pair<QString, std::vector<std::string>>>{
                        {"TAVREMUL" + dot + "B", {"b2", "b1", "b3"}},
                        {"TAVREMUL" + dot + "A", {"a1"}},
                        {"TAVREMUL", {"n1"}},
                        {"MAROVELT" + dot + "C", {"m1"}},
                    }));
    // The count adds the awaiting envelopes of both sources, 5 + 1 = 6. Those that are not yet the
    // user's turn, 2 + 1, are not included.
    EXPECT_EQ(DeskAwaitingPage::subtitle(*hub),
              QString::fromStdString(localizedFormat("desk_last_update", "10:40")) + dot +
                  QString::fromStdString(localizedFormat("desk_awaiting_many", "6")));

    // The dot: orange at most 48 hours ahead (past included), green later or without a date.
    const struct {
        // 48 and 49 hours pin down the limit: exactly 48 still counts as soon, one hour more does
        // not.
        std::optional<std::chrono::hours> due;
        bool soon;
    } dots[] = {{47h, true}, {48h, true}, {-48h, true}, {49h, false}, {std::nullopt, false}};
    for (const auto& c : dots) {
        EnvelopeSummary e;
        if (c.due) e.dueAt = now + *c.due;
        EXPECT_EQ(DeskAwaitingPage::isDueSoon(e, now), c.soon);
    }

    showPage();
    EXPECT_EQ(page->findChildren<ui::SettingsGroup*>("deskAwaitingGroup").size(), 4);
    EXPECT_FALSE(page->findChild<QWidget*>("deskAwaitingNone"));
    auto* later = page->findChild<ui::SettingsGroup*>("deskNotMyTurn");
    ASSERT_TRUE(later);
    std::vector<QString> laterDetails;
    // The rows are compared by index, so their order among the group's children has to be that of
    // the sources and their envelopes: t1, t2, m2.
    for (auto* row : later->findChildren<ui::RowContent*>()) {
        laterDetails.push_back(row->detailLabel()->text());
    }
    ASSERT_EQ(laterDetails.size(), 3u);
    EXPECT_EQ(laterDetails[0],
              "Tavremul" + dot +
                  QString::fromStdString(localizedFormat("desk_turn_after", "Mehmet Demir")));
    // Where there is no turn to name, the sender stands after the source.
    EXPECT_TRUE(laterDetails[1].startsWith("Tavremul" + dot + QString::fromUtf8("Ayşe Yılmaz")));
    EXPECT_TRUE(laterDetails[2].startsWith("Marovelt" + dot));
    test::saveScreenshot(page.get(), "desk-awaiting");

    // A click on a row opens the envelope's detail; its sign button does not.
    auto rows = page->findChildren<QWidget*>("deskEnvelopeRow");
    ASSERT_FALSE(rows.empty());
    // The row is a plain widget without click(), so press and release are sent to it directly, at
    // a point near its left edge.
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, QPointF(40, 10), rows.front()->mapToGlobal(QPointF(40, 10)),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(rows.front(), &event);
    }
    // The detail is set at the click itself, while its read still waits in detailReads. The first
    // row is b2, the first of the first group.
    ASSERT_TRUE(model->detail());
    EXPECT_EQ(model->detail()->id, "b2");
}

TEST_F(DeskAwaiting, APollKeepsThePlaceInTheList) {
    seed();
    makeHub({DeskSource::tavremul, DeskSource::marovelt});
    hub->refreshAll();
    showPage();
    // Low enough for the list to overflow, since a scroll bar without range could not hold a
    // position.
    page->resize(760, 300);
    QApplication::processEvents();
    // Looked up on every use, because a redraw may replace the scroll area and leave an earlier
    // pointer dangling.
    auto bar = [this] { return page->findChild<QScrollArea*>()->verticalScrollBar(); };
    // With a smaller maximum, setValue(200) would be clamped and the final comparison would mean
    // nothing.
    ASSERT_GT(bar()->maximum(), 200);
    bar()->setValue(200);
    // QPointer becomes null when the bar is deleted, so it can be compared safely afterwards.
    const QPointer<QScrollBar> before = bar();
    const int revision = hub->revision();
    hub->refresh(DeskSource::tavremul);
    ASSERT_GT(hub->revision(), revision);
    QApplication::processEvents();
    // Makes sure the page really was redrawn. Had the old bar stayed, its value would be unchanged
    // without any code restoring it.
    ASSERT_TRUE(!before || before.data() != bar()) << "the page was built anew";
    EXPECT_EQ(bar()->value(), 200);
}

TEST_F(DeskAwaiting, NothingAwaitingAndAnUnreachableSource) {
    makeHub({});
    EXPECT_EQ(DeskAwaitingPage::subtitle(*hub), awaitingText("desk_awaiting_none_short"));

    fake().setState({{"summary", {{"awaiting_my_signature", 1}}},
                     {"boxes",
                      {{"awaiting_my_signature", {envelope("x", std::nullopt, 1h)}},
                       {"not_my_turn_yet", Json::array()}}}});
    makeHub({DeskSource::tavremul, DeskSource::marovelt});
    // Only one source is refreshed, and its single envelope calls for the singular text. The
    // subtitle starts with the time of the update, so just its end is compared.
    hub->refresh(DeskSource::tavremul);
    EXPECT_TRUE(DeskAwaitingPage::subtitle(*hub).endsWith(awaitingText("desk_awaiting_one")));

    // marovelt fails: its strip with "—" (never updated); tavremul's envelope still shows.
    fake().script({{"path", "*"}, {"times", 0}, {"status", 503}, {"json", {{"detail", "down"}}}},
                  DeskSource::marovelt);
    hub->refresh(DeskSource::marovelt);
    ASSERT_TRUE(hub->unreachable().contains(DeskSource::marovelt));
    showPage();
    auto* strip = page->findChild<DeskStrip*>("deskUnreachable");
    ASSERT_TRUE(strip);
    EXPECT_EQ(strip->text(), QString::fromStdString(
                                 localizedFormat("desk_source_unreachable", "Marovelt", "\u2014")));
    // The failing source adds no group and takes none away from the other one.
    EXPECT_EQ(page->findChildren<ui::SettingsGroup*>("deskAwaitingGroup").size(), 1);

    // Nothing awaiting anywhere: the green group.
    fake().setState(
        {{"summary", {{"awaiting_my_signature", 0}}},
         {"boxes",
          {{"awaiting_my_signature", Json::array()}, {"not_my_turn_yet", Json::array()}}}});
    hub->refresh(DeskSource::tavremul);
    // The page stays the same object and has to redraw itself after the refresh. The second source
    // is still unreachable, which does not keep the empty group from showing.
    QApplication::processEvents();
    EXPECT_TRUE(page->findChild<QWidget*>("deskAwaitingNone"));
    test::saveScreenshot(page.get(), "desk-awaiting-none");
}

TEST_F(DeskAwaiting, RefreshButtonIsHeldUntilEverySourceWasRefreshed) {
    makeHub({DeskSource::tavremul, DeskSource::marovelt}, true);
    ASSERT_EQ(held.size(), 1u);  // the link states
    // Clears the queue so that the jobs counted below come from the refresh button alone.
    runHeld();
    fake().script({{"path", "*"}, {"times", 0}, {"status", 503}, {"json", {{"detail", "down"}}}},
                  DeskSource::marovelt);
    showPage();
    auto button = [this] { return page->findChild<QPushButton*>("deskRefresh"); };
    ASSERT_TRUE(button()->isEnabled());
    button()->click();
    QApplication::processEvents();
    EXPECT_TRUE(page->isRefreshing());
    EXPECT_FALSE(button()->isEnabled());
    // One job for each linked source. They are run separately so that the state between them can
    // be seen.
    ASSERT_EQ(held.size(), 2u);
    auto first = std::move(held.front());
    held.pop_front();
    first();
    QApplication::processEvents();
    EXPECT_FALSE(button()->isEnabled()) << "one source is still being refreshed";
    runHeld();
    QApplication::processEvents();
    // A failed refresh has to end the waiting like a successful one, otherwise an unreachable
    // source would leave the button disabled for good.
    EXPECT_FALSE(page->isRefreshing());
    EXPECT_TRUE(button()->isEnabled()) << "enabled again even though a refresh failed";
}

}  // namespace
}  // namespace tavremul
