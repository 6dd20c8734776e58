#pragma once

// The verifiers of signatures in PDF files, detached CAdES files (".p7s") and, in their own
// source file, XML and OpenDocument signatures. Every entry point reads the files it is given,
// never throws and reports everything in one Result record.
//
// What a verifier establishes: that a signature's value verifies with the key of the certificate
// carried in the signature and that the signed content has not changed since. In a PDF file that
// holds for every signature and document timestamp its form shows (a timestamp token is checked
// over its byte range), and no later update may change what a page shows. No certificate chain
// is built and no revocation data consulted.
//
// The certificate-date functions of this namespace (validity, asn1Time) live with the
// certificate model in foundation/CertificateValidity.h.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Bytes.h"
#include "foundation/CertificateValidity.h"
#include "foundation/DER.h"
#include "foundation/Digest.h"
#include "foundation/X509Cert.h"
#include "pdf/PdfInput.h"

namespace tavremul::SignatureVerifier {

using TimePoint = std::chrono::system_clock::time_point;

// The record every verifier returns. A record with `valid` false and an empty `error` means the
// cryptographic check ran and failed.
struct Result {
    // The verified signature is intact: its value verifies and the signed content matches (PDF:
    // every signature and document timestamp of the file, and nothing changed since).
    bool valid = false;
    // PDF: signatures found (document timestamps not counted); CAdES: SignerInfos; XML and
    // OpenDocument: signature elements.
    std::int64_t signatureCount = 0;
    std::string signerName;  // common name of the signer certificate's subject
    std::string issuer;      // common name of the signer certificate's issuer
    std::string serial;      // serial number magnitude, upper-case hex, two digits per byte
    // The time the signer claims: the CMS signing-time attribute, else (PDF) the signature
    // dictionary's /M.
    std::optional<TimePoint> signingTime;
    std::optional<TimePoint> certificateNotAfter;  // end of the signer certificate's validity
    bool certificateInValidity = false;  // now lies within the validity period, ends included
    std::string error;  // localized, ready to show; empty when there is nothing to report
    // The check ran and a signature does not hold over the document: its value does not verify,
    // the signed content changed, or a later update changed or moved what it covers. `error`
    // then names the reason (when there is one to tell). False when the file could not be judged
    // at all (unreadable, unsigned, damaged beyond reading): those are "not verified".
    bool broken = false;
    // The signer certificate is issued by itself (subject and issuer names equal): anyone can
    // make one, so an intact signature says nothing about who signed.
    bool selfSigned = false;
    // PDF: a later update made only changes the document's certification permits, but they
    // change what a page shows (annotations added under /P 3): not valid, and not forged
    // either; `error` lists them.
    bool permittedChangesShown = false;
    bool longTermData = false;       // PDF: the file holds a document security store
    bool documentTimestamp = false;  // PDF: a document timestamp of the file verifies

    // One signature or document timestamp of a PDF file, as its own check found it.
    struct Signature {
        std::string signerName;  // as the fields above, from its own certificate
        std::string issuer;
        std::string serial;
        std::optional<TimePoint> signingTime;
        bool selfSigned = false;
        bool documentTimestamp = false;  // a document timestamp, not a signature
        bool certifying = false;         // the signature the catalog's certification names
        bool intact = false;             // its value verifies and the bytes it signed are unchanged
        std::string error;               // why it does not hold (localized); empty when it does
        // What the document shown changed after it (localized): a later update the check
        // refuses, or a later signature's stamp over content it signed. Empty when nothing.
        std::string changedAfter;
    };
    // PDF: every signature and document timestamp the form holds, in file order (oldest first).
    // The fields above stay the newest signature's.
    std::vector<Signature> signatures;
    // Said beside the verdict (localized), when the verdict alone would hide it: the page shown
    // changed after an earlier signature while the newest one holds. Empty when nothing.
    std::string notice;
};

// ---- entry points (never throw) ----

// Every signature of a PDF file, found through its form; the signer fields are the newest
// signature's, `error` names the first one that fails. A file of up to kHeldWholeBytes is read
// into memory at once and verified from there (one consistent reading of it, and the change check
// reads objects in the document's order, not the file's); a larger one is read in blocks.
Result verifyPDF(const std::filesystem::path& file);
inline constexpr std::int64_t kHeldWholeBytes = std::int64_t{32} << 20;
// The same over a file already opened, or bytes in memory. The file is read in bounded blocks and
// its signed ranges are hashed straight from it: verifying holds a few megabytes, whatever the
// size of the file.
Result verifyPDF(const PdfInput& file);

// A detached CMS signature file (DER or BER, no Base64/PEM) over the whole of `original`;
// the first SignerInfo decides.
Result verifyCAdES(const std::filesystem::path& signature, const std::filesystem::path& original);

// ---- helpers shared by the verifiers ----

// Sets signerName, issuer, serial, selfSigned, certificateNotAfter and certificateInValidity from
// the certificate; `now` is the moment tested against its validity period. Never throws.
void fillCertificate(Result& record, const X509Cert& certificate,
                     TimePoint now = std::chrono::system_clock::now());

// Sets `error` to the localized "verification failed" text around `description`; `valid`
// becomes false. The record's other fields stay.
void setFailure(Result& record, std::string_view description);

// The digest a dotted digest-algorithm identifier selects: SHA-1, SHA-384 and SHA-512 by their
// identifiers, anything else (the empty text included) SHA-256.
DigestAlgorithm digestAlgorithm(std::string_view digestAlgorithmOid);

// The message signature scheme of a SignerInfo: the signature algorithm's own scheme when it
// names one (sha256WithRSAEncryption, ecdsa-with-SHA384 ...); else rsaEncryption or the
// elliptic-curve key identifier combined with the digest algorithm (SHA-1/256/384/512); absent
// for anything else (RSA-PSS among them).
std::optional<SignatureScheme> secAlgorithm(std::string_view signatureOid,
                                            std::string_view digestOid);

// True when the certificate's public key verifies `signature` over `message` (the scheme hashes
// the message itself). A key of the wrong type or an unreadable key gives false.
bool verifySignature(const X509Cert& certificate, SignatureScheme scheme, ByteView message,
                     ByteView signature) noexcept;

// ---- internals of the CMS verification, exposed for tests ----

// Verifies the first SignerInfo of a DER CMS ContentInfo over `content` and fills the record
// (valid, error for a changed content, signingTime, certificate fields). Throws SigningError or
// DER::DERError for what makes the check impossible.
void fill(Result& record, ByteView cms, ByteView content);

// The SignerInfos of a CMS ContentInfo (the elements of the last SET of the SignedData); empty
// when there is no such SET. Throws DER::DERError.
std::vector<DER::Node> signerInfos(ByteView cms);

}  // namespace tavremul::SignatureVerifier
