#pragma once

// The application as a login item: an XDG autostart entry, "tavremul.desktop" in the user's
// autostart folder, that starts this program with "--arka-plan" when the user logs in, so the
// tray item, the local signing services and folder watch are there without opening anything.
//
// An installed copy registers itself on its first run; from then on the user decides in the
// settings, and switching it off leaves the off marker so that no later launch registers it
// again. GUI thread (start-up, settings, uninstaller); no state in memory.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/Error.h"

namespace tavremul::app::LoginItem {

// A refused registration or removal, with a ready localized message.
class Error : public tavremul::Error {
public:
    // `message` is made from a text key, with the cause in our words.
    explicit Error(std::string message) : tavremul::Error(std::move(message), "login_item") {}
};

// "${XDG_CONFIG_HOME:-$HOME/.config}/autostart/tavremul.desktop".
std::filesystem::path autostartEntry();

// "oturum-baslangici-kapali" in the support folder: present when the user switched the login
// item off.
std::filesystem::path offMarker();

// The program the entry starts: this running executable.
std::filesystem::path program();

// The program named by the target of "/proc/self/exe": the kernel adds " (deleted)" to it once
// the running file was replaced (a package upgrade while the program runs); the path the
// program was started from is the target without it.
std::filesystem::path programFromExeLink(const std::filesystem::path& target);

// Whether `program` is an installed copy: its folder is named "bin" and lies under "/usr/",
// "/opt/" or the home folder's ".local/". A copy run from a build or any other folder never
// registers itself.
bool isInstalledProgram(const std::filesystem::path& program, const std::filesystem::path& home);
// The same for this program and the user's home folder.
bool isInstalledApp();

// Whether the login item is on: the entry exists and is not switched off inside the session's
// own settings ("Hidden=true" or "X-GNOME-Autostart-enabled=false").
bool isEnabled();

// At launch: registers the login item on an installed copy when it is not on and the user never
// switched it off. Never fails: a refusal is the standard-error line "login item: " and reason.
void enableOnFirstRun();

// Registers the entry unless it is on already, then deletes the off marker (failures there are
// ignored). Throws Error when the entry cannot be written; the marker then stays.
void enable();

// Removes the entry when it is on, then writes the off marker (Marker::write). Throws Error
// when the entry cannot be removed; the marker is then not written.
void disable();

// The entry's text for `program`. Throws Error when the path cannot stand in an entry (not
// UTF-8, or holding a control character).
std::string desktopEntry(const std::filesystem::path& program);

// One argument of an Exec line, quoted and escaped by the desktop-entry rules (the quoting rule,
// then the string-value escapes, then "%" doubled), so any path comes back as one argument.
std::string execArgument(std::string_view argument);

// Makes program() answer `path` (an empty path restores the running executable). Tests only.
void setProgramForTesting(const std::filesystem::path& path);

}  // namespace tavremul::app::LoginItem
