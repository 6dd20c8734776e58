/*
 * Writes the stamp's drawing operators as text. A line of UTF-8 is decoded into code points, one
 * shared layout routine gives each glyph its pen position, and the outlines go through
 * pathOperators, so drawing and measuring a line use the same advances and kerning.
 * appearanceContent puts the text and the QR rectangles in the box, turning distances from the top
 * into PDF's upward y. A font that cannot be loaded leaves out the text, but the stream stays
 * complete.
 */
#include "pdf/stamp/PdfStamp.h"

namespace tavremul::PdfStamp {

namespace {

constexpr double boxWidth = 268;
constexpr double boxHeight = 74;
// Operands only, so the same text serves for stroking (RG) and filling (rg).
constexpr const char* frameBlue = "0 0.337 0.702";    // 0, 86/255, 179/255
constexpr const char* lawGrey = "0.431 0.431 0.431";  // 110/255

// The code points of UTF-8 text; a malformed sequence gives one U+FFFD and skips one byte.
std::vector<char32_t> codePoints(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        int length = b < 0x80           ? 1
                     : (b >> 5) == 0x6  ? 2
                     : (b >> 4) == 0xE  ? 3
                     : (b >> 3) == 0x1E ? 4
                                        : 0;
        char32_t cp = length == 1   ? b
                      : length == 2 ? (b & 0x1F)
                      : length == 3 ? (b & 0x0F)
                                    : (b & 0x07);
        // A sequence cut off by the end of the text fails here, before its missing bytes would be
        // read.
        bool ok = length > 0 && i + length <= text.size();
        for (int k = 1; ok && k < length; ++k) {
            auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr char32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, surrogates and values past the Unicode range: C0 80 decodes to
        // 0, below the two-byte minimum of 0x80.
        if (ok && (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out.push_back(0xFFFD);
            // Decoding resumes at the very next byte, so a truncated E2 82 at the end gives two
            // U+FFFD.
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(length);
    }
    return out;
}

bool isControl(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

void appendPoint(std::string& out, Point p) {
    out += pdfNumber(p.x);
    out += ' ';
    out += pdfNumber(p.y);
    out += ' ';
}

}  // namespace

std::string pathOperators(const Path& path) {
    std::string out;
    Point current;
    Point start;
    for (const auto& e : path.elements) {
        switch (e.kind) {
            case Path::Kind::move:
                appendPoint(out, e.p[0]);
                out += "m\n";
                current = start = e.p[0];
                break;
            case Path::Kind::line:
                appendPoint(out, e.p[0]);
                out += "l\n";
                current = e.p[0];
                break;
            case Path::Kind::quad: {
                const Point q = e.p[0];
                const Point p = e.p[1];
                // Each cubic control point lies two thirds of the way from its end point to q:
                // from (0,0) with q (3,3) to (6,0), they are (2,2) and (4,2).
                const Point c1{current.x + 2.0 / 3.0 * (q.x - current.x),
                               current.y + 2.0 / 3.0 * (q.y - current.y)};
                const Point c2{p.x + 2.0 / 3.0 * (q.x - p.x), p.y + 2.0 / 3.0 * (q.y - p.y)};
                appendPoint(out, c1);
                appendPoint(out, c2);
                appendPoint(out, p);
                out += "c\n";
                current = p;
                break;
            }
            case Path::Kind::cubic:
                appendPoint(out, e.p[0]);
                appendPoint(out, e.p[1]);
                appendPoint(out, e.p[2]);
                out += "c\n";
                current = e.p[2];
                break;
            case Path::Kind::close:
                out += "h\n";
                // Closing moves the pen back to the subpath's start, which a following quadratic
                // piece needs as its first point.
                current = start;
                break;
        }
    }
    return out;
}

namespace {

// Sets one line: calls `place` with each glyph and its pen position, returns the final pen
// position. Control characters have no place on one line and take no room.
template <typename Place>
double layLine(const Font& f, std::string_view text, Place&& place) {
    double pen = 0;
    std::optional<unsigned> previous;
    for (char32_t cp : codePoints(text)) {
        if (isControl(cp)) continue;
        unsigned g = f.glyph(cp);
        // A skipped control character leaves `previous` alone, so the glyphs on either side of it
        // are still kerned as a pair.
        if (previous) pen += f.kerning(*previous, g);
        place(g, pen);
        pen += f.advance(g);
        previous = g;
    }
    return pen;
}

}  // namespace

std::string textPath(std::string_view text, bool bold, double size, double x, double top,
                     double boxHeight) {
    Font f = font(bold, size);
    if (!f.valid()) return {};
    // PDF's y grows upwards: in a box 74 high, a top of 5 and an ascent of 7 put the baseline at
    // 62.
    const double baseline = boxHeight - top - f.ascent();
    std::string out;
    layLine(f, text,
            [&](unsigned g, double pen) { out += pathOperators(f.outline(g, x + pen, baseline)); });
    // Text of spaces alone has no outlines, and a fill operator needs a path before it.
    if (out.empty()) return {};
    out += "f\n";
    return out;
}

double textWidth(std::string_view text, bool bold, double size) {
    Font f = font(bold, size);
    if (!f.valid()) return 0;
    return layLine(f, text, [](unsigned, double) {});
}

std::string appearanceContent(std::string_view signer, const std::optional<QRMatrix::Matrix>& qr,
                              std::chrono::system_clock::time_point date) {
    const std::string box = "0 0 " + pdfNumber(boxWidth) + " " + pdfNumber(boxHeight) + " re";
    std::string out;
    // The q here and the Q at the end keep the colours and line width from leaking out of the
    // stamp.
    out += "q\n";
    out += "1 1 1 rg\n";
    out += box + " f\n";
    out += std::string(frameBlue) + " RG\n";
    out += pdfNumber(1.4) + " w\n";
    // The fill above used up its path, so the rectangle is given again for the stroke.
    out += box + " S\n";
    if (qr && !qr->empty()) {
        out += "0 0 0 rg\n";
        // The code fills a 62-point square, 6 points from the top, right and bottom edges. With 25
        // modules s is 2.48, and the rows' lower edges run from y 65.52 down to 6.
        const double s = 62.0 / static_cast<double>(qr->size());
        for (std::size_t i = 0; i < qr->size(); ++i) {
            const auto& row = (*qr)[i];
            const double y = boxHeight - (static_cast<double>(i + 1) * s + 6);
            std::size_t k = 0;
            while (k < row.size()) {
                if (!row[k]) {
                    ++k;
                    continue;
                }
                // A run of dark modules becomes one rectangle: seven at 2.48 points give a single
                // one 17.36 wide.
                std::size_t m = 0;
                while (k + m < row.size() && row[k + m]) ++m;
                out += pdfNumber(static_cast<double>(k) * s + 200) + " " + pdfNumber(y) + " " +
                       pdfNumber(static_cast<double>(m) * s) + " " + pdfNumber(s) + " re\n";
                k += m;
            }
        }
        // One fill paints the rectangles of all rows, which have gathered in a single path.
        out += "f\n";
    }
    out += std::string(frameBlue) + " rg\n";
    out += textPath("ELEKTRONİK İMZA", true, 8, 6, 5, boxHeight);
    out += "0 0 0 rg\n";
    out += textPath(signer, true, 7, 6, 20, boxHeight);
    out += "0 0 0 rg\n";
    out += textPath("Tarih: " + QRMatrix::localDate(date, "dd.MM.yyyy HH:mm"), false, 6.5, 6, 33,
                    boxHeight);
    out += std::string(lawGrey) + " rg\n";
    out += textPath("5070 sayılı Kanun'a göre imzalanmıştır", false, 6.5, 6, 45, boxHeight);
    out += "Q\n";
    return out;
}

}  // namespace tavremul::PdfStamp
