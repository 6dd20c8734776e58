// The health check window over made-up checks: one window and one check per opening, the orange
// checking row until the rows arrive, a re-check that replaces them whole, its buttons, and
// pictures of it in light and dark.

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "../QtTestApp.h"
#include "../Screenshots.h"
#include "SupportTesting.h"
#include "app/support/HealthCheckWindow.h"
#include "app/window/Alert.h"
#include "foundation/Localization.h"
#include "support/SystemInfo.h"
#include "ui/Buttons.h"
#include "ui/ToolWindow.h"

TAVREMUL_QT_TEST_APPLICATION;

namespace tavremul::app {
namespace {

using Row = HealthCheck::Row;

QString healthText(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

using test::shownTexts;

// Whether the widget comes to show all of `wanted` and none of `unwanted` (new rows are shown a
// moment after they are made).
bool comesToShow(const QWidget* widget, const QStringList& wanted,
                 const QStringList& unwanted = {}) {
    return test::waitUntil([&] {
        const QStringList shown = shownTexts(widget);
        for (const QString& t : wanted)
            if (!shown.contains(t)) return false;
        for (const QString& t : unwanted)
            if (shown.contains(t)) return false;
        return true;
    });
}

// A check that waits until the test lets it answer, and counts how often it ran.
class GatedCheck {
public:
    std::vector<Row> run() {
        std::unique_lock lock(mutex_);
        ++runs_;
        open_.wait(lock, [this] { return released_ > 0 || forever_; });
        if (released_ > 0) --released_;
        ++answered_;
        return answer_;
    }
    void release(std::vector<Row> answer) {
        std::scoped_lock lock(mutex_);
        answer_ = std::move(answer);
        ++released_;
        open_.notify_all();
    }
    // Every waiting and later run answers at once (so no worker outlives a failed test).
    void openForever() {
        std::scoped_lock lock(mutex_);
        forever_ = true;
        open_.notify_all();
    }
    int runs() {
        std::scoped_lock lock(mutex_);
        return runs_;
    }
    // How many runs have returned: a release is taken by whichever run waits first.
    int answered() {
        std::scoped_lock lock(mutex_);
        return answered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable open_;
    std::vector<Row> answer_;
    int released_ = 0;
    int runs_ = 0;
    int answered_ = 0;
    bool forever_ = false;
};

const std::vector<Row> someRows = {
    {true, "Processor architecture", "X64 (64-bit)"},
    {false, "Card reader", "No card reader found."},
    {false, "PKCS#11 driver", "No card driver found."},
};

class HealthCheckWindowTest : public ::testing::Test {
protected:
    HealthCheckWindowTest() {
        HealthCheckWindow::setForTesting(
            HealthCheckWindow::Environment{[this] { return gate.run(); }, [this] { ++packages; }});
    }
    ~HealthCheckWindowTest() override {
        gate.openForever();
        if (QWidget* window = ui::ToolWindow::window(QStringLiteral("health"))) window->close();
        test::waitUntil([] { return !ui::ToolWindow::window(QStringLiteral("health")); });
        HealthCheckWindow::setForTesting(std::nullopt);
    }

    HealthView* view() {
        QWidget* window = ui::ToolWindow::window(QStringLiteral("health"));
        return window ? window->findChild<HealthView*>() : nullptr;
    }

    GatedCheck gate;
    std::atomic<int> packages = 0;
};

}  // namespace

TEST_F(HealthCheckWindowTest, OneWindowOneCheckThenTheRows) {
    openHealthCheck();
    QWidget* window = ui::ToolWindow::window(QStringLiteral("health"));
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), healthText("win_health_title"));
    HealthView* health = view();
    ASSERT_TRUE(health);
    ASSERT_TRUE(test::waitUntil([this] { return gate.runs() == 1; }));

    // While the check runs: the single orange row, re-check disabled.
    EXPECT_TRUE(health->checking());
    EXPECT_TRUE(comesToShow(health, {healthText("win_health_checking")}));
    EXPECT_FALSE(health->recheckButton()->isEnabled());

    // Opening again only brings the same window forward: no second window, no second check.
    openHealthCheck();
    EXPECT_EQ(ui::ToolWindow::window(QStringLiteral("health")), window);
    EXPECT_EQ(view(), health);

    gate.release(someRows);
    ASSERT_TRUE(test::waitUntil([health] { return !health->checking(); }));
    EXPECT_EQ(health->rows(), someRows);
    QStringList texts;
    for (const Row& row : someRows)
        texts << QString::fromStdString(row.title) << QString::fromStdString(row.detail);
    EXPECT_TRUE(comesToShow(health, texts, {healthText("win_health_checking")}))
        << shownTexts(health).join(" | ");
    EXPECT_TRUE(health->recheckButton()->isEnabled());
    EXPECT_EQ(gate.runs(), 1);
}

TEST_F(HealthCheckWindowTest, RecheckReplacesTheRowsAndTheButtonsAct) {
    openHealthCheck();
    HealthView* health = view();
    ASSERT_TRUE(health);
    gate.release(someRows);
    ASSERT_TRUE(test::waitUntil([health] { return !health->checking(); }));

    health->recheckButton()->click();
    EXPECT_TRUE(health->checking());
    EXPECT_FALSE(health->recheckButton()->isEnabled());
    EXPECT_TRUE(comesToShow(health, {healthText("win_health_checking")}));
    const std::vector<Row> after = {{true, "Card reader", "Reader A — Card inserted"}};
    gate.release(after);
    ASSERT_TRUE(test::waitUntil([health] { return !health->checking(); }));
    EXPECT_EQ(health->rows(), after);
    EXPECT_TRUE(
        comesToShow(health, {QStringLiteral("Reader A — Card inserted")},
                    {QStringLiteral("No card driver found."), healthText("win_health_checking")}));
    EXPECT_EQ(gate.runs(), 2);

    // The support package button hands over at once; it neither closes nor re-checks.
    health->packageButton()->click();
    EXPECT_EQ(packages.load(), 1);
    EXPECT_FALSE(health->checking());

    // Return is the close button.
    QWidget* window = ui::ToolWindow::window(QStringLiteral("health"));
    window->activateWindow();
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_TRUE(test::waitUntil([] { return !ui::ToolWindow::window(QStringLiteral("health")); }));
}

TEST_F(HealthCheckWindowTest, ClosingWhileACheckRunsDropsItsRows) {
    openHealthCheck();
    ASSERT_TRUE(test::waitUntil([this] { return gate.runs() == 1; }));
    ui::ToolWindow::window(QStringLiteral("health"))->close();
    ASSERT_TRUE(test::waitUntil([] { return !ui::ToolWindow::window(QStringLiteral("health")); }));
    // The late answer finds no view; a new window starts a new check. The late check answers
    // first, or the release would go to whichever of the two checks took it first.
    gate.release(someRows);
    ASSERT_TRUE(test::waitUntil([this] { return gate.answered() == 1; }));
    openHealthCheck();
    ASSERT_TRUE(test::waitUntil([this] { return gate.runs() == 2; }));
    EXPECT_TRUE(view()->checking());
    gate.release(someRows);
    ASSERT_TRUE(test::waitUntil([this] { return !view()->checking(); }));
}

TEST_F(HealthCheckWindowTest, Pictures) {
    openHealthCheck();
    QWidget* window = ui::ToolWindow::window(QStringLiteral("health"));
    ASSERT_TRUE(window);
    test::saveScreenshot(window, QStringLiteral("health-checking"));
    gate.release({
        {true, healthText("win_health_architecture").toStdString(),
         localizedFormat("win_health_architecture_value", "X64", "64")},
        {false, healthText("win_health_reader").toStdString(),
         localizedFormat("win_health_reader_no_card", "ACS ACR38U 00 00")},
        {true, healthText("win_health_reader").toStdString(),
         localizedFormat("win_health_reader_card_driver", "Gemalto PC Twin 01 00",
                         "AKİS v2.5.2 (Kamu SM)", "3B9F968131FE45806755454B41451293318C",
                         "Akia 6.5.4",
                         "https://kamusm.bilgem.tubitak.gov.tr/islemler/surucu_yukleme_servis/")},
        {true, healthText("win_health_driver").toStdString(), "/usr/lib/softhsm/libsofthsm2.so"},
        {true, healthText("win_health_card").toStdString(),
         localizedFormat("win_health_card_seen")},
        {false, healthText("win_health_certificate").toStdString(),
         localizedFormat("win_health_certificate_expired", "Mehmet Öz")},
        {true, healthText("win_health_provider").toStdString(),
         localizedFormat("win_health_provider_unlisted")},
        {false, healthText("win_health_pin").toStdString(),
         localizedFormat("win_health_pin_missing")},
        {true, healthText("win_health_erecete_endpoint").toStdString(),
         localizedFormat("win_health_erecete_legacy")},
        {false, healthText("win_health_tls_endpoint").toStdString(),
         localizedFormat("main_tls_service_failed", "Address already in use")},
        {false, healthText("win_health_rejected_sites").toStdString(),
         localizedFormat("win_health_rejected_sites_detail",
                         "https://a-very-long-subdomain.example.com (17.12.2026 11:04), "
                         "https://b.example (17.12.2026 11:03), https://c.example (17.12.2026 "
                         "11:02)")},
    });
    ASSERT_TRUE(test::waitUntil([this] { return !view()->checking(); }));
    test::saveScreenshot(window, QStringLiteral("health-rows"));
    // The rows' long details wrap inside the window instead of widening it.
    EXPECT_LE(window->width(), 600 + 40);
}

}  // namespace tavremul::app

// A support package that could not be made is an alert naming where it was to go, not only a
// line on standard error.
TEST(SupportPackageFailure, TheUserIsTold) {
    std::vector<std::pair<QString, QString>> alerts;
    tavremul::app::Alert::setHookForTesting(
        [&](const QString& message, const QString& informative) {
            alerts.emplace_back(message, informative);
        });
    tavremul::app::createAndRevealSupportPackage(
        [] { return std::optional<std::filesystem::path>(); });
    ASSERT_TRUE(tavremul::test::waitUntil([&] { return !alerts.empty(); }));
    tavremul::app::Alert::setHookForTesting({});
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first.toStdString(),
              tavremul::localizedFormat("win_health_package_failed"));
    EXPECT_EQ(alerts[0].second.toStdString(),
              tavremul::localizedFormat("win_health_package_failed_desc",
                                        tavremul::SystemInfo::desktopFolder().string()));
}
