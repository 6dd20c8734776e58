#pragma once
// Removing Tavremul from the user's session, from within: every registration it made (the
// autostart entry, the file-manager action, browser native-messaging manifests that point into
// this program's folder, its local TLS roots in the NSS databases), and on request everything
// it stored (secret items whose service begins with "tavremul-", the local TLS key, the support
// folder). The installed package itself belongs to the package manager; the user is told so.
//
// UninstallConfirmView is the confirmation dialog's content: the settings page opens it with
// ModalDialog::show(localized "uninstall_title", 420, ...) from its uninstall row.
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;

namespace tavremul::app {

namespace Uninstaller {

// What the run touches outside the support folder; tests point it at a throw-away home.
struct Environment {
    // The folder of the installed program; browser manifests that start one of its programs
    // (BrowserHelper::ownPrograms) are removed. Absent: none are removed.
    std::optional<std::filesystem::path> programFolder;
    std::function<std::vector<std::filesystem::path>()> nssDatabases;
    std::filesystem::path certutil = "/usr/bin/certutil";
};
// Default: the folder of an installed copy (none for a build run from elsewhere), the user's
// NSS databases.
Environment defaultEnvironment();
void setEnvironmentForTesting(std::optional<Environment> environment);

// Undoes the registrations; returns what was removed ("login item", "shell menu", the removed
// manifest paths, "<database>: <nickname>" of removed roots). Throws LoginItem::Error or
// std::filesystem::filesystem_error from the login item or the file-manager action step, which
// ends the call.
std::vector<std::string> removeRegistrations();

// Deletes the secret items, the local TLS key and the support folder (symbolic links are
// deleted themselves, never followed). Returns one line "what — reason" per thing that could
// not be deleted: a file (the folder then stays), a secret item ("service account") the store
// refused, or the secret items as a whole ("tavremul-*") when they could not be listed. Never
// throws.
std::vector<std::string> deleteData();

// The whole run behind the confirm button; the texts of its outcome for the alert. Anything
// left behind makes it a failure whose message names it.
struct RunResult {
    bool failed = false;
    std::string message;  // localized informative text of the closing alert
    bool quit = false;    // an installed copy ends after the alert
};
RunResult run(bool deleteData);

}  // namespace Uninstaller

class UninstallConfirmView : public QWidget {
    Q_OBJECT

public:
    // `close` closes the hosting dialog; `finished` shows the outcome (default: a modal alert,
    // then quit when asked).
    explicit UninstallConfirmView(std::function<void()> close, QWidget* parent = nullptr);

    QCheckBox* deleteDataBox() const { return deleteData_; }
    void setFinishedForTesting(std::function<void(const Uninstaller::RunResult&)> finished) {
        finished_ = std::move(finished);
    }
    QWidget* confirmButton() const { return confirm_; }
    // The confirm button's action: closes the dialog, runs Uninstaller::run on a worker and
    // hands its result to `finished` on the GUI thread. While a run is under way the confirm
    // button (of this and of any dialog opened meanwhile) is disabled and this does nothing.
    void uninstall();

private:
    std::function<void()> close_;
    std::function<void(const Uninstaller::RunResult&)> finished_;
    QCheckBox* deleteData_ = nullptr;
    QWidget* confirm_ = nullptr;
};

}  // namespace tavremul::app
