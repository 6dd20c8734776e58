#pragma once

// The PDF operations behind the PDF group of the document-tools page. Each takes the location
// of one or more PDF files, writes a new file (never changes a source) and returns where it
// wrote. Single-file operations write beside their source, named after it without its last
// extension plus the operation's suffix and ".pdf"; when that name is taken, "(2)", "(3)" ...
// go before the extension. Merge and images to PDF write where the caller chose (replacing what
// is there, atomically).
//
// Every output is written completely to a temporary file first, so a failure never leaves a
// partial output. Errors: ToolError for what the tools detect themselves ("core_pdf_parse_failed"
// for a file that cannot be read as a PDF or is encrypted), std::filesystem::filesystem_error
// for the file system's own failures. The operations keep no state and may run on any thread.
// Nothing here needs Qt; images to PDF takes already decoded images (see PageImage).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Bytes.h"

namespace tavremul {

// Which pages a stamping tool marks: every page, the first, or the last (none for a document
// without pages).
enum class ToolPages { all = 0, first = 1, last = 2 };

namespace PdfTools {

namespace fs = std::filesystem;

// The page indexes that `pages` chooses among `count` pages, in document order.
std::vector<std::size_t> chosenPages(ToolPages pages, std::size_t count);

// How many signed signature fields (signatures and document timestamps) the file has; 0 for a
// file that cannot be read, 1 for one whose form cannot be walked whole (it may hold some). Reads
// only the structure, in bounded memory. Every operation that writes a changed copy of a signed
// file leaves its signatures out, since they would no longer match; the page asks the user first.
std::size_t signatureCount(const fs::path& source);

// ---- rewriting operations ----------------------------------------------------------------------

// Turns every page by `degrees` (any integer; taken modulo 360) on top of its effective rotation.
// Output suffix "_dondurulmus".
fs::path rotate(const fs::path& source, int degrees);

// Keeps only the creation date, modification date and producer of the document information,
// removes XMP metadata wherever it is attached (catalog, pages, images ...) and the authors of
// markup annotations, and leaves out every object no longer used.
// Output suffix "_temiz".
fs::path cleanMetadata(const fs::path& source);

// Title, author, subject, keywords, creator and producer, one "label: text" line each (labels
// localized), or the "tools_meta_none" text.
std::string readMetadata(const fs::path& source);

// ---- page operations ------------------------------------------------------------------------

// Redraws every page upright, centred and as large as fits on an A4 page (595 x 842 points).
// Annotations, the form and the bookmarks go along, placed where their page was drawn.
// Output suffix "_A4". A source that cannot be opened: "core_pdf_parse_failed" with its file
// name (or "Encrypt").
fs::path scaleToA4(const fs::path& source);

// All pages of the sources in order into `destination`. A source that cannot be opened stops
// the merge ("core_pdf_parse_failed" with its file name); no page at all:
// "tools_err_no_pages_to_merge". Returns the destination.
fs::path merge(const std::vector<fs::path>& sources, const fs::path& destination);

// Parts of `pagesPerPart` pages (0 or less counts as 1) named "_parca1", "_parca2" ... in part
// order; a document without pages gives no part. A failure stops the split; parts already
// written stay.
std::vector<fs::path> split(const fs::path& source, std::int64_t pagesPerPart);

// The number of pages per part from the user's answer: trimmed of white space and line breaks,
// then an optional sign and ASCII digits only, within 64 bits, above 0. Absent otherwise.
std::optional<std::int64_t> pagesPerPart(std::string_view answer);

// The text without white space and line breaks at either end (Unicode spaces included).
std::string trimmed(std::string_view text);

// ---- images to PDF --------------------------------------------------------------------------

// One decoded image, as the images-to-PDF operation places it on a page.
struct PageImage {
    enum class Encoding {
        jpeg,  // `data` is a baseline or progressive JPEG file, embedded as it is (DCTDecode)
        rgb,   // `data` is width x height x 3 bytes, red green blue, rows from the top
        gray,  // `data` is width x height bytes, rows from the top
    };
    int width = 0;   // pixels
    int height = 0;  // pixels
    Encoding encoding = Encoding::rgb;
    int jpegComponents = 3;  // for jpeg: 1 (grey) or 3 (YCbCr/RGB); others are refused
    Bytes data;
    // For rgb and gray: width x height opacity bytes, drawn as a soft mask; absent when opaque.
    std::optional<Bytes> alpha;
};

// The image files images to PDF offers in the open panel, lower case with their dot.
extern const std::vector<std::string> imageExtensions;

// Decodes one image file for images to PDF (orientation applied, full size); throws an
// exception whose what() is the user-readable reason when the file cannot be read. The Qt layer
// supplies it (QImage with an allocation limit; JPEG files re-encoded at quality 92 on white).
using ImageDecoder = std::function<PageImage(const fs::path&)>;

// One A4 page per image that can be decoded, in order, each image centred with a margin of 20
// points and never enlarged. An image that fails adds "<file name>: <reason>" to `skipped`.
// No image at all: ToolError "tools_err_no_images", followed by a space and the skipped entries
// joined with " · ", and no file. Pages are written out as they are made. Returns `destination`.
fs::path imagesToPDF(const std::vector<fs::path>& images, const fs::path& destination,
                     std::vector<std::string>& skipped, const ImageDecoder& decode);

// ---- page stamps ----------------------------------------------------------------------------

// Page labels on every page at `position`: 0 bottom centre, 1 bottom right, 2 bottom left,
// 3 top centre, 4 top right, 5 top left; numbers from `start`; `format` "n/N", "Sayfa n",
// "Sayfa n/N" or anything else for the bare number. Output suffix "_numarali".
fs::path pageNumbers(const fs::path& source, int position, std::int64_t start,
                     std::string_view format);

// The label text of page n of N in a format.
std::string pageText(std::string_view format, std::int64_t n, std::int64_t total);

// A colour as three components from 0 to 1.
struct Rgb {
    double r = 0;
    double g = 0;
    double b = 0;
};

// The text turned 45 degrees about the centre of each chosen page, 78% of the page width long
// (18 to 220 points), in `color` at `opacity`. A blank text: ToolError
// "tools_err_watermark_empty" before anything is read. Output suffix "_filigran".
fs::path watermark(const fs::path& source, std::string_view text, Rgb color, double opacity,
                   ToolPages pages);

// An empty signature field (a label, a dashed 170 x 56 box and a signing line) on each chosen
// page: position 1 bottom left, 2 top right, 3 top left, 4 centre, anything else bottom right.
// A blank label draws the "tools_signature_field_label" text. Output suffix "_imzaalani".
fs::path signatureField(const fs::path& source, std::string_view label, ToolPages pages,
                        int position);

// ---- size report ----------------------------------------------------------------------------

// Why the file is large: bytes of images, fonts and other content, the eight largest images and
// one tip, as several lines of text. Writes nothing.
std::string sizeReport(const fs::path& source);

}  // namespace PdfTools

}  // namespace tavremul
