#pragma once

// STAND-INS until folder watch, the file-manager action with its inbox and the browser
// clean-up are built: none of them runs yet. Only what the start-up and the settings page call.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavremul::app {

namespace FolderWatchApp {
// Starts (or restarts) folder watch from its stored settings.
inline void restart() {}
}  // namespace FolderWatchApp

namespace QuickAction {
// Installs the file-manager action at the first run of an installed copy, unless removed.
inline void enableOnFirstRun(bool /*installedApp*/) {}
// Whether the file-manager action is installed.
inline bool isInstalled() {
    return false;
}
// Installs the file-manager action and removes its off marker; throws std::exception on failure.
inline void enable() {
    throw std::runtime_error("the file manager action is not part of this build yet");
}
// Removes the file-manager action and writes its off marker; throws std::exception on failure.
inline void disable() {}
}  // namespace QuickAction

namespace ShellInboxHandling {
// Starts watching the inbox "gelen" for request files.
inline void start() {}
}  // namespace ShellInboxHandling

namespace BrowserHelper {
// Removes old browser native-messaging registrations that point into `pointingInto`; the
// removed manifest paths.
inline std::vector<std::string> unregister(const std::optional<std::filesystem::path>& /*support*/,
                                           const std::filesystem::path& /*pointingInto*/) {
    return {};
}
}  // namespace BrowserHelper

}  // namespace tavremul::app
