#pragma once
// The file-manager action "Tavremul ile imzala": a Nautilus script, a Nemo script and a Dolphin
// service menu, installed per user. The action writes the selected paths as a request file into
// the inbox "gelen" (ShellInbox) and starts the program, which brings the running copy forward.
// The selected paths reach the script only as its arguments; they never become part of a command
// text, and the request holds them NUL-separated, so any name (with "$(...)", a backtick or a
// line break) arrives as it is.
//
// An installed copy installs the action at its first run unless the user removed it (the off
// marker "sag-tik-kapali"); the settings switch and the uninstaller call enable()/disable().
#include <filesystem>
#include <string>
#include <vector>

namespace tavremul::app::FileManagerAction {

// The installed files: the two scripts and the service menu.
std::filesystem::path nautilusScript();
std::filesystem::path nemoScript();
std::filesystem::path dolphinServiceMenu();
std::vector<std::filesystem::path> installedFiles();
// "sag-tik-kapali" in the support folder.
std::filesystem::path offMarker();

// The Nautilus script exists as a file.
bool isInstalled();
// At launch: installs on an installed copy when not installed and never removed by the user.
// Never fails: a failure is one "shell menu: " line on standard error.
void enableOnFirstRun(bool installedApp);
// Writes all files, then removes the off marker. Throws std::filesystem::filesystem_error; the
// files it wrote are then removed again and the marker stays.
void enable();
// Removes every file it can, then writes the off marker. Throws the first
// std::filesystem::filesystem_error once all were tried (the marker is written all the same).
void disable();

// The script's text for an inbox folder and the program to start.
std::string script(const std::filesystem::path& inbox, const std::filesystem::path& program);
// The Dolphin service menu that runs `script`.
std::string serviceMenu(const std::filesystem::path& script);
// A POSIX shell single-quoted word holding `text` as it is.
std::string shellQuoted(const std::string& text);

}  // namespace tavremul::app::FileManagerAction
