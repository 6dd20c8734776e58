/*
 * Chooses the token to work with and reports when a PIN is bound to other cards only. The choice
 * is one serial kept in a file, which slotIndex() weighs against the tokens present. bind()
 * records a PIN's fingerprint with a serial in process memory, and pinDecision() consults those
 * records under the same mutex. Serials are trimmed on both sides of each comparison, so padding
 * does not matter.
 */
#include "smartcard/CardSelection.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "foundation/AtomicFile.h"
#include "foundation/SupportFolder.h"

namespace tavremul::CardSelection {

namespace fs = std::filesystem;

namespace {

std::mutex& lock() {
    static std::mutex m;
    return m;
}

std::map<std::string, std::set<std::string>>& bindings() {
    static std::map<std::string, std::set<std::string>> b;
    return b;
}

// A random key made on first use in each process and never stored or shown; fingerprints made
// with it mean nothing outside this process.
const std::array<unsigned char, 32>& bindingKey() {
    static const std::array<unsigned char, 32> key = [] {
        std::array<unsigned char, 32> k{};
        // A throw here leaves the static uninitialised, so the next call tries again.
        if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
            throw std::runtime_error("random source unavailable");
        }
        return k;
    }();
    return key;
}

std::string fingerprint(const std::string& pin) {
    const auto& key = bindingKey();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), mac, &macLen);
    // Base64 length plus the NUL that EVP_EncodeBlock appends: a 32-byte MAC gives 4 * 11 + 1 =
    // 45, and resizing to the returned 44 cuts the NUL off.
    std::string out(4 * ((macLen + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac,
                                  static_cast<int>(macLen));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

std::string trimSerial(std::string_view text) {
    auto strip = [](char c) { return c == '\0' || c == ' '; };
    std::size_t b = 0, e = text.size();
    while (b < e && strip(text[b])) ++b;
    while (e > b && strip(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

fs::path file() {
    return supportFolder() / "secili-kart.txt";
}

std::optional<std::string> selectedSerial() {
    const auto bytes = readFileBytes(file(), 64 * 1024);
    if (!bytes) return std::nullopt;
    std::string value = trimSerial(std::string(bytes->begin(), bytes->end()));
    if (value.empty()) return std::nullopt;
    return value;
}

void setSelectedSerial(const std::optional<std::string>& serial) {
    const std::string value = trimSerial(serial.value_or(""));
    std::error_code ec;
    // An absent or blank serial clears the choice by deleting the file.
    if (value.empty()) {
        fs::remove(file(), ec);
        return;
    }
    try {
        ensureSupportFolder();
        writeFileAtomically(file(), std::string_view(value), 0600);
    } catch (const std::exception&) {
        // The previous selection stays.
    }
}

SlotChoice slotIndex(const std::vector<std::string>& serials,
                     const std::optional<std::string>& selected) {
    if (serials.empty()) return {-1, "NO_TOKEN"};
    const std::string wanted = trimSerial(selected.value_or(""));
    if (!wanted.empty()) {
        for (std::size_t i = 0; i < serials.size(); ++i) {
            if (trimSerial(serials[i]) == wanted) return {static_cast<int>(i), std::nullopt};
        }
    }
    // A lone token is taken even if another serial was selected. With two or more, a missing or
    // unmatched selection goes back to the caller: tokens A and B with C selected give -1 and
    // CARD_SELECTION_REQUIRED.
    if (serials.size() == 1) return {0, std::nullopt};
    return {-1, "CARD_SELECTION_REQUIRED"};
}

void bind(const std::string& pin, const std::string& serial) {
    if (pin.empty()) return;
    std::scoped_lock guard(lock());
    bindings()[fingerprint(pin)].insert(trimSerial(serial));
}

std::optional<std::string> pinDecision(const std::string& pin, const std::string& slotSerial) {
    if (pin.empty()) return std::nullopt;
    std::scoped_lock guard(lock());
    const auto it = bindings().find(fingerprint(pin));
    // A PIN without a binding passes, and one PIN may be bound to several cards: bound to A alone
    // it is a mismatch for B, until bind() has added B as well.
    if (it != bindings().end() && !it->second.empty() &&
        !it->second.count(trimSerial(slotSerial))) {
        return "PIN_CARD_MISMATCH";
    }
    return std::nullopt;
}

void resetBindingsForTesting() {
    std::scoped_lock guard(lock());
    bindings().clear();
}

}  // namespace tavremul::CardSelection
