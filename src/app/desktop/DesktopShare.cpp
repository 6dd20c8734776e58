/*
 * Hands local files to the Linux desktop along two routes, a D-Bus call to the file manager and a
 * detached xdg-email process. Both make the given path absolute and turn it into Qt text through
 * one helper. The D-Bus route can fall back to opening the folder twice over: at once, when the
 * call cannot be made, or later, from the reply's finished signal, which needs a running event
 * loop.
 */
#include "app/desktop/DesktopShare.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>
#include <system_error>

namespace tavremul::app::DesktopShare {

namespace fs = std::filesystem;

namespace {

QString macShareText(const fs::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

void openFolderIfThere(const fs::path& folder) {
    // With an error code, is_directory gives false for a missing or unreadable folder instead of
    // throwing.
    std::error_code ec;
    if (!folder.empty() && fs::is_directory(folder, ec))
        QDesktopServices::openUrl(QUrl::fromLocalFile(macShareText(folder)));
}

}  // namespace

void showInFileManager(const fs::path& file) {
    std::error_code ec;
    // Normalising works on the text alone: "/a/b/../c.pdf" becomes "/a/c.pdf", so the folder is
    // "/a".
    const fs::path path = fs::absolute(file, ec).lexically_normal();
    const fs::path folder = path.parent_path();
    QDBusConnection bus = QDBusConnection::sessionBus();
    // ec is tested first because exists() overwrites it; a failed absolute() leaves both paths
    // empty, and then nothing opens.
    if (ec || !fs::exists(path, ec) || !bus.isConnected()) {
        openFolderIfThere(folder);
        return;
    }
    const QString fileManager = QStringLiteral("org.freedesktop.FileManager1");
    QDBusMessage call =
        QDBusMessage::createMethodCall(fileManager, QStringLiteral("/org/freedesktop/FileManager1"),
                                       fileManager, QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(macShareText(path)).toString(QUrl::FullyEncoded)}
         << QString();
    // A file manager started on demand may take a while; the GUI thread does not wait for it.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
    // The reply comes after this function has returned, so the lambda holds its own copy of the
    // folder.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [folder](QDBusPendingCallWatcher* w) {
                         if (w->isError()) openFolderIfThere(folder);
                         w->deleteLater();
                     });
}

bool email(const std::vector<fs::path>& files, const std::string& subject,
           const std::string& body) {
    QStringList attachments;
    for (const fs::path& file : files) {
        std::error_code ec;
        const fs::path path = fs::absolute(file, ec);  // never read as an option
        // Missing files and folders are skipped silently: of three paths with one gone, two are
        // attached.
        if (!ec && fs::is_regular_file(path, ec)) attachments << macShareText(path);
    }
    if (attachments.isEmpty()) return false;
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-email"));
    if (program.isEmpty()) return false;

    QStringList arguments{QStringLiteral("--utf8")};
    if (!subject.empty())
        arguments << QStringLiteral("--subject") << QString::fromStdString(subject);
    arguments << QStringLiteral("--body") << QString::fromStdString(body + "\n\n");
    for (const QString& attachment : attachments)
        arguments << QStringLiteral("--attach") << attachment;

    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    // Tells only whether xdg-email was started; its exit code is not seen.
    return process.startDetached();
}

}  // namespace tavremul::app::DesktopShare
