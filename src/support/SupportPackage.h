#pragma once

// The support package: one zip archive on the user's Desktop (the home folder when there is
// none) that a user attaches to a support request. It holds "status.txt" (a readable summary in
// the interface language), "helper.log" (a copy of the helper's log, when there is one) and
// "diagnostics.json" (the driver and reader diagnosis, keys sorted). It never holds a PIN, a
// secret or a private key: nothing here reads them.
//
// The archive is built in memory and written in one go, private to the user (0600), under the
// name "tavremul-support-yyyyMMdd-HHmm.zip" in local time; a package of the same minute replaces
// the earlier one. Nothing is left in a temporary folder. Building it blocks on the card and the
// disk: call it from a worker.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "localservices/LocalServicesStatus.h"
#include "support/HealthCheck.h"

namespace tavremul::SupportPackage {

using TimePoint = std::chrono::system_clock::time_point;

// Writes the package and returns its path; nothing on failure, after a line "support package: "
// and the reason on standard error. Only the holder of port 3063 and the summary are read of
// `services`.
std::optional<std::filesystem::path> create(const LocalServicesStatus& services);
std::optional<std::filesystem::path> create(const LocalServicesStatus& services,
                                            const HealthCheck::Sources& sources);

// "tavremul-support-" and the local time as "yyyyMMdd-HHmm", then ".zip".
std::string archiveName(TimePoint now);

// The helper's log copied into the package: "Tavremul/helper.log" in the user's state folder
// (${XDG_STATE_HOME:-$HOME/.local/state}).
std::filesystem::path helperLogPath();

// The contents of "status.txt": the lines of the report, each ending in a line feed.
std::string statusText(const LocalServicesStatus& services, const nlohmann::json& diagnosis,
                       const HealthCheck::Sources& sources);

// The contents of "diagnostics.json": "arch", "os", "pkcs11" (the whole driver report), "readers"
// (one row per reader) and "tavremul" (the version), pretty-printed with keys sorted.
std::string diagnosticsJSON(const nlohmann::json& diagnosis, const HealthCheck::Sources& sources);

// How the issuer name reads: the damaged line with the count of C1 control characters
// (U+0080-U+009F, left by UTF-8 read as Latin-1), else Unicode when a character lies above
// U+00FF, else ASCII (Latin-1 letters included).
std::string encodingText(std::string_view issuer);

}  // namespace tavremul::SupportPackage
