/*
 * Keeps short text secrets by key in two stores: the system keychain, reached through
 * SilentKeychain, and a map in memory guarded by a mutex. A keychain read decodes the stored bytes
 * to code points, trims white space at both ends and encodes the rest again as UTF-8, wiping the
 * intermediate buffers on the way. In both stores, writing an empty value removes the key, so
 * reading such a key gives nothing. Keychain failures become SecretVaultError, except that reading
 * and removing accept a missing item or a locked keychain quietly.
 */
#include "foundation/SecretVault.h"

#include <cstdint>
#include <vector>

#include <openssl/crypto.h>

namespace tavremul {

namespace {

// Does no checking of its own: c must be a valid code point, which decodeLenient ensures. U+00E9,
// for example, takes the two-byte branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void appendUtf8(std::u32string::value_type c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes UTF-8, each invalid sequence becoming U+FFFD.
std::u32string decodeLenient(ByteView bytes) {
    std::u32string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint8_t b = bytes[i];
        std::size_t need = 0;
        char32_t c = 0;
        char32_t min = 0;
        if (b < 0x80) {
            out += b;
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            need = 1, c = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2, c = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3, c = b & 0x07, min = 0x10000;
        } else {
            out += U'\uFFFD';
            ++i;
            continue;
        }
        // Each continuation byte adds six bits: E2 82 AC starts with c = 2, becomes 0x82 and ends
        // as 0x20AC. A j still at or below need afterwards means the sequence was cut short.
        std::size_t j = 1;
        for (; j <= need && i + j < bytes.size() && (bytes[i + j] & 0xC0) == 0x80; ++j)
            c = (c << 6) | (bytes[i + j] & 0x3F);
        // `min` catches overlong forms: E0 80 80 yields 0, below 0x800. Surrogates and values past
        // U+10FFFF are refused too, so appendUtf8 never meets them.
        if (j <= need || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += U'\uFFFD';
            i += (j > 1 ? j - 1 : 1);
            continue;
        }
        out += c;
        i += need + 1;
    }
    return out;
}

// White space and line breaks in the Unicode sense.
bool isWhiteOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

SecretVaultError::SecretVaultError(std::string operation, KeychainStatus status)
    : operation_(std::move(operation)), status_(status) {
    // Built from the members, since the parameter has already been moved from.
    message_ = "Keychain " + operation_ + " failed (" + std::to_string(status_) +
               "): " + SilentKeychain::statusMessage(status_);
}

// Part of the identity of stored items: with another prefix, secrets written earlier would no
// longer be found.
std::string SystemVault::service(const std::string& key) {
    return "tavremul-masa-" + key;
}

std::string SystemVault::account() {
    std::string name = SilentKeychain::userName();
    // Read, write and remove all take the account from here, so the fallback has to stay the same
    // for them to meet the same item.
    return name.empty() ? "tavremul" : name;
}

std::optional<std::string> SystemVault::read(const std::string& key) {
    SilentKeychain::ReadResult result = SilentKeychain::read(service(key), account());
    // A locked keychain looks to the caller just like a missing secret; other failures throw.
    if (!result.value) {
        if (result.status == SilentKeychain::statusItemNotFound ||
            SilentKeychain::isLocked(result.status))
            return std::nullopt;
        throw SecretVaultError("read", result.status);
    }
    // Trimming works on code points because some white space takes several bytes, such as U+00A0,
    // stored as C2 A0.
    std::u32string text = decodeLenient(*result.value);
    // OPENSSL_cleanse is used since a plain memset on a buffer about to be freed may be optimised
    // away.
    OPENSSL_cleanse(result.value->data(), result.value->size());
    std::size_t begin = 0, end = text.size();
    while (begin < end && isWhiteOrNewline(text[begin])) ++begin;
    while (end > begin && isWhiteOrNewline(text[end - 1])) --end;
    // A value of white space alone counts as absent; the decoded copy is wiped on this path as
    // well.
    if (begin == end) {
        OPENSSL_cleanse(text.data(), text.size() * sizeof(char32_t));
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = begin; i < end; ++i) appendUtf8(text[i], out);
    OPENSSL_cleanse(text.data(), text.size() * sizeof(char32_t));
    return out;
}

void SystemVault::write(const std::string& key, const std::string& value) {
    if (value.empty()) {
        remove(key);
        return;
    }
    KeychainStatus status = SilentKeychain::write(
        service(key), account(),
        ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    // Unlike read and remove, a locked keychain is an error here, because the value was not
    // stored.
    if (status != SilentKeychain::statusSuccess) throw SecretVaultError("write", status);
}

void SystemVault::remove(const std::string& key) {
    const std::string name = account();
    // Two items can exist for one key, and both deletions are tried whatever the first returns.
    // The plain item's status decides, unless that item was not found; then the twin's does.
    KeychainStatus twin = SilentKeychain::deleteItem(service(key), name + "#app");
    KeychainStatus plain = SilentKeychain::deleteItem(service(key), name);
    KeychainStatus status = plain == SilentKeychain::statusItemNotFound ? twin : plain;
    if (status == SilentKeychain::statusSuccess || status == SilentKeychain::statusItemNotFound ||
        SilentKeychain::isLocked(status))
        return;
    throw SecretVaultError("delete", status);
}

std::optional<std::string> MemoryVault::read(const std::string& key) {
    std::scoped_lock lock(lock_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    // The copy is made while the lock is still held.
    return it->second;
}

// Values are kept exactly as given; the trimming of SystemVault does not happen here.
void MemoryVault::write(const std::string& key, const std::string& value) {
    std::scoped_lock lock(lock_);
    if (value.empty())
        values_.erase(key);
    else
        values_[key] = value;
}

void MemoryVault::remove(const std::string& key) {
    std::scoped_lock lock(lock_);
    values_.erase(key);
}

}  // namespace tavremul
