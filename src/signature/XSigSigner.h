#pragma once

// ".xsig" files: an enveloping XAdES-BES signature whose Object carries any file base64-encoded
// and whose signed properties name the file's media type. Every ".xsig" uses the same fixed
// identifiers.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/Bytes.h"
#include "signature/XmlSupport.h"

namespace tavremul {

struct SignerIdentity;

namespace XSigSigner {

// The Signature text (one line, no XML declaration) over `data`; `fileName` only chooses the
// media type. `signHash` receives the SHA-256 of the canonical SignedInfo and is called once.
// Throws DER::DERError for a certificate or name that cannot be read (before anything is
// signed), SigningError for an EC signature of an unexpected form, and whatever `signHash`
// throws.
std::string make(ByteView data, std::string_view fileName, ByteView certificateDER, bool isEC,
                 std::chrono::system_clock::time_point signingTime,
                 const XmlSupport::SignHash& signHash);

// Reads `source` whole, signs it with the signer's certificate and key at the current moment
// and writes the UTF-8 result to `target` atomically (replacing a file there). Errors of
// reading and writing are std::filesystem::filesystem_error; the others are those of make().
// On any failure `target` is left as it was.
void sign(const std::filesystem::path& source, const std::filesystem::path& target,
          const SignerIdentity& signer);

// The media type named by the file name's extension (text after the last dot, any case);
// "application/octet-stream" for an unknown extension or none.
std::string mimeType(std::string_view fileName);

}  // namespace XSigSigner

}  // namespace tavremul
