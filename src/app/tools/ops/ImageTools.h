#pragma once

// The image operations behind the image group of the document-tools page and the images of
// images to PDF: reading an image file at full size with its stored orientation applied,
// reducing it, encoding JPEG and PNG, compressing a photo once or down to a byte budget, and
// cleaning up a scanned page. Operations on files write a new file beside the source (never
// the source itself, nor any file already there), atomically, so a failure leaves no partial
// output.
//
// Decoding is bounded: the size in the file's header is checked before any pixel is decoded,
// and an image that would take more than `maxDecodedBytes` at four bytes a pixel is refused
// like an unreadable one, so a small file that claims a huge size (a decompression bomb)
// allocates nothing. The operations keep no state and may run on any thread; they need a
// QGuiApplication (image plugins).
//
// Errors: ToolError "tools_err_image_open" (unreadable, empty, zero-sized or too large images),
// "tools_err_image_encode" with the format name ("JPEG", "PNG"); the file system's own errors
// (std::filesystem::filesystem_error) pass through.

#include <QImage>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Bytes.h"
#include "tools/core/PdfTools.h"

namespace tavremul::ImageTools {

namespace fs = std::filesystem;

// The outcome of a compression.
struct Result {
    std::int64_t before = 0;         // the source's size in bytes
    std::int64_t after = 0;          // the size of what was kept
    std::optional<fs::path> target;  // absent when nothing was written
    bool hitTarget = false;
};

// The kind of scan clean-up.
enum class ScanMode {
    document = 0,       // levels stretched on each colour channel, JPEG "_belge.jpg"
    grayscale = 1,      // levels stretched on the luminance, grey JPEG "_gri.jpg"
    blackAndWhite = 2,  // luminance threshold, PNG "_sb.png" (transparency survives)
};

enum class ImageType { jpeg, png };

// The image files the image tools offer, lower case with their dot.
extern const std::vector<std::string> extensions;

// The most a decoded image may take (four bytes a pixel); also Qt's process-wide image
// allocation limit once an image has been decoded here.
inline constexpr std::int64_t maxDecodedBytes = std::int64_t(1024) << 20;

// The first image of the file, full size, turned upright by its stored orientation, as
// Format_ARGB32_Premultiplied when it has transparency and Format_RGB32 otherwise, in sRGB.
QImage decode(const fs::path& file);

// The image reduced so that its longer side is `longestSide` pixels (each side rounded to the
// nearest pixel, at least 1), with smooth interpolation. Never enlarges: 0 or less, or a size
// not below the longer side, returns the image unchanged.
QImage scale(const QImage& image, int longestSide);

// The image drawn on opaque white (transparent areas come out white) and encoded as JPEG at
// `quality`, limited to 1...100.
Bytes jpegData(const QImage& image, int quality);

// The image encoded as it is; `quality` only for JPEG. Text keys and colour profiles of the
// source do not travel into the output. `formatName` names the format in the error message.
Bytes encode(const QImage& image, ImageType type, std::optional<int> quality,
             std::string_view formatName);

// Whether another file of `batch` in the same folder has the same name before its extension
// ("fotograf.png" beside "fotograf.jpg"): their compressed outputs would then differ only by a
// "(2)", so each keeps its extension in the name ("fotograf_png_kucuk.jpg").
bool sharesOutputName(const fs::path& source, const std::vector<fs::path>& batch);

// Decodes, reduces to `maxSize` (0: no reduction) and encodes at `quality` into
// "<name>_kucuk.jpg" beside the source ("<name>_<ext>_kucuk.jpg" with `keepExtension`). When
// that is not smaller than the source, nothing is written and the result is (before, before,
// absent, true).
Result compress(const fs::path& source, int quality, int maxSize, bool keepExtension = false);

// Compresses to a byte budget: tries full size at quality 88, 78, 68, then longest sides
// 2400...640 at falling qualities, and writes the first encoding of at most `targetBytes`
// (hitTarget true) or else the smallest of all (the earliest among equals; hitTarget false)
// into "<name>_kucuk.jpg". The output is written even when it is not smaller than the source.
Result compress(const fs::path& source, std::int64_t targetBytes, bool keepExtension = false);

// Levels and threshold clean-up of a scanned page (threshold limited to 1...254, strength to
// 0...100); returns the output written beside the source.
fs::path cleanUpScan(const fs::path& source, ScanMode mode, int threshold, int strength);

// The image conversion of the tools page: `format` in ASCII lower case, "jpeg" read as "jpg";
// "png" is encoded as it is, "jpg" at quality 88 on white; written beside the source as
// "<name>_<format>.<format>" ("photo_png(2).png" when taken). Returns where it went. Any other
// format: "tools_err_image_encode" with the format in capitals, before the image is read.
fs::path convert(const fs::path& source, std::string_view format);

// The decoder of images to PDF: the image decoded upright at full size; a ".jpg"/".jpeg" file
// re-encoded as JPEG at quality 92 on white and embedded as such, any other as RGB (or grey)
// pixels with an opacity mask when it has transparent pixels.
PdfTools::PageImage pageImage(const fs::path& file);

}  // namespace tavremul::ImageTools
