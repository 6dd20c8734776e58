/*
 * Keeps the tray icon's menu and tooltip in step with the card monitor, the model and the desk
 * hub. Most change signals lead to a full refresh, which refills the menu and ends with the
 * tooltip, while a card poll redoes the tooltip alone. A page picked in the menu goes through
 * openOn, which sets the page before it calls the stored open action.
 */
#include "app/shell/TrayItem.h"

#include <QCoreApplication>
#include <QCursor>
#include <QPainter>
#include <QSvgRenderer>

#include "app/desk/manager/DeskManager.h"
#include "app/shell/MenuBarMenu.h"
#include "app/window/MainWindow.h"

namespace tavremul::app {

TrayItem::TrayItem(AppModel& model, CardMonitorBridge& monitor, QObject* parent)
    : QObject(parent), model_(model), monitor_(monitor) {
    tray_.setIcon(icon());
    // The tray icon does not take ownership of the menu; menu_ is declared before tray_, so it is
    // destroyed after it.
    tray_.setContextMenu(&menu_);
    connect(&menu_, &QMenu::aboutToShow, this, &TrayItem::refresh);
    connect(&monitor_, &CardMonitorBridge::polled, this, &TrayItem::refreshTooltip);
    connect(&model_, &AppModel::languageRevisionChanged, this, &TrayItem::refresh);
    connect(&model_, &AppModel::pinRevisionChanged, this, &TrayItem::refresh);
    connect(&DeskManager::shared(), &DeskManager::revisionChanged, this, &TrayItem::refresh);
    // A plain click opens the menu too, as the menu bar's item does.
    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger) menu_.popup(QCursor::pos());
    });
    refresh();
}

TrayItem::~TrayItem() {
    tray_.hide();
}

QIcon TrayItem::icon() {
    // Drawn on the first call and then shared; QPixmap needs the application object, so that call
    // must come after it is made.
    static const QIcon drawn = [] {
        QIcon icon;
        QSvgRenderer renderer(QStringLiteral(":/tavremul/images/MenuBarIcon.svg"));
        for (int size : {16, 22, 24, 32, 48, 64}) {
            QPixmap pixmap(size, size);
            pixmap.fill(Qt::transparent);
            // If the drawing cannot be loaded, the pixmaps stay fully transparent.
            if (renderer.isValid()) {
                QPainter painter(&pixmap);
                renderer.render(&painter);
            }
            icon.addPixmap(pixmap);
        }
        return icon;
    }();
    return drawn;
}

QString TrayItem::tooltip(const QString& statusLine, const std::optional<QString>& deskSuffix) {
    return MenuBarMenu::tooltip(statusLine, deskSuffix);
}

void TrayItem::show() {
    tray_.show();
}

void TrayItem::refresh() {
    MenuBarMenu::fill(menu_, monitor_, DeskManager::shared(), [this](Page page) { openOn(page); });
    refreshTooltip();
}

void TrayItem::refreshTooltip() {
    const DeskManager& desk = DeskManager::shared();
    std::optional<QString> suffix;
    if (desk.isStarted())
        if (const auto text = desk.tooltipSuffix()) suffix = QString::fromStdString(*text);
    tray_.setToolTip(tooltip(monitor_.statusLine(), suffix));
}

void TrayItem::openOn(Page page) {
    model_.setPage(page);
    // While no open action is stored, only the page changes.
    if (const MainWindow::OpenAction& open = MainWindow::openAction())
        open(QString::fromLatin1(MainWindow::id));
}

}  // namespace tavremul::app
