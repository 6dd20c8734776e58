#pragma once

// Who serves each local port now: this application, the older local service, or nobody; for
// the overview page, the health check and the support views.

#include <string>

namespace tavremul {

struct LocalServicesStatus {
    enum class Holder { app, legacy, none };

    Holder signing = Holder::none;  // port 5050, the plain local signing API
    Holder medula = Holder::none;   // port 3063, the e-prescription endpoint
    bool tls = false;               // port 5051 served by this application

    bool operator==(const LocalServicesStatus&) const = default;

    // The shared services' state; the process list is read only when a port is not ours.
    static LocalServicesStatus current();

    // "5050 ✓ · 3063 ✓ (older service) · 5051 ✗"
    std::string summary() const;
};

}  // namespace tavremul
