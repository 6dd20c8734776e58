#pragma once

// Helpers of the visible signature stamp. Here: the one number format of every PDF operand the
// system writes (the writer, the incremental update, the stamp and the document tools use it).
//
// The stamp itself: a 268 x 74 point box drawn as a PDF content stream in which every letter is
// a filled glyph outline (no font is embedded), the glyph outlines and layout behind it, and the
// decoding of the hand-drawn signature image into raw pixel planes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Bytes.h"
#include "pdf/stamp/QRMatrix.h"

namespace tavremul {

namespace PdfStamp {

// An integral value below 1e12 in magnitude as a plain integer; any other value with three
// decimals, trailing zeros and then a trailing point removed; "-0" written as "0". The text never
// depends on the process locale. Infinities and NaN (which no PDF number can express) give "0".
std::string pdfNumber(double value);

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// A path of subpaths, as the PDF path operators know them. A quadratic curve is written as the
// equivalent cubic one.
struct Path {
    enum class Kind { move, line, quad, cubic, close };
    struct Element {
        Kind kind = Kind::move;
        // move, line: p[0] is the end point; quad: p[0] control, p[1] end; cubic: p[0], p[1]
        // controls, p[2] end; close: unused.
        Point p[3] = {};
    };
    std::vector<Element> elements;

    void moveTo(Point p) { elements.push_back({Kind::move, {p, {}, {}}}); }
    void lineTo(Point p) { elements.push_back({Kind::line, {p, {}, {}}}); }
    void quadTo(Point c, Point p) { elements.push_back({Kind::quad, {c, p, {}}}); }
    void cubicTo(Point c1, Point c2, Point p) { elements.push_back({Kind::cubic, {c1, c2, p}}); }
    void close() { elements.push_back({Kind::close, {}}); }
    bool empty() const { return elements.empty(); }
};

// A font for stamp text: Liberation Sans Regular or Bold (the metric twins of Arial and Arial
// Bold) at a size in points, read from the application's "fonts" resource folder. One Font (and
// its copies, which share it) is used by one thread at a time; separate fonts are independent.
class Font {
public:
    Font(bool bold, double size);
    ~Font();
    Font(const Font&);
    Font& operator=(const Font&);

    // False when no font file could be loaded; such a font draws nothing.
    bool valid() const;
    // "LiberationSans" or "LiberationSans-Bold".
    std::string postScriptName() const;
    double size() const { return size_; }
    // The distance from the baseline up to the top of the line, in points (from hhea).
    double ascent() const;
    // The distance from the baseline down to the bottom of the line, in points, as a positive
    // number (from hhea).
    double descent() const;
    // The glyph of a character (0, the missing-glyph box, when the font has none).
    unsigned glyph(char32_t codePoint) const;
    // The glyph's advance width in points.
    double advance(unsigned glyph) const;
    // The font's kerning between two glyphs in points (0 when the font has none).
    double kerning(unsigned left, unsigned right) const;
    // The glyph's outline in points, moved by (dx, dy); empty for a glyph without outline.
    Path outline(unsigned glyph, double dx, double dy) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    double size_ = 0;
};

// The stamp font of the given weight and size.
Font font(bool bold, double size);

// The PDF path-construction operators of the path, one operator a line: "x y m", "x y l",
// "x1 y1 x2 y2 x3 y3 c" and "h"; quadratic pieces become cubic ones.
std::string pathOperators(const Path& path);

// The filled glyph outlines of one line of text whose ascent begins `top` points below the top
// of a box `boxHeight` high, starting at `x`; ends with "f". Empty when nothing is drawable.
std::string textPath(std::string_view text, bool bold, double size, double x, double top,
                     double boxHeight);
// The advance of that line in points: the pen position textPath ends at (glyph advances and
// kerning, control characters skipped); 0 when the font cannot be loaded.
double textWidth(std::string_view text, bool bold, double size);

// The stamp's content stream: background, frame, the optional QR code, title, the signer's
// name, the signing date and the law line.
std::string appearanceContent(std::string_view signer, const std::optional<QRMatrix::Matrix>& qr,
                              std::chrono::system_clock::time_point date);

// The largest hand-drawn image accepted, in pixels each way.
inline constexpr std::uint32_t handImageMaxSide = 4096;

// A decoded hand-drawn signature: rows from the top, no row gap.
struct HandImage {
    int width = 0;
    int height = 0;
    Bytes rgb;                   // 3 bytes a pixel: red, green, blue (not premultiplied)
    std::optional<Bytes> alpha;  // 1 byte a pixel; absent when every pixel is opaque
    friend bool operator==(const HandImage&, const HandImage&) = default;
};

// Decodes PNG bytes. Throws SigningError ("core_pdf_hand_signature_unreadable") when they are
// not a readable image, have no pixels or exceed handImageMaxSide either way.
HandImage handImage(ByteView png);

}  // namespace PdfStamp

}  // namespace tavremul
