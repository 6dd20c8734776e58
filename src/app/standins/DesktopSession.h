#pragma once

// STAND-INS until the desktop-session ties are built (src/app): no global hot key and no login
// item yet. Only what the start-up calls.

#include <optional>
#include <string>

namespace tavremul::app {

namespace GlobalHotKey {
// Registers the hot key when it is switched on; the failure text, if any.
inline std::optional<std::string> start() {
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
}  // namespace LoginItem

}  // namespace tavremul::app
