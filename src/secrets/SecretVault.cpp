#include "secrets/SecretVault.h"

#include <cstdint>
#include <vector>

#include <openssl/crypto.h>

#include "foundation/Utf8.h"

namespace tavremul {

namespace {

// White space and line breaks in the Unicode sense.
bool isWhiteOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

SecretVaultError::SecretVaultError(std::string operation, KeychainStatus status)
    : Error("Keychain " + operation + " failed (" + std::to_string(status) +
                "): " + SilentKeychain::statusMessage(status),
            "keychain_" + operation + "_failed"),
      operation_(std::move(operation)),
      status_(status) {}

std::string SystemVault::service(const std::string& key) {
    return "tavremul-masa-" + key;
}

std::string SystemVault::account() {
    std::string name = SilentKeychain::userName();
    return name.empty() ? "tavremul" : name;
}

std::optional<std::string> SystemVault::read(const std::string& key) {
    SilentKeychain::ReadResult result = SilentKeychain::read(service(key), account());
    if (!result.value) {
        if (result.status == SilentKeychain::statusItemNotFound ||
            SilentKeychain::isLocked(result.status))
            return std::nullopt;
        throw SecretVaultError("read", result.status);
    }
    std::u32string text = utf8::decode(ByteView(*result.value));
    OPENSSL_cleanse(result.value->data(), result.value->size());
    std::size_t begin = 0, end = text.size();
    while (begin < end && isWhiteOrNewline(text[begin])) ++begin;
    while (end > begin && isWhiteOrNewline(text[end - 1])) --end;
    if (begin == end) {
        OPENSSL_cleanse(text.data(), text.size() * sizeof(char32_t));
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = begin; i < end; ++i) utf8::append(out, text[i]);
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
    if (status != SilentKeychain::statusSuccess) throw SecretVaultError("write", status);
}

void SystemVault::remove(const std::string& key) {
    const std::string name = account();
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
    return it->second;
}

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
