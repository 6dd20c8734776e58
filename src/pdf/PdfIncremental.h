#pragma once

// Makes a PDF ready for a detached CAdES signature and then puts the signature in, without ever
// rewriting the input: one incremental update (signature dictionary with a fixed-size /Contents
// placeholder, signature field and widget, optional visible stamp and hand-drawn image, AcroForm,
// cross-reference section of the same kind as the file's last one) is appended after its last
// byte. Three steps, in this order: prepare() lays out the new file, PreparedPdf::signedBytes()
// gives what the CMS signer signs, PreparedPdf::filled() writes the CMS into the placeholder.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Bytes.h"
#include "pdf/stamp/PdfStamp.h"
#include "pdf/stamp/SignatureAppearance.h"

namespace tavremul {

namespace PdfIncremental {

// Hexadecimal digits of the /Contents placeholder: room for a CMS of half as many bytes.
inline constexpr std::size_t contentsHexDigits = 32768;
inline constexpr std::size_t maxSignatureBytes = contentsHexDigits / 2;
// Width of the /ByteRange placeholder, brackets included.
inline constexpr std::size_t byteRangeWidth = 40;

// The contact text written into every signature dictionary unless the process sets another.
inline constexpr const char* defaultContactInfo = "https://www.tavremul.org";

struct Request {
    SignatureAppearance appearance;
    std::string signerName;
    std::chrono::system_clock::time_point signingTime;
    // The stamp's content stream; absent when no stamp is shown.
    std::optional<Bytes> stampContent;
    // The decoded hand-drawn signature; used only when appearance.handSignature is set.
    std::optional<PdfStamp::HandImage> handImage;
};

struct PreparedPdf {
    // The input followed by the update.
    Bytes data;
    // 0, offset of the "<" opening /Contents, offset just after its ">", bytes from there to the
    // end of the file.
    std::array<std::int64_t, 4> byteRange{};

    // The two ranges /ByteRange names, one after the other: what the CMS signs.
    Bytes signedBytes() const;

    // The finished file: the CMS as upper-case hexadecimal in the placeholder, padded with "0".
    // Throws SigningError ("core_pdf_signature_too_large") for a CMS longer than
    // maxSignatureBytes. The rvalue form reuses `data` instead of copying it.
    Bytes filled(ByteView cms) const&;
    Bytes filled(ByteView cms) &&;

    // The finished file, signed without a copy of the file: `sign` gets the two ranges as one
    // view (for the length of the call the bytes after the placeholder are moved down next to
    // those before it, then back) and returns the CMS for the placeholder. Throws what `sign`
    // throws, with the data left as prepared, and what filled() throws.
    using Signer = std::function<Bytes(ByteView signedBytes)>;
    Bytes signedWith(const Signer& sign) &&;
};

// Lays out the signed file; the input's buffer becomes the result's, without a copy when it has
// room for the update. The result is read back before it is returned: it must show the input's
// objects as the input did, the same pages and the new signature. Throws SigningError:
// "core_pdf_encrypted" for an encrypted input, "core_pdf_parse_failed" with the parse error's
// text for anything unreadable (no pages, no catalog, a file too large for the /ByteRange
// placeholder, a damaged file whose signed copy would not read back included).
PreparedPdf prepare(Bytes input, const Request& request);

// Signs the PDF at `source` into `target` (created with `mode`, or replaced) as prepare(),
// PreparedPdf::signedWith() and an atomic write would, without holding the file in memory: the
// reader reads the source in bounded blocks; the source is copied in blocks into a temporary file
// in the target's folder, followed by the update, while the signed ranges are hashed; `sign` gets
// their SHA-256 digest and returns the CMS, which is written into the placeholder; then fsync and
// rename. Throws what prepare() and `sign` throw, and std::filesystem::filesystem_error when a
// file cannot be read or written; `target` is then left as it was.
//
// The source is read as the verifier reads it. A file that only a repairing reader reads (a
// cross-reference table with shifted offsets, none at all, no startxref ...) would be signed
// with its damage and its signature then read as damaged: its document, as a repairing reader
// reads it, is written whole as a clean file beside the target first, and that copy is signed.
// Returns true when it was. A damaged file that already carries signatures is refused
// ("core_pdf_parse_failed"), since its copy would carry signatures that no longer match.
using DigestSigner = std::function<Bytes(ByteView sha256)>;
bool signFile(const std::filesystem::path& source, const std::filesystem::path& target,
              const Request& request, const DigestSigner& sign, unsigned mode = 0644);

// As above, with the request made while the file is read: `makeRequest` runs on a thread of its
// own from the start (the card session and the stamp, say), while the source is parsed, copied
// and hashed; the update waits for it only once the input is in the new file. `sign` runs on the
// calling thread after `makeRequest` returned, and sees what it did. A failure of `makeRequest`
// is thrown in place of any failure of the file, as it would have come first had the request
// been made beforehand; either way nothing is left behind. The call returns or throws only once
// `makeRequest` has returned.
using RequestMaker = std::function<Request()>;
bool signFile(const std::filesystem::path& source, const std::filesystem::path& target,
              const RequestMaker& makeRequest, const DigestSigner& sign, unsigned mode = 0644);

// The size of every page as a viewer shows it, in points: the media box with width and height
// exchanged on a page turned by 90 or 270 degrees (its own or inherited /Rotate). The stamp is
// placed on these sizes, so a preview that measures pages with this function shows the stamp
// where signing puts it. Throws PdfSyntaxError for a file that cannot be read.
struct ShownSize {
    double width = 0;
    double height = 0;
    int rotation = 0;  // 0, 90, 180 or 270, clockwise
};
std::vector<ShownSize> shownPageSizes(ByteView pdf);

// The PDF date of the instant in the current time zone: "D:yyyyMMddHHmmss+HH'mm'".
std::string pdfDate(std::chrono::system_clock::time_point date);

// The process-wide contact text written as /ContactInfo.
std::string contactInfo();
void setContactInfo(std::string text);

}  // namespace PdfIncremental

}  // namespace tavremul
