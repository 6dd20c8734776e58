/*
 * Lets PinVault run against a plain map instead of the system keyring, so tests leave the user's
 * own secrets alone. Values are kept as strings under service, slash and account; reading turns
 * them back into bytes. One mutex guards the map in each call, so calls from several threads do
 * not collide.
 */
#pragma once

// A keyring in memory for the PIN vault: one value per exact account, read with the "#app" twin
// first as the real keyring is.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Bytes.h"
#include "secrets/PinVault.h"

namespace tavremul::test {

class MemoryKeychain : public PinVault::Store {
public:
    SilentKeychain::ReadResult read(const std::string& service,
                                    const std::string& account) override {
        std::scoped_lock lock(mutex_);
        for (const std::string& a : {account + "#app", account}) {
            auto it = items_.find(service + "/" + a);
            if (it != items_.end()) return {toBytes(it->second), SilentKeychain::statusSuccess};
        }
        return {};
    }
    KeychainStatus write(const std::string& service, const std::string& account,
                         ByteView value) override {
        std::scoped_lock lock(mutex_);
        items_[service + "/" + account] = toString(value);
        return SilentKeychain::statusSuccess;
    }
    KeychainStatus deleteItem(const std::string& service, const std::string& account) override {
        // Only the exact account is erased: after "A" is deleted, a value under "A#app" stays and
        // reading "A" still returns it.
        std::scoped_lock lock(mutex_);
        return items_.erase(service + "/" + account) ? SilentKeychain::statusSuccess
                                                     : SilentKeychain::statusItemNotFound;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> items_;
};

}  // namespace tavremul::test
