/*
 * Computes message digests through OpenSSL's EVP interface. Every digest goes through the overload
 * that takes pieces; the others wrap their data as a single piece or fix the algorithm. The enum
 * is mapped to an OpenSSL method in one switch, and identifier text is mapped to the enum
 * separately.
 */
#include "foundation/Digest.h"

#include <openssl/evp.h>

#include <memory>
#include <new>

#include "foundation/Oids.h"

namespace tavremul::Digest {

// The returned method belongs to OpenSSL and callers don't free it. A value outside the
// enumerators ends up as SHA-256.
const EVP_MD* method(DigestAlgorithm algorithm) {
    switch (algorithm) {
        case DigestAlgorithm::sha1:
            return EVP_sha1();
        case DigestAlgorithm::sha384:
            return EVP_sha384();
        case DigestAlgorithm::sha512:
            return EVP_sha512();
        case DigestAlgorithm::sha256:
            break;
    }
    return EVP_sha256();
}

Bytes compute(DigestAlgorithm algorithm, std::span<const ByteView> pieces) {
    const EVP_MD* md = method(algorithm);
    // Owned from the start, so the context is freed on the throwing paths too.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
    // Only an allocation failure inside OpenSSL makes any of these fail.
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) throw std::bad_alloc();
    // Piece boundaries leave no trace: "ab" then "c" digests like "abc". No pieces at all gives
    // the digest of empty input.
    for (const ByteView piece : pieces) {
        if (EVP_DigestUpdate(context.get(), piece.data(), piece.size()) != 1) {
            throw std::bad_alloc();
        }
    }
    // The buffer must have its full size before the final call writes into it.
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), out.data(), &length) != 1) throw std::bad_alloc();
    out.resize(length);
    return out;
}

Bytes compute(DigestAlgorithm algorithm, ByteView data) {
    return compute(algorithm, std::span<const ByteView>(&data, 1));
}

Bytes sha1(ByteView data) {
    return compute(DigestAlgorithm::sha1, data);
}

Bytes sha256(ByteView data) {
    return compute(DigestAlgorithm::sha256, data);
}

std::optional<DigestAlgorithm> algorithmOf(std::string_view oid) {
    if (oid == Oid::sha1) return DigestAlgorithm::sha1;
    if (oid == Oid::sha256) return DigestAlgorithm::sha256;
    if (oid == Oid::sha384) return DigestAlgorithm::sha384;
    if (oid == Oid::sha512) return DigestAlgorithm::sha512;
    return std::nullopt;
}

}  // namespace tavremul::Digest
