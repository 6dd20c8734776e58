#pragma once

// Pieces the shell's widget tests share: a card layer that finds nothing (its reads counted), a
// reader source without readers, and the shown widget of a name in a window.

#include <QWidget>
#include <atomic>
#include <memory>
#include <vector>

#include "QtTestApp.h"
#include "TestSupport.h"
#include "app/model/AppModel.h"
#include "app/model/CardMonitorBridge.h"
#include "app/pages/SignModel.h"
#include "smartcard/CardError.h"
#include "smartcard/ReaderSource.h"

namespace tavremul::test {

// A card layer whose reads find nothing, counted.
struct QuietCard {
    std::atomic<int> reads{0};
    app::CardAccess access() {
        return app::CardAccess{
            [this] {
                ++reads;
                return std::vector<ReaderState>{};
            },
            [] { return nlohmann::json::object(); }, [] { return std::vector<Pkcs11::CardInfo>{}; },
            []() -> CardCertificate { throw CardError("none", "NO_TOKEN"); }, [] {}};
    }
};

// Waits until the tasks queued on the shared model so far have run. Windows such as the PIN
// window read the card on that queue; the application stops it at quit, a test binary must let
// it run dry before its statics go.
inline bool drainSharedQueue() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    app::AppModel::shared().onQueue([done] { *done = true; });
    return waitUntil([done] { return done->load(); }, 30000);
}

// A reader source without readers.
struct NoReaders : ReaderSource {
    std::vector<ReaderSlotEntry> slots() override { return {}; }
};

// What a main window of a test stands on, in this order: a private support folder, the sign
// pages' open panel answering at once, a private XDG config home (the autostart entry and Qt's
// own settings, the file dialog's), a quiet card layer and its model, and a card monitor without
// readers with its bridge.
struct QuietWindowState {
    ScopedSupportFolder folder;
    const bool quietPanel = quietOpenPanel();
    TempDir config;
    ScopedEnv configHome{"XDG_CONFIG_HOME", config.path().string()};
    QuietCard card;
    app::AppModel model{card.access()};
    CardMonitor monitor{std::make_shared<NoReaders>()};
    app::CardMonitorBridge bridge{monitor};

    // The sign pages' open panel answers at once, with nothing, instead of waiting for a person.
    static bool quietOpenPanel() {
        pages::SignModel::shared().setOpenPanelForTesting(
            [](const QString&, bool) { return QList<QUrl>(); });
        return true;
    }
};

// The widget of that name that is shown in `window` (a rebuilt part keeps its old widgets,
// hidden, until they are deleted; new ones are shown a moment after they are made).
template <typename T = QWidget>
T* shown(QWidget* window, const char* name) {
    for (T* widget : window->findChildren<T*>(QString::fromLatin1(name)))
        if (widget->isVisibleTo(window)) return widget;
    return nullptr;
}

}  // namespace tavremul::test
