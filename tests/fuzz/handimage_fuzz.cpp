// Decodes arbitrary bytes as a hand-drawn signature image; only SigningError may come out, and a
// decoded image must have planes of exactly the sizes its dimensions give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pdf/stamp/PdfStamp.h"
#include "signature/SigningError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        auto image = tavremul::PdfStamp::handImage(tavremul::ByteView(data, size));
        const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
        if (image.width <= 0 || image.height <= 0 || image.width > 4096 || image.height > 4096)
            std::abort();
        if (image.rgb.size() != pixels * 3) std::abort();
        if (image.alpha && image.alpha->size() != pixels) std::abort();
    } catch (const tavremul::SigningError&) {
    }
    return 0;
}
