#include "tools/core/PdfPageCopy.h"

#include <unordered_set>

#include "pdf/Flate.h"

namespace tavremul {

namespace {

constexpr int kMaxParentLevels = 64;

// The first dictionary of the parent chain above `dict` (in the table) that has `key`.
const PdfObject* inherited(const PdfRewrite& doc, const PdfDict& dict, std::string_view key) {
    const PdfDict* d = &dict;
    for (int level = 0; d && level < kMaxParentLevels; ++level) {
        if (const PdfObject* v = d->get(key)) return v;
        const PdfObject* parent = d->get("Parent");
        if (!parent || !parent->asRef()) return nullptr;
        const auto it = doc.objects.find(parent->asRef()->num);
        d = it == doc.objects.end() ? nullptr : it->second.dictOrStreamDict();
    }
    return nullptr;
}

}  // namespace

PdfPageCopy::PdfPageCopy(PdfRewrite& target, PdfRewrite& source,
                         const std::vector<std::size_t>& pages)
    : target_(target), source_(source) {
    numbers_[source.rootRef.num] = std::nullopt;
    const PdfDict catalog = source.dict(source.rootRef);
    if (const PdfObject* tree = catalog.get("Pages"); tree && tree->asRef())
        numbers_[tree->asRef()->num] = std::nullopt;
    for (const PdfReader::Page& page : source.pages) {
        numbers_[page.ref.num] = std::nullopt;
        const PdfDict own = source.dict(page.ref);
        const PdfObject* parent = own.get("Parent");
        for (int level = 0; parent && parent->asRef() && level < kMaxParentLevels; ++level) {
            const std::int64_t num = parent->asRef()->num;
            if (numbers_.count(num) && level > 0) break;  // the rest of the chain is known
            numbers_[num] = std::nullopt;
            const auto it = source.objects.find(num);
            const PdfDict* d = it == source.objects.end() ? nullptr : it->second.dictOrStreamDict();
            parent = d ? d->get("Parent") : nullptr;
        }
    }
    std::unordered_set<std::int64_t> taken;
    for (std::size_t index : pages) {
        if (index >= source.pages.size()) continue;
        const std::int64_t num = source.pages[index].ref.num;
        if (!taken.insert(num).second) continue;  // a page object can sit in the tree once
        chosen_.push_back(index);
        numbers_[num] = target.add(PdfObject()).num;
    }
}

std::int64_t PdfPageCopy::targetNumber(std::int64_t sourceNumber) {
    if (const auto it = numbers_.find(sourceNumber); it != numbers_.end())
        return it->second.value_or(-1);
    if (!source_.objects.count(sourceNumber)) {
        numbers_[sourceNumber] = std::nullopt;
        return -1;
    }
    const std::int64_t num = target_.add(PdfObject()).num;
    numbers_[sourceNumber] = num;
    pending_.emplace_back(sourceNumber, num);
    return num;
}

PdfObject PdfPageCopy::copy(const PdfObject& value) {
    if (const PdfRef* r = value.asRef()) {
        const std::int64_t num = targetNumber(r->num);
        return num < 0 ? PdfObject() : PdfObject::ref(num, 0);
    }
    if (const PdfArray* a = value.asArray()) {
        PdfArray out;
        out.reserve(a->size());
        for (const PdfObject& e : *a) out.push_back(copy(e));
        return PdfObject::array(std::move(out));
    }
    auto copyDict = [this](const PdfDict& d) {
        PdfDict out;
        out.entries.reserve(d.entries.size());
        for (const auto& [key, v] : d.entries) out.entries.emplace_back(key, copy(v));
        return out;
    };
    if (const PdfDict* d = value.asDict()) return PdfObject::dict(copyDict(*d));
    if (const PdfStream* s = value.asStream()) return PdfObject::stream(copyDict(s->dict), s->data);
    return value;
}

void PdfPageCopy::drain() {
    while (!pending_.empty()) {
        const auto [from, to] = pending_.back();
        pending_.pop_back();
        target_.objects[to] = copy(source_.objects.at(from));
    }
}

void PdfPageCopy::appendPages() {
    for (std::size_t index : chosen_) {
        const PdfReader::Page& page = source_.pages[index];
        PdfDict d = source_.dict(page.ref);
        d.set("Type", PdfObject::name("Page"));
        d.set("MediaBox", PdfRewrite::box(page.mediaBox));
        if (!d.has("Resources") && page.resources) d.set("Resources", *page.resources);
        if (!d.has("CropBox")) {
            if (const PdfObject* crop = inherited(source_, d, "CropBox")) d.set("CropBox", *crop);
        }
        const int rotation = source_.rotation(page);
        d.set("Rotate", rotation != 0 ? std::optional(PdfObject::integer(rotation))
                                      : std::optional<PdfObject>());
        d.remove("Parent");
        d.remove("B");
        const std::int64_t num = *numbers_.at(page.ref.num);
        target_.objects[num] = copy(PdfObject::dict(std::move(d)));
        target_.appendPage(PdfRef{num, 0});
        drain();
    }
}

PdfRef PdfPageCopy::pageAsForm(std::size_t index) {
    const PdfReader::Page& page = source_.pages.at(index);
    const PdfDict d = source_.dict(page.ref);
    PdfDict form({{"Type", PdfObject::name("XObject")},
                  {"Subtype", PdfObject::name("Form")},
                  {"FormType", PdfObject::integer(1)},
                  {"BBox", PdfRewrite::box(page.mediaBox)}});
    const PdfObject* resources = d.get("Resources");
    if (!resources && page.resources) resources = &*page.resources;
    form.set("Resources", resources ? copy(*resources) : PdfObject::dict(PdfDict()));
    if (const PdfObject* group = d.get("Group")) form.set("Group", copy(*group));

    Bytes data;
    const PdfObject contents = source_.resolve(d.get("Contents"));
    if (const PdfStream* s = contents.asStream()) {
        // One stream is taken over as it is stored, filters and all.
        data = s->data;
        for (const char* key : {"Filter", "DecodeParms"}) {
            if (const PdfObject* v = s->dict.get(key)) form.set(key, copy(*v));
        }
    } else if (const PdfArray* parts = contents.asArray()) {
        // Several streams make one content only together: they are decoded and joined.
        Bytes joined;
        for (const PdfObject& part : *parts) {
            const PdfObject stream = source_.resolve(part);
            const PdfStream* s = stream.asStream();
            if (!s) continue;
            const Bytes plain = s->dict.has("Filter") && source_.reader()
                                    ? source_.reader()->decode(s->dict, s->data)
                                    : s->data;
            joined.insert(joined.end(), plain.begin(), plain.end());
            joined.push_back('\n');
        }
        data = Flate::deflate(joined);
        form.set("Filter", PdfObject::name("FlateDecode"));
    }
    const PdfRef ref = target_.add(PdfObject::stream(std::move(form), std::move(data)));
    drain();
    return ref;
}

}  // namespace tavremul
