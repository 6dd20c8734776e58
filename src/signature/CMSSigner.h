#pragma once

// The one builder of CMS signatures: a detached SignedData with SHA-256, one signer, the CAdES-BES
// signed attributes and, when asked, an RFC 3161 signature timestamp. The same bytes serve as a
// ".p7s" file and as the contents of a PDF signature. The signer never holds a key: it hands the
// digest of the signed attributes to a callback (in practice the card) and wraps the answer.

#include <chrono>
#include <functional>
#include <optional>

#include "foundation/Bytes.h"
#include "foundation/X509Cert.h"
#include "signature/TimestampClient.h"

namespace tavremul {

namespace CMSSigner {

// Signs a 32-byte SHA-256 digest: RSA PKCS #1 v1.5, or ECDSA as raw r || s or DER.
using SignHash = std::function<Bytes(ByteView digest)>;

// The DER ContentInfo of a detached signature over `content`. A timestamp that cannot be had
// never fails the call: it is recorded in `outcome` and the signature goes without it.
// `signingTime` becomes the signing-time attribute; PAdES signatures pass none, since their time
// is the signature dictionary's /M and PAdES baseline signatures must not carry the attribute.
// Throws DER::DERError for an unreadable certificate, SigningError for an undecodable ECDSA
// value, and whatever `signHash` throws, unchanged.
Bytes sign(ByteView content, ByteView certificateDER, bool isEC, bool timestamp,
           std::optional<std::chrono::system_clock::time_point> signingTime,
           TimestampOutcome* outcome, const SignHash& signHash);

// The same over content already hashed: `contentDigest` is its SHA-256 digest, so that content
// too large to hold in memory is signed as it streams past.
Bytes signDigest(ByteView contentDigest, ByteView certificateDER, bool isEC, bool timestamp,
                 std::optional<std::chrono::system_clock::time_point> signingTime,
                 TimestampOutcome* outcome, const SignHash& signHash);

// An ECDSA signature as the X9.62 DER SEQUENCE { r, s }: DER input is returned unchanged, raw
// r || s of even, non-zero length is split in halves; anything else fails with SigningError
// "core_cms_ecdsa_decode_failed".
Bytes ecdsaDER(ByteView signature);

// The process-wide timestamp function (hash in, token out) used when a caller passes none.
using TimestampSource = std::function<Bytes(ByteView hash)>;
TimestampSource timestampSource();
void setTimestampSource(TimestampSource source);  // empty: TimestampClient::request again

}  // namespace CMSSigner

namespace PadesSigner {

// The end of validity of the signer certificate, read as UTC. Throws DER::DERError.
std::chrono::system_clock::time_point notAfter(const X509Cert& certificate);

}  // namespace PadesSigner

}  // namespace tavremul
