#pragma once

// The one card PIN of the running application, bound to the serial of the card it belongs to,
// so it is asked once and then reused. Its lock guards only the two fields and is held for
// single reads and writes, never across a card or keyring call.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "smartcard/Pkcs11.h"

namespace tavremul {

class PinSession {
public:
    struct Value {
        std::string pin;                    // empty: none
        std::optional<std::string> serial;  // the trimmed serial of its card
    };

    // Sets the session PIN for a card; an empty PIN or an absent serial clears the session.
    // The PIN is also bound to the card (CardSelection) before the session lock is taken.
    static void set(const std::string& pin, const std::optional<std::string>& serial);

    // After the card `serial` took a new PIN: the session takes `newPin` only when it still holds
    // `oldPin` for that very card, checked and replaced in one step under the session lock, so a
    // load or a set running at the same time is never overwritten by a stale comparison. True
    // when the session was replaced; a session for another card or with another PIN stays.
    static bool replacePin(const std::string& serial, const std::string& oldPin,
                           const std::string& newPin);

    // A copy of the session (the caller wipes its copy of the PIN when done with it).
    static Value current();
    // The session's PIN alone (empty: none), in a buffer of its own with nothing of it left
    // behind; the caller wipes it when done.
    static std::string currentPin();

    // Whether the session holds a PIN, without copying it.
    static bool holdsPin();

    // Fills the session from the saved PIN of the card in use, after moving an older per-user
    // PIN to the only inserted card. Blocks on card and keyring access: call it off the GUI
    // thread. An empty card list leaves the session as it is; no card in use, or no saved PIN
    // for it, clears the session; a session already holding a PIN for that card is kept.
    static void loadForActiveCard();

    // The card refused `pin` as incorrect for the card `serial`: the session forgets it when it
    // holds exactly that PIN for that card, and so does the card's saved item. Installed as the
    // card layer's rejected-PIN handler on the first set(); also callable directly.
    static void forgetRefusedPin(const std::string& serial, const std::string& pin);
    static void installRefusedPinHandler();

    // Test seam: where loadForActiveCard() gets the token list (absent: Pkcs11::cards()).
    static void setCardListForTesting(std::function<std::vector<Pkcs11::CardInfo>()> cards);
};

}  // namespace tavremul
