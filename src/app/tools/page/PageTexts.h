#pragma once

// The interface texts of the document tools as Qt strings, and the decoder images to PDF uses.

#include <QString>

#include "foundation/Localization.h"
#include "tools/core/PdfTools.h"

namespace tavremul::tools {

// The text of `key` in the interface language, its "%@" placeholders filled from `args`.
template <typename... Args>
QString toolText(const char* key, const Args&... args) {
    return QString::fromStdString(localizedFormat(key, args...));
}

// The image tools' decoder of images to PDF.
PdfTools::ImageDecoder defaultImageDecoder();

}  // namespace tavremul::tools
