#pragma once

// Saved card PINs: when the user asks for it, one PIN per card is kept in the login keyring so
// that it survives restarts. Items: service "tavremul-pin", account the user's login name (or
// "eimza") + "#" + the card serial, value the PIN as UTF-8, each with its "#app" twin. An older
// single PIN not tied to a card (account = the user name alone) is only read, moved to a card
// and deleted.
//
// Nothing here fails: keyring problems become absent PINs and false writes. PINs are never
// logged or put into error texts, and buffers that held one are wiped.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "secrets/SilentKeychain.h"

namespace tavremul {

class PinVault {
public:
    static constexpr const char* service = "tavremul-pin";

    // The keyring operations the vault needs (with the "#app" twin rule for reads and writes).
    // The product uses SilentKeychain; tests may put an in-memory store in its place.
    class Store {
    public:
        virtual ~Store() = default;
        virtual SilentKeychain::ReadResult read(const std::string& service,
                                                const std::string& account) = 0;
        virtual KeychainStatus write(const std::string& service, const std::string& account,
                                     ByteView value) = 0;
        // Deletes exactly this account's item.
        virtual KeychainStatus deleteItem(const std::string& service,
                                          const std::string& account) = 0;
    };

    // The account of a card: user name (or "eimza") + "#" + the serial trimmed of NUL and space.
    static std::string account(const std::string& serial);
    // The account of the older per-user PIN.
    static std::string legacyAccount();

    // The PIN of an account (strict UTF-8; invalid bytes, a missing item or an empty text give
    // absent). Keyring statuses are not reported.
    static std::optional<std::string> read(const std::string& account);
    // True when the keyring took it.
    static bool write(const std::string& account, const std::string& pin);
    // Deletes the card's items (twin, then plain) when a serial is given, and always the legacy
    // items. Statuses are ignored. ("delete" of the vault; that word is taken in C++.)
    static void remove(const std::optional<std::string>& serial);
    // Moves the legacy PIN to the only inserted card when that card has none saved yet; returns
    // the trimmed serial that received it, or absent.
    static std::optional<std::string> migrateLegacy(
        const std::vector<std::string>& insertedSerials);

    // Deletes the card's saved PIN when it is `refusedPin` (the card refused it as incorrect),
    // so automatic signers never spend the card's retries on it again. A different saved PIN
    // stays. The legacy item is left alone.
    static void forgetRefused(const std::string& serial, const std::string& refusedPin);

    // Test seams: the store (nullptr: the keyring again) and the user name (absent: the real
    // one).
    static void setStoreForTesting(std::shared_ptr<Store> store);
    static void setUserNameForTesting(std::optional<std::string> name);
};

}  // namespace tavremul
