/*
 * Makes the two services on first use and lets their endpoints be chosen until then. A setter
 * stores its value in the shared Setup; the first call of local() or medula() takes that value, or
 * the defaults, and raises a flag that makes the matching setter refuse from then on.
 */
#include "localservices/AppServices.h"

#include <mutex>
#include <optional>

namespace tavremul::AppServices {

namespace {

// One lock guards both halves, but each service has its own flag: making one leaves the other's
// endpoints open to change.
struct Setup {
    std::mutex lock;
    std::optional<LocalSigningEndpoints> endpoints;
    bool made = false;
    std::optional<MedulaEndpoints> medulaEndpoints;
    bool medulaMade = false;
};

Setup& setup() {
    static Setup* shared = new Setup();  // never destroyed, like the services
    return *shared;
}

}  // namespace

const std::shared_ptr<LocalSigningService>& local() {
    // Never destroyed: request threads of its servers may still run while the process ends.
    static const auto* shared = [] {
        Setup& s = setup();
        std::scoped_lock guard(s.lock);
        // Raised under the lock that also covers reading the endpoints, so a concurrent setter
        // either has its value used or returns false.
        s.made = true;
        return new std::shared_ptr<LocalSigningService>(
            LocalSigningService::make(s.endpoints.value_or(LocalSigningEndpoints())));
    }();
    return *shared;
}

bool setLocalEndpoints(LocalSigningEndpoints endpoints) {
    Setup& s = setup();
    std::scoped_lock guard(s.lock);
    if (s.made) return false;
    s.endpoints = std::move(endpoints);
    return true;
}

const std::shared_ptr<MedulaService>& medula() {
    static const auto* shared = [] {
        Setup& s = setup();
        std::scoped_lock guard(s.lock);
        s.medulaMade = true;
        return new std::shared_ptr<MedulaService>(MedulaService::make(
            [](const std::optional<std::string>& requester) {
                // Looked up at each request, so an approval installed after the service was made
                // still counts.
                return medulaApproval && medulaApproval(requester);
            },
            s.medulaEndpoints.value_or(MedulaEndpoints())));
    }();
    return *shared;
}

bool setMedulaEndpoints(MedulaEndpoints endpoints) {
    Setup& s = setup();
    std::scoped_lock guard(s.lock);
    if (s.medulaMade) return false;
    s.medulaEndpoints = std::move(endpoints);
    return true;
}

}  // namespace tavremul::AppServices
