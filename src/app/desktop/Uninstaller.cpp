/*
 * Takes the program's registrations out of the user's session, deletes its stored data on request,
 * and sums the outcome up in one result. Uninstaller::run() removes registrations first and stops
 * there on an exception, so data is deleted only after that step succeeded. UninstallConfirmView
 * closes its dialog, starts the run on a pool thread and gets the result back on the GUI thread.
 * The flag uninstallRunning is shared by all such views and is read and written on the GUI thread
 * only.
 */
#include "app/desktop/Uninstaller.h"

#include <QApplication>
#include <QCheckBox>
#include <QThreadPool>
#include <QVBoxLayout>
#include <iostream>

#include "app/desktop/FileManagerAction.h"
#include "app/desktop/LoginItem.h"
#include "app/model/ErrorText.h"
#include "app/model/GuiThread.h"
#include "app/window/Alert.h"
#include "foundation/Localization.h"
#include "foundation/SupportFolder.h"
#include "localservices/BrowserHelper.h"
#include "localservices/LocalTLS.h"
#include "secrets/SilentKeychain.h"
#include "ui/Buttons.h"
#include "ui/ModalDialog.h"
#include "ui/UI.h"

namespace tavremul::app {

namespace fs = std::filesystem;

namespace {

// Handed out by reference so that setEnvironmentForTesting() can replace it; while it is empty,
// environment() builds the default.
std::optional<Uninstaller::Environment>& testEnvironment() {
    static std::optional<Uninstaller::Environment> environment;
    return environment;
}

Uninstaller::Environment environment() {
    return testEnvironment() ? *testEnvironment() : Uninstaller::defaultEnvironment();
}

QString uninstallerText(std::string_view key) {
    return QString::fromStdString(localizedFormat(key));
}

// Whether a run is under way (GUI thread): one at a time, whichever dialog started it.
bool uninstallRunning = false;

}  // namespace

Uninstaller::Environment Uninstaller::defaultEnvironment() {
    Environment e;
    // The presence of this folder also tells run() that this is an installed copy, which selects
    // the closing message and the quit.
    if (LoginItem::isInstalledApp()) e.programFolder = LoginItem::program().parent_path();
    e.nssDatabases = [] { return LocalTLS::defaultNssDatabases(); };
    return e;
}

void Uninstaller::setEnvironmentForTesting(std::optional<Environment> environment) {
    testEnvironment() = std::move(environment);
}

std::vector<std::string> Uninstaller::removeRegistrations() {
    const Environment env = environment();
    std::vector<std::string> removed;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling link counts as present. The file
    // test also catches an entry that exists although the login item reports itself as off.
    if (LoginItem::isEnabled() || fs::exists(fs::symlink_status(LoginItem::autostartEntry(), ec))) {
        LoginItem::disable();
        // An entry the session switched off inside is ours all the same.
        if (fs::exists(fs::symlink_status(LoginItem::autostartEntry(), ec)) &&
            !fs::remove(LoginItem::autostartEntry(), ec))
            throw fs::filesystem_error("remove", LoginItem::autostartEntry(), ec);
        // Reached only when nothing above threw, so the name stands for a finished removal.
        removed.push_back("login item");
    }
    // One file left of the action is enough to run the whole disable step; a partly installed
    // action is removed too.
    bool anyAction = false;
    for (const auto& file : FileManagerAction::installedFiles())
        anyAction = anyAction || fs::exists(fs::symlink_status(file, ec));
    if (anyAction) {
        FileManagerAction::disable();
        removed.push_back("shell menu");
    }
    if (env.programFolder)
        for (auto& path : BrowserHelper::unregister(std::nullopt,
                                                    BrowserHelper::ownPrograms(*env.programFolder)))
            removed.push_back(std::move(path));
    if (env.nssDatabases)
        for (auto& root : LocalTLS::removeTrustedRoots(env.nssDatabases(), env.certutil))
            removed.push_back(std::move(root));
    return removed;
}

// Failures are gathered instead of ending the work: a secret that cannot be deleted does not keep
// the following secrets, the TLS keys or the files from being tried.
std::vector<std::string> Uninstaller::deleteData() {
    std::vector<std::string> leftovers;
    auto reason = [](KeychainStatus status) {
        const std::string message = SilentKeychain::statusMessage(status);
        return message.empty() ? "status " + std::to_string(status) : message;
    };
    // The listing reports its own status through this variable. It is judged after the loop, so
    // items that were returned are still deleted when the listing as a whole failed.
    KeychainStatus listed = SilentKeychain::statusSuccess;
    for (const auto& [service, account] : SilentKeychain::items("tavremul-", &listed)) {
        const KeychainStatus status = SilentKeychain::deleteItem(service, account);
        // An item that is already gone is as good as deleted and is no leftover.
        if (status != SilentKeychain::statusSuccess && status != SilentKeychain::statusItemNotFound)
            leftovers.push_back(service + " " + account + " — " + reason(status));
    }
    if (listed != SilentKeychain::statusSuccess)
        leftovers.push_back("tavremul-* — " + reason(listed));
    LocalTLS::removeKeys();

    const fs::path folder = supportFolder();
    std::error_code ec;
    // With no support folder there is nothing more to delete, and only the secrets' leftovers are
    // returned.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return leftovers;
    // Directory symbolic links are not followed: they are entries like any other file.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    // All paths are collected before the first deletion, so the iterator never walks a tree that
    // is changing under it.
    std::vector<fs::path> files;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        // Real folders are left for remove_all below. A link to a folder has the type symlink, not
        // directory, so it lands in the list and is removed as a link.
        if (it->symlink_status(typeError).type() == fs::file_type::directory) continue;
        files.push_back(it->path());
    }
    // A walk that broke off leaves a line here, which keeps the folder from being removed below;
    // the files found until then are still deleted.
    if (ec) leftovers.push_back(folder.string() + " — " + systemErrorText(ec));
    for (const auto& file : files) {
        std::error_code removeError;
        // remove returns false without an error when the file has vanished meanwhile; that is not
        // a leftover.
        if (!fs::remove(file, removeError) && removeError)
            leftovers.push_back(file.string() + " — " + systemErrorText(removeError));
    }
    // Any leftover ends the call here, even one that is only a secret, so the emptied folders stay
    // as well.
    if (!leftovers.empty()) return leftovers;
    fs::remove_all(folder, ec);  // only the empty folders are left; remove_all never follows links
    if (ec) leftovers.push_back(folder.string() + " — " + systemErrorText(ec));
    return leftovers;
}

Uninstaller::RunResult Uninstaller::run(bool withData) {
    RunResult result;
    std::vector<std::string> removed;
    try {
        removed = removeRegistrations();
    } catch (...) {
        result.failed = true;
        result.message = localizedFormat("uninstall_failed", errorText(std::current_exception()));
        return result;
    }
    std::string joined;
    // The separator goes before every name but the first: "login item" and "shell menu" give
    // "login item, shell menu".
    for (const auto& name : removed) joined += (joined.empty() ? "" : ", ") + name;
    std::cerr << "uninstall: registrations removed: " << joined << '\n';
    if (withData) {
        const std::vector<std::string> leftovers = deleteData();
        if (!leftovers.empty()) {
            // The alert names the first few; standard error has them all.
            constexpr std::size_t shown = 5;
            std::string named;
            for (std::size_t i = 0; i < leftovers.size(); ++i) {
                std::cerr << "uninstall: not deleted: " << leftovers[i] << '\n';
                // With 7 leftovers the message names those at index 0 to 4 and ends in "; …",
                // while standard error gets 7 lines.
                if (i < shown) named += (named.empty() ? "" : "; ") + leftovers[i];
            }
            if (leftovers.size() > shown) named += "; …";
            // quit stays false on this path, so even an installed copy keeps running after a
            // failure.
            result.failed = true;
            result.message = localizedFormat("uninstall_failed", named);
            return result;
        }
    }
    if (environment().programFolder) {
        result.message = localizedFormat("uninstall_package_manager");
        result.quit = true;
    } else {
        result.message = localizedFormat("uninstall_dev_done");
    }
    return result;
}

UninstallConfirmView::UninstallConfirmView(std::function<void()> close, QWidget* parent)
    : QWidget(parent), close_(std::move(close)) {
    // Set before any button can be pressed, so uninstall() has an outcome handler unless a test
    // replaces it. The quit is requested only after the alert call has returned.
    finished_ = [](const Uninstaller::RunResult& result) {
        Alert::show(uninstallerText("uninstall_title"), QString::fromStdString(result.message),
                    result.failed ? Alert::Kind::warning : Alert::Kind::information);
        if (result.quit) QApplication::quit();
    };
    deleteData_ = new QCheckBox(uninstallerText("uninstall_delete_data"));
    deleteData_->setObjectName("deleteData");
    auto* cancel = new ui::DefaultCancelButton(uninstallerText("win_cancel"), [this] { close_(); });
    confirm_ = new ui::DialogButton(uninstallerText("uninstall_confirm"), [this] { uninstall(); });
    confirm_->setObjectName("confirmUninstall");
    // Covers a dialog opened during a run; the guard in uninstall() covers one that was already
    // open when another dialog started it.
    confirm_->setEnabled(!uninstallRunning);
    QPalette palette = confirm_->palette();
    palette.setColor(QPalette::ButtonText, ui::UI::red.resolve(confirm_));
    confirm_->setPalette(palette);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ui::DialogBody(uninstallerText("uninstall_title"),
                                         uninstallerText("uninstall_body_linux"), deleteData_,
                                         {cancel, confirm_}));
}

void UninstallConfirmView::uninstall() {
    if (uninstallRunning) return;
    uninstallRunning = true;
    confirm_->setEnabled(false);
    // Everything the run needs is copied out of the members before close() is called, because
    // closing may destroy this view. From there on only the local copies are used, and the
    // worker's function must not capture this.
    const bool withData = deleteData_->isChecked();
    const auto close = close_;
    auto finished = finished_;
    close();  // the dialog goes before any work starts
    // The keyring calls, certutil and the deletions run on a worker; the outcome comes back to
    // the GUI thread.
    QThreadPool::globalInstance()->start([withData, finished = std::move(finished)] {
        Uninstaller::RunResult result = Uninstaller::run(withData);
        postToGuiThread([finished, result = std::move(result)] {
            // Cleared before the outcome is shown, so the flag does not stay set while a modal
            // alert is open.
            uninstallRunning = false;
            finished(result);
        });
    });
}

}  // namespace tavremul::app
