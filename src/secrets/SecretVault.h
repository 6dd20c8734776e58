#pragma once

// Where the desk client and the desk manager keep their secrets (such as each desk source's
// refresh token) without knowing where they live: the login keyring (SystemVault) or memory
// (MemoryVault, for the desk self-test).

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Error.h"
#include "secrets/SilentKeychain.h"

namespace tavremul {

// A keyring access that failed. Carries the operation ("read", "write" or "delete") and the
// keychain status; its description is "Keychain <operation> failed (<status>): <message>", its
// code "keychain_<operation>_failed".
class SecretVaultError : public Error {
public:
    SecretVaultError(std::string operation, KeychainStatus status);
    const std::string& operation() const { return operation_; }
    KeychainStatus status() const { return status_; }

private:
    std::string operation_;
    KeychainStatus status_;
};

class SecretVault {
public:
    virtual ~SecretVault() = default;
    // The value of the key, or absent.
    virtual std::optional<std::string> read(const std::string& key) = 0;
    // Stores the value; an empty value removes the key.
    virtual void write(const std::string& key, const std::string& value) = 0;
    // Removes the key ("delete" of the vault; that word is taken in C++).
    virtual void remove(const std::string& key) = 0;
};

// The login keyring through SilentKeychain: service "tavremul-masa-" + key, account the user's
// login name (or "tavremul"), the "#app" twin rule. Stateless; usable from any thread.
class SystemVault : public SecretVault {
public:
    std::optional<std::string> read(const std::string& key) override;
    void write(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;

    static std::string service(const std::string& key);
    static std::string account();
};

// Secrets in memory; never fails. Operations are serialised by its own lock.
class MemoryVault : public SecretVault {
public:
    std::optional<std::string> read(const std::string& key) override;
    void write(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;

private:
    std::mutex lock_;
    std::map<std::string, std::string> values_;
};

}  // namespace tavremul
