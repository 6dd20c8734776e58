#pragma once

// A certificate's validity period. The rest of the signature verifier lives with the verifier;
// these two read dates and nothing else.

#include <chrono>
#include <optional>
#include <utility>

#include "foundation/DER.h"
#include "foundation/X509Cert.h"

namespace tavremul::SignatureVerifier {

// (notBefore, notAfter) of the certificate; throws DER::DERError when either is unreadable.
std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point> validity(
    const X509Cert& certificate);

// A UTCTime (0x17, two-digit years 00-49 -> 20xx, 50-99 -> 19xx) or GeneralizedTime (0x18)
// read as UTC to the second; whatever follows the seconds (fraction, Z, offset) is ignored.
// Absent for other tags, short text and impossible dates. Dates beyond the range of the clock
// type (years before 1678 or after 2261) saturate to its minimum or maximum.
std::optional<std::chrono::system_clock::time_point> asn1Time(const DER::Node& node);

}  // namespace tavremul::SignatureVerifier
