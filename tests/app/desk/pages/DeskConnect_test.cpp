// The device-link connect dialog against the fake desk: starting, waiting with the match code and
// the browser opened once, approval that records the link in the hub (which then polls), rejection
// and expiry with a retry, closing that ends the attempt, a source without a client; screenshots
// in light and dark.

#include <QLabel>
#include <QThreadPool>
#include <thread>

#include "../../QtTestApp.h"
#include "../../Screenshots.h"
#include "FakeDesk.h"
#include "TestSupport.h"
#include "app/desk/manager/DeskManager.h"
#include "app/desk/pages/DeskConnect.h"
#include "app/model/GuiThread.h"
#include "foundation/Localization.h"
#include "ui/Buttons.h"
#include "ui/ModalDialog.h"

// Runs the real dialog, run and hub against the fake desk and replaces only the edges: the vault
// is in memory, the browser call is recorded in `opened`, and the polling sleep is cut short. Each
// test builds on the hub from SetUp, calls open(), then steers the fake desk and reads the widgets
// and the run's status. The attempt works on DeskManager's worker pool, so results are awaited
// with waitUntil. The run holds a plain pointer to the hub, so the window is closed and the
// workers are drained before the hub goes.
TAVREMUL_QT_TEST_APPLICATION;

namespace tavremul {
namespace {

using namespace std::chrono_literals;

QString connectText(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

class DeskConnect : public test::FakeDeskTest {
protected:
    void SetUp() override {
        test::FakeDeskTest::SetUp();
        makeHub(true);
    }
    // The order counts: closing the window ends the attempt, the workers then finish, and only
    // after that may the hub they use be destroyed.
    void TearDown() override {
        // The QPointer turns null by itself once the dialog is deleted, so a test whose dialog
        // closed on approval passes over this.
        if (window) window->close();
        DeskManager::workers().waitForDone(20000);
        test::waitUntil([] { return ui::ModalDialog::openCount() == 0; }, 2000);
        // A new link opens the source's event stream: it ends before the test does.
        hub.reset();
        // Checked after the reset because destroying the hub is what drops the streams; a stream
        // still running would reach into the next test.
        EXPECT_TRUE(DeskManager::waitForDroppedStreams(std::chrono::seconds(10)));
    }

    // With `configured` false the map stays empty and the hub has no client for the source.
    // Calling it again replaces the hub, which is only possible before open(), as the run keeps
    // the plain pointer it was given.
    void makeHub(bool configured) {
        std::map<DeskSource, DeskSourceConfig> configs;
        if (configured) configs[DeskSource::tavremul] = fake().config(DeskSource::tavremul);
        DeskManager::Environment environment = DeskManager::productEnvironment();
        environment.notify = [](const DeskNotification&) {};
        environment.allowOrigin = [](const std::string&) {};
        hub = std::make_unique<DeskManager>(configs, std::make_shared<MemoryVault>(), folder.path(),
                                            environment);
    }

    // Starts from the product's environment so that everything not replaced here behaves as in the
    // application. The address callback captures the fixture, which therefore has to outlive the
    // run.
    DeskConnectRun::Environment runEnvironment() {
        DeskConnectRun::Environment environment = DeskConnectRun::productEnvironment();
        environment.hub = hub.get();
        environment.openAddress = [this](const std::string& address) { opened.push_back(address); };
        // Polls follow each other closely instead of seconds apart.
        environment.linkTime.sleep = [](std::chrono::milliseconds) {
            // The requested time is ignored: an interval of 2 s also becomes 5 ms.
            std::this_thread::sleep_for(5ms);
        };
        return environment;
    }

    // Opens the dialog as the accounts page does.
    void open() {
        window = DeskConnectWindow::show(
            DeskSource::tavremul, [this] { ++closed; }, runEnvironment());
        QApplication::processEvents();
        view = window->findChild<DeskConnectView*>();
        // A fatal assertion returns from the function it stands in, which is why open() returns
        // void. `view` belongs to the window and is valid only as long as that lives.
        ASSERT_TRUE(view);
    }

    DeskConnectRun& run() { return *view->run(); }
    // The approval address exists once the start answer has arrived, so its presence marks the
    // change from starting to waiting.
    bool waiting() { return run().approveURL().has_value(); }
    // A missing button counts as not shown, and isVisible() also needs the whole window to be on
    // screen.
    bool shown(const char* name) {
        auto* button = view->findChild<QWidget*>(QString::fromLatin1(name));
        return button && button->isVisible();
    }
    QString number() { return view->findChild<QLabel*>("deskConnectNumber")->text(); }

    test::TempDir folder;
    std::unique_ptr<DeskManager> hub;
    QPointer<QWidget> window;
    DeskConnectView* view = nullptr;
    std::vector<std::string> opened;
    int closed = 0;
};

TEST_F(DeskConnect, ApprovalRecordsTheLinkAndTheHubPolls) {
    // The answer is held back a little so that the shots show the starting state.
    fake().script({{"path", "/api/device-link/start"}, {"delay_ms", 700}});
    open();
    // Starting: no code yet, only the cancel button.
    EXPECT_EQ(run().status(), connectText("desk_connect_starting"));
    EXPECT_EQ(number(), DeskConnectRun::noCodeYet);
    EXPECT_TRUE(shown("deskConnectCancel"));
    EXPECT_FALSE(shown("deskConnectRetry"));
    EXPECT_FALSE(shown("deskConnectOpenBrowser"));
    test::saveScreenshot(window, "desk-connect-starting", test::Background::followsAppearance);

    // The start request is held back 700 ms, so the checks above see the starting state and this
    // wait sees it end.
    ASSERT_TRUE(test::waitUntil([&] { return waiting(); }));
    const auto start = fake().requests("/api/device-link/start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_FALSE(number().isEmpty());
    EXPECT_NE(number(), DeskConnectRun::noCodeYet);
    EXPECT_EQ(run().status(), connectText("desk_connect_waiting"));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], *run().approveURL());
    EXPECT_TRUE(shown("deskConnectOpenBrowser"));
    EXPECT_FALSE(shown("deskConnectRetry"));
    test::saveScreenshot(window, "desk-connect-waiting", test::Background::followsAppearance);
    view->findChild<ui::DialogButton*>("deskConnectOpenBrowser")->click();
    // The first entry came from the run itself, the second from this click.
    EXPECT_EQ(opened.size(), 2u);

    EXPECT_FALSE(hub->isConnected(DeskSource::tavremul));
    fake().approveLink();
    // Nothing below waits any more, so the link, the first summary and the account must all be in
    // place by the time the close callback runs.
    ASSERT_TRUE(test::waitUntil([&] { return closed == 1; }));
    EXPECT_TRUE(hub->isConnected(DeskSource::tavremul));
    EXPECT_FALSE(fake().requests("/api/me/desk/summary").empty());
    const auto state = hub->state(DeskSource::tavremul);
    EXPECT_TRUE(state->lastUpdate);
    ASSERT_TRUE(state->account);
    EXPECT_EQ(state->account->displayName, "Test Kullanıcı");
    EXPECT_EQ(state->counts->awaitingMySignature, 2);
}

// Both cases end the same way and differ only in the reason shown; each is then retried once.
TEST_F(DeskConnect, RejectedAndExpiredOfferARetry) {
    struct Case {
        const char* name;
        const char* reason;
    };
    for (const Case c :
         {Case{"rejected", "desk_connect_rejected"}, Case{"expired", "desk_connect_expired"}}) {
        // Earlier requests have to be gone for each case, because the count of two starts below
        // means one from open() and one from the retry.
        fake().reset();
        // A lifetime of 0 lets the link run out at once. The waiting state may then be too short
        // to be seen, so the next wait also accepts a finished run.
        if (std::string(c.name) == "expired")
            fake().setState({{"link", {{"expires_in", 0}, {"interval", 2}}}});
        opened.clear();
        open();
        ASSERT_TRUE(test::waitUntil([&] { return waiting() || run().finished(); })) << c.name;
        if (std::string(c.name) == "rejected") fake().rejectLink();
        ASSERT_TRUE(test::waitUntil([&] { return run().finished(); })) << c.name;
        EXPECT_EQ(run().status(), connectText(c.reason)) << c.name;
        // An ended attempt shows `noCode`, while one that has just started shows `noCodeYet`.
        EXPECT_EQ(number(), DeskConnectRun::noCode) << c.name;
        EXPECT_TRUE(shown("deskConnectRetry")) << c.name;
        EXPECT_FALSE(shown("deskConnectOpenBrowser")) << c.name;
        EXPECT_FALSE(hub->isConnected(DeskSource::tavremul));
        if (std::string(c.name) == "rejected")
            test::saveScreenshot(window, "desk-connect-rejected",
                                 test::Background::followsAppearance);

        // A retry starts over with a new binding.
        view->findChild<ui::DialogButton*>("deskConnectRetry")->click();
        // No event loop turn lies between the click and these checks: the retry must reset status,
        // number and buttons within the click.
        EXPECT_EQ(run().status(), connectText("desk_connect_starting"));
        EXPECT_EQ(number(), DeskConnectRun::noCodeYet);
        EXPECT_FALSE(shown("deskConnectRetry"));
        // The expired case still has its lifetime of 0 and may finish again. Either outcome will
        // do, since only the second start request is examined.
        ASSERT_TRUE(test::waitUntil([&] { return waiting() || run().finished(); })) << c.name;
        const auto starts = fake().requests("/api/device-link/start");
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_NE(nlohmann::json::parse(starts[0].bodyText())["binding"],
                  nlohmann::json::parse(starts[1].bodyText())["binding"]);
        // TearDown clears up only after the last case, so the first one has to end its own dialog
        // and worker before open() runs again.
        window->close();
        DeskManager::workers().waitForDone(20000);
        QApplication::processEvents();
    }
}

TEST_F(DeskConnect, ClosingTheDialogEndsTheAttempt) {
    open();
    ASSERT_TRUE(test::waitUntil([&] { return waiting(); }));
    // A first status request proves that the worker is already polling when the dialog closes.
    ASSERT_TRUE(
        test::waitUntil([] { return !fake().requests("/api/device-link/status").empty(); }));
    // The link waits on the desk workers, not on the shared pool.
    EXPECT_EQ(DeskManager::workers().activeThreadCount(), 1);
    window->close();
    ASSERT_TRUE(test::waitUntil([&] { return closed == 1; }));
    // The worker ends at once instead of polling on.
    EXPECT_TRUE(DeskManager::workers().waitForDone(5000));
    // Counted only after the worker has ended, so the number is final. The approval that follows
    // must neither raise it nor create a link.
    const auto polls = fake().requests("/api/device-link/status").size();
    fake().approveLink();
    QApplication::processEvents();
    EXPECT_TRUE(DeskManager::workers().waitForDone(5000));
    EXPECT_EQ(fake().requests("/api/device-link/status").size(), polls);
    EXPECT_FALSE(hub->isConnected(DeskSource::tavremul));
}

// No wait is used: the failure has to be visible as soon as open() returns, without a request or a
// browser call.
TEST_F(DeskConnect, SourceWithoutClientFailsAtOnce) {
    makeHub(false);
    open();
    EXPECT_TRUE(run().finished());
    EXPECT_EQ(run().status(), connectText("errors_desk_not_configured"));
    EXPECT_EQ(number(), DeskConnectRun::noCode);
    EXPECT_TRUE(shown("deskConnectRetry"));
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(fake().requests().empty());
}

TEST_F(DeskConnect, ServerFailureShowsTheDeskText) {
    // Two starts have to meet this answer: the direct one below and the one the dialog makes.
    fake().answer("/api/device-link/start", 503, {{"code", "DOWN"}}, 2);
    std::string expected;
    // The expected text is taken from the same error raised by a direct call, so the test holds in
    // every interface language.
    try {
        DeskLink(hub->client(DeskSource::tavremul)).start();
    } catch (...) {
        expected = DeskError::text(std::current_exception());
    }
    // Stays empty if the direct start did not throw, which would make the comparison below
    // meaningless.
    ASSERT_FALSE(expected.empty());
    open();
    ASSERT_TRUE(test::waitUntil([&] { return run().finished(); }));
    EXPECT_EQ(run().status().toStdString(), expected);
    EXPECT_EQ(number(), DeskConnectRun::noCode);
    EXPECT_TRUE(shown("deskConnectRetry"));
}

}  // namespace
}  // namespace tavremul
