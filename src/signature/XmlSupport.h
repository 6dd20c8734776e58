#pragma once

// Pieces shared by the XML signature writers (enveloping XAdES, ".xsig", OpenDocument): base64,
// SHA-256, the text escaping of canonical XML, fresh identifiers, the signer certificate's
// texts and the signature value in the form XML signatures carry.
//
// The writers lay their elements out as text that is already canonical, so they digest and sign
// their own text and need no XML parser. parse() is the one safe way into libxml2 for the readers
// of XML that comes from outside (the verifier, the local signing service's XAdES check).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/Bytes.h"
#include "signature/OwnedXml.h"

namespace tavremul::XmlSupport {

// Signs a 32-byte SHA-256 digest; returns the raw signature (RSA PKCS #1 v1.5, or ECDSA either
// as r‖s or as a DER Ecdsa-Sig-Value). May throw.
using SignHash = std::function<Bytes(const Bytes& digest)>;

inline constexpr std::string_view dsigNamespace = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr std::string_view xadesNamespace = "http://uri.etsi.org/01903/v1.3.2#";
inline constexpr std::string_view c14nMethod = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
inline constexpr std::string_view excC14nMethod = "http://www.w3.org/2001/10/xml-exc-c14n#";
inline constexpr std::string_view rsaSha256Method =
    "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr std::string_view ecdsaSha256Method =
    "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256";
inline constexpr std::string_view sha256Method = "http://www.w3.org/2001/04/xmlenc#sha256";
inline constexpr std::string_view base64Transform = "http://www.w3.org/2000/09/xmldsig#base64";
inline constexpr std::string_view signedPropertiesType =
    "http://uri.etsi.org/01903#SignedProperties";

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64(ByteView bytes);
inline std::string base64(std::string_view text) {
    return base64(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes sha256(ByteView bytes);
inline Bytes sha256(std::string_view text) {
    return sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// base64 of SHA-256.
std::string sha256Base64(ByteView bytes);
std::string sha256Base64(std::string_view text);

// One attribute as the layout writes it: a blank, the name, "=" and the value in double quotes.
// The value is written as it is.
std::string attr(std::string_view name, std::string_view value);

// The escaping canonical XML gives text content, applied in this order: "&" "<" ">" and
// carriage return. Nothing else is changed.
std::string escapeText(std::string_view text);

// The 32 lower-case hexadecimal digits of a fresh random (version 4) UUID, hyphens removed.
std::string randomUuidHex();

// The signature method identifier for the key kind.
std::string_view signatureMethod(bool isEC);

// The signer certificate's texts that the signed properties and key information carry. Throws
// DER::DERError when the certificate or a name cannot be read.
struct CertificateTexts {
    std::string digest;       // base64 of SHA-256 of the certificate
    std::string issuerName;   // issuer as "CN=..., O=..., C=..", escaped as text
    std::string subjectName;  // subject in the same form, escaped
    std::string serial;       // serial number in decimal
};
CertificateTexts certificateTexts(ByteView certificateDER);

// The <xades:SignedSignatureProperties> element (signing time, signer certificate digest, issuer
// and serial). Each ds: element declares its own prefix, so the text is the same in every
// canonical form and in the output.
std::string signedSignatureProperties(const std::string& isoTime, const CertificateTexts& cert);

// Calls `signHash` with the digest and returns the signature value an XML signature carries:
// RSA signatures unchanged; for an EC key the fixed-width r‖s (each half as wide as the curve
// order), converting a DER Ecdsa-Sig-Value when that is what came back. Throws SigningError
// ("core_cms_ecdsa_decode_failed") for an EC signature in neither form, DER::DERError when the
// certificate's EC key cannot be read, and passes failures of `signHash` on unchanged.
Bytes signDigest(const Bytes& digest, ByteView certificateDER, bool isEC, const SignHash& signHash);

// A parsed document, freed with it.
using Document = Owned<xmlDoc>;

// Parses XML bytes in the encoding they declare (UTF-8 or UTF-16 by their byte order mark when
// they declare none), white space kept: no network, no external DTD or entity loading, no entity
// substitution, libxml2's default size and depth limits. Throws SigningError with the parser's
// description (and line) when the bytes are not a well-formed document.
Document parse(ByteView bytes);

// Reads a whole file; throws std::filesystem::filesystem_error with the system's reason.
Bytes readWholeFile(const std::filesystem::path& path);

}  // namespace tavremul::XmlSupport
