#pragma once

// The older local e-signature service of the same kind ("com.drovanet"), installed as a system
// daemon, which serves ports 5050 and 3063 itself. While it runs, this application leaves both
// ports to it. Where it lives on this system is a setting (the defaults below); start-up hands
// the user's settings over before the services start.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavremul::LegacyService {

struct Paths {
    // The executable of its running process.
    std::filesystem::path executable = "/usr/local/Drovanet/Signer.Backend";
    // Its daemon unit file: present while it is installed.
    std::filesystem::path daemonFile = "/etc/systemd/system/com.drovanet.service";
};

// Its name in the log lines.
inline constexpr const char* logName = "com.drovanet";

void setPaths(Paths paths);
Paths paths();

// Every running process whose executable is `paths().executable` (compared in normal form). A
// process of another user whose executable link cannot be read is matched by its first
// argument when that is an absolute path. Empty when there is none or "/proc" cannot be read.
std::vector<std::int32_t> runningPIDs();

// Whether its daemon file exists.
bool installed();

}  // namespace tavremul::LegacyService
