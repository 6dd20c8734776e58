// The decoder images to PDF uses: the image tools' own when they are part of the build.

#include "tools/core/ToolError.h"
#include "tools/page/PageTexts.h"

#if __has_include("tools/ops/ImageTools.h") && defined(TAVREMUL_HAVE_TOOLS_OPS)
#include "tools/ops/ImageTools.h"
#define TAVREMUL_IMAGE_DECODER 1
#endif

namespace tavremul::tools {

PdfTools::ImageDecoder defaultImageDecoder() {
#ifdef TAVREMUL_IMAGE_DECODER
    return &ImageTools::pageImage;
#else
    return [](const std::filesystem::path&) -> PdfTools::PageImage {
        throw ToolError::fromKey("tools_not_available");
    };
#endif
}

}  // namespace tavremul::tools
