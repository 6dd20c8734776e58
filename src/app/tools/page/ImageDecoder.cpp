// The decoder images to PDF uses: the image tools' own (EXIF orientation, size check before any
// pixel is decoded).

#include "app/tools/ops/ImageTools.h"
#include "app/tools/page/PageTexts.h"

namespace tavremul::tools {

PdfTools::ImageDecoder defaultImageDecoder() {
    return &ImageTools::pageImage;
}

}  // namespace tavremul::tools
