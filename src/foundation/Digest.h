#pragma once

// Message digests over OpenSSL, for every part that needs one: the one place that turns an
// algorithm (by enum or by its object identifier) into a digest.

#include <openssl/types.h>

#include <optional>
#include <span>
#include <string_view>

#include "foundation/Bytes.h"

namespace tavremul {

enum class DigestAlgorithm { sha1, sha256, sha384, sha512 };

}  // namespace tavremul

namespace tavremul::Digest {

// The digest of `data`. Throws std::bad_alloc when OpenSSL cannot allocate its state.
Bytes compute(DigestAlgorithm algorithm, ByteView data);

// The digest of the pieces joined, taken in one pass straight from where they lie.
Bytes compute(DigestAlgorithm algorithm, std::span<const ByteView> pieces);

Bytes sha1(ByteView data);
Bytes sha256(ByteView data);

// The algorithm a dotted digest-algorithm identifier names (SHA-1/256/384/512); nothing for any
// other identifier.
std::optional<DigestAlgorithm> algorithmOf(std::string_view oid);

// OpenSSL's method of the algorithm, for the signing and verifying calls that digest themselves.
const EVP_MD* method(DigestAlgorithm algorithm);

}  // namespace tavremul::Digest
