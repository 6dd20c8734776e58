#include "signature/SignatureCheck.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <new>
#include <optional>

#include "foundation/DER.h"
#include "foundation/Digest.h"
#include "foundation/Oids.h"
#include "foundation/Owned.h"

namespace tavremul::SignatureCheck {

bool verify(ByteView publicKeyInfo, SignatureScheme scheme, ByteView message,
            ByteView signature) noexcept {
    std::optional<DigestAlgorithm> algorithm;
    bool rsa = true;
    switch (scheme) {
        case SignatureScheme::rsaPkcs1Sha1:
            algorithm = DigestAlgorithm::sha1;
            break;
        case SignatureScheme::rsaPkcs1Sha256:
            algorithm = DigestAlgorithm::sha256;
            break;
        case SignatureScheme::rsaPkcs1Sha384:
            algorithm = DigestAlgorithm::sha384;
            break;
        case SignatureScheme::rsaPkcs1Sha512:
            algorithm = DigestAlgorithm::sha512;
            break;
        case SignatureScheme::ecdsaSha256:
            algorithm = DigestAlgorithm::sha256, rsa = false;
            break;
        case SignatureScheme::ecdsaSha384:
            algorithm = DigestAlgorithm::sha384, rsa = false;
            break;
        case SignatureScheme::ecdsaSha512:
            algorithm = DigestAlgorithm::sha512, rsa = false;
            break;
    }
    if (!algorithm) return false;
    const EVP_MD* md = Digest::method(*algorithm);
    if (!md || publicKeyInfo.empty() || signature.empty()) return false;
    const unsigned char* p = publicKeyInfo.data();
    Owned<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKeyInfo.size())));
    if (!key) return false;
    if (EVP_PKEY_get_base_id(key.get()) != (rsa ? EVP_PKEY_RSA : EVP_PKEY_EC)) return false;
    Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!context) return false;
    if (EVP_DigestVerifyInit(context.get(), nullptr, md, nullptr, key.get()) != 1) return false;
    // Plain RSA keys default to PKCS #1 v1.5 padding, which is the scheme asked for.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

bool verify(ByteView publicKeyInfo, std::string_view algorithmOid, ByteView message,
            ByteView signature) noexcept {
    const std::optional<SignatureScheme> scheme = X509Cert::algorithm(algorithmOid);
    return scheme && verify(publicKeyInfo, *scheme, message, signature);
}

bool issuedBy(const X509Cert& certificate, const X509Cert& candidate) noexcept {
    if (candidate.subjectRaw != certificate.issuerRaw) return false;
    return verify(candidate.publicKeyInfo, certificate.signatureAlgorithm, certificate.tbs,
                  certificate.signature);
}

bool selfSigned(const X509Cert& certificate) noexcept {
    return issuedBy(certificate, certificate);
}

bool hasExtendedKeyUsage(const X509Cert& certificate, std::string_view purposeOid) noexcept {
    const auto it = certificate.extensions.find(Oid::extendedKeyUsage);
    if (it == certificate.extensions.end()) return false;
    try {
        for (const DER::Node& purpose : DER::parseAll(DER::parse(it->second).content)) {
            if (purpose.oidString() == purposeOid) return true;
        }
    } catch (const DER::DERError&) {
    }
    return false;
}

}  // namespace tavremul::SignatureCheck
