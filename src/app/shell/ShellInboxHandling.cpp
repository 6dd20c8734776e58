/*
 * Sorts the files of pending inbox requests into two ways: those folder watch handles are counted
 * for one notification, the others go on together as one list. start() prepares the folder and the
 * watcher, and both it and each later change of the folder lead to process().
 */
#include "app/shell/ShellInboxHandling.h"

#include <QDir>
#include <QFileSystemWatcher>
#include <filesystem>
#include <iostream>

#include "app/desktop/ShellInbox.h"
#include "app/desktop/SystemNotification.h"
#include "app/pages/SignModel.h"
#include "app/window/MainWindow.h"
#include "folderwatch/FolderWatch.h"
#include "foundation/Localization.h"
#include "foundation/SupportFolder.h"

namespace tavremul::app::ShellInboxHandling {

namespace {

// Empty until a test sets it; process() takes the normal way to the main window while it is empty.
std::function<void(const QList<QUrl>&)>& handOver() {
    static std::function<void(const QList<QUrl>&)> f;
    return f;
}

}  // namespace

void setHandOverForTesting(std::function<void(const QList<QUrl>&)> f) {
    handOver() = std::move(f);
}

void start() {
    try {
        // A failure to prepare the folder is only logged, and start-up goes on.
        ensurePrivateFolder(ShellInbox::folder());
    } catch (const std::filesystem::filesystem_error& e) {
        std::cerr << "[gelen] " << e.what() << std::endl;
    }
    // Kept for the life of the process; every change of the folder's entries runs one pass.
    static QFileSystemWatcher* watcher = nullptr;
    if (!watcher) {
        watcher = new QFileSystemWatcher();
        if (watcher->addPath(QString::fromStdString(ShellInbox::folder().string())))
            QObject::connect(watcher, &QFileSystemWatcher::directoryChanged,
                             [](const QString&) { process(); });
    }
    // Requests already in the folder raise no change signal, hence this first pass. It comes after
    // the watch is set, so a request arriving in between is not missed.
    process();
}

void process() {
    const auto paths = ShellInbox::collect();
    int watched = 0;
    QList<QUrl> rest;
    for (const auto& path : paths) {
        if (FolderWatch::handles(std::filesystem::path(path)))
            ++watched;
        else
            rest.append(QUrl::fromLocalFile(QString::fromStdString(path)));
    }
    if (watched > 0)
        SystemNotification::show(localizedFormat("shell_menu_sign"),
                                 localizedFormat("shell_menu_watched", std::to_string(watched)));
    // With three files of which folder watch handles two, the notification counts 2 and one file
    // goes on; with all three handled, the window stays where it is.
    if (rest.isEmpty()) return;
    if (handOver()) {
        handOver()(rest);
        return;
    }
    MainWindow::bringToFront(Page::signPDF);
    pages::SignModel::shared().acceptExternal(rest);
}

}  // namespace tavremul::app::ShellInboxHandling
