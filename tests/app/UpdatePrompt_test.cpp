// The update prompt over a loopback HTTPS feed: what a launch check and a manual check show, and
// the update dialog's two ways out (install a verified package, or the download page).

#include <QApplication>
#include <QKeyEvent>
#include <QTest>

#include <gtest/gtest.h>

#include "LoopbackHttpsRoutes.h"
#include "QtTestApp.h"
#include "ReleaseKeys.h"
#include "Screenshots.h"
#include "app/desktop/UpdatePrompt.h"
#include "foundation/Localization.h"
#include "support/UpdateVerification.h"
#include "ui/Buttons.h"
#include "ui/ModalDialog.h"

// Runs the real update check against a local HTTPS server and records what the prompt would do on
// the desktop instead of doing it. A check fetches the feed, compares versions and ends in
// silence, an alert or a dialog; the dialog then downloads and verifies a package or opens a web
// page. The fixture puts its own checker and desktop callbacks into the prompt's shared state and
// must take them out again before they are destroyed. Checks and downloads finish asynchronously,
// so the tests wait on recorded calls, requests or open dialogs before judging.
TAVREMUL_QT_TEST_APPLICATION;

namespace tavremul::app {
namespace {

namespace fs = std::filesystem;
using Server = test::LoopbackHttpServer;

QString updateText(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

class UpdatePromptTest : public ::testing::Test {
protected:
    // The members declared further down are already constructed here, so the feed's address and
    // the temporary folder can be used.
    UpdatePromptTest() {
        UpdateCheck::Context context;
        // The reference for every feed below: 13.0 counts as nothing new, while 13.1 and 13.2 open
        // the dialog.
        context.runningVersion = "13.0";
        // The transport gets the test root certificate, without which the loopback server's
        // certificate would be rejected.
        context.transport = std::make_shared<CurlTransport>(test::TestPki::shared().rootPem);
        context.downloadFolder = temp / "tavremul-guncelleme";
        // The feed address is passed in as a private map, leaving the process environment
        // untouched for this setting.
        context.environment =
            std::map<std::string, std::string>{{"TAVREMUL_UPDATE_FEED", feed.url("/version.json")}};
        updates = std::make_unique<UpdateCheck>(context);
        UpdatePrompt::Desktop desktop;
        // Returning true reports the package as opened, so the prompt has no reason to fall back
        // to the download page.
        desktop.openPackage = [this](const QString& package) {
            packages << package;
            return true;
        };
        desktop.openPage = [this](const QString& page) { pages << page; };
        desktop.alert = [this](const QString& title, const QString&) { alerts << title; };
        // The return value answers Retry. With retries at 1 the first failure returns true and the
        // second false; with the default 0 the first one already ends it.
        desktop.failed = [this](const QString& title, const QString& body) {
            alerts << title;
            failureBodies << body;
            return retries-- > 0;
        };
        UpdatePrompt::setForTesting(updates.get(), desktop);
    }
    // The prompt holds a bare pointer to the checker, so it is cleared before the members are
    // destroyed. Windows are closed next and waited for, because openCount() is shared and a
    // leftover dialog would disturb the following test.
    ~UpdatePromptTest() override {
        UpdatePrompt::setForTesting(nullptr, std::nullopt);
        for (QWidget* window : QApplication::topLevelWidgets()) window->close();
        test::waitUntil([] { return ui::ModalDialog::openCount() == 0; });
    }

    // Created on first use and kept for the whole program, so the tests share one set of keys; the
    // environment members below already need it during construction.
    static test::ReleaseKeys& releaseKeys() {
        static test::ReleaseKeys made;
        return made;
    }

    // A newer release with a package (signed by the pinned key) whose digest is `digest`, or
    // the package's own.
    void offerPackage(std::optional<std::string> digest = std::nullopt) {
        // The signature is always made with the good key over the served bytes. A test that passes
        // its own digest therefore breaks that one check and no other.
        test::writeFile(temp / "p.deb", std::string("package"));
        releaseKeys().sign(temp / "p.deb", releaseKeys().good);
        feed.set("/p.deb", Server::answer(200, test::readFile(temp / "p.deb")));
        feed.set("/p.deb.sig", Server::answer(200, test::readFile(temp / "p.deb.sig")));
        // In nlohmann's initialiser lists a list made up of pairs that start with a string becomes
        // an object, hence the doubled braces around each product's entry.
        feed.json(
            "/version.json",
            nlohmann::json{{"guncelSurum", "13.1"},
                           {"indirmeUrl", "https://www.tavremul.org/indir"},
                           {"urunler",
                            {{"linux",
                              {{"paketUrl", feed.url("/p.deb")},
                               {"paketSha256",
                                digest.value_or(UpdateVerification::sha256Hex(temp / "p.deb"))}}}}}}
                .dump());
    }

    // The open update dialog's view, after a check.
    UpdateDialogView* dialogAfter(bool manual) {
        // check() returns before the answer is in, so the dialog is looked for among the visible
        // top-level windows until it appears. On a timeout the result is null, which callers must
        // test. A dialog still open from an earlier check would be found first.
        UpdatePrompt::check(manual);
        UpdateDialogView* view = nullptr;
        test::waitUntil([&] {
            for (QWidget* window : QApplication::topLevelWidgets())
                if (window->isVisible() && (view = window->findChild<UpdateDialogView*>()))
                    return true;
            return false;
        });
        return view;
    }

    test::TempDir temp;
    test::LoopbackHttpsRoutes feed;
    std::unique_ptr<UpdateCheck> updates;
    // These point the signature check at the test keyring and at the key that offerPackage signs
    // with; they are restored when the fixture goes.
    test::ScopedEnv keyring{"TAVREMUL_TEST_UPDATE_KEYRING", releaseKeys().keyring.string()};
    test::ScopedEnv signer{"TAVREMUL_TEST_UPDATE_SIGNER", releaseKeys().good};
    QStringList packages, pages, alerts, failureBodies;
    int retries = 0;  // how many failure alerts answer Retry
};

TEST_F(UpdatePromptTest, AManualCheckSaysNothingNewOrWhyItFailed) {
    const QString current = updateText("app_update_current_title");
    const QString failed = updateText("app_update_check_failed_title");
    // Wraps a reason in the alert's full body text, so the cases compare complete messages.
    const auto because = [](const std::string& reason) {
        return QString::fromStdString(localizedFormat("app_update_check_failed_body", reason));
    };
    struct Case {
        std::optional<std::string> feed;  // absent: the feed answers 404
        bool manual;
        QString alert;   // empty: none
        QString reason;  // the failure alert's text
    } cases[] = {
        {R"({"guncelSurum":"13.0"})", false, {}, {}},
        {std::nullopt, false, {}, {}},
        {R"({"guncelSurum":"13.0"})", true, current, {}},
        {std::nullopt, true, failed,
         because(localizedFormat("app_update_bad_server_response", 404))},
        {"<html>busy</html>", true, failed, because(localizedFormat("app_update_bad_feed"))},
    };
    // A launch check stays quiet both when nothing is new and when the feed fails; the same two
    // answers to a manual check each raise an alert.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.feed.value_or("404") + (c.manual ? " manual" : " launch"));
        alerts.clear();
        failureBodies.clear();
        if (c.feed)
            feed.json("/version.json", *c.feed);
        else
            feed.set("/version.json", Server::answer(404, {}));
        // The request list grows over all the cases, so the new request is recognised by comparing
        // with the count before the check.
        const auto before = feed.requests().size();
        UpdatePrompt::check(c.manual);
        ASSERT_TRUE(test::waitUntil([&] { return feed.requests().size() > before; }));
        // When silence is expected there is no event to wait for, so a late alert gets 300 ms to
        // show up. An expected alert may take up to 10 seconds; the comparison below reports a
        // timeout.
        test::waitUntil([&] { return !alerts.isEmpty(); }, c.alert.isEmpty() ? 300 : 10000);
        EXPECT_EQ(alerts, c.alert.isEmpty() ? QStringList{} : QStringList{c.alert});
        if (!c.reason.isEmpty()) {
            EXPECT_EQ(failureBodies, QStringList{c.reason});
        }
        EXPECT_EQ(ui::ModalDialog::openCount(), 0);
    }

    // No server at all: the alert names the failure; Retry asks again, and the second failure
    // says so again.
    alerts.clear();
    // One Retry gives exactly two attempts: the first failure uses it up, the second is answered
    // with no.
    retries = 1;
    auto broken = std::make_shared<CurlTransport>(test::TestPki::shared().rootPem);
    UpdateCheck::Context context;
    context.runningVersion = "13.0";
    // The transport works as before; only the address changes, to a loopback port that nothing
    // listens on, so the connection itself fails instead of an HTTP status coming back.
    context.transport = broken;
    context.downloadFolder = temp / "tavremul-guncelleme";
    context.environment = std::map<std::string, std::string>{
        {"TAVREMUL_UPDATE_FEED",
         "https://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()) + "/version.json"}};
    UpdateCheck offline(context);
    UpdatePrompt::Desktop desktop;
    desktop.alert = [this](const QString& title, const QString&) { alerts << title; };
    desktop.failed = [this](const QString& title, const QString& body) {
        alerts << title;
        failureBodies << body;
        return retries-- > 0;
    };
    UpdatePrompt::setForTesting(&offline, desktop);
    failureBodies.clear();
    UpdatePrompt::check(true);
    // Both attempts must have ended before the bodies are read by index, hence the ASSERT and the
    // longer limit.
    ASSERT_TRUE(test::waitUntil([&] { return alerts.size() == 2; }, 20000));
    EXPECT_EQ(alerts, (QStringList{failed, failed}));
    // The empty argument gives the message without its detail. The last character is dropped
    // because in the real body the detail may stand before it.
    EXPECT_TRUE(failureBodies[0].contains(
        QString::fromStdString(localizedFormat("app_update_unreachable", "")).chopped(1)))
        << failureBodies[0].toStdString();
    // A failed check must not also tell the user that the program is up to date.
    EXPECT_FALSE(failureBodies[0].contains(updateText("app_update_current_body")));
}

TEST_F(UpdatePromptTest, WithoutAPackageTheDialogSendsToTheDownloadPage) {
    feed.json("/version.json",
              R"({"guncelSurum":"13.1","indirmeUrl":"https://www.tavremul.org/indir"})");
    // This feed names a version and a page but no package. A launch check is enough to open the
    // dialog when something newer exists.
    UpdateDialogView* view = dialogAfter(false);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->mainButton()->text(), updateText("app_update_open_download_page"));
    view->mainButton()->click();
    EXPECT_EQ(pages, QStringList{"https://www.tavremul.org/indir"});
    // The first dialog must be gone before the next check, or dialogAfter would return the old
    // view.
    EXPECT_TRUE(test::waitUntil([] { return ui::ModalDialog::openCount() == 0; }));

    // A download page that is not https is never opened.
    pages.clear();
    feed.json("/version.json", R"({"guncelSurum":"13.2","indirmeUrl":"http://evil.test/"})");
    view = dialogAfter(false);
    ASSERT_NE(view, nullptr);
    view->mainButton()->click();
    EXPECT_TRUE(pages.isEmpty());
}

TEST_F(UpdatePromptTest, ReturnDownloadsAndEscapeClosesWithoutStoppingIt) {
    offerPackage();
    UpdateDialogView* view = dialogAfter(true);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->mainButton()->text(), updateText("app_update_download_install"));
    EXPECT_TRUE(alerts.isEmpty());
    QWidget* window = view->window();
    test::saveScreenshot(window, "update-dialog");

    // The package comes only once the dialog is closed: a download finished sooner would close
    // the dialog itself.
    feed.hold("/p.deb");
    QTest::keyClick(window, Qt::Key_Return);
    // Checked without waiting: the key press itself switches the view to working and disables the
    // button, so a second press cannot start another download.
    EXPECT_TRUE(view->working());
    EXPECT_FALSE(view->mainButton()->isEnabled());
    EXPECT_EQ(view->status(), updateText("app_update_downloading"));
    test::saveScreenshot(window, "update-dialog-downloading");
    // The dialog may be destroyed from here on, so neither view nor window is used again.
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_TRUE(test::waitUntil([] { return ui::ModalDialog::openCount() == 0; }));
    feed.release();
    // The download belongs to the update check, not to the dialog, and so the package is still
    // opened after the dialog has closed.
    ASSERT_TRUE(test::waitUntil([&] { return !packages.isEmpty(); }));
    // The local name is built from the offered version, 13.1, and not taken from the address,
    // which ends in p.deb.
    EXPECT_EQ(packages, QStringList{QString::fromStdString(
                            (temp / "tavremul-guncelleme" / "Tavremul-13.1.deb").string())});
    EXPECT_TRUE(pages.isEmpty());
}

TEST_F(UpdatePromptTest, AFailedDownloadSaysWhyAndOpensTheDownloadPage) {
    // Sixty-four digits have the proper length of a SHA-256 value, so the feed is accepted and the
    // mismatch shows only after the download.
    offerPackage(std::string(64, '0'));
    UpdateDialogView* view = dialogAfter(false);
    ASSERT_NE(view, nullptr);
    view->mainButton()->click();
    // Unlike a finished download, a failed one leaves the dialog open, so the view can still be
    // read afterwards.
    ASSERT_TRUE(test::waitUntil([&] { return !view->working(); }));
    // The reason quotes the digest of the file actually received, computed here from the same
    // bytes the server sent.
    const std::string reason = localizedFormat("core_update_sha256_mismatch",
                                               UpdateVerification::sha256Hex(temp / "p.deb"));
    // The digest carries break opportunities so that it wraps.
    EXPECT_EQ(view->status().remove(QChar(0x200B)),
              QString::fromStdString(localizedFormat("app_update_opening_download_page", reason)));
    EXPECT_TRUE(view->mainButton()->isEnabled());
    // The page opens by itself after the failure, with no second click.
    EXPECT_EQ(pages, QStringList{"https://www.tavremul.org/indir"});
    EXPECT_TRUE(packages.isEmpty());
    // A package that fails verification must not remain under its final name, where it could be
    // installed by hand.
    EXPECT_FALSE(fs::exists(temp / "tavremul-guncelleme" / "Tavremul-13.1.deb"));
    test::saveScreenshot(view->window(), "update-dialog-failed");
}

}  // namespace
}  // namespace tavremul::app
