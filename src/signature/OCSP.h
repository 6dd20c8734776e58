#pragma once

// Revocation answers of an OCSP responder for the validation-data collector: the request for one
// certificate, what a response says about it, and whether the response is authentic (signed by
// the certificate's issuer or by a responder that issuer delegated).
//
// The status reading follows the responder's words only; freshness and nonces are left to a
// later validator, which gets the raw response.

#include <chrono>
#include <optional>
#include <variant>
#include <vector>

#include "foundation/Bytes.h"
#include "foundation/X509Cert.h"

namespace tavremul::OCSP {

using TimePoint = std::chrono::system_clock::time_point;

// The responder gave no usable answer: the OCSPResponse responseStatus (0 when it was successful
// but no response bytes came).
struct ResponderStatus {
    int status = 0;
};

// What the certStatus choice of the matching SingleResponse is.
enum class CertStatus { good, revoked, unknown };

// A SingleResponse for the certificate was found.
struct CertificateStatus {
    bool revoked = false;             // only the revoked choice ([1]) sets it
    std::vector<Bytes> certificates;  // complete DER of each certificate in the response

    // Details read alongside; a detail that cannot be read stays absent and never changes the
    // answer. `status` is `unknown` for the unknown choice and for anything unrecognised.
    CertStatus status = CertStatus::unknown;
    std::optional<TimePoint> revocationTime;
    std::optional<int> revocationReason;  // CRLReason value (1 = keyCompromise ...)
    std::optional<TimePoint> thisUpdate;
    std::optional<TimePoint> nextUpdate;
    std::optional<TimePoint> producedAt;
    Bytes responderName;     // complete Name when the responder is identified by name
    Bytes responderKeyHash;  // SHA-1 of the responder key when identified by key
};

// The response holds no SingleResponse for the certificate.
struct NotInResponse {};

using Answer = std::variant<ResponderStatus, CertificateStatus, NotInResponse>;

// The CertID of a request: SHA-1 over the issuer's subject Name and over its public key bits,
// and the certificate's serial number. Never throws.
Bytes certID(const X509Cert& cert, const X509Cert& issuer);

// OCSPRequest with one Request for the certificate: no version, requestor name, nonce,
// extensions or signature. Never throws.
Bytes request(const X509Cert& cert, const X509Cert& issuer);

// What the response says about the certificate. Throws DER::DERError for a structural defect.
Answer parse(ByteView response, const X509Cert& cert, const X509Cert& issuer);

// True when the BasicOCSPResponse's signature over its ResponseData verifies with the issuer's
// key, or with the key of a certificate carried in the response that the issuer issued and whose
// extended key usage names OCSP signing. Never throws; anything unreadable is false.
bool signatureVerifies(ByteView response, const X509Cert& issuer) noexcept;

}  // namespace tavremul::OCSP
