#include "localservices/WebPinGate.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Localization.h"
#include "smartcard/CardError.h"

namespace tavremul {

namespace {

using Clock = WebPinGate::Clock;

constexpr std::chrono::milliseconds kFirstDelay{1000};
constexpr std::chrono::milliseconds kLongestDelay{60000};

struct Gate {
    std::mutex lock;
    std::condition_variable turn;
    bool busy = false;  // a web attempt is at the card
    bool held = false;  // until the user enters the PIN in the application
    int wrongInARow = 0;
    Clock::time_point notBefore{};
    // What the card last told of its counter.
    bool finalTry = false;
    bool countLow = false;
    SteadyClock clock;

    Clock::time_point now() const { return readClock(clock); }

    // The refusal of a web attempt now, if any. Called under the lock.
    std::optional<CardError> refusal() const {
        std::map<std::string, bool> details = {{"son_deneme", finalTry}, {"az_deneme", countLow}};
        if (held) {
            return CardError(localizedFormat("srv_web_pin_held"), "PIN_REQUIRED",
                             std::move(details), true);
        }
        const auto at = now();
        if (at < notBefore) {
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(notBefore - at).count();
            return CardError(localizedFormat("srv_web_pin_wait", static_cast<long long>(seconds)),
                             "PIN_REQUIRED", std::move(details), true);
        }
        return std::nullopt;
    }

    // What the card answered a web attempt. Called under the lock.
    void learn(const CardError* error) {
        if (!error) {
            wrongInARow = 0;
            notBefore = {};
            finalTry = countLow = false;
            return;
        }
        if (error->code() == "PIN_LOCKED") held = true;
        if (error->code() != "PIN_INCORRECT") return;
        const auto& details = error->details();
        auto flag = [&](const char* name) {
            auto it = details.find(name);
            return it != details.end() && it->second;
        };
        finalTry = flag("son_deneme");
        countLow = flag("az_deneme");
        // A card that cannot tell its counter after a wrong PIN is treated as one with few
        // tries left.
        if (finalTry || countLow || flag("sayac_hatasi")) held = true;
        ++wrongInARow;
        notBefore = now() + WebPinGate::delayAfter(wrongInARow);
    }
};

Gate& gate() {
    static Gate* shared = new Gate();  // never destroyed: request threads may outlive main
    return *shared;
}

}  // namespace

std::chrono::milliseconds WebPinGate::delayAfter(int wrongInARow) {
    if (wrongInARow <= 0) return std::chrono::milliseconds(0);
    const int doublings = std::min(wrongInARow - 1, 16);
    const std::chrono::milliseconds delay = kFirstDelay * (std::int64_t(1) << doublings);
    return std::min(kLongestDelay, delay);
}

Bytes WebPinGate::present(const std::function<Bytes()>& attempt) {
    Gate& g = gate();
    std::unique_lock lock(g.lock);
    g.turn.wait(lock, [&] { return !g.busy; });
    if (auto refused = g.refusal()) throw *refused;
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
        g.learn(nullptr);
        return signature;
    } catch (const CardError& e) {
        lock.lock();
        g.learn(&e);
        throw;
    }
}

void WebPinGate::check() {
    Gate& g = gate();
    std::scoped_lock lock(g.lock);
    if (auto refused = g.refusal()) throw *refused;
}

void WebPinGate::userEnteredPin() {
    Gate& g = gate();
    std::scoped_lock lock(g.lock);
    g.held = false;
    g.learn(nullptr);
}

bool WebPinGate::held() {
    Gate& g = gate();
    std::scoped_lock lock(g.lock);
    return g.held;
}

void WebPinGate::setClockForTesting(SteadyClock clock) {
    Gate& g = gate();
    std::scoped_lock lock(g.lock);
    g.clock = std::move(clock);
}

void WebPinGate::resetForTesting() {
    Gate& g = gate();
    std::scoped_lock lock(g.lock);
    g.held = false;
    g.learn(nullptr);
}

}  // namespace tavremul
