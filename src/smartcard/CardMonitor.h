#pragma once

// Watches the computer's smart-card readers: which readers exist, whether a card sits in each,
// and the card's ATR. It only reads reader slots (never the card through PKCS#11), so it is
// cheap enough to poll every 1.5 seconds for the life of the process.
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
    // then).
    struct Publication {
        std::vector<ReaderState> readers;
        bool checked = true;
        bool readersChanged = false;
    };
    using Observer = std::function<void(const Publication&)>;

    // Setting: the regulator's public list of qualified certificate service providers, offered
    // in diagnostics for a card nobody recognised.
    static constexpr const char* providerListURL =
        "https://www.btk.gov.tr/elektronik-sertifika-hizmet-saglayicilari";

    static constexpr std::chrono::milliseconds defaultInterval{1500};

    explicit CardMonitor(std::shared_ptr<ReaderSource> source = nullptr,
                         std::chrono::milliseconds interval = defaultInterval);
    ~CardMonitor();
    CardMonitor(const CardMonitor&) = delete;
    CardMonitor& operator=(const CardMonitor&) = delete;

    // The one instance of the process, on pcsc-lite, made on first use.
    static CardMonitor& shared();

    // Starts the polling worker: one poll at once, then one every interval until the monitor
    // is destroyed. A second call does nothing.
    void start();
    bool started() const;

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

    mutable std::mutex state_;  // guards readers_, checked_, observers_
    std::vector<ReaderState> readers_;
    bool checked_ = false;
    std::map<int, Observer> observers_;
    int nextToken_ = 1;

    std::mutex pollLock_;  // one snapshot at a time, published in order

    mutable std::mutex workerLock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool started_ = false;
    std::thread worker_;
};

}  // namespace tavremul
