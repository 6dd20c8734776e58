/*
 * Turns, cleans, inspects, rescales, merges and splits PDF files, and builds one from images.
 * Tools that edit a document in place load it into a PdfRewrite, change its objects and write the
 * result under a free name beside the source. Scaling, merging and splitting fill a blank
 * PdfRewrite through PdfPageCopy instead: pages first, then the outline and the form, which depend
 * on the pages already copied, and last a sweep of unreachable objects before writing. The image
 * tool bypasses both and numbers its objects by hand in a PdfFileWriter. Page placement rests on
 * six-number matrices, which also carry annotations and link destinations along with the drawn
 * page.
 */
#include "tools/core/PdfTools.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "foundation/Localization.h"
#include "foundation/Utf8.h"
#include "pdf/Flate.h"
#include "pdf/PdfForm.h"
#include "pdf/PdfInput.h"
#include "pdf/PdfObject.h"
#include "tools/core/PdfFileWriter.h"
#include "tools/core/PdfPageCopy.h"
#include "tools/core/PdfRewrite.h"
#include "tools/core/TemporaryOutput.h"
#include "tools/core/ToolError.h"
#include "tools/core/ToolFiles.h"

namespace tavremul::PdfTools {

namespace {

// A4 in points of 1/72 inch, rounded to whole numbers.
constexpr double kA4Width = 595;
constexpr double kA4Height = 842;

using Matrix = std::array<double, 6>;

// First `a`, then `b` (PDF's row-vector convention: the product a × b).
Matrix then(const Matrix& a, const Matrix& b) {
    return {a[0] * b[0] + a[1] * b[2],        a[0] * b[1] + a[1] * b[3],
            a[2] * b[0] + a[3] * b[2],        a[2] * b[1] + a[3] * b[3],
            a[4] * b[0] + a[5] * b[2] + b[4], a[4] * b[1] + a[5] * b[3] + b[5]};
}

// Needs a matrix with a nonzero determinant, since the division is unconditional. The last two
// entries undo the translation after the linear part is inverted: {0, 1, -1, 0, 100, 0} gives {0,
// -1, 1, 0, 0, 100}.
Matrix inverse(const Matrix& m) {
    const double det = m[0] * m[3] - m[1] * m[2];
    const double a = m[3] / det, b = -m[1] / det, c = -m[2] / det, d = m[0] / det;
    return {a, b, c, d, -(m[4] * a + m[5] * c), -(m[4] * b + m[5] * d)};
}

// Numbers of content operators written with up to ten decimals.
std::string operands(std::initializer_list<double> values) {
    Bytes out;
    for (double v : values) {
        PdfFileWriter::serialize(PdfObject::real(v), out);
        // The trailing space lets the caller append the operator name directly.
        out.push_back(' ');
    }
    return toString(out);
}

// The Unicode white space characters, not just the ASCII ones, so a no-break space pasted from a
// document is trimmed too. The zero width space U+200B is not among them.
bool isSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::vector<std::size_t> chosenPages(ToolPages pages, std::size_t count) {
    // Without this, "first" would name a page that does not exist and count - 1 would wrap around
    // to a huge index.
    if (count == 0) return {};
    switch (pages) {
        case ToolPages::first:
            return {0};
        case ToolPages::last:
            return {count - 1};
        case ToolPages::all:
            break;
    }
    std::vector<std::size_t> all(count);
    for (std::size_t i = 0; i < count; ++i) all[i] = i;
    return all;
}

// Strips white space from both ends of UTF-8 text. Bytes that do not decode count as visible text,
// so they are kept rather than trimmed.
std::string trimmed(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto d = utf8::decodeAt(text, start);
        if (d.length == 0 || !isSpace(d.codePoint)) break;
        start += d.length;
    }
    // The end is found by walking forward and remembering where the last visible character
    // stopped, which avoids stepping backwards through multi-byte sequences. For "  a b " the
    // start is 2 and the end settles at 5. Text that is all space leaves end equal to start, so
    // the result is empty.
    std::size_t end = start;
    for (std::size_t at = start; at < text.size();) {
        const auto d = utf8::decodeAt(text, at);
        // An undecodable byte advances by one, otherwise the loop would never end.
        const std::size_t length = d.length == 0 ? 1 : d.length;
        if (d.length == 0 || !isSpace(d.codePoint)) end = at + length;
        at += length;
    }
    return std::string(text.substr(start, end - start));
}

// Accepts one optional sign and ASCII digits, with white space around them, and gives a value only
// for a positive number that fits 64 bits. " +12 " gives 12, while "0", "-3", "3.5", "+-3" and an
// empty answer give nothing.
std::optional<std::int64_t> pagesPerPart(std::string_view answer) {
    const std::string text = trimmed(answer);
    std::string_view digits = text;
    // The sign is taken off by hand because from_chars accepts a minus but not a plus. The minus
    // is put back before parsing.
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    // Read with the sign so that the most negative 64-bit number is still in range.
    const std::string signedText = (negative ? "-" : "") + std::string(digits);
    const auto [end, ec] =
        std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    // A number too large for 64 bits passes the digit check above and is caught here by the error
    // code.
    if (ec != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
    if (value <= 0) return std::nullopt;
    return value;
}

// Adds a turn to the rotation each page already has. PDF allows only multiples of 90 for Rotate,
// so the caller has to pass one.
fs::path rotate(const fs::path& source, int degrees) {
    PdfRewrite doc(source);
    int turn = degrees % 360;
    // The remainder keeps the sign of its left operand, so -90 stays -90 until this makes it 270.
    if (turn < 0) turn += 360;
    for (const PdfReader::Page& page : doc.pages) {
        PdfDict d = doc.dict(page.ref);
        // The sum is wrapped again, as both parts can be up to 270: a page at 270 turned by 90
        // ends at 0. The value is set on the page's own dictionary, where it takes precedence over
        // an inherited one.
        d.set("Rotate", PdfObject::integer((doc.rotation(page) + turn) % 360));
        doc.store(page.ref, std::move(d));
    }
    return doc.writeToFreeName(source.parent_path(), ToolFiles::baseName(source) + "_dondurulmus",
                               ".pdf");
}

// Keeps just the dates and the producer of the document information, whatever the case of their
// keys, and takes out the other entries, custom ones included. The source stays as it is and the
// result is a new file.
fs::path cleanMetadata(const fs::path& source) {
    PdfRewrite doc(source);
    auto kept = [](const PdfDict& info) {
        PdfDict out;
        for (const auto& entry : info.entries) {
            const std::string key = ToolFiles::asciiLower(entry.first);
            if (key == "creationdate" || key == "moddate" || key == "producer")
                out.entries.push_back(entry);
        }
        return out;
    };
    if (doc.infoRef) {
        // The count check matters because indexing the map would create an object for a reference
        // that leads nowhere.
        if (doc.objects.count(doc.infoRef->num))
            doc.objects[doc.infoRef->num] = PdfObject::dict(kept(doc.dict(*doc.infoRef)));
    } else if (doc.inlineInfo) {
        doc.inlineInfo = kept(*doc.inlineInfo);
    }
    // XMP goes wherever it is attached (the catalog, pages, images, fonts, forms), and so do the
    // authors of comments and other markup annotations (a widget's /T is its field's name).
    for (auto& [num, object] : doc.objects) {
        PdfDict* d = object.asDict();
        // A stream keeps its entries in a dictionary of its own, so images, fonts and forms held
        // as streams are reached through it.
        if (PdfStream* s = object.asStream()) d = &s->dict;
        if (!d) continue;
        d->remove("Metadata");
        const PdfObject* subtype = d->get("Subtype");
        // T means an author only on a markup annotation. Rect and Subtype show that this is an
        // annotation, and the Widget and FT tests spare form fields, which would lose their names
        // and with them their place in the form.
        if (d->has("T") && d->has("Rect") && subtype && subtype->asName() &&
            !subtype->isName("Widget") && !d->has("FT"))
            d->remove("T");
    }
    // What only the removed entries used (the XMP stream, an old title string) goes too.
    doc.dropUnreachable();
    return doc.writeToFreeName(source.parent_path(), ToolFiles::baseName(source) + "_temiz",
                               ".pdf");
}

// Counts signature fields that hold a value; an empty field waiting for a signature does not
// count. The two failures differ on purpose: an unreadable file gives 0, a form that cannot be
// walked gives 1.
std::size_t signatureCount(const fs::path& source) {
    std::optional<PdfReader> reader;
    try {
        PdfReader::Options options;
        options.repair = true;
        reader.emplace(PdfInput::openFile(source), options);
    } catch (const Error&) {
        // What cannot be read here is refused by the tool itself, with its own message.
        return 0;
    }
    try {
        std::size_t count = 0;
        for (const PdfForm::Node& node : PdfForm::nodes(*reader))
            if (node.type == "Sig" && node.dict->has("V") && !node.value->isNull()) ++count;
        return count;
    } catch (const Error&) {
        // A form that cannot be walked whole (too deep, damaged) may hold signatures: the user
        // is asked as for a signed file rather than having them broken without a word.
        return 1;
    }
}

std::string readMetadata(const fs::path& source) {
    PdfRewrite doc(source);
    // The information dictionary may be an object of its own or sit inline; with neither, an empty
    // one lets the loop below run and end in the "none" message.
    const PdfDict info = doc.infoRef ? doc.dict(*doc.infoRef) : doc.inlineInfo.value_or(PdfDict());
    // The order here is the order of the lines shown.
    static constexpr std::array<std::pair<const char*, const char*>, 6> rows{{
        {"Title", "tools_meta_title"},
        {"Author", "tools_meta_author"},
        {"Subject", "tools_meta_subject"},
        {"Keywords", "tools_meta_keywords"},
        {"Creator", "tools_meta_creator"},
        {"Producer", "tools_meta_producer"},
    }};
    std::string out;
    for (const auto& [key, label] : rows) {
        const PdfObject* value = info.get(key);
        if (!value) continue;
        std::optional<std::string> text;
        try {
            // The value may be a reference to a damaged object. That costs its own row, not the
            // whole listing.
            text = doc.reader()->resolve(*value).textValue();
        } catch (const PdfSyntaxError&) {
            continue;
        }
        if (!text) continue;
        const std::string line = trimmed(*text);
        if (line.empty()) continue;
        if (!out.empty()) out += "\n";
        out += localizedFormat(label) + ": " + line;
    }
    return out.empty() ? localizedFormat("tools_meta_none") : out;
}

namespace {

// Reads exactly four numbers, integer or real, and gives nothing for other input. The corners are
// returned as written, so the first is not necessarily the lower left.
std::optional<std::array<double, 4>> rectOf(const PdfObject& value) {
    const PdfArray* a = value.asArray();
    if (!a || a->size() != 4) return std::nullopt;
    std::array<double, 4> r{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (const auto* n = (*a)[i].asInt())
            r[i] = static_cast<double>(*n);
        else if (const auto* d = (*a)[i].asReal())
            r[i] = *d;
        else
            return std::nullopt;
    }
    return r;
}

std::array<double, 2> apply(const Matrix& m, double x, double y) {
    return {m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]};
}

// Null gives no value, which is how a destination's "keep as it is" coordinate is told from a real
// 0.
std::optional<double> numberIn(const PdfObject& value) {
    if (const auto* n = value.asInt()) return static_cast<double>(*n);
    if (const auto* d = value.asReal()) return *d;
    return std::nullopt;
}

// An explicit destination ([page /XYZ left top zoom], /FitH top, /FitR l b r t ...) on a page
// drawn with `placed`, moved along: its coordinates through the matrix, a horizontal fit made a
// vertical one (and the other way round) on a turned page; null coordinates ("keep where the
// view is") and /Fit and /FitB stay as they are.
PdfObject placeDestination(const Matrix& placed, PdfObject destination) {
    PdfArray* d = destination.asArray();
    if (!d || d->size() < 2 || !(*d)[1].asName()) return destination;
    const std::string kind = *(*d)[1].asName();
    // On a quarter turn the new x depends on the old y alone and the other way round, which shows
    // as zeros on the matrix diagonal.
    const bool turned = placed[0] == 0 && placed[3] == 0;
    auto at = [&](std::size_t i) { return i < d->size() ? numberIn((*d)[i]) : std::nullopt; };
    // Slots beyond the end are ignored, so a short destination keeps its length.
    auto set = [&](std::size_t i, std::optional<double> v) {
        if (i < d->size()) (*d)[i] = v ? PdfRewrite::number(*v) : PdfObject::null();
    };
    if (kind == "XYZ") {
        const auto left = at(2), top = at(3);
        const auto p = apply(placed, left.value_or(0), top.value_or(0));
        // An absent coordinate was computed as 0 above, so the result is kept only where its real
        // input was given. With {0, -1, 1, 0, 0, 595}, a null left and a top of 700 give the point
        // (700, 595): x comes from top and is kept, y would come from left and stays null.
        const bool haveX = turned ? top.has_value() : left.has_value();
        const bool haveY = turned ? left.has_value() : top.has_value();
        set(2, haveX ? std::optional(p[0]) : std::nullopt);
        set(3, haveY ? std::optional(p[1]) : std::nullopt);
    } else if (kind == "FitH" || kind == "FitBH" || kind == "FitV" || kind == "FitBV") {
        const bool horizontal = kind.ends_with('H');
        const auto value = at(2);
        if (value) {
            // The other coordinate can be 0 because it has no influence on the number that is
            // kept. With the same quarter turn, FitH 700 gives (700, 595), takes the x and becomes
            // FitV 700.
            const auto p = horizontal ? apply(placed, 0, *value) : apply(placed, *value, 0);
            // A horizontal line stays horizontal unless the page was turned.
            set(2, horizontal != turned ? p[1] : p[0]);
        }
        if (turned) {
            std::string swapped = kind;
            swapped.back() = horizontal ? 'V' : 'H';
            (*d)[1] = PdfObject::name(swapped);
        }
    } else if (kind == "FitR" && d->size() >= 6) {
        // Turning can exchange the corners, so the smaller and larger values are sorted out again
        // to keep the left, bottom, right, top order.
        if (const auto r = rectOf(PdfObject::array({(*d)[2], (*d)[3], (*d)[4], (*d)[5]}))) {
            const auto a = apply(placed, (*r)[0], (*r)[1]);
            const auto b = apply(placed, (*r)[2], (*r)[3]);
            set(2, std::min(a[0], b[0]));
            set(3, std::min(a[1], b[1]));
            set(4, std::max(a[0], b[0]));
            set(5, std::max(a[1], b[1]));
        }
    }
    return destination;
}

// An annotation of a page drawn with `placed`, moved along: its rectangle (and quadrilaterals)
// through the matrix, its appearances turned and scaled with it.
void placeAnnotation(PdfRewrite& out, PdfObject& annot, const Matrix& placed, PdfRef page,
                     std::unordered_set<std::int64_t>& turnedAppearances) {
    PdfDict* d = annot.asDict();
    if (!d) return;
    if (const auto r = rectOf(out.resolve(d->get("Rect")))) {
        // The limits start inverted so that the first corner replaces them. With {0, -1, 1, 0, 0,
        // 595}, the rectangle 100 200 150 220 becomes 200 445 220 495: the corner that had the
        // lower y now has the higher one, which is why the minimum and maximum are taken over the
        // corners.
        double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
        for (const auto& [x, y] : {std::pair{(*r)[0], (*r)[1]}, std::pair{(*r)[2], (*r)[1]},
                                   std::pair{(*r)[0], (*r)[3]}, std::pair{(*r)[2], (*r)[3]}}) {
            const auto p = apply(placed, x, y);
            x0 = std::min(x0, p[0]);
            y0 = std::min(y0, p[1]);
            x1 = std::max(x1, p[0]);
            y1 = std::max(y1, p[1]);
        }
        d->set("Rect", PdfRewrite::box({x0, y0, x1, y1}));
    }
    if (const PdfObject quads = out.resolve(d->get("QuadPoints"));
        const PdfArray* q = quads.asArray()) {
        PdfArray moved;
        for (std::size_t i = 0; i + 1 < q->size(); i += 2) {
            // The pair is doubled into four values just to reuse the number check of rectOf.
            const auto x = rectOf(PdfObject::array({(*q)[i], (*q)[i + 1], (*q)[i], (*q)[i + 1]}));
            if (!x) break;
            const auto p = apply(placed, (*x)[0], (*x)[1]);
            moved.push_back(PdfRewrite::number(p[0]));
            moved.push_back(PdfRewrite::number(p[1]));
        }
        // Replaced whole or not at all: a value that is not a number, or an odd count, makes the
        // sizes differ and leaves the original list in place.
        if (moved.size() == q->size()) d->set("QuadPoints", PdfObject::array(std::move(moved)));
    }
    if (d->has("P")) d->set("P", PdfObject::ref(page));
    // Each appearance stream's own matrix gets the page's turn and scale: the viewer fits the
    // turned box into the moved rectangle.
    const Matrix linear{placed[0], placed[1], placed[2], placed[3], 0, 0};
    std::vector<PdfRef> streams;
    const PdfObject ap = out.resolve(d->get("AP"));
    if (const PdfDict* apDict = ap.asDict()) {
        for (const auto& [kind, value] : apDict->entries) {
            // An appearance entry is either a stream or a dictionary of streams by state, such as
            // the on and off looks of a check box. Both kinds are collected so that a later change
            // of state shows the same turn.
            if (value.asRef() && out.resolve(value).asStream()) {
                streams.push_back(*value.asRef());
            } else if (const PdfObject states = out.resolve(value); states.asDict()) {
                for (const auto& [state, stream] : states.asDict()->entries)
                    if (stream.asRef()) streams.push_back(*stream.asRef());
            }
        }
    }
    for (const PdfRef& ref : streams) {
        // Annotations can share a stream, and the set lasts for the whole document, so its matrix
        // is changed once. A second pass at scale 0.5 would leave it at 0.25.
        if (!turnedAppearances.insert(ref.num).second) continue;
        auto it = out.objects.find(ref.num);
        PdfStream* s = it == out.objects.end() ? nullptr : it->second.asStream();
        if (!s) continue;
        // The identity is PDF's default for a form without a Matrix, and it also stands in when
        // the array does not have six entries.
        Matrix m{1, 0, 0, 1, 0, 0};
        if (const PdfObject given = out.resolve(s->dict.get("Matrix"));
            const PdfArray* a = given.asArray()) {
            for (std::size_t i = 0; i < 6 && a->size() == 6; ++i) {
                if (const auto* n = (*a)[i].asInt()) m[i] = static_cast<double>(*n);
                if (const auto* r = (*a)[i].asReal()) m[i] = *r;
            }
        }
        // The stream's own matrix applies first and the page's turn and scale after it; the other
        // order would scale along the wrong axes when the two do not commute.
        const Matrix turned = then(m, linear);
        PdfArray values;
        for (double v : turned) values.push_back(PdfRewrite::number(v));
        s->dict.set("Matrix", PdfObject::array(std::move(values)));
    }
}

}  // namespace

// Draws each source page as a form XObject on a new A4 page, upright, centred and in proportion.
// Smaller pages are enlarged as well as larger ones reduced.
fs::path scaleToA4(const fs::path& source) {
    PdfRewrite src(source, PdfRewrite::FailureText::fileName);
    PdfRewrite out = PdfRewrite::blank(PdfRewrite::higherVersion(src.version, "1.4"));
    // Each page goes into the output once it is drawn, so that what is held is the source's
    // structure and not a second one as large.
    const std::string base = ToolFiles::baseName(source) + "_A4";
    out.beginOutput(source.parent_path() / (base + ".pdf"));
    PdfPageCopy copy(out, src, chosenPages(ToolPages::all, src.pages.size()));
    std::unordered_set<std::int64_t> turnedAppearances;
    // Kept in source page order, so that the outline, copied after the loop, can look up a page's
    // matrix by its index.
    std::vector<Matrix> placements;
    placements.reserve(src.pages.size());
    for (std::size_t i = 0; i < src.pages.size(); ++i) {
        const PdfReader::Page& page = src.pages[i];
        PdfRef form;
        try {
            form = copy.pageAsForm(i);
        } catch (const PdfSyntaxError&) {
            throw ToolError::fromKey("core_pdf_parse_failed", source.filename().string());
        }
        const auto [w, h] = src.visibleSize(page);
        // The smaller ratio makes both sides fit, and the floor of 1 avoids dividing by a zero
        // size. A page of 612 x 792 gets min(0.972, 1.063) = 0.972 and becomes 595 x 770, which
        // leaves 36 above and below.
        const double s = std::min(kA4Width / std::max(w, 1.0), kA4Height / std::max(h, 1.0));
        // Read from the inside out: page coordinates to the upright visible page, then the scale,
        // then the shift to the middle. The page's rotation is absorbed here, so the new page
        // needs no Rotate entry.
        const Matrix placed = then(then(inverse(src.uprightMatrix(page)), {s, 0, 0, s, 0, 0}),
                                   {1, 0, 0, 1, (kA4Width - w * s) / 2, (kA4Height - h * s) / 2});
        placements.push_back(placed);
        const std::string content =
            "q " + operands({placed[0], placed[1], placed[2], placed[3], placed[4], placed[5]}) +
            "cm /TavPage Do Q\n";
        // The page takes the number links and bookmarks to the source page now lead to.
        const PdfRef pageRef = copy.targetPage(i);
        const PdfRef contents = out.add(PdfObject::stream(PdfDict(), toBytes(content)));
        PdfDict pageDict(
            {{"Type", PdfObject::name("Page")},
             {"MediaBox", PdfRewrite::box({0, 0, kA4Width, kA4Height})},
             {"Resources",
              PdfObject::dict(PdfDict(
                  {{"XObject", PdfObject::dict(PdfDict({{"TavPage", PdfObject::ref(form)}}))}}))},
             {"Contents", PdfObject::ref(contents)}});
        const PdfObject annots = src.resolve(src.dict(page.ref).get("Annots"));
        if (const PdfArray* list = annots.asArray()) {
            PdfArray moved;
            for (const PdfObject& entry : *list) {
                PdfObject made = copy.copyWhole(entry);
                // An annotation that was not copied comes back as null and is left out of the new
                // list.
                if (made.isNull()) continue;
                if (const PdfRef* r = made.asRef()) {
                    // Guards the lookup below, which would throw for a number with no object. A
                    // referenced annotation is changed where it is stored, an inline one before it
                    // is moved into the list.
                    if (!out.objects.count(r->num)) continue;
                    placeAnnotation(out, out.objects.at(r->num), placed, pageRef,
                                    turnedAppearances);
                } else {
                    placeAnnotation(out, made, placed, pageRef, turnedAppearances);
                }
                moved.push_back(std::move(made));
            }
            if (!moved.empty()) pageDict.set("Annots", PdfObject::array(std::move(moved)));
        }
        out.objects[pageRef.num] = PdfObject::dict(std::move(pageDict));
        out.generations[pageRef.num] = 0;
        out.appendPage(pageRef);
        // Comes after the page is stored and its annotations are placed, since the objects named
        // here are done with at this point.
        copy.releaseFinished({form, contents, pageRef});
    }
    // Bookmarks lead to the same places on the new pages, as merge and split keep them; widgets
    // keep the form behind them.
    copy.copyOutline([&](std::size_t index, PdfObject destination) {
        return placeDestination(placements.at(index), std::move(destination));
    });
    copy.copyForm();
    out.dropUnreachable();
    return out.writeToFreeName(source.parent_path(), base, ".pdf");
}

// Appends the sources in the order given, with their bookmarks and form fields, into one file at
// the destination.
fs::path merge(const std::vector<fs::path>& sources, const fs::path& destination) {
    PdfRewrite out = PdfRewrite::blank();
    // The pages go into the output as they are copied, so that what is held is the structure of
    // one source, not of all of them. The header comes first: the highest version of the
    // sources (one that cannot be read fails below, with its own message).
    for (const fs::path& file : sources) {
        try {
            out.version = PdfRewrite::higherVersion(
                PdfReader::headerVersion(PdfInput::openFile(file), "1.4"), out.version);
        } catch (const PdfReadError&) {
        }
    }
    out.beginOutput(destination);
    std::optional<PdfRewrite> src;
    fs::path loaded;
    for (const fs::path& file : sources) {
        // The same file again right after itself (a document put in twice) is read once:
        // copying pages never changes their source. Another file replaces it, the one before
        // let go first.
        std::error_code same;
        // If the comparison fails, equivalent reports false through the error code and the file is
        // simply loaded again. Just the previous file is remembered, so the order A, B, A loads A
        // twice.
        if (!src || !fs::equivalent(file, loaded, same)) {
            src.reset();
            src.emplace(file, PdfRewrite::FailureText::fileName);
            loaded = file;
        }
        // Lives for one pass of the loop, so it is gone before the source it was built on is
        // replaced.
        PdfPageCopy copy(out, *src, chosenPages(ToolPages::all, src->pages.size()));
        copy.appendPages();
        copy.copyOutline();
        copy.copyForm();
    }
    if (out.pageTreeCount() == 0) throw ToolError::fromKey("tools_err_no_pages_to_merge");
    // Objects that only fields and widgets left behind referred to.
    out.dropUnreachable();
    out.write(destination);
    return destination;
}

std::vector<fs::path> split(const fs::path& source, std::int64_t pagesPerPart) {
    PdfRewrite src(source, PdfRewrite::FailureText::fileName);
    const std::size_t count = src.pages.size();
    // Values below 1 become 1, because a step of 0 would never get past the first page.
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(pagesPerPart, 1));
    std::vector<fs::path> parts;
    // What the source is as a whole is learnt once: each part then costs what its pages reach.
    const PdfPageCopy::SourceIndex index(src);
    // Ten pages in parts of 4 start at 0, 4 and 8 and give parts of 4, 4 and 2 pages, numbered
    // from 1. The step is capped at what is left, and the inner test subtracts instead of adding,
    // so that a huge part size cannot overflow the index.
    for (std::size_t first = 0, k = 1; first < count; first += std::min(n, count - first), ++k) {
        std::vector<std::size_t> indexes;
        for (std::size_t i = first; i < count && i - first < n; ++i) indexes.push_back(i);
        PdfRewrite part = PdfRewrite::blank(PdfRewrite::higherVersion(src.version, "1.4"));
        PdfPageCopy copy(part, src, indexes, &index);
        copy.appendPages();
        copy.copyOutline();
        copy.copyForm();
        part.dropUnreachable();
        parts.push_back(part.writeToFreeName(
            source.parent_path(), ToolFiles::baseName(source) + "_parca" + std::to_string(k),
            ".pdf", true));
    }
    // The parts become durable together, not one after the other.
    TemporaryOutput::syncAll(parts);
    return parts;
}

// Lower case with the leading dot, so an extension has to be brought to that form before it is
// looked up.
const std::vector<std::string> imageExtensions{".jpg", ".jpeg", ".png", ".gif",
                                               ".bmp", ".tif",  ".tiff"};

// Puts each decodable image on an A4 page of its own, in the given order. A file that fails to
// decode is noted in skipped and passed over.
fs::path imagesToPDF(const std::vector<fs::path>& images, const fs::path& destination,
                     std::vector<std::string>& skipped, const ImageDecoder& decode) {
    // Objects 1 and 2 (catalog and page tree) are written last, once the pages are known.
    std::optional<PdfFileWriter> writer;
    std::int64_t next = 3;
    PdfArray kids;
    for (const fs::path& file : images) {
        PageImage image;
        try {
            image = decode(file);
        } catch (const std::exception& e) {
            skipped.push_back(file.filename().string() + ": " + e.what());
            continue;
        }
        // Negative sizes count as 0 and the product is taken in 64 bits, so large dimensions do
        // not overflow before the check.
        const auto pixels = static_cast<std::uint64_t>(std::max(image.width, 0)) *
                            static_cast<std::uint64_t>(std::max(image.height, 0));
        const bool raw = image.encoding != PageImage::Encoding::jpeg;
        const std::uint64_t channels = image.encoding == PageImage::Encoding::rgb ? 3 : 1;
        // This is outside the try on purpose of scope: a decoder result that contradicts itself
        // ends the whole run instead of being skipped. A raw RGB image of 100 x 50 must hold 15000
        // bytes, and its alpha 5000.
        if (pixels == 0 || (raw && image.data.size() != pixels * channels) ||
            (image.alpha && image.alpha->size() != pixels) ||
            (!raw && image.jpegComponents != 1 && image.jpegComponents != 3))
            throw std::invalid_argument("images to PDF: inconsistent decoded image");
        if (!writer) writer.emplace(destination, "1.4");

        const bool grey =
            image.encoding == PageImage::Encoding::gray || (!raw && image.jpegComponents == 1);
        PdfDict dict({{"Type", PdfObject::name("XObject")},
                      {"Subtype", PdfObject::name("Image")},
                      {"Width", PdfObject::integer(image.width)},
                      {"Height", PdfObject::integer(image.height)},
                      {"ColorSpace", PdfObject::name(grey ? "DeviceGray" : "DeviceRGB")},
                      {"BitsPerComponent", PdfObject::integer(8)},
                      {"Interpolate", PdfObject::boolean(true)},
                      {"Filter", PdfObject::name(raw ? "FlateDecode" : "DCTDecode")}});
        if (image.alpha) {
            // PDF keeps transparency in a separate grey image. It takes its number before the
            // image that refers to it, so a first image with alpha uses 3 for the mask, 4 for
            // itself, 5 for the contents and 6 for the page.
            const std::int64_t mask = next++;
            writer->object(mask, 0,
                           PdfObject::stream(PdfDict({{"Type", PdfObject::name("XObject")},
                                                      {"Subtype", PdfObject::name("Image")},
                                                      {"Width", PdfObject::integer(image.width)},
                                                      {"Height", PdfObject::integer(image.height)},
                                                      {"ColorSpace", PdfObject::name("DeviceGray")},
                                                      {"BitsPerComponent", PdfObject::integer(8)},
                                                      {"Interpolate", PdfObject::boolean(true)},
                                                      {"Filter", PdfObject::name("FlateDecode")}}),
                                             Flate::deflate(*image.alpha)));
            dict.set("SMask", PdfObject::ref(mask, 0));
        }
        const std::int64_t xobject = next++;
        // JPEG data goes in as it is, since DCTDecode reads it directly and no quality is lost;
        // raw samples are deflated.
        writer->object(xobject, 0,
                       PdfObject::stream(std::move(dict),
                                         raw ? Flate::deflate(image.data) : std::move(image.data)));

        const double w = image.width, h = image.height;
        // Leaves at least 20 on each side and never enlarges, one pixel being at most one point.
        // An image of 1110 x 500 gets min(1.604, 0.5, 1) = 0.5 and is drawn 555 x 250 at (20,
        // 296).
        const double f = std::min({(kA4Height - 40) / h, (kA4Width - 40) / w, 1.0});
        // An image fills a unit square in PDF, so the matrix carries its full drawn width and
        // height.
        const std::string content =
            "q " + operands({w * f, 0, 0, h * f, (kA4Width - w * f) / 2, (kA4Height - h * f) / 2}) +
            "cm /TavImage Do Q\n";
        const std::int64_t contents = next++;
        writer->object(contents, 0, PdfObject::stream(PdfDict(), toBytes(content)));
        const std::int64_t page = next++;
        PdfDict resources(
            {{"XObject", PdfObject::dict(PdfDict({{"TavImage", PdfObject::ref(xobject, 0)}}))}});
        writer->object(
            page, 0,
            PdfObject::dict(PdfDict(
                {{"Type", PdfObject::name("Page")},
                 {"Parent", PdfObject::ref(2, 0)},
                 {"MediaBox", PdfObject::array({PdfObject::integer(0), PdfObject::integer(0),
                                                PdfObject::integer(595), PdfObject::integer(842)})},
                 {"Resources", PdfObject::dict(std::move(resources))},
                 {"Contents", PdfObject::ref(contents, 0)}})));
        kids.push_back(PdfObject::ref(page, 0));
    }
    // Past this check there is at least one page, and therefore a writer to finish the file with.
    if (kids.empty()) {
        std::string message = localizedFormat("tools_err_no_images");
        for (std::size_t i = 0; i < skipped.size(); ++i)
            message += (i == 0 ? " " : " \u00B7 ") + skipped[i];
        throw ToolError(message, "tools_err_no_images");
    }
    // Taken before the list is moved into the page tree, which would leave nothing to count.
    const auto count = static_cast<std::int64_t>(kids.size());
    writer->object(2, 0,
                   PdfObject::dict(PdfDict({{"Type", PdfObject::name("Pages")},
                                            {"Kids", PdfObject::array(std::move(kids))},
                                            {"Count", PdfObject::integer(count)}})));
    writer->object(1, 0,
                   PdfObject::dict(PdfDict(
                       {{"Type", PdfObject::name("Catalog")}, {"Pages", PdfObject::ref(2, 0)}})));
    writer->finish(PdfDict({{"Root", PdfObject::ref(1, 0)}}));
    writer->commit(destination);
    return destination;
}

}  // namespace tavremul::PdfTools
