#include "app/model/CardMonitorBridge.h"

#include "app/model/GuiThread.h"

#include <QPointer>
#include <algorithm>

#include "foundation/Localization.h"

namespace tavremul::app {

CardMonitorBridge& CardMonitorBridge::shared() {
    // Never destroyed: the monitor's worker may publish while the process ends.
    static CardMonitorBridge* bridge = new CardMonitorBridge(CardMonitor::shared());
    return *bridge;
}

CardMonitorBridge::CardMonitorBridge(CardMonitor& monitor, QObject* parent)
    : QObject(parent), monitor_(monitor) {
    QPointer<CardMonitorBridge> guard(this);
    token_ = monitor_.addObserver([guard](const CardMonitor::Publication& publication) {
        postToGuiThread([guard, publication] {
            if (guard) guard->receive(publication);
        });
    });
}

CardMonitorBridge::~CardMonitorBridge() {
    monitor_.removeObserver(token_);
}

void CardMonitorBridge::start() {
    monitor_.start();
}

bool CardMonitorBridge::cardSeen() const {
    return !tokens_.empty() || std::any_of(readers_.begin(), readers_.end(),
                                           [](const ReaderState& r) { return r.cardPresent; });
}

QString CardMonitorBridge::statusLine() const {
    // A token the PKCS#11 driver lists and no reader reports (no reader service, or one it
    // does not see) is a card all the same: the overview shows it ready.
    const bool seen = std::any_of(readers_.begin(), readers_.end(),
                                  [](const ReaderState& r) { return r.cardPresent; });
    if (checked_ && !seen && !tokens_.empty()) {
        const std::string& label = tokens_.front();
        return QString::fromStdString(localizedFormat(
            "tray_card_inserted", label.empty() ? localizedFormat("tray_card_generic") : label));
    }
    return QString::fromStdString(CardMonitor::statusLine(readers_, checked_));
}

void CardMonitorBridge::setTokens(std::vector<std::string> labels) {
    if (labels == tokens_) return;
    tokens_ = std::move(labels);
    Q_EMIT polled();  // the tray reads its line again
}

void CardMonitorBridge::receive(const CardMonitor::Publication& publication) {
    checked_ = publication.checked;
    const bool changed = publication.readersChanged || publication.tokensChanged ||
                         readers_ != publication.readers || probed_ != publication.tokens;
    readers_ = publication.readers;
    probed_ = publication.tokens;
    if (changed) Q_EMIT readersChanged();
    Q_EMIT polled();
}

}  // namespace tavremul::app
