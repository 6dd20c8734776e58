#pragma once

// The one entry point that signs any supported file: it offers the formats that fit a set of
// files, names the output beside the source, runs the signer of the chosen format and turns the
// outcome into a short result line.
//
// sign() blocks for the whole operation (the card, the timestamp authority and, for long-term
// signatures, the validation-data servers); call it off the interface thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/X509Cert.h"
#include "pdf/PdfLtv.h"
#include "pdf/stamp/SignatureAppearance.h"
#include "signature/TimestampClient.h"
#include "signing/SignatureFormat.h"

namespace tavremul {

struct SignerIdentity;

namespace DocumentSigning {

// Extensions of the files the system can verify, lower case, without a dot.
extern const std::vector<std::string> verifiableExtensions;

// The formats to offer for these files, in display order: the two PDF formats when every file
// is a PDF, the OpenDocument format when every file is an OpenDocument one (both hold for an
// empty list), then always detached and ".xsig".
std::vector<SignatureFormat> options(const std::vector<std::filesystem::path>& files);

// Where sign() writes its output for `source`: always in the source's folder. An existing file
// there is not looked at; signing replaces it.
std::filesystem::path targetPath(const std::filesystem::path& source, SignatureFormat format);

// What sign() found out about the source on the way, besides the timestamp; and what the caller
// decided for this one file beforehand.
struct SignNotes {
    // The PDF could only be read with a repair: a clean copy of it was written and signed.
    bool repairedCopy = false;
    // In: the visible stamp's settings for this PDF instead of the stored ones (the user moved
    // the stamp off the page's own text for this file); absent: the stored settings.
    std::optional<SignatureAppearance> appearance;
};

// Signs `source` in `format` and writes `target` atomically. `timestampOutcome`, when given,
// learns what became of the signature timestamp (detached and PDF formats). Returns the
// long-term result for pdfLongTerm and nothing otherwise. `clock` gives the signing time.
// `notes`, when given, learns whether a PDF that only a repair reads was signed as a clean copy
// (see PdfIncremental::signFile).
//
// Fails with an Error, the first of reading, parsing, signing or writing: catch Error and show
// its message(). Refinements for callers that treat a case apart: CardError (the card, the PIN
// and its lock), SigningError, PdfSyntaxError, DER::DERError, ZipPackage::ZipError; a file that
// cannot be read or written is a plain Error with code "file_failed" and the system's
// description. Then nothing has been written: `target` is missing or as it was, and `source` is
// never changed. A target naming the source itself is refused ("core_sign_target_is_source")
// before anything is read or signed.
// The one failure absorbed is that of the long-term step of pdfLongTerm: the signed file stays
// and the returned result says what is missing.
std::optional<PdfLtv::Result> sign(SignatureFormat format, const std::filesystem::path& source,
                                   const std::filesystem::path& target,
                                   const SignerIdentity& signer,
                                   TimestampOutcome* timestampOutcome = nullptr,
                                   const WallClock& clock = {}, SignNotes* notes = nullptr);

// As sign() above, with the signer made as part of the signing (the card session: driver,
// token, certificate). For the PDF formats `makeSigner` runs on a thread of its own, followed by
// the visible stamp, while the source is parsed, copied and hashed; the card signs once the
// digest is there. For the other formats, and for a target naming the source, it runs first on
// this thread. Fails as sign() above, with what `makeSigner` throws first: a failure of the
// signer is thrown in place of any failure of the file, and nothing is written then. Returns or
// throws only once `makeSigner` has returned.
using SignerSource = std::function<SignerIdentity()>;
std::optional<PdfLtv::Result> sign(SignatureFormat format, const std::filesystem::path& source,
                                   const std::filesystem::path& target,
                                   const SignerSource& makeSigner,
                                   TimestampOutcome* timestampOutcome = nullptr,
                                   const WallClock& clock = {}, SignNotes* notes = nullptr);

struct ResultDetail {
    std::optional<std::string> detail;  // the result line; absent when there is nothing to say
    bool complete = true;               // false when something asked for is missing
};

// The result line of one signed file: that a repaired copy was signed, "PAdES-" and the level,
// a missing timestamp and the gaps of the long-term data, joined by " · ".
ResultDetail resultDetail(const std::optional<PdfLtv::Result>& result,
                          const TimestampOutcome& stamp, const SignNotes& notes = {});

// The six-line text of the stamp's QR code (lines joined by "\n", none at the end): title,
// signer, certificate serial, end of validity, signing time in the current time zone, law line.
// Throws DER::DERError when the certificate's validity cannot be read.
std::string qrText(std::string_view ownerName, const X509Cert& certificate,
                   std::chrono::system_clock::time_point signingTime);

}  // namespace DocumentSigning

}  // namespace tavremul
