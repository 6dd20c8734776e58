#pragma once

// Where a page draws, approximately: the regions of the page (in its default user space) that its
// content stream and the form XObjects it draws put ink on. Text counts as the boxes of its glyphs
// (font size, text matrix and the font's widths, or a full em where the font gives none), paths as
// the bounding boxes of what is filled or stroked, images as the unit square under the current
// transformation. Clipping is not followed and white fills are left out, so the regions are never
// smaller than what shows. What cannot be interpreted within the work limits counts as drawn
// everywhere.
//
// Used to tell whether a signature's stamp, added later, lies over content that an earlier
// signature signed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/Bytes.h"
#include "pdf/PdfObject.h"
#include "pdf/PdfReader.h"

namespace tavremul::PdfPageInk {

// A rectangle, x0 <= x1 and y0 <= y1.
struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // The two share an area (touching edges do not count).
    bool overlaps(const Box& other) const {
        return x0 < other.x1 && other.x0 < x1 && y0 < other.y1 && other.y0 < y1;
    }
    // From any two corners, as a PDF rectangle array is written.
    static Box of(double ax, double ay, double bx, double by);
};

struct Ink {
    std::vector<Box> boxes;
    // Could not be interpreted (damaged, unknown filter, past the limits): counts as drawn
    // everywhere.
    bool everywhere = false;

    bool empty() const { return !everywhere && boxes.empty(); }
    // Something drawn lies inside `area`.
    bool covers(const Box& area) const;
};

struct Limits {
    std::size_t operators = 500000;        // operators interpreted, forms included
    std::size_t decodedBytes = 32u << 20;  // content bytes decoded, forms included
    int formDepth = 12;                    // forms drawn inside forms
    std::size_t boxes = 20000;             // past it, the boxes are merged into their union
    // White fills and strokes count as ink: what a stamp paints white hides what lies under it,
    // while a page's own white is no content.
    bool whiteShows = false;
};

// What a content stream (already decoded) draws with `resources` (the dictionary, or null for
// none), objects read through `reader`. The budget of the reader applies; its failures (budget,
// repair) pass through, any other failure gives `everywhere`.
Ink ofContent(PdfReader& reader, ByteView content, const PdfDict* resources,
              const Limits& limits = {});

// What a page draws: its /Contents (a stream or an array of them) with its resources.
Ink ofPage(PdfReader& reader, const PdfReader::Page& page, const Limits& limits = {});

// What an appearance stream (a form XObject) draws in its own space, before its /Matrix.
Ink ofForm(PdfReader& reader, const PdfObject& form, const Limits& limits = {});

}  // namespace tavremul::PdfPageInk
