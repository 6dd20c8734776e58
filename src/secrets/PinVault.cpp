/*
 * Saves card PINs as keyring items, one account per user name and card serial, and moves a PIN
 * saved under the user name alone to its card's account. Public operations reach the keyring
 * through one replaceable Store, by default a plain forwarder to SilentKeychain. read() treats an
 * empty or non-UTF-8 item as no PIN, and the functions here wipe the PIN copies they read for
 * comparison; a caller of read() must wipe the one it gets.
 */
#include "secrets/PinVault.h"

#include <mutex>

#include <openssl/crypto.h>

#include "foundation/Utf8.h"
#include "foundation/Wipe.h"
#include "smartcard/CardSelection.h"

namespace tavremul {

namespace {

class KeychainStore : public PinVault::Store {
public:
    SilentKeychain::ReadResult read(const std::string& service,
                                    const std::string& account) override {
        return SilentKeychain::read(service, account);
    }
    KeychainStatus write(const std::string& service, const std::string& account,
                         ByteView value) override {
        return SilentKeychain::write(service, account, value);
    }
    KeychainStatus deleteItem(const std::string& service, const std::string& account) override {
        return SilentKeychain::deleteItem(service, account);
    }
};

// Shared by the functions below under one lock. A null store makes pinVaultStore() create the
// keyring one; an absent user name falls back to SilentKeychain's.
struct Seams {
    std::mutex lock;
    std::shared_ptr<PinVault::Store> store;
    std::optional<std::string> userName;
};

Seams& seams() {
    static Seams s;
    return s;
}

// Returns a shared pointer so that the store outlives a replacement made during a call, and so
// that keyring access happens after the lock is released.
std::shared_ptr<PinVault::Store> pinVaultStore() {
    Seams& s = seams();
    std::scoped_lock lock(s.lock);
    if (!s.store) s.store = std::make_shared<KeychainStore>();
    return s.store;
}

std::string userNameOrDefault() {
    std::optional<std::string> name;
    {
        Seams& s = seams();
        std::scoped_lock lock(s.lock);
        name = s.userName;
    }
    if (!name) name = SilentKeychain::userName();
    return name->empty() ? std::string("eimza") : *name;
}

// Statuses are ignored, so the second item is tried whatever became of the first.
void deleteBoth(PinVault::Store& pinVaultStore, const std::string& account) {
    pinVaultStore.deleteItem(PinVault::service, account + "#app");
    pinVaultStore.deleteItem(PinVault::service, account);
}

}  // namespace

std::string PinVault::account(const std::string& serial) {
    // For the user name "user" and the serial "1234" the account is "user#1234"; the legacy
    // account is just "user".
    return userNameOrDefault() + "#" + CardSelection::trimSerial(serial);
}

std::string PinVault::legacyAccount() {
    return userNameOrDefault();
}

std::optional<std::string> PinVault::read(const std::string& account) {
    SilentKeychain::ReadResult result = pinVaultStore()->read(service, account);
    if (!result.value) return std::nullopt;
    Bytes& bytes = *result.value;
    std::optional<std::string> pin;
    if (!bytes.empty() && utf8::isValid(bytes)) pin = std::string(bytes.begin(), bytes.end());
    // Unlike a plain memset, this clearing is not optimised away although the buffer is about to
    // be freed.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return pin;
}

bool PinVault::write(const std::string& account, const std::string& pin) {
    return pinVaultStore()->write(service, account,
                                  ByteView(reinterpret_cast<const std::uint8_t*>(pin.data()),
                                           pin.size())) == SilentKeychain::statusSuccess;
}

void PinVault::remove(const std::optional<std::string>& serial) {
    auto s = pinVaultStore();
    if (serial) deleteBoth(*s, account(*serial));
    // The legacy item goes too, with or without a serial; otherwise a later migrateLegacy() could
    // bring the removed PIN back under a card.
    deleteBoth(*s, legacyAccount());
}

std::optional<std::string> PinVault::migrateLegacy(
    const std::vector<std::string>& insertedSerials) {
    std::optional<std::string> legacy = read(legacyAccount());
    if (!legacy) return std::nullopt;
    std::optional<std::string> moved;
    // With no card or several inserted, nothing tells which one the old PIN belongs to, so the
    // serial stays empty and the legacy item is left in place.
    const std::string serial =
        insertedSerials.size() == 1 ? CardSelection::trimSerial(insertedSerials[0]) : "";
    if (!serial.empty()) {
        const std::string cardAccount = account(serial);
        std::optional<std::string> existing = read(cardAccount);
        // A PIN already saved for the card wins over the legacy one, which then stays where it is.
        if (existing) {
            wipeString(*existing);
        } else if (write(cardAccount, *legacy)) {
            // Read back and compared before the legacy items are deleted, so that a write that did
            // not take effect cannot lose the only copy.
            std::optional<std::string> back = read(cardAccount);
            if (back && *back == *legacy) {
                deleteBoth(*pinVaultStore(), legacyAccount());
                moved = serial;
            }
            if (back) wipeString(*back);
        }
    }
    wipeString(*legacy);
    return moved;
}

void PinVault::forgetRefused(const std::string& serial, const std::string& refusedPin) {
    const std::string trimmed = CardSelection::trimSerial(serial);
    if (trimmed.empty() || refusedPin.empty()) return;
    const std::string cardAccount = account(trimmed);
    std::optional<std::string> saved = read(cardAccount);
    if (!saved) return;
    // Deletes only on an exact match, so a newer PIN saved for the card since then survives.
    if (*saved == refusedPin) deleteBoth(*pinVaultStore(), cardAccount);
    wipeString(*saved);
}

void PinVault::setStoreForTesting(std::shared_ptr<Store> replacement) {
    Seams& s = seams();
    std::scoped_lock lock(s.lock);
    s.store = std::move(replacement);
}

void PinVault::setUserNameForTesting(std::optional<std::string> name) {
    Seams& s = seams();
    std::scoped_lock lock(s.lock);
    s.userName = std::move(name);
}

}  // namespace tavremul
