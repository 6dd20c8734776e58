#include "signature/SignerIdentity.h"

#include <chrono>

// The signers' error type is header-only; the card identity fails with it for an empty PIN.
#include "signature/SigningError.h"
#include "smartcard/Pkcs11.h"

namespace tavremul {

SignerIdentity SignerIdentity::card(const std::string& pin) {
    if (pin.empty()) throw SigningError::fromKey("core_sign_pin_not_entered");
    const CardCertificate certificate = Pkcs11::certificate();
    Pkcs11::ensureValid(certificate.der(), std::chrono::system_clock::now());
    SignerIdentity identity;
    identity.certificateDER = certificate.der();
    identity.isEC = certificate.isEC();
    identity.ownerName = certificate.subjectSummary();
    identity.signHash = [pin](ByteView hash) { return Pkcs11::signHash(hash, pin); };
    return identity;
}

}  // namespace tavremul
