/*
 * Starts the e-prescription and signing services, reports what fails and runs the Retry. Each
 * start attempt has a number that its failure callbacks carry with them to the GUI thread, where
 * failed() compares it with the current one before logging or showing anything. retry() stops the
 * servers, raises the number and calls start() again. The attempt numbers and the pointer to the
 * last alert are plain variables without a lock, so the functions that touch them belong on the
 * GUI thread.
 */
#include "app/shell/LocalServicesControl.h"

#include <syslog.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <iostream>

#include "app/model/GuiThread.h"
#include "app/model/UserDefaults.h"
#include "app/shell/ServicePorts.h"
#include "app/shell/SigningApproval.h"
#include "foundation/Localization.h"
#include "localservices/AppServices.h"
#include "localservices/LegacyService.h"

namespace tavremul::app::LocalServicesControl {

namespace {

// Raised only by retry(); the first attempt is 0.
std::int64_t currentGeneration = 0;
// The last attempt whose port conflict was shown. It begins at -1, which no attempt has, so that
// attempt 0 can still be told.
std::int64_t handledGeneration = -1;
// Becomes null by itself when the alert is deleted on closing.
QPointer<QMessageBox> shownAlert;

QString localServicesControlText(std::string_view key) {
    return QString::fromStdString(localizedFormat(key));
}

void logLine(const std::string& line) {
    std::cerr << line << std::endl;
    // The line is passed as an argument, not as the format, because a percent sign in an error
    // text would otherwise be read as a conversion.
    syslog(LOG_NOTICE, "%s", line.c_str());
}

// A warning with the given buttons; application-modal but not blocking, so the GUI thread
// never runs a nested event loop. The alert deletes itself when closed.
QMessageBox* warn(const QString& title, const QString& body) {
    // Returned without buttons and not yet shown: the caller adds its buttons, then hands it to
    // localServicesControlPresent().
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tavremul"), title);
    alert->setTextFormat(Qt::PlainText);
    // Set before the loop, which can only reach labels that already exist.
    alert->setInformativeText(
        body);  // carries a system error localServicesControlText: never markup
    for (QLabel* label : alert->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    alert->setWindowModality(Qt::ApplicationModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    return alert;
}

void localServicesControlPresent(QMessageBox* alert) {
    // Holds the latest alert only; when a second one opens over the first, openAlert() returns the
    // second.
    shownAlert = alert;
    alert->show();
    alert->raise();
    alert->activateWindow();
}

void inform(const QString& title, const QString& body) {
    QMessageBox* alert = warn(title, body);
    alert->addButton(QMessageBox::Ok);
    localServicesControlPresent(alert);
}

LocalHTTPServer::FailureCallback callback(std::int64_t generation, QString title,
                                          std::string bodyKey) {
    // Everything is captured by value, as the callback can run long after start() has returned.
    // The failure is copied again into the queued call, and the body is put together only on the
    // GUI thread, in the language in use then.
    return [generation, title, bodyKey](const LocalHTTPFailure& failure) {
        postToGuiThread([failure, generation, title, bodyKey] {
            failed(failure, generation, title,
                   QString::fromStdString(localizedFormat(bodyKey, failure.text)));
        });
    };
}

void retry() {
    // The order matters. The servers stop first to free their ports, then the number goes up, from
    // 0 to 1 say, so that failures of attempt 0 still in the queue are dropped by failed(), and
    // only then does start() read the new number for its callbacks.
    if (auto server = AppServices::medula()->server()) server->stop();
    AppServices::local()->stop();
    ++currentGeneration;
    start();
}

}  // namespace

void installHooks() {
    const UserDefaults settings = UserDefaults::standard();
    LegacyService::Paths paths;
    // A missing or empty setting leaves the default of Paths in place.
    if (auto executable = settings.text(legacyExecutableKey); executable && !executable->isEmpty())
        paths.executable = executable->toStdString();
    if (auto daemon = settings.text(legacyDaemonFileKey); daemon && !daemon->isEmpty())
        paths.daemonFile = daemon->toStdString();
    LegacyService::setPaths(paths);

    LocalSigningEndpoints endpoints;
    // The default port of each endpoint goes in and the port to use comes out; the same is done
    // for the other two ports.
    endpoints.plainPort = ServicePorts::port(endpoints.plainPort);
    endpoints.tlsPort = ServicePorts::port(endpoints.tlsPort);
    AppServices::setLocalEndpoints(endpoints);
    MedulaEndpoints medulaEndpoints;
    medulaEndpoints.port = ServicePorts::port(medulaEndpoints.port);
    AppServices::setMedulaEndpoints(medulaEndpoints);

    SigningApproval::installHooks();
    // Passes e-prescription requests that reach the signing service to the e-prescription service,
    // which is looked up anew for each request.
    LocalSigningService::medulaHandler = [](const LocalHTTPServer::Request& request) {
        return AppServices::medula()->handle(request);
    };
}

void start() {
    const std::int64_t generation = currentGeneration;
    // Asked again on every attempt, so a Retry notices when the older service has started or ended
    // in the meantime.
    if (!LegacyService::runningPIDs().empty()) {
        // The literal is split on purpose: a hex escape takes in every hex digit that follows, so
        // \xA7 written directly before the "a" of the next piece would be read as one longer
        // escape.
        logLine(std::string("Tavremul: eski e-imza servisi (") + LegacyService::logName +
                ") \xC3\xA7"
                "al\xC4\xB1\xC5\x9F\xC4\xB1yor; 5050 ve 3063 ona b\xC4\xB1rak\xC4\xB1ld\xC4\xB1, "
                "yaln\xC4\xB1z 5051 a\xC3\xA7\xC4\xB1l\xC4\xB1yor.");
        AppServices::local()->startTLS();
        return;
    }
    const QString medulaTitle = localServicesControlText("app_medula_service_failed_title");
    try {
        // The two services have separate try blocks, so that one failing does not keep the other
        // from starting. An exception is told here at once; a failure reported through the
        // callback goes by way of failed().
        AppServices::medula()->start(
            callback(generation, medulaTitle, "app_medula_service_failed_body"));
    } catch (const std::exception& e) {
        inform(medulaTitle, QString::fromStdString(localizedFormat("app_medula_service_failed_body",
                                                                   std::string(e.what()))));
    }
    try {
        AppServices::local()->start(
            callback(generation, QStringLiteral("Tavremul"), "app_local_service_failed"));
    } catch (const std::exception& e) {
        inform(QStringLiteral("Tavremul"), QString::fromStdString(localizedFormat(
                                               "app_local_service_failed", std::string(e.what()))));
    }
}

void failed(const LocalHTTPFailure& failure, std::int64_t generation, const QString& title,
            const QString& body) {
    if (generation != currentGeneration) return;  // an attempt that a retry replaced
    logLine("Tavremul: " + failure.text);
    // Only a port conflict can be cured by Retry; any other failure gets a plain alert with OK.
    if (!failure.addressInUse) {
        inform(title, body);
        return;
    }
    // The older service counts as the holder of the port when it is merely installed, even if no
    // process is found. That is expected, so it is logged and no alert appears.
    if (LegacyService::installed() || !LegacyService::runningPIDs().empty()) {
        logLine("Tavremul: " + failure.text +
                " eski e-imza servisinde; ona b\xC4\xB1rak\xC4\xB1ld\xC4\xB1.");
        return;
    }
    // One attempt can meet several taken ports. If 3063 and 5050 are both held in attempt 0, the
    // first failure sets handledGeneration to 0 and the second stops here; after a Retry the
    // number is 1 and a conflict is shown again.
    if (generation == handledGeneration) return;  // told once per attempt
    handledGeneration = generation;
    QMessageBox* alert = warn(localServicesControlText("app_port_in_use_title"),
                              localServicesControlText("app_port_in_use_body"));
    QPushButton* retryButton =
        alert->addButton(localServicesControlText("app_service_retry"), QMessageBox::AcceptRole);
    alert->addButton(localServicesControlText("app_service_later"), QMessageBox::RejectRole);
    alert->setDefaultButton(retryButton);
    QObject::connect(alert, &QMessageBox::buttonClicked, alert,
                     [alert, retryButton](QAbstractButton* clicked) {
                         // The other button just closes the alert and leaves the services as they
                         // are.
                         if (clicked != retryButton) return;
                         // After the alert has gone: start() may show the next one.
                         QTimer::singleShot(0, qApp, [] { retry(); });
                     });
    localServicesControlPresent(alert);
}

void stop() {
    SigningApproval::shutDown();
    if (auto server = AppServices::medula()->server()) server->stop();
    AppServices::local()->stop();
}

std::int64_t generation() {
    return currentGeneration;
}

QMessageBox* openAlert() {
    return shownAlert.data();
}

}  // namespace tavremul::app::LocalServicesControl
