/*
 * Checks what PdfStamp::handImage makes of PNG bytes: a size, plain RGB samples and an alpha plane
 * that is left out when the image is fully opaque. encodePng builds the inputs in memory with
 * libpng, so expected samples stand next to the pixels they come from. Colours of translucent
 * pixels go through 8-bit premultiplication and back, so some expected values differ from the
 * inputs. Unusable bytes must end in a SigningError with one localized message.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "foundation/Localization.h"
#include "pdf/stamp/PdfStamp.h"
#include "signature/SigningError.h"

namespace tavremul {
namespace {

// A non-zero format overrides alpha. PNG_FORMAT_GRAY is itself 0, so it cannot be requested
// through this parameter. The pixels must fill width x height x channels bytes.
Bytes encodePng(int width, int height, const std::vector<std::uint8_t>& pixels, bool alpha,
                std::uint32_t format = 0) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = format ? format : alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // Without a buffer libpng just reports the size it needs; the second call then writes into a
    // buffer of that size. A row stride of 0 means tightly packed rows.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
    Bytes out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
    out.resize(size);
    return out;
}

TEST(PdfStampHandImage, OpaqueImageHasNoAlphaPlane) {
    const std::vector<std::uint8_t> rgb = {255, 0,  0,  0, 255, 0, 0, 0, 255,
                                           10,  20, 30, 1, 2,   3, 9, 8, 7};
    auto image = PdfStamp::handImage(encodePng(3, 2, rgb, false));
    EXPECT_EQ(image.width, 3);
    EXPECT_EQ(image.height, 2);
    EXPECT_EQ(image.rgb, Bytes(rgb.begin(), rgb.end()));
    EXPECT_FALSE(image.alpha.has_value());
    // Fully opaque RGBA counts as opaque too.
    auto rgba = PdfStamp::handImage(encodePng(1, 1, {5, 6, 7, 255}, true));
    EXPECT_FALSE(rgba.alpha.has_value());
    EXPECT_EQ(rgba.rgb, (Bytes{5, 6, 7}));
}

TEST(PdfStampHandImage, GreyImagesBecomeRgb) {
    // Grey and alpha pairs: black opaque, then grey 200 at half alpha (100 premultiplied).
    auto grey = PdfStamp::handImage(encodePng(2, 1, {0, 255, 200, 128}, true, PNG_FORMAT_GA));
    // Grey 200 loses one step on the way back: 100 x 255 / 128 is 199.2, hence 199.
    EXPECT_EQ(grey.rgb, (Bytes{0, 0, 0, 199, 199, 199}));
    EXPECT_EQ(grey.alpha, (Bytes{255, 128}));
}

TEST(PdfStampHandImage, AlphaPlaneAndColoursThroughPremultiplication) {
    // Pixels: opaque, alpha 254, fully transparent with a colour, alpha 3 (coarse
    // steps).
    const std::vector<std::uint8_t> rgba = {10,  20,  30, 255, 200, 100, 50,  254,
                                            200, 100, 50, 0,   101, 0,   255, 3};
    auto image = PdfStamp::handImage(encodePng(4, 1, rgba, true));
    ASSERT_TRUE(image.alpha.has_value());
    EXPECT_EQ(*image.alpha, (Bytes{255, 254, 0, 3}));
    // 200 at alpha 254 becomes 199 premultiplied, and 199 x 255 / 254 = 199.8 rounds back to 200.
    EXPECT_EQ(image.rgb, (Bytes{10, 20, 30,     // unchanged
                                200, 100, 50,   // alpha 254 keeps the colour
                                0, 0, 0,        // transparent: black
                                85, 0, 255}));  // 101 at alpha 3: 1 premultiplied, back to 85
}

TEST(PdfStampHandImage, UnreadableOversizedOrEmptyImagesFail) {
    const std::string expected = localizedFormat("core_pdf_hand_signature_unreadable");
    auto good = encodePng(2, 2, std::vector<std::uint8_t>(12, 0), false);
    Bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    Bytes corrupt = good;
    // XOR with 0xFF changes the byte whatever its value, so this case cannot equal the good image.
    corrupt[corrupt.size() / 2] ^= 0xFF;
    const std::vector<Bytes> bad = {
        {},
        toBytes("not an image at all"),
        truncated,
        corrupt,
        encodePng(4097, 1, std::vector<std::uint8_t>(4097 * 3, 0), false),
        encodePng(1, 4097, std::vector<std::uint8_t>(4097 * 3, 0), false),
    };
    for (std::size_t i = 0; i < bad.size(); ++i) {
        try {
            PdfStamp::handImage(bad[i]);
            ADD_FAILURE() << "case " << i << " decoded";
        } catch (const SigningError& e) {
            EXPECT_EQ(std::string(e.what()), expected) << "case " << i;
        }
    }
    // The limit is inclusive: a width of 4096 decodes, while 4097 on either side is refused above.
    auto edge =
        PdfStamp::handImage(encodePng(4096, 1, std::vector<std::uint8_t>(4096 * 3, 7), false));
    EXPECT_EQ(edge.width, 4096);
}

}  // namespace
}  // namespace tavremul
