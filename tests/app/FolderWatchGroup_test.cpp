// Folder watch in the application: the settings group's switch, folder choices and status row,
// its screenshots, and the notification of each outcome with the usage counter.

#include "app/desktop/FolderWatchApp.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QPushButton>
#include <filesystem>

#include "QtTestApp.h"
#include "Screenshots.h"
#include "TestSupport.h"
#include "foundation/Localization.h"
#include "records/UsageStatistics.h"
#include "ui/Controls.h"
#include "ui/PageBlocks.h"

namespace fs = std::filesystem;
using namespace tavremul;
using namespace tavremul::app;

// Puts a real settings group widget in front of the static FolderWatch state and checks that the
// two stay in step. The fixture clears that state around each test, feeds the folder panel from a
// queue and collects alert texts. The widget tests change settings through the group or directly,
// then compare its status row, switch and stored settings with the expected outcome. The last test
// needs no widget: it passes finished outcomes to FolderWatchApp and reads back the texts and the
// counter.
TAVREMUL_QT_TEST_APPLICATION;

namespace {

// Expected texts come from the same localization lookup, so the checks don't depend on one
// language's wording.
QString folderWatchGroupText(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

class FolderWatchGroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This state is static and outlives a fixture, so settings or counts left by an earlier
        // test would otherwise leak into this one.
        FolderWatch::resetForTesting();
        FolderWatch::setManualTicksForTesting(true);
        UsageStatistics::resetForTesting();
        // Only "In" is created; "Out" and "Gone" stay absent, and the tests rely on that.
        fs::create_directories(dir / "In");
    }
    void TearDown() override {
        FolderWatch::resetForTesting();
        FolderWatch::setManualTicksForTesting(false);
    }
    // A group whose folder panel answers from `answers` and whose alerts are recorded.
    std::unique_ptr<FolderWatchGroup> makeGroup() {
        auto group = std::make_unique<FolderWatchGroup>();
        group->setChooseFolderForTesting([this](const QString&, const QString&) {
            // Answers are used up in the order of the choose() calls; an empty queue gives
            // nullopt, which stands for a cancelled panel.
            return answers.empty() ? std::nullopt : std::optional(answers.takeFirst());
        });
        group->setAlertForTesting([this](const QString&, const QString& t) { alerts << t; });
        return group;
    }
    // The current row of that name (rows replaced by a redraw are hidden until deleted).
    template <typename T = QWidget>
    static T* row(FolderWatchGroup& group, const QString& name) {
        for (T* widget : group.findChildren<T*>(name))
            if (!widget->isHidden()) return widget;
        return nullptr;
    }
    QString statusDetail(FolderWatchGroup& group) {
        auto* status = row<ui::RowContent>(group, "folderWatchStatus");
        // A missing row compares as an empty string, so it fails the check against a non-empty
        // status instead of crashing.
        EXPECT_EQ(status ? status->detailLabel()->text() : QString(), group.statusText());
        return group.statusText();
    }

    test::ScopedSupportFolder support;
    test::TempDir dir;
    QStringList answers;
    QStringList alerts;
};

TEST_F(FolderWatchGroupTest, SwitchChoicesAndStatus) {
    auto group = makeGroup();
    EXPECT_EQ(statusDetail(*group), folderWatchGroupText("folder_watch_err_missing"));
    group->toggle()->setChecked(true);  // inbox unset: refused with the reason
    ASSERT_TRUE(test::waitUntil([&] { return !alerts.isEmpty(); }));
    EXPECT_EQ(alerts, QStringList{folderWatchGroupText("folder_watch_err_missing")});
    EXPECT_FALSE(group->toggle()->isChecked());
    EXPECT_FALSE(FolderWatch::settings().enabled);

    answers << QString::fromStdString((dir / "In").string())
            << QString::fromStdString((dir / "Out").string());
    group->choose("folder_watch_inbox");
    group->choose("folder_watch_output");
    // This switches the watch on, as the next check shows; it is more than the widget's enabled
    // state.
    group->setEnabled(true);
    EXPECT_TRUE(FolderWatch::isRunning());
    EXPECT_EQ(statusDetail(*group), folderWatchGroupText("folder_watch_status_on"));
    // Compared byte for byte, so key order and spacing count, and the paths go in without JSON
    // escaping.
    EXPECT_EQ(test::readText(FolderWatch::settingsURL()),
              R"({"Acik":true,"Gelen":")" + (dir / "In").string() + R"(","Cikti":")" +
                  (dir / "Out").string() + R"("})");
    // The reveal button only for a folder that exists.
    auto* inboxRow = row(*group, "folder_watch_inbox");
    auto* outputRow = row(*group, "folder_watch_output");
    ASSERT_TRUE(inboxRow && outputRow);
    EXPECT_NE(inboxRow->findChild<QPushButton*>("reveal"), nullptr);
    // Choosing "Out" and starting the watch has not created it.
    EXPECT_EQ(outputRow->findChild<QPushButton*>("reveal"), nullptr);

    group->resize(640, group->sizeHint().height());
    test::saveScreenshot(group.get(), "FolderWatchGroup");

    // The output set equal to the inbox while on: switched off silently, the reason shown.
    answers << QString::fromStdString((dir / "In").string());
    group->choose("folder_watch_output");
    EXPECT_FALSE(FolderWatch::settings().enabled);
    EXPECT_FALSE(FolderWatch::isRunning());
    EXPECT_EQ(statusDetail(*group), folderWatchGroupText("folder_watch_err_same"));
    // Still the one alert from the refused switch at the start.
    EXPECT_EQ(alerts.size(), 1);

    answers.clear();  // a cancelled panel changes nothing
    group->choose("folder_watch_output");
    // The rejected choice was stored all the same, so the output still equals the inbox.
    EXPECT_EQ(FolderWatch::settings().output, (dir / "In").string());
}

TEST_F(FolderWatchGroupTest, StoppedWhenTheInboxWentAway) {
    FolderWatch::setSettings({true, (dir / "Gone").string(), (dir / "Out").string()});
    FolderWatchApp::restart();
    auto group = makeGroup();
    EXPECT_EQ(statusDetail(*group), folderWatchGroupText("folder_watch_status_stopped"));
    // The switch shows the stored wish, not whether the watch runs: a missing inbox leaves it on,
    // unlike two equal folders.
    EXPECT_TRUE(group->toggle()->isChecked());
}

TEST_F(FolderWatchGroupTest, NotificationsAndUsage) {
    struct Case {
        FolderWatch::Outcome outcome;
        std::string title;
        std::string body;
        std::int64_t pdfCount;
    } cases[] = {
        {{"/in/a.pdf", "/out/a_imzali.pdf", std::nullopt, false},
         localizedFormat("folder_watch_signed_title"),
         localizedFormat("folder_watch_signed_body", "a.pdf", "a_imzali.pdf"),
         1},
        {{"/in/b.pdf", std::nullopt, "Bozuk", false},
         localizedFormat("folder_watch_failed_title"),
         localizedFormat("folder_watch_failed_body", "b.pdf", "Bozuk"),
         1},
        {{"/in/c.pdf", std::nullopt, "PIN", true},
         localizedFormat("folder_watch_paused_title"),
         localizedFormat("folder_watch_paused_body", "PIN"),
         1},
    };
    for (const auto& c : cases) {
        const auto [title, body] = FolderWatchApp::notificationFor(c.outcome);
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(body, c.body);
        // The count is cumulative and notificationFor itself raises it, so call it once per case.
        // The signed outcome takes it from 0 to 1; the failed and paused ones leave it at 1. With
        // the signed case last, the expected values would be 0, 0, 1.
        EXPECT_EQ(UsageStatistics::value("pdf"), c.pdfCount);
    }
}

}  // namespace
