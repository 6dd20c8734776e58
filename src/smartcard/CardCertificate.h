#pragma once

// The signing certificate read from the token, with the few properties the pages, the local
// services and the card layer ask of it.

#include <memory>
#include <optional>
#include <string>

#include "foundation/Bytes.h"

typedef struct x509_st X509;

namespace tavremul {

class CardCertificate {
public:
    // The certificate exactly as stored in the token's CKA_VALUE; absent when the bytes are not
    // one DER certificate the platform accepts.
    static std::optional<CardCertificate> make(ByteView der);

    const Bytes& der() const { return der_; }

    // True for an elliptic-curve public key (signers then use ECDSA, else RSA PKCS #1 v1.5).
    bool isEC() const;
    // Size of the public key in bits; 0 when unknown.
    int keySizeBits() const;
    // The common name of the issuer; empty when there is none.
    std::string issuerName() const;
    // The subject's common name for display (else its e-mail address, organization or unit);
    // empty when the name holds none of them.
    std::string subjectSummary() const;
    // The key usage extension has the nonRepudiation (contentCommitment) bit.
    bool hasNonRepudiation() const;

    // The platform certificate object made from der.
    X509* ref() const { return ref_.get(); }

private:
    CardCertificate(Bytes der, std::shared_ptr<X509> ref)
        : der_(std::move(der)), ref_(std::move(ref)) {}
    Bytes der_;
    std::shared_ptr<X509> ref_;
};

}  // namespace tavremul
