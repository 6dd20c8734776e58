#pragma once

// The start and the stop of a normal run. At the end of launching every long-lived service
// starts in a fixed order, then the main window comes up with the splash, or, for a background
// launch ("--arka-plan", as the autostart entry starts it), the application stays in the tray.
// At quit the services stop and the background work they leave is waited for.

#include <chrono>
#include <string>
#include <vector>

namespace tavremul::app {

class TavremulApp;

class AppDelegate {
public:
    AppDelegate(TavremulApp& app, std::vector<std::string> arguments);

    // "--arka-plan" among the arguments.
    static bool launchedInBackground(const std::vector<std::string>& arguments);

    // The normal start, in order: appearance, card monitor, PIN session (in the background),
    // desk hub, local services with their hooks, pending crash reports (in the background),
    // folder watch, update check, hot key, certificate reminders, login item, file-manager
    // action and inbox, browser clean-up, and last the window with the splash or the tray only.
    void didFinishLaunching();

    // The one stop at quit, whatever asked for it (the tray's or the menu's quit, SIGTERM,
    // SIGINT, SIGHUP, the session manager, the uninstaller): the window and the tray item go;
    // the sources of work stop (desk hub, local services with their consent alerts refused,
    // folder watch, reader watch) and the card layer refuses new operations; then every worker
    // that may reach the card driver or OpenSSL is waited for, and last the card driver is
    // finalized, all within `stopLimit`. False when something was still running at the limit:
    // the process must then leave without its exit handlers (ProcessExit::leaveAtOnce).
    bool willTerminate();

    static constexpr std::chrono::seconds stopLimit{6};

private:
    TavremulApp& app_;
    std::vector<std::string> arguments_;
};

}  // namespace tavremul::app
