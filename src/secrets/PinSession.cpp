/*
 * Holds one PIN and its card's serial in process-wide state and keeps them in step with the card
 * in use and the saved PINs. loadForActiveCard() lists the cards, picks the one in use, reads its
 * PIN from PinVault and hands it to set(), which binds it through CardSelection and then stores
 * it. When the card layer reports a refused PIN, the installed handler removes it from the session
 * and the vault. Serials are trimmed before they are stored or compared.
 */
#include "secrets/PinSession.h"

#include <algorithm>
#include <mutex>

#include "foundation/Wipe.h"
#include "secrets/PinVault.h"
#include "smartcard/CardSelection.h"

namespace tavremul {

namespace {

struct State {
    std::mutex lock;
    std::string pin;
    std::optional<std::string> serial;
};

State& state() {
    static State s;
    return s;
}

std::mutex& cardListLock() {
    static std::mutex m;
    return m;
}

std::function<std::vector<Pkcs11::CardInfo>()>& cardList() {
    static std::function<std::vector<Pkcs11::CardInfo>()> f;
    return f;
}

// Replaces the session under its lock; the old PIN's bytes are wiped.
void store(const std::string& pin, std::optional<std::string> serial) {
    State& s = state();
    std::scoped_lock lock(s.lock);
    // Wiped before the assignment, which could otherwise free or partly overwrite the old buffer
    // and leave PIN bytes in memory. `pin` must therefore not refer to s.pin itself.
    wipeString(s.pin);
    s.pin = pin;
    s.serial = std::move(serial);
}

void clearSession() {
    store(std::string(), std::nullopt);
}

}  // namespace

void PinSession::set(const std::string& pin, const std::optional<std::string>& serial) {
    if (!serial || pin.empty()) {
        clearSession();
        return;
    }
    installRefusedPinHandler();
    const std::string trimmed = CardSelection::trimSerial(*serial);
    CardSelection::bind(pin, trimmed);  // before and outside the session lock
    store(pin, trimmed);
}

bool PinSession::replacePin(const std::string& serial, const std::string& oldPin,
                            const std::string& newPin) {
    if (oldPin.empty() || newPin.empty()) return false;
    const std::string trimmed = CardSelection::trimSerial(serial);
    installRefusedPinHandler();
    // Runs whether or not the session is replaced below, so a false result does not mean that the
    // card's binding was left alone.
    CardSelection::bind(newPin, trimmed);  // the card took it: outside the session lock
    State& s = state();
    std::scoped_lock lock(s.lock);
    // An absent serial equals no string, so a cleared session also ends here.
    if (s.pin != oldPin || s.serial != trimmed) return false;
    wipeString(s.pin);
    s.pin = newPin;
    return true;
}

PinSession::Value PinSession::current() {
    State& s = state();
    std::scoped_lock lock(s.lock);
    // Both fields are copied under one lock, so the PIN and the serial belong together.
    return {s.pin, s.serial};
}

std::string PinSession::currentPin() {
    State& s = state();
    std::scoped_lock lock(s.lock);
    std::string pin;
    // A short PIN would otherwise sit in the string's internal buffer, where a move copies the
    // bytes and may leave them behind in the source.
    pin.reserve(std::max<std::size_t>(s.pin.size(), 32));  // on the heap: moved, never copied
    pin.assign(s.pin);
    return pin;
}

bool PinSession::holdsPin() {
    State& s = state();
    std::scoped_lock lock(s.lock);
    return !s.pin.empty();
}

void PinSession::loadForActiveCard() {
    std::function<std::vector<Pkcs11::CardInfo>()> lister;
    {
        std::scoped_lock lock(cardListLock());
        // Copied out so that the lister runs without this lock held.
        lister = cardList();
    }
    const std::vector<Pkcs11::CardInfo> cards = lister ? lister() : Pkcs11::cards();
    if (cards.empty()) return;

    std::vector<std::string> serials;
    for (const auto& card : cards) serials.push_back(card.serial);
    // Must come before the read below, so that a PIN just moved to the card's account is found
    // there.
    PinVault::migrateLegacy(serials);

    const Pkcs11::CardInfo* active = nullptr;
    for (const auto& card : cards) {
        if (card.inUse) {
            active = &card;
            break;
        }
    }
    if (!active) {
        clearSession();
        return;
    }
    const std::string serial = CardSelection::trimSerial(active->serial);
    {
        State& s = state();
        std::scoped_lock lock(s.lock);
        // Spares a keyring read; the block ends first so that the lock is not held across the read
        // that follows otherwise.
        if (!s.pin.empty() && s.serial == serial) return;
    }
    std::optional<std::string> saved = PinVault::read(PinVault::account(serial));
    if (saved) {
        set(*saved, serial);
        wipeString(*saved);
    } else {
        clearSession();
    }
}

void PinSession::forgetRefusedPin(const std::string& serial, const std::string& pin) {
    const std::string trimmed = CardSelection::trimSerial(serial);
    if (pin.empty()) return;
    {
        State& s = state();
        std::scoped_lock lock(s.lock);
        if (!s.pin.empty() && s.pin == pin && s.serial == trimmed) {
            wipeString(s.pin);
            s.serial.reset();
        }
    }
    // Done outside the session lock and even when the session held something else, because the
    // saved PIN may still be the refused one.
    PinVault::forgetRefused(trimmed, pin);
}

void PinSession::installRefusedPinHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        Pkcs11::setPinRejectedHandler([](const std::string& serial, const std::string& pin) {
            PinSession::forgetRefusedPin(serial, pin);
        });
    });
}

void PinSession::setCardListForTesting(std::function<std::vector<Pkcs11::CardInfo>()> cards) {
    std::scoped_lock lock(cardListLock());
    cardList() = std::move(cards);
}

}  // namespace tavremul
