/*
 * Empties the tray menu and fills it again from the card monitor, the desk and the PIN session as
 * they stand at that moment, and words the tray item's tooltip. Nothing here watches for changes,
 * so fill must be called again for a new state to show. Page entries go through the caller's
 * openOn, while the PIN, version, website and quit entries act on their own.
 */
#include "app/shell/MenuBarMenu.h"

#include <QCoreApplication>

#include "app/pages/PinEntryView.h"
#include "app/pages/SignModel.h"
#include "app/shell/PageRouter.h"
#include "app/support/VersionWindow.h"
#include "app/window/SiteLinks.h"
#include "foundation/Localization.h"
#include "foundation/Wipe.h"
#include "secrets/PinSession.h"

namespace tavremul::app::MenuBarMenu {

namespace {

QString menuBarMenuText(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

// Menu texts are shown as they stand: "&" is no mnemonic here.
QString plain(QString value) {
    // Qt menus read a single "&" as a mnemonic mark and draw "&&" as one, so "A & B" goes in as "A
    // && B" and shows unchanged.
    return value.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// The local session value holds the PIN itself, so it is wiped before returning; the emptiness
// test must come before the wipe.
bool sessionHoldsPin() {
    PinSession::Value session = PinSession::current();
    const bool held = !session.pin.empty();
    wipeString(session.pin);
    return held;
}

}  // namespace

void fill(QMenu& menu, CardMonitorBridge& monitor, DeskManager& desk,
          const std::function<void(Page)>& openOn) {
    menu.clear();
    // openOn is captured by value because the click comes after fill has returned.
    QAction* open =
        menu.addAction(menuBarMenuText("tray_open"), &menu, [openOn] { openOn(Page::overview); });
    open->setObjectName(QStringLiteral("tray-open"));
    if (desk.isStarted() && desk.anyConnected()) {
        QAction* awaiting = menu.addAction(plain(QString::fromStdString(desk.menuTitle())), &menu,
                                           [openOn] { openOn(Page::deskAwaiting); });
        awaiting->setObjectName(QStringLiteral("tray-desk"));
    }
    QAction* status = menu.addAction(plain(monitor.statusLine()));
    status->setObjectName(QStringLiteral("tray-status"));
    status->setEnabled(false);
    menu.addSeparator();

    QAction* pin =
        menu.addAction(menuBarMenuText(sessionHoldsPin() ? "tray_pin_change" : "tray_pin_enter"),
                       &menu, [] { pages::askForPIN(); });
    pin->setObjectName(QStringLiteral("tray-pin"));
    // A PIN goes to a card: without one (once the monitor has looked) there is nothing to ask.
    pin->setEnabled(!monitor.checked() || monitor.cardSeen());

    menu.addSeparator();
    for (const PageItem& item : pageItems) {
        QAction* action = menu.addAction(menuBarMenuText(item.key), &menu,
                                         [openOn, page = item.page] { openOn(page); });
        action->setObjectName(QStringLiteral("tray-") + QLatin1String(rawValue(item.page).data()));
    }
    menu.addSeparator();
    menu.addAction(menuBarMenuText("tray_version_info"), &menu, [] { openVersionInfo(); })
        ->setObjectName(QStringLiteral("tray-version"));
    menu.addAction(menuBarMenuText("site_open_website"), &menu,
                   [] { SiteLinks::open(SiteLinks::Page::index); })
        ->setObjectName(QStringLiteral("tray-website"));
    menu.addSeparator();
    QAction* quit = menu.addAction(menuBarMenuText("tray_quit"), qApp, &QCoreApplication::quit);
    quit->setObjectName(QStringLiteral("tray-quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
}

// "Card: ready" gives "Tavremul — ready", and "Card: a: b" keeps "a: b", since only the first
// colon cuts. A suffix that is present but empty still adds the separator.
QString tooltip(const QString& statusLine, const std::optional<QString>& deskSuffix) {
    QString status = statusLine;
    const qsizetype colon = status.indexOf(QLatin1Char(':'));
    if (colon >= 0) status = status.mid(colon + 1).trimmed();
    QString tip = QStringLiteral("Tavremul \u2014 ") + status;
    if (deskSuffix) tip += QStringLiteral(" \u00b7 ") + *deskSuffix;
    return tip;
}

}  // namespace tavremul::app::MenuBarMenu
