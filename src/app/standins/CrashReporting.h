#pragma once

// STAND-IN until crash capture and upload is built (src/support): installs nothing and sends
// nothing; the user's consent is already kept in its marker file. Only what the start-up, the
// switches and the settings page call.

#include <filesystem>
#include <optional>

#include "app/DesktopSession.h"
#include "desk/client/DeskSource.h"
#include "foundation/SupportFolder.h"

namespace tavremul::CrashReporting {

// Installs crash capture, once; later calls do nothing. (Nothing yet.)
inline void install() {}

// The folder crash records go to ("cokme" under it).
inline std::filesystem::path& supportFolderOverride() {
    static std::filesystem::path folder;
    return folder;
}
inline std::filesystem::path supportFolder() {
    return supportFolderOverride().empty() ? tavremul::supportFolder() : supportFolderOverride();
}
inline void setSupportFolder(const std::filesystem::path& folder) {
    supportFolderOverride() = folder;
}

// The marker whose presence says that the user turned crash reports off.
inline std::filesystem::path offMarker() {
    return supportFolder() / "cokme-raporu-kapali";
}
// Crash reports are on exactly when the off marker is absent.
inline bool isOn() {
    std::error_code ec;
    return !std::filesystem::exists(offMarker(), ec);
}
// Off writes the marker (pending records are deleted once crash capture records any); on
// deletes it.
inline void setOn(bool on) {
    if (on) {
        std::error_code ec;
        std::filesystem::remove(offMarker(), ec);
    } else {
        app::Marker::write(offMarker());
    }
}

// Uploads the pending crash records to the desk source's API root; how many were sent.
// Blocking: the start-up calls it off the GUI thread. (Sends nothing yet.)
inline int sendPending(const std::optional<DeskSourceConfig>& /*to*/) {
    return 0;
}

}  // namespace tavremul::CrashReporting
