#include "pdf/PdfIncremental.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "pdf/Flate.h"
#include "pdf/PdfObject.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfWriter.h"
#include "pdf/stamp/QRMatrix.h"
#include "signature/SigningError.h"

namespace tavremul {

namespace PdfIncremental {

namespace {

constexpr double stampWidth = 268;
constexpr double stampHeight = 74;
constexpr double handWidth = 150;
constexpr double handMargin = 36;
constexpr std::int64_t widgetFlags = 132;  // print, locked
constexpr std::int64_t sigFlags = 3;       // signatures exist, append only
constexpr const char* handResourceName = "TavElImza";
constexpr const char* reasonText = "Belge elektronik olarak imzalandı";
constexpr const char* locationText = "Türkiye";

std::mutex contactMutex;
std::string& contactValue() {
    static std::string value = defaultContactInfo;
    return value;
}

void append(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}
void append(Bytes& out, const Bytes& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::string decimal(std::int64_t v) {
    char buf[24];
    const int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    return std::string(buf, static_cast<std::size_t>(n));
}

Bytes serialised(const PdfObject& object) {
    Bytes out;
    PdfWriter::write(object, out);
    return out;
}

PdfObject ref(std::int64_t num, std::int64_t gen = 0) {
    return PdfObject::ref(num, gen);
}

PdfObject reals(std::initializer_list<double> values) {
    PdfArray a;
    for (double v : values) a.push_back(PdfObject::real(v));
    return PdfObject::array(std::move(a));
}

PdfObject ints(std::initializer_list<std::int64_t> values) {
    PdfArray a;
    for (std::int64_t v : values) a.push_back(PdfObject::integer(v));
    return PdfObject::array(std::move(a));
}

// The elements of an inline array, or of the array a reference resolves to.
PdfArray arrayElements(PdfReader& reader, const PdfObject* value) {
    if (!value) return {};
    if (const PdfArray* a = value->asArray()) return *a;
    if (value->asRef()) {
        const PdfObject resolved = reader.resolve(*value);
        if (const PdfArray* a = resolved.asArray()) return *a;
    }
    return {};
}

// The resolved value when it is a dictionary, else an empty dictionary.
PdfDict dictOrEmpty(PdfReader& reader, const PdfObject* value) {
    if (!value) return {};
    const PdfObject resolved = reader.resolve(*value);
    if (const PdfDict* d = resolved.asDict()) return *d;
    return {};
}

// The /T texts of the top-level fields; elements that cannot be loaded give none.
std::vector<std::string> fieldNames(PdfReader& reader, const PdfArray& fields) {
    std::vector<std::string> names;
    for (const PdfObject& element : fields) {
        try {
            PdfObject current = element;
            int hops = 0;
            while (const PdfRef* r = current.asRef()) {
                if (++hops > PdfReader::kMaxReferenceChain) break;
                current = reader.object(r->num);
            }
            if (current.asRef()) continue;
            const PdfDict* d = current.asDict();
            if (!d) continue;
            if (const PdfObject* t = d->get("T")) {
                if (auto text = t->textValue()) names.push_back(std::move(*text));
            }
        } catch (const PdfSyntaxError&) {
            // An unloadable field cannot clash with the new name.
        }
    }
    return names;
}

std::string fieldName(const std::vector<std::string>& taken) {
    for (std::int64_t k = 1;; ++k) {
        std::string candidate = "Signature" + decimal(k);
        if (std::find(taken.begin(), taken.end(), candidate) == taken.end()) return candidate;
    }
}

// A page as the viewer shows it: the media box turned clockwise by the page's /Rotate. Places
// are given from the top-left corner of the shown page, (u rightwards, v downwards), and mapped
// back into the page's own user space, so that what is drawn there reads upright on screen.
struct ShownPage {
    std::array<double, 4> box{};  // media box in user space
    int rotation = 0;             // 0, 90, 180 or 270, clockwise

    bool turned() const { return rotation == 90 || rotation == 270; }
    double width() const { return turned() ? box[3] - box[1] : box[2] - box[0]; }
    double height() const { return turned() ? box[2] - box[0] : box[3] - box[1]; }

    // The user-space point under (u, v) of the shown page.
    std::pair<double, double> point(double u, double v) const {
        switch (rotation) {
            case 90:
                return {box[0] + v, box[1] + u};
            case 180:
                return {box[2] - u, box[1] + v};
            case 270:
                return {box[2] - v, box[3] - u};
            default:
                return {box[0] + u, box[3] - v};
        }
    }

    // The matrix [a b c d 0 0] that turns a drawing made upright (x rightwards, y upwards on
    // the shown page) into user space.
    std::array<double, 4> upright() const {
        switch (rotation) {
            case 90:
                return {0, 1, -1, 0};
            case 180:
                return {-1, 0, 0, -1};
            case 270:
                return {0, -1, 1, 0};
            default:
                return {1, 0, 0, 1};
        }
    }
};

// The page's /Rotate, its own or inherited from the page tree, as 0, 90, 180 or 270. Viewers
// show a value that is not a multiple of 90 unrotated.
int pageRotation(PdfReader& reader, const PdfDict& pageDict) {
    PdfDict node = pageDict;
    for (int depth = 0; depth <= PdfReader::kMaxPageTreeDepth; ++depth) {
        if (const PdfObject* value = node.get("Rotate")) {
            const PdfObject resolved = reader.resolve(*value);
            std::int64_t degrees = 0;
            if (const std::int64_t* i = resolved.asInt()) {
                degrees = *i;
            } else if (const double* d = resolved.asReal();
                       d && *d == static_cast<double>(static_cast<std::int64_t>(*d))) {
                degrees = static_cast<std::int64_t>(*d);
            }
            degrees %= 360;
            if (degrees < 0) degrees += 360;
            return degrees % 90 == 0 ? static_cast<int>(degrees) : 0;
        }
        const PdfObject* parent = node.get("Parent");
        if (!parent) return 0;
        const PdfObject resolved = reader.resolve(*parent);
        const PdfDict* d = resolved.asDict();
        if (!d) return 0;
        node = *d;
    }
    return 0;
}

struct Written {
    PdfRef ref;
    Bytes body;  // between the object header and "endobj"
};

struct Layout {
    Bytes appended;
    std::int64_t contentsAt = 0;   // position of "<" in `appended`
    std::int64_t byteRangeAt = 0;  // position of the placeholder in `appended`
};

void writeXrefTable(Layout& out, std::vector<std::pair<PdfRef, std::int64_t>> offsets,
                    const PdfDict& trailerTail, std::int64_t size, std::int64_t inputLength) {
    std::stable_sort(offsets.begin(), offsets.end(),
                     [](const auto& x, const auto& y) { return x.first.num < y.first.num; });
    std::vector<std::int64_t> numbers;
    for (const auto& o : offsets) numbers.push_back(o.first.num);

    const std::int64_t sectionOffset = inputLength + static_cast<std::int64_t>(out.appended.size());
    append(out.appended, "xref\n");
    std::size_t i = 0;
    for (const auto& [start, count] : runs(numbers)) {
        append(out.appended, decimal(start) + " " + decimal(count) + "\n");
        for (std::int64_t k = 0; k < count; ++k, ++i) {
            char line[32];
            std::snprintf(line, sizeof line, "%010lld %05lld n\r\n",
                          static_cast<long long>(offsets[i].second),
                          static_cast<long long>(offsets[i].first.gen));
            append(out.appended, std::string_view(line, 20));
        }
    }
    PdfDict trailer;
    trailer.set("Size", PdfObject::integer(size));
    for (const auto& [key, value] : trailerTail.entries) trailer.set(key, value);
    append(out.appended, "trailer\n");
    append(out.appended, serialised(PdfObject::dict(std::move(trailer))));
    append(out.appended, "\nstartxref\n" + decimal(sectionOffset) + "\n%%EOF\n");
}

void writeXrefStream(Layout& out, std::vector<std::pair<PdfRef, std::int64_t>> offsets,
                     const PdfDict& trailerTail, std::int64_t streamNumber,
                     std::int64_t inputLength) {
    const std::int64_t sectionOffset = inputLength + static_cast<std::int64_t>(out.appended.size());
    offsets.push_back({PdfRef{streamNumber, 0}, sectionOffset});
    std::stable_sort(offsets.begin(), offsets.end(),
                     [](const auto& x, const auto& y) { return x.first.num < y.first.num; });
    std::vector<std::int64_t> numbers;
    for (const auto& o : offsets) numbers.push_back(o.first.num);

    const int w = sectionOffset < (std::int64_t{1} << 32) ? 4 : 8;
    Bytes rows;
    rows.reserve(offsets.size() * static_cast<std::size_t>(3 + w));
    for (const auto& [r, offset] : offsets) {
        rows.push_back(1);
        for (int k = w - 1; k >= 0; --k)
            rows.push_back(
                static_cast<std::uint8_t>((static_cast<std::uint64_t>(offset) >> (8 * k)) & 0xff));
        rows.push_back(static_cast<std::uint8_t>((r.gen >> 8) & 0xff));
        rows.push_back(static_cast<std::uint8_t>(r.gen & 0xff));
    }
    PdfArray index;
    for (const auto& [start, count] : runs(numbers)) {
        index.push_back(PdfObject::integer(start));
        index.push_back(PdfObject::integer(count));
    }
    PdfDict dict;
    dict.set("Type", PdfObject::name("XRef"));
    dict.set("Size", PdfObject::integer(streamNumber + 1));
    dict.set("Index", PdfObject::array(std::move(index)));
    dict.set("W", ints({1, w, 2}));
    for (const auto& [key, value] : trailerTail.entries) dict.set(key, value);
    append(out.appended, decimal(streamNumber) + " 0 obj\n");
    append(out.appended, PdfWriter::streamObject(std::move(dict), rows));
    append(out.appended, "\nendobj\nstartxref\n" + decimal(sectionOffset) + "\n%%EOF\n");
}

bool sameEntry(const PdfReader::Entry& x, const PdfReader::Entry& y) {
    return x.kind == y.kind && x.a == y.a && x.b == y.b;
}

// Whether the signed file reads back as the input read with the update on top: the input's own
// objects where the input had them (a damaged input is read with repairs, such as a /Prev or a
// stream end sought past its last byte, and once the update is appended such a repair may land
// inside it and read the input differently, or not at all), the same pages, and the new field
// with its signature dictionary. A file that does not is never written: the input is refused as
// unreadable instead, like any other file the reader cannot make sense of.
void requireReadsBack(ByteView data, const std::map<std::int64_t, PdfReader::Entry>& inputEntries,
                      const std::set<std::int64_t>& replaced, std::int64_t firstNew,
                      const std::vector<PdfRef>& pageRefs, std::int64_t sigNum,
                      std::int64_t widgetNum) {
    try {
        PdfReader reader = PdfReader::borrowing(data);
        const auto& entries = reader.entries();
        for (const auto& [num, entry] : entries) {
            if (num >= firstNew || replaced.count(num)) continue;
            auto it = inputEntries.find(num);
            if (it == inputEntries.end() || !sameEntry(it->second, entry))
                throw PdfSyntaxError("cross-reference changed");
        }
        for (const auto& [num, entry] : inputEntries)
            if (!replaced.count(num) && !entries.count(num))
                throw PdfSyntaxError("cross-reference changed");
        std::vector<PdfRef> refs;
        for (const PdfReader::Page& page : reader.pages()) refs.push_back(page.ref);
        if (refs != pageRefs) throw PdfSyntaxError("pages changed");
        const PdfObject widget = reader.object(widgetNum);
        const PdfObject signature = reader.object(sigNum);
        const PdfDict* w = widget.asDict();
        const PdfDict* d = signature.asDict();
        const PdfObject* v = w ? w->get("V") : nullptr;
        if (!d || !d->get("ByteRange") || !v || !v->asRef() || v->asRef()->num != sigNum)
            throw PdfSyntaxError("signature unreadable");
    } catch (const PdfSyntaxError&) {
        throw PdfSyntaxError("damaged file, signed copy would not read back");
    }
}

PreparedPdf build(Bytes input, const Request& request) {
    // The reader looks at the input where it is; nothing changes the input until the end, where
    // its buffer becomes the result's, so that a large file is not copied.
    PdfReader reader = PdfReader::borrowing(input);
    const ByteView original = reader.data();
    const auto inputLength = static_cast<std::int64_t>(original.size());

    // 1. Opening.
    const PdfDict& inputTrailer = reader.trailer();
    if (const PdfObject* encrypt = inputTrailer.get("Encrypt"); encrypt && !encrypt->isNull())
        throw SigningError::fromKey("core_pdf_encrypted");
    std::vector<PdfReader::Page> pages = reader.pages();
    if (pages.empty()) throw PdfSyntaxError("no pages");
    const PdfObject* rootValue = inputTrailer.get("Root");
    if (!rootValue || !rootValue->asRef()) throw PdfSyntaxError("no catalog");
    const PdfRef catalogRef = *rootValue->asRef();
    PdfDict catalog;
    {
        const PdfObject resolved = reader.resolve(*rootValue);
        const PdfDict* d = resolved.dictOrStreamDict();
        if (!d) throw PdfSyntaxError("no catalog");
        catalog = *d;
    }
    const int pageCount = static_cast<int>(pages.size());
    // A damaged file can name its catalog as a page; the update would then write that object
    // twice, once as each, and lose one of the two.
    for (const PdfReader::Page& page : pages) {
        if (page.ref == catalogRef) throw PdfSyntaxError("page tree broken");
    }
    const SignatureAppearance& appearance = request.appearance;

    // Object numbers, in the order they are handed out.
    std::int64_t next = reader.nextObjectNumber();
    const bool withHand = appearance.handSignature && request.handImage.has_value();
    const PdfStamp::HandImage* hand = withHand ? &*request.handImage : nullptr;
    std::vector<int> handPages = withHand ? appearance.handPages(pageCount) : std::vector<int>{};
    handPages.erase(std::remove_if(handPages.begin(), handPages.end(),
                                   [&](int i) { return i < 0 || i >= pageCount; }),
                    handPages.end());
    std::int64_t maskNum = 0, imageNum = 0, qNum = 0;
    std::vector<std::int64_t> handStreamNums;
    if (withHand) {
        if (hand->alpha) maskNum = next++;
        imageNum = next++;
        qNum = next++;
        for (std::size_t i = 0; i < handPages.size(); ++i) handStreamNums.push_back(next++);
    }

    enum class AcroKind { inlineDict, referenced, created };
    AcroKind acroKind = AcroKind::created;
    PdfDict acroForm;
    PdfRef acroRef{};
    if (const PdfObject* a = catalog.get("AcroForm"); a && a->asDict()) {
        acroKind = AcroKind::inlineDict;
        acroForm = *a->asDict();
    } else if (a && a->asRef()) {
        acroKind = AcroKind::referenced;
        acroRef = *a->asRef();
        acroForm = dictOrEmpty(reader, a);
    }
    if (acroKind == AcroKind::created) acroRef = PdfRef{next++, 0};
    const std::int64_t sigNum = next++;
    const std::int64_t widgetNum = next++;
    const bool visible = appearance.visible && request.stampContent.has_value();
    const std::int64_t formNum = visible ? next++ : 0;
    const std::int64_t size = next;

    std::map<int, PdfDict> changedPages;
    auto pageDict = [&](int index) -> PdfDict {
        auto it = changedPages.find(index);
        return it != changedPages.end() ? it->second : pages[static_cast<std::size_t>(index)].dict;
    };

    // 2. Hand-drawn image.
    std::vector<Written> handObjects;
    if (withHand) {
        const auto w = static_cast<std::int64_t>(hand->width);
        const auto h = static_cast<std::int64_t>(hand->height);
        if (hand->alpha) {
            PdfDict mask({{"Type", PdfObject::name("XObject")},
                          {"Subtype", PdfObject::name("Image")},
                          {"Width", PdfObject::integer(w)},
                          {"Height", PdfObject::integer(h)},
                          {"ColorSpace", PdfObject::name("DeviceGray")},
                          {"BitsPerComponent", PdfObject::integer(8)},
                          {"Filter", PdfObject::name("FlateDecode")}});
            handObjects.push_back(
                {{maskNum, 0},
                 PdfWriter::streamObject(std::move(mask), Flate::deflate(*hand->alpha))});
        }
        PdfDict image({{"Type", PdfObject::name("XObject")},
                       {"Subtype", PdfObject::name("Image")},
                       {"Width", PdfObject::integer(w)},
                       {"Height", PdfObject::integer(h)},
                       {"ColorSpace", PdfObject::name("DeviceRGB")},
                       {"BitsPerComponent", PdfObject::integer(8)}});
        if (hand->alpha) image.set("SMask", ref(maskNum));
        image.set("Filter", PdfObject::name("FlateDecode"));
        handObjects.push_back(
            {{imageNum, 0}, PdfWriter::streamObject(std::move(image), Flate::deflate(hand->rgb))});
        const Bytes q{'q', '\n'};
        handObjects.push_back({{qNum, 0}, PdfWriter::streamObject(PdfDict(), q)});

        const double hh =
            hand->width >= 1 ? static_cast<double>(hand->height) / hand->width * handWidth : 60.0;
        for (std::size_t i = 0; i < handPages.size(); ++i) {
            const int index = handPages[i];
            const PdfReader::Page& page = pages[static_cast<std::size_t>(index)];
            PdfDict dict = pageDict(index);

            const PdfObject* resourcesValue = dict.get("Resources");
            if (!resourcesValue && page.resources) resourcesValue = &*page.resources;
            PdfDict resources = dictOrEmpty(reader, resourcesValue);
            PdfDict xobjects = dictOrEmpty(reader, resources.get("XObject"));
            std::string name = handResourceName;
            for (std::int64_t k = 2; xobjects.has(name); ++k) name = handResourceName + decimal(k);
            xobjects.set(name, ref(imageNum));
            resources.set("XObject", PdfObject::dict(std::move(xobjects)));
            dict.set("Resources", PdfObject::dict(std::move(resources)));

            // Placed on the page as shown, upright.
            const ShownPage shown{page.mediaBox, pageRotation(reader, page.dict)};
            const double W = shown.width(), H = shown.height();
            double left = 0, top = 0;
            switch (appearance.handPosition) {
                case SignatureAppearance::HandPosition::bottomRight:
                    left = W - handWidth - handMargin;
                    top = H - hh - handMargin;
                    break;
                case SignatureAppearance::HandPosition::bottomLeft:
                    left = handMargin;
                    top = H - hh - handMargin;
                    break;
                case SignatureAppearance::HandPosition::topRight:
                    left = W - handWidth - handMargin;
                    top = handMargin;
                    break;
                case SignatureAppearance::HandPosition::topLeft:
                    left = handMargin;
                    top = handMargin;
                    break;
                case SignatureAppearance::HandPosition::center:
                    left = (W - handWidth) / 2;
                    top = (H - hh) / 2;
                    break;
            }
            // The image's lower-left corner as shown, and its sides along the shown axes.
            const auto [x, y] = shown.point(left, top + hh);
            const auto m = shown.upright();
            std::string content = "Q\nq " + PdfStamp::pdfNumber(handWidth * m[0]) + " " +
                                  PdfStamp::pdfNumber(handWidth * m[1]) + " " +
                                  PdfStamp::pdfNumber(hh * m[2]) + " " +
                                  PdfStamp::pdfNumber(hh * m[3]) + " " + PdfStamp::pdfNumber(x) +
                                  " " + PdfStamp::pdfNumber(y) + " cm ";
            const Bytes nameBytes = PdfWriter::name(name);
            content.append(nameBytes.begin(), nameBytes.end());
            content += " Do Q\n";
            handObjects.push_back(
                {{handStreamNums[i], 0},
                 PdfWriter::streamObject(PdfDict(), Bytes(content.begin(), content.end()))});

            PdfArray contents{ref(qNum)};
            if (const PdfObject* existing = dict.get("Contents")) {
                if (const PdfArray* a = existing->asArray()) {
                    contents.insert(contents.end(), a->begin(), a->end());
                } else if (existing->asRef()) {
                    const PdfObject resolved = reader.resolve(*existing);
                    if (const PdfArray* ra = resolved.asArray())
                        contents.insert(contents.end(), ra->begin(), ra->end());
                    else
                        contents.push_back(*existing);
                }
            }
            contents.push_back(ref(handStreamNums[i]));
            dict.set("Contents", PdfObject::array(std::move(contents)));
            changedPages[index] = std::move(dict);
        }
    }

    // 3-5. AcroForm and the field's name.
    const PdfArray fields = arrayElements(reader, acroForm.get("Fields"));
    const std::string name = fieldName(fieldNames(reader, fields));
    {
        PdfArray newFields = fields;
        newFields.push_back(ref(widgetNum));
        acroForm.set("Fields", PdfObject::array(std::move(newFields)));
        acroForm.set("SigFlags", PdfObject::integer(sigFlags));
    }
    bool catalogRewritten = false;
    if (acroKind == AcroKind::inlineDict) {
        catalog.set("AcroForm", PdfObject::dict(acroForm));
        catalogRewritten = true;
    } else if (acroKind == AcroKind::created) {
        catalog.set("AcroForm", ref(acroRef.num, acroRef.gen));
        catalogRewritten = true;
    }

    // 6. Stamp page and widget.
    int stampIndex = pageCount - 1;
    switch (appearance.page) {
        case SignatureAppearance::PageChoice::last:
            stampIndex = pageCount - 1;
            break;
        case SignatureAppearance::PageChoice::first:
            stampIndex = 0;
            break;
        case SignatureAppearance::PageChoice::number:
            stampIndex = std::clamp(appearance.pageNumber, 1, pageCount) - 1;
            break;
    }
    const PdfReader::Page& stampPage = pages[static_cast<std::size_t>(stampIndex)];
    PdfDict widget({{"Type", PdfObject::name("Annot")},
                    {"Subtype", PdfObject::name("Widget")},
                    {"FT", PdfObject::name("Sig")},
                    {"F", PdfObject::integer(widgetFlags)},
                    {"T", PdfObject::text(name)},
                    {"V", ref(sigNum)},
                    {"P", ref(stampPage.ref.num, stampPage.ref.gen)}});
    Bytes form;
    if (visible) {
        // The origin is measured on the page as shown; on a rotated page the rectangle is the
        // shown box mapped back into user space, and the form's /Matrix turns the stamp with the
        // page so that it reads upright.
        const ShownPage shown{stampPage.mediaBox, pageRotation(reader, stampPage.dict)};
        const SignatureAppearance::Origin origin =
            appearance.stampOrigin(shown.width(), shown.height());
        const auto [ax, ay] = shown.point(origin.x, origin.y);
        const auto [bx, by] = shown.point(origin.x + stampWidth, origin.y + stampHeight);
        widget.set("Rect",
                   reals({std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by)}));
        widget.set("AP", PdfObject::dict(PdfDict({{"N", ref(formNum)}})));
        PdfDict formDict({{"Type", PdfObject::name("XObject")},
                          {"Subtype", PdfObject::name("Form")},
                          {"BBox", ints({0, 0, 268, 74})},
                          {"Resources", PdfObject::dict(PdfDict())}});
        if (shown.rotation != 0) {
            const auto m = shown.upright();
            formDict.set(
                "Matrix",
                ints({static_cast<std::int64_t>(m[0]), static_cast<std::int64_t>(m[1]),
                      static_cast<std::int64_t>(m[2]), static_cast<std::int64_t>(m[3]), 0, 0}));
        }
        form = PdfWriter::flateObject(std::move(formDict), *request.stampContent);
    } else {
        widget.set("Rect", ints({0, 0, 0, 0}));
    }
    {
        PdfDict dict = pageDict(stampIndex);
        PdfArray annots = arrayElements(reader, dict.get("Annots"));
        annots.push_back(ref(widgetNum));
        dict.set("Annots", PdfObject::array(std::move(annots)));
        changedPages[stampIndex] = std::move(dict);
    }

    // 7. Objects, in the order they are written.
    std::vector<Written> objects = std::move(handObjects);
    if (acroKind != AcroKind::inlineDict)
        objects.push_back({acroRef, serialised(PdfObject::dict(acroForm))});
    if (catalogRewritten) objects.push_back({catalogRef, serialised(PdfObject::dict(catalog))});
    if (visible) objects.push_back({{formNum, 0}, std::move(form)});
    objects.push_back({{widgetNum, 0}, serialised(PdfObject::dict(std::move(widget)))});
    for (auto& [index, dict] : changedPages)
        objects.push_back({pages[static_cast<std::size_t>(index)].ref,
                           serialised(PdfObject::dict(std::move(dict)))});

    // 8. The appended bytes.
    Layout layout;
    Bytes& out = layout.appended;
    if (original.back() != '\n' && original.back() != '\r') out.push_back('\n');
    std::vector<std::pair<PdfRef, std::int64_t>> offsets;
    offsets.push_back({{sigNum, 0}, inputLength + static_cast<std::int64_t>(out.size())});
    append(out, decimal(sigNum) + " 0 obj\n");
    append(out, "<</Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /ByteRange ");
    layout.byteRangeAt = static_cast<std::int64_t>(out.size());
    append(out, "[0 0 0 0" + std::string(byteRangeWidth - 9, ' ') + "]");
    append(out, " /Contents ");
    layout.contentsAt = static_cast<std::int64_t>(out.size());
    out.push_back('<');
    out.insert(out.end(), contentsHexDigits, '0');
    out.push_back('>');
    append(out, " /M ");
    const std::string date = pdfDate(request.signingTime);
    PdfWriter::write(PdfObject::string(Bytes(date.begin(), date.end())), out);
    append(out, " /Name ");
    PdfWriter::write(PdfObject::text(request.signerName), out);
    append(out, " /Reason ");
    PdfWriter::write(PdfObject::text(reasonText), out);
    append(out, " /Location ");
    PdfWriter::write(PdfObject::text(locationText), out);
    append(out, " /ContactInfo ");
    PdfWriter::write(PdfObject::text(contactInfo()), out);
    append(out, " /Prop_Build <</App <</Name ");
    append(out, PdfWriter::name("Tavremul"));
    append(out, ">> >> >>\nendobj\n");

    for (const Written& o : objects) {
        offsets.push_back({o.ref, inputLength + static_cast<std::int64_t>(out.size())});
        append(out, decimal(o.ref.num) + " " + decimal(o.ref.gen) + " obj\n");
        append(out, o.body);
        append(out, "\nendobj\n");
    }

    // 9. Cross-reference section and trailer.
    PdfDict tail;
    tail.set("Root", ref(catalogRef.num, catalogRef.gen));
    if (const PdfObject* info = inputTrailer.get("Info"); info && !info->isNull())
        tail.set("Info", *info);
    if (const PdfObject* id = inputTrailer.get("ID")) {
        const PdfObject resolved = reader.resolve(*id);
        if (resolved.asArray()) tail.set("ID", resolved);
    }
    tail.set("Prev", PdfObject::integer(reader.startxref()));
    if (reader.lastSectionIsStream())
        writeXrefStream(layout, std::move(offsets), tail, size, inputLength);
    else
        writeXrefTable(layout, std::move(offsets), tail, size, inputLength);

    // 10. /ByteRange.
    const std::int64_t a = inputLength + layout.contentsAt;
    const std::int64_t b = a + static_cast<std::int64_t>(contentsHexDigits) + 2;
    const std::int64_t t = inputLength + static_cast<std::int64_t>(out.size()) - b;
    std::string range = "[0 " + decimal(a) + " " + decimal(b) + " " + decimal(t);
    if (range.size() >= byteRangeWidth) throw PdfSyntaxError("file too large");
    range.append(byteRangeWidth - 1 - range.size(), ' ');
    range += ']';
    std::copy(range.begin(), range.end(), out.begin() + layout.byteRangeAt);

    // The objects the update writes under numbers the input already has.
    std::set<std::int64_t> replaced;
    for (const Written& o : objects)
        if (o.ref.num < reader.nextObjectNumber()) replaced.insert(o.ref.num);
    const std::map<std::int64_t, PdfReader::Entry>& inputEntries = reader.entries();
    std::vector<PdfRef> pageRefs;
    for (const PdfReader::Page& page : pages) pageRefs.push_back(page.ref);

    // The reader is done with. The bytes move only when the buffer has no room for the update.
    PreparedPdf result;
    result.data = std::move(input);
    if (result.data.capacity() - result.data.size() < out.size())
        result.data.reserve(result.data.size() + out.size());
    result.data.insert(result.data.end(), out.begin(), out.end());
    result.byteRange = {0, a, b, t};
    requireReadsBack(result.data, inputEntries, replaced, reader.nextObjectNumber(), pageRefs,
                     sigNum, widgetNum);
    return result;
}

void checkFits(ByteView cms) {
    if (cms.size() > maxSignatureBytes)
        throw SigningError::fromKey("core_pdf_signature_too_large", cms.size(),
                                    std::string_view("16384"));
}

void fillInto(Bytes& data, std::int64_t at, ByteView cms) {
    checkFits(cms);
    static constexpr char digits[] = "0123456789ABCDEF";
    auto* p = data.data() + at + 1;
    for (std::uint8_t byte : cms) {
        *p++ = static_cast<std::uint8_t>(digits[byte >> 4]);
        *p++ = static_cast<std::uint8_t>(digits[byte & 0x0f]);
    }
    std::fill(p, data.data() + at + 1 + contentsHexDigits, static_cast<std::uint8_t>('0'));
}

// The placeholder as prepared: "<", the zeros, ">".
void clearPlaceholder(Bytes& data, std::size_t at) {
    data[at] = '<';
    std::fill(data.begin() + static_cast<std::ptrdiff_t>(at + 1),
              data.begin() + static_cast<std::ptrdiff_t>(at + 1 + contentsHexDigits), '0');
    data[at + 1 + contentsHexDigits] = '>';
}

}  // namespace

Bytes PreparedPdf::signedWith(const Signer& sign) && {
    const auto a = static_cast<std::size_t>(byteRange[1]);
    const auto b = static_cast<std::size_t>(byteRange[2]);
    if (byteRange[0] != 0 || byteRange[1] < 0 || b != a + contentsHexDigits + 2 ||
        b > data.size() || static_cast<std::size_t>(byteRange[3]) != data.size() - b)
        throw std::logic_error("prepared PDF: the byte range does not match the data");
    const std::size_t tail = data.size() - b;
    // The signed ranges side by side at the start of the buffer.
    std::memmove(data.data() + a, data.data() + b, tail);
    auto restore = [&] {
        std::memmove(data.data() + b, data.data() + a, tail);
        clearPlaceholder(data, a);
    };
    Bytes cms;
    try {
        cms = sign(ByteView(data.data(), a + tail));
    } catch (...) {
        restore();
        throw;
    }
    restore();
    fillInto(data, byteRange[1], cms);
    return std::move(data);
}

namespace {

// The file to sign, read with room after its last byte for the update, so that prepare()
// appends in place instead of copying the file. Absent, with errno set, when it cannot be read
// or holds more than `limit` bytes.
std::optional<Bytes> readInput(const std::filesystem::path& path, std::size_t limit) {
    // Room for the signature dictionary, the stamp and the rewritten objects of a usual update;
    // a larger one still works, with one copy of the file.
    constexpr std::size_t room = std::size_t(1) << 20;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > limit) {
        ::close(fd);
        return std::nullopt;
    }
    Bytes out;
    out.reserve(static_cast<std::size_t>(st.st_size) + room);
    // The buffer is touched first by the zero fill: in huge pages that costs a few hundred page
    // faults instead of one per 4 KiB, which took most of the time of reading a large file.
    {
        const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
        const std::uintptr_t huge = std::uintptr_t(1) << 21;
        const std::uintptr_t from = (begin + huge - 1) & ~(huge - 1);
        const std::uintptr_t to = (begin + out.capacity()) & ~(huge - 1);
        if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
    out.resize(static_cast<std::size_t>(st.st_size));
    // A large file is read in a few parallel parts: the copy out of the page cache, not the
    // disk, is what takes the time. Each part stops at the end of the file or a failure; the
    // filled prefix then goes on below, one read at a time.
    std::size_t got = 0;
    {
        constexpr std::size_t partSize = std::size_t(8) << 20;
        const std::size_t parts = std::clamp<std::size_t>(out.size() / partSize, 1, 4);
        const std::size_t each = (out.size() + parts - 1) / parts;
        std::vector<std::size_t> filled(parts, 0);
        std::vector<int> errors(parts, 0);
        auto readPart = [&](std::size_t k) {
            const std::size_t from = k * each, size = std::min(each, out.size() - from);
            while (filled[k] < size) {
                const ssize_t n = ::pread(fd, out.data() + from + filled[k], size - filled[k],
                                          static_cast<off_t>(from + filled[k]));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) errors[k] = errno;
                if (n <= 0) return;
                filled[k] += static_cast<std::size_t>(n);
            }
        };
        std::vector<std::thread> readers;
        for (std::size_t k = 1; k < parts; ++k) {
            try {
                readers.emplace_back(readPart, k);
            } catch (const std::system_error&) {
                readPart(k);  // no thread to be had: this one reads that part too
            }
        }
        readPart(0);
        for (std::thread& t : readers) t.join();
        for (std::size_t k = 0; k < parts; ++k) {
            if (errors[k] != 0) {
                ::close(fd);
                errno = errors[k];
                return std::nullopt;
            }
            got += filled[k];
            if (filled[k] < std::min(each, out.size() - k * each)) break;
        }
        if (::lseek(fd, static_cast<off_t>(got), SEEK_SET) < 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return std::nullopt;
        }
    }
    for (;;) {
        if (got == out.size()) {
            // The file may have grown since fstat: keep reading until its end.
            if (out.size() >= limit) {
                std::uint8_t probe;
                const ssize_t n = ::read(fd, &probe, 1);
                if (n < 0 && errno == EINTR) continue;
                ::close(fd);
                if (n != 0) return std::nullopt;
                return out;
            }
            out.resize(std::min(limit, out.size() + (std::size_t(1) << 16)));
        }
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

[[noreturn]] void fileFailure(const char* what, const std::filesystem::path& path, int err) {
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(err, std::generic_category()));
}

// Writes every byte; 0, or the errno of the failure.
int writeAll(int fd, const std::uint8_t* p, std::size_t left) {
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

// A new temporary file beside the target, removed unless it replaced the target.
class TemporaryFile {
public:
    TemporaryFile(const std::filesystem::path& target, unsigned mode) {
        const std::filesystem::path folder =
            target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
        std::string name = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) fileFailure("cannot create temporary file", name, errno);
        path_ = name;
        // mkostemp creates the file private; the caller's mode is what the result carries.
        if (::fchmod(fd_, mode) != 0) {
            const int err = errno;
            ::close(fd_);
            ::unlink(name.c_str());
            fileFailure("cannot set file mode", name, err);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    int fd() const { return fd_; }
    [[noreturn]] void fail(const char* what, int err) { fileFailure(what, path_, err); }

    // Flushes to the disk and puts the file in the target's place.
    void commit(const std::filesystem::path& target) {
        if (::fsync(fd_) != 0) fail("cannot flush file", errno);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail("cannot close file", errno);
        if (::rename(path_.c_str(), target.c_str()) != 0)
            fileFailure("cannot replace file", target, errno);
        path_.clear();
    }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace

void signFile(const std::filesystem::path& source, const std::filesystem::path& target,
              const Request& request, const PreparedPdf::Signer& sign, unsigned mode) {
    errno = 0;
    std::optional<Bytes> input = readInput(source, std::size_t(1) << 31);
    if (!input) fileFailure("cannot read file", source, errno != 0 ? errno : EIO);
    PreparedPdf prepared = prepare(std::move(*input), request);
    input.reset();

    TemporaryFile temp(target, mode);
    // The bytes before the placeholder go to disk while the ranges are hashed: the writer and
    // the signer only read them, and signedWith() touches nothing before the placeholder. The
    // buffer stays where it is when signedWith() hands it over.
    const std::uint8_t* const start = prepared.data.data();
    const auto head = static_cast<std::size_t>(prepared.byteRange[1]);
    int headError = 0;
    std::thread writer([&] {
        headError = writeAll(temp.fd(), start, head);
        // Start putting it on the disk now, so that the final fsync has less left to wait for.
        if (headError == 0)
            ::sync_file_range(temp.fd(), 0, static_cast<off_t>(head), SYNC_FILE_RANGE_WRITE);
    });
    Bytes finished;
    try {
        finished = std::move(prepared).signedWith(sign);
    } catch (...) {
        writer.join();
        throw;
    }
    writer.join();
    if (headError != 0) temp.fail("cannot write file", headError);
    if (finished.data() != start || finished.size() < head)
        throw std::logic_error("signed PDF: the buffer moved while it was written");
    if (const int err = writeAll(temp.fd(), finished.data() + head, finished.size() - head))
        temp.fail("cannot write file", err);
    temp.commit(target);
}

Bytes PreparedPdf::signedBytes() const {
    Bytes out;
    const auto a = static_cast<std::size_t>(byteRange[1]);
    const auto b = static_cast<std::size_t>(byteRange[2]);
    out.reserve(a + (data.size() - b));
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(a));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(b), data.end());
    return out;
}

Bytes PreparedPdf::filled(ByteView cms) const& {
    checkFits(cms);
    Bytes out = data;
    fillInto(out, byteRange[1], cms);
    return out;
}

Bytes PreparedPdf::filled(ByteView cms) && {
    fillInto(data, byteRange[1], cms);
    return std::move(data);
}

PreparedPdf prepare(Bytes input, const Request& request) {
    try {
        return build(std::move(input), request);
    } catch (const PdfSyntaxError& e) {
        throw SigningError::fromKey("core_pdf_parse_failed", e.text());
    }
}

std::string pdfDate(std::chrono::system_clock::time_point date) {
    std::string out = "D:" + QRMatrix::localDate(date, "yyyyMMddHHmmss");
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    tzset();
    std::tm tm{};
    long offset = 0;
    if (localtime_r(&seconds, &tm)) offset = tm.tm_gmtoff;
    const char sign = offset < 0 ? '-' : '+';
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02ld'%02ld'", sign, (minutes / 60) % 100, minutes % 60);
    return out + buf;
}

std::vector<std::pair<std::int64_t, std::int64_t>> runs(const std::vector<std::int64_t>& numbers) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (std::int64_t n : numbers) {
        if (!out.empty() && n == out.back().first + out.back().second)
            ++out.back().second;
        else
            out.push_back({n, 1});
    }
    return out;
}

std::string contactInfo() {
    std::scoped_lock lock(contactMutex);
    return contactValue();
}

void setContactInfo(std::string text) {
    std::scoped_lock lock(contactMutex);
    contactValue() = std::move(text);
}

std::vector<ShownSize> shownPageSizes(ByteView pdf) {
    PdfReader reader = PdfReader::borrowing(pdf);
    std::vector<ShownSize> sizes;
    for (const PdfReader::Page& page : reader.pages()) {
        const ShownPage shown{page.mediaBox, pageRotation(reader, page.dict)};
        sizes.push_back({shown.width(), shown.height(), shown.rotation});
    }
    return sizes;
}

}  // namespace PdfIncremental

}  // namespace tavremul
