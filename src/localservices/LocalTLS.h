#pragma once

// The identity of the TLS listener of the local signing API: a P-256 private key kept in the
// secret store, a local root certificate that the application makes and signs itself (limited
// by name constraints to "localhost", 127.0.0.1 and ::1), and a service certificate for those
// three names issued by that root. The material is reused while it is valid for more than 30
// more days, otherwise made anew; the root's own key lives only while the material is made.
//
// Trust: after the listener has started, the user is asked once, in the application's own
// dialog (the confirmation hook), whether the root may be added to the browsers' NSS databases
// (~/.pki/nssdb and the Firefox profiles) as a TLS root; after a refusal, not again for 7 days.
// The system-wide trust store is never touched.
//
// The private key is stored only in the secret store (as a PEM text under its own account);
// it never reaches a plain file, a log, an exception text or a child process's arguments.
//
// Process-wide seams (secret store, clock, settings file, the dialog, the NSS databases and the
// certutil program) live in one Environment that the application installs at start-up and tests
// replace. Every function takes a copy of it when called; none holds a lock while it works.

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Bytes.h"
#include "foundation/Clock.h"
#include "foundation/Error.h"
#include "localservices/http/LocalHTTPServer.h"
#include "secrets/SecretVault.h"
#include "secrets/SilentKeychain.h"

namespace tavremul {

class LocalTLS {
public:
    // The failure of makeMaterial(): the secret store refused an item (keychain, with its
    // status), the key stored beside the certificate could not be paired with it (identity,
    // with a status), or a certificate could not be made or signed (certificate). Its message is
    // the localized description, its code the text key of it.
    class TLSError : public Error {
    public:
        enum class Kind { keychain, identity, certificate };
        TLSError(Kind kind, KeychainStatus status);
        Kind kind() const { return kind_; }
        KeychainStatus status() const { return status_; }  // 0 for certificate

    private:
        Kind kind_;
        KeychainStatus status_;
    };

    // What the TLS listener needs. `identity` serves the service certificate with the stored
    // private key (held in memory by its configure callback, never as bytes).
    struct Material {
        LocalHTTPTLSOptions identity;
        Bytes leaf;  // the service certificate, DER
        Bytes root;  // the local root certificate, DER
    };

    // "the ECDSA signature of these bytes" as the certificates carry it (DER SEQUENCE of r, s);
    // empty when signing fails.
    using Signer = std::function<Bytes(ByteView toBeSigned, EVP_PKEY* key)>;

    struct Environment {
        // Where the material lives. Default: the login keyring under service "tavremul-tls".
        std::shared_ptr<SecretVault> vault;
        // Default: the system clock.
        WallClock now;
        // The small settings file holding "localTLSTrustDeclinedAt". Default (empty path):
        // "local-tls.json" in the support folder.
        std::filesystem::path settingsFile;
        // The application's dialog: true when the user agrees that the root be trusted.
        // Absent: nobody can be asked, so nothing is requested and nothing is recorded.
        std::function<bool(const Material&)> confirmTrust;
        // The NSS databases to trust the root in. Default: defaultNssDatabases().
        std::function<std::vector<std::filesystem::path>()> nssDatabases;
        // The certutil program (absolute path).
        std::filesystem::path certutil = "/usr/bin/certutil";
        // Default: ECDSA with SHA-256 through OpenSSL.
        Signer sign;
    };

    // Service of the three stored items and the key; accounts "leaf", "root", "expires", "key".
    static constexpr const char* service = "tavremul-tls";
    static constexpr const char* keyAccount = "key";
    // The user setting of the last refusal (seconds since 1970 in the settings file).
    static constexpr const char* declinedKey = "localTLSTrustDeclinedAt";
    static constexpr const char* rootCommonName = "Tavremul Local Root";
    static constexpr const char* serviceCommonName = "Tavremul Local Service";

    static constexpr std::chrono::seconds backdate{3600};
    static constexpr std::chrono::seconds rootLifetime{71712000};     // 830 days
    static constexpr std::chrono::seconds serviceLifetime{69120000};  // 800 days
    static constexpr std::chrono::seconds renewBefore{2592000};       // 30 days
    static constexpr std::chrono::seconds askAgainAfter{604800};      // 7 days

    static void setEnvironment(Environment environment);
    // The installed environment with every absent member filled with its default.
    static Environment environment();

    // The stored material when it can be reused, else nothing. Never fails.
    static std::optional<Material> storedMaterial();

    // Removes the old material, makes and stores a new key, root and service certificate, and
    // returns the new material. Throws TLSError; a failure before the items are written leaves
    // nothing stored.
    static Material makeMaterial();

    // Deletes the stored key and items. Never fails; missing items are not an error.
    static void removeKeys();

    // Whether the service certificate, with the root beside it, is valid for a TLS server named
    // "127.0.0.1" now, and the root is a trusted TLS root in every NSS database.
    static bool isTrusted(const Material& material);

    // Asks for trust when needed: not when already trusted, not within 7 days of a refusal;
    // otherwise asks the confirmation hook, and after a yes adds the root to the NSS databases.
    // A refusal or a failure stores the current time under "localTLSTrustDeclinedAt".
    static void requestTrustIfNeeded(const Material& material);

    // Adds the root as a trusted TLS root ("C,,") to each database, creating ~/.pki/nssdb-like
    // folders that do not exist yet. certutil runs from an argument vector; the root reaches it
    // through a temporary file. True when every database took it.
    static bool trustRoot(const Material& material,
                          const std::vector<std::filesystem::path>& databases,
                          const std::filesystem::path& certutil);

    // Removes every root of this application (nickname "Tavremul Local Root " and 8 hexadecimal
    // digits) from each database; other certificates stay. Returns "<database>: <nickname>" for
    // each removed root. Never throws.
    static std::vector<std::string> removeTrustedRoots(
        const std::vector<std::filesystem::path>& databases, const std::filesystem::path& certutil);

    // ~/.pki/nssdb, then every Firefox profile folder that holds a "cert9.db".
    static std::vector<std::filesystem::path> defaultNssDatabases();

    // The nickname of a root in the NSS databases: the common name and the first 8 hexadecimal
    // digits of the SHA-256 of its DER, so that a newer root never hides an older one.
    static std::string nickname(ByteView rootDer);

    // The stored refusal time, if any.
    static std::optional<std::chrono::system_clock::time_point> declinedAt();

    // The secret store of the product: items of service "tavremul-tls" in the login keyring,
    // values stored byte for byte.
    class KeychainVault : public SecretVault {
    public:
        std::optional<std::string> read(const std::string& key) override;
        void write(const std::string& key, const std::string& value) override;
        void remove(const std::string& key) override;
    };
};

}  // namespace tavremul
