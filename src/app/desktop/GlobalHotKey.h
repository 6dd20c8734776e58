#pragma once

// The system-wide key combination Ctrl+Alt+Shift+O, which brings the main window forward from
// any application, also when only the tray item is left: opened on the overview when it was
// closed, on its own page when it was shown. Off by default; the choice is the file
// "global-shortcut.txt" in the support folder, "on" or "off".
//
// On X11 the key is grabbed on the root window through xcb (with Caps Lock and Num Lock in any
// state); a session without X11 (Wayland only) cannot register it. GUI thread only; the
// registration ends with the process.

#include <filesystem>
#include <optional>
#include <string>

namespace tavremul::app::GlobalHotKey {

// "global-shortcut.txt" in the support folder.
std::filesystem::path file();

// Whether the stored choice is on: the file's text, trimmed of white space at both ends, is
// exactly "on". A missing or unreadable file is off.
bool isOn();

// The combination as the desktop writes it: "Ctrl+Alt+Shift+O".
std::string combinationText();

// The text shown when the combination cannot be registered ("settings_global_shortcut_taken"
// naming the combination).
std::string failureText();

// At launch: registers the combination when the stored choice is on. A failure is written as
// "global shortcut: " and its text on standard error and returned; the stored choice stays.
std::optional<std::string> start();

// From the settings: registers (on) or releases (off) the combination, then stores "on" when
// on was wanted and registered, "off" otherwise. Returns the failure text of a refused
// registration; a choice that cannot be stored is the standard-error line
// "global shortcut store: " and is not returned.
//
// Standard-error lines of a refusal: "global shortcut handler: -1" when the session has no X11
// display, "global shortcut handler: " and the X connection's error when it is broken,
// "global shortcut register: " and the X error code (10 when another client holds the key) or -1
// when no key of the keyboard types the letter O.
std::optional<std::string> set(bool on);

// Why no combination can be registered in this session at all, or absent when it can. A
// Wayland session ("XDG_SESSION_TYPE" "wayland", a "WAYLAND_DISPLAY", or Qt on its wayland
// platform) gives applications no system-wide keys: a grab through XWayland succeeds but fires
// only while one of our own windows has the focus, so it is not made.
std::optional<std::string> unavailableReason();

// Whether the combination is registered in this process.
bool isRegistered();

}  // namespace tavremul::app::GlobalHotKey
