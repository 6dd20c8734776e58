#pragma once

// A SoftHSM2 software token as the card: its own configuration and token folder in a temporary
// folder (SOFTHSM2_CONF points there while the object lives), tokens made with softhsm2-util and
// filled with pkcs11-tool. Tokens are found by label, never by slot number. While it lives,
// "EIMZA_PKCS11_LIB" names the SoftHSM2 module.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "foundation/Bytes.h"

namespace tavremul::test {

class SoftHsmToken {
public:
    static constexpr const char* module = "/usr/lib/softhsm/libsofthsm2.so";

    SoftHsmToken();
    ~SoftHsmToken();

    // A private copy of a token folder that `prepare` fills once per build tree (FixtureCache.h):
    // making tokens and importing keys costs many child processes, copying costs none. The
    // tokens hold keys of the shared test PKI (TestPki.h), so the cached folder belongs to that
    // PKI: once the PKI is made anew, `prepare` fills a new one.
    static std::unique_ptr<SoftHsmToken> fromCache(
        const std::string& name, const std::function<void(SoftHsmToken&)>& prepare);

    // Creates an empty token and returns its serial.
    std::string addToken(const std::string& label, const std::string& pin = "123456",
                         const std::string& soPin = "87654321");

    // Imports a signer into the token with this label: a PEM private key (optionally marked
    // always-authenticate) and its DER certificate under the same CKA_ID (hex, e.g. "01").
    void importSigner(const std::string& label, const std::string& pin,
                      const std::filesystem::path& keyPem, ByteView certDer,
                      const std::string& idHex, bool alwaysAuthenticate = false);

    // A new token holding one signer, as a card usually does; returns the token's serial.
    std::string addCard(const std::string& label, const std::string& pin,
                        const std::filesystem::path& keyPem, ByteView certDer,
                        const std::string& idHex = "01", bool alwaysAuthenticate = false);

    // The serial of the token with this label; empty when there is none.
    std::string serialOf(const std::string& label) const;
    // Label -> serial of every initialized token.
    std::map<std::string, std::string> serials() const;

    std::filesystem::path folder() const { return folder_; }

private:
    explicit SoftHsmToken(const std::filesystem::path& folder);
    void configure();

    TempDir dir_;
    std::filesystem::path folder_;
    std::unique_ptr<ScopedEnv> conf_;
    std::unique_ptr<ScopedEnv> lib_;
};

// The shared test PKI's RSA-2048 and P-256 signers, each on a token of its own (key and
// certificate under CKA_ID "01"): a private copy of tokens made once per build tree.
struct SignerCards {
    static constexpr const char* pin = "123456";
    static constexpr const char* rsaLabel = "Signer RSA";
    static constexpr const char* ecLabel = "Signer EC";

    SignerCards();

    std::unique_ptr<SoftHsmToken> hsm;
    std::string rsa, ec;  // the tokens' serials
};

}  // namespace tavremul::test
