#pragma once

// The start and the stop of a normal run. At the end of launching every long-lived service
// starts in a fixed order, then the main window comes up with the splash, or, for a background
// launch ("--arka-plan", as the autostart entry starts it), the application stays in the tray.
// At quit the services stop and the background work they leave is waited for.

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

    // The stop at quit (tray quit, SIGTERM, SIGINT): desk hub, local services; then the TLS
    // start, the card-read queue and the background pool are waited for, so no worker is left
    // inside the card layer or OpenSSL when the process ends.
    void willTerminate();

private:
    TavremulApp& app_;
    std::vector<std::string> arguments_;
};

}  // namespace tavremul::app
