#pragma once

// Plain text in and out of UYAP UDF documents (".udf"): a zip archive whose "content.xml" holds
// the text in a CDATA section, a list of paragraphs by offset and length, page settings and two
// styles. The reader takes the text alone; the writer makes a complete one-entry UDF.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/Bytes.h"

namespace tavremul::UdfDocument {

// The text of a UDF file. Throws ToolError ("tools_err_udf_not_found", "tools_err_invalid_udf"
// without a "content.xml" entry or when it is not well-formed XML), ZipPackage::ZipError,
// std::filesystem errors.
std::string readText(const std::filesystem::path& file);
std::string textOfPackage(Bytes package);
std::string textOfContent(ByteView contentXml);

// Writes the text as a new UDF, replacing the destination atomically. Throws
// ZipPackage::ZipError or std::filesystem errors.
void writeText(const std::filesystem::path& destination, std::string_view text);
Bytes package(std::string_view text, std::chrono::system_clock::time_point now);

// The complete "content.xml" of a text (cleaned as the writer cleans it).
std::string contentXML(std::string_view text);

}  // namespace tavremul::UdfDocument
