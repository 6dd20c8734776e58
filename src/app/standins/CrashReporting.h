#pragma once

// STAND-IN until crash capture and upload is built (src/support): installs nothing and sends
// nothing. Only what the start-up and the switches call.

#include <filesystem>
#include <optional>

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

// Uploads the pending crash records to the desk source's API root; how many were sent.
// Blocking: the start-up calls it off the GUI thread. (Sends nothing yet.)
inline int sendPending(const std::optional<DeskSourceConfig>& /*to*/) {
    return 0;
}

}  // namespace tavremul::CrashReporting
