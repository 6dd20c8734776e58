#pragma once

// Enveloping XAdES-BES over an XML document given as text: the document travels base64-encoded
// in an Object of the signature, and the signed properties name the signing time and the
// signing certificate. The result is the text of one Signature element, on one line, without an
// XML declaration.

#include <chrono>
#include <string>
#include <string_view>

#include "foundation/Bytes.h"
#include "signature/XmlSupport.h"

namespace tavremul::XAdESSigner {

// Signs `xml` (UTF-8 text, never parsed, so any text is accepted). `signHash` receives the
// SHA-256 of the canonical SignedInfo and is called once. Throws DER::DERError for a
// certificate or name that cannot be read (before anything is signed), SigningError for an EC
// signature of an unexpected form, and whatever `signHash` throws.
std::string sign(std::string_view xml, ByteView certificateDER, bool isEC,
                 std::chrono::system_clock::time_point signingTime,
                 const XmlSupport::SignHash& signHash);

// "yyyy-MM-ddTHH:mm:ssZ" in UTC; fractions of a second are dropped.
std::string isoUTC(std::chrono::system_clock::time_point moment);

}  // namespace tavremul::XAdESSigner
