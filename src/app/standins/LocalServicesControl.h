#pragma once

// STAND-IN until the consent alerts, the e-prescription endpoint and the service start-up are
// built (src/localservices): the local signing API starts on its ports without the consent and
// e-prescription hooks, and a port that cannot be bound is only logged (no alert, no retry).

#include <exception>
#include <iostream>

#include "app/shell/ServicePorts.h"
#include "localservices/AppServices.h"

namespace tavremul::app::LocalServicesControl {

// Installs the hash-signing consent and e-prescription hooks into the signing service. (None
// yet: hash signing answers that its consent window is not ready.)
inline void installHooks() {}

// Starts every local service: 5050, then 5051 in the background.
inline void start() {
    LocalSigningEndpoints endpoints;
    endpoints.plainPort = ServicePorts::port(endpoints.plainPort);
    endpoints.tlsPort = ServicePorts::port(endpoints.tlsPort);
    AppServices::setLocalEndpoints(endpoints);
    try {
        AppServices::local()->start([](const LocalHTTPServer::Failure& failure) {
            std::cerr << "Tavremul: " << failure.text << std::endl;
        });
    } catch (const std::exception& e) {
        std::cerr << "Tavremul: " << e.what() << std::endl;
    }
}

// Stops every local service at quit (the e-prescription server comes with its issue).
inline void stop() {
    AppServices::local()->stop();
}

}  // namespace tavremul::app::LocalServicesControl
