#include <png.h>

#include "pdf/stamp/PdfStamp.h"
#include "signature/SigningError.h"

namespace tavremul::PdfStamp {

namespace {

[[noreturn]] void unreadable() {
    throw SigningError::fromKey("core_pdf_hand_signature_unreadable");
}

// Frees the decoder's state on every way out.
struct PngImage {
    png_image image{};
    PngImage() { image.version = PNG_IMAGE_VERSION; }
    ~PngImage() { png_image_free(&image); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;
};

}  // namespace

HandImage handImage(ByteView png) {
    PngImage decoder;
    png_image& image = decoder.image;
    if (png.empty() || !png_image_begin_read_from_memory(&image, png.data(), png.size()))
        unreadable();
    if (image.width == 0 || image.height == 0 || image.width > handImageMaxSide ||
        image.height > handImageMaxSide)
        unreadable();
    // 8-bit sRGB with straight (not premultiplied) alpha. 16-bit files without gamma
    // information are taken as sRGB, as image viewers show them, not as linear light.
    image.format = PNG_FORMAT_RGBA;
    image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    Bytes pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) unreadable();

    HandImage out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
    out.rgb.resize(count * 3);
    Bytes alpha(count);
    bool opaque = true;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned a = pixels[i * 4 + 3];
        alpha[i] = static_cast<std::uint8_t>(a);
        opaque = opaque && a == 255;
        for (int k = 0; k < 3; ++k) {
            // The colour goes through a premultiplied 8-bit pixel and back, so that
            // what a page shows is what a premultiplied drawing surface would have
            // kept of it.
            const unsigned c = pixels[i * 4 + k];
            const unsigned premultiplied = (c * a + 127) / 255;
            unsigned restored = a == 0 ? 0 : (premultiplied * 255 + a / 2) / a;
            if (restored > 255) restored = 255;
            out.rgb[i * 3 + k] = static_cast<std::uint8_t>(restored);
        }
    }
    if (!opaque) out.alpha = std::move(alpha);
    return out;
}

}  // namespace tavremul::PdfStamp
