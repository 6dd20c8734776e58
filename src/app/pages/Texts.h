#pragma once

// The interface texts of the pages as Qt strings: the text of a key in the interface language,
// with its placeholders filled from the arguments.

#include <QString>

#include "foundation/Localization.h"

namespace tavremul::pages {

template <typename... Args>
QString uiText(const char* key, const Args&... args) {
    return QString::fromStdString(localizedFormat(key, args...));
}

}  // namespace tavremul::pages
