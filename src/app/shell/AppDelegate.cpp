#include "app/shell/AppDelegate.h"

#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <iostream>

#include "app/desk/manager/DeskManager.h"
#include "app/desktop/DesktopSession.h"
#include "app/desktop/FileManagerAction.h"
#include "app/desktop/FolderWatchApp.h"
#include "app/desktop/KeyringNotice.h"
#include "app/desktop/LoginItem.h"
#include "app/desktop/UpdatePrompt.h"
#include "app/model/AppModel.h"
#include "app/model/AppearanceMode.h"
#include "app/model/CardMonitorBridge.h"
#include "app/model/DesktopColorScheme.h"
#include "app/model/GuiThread.h"
#include "app/model/QtTranslations.h"
#include "app/pages/CardNotFound.h"
#include "app/pages/VerifyState.h"
#include "app/shell/EngineDialogs.h"
#include "app/shell/LocalServicesControl.h"
#include "app/shell/ShellInboxHandling.h"
#include "app/shell/TavremulApp.h"
#include "app/support/HealthCheckWindow.h"
#include "app/support/HelpPage.h"
#include "app/window/MainWindow.h"
#include "desk/model/DeskSources.h"
#include "folderwatch/FolderWatch.h"
#include "localservices/BrowserHelper.h"
#include "localservices/LocalSigningService.h"
#include "localservices/http/LocalHTTPServer.h"
#include "secrets/PinSession.h"
#include "smartcard/CertificateReminder.h"
#include "support/CrashReporting.h"
#include "ui/Accessibility.h"
#include "ui/Splash.h"

namespace tavremul::app {

AppDelegate::AppDelegate(TavremulApp& app, std::vector<std::string> arguments)
    : app_(app), arguments_(std::move(arguments)) {}

bool AppDelegate::launchedInBackground(const std::vector<std::string>& arguments) {
    return arguments.size() > 1 &&
           std::find(arguments.begin() + 1, arguments.end(), "--arka-plan") != arguments.end();
}

void AppDelegate::didFinishLaunching() {
    AppearanceMode::current().apply();
    DesktopColorScheme::shared().start();
    QtTranslations::follow(AppModel::shared());
    // Roles, names and keys for assistive technology and the keyboard, before any window.
    ui::installAccessibility();

    // Files handed to the verification (a second launch, the file manager) show its page.
    pages::VerifyState::shared().setShowPage([] { AppModel::shared().setPage(Page::verify); });
    // The card-not-found help offers the health check, which lives above the pages.
    pages::CardNotFound::setHealthCheckOpener([] { openHealthCheck(); });
    pages::CardNotFound::setHelpOpener([] {
        HelpPage::openingSection() = HelpPage::Section::requirements;
        AppModel::shared().setPage(Page::help);
        if (const MainWindow::OpenAction& open = MainWindow::openAction())
            open(QString::fromLatin1(MainWindow::id));
    });

    CardMonitorBridge::shared().start();
    // The tray's card line and the overview answer from the same card read.
    QObject::connect(&AppModel::shared(), &AppModel::cardsChanged, &CardMonitorBridge::shared(),
                     [] {
                         std::vector<std::string> labels;
                         for (const auto& card : AppModel::shared().cards())
                             labels.push_back(card.label);
                         CardMonitorBridge::shared().setTokens(std::move(labels));
                     });

    QThreadPool::globalInstance()->start([] { PinSession::loadForActiveCard(); });
    KeyringNotice::checkAtStart();

    DeskManager::shared().start();

    TrustPrompt::install();
    LocalServicesControl::installHooks();
    LocalServicesControl::start();

    QThreadPool::globalInstance()->start([] {
        const auto configs = DeskSources::load(DeskSources::processEnvironment(), std::nullopt);
        std::optional<DeskSourceConfig> own;
        if (auto it = configs.find(DeskSource::tavremul); it != configs.end()) own = it->second;
        CrashReporting::sendPending(own);
    });

    FolderWatchApp::restart();

    QTimer::singleShot(0, [] { UpdatePrompt::check(false); });

    GlobalHotKey::start();

    CertificateReminderSchedule::shared().setAlert(&ReminderAlert::fromEngine);
    CertificateReminderSchedule::shared().start();

    LoginItem::enableOnFirstRun();
    FileManagerAction::enableOnFirstRun(LoginItem::isInstalledApp());
    ShellInboxHandling::start();

    // Old browser registrations are looked for only from an installed copy.
    if (LoginItem::isInstalledApp()) {
        const auto removed = BrowserHelper::unregister(std::nullopt, {LoginItem::program()});
        if (!removed.empty()) {
            std::string joined;
            for (const auto& path : removed) joined += (joined.empty() ? "" : ", ") + path;
            std::cerr << "[tarayici] eski kayit kaldirildi: " << joined << std::endl;
        }
    }

    if (launchedInBackground(arguments_)) return;  // the tray item alone
    app_.openWindow(QString::fromLatin1(MainWindow::id));
    QTimer::singleShot(0, [this] {
        QWidget* window = &app_.mainWindow();
        if (!window->isVisible()) window = nullptr;
        MainWindow::growToDefaultOnce(window);
        ui::SplashPresenter::show(window ? std::optional<QRect>(window->frameGeometry())
                                         : std::nullopt);
    });
}

void AppDelegate::willTerminate() {
    DeskManager::shared().stop();
    // Their sockets close with a goodbye to the desk before the process tears down Qt.
    if (!DeskManager::waitForDroppedStreams(std::chrono::seconds(3)))
        std::cerr << "Tavremul: a desk event stream did not end in time" << std::endl;
    LocalServicesControl::stop();
    FolderWatch::stop();  // a file being signed finishes on its own queue

    // A TLS start may wait for the trust question; answer it, then wait for the start to
    // release its OpenSSL objects.
    TrustPrompt::shutDown();
    if (!LocalSigningService::waitForTLSStarts(std::chrono::seconds(10)))
        std::cerr << "Tavremul: the TLS start did not end in time" << std::endl;
    // Stopped servers still answer the connections they had accepted; let them finish before
    // the process tears down what their threads use.
    if (!LocalHTTPServer::waitForStoppedServers(std::chrono::seconds(5)))
        std::cerr << "Tavremul: the local services did not end in time" << std::endl;
    if (!AppModel::shared().stopQueue(std::chrono::seconds(10)))
        std::cerr << "Tavremul: the card read did not end in time" << std::endl;
    if (!QThreadPool::globalInstance()->waitForDone(10000))
        std::cerr << "Tavremul: background work did not end in time" << std::endl;
    // A desk call may wait up to a minute for the server (a device link); one that is still
    // waiting after a few seconds is left to the end of the process, its answer dropped.
    if (!DeskManager::workers().waitForDone(5000))
        std::cerr << "Tavremul: a desk call did not end in time" << std::endl;

    if (app_.mainWindow().isVisible()) app_.mainWindow().saveFrame();
    ui::SplashPresenter::dismiss();
    app_.tray().trayIcon().hide();
    // The reader monitor and the reminder schedule go on until the process ends; what they
    // post from now on is dropped.
    CertificateReminderSchedule::shared().setAlert(nullptr);
    closeGuiThread();
}

}  // namespace tavremul::app
