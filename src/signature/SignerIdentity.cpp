#include "signature/SignerIdentity.h"

#include <algorithm>
#include <chrono>
#include <memory>

// The signers' error type is header-only; the card identity fails with it for an empty PIN.
#include "foundation/Wipe.h"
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
    // The PIN lives in one wiped buffer that every copy of the identity shares (reserved
    // first, so that no copy of it is left behind unwiped), gone with the last of them.
    auto held = std::make_shared<WipedText>();
    held->text.reserve(std::max<std::size_t>(pin.size(), 32));
    held->text.assign(pin);
    identity.signHash = [held](ByteView hash) { return Pkcs11::signHash(hash, held->text); };
    return identity;
}

}  // namespace tavremul
