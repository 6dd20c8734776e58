#pragma once

// Guards the card's PIN retry counter against PINs that web pages send through the local
// services. A card locks itself after a few wrong PINs, and any local process or allowed page
// could otherwise send guesses as fast as the card answers. So:
//   - after a wrong PIN from a web caller, the next web attempt waits: 1 s, then 2 s, 4 s ...
//     up to a minute while the wrong PINs go on; an attempt that comes earlier is refused
//     without reaching the card;
//   - once the card says that few tries are left, that the next try is the last one, or that
//     it cannot tell its counter, no PIN from a web caller reaches the card any more until the
//     user has entered the right PIN in the application itself;
//   - the gate counts wrong web PINs in a row per card (by its serial) itself, since many cards
//     never say how many tries are left: after two, it holds that card's web PINs the same way.
//     The counts are kept in the support folder, so that a restart of the services does not
//     give a web page fresh tries;
//   - web attempts reach the card one at a time.
// A refusal is a card error with the code "PIN_REQUIRED" (a PIN entered in the application
// is required), a text that says why, and the flags the card last reported, so that the
// answer carries "pinFinalTry" / "pinCountLow" as before.
//
// The application calls userEnteredPin() after the card accepted a PIN that the user typed
// in the application (a signing or PIN check started by the user succeeded).

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "foundation/Bytes.h"
#include "foundation/Clock.h"

namespace tavremul {

class WebPinGate {
public:
    using Clock = std::chrono::steady_clock;

    // Presents a web caller's PIN to the card through `attempt` (which calls the card and
    // throws its CardError) when the gate lets it, and learns from the card's answer. Throws
    // the refusal without calling `attempt` otherwise. Waits while another web attempt is at
    // the card.
    static Bytes present(const std::function<Bytes()>& attempt);

    // Throws the refusal that present() would throw now, without reaching the card; for
    // callers that can refuse before doing costly work.
    static void check();

    // The user entered the right PIN in the application, for the card `serial` (absent: the
    // card in use now): web callers may try that card again, with no delay.
    static void userEnteredPin(std::optional<std::string> serial = std::nullopt);

    // Whether web PINs for the card in use are held back until the user enters the PIN in the
    // application.
    static bool held();

    // Wrong web PINs in a row after which a card's web PINs are held.
    static constexpr int wrongLimit = 2;

    // The delay before the next web attempt after `wrongInARow` wrong PINs in a row.
    static std::chrono::milliseconds delayAfter(int wrongInARow);

    // Test seams: the clock (nullptr: the steady clock), where the serial of the card in use
    // comes from (nullptr: the card), a fresh gate (its kept counts removed too), and a gate
    // that reads its counts again as after a restart.
    static void setClockForTesting(SteadyClock clock);
    static void setCardForTesting(std::function<std::string()> serial);
    static void resetForTesting();
    static void reloadForTesting();
};

}  // namespace tavremul
