/*
 * Carries the card monitor's publications to the GUI thread. The observer posts a copy of each
 * publication there, and receive() stores its readers and check time before it raises the signals,
 * so a slot that asks the bridge finds the new values.
 */
#include "app/CardMonitorBridge.h"

#include "app/GuiThread.h"

#include <QPointer>

namespace tavremul::app {

CardMonitorBridge& CardMonitorBridge::shared() {
    // Never destroyed: the monitor's worker may publish while the process ends.
    static CardMonitorBridge* bridge = new CardMonitorBridge(CardMonitor::shared());
    return *bridge;
}

CardMonitorBridge::CardMonitorBridge(CardMonitor& monitor, QObject* parent)
    : QObject(parent), monitor_(monitor) {
    QPointer<CardMonitorBridge> guard(this);
    // The QPointer is tested inside the posted task, since the bridge may be deleted between the
    // publication and the task's turn.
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

QString CardMonitorBridge::statusLine() const {
    return QString::fromStdString(CardMonitor::statusLine(readers_, checked_));
}

void CardMonitorBridge::receive(const CardMonitor::Publication& publication) {
    checked_ = publication.checked;
    const bool changed = publication.readersChanged || readers_ != publication.readers;
    readers_ = publication.readers;
    if (changed) Q_EMIT readersChanged();
    Q_EMIT polled();
}

}  // namespace tavremul::app
