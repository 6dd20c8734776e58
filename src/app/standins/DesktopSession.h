#pragma once

// STAND-INS until the desktop-session ties are built (src/app): no global hot key and no login
// item yet. Only what the start-up and the settings page call; the marker writer is real, since
// the first-run tour and the crash-report switch record their state with it.

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/AtomicFile.h"
#include "foundation/DateFormat.h"
#include "foundation/SupportFolder.h"

namespace tavremul::app {

namespace GlobalHotKey {
// Registers the hot key when it is switched on; the failure text, if any.
inline std::optional<std::string> start() {
    return std::nullopt;
}
// Whether the hot key is switched on ("global-shortcut.txt" holds "on").
inline bool isOn() {
    return false;
}
// Switches the hot key on or off and stores the choice; the failure text, if any.
inline std::optional<std::string> set(bool on) {
    if (on) return std::string("the global shortcut is not part of this build yet");
    return std::nullopt;
}
}  // namespace GlobalHotKey

namespace LoginItem {
// Registers the autostart entry at the first run of an installed copy, unless turned off.
inline void enableOnFirstRun() {}
// Whether this program runs from an installed location.
inline bool isInstalledApp() {
    return false;
}
// Whether the autostart entry is registered and enabled.
inline bool isEnabled() {
    return false;
}
// Registers the autostart entry and removes the off marker; throws std::exception on failure.
inline void enable() {
    throw std::runtime_error("starting at login is not part of this build yet");
}
// Removes the autostart entry and writes the off marker; throws std::exception on failure.
inline void disable() {}
}  // namespace LoginItem

namespace Marker {
// Writes a marker file holding the time now (ISO 8601, UTC), creating its folder; a failure
// is reported on standard error only.
inline void write(const std::filesystem::path& marker) {
    try {
        if (marker.parent_path() == supportFolder())
            ensureSupportFolder();  // 0700
        else
            std::filesystem::create_directories(marker.parent_path());
        writeFileAtomically(marker,
                            DateFormat::format(std::chrono::system_clock::now(),
                                               "yyyy-MM-dd'T'HH:mm:ssX", DateFormat::Zone::utc),
                            0600);
    } catch (const std::exception& e) {
        std::cerr << marker.filename().string() << ": " << e.what() << std::endl;
    }
}
}  // namespace Marker

}  // namespace tavremul::app
