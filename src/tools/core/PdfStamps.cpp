// The three tools that draw on existing pages: page numbers, a diagonal watermark and an empty
// signature field. Each page gets an overlay drawn in upright visible coordinates; every letter
// is a filled glyph outline, so no font is embedded and every viewer shows the same.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "foundation/Localization.h"
#include "pdf/PdfWriter.h"
#include "pdf/stamp/PdfStamp.h"
#include "tools/core/PdfRewrite.h"
#include "tools/core/PdfTools.h"
#include "tools/core/ToolError.h"
#include "tools/core/ToolFiles.h"

namespace tavremul::PdfTools {

namespace {

using PdfStamp::pdfNumber;

fs::path writeBeside(const PdfRewrite& doc, const fs::path& source, const char* suffix) {
    return doc.writeToFreeName(source.parent_path(), ToolFiles::baseName(source) + suffix, ".pdf");
}

}  // namespace

// A format that matches none of the known strings falls through to the bare number, so an unknown
// value still gives a label. Page 3 of 12 in "n/N" gives "3 / 12".
std::string pageText(std::string_view format, std::int64_t page, std::int64_t total) {
    if (format == "n/N") return std::to_string(page) + " / " + std::to_string(total);
    if (format == "Sayfa n") return localizedFormat("tools_page_label", page);
    if (format == "Sayfa n/N") return localizedFormat("tools_page_label_of", page, total);
    return std::to_string(page);
}

fs::path pageNumbers(const fs::path& source, int position, std::int64_t start,
                     std::string_view format) {
    PdfRewrite doc(source);
    const auto total = static_cast<std::int64_t>(doc.pages.size());
    for (std::size_t i = 0; i < doc.pages.size(); ++i) {
        const std::string label = pageText(format, start + static_cast<std::int64_t>(i), total);
        doc.overlay(doc.pages[i], [&](double visW, double visH) {
            const double w = PdfRewrite::width(label, false, 9);
            // Columns run 0 centre, 1 right, 2 left, and positions from 3 up repeat them at the
            // top edge, so 4 is top right. A label 30 wide on a page 595 wide gets x = 282.5, 541
            // or 24.
            const int column = position % 3;
            const double x = column == 1 ? visW - w - 24 : column == 0 ? (visW - w) * 0.5 : 24;
            const double top = position >= 3 ? 24 : visH - 24 - 11;
            return "0.2 0.2 0.2 rg\n" + PdfStamp::textPath(label, false, 9, x, top, visH);
        });
    }
    return writeBeside(doc, source, "_numarali");
}

fs::path watermark(const fs::path& source, std::string_view text, Rgb color, double opacity,
                   ToolPages pages) {
    // Checked before the source is opened, so a blank text costs no reading and leaves no output.
    if (trimmed(text).empty()) throw ToolError::fromKey("tools_err_watermark_empty");
    PdfRewrite doc(source);
    const double turn = std::cos(std::numbers::pi / 4);
    for (std::size_t index : chosenPages(pages, doc.pages.size())) {
        const PdfReader::Page& page = doc.pages[index];
        // The opacity lives in a graphics state that the gs operator below refers to by this name,
        // so it is added to the page before the overlay is built.
        const std::string name = doc.addExtGState(page, opacity);
        doc.overlay(page, [&](double visW, double visH) {
            const double w10 = PdfRewrite::width(text, true, 10);
            // Text width grows in proportion to size, so the width at size 10 gives the size that
            // fills 78% of the page: 595 wide and w10 = 60 give 464.1 * 10 / 60 = 77.35. The clamp
            // keeps very short or long texts within 18 to 220, and a text of no width takes 40
            // instead of dividing by zero.
            const double size = std::clamp(w10 > 0 ? 0.78 * visW * 10 / w10 : 40.0, 18.0, 220.0);
            const PdfStamp::Font font = PdfStamp::font(true, size);
            const double ascent = font.ascent(), descent = font.descent();
            const double tw = PdfRewrite::width(text, true, size);
            std::string ops = toString(PdfWriter::name(name)) + " gs\n";
            ops +=
                pdfNumber(color.r) + " " + pdfNumber(color.g) + " " + pdfNumber(color.b) + " rg\n";
            // Turns the axes 45 degrees counterclockwise and moves the origin to the page centre.
            // The text below is therefore placed around (0, 0), with a page height of 0.
            ops += pdfNumber(turn) + " " + pdfNumber(turn) + " " + pdfNumber(-turn) + " " +
                   pdfNumber(turn) + " " + pdfNumber(visW * 0.5) + " " + pdfNumber(visH * 0.5) +
                   " cm\n";
            ops += PdfStamp::textPath(text, true, size, -tw / 2, -(ascent + descent) / 2, 0);
            return ops;
        });
    }
    return writeBeside(doc, source, "_filigran");
}

fs::path signatureField(const fs::path& source, std::string_view label, ToolPages pages,
                        int position) {
    PdfRewrite doc(source);
    const std::string text = trimmed(label).empty() ? localizedFormat("tools_signature_field_label")
                                                    : std::string(label);
    constexpr double boxW = 170, boxH = 56, band = 14, margin = 36;
    constexpr const char* blue = "0.118 0.251 0.478";  // (30, 64, 122) / 255
    constexpr const char* grey = "0.588 0.588 0.588";  // 150 / 255
    for (std::size_t index : chosenPages(pages, doc.pages.size())) {
        doc.overlay(doc.pages[index], [&](double visW, double visH) {
            // The default is the bottom right corner. The top value is measured down from the
            // page's upper edge to the label band, which sits above the box.
            double x = visW - boxW - margin, top = visH - (boxH + band + margin);
            switch (position) {
                case 1:
                    x = margin;
                    break;
                case 2:
                    top = margin;
                    break;
                case 3:
                    x = margin;
                    top = margin;
                    break;
                case 4:
                    x = (visW - boxW) * 0.5;
                    top = (visH - boxH - band) * 0.5;
                    break;
                default:
                    break;
            }
            // Back to PDF's upward y axis. On a page 842 high the default top is 736, so the box
            // starts at y0 = 36 and ends at 92, under the label band. The signing line at y1 = 50
            // runs 14 above the box's lower edge.
            const double y0 = visH - top - boxH - band;
            const double y1 = visH - top - boxH;
            std::string ops = std::string(blue) + " rg\n";
            ops += PdfStamp::textPath(text, true, 8.5, x, top, visH);
            ops += "1.2 w [3.6 1.2] 0 d\n";
            ops += std::string(blue) + " RG\n";
            ops += pdfNumber(x) + " " + pdfNumber(y0) + " " + pdfNumber(boxW) + " " +
                   pdfNumber(boxH) + " re S\n";
            // The dash pattern stays in force until changed, so it is cleared here to make the
            // signing line solid.
            ops += "[] 0 d 0.8 w\n";
            ops += std::string(grey) + " RG\n";
            ops += pdfNumber(x + 10) + " " + pdfNumber(y1) + " m " + pdfNumber(x + 160) + " " +
                   pdfNumber(y1) + " l S\n";
            return ops;
        });
    }
    return writeBeside(doc, source, "_imzaalani");
}

}  // namespace tavremul::PdfTools
