#pragma once

// The interface texts of the pages as Qt strings: the text of a key in the interface language,
// with its placeholders filled from the arguments.

#include <QString>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/Error.h"
#include "foundation/ErrorText.h"
#include "foundation/Localization.h"

namespace tavremul::pages {

template <typename... Args>
QString uiText(const char* key, const Args&... args) {
    return QString::fromStdString(localizedFormat(key, args...));
}

// What went wrong, as a page shows it: the sentence of ErrorText, in the interface language and
// never with the engine's own English words. Call it in a catch block or with a stored error.
inline std::string userMessage(std::exception_ptr error = std::current_exception()) {
    return errorText(std::move(error));
}

}  // namespace tavremul::pages
