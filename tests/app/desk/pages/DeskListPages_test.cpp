// The sent and completed pages, the envelope detail and the desk page router against the fake
// desk through the hub and the list model: groups per linked source, status dots and detail
// lines, the pager's range and turns, search on Return, a role change that reloads only the
// completed lists, failures and the notice strip; the detail's loading, failure and full states
// with its orders; which page the router shows, and that it follows links and details;
// screenshots in light and dark.

#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <deque>

#include "../../QtTestApp.h"
#include "../../Screenshots.h"
#include "../DeskTestHub.h"
#include "FakeDesk.h"
#include "TestSupport.h"
#include "app/desk/manager/DeskManager.h"
#include "app/desk/manager/DeskNotification.h"
#include "app/desk/pages/DeskAwaitingPage.h"
#include "app/desk/pages/DeskDetailPage.h"
#include "app/desk/pages/DeskFormat.h"
#include "app/desk/pages/DeskListPage.h"
#include "app/desk/pages/DeskRequestsPage.h"
#include "app/desk/pages/DeskRows.h"
#include "app/desk/pages/DeskUI.h"
#include "foundation/Localization.h"
#include "ui/Controls.h"
#include "ui/PageBlocks.h"
#include "ui/UI.h"

// Puts the pages on a hub and a DeskUI model connected to the fake desk, then compares the widgets
// with the data served and the request log with the reads expected. Pages ask the model, the model
// reads through the hub's clients, and its jobs run inline unless `queued` holds them for
// runHeld(), which makes loading states observable. A test calls makeHub() first, then show(),
// which owns the one page under test. Pages and model only point at what lies below them, so view,
// model and hub are torn down in that order.
TAVREMUL_QT_TEST_APPLICATION;

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using app::Page;
using Json = nlohmann::json;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

const QString dot = QString::fromUtf8(" · ");

QString listText(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}
template <class... Args>
QString format(const char* key, const Args&... args) {
    return QString::fromStdString(localizedFormat(key, args...));
}

// Without a status the key is left out altogether, which is how the tests get an envelope whose
// state is unknown.
Json listEnvelope(const std::string& id, std::optional<std::string> status = "in_progress") {
    Json e = {{"id", id}, {"title", "Zarf " + id}, {"sender", {{"name", "Ayşe Yılmaz"}}}};
    if (status) e["status"] = *status;
    return e;
}

// The rows of a group, the dot colour of a row, the title and detail of a row.
QList<ui::RowContent*> rowsOf(QWidget* group) {
    QList<ui::RowContent*> out;
    // The pager is a RowContent too and would be counted as an envelope: a full page has to give
    // 25 rows, not 26.
    for (auto* row : group->findChildren<ui::RowContent*>())
        if (row->objectName() != "deskPager") out << row;
    return out;
}
// A row without a dot gives an invalid colour, so a comparison fails instead of following a null
// pointer.
QColor dotOf(ui::RowContent* row) {
    auto* dot = row->findChild<ui::StatusDot*>();
    return dot ? dot->color() : QColor();
}
// Resolved for light, which matches the appearance that SetUp applies; the two have to agree for
// the dot comparisons to hold.
QColor colour(const ui::DynamicColor& color) {
    return color.resolve(ui::Appearance::light);
}
QString detailOf(ui::RowContent* row) {
    return row->detailLabel() ? row->detailLabel()->text() : QString();
}

// sendEvent delivers press and release straight to the widget before it returns, so the effect of
// the click can be checked on the next line.
void click(QWidget* widget) {
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, QPointF(20, 8), widget->mapToGlobal(QPointF(20, 8)), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &event);
    }
}

class DeskListPages : public test::FakeDeskTest {
protected:
    void SetUp() override {
        test::FakeDeskTest::SetUp();
        // Fixes the appearance, as the dot colours are compared with their light values.
        ui::applyAppearance(ui::Appearance::light);
    }
    // From the top down: the page points at the model and the hub, and the model at the hub.
    void TearDown() override {
        view.reset();
        model.reset();
        hub.reset();
    }

    // By default both sources are configured, so `linked` alone decides which of them count as
    // connected. An empty `configs` gives a hub that knows no source at all.
    void makeHub(std::set<DeskSource> linked,
                 std::map<DeskSource, DeskSourceConfig> configs = {
                     {DeskSource::tavremul, test::FakeDesk::shared().config(DeskSource::tavremul)},
                     {DeskSource::marovelt,
                      test::FakeDesk::shared().config(DeskSource::marovelt)}}) {
        // The old page and model have to go before the hub they point at. A test may therefore
        // call makeHub() once per case.
        view.reset();
        model.reset();
        hub.reset();
        test::DeskTestHub made(state.path(), linked, {}, {}, std::move(configs));
        vault = made.vault;
        hub = std::move(made.hub);
        DeskUI::Environment environment;
        environment.hub = hub.get();
        // `queued` is read on each call, so a test can load one page inline and hold the next
        // request. The job is moved into the queue and runs when runHeld() takes it out.
        environment.background = [this](std::function<void()> job) {
            if (queued)
                held.push_back(std::move(job));
            else
                job();
        };
        // Results are handed over in the same call, so the model is up to date as soon as an
        // inline job or runHeld() returns.
        environment.toGui = [](std::function<void()> job) { job(); };
        // Stands in for the folder dialog, so that a download runs through without a user; the
        // temporary folder takes the files.
        environment.chooseFolder = [this] { return std::optional(folder.path()); };
        environment.alert = [](const QString&, const QString&) {};
        environment.verify = [](const std::vector<fs::path>&) {};
        environment.showInFolder = [](const fs::path&) {};
        model = std::make_unique<DeskUI>(environment);
        // Requests made while the hub was set up are forgotten here, so the counts in the tests
        // begin with the page's own reads.
        fake().clearRequests(DeskSource::tavremul);
        fake().clearRequests(DeskSource::marovelt);
    }

    void runHeld() {
        // Each job leaves the queue before it runs, because with `queued` still set it may append
        // others. Those are run too, in the order they came.
        while (!held.empty()) {
            auto job = std::move(held.front());
            held.pop_front();
            job();
        }
    }

    // Takes ownership of the page and destroys the one shown before. `Page` is the template
    // parameter here and hides the enumeration of the same name, which requests() below takes as
    // its argument.
    template <class Page>
    Page* show(Page* page) {
        view.reset(page);
        view->resize(760, 1000);
        view->show();
        // Gives the page its first layout and visibility, on which the lookups rely.
        QApplication::processEvents();
        return page;
    }
    DeskRequestsPage* requests(Page page) {
        return show(new DeskRequestsPage(page, hub.get(), model.get()));
    }

    // The one shown child of that type and name: a replaced one waits hidden for deletion.
    template <class T>
    T* shown(const QString& name = QString()) {
        QApplication::processEvents();
        // isVisibleTo() asks whether the child would show if the page did, so a widget hidden
        // while it waits for deletion is passed over.
        for (T* child : view->findChildren<T*>(name))
            if (child->isVisibleTo(view.get())) return child;
        return nullptr;
    }

    // Links the source as the connect dialog does: the client keeps the approved tokens, then
    // the hub hears of the link.
    void linkNow(DeskSource source) {
        // Talks to the client directly, so it works while the model's jobs are held.
        const auto client = hub->client(source);
        LinkStartRequest request;
        // The status request below has to name the same binding as the start.
        request.binding = "test-binding";
        const auto started = client->linkStart(request);
        ASSERT_TRUE(started && started->token);
        fake().approveLink(std::nullopt, source);
        // This step brings the tokens to the client. It has to come after the approval and before
        // the hub is told, otherwise the hub would hear of a link without tokens behind it.
        ASSERT_TRUE(client->linkStatus(*started->token, "test-binding"));
        hub->connected(source, std::nullopt);
    }

    // The groups shown (widgets added to a shown page appear once the event loop turns).
    QList<ui::SettingsGroup*> groups() {
        QApplication::processEvents();
        QList<ui::SettingsGroup*> out;
        for (auto* group : view->findChildren<ui::SettingsGroup*>("deskRequestsGroup"))
            if (group->isVisibleTo(view.get())) out << group;
        return out;
    }
    // Only list reads are kept, in the order they arrived; summaries and other calls would blur
    // the counts.
    std::vector<std::string> listQueries(DeskSource source = DeskSource::tavremul) {
        std::vector<std::string> out;
        for (const auto& r : fake().requests(source))
            if (r.path == "/api/me/envelopes") out.push_back(r.query);
        return out;
    }
    // An empty text stands for a page without a pager.
    QString pagerTitle() {
        auto* pager = shown<ui::RowContent>("deskPager");
        return pager ? pager->titleLabel()->text() : QString();
    }
    QPushButton* pagerButton(const char* name) { return shown<QPushButton>(name); }

    test::TempDir state;
    test::TempDir folder;
    std::shared_ptr<MemoryVault> vault;
    // Declared in this order so that destruction, which runs backwards, also takes the page first,
    // then the model, then the hub.
    std::unique_ptr<DeskManager> hub;
    std::unique_ptr<DeskUI> model;
    std::unique_ptr<QWidget> view;
    // While true, the model's jobs collect in `held` instead of running.
    bool queued = false;
    std::deque<std::function<void()>> held;
};

TEST_F(DeskListPages, SentAndCompletedRowsShowTheirStatusDateAndSummary) {
    const auto completedAt = Clock::now() - 72h;
    Json withDate = listEnvelope("c1", "completed");
    withDate["completed_at"] = test::deskTime(completedAt);
    fake().setState({{"boxes",
                      {{"sent",
                        {listEnvelope("s1", "in_progress"), listEnvelope("s2", "completed"),
                         listEnvelope("s3", "declined"), listEnvelope("s4", std::nullopt)}},
                       {"completed", {withDate, listEnvelope("c2", "completed")}}}}});
    makeHub({DeskSource::tavremul});

    requests(Page::deskSent);
    ASSERT_EQ(groups().size(), 1);  // marovelt is configured but not linked
    const auto sent = rowsOf(groups()[0]);
    ASSERT_EQ(sent.size(), 4);
    // One entry for each row in server order. The last envelope has no status: its label comes
    // from the bare prefix and its dot is red, as for a declined one.
    const struct {
        const char* status;
        ui::DynamicColor color;
    } sentDots[] = {{"desk_status_in_progress", ui::UI::orange},
                    {"desk_status_completed", ui::UI::green},
                    {"desk_status_declined", ui::UI::red},
                    {"desk_status_", ui::UI::red}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(sentDots[i].status);
        EXPECT_EQ(dotOf(sent[i]), colour(sentDots[i].color));
        EXPECT_EQ(detailOf(sent[i]),
                  listText(sentDots[i].status) + dot + QString::fromUtf8("Ayşe Yılmaz"));
        // Only the completed page offers the package in its rows; even the completed envelope
        // among the sent ones has no button.
        EXPECT_FALSE(sent[i]->findChild<QPushButton*>("deskDownload"));
    }
    EXPECT_EQ(sent[0]->titleLabel()->text(), "Zarf s1");
    EXPECT_FALSE(shown<ui::SegmentedPicker>());
    test::saveScreenshot(view.get(), "desk-sent");

    requests(Page::deskCompleted);
    ASSERT_EQ(groups().size(), 1);
    const auto done = rowsOf(groups()[0]);
    ASSERT_EQ(done.size(), 2);
    EXPECT_EQ(dotOf(done[0]), colour(ui::UI::green));
    EXPECT_EQ(dotOf(done[1]), colour(ui::UI::green));
    // The completed page puts the completion date where the sent page has the status.
    EXPECT_EQ(detailOf(done[0]),
              format("desk_completed_at",
                     DeskFormat::formatted(completedAt, "dd.MM.yyyy").toStdString()) +
                  dot + QString::fromUtf8("Ayşe Yılmaz"));
    EXPECT_EQ(detailOf(done[1]), QString::fromUtf8("Ayşe Yılmaz"));  // no date, no separator
    EXPECT_TRUE(done[0]->findChild<QPushButton*>("deskDownload"));
    ASSERT_TRUE(shown<ui::SegmentedPicker>("deskRolePicker"));
    test::saveScreenshot(view.get(), "desk-completed");

    // A click on the row opens the detail; the download button downloads instead.
    auto* rowWidgets = groups()[0]->findChildren<QWidget*>("deskEnvelopeRow").value(1);
    // value(1) is the second row, or null if there is none, which this catches before the click.
    ASSERT_TRUE(rowWidgets);
    // The button lies inside a row that reacts to clicks itself, so the press must not pass
    // through and open the detail as well.
    done[0]->findChild<QPushButton*>("deskDownload")->click();
    EXPECT_FALSE(model->detail());
    EXPECT_EQ(fake().requests("/api/envelopes/c1/package").size(), 1u);
    click(rowWidgets);
    ASSERT_TRUE(model->detail());
    // The second row was clicked, so its envelope is the one opened, not the one downloaded
    // before.
    EXPECT_EQ(model->detail()->id, "c2");
}

TEST_F(DeskListPages, OnlyLinkedSourcesGetAGroupAndANewLinkGetsItsList) {
    fake().setState({{"boxes", {{"sent", {listEnvelope("m1")}}}}}, DeskSource::marovelt);
    makeHub({DeskSource::tavremul});
    // Set before the page is built, so that its first read is held and the loading line can be
    // seen.
    queued = true;
    requests(Page::deskSent);
    // Not read yet: the orange loading line.
    ASSERT_EQ(groups().size(), 1);
    const auto titles = groups()[0]->findChildren<QLabel*>();
    // The group's first label is its heading, which shows the source's name in upper case.
    ASSERT_FALSE(titles.isEmpty());
    EXPECT_EQ(titles[0]->text(),
              QString::fromStdString(deskSiteLabel(DeskSource::tavremul)).toUpper());
    auto rows = rowsOf(groups()[0]);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0]->titleLabel()->text(), listText("desk_loading"));
    EXPECT_EQ(dotOf(rows[0]), colour(ui::UI::orange));
    runHeld();
    rows = rowsOf(groups()[0]);
    ASSERT_EQ(rows.size(), 1);  // the seed's one sent envelope

    // Linked while shown: its group and its list come with the hub's change.
    linkNow(DeskSource::marovelt);
    // The read that the new link caused went into the queue like the first one, so it has to be
    // run by hand.
    runHeld();
    QApplication::processEvents();
    ASSERT_EQ(groups().size(), 2);
    // Exactly one read of the sent list: the page must neither miss the new source nor load it
    // twice. Other requests that come with a link are not counted.
    const auto marovelt = listQueries(DeskSource::marovelt);
    EXPECT_EQ(std::count_if(marovelt.begin(), marovelt.end(),
                            [](const std::string& q) { return q.starts_with("box=sent&"); }),
              1);
    // The new source's group follows the existing one.
    rows = rowsOf(groups()[1]);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0]->titleLabel()->text(), "Zarf m1");
}

TEST_F(DeskListPages, PagerShowsTheServersRangeAndTurnsPages) {
    // 60 envelopes at 25 a page make three pages, the last with 10.
    Json sixty = Json::array();
    for (int i = 1; i <= 60; ++i) sixty.push_back(listEnvelope("e" + std::to_string(i)));
    fake().setState({{"boxes", {{"sent", sixty}}}});
    makeHub({DeskSource::tavremul});
    requests(Page::deskSent);
    // First, last and total of each range, the rows on the page and which buttons work. Each pass
    // checks one page and then turns to the next, so the steps depend on their order; the last has
    // no next page and clicks nothing.
    const struct {
        const char* range;
        int rows;
        bool previous, next;
    } steps[] = {
        {"1 25 60", 25, false, true}, {"26 50 60", 25, true, true}, {"51 60 60", 10, true, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.range);
        const QStringList n = QString::fromLatin1(step.range).split(' ');
        EXPECT_EQ(pagerTitle(), format("desk_page_range", n[0].toStdString(), n[1].toStdString(),
                                       n[2].toStdString()));
        EXPECT_EQ(rowsOf(groups()[0]).size(), step.rows);
        ASSERT_TRUE(pagerButton("deskPagerPrevious") && pagerButton("deskPagerNext"));
        // At the ends the buttons stay in place and are disabled rather than removed.
        EXPECT_EQ(pagerButton("deskPagerPrevious")->isEnabled(), step.previous);
        EXPECT_EQ(pagerButton("deskPagerNext")->isEnabled(), step.next);
        EXPECT_EQ(pagerButton("deskPagerNext")->accessibleName(), listText("a11y_next_page"));
        if (step.next) pagerButton("deskPagerNext")->click();
    }
    test::saveScreenshot(view.get(), "desk-sent-last-page");

    // While the next page loads, the rows of the one before stay.
    queued = true;
    pagerButton("deskPagerPrevious")->click();
    // The third page's 10 rows stay until the held read has run; only then do the 25 of page two
    // replace them.
    EXPECT_EQ(rowsOf(groups()[0]).size(), 10);
    runHeld();
    EXPECT_EQ(rowsOf(groups()[0]).size(), 25);
    EXPECT_EQ(listQueries().back(), "box=sent&page=2&page_size=25");

    // The arithmetic alone, also for numbers no server should send.
    const struct {
        // The first number is (page - 1) * size + 1, so page 2 gives 26; the last is first + items
        // - 1 but not above the total. The two extreme pages would overflow that sum and are held
        // at the limits of the type. Page INT64_MAX with a request for page 1 has no previous
        // page, so that button follows the page asked for, not the one answered. In these rows,
        // next is on exactly when the last number is below the total.
        std::int64_t page, pageSize, total, items, requested;
        std::int64_t first, last;
        bool previous, next;
    } ranges[] = {
        {2, 25, 60, 25, 2, 26, 50, true, true},
        {3, 25, 60, 10, 3, 51, 60, true, false},
        {1, 25, 60, 25, 1, 1, 25, false, true},
        {3, 25, 55, 10, 3, 51, 55, true, false},  // more items than the total: cut
        {INT64_MAX, INT64_MAX, 60, 1, 1, INT64_MAX, 60, false, false},
        {INT64_MIN, 25, 60, 1, 1, INT64_MIN, INT64_MIN, false, true},
    };
    for (const auto& r : ranges) {
        EnvelopePage result;
        result.page = r.page;
        result.pageSize = r.pageSize;
        result.total = r.total;
        // Only the number of items enters the arithmetic, so empty ones are enough.
        result.items.resize(static_cast<std::size_t>(r.items));
        const auto range = DeskRequestsPage::pagerRange(result, r.requested);
        EXPECT_EQ(range.first, r.first) << r.page;
        EXPECT_EQ(range.last, r.last) << r.page;
        EXPECT_EQ(range.previous, r.previous) << r.page;
        EXPECT_EQ(range.next, r.next) << r.page;
    }
}

TEST_F(DeskListPages, EmptyFailedAndShortListsShowOneLineAndNoPager) {
    struct Case {
        const char* name;
        Json answer;  // of the list request; status 500 when a string
        const char* title;
        bool pager;
    };
    // The first case claims 80 envelopes but sends none, and the empty line wins over the total.
    // The second has a total equal to the page size: the pager needs more than one page's worth. A
    // plain string as the answer stands for a failing server.
    const Case cases[] = {
        {"no items", Json{{"items", Json::array()}, {"total", 80}, {"page", 1}, {"page_size", 25}},
         "desk_sent_empty", false},
        {"total = page size",
         Json{{"items", {listEnvelope("a")}}, {"total", 25}, {"page", 1}, {"page_size", 25}},
         nullptr, false},
        {"failure", "down", "desk_load_failed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case so that no list is left from the one before. The answer is set
        // after that and before the page, whose first read then meets it.
        makeHub({DeskSource::tavremul});
        if (c.answer.is_string())
            fake().answer("/api/me/envelopes", 503, {{"detail", "down"}});
        else
            fake().answer("/api/me/envelopes", 200, c.answer);
        requests(Page::deskSent);
        const auto rows = rowsOf(groups()[0]);
        ASSERT_EQ(rows.size(), 1);
        if (c.title) {
            EXPECT_EQ(rows[0]->titleLabel()->text(), listText(c.title));
            // Gray marks an empty list and red a failed one, so the two do not look alike.
            EXPECT_EQ(dotOf(rows[0]), colour(c.answer.is_string() ? ui::UI::red : ui::UI::gray));
        }
        if (c.answer.is_string()) {
            // The page shows the error text kept by the model and adds nothing of its own.
            EXPECT_EQ(detailOf(rows[0]), *model->lists().begin()->second.error);
        }
        EXPECT_TRUE(pagerTitle().isEmpty());
    }

    // A failed page turn shows the failure even though the page before is still held.
    Json sixty = Json::array();
    for (int i = 1; i <= 60; ++i) sixty.push_back(listEnvelope("e" + std::to_string(i)));
    fake().setState({{"boxes", {{"sent", sixty}}}});
    makeHub({DeskSource::tavremul});
    requests(Page::deskSent);
    // Set after the first page has loaded, so only the turn to the second fails.
    fake().answer("/api/me/envelopes", 500, {{"detail", "x"}});
    pagerButton("deskPagerNext")->click();
    // The first page's result is still there, which shows that the error takes precedence over
    // older rows.
    ASSERT_TRUE(model->lists().begin()->second.result);
    const auto rows = rowsOf(groups()[0]);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0]->titleLabel()->text(), listText("desk_load_failed"));
    test::saveScreenshot(view.get(), "desk-sent-failed");
}

TEST_F(DeskListPages, SearchOnReturnAndARoleChangeReloadsOnlyTheCompletedLists) {
    makeHub({DeskSource::tavremul});
    requests(Page::deskSent);
    // The token changes whenever a list is read again, so comparing two of them shows whether a
    // reload took place.
    const auto sentToken = model->lists().at({Page::deskSent, DeskSource::tavremul}).token;
    auto* field = shown<QLineEdit>("deskSearch");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->placeholderText(), listText("desk_search_hint"));
    field->setText(QString::fromUtf8("Vekâlet"));
    // The single query is the page's first read.
    EXPECT_EQ(listQueries().size(), 1u);  // typing searches nothing
    Q_EMIT field->returnPressed();
    ASSERT_EQ(listQueries().size(), 2u);
    // The text goes out as percent-encoded UTF-8, where the â takes two bytes, and the search
    // begins at page 1.
    EXPECT_EQ(listQueries().back(), "box=sent&q=Vek%C3%A2let&page=1&page_size=25");
    EXPECT_EQ(model->searchSent(), QString::fromUtf8("Vekâlet"));
    EXPECT_EQ(rowsOf(groups()[0]).size(), 1);

    // The completed page starts with its own (empty) search; the sent page keeps its text.
    requests(Page::deskCompleted);
    EXPECT_TRUE(shown<QLineEdit>("deskSearch")->text().isEmpty());
    const auto before = model->lists().at({Page::deskSent, DeskSource::tavremul}).token;
    EXPECT_NE(before, sentToken);  // the search read it anew
    auto* picker = shown<ui::SegmentedPicker>("deskRolePicker");
    ASSERT_TRUE(picker);
    ASSERT_EQ(picker->segments().size(), 3);
    EXPECT_EQ(picker->segments()[2]->text(), listText("desk_role_signed"));
    // Cleared so that the comparison below sees only what the role change caused.
    fake().clearRequests();
    picker->segments()[2]->click();
    EXPECT_EQ(model->completedRole(), "signed");
    // One query in all, with the role and the completed page's sorting. A reload of the sent list
    // would appear here as a second entry.
    EXPECT_EQ(listQueries(),
              std::vector<std::string>{
                  "box=completed&role=signed&page=1&page_size=25&sort=completed_desc"});
    EXPECT_EQ(model->lists().at({Page::deskSent, DeskSource::tavremul}).token, before);
    // Looked up again, since the page may have replaced the picker while it reloaded; the choice
    // has to survive that.
    picker = shown<ui::SegmentedPicker>("deskRolePicker");
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->current(), 2);
    // The seed has no envelope of that role.
    const auto empty = rowsOf(groups()[0]);
    ASSERT_EQ(empty.size(), 1);
    EXPECT_EQ(empty[0]->titleLabel()->text(), listText("desk_completed_empty"));

    requests(Page::deskSent);
    // The page is a new widget, so the text can only come from the model, which keeps a search for
    // each page.
    EXPECT_EQ(shown<QLineEdit>("deskSearch")->text(), QString::fromUtf8("Vekâlet"));
}

TEST_F(DeskListPages, TheNoticeStripShowsOnlyOnTheCompletedPage) {
    makeHub({DeskSource::tavremul});
    requests(Page::deskCompleted);
    EXPECT_FALSE(shown<DeskStrip>("deskNotice"));
    // Jobs run inline here, so the download has finished and left its notice when the call
    // returns.
    model->downloadPackage(DeskSource::tavremul, "env-005", "Satış");
    ASSERT_TRUE(model->notice());
    auto* strip = shown<DeskStrip>("deskNotice");
    ASSERT_TRUE(strip);
    EXPECT_EQ(strip->text(), *model->notice());
    test::saveScreenshot(view.get(), "desk-completed-notice");
    // The model is the same, only the page differs: the strip belongs to the completed list, where
    // packages are fetched.
    requests(Page::deskSent);
    EXPECT_FALSE(shown<DeskStrip>("deskNotice"));
}

// ---- the detail ----

Json fullDetail() {
    Json recipients = Json::array();
    // Out of order and with a tie on 2, so the tests can tell a stable sort from one that merely
    // sorts.
    const std::pair<int, const char*> orders[] = {{2, "r2a"}, {1, "r1"}, {2, "r2b"}, {0, "r0"}};
    for (const auto& [order, name] : orders)
        recipients.push_back({{"name", name}, {"order", order}, {"status", "signed"}});
    // The indices follow the server order above: 1 is r1, 2 is r2b and 3 is r0. Each gets a trait
    // that its row has to show.
    recipients[1]["status"] = "declined";
    recipients[1]["declined_reason"] = "Tarih yanlış";
    recipients[1]["account_state"] = "invited";
    recipients[2]["is_me"] = true;
    recipients[2]["status"] = "awaiting_signature";
    recipients[3]["role"] = "cc";
    // With no status at all, the row has to use the label of the bare prefix.
    recipients[3].erase("status");
    Json events = Json::array();
    // A fixed moment, because the detail test works out the sent date from the same number.
    const auto base = Clock::from_time_t(1'800'000'000);
    for (int i = 0; i < 25; ++i) {
        Json e = {{"type", "envelope.viewed"}, {"actor", {{"name", "A" + std::to_string(i)}}}};
        // Events 3 and 7 have no time; the others are i hours after the base.
        if (i != 3 && i != 7) e["at"] = test::deskTime(base + std::chrono::hours(i));
        events.push_back(e);
    }
    // The envelope is completed while this account's own signature is awaited. The two are
    // independent: the first brings the package group, the second the accent on the site button.
    // Of the documents, one has a digest, one has none and one has a text that is no digest.
    return {
        {"id", "d1"},
        {"title", "Kira sözleşmesi"},
        {"status", "completed"},
        {"my_status", "awaiting_signature"},
        {"web_url", "/web/envelopes/d1"},
        {"sender", {{"name", "Ayşe Yılmaz"}, {"email", "ayse@example.com"}}},
        {"tenant", {{"name", "Örnek Hukuk"}}},
        {"sent_at", test::deskTime(base)},
        {"order", "parallel"},
        {"message", "\n  Lütfen imzalayın.\n"},
        {"documents",
         {{{"filename", "a.pdf"}, {"size", 2048}, {"pages", 3}, {"sha256", std::string(64, 'a')}},
          {{"filename", "b.pdf"}, {"size", 10}},
          {{"filename", "c.pdf"}, {"size", 10}, {"sha256", "not a digest"}}}},
        {"recipients", recipients},
        {"recent_events", events}};
}

TEST_F(DeskListPages, DetailOrdersRecipientsAndKeepsTheTwentyNewestEvents) {
    std::vector<Recipient> recipients;
    for (const auto& [order, name] :
         std::vector<std::pair<int, std::string>>{{2, "a"}, {1, "b"}, {2, "c"}, {0, "d"}}) {
        Recipient r;
        r.order = order;
        r.name = name;
        recipients.push_back(r);
    }
    std::vector<std::string> names;
    for (const auto& r : DeskDetailPage::recipientsInOrder(recipients)) names.push_back(*r.name);
    // Sorted by order number, with a and c, which share the 2, left in the order they arrived.
    EXPECT_EQ(names, (std::vector<std::string>{"d", "b", "a", "c"}));

    std::vector<EnvelopeEvent> events;
    const auto base = Clock::from_time_t(1'800'000'000);
    for (int i = 0; i < 25; ++i) {
        EnvelopeEvent e;
        e.id = std::to_string(i);
        // Every fifth event has no time, which leaves 20 of the 25 with one: exactly as many as
        // are kept.
        if (i % 5 != 0) e.at = base + std::chrono::minutes(i);
        events.push_back(e);
    }
    std::vector<std::string> ids;
    for (const auto& e : DeskDetailPage::newestEvents(events)) ids.push_back(*e.id);
    // The 20 dated ones, newest first; the undated (0, 5, 10, 15, 20) fall off.
    EXPECT_EQ(ids.size(), 20u);
    // Event 24 has the latest time; event 1 is the oldest dated one.
    EXPECT_EQ(ids.front(), "24");
    EXPECT_EQ(ids.back(), "1");
    events.resize(8);  // 1-4, 6, 7 dated; 0 and 5 undated, last in their server order
    ids.clear();
    for (const auto& e : DeskDetailPage::newestEvents(events)) ids.push_back(*e.id);
    // With eight events there is room for all: the six dated ones come newest first, then 0 and 5.
    EXPECT_EQ(ids, (std::vector<std::string>{"7", "6", "4", "3", "2", "1", "0", "5"}));
}

TEST_F(DeskListPages, DetailShowsLoadingThenFailureOrTheWholeEnvelope) {
    makeHub({DeskSource::tavremul});
    // Holds the detail's read, so that the page can be looked at before an answer exists.
    queued = true;
    model->openDetail(DeskSource::tavremul, "d1");
    auto* page = show(new DeskDetailPage(Page::deskCompleted, model.get()));
    // The back button names the list the page was opened from. Its accessible name says what it
    // does, and the description adds where it leads.
    EXPECT_EQ(page->backButton()->text(), QString::fromUtf8("‹ ") + listText("desk_nav_completed"));
    EXPECT_EQ(page->backButton()->accessibleName(), listText("tour_back"));
    EXPECT_EQ(page->backButton()->accessibleDescription(), listText("desk_nav_completed"));
    // Looked up afresh at each use, because the page builds this group anew when the state
    // changes.
    auto status = [&] { return shown<ui::SettingsGroup>("deskDetailStatus"); };
    ASSERT_TRUE(status());
    auto rows = rowsOf(status());
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0]->titleLabel()->text(), listText("desk_loading"));
    EXPECT_EQ(dotOf(rows[0]), colour(ui::UI::orange));

    // Failure: the red line with the model's text, under the generic title.
    fake().answer("/api/envelopes/d1", 404, {{"detail", "errors_envelope_not_found"}});
    // The request only goes out now, so the answer set just above is the one it meets.
    runHeld();
    QApplication::processEvents();
    ASSERT_TRUE(status());
    rows = rowsOf(status());
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0]->titleLabel()->text(), listText("desk_load_failed"));
    EXPECT_EQ(detailOf(rows[0]), *model->detail()->error);
    EXPECT_FALSE(shown<ui::SettingsGroup>("deskDetailInfo"));

    // Loaded.
    fake().setState({{"details", {{"d1", fullDetail()}}}});
    // Opening the same envelope again reads it anew, and a success has to clear the failure shown
    // so far.
    model->openDetail(DeskSource::tavremul, "d1");
    runHeld();
    QApplication::processEvents();
    EXPECT_FALSE(status());
    auto* shell = shown<ui::PageShell>("deskDetailShell");
    ASSERT_TRUE(shell);
    // The title and the line under it are looked for among all labels of the shell, so their place
    // in it is not fixed by this test.
    const auto labels = shell->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
        return l->text() == QString::fromUtf8("Kira sözleşmesi");
    }));
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
        return l->text() == QString::fromStdString(deskSiteLabel(DeskSource::tavremul)) + dot +
                                QString::fromUtf8("Örnek Hukuk");
    }));

    // Information: sender with address, status, sent, order, message as received.
    auto* info = shown<ui::SettingsGroup>("deskDetailInfo");
    ASSERT_TRUE(info);
    // Each row becomes "label=value" from its first two labels. Comparing whole lists checks the
    // order of the rows and that no others appear.
    QStringList lines;
    for (auto* row : info->findChildren<QWidget*>("deskInfoRow")) {
        const auto parts = row->findChildren<QLabel*>();
        lines << parts.value(0)->text() + "=" + parts.value(1)->text();
    }
    EXPECT_EQ(lines, (QStringList{
                         listText("desk_detail_sender") + "=" + QString::fromUtf8("Ayşe Yılmaz") +
                             dot + "ayse@example.com",
                         listText("desk_detail_status") + "=" + listText("desk_status_completed"),
                         listText("desk_detail_sent_at") + "=" +
                             DeskFormat::dateTime(Clock::from_time_t(1'800'000'000)),
                         listText("desk_detail_order") + "=" + listText("desk_order_parallel"),
                         listText("desk_detail_message") + "=" +
                             QString::fromUtf8("\n  Lütfen imzalayın.\n"),
                     }));
    auto* site = info->findChild<DeskSiteButton*>();
    ASSERT_TRUE(site);
    // The account's own status is awaiting_signature, so the button invites to sign and is
    // accented, although the envelope itself counts as completed.
    EXPECT_TRUE(site->isAccent());
    EXPECT_TRUE(site->text().startsWith(listText("desk_sign_on_site")));

    // Documents: pages, size and short digest; the full digest grouped in upper case.
    auto* documents = shown<ui::SettingsGroup>("deskDetailDocuments");
    ASSERT_TRUE(documents);
    const auto docs = documents->findChildren<QWidget*>("deskDocumentRow");
    ASSERT_EQ(docs.size(), 3);
    // The 64 digits are shown as 16 groups of four, separated by blanks.
    const QString upper = QString(64, 'A');
    QStringList groupsOfFour;
    for (int i = 0; i < 16; ++i) groupsOfFour << upper.mid(i * 4, 4);
    EXPECT_EQ(detailOf(docs[0]->findChild<ui::RowContent*>()),
              format("desk_pages", "3") + dot + DeskFormat::size(2048) + dot + "SHA-256 " +
                  DeskFormat::shortDigest(std::string(64, 'a')));
    EXPECT_EQ(docs[0]->findChild<QLabel*>("deskDigest")->text(), groupsOfFour.join(' '));
    EXPECT_EQ(detailOf(docs[1]->findChild<ui::RowContent*>()), DeskFormat::size(10));
    // Without a digest the label is missing altogether, and the detail line above has neither a
    // page count nor a digest part.
    EXPECT_FALSE(docs[1]->findChild<QLabel*>("deskDigest"));
    EXPECT_EQ(detailOf(docs[2]->findChild<ui::RowContent*>()),
              DeskFormat::size(10) + dot + "SHA-256 ");
    EXPECT_EQ(docs[2]->findChild<QLabel*>("deskDigest")->text(), "");

    // Recipients by order: r0 (copy), r1 (declined, invited), then r2a and r2b (me).
    auto* people = shown<ui::SettingsGroup>("deskDetailRecipients");
    ASSERT_TRUE(people);
    const auto who = rowsOf(people);
    // The fixture sent r2a, r1, r2b and r0, so the rows below also prove that the page uses the
    // sorted order.
    ASSERT_EQ(who.size(), 4);
    EXPECT_EQ(who[0]->titleLabel()->text(), "r0");
    // No status was sent, so the neutral label stands before the role, with a gray dot.
    EXPECT_EQ(detailOf(who[0]), listText("desk_recipient_") + dot + listText("desk_role_cc"));
    EXPECT_EQ(dotOf(who[0]), colour(ui::UI::gray));
    EXPECT_EQ(who[1]->titleLabel()->text(), "r1");
    // The reason for declining follows the status, and the note on the invited account comes last.
    EXPECT_EQ(detailOf(who[1]), listText("desk_recipient_declined") + dot +
                                    QString::fromUtf8("Tarih yanlış") + dot +
                                    listText("desk_invited"));
    EXPECT_EQ(dotOf(who[1]), colour(ui::UI::red));
    EXPECT_EQ(who[2]->titleLabel()->text(), "r2a");
    EXPECT_EQ(dotOf(who[2]), colour(ui::UI::green));
    // The mark for the reader's own entry is added to the name; orange shows that the signature is
    // still due.
    EXPECT_EQ(who[3]->titleLabel()->text(), "r2b (" + listText("desk_you") + ")");
    EXPECT_EQ(dotOf(who[3]), colour(ui::UI::orange));

    // History: 20 rows, newest first, the actor before the event's text.
    auto* history = shown<ui::SettingsGroup>("deskDetailHistory");
    ASSERT_TRUE(history);
    const auto events = rowsOf(history);
    // 23 of the 25 events have a time, and the list is cut at 20. From 24 down to 4 there are 21
    // numbers, and the undated 7 is not among the rows.
    ASSERT_EQ(events.size(), 20);
    EXPECT_EQ(events[0]->titleLabel()->text(),
              "A24" + dot + listText("desk_event_envelope.viewed"));
    // 24 down to 4 without the undated 3 and 7.
    EXPECT_EQ(events[19]->titleLabel()->text(),
              "A4" + dot + listText("desk_event_envelope.viewed"));

    // The package group of a completed envelope.
    auto* package = shown<ui::SettingsGroup>("deskDetailPackage");
    ASSERT_TRUE(package);
    EXPECT_TRUE(package->findChild<ui::DialogButton*>("deskDownload")->isProminent());
    test::saveScreenshot(view.get(), "desk-detail");

    // The button only clears the detail in the model. Changing back to the list is the router's
    // part and is tested further down.
    page->backButton()->click();
    EXPECT_FALSE(model->detail());
}

TEST_F(DeskListPages, DetailRowsFollowTheExactValuesTheServerSent) {
    struct Case {
        const char* name;
        // Replaces single keys of the full detail; whatever is not named keeps its value from
        // there.
        Json change;
        bool package;
        bool accent;
        QString order;  // empty: no row
        bool message;
        QString sender;
    };
    const QString name = QString::fromUtf8("Ayşe Yılmaz");
    // Status values are compared exactly: neither a capital letter nor a trailing blank passes for
    // completed, so the package group is missing. An empty order and a message of nothing but
    // white space give no row, and an empty address leaves the sender's name without a separator.
    // The accent goes as soon as the own status is signed or null.
    const Case cases[] = {
        {"completed, sequential",
         {{"order", "sequential"}},
         true,
         true,
         listText("desk_order_sequential"),
         true,
         name + dot + "ayse@example.com"},
        {"Completed",
         {{"status", "Completed"}, {"order", ""}},
         false,
         true,
         {},
         true,
         name + dot + "ayse@example.com"},
        {"trailing blank",
         {{"status", "completed "}, {"my_status", "signed"}},
         false,
         false,
         listText("desk_order_parallel"),
         true,
         name + dot + "ayse@example.com"},
        {"blank message, no e-mail",
         {{"message", " \n\t\r\n"},
          {"sender", {{"name", "Ayşe Yılmaz"}, {"email", ""}}},
          {"my_status", nullptr}},
         true,
         false,
         listText("desk_order_parallel"),
         false,
         name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json detail = fullDetail();
        // update() replaces top-level keys as a whole, so a changed sender has to bring both its
        // name and its address.
        detail.update(c.change);
        fake().setState({{"details", {{"d1", detail}}}});
        makeHub({DeskSource::tavremul});
        model->openDetail(DeskSource::tavremul, "d1");
        // The detail was read inline when it was opened, so the page is built with the finished
        // envelope.
        show(new DeskDetailPage(Page::deskSent, model.get()));
        EXPECT_EQ(static_cast<DeskDetailPage*>(view.get())->backButton()->text(),
                  QString::fromUtf8("‹ ") + listText("desk_nav_sent"));
        EXPECT_EQ(shown<ui::SettingsGroup>("deskDetailPackage") != nullptr, c.package);
        auto* site = shown<DeskSiteButton>();
        ASSERT_TRUE(site);
        EXPECT_EQ(site->isAccent(), c.accent);
        std::map<QString, QString> rows;
        for (auto* row : view->findChildren<QWidget*>("deskInfoRow")) {
            const auto parts = row->findChildren<QLabel*>();
            rows[parts.value(0)->text()] = parts.value(1)->text();
        }
        // Asks with count() first, since indexing a missing label would insert it. A missing row
        // compares as an empty text, which is what the table holds for it.
        EXPECT_EQ(rows.count(listText("desk_detail_order")) ? rows[listText("desk_detail_order")]
                                                            : QString(),
                  c.order);
        EXPECT_EQ(rows.count(listText("desk_detail_message")) == 1, c.message);
        EXPECT_EQ(rows[listText("desk_detail_sender")], c.sender);
    }
}

// ---- the router ----

TEST_F(DeskListPages, RouterShowsOverviewDetailOrListByHubAndModel) {
    using Shown = DeskListPage::Shown;
    // Hub state, open detail and page on one side, the view the router has to choose on the other.
    struct Case {
        const char* name;
        bool configured;
        std::set<DeskSource> linked;
        bool detail;
        Page page;
        Shown shown;
    };
    // With no linked source the overview wins, even over a detail left open. Next comes an open
    // detail, on whichever of the three pages, and it need not belong to the linked source: the
    // second detail case has only marovelt linked. Otherwise the page itself decides, with sent
    // and completed sharing one view.
    const Case cases[] = {
        {"no source, detail left open", false, {}, true, Page::deskSent, Shown::overview},
        {"configured, none linked", true, {}, true, Page::deskAwaiting, Shown::overview},
        {"detail on awaiting",
         true,
         {DeskSource::tavremul},
         true,
         Page::deskAwaiting,
         Shown::detail},
        {"detail on sent", true, {DeskSource::marovelt}, true, Page::deskSent, Shown::detail},
        {"detail on completed",
         true,
         {DeskSource::tavremul},
         true,
         Page::deskCompleted,
         Shown::detail},
        {"awaiting", true, {DeskSource::tavremul}, false, Page::deskAwaiting, Shown::awaiting},
        {"sent", true, {DeskSource::tavremul}, false, Page::deskSent, Shown::requests},
        {"completed", true, {DeskSource::tavremul}, false, Page::deskCompleted, Shown::requests},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.configured)
            makeHub(c.linked);
        else
            makeHub(c.linked, {});
        // Opened before the router exists, so this tests the first choice; the test after this one
        // covers later changes.
        if (c.detail) model->openDetail(DeskSource::tavremul, "env-001");
        int overviews = 0;
        auto* page = show(new DeskListPage(
            c.page,
            [&overviews] {
                // Counting the calls shows that the overview is built only when it is chosen, not
                // in advance.
                ++overviews;
                return new QWidget();
            },
            hub.get(), model.get()));
        // The static choice and the page's actual state are checked separately, so a router that
        // decides rightly but shows something else is noticed.
        EXPECT_EQ(DeskListPage::choose(c.page, *hub, *model), c.shown);
        EXPECT_EQ(page->shown(), c.shown);
        EXPECT_EQ(overviews, c.shown == Shown::overview ? 1 : 0);
        const QWidget* v = page->view();
        // The overview is a plain widget from the callback, which the count above has already
        // covered; the others are told apart by their type.
        switch (c.shown) {
            case Shown::overview:
                break;
            case Shown::detail:
                EXPECT_TRUE(qobject_cast<const DeskDetailPage*>(v));
                break;
            case Shown::requests:
                EXPECT_TRUE(qobject_cast<const DeskRequestsPage*>(v));
                // Sent and completed use the same class, so the type alone would not reveal a
                // mix-up.
                EXPECT_EQ(qobject_cast<const DeskRequestsPage*>(v)->isCompleted(),
                          c.page == Page::deskCompleted);
                break;
            case Shown::awaiting:
                EXPECT_TRUE(qobject_cast<const DeskAwaitingPage*>(v));
                break;
        }
    }
}

TEST_F(DeskListPages, RouterFollowsLinksAndTheOpenDetail) {
    // Both sources are configured and none is linked, which leaves only the overview.
    makeHub({});
    auto* page = show(new DeskListPage(
        Page::deskSent, [] { return new QWidget(); }, hub.get(), model.get()));
    EXPECT_EQ(page->shown(), DeskListPage::Shown::overview);
    // The first link brings the list at once.
    linkNow(DeskSource::tavremul);
    EXPECT_EQ(page->shown(), DeskListPage::Shown::requests);
    // Kept for a comparison of addresses only; the router replaces its view, so this must not be
    // used to reach the widget later.
    const QWidget* list = page->view();

    // A row opens the detail in place of the list; its back button brings the list again.
    QApplication::processEvents();
    auto rows = page->findChildren<DeskEnvelopeRow*>();
    ASSERT_FALSE(rows.empty());
    // Stands for a click on the row. The router has to follow the model within the call, as no
    // events are processed before the next check.
    rows.front()->activate();
    EXPECT_EQ(page->shown(), DeskListPage::Shown::detail);
    auto* detail = qobject_cast<DeskDetailPage*>(page->view());
    ASSERT_TRUE(detail);
    detail->backButton()->click();
    EXPECT_EQ(page->shown(), DeskListPage::Shown::requests);
    // The list is built anew after the detail instead of being kept hidden behind it.
    EXPECT_NE(page->view(), list);

    // Cutting the last link brings the overview back.
    hub->disconnect(DeskSource::tavremul);
    // As with linking, the change has to arrive within the hub's call, without a turn of the event
    // loop.
    EXPECT_EQ(page->shown(), DeskListPage::Shown::overview);
}

}  // namespace
}  // namespace tavremul
