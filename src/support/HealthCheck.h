#pragma once

// The health check: one finding per row of what works on this computer and what does not (the
// processor, each card reader and its card, the PKCS#11 driver, the card's certificate with its
// days left and its provider, the session PIN, the e-prescription and TLS endpoints, the web
// sites the local services refused). Every failure becomes a red row; nothing is thrown. A run
// blocks on the card: call it from a worker, never from the GUI thread.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Bytes.h"
#include "localservices/LocalServicesStatus.h"
#include "smartcard/CardMonitor.h"
#include "support/SystemInfo.h"

namespace tavremul::HealthCheck {

using TimePoint = std::chrono::system_clock::time_point;

// One finding, already in the interface language.
struct Row {
    bool ok = false;  // green when true, red otherwise
    std::string title;
    std::string detail;

    bool operator==(const Row&) const = default;
};

// Where a run, and the support package, read the state of the machine. live() reads the real
// card, driver, session and local services; tests put made-up states in their place.
struct Sources {
    // One entry per reader slot, sorted by name (CardMonitor::snapshot()).
    std::function<std::vector<ReaderState>()> readers;
    // The driver and token report (Pkcs11::diagnose()).
    std::function<nlohmann::json()> diagnose;
    // The DER of the card's signing certificate; throws (a card error) when none can be read.
    std::function<Bytes()> certificate;
    // The PKCS#11 libraries found on this computer (Pkcs11::candidates()).
    std::function<std::vector<std::string>()> libraries;
    // Whether the session holds a PIN. Never the PIN itself.
    std::function<bool()> pinHeld;
    // The web origins the local services refused, newest first, with the time of the refusal.
    std::function<std::vector<std::pair<std::string, TimePoint>>()> rejected;
    // Why the TLS endpoint could not start, or nothing.
    std::function<std::optional<std::string>()> tlsFailure;
    std::function<TimePoint()> now;
    // The machine's processor architecture.
    std::function<SystemInfo::Architecture()> architecture = &SystemInfo::architecture;

    static Sources live();
};

// What the rows and the support package say of the card's certificate.
struct CertificateFacts {
    std::string owner;   // common name of the subject; empty when unreadable
    std::string issuer;  // the issuer's distinguished name, most specific first; empty likewise
    TimePoint notAfter;

    // Parses the certificate and its validity; throws the parser's error when either fails.
    static CertificateFacts read(ByteView der);
};

// The rows of one run, in their fixed order: architecture, readers (one row when there is none),
// driver, card, then certificate and provider when the certificate was read, PIN, the endpoints
// on ports 3063 and 5051, and the refused sites when there are any. Only the holder of port 3063
// and whether 5051 is served are read of `services`.
std::vector<Row> run(const LocalServicesStatus& services);
std::vector<Row> run(const LocalServicesStatus& services, const Sources& sources);

// Whole calendar days, in the local time zone, from the start of the day of `now` to the start
// of the day of `expiry`: later today is 0, tomorrow 1, yesterday -1.
int daysLeft(TimePoint expiry, TimePoint now);
int daysLeft(TimePoint expiry);

// A text of more than 130 characters as its first 130 and "…"; a shorter one whole.
std::string clipped(std::string_view text);

// The localized description of a thrown error (empty for one that carries none).
std::string errorText(const std::exception_ptr& error);

}  // namespace tavremul::HealthCheck
