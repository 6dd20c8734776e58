/*
 * Decides whether the closing window still owes the user its notice, picks the text by whether a
 * tray exists, and posts it through the test hook or the desktop. The marker file is the only
 * lasting state and is written after posting.
 */
#include "app/desktop/TrayNotice.h"

#include <QCoreApplication>
#include <QSystemTrayIcon>
#include <filesystem>

#include "app/desktop/SystemNotification.h"
#include "app/model/Marker.h"
#include "foundation/Localization.h"
#include "foundation/SupportFolder.h"

namespace tavremul::app::TrayNotice {

namespace {
Notify& hook() {
    static Notify notify;
    return notify;
}
}  // namespace

bool afterWindowClosed() {
    // Nothing is posted or marked during shutdown, so a later ordinary close still gets the
    // notice.
    if (QCoreApplication::closingDown()) return false;
    const std::filesystem::path marker = supportFolder() / "pencere-kapatildi";
    std::error_code ec;
    // An error also answers false here, which counts as not yet posted.
    if (std::filesystem::exists(marker, ec)) return false;
    // Without a tray the application is reached by starting it again.
    const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
    const std::string title = localizedFormat("tray_notice_title");
    const std::string body =
        localizedFormat(tray ? "tray_notice_body" : "tray_notice_body_no_tray");
    if (hook())
        hook()(title, body);
    else
        SystemNotification::show(title, body);
    Marker::write(marker);
    return true;
}

void setNotifyForTesting(Notify notify) {
    hook() = std::move(notify);
}

}  // namespace tavremul::app::TrayNotice
