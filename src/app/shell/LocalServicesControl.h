#pragma once

// Starts the local services at launch beside an older local e-signature service when one is
// present: port 3063 (e-prescription), 5050 and 5051 (the local signing API). A service that
// cannot start is told once in an alert; a port held by another program is told once per start
// attempt with a Retry that stops both servers and starts again under a new attempt number, so
// that late failures of a replaced attempt are dropped. While the older service runs, 5050 and
// 3063 are left to it and only 5051 opens.

#include <QMessageBox>
#include <cstdint>
#include <string>

#include "localservices/http/LocalHTTPServer.h"

namespace tavremul::app::LocalServicesControl {

// Settings (settings.ini) that say where the older service lives on this system.
inline constexpr const char* legacyExecutableKey = "legacy-service-executable";
inline constexpr const char* legacyDaemonFileKey = "legacy-service-daemon-file";

// Installs the consent alerts and the e-prescription handler into the services and reads the
// older service's paths from the settings. Before start().
void installHooks();

// Starts every local service as described above. GUI thread, at launch and on Retry.
void start();

// A listener failure of start attempt `generation`, handed to the GUI thread.
void failed(const LocalHTTPFailure& failure, std::int64_t generation, const QString& title,
            const QString& body);

// At quit: open consent alerts end as refusals, then every server stops.
void stop();

// The current attempt number, and the alert that is open (null when none); for tests.
std::int64_t generation();
QMessageBox* openAlert();

}  // namespace tavremul::app::LocalServicesControl
