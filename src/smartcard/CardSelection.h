#pragma once

// Which of several inserted tokens the card layer works with, and which PIN was entered for
// which card in this run, so that a PIN meant for one card is never tried on another (a wrong
// try counts against the card's retry counter).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavremul::CardSelection {

// "secili-kart.txt" in the support folder: the chosen token serial, UTF-8, no line end.
std::filesystem::path file();

// The chosen serial, trimmed of NUL and space at both ends; absent when unreadable or empty.
std::optional<std::string> selectedSerial();

// Stores the chosen serial (trimmed) atomically; an absent or empty value removes the file.
// Failures are ignored: the previous state stays.
void setSelectedSerial(const std::optional<std::string>& serial);

struct SlotChoice {
    int index = -1;                    // the chosen slot, -1 on failure
    std::optional<std::string> error;  // "NO_TOKEN" or "CARD_SELECTION_REQUIRED" on failure
};

// The slot to use among the token serials in slot order: the one matching the selection, else
// the only token, else a failure.
SlotChoice slotIndex(const std::vector<std::string>& serials,
                     const std::optional<std::string>& selected);

// Remembers, for this process only, that `pin` was entered for the card `serial`.
void bind(const std::string& pin, const std::string& serial);

// "PIN_CARD_MISMATCH" when this PIN was bound only to other cards than `slotSerial`; absent to
// go on (also for a PIN never bound).
std::optional<std::string> pinDecision(const std::string& pin, const std::string& slotSerial);

// NUL and space characters (only those two) removed from both ends.
std::string trimSerial(std::string_view text);

// Forgets every binding (tests only).
void resetBindingsForTesting();

}  // namespace tavremul::CardSelection
