#pragma once

// The application object: the process entry, and the two things the user sees, the one main
// window "main" and the tray item. It holds no state of its own; the shared models it hands to
// them (AppModel, CardMonitorBridge) are made on first use.

#include <QObject>
#include <QStringList>
#include <memory>

#include "app/model/AppModel.h"
#include "app/model/CardMonitorBridge.h"
#include "app/shell/MainWindowFrame.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/TrayItem.h"

namespace tavremul::app {

class TavremulApp : public QObject {
    Q_OBJECT

public:
    // The process entry: the switches, the single instance, the normal start, the event loop
    // and the stop. Returns the exit code.
    static int main(int argc, char** argv);

    // Makes the main window (hidden, at the frame the user left) and shows the tray item, and
    // stores the opening action of the main window.
    TavremulApp(AppModel& model, CardMonitorBridge& monitor, QObject* parent = nullptr);
    ~TavremulApp() override;

    MainWindowFrame& mainWindow() { return *window_; }
    TrayItem& tray() { return *tray_; }

    // The opening action: opens the window of that id or brings it forward ("main" is the only
    // window that opens this way).
    void openWindow(const QString& windowId);

    // A launch handed over by a later start: its files go to the sign pages; otherwise the main
    // window comes forward (not for a background start, which finds the application running).
    void handleLaunch(const SingleInstance::Launch& launch);

    // The files named by a launch: the arguments that are not switches and name existing
    // files, made absolute against the launch's working folder.
    static QStringList launchFiles(const SingleInstance::Launch& launch);

private:
    AppModel& model_;
    std::unique_ptr<MainWindowFrame> window_;
    std::unique_ptr<TrayItem> tray_;
};

}  // namespace tavremul::app
