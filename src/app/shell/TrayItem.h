#pragma once

// The application's item in the desktop's tray (the notification area), present for the whole
// life of the process: its icon, its tooltip with the card status, and its menu. Where the
// desktop has no tray the item simply does not show; a second launch still reaches the running
// application.
//
// The menu is MenuBarMenu's (its desk item reads the desk hub's menu title once the hub runs);
// the tooltip carries the card status and the desk's awaiting count.

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <optional>

#include "app/model/AppModel.h"
#include "app/model/CardMonitorBridge.h"

namespace tavremul::app {

class TrayItem : public QObject {
    Q_OBJECT

public:
    TrayItem(AppModel& model, CardMonitorBridge& monitor, QObject* parent = nullptr);
    ~TrayItem() override;

    // The drawing of the tray item and the window icon.
    static QIcon icon();
    // The tooltip of a card status line and the desk's suffix (MenuBarMenu::tooltip).
    static QString tooltip(const QString& statusLine,
                           const std::optional<QString>& deskSuffix = std::nullopt);

    QSystemTrayIcon& trayIcon() { return tray_; }
    QMenu& menu() { return menu_; }

    void show();
    // Builds the menu and the tooltip again from the current state (before the menu opens, and
    // after a change of the language, the desk state or the PIN).
    void refresh();
    // The tooltip again (after each reader poll and each change of the desk state).
    void refreshTooltip();

private:
    // Sets the page, then opens or fronts the main window.
    void openOn(Page page);

    AppModel& model_;
    CardMonitorBridge& monitor_;
    QMenu menu_;
    QSystemTrayIcon tray_;
};

}  // namespace tavremul::app
