#pragma once

// Questions about an RFC 3161 timestamp token (a CMS SignedData over a TSTInfo): what it stamps
// and whether the timestamp authority's signature on it holds. Used when a token is received and
// when a document timestamp of a PDF file is verified.

#include <string>

#include "foundation/Bytes.h"

namespace tavremul::TimestampToken {

// The message imprint of the token's TSTInfo.
struct Imprint {
    std::string algorithm;  // dotted digest-algorithm identifier
    Bytes hash;             // hashedMessage
};

// Throws DER::DERError when the token holds no readable TSTInfo.
Imprint imprint(ByteView token);

// The token's SignedData signature verifies with the one certificate it carries for its signer,
// over its TSTInfo, and that certificate is meant for timestamping (extended key usage). No chain
// is built.
bool signedByTimestampAuthority(ByteView token) noexcept;

}  // namespace tavremul::TimestampToken
