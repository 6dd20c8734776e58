#pragma once

// Throw-away OpenPGP release keys for tests of the installer package check: two ed25519 signing
// keys with the same user id, made with `gpg --batch` in a private GNUPGHOME, a keyring file with
// both public keys (as the application's release keyring is written), and detached signatures
// as a release would carry them ("<package>.sig"). The agent started for the signing is stopped
// when the object dies.

#include <filesystem>
#include <map>
#include <string>

#include "TestSupport.h"

namespace tavremul::test {

class ReleaseKeys {
public:
    static constexpr const char* userId = "Tavremul Release <release@tavremul.invalid>";

    ReleaseKeys();
    ~ReleaseKeys();
    ReleaseKeys(const ReleaseKeys&) = delete;
    ReleaseKeys& operator=(const ReleaseKeys&) = delete;

    std::string good;               // fingerprint of the key the tests pin
    std::string other;              // fingerprint of another key with the same user id
    std::filesystem::path keyring;  // both public keys

    // Writes the detached binary signature of `file` by the key `fingerprint` to "<file>.sig".
    void sign(const std::filesystem::path& file, const std::string& fingerprint) const;

    // The test-only settings that make the program trust `keyring` and `good`.
    std::map<std::string, std::string> settings() const;

private:
    std::string generate() const;

    TempDir dir_;
    std::filesystem::path home_;
};

}  // namespace tavremul::test
