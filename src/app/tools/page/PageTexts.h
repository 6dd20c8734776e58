#pragma once

// The interface texts of the document tools as Qt strings, and the decoder images to PDF uses.

#include <QString>
#include <QStringList>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/Localization.h"
#include "tools/core/PdfTools.h"

namespace tavremul::tools {

// The text of `key` in the interface language, its "%@" placeholders filled from `args`.
template <typename... Args>
QString toolText(const char* key, const Args&... args) {
    return QString::fromStdString(localizedFormat(key, args...));
}

// A path, and a file's name alone, as shown in the strip.
inline QString pathText(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}
inline QString fileNameText(const std::filesystem::path& path) {
    return QString::fromStdString(path.filename().string());
}
// The file names of the outputs, joined with ", ".
inline QString joinedNames(const std::vector<std::filesystem::path>& files) {
    QStringList names;
    for (const auto& f : files) names.append(fileNameText(f));
    return names.join(QStringLiteral(", "));
}

// Extensions with or without their leading dots, as the panels take them: without.
inline QStringList withoutDots(const std::vector<std::string>& extensions) {
    QStringList list;
    for (const std::string& e : extensions)
        list.append(QString::fromStdString(e.substr(e.starts_with('.') ? 1 : 0)));
    return list;
}

// The fixed title of a conversion: the two format names and an arrow ("PDF → ODT").
inline QString conversionTitle(const char* from, const char* to) {
    return QString::fromLatin1(from) + QStringLiteral(" \u2192 ") + QString::fromLatin1(to);
}

// The image tools' decoder of images to PDF.
PdfTools::ImageDecoder defaultImageDecoder();

}  // namespace tavremul::tools
