#pragma once

// X.500 Names as text: the common name shown for an owner or issuer, the whole distinguished
// name (most specific first) for XML signatures, and serial numbers in decimal.

#include <map>
#include <string>

#include "foundation/Bytes.h"
#include "foundation/DER.h"

namespace tavremul::X500 {

// Attribute-type identifier -> key written before "=" (14 rows; built once, read-only).
const std::map<std::string, std::string>& shortNames();

// The first CN of the Name in encoded order; without one, dotNetString() of the Name, or empty
// text when that fails. Throws DER::DERError for a malformed structure before that point.
std::string commonName(ByteView name);

// The text of a directory string: T61String as ISO 8859-1, BMPString as UTF-16BE, anything else
// as UTF-8; bad sequences become U+FFFD. Never throws.
std::string string(const DER::Node& node);

// "CN=Test User, O=Example Ltd, C=TR": every attribute of every RDN as KEY=value, reversed,
// joined with ", "; values with , + " or a leading/trailing space are quoted. Throws DERError.
std::string dotNetString(ByteView name);

// The certificate's serial number in decimal, its content octets read unsigned, any length.
// Throws DER::DERError.
std::string decimalSerial(ByteView certificate);

}  // namespace tavremul::X500
