#include "tools/core/PdfRewrite.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "foundation/Utf8.h"
#include "pdf/Flate.h"
#include "pdf/PdfWriter.h"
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
// Objects the reader may keep while the table is filled, taken over once already.
constexpr std::size_t kMaxReaderCache = 4096;

double versionNumber(const std::string& version) {
    double value = 0;
    std::from_chars(version.data(), version.data() + version.size(), value);
    return value;
}

int normalizedRotation(std::int64_t value) {
    auto r = static_cast<int>(value % 360);
    return r < 0 ? r + 360 : r;
}

std::optional<double> numberOf(const PdfObject& o) {
    if (const auto* i = o.asInt()) return static_cast<double>(*i);
    if (const auto* r = o.asReal(); r && std::isfinite(*r)) return *r;
    return std::nullopt;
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
    // The file is read in bounded blocks as objects need it, never whole.
    std::optional<PdfInput> input;
    try {
        input = PdfInput::openFile(file);
    } catch (const PdfReadError&) {
        const int code = errno != 0 ? errno : EIO;
        throw fs::filesystem_error("cannot read file", file,
                                   std::error_code(code, std::generic_category()));
    }
    try {
        load(std::move(*input));
    } catch (const PdfReadError&) {
        throw fs::filesystem_error("cannot read file", file,
                                   std::error_code(EIO, std::generic_category()));
    } catch (const PdfSyntaxError& e) {
        if (e.text() == "Encrypt")
            throw ToolError::fromKey("tools_err_encrypted", file.filename().string());
        // Among several files, the one that failed is named; the reader's own description is
        // for the log, never for the user.
        if (failure == FailureText::fileName)
            throw ToolError::fromKey("tools_err_pdf_unreadable", file.filename().string());
        throw ToolError::fromKey("core_pdf_parse_failed", e.text());
    }
}

PdfRewrite PdfRewrite::fromBytes(Bytes bytes) {
    PdfRewrite rewrite;
    try {
        rewrite.load(PdfInput::holding(std::move(bytes)));
    } catch (const PdfSyntaxError& e) {
        if (e.text() == "Encrypt") throw ToolError::fromKey("tools_err_encrypted", "PDF");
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

void PdfRewrite::load(PdfInput input) {
    const std::string headVersion = PdfReader::headerVersion(input, "1.4");
    // The tools read what other readers read: a damaged cross-reference structure is rebuilt.
    PdfReader::Options options;
    options.repair = true;
    reader_ = std::make_unique<PdfReader>(std::move(input), options);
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
    // The table is where a page's dictionary is read from (see `pages`); the snapshot keeps the
    // resources only where the page inherits them. A copy of every page's dictionary, and of
    // its resources, would hold the largest part of a document of many small pages twice more.
    for (PdfReader::Page& page : pages) {
        if (page.dict.has("Resources")) page.resources.reset();
        page.dict = PdfDict();
    }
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
    if (!pageTreeSound()) rebuildPageTree();
    removedSignatures = dropSignatures();
}

bool PdfRewrite::pageTreeSound() const {
    const PdfDict root = dict(rootRef);  // a copy: `top` points into it
    const PdfObject* top = root.get("Pages");
    if (!top || !top->asRef()) return false;
    std::unordered_set<std::int64_t> seen;
    std::size_t next = 0;  // the index in `pages` the walk expects next
    bool sound = true;
    // Returns the number of pages below the node.
    std::function<std::int64_t(PdfRef, std::optional<PdfRef>, int)> walk =
        [&](PdfRef node, std::optional<PdfRef> parent, int depth) -> std::int64_t {
        if (!sound) return 0;
        const auto it = objects.find(node.num);
        const PdfDict* d = it == objects.end() ? nullptr : it->second.asDict();
        if (depth > kMaxParentLevels || !d || !seen.insert(node.num).second) {
            sound = false;
            return 0;
        }
        if (parent) {
            const PdfObject* up = d->get("Parent");
            if (!up || !up->asRef() || up->asRef()->num != parent->num) sound = false;
        }
        const PdfObject* type = d->get("Type");
        const PdfObject kids = resolve(d->get("Kids"));
        if ((type && type->isName("Page")) || !kids.asArray()) {
            if (next >= pages.size() || pages[next].ref.num != node.num) sound = false;
            ++next;
            return 1;
        }
        std::int64_t count = 0;
        for (const PdfObject& kid : *kids.asArray()) {
            if (!kid.asRef()) {
                sound = false;
                return 0;
            }
            count += walk(*kid.asRef(), node, depth + 1);
        }
        const PdfObject* stated = d->get("Count");
        if (!stated || stated->asInt() == nullptr || *stated->asInt() != count) sound = false;
        return count;
    };
    walk(*top->asRef(), std::nullopt, 0);
    return sound && next == pages.size();
}

void PdfRewrite::rebuildPageTree() {
    // What a page inherits is made its own first, while the old parents can still be followed.
    std::vector<PdfDict> own;
    own.reserve(pages.size());
    for (const PdfReader::Page& page : pages) {
        PdfDict d = dict(page.ref);
        d.set("Type", PdfObject::name("Page"));
        d.set("MediaBox", box(page.mediaBox));
        if (!d.has("Resources") && page.resources) d.set("Resources", *page.resources);
        const int turn = rotation(page);
        d.set("Rotate",
              turn != 0 ? std::optional(PdfObject::integer(turn)) : std::optional<PdfObject>());
        if (!d.has("CropBox")) {
            const PdfDict* node = &d;
            PdfDict parentDict;
            for (int level = 0; node && level < kMaxParentLevels; ++level) {
                if (const PdfObject* crop = node->get("CropBox")) {
                    d.set("CropBox", *crop);
                    break;
                }
                const PdfObject* parent = node->get("Parent");
                if (!parent || !parent->asRef()) break;
                parentDict = dict(*parent->asRef());
                node = &parentDict;
            }
        }
        own.push_back(std::move(d));
    }
    PdfRef tree;
    const PdfDict root = dict(rootRef);  // a copy: `top` points into it
    const PdfObject* top = root.get("Pages");
    if (top && top->asRef() && objects.count(top->asRef()->num) &&
        !std::any_of(pages.begin(), pages.end(),
                     [&](const PdfReader::Page& p) { return p.ref.num == top->asRef()->num; })) {
        tree = *top->asRef();
    } else {
        tree = add(PdfObject::null());
        PdfDict catalog = dict(rootRef);
        catalog.set("Pages", PdfObject::ref(tree));
        store(rootRef, std::move(catalog));
    }
    PdfArray kids;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        own[i].set("Parent", PdfObject::ref(tree.num, 0));
        store(pages[i].ref, std::move(own[i]));
        kids.push_back(PdfObject::ref(pages[i].ref));
    }
    objects[tree.num] = PdfObject::dict(
        PdfDict({{"Type", PdfObject::name("Pages")},
                 {"Kids", PdfObject::array(std::move(kids))},
                 {"Count", PdfObject::integer(static_cast<std::int64_t>(pages.size()))}}));
    generations[tree.num] = 0;
    rebuiltPageTree = true;
    dropUnreachable();
}

std::int64_t PdfRewrite::collect() {
    std::vector<PdfRef> stack{rootRef};
    if (infoRef) stack.push_back(*infoRef);
    if (inlineInfo) collectRefs(PdfObject::dict(*inlineInfo), stack);
    const auto& entries = reader_->entries();
    std::int64_t referenced = 0;
    while (!stack.empty()) {
        // What the reader keeps of the objects already taken into the table is forgotten now and
        // then: else the whole document would be held twice until the load ends.
        if (reader_->cachedObjects() >= kMaxReaderCache) reader_->releaseCache();
        const PdfRef ref = stack.back();
        stack.pop_back();
        if (ref.num <= kMaxObjectNumber) referenced = std::max(referenced, ref.num);
        // Object 0 heads the list of free entries; it never holds an object.
        if (ref.num <= 0 || objects.count(ref.num)) continue;
        // A stream's data stays where it is; the reader's cache must not keep a copy either.
        std::optional<PdfReader::DataExtent> extent;
        PdfObject object = reader_->objectWithoutStreamData(ref.num, extent);
        if (object.isNull()) continue;
        if (object.asStream()) {
            if (extent)
                storedData[ref.num] = {reader_->input(), extent->start, extent->length};
            else
                object = reader_->objectUncached(ref.num);  // the cached object has its data
        }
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

std::size_t PdfRewrite::dropSignatures() {
    PdfDict catalog = dict(rootRef);
    const PdfObject* formEntry = catalog.get("AcroForm");
    if (!formEntry) return 0;
    // Kept by value: the catalog is read again below, which frees what formEntry points into.
    const std::optional<PdfRef> formRef =
        formEntry->asRef() ? std::optional<PdfRef>(*formEntry->asRef()) : std::nullopt;
    PdfDict form;
    const PdfObject formObject = resolve(formEntry);
    if (const PdfDict* d = formObject.asDict()) form = *d;
    const PdfObject fields = resolve(form.get("Fields"));
    if (!fields.asArray()) return 0;

    // The signed fields, found by walking the field tree (each node once, bounded in depth).
    struct Signed {
        std::optional<PdfRef> parent;  // absent: listed in the form's /Fields
        PdfRef field;
        std::vector<PdfRef> widgets;
    };
    std::vector<Signed> found;
    bool unsignedLeft = false;
    std::unordered_set<std::int64_t> seen;
    struct Item {
        PdfRef ref;
        std::optional<PdfRef> parent;
        std::string type;
        int depth;
    };
    std::vector<Item> stack;
    for (auto it = fields.asArray()->rbegin(); it != fields.asArray()->rend(); ++it)
        if (it->asRef()) stack.push_back({*it->asRef(), std::nullopt, "", 0});
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        if (item.depth > kMaxParentLevels || !seen.insert(item.ref.num).second) continue;
        const PdfDict node = dict(item.ref);
        std::string type = item.type;
        if (const PdfObject* ft = node.get("FT"); ft && ft->asName()) type = *ft->asName();
        const PdfObject kids = resolve(node.get("Kids"));
        std::vector<PdfRef> kidRefs;
        bool kidsAreFields = false;
        if (const PdfArray* a = kids.asArray()) {
            for (const PdfObject& k : *a) {
                if (!k.asRef()) continue;
                kidRefs.push_back(*k.asRef());
                if (dict(*k.asRef()).has("T")) kidsAreFields = true;
            }
        }
        if (kidsAreFields) {
            for (auto it = kidRefs.rbegin(); it != kidRefs.rend(); ++it)
                stack.push_back({*it, item.ref, type, item.depth + 1});
            continue;
        }
        if (type != "Sig") continue;
        const PdfObject* value = node.get("V");
        if (!value || resolve(value).isNull()) {
            unsignedLeft = true;
            continue;
        }
        Signed s{item.parent, item.ref, {}};
        if (kidRefs.empty())
            s.widgets.push_back(item.ref);
        else
            s.widgets = kidRefs;
        found.push_back(std::move(s));
    }
    if (found.empty()) return 0;

    std::unordered_map<std::int64_t, std::size_t> pageOf;
    for (std::size_t i = 0; i < pages.size(); ++i) pageOf.emplace(pages[i].ref.num, i);
    auto without = [](const PdfArray& list, const std::unordered_set<std::int64_t>& gone) {
        PdfArray out;
        for (const PdfObject& e : list)
            if (!e.asRef() || !gone.count(e.asRef()->num)) out.push_back(e);
        return out;
    };
    // A list held in its own object is changed there; a direct one in its holder.
    auto removeFrom = [&](PdfRef holder, const char* key,
                          const std::unordered_set<std::int64_t>& gone) {
        PdfDict d = dict(holder);
        const PdfObject* list = d.get(key);
        if (!list) return;
        if (const PdfRef* r = list->asRef()) {
            const PdfObject target = resolve(list);
            if (const PdfArray* a = target.asArray())
                objects[r->num] = PdfObject::array(without(*a, gone));
            return;
        }
        if (const PdfArray* a = list->asArray()) {
            d.set(key, PdfObject::array(without(*a, gone)));
            store(holder, std::move(d));
        }
    };

    std::unordered_set<std::int64_t> goneFields;
    std::map<std::int64_t, std::unordered_set<std::int64_t>> goneKids;   // parent -> fields
    std::map<std::size_t, std::unordered_set<std::int64_t>> goneAnnots;  // page -> widgets
    for (const Signed& s : found) {
        (s.parent ? goneKids[s.parent->num] : goneFields).insert(s.field.num);
        for (const PdfRef& w : s.widgets) {
            const PdfDict widget = dict(w);
            std::optional<std::size_t> page;
            if (const PdfObject* p = widget.get("P"); p && p->asRef()) {
                if (const auto it = pageOf.find(p->asRef()->num); it != pageOf.end())
                    page = it->second;
            }
            for (std::size_t i = 0; !page && i < pages.size(); ++i) {
                const PdfObject annots = resolve(dict(pages[i].ref).get("Annots"));
                if (const PdfArray* a = annots.asArray()) {
                    for (const PdfObject& e : *a)
                        if (e.asRef() && e.asRef()->num == w.num) page = i;
                }
            }
            if (!page) continue;
            flattenWidget(pages[*page], widget);
            goneAnnots[*page].insert(w.num);
        }
    }
    for (const auto& [index, gone] : goneAnnots) removeFrom(pages[index].ref, "Annots", gone);
    for (const auto& [parent, gone] : goneKids) removeFrom(PdfRef{parent, 0}, "Kids", gone);

    PdfArray kept = without(*fields.asArray(), goneFields);
    form.set("Fields", PdfObject::array(std::move(kept)));
    if (!unsignedLeft) form.remove("SigFlags");
    catalog = dict(rootRef);
    if (formRef && objects.count(formRef->num))
        store(*formRef, std::move(form));
    else
        catalog.set("AcroForm", PdfObject::dict(std::move(form)));
    // Permissions given by a signature (certification, usage rights) go with it.
    catalog.remove("Perms");
    store(rootRef, std::move(catalog));
    dropUnreachable();
    return found.size();
}

void PdfRewrite::flattenWidget(const PdfReader::Page& page, const PdfDict& widget) {
    constexpr std::int64_t kHidden = 2, kNoView = 32;
    if (const PdfObject* f = widget.get("F");
        f && f->asInt() && (*f->asInt() & (kHidden | kNoView)))
        return;
    const PdfObject rectObject = resolve(widget.get("Rect"));
    const PdfArray* rect = rectObject.asArray();
    if (!rect || rect->size() != 4) return;
    std::array<double, 4> r{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto v = numberOf(resolve((*rect)[i]));
        if (!v) return;
        r[i] = *v;
    }
    const double x0 = std::min(r[0], r[2]), y0 = std::min(r[1], r[3]);
    const double w = std::abs(r[2] - r[0]), h = std::abs(r[3] - r[1]);
    if (w <= 0 || h <= 0) return;
    // The normal appearance: one stream, or the one its /AS state picks.
    const PdfObject ap = resolve(widget.get("AP"));
    const PdfDict* apDict = ap.asDict();
    if (!apDict || !apDict->get("N")) return;
    PdfObject normal = *apDict->get("N");
    const PdfObject normalResolved = resolve(normal);
    if (const PdfDict* states = normalResolved.asDict()) {
        const PdfObject* as = widget.get("AS");
        const PdfObject* chosen = as && as->asName() ? states->get(*as->asName()) : nullptr;
        if (!chosen) return;
        normal = *chosen;
    }
    const PdfRef* formRef = normal.asRef();
    if (!formRef) return;
    const PdfObject formObject = resolve(normal);
    const PdfStream* appearance = formObject.asStream();
    if (!appearance) return;
    // Where the viewer put it: the bounding box transformed by the form's matrix, fitted to the
    // rectangle. Painting the form applies its own matrix, so only the fit goes before it.
    std::array<double, 4> bbox{0, 0, 1, 1};
    const PdfObject bboxObject = resolve(appearance->dict.get("BBox"));
    if (const PdfArray* b = bboxObject.asArray(); b && b->size() == 4) {
        for (std::size_t i = 0; i < 4; ++i) bbox[i] = numberOf(resolve((*b)[i])).value_or(0);
    }
    std::array<double, 6> m{1, 0, 0, 1, 0, 0};
    const PdfObject matrixObject = resolve(appearance->dict.get("Matrix"));
    if (const PdfArray* a = matrixObject.asArray(); a && a->size() == 6) {
        for (std::size_t i = 0; i < 6; ++i) m[i] = numberOf(resolve((*a)[i])).value_or(0);
    }
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    bool first = true;
    for (const auto& [px, py] : {std::pair{bbox[0], bbox[1]}, std::pair{bbox[2], bbox[1]},
                                 std::pair{bbox[0], bbox[3]}, std::pair{bbox[2], bbox[3]}}) {
        const double tx = m[0] * px + m[2] * py + m[4], ty = m[1] * px + m[3] * py + m[5];
        minX = first ? tx : std::min(minX, tx);
        maxX = first ? tx : std::max(maxX, tx);
        minY = first ? ty : std::min(minY, ty);
        maxY = first ? ty : std::max(maxY, ty);
        first = false;
    }
    if (maxX - minX <= 0 || maxY - minY <= 0) return;
    const double sx = w / (maxX - minX), sy = h / (maxY - minY);
    const std::array<double, 6> fit{sx, 0, 0, sy, x0 - minX * sx, y0 - minY * sy};

    // The form becomes an XObject of the page under a fresh name.
    PdfDict pageDict = dict(page.ref);
    const PdfObject* own = pageDict.get("Resources");
    const PdfObject resourcesObject =
        resolve(own ? own : (page.resources ? &*page.resources : static_cast<PdfObject*>(nullptr)));
    PdfDict resources =
        resourcesObject.dictOrStreamDict() ? *resourcesObject.dictOrStreamDict() : PdfDict();
    const PdfObject xobjectsObject = resolve(resources.get("XObject"));
    PdfDict xobjects =
        xobjectsObject.dictOrStreamDict() ? *xobjectsObject.dictOrStreamDict() : PdfDict();
    std::string name = "TavStamp";
    for (int k = 2; xobjects.has(name); ++k) name = "TavStamp" + std::to_string(k);
    if (objects.count(formRef->num)) {
        // A form that was only an appearance may lack what a page's XObject needs.
        PdfDict formDict = dict(*formRef);
        formDict.set("Type", PdfObject::name("XObject"));
        formDict.set("Subtype", PdfObject::name("Form"));
        store(*formRef, std::move(formDict));
    }
    xobjects.set(name, PdfObject::ref(formRef->num, 0));
    resources.set("XObject", PdfObject::dict(std::move(xobjects)));
    pageDict.set("Resources", PdfObject::dict(std::move(resources)));
    store(page.ref, std::move(pageDict));
    const std::array<double, 6> toPage = [&] {
        // overlay() draws in upright visible coordinates; this undoes that into user space.
        const auto u = uprightMatrix(page);
        const double det = u[0] * u[3] - u[1] * u[2];
        const double a = u[3] / det, b = -u[1] / det, c = -u[2] / det, d = u[0] / det;
        return std::array<double, 6>{a, b, c, d, -(u[4] * a + u[5] * c), -(u[4] * b + u[5] * d)};
    }();
    overlay(page, [&](double, double) {
        std::string ops;
        for (const auto& matrix : {toPage, fit}) {
            for (double v : matrix) ops += PdfStamp::pdfNumber(v) + " ";
            ops += "cm\n";
        }
        return ops + toString(PdfWriter::name(name)) + " Do\n";
    });
}

std::vector<PdfRef> PdfRewrite::refs(const PdfObject& object) {
    std::vector<PdfRef> out;
    collectRefs(object, out);
    return out;
}

const PdfRewrite::StoredData* PdfRewrite::stored(std::int64_t num) const {
    const auto it = storedData.find(num);
    if (it == storedData.end()) return nullptr;
    const auto object = objects.find(num);
    const PdfStream* s = object == objects.end() ? nullptr : object->second.asStream();
    return s && s->data.empty() ? &it->second : nullptr;
}

Bytes PdfRewrite::streamData(std::int64_t num) const {
    if (const StoredData* d = stored(num)) return d->input.bytes(d->start, d->length);
    const auto it = objects.find(num);
    const PdfStream* s = it == objects.end() ? nullptr : it->second.asStream();
    return s ? s->data : Bytes();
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
    storedData.erase(ref.num);
    generations[ref.num] = 0;
    ++nextNumber;
    return ref;
}

PdfObject PdfRewrite::resolve(const PdfObject* object) const {
    if (!object) return PdfObject();
    const PdfObject* current = object;
    std::int64_t number = 0;  // of the object `current` points to, when it is in the table
    for (int step = 0; step < kMaxRefSteps; ++step) {
        const PdfRef* r = current->asRef();
        if (!r) {
            const StoredData* d = number > 0 ? stored(number) : nullptr;
            if (!d) return *current;
            return PdfObject::stream(current->asStream()->dict,
                                     d->input.bytes(d->start, d->length));
        }
        const auto it = objects.find(r->num);
        if (it == objects.end()) return PdfObject();
        number = r->num;
        current = &it->second;
    }
    return PdfObject();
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
    for (const std::int64_t num : pinned_) stack.push_back(PdfRef{num, 0});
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
        storedData.erase(it->first);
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
        const std::int64_t gen = g == generations.end() ? 0 : g->second;
        if (const StoredData* d = stored(num))
            writer.object(num, gen, object.asStream()->dict, d->input, d->start, d->length);
        else
            writer.object(num, gen, object);
    }
    writer.finish(trailerEntries());
}

void PdfRewrite::beginOutput(const fs::path& target) {
    if (output_) throw std::logic_error("PDF output begun twice");
    output_ = std::make_unique<PdfFileWriter>(target, version);
    outputTarget_ = target;
}

void PdfRewrite::release(std::int64_t num) {
    if (!output_) throw std::logic_error("PDF output not begun");
    const auto it = objects.find(num);
    if (it == objects.end()) return;
    const auto g = generations.find(num);
    const std::int64_t gen = g == generations.end() ? 0 : g->second;
    if (const StoredData* d = stored(num))
        output_->object(num, gen, it->second.asStream()->dict, d->input, d->start, d->length);
    else
        output_->object(num, gen, it->second);
    // What it refers to and the table still holds must not be dropped as unreachable.
    for (const PdfRef& r : refs(it->second))
        if (r.num != num && objects.count(r.num)) pinned_.insert(r.num);
    pinned_.erase(num);
    objects.erase(it);
    if (g != generations.end()) generations.erase(g);
    storedData.erase(num);
}

void PdfRewrite::write(const fs::path& target) const {
    if (output_) {
        if (target != outputTarget_) throw std::logic_error("PDF output begun for another file");
        writeTo(*output_);
        output_->commit(target);
        return;
    }
    PdfFileWriter writer(target, version);
    writeTo(writer);
    writer.commit(target);
}

fs::path PdfRewrite::writeToFreeName(const fs::path& folder, const std::string& base,
                                     const std::string& ext, bool deferSync) const {
    if (output_) {
        if (folder / (base + ext) != outputTarget_)
            throw std::logic_error("PDF output begun for another file");
        if (deferSync) output_->deferSync();
        writeTo(*output_);
        return output_->commitToFreeName(folder, base, ext);
    }
    PdfFileWriter writer(folder / (base + ext), version);
    if (deferSync) writer.deferSync();
    writeTo(writer);
    return writer.commitToFreeName(folder, base, ext);
}

Bytes PdfRewrite::bytes() const {
    if (output_) throw std::logic_error("PDF output begun for a file");
    PdfFileWriter writer(version);
    writeTo(writer);
    return writer.takeBytes();
}

}  // namespace tavremul
