#pragma once

// The health check window ("health", 600 × 560): one green or red row per finding of the
// health check, a re-check, and the support package. The check blocks on the card and the
// package on the card and the disk, so both run on workers; the window only shows their results.

#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "support/HealthCheck.h"

namespace tavremul::ui {
class BoxGroup;
class DialogButton;
}  // namespace tavremul::ui

namespace tavremul::app {

// Opens the health check window, or brings the open one to the front without a new check.
// GUI thread.
void openHealthCheck();

// Builds the support package on a worker (`make`; the real package when empty) and, when it
// was written, shows it selected in the file manager; returns at once. A failure is an alert
// saying that no package was made and where it was to go (the reason is on standard error).
void createAndRevealSupportPackage(std::function<std::optional<std::filesystem::path>()> make = {});

namespace HealthCheckWindow {

// What the window runs; tests replace it.
struct Environment {
    // One health check (on a worker).
    std::function<std::vector<HealthCheck::Row>()> run;
    // The support package button (GUI thread; returns at once).
    std::function<void()> createPackage;
};

// Tests only: the environment of windows opened from now on (nullopt: the real one).
void setForTesting(std::optional<Environment> environment);

}  // namespace HealthCheckWindow

// The content of the window: the orange "checking" row while a check runs, else the rows of the
// last check; the support package, re-check (disabled while checking) and close (Return)
// buttons. The first check starts when the view is first shown.
class HealthView : public QWidget {
    Q_OBJECT

public:
    HealthView(std::function<void()> close, HealthCheckWindow::Environment environment,
               QWidget* parent = nullptr);

    const std::vector<HealthCheck::Row>& rows() const { return rows_; }
    bool checking() const { return checking_; }
    ui::DialogButton* packageButton() const { return package_; }
    ui::DialogButton* recheckButton() const { return recheck_; }
    ui::DialogButton* closeButton() const { return close_; }

    // Starts one check on a worker; its rows replace the shown ones whole.
    void check();

Q_SIGNALS:
    // The rows of a check have arrived and are shown.
    void checked();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void finish(std::vector<HealthCheck::Row> rows);
    void render();

    HealthCheckWindow::Environment environment_;
    std::vector<HealthCheck::Row> rows_;
    bool checking_ = true;
    bool shownOnce_ = false;
    ui::BoxGroup* group_ = nullptr;
    ui::DialogButton* package_ = nullptr;
    ui::DialogButton* recheck_ = nullptr;
    ui::DialogButton* close_ = nullptr;
};

}  // namespace tavremul::app
