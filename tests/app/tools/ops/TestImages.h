#pragma once

// Image files for the image-tool tests, made by Qt's own writers or byte by byte: a JPEG that
// carries an EXIF orientation, and PNG files whose header claims any size (decompression bombs).

#include <zlib.h>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QImageWriter>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "foundation/Bytes.h"

namespace tavremul::test {

namespace fs = std::filesystem;

// An image whose left `split` columns are `left` and the rest `right`.
inline QImage halves(int width, int height, int split, QColor left, QColor right,
                     QImage::Format format = QImage::Format_ARGB32) {
    QImage image(width, height, format);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.setPixelColor(x, y, x < split ? left : right);
    return image;
}

// An opaque photo-like image (smooth gradients and fine noise, so JPEG sizes fall with quality
// and size), the same for the same arguments.
inline QImage photo(int width, int height, std::uint32_t seed = 1) {
    QImage image(width, height, QImage::Format_RGB32);
    std::uint32_t state = seed;
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            const int noise = static_cast<int>(state >> 28) - 8;
            row[x] = qRgb(std::clamp(x * 255 / width + noise, 0, 255),
                          std::clamp(y * 255 / height + noise, 0, 255),
                          std::clamp(128 + noise * 4, 0, 255));
        }
    }
    return image;
}

inline Bytes encoded(const QImage& image, const char* format, int quality = -1) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    EXPECT_TRUE(writer.write(image)) << writer.errorString();
    return Bytes(bytes.begin(), bytes.end());
}

inline fs::path saved(const fs::path& file, const QImage& image, const char* format,
                      int quality = -1) {
    writeFile(file, encoded(image, format, quality));
    return file;
}

inline QImage decoded(const Bytes& bytes) {
    return QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()),
                            static_cast<int>(bytes.size()));
}

// A JPEG with an EXIF block (APP1) holding only the orientation tag, placed after the JFIF
// header.
inline Bytes withExifOrientation(Bytes jpeg, std::uint16_t orientation) {
    const Bytes exif{0xFF,
                     0xE1,
                     0x00,
                     0x22,  // APP1, length 34
                     'E',
                     'x',
                     'i',
                     'f',
                     0x00,
                     0x00,  // identifier
                     'M',
                     'M',
                     0x00,
                     0x2A,
                     0x00,
                     0x00,
                     0x00,
                     0x08,  // big-endian TIFF, IFD at 8
                     0x00,
                     0x01,  // one entry
                     0x01,
                     0x12,
                     0x00,
                     0x03,
                     0x00,
                     0x00,
                     0x00,
                     0x01,  // Orientation, SHORT, 1
                     static_cast<std::uint8_t>(orientation >> 8),
                     static_cast<std::uint8_t>(orientation),
                     0x00,
                     0x00,
                     0x00,
                     0x00,
                     0x00,
                     0x00};  // no next IFD
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    std::size_t at = 2;
    if (jpeg[2] == 0xFF && jpeg[3] == 0xE0) at = 4 + (std::size_t(jpeg[4]) << 8 | jpeg[5]);
    jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(at), exif.begin(), exif.end());
    return jpeg;
}

// A PNG whose header says width x height RGBA pixels, followed by one megabyte of zero rows
// compressed to about a kilobyte: decoding it in full would need width x height x 4 bytes.
inline Bytes pngClaiming(std::uint32_t width, std::uint32_t height) {
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const auto be32 = [](Bytes& to, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) to.push_back(std::uint8_t(v >> shift));
    };
    const auto chunk = [&](const char* type, const Bytes& data) {
        be32(out, static_cast<std::uint32_t>(data.size()));
        Bytes body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        out.insert(out.end(), body.begin(), body.end());
        be32(out,
             static_cast<std::uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size()))));
    };
    Bytes header;
    be32(header, width);
    be32(header, height);
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace
    chunk("IHDR", header);
    const Bytes zeros(1 << 20, 0);
    uLongf size = ::compressBound(static_cast<uLong>(zeros.size()));
    Bytes idat(size);
    EXPECT_EQ(::compress2(idat.data(), &size, zeros.data(), static_cast<uLong>(zeros.size()), 9),
              Z_OK);
    idat.resize(size);
    chunk("IDAT", idat);
    chunk("IEND", {});
    return out;
}

}  // namespace tavremul::test
