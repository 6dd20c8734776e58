#include "localservices/WebPinGate.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/AtomicFile.h"
#include "foundation/Localization.h"
#include "foundation/SupportFolder.h"
#include "smartcard/CardError.h"
#include "smartcard/Pkcs11.h"

namespace tavremul {

namespace {

using Clock = WebPinGate::Clock;

constexpr std::chrono::milliseconds kFirstDelay{1000};
constexpr std::chrono::milliseconds kLongestDelay{60000};
// The wrong web PINs in a row per card, kept across restarts: {"<serial>": count}.
constexpr const char* kCountFile = "web-pin-sayaci.json";
// The count a hold is kept as (a card that said few tries are left, or locked).
constexpr int kHeld = WebPinGate::wrongLimit;

std::filesystem::path countPath() {
    return supportFolder() / kCountFile;
}

struct Gate {
    std::mutex lock;
    std::condition_variable turn;
    bool busy = false;  // a web attempt is at the card
    bool loaded = false;
    // Per card serial: wrong web PINs in a row; at kHeld or more its web PINs are held until
    // the user enters the PIN in the application.
    std::map<std::string, int> wrong;
    int wrongInARow = 0;  // for the delay, whatever the card
    Clock::time_point notBefore{};
    // What the card last told of its counter.
    bool finalTry = false;
    bool countLow = false;
    SteadyClock clock;
    std::function<std::string()> card;

    Clock::time_point now() const { return readClock(clock); }

    // Under the lock.
    void load() {
        if (loaded) return;
        loaded = true;
        wrong.clear();
        const auto bytes = readFileBytes(countPath(), 1 << 20);
        if (!bytes) return;
        try {
            const auto kept = nlohmann::json::parse(bytes->begin(), bytes->end());
            for (const auto& [serial, count] : kept.items()) {
                if (count.is_number_integer() && count.get<int>() > 0)
                    wrong[serial] = std::min(count.get<int>(), kHeld);
            }
        } catch (const std::exception&) {
            // An unreadable file counts nothing: it is written anew at the next change.
        }
    }

    // Under the lock. When the counts cannot be kept, the gate goes on from memory.
    void save() const {
        nlohmann::json kept = nlohmann::json::object();
        for (const auto& [serial, count] : wrong) kept[serial] = count;
        try {
            ensureSupportFolder();
            writeFileAtomically(countPath(), kept.dump(), 0600);
        } catch (const std::exception&) {
        }
    }

    bool isHeld(const std::string& serial) const {
        auto it = wrong.find(serial);
        return it != wrong.end() && it->second >= kHeld;
    }

    // The refusal of a web attempt for the card `serial` now, if any. Called under the lock.
    std::optional<CardError> refusal(const std::string& serial) const {
        std::map<std::string, bool> details = {{"son_deneme", finalTry}, {"az_deneme", countLow}};
        if (isHeld(serial)) {
            // "Few tries left" only when the card said so; otherwise the gate's own count held it.
            return CardError(localizedFormat(finalTry || countLow ? "srv_web_pin_held"
                                                                  : "srv_web_pin_held_wrong"),
                             "PIN_REQUIRED", std::move(details), true);
        }
        const auto at = now();
        if (at < notBefore) {
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(notBefore - at).count();
            return CardError(localizedFormat("srv_web_pin_wait", static_cast<long long>(seconds)),
                             "PIN_REQUIRED", std::move(details), true);
        }
        return std::nullopt;
    }

    void clear(const std::string& serial) {
        wrongInARow = 0;
        notBefore = {};
        finalTry = countLow = false;
        if (wrong.erase(serial) > 0) save();
    }

    // What the card `serial` answered a web attempt. Called under the lock.
    void learn(const std::string& serial, const CardError* error) {
        if (!error) {
            clear(serial);
            return;
        }
        if (error->code() == "PIN_LOCKED") {
            wrong[serial] = kHeld;
            save();
        }
        if (error->code() != "PIN_INCORRECT") return;
        const auto& details = error->details();
        auto flag = [&](const char* name) {
            auto it = details.find(name);
            return it != details.end() && it->second;
        };
        finalTry = flag("son_deneme");
        countLow = flag("az_deneme");
        int& count = wrong[serial];
        count = std::min(count + 1, kHeld);
        // A card that cannot tell its counter after a wrong PIN is treated as one with few
        // tries left.
        if (finalTry || countLow || flag("sayac_hatasi")) count = kHeld;
        save();
        ++wrongInARow;
        notBefore = now() + WebPinGate::delayAfter(wrongInARow);
    }
};

Gate& gate() {
    static Gate* shared = new Gate();  // never destroyed: request threads may outlive main
    return *shared;
}

// The serial of the card in use; read outside the gate's lock (it asks the card).
std::string cardSerial() {
    std::function<std::string()> source;
    {
        Gate& g = gate();
        std::scoped_lock lock(g.lock);
        source = g.card;
    }
    return source ? source() : Pkcs11::activeSerial();
}

}  // namespace

std::chrono::milliseconds WebPinGate::delayAfter(int wrongInARow) {
    if (wrongInARow <= 0) return std::chrono::milliseconds(0);
    const int doublings = std::min(wrongInARow - 1, 16);
    const std::chrono::milliseconds delay = kFirstDelay * (std::int64_t(1) << doublings);
    return std::min(kLongestDelay, delay);
}

Bytes WebPinGate::present(const std::function<Bytes()>& attempt) {
    const std::string serial = cardSerial();
    Gate& g = gate();
    std::unique_lock lock(g.lock);
    g.turn.wait(lock, [&] { return !g.busy; });
    g.load();
    if (auto refused = g.refusal(serial)) throw *refused;
    g.busy = true;
    lock.unlock();

    // Whatever happens at the card, the turn passes on.
    struct Turn {
        Gate& g;
        std::unique_lock<std::mutex>& lock;
        ~Turn() {
            if (!lock.owns_lock()) lock.lock();
            g.busy = false;
            g.turn.notify_all();
        }
    } turn{g, lock};
    try {
        Bytes signature = attempt();
        lock.lock();
        g.learn(serial, nullptr);
        return signature;
    } catch (const CardError& e) {
        lock.lock();
        g.learn(serial, &e);
        throw;
    }
}

void WebPinGate::check() {
    const std::string serial = cardSerial();
    Gate& g = gate();
    std::scoped_lock lock(g.lock);
    g.load();
    if (auto refused = g.refusal(serial)) throw *refused;
}

void WebPinGate::userEnteredPin(std::optional<std::string> serial) {
    if (!serial) serial = cardSerial();
    Gate& g = gate();
    std::scoped_lock lock(g.lock);
    g.load();
    g.clear(*serial);
}

bool WebPinGate::held() {
    const std::string serial = cardSerial();
    Gate& g = gate();
    std::scoped_lock lock(g.lock);
    g.load();
    return g.isHeld(serial);
}

void WebPinGate::setClockForTesting(SteadyClock clock) {
    Gate& g = gate();
    std::scoped_lock lock(g.lock);
    g.clock = std::move(clock);
}

void WebPinGate::setCardForTesting(std::function<std::string()> serial) {
    Gate& g = gate();
    std::scoped_lock lock(g.lock);
    g.card = std::move(serial);
}

void WebPinGate::resetForTesting() {
    Gate& g = gate();
    std::scoped_lock lock(g.lock);
    std::error_code ec;
    std::filesystem::remove(countPath(), ec);
    g.wrong.clear();
    g.loaded = true;
    g.clear("");
}

void WebPinGate::reloadForTesting() {
    Gate& g = gate();
    std::scoped_lock lock(g.lock);
    g.loaded = false;
    g.wrongInARow = 0;
    g.notBefore = {};
    g.finalTry = g.countLow = false;
}

}  // namespace tavremul
