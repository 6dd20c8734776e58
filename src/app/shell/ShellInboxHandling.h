#pragma once
// Watches the inbox "gelen" (inotify through QFileSystemWatcher, no polling) and routes every
// request: files folder watch will sign by itself are only counted in a notification, all others
// go to the sign pages with the main window brought forward. GUI thread.
#include <QList>
#include <QUrl>
#include <functional>

namespace tavremul::app::ShellInboxHandling {

// Creates the inbox, starts watching it and handles what is already there; once, at start-up.
void start();
// Collects the pending requests and routes their files.
void process();
// Where process() puts the files for the sign pages (default: bring the main window forward on
// the PDF page, then SignModel::acceptExternal). Tests only.
void setHandOverForTesting(std::function<void(const QList<QUrl>&)> handOver);

}  // namespace tavremul::app::ShellInboxHandling
