/*
 * Reads plain text out of ODT content and writes plain text as a small ODT package. Reading parses
 * content.xml, walks the body and gathers the flowing paragraphs in one collector and each
 * page-anchored frame in another; the frames are then sorted and put in front of the flow. All
 * collectors charge one shared counter, so the size cap holds for the document as a whole. Writing
 * goes the other way: line breaks are unified, characters XML forbids are dropped, each line
 * becomes a paragraph, and the parts are zipped and written in one atomic step.
 */
#include "tools/core/OdfText.h"

#include <libxml/tree.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "foundation/AtomicFile.h"
#include "foundation/Utf8.h"
#include "foundation/ZipPackage.h"
#include "foundation/ZipWriter.h"
#include "signature/OwnedXml.h"
#include "tools/core/ToolError.h"
#include "tools/core/ToolFiles.h"
#include "tools/core/XmlDocument.h"

namespace tavremul::OdfText {

namespace fs = std::filesystem;
using XmlDocument::isElement;
using XmlDocument::localName;

namespace {

constexpr const char* kTextNamespace = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr const char* kDrawNamespace = "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0";
constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// A text:s element asks for at most this many spaces, and the whole text stays below the cap:
// a small hostile document must not unfold into gigabytes.
constexpr long kMaxSpaceRun = 1024;
constexpr std::size_t kMaxText = std::size_t(256) << 20;

// Containers whose paragraphs are read as they come: sections, and the items of lists and the
// cells of tables, one line per paragraph.
bool isContainer(const xmlNode* n) {
    static constexpr std::string_view names[] = {
        "section",   "list",       "list-item",         "list-header",     "table",
        "table-row", "table-rows", "table-header-rows", "table-row-group", "table-cell"};
    const std::string_view name = localName(n);
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Reads a whole-number attribute, or nothing when it is missing, empty, too large for a long or
// followed by other characters: "12" gives 12, "12pt" gives nothing. The leading plus is removed
// first because from_chars does not accept one.
std::optional<long> integerAttribute(const xmlNode* n, const char* name, const char* ns) {
    const XmlText raw(xmlGetNsProp(n, reinterpret_cast<const xmlChar*>(name),
                                   reinterpret_cast<const xmlChar*>(ns)));
    if (!raw) return std::nullopt;
    std::string text = reinterpret_cast<const char*>(raw.get());
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

bool anchoredToPage(const xmlNode* n) {
    const XmlText raw(xmlGetNsProp(n, reinterpret_cast<const xmlChar*>("anchor-type"),
                                   reinterpret_cast<const xmlChar*>(kTextNamespace)));
    return raw && std::string_view(reinterpret_cast<const char*>(raw.get())) == "page";
}

// Builds one piece of text while charging its bytes to a counter owned by the caller, which must
// outlive the collector.
class Collector {
public:
    // `used` counts the text of the whole document, spread over several collectors.
    explicit Collector(std::size_t& used) : used_(used) {}
    std::string text;

    void append(std::string_view piece) {
        // Tested before anything is added, so used_ never exceeds kMaxText and the subtraction
        // cannot wrap around. Adding first and comparing afterwards would already have spent the
        // memory.
        if (piece.size() > kMaxText - used_) throw ToolError::fromKey("tools_err_invalid_odt");
        used_ += piece.size();
        text.append(piece);
    }

    // Walks the paragraph depth first, so text inside spans, links and other inline elements comes
    // out in document order. No line feed is added at the end; the callers do that, which lets
    // this method call itself for nested elements.
    void paragraphText(const xmlNode* paragraph) {
        for (const xmlNode* n = paragraph->children; n; n = n->next) {
            if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
                if (n->content) append(reinterpret_cast<const char*>(n->content));
                continue;
            }
            if (n->type != XML_ELEMENT_NODE) continue;  // comments, entities: no text
            const std::string_view name = localName(n);
            if (name == "s") {
                const long count = integerAttribute(n, "c", kTextNamespace).value_or(1);
                // A missing, unreadable, zero or negative count gives one space, 3 gives three,
                // and 5000 is cut to 1024.
                append(std::string(
                    static_cast<std::size_t>(count < 2 ? 1 : std::min(count, kMaxSpaceRun)), ' '));
            } else if (name == "tab") {
                append("\t");
            } else if (name == "line-break") {
                append("\n");
            } else if (name == "note" || name == "annotation" || name == "soft-page-break") {
                // Skipped with everything below them, so the wording of footnotes and comments
                // does not end up in the middle of the sentence they are attached to.
                continue;
            } else {
                paragraphText(n);
            }
        }
    }

    std::size_t& used() { return used_; }

    // The paragraphs anywhere below a frame or shape, one line each.
    void everyParagraph(const xmlNode* node) {
        for (const xmlNode* n = node->children; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE) continue;
            if (isElement(n, "p") || isElement(n, "h")) {
                paragraphText(n);
                append("\n");
            } else {
                everyParagraph(n);
            }
        }
    }

private:
    std::size_t& used_;
};

// The finished text of one page-anchored frame. It is held back until the whole body has been
// read, since a frame found later may belong to an earlier page.
struct PageFrame {
    long page;
    long stacking;
    std::size_t order;
    std::string text;
};

// Sends paragraphs and headings straight to the flow, enters known containers and sets
// page-anchored elements aside. Other elements at this level are passed over with their content,
// so a new kind of container must be added to isContainer before its text is read.
void collectParagraphs(const xmlNode* node, Collector& flow, std::vector<PageFrame>& frames) {
    for (const xmlNode* n = node->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (isElement(n, "p") || isElement(n, "h")) {
            flow.paragraphText(n);
            flow.append("\n");
        } else if (isContainer(n)) {
            collectParagraphs(n, flow, frames);
        } else if (anchoredToPage(n)) {
            // The frame gets its own text but the same counter as the flow; a fresh counter would
            // grant each frame the full cap.
            Collector frame(flow.used());
            frame.everyParagraph(n);
            // Only a frame without any paragraph is empty here, as even an empty paragraph adds a
            // line feed.
            if (frame.text.empty()) continue;
            // A missing or unreadable page number or z-index counts as 0, which places the frame
            // ahead of those with positive values.
            frames.push_back({integerAttribute(n, "anchor-page-number", kTextNamespace).value_or(0),
                              integerAttribute(n, "z-index", kDrawNamespace).value_or(0),
                              frames.size(), std::move(frame.text)});
        }
    }
}

void appendEscaped(std::string& out, std::string_view run) {
    for (const char c : run) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out.push_back(c);
        }
    }
}

}  // namespace

std::string xmlValid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : utf8::decode(text)) {
        const bool allowed =
            c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
        if (allowed) utf8::append(out, c);
    }
    return out;
}

std::string unixLineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            // Skips the second half of a CR LF pair so that it counts as one break: "a", CR, LF,
            // "b", CR, "c" becomes three lines, not four.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Encodes one line, which must not contain a line feed. Tabs and runs of spaces become elements
// because OpenDocument readers collapse plain white space; the rest is copied with the XML special
// characters escaped.
std::string encodeParagraph(std::string_view line) {
    std::string out;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == '\t') {
            out += "<text:tab/>";
            ++i;
        } else if (line[i] == ' ') {
            std::size_t end = i;
            while (end < line.size() && line[end] == ' ') ++end;
            std::size_t remaining = end - i;
            // A plain space at the start of a paragraph would be ignored by readers, so a run
            // there is written entirely as text:s. Elsewhere the first space stays literal: three
            // spaces after "a" become one literal space and a text:s with count 2, while three at
            // the start become a text:s with count 3.
            if (i > 0) {
                out.push_back(' ');
                --remaining;
            }
            if (remaining == 1) {
                out += "<text:s/>";
            } else if (remaining > 1) {
                out += "<text:s text:c=\"" + std::to_string(remaining) + "\"/>";
            }
            i = end;
        } else {
            std::size_t end = i;
            while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
            appendEscaped(out, line.substr(i, end - i));
            i = end;
        }
    }
    return out;
}

// Expects text already cleaned by xmlValid and unixLineBreaks, since it splits at line feeds only
// and escapes without dropping anything. The piece after the last line feed also counts as a line:
// "a" followed by a line feed gives two paragraphs, the second empty, and empty text gives one
// empty paragraph.
std::string contentXML(std::string_view text) {
    std::string out = kXmlDeclaration;
    out +=
        "<office:document-content "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
        "office:version=\"1.2\"><office:body><office:text>";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.empty()) {
            out += "<text:p/>";
        } else {
            out += "<text:p>" + encodeParagraph(line) + "</text:p>";
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    out += "</office:text></office:body></office:document-content>";
    return out;
}

Bytes package(std::string_view text, std::chrono::system_clock::time_point now) {
    const std::string clean = xmlValid(unixLineBreaks(text));
    const std::string styles = std::string(kXmlDeclaration) +
                               "<office:document-styles "
                               "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                               "office:version=\"1.2\"><office:styles/></office:document-styles>";
    const std::string manifest =
        std::string(kXmlDeclaration) +
        "<manifest:manifest "
        "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
        "manifest:version=\"1.2\">"
        "<manifest:file-entry manifest:full-path=\"/\" "
        "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/>"
        "<manifest:file-entry manifest:full-path=\"content.xml\" "
        "manifest:media-type=\"text/xml\"/>"
        "<manifest:file-entry manifest:full-path=\"styles.xml\" "
        "manifest:media-type=\"text/xml\"/>"
        "</manifest:manifest>";
    ZipWriter zip;
    // OpenDocument wants the mimetype entry first in the archive and uncompressed, so that the
    // file type can be recognised from its first bytes. Keep it ahead of the other entries.
    zip.add("mimetype", toBytes("application/vnd.oasis.opendocument.text"), false, now);
    zip.add("content.xml", toBytes(contentXML(clean)), true, now);
    zip.add("styles.xml", toBytes(styles), true, now);
    zip.add("META-INF/manifest.xml", toBytes(manifest), true, now);
    return zip.data();
}

void writeText(const fs::path& destination, std::string_view text) {
    writeFileAtomically(destination, package(text, std::chrono::system_clock::now()));
}

std::string textOfContent(ByteView contentXml) {
    const XmlDocument::Ptr doc = XmlDocument::parse(contentXml);
    if (!doc) throw ToolError::fromKey("tools_err_invalid_odt");
    xmlNode* top = xmlDocGetRootElement(doc.get());
    // Prefers the text element directly under the body and falls back to the first text element
    // anywhere. A well-formed document with neither gives an empty string, not an error.
    xmlNode* root = XmlDocument::findFirst(
        top, [](const xmlNode* n) { return isElement(n, "text") && isElement(n->parent, "body"); });
    if (!root)
        root = XmlDocument::findFirst(top, [](const xmlNode* n) { return isElement(n, "text"); });
    if (!root) return {};

    std::size_t used = 0;
    Collector flow(used);
    std::vector<PageFrame> frames;
    collectParagraphs(root, flow, frames);
    // Page-anchored frames stand before the flowing text, in reading order of the pages and,
    // on one page, in their stacking order (the order in which the PDF import placed them).
    std::stable_sort(frames.begin(), frames.end(), [](const PageFrame& a, const PageFrame& b) {
        // Page 1 with stacking 5 comes before page 2 with stacking 0. Frames equal in both keep
        // their document order, because the sort is stable.
        return a.page != b.page ? a.page < b.page : a.stacking < b.stacking;
    });
    // Each paragraph brought its own line feed, so frames and flow can be joined without a
    // separator. The line feeds left at the end are then removed, including those of empty closing
    // paragraphs.
    std::string text;
    for (const PageFrame& f : frames) text += f.text;
    text += flow.text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string textOfPackage(Bytes bytes) {
    return textOfContent(ToolFiles::contentXmlOf(std::move(bytes), "tools_err_invalid_odt"));
}

std::string readText(const fs::path& file) {
    return textOfContent(
        ToolFiles::contentXmlOf(file, "tools_err_odt_not_found", "tools_err_invalid_odt"));
}

}  // namespace tavremul::OdfText
