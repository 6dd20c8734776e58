/*
 * Ties the folder watch to the desktop: outcomes become notifications, and a settings group
 * switches the watch and picks its two folders. The group edits no copy of its own: an accepted
 * change is read, set and saved through FolderWatch, then the watch is restarted and refresh()
 * builds new rows from the stored state. User actions that lead to such a rebuild are put off by a
 * zero-delay timer, so that the signal of the old widget has finished first. Restarting comes
 * before refreshing because the status row asks whether the watch is running.
 */
#include "app/desktop/FolderWatchApp.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/desktop/DesktopShare.h"
#include "app/desktop/SystemNotification.h"
#include "app/window/Alert.h"
#include "folderwatch/FolderWatchSigning.h"
#include "foundation/Localization.h"
#include "records/UsageStatistics.h"
#include "ui/Controls.h"
#include "ui/PageBlocks.h"
#include "ui/UI.h"

namespace tavremul::app {

namespace fs = std::filesystem;

namespace {

QString folderWatchAppText(std::string_view key) {
    return QString::fromStdString(localizedFormat(key));
}

// An unset, empty, missing or unreadable path all give false; the error code keeps the check from
// throwing.
bool isFolder(const std::optional<std::string>& path) {
    std::error_code ec;
    return path && !path->empty() && fs::is_directory(fs::path(*path), ec);
}

}  // namespace

std::pair<std::string, std::string> FolderWatchApp::notificationFor(
    const FolderWatch::Outcome& outcome) {
    const std::string name = outcome.source.filename().string();
    // Tested before the general error, which would catch this case too; the paused text carries
    // the error but no file name.
    if (outcome.error && outcome.cardProblem)
        return {localizedFormat("folder_watch_paused_title"),
                localizedFormat("folder_watch_paused_body", *outcome.error)};
    if (outcome.error)
        return {localizedFormat("folder_watch_failed_title"),
                localizedFormat("folder_watch_failed_body", name, *outcome.error)};
    // Reached only without an error, so failures are not counted. Call this function once per
    // outcome, since a second call would count the same file again.
    UsageStatistics::increment(UsageStatistics::category(outcome.source.string()));
    return {localizedFormat("folder_watch_signed_title"),
            localizedFormat("folder_watch_signed_body", name,
                            outcome.output ? outcome.output->filename().string() : "")};
}

// Runs after switching off as well as on and passes no settings along, so whether anything is
// watched is left to FolderWatch::start().
void FolderWatchApp::restart() {
    FolderWatch::start(
        FolderWatch::signingPlan, FolderWatch::sessionPin,
        [](const FolderWatch::Outcome& outcome) {
            const auto [title, body] = notificationFor(outcome);
            SystemNotification::show(title, body);
        },
        [] {
            SystemNotification::show(localizedFormat("folder_watch_pin_title"),
                                     localizedFormat("folder_watch_pin_body_mac"));
        });
}

FolderWatchGroup::FolderWatchGroup(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    group_ = new ui::SettingsGroup(folderWatchAppText("folder_watch_group"), {}, nullptr, this);
    layout->addWidget(group_);
    // Blocks in the dialog's own event loop until it closes; cancelling gives no value, which
    // choose() takes as "change nothing".
    choose_ = [this](const QString& title, const QString& current) -> std::optional<QString> {
        QFileDialog dialog(window(), title, current);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return dialog.selectedFiles().first();
    };
    alert_ = [](const QString& title, const QString& message) { app::Alert::show(title, message); };
    refresh();
}

void FolderWatchGroup::refresh() {
    const FolderWatch::Settings s = FolderWatch::settings();
    // Kept as a member because setEnabled() consults it when the user switches on, so it must be
    // renewed after every change of the settings.
    reason_ = FolderWatch::invalidReason(s);
    const bool running = FolderWatch::isRunning();

    // Gray stays for a watch that is off, green means on and running, and orange means switched on
    // but not running.
    ui::DynamicColor colour = ui::UI::gray;
    if (!s.enabled) {
        // The reason doubles as a localization key, so a watch that is off and could not be
        // started says why instead of just "off".
        statusText_ = folderWatchAppText(reason_ ? *reason_ : "folder_watch_status_off");
    } else if (running) {
        statusText_ = folderWatchAppText("folder_watch_status_on");
        colour = ui::UI::green;
    } else {
        statusText_ = folderWatchAppText("folder_watch_status_stopped");
        colour = ui::UI::orange;
    }

    // A switch like every other on/off setting of the page; it is also set from the code when a
    // switch-on is refused, so the state change, not the click, turns the watch on or off.
    toggle_ = new ui::ToggleSwitch(s.enabled, {});
    toggle_->setObjectName("folderWatchToggle");
    toggle_->setAccessibleName(folderWatchAppText("folder_watch_title"));
    // Connected only after the switch has its starting state, so building it does not call
    // setEnabled(). With this group as the timer's context, a pending call is dropped if the group
    // is destroyed first.
    connect(toggle_, &QAbstractButton::toggled, this,
            [this](bool on) { QTimer::singleShot(0, this, [this, on] { setEnabled(on); }); });

    auto* status = new ui::RowContent(new ui::StatusDot(colour, 10),
                                      folderWatchAppText("folder_watch_status"), statusText_);
    status->setObjectName("folderWatchStatus");
    group_->setRows({
        new ui::RowContent(new ui::RowIcon("doc.fill"), folderWatchAppText("folder_watch_title"),
                           folderWatchAppText("folder_watch_desc"), toggle_),
        folderRow("folder_watch_inbox", s.inbox),
        folderRow("folder_watch_output", s.output),
        status,
    });
}

// The title key labels the row, names it as an object and later tells choose() which of the two
// folders to change.
QWidget* FolderWatchGroup::folderRow(const std::string& titleKey,
                                     const std::optional<std::string>& path) {
    const QString detail = path && !path->empty() ? QString::fromStdString(*path)
                                                  : folderWatchAppText("folder_watch_not_set");
    auto* buttons = new QWidget();
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Checked when the row is built, so a folder created later gets its button only at the next
    // refresh().
    if (isFolder(path)) {
        auto* reveal = new QPushButton(folderWatchAppText("main_show_in_file_manager_mac"));
        reveal->setObjectName("reveal");
        // Copied because `path` refers to the settings local to refresh(), which are gone by the
        // time of a click.
        const fs::path folder(*path);
        connect(reveal, &QPushButton::clicked, this,
                [folder] { DesktopShare::showInFileManager(folder); });
        row->addWidget(reveal);
    }
    auto* chooseButton = new QPushButton(folderWatchAppText("folder_watch_choose"));
    chooseButton->setObjectName("choose");
    // Both folder rows have a button with the same text; the row title in front tells them apart
    // for a screen reader.
    chooseButton->setAccessibleName(folderWatchAppText(titleKey) + QStringLiteral(" — ") +
                                    folderWatchAppText("folder_watch_choose"));
    connect(chooseButton, &QPushButton::clicked, this, [this, titleKey] {
        QTimer::singleShot(0, this, [this, titleKey] { choose(titleKey); });
    });
    row->addWidget(chooseButton);
    auto* content = new ui::RowContent(new ui::RowIcon("doc.fill"), folderWatchAppText(titleKey),
                                       detail, buttons);
    content->setObjectName(QString::fromStdString(titleKey));
    return content;
}

void FolderWatchGroup::choose(const std::string& titleKey) {
    const FolderWatch::Settings before = FolderWatch::settings();
    // Any key other than the inbox's means the output folder. The reference points into `before`,
    // which therefore has to outlive the dialog call.
    const auto& stored = titleKey == "folder_watch_inbox" ? before.inbox : before.output;
    const auto chosen =
        choose_(folderWatchAppText(titleKey), stored ? QString::fromStdString(*stored) : QString());
    if (!chosen || chosen->isEmpty()) return;
    // Read afresh, because the settings may have changed while the dialog was open and writing
    // back `before` would undo that.
    FolderWatch::Settings s = FolderWatch::settings();
    (titleKey == "folder_watch_inbox" ? s.inbox : s.output) = chosen->toStdString();
    FolderWatch::setSettings(s);
    FolderWatch::save();
    s = FolderWatch::settings();
    // The chosen folder is already saved, so it is kept even when it makes the settings invalid;
    // only the switch goes off.
    if (s.enabled && FolderWatch::invalidReason(s)) {
        s.enabled = false;  // the status row shows why
        FolderWatch::setSettings(s);
        FolderWatch::save();
    }
    FolderWatchApp::restart();
    refresh();
}

void FolderWatchGroup::setEnabled(bool on) {
    // Only switching on can be refused; switching off goes through even when the settings are
    // invalid.
    if (on && reason_) {
        // Taken before refresh(), which assigns reason_ anew and may leave it empty.
        const QString reason = folderWatchAppText(*reason_);
        refresh();  // the switch falls back to off
        QTimer::singleShot(
            0, this, [this, reason] { alert_(folderWatchAppText("folder_watch_title"), reason); });
        return;
    }
    // Starts from the stored settings so that the two folders survive when the whole set is
    // written back.
    FolderWatch::Settings s = FolderWatch::settings();
    s.enabled = on;
    FolderWatch::setSettings(s);
    FolderWatch::save();
    FolderWatchApp::restart();
    refresh();
}

}  // namespace tavremul::app
