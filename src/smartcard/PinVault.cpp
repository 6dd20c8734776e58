/*
 * Keeps card PINs in the keychain, one account per user and card serial, beside an older account
 * that carries the user name alone. Every access goes through the process-wide store, which can be
 * replaced, and its lock is held only while the pointer or name is fetched, not during a keychain
 * call. migrateLegacy() moves a PIN from the old account to a card's own, and forgetRefused()
 * drops one that the card turned down. PIN copies read here for comparison are wiped after use.
 */
#include "smartcard/PinVault.h"

#include <mutex>

#include <openssl/crypto.h>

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

struct Seams {
    std::mutex lock;
    std::shared_ptr<PinVault::Store> store;
    std::optional<std::string> userName;
};

Seams& seams() {
    static Seams s;
    return s;
}

// The keychain store is created on first use. Callers get shared ownership, so replacing the store
// during a call does not destroy the one in use.
std::shared_ptr<PinVault::Store> store() {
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
    // An empty name would leave the legacy account without any name, so a fixed one takes its
    // place.
    return name->empty() ? std::string("eimza") : *name;
}

// Decodes each sequence and checks its value, not only its shape. E2 82 AC gives 0x20AC, which is
// at least 0x800 and passes; E0 80 80 gives 0, an overlong form, and fails.
bool isValidUtf8(ByteView bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t b = bytes[i];
        std::size_t need = 0;
        char32_t c = 0, min = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            need = 1, c = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2, c = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3, c = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // i + need is the index of the sequence's last byte, so a sequence cut off at the end is
        // refused before it is read.
        if (i + need >= bytes.size()) return false;
        for (std::size_t j = 1; j <= need; ++j) {
            if ((bytes[i + j] & 0xC0) != 0x80) return false;
            c = (c << 6) | (bytes[i + j] & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += need + 1;
    }
    return true;
}

void wipe(std::string& s) {
    // The bytes are overwritten before clear(), which by itself only resets the length.
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

void deleteBoth(PinVault::Store& store, const std::string& account) {
    store.deleteItem(PinVault::service, account + "#app");
    store.deleteItem(PinVault::service, account);
}

}  // namespace

std::string PinVault::account(const std::string& serial) {
    return userNameOrDefault() + "#" + CardSelection::trimSerial(serial);
}

std::string PinVault::legacyAccount() {
    return userNameOrDefault();
}

std::optional<std::string> PinVault::read(const std::string& account) {
    SilentKeychain::ReadResult result = store()->read(service, account);
    if (!result.value) return std::nullopt;
    Bytes& bytes = *result.value;
    std::optional<std::string> pin;
    // An empty or malformed value counts as no saved PIN.
    if (!bytes.empty() && isValidUtf8(bytes)) pin = std::string(bytes.begin(), bytes.end());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return pin;
}

bool PinVault::write(const std::string& account, const std::string& pin) {
    return store()->write(service, account,
                          ByteView(reinterpret_cast<const std::uint8_t*>(pin.data()),
                                   pin.size())) == SilentKeychain::statusSuccess;
}

// Without a serial only the legacy entries go; with one, the card's entries go as well.
void PinVault::remove(const std::optional<std::string>& serial) {
    auto s = store();
    if (serial) deleteBoth(*s, account(*serial));
    deleteBoth(*s, legacyAccount());
}

// Moves the old PIN only when exactly one card with a non-empty serial is inserted, since
// otherwise its owner is unclear. Returns that serial after a completed move.
std::optional<std::string> PinVault::migrateLegacy(
    const std::vector<std::string>& insertedSerials) {
    std::optional<std::string> legacy = read(legacyAccount());
    if (!legacy) return std::nullopt;
    std::optional<std::string> moved;
    const std::string serial =
        insertedSerials.size() == 1 ? CardSelection::trimSerial(insertedSerials[0]) : "";
    if (!serial.empty()) {
        const std::string cardAccount = account(serial);
        std::optional<std::string> existing = read(cardAccount);
        // A PIN already saved for this card wins, and the legacy entry stays as it is.
        if (existing) {
            wipe(*existing);
        } else if (write(cardAccount, *legacy)) {
            // The old entry is deleted only after the new one reads back equal, so a failed write
            // cannot lose the PIN.
            std::optional<std::string> back = read(cardAccount);
            if (back && *back == *legacy) {
                deleteBoth(*store(), legacyAccount());
                moved = serial;
            }
            if (back) wipe(*back);
        }
    }
    wipe(*legacy);
    return moved;
}

void PinVault::forgetRefused(const std::string& serial, const std::string& refusedPin) {
    const std::string trimmed = CardSelection::trimSerial(serial);
    if (trimmed.empty() || refusedPin.empty()) return;
    const std::string cardAccount = account(trimmed);
    std::optional<std::string> saved = read(cardAccount);
    if (!saved) return;
    // A saved PIN that differs from the refused one is kept, for instance one stored since that
    // attempt.
    if (*saved == refusedPin) deleteBoth(*store(), cardAccount);
    wipe(*saved);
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
