/*
 * Works out which areas a page, a form or a bare content stream draws on, as boxes that enclose
 * the marks and not their exact shapes. Each entry point makes one Interpreter, sets its decoding
 * allowance, runs the content and takes the result. Operators update a graphics state, and painted
 * paths, glyph runs and images end in add(), which collects boxes in device space; nested forms
 * recurse into the same box list, counters and font cache. Content that cannot be followed makes
 * the result "everywhere", while PdfBudgetExceeded and PdfRepairNeeded pass through to the caller.
 */
#include "pdf/PdfPageInk.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "pdf/PdfParser.h"
#include "pdf/PdfWorkBudget.h"

namespace tavremul::PdfPageInk {

// Sorts the corners, so any two opposite ones will do: (10, 20) and (0, 5) give x 0 to 10 and y 5
// to 20.
Box Box::of(double ax, double ay, double bx, double by) {
    return {std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by)};
}

// One overlapping box is enough; the area need not be filled. The test for an empty area comes
// first, so such an area is not covered even when everything counts as drawn.
bool Ink::covers(const Box& area) const {
    if (area.x0 >= area.x1 || area.y0 >= area.y1) return false;
    if (everywhere) return true;
    return std::any_of(boxes.begin(), boxes.end(), [&](const Box& b) { return b.overlaps(area); });
}

namespace {

// Why interpretation stops: the content counts as drawn everywhere.
struct Unreadable {};

// An affine matrix [a b c d e f], applied to row vectors as the format does.
struct Matrix {
    // The defaults are the identity, which callers rely on when they pass {} or reset the text
    // matrices.
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    // This one first, then `then`.
    Matrix times(const Matrix& then) const {
        // Order matters: a move by 5 in x followed by a doubling gives e = 5 * 2 = 10, while the
        // doubling followed by the move would leave e = 5.
        return {a * then.a + b * then.c,          a * then.b + b * then.d,
                c * then.a + d * then.c,          c * then.b + d * then.d,
                e * then.a + f * then.c + then.e, e * then.b + f * then.d + then.f};
    }
    std::pair<double, double> apply(double x, double y) const {
        return {x * a + y * c + e, x * b + y * d + f};
    }
};

// The glyph widths of a font, in thousandths of the text size (already scaled by the font
// matrix of a Type 3 font).
struct FontWidths {
    bool twoByte = false;  // a composite font: two-byte codes (what Identity encodings use)
    std::int64_t firstChar = 0;
    std::vector<double> widths;                 // simple fonts, from firstChar
    std::vector<std::array<double, 3>> ranges;  // composite fonts: first, last, width
    double fallback = 1000;                     // a full em: never narrower than the glyph
    double scale = 1;                           // Type 3: the font matrix's x scale times 1000

    double width(std::int64_t code) const {
        if (twoByte) {
            // Both ends of a range are included, and the first range that holds the code wins.
            for (const auto& r : ranges) {
                if (code >= r[0] && code <= r[1]) return r[2];
            }
            return fallback;
        }
        // With firstChar 32, code 65 reads widths[33]. Codes outside the table get the fallback,
        // which is not multiplied by scale.
        const std::int64_t i = code - firstChar;
        if (i >= 0 && i < static_cast<std::int64_t>(widths.size())) return widths[i] * scale;
        return fallback;
    }
};

// What q saves and Q restores, copied as a whole. The text matrices and the path under
// construction are kept outside it, so q and Q leave them alone.
struct State {
    Matrix ctm;
    double lineWidth = 1;
    // False is the cautious value for both flags: it makes a painted path count. It also fits the
    // initial colour, which is black.
    bool fillWhite = false;
    bool strokeWhite = false;
    // Text state.
    const FontWidths* font = nullptr;
    double fontSize = 0;
    double charSpacing = 0;
    double wordSpacing = 0;
    double horizontalScale = 1;
    double leading = 0;
    double rise = 0;
    int renderMode = 0;
};

// Does not follow references, so operands from a dictionary or array of the file must be resolved
// first. Any other kind gives nullopt, and the caller chooses between a default and giving up.
std::optional<double> number(const PdfObject& o) {
    if (const auto* i = o.asInt()) return static_cast<double>(*i);
    if (const auto* r = o.asReal()) return *r;
    return std::nullopt;
}

// Serves one result only. setDecodedLimit() must come before anything is decoded, because the
// allowance starts at 0 and charge() would then refuse the first byte; take() comes last, because
// it moves the boxes out.
class Interpreter {
public:
    Interpreter(PdfReader& reader, const Limits& limits) : reader_(reader), limits_(limits) {}

    Ink take() {
        // add() lets the list grow to twice the limit, so a list between one and two times the
        // limit is reduced here.
        if (!ink_.everywhere && ink_.boxes.size() > limits_.boxes) merge();
        return std::move(ink_);
    }

    void markEverywhere() {
        // The flag overrules the boxes, so they are dropped, and add() ignores whatever comes
        // later.
        ink_.everywhere = true;
        ink_.boxes.clear();
    }

    // Runs a content stream; unreadable content marks everything drawn.
    void run(ByteView content, const PdfDict* resources, const Matrix& ctm, int depth) {
        try {
            interpret(content, resources, ctm, depth);
        } catch (const PdfBudgetExceeded&) {
            // These two must reach the caller and not turn into a result, so their handlers stand
            // ahead of the general ones. Unreadable needs a handler of its own because it does not
            // derive from std::exception.
            throw;
        } catch (const PdfRepairNeeded&) {
            throw;
        } catch (const Unreadable&) {
            markEverywhere();
        } catch (const std::exception&) {
            markEverywhere();
        }
    }

    // The decoded data of a stream object, charged to the limits.
    Bytes decoded(const PdfObject& object) {
        const PdfStream* stream = reader_.resolvedInPlace(object).asStream();
        if (!stream) throw Unreadable{};
        Bytes data = reader_.decode(stream->dict, stream->data);
        charge(data.size());
        return data;
    }

    // The allowance is shared by all streams of one run, nested forms included. Using it up
    // exactly counts as exceeding it: with 100 bytes left, a stream of 100 throws and one of 99
    // passes. Empty streams pass even at 0.
    void charge(std::size_t bytes) {
        decodedLeft_ = bytes > decodedLeft_ ? 0 : decodedLeft_ - bytes;
        if (bytes > 0 && decodedLeft_ == 0) throw Unreadable{};
    }

    void setDecodedLimit() { decodedLeft_ = limits_.decodedBytes; }

private:
    void add(const Box& box) {
        if (ink_.everywhere) return;
        // A NaN or infinite corner would make later comparisons meaningless, and a box that is
        // really drawn could then go unnoticed.
        if (!std::isfinite(box.x0) || !std::isfinite(box.y0) || !std::isfinite(box.x1) ||
            !std::isfinite(box.y1)) {
            throw Unreadable{};
        }
        ink_.boxes.push_back(box);
        // Merging only past twice the limit keeps the work small: with a limit of 100, the 201st
        // box folds the list into one, which then fills up again.
        if (ink_.boxes.size() > 2 * limits_.boxes) merge();
    }

    // Every box becomes one, their union: larger, never smaller.
    void merge() {
        if (ink_.boxes.empty()) return;
        Box u = ink_.boxes.front();
        for (const Box& b : ink_.boxes) {
            u = {std::min(u.x0, b.x0), std::min(u.y0, b.y0), std::max(u.x1, b.x1),
                 std::max(u.y1, b.y1)};
        }
        ink_.boxes.assign(1, u);
    }

    // The box of a rectangle of user space under a matrix.
    static Box mapped(const Matrix& m, double x0, double y0, double x1, double y1) {
        // All four corners are needed, since a rotation or skew can make any of them the extreme
        // one. A quarter turn (0 1 -1 0 0 0) takes the unit square to x -1 to 0 and y 0 to 1.
        const auto [ax, ay] = m.apply(x0, y0);
        const auto [bx, by] = m.apply(x1, y0);
        const auto [cx, cy] = m.apply(x0, y1);
        const auto [dx, dy] = m.apply(x1, y1);
        return {std::min({ax, bx, cx, dx}), std::min({ay, by, cy, dy}), std::max({ax, bx, cx, dx}),
                std::max({ay, by, cy, dy})};
    }

    const PdfDict* category(const PdfDict* resources, std::string_view key) {
        if (!resources) return nullptr;
        const PdfObject* value = resources->get(key);
        return value ? reader_.resolvedInPlace(*value).dictOrStreamDict() : nullptr;
    }

    // Gives nullptr when the resources, the category or the name is missing. The callers differ in
    // what they make of that: font() falls back to unknownFont_, draw() draws nothing.
    const PdfObject* named(const PdfDict* resources, std::string_view key, const PdfObject& name) {
        const PdfDict* dict = category(resources, key);
        const std::string* n = name.asName();
        const PdfObject* value = dict && n ? dict->get(*n) : nullptr;
        return value ? &reader_.resolvedInPlace(*value) : nullptr;
    }

    const FontWidths* font(const PdfDict* resources, const PdfObject& name) {
        const PdfObject* object = named(resources, "Font", name);
        const PdfDict* dict = object ? object->dictOrStreamDict() : nullptr;
        if (!dict) return &unknownFont_;
        // The address of the font's dictionary is the cache key, so resolved objects have to stay
        // where they are while the interpreter lives. Pointers to the cached values may be kept in
        // State, because an unordered_map does not move its elements when it grows. The entry
        // exists before it is filled: a font that returns early below stays cached with the
        // defaults it has by then.
        auto [it, added] = fonts_.try_emplace(dict);
        if (!added) return &it->second;
        FontWidths& w = it->second;
        auto resolved = [&](const PdfDict& d, std::string_view key) -> const PdfObject* {
            const PdfObject* v = d.get(key);
            return v ? &reader_.resolvedInPlace(*v) : nullptr;
        };
        const PdfObject* subtype = resolved(*dict, "Subtype");
        if (subtype && subtype->isName("Type0")) {
            // Set before the descendant font is looked up, so that without one the codes are still
            // read in pairs, each a full em wide.
            w.twoByte = true;
            const PdfObject* kids = resolved(*dict, "DescendantFonts");
            const PdfArray* list = kids ? kids->asArray() : nullptr;
            const PdfDict* cid = nullptr;
            if (list && !list->empty()) cid = reader_.resolvedInPlace(list->front()).asDict();
            if (!cid) return &w;
            if (const PdfObject* dw = resolved(*cid, "DW")) {
                if (auto v = number(*dw)) w.fallback = std::max(*v, 0.0);
            }
            const PdfObject* table = resolved(*cid, "W");
            const PdfArray* items = table ? table->asArray() : nullptr;
            // The table mixes two forms: a first code with a list of widths, or first code, last
            // code and one width. [1 [500 600] 10 20 700] gives code 1 = 500, code 2 = 600 and
            // codes 10 to 20 = 700, with i going 0, 2, 5.
            for (std::size_t i = 0; items && i + 1 < items->size() && w.ranges.size() < 65536;) {
                const auto first = number(reader_.resolvedInPlace((*items)[i]));
                const PdfObject& next = reader_.resolvedInPlace((*items)[i + 1]);
                if (!first) break;
                if (const PdfArray* each = next.asArray()) {
                    double code = *first;
                    for (const PdfObject& v : *each) {
                        if (auto width = number(reader_.resolvedInPlace(v))) {
                            w.ranges.push_back({code, code, *width});
                        }
                        // Advances past an unusable width too, so the widths after it stay with
                        // their own codes.
                        code += 1;
                    }
                    i += 2;
                } else {
                    if (i + 2 >= items->size()) break;
                    const auto last = number(next);
                    const auto width = number(reader_.resolvedInPlace((*items)[i + 2]));
                    if (last && width) w.ranges.push_back({*first, *last, *width});
                    i += 3;
                }
            }
            return &w;
        }
        if (subtype && subtype->isName("Type3")) {
            const PdfObject* m = resolved(*dict, "FontMatrix");
            const PdfArray* fm = m ? m->asArray() : nullptr;
            const auto a =
                fm && !fm->empty() ? number(reader_.resolvedInPlace(fm->front())) : std::nullopt;
            // Brings glyph space to thousandths: a matrix of 0.01 gives scale 10, and a width of
            // 50 then counts as 500. Without a usable matrix the widths are taken as they are.
            w.scale = a ? std::abs(*a) * 1000 : 1;
        }
        if (const PdfObject* first = resolved(*dict, "FirstChar")) {
            if (const auto* v = first->asInt()) w.firstChar = *v;
        }
        if (const PdfObject* widths = resolved(*dict, "Widths")) {
            if (const PdfArray* list = widths->asArray()) {
                for (std::size_t i = 0; i < list->size() && i < 65536; ++i) {
                    // An entry that is no number still takes its place, with 1000, because a width
                    // is found by its position from firstChar.
                    w.widths.push_back(
                        std::abs(number(reader_.resolvedInPlace((*list)[i])).value_or(1000)));
                }
            }
        }
        return &w;
    }

    // The box of a run of glyphs shown from the current text position; moves the position.
    void show(State& s, Matrix& tm, const Bytes& codes) {
        // Sums the advances in text space along the baseline, tracking the leftmost and rightmost
        // point reached. At size 10, a glyph of width 500 is 5 wide, and a character spacing of 1
        // moves the position by 6.
        const FontWidths& f = s.font ? *s.font : unknownFont_;
        double x = 0;
        double minX = 0, maxX = 0;
        const std::size_t step = f.twoByte ? 2 : 1;
        // The condition leaves out a lone last byte of a two-byte string.
        for (std::size_t i = 0; i + step <= codes.size(); i += step) {
            const std::int64_t code = f.twoByte ? codes[i] * 256 + codes[i + 1] : codes[i];
            const double glyph = f.width(code) / 1000 * s.fontSize;
            minX = std::min(minX, x);
            maxX = std::max(maxX, x + glyph);
            double advance = glyph + s.charSpacing;
            // Word spacing belongs to the single-byte code 32 only; in a two-byte font the value
            // 32 does not get it.
            if (!f.twoByte && code == 32) advance += s.wordSpacing;
            x += advance * s.horizontalScale;
            // The new position is counted as well as the glyph's edge, and on both sides, since
            // negative spacing or scaling can move the position to the left.
            maxX = std::max(maxX, x);
            minX = std::min(minX, x);
        }
        // Must come before tm moves, as minX and maxX are measured from where the run began.
        ink(s, tm, minX, maxX);
        tm = Matrix{1, 0, 0, 1, x, 0}.times(tm);
    }

    void ink(const State& s, const Matrix& tm, double minX, double maxX) {
        if (s.renderMode == 3 || s.renderMode == 7) return;  // invisible, or clipping only
        if (maxX <= minX || s.fontSize == 0) return;
        // Ascent and descent of any font lie within these, within reason.
        const double size = std::abs(s.fontSize);
        // The height is an allowance around the baseline, not read from the font: size 10 without
        // rise reaches from -3.5 to 11. The colour flags are not consulted, so white text counts
        // as well.
        add(mapped(tm.times(s.ctm), minX, s.rise - 0.35 * size, maxX, s.rise + 1.1 * size));
    }

    void moveBy(Matrix& tm, Matrix& lm, double tx, double ty) {
        // Starts from the line matrix and not from tm, which show() has advanced: a new line is
        // placed relative to the start of the previous one, not to the end of its text.
        lm = Matrix{1, 0, 0, 1, tx, ty}.times(lm);
        tm = lm;
    }

    // Reads operands until an operator comes, carries it out and clears them. Each call has its
    // own state, stack, path and text matrices; of the caller's graphics state a nested form
    // receives only the matrix. Failures leave as exceptions and are handled in run().
    void interpret(ByteView content, const PdfDict* resources, const Matrix& base, int depth) {
        PdfParser p(content);
        std::vector<PdfObject> operands;
        std::vector<State> stack;
        State s;
        s.ctm = base;
        Matrix tm, lm;
        // The path under construction: its box in device space.
        std::optional<Box> path;
        auto point = [&](double x, double y) {
            // Mapped at once with the matrix in force now, so a later cm does not move points
            // already in the path.
            const auto [dx, dy] = s.ctm.apply(x, y);
            if (!path) {
                path = Box{dx, dy, dx, dy};
            } else {
                path = Box{std::min(path->x0, dx), std::min(path->y0, dy), std::max(path->x1, dx),
                           std::max(path->y1, dy)};
            }
        };
        // Counts from the last operand, so surplus ones in front do no harm; arg(6, 0) is num(5),
        // the first of six. A missing operand or one that is no number ends the interpretation.
        auto num = [&](std::size_t i) -> double {
            if (operands.size() < i + 1) throw Unreadable{};
            const auto v = number(operands[operands.size() - 1 - i]);
            if (!v) throw Unreadable{};
            return *v;
        };
        // Operand i from the end of a n-operand operator: num(n - 1 - i).
        auto arg = [&](std::size_t n, std::size_t i) { return num(n - 1 - i); };
        // Compares exactly and does not throw: too few operands or a value such as 0.99 just means
        // "not white", so the paint counts.
        auto white = [&](std::size_t n, double whiteValue) {
            if (operands.size() < n) return false;
            for (std::size_t i = 0; i < n; ++i) {
                const auto v = number(operands[operands.size() - n + i]);
                if (!v || *v != whiteValue) return false;
            }
            return true;
        };
        auto paint = [&](bool fill, bool stroke) {
            if (path) {
                Box b = *path;
                // A fill and a stroke count separately: a white fill with a black outline still
                // shows.
                const bool shows =
                    limits_.whiteShows || (fill && !s.fillWhite) || (stroke && !s.strokeWhite);
                if (shows) {
                    if (stroke) {
                        // Half the line width, in device space, on every side.
                        const double scale =
                            std::max(std::hypot(s.ctm.a, s.ctm.b), std::hypot(s.ctm.c, s.ctm.d));
                        // A line width below 1, including 0 for the thinnest line, counts as 1.
                        // Width 3 under a matrix that doubles gives 3 * 2 / 2 = 3 on each side.
                        // The larger of the two axis scales is used.
                        const double half = std::max(std::abs(s.lineWidth), 1.0) * scale / 2;
                        b = {b.x0 - half, b.y0 - half, b.x1 + half, b.y1 + half};
                    }
                    add(b);
                }
            }
            // Happens even when nothing showed; otherwise the next path would grow from this one's
            // box.
            path.reset();
        };

        for (;;) {
            p.skipWhite();
            if (p.pos >= p.size()) break;
            const std::uint8_t c = p.byteAt(p.pos);
            if (c == '/' || c == '(' || c == '<' || c == '[' || c == '+' || c == '-' || c == '.' ||
                (c >= '0' && c <= '9')) {
                // No operator handled here needs more than six operands, so a long run without an
                // operator is taken as content that is not understood.
                if (operands.size() >= 64) throw Unreadable{};
                operands.push_back(p.object(1));
                continue;
            }
            const std::string op = p.word();
            // Reached by a byte that begins neither an operand nor a word; without the throw the
            // loop could stay at the same place.
            if (op.empty()) throw Unreadable{};
            // The counter is a member, so nested forms draw on the same allowance, and a form
            // drawn many times counts each time.
            if (++operators_ > limits_.operators) throw Unreadable{};
            if (op == "true" || op == "false" || op == "null") {
                // These are operands, not operators. A null object holds their place, and num()
                // rejects it where a number is needed.
                operands.push_back(PdfObject());
                continue;
            }

            if (op == "q") {
                if (stack.size() >= 256) throw Unreadable{};
                stack.push_back(s);
            } else if (op == "Q") {
                // A Q without a matching q is ignored and the state stays as it is.
                if (!stack.empty()) {
                    s = stack.back();
                    stack.pop_back();
                }
            } else if (op == "cm") {
                // The new matrix goes in front of the old one: under a matrix that doubles, a move
                // by 5 shifts later drawing by 10 in device space.
                s.ctm =
                    Matrix{arg(6, 0), arg(6, 1), arg(6, 2), arg(6, 3), arg(6, 4), arg(6, 5)}.times(
                        s.ctm);
            } else if (op == "w") {
                s.lineWidth = num(0);
            } else if (op == "g" || op == "rg" || op == "k") {
                // White is 1 in every component for gray and RGB, but 0 in every component for
                // CMYK, where the values are amounts of ink.
                const std::size_t n = op == "g" ? 1 : op == "rg" ? 3 : 4;
                s.fillWhite = white(n, op == "k" ? 0 : 1);
            } else if (op == "G" || op == "RG" || op == "K") {
                const std::size_t n = op == "G" ? 1 : op == "RG" ? 3 : 4;
                s.strokeWhite = white(n, op == "K" ? 0 : 1);
            } else if (op == "cs" || op == "sc" || op == "scn") {
                // Colours in other spaces are not evaluated, so they count as visible.
                s.fillWhite = false;
            } else if (op == "CS" || op == "SC" || op == "SCN") {
                s.strokeWhite = false;
            } else if (op == "m" || op == "l") {
                // A move does not start a new box: all subpaths up to the painting operator share
                // one, gaps between them included.
                point(arg(2, 0), arg(2, 1));
            } else if (op == "c") {
                // Control points are taken as if they were on the path. A Bézier curve stays
                // within the hull of its control points, so the box encloses it. v and y give only
                // two points, the third being the current point or the end point.
                for (std::size_t i = 0; i < 3; ++i) point(arg(6, 2 * i), arg(6, 2 * i + 1));
            } else if (op == "v" || op == "y") {
                for (std::size_t i = 0; i < 2; ++i) point(arg(4, 2 * i), arg(4, 2 * i + 1));
            } else if (op == "re") {
                // Every corner goes through the matrix, which covers rotation as well as negative
                // widths and heights.
                const double x = arg(4, 0), y = arg(4, 1), w = arg(4, 2), h = arg(4, 3);
                point(x, y);
                point(x + w, y);
                point(x, y + h);
                point(x + w, y + h);
            } else if (op == "h" || op == "W" || op == "W*") {
            } else if (op == "S" || op == "s") {
                paint(false, true);
            } else if (op == "f" || op == "F" || op == "f*") {
                paint(true, false);
            } else if (op == "B" || op == "B*" || op == "b" || op == "b*") {
                paint(true, true);
            } else if (op == "n") {
                path.reset();
            } else if (op == "BT") {
                tm = lm = Matrix{};
            } else if (op == "ET") {
            } else if (op == "Tf") {
                if (operands.size() < 2) throw Unreadable{};
                s.font = font(resources, operands[operands.size() - 2]);
                s.fontSize = num(0);
            } else if (op == "Tc") {
                s.charSpacing = num(0);
            } else if (op == "Tw") {
                s.wordSpacing = num(0);
            } else if (op == "Tz") {
                s.horizontalScale = num(0) / 100;
            } else if (op == "TL") {
                s.leading = num(0);
            } else if (op == "Ts") {
                s.rise = num(0);
            } else if (op == "Tr") {
                const double mode = num(0);
                // Values outside 0 to 7 become 0, plain filling, so the text counts as visible.
                s.renderMode = mode >= 0 && mode <= 7 ? static_cast<int>(mode) : 0;
            } else if (op == "Td") {
                moveBy(tm, lm, arg(2, 0), arg(2, 1));
            } else if (op == "TD") {
                // "0 -12 TD" sets the leading to 12, and a following T* then moves down by another
                // 12.
                s.leading = -arg(2, 1);
                moveBy(tm, lm, arg(2, 0), arg(2, 1));
            } else if (op == "Tm") {
                tm = lm = Matrix{arg(6, 0), arg(6, 1), arg(6, 2), arg(6, 3), arg(6, 4), arg(6, 5)};
            } else if (op == "T*") {
                moveBy(tm, lm, 0, -s.leading);
            } else if (op == "Tj" || op == "'" || op == "\"") {
                if (op == "\"") {
                    s.wordSpacing = arg(3, 0);
                    s.charSpacing = arg(3, 1);
                }
                // Both quote operators first go to the next line, by the leading; the spacings of
                // the double quote are already in force for its text.
                if (op != "Tj") moveBy(tm, lm, 0, -s.leading);
                const Bytes* text = operands.empty() ? nullptr : operands.back().asString();
                if (!text) throw Unreadable{};
                show(s, tm, *text);
            } else if (op == "TJ") {
                const PdfArray* items = operands.empty() ? nullptr : operands.back().asArray();
                if (!items) throw Unreadable{};
                for (const PdfObject& item : *items) {
                    if (const Bytes* text = item.asString()) {
                        show(s, tm, *text);
                    } else if (const auto adjust = number(item)) {
                        // Adjustments are in thousandths of the text size and are subtracted: 200
                        // at size 10 moves the position back by 2.
                        const double tx = -*adjust / 1000 * s.fontSize * s.horizontalScale;
                        // A move without glyphs draws nothing.
                        tm = Matrix{1, 0, 0, 1, tx, 0}.times(tm);
                    }
                }
            } else if (op == "Do") {
                if (operands.empty()) throw Unreadable{};
                // The form or image is placed with the matrix in force here; changes a form makes
                // to its own state do not come back.
                draw(named(resources, "XObject", operands.back()), s.ctm, depth);
            } else if (op == "BI") {
                // Leaves the parser behind the EI, so the image's bytes are not read as operators.
                // The image fills the unit square, as an image XObject does.
                inlineImage(p);
                add(mapped(s.ctm, 0, 0, 1, 1));
            } else if (op == "sh") {
                // A shading fills the clipping region, which is not followed here.
                throw Unreadable{};
            }
            // Everything else (marked content, compatibility sections, rendering intents,
            // graphics state dictionaries, dashes, joins, Type 3 glyph metrics) draws nothing
            // by itself.
            operands.clear();
        }
    }

    // Skips an inline image's dictionary and data up to its "EI".
    static void inlineImage(PdfParser& p) {
        // Steps over one key and its value per round until ID; the bound stops a dictionary that
        // does not end.
        for (int i = 0;; ++i) {
            p.skipWhite();
            if (p.pos >= p.size() || i > 200) throw Unreadable{};
            if (p.byteAt(p.pos) != '/') {
                if (p.word() != "ID") throw Unreadable{};
                break;
            }
            p.object(1);
            p.object(1);
        }
        ++p.pos;  // the one white-space byte after "ID"
        for (std::int64_t i = p.pos; i + 2 <= p.size(); ++i) {
            // The data is not decoded, so its end is recognised by EI standing alone, with white
            // space before it and the end of a word after it. This makes the two letters inside
            // the data less likely to count.
            if (p.byteAt(i) == 'E' && p.byteAt(i + 1) == 'I' && i > 0 &&
                PdfParser::isWhite(p.byteAt(i - 1)) &&
                (i + 2 == p.size() || PdfParser::endsWord(p.byteAt(i + 2)))) {
                p.pos = i + 2;
                return;
            }
        }
        throw Unreadable{};
    }

    void draw(const PdfObject* object, const Matrix& ctm, int depth) {
        if (!object) return;  // a name no resource holds draws nothing in any viewer
        const PdfStream* stream = object->asStream();
        if (!stream) throw Unreadable{};
        const PdfObject* subtype = stream->dict.get("Subtype");
        const PdfObject* kind = subtype ? &reader_.resolvedInPlace(*subtype) : nullptr;
        if (kind && kind->isName("Image")) {
            add(mapped(ctm, 0, 0, 1, 1));
            return;
        }
        if (!kind || !kind->isName("Form")) return;  // PostScript XObjects are not shown
        // Page content runs at depth 0, so with a limit of 1 the page may draw forms, but those
        // may not draw further ones.
        if (depth >= limits_.formDepth) throw Unreadable{};
        // Holds the forms now being drawn, from the outermost in; meeting one again means a cycle.
        // It is erased at the end, so drawing the same form twice in a row is fine. After an
        // exception it may stay, since that ends the whole run.
        if (!active_.insert(stream).second) throw Unreadable{};  // draws itself
        Matrix m;
        if (const PdfObject* matrix = stream->dict.get("Matrix")) {
            const PdfArray* items = reader_.resolvedInPlace(*matrix).asArray();
            // A missing matrix means the identity, but a malformed one leaves the place of the
            // drawing unknown.
            if (!items || items->size() != 6) throw Unreadable{};
            std::array<double, 6> v{};
            for (std::size_t i = 0; i < 6; ++i) {
                const auto n = number(reader_.resolvedInPlace((*items)[i]));
                if (!n) throw Unreadable{};
                v[i] = *n;
            }
            m = {v[0], v[1], v[2], v[3], v[4], v[5]};
        }
        const PdfObject* res = stream->dict.get("Resources");
        const PdfDict* resources = res ? reader_.resolvedInPlace(*res).asDict() : nullptr;
        Bytes data = reader_.decode(stream->dict, stream->data);
        charge(data.size());
        // Calls interpret() and not run(), so that unreadable content in a form ends the outer
        // content as well. The form's own matrix applies first, then that of the place where it is
        // drawn.
        interpret(data, resources, m.times(ctm), depth + 1);
        active_.erase(stream);
    }

    PdfReader& reader_;
    Limits limits_;
    Ink ink_;
    std::size_t operators_ = 0;
    std::size_t decodedLeft_ = 0;
    std::unordered_map<const PdfDict*, FontWidths> fonts_;
    std::unordered_set<const PdfStream*> active_;
    // Used when a font name leads nowhere and when text is shown before any Tf: one-byte codes,
    // each a full em wide.
    const FontWidths unknownFont_{};
};

}  // namespace

// The content arrives decoded and is not charged; only the forms it draws use the allowance. With
// the identity as base matrix, the boxes are in the content's own user space.
Ink ofContent(PdfReader& reader, ByteView content, const PdfDict* resources, const Limits& limits) {
    Interpreter interpreter(reader, limits);
    interpreter.setDecodedLimit();
    interpreter.run(content, resources, {}, 0);
    return interpreter.take();
}

namespace {

// Runs `step` with a fresh interpreter: what fails outside the content itself (an unreadable
// stream, resources of the wrong type) counts as drawn everywhere too.
template <typename Step>
Ink interpreted(PdfReader& reader, const Limits& limits, Step&& step) {
    Interpreter interpreter(reader, limits);
    interpreter.setDecodedLimit();
    try {
        step(interpreter);
    } catch (const PdfBudgetExceeded&) {
        throw;
    } catch (const PdfRepairNeeded&) {
        throw;
    } catch (...) {
        // Also catches the Unreadable that decoded() throws while the content is still being
        // gathered, before run() and its handlers are entered.
        interpreter.markEverywhere();
    }
    return interpreter.take();
}

const PdfDict* resourcesOf(PdfReader& reader, const PdfObject* value) {
    return value ? reader.resolvedInPlace(*value).asDict() : nullptr;
}

}  // namespace

Ink ofPage(PdfReader& reader, const PdfReader::Page& page, const Limits& limits) {
    return interpreted(reader, limits, [&](Interpreter& interpreter) {
        const PdfObject* contents = page.dict.get("Contents");
        // A page without contents draws nothing, so the result stays empty and not "everywhere".
        if (!contents) return;
        const PdfObject& value = reader.resolvedInPlace(*contents);
        // The streams of an array are one content stream, split anywhere.
        Bytes joined;
        if (const PdfArray* parts = value.asArray()) {
            // The loop walks its own copy, because decoding each part calls back into the reader
            // that holds the array.
            const PdfArray copy = *parts;
            for (const PdfObject& part : copy) {
                const Bytes data = interpreter.decoded(part);
                joined.insert(joined.end(), data.begin(), data.end());
                // Keeps the last word of one stream apart from the first of the next: "q" and "Q"
                // would otherwise be read as "qQ".
                joined.push_back('\n');
            }
        } else {
            joined = interpreter.decoded(value);
        }
        const PdfDict* resources = resourcesOf(reader, page.resources ? &*page.resources : nullptr);
        interpreter.run(joined, resources, {}, 0);
    });
}

Ink ofForm(PdfReader& reader, const PdfObject& form, const Limits& limits) {
    return interpreted(reader, limits, [&](Interpreter& interpreter) {
        const PdfStream* stream = reader.resolvedInPlace(form).asStream();
        // An object that is no stream gives an empty result, while a stream that fails to decode
        // counts as drawn everywhere.
        if (!stream) return;
        const PdfDict* resources = resourcesOf(reader, stream->dict.get("Resources"));
        const Bytes data = interpreter.decoded(form);
        // The form's Matrix entry is not applied here, unlike in draw(), so the boxes are in the
        // form's own space.
        interpreter.run(data, resources, {}, 0);
    });
}

}  // namespace tavremul::PdfPageInk
