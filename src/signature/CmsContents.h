#pragma once

// Read-only questions about a DER CMS ContentInfo (a signature's /Contents, a .p7s, a timestamp
// token): the certificates it carries, the certificate that made its first SignerInfo, and that
// SignerInfo's signature-timestamp token. Every function throws DER::DERError for the malformed
// structures it has to walk through.

#include <optional>
#include <vector>

#include "foundation/Bytes.h"
#include "foundation/DER.h"
#include "foundation/X509Cert.h"

namespace tavremul::CMSInspect {

// The certificates of the SignedData's certificates field in their order; entries that are not
// certificates are skipped; no field gives an empty list.
std::vector<X509Cert> certificates(ByteView cms);

// The certificate among `candidates` that the first SignerInfo names: by issuer and serial
// number, or by the key identifier of the certificate's subjectKeyIdentifier extension; absent
// when there is no SignerInfo or no candidate matches.
std::optional<X509Cert> signerCertificate(ByteView cms, const std::vector<X509Cert>& candidates);

// The complete encoding of the first signature-timestamp token among the first SignerInfo's
// unsigned attributes; absent when there is none.
std::optional<Bytes> signatureTimestampToken(ByteView cms);

// The SignedData node of the ContentInfo.
DER::Node signedData(ByteView cms);

// The first SignerInfo of the last SET among the SignedData's children; absent when there is
// no such SET or it is empty.
std::optional<DER::Node> firstSignerInfo(ByteView cms);

}  // namespace tavremul::CMSInspect
