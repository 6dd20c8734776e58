#pragma once

// The system's own model of an X.509 certificate, cut out of the DER by position with only the
// checks that its users need. Chain building, signature checks and revocation live elsewhere.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Bytes.h"
#include "foundation/DER.h"

namespace tavremul {

// The certificate and message signature schemes the system can check.
enum class SignatureScheme {
    rsaPkcs1Sha1,    // 1.2.840.113549.1.1.5
    rsaPkcs1Sha256,  // 1.2.840.113549.1.1.11
    rsaPkcs1Sha384,  // 1.2.840.113549.1.1.12
    rsaPkcs1Sha512,  // 1.2.840.113549.1.1.13
    ecdsaSha256,     // 1.2.840.10045.4.3.2 (X9.62 DER signature)
    ecdsaSha384,     // 1.2.840.10045.4.3.3
    ecdsaSha512,     // 1.2.840.10045.4.3.4
};

// Immutable certificate value. Equality and hashing look at `der` alone.
class X509Cert {
public:
    // Reads a DER certificate; throws DER::DERError for any structural defect.
    explicit X509Cert(ByteView derBytes);

    Bytes der;                       // the complete certificate, byte for byte
    Bytes tbs;                       // complete TBSCertificate element (what the signature covers)
    std::string signatureAlgorithm;  // dotted OID of the outer algorithm, or empty
    Bytes signature;                 // signatureValue content less its unused-bits octet
    Bytes serialMagnitude;           // serialNumber content exactly as encoded (00 kept)
    Bytes issuerRaw;                 // complete issuer Name
    Bytes subjectRaw;                // complete subject Name
    Bytes publicKeyInfo;             // complete SubjectPublicKeyInfo
    Bytes publicKeyBits;             // subjectPublicKey content less its unused-bits octet
    std::map<std::string, Bytes> extensions;  // extnID -> content of the extnValue OCTET STRING

    // http(s) URLs of the Authority Information Access entries with this accessMethod
    // (Oid::caIssuersAccess, Oid::ocspAccess), in order.
    // Never throws.
    std::vector<std::string> accessLocations(std::string_view accessMethod) const;

    // http(s) URLs of the full names of the CRL distribution points, in order. Never throws.
    std::vector<std::string> crlLocations() const;

    // One DER certificate, or the certificates of a certs-only PKCS#7 that parse. Never throws.
    static std::vector<X509Cert> parseBundle(ByteView bytes);

    // The scheme of a dotted signature algorithm identifier; absent for any other.
    static std::optional<SignatureScheme> algorithm(std::string_view oid);

    bool operator==(const X509Cert& other) const { return der == other.der; }
};

// The three raw elements that signers copy into IssuerAndSerialNumber, IssuerSerial and XML
// signature elements. Lighter than X509Cert: needs no subjectPublicKeyInfo.
struct CertificateFields {
    // Throws DER::DERError.
    explicit CertificateFields(ByteView derBytes);

    Bytes issuerRaw;   // complete issuer Name
    Bytes subjectRaw;  // complete subject Name
    Bytes serialRaw;   // complete serialNumber INTEGER
};

}  // namespace tavremul

template <>
struct std::hash<tavremul::X509Cert> {
    std::size_t operator()(const tavremul::X509Cert& cert) const noexcept {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(cert.der.data()), cert.der.size()));
    }
};
