/*
 * Parses a token's certificate once with OpenSSL and answers questions about it from the parsed
 * object. make() returns nothing unless parsing succeeded, so the methods use ref_ without a null
 * check. Copies of a CardCertificate share one X509 object and each hold their own DER bytes.
 */
#include "smartcard/CardCertificate.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>

#include "foundation/Owned.h"

namespace tavremul {

namespace {

std::string entryText(const X509_NAME* name, int nid) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return {};
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
    const ASN1_STRING* data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
    if (!data) return {};
    unsigned char* converted = nullptr;
    const int n = ASN1_STRING_to_UTF8(&converted, data);
    // OpenSSL allocates the converted text; this owner frees it on both ways out, the early return
    // included.
    const OpenSslBytes utf8(converted);
    if (n < 0 || !utf8) return {};
    return std::string(reinterpret_cast<const char*>(utf8.get()), static_cast<std::size_t>(n));
}

}  // namespace

std::optional<CardCertificate> CardCertificate::make(ByteView der) {
    if (der.empty()) return std::nullopt;
    const unsigned char* p = der.data();
    Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it parsed, so bytes left over after the certificate make the
    // whole input invalid.
    if (!cert || p != der.data() + der.size()) return std::nullopt;
    return CardCertificate(Bytes(der.begin(), der.end()), std::shared_ptr<X509>(std::move(cert)));
}

bool CardCertificate::isEC() const {
    const EVP_PKEY* key = X509_get0_pubkey(ref_.get());
    return key && EVP_PKEY_base_id(key) == EVP_PKEY_EC;
}

int CardCertificate::keySizeBits() const {
    const EVP_PKEY* key = X509_get0_pubkey(ref_.get());
    return key ? EVP_PKEY_get_bits(key) : 0;
}

std::string CardCertificate::issuerName() const {
    return entryText(X509_get_issuer_name(ref_.get()), NID_commonName);
}

std::string CardCertificate::subjectSummary() const {
    const X509_NAME* subject = X509_get_subject_name(ref_.get());
    for (int nid : {NID_commonName, NID_pkcs9_emailAddress, NID_organizationName,
                    NID_organizationalUnitName}) {
        std::string text = entryText(subject, nid);
        if (!text.empty()) return text;
    }
    return {};
}

bool CardCertificate::hasNonRepudiation() const {
    X509* cert = ref_.get();
    // Without the extension X509_get_key_usage returns all bits set, which would read as
    // non-repudiation being present; hence the separate test.
    if (X509_get_ext_by_NID(cert, NID_key_usage, -1) < 0) return false;
    return (X509_get_key_usage(cert) & KU_NON_REPUDIATION) != 0;
}

}  // namespace tavremul
