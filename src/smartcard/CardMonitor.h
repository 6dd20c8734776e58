#pragma once

// Watches the computer's smart-card readers: which readers exist, whether a card sits in each,
// and the card's ATR. It reads reader slots, which is cheap enough to poll every 1.5 seconds for
// the life of the process. Only while no reader reports a card does it also ask its token probe
// (in the product: the PKCS#11 driver's token list), so that a token the reader service does not
// see (or a machine without one) is followed as well.
//
// The polling loop runs on its own worker thread ("tavremul.card-monitor"); each poll publishes
// to the observers, which the application layer turns into signals on its GUI thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "smartcard/ReaderSource.h"

namespace tavremul {

struct ReaderState {
    std::string reader;
    bool cardPresent = false;  // valid, still being probed, or mute
    std::string atr;           // upper-case hex; empty without a card, when mute, or unknown
    bool mute = false;

    bool operator==(const ReaderState&) const = default;
};

class CardMonitor {
public:
    // What one poll published: the reader list, `checked` (always true after a poll), and
    // whether the list differed from the previous one (observers of the list alone react only
    // then); `tokens`, the token probe's answer (empty while a reader reports a card, or without
    // a probe), and whether it differed from the previous poll's.
    struct Publication {
        std::vector<ReaderState> readers;
        bool checked = true;
        bool readersChanged = false;
        std::vector<std::string> tokens;
        bool tokensChanged = false;
    };
    using Observer = std::function<void(const Publication&)>;
    // Names the tokens present, one string per token; runs on the polling thread. A probe that
    // throws counts as listing none.
    using TokenProbe = std::function<std::vector<std::string>()>;

    // Setting: the regulator's public list of qualified certificate service providers, offered
    // in diagnostics for a card nobody recognised.
    static constexpr const char* providerListURL =
        "https://www.btk.gov.tr/elektronik-sertifika-hizmet-saglayicilari";

    static constexpr std::chrono::milliseconds defaultInterval{1500};

    // `probe` is asked on each poll in which no reader reports a card (the shared monitor uses
    // driverTokens()); without one, tokens stay empty.
    explicit CardMonitor(std::shared_ptr<ReaderSource> source = nullptr,
                         std::chrono::milliseconds interval = defaultInterval,
                         TokenProbe probe = {});
    ~CardMonitor();
    CardMonitor(const CardMonitor&) = delete;
    CardMonitor& operator=(const CardMonitor&) = delete;

    // The one instance of the process, on pcsc-lite, made on first use.
    static CardMonitor& shared();

    // The serials of the tokens the PKCS#11 driver lists once a card read started a driver
    // (nothing before: finding and loading drivers is the card reads' work). A driver that lost
    // its token is started afresh by that listing, so a token that returns is found again.
    static std::vector<std::string> driverTokens();

    // Starts the polling worker: one poll at once, then one every interval until the monitor
    // is destroyed. A second call does nothing.
    void start();
    bool started() const;

    // Ends the polling for good (a later start() does nothing): no poll begins after this, and
    // the one under way, whose token probe may be inside the driver, is waited for up to
    // `limit`. True when the worker has ended or never ran; false when the poll outlasted the
    // limit: the worker then ends by itself when the poll returns, so the monitor must outlive
    // it (the application then leaves without running its exit handlers).
    bool stop(std::chrono::milliseconds limit);

    // One poll on the calling thread, serialised with the worker's polls (so tests can drive
    // the monitor step by step). Observers run on the polling thread; they must not poll.
    void pollNow();

    std::vector<ReaderState> readers() const;
    bool checked() const;

    // Observers hear every poll. Returns a token for removeObserver().
    int addObserver(Observer observer);
    void removeObserver(int token);

    // The short status text for the tray menu.
    std::string statusLine() const;
    static std::string statusLine(const std::vector<ReaderState>& readers, bool checked);
    // What every view says while no reader holds a card: that no reader was found, or that no
    // card is inserted. The one statement of these states, for the tray, the sidebar and the
    // overview alike.
    static std::string absenceStatement(const std::vector<ReaderState>& readers);

    // One reading of all reader slots, sorted by name (code points); needs no instance.
    static std::vector<ReaderState> snapshot();
    static std::vector<ReaderState> snapshot(ReaderSource& source);

    // Diagnostic rows, one per reader, for the device report, the support package and the
    // command-line diagnosis. `libraries` are the PKCS#11 libraries the driver search found.
    static nlohmann::ordered_json rows(const std::vector<ReaderState>& readers,
                                       const std::vector<std::string>& libraries);

private:
    void run();

    std::shared_ptr<ReaderSource> source_;
    std::chrono::milliseconds interval_;
    TokenProbe probe_;

    mutable std::mutex state_;  // guards readers_, tokens_, checked_, observers_
    std::vector<ReaderState> readers_;
    std::vector<std::string> tokens_;
    bool checked_ = false;
    std::map<int, Observer> observers_;
    int nextToken_ = 1;

    std::mutex pollLock_;  // one snapshot at a time, published in order

    mutable std::mutex workerLock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool started_ = false;
    bool ended_ = false;  // the worker has left its loop
    std::thread worker_;
};

}  // namespace tavremul
