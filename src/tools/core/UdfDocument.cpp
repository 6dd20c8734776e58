/*
 * Converts plain text to the content.xml of a UDF package and back. Writing cleans the text,
 * splits it into lines, and records each line as a paragraph with its offset and length beside one
 * shared character block; the result is zipped and written atomically. Reading unpacks the entry,
 * parses it and takes only the characters of the first content element, ignoring paragraphs and
 * styles. The writer ends every line with a break and the reader drops one final break, so the two
 * must change together.
 */
#include "tools/core/UdfDocument.h"

#include <libxml/tree.h>

#include <algorithm>

#include "foundation/AtomicFile.h"
#include "foundation/Utf8.h"
#include "foundation/ZipPackage.h"
#include "foundation/ZipWriter.h"
#include "tools/core/OdfText.h"
#include "tools/core/ToolError.h"
#include "tools/core/ToolFiles.h"
#include "tools/core/XmlDocument.h"

namespace tavremul::UdfDocument {

namespace fs = std::filesystem;

namespace {

// Length in UTF-16 code units: the unit of the paragraph offsets.
std::size_t utf16Length(std::string_view text) {
    // Characters above U+FFFF take a surrogate pair in UTF-16: "a" followed by an emoji counts 3,
    // though it is 5 bytes in UTF-8.
    std::size_t n = 0;
    for (const char32_t c : utf8::decode(text)) n += c > 0xFFFF ? 2 : 1;
    return n;
}

// The search resumes after the inserted text. The replacement used below contains the searched
// sequence itself, so searching from the same place again would never end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Joins text and CDATA nodes in document order, descending into child elements. Text that the
// writer split over several CDATA sections therefore comes back whole.
void appendCharacterData(const xmlNode* node, std::string& out) {
    for (const xmlNode* n = node->children; n; n = n->next) {
        if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
            if (n->content) out += reinterpret_cast<const char*>(n->content);
        } else if (n->type == XML_ELEMENT_NODE) {
            appendCharacterData(n, out);
        }
    }
}

}  // namespace

std::string contentXML(std::string_view text) {
    // Cleaning comes first, because the offsets must count the characters that are actually
    // written.
    const std::string clean = OdfText::xmlValid(OdfText::unixLineBreaks(text));
    std::string content;
    std::string paragraphs;
    std::size_t offset = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = clean.find('\n', start);
        const std::string_view line = std::string_view(clean).substr(
            start, end == std::string::npos ? std::string::npos : end - start);
        // The added 1 is the line break. "ab\nc" gives offset 0 with length 3, then offset 3 with
        // length 2; an empty text still gives one paragraph of length 1.
        const std::size_t length = utf16Length(line) + 1;
        content.append(line);
        content.push_back('\n');
        paragraphs += "<paragraph><content startOffset=\"" + std::to_string(offset) +
                      "\" length=\"" + std::to_string(length) + "\" /></paragraph>\n";
        offset += length;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // "]]>" would close the CDATA section, so it is divided between two sections. This must follow
    // the offset count: a parser gives back the original three characters, and the added markup
    // must not be counted.
    replaceAll(content, "]]>", "]]]]><![CDATA[>");

    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?> \n\n<template format_id=\"1.8\" >\n";
    out += "<content><![CDATA[" + content + "]]></content>";
    out += "<properties><pageFormat mediaSizeName=\"1\" leftMargin=\"42.525000000000006\" ";
    out +=
        "rightMargin=\"42.525000000000006\" topMargin=\"42.525000000000006\" "
        "bottomMargin=\"42.52500000000006\" ";
    out +=
        "paperOrientation=\"1\" headerFOffset=\"20.0\" footerFOffset=\"20.0\" "
        "/></properties>\n";
    out += "<elements resolver=\"hvl-default\" >\n";
    out += paragraphs;
    out += "</elements>\n";
    out +=
        "<styles><style name=\"default\" description=\"Geçerli\" family=\"Times New Roman\" "
        "size=\"12\" ";
    out +=
        "bold=\"false\" italic=\"false\" /><style name=\"hvl-default\" family=\"Times New "
        "Roman\" size=\"12\" ";
    out += "description=\"Gövde\" /></styles>\n";
    out += "</template>";
    return out;
}

Bytes package(std::string_view text, std::chrono::system_clock::time_point now) {
    ZipWriter zip;
    zip.add("content.xml", toBytes(contentXML(text)), true, now);
    return zip.data();
}

void writeText(const fs::path& destination, std::string_view text) {
    writeFileAtomically(destination, package(text, std::chrono::system_clock::now()));
}

std::string textOfContent(ByteView contentXml) {
    const XmlDocument::Ptr doc = XmlDocument::parse(contentXml);
    if (!doc) throw ToolError::fromKey("tools_err_invalid_udf");
    // The paragraphs contain elements named "content" too. The writer puts the text block before
    // them, so the first match in document order is the text. Without a match the result is an
    // empty string, not an error.
    const xmlNode* content = XmlDocument::findFirst(
        xmlDocGetRootElement(doc.get()),
        [](const xmlNode* n) { return XmlDocument::isElement(n, "content"); });
    std::string text;
    if (content) appendCharacterData(content, text);
    text = OdfText::unixLineBreaks(text);
    // Removes only the break the writer added after the last line: "a\n" is stored as "a\n\n" and
    // reads back as "a\n".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string textOfPackage(Bytes bytes) {
    return textOfContent(ToolFiles::contentXmlOf(std::move(bytes), "tools_err_invalid_udf"));
}

std::string readText(const fs::path& file) {
    return textOfContent(
        ToolFiles::contentXmlOf(file, "tools_err_udf_not_found", "tools_err_invalid_udf"));
}

}  // namespace tavremul::UdfDocument
