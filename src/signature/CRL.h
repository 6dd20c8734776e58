#pragma once

// Certificate revocation lists for the validation-data collector: whether a serial number is
// listed, what the list says (for reports and checks), and whether the list is authentic.

#include <chrono>
#include <optional>
#include <vector>

#include "foundation/Bytes.h"
#include "foundation/X509Cert.h"

namespace tavremul::CRL {

using TimePoint = std::chrono::system_clock::time_point;

// true: the serial (big-endian magnitude; leading zero octets are ignored on both sides) is
// listed; false: it is not; absent: the bytes are not a readable CRL. Never throws.
std::optional<bool> isRevoked(ByteView serial, ByteView crl) noexcept;

struct Entry {
    Bytes serial;  // the userCertificate content with leading zero octets removed
    std::optional<TimePoint> revocationDate;
    std::optional<int> reason;  // CRLReason of the entry extension, when present
};

struct Contents {
    Bytes issuerRaw;  // complete issuer Name
    std::optional<TimePoint> thisUpdate;
    std::optional<TimePoint> nextUpdate;
    std::vector<Entry> revoked;  // in list order
};

// Everything above read from a CRL; absent when it cannot be read (the same cases in which
// isRevoked is absent). Entries that cannot be read are skipped. Never throws.
std::optional<Contents> read(ByteView crl) noexcept;

// True when the CRL names the issuer's subject as its issuer and the issuer's key verifies the
// CRL's signature over its tbsCertList. Never throws.
bool signatureVerifies(ByteView crl, const X509Cert& issuer) noexcept;

}  // namespace tavremul::CRL
