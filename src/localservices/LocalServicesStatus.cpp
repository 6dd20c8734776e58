/*
 * Takes a one-time snapshot of who serves the local ports and renders it as a single line of text.
 */
#include "localservices/LocalServicesStatus.h"

#include <optional>

#include "foundation/Localization.h"
#include "localservices/AppServices.h"
#include "localservices/LegacyService.h"

namespace tavremul {

LocalServicesStatus LocalServicesStatus::current() {
    const auto plain = AppServices::local()->server();
    const auto medula = AppServices::medula()->server();
    const auto tls = AppServices::local()->tlsServer();
    // The plain server object is kept after stop(), so a non-null pointer is not enough; ready()
    // decides.
    const bool signingServed = plain && plain->ready();
    const bool medulaServed = medula && medula->ready();

    // Empty until first needed, then shared by both holder() calls: with neither port served here,
    // the second call reuses the first's answer.
    std::optional<bool> legacyRuns;
    auto holder = [&legacyRuns](bool served) {
        if (served) return Holder::app;
        if (!legacyRuns) legacyRuns = !LegacyService::runningPIDs().empty();
        // Judged by a running process, not by probing the port, so one legacy process marks every
        // unserved port passed here.
        return *legacyRuns ? Holder::legacy : Holder::none;
    };
    LocalServicesStatus status;
    status.signing = holder(signingServed);
    status.medula = holder(medulaServed);
    // No legacy fallback here: false says only that this application does not serve the port.
    status.tls = tls && tls->ready();
    return status;
}

std::string LocalServicesStatus::summary() const {
    const std::string check = "\xE2\x9C\x93";  // U+2713
    const std::string cross = "\xE2\x9C\x97";  // U+2717
    const std::string separator = " \xC2\xB7 ";
    auto mark = [&](Holder holder) {
        switch (holder) {
            case Holder::app:
                return check;
            case Holder::legacy:
                return check + " (" + localizedFormat("core_support_service_legacy_short") + ")";
            case Holder::none:
                // Leaves the switch for the cross below.
                break;
        }
        return cross;
    };
    return "5050 " + mark(signing) + separator + "3063 " + mark(medula) + separator + "5051 " +
           (tls ? check : cross);
}

}  // namespace tavremul
