#pragma once

// The signing self-test ("--imza-sina"): signs generated inputs in every format the system
// writes, into one folder, checks the three XML signatures a second time with a procedure of
// its own, verifies every signed file with the system's verifiers and a damaged copy last, and
// reports one line per file and check. It judges nothing: every outcome becomes a line, and only
// a step that cannot go on (the folder, a file, a signer) ends the run with an error.
//
// The inputs are made here as well, so the test needs nothing from the machine: a self-signed
// certificate for a fresh P-384 key, a two-page PDF, a hand-signature PNG and a PDF whose objects
// and cross-reference data are compressed streams.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "foundation/Bytes.h"
#include "signature/SignerIdentity.h"

namespace tavremul::selfcheck::SigningSelfTest {

// ---- the run ----

// Signs and verifies everything in `folder` (created with its parents), with the card identity
// when one is given, else with a fresh test identity; the report lines. Throws the error of the
// first step that cannot go on (the long-term-validation attempt never ends the run).
std::vector<std::string> run(const std::filesystem::path& folder,
                             const std::optional<SignerIdentity>& card);

// A text for people of whatever a step threw: the error's own message, and for a malformed
// structure the localized "verification failed" sentence with the engine's detail after it.
std::string describe(const std::exception& e);

// ---- the test inputs (errors are SigningError with a fixed English text) ----

// A fresh P-384 key.
std::shared_ptr<EVP_PKEY> newKey();

// The test identity over `key`: a self-signed certificate for "Tavremul Test İmzacı", ECDSA,
// signHash returning the raw r‖s value (96 bytes).
SignerIdentity testIdentity(const std::shared_ptr<EVP_PKEY>& key);

// A version 3 certificate, issuer and subject the common name: 8 random non-zero serial bytes,
// valid from one hour before now for 30 days, key usage digitalSignature and nonRepudiation
// (critical), signed ECDSA with SHA-256 by `key` itself.
Bytes selfSignedCertificate(EVP_PKEY* key, std::string_view commonName);

// ECDSA over a SHA-256 value computed elsewhere, as raw r‖s of the curve's width.
Bytes signDigest(EVP_PKEY* key, ByteView digest);

// A plain A4 PDF of `pages` pages (at least 1), each with one line of text naming the page and
// a light blue rectangle.
Bytes testPDF(int pages);

// A 600 x 240 RGBA PNG: transparent, with one dark blue pen stroke.
Bytes testHandSignaturePNG();

// A one-page PDF 1.5 whose catalog, page tree and page are only reachable through an object
// stream and whose cross-reference data is a compressed stream with the PNG Up predictor.
Bytes xrefStreamPDF();

// ---- the XML cross-check ----

// Bytes for a reference URI that is not in the document (a package entry), or nothing.
using ExternalResolver = std::function<std::optional<Bytes>(const std::string& uri)>;

// Checks an XML signature made by this system's signers independently of its verifier: one line
// per Reference of the first Signature's SignedInfo ("ref base64 OK", "ref c14n HATA", "x: YOK",
// a package URI and its verdict ...), then "SignatureValue OK" or "... HATA". Every digest is
// SHA-256 over inclusive Canonical XML 1.0 or over the decoded bytes; the signature value is
// checked with the key of `certificateDER`. Throws the parser's SigningError for a document that
// is not well-formed, and SigningError "no root", "no SignedInfo", "no public key" or the ECDSA
// conversion error for what makes the check impossible.
std::vector<std::string> verifyXML(std::string_view document, ByteView certificateDER,
                                   const ExternalResolver& external = {});

}  // namespace tavremul::selfcheck::SigningSelfTest
