#pragma once
// Folder watch in the application: restart() starts the watcher with the application's plan
// (format by extension, the card identity from the session PIN, the signing dispatcher), the
// session PIN and desktop notifications for every outcome and for a missing PIN.
//
// FolderWatchGroup is the folder-watch group of the settings page: the on/off switch, the inbox
// and output folder rows with their pickers and reveal buttons, and the status row. The
// settings page places it second, right after its general group.
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "folderwatch/FolderWatch.h"

namespace tavremul::ui {
class SettingsGroup;
class ToggleSwitch;
}  // namespace tavremul::ui

namespace tavremul::app {

namespace FolderWatchApp {
// (Re)starts folder watch from its stored settings; GUI thread.
void restart();
// The notification (title, body) of an outcome, localized; also counts a signed file's usage.
std::pair<std::string, std::string> notificationFor(const FolderWatch::Outcome& outcome);
}  // namespace FolderWatchApp

class FolderWatchGroup : public QWidget {
    Q_OBJECT

public:
    // The folder picker: given the title and the stored path, the chosen folder or nothing.
    using ChooseFolder =
        std::function<std::optional<QString>(const QString& title, const QString& current)>;
    // Shows the refusal of switching on (title, text); a modal alert by default.
    using Alert = std::function<void(const QString& title, const QString& text)>;

    explicit FolderWatchGroup(QWidget* parent = nullptr);

    // Draws the group again from the stored settings and the watcher's state.
    void refresh();
    // The switch's handler and a folder choice ("folder_watch_inbox" or "folder_watch_output").
    void setEnabled(bool on);
    void choose(const std::string& titleKey);

    void setChooseFolderForTesting(ChooseFolder choose) { choose_ = std::move(choose); }
    void setAlertForTesting(Alert alert) { alert_ = std::move(alert); }

    ui::ToggleSwitch* toggle() const { return toggle_; }
    QString statusText() const { return statusText_; }

private:
    QWidget* folderRow(const std::string& titleKey, const std::optional<std::string>& path);

    ui::SettingsGroup* group_ = nullptr;
    ui::ToggleSwitch* toggle_ = nullptr;
    QString statusText_;
    std::optional<std::string> reason_;
    ChooseFolder choose_;
    Alert alert_;
};

}  // namespace tavremul::app
