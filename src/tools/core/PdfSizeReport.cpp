// The size report: how many of a PDF file's bytes are images, fonts and other content, which
// images are the largest, and one tip. Counts are the streams' stored (still encoded) lengths,
// without dictionaries or file structure, so the three classes do not add up to the file size.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "foundation/Localization.h"
#include "foundation/Utf8.h"
#include "pdf/PdfReader.h"
#include "tools/core/PdfRewrite.h"
#include "tools/core/PdfTools.h"
#include "tools/core/ToolError.h"
#include "tools/core/ToolFiles.h"

namespace tavremul::PdfTools {

namespace {

// Formats without regard to the locale, so the decimal separator is a point on every system. The
// 64-character buffer is ample for the callers here, which pass a 64-bit byte count divided by at
// least 1024 and ask for one decimal at most.
std::string fixed(double value, int decimals) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

// Steps are powers of 1024: 1023 stays "1023 B", 1536 is 1.5 KB and rounds to "2 KB", and 1572864
// gives "1.5 MB".
std::string sizeText(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < 1048576) return fixed(static_cast<double>(bytes) / 1024, 0) + " KB";
    return fixed(static_cast<double>(bytes) / 1048576, 1) + " MB";
}

// Counts decoded characters instead of UTF-8 bytes; otherwise a localized label with accented
// letters would get too little padding and its row would shift left.
std::size_t characters(const std::string& text) {
    return utf8::decode(text).size();
}

// Builds one line in columns: the label with its colon filled up to 18 characters, the size
// right-aligned in 9, then the share of `total` rounded to a whole percent. "Images:" has 7
// characters and gets 11 spaces; 1 byte of 8 is 12.5 and shows as 13. A `total` of 0 gives 0
// percent instead of a division by zero.
std::string row(const std::string& label, std::uint64_t bytes, std::uint64_t total) {
    const long long percent =
        total < 1 ? 0 : std::llround(static_cast<double>(bytes) * 100 / static_cast<double>(total));
    std::string out = label + ":";
    if (characters(out) <= 17) out.append(18 - characters(out), ' ');
    const std::string size = sizeText(bytes);
    if (size.size() < 9) out.append(9 - size.size(), ' ');
    out += size;
    out += "  " + localizedFormat("tools_report_percent", percent);
    return out;
}

// One image stream for the list of the largest; a dimension stays 0 when the dictionary has no
// readable integer for it.
struct Image {
    std::uint64_t bytes = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

}  // namespace

// Makes one pass over the cross-reference entries, totals images at once and sets the other
// streams aside until the font descriptors are known, then puts the text together. A file the
// reader rejects ends in a ToolError, while damage to single objects only leaves them out of the
// totals.
std::string sizeReport(const fs::path& source) {
    const std::uint64_t fileSize = fs::file_size(source);
    Bytes bytes = ToolFiles::readWholeFile(source);
    std::optional<PdfReader> reader;
    try {
        reader.emplace(std::move(bytes));
    } catch (const PdfSyntaxError& e) {
        throw ToolError::fromKey("core_pdf_parse_failed", e.text());
    }
    std::size_t pageCount = 0;
    // An unreadable page tree costs only the page count, which then shows as 0; the streams are
    // found through the entries and need no pages.
    try {
        pageCount = reader->pages().size();
    } catch (const PdfSyntaxError&) {
    }

    std::uint64_t imageBytes = 0, fontBytes = 0, contentBytes = 0, fontCount = 0;
    std::vector<Image> images;
    // Follows a reference to its value. A missing key, another type or a failed lookup all give an
    // empty string, which matches none of the class names below.
    auto nameOf = [&](const PdfDict& dict, const char* key) -> std::string {
        const PdfObject* value = dict.get(key);
        if (!value) return {};
        try {
            const PdfObject resolved = reader->resolve(*value);
            return resolved.asName() ? *resolved.asName() : std::string();
        } catch (const PdfSyntaxError&) {
            return {};
        }
    };
    auto integerOf = [&](const PdfDict& dict, const char* key) -> std::int64_t {
        const PdfObject* value = dict.get(key);
        if (!value) return 0;
        try {
            return reader->resolve(*value).intValue().value_or(0);
        } catch (const PdfSyntaxError&) {
            return 0;
        }
    };
    // Font programs are recognised by their own dictionary where it says so (CFF subtypes), and
    // otherwise by a font descriptor's /FontFile, /FontFile2 or /FontFile3 pointing at them: a
    // TrueType or Type 1 program's dictionary holds nothing but lengths. Descriptors may come
    // after their programs and may sit in object streams, so the streams are classed at the end.
    struct Counted {
        std::int64_t num;
        std::uint64_t bytes;
        // What the stream's own dictionary says; the descriptors' verdict is added from
        // `fontPrograms` after the loop.
        bool font;
    };
    std::vector<Counted> streams;
    std::unordered_set<std::int64_t> fontPrograms;
    for (const auto& [num, entry] : reader->entries()) {
        if (entry.kind == PdfReader::Entry::Kind::Free) continue;
        PdfObject object;
        try {
            object = reader->objectUncached(num);
        } catch (const PdfSyntaxError&) {
            continue;
        }
        if (const PdfDict* d = object.dictOrStreamDict()) {
            for (const char* key : {"FontFile", "FontFile2", "FontFile3"}) {
                const PdfObject* program = d->get(key);
                // A stream is always an indirect object in PDF, so only a reference can lead to a
                // font program.
                if (program && program->asRef()) fontPrograms.insert(program->asRef()->num);
            }
        }
        const PdfStream* stream = object.asStream();
        if (!stream || stream->data.empty()) continue;
        const std::uint64_t size = stream->data.size();
        const std::string subtype = nameOf(stream->dict, "Subtype");
        const std::string type = nameOf(stream->dict, "Type");
        // Tested before the font rules, so an image goes into one class only and never reaches
        // `streams`.
        if (subtype == "Image") {
            imageBytes += size;
            images.push_back(
                {size, integerOf(stream->dict, "Width"), integerOf(stream->dict, "Height")});
            continue;
        }
        const bool font = type == "Font" || type == "FontDescriptor" || subtype == "Type1C" ||
                          subtype == "CIDFontType0C" || subtype == "OpenType" ||
                          stream->dict.has("FontFile") || stream->dict.has("FontFile2") ||
                          stream->dict.has("FontFile3");
        streams.push_back({num, size, font});
    }
    for (const Counted& c : streams) {
        // Either sign is enough, and a program named by several descriptors is still counted once,
        // since the loop runs over streams.
        if (c.font || fontPrograms.count(c.num)) {
            fontBytes += c.bytes;
            ++fontCount;
        } else {
            contentBytes += c.bytes;
        }
    }
    // Images of equal size keep the order in which the entries were visited.
    std::stable_sort(images.begin(), images.end(),
                     [](const Image& a, const Image& b) { return a.bytes > b.bytes; });

    std::string out = localizedFormat("tools_report_file_size", sizeText(fileSize), pageCount);
    out += "\n" + std::string(40, '-');
    out += "\n" + row(localizedFormat("tools_report_images"), imageBytes, fileSize) + "   " +
           localizedFormat("tools_report_count", images.size());
    out += "\n" + row(localizedFormat("tools_report_fonts"), fontBytes, fileSize) + "   " +
           localizedFormat("tools_report_count", fontCount);
    out += "\n" + row(localizedFormat("tools_report_content"), contentBytes, fileSize);
    out += "\n";
    if (!images.empty()) {
        out += "\n" + localizedFormat("tools_report_largest_images");
        for (std::size_t i = 0; i < images.size() && i < 8; ++i) {
            std::string size = sizeText(images[i].bytes);
            if (size.size() < 9) size.append(9 - size.size(), ' ');
            out += "\n  \u2022 " + size + std::to_string(images[i].width) + "\u00D7" +
                   std::to_string(images[i].height) + " px";
        }
        out += "\n";
    }
    const char* tip = "tools_report_tip_balanced";
    // The integer division drops the fraction, so 54.9 percent counts as 54 and misses the image
    // tip. This tip goes first; the font tip needs more than 200 KB of fonts that also outweigh
    // the images.
    if (fileSize > 0 && imageBytes * 100 / fileSize >= 55)
        tip = "tools_report_tip_images";
    else if (fontBytes > 204800 && imageBytes < fontBytes)
        tip = "tools_report_tip_fonts";
    out += "\n" + localizedFormat(tip);
    return trimmed(out);
}

}  // namespace tavremul::PdfTools
