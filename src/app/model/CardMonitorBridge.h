#pragma once

// The engine's card-reader monitor as the GUI thread sees it: each poll of the monitor's worker
// is posted to the GUI thread, where the reader list, the `checked` flag and the tray's status
// line are read and their signals emitted. `readersChanged` comes only when the reader list or
// the monitor's token list differs from the one before, as the main window's card reads need:
// a card that comes or goes is read again whether a reader or only the driver sees it.

#include <QObject>
#include <QString>
#include <vector>

#include "smartcard/CardMonitor.h"

namespace tavremul::app {

class CardMonitorBridge : public QObject {
    Q_OBJECT

public:
    // The bridge over CardMonitor::shared(), made on first use on the GUI thread.
    static CardMonitorBridge& shared();

    // Listens to `monitor` (which must outlive the bridge); starts nothing.
    explicit CardMonitorBridge(CardMonitor& monitor, QObject* parent = nullptr);
    ~CardMonitorBridge() override;

    // Starts the monitor's polling (one poll at once, then every 1.5 s); later calls do nothing.
    void start();

    const std::vector<ReaderState>& readers() const { return readers_; }
    bool checked() const { return checked_; }
    // The short card status of the tray ("tray_card_..."), for the state seen last, the
    // PKCS#11 token list of the last card read included.
    QString statusLine() const;
    // Whether a card can be reached now: a reader holds one or the driver lists a token.
    bool cardSeen() const;

    // The labels of the tokens the last card read listed (the application model gives them).
    void setTokens(std::vector<std::string> labels);

    CardMonitor& monitor() { return monitor_; }

Q_SIGNALS:
    void readersChanged();
    // After every poll, changed or not.
    void polled();

private:
    void receive(const CardMonitor::Publication& publication);

    CardMonitor& monitor_;
    int token_ = 0;
    std::vector<ReaderState> readers_;
    bool checked_ = false;
    std::vector<std::string> tokens_;
    std::vector<std::string> probed_;  // the monitor's token list of the last poll
};

}  // namespace tavremul::app
