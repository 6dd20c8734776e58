/*
 * Decides when to tell the person that no login keyring is usable. checkAtStart() hands the probed
 * status to afterProbe() on the GUI thread, and afterFailedSave() is the other way in. Both use
 * tell() and share a flag for this run, while a marker file carries the notice over to later runs.
 */
#include "app/desktop/KeyringNotice.h"

#include <QThreadPool>
#include <filesystem>

#include "app/desktop/SystemNotification.h"
#include "app/model/GuiThread.h"
#include "app/model/Marker.h"
#include "foundation/Localization.h"
#include "foundation/SupportFolder.h"

namespace tavremul::app::KeyringNotice {

namespace {

Notify& keyringNoticeHook() {
    static Notify notify;
    return notify;
}

bool& toldThisRun() {
    static bool told = false;
    return told;
}

std::filesystem::path marker() {
    return supportFolder() / "anahtarlik-yok";
}

void tell() {
    toldThisRun() = true;
    const std::string title = localizedFormat("keyring_missing_title");
    const std::string body = localizedFormat("keyring_missing_body");
    if (keyringNoticeHook())
        keyringNoticeHook()(title, body);
    else
        SystemNotification::show(title, body);
}

}  // namespace

bool meansNoKeyring(KeychainStatus status) {
    return status == SilentKeychain::statusNotAvailable || SilentKeychain::isLocked(status);
}

void checkAtStart() {
    QThreadPool::globalInstance()->start([] {
        // An item that never exists: only the keyring's own state can make this fail.
        const KeychainStatus status =
            SilentKeychain::read("Tavremul keyring check", "tavremul").status;
        postToGuiThread([status] { afterProbe(status); });
    });
}

bool afterProbe(KeychainStatus status) {
    std::error_code ec;
    // Any other status counts as a working keyring, even one that reports a missing item.
    if (!meansNoKeyring(status)) {
        // Working again: a later loss is told again.
        std::filesystem::remove(marker(), ec);
        return false;
    }
    // The flag prevents a repeat in this run, the marker one in later runs.
    if (toldThisRun() || std::filesystem::exists(marker(), ec)) return false;
    tell();
    Marker::write(marker());
    return true;
}

// Does not look at the marker: after a notice in run 1, run 2 is quiet at start but still tells
// once when a save fails.
void afterFailedSave() {
    if (toldThisRun()) return;
    tell();
}

void setNotifyForTesting(Notify notify) {
    keyringNoticeHook() = std::move(notify);
    toldThisRun() = false;
}

}  // namespace tavremul::app::KeyringNotice
