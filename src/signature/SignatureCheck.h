#pragma once

// The signature tests of revocation material: whether a public key verifies a signature, whether
// one certificate issued another, and the digests the collectors need. Anything that cannot be
// built (unknown algorithm, unreadable key, wrong key type) counts as "does not verify".

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/Bytes.h"
#include "foundation/Digest.h"
#include "foundation/X509Cert.h"

namespace tavremul::SignatureCheck {

// True when the key of `publicKeyInfo` (a DER SubjectPublicKeyInfo) verifies `signature` over
// `message` with the scheme; RSA schemes need an RSA key and ECDSA schemes an EC key.
bool verify(ByteView publicKeyInfo, SignatureScheme scheme, ByteView message,
            ByteView signature) noexcept;

// The same with the scheme named by a dotted signature-algorithm identifier.
bool verify(ByteView publicKeyInfo, std::string_view algorithmOid, ByteView message,
            ByteView signature) noexcept;

// What an RSASSA-PSS signature was made with: the message digest, the digest of the MGF1 mask
// and the salt length (the trailer is always 0xBC).
struct PssParameters {
    DigestAlgorithm digest = DigestAlgorithm::sha1;
    DigestAlgorithm maskDigest = DigestAlgorithm::sha1;
    std::int64_t saltLength = 20;
};

// The parameters of an RSASSA-PSS AlgorithmIdentifier (`parameters`: the complete element after
// the identifier, or empty when there is none), with the defaults for what it leaves out. Absent
// when they cannot be read or name a digest of fewer than 256 bits, another mask function or
// another trailer: such signatures are not accepted.
std::optional<PssParameters> pssParameters(ByteView parameters) noexcept;

// True when the RSA key of `publicKeyInfo` verifies the RSASSA-PSS `signature` over `message`.
bool verifyPss(ByteView publicKeyInfo, const PssParameters& parameters, ByteView message,
               ByteView signature) noexcept;

// `certificate` was issued by `candidate`: the candidate's subject equals the certificate's
// issuer byte for byte and the candidate's key verifies the certificate's signature.
bool issuedBy(const X509Cert& certificate, const X509Cert& candidate) noexcept;

// Issued by itself under the same test.
bool selfSigned(const X509Cert& certificate) noexcept;

// The certificate's extended key usage extension lists the purpose (dotted identifier).
bool hasExtendedKeyUsage(const X509Cert& certificate, std::string_view purposeOid) noexcept;

}  // namespace tavremul::SignatureCheck
