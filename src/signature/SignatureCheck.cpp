/*
 * Answers whether a signature verifies, and on top of that whether one certificate issued another,
 * using OpenSSL's EVP interface. The verify() overloads handle PKCS #1 v1.5 and ECDSA, while PSS
 * takes two steps: pssParameters() reads the algorithm parameters and verifyPss() applies them.
 * issuedBy() rests on verify(), and selfSigned() on issuedBy(). Every function is noexcept and
 * turns failure into false or an empty optional, so a caller cannot tell a wrong signature from an
 * unreadable key. The key is decoded anew on each call and nothing is shared between calls.
 */
#include "signature/SignatureCheck.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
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
    // Stays empty for a scheme value that no case covers, which then counts as not verified. A new
    // scheme needs its own case, and `rsa` set to false if it uses an EC key.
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
    // d2i_PUBKEY moves the pointer it is given past the bytes it reads, so it gets a copy.
    const unsigned char* p = publicKeyInfo.data();
    Owned<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKeyInfo.size())));
    if (!key) return false;
    // OpenSSL picks the algorithm from the key, not from the scheme: without this test an EC key
    // could pass under an RSA scheme by way of ECDSA. Keys restricted to PSS have a base id of
    // their own and are refused here as well.
    if (EVP_PKEY_get_base_id(key.get()) != (rsa ? EVP_PKEY_RSA : EVP_PKEY_EC)) return false;
    Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!context) return false;
    // OpenSSL may report failure as 0 or as a negative number, so success is tested as exactly 1,
    // here and in the calls below.
    if (EVP_DigestVerifyInit(context.get(), nullptr, md, nullptr, key.get()) != 1) return false;
    // Plain RSA keys default to PKCS #1 v1.5 padding, which is the scheme asked for.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

bool verify(ByteView publicKeyInfo, std::string_view algorithmOid, ByteView message,
            ByteView signature) noexcept {
    // An identifier without a known scheme gives an empty optional, and the && then skips the
    // check.
    const std::optional<SignatureScheme> scheme = X509Cert::algorithm(algorithmOid);
    return scheme && verify(publicKeyInfo, *scheme, message, signature);
}

namespace {

// The digest an AlgorithmIdentifier names, among those a PSS signature may use here.
std::optional<DigestAlgorithm> pssDigest(const DER::Node& algorithmIdentifier) {
    // An AlgorithmIdentifier is an identifier followed by optional parameters, hence one or two
    // elements.
    const std::vector<DER::Node> parts = DER::parseAll(algorithmIdentifier.content);
    if (parts.empty() || parts.size() > 2) return std::nullopt;
    // The parameters are absent or NULL.
    if (parts.size() == 2 && (parts[1].tag != 0x05 || !parts[1].content.empty())) {
        return std::nullopt;
    }
    const std::string oid = parts[0].oidString().value_or("");
    if (oid == Oid::sha256) return DigestAlgorithm::sha256;
    if (oid == Oid::sha384) return DigestAlgorithm::sha384;
    if (oid == Oid::sha512) return DigestAlgorithm::sha512;
    return std::nullopt;
}

// The one element inside an explicitly tagged field.
DER::Node explicitContent(const DER::Node& field) {
    return DER::parse(field.content);
}

}  // namespace

// Reads up to four optional fields tagged [0] to [3]: digest, mask function, salt length and
// trailer. A field left out keeps the default in PssParameters, but the digest and the mask must
// both be given for a result.
std::optional<PssParameters> pssParameters(ByteView parameters) noexcept {
    try {
        // Without parameters every default holds, and the default digest is SHA-1.
        if (parameters.empty()) return std::nullopt;
        const DER::Node sequence = DER::parse(parameters);
        if (sequence.tag != 0x30) return std::nullopt;
        PssParameters out;
        bool digestGiven = false, maskGiven = false;
        // Starts below 0 so that field [0] can come first.
        int last = -1;
        for (const DER::Node& field : DER::parseAll(sequence.content)) {
            // 0xA0 to 0xA3 become 0 to 3. Any lower tag turns negative, such as 0x30 giving -112,
            // and fails the test below. As `last` only grows, a repeated field or [1] after [2] is
            // refused too.
            const int index = field.tag - 0xA0;
            if (index <= last || index > 3) return std::nullopt;  // out of order or unknown
            last = index;
            const DER::Node value = explicitContent(field);
            if (index == 0) {
                const auto digest = pssDigest(value);
                if (!digest) return std::nullopt;
                out.digest = *digest;
                digestGiven = true;
            } else if (index == 1) {
                // The mask function is itself an AlgorithmIdentifier: the MGF1 identifier, then as
                // its parameter another AlgorithmIdentifier naming the digest, which pssDigest()
                // can read directly.
                const std::vector<DER::Node> parts = DER::parseAll(value.content);
                if (parts.size() != 2 || parts[0].oidString() != Oid::mgf1) return std::nullopt;
                const auto digest = pssDigest(parts[1]);
                if (!digest) return std::nullopt;
                out.maskDigest = *digest;
                maskGiven = true;
            } else {
                const auto number = value.intValue();
                // The bounds protect the cast to int in verifyPss(). Negative values must not get
                // through, because OpenSSL gives them special meanings, such as -1 for a salt as
                // long as the digest.
                if (!number || *number < 0 || *number > 1024) return std::nullopt;
                if (index == 2) out.saltLength = *number;
                if (index == 3 && *number != 1) return std::nullopt;
            }
        }
        if (!digestGiven || !maskGiven) return std::nullopt;  // SHA-1 by default
        return out;
    } catch (const DER::DERError&) {
        return std::nullopt;
    }
}

bool verifyPss(ByteView publicKeyInfo, const PssParameters& parameters, ByteView message,
               ByteView signature) noexcept {
    const EVP_MD* md = Digest::method(parameters.digest);
    const EVP_MD* maskMd = Digest::method(parameters.maskDigest);
    if (!md || !maskMd || publicKeyInfo.empty() || signature.empty()) return false;
    const unsigned char* p = publicKeyInfo.data();
    Owned<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKeyInfo.size())));
    if (!key) return false;
    const int type = EVP_PKEY_get_base_id(key.get());
    // Unlike verify(), this also takes keys that are restricted to PSS.
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_RSA_PSS) return false;
    Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!context) return false;
    // Filled in by EVP_DigestVerifyInit and owned by `context`, so it must not be freed here.
    EVP_PKEY_CTX* keyContext = nullptr;
    if (EVP_DigestVerifyInit(context.get(), &keyContext, md, nullptr, key.get()) != 1) {
        return false;
    }
    // These settings belong between the init and the verification, with the padding first, since
    // OpenSSL accepts the PSS salt length only once PSS padding is chosen. Setting the length
    // explicitly makes a signature with any other salt length fail.
    if (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(keyContext, maskMd) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, static_cast<int>(parameters.saltLength)) !=
            1) {
        return false;
    }
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

bool issuedBy(const X509Cert& certificate, const X509Cert& candidate) noexcept {
    // The cheap name comparison comes first and spares the key operation for unrelated candidates.
    // A matching name is not enough by itself, since two certificates can share a subject and have
    // different keys.
    if (candidate.subjectRaw != certificate.issuerRaw) return false;
    return verify(candidate.publicKeyInfo, certificate.signatureAlgorithm, certificate.tbs,
                  certificate.signature);
}

// A certificate that names itself as issuer but was signed with another key gives false.
bool selfSigned(const X509Cert& certificate) noexcept {
    return issuedBy(certificate, certificate);
}

bool hasExtendedKeyUsage(const X509Cert& certificate, std::string_view purposeOid) noexcept {
    // A certificate without the extension gives false, so the purpose has to be stated outright.
    const auto it = certificate.extensions.find(Oid::extendedKeyUsage);
    if (it == certificate.extensions.end()) return false;
    try {
        for (const DER::Node& purpose : DER::parseAll(DER::parse(it->second).content)) {
            // Compares for the exact identifier, so a general "any usage" entry does not count. An
            // element that yields no identifier is an empty optional and equals nothing.
            if (purpose.oidString() == purposeOid) return true;
        }
    } catch (const DER::DERError&) {
    }
    return false;
}

}  // namespace tavremul::SignatureCheck
