#include "app/shell/AppDelegate.h"

#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <iostream>

#include "app/desk/manager/DeskManager.h"
#include "app/desktop/DesktopSession.h"
#include "app/desktop/FileManagerAction.h"
#include "app/desktop/FolderWatchApp.h"
#include "app/desktop/HistoryKeeper.h"
#include "app/desktop/KeyringNotice.h"
#include "app/desktop/LoginItem.h"
#include "app/desktop/ShellInbox.h"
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
#include "foundation/SupportFolder.h"
#include "foundation/TemporaryNames.h"
#include "localservices/BrowserHelper.h"
#include "localservices/LocalSigningService.h"
#include "localservices/RequestLanes.h"
#include "localservices/http/LocalHTTPServer.h"
#include "records/SigningHistory.h"
#include "secrets/PinSession.h"
#include "smartcard/CertificateReminder.h"
#include "smartcard/Pkcs11.h"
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

    // Temporaries a killed run left behind: in the support folder, the file-manager inbox, the
    // temporary folder and every folder this program wrote to before (its journal).
    TemporaryNames::rememberFoldersIn(supportFolder() / "gecici-yerler");
    QThreadPool::globalInstance()->start([] {
        std::error_code ec;
        const std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
        TemporaryNames::sweepAtStart({supportFolder(), ShellInbox::folder(), temporary});
    });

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
    HistoryKeeper::start();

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

bool AppDelegate::willTerminate() {
    using std::chrono::milliseconds;
    const auto deadline = std::chrono::steady_clock::now() + stopLimit;
    // What is left of the stop's time, at most `cap` for one wait.
    const auto left = [deadline](milliseconds cap) {
        const auto rest =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        return std::clamp(rest, milliseconds(0), cap);
    };
    bool clean = true;
    const auto waited = [&clean](bool ended, const char* what) {
        if (ended) return;
        clean = false;
        std::cerr << "Tavremul: " << what << " did not end in time" << std::endl;
    };

    // The user sees the application go at once.
    if (app_.mainWindow().isVisible()) app_.mainWindow().saveFrame();
    app_.mainWindow().hide();
    ui::SplashPresenter::dismiss();
    app_.tray().trayIcon().hide();

    // No new work: the desk hub, the local services (their open consent alerts end as
    // refusals first), folder watch and the TLS start's trust question stop; the card layer
    // refuses every operation from now on (the one inside the driver goes on to its end), so
    // that workers waiting for the card end at once.
    DeskManager::shared().stop();
    LocalServicesControl::stop();
    FolderWatch::stop();  // a file being signed ends on its own queue
    TrustPrompt::shutDown();
    Pkcs11::close();
    // The reader watch's poll may be inside the driver's slot listing.
    waited(CardMonitorBridge::shared().monitor().stop(left(milliseconds(stopLimit))),
           "the reader watch");
    // The reminder schedule goes on until the process ends; what it posts from now on is
    // dropped.
    CertificateReminderSchedule::shared().setAlert(nullptr);

    // The desk's sockets close with a goodbye before the process tears down Qt.
    waited(DeskManager::waitForDroppedStreams(left(std::chrono::seconds(3))),
           "a desk event stream");
    // A TLS start that waited for the trust question releases its OpenSSL objects.
    waited(LocalSigningService::waitForTLSStarts(left(milliseconds(stopLimit))), "the TLS start");
    // Stopped servers still answer the connections they had accepted, some on the card lane.
    waited(LocalHTTPServer::waitForStoppedServers(left(milliseconds(stopLimit))),
           "the local services");
    waited(RequestLanes::waitForCardLane(left(milliseconds(stopLimit))), "a card request");
    waited(FolderWatch::waitForWork(left(milliseconds(stopLimit))), "folder watch");
    waited(AppModel::shared().stopQueue(left(milliseconds(stopLimit))), "the card read");
    // Signing runs, the health check, PIN changes and the other background work.
    waited(QThreadPool::globalInstance()->waitForDone(
               static_cast<int>(left(milliseconds(stopLimit)).count())),
           "background work");
    // A desk call (the card sign-in of a desk among them) may wait for its server.
    waited(DeskManager::workers().waitForDone(static_cast<int>(left(milliseconds(5000)).count())),
           "a desk call");
    // A history entry kept only in memory after a failed save gets its last chance; a failure
    // again is said on standard error.
    SigningHistory::retrySave();

    // Nothing reaches the driver any more; it is finalized unless a call is still inside it.
    waited(Pkcs11::finish(left(milliseconds(stopLimit))), "the card driver");

    closeGuiThread();
    return clean;
}

}  // namespace tavremul::app
