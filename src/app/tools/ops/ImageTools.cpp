/*
 * Turns picture files into smaller, converted or cleaned-up copies, or into pixel data for a PDF
 * page. Each job starts at decode, which limits the memory a picture may claim and delivers one of
 * two 32-bit formats; the pixel loops further down depend on that. JPEG output goes through
 * jpegData, which removes transparency, PNG output straight to encode. Finished files are written
 * next to the source under a free name, and failures leave as ToolError exceptions.
 */
#include "app/tools/ops/ImageTools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include "app/tools/ops/OutputFile.h"
#include "tools/core/ToolError.h"
#include "tools/core/ToolFiles.h"

namespace tavremul::ImageTools {

const std::vector<std::string> extensions{".jpg", ".jpeg", ".png",  ".gif",
                                          ".bmp", ".tif",  ".tiff", ".webp"};

namespace {

[[noreturn]] void openFailed() {
    throw ToolError::fromKey("tools_err_image_open");
}

[[noreturn]] void encodeFailed(std::string_view formatName) {
    throw ToolError::fromKey("tools_err_image_encode", formatName);
}

// An unreadable size counts as 0. The compress overload with a quality then finds no result
// smaller and writes nothing.
std::int64_t fileSize(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

// Writes the output beside the source: its name without the last extension, the suffix, "(2)"
// ... when taken, and the extension; never over an existing file.
fs::path writeBeside(const fs::path& source, const char* suffix, const char* ext, ByteView bytes) {
    return ToolOutput::writeToFreeName(source.parent_path(), ToolFiles::baseName(source) + suffix,
                                       ext, bytes);
}

// Opens a regular file for reading by its path bytes (any file name, no FIFO or device that
// could block); false when it cannot.
bool openRegular(const fs::path& file, QFile& device) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_CLOEXEC keeps the
    // descriptor out of child processes.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    // The type is asked of the open descriptor, not of the path, so the file checked is the very
    // one that is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // Once this succeeds the QFile owns the descriptor and closes it; until then each failing
    // branch has to.
    if (!device.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

// The pixels of `image` without its text keys and colour space, sharing its buffer.
QImage bareView(const QImage& image) {
    // The view does not own the pixels, so the source image must outlive it. Leaving the text keys
    // and the colour space behind keeps the writer from embedding them in the output.
    QImage bare(image.constBits(), image.width(), image.height(), image.bytesPerLine(),
                image.format());
    // Indexed formats store only positions in the buffer, so without the table their colours would
    // be lost.
    if (image.colorCount() > 0) bare.setColorTable(image.colorTable());
    return bare;
}

// The image as an opaque RGB32 image: drawn on white when it has transparency.
QImage onWhite(const QImage& image) {
    if (image.isNull()) encodeFailed("JPEG");
    if (!image.hasAlphaChannel()) {
        // Shares the pixels instead of copying them, which makes repeated calls on an already
        // opaque image cheap.
        if (image.format() == QImage::Format_RGB32) return image;
        QImage opaque = image.convertToFormat(QImage::Format_RGB32);
        if (opaque.isNull()) encodeFailed("JPEG");
        return opaque;
    }
    QImage white(image.size(), QImage::Format_RGB32);
    if (white.isNull()) encodeFailed("JPEG");
    white.fill(Qt::white);
    QPainter painter(&white);
    // The painter's default mode blends by alpha: black at alpha 128 comes out as a grey of about
    // 127.
    painter.drawImage(0, 0, image);
    painter.end();
    return white;
}

// The luminance of a colour, 0 to 255, in integer arithmetic.
int luminance(int r, int g, int b) {
    // The weights add up to 1000, so white gives exactly 255 and the result always fits the 256
    // histogram slots. Pure red gives 299 * 255 / 1000 = 76.
    return (299 * r + 587 * g + 114 * b) / 1000;
}

// Channels are straight, not premultiplied, and held as int so that products such as v * 255 do
// not overflow.
struct Colour {
    int r = 0, g = 0, b = 0, a = 0;
};

// The un-premultiplied colour of a premultiplied pixel.
Colour unpremultiplied(QRgb pixel) {
    const int a = qAlpha(pixel);
    // A fully transparent pixel has no colour to recover, and dividing by its alpha would be a
    // division by zero.
    if (a == 0) return {};
    if (a == 255) return {qRed(pixel), qGreen(pixel), qBlue(pixel), 255};
    // A stored 64 at alpha 128 becomes 64 * 255 / 128 = 127. The min guards against a channel
    // larger than its alpha, which would exceed 255.
    const auto channel = [a](int v) { return std::min(v * 255 / a, 255); };
    return {channel(qRed(pixel)), channel(qGreen(pixel)), channel(qBlue(pixel)), a};
}

// The smallest level whose running count reaches total x fraction; 255 when none does.
int percentile(const std::array<std::int64_t, 256>& histogram, std::int64_t total,
               double fraction) {
    // With 1000 pixels and 0.04 the target is 40; 30 pixels at level 0 and 15 at level 1 give
    // level 1. The target is rounded down, so for 10 pixels it is 0 and level 0 is returned at
    // once.
    const auto target = static_cast<std::int64_t>(static_cast<double>(total) * fraction);
    std::int64_t sum = 0;
    for (int v = 0; v < 256; ++v) {
        sum += histogram[static_cast<std::size_t>(v)];
        if (sum >= target) return v;
    }
    return 255;
}

// The tone table stretching [lo, hi] to [0, 255], mixed with the identity by `strength`.
std::array<int, 256> toneTable(int lo, int hi, int strength) {
    const double s = std::clamp(strength, 0, 100) / 100.0;
    // At least 1, so that equal ends do not divide by zero.
    const double d = hi - lo >= 2 ? hi - lo : 1;
    std::array<int, 256> table{};
    for (int v = 0; v < 256; ++v) {
        // For lo 50 and hi 200, level 100 stretches to 50 * 255 / 150 = 85. At strength 50 it goes
        // only half the way from 100, to 92.5, which is stored as 93; at strength 0 it stays 100.
        const double stretched = std::clamp((v - lo) * 255.0 / d, 0.0, 255.0);
        const double mixed = (stretched - v) * s + v;
        table[static_cast<std::size_t>(v)] = mixed < 0     ? 0
                                             : mixed > 255 ? 255
                                                           : static_cast<int>(mixed + 0.5);
    }
    return table;
}

struct LadderStep {
    int longestSide;  // 0: full size
    int quality;
};
// Tried from the top, so quality drops at full size before any pixels are given up. The order
// matters because compress stops at the first step that fits.
constexpr std::array<LadderStep, 10> ladder{{{0, 88},
                                             {0, 78},
                                             {0, 68},
                                             {2400, 70},
                                             {2000, 65},
                                             {1600, 60},
                                             {1280, 55},
                                             {1024, 48},
                                             {800, 40},
                                             {640, 32}}};

}  // namespace

QImage decode(const fs::path& file) {
    // Qt's own limit guards the decoders that allocate more than the header promised.
    static std::once_flag limitSet;
    std::call_once(limitSet, [] {
        // The limit applies to all QImageReader use in the process, hence the single call. Qt
        // counts it in megabytes, and the shift by 20 turns bytes into those.
        QImageReader::setAllocationLimit(static_cast<int>(maxDecodedBytes >> 20));
    });

    QFile device;
    if (!openRegular(file, device)) openFailed();
    QImageReader reader(&device);
    // Applies the orientation stored in the file when the pixels are read. The size below may
    // still be the unturned one, but a quarter turn only swaps the sides and leaves the pixel
    // count the same.
    reader.setAutoTransform(true);
    // The header's size, read before any pixel: a file that claims more than the limit is
    // refused here, whatever its length.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() <= 0 || size.height() <= 0) openFailed();
    // Four bytes per pixel, as in the formats produced below. Widening comes before the
    // multiplication: 50000 x 50000 is already more than an int holds.
    if (std::int64_t(size.width()) * size.height() * 4 > maxDecodedBytes) openFailed();

    QImage image;
    if (!reader.read(&image) || image.isNull() || image.width() <= 0 || image.height() <= 0)
        openFailed();
    // Callers rely on getting one of these two formats: the pixel loops read rows as QRgb, and the
    // presence of an alpha channel decides between them.
    const QImage::Format format =
        image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    if (image.format() != format) image.convertTo(format);
    if (image.isNull()) openFailed();
    // Pictures without a colour space are left as they are; tagged ones are converted, because
    // encode drops the tag and the bare numbers must then stand for sRGB.
    if (image.colorSpace().isValid() && image.colorSpace() != QColorSpace(QColorSpace::SRgb)) {
        image.convertToColorSpace(QColorSpace::SRgb);
        if (image.isNull()) openFailed();
    }
    return image;
}

QImage scale(const QImage& image, int longestSide) {
    const int longer = std::max(image.width(), image.height());
    // Zero or less means full size, and a picture is never enlarged.
    if (longestSide <= 0 || longestSide >= longer) return image;
    const double f = static_cast<double>(longestSide) / longer;
    // 4000 x 3000 with a longest side of 2000 gives 2000 x 1500. The floor of 1 matters for thin
    // pictures: 5000 x 1 reduced to 640 would round its height to 0.
    const auto side = [f](int length) {
        return static_cast<int>(std::max(1L, std::lround(length * f)));
    };
    QImage scaled = image.scaled(side(image.width()), side(image.height()), Qt::IgnoreAspectRatio,
                                 Qt::SmoothTransformation);
    if (scaled.isNull()) openFailed();
    return scaled;
}

// JPEG has no transparency, so the image is laid on white first. Quality outside 1 to 100 is
// pulled to the nearest end.
Bytes jpegData(const QImage& image, int quality) {
    return encode(onWhite(image), ImageType::jpeg, std::clamp(quality, 1, 100), "JPEG");
}

Bytes encode(const QImage& image, ImageType type, std::optional<int> quality,
             std::string_view formatName) {
    if (image.isNull()) encodeFailed(formatName);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, type == ImageType::jpeg ? "jpeg" : "png");
    // Without a quality the writer keeps its default, as the PNG callers here want.
    if (quality) writer.setQuality(*quality);
    if (!writer.write(bareView(image))) encodeFailed(formatName);
    return Bytes(bytes.begin(), bytes.end());
}

// Tells whether another file of the batch would lead to the same output name: a.png and a.jpg in
// one folder both give a_kucuk.jpg. compress can keep them apart through keepExtension. Listing
// the same path twice is not a clash.
bool sharesOutputName(const fs::path& source, const std::vector<fs::path>& batch) {
    const fs::path folder = source.parent_path();
    const std::string base = ToolFiles::baseName(source);
    for (const fs::path& other : batch) {
        if (other != source && other.parent_path() == folder && ToolFiles::baseName(other) == base)
            return true;
    }
    return false;
}

namespace {
// "_kucuk", or "_png_kucuk" for "fotograf.png" when its extension must stay in the name.
std::string compressedSuffix(const fs::path& source, bool keepExtension) {
    const std::string ext = ToolFiles::extension(source);
    // The extension includes its dot, so fewer than two characters means there is nothing to put
    // into the name.
    if (!keepExtension || ext.size() < 2) return "_kucuk";
    return "_" + ToolFiles::asciiLower(ext.substr(1)) + "_kucuk";
}
}  // namespace

Result compress(const fs::path& source, int quality, int maxSize, bool keepExtension) {
    Result result;
    result.before = fileSize(source);
    const Bytes bytes = jpegData(scale(decode(source), maxSize), quality);
    // What would not be smaller than the source is never written.
    if (static_cast<std::int64_t>(bytes.size()) >= result.before) {
        result.after = result.before;
        result.hitTarget = true;
        return result;
    }
    result.target = writeBeside(source, compressedSuffix(source, keepExtension).c_str(), ".jpg",
                                ByteView(bytes));
    result.after = static_cast<std::int64_t>(bytes.size());
    result.hitTarget = true;
    return result;
}

Result compress(const fs::path& source, std::int64_t targetBytes, bool keepExtension) {
    Result result;
    result.before = fileSize(source);
    // Drawn on white once: reducing an image on white equals drawing the reduced image on white.
    const QImage opaque = onWhite(decode(source));
    std::optional<Bytes> best;
    for (const LadderStep& step : ladder) {
        // Each step starts again from the full-size image, so losses from earlier steps do not add
        // up.
        Bytes current = jpegData(scale(opaque, step.longestSide), step.quality);
        if (static_cast<std::int64_t>(current.size()) <= targetBytes) {
            best = std::move(current);
            result.hitTarget = true;
            break;
        }
        // Keeps the smallest result so far in case no step fits. Later steps are not always
        // smaller: a picture 1500 wide is not reduced at 2400, so that step only raises quality
        // from 68 to 70.
        if (!best || current.size() < best->size()) best = std::move(current);
    }
    // best is always set here, since the ladder is not empty and its first step fills it. The file
    // is written even when the target was missed; hitTarget is set only on a fit.
    result.target = writeBeside(source, compressedSuffix(source, keepExtension).c_str(), ".jpg",
                                ByteView(*best));
    result.after = static_cast<std::int64_t>(best->size());
    return result;
}

fs::path convert(const fs::path& source, std::string_view format) {
    std::string ext = ToolFiles::asciiLower(format);
    if (ext == "jpeg") ext = "jpg";
    // Other formats are refused before the source is opened.
    if (ext != "png" && ext != "jpg")
        throw ToolError::fromKey("tools_err_image_encode", ToolFiles::asciiUpper(ext));
    const QImage image = decode(source);
    const Bytes bytes =
        ext == "png" ? encode(image, ImageType::png, std::nullopt, "PNG") : jpegData(image, 88);
    // photo.png as png: photo_png.png, then photo_png(2).png ...
    return ToolOutput::writeToFreeName(source.parent_path(),
                                       ToolFiles::baseName(source) + "_" + ext, "." + ext, bytes);
}

fs::path cleanUpScan(const fs::path& source, ScanMode mode, int threshold, int strength) {
    // Premultiplied ARGB32 with transparency, RGB32 (opaque, alpha bytes 0xFF) without: the
    // pixels below read and write both alike, and an opaque image is then neither converted
    // here nor drawn on white again for its JPEG.
    QImage bitmap = decode(source);
    const int width = bitmap.width();
    const int height = bitmap.height();

    std::array<std::int64_t, 256> histogram{};
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(bitmap.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            const Colour c = unpremultiplied(row[x]);
            // Fully transparent pixels come back as black and so count at level 0.
            ++histogram[static_cast<std::size_t>(luminance(c.r, c.g, c.b))];
        }
    }
    const std::int64_t total = std::int64_t(width) * height;
    // The histogram is complete before any pixel changes. Taking the 4 and 92 percent levels
    // rather than the extremes keeps a few stray dark or bright pixels from setting the range.
    int hi = percentile(histogram, total, 0.92);
    const int lo = percentile(histogram, total, 0.04);
    // A picture of a single level gives equal ends; 200 and 200 become 200 and 201. At 255 both
    // stay equal, which toneTable allows for.
    if (lo >= hi) hi = std::min(lo + 1, 255);
    const std::array<int, 256> tone = toneTable(lo, hi, strength);
    const auto t = [&tone](int v) { return tone[static_cast<std::size_t>(v)]; };
    // Within 1 to 254 pure black stays below the cut and pure white never does, whatever threshold
    // is passed.
    const int cut = std::clamp(threshold, 1, 254);

    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(bitmap.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const Colour c = unpremultiplied(row[x]);
            Colour out{0, 0, 0, c.a};
            // The tone table serves the document and grayscale modes; black and white uses only
            // the cut, so strength has no effect there.
            switch (mode) {
                case ScanMode::document:
                    out = {t(c.r), t(c.g), t(c.b), c.a};
                    break;
                case ScanMode::grayscale: {
                    const int level = t(luminance(c.r, c.g, c.b));
                    out = {level, level, level, c.a};
                    break;
                }
                case ScanMode::blackAndWhite: {
                    const int level = luminance(c.r, c.g, c.b) < cut ? 0 : 255;
                    out = {level, level, level, c.a};
                    break;
                }
            }
            // Multiplies the alpha back in, as the premultiplied format demands: 255 at alpha 128
            // is stored as 128. In an opaque image alpha is 255 and the values pass unchanged.
            row[x] = qRgba(out.r * out.a / 255, out.g * out.a / 255, out.b * out.a / 255, out.a);
        }
    }
    // Two-level pictures go to PNG, which is lossless and keeps the hard edges and the
    // transparency.
    const Bytes bytes = mode == ScanMode::blackAndWhite
                            ? encode(bitmap, ImageType::png, std::nullopt, "PNG")
                            : jpegData(bitmap, 88);
    return mode == ScanMode::document    ? writeBeside(source, "_belge", ".jpg", ByteView(bytes))
           : mode == ScanMode::grayscale ? writeBeside(source, "_gri", ".jpg", ByteView(bytes))
                                         : writeBeside(source, "_sb", ".png", ByteView(bytes));
}

PdfTools::PageImage pageImage(const fs::path& file) {
    const QImage image = decode(file);
    PdfTools::PageImage page;
    page.width = image.width();
    page.height = image.height();
    const std::string ext = ToolFiles::lowerExtension(file);
    // The file name decides, not the content. Pictures named as JPEG are encoded again from the
    // decoded pixels, so the orientation and colour conversion from decode are included; the rest
    // are passed on as raw samples.
    if (ext == "jpg" || ext == "jpeg") {
        // Our encoder writes three components from an RGB32 image.
        page.encoding = PdfTools::PageImage::Encoding::jpeg;
        page.jpegComponents = 3;
        page.data = jpegData(image, 92);
        return page;
    }
    // Colours without premultiplied alpha: an opaque image (RGB32) has them already.
    const QImage pixels =
        image.hasAlphaChannel() ? image.convertToFormat(QImage::Format_ARGB32) : image;
    if (pixels.isNull()) openFailed();
    // When every pixel has equal channels one byte per pixel is enough: 1000 x 1000 takes
    // 1,000,000 bytes instead of 3,000,000, and the red channel below stands for all three.
    const bool grey = pixels.allGray();
    const auto count = static_cast<std::size_t>(page.width) * static_cast<std::size_t>(page.height);
    page.encoding = grey ? PdfTools::PageImage::Encoding::gray : PdfTools::PageImage::Encoding::rgb;
    page.data.reserve(count * (grey ? 1 : 3));
    const bool hasAlpha = image.hasAlphaChannel();
    Bytes alpha;
    bool opaque = true;
    if (hasAlpha) alpha.reserve(count);
    for (int y = 0; y < page.height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
        for (int x = 0; x < page.width; ++x) {
            const QRgb p = row[x];
            page.data.push_back(static_cast<std::uint8_t>(qRed(p)));
            if (!grey) {
                page.data.push_back(static_cast<std::uint8_t>(qGreen(p)));
                page.data.push_back(static_cast<std::uint8_t>(qBlue(p)));
            }
            if (hasAlpha) {
                alpha.push_back(static_cast<std::uint8_t>(qAlpha(p)));
                // One pixel below 255 is enough to make the whole alpha plane necessary.
                opaque = opaque && qAlpha(p) == 255;
            }
        }
    }
    // An alpha channel that is 255 throughout adds nothing, so it is dropped and the page is
    // treated like an opaque one.
    if (!opaque) page.alpha = std::move(alpha);
    return page;
}

}  // namespace tavremul::ImageTools
