#pragma once

// Owning handles for what C libraries allocate: `Owned<T>` is a std::unique_ptr whose deleter
// calls T's own free function, so a handle is one pointer wide and is freed on every way out of
// a scope, exceptions and early returns included. Nothing in the engine frees such a handle by
// hand.
//
//     Owned<X509> cert(d2i_X509(nullptr, &p, length));
//     if (!cert) return std::nullopt;
//     Owned<char, curl_free> text(raw);  // a free function named where the type has none
//
// `freeOf<T>` names the free function of a type. This header declares it for the OpenSSL types
// the engine uses: the foundation links libcrypto, and OpenSSL's headers lie on the system's
// include path, so the libssl entries (SSL, SSL_CTX) cost nothing where they are not used; they
// are instantiated only in code that links libssl. The other C libraries each have ONE header of
// the same kind in the library that links them, so that no library includes headers of a C
// library it does not link:
//   net/OwnedCurl.h          libcurl (easy handles, URL handles, header lists, curl's strings);
//   signature/OwnedXml.h     libxml2 (documents, parser contexts, libxml2's strings);
//   smartcard/Pkcs11Session.h  a PKCS#11 session, logged out and closed on every way out.
// Using `Owned<T>` for a type whose header was not included stops the build with a message.
//
// Where a function takes over a pointer (an `add0`/`set0`/`push` call), hand it `get()` and call
// `release()` once it has succeeded; functions named `get0` or `use` take no ownership.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <type_traits>

namespace tavremul {

// The function that frees a T; declared (specialised) next to the library's own types.
template <typename T>
inline constexpr auto freeOf = nullptr;

// A stateless deleter calling `Free` (std::unique_ptr never calls it with null).
template <auto Free>
struct FreeWith {
    static_assert(!std::is_null_pointer_v<decltype(Free)>,
                  "Owned<T>: no free function is declared for T; include the Owned header of the "
                  "library that allocates it, or name the function: Owned<T, free>");
    template <typename T>
    void operator()(T* pointer) const noexcept {
        Free(pointer);
    }
};

template <typename T, auto Free = freeOf<T>>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

// ---- OpenSSL ----

template <>
inline constexpr auto freeOf<BIO> = &BIO_free;
template <>
inline constexpr auto freeOf<BIGNUM> = &BN_free;
template <>
inline constexpr auto freeOf<CMS_ContentInfo> = &CMS_ContentInfo_free;
template <>
inline constexpr auto freeOf<ECDSA_SIG> = &ECDSA_SIG_free;
template <>
inline constexpr auto freeOf<EVP_MD_CTX> = &EVP_MD_CTX_free;
template <>
inline constexpr auto freeOf<EVP_PKEY> = &EVP_PKEY_free;
template <>
inline constexpr auto freeOf<EVP_PKEY_CTX> = &EVP_PKEY_CTX_free;
template <>
inline constexpr auto freeOf<X509> = &X509_free;
template <>
inline constexpr auto freeOf<X509_STORE> = &X509_STORE_free;
template <>
inline constexpr auto freeOf<X509_STORE_CTX> = &X509_STORE_CTX_free;
template <>
inline constexpr auto freeOf<SSL> = &SSL_free;
template <>
inline constexpr auto freeOf<SSL_CTX> = &SSL_CTX_free;

namespace owned_detail {
// OPENSSL_free and sk_X509_free are macros; these give them an address.
inline void freeOpenSslBytes(unsigned char* bytes) {
    OPENSSL_free(bytes);
}
inline void freeStackOnly(STACK_OF(X509) * certificates) {
    sk_X509_free(certificates);
}
}  // namespace owned_detail

// Bytes OpenSSL allocated for the caller (the output of an i2d_ function, ASN1_STRING_to_UTF8).
using OpenSslBytes = Owned<unsigned char, owned_detail::freeOpenSslBytes>;

// A certificate stack whose certificates belong to someone else (CMS_get0_signers): only the
// stack itself is freed.
using BorrowedX509Stack = Owned<STACK_OF(X509), owned_detail::freeStackOnly>;

}  // namespace tavremul
