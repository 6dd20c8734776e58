/*
 * Polls the reader slots, compares each result with the last one and hands it to the observers.
 * start() runs the loop on a worker thread, where each pass calls pollNow(): it takes a snapshot,
 * asks the token probe if no reader holds a card, stores the outcome under state_ and then calls
 * the observers. The thread's life is governed separately by workerLock_, wake_ and three flags,
 * so a slow poll does not hold up the getters. The status text and the diagnostic rows are derived
 * from such a reader list.
 */
#include "smartcard/CardMonitor.h"

#include <pthread.h>

#include <algorithm>

#include "foundation/Bytes.h"
#include "foundation/Localization.h"
#include "smartcard/CardTypes.h"
#include "smartcard/Pkcs11.h"

namespace tavremul {

namespace {

std::shared_ptr<ReaderSource> defaultSource() {
    static std::shared_ptr<ReaderSource> source = std::make_shared<PcscReaderSource>();
    return source;
}

}  // namespace

CardMonitor::CardMonitor(std::shared_ptr<ReaderSource> source, std::chrono::milliseconds interval,
                         TokenProbe probe)
    : source_(source ? std::move(source) : defaultSource()),
      interval_(interval),
      probe_(std::move(probe)) {}

// Waits without a limit for a poll under way. After a stop() that timed out the thread is detached
// and no longer joinable, so there is no wait for it here.
CardMonitor::~CardMonitor() {
    {
        std::scoped_lock lock(workerLock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

bool CardMonitor::stop(std::chrono::milliseconds limit) {
    std::unique_lock lock(workerLock_);
    stopping_ = true;
    wake_.notify_all();
    if (!worker_.joinable()) return true;
    // wake_ serves two waits, the worker's pause and this one for ended_, hence notify_all and a
    // predicate on both sides. Waiting releases the lock, which lets run() take it to set ended_.
    if (!wake_.wait_for(lock, limit, [this] { return ended_; })) {
        worker_.detach();
        return false;
    }
    lock.unlock();
    worker_.join();
    return true;
}

CardMonitor& CardMonitor::shared() {
    static CardMonitor monitor(nullptr, defaultInterval, &CardMonitor::driverTokens);
    return monitor;
}

std::vector<std::string> CardMonitor::driverTokens() {
    if (!Pkcs11::libraryPath()) return {};
    std::vector<std::string> serials;
    for (const Pkcs11::CardInfo& card : Pkcs11::cards()) serials.push_back(card.serial);
    return serials;
}

void CardMonitor::start() {
    std::scoped_lock lock(workerLock_);
    if (started_ || stopping_) return;
    started_ = true;
    worker_ = std::thread([this] { run(); });
}

bool CardMonitor::started() const {
    std::scoped_lock lock(workerLock_);
    return started_;
}

void CardMonitor::run() {
    // Thread names are limited to 15 characters.
    pthread_setname_np(pthread_self(), std::string("tavremul.card-monitor").substr(0, 15).c_str());
    std::unique_lock lock(workerLock_);
    while (!stopping_) {
        // The lock is dropped for the poll so that stop() can start its timed wait meanwhile. A
        // stop request made during the poll is not lost, as the predicate below is tested before
        // waiting. The interval runs from the end of a poll: one of 400 ms gives a cycle of about
        // 1900 ms at the default.
        lock.unlock();
        pollNow();
        lock.lock();
        wake_.wait_for(lock, interval_, [this] { return stopping_; });
    }
    ended_ = true;
    wake_.notify_all();
}

void CardMonitor::pollNow() {
    // Held until the observers have returned, so publications arrive in poll order; an observer
    // that polled would lock this mutex twice.
    std::scoped_lock poll(pollLock_);
    Publication publication;
    publication.readers = snapshot(*source_);
    // A card a reader reports is followed through its reader; the probe (which may talk to a
    // driver) is asked only when no reader sees one.
    const bool readerCard =
        std::any_of(publication.readers.begin(), publication.readers.end(),
                    [](const ReaderState& reader) { return reader.cardPresent; });
    if (probe_ && !readerCard) {
        try {
            publication.tokens = probe_();
        } catch (...) {
            publication.tokens.clear();
        }
    }
    std::vector<Observer> observers;
    {
        std::scoped_lock lock(state_);
        // A first poll that finds no reader leaves readersChanged false, since readers_ starts
        // empty, although checked_ turns true and the status text changes with it.
        publication.readersChanged = publication.readers != readers_;
        if (publication.readersChanged) readers_ = publication.readers;
        publication.tokensChanged = publication.tokens != tokens_;
        if (publication.tokensChanged) tokens_ = publication.tokens;
        checked_ = true;
        // Copied so that the calls happen without state_ held: an observer may then use readers()
        // or removeObserver(). One removed meanwhile can still be called by this poll.
        for (const auto& [token, observer] : observers_) observers.push_back(observer);
    }
    for (const Observer& observer : observers) observer(publication);
}

std::vector<ReaderState> CardMonitor::readers() const {
    std::scoped_lock lock(state_);
    return readers_;
}

bool CardMonitor::checked() const {
    std::scoped_lock lock(state_);
    return checked_;
}

int CardMonitor::addObserver(Observer observer) {
    std::scoped_lock lock(state_);
    const int token = nextToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void CardMonitor::removeObserver(int token) {
    std::scoped_lock lock(state_);
    observers_.erase(token);
}

std::vector<ReaderState> CardMonitor::snapshot() {
    return snapshot(*defaultSource());
}

std::vector<ReaderState> CardMonitor::snapshot(ReaderSource& source) {
    // The order matters beyond display: pollNow() compares lists element by element, so the same
    // readers in another order would count as a change.
    std::vector<ReaderSlotEntry> entries = source.slots();
    // Byte order of UTF-8 is code-point order.
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const ReaderSlotEntry& a, const ReaderSlotEntry& b) { return a.name < b.name; });
    std::vector<ReaderState> result;
    result.reserve(entries.size());
    for (const ReaderSlotEntry& entry : entries) {
        ReaderState state;
        state.reader = entry.name;
        if (entry.slot) {
            const SlotState s = entry.slot->state;
            state.cardPresent =
                s == SlotState::validCard || s == SlotState::muteCard || s == SlotState::probing;
            // A mute card counts as present but gets no ATR, even if the slot reports one.
            if (s == SlotState::muteCard || !state.cardPresent) {
                state.mute = s == SlotState::muteCard;
            } else if (entry.slot->atr) {
                state.atr = upperHexString(*entry.slot->atr);
            }
        }
        result.push_back(std::move(state));
    }
    return result;
}

std::string CardMonitor::statusLine() const {
    std::scoped_lock lock(state_);
    return statusLine(readers_, checked_);
}

std::string CardMonitor::statusLine(const std::vector<ReaderState>& readers, bool checked) {
    if (!checked) return localizedFormat("tray_card_checking");
    // The first reader in the list that holds a card decides the text, even when that card is mute
    // and a later reader holds a readable one.
    for (const ReaderState& reader : readers) {
        if (!reader.cardPresent) continue;
        if (reader.mute) return localizedFormat("tray_card_mute");
        auto type = CardTypes::find(reader.atr);
        const std::string name = type ? type->name : localizedFormat("tray_card_generic");
        return localizedFormat("tray_card_inserted", name);
    }
    return absenceStatement(readers);
}

std::string CardMonitor::absenceStatement(const std::vector<ReaderState>& readers) {
    return localizedFormat(readers.empty() ? "main_no_reader" : "main_card_not_inserted");
}

nlohmann::ordered_json CardMonitor::rows(const std::vector<ReaderState>& readers,
                                         const std::vector<std::string>& libraries) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ReaderState& reader : readers) {
        const auto type = CardTypes::find(reader.atr);
        nlohmann::ordered_json row = nlohmann::ordered_json::object();
        row["reader"] = reader.reader;
        row["card_present"] = reader.cardPresent;
        row["atr"] = reader.atr;
        // Null marks a card type that was not recognised, whereas the driver keys are left out
        // altogether when no driver is found for this system.
        row["card_type"] = type ? nlohmann::ordered_json(type->name) : nlohmann::ordered_json();
        if (auto driver = CardTypes::driverForThisSystem(type)) {
            row["driver"] = driver->name;
            row["driver_url"] = driver->url;
            row["driver_sha256"] = driver->sha256;
        }
        row["driver_installed"] = CardTypes::driverInstalled(type, libraries);
        row["card_state"] = reader.mute ? "mute" : (reader.cardPresent ? "ok" : "absent");
        if (reader.cardPresent && !reader.mute && !type) row["provider_hint_url"] = providerListURL;
        list.push_back(std::move(row));
    }
    return list;
}

}  // namespace tavremul
