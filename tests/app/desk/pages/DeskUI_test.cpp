// The desk list model against the fake desk: the exact list queries, one state per linked source,
// stale answers dropped (page turns, searches, resets, other details), failures that keep the
// page read before, and the package flow: folder, download, notice, verification of the signed
// files, the archive shown; a failure is one alert.

#include <deque>

#include "../../QtTestApp.h"
#include "../DeskTestHub.h"
#include "FakeDesk.h"
#include "TestSupport.h"
#include "app/desk/manager/DeskManager.h"
#include "app/desk/pages/DeskUI.h"
#include "foundation/Localization.h"
#include "foundation/ZipWriter.h"
#include "signature/XmlSupport.h"

TAVREMUL_QT_TEST_APPLICATION;

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using app::Page;
using Json = nlohmann::json;

// Workers and GUI hand-backs queued here and run by the test, in the order it chooses.
struct Steps {
    std::deque<std::function<void()>> work;
    std::deque<std::function<void()>> gui;
    // Runs every queued worker job (each does its real request), leaving the results queued.
    void workAll() {
        while (!work.empty()) {
            auto job = std::move(work.front());
            work.pop_front();
            job();
        }
    }
    void guiAll() {
        while (!gui.empty()) {
            auto job = std::move(gui.front());
            gui.pop_front();
            job();
        }
    }
    void all() {
        workAll();
        guiAll();
    }
};

class DeskUITest : public test::FakeDeskTest {
protected:
    void SetUp() override {
        test::FakeDeskTest::SetUp();
        makeHub({DeskSource::tavremul});
    }

    void makeHub(std::set<DeskSource> linked) {
        model.reset();
        hub.reset();
        test::DeskTestHub made(state.path(), linked);
        hub = std::move(made.hub);

        DeskUI::Environment environment;
        environment.hub = hub.get();
        environment.background = [this](std::function<void()> job) {
            steps.work.push_back(std::move(job));
        };
        environment.toGui = [this](std::function<void()> job) {
            steps.gui.push_back(std::move(job));
        };
        environment.chooseFolder = [this] { return chosen; };
        environment.alert = [this](const QString& message, const QString& informative) {
            alerts.push_back(message + " | " + informative);
        };
        environment.verify = [this](const std::vector<fs::path>& files) { verified = files; };
        environment.showInFolder = [this](const fs::path& file) { shown.push_back(file); };
        model = std::make_unique<DeskUI>(environment);
        QObject::connect(model.get(), &DeskUI::changed, [this] { ++changes; });
        fake().clearRequests(DeskSource::tavremul);
        fake().clearRequests(DeskSource::marovelt);
    }

    // The queries of the list requests the source got, in order.
    std::vector<std::string> listQueries(DeskSource source = DeskSource::tavremul) {
        std::vector<std::string> out;
        for (const auto& r : fake().requests(source)) {
            if (r.path == "/api/me/envelopes") out.push_back(r.query);
        }
        return out;
    }

    const DeskUI::ListState& list(Page page, DeskSource source = DeskSource::tavremul) {
        return model->lists().at({page, source});
    }

    static Json pageOf(std::vector<std::string> ids, int page) {
        Json items = Json::array();
        for (const auto& id : ids) items.push_back({{"id", id}, {"title", "T" + id}});
        return {{"items", items}, {"total", 100}, {"page", page}, {"page_size", 25}};
    }

    Steps steps;
    test::TempDir state;
    std::unique_ptr<DeskManager> hub;
    std::unique_ptr<DeskUI> model;
    int changes = 0;
    std::optional<fs::path> chosen;
    std::vector<QString> alerts;
    std::optional<std::vector<fs::path>> verified;
    std::vector<fs::path> shown;
};

TEST_F(DeskUITest, ListsAreMadeForLinkedSourcesOnceAndAskedForExactly) {
    makeHub({DeskSource::marovelt});
    model->ensureLoaded(Page::deskAwaiting);
    EXPECT_TRUE(model->lists().empty());
    EXPECT_EQ(changes, 0);

    model->ensureLoaded(Page::deskCompleted);
    model->ensureLoaded(Page::deskCompleted);  // while the read runs: no second read
    ASSERT_EQ(model->lists().size(), 1u);
    EXPECT_TRUE(list(Page::deskCompleted, DeskSource::marovelt).loading);
    EXPECT_EQ(steps.work.size(), 1u);
    steps.all();
    EXPECT_EQ(listQueries(DeskSource::marovelt),
              (std::vector<std::string>{
                  "box=completed&role=all&page=1&page_size=25&sort=completed_desc"}));
    const auto& completed = list(Page::deskCompleted, DeskSource::marovelt);
    EXPECT_FALSE(completed.loading);
    ASSERT_TRUE(completed.result);
    EXPECT_EQ(completed.result->items.size(), 2u);
    EXPECT_TRUE(listQueries(DeskSource::tavremul).empty());

    // The sent page: a search typed with blanks around it, then page 2; never a role or sort.
    fake().clearRequests(DeskSource::marovelt);
    model->search(Page::deskSent, QString::fromUtf8(" Kira sözleşmesi "));
    EXPECT_EQ(model->searchSent(), QString::fromUtf8(" Kira sözleşmesi "));
    model->turnPage({Page::deskSent, DeskSource::marovelt}, 1);
    model->search(Page::deskCompleted, QStringLiteral("   "));
    model->search(Page::deskCompleted, QStringLiteral("a&b=c"));
    steps.all();
    EXPECT_EQ(listQueries(DeskSource::marovelt),
              (std::vector<std::string>{
                  "box=sent&q=Kira%20s%C3%B6zle%C5%9Fmesi&page=1&page_size=25",
                  "box=sent&q=Kira%20s%C3%B6zle%C5%9Fmesi&page=2&page_size=25",
                  "box=completed&role=all&page=1&page_size=25&sort=completed_desc",
                  "box=completed&role=all&q=a%26b%3Dc&page=1&page_size=25&sort=completed_desc",
              }));
}

TEST_F(DeskUITest, PagingStaysAtOrAboveOneAndOnlyTheNewestReadApplies) {
    const DeskUI::ListKey key{Page::deskSent, DeskSource::tavremul};
    model->turnPage(key, 1);  // no state yet: nothing
    EXPECT_TRUE(model->lists().empty());
    model->ensureLoaded(Page::deskSent);
    steps.all();
    model->turnPage(key, 1);
    steps.all();
    model->turnPage(key, -3);
    EXPECT_EQ(list(Page::deskSent).page, 1);
    steps.all();
    EXPECT_EQ(listQueries().back(), "box=sent&page=1&page_size=25");

    // Page 3, then page 4 before page 3's answer: page 3's answer is dropped whenever it comes.
    for (int page : {3, 4}) {
        fake().script(
            {{"path", "/api/me/envelopes"}, {"json", pageOf({"p" + std::to_string(page)}, page)}});
    }
    model->turnPage(key, 2);
    steps.workAll();
    auto pageThree = std::move(steps.gui);
    steps.gui.clear();
    model->turnPage(key, 1);
    steps.workAll();
    steps.guiAll();
    EXPECT_FALSE(list(Page::deskSent).loading);
    EXPECT_EQ(list(Page::deskSent).result->items.front().id, "p4");
    for (auto& job : pageThree) job();
    EXPECT_EQ(list(Page::deskSent).result->items.front().id, "p4");
    EXPECT_EQ(list(Page::deskSent).page, 4);

    // A read that fails keeps the page read before and shows the failure.
    fake().script({{"path", "/api/me/envelopes"},
                   {"status", 500},
                   {"json", {{"detail", "boom"}, {"code", "SERVER"}}}});
    model->turnPage(key, 1);
    steps.all();
    EXPECT_TRUE(list(Page::deskSent).error);
    EXPECT_FALSE(list(Page::deskSent).loading);
    EXPECT_EQ(list(Page::deskSent).result->items.front().id, "p4");

    // A search typed while a read runs drops that read and starts again at page 1.
    model->turnPage(key, 1);
    steps.workAll();
    auto stale = std::move(steps.gui);
    steps.gui.clear();
    model->search(Page::deskSent, QStringLiteral("Vekâlet"));
    for (auto& job : stale) job();
    EXPECT_TRUE(list(Page::deskSent).loading);
    EXPECT_FALSE(list(Page::deskSent).result);
    steps.all();
    EXPECT_EQ(list(Page::deskSent).page, 1);
    EXPECT_EQ(list(Page::deskSent).result->items.size(), 1u);

    // The accounts page forgets everything after a disconnect; late answers then change nothing.
    model->turnPage(key, 1);
    steps.workAll();
    model->forgetAll();
    steps.guiAll();
    EXPECT_TRUE(model->lists().empty());
}

TEST_F(DeskUITest, OnlyTheOpenDetailTakesItsAnswer) {
    model->openDetail(DeskSource::tavremul, std::nullopt);
    EXPECT_FALSE(model->detail());
    model->closeDetail();
    EXPECT_EQ(changes, 0) << "closing no detail publishes nothing";

    model->openDetail(DeskSource::tavremul, "env-001");
    model->openDetail(DeskSource::tavremul, "env-002");
    ASSERT_TRUE(model->detail());
    EXPECT_TRUE(model->detail()->loading);
    steps.all();
    ASSERT_TRUE(model->detail()->value);
    EXPECT_EQ(model->detail()->value->id, "env-002");
    EXPECT_FALSE(model->detail()->loading);

    model->openDetail(DeskSource::tavremul, "missing");
    steps.all();
    EXPECT_FALSE(model->detail()->value);
    EXPECT_TRUE(model->detail()->error);

    model->openDetail(DeskSource::tavremul, "env-001");
    steps.workAll();
    model->closeDetail();
    steps.guiAll();
    EXPECT_FALSE(model->detail());

    // A source whose client holds no link still reads (the site decides); a failure is text.
    makeHub({});
    model->openDetail(DeskSource::marovelt, "env-001");
    steps.all();
    EXPECT_FALSE(model->detail()->error->isEmpty());
}

TEST_F(DeskUITest, APackageIsSavedVerifiedAndShownOrAlerted) {
    model->downloadPackage(DeskSource::tavremul, std::nullopt, "x");  // no id: no panel
    model->downloadPackage(DeskSource::tavremul, "env-005", "x");     // panel cancelled
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(fake().requests().empty());

    test::TempDir folder;
    chosen = folder.path();
    ZipWriter writer;
    const auto now = std::chrono::system_clock::now();
    for (const char* name : {"a/Contract.PDF", "a/readme.txt", "a/Contract.pdf.p7s"}) {
        writer.add(name, toBytes(std::string("content of ") + name), false, now);
    }
    fake().setState(
        {{"packages", {{"env-005", {{"content_b64", XmlSupport::base64(writer.data())}}}}}});
    model->downloadPackage(DeskSource::tavremul, "env-005", "Sözleşme");
    const fs::path zip = folder / "Sözleşme.zip";
    EXPECT_EQ(model->notice(),
              QString::fromStdString(localizedFormat("desk_package_saved", "Sözleşme.zip")));
    ASSERT_TRUE(verified);
    EXPECT_EQ(*verified, (std::vector<fs::path>{folder / "Sözleşme/a/Contract.PDF",
                                                folder / "Sözleşme/a/Contract.pdf.p7s"}));
    EXPECT_EQ(shown, std::vector<fs::path>{zip});
    EXPECT_TRUE(alerts.empty());

    // Nothing to verify: the notice and the archive, no verification.
    verified.reset();
    ZipWriter plain;
    plain.add("readme.txt", toBytes("hi"), false, now);
    fake().setState(
        {{"packages", {{"env-006", {{"content_b64", XmlSupport::base64(plain.data())}}}}}});
    model->downloadPackage(DeskSource::tavremul, "env-006", std::nullopt);
    EXPECT_EQ(model->notice(),
              QString::fromStdString(localizedFormat("desk_package_saved", "paket.zip")));
    EXPECT_FALSE(verified);
    EXPECT_EQ(shown.back(), folder / "paket.zip");

    // A failure: one alert, the notice and everything else unchanged.
    const QString notice = *model->notice();
    fake().script({{"path", "/api/envelopes/env-006/package"},
                   {"json",
                    {{"url", fake().root(DeskSource::tavremul, "files") + "/env-006.zip"},
                     {"sha256", std::string(64, '0')}}}});
    model->downloadPackage(DeskSource::tavremul, "env-006", "Sözleşme");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts.front(),
              QString::fromStdString(localizedFormat("desk_package_failed") + " | " +
                                     localizedFormat("desk_package_hash_mismatch")));
    EXPECT_EQ(model->notice(), notice);
    EXPECT_EQ(shown.size(), 2u);
}

}  // namespace
}  // namespace tavremul
