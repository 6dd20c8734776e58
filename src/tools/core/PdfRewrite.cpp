#include "tools/core/PdfRewrite.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "foundation/Utf8.h"
#include "pdf/Flate.h"
#include "pdf/stamp/PdfStamp.h"
#include "tools/core/PdfFileWriter.h"
#include "tools/core/ToolError.h"
#include "tools/core/ToolFiles.h"

namespace tavremul {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxRefSteps = 32;
constexpr int kMaxParentLevels = 64;
constexpr auto kMaxObjectNumber = static_cast<std::int64_t>(PdfReader::kMaxEntries);

// The header's version: the at most three characters after "%PDF-" in the first 16 bytes, when
// they read as a decimal number; "1.4" otherwise.
std::string headerVersion(ByteView bytes) {
    const std::string head = utf8::lenient(bytes.first(std::min<std::size_t>(16, bytes.size())));
    const auto at = head.find("%PDF-");
    if (at == std::string::npos) return "1.4";
    const std::u32string rest = utf8::decode(std::string_view(head).substr(at + 5));
    std::string version;
    bool digit = false;
    for (std::size_t i = 0; i < rest.size() && i < 3; ++i) {
        const char32_t c = rest[i];
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c != '.') {
            return "1.4";
        }
        version.push_back(static_cast<char>(c));
    }
    if (!digit || std::count(version.begin(), version.end(), '.') > 1) return "1.4";
    return version;
}

double versionNumber(const std::string& version) {
    double value = 0;
    std::from_chars(version.data(), version.data() + version.size(), value);
    return value;
}

int normalizedRotation(std::int64_t value) {
    auto r = static_cast<int>(value % 360);
    return r < 0 ? r + 360 : r;
}

void collectRefs(const PdfObject& object, std::vector<PdfRef>& out) {
    if (const PdfRef* r = object.asRef()) {
        out.push_back(*r);
    } else if (const PdfArray* a = object.asArray()) {
        for (const PdfObject& e : *a) collectRefs(e, out);
    } else if (const PdfDict* d = object.dictOrStreamDict()) {
        for (const auto& [key, value] : d->entries) collectRefs(value, out);
    }
}

}  // namespace

PdfObject PdfRewrite::number(double v) {
    if (v > -1e15 && v < 1e15 && v == std::trunc(v))
        return PdfObject::integer(static_cast<std::int64_t>(v));
    return PdfObject::real(v);
}

PdfObject PdfRewrite::box(const std::array<double, 4>& box) {
    PdfArray out;
    for (double v : box) out.push_back(number(v));
    return PdfObject::array(std::move(out));
}

std::string PdfRewrite::higherVersion(const std::string& version, const std::string& minimum) {
    return versionNumber(minimum) > versionNumber(version) ? minimum : version;
}

PdfRewrite::PdfRewrite() = default;
PdfRewrite::PdfRewrite(PdfRewrite&&) noexcept = default;
PdfRewrite& PdfRewrite::operator=(PdfRewrite&&) noexcept = default;
PdfRewrite::~PdfRewrite() = default;

PdfRewrite::PdfRewrite(const fs::path& file, FailureText failure) {
    Bytes bytes = ToolFiles::readWholeFile(file);
    try {
        load(std::move(bytes));
    } catch (const PdfSyntaxError& e) {
        const bool byName = failure == FailureText::fileName && e.text() != "Encrypt";
        throw ToolError::fromKey("core_pdf_parse_failed",
                                 byName ? file.filename().string() : e.text());
    }
}

PdfRewrite PdfRewrite::fromBytes(Bytes bytes) {
    PdfRewrite rewrite;
    try {
        rewrite.load(std::move(bytes));
    } catch (const PdfSyntaxError& e) {
        throw ToolError::fromKey("core_pdf_parse_failed", e.text());
    }
    return rewrite;
}

PdfRewrite PdfRewrite::blank(std::string version) {
    PdfRewrite doc;
    doc.version = std::move(version);
    doc.rootRef = doc.add(PdfObject::dict(PdfDict({{"Type", PdfObject::name("Catalog")}})));
    const PdfRef tree = doc.add(PdfObject::dict(PdfDict({{"Type", PdfObject::name("Pages")},
                                                         {"Kids", PdfObject::array({})},
                                                         {"Count", PdfObject::integer(0)}})));
    doc.objects[doc.rootRef.num].asDict()->set("Pages", PdfObject::ref(tree));
    return doc;
}

void PdfRewrite::load(Bytes bytes) {
    const std::string headVersion = headerVersion(bytes);
    reader_ = std::make_unique<PdfReader>(std::move(bytes));
    const PdfDict& trailer = reader_->trailer();
    if (const PdfObject* e = trailer.get("Encrypt"); e && !e->isNull())
        throw PdfSyntaxError("Encrypt");
    const PdfObject* root = trailer.get("Root");
    if (!root || !root->asRef()) throw PdfSyntaxError("no /Root");
    rootRef = *root->asRef();
    if (const PdfObject* info = trailer.get("Info")) {
        if (const PdfDict* d = info->asDict()) inlineInfo = *d;
        if (const PdfRef* r = info->asRef()) infoRef = *r;
    }
    if (const PdfObject* i = trailer.get("ID")) id = reader_->resolve(*i);
    pages = reader_->pages();
    version = headVersion;
    const std::int64_t referenced = collect();
    // Added objects take numbers the source does not use. Above its /Size, so that no number of
    // the source is reused; above every number a kept object refers to, so that a reference to
    // an object the file lacks (a damaged file) is not captured by an added object. A /Size
    // beyond the format's limit (damage, or a hostile file) must not push the added objects, and
    // so the cross-reference table, out there.
    const std::int64_t size = reader_->nextObjectNumber();
    nextNumber = std::max<std::int64_t>({size <= kMaxObjectNumber ? size : 1, referenced + 1,
                                         objects.empty() ? 1 : objects.rbegin()->first + 1});
}

std::int64_t PdfRewrite::collect() {
    std::vector<PdfRef> stack{rootRef};
    if (infoRef) stack.push_back(*infoRef);
    if (inlineInfo) collectRefs(PdfObject::dict(*inlineInfo), stack);
    const auto& entries = reader_->entries();
    std::int64_t referenced = 0;
    while (!stack.empty()) {
        const PdfRef ref = stack.back();
        stack.pop_back();
        if (ref.num <= kMaxObjectNumber) referenced = std::max(referenced, ref.num);
        // Object 0 heads the list of free entries; it never holds an object.
        if (ref.num <= 0 || objects.count(ref.num)) continue;
        // Every stream is copied into the table: the reader's cache must not keep a second copy.
        PdfObject object = reader_->objectUncached(ref.num);
        if (object.isNull()) continue;
        // The cross-reference table written has an entry for every number up to the largest:
        // a number beyond the format's limit would turn a tiny file into a huge one.
        if (ref.num > kMaxObjectNumber) throw PdfSyntaxError("object number out of range");
        const auto entry = entries.find(ref.num);
        generations[ref.num] =
            entry != entries.end() && entry->second.kind == PdfReader::Entry::Kind::Offset
                ? entry->second.gen()
                : 0;
        collectRefs(object, stack);
        objects.emplace(ref.num, std::move(object));
    }
    return referenced;
}

std::vector<PdfRef> PdfRewrite::refs(const PdfObject& object) {
    std::vector<PdfRef> out;
    collectRefs(object, out);
    return out;
}

PdfDict PdfRewrite::dict(PdfRef ref) const {
    const auto it = objects.find(ref.num);
    if (it == objects.end()) return {};
    const PdfDict* d = it->second.dictOrStreamDict();
    return d ? *d : PdfDict();
}

void PdfRewrite::store(PdfRef ref, PdfDict dict) {
    const auto it = objects.find(ref.num);
    if (it != objects.end()) {
        if (PdfStream* s = it->second.asStream()) {
            s->dict = std::move(dict);
            return;
        }
        it->second = PdfObject::dict(std::move(dict));
        return;
    }
    objects.emplace(ref.num, PdfObject::dict(std::move(dict)));
}

PdfRef PdfRewrite::add(PdfObject object) {
    const PdfRef ref{nextNumber, 0};
    objects[ref.num] = std::move(object);
    generations[ref.num] = 0;
    ++nextNumber;
    return ref;
}

PdfObject PdfRewrite::resolve(const PdfObject* object) const {
    if (!object) return PdfObject();
    const PdfObject* current = object;
    for (int step = 0; step < kMaxRefSteps; ++step) {
        const PdfRef* r = current->asRef();
        if (!r) return *current;
        const auto it = objects.find(r->num);
        if (it == objects.end()) return PdfObject();
        current = &it->second;
    }
    return current->asRef() ? PdfObject() : *current;
}

int PdfRewrite::rotation(const PdfReader::Page& page) const {
    const auto own = objects.find(page.ref.num);
    const PdfDict* d = own == objects.end() ? nullptr : own->second.dictOrStreamDict();
    for (int level = 0; d && level < kMaxParentLevels; ++level) {
        if (const PdfObject* r = d->get("Rotate")) {
            if (const auto v = resolve(r).intValue()) return normalizedRotation(*v);
        }
        const PdfObject* parent = d->get("Parent");
        if (!parent || !parent->asRef()) return 0;
        const auto it = objects.find(parent->asRef()->num);
        d = it == objects.end() ? nullptr : it->second.dictOrStreamDict();
    }
    return 0;
}

std::array<double, 2> PdfRewrite::visibleSize(const PdfReader::Page& page) const {
    const double w = page.mediaBox[2] - page.mediaBox[0];
    const double h = page.mediaBox[3] - page.mediaBox[1];
    if (rotation(page) % 180 != 0) return {h, w};
    return {w, h};
}

std::array<double, 6> PdfRewrite::uprightMatrix(const PdfReader::Page& page) const {
    const double x0 = page.mediaBox[0], y0 = page.mediaBox[1];
    const double w = page.mediaBox[2] - x0, h = page.mediaBox[3] - y0;
    switch (rotation(page)) {
        case 90:
            return {0, 1, -1, 0, x0 + w, y0};
        case 180:
            return {-1, 0, 0, -1, x0 + w, y0 + h};
        case 270:
            return {0, -1, 1, 0, x0, y0 + h};
        default:
            return {1, 0, 0, 1, x0, y0};
    }
}

double PdfRewrite::width(std::string_view text, bool bold, double size) {
    return PdfStamp::textWidth(text, bold, size);
}

void PdfRewrite::overlay(const PdfReader::Page& page,
                         const std::function<std::string(double, double)>& draw) {
    PdfDict pageDict = dict(page.ref);
    const auto [visW, visH] = visibleSize(page);
    const auto m = uprightMatrix(page);
    if (!pageDict.has("Resources") && page.resources) pageDict.set("Resources", *page.resources);

    const PdfRef save = add(PdfObject::stream(PdfDict(), toBytes("q\n")));
    std::string text = "Q\nq ";
    for (double v : m) text += PdfStamp::pdfNumber(v) + " ";
    text += "cm\n";
    text += draw(visW, visH);
    text += "Q\n";
    const PdfRef drawn = add(PdfObject::stream(
        PdfDict({{"Filter", PdfObject::name("FlateDecode")}}), Flate::deflate(toBytes(text))));

    PdfArray contents{PdfObject::ref(save)};
    if (const PdfObject* previous = pageDict.get("Contents")) {
        if (const PdfArray* a = previous->asArray()) {
            contents.insert(contents.end(), a->begin(), a->end());
        } else if (previous->asRef()) {
            const PdfObject target = resolve(previous);
            if (const PdfArray* ta = target.asArray())
                contents.insert(contents.end(), ta->begin(), ta->end());
            else
                contents.push_back(*previous);
        }
    }
    contents.push_back(PdfObject::ref(drawn));
    pageDict.set("Contents", PdfObject::array(std::move(contents)));
    store(page.ref, std::move(pageDict));
}

std::string PdfRewrite::addExtGState(const PdfReader::Page& page, double alpha) {
    const PdfRef state = add(PdfObject::dict(PdfDict({{"Type", PdfObject::name("ExtGState")},
                                                      {"ca", PdfObject::real(alpha)},
                                                      {"CA", PdfObject::real(alpha)}})));
    PdfDict pageDict = dict(page.ref);
    auto dictOf = [this](const PdfObject* value) {
        const PdfObject resolved = resolve(value);
        const PdfDict* d = resolved.dictOrStreamDict();
        return d ? *d : PdfDict();
    };
    const PdfObject* own = pageDict.get("Resources");
    PdfDict resources =
        dictOf(own ? own : (page.resources ? &*page.resources : static_cast<PdfObject*>(nullptr)));
    PdfDict states = dictOf(resources.get("ExtGState"));
    std::string name = "TavGS";
    for (int k = 2; states.has(name); ++k) name = "TavGS" + std::to_string(k);
    states.set(name, PdfObject::ref(state));
    resources.set("ExtGState", PdfObject::dict(std::move(states)));
    pageDict.set("Resources", PdfObject::dict(std::move(resources)));
    store(page.ref, std::move(pageDict));
    version = higherVersion(version, "1.4");
    return name;
}

void PdfRewrite::dropUnreachable() {
    std::unordered_set<std::int64_t> reached;
    std::vector<PdfRef> stack{rootRef};
    if (infoRef) stack.push_back(*infoRef);
    if (inlineInfo) collectRefs(PdfObject::dict(*inlineInfo), stack);
    while (!stack.empty()) {
        const PdfRef ref = stack.back();
        stack.pop_back();
        const auto it = objects.find(ref.num);
        if (it == objects.end() || !reached.insert(ref.num).second) continue;
        collectRefs(it->second, stack);
    }
    for (auto it = objects.begin(); it != objects.end();) {
        if (reached.count(it->first)) {
            ++it;
            continue;
        }
        generations.erase(it->first);
        it = objects.erase(it);
    }
}

PdfRef PdfRewrite::pageTreeRef() const {
    const PdfDict catalog = dict(rootRef);
    const PdfObject* tree = catalog.get("Pages");
    if (!tree || !tree->asRef()) throw std::logic_error("document without a page tree reference");
    return *tree->asRef();
}

std::size_t PdfRewrite::pageTreeCount() const {
    const PdfDict tree = dict(pageTreeRef());
    const PdfObject* kids = tree.get("Kids");
    return kids && kids->asArray() ? kids->asArray()->size() : 0;
}

void PdfRewrite::appendPage(PdfRef page) {
    const PdfRef tree = pageTreeRef();
    if (const auto it = objects.find(page.num); it != objects.end()) {
        if (PdfDict* d = it->second.asDict()) d->set("Parent", PdfObject::ref(tree));
    }
    PdfDict* node = objects.at(tree.num).asDict();
    PdfObject* kids = node->get("Kids");
    if (!kids || !kids->asArray()) {
        node->set("Kids", PdfObject::array({}));
        kids = node->get("Kids");
    }
    kids->asArray()->push_back(PdfObject::ref(page));
    node->set("Count", PdfObject::integer(static_cast<std::int64_t>(kids->asArray()->size())));
}

PdfRef PdfRewrite::addPage(const std::array<double, 4>& mediaBox, PdfDict resources,
                           Bytes content) {
    const PdfRef contents = add(PdfObject::stream(PdfDict(), std::move(content)));
    const PdfRef page = add(PdfObject::dict(PdfDict({{"Type", PdfObject::name("Page")},
                                                     {"Parent", PdfObject::null()},
                                                     {"MediaBox", box(mediaBox)},
                                                     {"Resources", PdfObject::dict(resources)},
                                                     {"Contents", PdfObject::ref(contents)}})));
    appendPage(page);
    return page;
}

PdfDict PdfRewrite::trailerEntries() const {
    PdfDict trailer;
    auto tableRef = [this](PdfRef r) {
        const auto g = generations.find(r.num);
        return PdfObject::ref(r.num, g == generations.end() ? 0 : g->second);
    };
    trailer.set("Root", tableRef(rootRef));
    if (infoRef && objects.count(infoRef->num))
        trailer.set("Info", tableRef(*infoRef));
    else if (inlineInfo)
        trailer.set("Info", PdfObject::dict(*inlineInfo));
    if (id && id->asArray()) trailer.set("ID", *id);
    return trailer;
}

template <typename Writer>
void PdfRewrite::writeTo(Writer& writer) const {
    for (const auto& [num, object] : objects) {
        const auto g = generations.find(num);
        writer.object(num, g == generations.end() ? 0 : g->second, object);
    }
    writer.finish(trailerEntries());
}

void PdfRewrite::write(const fs::path& target) const {
    PdfFileWriter writer(target, version);
    writeTo(writer);
    writer.commit(target);
}

fs::path PdfRewrite::writeToFreeName(const fs::path& folder, const std::string& base,
                                     const std::string& ext) const {
    PdfFileWriter writer(folder / (base + ext), version);
    writeTo(writer);
    return writer.commitToFreeName(folder, base, ext);
}

Bytes PdfRewrite::bytes() const {
    PdfFileWriter writer(version);
    writeTo(writer);
    return writer.takeBytes();
}

}  // namespace tavremul
