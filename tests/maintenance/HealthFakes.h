#pragma once

// Made-up machine states for the health check and the support package: no reader, no driver,
// no certificate, no PIN, no refused site, at a fixed moment. Tests change what they look at.

#include <chrono>
#include <stdexcept>

#include "smartcard/CardError.h"
#include "support/HealthCheck.h"

namespace tavremul::test {

inline HealthCheck::Sources quietMachine(std::chrono::system_clock::time_point now) {
    HealthCheck::Sources sources;
    sources.readers = [] { return std::vector<ReaderState>{}; };
    sources.diagnose = [] {
        return nlohmann::json{{"library", nullptr},
                              {"library_error", "no driver"},
                              {"library_error_code", "NO_DRIVER"},
                              {"tokens", nlohmann::json::array()}};
    };
    sources.certificate = []() -> Bytes {
        throw CardError("No card was found.", std::string("NO_TOKEN"));
    };
    sources.libraries = [] { return std::vector<std::string>{}; };
    sources.pinHeld = [] { return false; };
    sources.rejected = [] { return std::vector<std::pair<std::string, HealthCheck::TimePoint>>{}; };
    sources.tlsFailure = [] { return std::optional<std::string>(); };
    sources.now = [now] { return now; };
    return sources;
}

// 2026-12-17 09:00 UTC.
inline std::chrono::system_clock::time_point fixedNow() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1797498000));
}

}  // namespace tavremul::test
