#pragma once

// Plain text in and out of OpenDocument text files (".odt"): the reader takes the text of the
// paragraphs and headings (also inside sections, lists and tables, and in page-anchored frames
// and text boxes, which is where LibreOffice's PDF import puts a PDF's text); the writer makes a
// minimal package with one paragraph per line.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/Bytes.h"

namespace tavremul::OdfText {

// The plain text of an ODT file. Throws ToolError ("tools_err_odt_not_found" for a missing file,
// "tools_err_invalid_odt" without a "content.xml" entry or when it is not well-formed XML),
// ZipPackage::ZipError for an archive the zip reader refuses, std::filesystem errors when the
// file cannot be read.
std::string readText(const std::filesystem::path& file);
// The same from the bytes of the package.
std::string textOfPackage(Bytes package);
// The same from the bytes of "content.xml".
std::string textOfContent(ByteView contentXml);

// Writes the text as a new ODT, replacing the destination atomically. Throws
// ZipPackage::ZipError or std::filesystem errors.
void writeText(const std::filesystem::path& destination, std::string_view text);
// The bytes of that package.
Bytes package(std::string_view text, std::chrono::system_clock::time_point now);

// The text without the characters XML 1.0 does not allow (controls other than tab, line feed
// and carriage return, U+FFFE, U+FFFF); ill-formed UTF-8 becomes U+FFFD.
std::string xmlValid(std::string_view text);
// CR LF and lone CR become LF.
std::string unixLineBreaks(std::string_view text);

// The "content.xml" of cleaned text, and one line's paragraph content.
std::string contentXML(std::string_view text);
std::string encodeParagraph(std::string_view line);

}  // namespace tavremul::OdfText
