// The release history and the version window: the list of releases in both languages, one
// window per opening with its release boxes, the update check on request over a loopback HTTPS
// feed, and pictures of the window in light and dark.

#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

#include <set>

#include "../QtTestApp.h"
#include "../Screenshots.h"
#include "LoopbackHttpsRoutes.h"
#include "app/desktop/UpdatePrompt.h"
#include "app/support/ReleaseHistory.h"
#include "app/support/VersionWindow.h"
#include "foundation/Localization.h"
#include "support/UpdateCheck.h"
#include "ui/Buttons.h"
#include "ui/ToolWindow.h"

// Checks the release list on its own, then the window built from it. The fixture points an
// UpdateCheck at a loopback feed and installs it in UpdatePrompt, with desktop actions that open
// nothing and only record alert titles. A test opens the window with openVersionInfo, finds it
// again through ToolWindow under the name "version", and follows a click on the check button
// through the feed to the recorded alert. The interface language and UpdatePrompt's test setting
// outlive a single test, so whoever changes them must put them back.
TAVREMUL_QT_TEST_APPLICATION;

namespace tavremul::app {
namespace {

QString versionText(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

// The language for the test's length, then the one before.
class ScopedLanguage {
public:
    // The old code is read in the initialiser list, before the body switches the language; read
    // afterwards, it would be the test's own and the destructor would restore nothing.
    explicit ScopedLanguage(const std::string& code) : before_(AppLanguage::resolved().code) {
        AppLanguage::set(code);
    }
    ~ScopedLanguage() { AppLanguage::set(before_); }

private:
    std::string before_;
};

TEST(ReleaseHistory, OnlyTheRunningVersionIsMarked) {
    for (const std::string running : {"13.0.5", "13.0.9", "0.1.0", ""}) {
        std::vector<std::string> marked;
        // The matches are collected rather than flagged, so a second marked release would fail
        // too. "0.1.0" and the empty string are not in the list and must mark nothing.
        for (const auto& release : ReleaseHistory::all(running))
            if (release.current) marked.push_back(release.version);
        const bool listed = running == "13.0.5" || running == "13.0.9";
        EXPECT_EQ(marked, listed ? std::vector<std::string>{running} : std::vector<std::string>{})
            << running;
    }
}

TEST(ReleaseHistory, FourteenReleasesNewestFirstInTheInterfaceLanguage) {
    for (const char* language : {"tr", "en"}) {
        ScopedLanguage scoped(language);
        const auto releases = ReleaseHistory::all();
        // Fatal, because the fixed indices below, up to 13, need all fourteen entries. The scoped
        // language is still restored on the early return.
        ASSERT_EQ(releases.size(), 14u) << language;
        EXPECT_EQ(releases.front().version, "13.0.9");
        EXPECT_EQ(releases.back().version, "10.0");
        std::size_t notes = 0;
        std::set<std::string> texts;
        for (const auto& release : releases) {
            // This build's version (the one About and the update check use) is not listed:
            // no release says it is this one.
            EXPECT_FALSE(release.current) << release.version << " vs " << AppInfo::version();
            // Every key has its text: a missing one would show as the key.
            EXPECT_EQ(release.date.find("core_release"), std::string::npos) << release.version;
            for (const std::string& note : release.notes) {
                EXPECT_EQ(note.find("core_release"), std::string::npos) << release.version;
                texts.insert(note);
            }
            notes += release.notes.size();
        }
        // A total over all releases: 3 notes in the first and 26 in the eighth leave 32 for the
        // other twelve. Adding or moving a note means changing these numbers.
        EXPECT_EQ(notes, 61u);
        EXPECT_EQ(releases[0].notes.size(), 3u);
        EXPECT_EQ(releases[7].version, "13.0");
        EXPECT_EQ(releases[7].notes.size(), 26u);
        // The expected text is looked up in the language of this pass, so one line serves both;
        // the bare years below are the same in Turkish and English.
        EXPECT_EQ(releases[0].notes[0], localizedFormat("core_release_13_0_9_card_detection"));
        EXPECT_EQ(releases[13].notes[2], localizedFormat("core_release_10_0_tray"));
        EXPECT_EQ(releases[12].date, "2026");
        EXPECT_EQ(releases[13].date, "2025");
        EXPECT_EQ(releases[0].date, localizedFormat("core_release_date_december_2026"));
    }
    // The texts follow a change of language at the next call.
    ScopedLanguage turkish("tr");
    // Kept as a copy, to compare with the list fetched after the switch. The direct switch to
    // English needs no undoing of its own: the scoped object still holds the language from before
    // the test.
    const std::string turkishDate = ReleaseHistory::all()[0].date;
    AppLanguage::set("en");
    EXPECT_NE(ReleaseHistory::all()[0].date, turkishDate);
}

class VersionWindowTest : public ::testing::Test {
protected:
    VersionWindowTest() {
        UpdateCheck::Context context;
        // The same version as the feed offers later, so the check finds nothing newer, whatever
        // version this build has.
        context.runningVersion = "13.0.9";
        context.transport = std::make_shared<CurlTransport>(test::TestPki::shared().rootPem);
        context.downloadFolder = temp.path() / "tavremul-guncelleme";
        // The feed's address goes in through the context's own map, leaving the process
        // environment alone. The feed member is already constructed when this body runs.
        context.environment =
            std::map<std::string, std::string>{{"TAVREMUL_UPDATE_FEED", feed.url("/version.json")}};
        updates = std::make_unique<UpdateCheck>(context);
        UpdatePrompt::Desktop desktop;
        desktop.openPackage = [](const QString&) { return false; };
        desktop.openPage = [](const QString&) {};
        desktop.alert = [this](const QString& title, const QString&) { alerts << title; };
        // Only a raw pointer is handed over; the fixture keeps ownership, so the destructor has to
        // withdraw it before the members go.
        UpdatePrompt::setForTesting(updates.get(), desktop);
    }
    ~VersionWindowTest() override {
        // A test that stopped early leaves its window open, while one that closed it finds null
        // here. The wait lets the window go before the prompt is reset and the members it may use
        // are destroyed.
        if (QWidget* window = ui::ToolWindow::window("version")) window->close();
        test::waitUntil([] { return ui::ToolWindow::window("version") == nullptr; });
        UpdatePrompt::setForTesting(nullptr, std::nullopt);
    }

    test::TempDir temp;
    test::LoopbackHttpsRoutes feed;
    // Declared after the folder and the feed, so it is destroyed before them.
    std::unique_ptr<UpdateCheck> updates;
    QStringList alerts;
};

TEST_F(VersionWindowTest, OneWindowWithTheReleasesAndAnUpdateCheckOnRequest) {
    openVersionInfo();
    QWidget* window = ui::ToolWindow::window("version");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), versionText("win_version_title"));
    // Moved away from where it opened, so a second opening that replaced or repositioned the
    // window would show in the geometry.
    window->move(40, 50);
    const QRect frame = window->geometry();
    openVersionInfo();
    EXPECT_EQ(ui::ToolWindow::window("version"), window);
    EXPECT_EQ(window->geometry(), frame);
    EXPECT_EQ(window->minimumSize(), QSize(600, 360));

    // One box per release, in the list's order, the current one with its own heading.
    const auto releases = ReleaseHistory::all();
    const QList<ui::BoxGroup*> boxes = window->findChildren<ui::BoxGroup*>();
    // Fatal, since the loop indexes the boxes by release number.
    ASSERT_EQ(boxes.size(), static_cast<qsizetype>(releases.size()));
    for (std::size_t i = 0; i < releases.size(); ++i) {
        const auto& release = releases[i];
        EXPECT_EQ(boxes[static_cast<qsizetype>(i)]->objectName().toStdString(), release.version);
        const QString heading = QString::fromStdString(
            localizedFormat(release.current ? "win_version_heading_current" : "win_version_heading",
                            release.version, release.date));
        QStringList shown;
        for (const QLabel* label : boxes[static_cast<qsizetype>(i)]->findChildren<QLabel*>())
            shown << label->text();
        EXPECT_TRUE(shown.contains(heading)) << release.version;
        for (const std::string& note : release.notes)
            EXPECT_TRUE(shown.contains(QString::fromStdString(note))) << note;
    }
    // The subtitle names the build's version from AppInfo, not the 13.0.9 given to the update
    // check.
    const QString subtitle =
        QString::fromStdString(localizedFormat("win_version_subtitle", AppInfo::version()));
    bool subtitleShown = false;
    for (const QLabel* label : window->findChildren<QLabel*>())
        subtitleShown = subtitleShown || label->text() == subtitle;
    EXPECT_TRUE(subtitleShown);
    test::saveScreenshot(window, QStringLiteral("version-window"),
                         test::Background::followsAppearance);

    // The check asks the feed and, with nothing newer, says so; the window stays open.
    feed.json("/version.json", R"({"guncelSurum":"13.0.9"})");
    auto* view = window->findChild<VersionView*>();
    ASSERT_NE(view, nullptr);
    view->checkButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return !alerts.isEmpty(); }));
    EXPECT_EQ(alerts, QStringList{versionText("app_update_current_title")});
    // One request in all: neither of the two openings asked the feed, only the click did.
    EXPECT_EQ(feed.requests().size(), 1u);
    EXPECT_EQ(ui::ToolWindow::window("version"), window);

    // The view is a child of the window, so neither pointer may be used after this click.
    view->closeButton()->click();
    EXPECT_TRUE(test::waitUntil([] { return ui::ToolWindow::window("version") == nullptr; }));
}

}  // namespace
}  // namespace tavremul::app
