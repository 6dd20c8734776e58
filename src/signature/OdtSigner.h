#pragma once

// Document signatures inside OpenDocument packages: every entry of the zip package but folders
// and the signature entries themselves ("mimetype" included) is digested as stored, one XML-DSig
// signature with XAdES signed properties is built over those digests, and a copy of the package
// is made whose "META-INF/documentsignatures.xml" holds it.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Bytes.h"
#include "signature/XmlSupport.h"

namespace tavremul {

struct SignerIdentity;

namespace OdtSigner {

// One signed package entry: its reference URI and the base64 SHA-256 of its bytes.
struct Part {
    std::string uri;
    std::string digest;
    bool operator==(const Part&) const = default;
};

// The nine OpenDocument extensions, lower case, in order.
extern const std::vector<std::string> extensions;

// Signs `source` into a copy written atomically at `target` (replacing a file there).
// SigningError ("core_odf_not_opendocument") when the extension is not an OpenDocument one,
// before the file is read; otherwise the errors of signedPackage() and
// std::filesystem::filesystem_error for reading and writing. On failure `target` is untouched.
void sign(const std::filesystem::path& source, const std::filesystem::path& target,
          const SignerIdentity& signer, std::chrono::system_clock::time_point signingTime);

// The signed copy of a package held in memory. Throws ZipPackage::ZipError for a package that
// cannot be read or rewritten, SigningError ("core_odf_no_content") when no entry but "mimetype"
// is left to sign, and the errors of signatureXML().
Bytes signedPackage(Bytes package, ByteView certificateDER, bool isEC,
                    std::chrono::system_clock::time_point signingTime,
                    const XmlSupport::SignHash& signHash);

// The document-signatures XML (one line, no XML declaration) with one reference per part, in
// the given order, then one to the signed properties. `signHash` is called once. Throws
// DER::DERError for a certificate or name that cannot be read (before anything is signed),
// SigningError for an EC signature of an unexpected form, and whatever `signHash` throws.
std::string signatureXML(const std::vector<Part>& parts, ByteView certificateDER, bool isEC,
                         std::chrono::system_clock::time_point signingTime,
                         const XmlSupport::SignHash& signHash);

// An entry name as a reference URI: each "/"-separated piece percent-encoded, keeping only
// A-Z a-z 0-9 - . _ ~ (other bytes of the UTF-8 become %XX, upper-case digits).
std::string uriEncode(std::string_view name);

// True when the extension, lower-cased, is one of the OpenDocument extensions.
bool isODF(const std::filesystem::path& file);

}  // namespace OdtSigner

}  // namespace tavremul
