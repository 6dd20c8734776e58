#pragma once

// What every file signer needs from a signing device: the certificate, the key kind, a name to
// show and a function that signs a SHA-256 hash.

#include <functional>
#include <string>

#include "foundation/Bytes.h"

namespace tavremul {

struct SignerIdentity {
    Bytes certificateDER;
    bool isEC = false;      // ECDSA; otherwise RSA PKCS #1 v1.5
    std::string ownerName;  // a short name of the certificate's subject
    std::function<Bytes(ByteView hash)> signHash;

    // The identity of the card in use. The PIN reaches the card only when signHash runs, once
    // per call, each call a complete card operation. Fails with SigningError for an empty PIN
    // (the card is not touched) and with CardError from the card.
    static SignerIdentity card(const std::string& pin);
};

}  // namespace tavremul
