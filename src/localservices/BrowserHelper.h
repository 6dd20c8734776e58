#pragma once
// Old browser native-messaging registrations of the host "com.halvendi.eimza_signer": this
// application never writes them, but removes those that start one of its own programs, named
// exactly (at start-up of an installed copy and when uninstalling). Another program's manifest
// beside ours (a folder such as /usr/bin or ~/.local/bin holds many programs) is never touched.
// Linux browsers keep them per user under
// ~/.config/<browser>/NativeMessagingHosts and ~/.mozilla/native-messaging-hosts.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavremul::BrowserHelper {

struct Target {
    std::string folder;  // relative to the user's home folder
    std::string browser;
};

// The browsers' manifest folders, in the order they are looked at.
const std::vector<Target>& targets();

// The manifest of one target under `home`.
std::filesystem::path manifest(const Target& target, const std::filesystem::path& home);

// The manifest's "path" text, or nothing when it cannot be read, is not a JSON object, or has no
// text "path". Never throws.
std::optional<std::string> registeredPath(const Target& target, const std::filesystem::path& home);

// This application's own programs in its program folder: the executable (a build has no other
// helper program a browser could start).
std::vector<std::filesystem::path> ownPrograms(const std::filesystem::path& programFolder);

// Removes the manifests whose "path" is exactly one of `ours` (compared after removing "." and
// ".." steps and doubled slashes, never by prefix) and returns their paths in table order.
// `home` absent: the user's home folder. Never throws; a manifest that cannot be removed is
// skipped. A manifest that is a symbolic link is removed itself, never what it points to.
std::vector<std::string> unregister(const std::optional<std::filesystem::path>& home,
                                    const std::vector<std::filesystem::path>& ours);

}  // namespace tavremul::BrowserHelper
