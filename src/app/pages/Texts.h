#pragma once

// The interface texts of the pages as Qt strings: the text of a key in the interface language,
// with its placeholders filled from the arguments.

#include <QString>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/Error.h"
#include "foundation/Localization.h"

namespace tavremul::pages {

template <typename... Args>
QString uiText(const char* key, const Args&... args) {
    return QString::fromStdString(localizedFormat(key, args...));
}

// What went wrong, as a page shows it: an engine error's own localized message; for a file or
// system failure a sentence in the interface language with the system's wording and the file
// after it; anything else the general sentence with its technical text after it.
inline std::string userMessage(const std::exception& error) {
    if (auto* own = dynamic_cast<const Error*>(&error)) return own->message();
    if (auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        const std::string where =
            file->path1().empty() ? std::string("?") : file->path1().filename().string();
        return localizedFormat("core_file_operation_failed", where, file->code().message());
    }
    if (auto* system = dynamic_cast<const std::system_error*>(&error))
        return localizedFormat("core_file_open_failed", system->code().message());
    return localizedFormat("core_unexpected_failure", error.what());
}

}  // namespace tavremul::pages
