#pragma once

// The verifier of XML signatures (".xsig" files, enveloping XAdES and any XML document carrying
// an XML-DSig Signature element) and of OpenDocument packages signed in
// "META-INF/documentsignatures.xml". Only the last signature element of a file is verified: its
// SignatureValue over the canonical SignedInfo with the key of the first certificate found in
// it, and every Reference digest against the content it names after the reference's transforms
// (base64, the enveloped signature, Canonical XML 1.0 and 1.1 and Exclusive XML Canonicalization,
// each with or without comments). References name an element by its Id, the whole document (the
// empty URI) or, in a package, an entry. No chain, revocation data, timestamp or signed property
// is checked.
//
// Input is parsed without network access and without loading external DTDs or entities; a
// document that uses entity references is refused rather than expanded.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "foundation/Bytes.h"
#include "verify/SignatureVerifier.h"

struct _xmlNode;
struct _xmlDoc;

namespace tavremul::SignatureVerifier {

// An XML signature file. Never throws.
Result verifyXML(const std::filesystem::path& file);

// An OpenDocument package. Never throws.
Result verifyODF(const std::filesystem::path& file);

// The same checks over bytes already in memory (what the two entry points do after reading).
Result verifyXMLData(ByteView xml);
Result verifyODFData(Bytes package);

// Bytes for a reference URI that does not point into the document, or nothing.
using ReferenceResolver = std::function<std::optional<Bytes>(const std::string& uri)>;

// Checks the signature element `signature` of `document` and fills `record` (certificate fields,
// signing time, valid, error). Throws SigningError when the signature cannot be checked at all
// (an ECDSA value that cannot be decoded, an unknown signature method, a canonicalization
// failure); everything else ends up in the record.
void verifyXMLSignature(_xmlNode* signature, _xmlDoc* document, const ReferenceResolver& external,
                        Result& record);

}  // namespace tavremul::SignatureVerifier
