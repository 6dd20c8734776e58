/*
 * Deletes the browser manifests that start one of the caller's programs. unregister() walks the
 * targets() table in order, reads each manifest's program through registeredPath() and removes the
 * file only on an exact match. A target without a usable manifest is skipped and the rest are
 * still handled.
 */
#include "localservices/BrowserHelper.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "foundation/AtomicFile.h"

namespace tavremul::BrowserHelper {

namespace fs = std::filesystem;

const std::vector<Target>& targets() {
    static const std::vector<Target> list{
        {".config/google-chrome", "Google Chrome"},
        {".config/google-chrome-beta", "Google Chrome Beta"},
        {".config/google-chrome-unstable", "Google Chrome Dev"},
        {".config/microsoft-edge", "Microsoft Edge"},
        {".config/microsoft-edge-beta", "Microsoft Edge Beta"},
        {".config/microsoft-edge-dev", "Microsoft Edge Dev"},
        {".config/chromium", "Chromium"},
        {".config/BraveSoftware/Brave-Browser", "Brave"},
        {".config/BraveSoftware/Brave-Browser-Beta", "Brave Beta"},
        {".config/BraveSoftware/Brave-Browser-Nightly", "Brave Nightly"},
        {".config/vivaldi", "Vivaldi"},
        {".config/opera", "Opera"},
        {".config/yandex-browser", "Yandex"},
        {".mozilla", "Firefox"},
    };
    return list;
}

fs::path manifest(const Target& target, const fs::path& home) {
    // Firefox's folder is spelled differently from that of the others: under /home/a, ".mozilla"
    // leads to /home/a/.mozilla/native-messaging-hosts.
    const char* sub =
        target.folder == ".mozilla" ? "native-messaging-hosts" : "NativeMessagingHosts";
    return home / target.folder / sub / "com.halvendi.eimza_signer.json";
}

std::optional<std::string> registeredPath(const Target& target, const fs::path& home) {
    const auto bytes = readFileBytes(manifest(target, home), 1 << 20);
    if (!bytes) return std::nullopt;
    // With exceptions turned off, malformed text gives a discarded value, which the is_object()
    // test below rejects as well.
    const auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto it = json.find("path");
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<fs::path> ownPrograms(const fs::path& programFolder) {
    return {programFolder / "tavremul"};
}

std::vector<std::string> unregister(const std::optional<fs::path>& home,
                                    const std::vector<fs::path>& ours) {
    fs::path base;
    if (home) {
        base = *home;
    } else {
        const char* env = std::getenv("HOME");
        // An empty base would turn the manifest paths into ones relative to the working directory.
        if (!env || !*env) return {};
        base = env;
    }
    const auto isOurs = [&ours](const std::string& path) {
        // Works on the text alone, without following links: "/opt/x/../tavremul" becomes
        // "/opt/tavremul". A path that is still relative names no fixed program, so it never
        // matches.
        const fs::path registered = fs::path(path).lexically_normal();
        if (!registered.is_absolute()) return false;
        for (const fs::path& program : ours)
            if (program.is_absolute() && registered == program.lexically_normal()) return true;
        return false;
    };
    std::vector<std::string> removed;
    for (const auto& target : targets()) {
        const auto path = registeredPath(target, base);
        if (!path || !isOurs(*path)) continue;
        const fs::path file = manifest(target, base);
        std::error_code ec;
        // remove() returns false without an error when the file is already gone, so the result
        // lists just what this call deleted.
        if (fs::remove(file, ec) && !ec) removed.push_back(file.string());
    }
    return removed;
}

}  // namespace tavremul::BrowserHelper
