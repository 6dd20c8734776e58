#include "pdf/PdfIncremental.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "pdf/Flate.h"
#include "pdf/PdfForm.h"
#include "pdf/PdfInput.h"
#include "pdf/PdfObject.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfThreads.h"
#include "pdf/PdfWriter.h"
#include "pdf/PdfXrefSection.h"
#include "pdf/SignedFileOutput.h"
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

void pdfIncrementalAppend(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}
void pdfIncrementalAppend(Bytes& out, const Bytes& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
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
        std::string candidate = "Signature" + std::to_string(k);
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
    std::int64_t contentsAt = 0;              // position of "<" in `appended`
    std::int64_t byteRangeAt = 0;             // position of the placeholder in `appended`
    std::array<std::int64_t, 4> byteRange{};  // as PreparedPdf::byteRange, once filled in
};

bool sameEntry(const PdfReader::Entry& x, const PdfReader::Entry& y) {
    return x.kind == y.kind && x.a == y.a && x.b == y.b;
}

// Whether the signed file reads back as the input read with the update on top: the input's own
// objects where the input had them (a damaged input is read with repairs, such as a /Prev or a
// stream end sought past its last byte, and once the update is appended such a repair may land
// inside it and read the input differently, or not at all), the same pages, and the new field
// with its signature dictionary. A file that does not is never written: the input is refused as
// unreadable instead, like any other file the reader cannot make sense of.
void requireReadsBack(const PdfInput& data, const PdfReader::EntryTable& inputEntries,
                      const std::set<std::int64_t>& replaced, std::int64_t firstNew,
                      const std::vector<PdfRef>& pageRefs, std::int64_t sigNum,
                      std::int64_t widgetNum) {
    try {
        PdfReader reader(data);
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

// Where the hand-drawn image's top-left corner goes on a page shown `W` by `H` points, for an
// image `hh` points high.
std::pair<double, double> handCorner(SignatureAppearance::HandPosition position, double W, double H,
                                     double hh) {
    switch (position) {
        case SignatureAppearance::HandPosition::bottomRight:
            return {W - handWidth - handMargin, H - hh - handMargin};
        case SignatureAppearance::HandPosition::bottomLeft:
            return {handMargin, H - hh - handMargin};
        case SignatureAppearance::HandPosition::topRight:
            return {W - handWidth - handMargin, handMargin};
        case SignatureAppearance::HandPosition::topLeft:
            return {handMargin, handMargin};
        case SignatureAppearance::HandPosition::center:
            return {(W - handWidth) / 2, (H - hh) / 2};
    }
    return {0, 0};
}

// The update that carries a new signature, laid out in the order of its methods: open() reads
// what the update builds on, numberObjects() hands out the new object numbers, drawHandImage(),
// addField() and addWidget() make the new and changed objects, write() lays out the appended
// bytes and finish() appends them to the input and checks that the result reads back. Each
// step uses what the steps before it left in the members.
class SignatureUpdate {
public:
    explicit SignatureUpdate(PdfReader& reader)
        : reader_(reader), inputLength_(reader.input().size()) {}

    // What the update carries (the stamp, the hand image, the signer's name and time): needed
    // from numberObjects() on, and kept by reference until the update is done with.
    void use(const Request& request) {
        request_ = &request;
        appearance_ = &request.appearance;
    }

    // The trailer, the pages and the catalog; an encrypted file is refused.
    void open() {
        const PdfDict& trailer = reader_.trailer();
        if (const PdfObject* encrypt = trailer.get("Encrypt"); encrypt && !encrypt->isNull())
            throw SigningError::fromKey("core_pdf_encrypted");
        pages_ = reader_.pages();
        if (pages_.empty()) throw PdfSyntaxError("no pages");
        const PdfObject* rootValue = trailer.get("Root");
        if (!rootValue || !rootValue->asRef()) throw PdfSyntaxError("no catalog");
        catalogRef_ = *rootValue->asRef();
        {
            const PdfObject resolved = reader_.resolve(*rootValue);
            const PdfDict* d = resolved.dictOrStreamDict();
            if (!d) throw PdfSyntaxError("no catalog");
            catalog_ = *d;
        }
        pageCount_ = static_cast<int>(pages_.size());
        // A damaged file can name its catalog as a page; the update would then write that
        // object twice, once as each, and lose one of the two.
        for (const PdfReader::Page& page : pages_) {
            if (page.ref == catalogRef_) throw PdfSyntaxError("page tree broken");
        }
    }

    // Object numbers, in the order they are handed out: the hand-drawn image's, a new form's,
    // the signature's, the widget's and the stamp's.
    void numberObjects() {
        next_ = reader_.nextObjectNumber();
        withHand_ = appearance_->handSignature && request_->handImage.has_value();
        hand_ = withHand_ ? &*request_->handImage : nullptr;
        handPages_ = withHand_ ? appearance_->handPages(pageCount_) : std::vector<int>{};
        std::erase_if(handPages_, [&](int i) { return i < 0 || i >= pageCount_; });
        if (withHand_) {
            if (hand_->alpha) maskNum_ = next_++;
            imageNum_ = next_++;
            qNum_ = next_++;
            for (std::size_t i = 0; i < handPages_.size(); ++i) handStreamNums_.push_back(next_++);
        }
        readForm();
        if (acroKind_ == AcroKind::created) acroRef_ = PdfRef{next_++, 0};
        sigNum_ = next_++;
        widgetNum_ = next_++;
        visible_ = appearance_->visible && request_->stampContent.has_value();
        formNum_ = visible_ ? next_++ : 0;
        size_ = next_;
    }

    // The image streams, and on each chosen page a stream that draws the image, upright on the
    // page as shown, after the page's own content.
    void drawHandImage() {
        if (!withHand_) return;
        const auto w = static_cast<std::int64_t>(hand_->width);
        const auto h = static_cast<std::int64_t>(hand_->height);
        if (hand_->alpha) {
            PdfDict mask({{"Type", PdfObject::name("XObject")},
                          {"Subtype", PdfObject::name("Image")},
                          {"Width", PdfObject::integer(w)},
                          {"Height", PdfObject::integer(h)},
                          {"ColorSpace", PdfObject::name("DeviceGray")},
                          {"BitsPerComponent", PdfObject::integer(8)},
                          {"Filter", PdfObject::name("FlateDecode")}});
            handObjects_.push_back(
                {{maskNum_, 0},
                 PdfWriter::streamObject(std::move(mask), Flate::deflate(*hand_->alpha))});
        }
        PdfDict image({{"Type", PdfObject::name("XObject")},
                       {"Subtype", PdfObject::name("Image")},
                       {"Width", PdfObject::integer(w)},
                       {"Height", PdfObject::integer(h)},
                       {"ColorSpace", PdfObject::name("DeviceRGB")},
                       {"BitsPerComponent", PdfObject::integer(8)}});
        if (hand_->alpha) image.set("SMask", ref(maskNum_));
        image.set("Filter", PdfObject::name("FlateDecode"));
        handObjects_.push_back(
            {{imageNum_, 0},
             PdfWriter::streamObject(std::move(image), Flate::deflate(hand_->rgb))});
        const Bytes q{'q', '\n'};
        handObjects_.push_back({{qNum_, 0}, PdfWriter::streamObject(PdfDict(), q)});

        const double hh = hand_->width >= 1
                              ? static_cast<double>(hand_->height) / hand_->width * handWidth
                              : 60.0;
        for (std::size_t i = 0; i < handPages_.size(); ++i) drawHandOn(i, hh);
    }

    // The widget in the form's /Fields under a name no field has, and the signature flags.
    void addField() {
        const PdfArray fields = arrayElements(reader_, acroForm_.get("Fields"));
        fieldName_ = fieldName(fieldNames(reader_, fields));
        PdfArray newFields = fields;
        newFields.push_back(ref(widgetNum_));
        acroForm_.set("Fields", PdfObject::array(std::move(newFields)));
        acroForm_.set("SigFlags", PdfObject::integer(sigFlags));
        if (acroKind_ == AcroKind::inlineDict) {
            catalog_.set("AcroForm", PdfObject::dict(acroForm_));
            catalogRewritten_ = true;
        } else if (acroKind_ == AcroKind::created) {
            catalog_.set("AcroForm", ref(acroRef_.num, acroRef_.gen));
            catalogRewritten_ = true;
        }
    }

    // The widget on the chosen page, with the stamp as its appearance when one is shown.
    void addWidget() {
        const int stampIndex = stampPageIndex();
        const PdfReader::Page& stampPage = pages_[static_cast<std::size_t>(stampIndex)];
        widget_ = PdfDict({{"Type", PdfObject::name("Annot")},
                           {"Subtype", PdfObject::name("Widget")},
                           {"FT", PdfObject::name("Sig")},
                           {"F", PdfObject::integer(widgetFlags)},
                           {"T", PdfObject::text(fieldName_)},
                           {"V", ref(sigNum_)},
                           {"P", ref(stampPage.ref.num, stampPage.ref.gen)}});
        if (visible_)
            placeStamp(stampPage);
        else
            widget_.set("Rect", ints({0, 0, 0, 0}));
        PdfDict dict = pageDict(stampIndex);
        PdfArray annots = arrayElements(reader_, dict.get("Annots"));
        annots.push_back(ref(widgetNum_));
        dict.set("Annots", PdfObject::array(std::move(annots)));
        changedPages_[stampIndex] = std::move(dict);
    }

    // The appended bytes: a line feed when the input lacks one, the signature dictionary with
    // its placeholders, the other objects and the cross-reference section.
    Layout write() {
        objects_ = objectsInOrder();
        Layout layout;
        Bytes& out = layout.appended;
        const std::uint8_t last = reader_.input().bytes(inputLength_ - 1, 1).at(0);
        if (last != '\n' && last != '\r') out.push_back('\n');
        std::vector<PdfXrefSection::Entry> offsets;
        offsets.push_back({{sigNum_, 0}, inputLength_ + static_cast<std::int64_t>(out.size())});
        writeSignatureDictionary(layout);
        for (const Written& o : objects_) {
            offsets.push_back({o.ref, inputLength_ + static_cast<std::int64_t>(out.size())});
            pdfIncrementalAppend(
                out, std::to_string(o.ref.num) + " " + std::to_string(o.ref.gen) + " obj\n");
            pdfIncrementalAppend(out, o.body);
            pdfIncrementalAppend(out, "\nendobj\n");
        }
        PdfXrefSection::append(out, inputLength_, std::move(offsets), trailerEntries(), size_,
                               reader_.lastSectionIsStream() ? PdfXrefSection::Kind::stream
                                                             : PdfXrefSection::Kind::table);
        layout.byteRange = byteRange(layout);
        return layout;
    }

    // Whether `signedFile`, the input followed by the update, reads back as it must.
    void requireReadsBack(const PdfInput& signedFile) const {
        // The objects the update writes under numbers the input already has.
        std::set<std::int64_t> replaced;
        for (const Written& o : objects_)
            if (o.ref.num < reader_.nextObjectNumber()) replaced.insert(o.ref.num);
        std::vector<PdfRef> pageRefs;
        for (const PdfReader::Page& page : pages_) pageRefs.push_back(page.ref);
        PdfIncremental::requireReadsBack(signedFile, reader_.entries(), replaced,
                                         reader_.nextObjectNumber(), pageRefs, sigNum_, widgetNum_);
    }

private:
    enum class AcroKind { inlineDict, referenced, created };

    // The catalog's form: written in the catalog, behind a reference, or none yet.
    void readForm() {
        if (const PdfObject* a = catalog_.get("AcroForm"); a && a->asDict()) {
            acroKind_ = AcroKind::inlineDict;
            acroForm_ = *a->asDict();
        } else if (a && a->asRef()) {
            acroKind_ = AcroKind::referenced;
            acroRef_ = *a->asRef();
            acroForm_ = dictOrEmpty(reader_, a);
        }
    }

    // The page's dictionary as the update has it so far.
    PdfDict pageDict(int index) const {
        auto it = changedPages_.find(index);
        return it != changedPages_.end() ? it->second
                                         : pages_[static_cast<std::size_t>(index)].dict;
    }

    // The `i`th chosen page draws the image `hh` points high under a resource name of its own.
    void drawHandOn(std::size_t i, double hh) {
        const int index = handPages_[i];
        const PdfReader::Page& page = pages_[static_cast<std::size_t>(index)];
        PdfDict dict = pageDict(index);

        const PdfObject* resourcesValue = dict.get("Resources");
        if (!resourcesValue && page.resources) resourcesValue = &*page.resources;
        PdfDict resources = dictOrEmpty(reader_, resourcesValue);
        PdfDict xobjects = dictOrEmpty(reader_, resources.get("XObject"));
        std::string name = handResourceName;
        for (std::int64_t k = 2; xobjects.has(name); ++k)
            name = handResourceName + std::to_string(k);
        xobjects.set(name, ref(imageNum_));
        resources.set("XObject", PdfObject::dict(std::move(xobjects)));
        dict.set("Resources", PdfObject::dict(std::move(resources)));

        // Placed on the page as shown, upright.
        const ShownPage shown{page.mediaBox, pageRotation(reader_, page.dict)};
        const auto [left, top] =
            handCorner(appearance_->handPosition, shown.width(), shown.height(), hh);
        // The image's lower-left corner as shown, and its sides along the shown axes.
        const auto [x, y] = shown.point(left, top + hh);
        const auto m = shown.upright();
        std::string content = "Q\nq " + PdfStamp::pdfNumber(handWidth * m[0]) + " " +
                              PdfStamp::pdfNumber(handWidth * m[1]) + " " +
                              PdfStamp::pdfNumber(hh * m[2]) + " " +
                              PdfStamp::pdfNumber(hh * m[3]) + " " + PdfStamp::pdfNumber(x) + " " +
                              PdfStamp::pdfNumber(y) + " cm ";
        const Bytes nameBytes = PdfWriter::name(name);
        content.append(nameBytes.begin(), nameBytes.end());
        content += " Do Q\n";
        handObjects_.push_back(
            {{handStreamNums_[i], 0},
             PdfWriter::streamObject(PdfDict(), Bytes(content.begin(), content.end()))});

        // The page's content between "q" and the drawing, so that it cannot leave a changed
        // graphics state behind for the image.
        PdfArray contents{ref(qNum_)};
        if (const PdfObject* existing = dict.get("Contents")) {
            if (const PdfArray* a = existing->asArray()) {
                contents.insert(contents.end(), a->begin(), a->end());
            } else if (existing->asRef()) {
                const PdfObject resolved = reader_.resolve(*existing);
                if (const PdfArray* ra = resolved.asArray())
                    contents.insert(contents.end(), ra->begin(), ra->end());
                else
                    contents.push_back(*existing);
            }
        }
        contents.push_back(ref(handStreamNums_[i]));
        dict.set("Contents", PdfObject::array(std::move(contents)));
        changedPages_[index] = std::move(dict);
    }

    int stampPageIndex() const {
        switch (appearance_->page) {
            case SignatureAppearance::PageChoice::last:
                return pageCount_ - 1;
            case SignatureAppearance::PageChoice::first:
                return 0;
            case SignatureAppearance::PageChoice::number:
                return std::clamp(appearance_->pageNumber, 1, pageCount_) - 1;
        }
        return pageCount_ - 1;
    }

    // The widget's rectangle and the stamp's form. The origin is measured on the page as shown;
    // on a rotated page the rectangle is the shown box mapped back into user space, and the
    // form's /Matrix turns the stamp with the page so that it reads upright.
    void placeStamp(const PdfReader::Page& stampPage) {
        const ShownPage shown{stampPage.mediaBox, pageRotation(reader_, stampPage.dict)};
        const SignatureAppearance::Origin origin =
            appearance_->stampOrigin(shown.width(), shown.height());
        const auto [ax, ay] = shown.point(origin.x, origin.y);
        const auto [bx, by] = shown.point(origin.x + stampWidth, origin.y + stampHeight);
        widget_.set("Rect", reals({std::min(ax, bx), std::min(ay, by), std::max(ax, bx),
                                   std::max(ay, by)}));
        widget_.set("AP", PdfObject::dict(PdfDict({{"N", ref(formNum_)}})));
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
        form_ = PdfWriter::flateObject(std::move(formDict), *request_->stampContent);
    }

    // Every object but the signature dictionary, in the order they are written.
    std::vector<Written> objectsInOrder() {
        std::vector<Written> objects = std::move(handObjects_);
        if (acroKind_ != AcroKind::inlineDict)
            objects.push_back({acroRef_, serialised(PdfObject::dict(acroForm_))});
        if (catalogRewritten_)
            objects.push_back({catalogRef_, serialised(PdfObject::dict(catalog_))});
        if (visible_) objects.push_back({{formNum_, 0}, std::move(form_)});
        objects.push_back({{widgetNum_, 0}, serialised(PdfObject::dict(std::move(widget_)))});
        for (auto& [index, dict] : changedPages_)
            objects.push_back({pages_[static_cast<std::size_t>(index)].ref,
                               serialised(PdfObject::dict(std::move(dict)))});
        return objects;
    }

    // The signature dictionary with the /ByteRange and /Contents placeholders, whose places
    // go into `layout`.
    void writeSignatureDictionary(Layout& layout) const {
        Bytes& out = layout.appended;
        pdfIncrementalAppend(out, std::to_string(sigNum_) + " 0 obj\n");
        pdfIncrementalAppend(
            out, "<</Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /ByteRange ");
        layout.byteRangeAt = static_cast<std::int64_t>(out.size());
        pdfIncrementalAppend(out, "[0 0 0 0" + std::string(byteRangeWidth - 9, ' ') + "]");
        pdfIncrementalAppend(out, " /Contents ");
        layout.contentsAt = static_cast<std::int64_t>(out.size());
        out.push_back('<');
        out.insert(out.end(), contentsHexDigits, '0');
        out.push_back('>');
        pdfIncrementalAppend(out, " /M ");
        const std::string date = pdfDate(request_->signingTime);
        PdfWriter::write(PdfObject::string(Bytes(date.begin(), date.end())), out);
        pdfIncrementalAppend(out, " /Name ");
        PdfWriter::write(PdfObject::text(request_->signerName), out);
        pdfIncrementalAppend(out, " /Reason ");
        PdfWriter::write(PdfObject::text(reasonText), out);
        pdfIncrementalAppend(out, " /Location ");
        PdfWriter::write(PdfObject::text(locationText), out);
        pdfIncrementalAppend(out, " /ContactInfo ");
        PdfWriter::write(PdfObject::text(contactInfo()), out);
        pdfIncrementalAppend(out, " /Prop_Build <</App <</Name ");
        pdfIncrementalAppend(out, PdfWriter::name("Tavremul"));
        pdfIncrementalAppend(out, ">> >> >>\nendobj\n");
    }

    // The trailer entries after /Size: the input's catalog, information dictionary and /ID,
    // and /Prev at its newest section.
    PdfDict trailerEntries() {
        const PdfDict& inputTrailer = reader_.trailer();
        PdfDict tail;
        tail.set("Root", ref(catalogRef_.num, catalogRef_.gen));
        if (const PdfObject* info = inputTrailer.get("Info"); info && !info->isNull())
            tail.set("Info", *info);
        if (const PdfObject* id = inputTrailer.get("ID")) {
            const PdfObject resolved = reader_.resolve(*id);
            if (resolved.asArray()) tail.set("ID", resolved);
        }
        tail.set("Prev", PdfObject::integer(reader_.startxref()));
        return tail;
    }

    // The two signed ranges, written into the /ByteRange placeholder.
    std::array<std::int64_t, 4> byteRange(Layout& layout) const {
        Bytes& out = layout.appended;
        const std::int64_t a = inputLength_ + layout.contentsAt;
        const std::int64_t b = a + static_cast<std::int64_t>(contentsHexDigits) + 2;
        const std::int64_t t = inputLength_ + static_cast<std::int64_t>(out.size()) - b;
        std::string range =
            "[0 " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(t);
        if (range.size() >= byteRangeWidth) throw PdfSyntaxError("file too large");
        range.append(byteRangeWidth - 1 - range.size(), ' ');
        range += ']';
        std::copy(range.begin(), range.end(), out.begin() + layout.byteRangeAt);
        return {0, a, b, t};
    }

    PdfReader& reader_;
    const Request* request_ = nullptr;
    const SignatureAppearance* appearance_ = nullptr;
    const std::int64_t inputLength_;

    // open()
    std::vector<PdfReader::Page> pages_;
    int pageCount_ = 0;
    PdfRef catalogRef_{};
    PdfDict catalog_;

    // numberObjects()
    std::int64_t next_ = 0;
    bool withHand_ = false;
    const PdfStamp::HandImage* hand_ = nullptr;
    std::vector<int> handPages_;
    std::int64_t maskNum_ = 0, imageNum_ = 0, qNum_ = 0;
    std::vector<std::int64_t> handStreamNums_;
    AcroKind acroKind_ = AcroKind::created;
    PdfDict acroForm_;
    PdfRef acroRef_{};
    std::int64_t sigNum_ = 0, widgetNum_ = 0, formNum_ = 0, size_ = 0;
    bool visible_ = false;

    // drawHandImage(), addField(), addWidget()
    std::map<int, PdfDict> changedPages_;
    std::vector<Written> handObjects_;
    std::string fieldName_;
    bool catalogRewritten_ = false;
    PdfDict widget_;
    Bytes form_;

    // write()
    std::vector<Written> objects_;
};

// The rest of the update, once open() has read what it builds on, laid out with its byte range.
Layout laidOut(SignatureUpdate& update, const Request& request) {
    update.use(request);
    update.numberObjects();
    update.drawHandImage();
    update.addField();
    update.addWidget();
    return update.write();
}

PreparedPdf build(Bytes input, const Request& request) {
    // The reader looks at the input where it is; nothing changes the input until the update is
    // laid out. Then its buffer becomes the result's, so that a large file is not copied: the
    // bytes move only when it has no room for the update.
    PdfReader reader = PdfReader::borrowing(input);
    SignatureUpdate update(reader);
    update.open();
    const Layout layout = laidOut(update, request);
    PreparedPdf result;
    result.data = std::move(input);
    if (result.data.capacity() - result.data.size() < layout.appended.size())
        result.data.reserve(result.data.size() + layout.appended.size());
    result.data.insert(result.data.end(), layout.appended.begin(), layout.appended.end());
    result.byteRange = layout.byteRange;
    update.requireReadsBack(PdfInput::borrowing(result.data));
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

// The CMS as upper-case hexadecimal, padded with "0", written over the placeholder whose "<"
// lies at `at` in the file.
void writeContents(TemporaryFile& temp, std::int64_t at, ByteView cms) {
    checkFits(cms);
    Bytes hex(contentsHexDigits, '0');
    fillInto(hex, -1, cms);  // at -1: the digits start at the buffer's first byte
    std::size_t done = 0;
    while (done < hex.size()) {
        const ssize_t n = ::pwrite(temp.fd(), hex.data() + done, hex.size() - done,
                                   static_cast<off_t>(at + 1 + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) temp.fail("cannot write file", n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
}

// Writes the document a repairing reader reads as a complete new file of one section with a
// classic cross-reference table: every object reached from the trailer's /Root and /Info under
// its own number, each written as it is read, stream data copied from the input in pieces. A
// file with signatures is refused (PdfSyntaxError): rewritten, their bytes would no longer match.
void writeCleanCopy(PdfReader& reader, TemporaryFile& out) {
    const PdfDict& trailer = reader.trailer();
    if (const PdfObject* e = trailer.get("Encrypt"); e && !e->isNull())
        throw SigningError::fromKey("core_pdf_encrypted");
    const PdfObject* root = trailer.get("Root");
    if (!root || !root->asRef()) throw PdfSyntaxError("no /Root");
    for (const PdfForm::Node& node : PdfForm::nodes(reader))
        if (node.type == "Sig" && node.dict->has("V") && !node.value->isNull())
            throw PdfSyntaxError("damaged signed file");

    constexpr std::size_t flushAt = std::size_t{1} << 20;
    Bytes buffer;
    std::uint64_t offset = 0;
    const auto flush = [&] {
        if (const int err = writeAll(out.fd(), buffer.data(), buffer.size()))
            out.fail("cannot write file", err);
        buffer.clear();
    };
    const auto put = [&](std::string_view text) {
        buffer.insert(buffer.end(), text.begin(), text.end());
        offset += text.size();
        if (buffer.size() >= flushAt) flush();
    };
    const auto putBytes = [&](ByteView bytes) {
        buffer.insert(buffer.end(), bytes.begin(), bytes.end());
        offset += bytes.size();
        if (buffer.size() >= flushAt) flush();
    };
    put("%PDF-" + PdfReader::headerVersion(reader.input(), "1.7") + "\n%\xE2\xE3\xCF\xD3\n");

    constexpr auto maxNumber = static_cast<std::int64_t>(PdfReader::kMaxEntries);
    std::map<std::int64_t, std::pair<std::uint64_t, std::int64_t>> xref;  // offset, generation
    std::vector<PdfRef> stack{*root->asRef()};
    const PdfObject* info = trailer.get("Info");
    if (info && info->asRef()) stack.push_back(*info->asRef());
    const auto pushRefs = [&stack](const PdfObject& object, const auto& self) -> void {
        if (const PdfRef* r = object.asRef()) {
            stack.push_back(*r);
        } else if (const PdfArray* a = object.asArray()) {
            for (const PdfObject& e : *a) self(e, self);
        } else if (const PdfDict* d = object.dictOrStreamDict()) {
            for (const auto& [key, value] : d->entries) self(value, self);
        }
    };
    while (!stack.empty()) {
        const std::int64_t num = stack.back().num;
        stack.pop_back();
        if (num <= 0 || num > maxNumber || xref.count(num)) continue;
        std::optional<PdfReader::DataExtent> extent;
        PdfObject object = reader.objectWithoutStreamData(num, extent);
        if (object.isNull()) continue;
        const auto entry = reader.entries().find(num);
        std::int64_t gen =
            entry != reader.entries().end() && entry->second.kind == PdfReader::Entry::Kind::Offset
                ? entry->second.gen()
                : 0;
        if (gen < 0 || gen > 65535) gen = 0;
        xref[num] = {offset, gen};
        pushRefs(object, pushRefs);
        put(std::to_string(num) + " " + std::to_string(gen) + " obj\n");
        Bytes text;
        if (PdfStream* stream = object.asStream()) {
            std::optional<Bytes> data;
            if (!extent) data = reader.objectUncached(num).asStream()->data;
            const std::int64_t length =
                data ? static_cast<std::int64_t>(data->size()) : extent->length;
            stream->dict.set("Length", PdfObject::integer(length));
            PdfWriter::write(PdfObject::dict(stream->dict), text);
            putBytes(text);
            put("\nstream\n");
            if (data) putBytes(*data);
            for (std::int64_t done = 0; !data && done < length;) {
                const std::int64_t piece =
                    std::min<std::int64_t>(length - done, static_cast<std::int64_t>(flushAt));
                putBytes(reader.input().bytes(extent->start + done, piece));
                done += piece;
            }
            put("\nendstream\nendobj\n");
        } else {
            PdfWriter::write(object, text);
            putBytes(text);
            put("\nendobj\n");
        }
    }
    if (!xref.count(root->asRef()->num)) throw PdfSyntaxError("no /Root");

    std::vector<PdfXrefSection::Entry> entries;
    entries.reserve(xref.size());
    for (const auto& [num, place] : xref)
        entries.push_back({PdfRef{num, place.second}, static_cast<std::int64_t>(place.first)});
    PdfDict end({{"Root", PdfObject::ref(root->asRef()->num, xref.at(root->asRef()->num).second)}});
    if (info && info->asRef() && xref.count(info->asRef()->num))
        end.set("Info", PdfObject::ref(info->asRef()->num, xref.at(info->asRef()->num).second));
    if (const PdfObject* id = trailer.get("ID")) {
        if (const PdfObject resolved = reader.resolve(*id); resolved.asArray())
            end.set("ID", resolved);
    }
    Bytes section;
    PdfXrefSection::append(section, static_cast<std::int64_t>(offset), std::move(entries), end,
                           xref.rbegin()->first + 1, PdfXrefSection::Kind::table);
    putBytes(section);
    flush();
}

// The request of one signing, waited for where the update needs it.
using PendingRequest = std::function<const Request&()>;

// Signs the PDF the input holds into `target`, its reader made with `options`. Throws
// PdfSyntaxError for what cannot be read. The input is copied and hashed before the request is
// waited for: only the update needs it.
void signInput(const std::filesystem::path& source, const PdfInput& input,
               const PdfReader::Options& options, const std::filesystem::path& target,
               const PendingRequest& request, const DigestSigner& sign, unsigned mode) {
    PdfReader reader(input, options);
    SignatureUpdate update(reader);
    update.open();

    TemporaryFile temp(target, mode);
    Layout layout;
    const Bytes digest = writeHashing(
        temp, source, input,
        [&] {
            layout = laidOut(update, request());
            return Appended{&layout.appended, layout.contentsAt};
        },
        [&] { update.requireReadsBack(PdfInput::openFile(temp.path())); });
    writeContents(temp, layout.byteRange[1], sign(digest));
    temp.commit(target);
}

bool signPending(const std::filesystem::path& source, const std::filesystem::path& target,
                 const PendingRequest& request, const DigestSigner& sign, unsigned mode) {
    requireReadable(source, std::uint64_t{1} << 31);
    // Read as the verifier reads it: a file only a repair makes sense of would be signed with
    // its damage, and its signature then read as damaged.
    PdfReader::Options strict;
    strict.strict = true;
    std::string failure;
    try {
        signInput(source, PdfInput::openFile(source), strict, target, request, sign, mode);
        return false;
    } catch (const PdfSyntaxError& e) {
        failure = e.text();
    } catch (const PdfReadError&) {
        fileFailure("cannot read file", source, EIO);
    }
    // What other readers read after a repair is written whole as a clean file, beside the
    // target, and that copy is signed; the source stays as it is.
    try {
        TemporaryFile clean(target, 0600);
        {
            PdfReader::Options repair;
            repair.repair = true;
            PdfReader reader(PdfInput::openFile(source), repair);
            writeCleanCopy(reader, clean);
        }
        signInput(clean.path(), PdfInput::openFile(clean.path()), strict, target, request, sign,
                  mode);
        return true;
    } catch (const PdfSyntaxError&) {
        // The file's own failure says more than that of its copy.
        throw SigningError::fromKey("core_pdf_parse_failed", failure);
    } catch (const PdfReadError&) {
        fileFailure("cannot read file", source, EIO);
    }
}

}  // namespace

bool signFile(const std::filesystem::path& source, const std::filesystem::path& target,
              const Request& request, const DigestSigner& sign, unsigned mode) {
    return signPending(
        source, target, [&]() -> const Request& { return request; }, sign, mode);
}

bool signFile(const std::filesystem::path& source, const std::filesystem::path& target,
              const RequestMaker& makeRequest, const DigestSigner& sign, unsigned mode) {
    PdfBackgroundCall<Request> made(makeRequest);
    try {
        return signPending(
            source, target, [&]() -> const Request& { return made.get(); }, sign, mode);
    } catch (...) {
        // Made beforehand, the request would have failed first: its failure is the one told.
        made.get();
        throw;
    }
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
