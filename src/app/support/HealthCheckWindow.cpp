/*
 * Runs the slow work of the health window on pool threads and posts the outcome back to the GUI
 * thread, where widgets may be touched. A check goes from check() to the worker, then to finish(),
 * and render() alone turns the checking flag and the rows into widgets. The package build is
 * independent of the view, so it reports its result even if the window has been closed meanwhile.
 */
#include "app/support/HealthCheckWindow.h"

#include <QPointer>
#include <QShowEvent>
#include <QThreadPool>
#include <QVBoxLayout>

#include "app/desktop/DesktopShare.h"
#include "app/model/GuiThread.h"
#include "app/window/Alert.h"
#include "foundation/Localization.h"
#include "localservices/LocalServicesStatus.h"
#include "support/SupportPackage.h"
#include "support/SystemInfo.h"
#include "ui/Buttons.h"
#include "ui/Text.h"
#include "ui/ToolWindow.h"
#include "ui/UI.h"

namespace tavremul::app {

namespace {

std::optional<HealthCheckWindow::Environment> healthCheckTestEnvironment;

// Returns a copy that the view keeps, so replacing the test environment later does not affect a
// window already open. The real check reads the service status inside its function, on the worker
// and afresh for each check.
HealthCheckWindow::Environment environment() {
    if (healthCheckTestEnvironment) return *healthCheckTestEnvironment;
    return {
        [] { return HealthCheck::run(LocalServicesStatus::current()); },
        [] { createAndRevealSupportPackage(); },
    };
}

}  // namespace

namespace HealthCheckWindow {

void setForTesting(std::optional<Environment> environment) {
    healthCheckTestEnvironment = std::move(environment);
}

}  // namespace HealthCheckWindow

void openHealthCheck() {
    const QString title = ui::localizedText("win_health_title");
    ui::ToolWindow::show(QStringLiteral("health"), title, 600, 560, true,
                         [](const ui::ToolWindow::CloseFunction& close) {
                             return new HealthView(close, environment());
                         });
}

void createAndRevealSupportPackage(std::function<std::optional<std::filesystem::path>()> make) {
    if (!make) make = [] { return SupportPackage::create(LocalServicesStatus::current()); };
    // The task owns `make`, because this function returns before the work is done.
    QThreadPool::globalInstance()->start([make = std::move(make)] {
        const auto package = make();
        if (package) {
            // The path is copied into the posted call, since `package` ends with the worker's
            // task.
            postToGuiThread([path = *package] { DesktopShare::showInFileManager(path); });
            return;
        }
        // The reason is on standard error; the user hears what failed and where it went.
        postToGuiThread([] {
            Alert::show(
                ui::localizedText("win_health_package_failed"),
                QString::fromStdString(localizedFormat("win_health_package_failed_desc",
                                                       SystemInfo::desktopFolder().string())));
        });
    });
}

HealthView::HealthView(std::function<void()> close, HealthCheckWindow::Environment environment,
                       QWidget* parent)
    : QWidget(parent), environment_(std::move(environment)) {
    group_ = new ui::BoxGroup(QString(), {});
    package_ = new ui::DialogButton(ui::localizedText("win_health_support_package"), [this] {
        // An environment without this function leaves the button without effect.
        if (environment_.createPackage) environment_.createPackage();
    });
    package_->setObjectName(QStringLiteral("health-support-package"));
    recheck_ = new ui::DialogButton(ui::localizedText("win_health_recheck"), [this] { check(); });
    recheck_->setObjectName(QStringLiteral("health-recheck"));
    close_ = new ui::DefaultCancelButton(ui::localizedText("win_close"), std::move(close));
    close_->setObjectName(QStringLiteral("health-close"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ui::ToolWindowLayout(ui::localizedText("win_health_title"),
                                               ui::localizedText("win_health_subtitle"), group_,
                                               {package_, recheck_, close_}));
    // The checking flag starts out true, so the window shows the checking row and a disabled
    // re-check button even before the first check begins.
    render();
}

void HealthView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Show events come again whenever a hidden view is shown; later ones keep the rows already
    // found.
    if (shownOnce_) return;
    shownOnce_ = true;
    check();
}

void HealthView::check() {
    checking_ = true;
    render();
    QPointer<HealthView> guard(this);
    // The worker gets a copy of `run` and never touches the view. The guard is tested only in the
    // posted call, on the GUI thread where the view is destroyed, so a result for a closed window
    // is dropped. An empty `run` ends the check with no rows.
    QThreadPool::globalInstance()->start([run = environment_.run, guard] {
        std::vector<HealthCheck::Row> rows = run ? run() : std::vector<HealthCheck::Row>{};
        // Mutable, so that the rows can be moved out of the capture instead of copied.
        postToGuiThread([guard, rows = std::move(rows)]() mutable {
            if (guard) guard->finish(std::move(rows));
        });
    });
}

void HealthView::finish(std::vector<HealthCheck::Row> rows) {
    rows_ = std::move(rows);
    // The state is complete before render() reads it, and the signal comes last, so its listeners
    // find the new rows and checking() false.
    checking_ = false;
    render();
    Q_EMIT checked();
}

void HealthView::render() {
    QList<QWidget*> rows;
    // During a re-check the earlier rows stay in rows_, and rows() still returns them, but only
    // the checking row is displayed.
    if (checking_) {
        rows << ui::boxStatus(ui::UI::orange, ui::localizedText("win_health_checking"));
    } else {
        for (const HealthCheck::Row& row : rows_)
            rows << ui::boxStatus(row.ok ? ui::UI::green : ui::UI::red,
                                  QString::fromStdString(row.title),
                                  QString::fromStdString(row.detail));
    }
    group_->setRows(rows);
    // Keeps the user from starting a second check while one is running.
    recheck_->setEnabled(!checking_);
}

}  // namespace tavremul::app
