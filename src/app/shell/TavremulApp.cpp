#include "app/shell/TavremulApp.h"

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <clocale>
#include <cstdlib>
#include <iostream>

#include <openssl/crypto.h>

#include "app/pages/SignModel.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/ProcessExit.h"
#include "app/shell/QuitSignals.h"
#include "app/shell/Switches.h"
#include "app/window/MainWindow.h"
#include "foundation/Localization.h"
#include "support/CrashReporting.h"

namespace tavremul::app {

namespace {

std::string workingDirectory() {
    std::error_code ec;
    return std::filesystem::current_path(ec).string();
}

// Files handed over by a later launch go to the sign pages, as the file manager's inbox hands
// them over: the main window comes forward, then the PDF files go to the PDF page and the
// others to the any-file page.
void openExternalFiles(const QStringList& files) {
    MainWindow::bringToFront(Page::signPDF);
    QList<QUrl> urls;
    for (const QString& file : files) urls << QUrl::fromLocalFile(file);
    pages::SignModel::shared().acceptExternal(urls);
}

}  // namespace

TavremulApp::TavremulApp(AppModel& model, CardMonitorBridge& monitor, QObject* parent)
    : QObject(parent),
      model_(model),
      window_(std::make_unique<MainWindowFrame>(model, monitor)),
      tray_(std::make_unique<TrayItem>(model, monitor)) {
    window_->setWindowIcon(TrayItem::icon());
    window_->restoreFrame();
    MainWindow::storeOpenAction([this](const QString& windowId) { openWindow(windowId); });
    tray_->show();
}

TavremulApp::~TavremulApp() = default;

void TavremulApp::openWindow(const QString& windowId) {
    if (windowId == QLatin1String(MainWindow::id)) window_->open();
}

QStringList TavremulApp::launchFiles(const SingleInstance::Launch& launch) {
    QStringList files;
    const QDir base(QString::fromStdString(launch.workingDirectory));
    for (const std::string& argument : launch.arguments) {
        if (argument.empty() || argument[0] == '-') continue;
        const QFileInfo info(base.absoluteFilePath(QString::fromStdString(argument)));
        if (info.isFile()) files << info.absoluteFilePath();
    }
    return files;
}

void TavremulApp::handleLaunch(const SingleInstance::Launch& launch) {
    const QStringList files = launchFiles(launch);
    if (!files.isEmpty()) {
        openExternalFiles(files);
        return;
    }
    std::vector<std::string> arguments{"tavremul"};
    arguments.insert(arguments.end(), launch.arguments.begin(), launch.arguments.end());
    if (AppDelegate::launchedInBackground(arguments)) return;
    MainWindow::bringToFront(Page::overview, model_);
}

int TavremulApp::main(int argc, char** argv) {
    // OpenSSL's clean-up at exit is left out: a worker the stop could not wait for (a card
    // that does not answer) must never meet freed OpenSSL state while the process ends.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    std::setlocale(LC_ALL, "");
    std::vector<std::string> arguments(argv, argv + argc);

    // Hosting unit tests of the other platform: the start-up does nothing.
    if (std::getenv("XCTestConfigurationFilePath")) return 0;

    CrashReporting::install();

    if (auto choice = Switches::choose(arguments))
        return Switches::run(*choice, argc, argv, std::cout, std::cerr);
    if (Switches::flag(arguments, "--version")) {
        std::cout << "Tavremul " << AppInfo::version() << "\n";
        return 0;
    }

    // One running copy per user: a later launch hands itself over and ends.
    std::unique_ptr<SingleInstance> instance;
    std::string folderError;
    if (auto folder = SingleInstance::defaultFolder(&folderError)) {
        instance = std::make_unique<SingleInstance>(*folder);
        SingleInstance::Launch launch{
            {arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end()}, workingDirectory()};
        switch (instance->claim(launch)) {
            case SingleInstance::Claim::handedOver:
                return 0;
            case SingleInstance::Claim::failed:
                std::cerr << "Tavremul: the running copy did not answer" << std::endl;
                return 1;
            case SingleInstance::Claim::primary:
                break;
        }
    } else {
        std::cerr << "Tavremul: no single-instance folder: " << folderError << std::endl;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tavremul"));
    QApplication::setDesktopFileName(QStringLiteral("tavremul"));
    QApplication::setQuitOnLastWindowClosed(false);  // the tray keeps the application alive
    QApplication::setWindowIcon(TrayItem::icon());
    if (instance) instance->listen();
    QuitSignals quitSignals;

    TavremulApp app(AppModel::shared(), CardMonitorBridge::shared());
    if (instance) {
        instance->setHandler(
            [&app](const SingleInstance::Launch& launch) { app.handleLaunch(launch); });
    }
    AppDelegate delegate(app, arguments);
    delegate.didFinishLaunching();
    // Every quit asks the event loop to end, and the one stop follows it.
    ProcessExit::guardEventLoop();
    const int code = QApplication::exec();
    ProcessExit::eventLoopEnded();
    if (!delegate.willTerminate()) {
        // A worker is still running, perhaps inside the card driver: the exit handlers and
        // static destructors must not run under it. Later launches find no listener.
        instance.reset();
        ProcessExit::leaveAtOnce(code);
    }
    return code;
}

}  // namespace tavremul::app
