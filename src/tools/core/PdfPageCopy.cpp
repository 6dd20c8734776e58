/*
 * Copies chosen pages of one PDF document into another, along with the objects they reach, the
 * bookmarks that lead to them and the form fields shown on them. References are not followed on
 * the spot: a source object gets a target number on first sight and joins a pending list, and
 * draining that list copies the objects and queues what they refer to in turn. The map from source
 * to target numbers is shared by the page, bookmark and form steps, so an object reached by
 * several of them is copied once. The constructor gives the chosen pages their numbers first, so
 * that links between them resolve in whatever order they are met. Page tree nodes and pages that
 * were not chosen become null, which keeps one page from pulling in the whole source. When the
 * target writes ahead, finished objects are released, but nodes of the form's tree are held back
 * because the form step may still change them.
 */
#include "tools/core/PdfPageCopy.h"

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_set>

#include "pdf/Flate.h"

namespace tavremul {

namespace {

// Ends the climb when /Parent entries form a loop or an absurdly long chain.
constexpr int kMaxPageTreeLevels = 64;

// The first dictionary of the parent chain above `dict` (in the table) that has `key`.
const PdfObject* inherited(const PdfRewrite& doc, const PdfDict& dict, std::string_view key) {
    // The search starts at the dictionary itself, so a value of its own wins over one further up.
    // A parent that is missing from the table or is no dictionary ends the search with null.
    const PdfDict* d = &dict;
    for (int level = 0; d && level < kMaxPageTreeLevels; ++level) {
        if (const PdfObject* v = d->get(key)) return v;
        const PdfObject* parent = d->get("Parent");
        if (!parent || !parent->asRef()) return nullptr;
        const auto it = doc.objects.find(parent->asRef()->num);
        d = it == doc.objects.end() ? nullptr : it->second.dictOrStreamDict();
    }
    return nullptr;
}

}  // namespace

// A given index is kept by pointer, so it must come from the same source and outlive this object.
// Passing one lets several copies from one source share the walk over its pages, bookmarks and
// fields; without one, the object builds and owns its own.
PdfPageCopy::PdfPageCopy(PdfRewrite& target, PdfRewrite& source,
                         const std::vector<std::size_t>& pages, const SourceIndex* index)
    : target_(target), source_(source), index_(index) {
    if (!index_) {
        ownIndex_ = std::make_unique<SourceIndex>(source);
        index_ = ownIndex_.get();
    }
    for (std::size_t i : pages) {
        // An index beyond the last page is skipped without an error.
        if (i >= source.pages.size()) continue;
        const std::int64_t num = source.pages[i].ref.num;
        // A repeated page keeps its first place: pages 2, 5, 2 give chosen_ = 2, 5.
        if (!chosenPages_.emplace(num, i).second) continue;  // a page object sits in the tree once
        chosen_.push_back(i);
        numbers_[num] = target.add(PdfObject()).num;
        // The reverse direction, target number to source number, lets releaseFinished ask the
        // source's index about a page it knows by its target number.
        chosenTargets_.emplace(*numbers_[num], num);
    }
}

// The page must be among the chosen ones. For another page the number is missing or stored as
// absent, and at() or value() throws.
PdfRef PdfPageCopy::targetPage(std::size_t index) const {
    return PdfRef{numbers_.at(source_.pages.at(index).ref.num).value(), 0};
}

// Gives the target number for a source object, or -1 when it is not to be copied. Both answers are
// remembered, an absent value standing for -1, so an object is judged and queued once.
std::int64_t PdfPageCopy::targetNumber(std::int64_t sourceNumber) {
    if (const auto it = numbers_.find(sourceNumber); it != numbers_.end())
        return it->second.value_or(-1);
    // Chosen pages were answered above, so the page objects caught here are the unchosen ones.
    // Without this test a link to such a page would copy it and, through /Parent, the rest of the
    // page tree.
    if (index_->structure.contains(sourceNumber) || !source_.objects.count(sourceNumber)) {
        numbers_[sourceNumber] = std::nullopt;
        return -1;
    }
    // The number exists before the object's content does. That is what ends cycles: if A refers to
    // B and B back to A, copying B finds A's number already in the map and queues nothing.
    const std::int64_t num = target_.add(PdfObject()).num;
    numbers_[sourceNumber] = num;
    pending_.emplace_back(sourceNumber, num);
    return num;
}

// Rebuilds a value with its references translated to target numbers. It recurses through direct
// arrays and dictionaries but not through references; their objects wait in pending_, so callers
// need a drain() before they read what a copied reference points to.
PdfObject PdfPageCopy::copy(const PdfObject& value) {
    if (const PdfRef* r = value.asRef()) {
        const std::int64_t num = targetNumber(r->num);
        // A reference to something left behind becomes null in its place, so arrays keep their
        // length and the positions of their other elements. Copied objects have generation 0.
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

// Fills the placeholders of the queued objects. Copying one may queue more, so the entry is taken
// off before the copy and the loop runs until nothing is left, which covers everything reachable.
void PdfPageCopy::drain() {
    while (!pending_.empty()) {
        const auto [from, to] = pending_.back();
        pending_.pop_back();
        const PdfObject& original = source_.objects.at(from);
        PdfObject object;
        if (index_->formNode(from) && original.asDict()) {
            // A node of the form's tree comes without its kids: copyForm gives it those it
            // keeps, and may still change it. Following them all would copy the whole form into
            // every part of a split.
            PdfDict d = *original.asDict();
            d.remove("Kids");
            object = copy(PdfObject::dict(std::move(d)));
        } else {
            // An ordinary object is complete once copied and may be released early. Form nodes
            // skip this list, since they still lack their kids.
            object = copy(original);
            if (target_.writingAhead()) finished_.push_back(to);
        }
        target_.objects[to] = std::move(object);
        // Stream data still in the source's file is copied from there when the target is written.
        if (const PdfRewrite::StoredData* data = source_.stored(from))
            target_.storedData[to] = *data;
    }
}

// Makes each chosen page stand on its own: what it inherited from the source's page tree is
// written into the page itself, because its new parent in the target knows nothing of those
// values.
void PdfPageCopy::appendPages() {
    for (std::size_t index : chosen_) {
        const PdfReader::Page& page = source_.pages[index];
        PdfDict d = source_.dict(page.ref);
        d.set("Type", PdfObject::name("Page"));
        d.set("MediaBox", PdfRewrite::box(page.mediaBox));
        if (!d.has("Resources") && page.resources) d.set("Resources", *page.resources);
        if (!d.has("CropBox")) {
            // This has to come before /Parent is removed below, as the search climbs through that
            // entry.
            if (const PdfObject* crop = inherited(source_, d, "CropBox")) d.set("CropBox", *crop);
        }
        const int rotation = source_.rotation(page);
        d.set("Rotate", rotation != 0 ? std::optional(PdfObject::integer(rotation))
                                      : std::optional<PdfObject>());
        // The old parent belongs to the source's tree, and appendPage puts the page into the
        // target's. /B lists article beads, which are chained to the beads of other pages and
        // would bring the whole article along.
        d.remove("Parent");
        d.remove("B");
        const std::int64_t num = *numbers_.at(page.ref.num);
        // Fills the placeholder reserved in the constructor, so links copied earlier that already
        // carry this number now reach the real page.
        target_.objects[num] = copy(PdfObject::dict(std::move(d)));
        target_.appendPage(PdfRef{num, 0});
        drain();
        // The page and what it brought along change no more.
        releaseFinished({PdfRef{num, 0}});
    }
}

// Hands objects that will change no more to a target that writes ahead. Call it after drain(), and
// pass in `made` objects that are complete, since a released object can no longer be edited in the
// table.
void PdfPageCopy::releaseFinished(const std::vector<PdfRef>& made) {
    if (!target_.writingAhead()) return;
    for (const std::int64_t num : finished_) target_.release(num);
    finished_.clear();
    for (const PdfRef& ref : made) {
        // A chosen page that the source's form also lists is a node copyForm may still change.
        const auto page = chosenTargets_.find(ref.num);
        if (page == chosenTargets_.end() || !index_->formNode(page->second))
            target_.release(ref.num);
    }
}

// Turns a page into a form XObject that can be drawn inside another page. The page need not be one
// of the chosen ones. Its resources, transparency group and content come along; annotations and
// rotation do not, so a caller that wants the page turned has to do it when placing the form.
PdfRef PdfPageCopy::pageAsForm(std::size_t index) {
    const PdfReader::Page& page = source_.pages.at(index);
    const PdfDict d = source_.dict(page.ref);
    PdfDict form({{"Type", PdfObject::name("XObject")},
                  {"Subtype", PdfObject::name("Form")},
                  {"FormType", PdfObject::integer(1)},
                  {"BBox", PdfRewrite::box(page.mediaBox)}});
    // The page's own entry is preferred over the resources found for it by the reader. With
    // neither, an empty dictionary is written.
    const PdfObject* resources = d.get("Resources");
    if (!resources && page.resources) resources = &*page.resources;
    form.set("Resources", resources ? copy(*resources) : PdfObject::dict(PdfDict()));
    if (const PdfObject* group = d.get("Group")) form.set("Group", copy(*group));

    Bytes data;
    const PdfObject contents = source_.resolve(d.get("Contents"));
    if (const PdfStream* s = contents.asStream()) {
        // One stream is taken over as it is stored, filters and all.
        data = s->data;
        // /DecodeParms has to travel with /Filter: the bytes are still encoded and cannot be read
        // back without the same parameters.
        for (const char* key : {"Filter", "DecodeParms"}) {
            if (const PdfObject* v = s->dict.get(key)) form.set(key, copy(*v));
        }
    } else if (const PdfArray* parts = contents.asArray()) {
        // Several streams make one content only together: they are decoded and joined.
        Bytes joined;
        for (const PdfObject& part : *parts) {
            const PdfObject stream = source_.resolve(part);
            const PdfStream* s = stream.asStream();
            // An array element that does not resolve to a stream is passed over, and the remaining
            // parts are still joined.
            if (!s) continue;
            // A part without /Filter is already plain and is used as it is; the others are
            // decoded, because differently encoded pieces cannot be joined into one stream.
            const Bytes plain = s->dict.has("Filter") && source_.reader()
                                    ? source_.reader()->decode(s->dict, s->data)
                                    : s->data;
            joined.insert(joined.end(), plain.begin(), plain.end());
            // The line end keeps the last token of one part from running into the first of the
            // next: a part ending in "1" followed by one starting with "0" would otherwise read as
            // "10".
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

namespace tavremul {

namespace {

// Shared by the whole walk over a document's bookmarks, not granted per level.
constexpr std::size_t kMaxOutlineItems = 100000;
constexpr int kMaxTreeDepth = 64;

// The value under `key` in a name tree (a /Names array of key-value pairs, /Kids below).
std::optional<PdfObject> lookUp(const PdfRewrite& doc, const PdfObject& node, const Bytes& key,
                                int depth) {
    // Bounds the recursion, so /Kids that lead back to a node above them end in "not found".
    if (depth > kMaxTreeDepth) return std::nullopt;
    const PdfObject resolved = doc.resolve(node);
    const PdfDict* d = resolved.asDict();
    if (!d) return std::nullopt;
    const PdfObject names = doc.resolve(d->get("Names"));
    if (const PdfArray* a = names.asArray()) {
        // Keys and values alternate, and a last key without a value is ignored: with five
        // elements, those at 0 and 2 are compared and the one at 4 is not. The scan is linear and
        // does not rely on the keys being sorted or on /Limits.
        for (std::size_t i = 0; i + 1 < a->size(); i += 2) {
            const PdfObject k = doc.resolve((*a)[i]);
            // The value is returned unresolved; destinationIn resolves it.
            if (k.asString() && *k.asString() == key) return (*a)[i + 1];
        }
    }
    const PdfObject kids = doc.resolve(d->get("Kids"));
    if (const PdfArray* a = kids.asArray()) {
        for (const PdfObject& kid : *a)
            if (auto found = lookUp(doc, kid, key, depth + 1)) return found;
    }
    return std::nullopt;
}

// The field's own partial name, without those of its parents. A missing or non-text /T gives an
// empty string, which copyForm treats as having no name.
std::string fieldName(const PdfDict& field) {
    const PdfObject* t = field.get("T");
    const auto text = t ? t->textValue() : std::nullopt;
    return text.value_or("");
}

// The page object number a destination (explicit, named, or a GoTo action) leads to, with the
// explicit destination; absent when it leads to no page of the source.
std::optional<std::pair<std::int64_t, PdfObject>> destinationIn(const PdfRewrite& source,
                                                                const PdfObject& dest) {
    // Unwraps in steps: an action or dictionary gives its /D, a name or string is looked up, and
    // the result must be an array that starts with a reference.
    PdfObject d = source.resolve(dest);
    if (const PdfDict* action = d.asDict()) {
        // A GoTo action, or the dictionary a named destination may stand for.
        if (const PdfObject* s = action->get("S"); s && !s->isName("GoTo")) return std::nullopt;
        const PdfObject* inner = action->get("D");
        if (!inner) return std::nullopt;
        d = source.resolve(*inner);
    }
    // The two kinds of named destination live in different places: names in the catalog's /Dests
    // dictionary, strings in the name tree at /Dests under the catalog's /Names.
    if (d.asName() || d.asString()) {
        const PdfDict catalog = source.dict(source.rootRef);
        std::optional<PdfObject> found;
        if (const std::string* name = d.asName()) {
            const PdfObject dests = source.resolve(catalog.get("Dests"));
            if (const PdfDict* table = dests.asDict()) {
                if (const PdfObject* v = table->get(*name)) found = *v;
            }
        } else {
            const PdfObject names = source.resolve(catalog.get("Names"));
            if (const PdfDict* n = names.asDict(); n && n->get("Dests"))
                found = lookUp(source, *n->get("Dests"), *d.asString(), 0);
        }
        if (!found) return std::nullopt;
        d = source.resolve(*found);
        // A named destination may stand for the array itself or for a dictionary that holds it
        // under /D.
        if (const PdfDict* wrapped = d.asDict()) d = source.resolve(wrapped->get("D"));
    }
    const PdfArray* explicitDest = d.asArray();
    // A first element that is a plain page number, as in links to other files, does not count. The
    // object number is returned without a check that it is a page; callers match it against the
    // chosen pages.
    if (!explicitDest || explicitDest->empty() || !(*explicitDest)[0].asRef()) return std::nullopt;
    return std::pair{(*explicitDest)[0].asRef()->num, d};
}

// Walks the bookmarks from `first` on, each once, into the index; what it reaches is bounded in
// number and depth.
class OutlineWalk {
public:
    OutlineWalk(const PdfRewrite& source, std::vector<PdfPageCopy::SourceIndex::OutlineItem>& items,
                std::unordered_map<std::int64_t, std::vector<int>>& byPage)
        : source_(source), items_(items), byPage_(byPage) {}

    // Adds a chain of siblings and all below them to items_, and returns the indexes of the
    // siblings. `parent` is -1 at the top. An item is added before its kids: A with kids B and C,
    // followed by D, become 0 to 3, A's kids are 1 and 2, and the result is 0 and 3.
    // keptOutlineItems depends on a kid's index being larger than its parent's.
    std::vector<int> walk(const PdfObject* first, int depth, int parent) {
        std::vector<int> out;
        if (depth > kMaxTreeDepth) return out;
        std::optional<PdfRef> at;
        if (first && first->asRef()) at = *first->asRef();
        while (at && budget_ > 0) {
            const PdfRef ref = *at;
            // An item seen before, here or elsewhere in the tree, ends this chain, so a /Next that
            // leads back cannot loop.
            if (!seen_.insert(ref.num).second) break;
            --budget_;
            const PdfDict item = source_.dict(ref);
            const int me = static_cast<int>(items_.size());
            items_.push_back({});
            items_[static_cast<std::size_t>(me)].ref = ref;
            items_[static_cast<std::size_t>(me)].parent = parent;
            std::vector<int> kids = walk(item.get("First"), depth + 1, me);
            // The reference is taken only after the kids are walked, because their push_back calls
            // may move the elements of items_.
            auto& entry = items_[static_cast<std::size_t>(me)];
            entry.kids = std::move(kids);
            for (const char* key : {"Dest", "A"}) {
                const PdfObject* v = item.get(key);
                // /Dest is tried first, and /A is read only when /Dest gave no page.
                if (!v || entry.page) continue;
                if (auto dest = destinationIn(source_, *v)) {
                    entry.page = dest->first;
                    entry.dest = std::move(dest->second);
                    entry.toPage = true;
                } else if (std::string_view(key) == "A") {
                    const PdfObject action = source_.resolve(*v);
                    const PdfDict* a = action.asDict();
                    // toPage separates a broken or dropped page link from another kind of action.
                    // A web link gets false and can be kept as an action; a GoTo whose target was
                    // not found gets true, and its action is not copied.
                    entry.toPage = a && a->get("S") && a->get("S")->isName("GoTo");
                } else {
                    entry.toPage = true;
                }
            }
            if (entry.page) byPage_[*entry.page].push_back(me);
            out.push_back(me);
            const PdfObject* next = item.get("Next");
            at = next && next->asRef() ? std::optional<PdfRef>(*next->asRef()) : std::nullopt;
        }
        return out;
    }

private:
    const PdfRewrite& source_;
    std::vector<PdfPageCopy::SourceIndex::OutlineItem>& items_;
    std::unordered_map<std::int64_t, std::vector<int>>& byPage_;
    std::size_t budget_ = kMaxOutlineItems;
    std::unordered_set<std::int64_t> seen_;
};

}  // namespace

// Gathers what would be costly to find again for each part of a split: the numbers that make up
// the page tree, the bookmarks with the pages they lead to, and the parents of each form node.
PdfPageCopy::SourceIndex::SourceIndex(PdfRewrite& source) {
    structure.insert(source.rootRef.num);
    const PdfDict catalog = source.dict(source.rootRef);
    if (const PdfObject* tree = catalog.get("Pages"); tree && tree->asRef())
        structure.insert(tree->asRef()->num);
    for (const PdfReader::Page& page : source.pages) {
        structure.insert(page.ref.num);
        const auto own = source.objects.find(page.ref.num);
        const PdfDict* d = own == source.objects.end() ? nullptr : own->second.dictOrStreamDict();
        const PdfObject* parent = d ? d->get("Parent") : nullptr;
        // Climbs from the page to the root. Pages under one node share its ancestors, so with 1000
        // pages below a single node, the later ones stop at their first step.
        for (int level = 0; parent && parent->asRef() && level < kMaxPageTreeLevels; ++level) {
            const std::int64_t num = parent->asRef()->num;
            if (!structure.insert(num).second) break;  // the rest of the chain is known
            const auto it = source.objects.find(num);
            d = it == source.objects.end() ? nullptr : it->second.dictOrStreamDict();
            parent = d ? d->get("Parent") : nullptr;
        }
    }

    const PdfObject outlines = source.resolve(catalog.get("Outlines"));
    if (const PdfDict* root = outlines.asDict()) {
        outlineTop = OutlineWalk(source, outline, outlineByPage).walk(root->get("First"), 0, -1);
    }

    const PdfObject formObject = source.resolve(catalog.get("AcroForm"));
    const PdfDict* form = formObject.asDict();
    const PdfObject fields = form ? source.resolve(form->get("Fields")) : PdfObject();
    if (!fields.asArray()) return;
    std::unordered_set<std::int64_t> walked;
    std::vector<std::pair<std::int64_t, int>> pending;
    const PdfArray& tops = *fields.asArray();
    for (std::size_t i = 0; i < tops.size(); ++i) {
        if (!tops[i].asRef()) continue;
        // The position in /Fields is kept so that copyForm can restore the order; a field listed
        // twice keeps its first position.
        topFields.emplace(tops[i].asRef()->num, i);
        pending.emplace_back(tops[i].asRef()->num, 0);
    }
    while (!pending.empty()) {
        const auto [num, depth] = pending.back();
        pending.pop_back();
        // A node is expanded once even if several parents list it, which also ends cycles.
        if (depth > kMaxTreeDepth || !walked.insert(num).second) continue;
        const PdfObject kids = source.resolve(source.dict(PdfRef{num, 0}).get("Kids"));
        const PdfArray* a = kids.asArray();
        if (!a) continue;
        for (std::size_t k = 0; k < a->size(); ++k) {
            if (!(*a)[k].asRef()) continue;
            const std::int64_t kid = (*a)[k].asRef()->num;
            // The links run upward, from kid to parent, with the kid's place in /Kids: node 7 with
            // kids 8 and 9 gives 8 the link {7, 0} and 9 the link {7, 1}. With them, copyForm can
            // start at the widgets and need not search the whole form.
            fieldParents[kid].push_back({num, k});
            pending.emplace_back(kid, depth + 1);
        }
    }
}

// Marks the bookmarks to copy. With all pages chosen, items with other actions or without a target
// stay too; with a selection, such an item stays only when something below it leads to a chosen
// page.
std::vector<bool> PdfPageCopy::keptOutlineItems() const {
    const auto& items = index_->outline;
    std::vector<bool> kept(items.size(), false);
    const auto here = [&](const SourceIndex::OutlineItem& item) {
        return item.page && chosenPages_.contains(*item.page);
    };
    if (chosen_.size() == source_.pages.size()) {
        // Every page: each item also for what it leads to elsewhere. Items come before those
        // below them, so from the end each is judged after its kids.
        for (std::size_t i = items.size(); i-- > 0;) {
            const auto& item = items[i];
            kept[i] = here(item) || !item.toPage ||
                      std::any_of(item.kids.begin(), item.kids.end(),
                                  [&](int k) { return kept[static_cast<std::size_t>(k)]; });
        }
        return kept;
    }
    // Some pages: the items that lead to them and those above, found from the pages.
    for (const auto& [page, index] : chosenPages_) {
        const auto found = index_->outlineByPage.find(page);
        if (found == index_->outlineByPage.end()) continue;
        for (int at : found->second) {
            // Stops at the first item already kept, since its ancestors were marked along with it.
            // Shared ancestors are thus climbed once.
            while (at >= 0 && !kept[static_cast<std::size_t>(at)]) {
                kept[static_cast<std::size_t>(at)] = true;
                at = items[static_cast<std::size_t>(at)].parent;
            }
        }
    }
    return kept;
}

// Copies a kept item and its kept kids, kids first, so that their references are known when the
// item is linked to them. The siblings' /Prev and /Next are set by whoever holds the whole row:
// this method for kids, copyOutline for the top level.
PdfRef PdfPageCopy::copyOutlineItem(int at, const std::vector<bool>& kept,
                                    const PlaceDestination& place) {
    const SourceIndex::OutlineItem& entry = index_->outline[static_cast<std::size_t>(at)];
    std::vector<PdfRef> kids;
    for (int k : entry.kids)
        if (kept[static_cast<std::size_t>(k)]) kids.push_back(copyOutlineItem(k, kept, place));
    const PdfDict item = source_.dict(entry.ref);
    const auto chosen = entry.page ? chosenPages_.find(*entry.page) : chosenPages_.end();
    PdfDict copyDict;
    if (const PdfObject* title = item.get("Title")) copyDict.set("Title", source_.resolve(*title));
    if (chosen != chosenPages_.end()) {
        PdfObject copied = copy(entry.dest);
        // The explicit destination is written even where the source used a name, so the name table
        // need not be copied. `place`, when given, receives the page's index in the source and the
        // destination with its numbers already translated, and its result is used instead.
        copyDict.set("Dest", place ? place(chosen->second, std::move(copied)) : copied);
    } else if (const PdfObject* a = item.get("A"); a && !entry.toPage) {
        // An item kept just for its kids, whose own page was not chosen, gets neither entry and
        // remains as a plain heading.
        copyDict.set("A", copy(*a));
    }
    for (const char* key : {"C", "F"})
        if (const PdfObject* v = item.get(key)) copyDict.set(key, copy(*v));
    // Items are added directly rather than through pending_, so they never enter finished_ and are
    // not released there while their links are still being set.
    const PdfRef made = target_.add(PdfObject::dict(std::move(copyDict)));
    PdfDict* d = target_.objects.at(made.num).asDict();
    if (!kids.empty()) {
        d->set("First", PdfObject::ref(kids.front()));
        d->set("Last", PdfObject::ref(kids.back()));
        const auto n = static_cast<std::int64_t>(kids.size());
        const PdfObject* count = item.get("Count");
        // The sign of /Count tells whether the item is shown open. With three kept kids, a source
        // count of 12 gives 3, while -12 or no count gives -3.
        const bool open = count && count->asInt() && *count->asInt() > 0;
        d->set("Count", PdfObject::integer(open ? n : -n));
        for (std::size_t i = 0; i < kids.size(); ++i) {
            PdfDict* k = target_.objects.at(kids[i].num).asDict();
            k->set("Parent", PdfObject::ref(made));
            if (i > 0) k->set("Prev", PdfObject::ref(kids[i - 1]));
            if (i + 1 < kids.size()) k->set("Next", PdfObject::ref(kids[i + 1]));
        }
    }
    return made;
}

// Appends the kept bookmarks after those the target already has, so copies from several sources
// line up in the order of the calls.
void PdfPageCopy::copyOutline(const PlaceDestination& place) {
    const std::vector<bool> kept = keptOutlineItems();
    std::vector<PdfRef> items;
    for (int top : index_->outlineTop)
        if (kept[static_cast<std::size_t>(top)]) items.push_back(copyOutlineItem(top, kept, place));
    drain();
    // Leaving here keeps a target without bookmarks from getting an empty outline.
    if (items.empty()) return;

    PdfDict targetCatalog = target_.dict(target_.rootRef);
    PdfRef top;
    if (const PdfObject* o = targetCatalog.get("Outlines"); o && o->asRef()) {
        top = *o->asRef();
    } else {
        top = target_.add(PdfObject::dict(PdfDict({{"Type", PdfObject::name("Outlines")}})));
        targetCatalog.set("Outlines", PdfObject::ref(top));
        target_.store(target_.rootRef, std::move(targetCatalog));
    }
    PdfDict* node = target_.objects.at(top.num).asDict();
    std::optional<PdfRef> last;
    // The new row continues from the existing last item. If the target holds X and Y and P and Q
    // are added, Y and P are linked to each other, then P and Q; /First stays X, /Last becomes Q,
    // and a /Count of 2 becomes 4.
    if (const PdfObject* l = node->get("Last"); l && l->asRef()) last = *l->asRef();
    for (const PdfRef& item : items) {
        PdfDict* d = target_.objects.at(item.num).asDict();
        d->set("Parent", PdfObject::ref(top));
        if (last) {
            d->set("Prev", PdfObject::ref(*last));
            target_.objects.at(last->num).asDict()->set("Next", PdfObject::ref(item));
        }
        last = item;
    }
    node = target_.objects.at(top.num).asDict();
    if (!node->has("First")) node->set("First", PdfObject::ref(items.front()));
    node->set("Last", PdfObject::ref(*last));
    const PdfObject* count = node->get("Count");
    const std::int64_t before = count && count->asInt() ? *count->asInt() : 0;
    node->set("Count", PdfObject::integer(before + static_cast<std::int64_t>(items.size())));
}

// Brings over the part of the source's form that belongs to the copied pages and merges it into
// the target's form. Widgets already copied through a page's /Annots are found again through the
// number map, so page and field share one object.
void PdfPageCopy::copyForm() {
    const PdfDict catalog = source_.dict(source_.rootRef);
    const PdfObject formObject = source_.resolve(catalog.get("AcroForm"));
    const PdfDict* form = formObject.asDict();
    if (!form) return;
    const PdfObject fields = source_.resolve(form->get("Fields"));
    if (!fields.asArray()) return;

    // The widgets of the copied pages.
    std::unordered_set<std::int64_t> widgets;
    for (std::size_t index : chosen_) {
        const PdfObject annots =
            source_.resolve(source_.dict(source_.pages[index].ref).get("Annots"));
        if (const PdfArray* a = annots.asArray()) {
            for (const PdfObject& e : *a)
                if (e.asRef()) widgets.insert(e.asRef()->num);
        }
    }
    // Which nodes of the field tree are kept: a widget on a copied page, or a node above one,
    // found from the widgets up, with the kids each kept node keeps and their places.
    std::unordered_set<std::int64_t> kept;
    std::unordered_map<std::int64_t, std::vector<std::pair<std::size_t, std::int64_t>>> keptKids;
    std::vector<std::int64_t> up;
    // Links, notes and other annotations outside the field tree drop out here.
    for (const std::int64_t widget : widgets)
        if (index_->formNode(widget) && kept.insert(widget).second) up.push_back(widget);
    while (!up.empty()) {
        const std::int64_t node = up.back();
        up.pop_back();
        const auto parents = index_->fieldParents.find(node);
        if (parents == index_->fieldParents.end()) continue;
        // With widget 9 below 7 below field 3, this records 9 as a kid of 7 and then 7 as a kid of
        // 3. A node enters `up` once, so its place under a parent is not recorded again when
        // several of its widgets are kept.
        for (const SourceIndex::FieldLink& link : parents->second) {
            keptKids[link.parent].emplace_back(link.position, node);
            if (kept.insert(link.parent).second) up.push_back(link.parent);
        }
    }
    std::vector<std::pair<std::size_t, PdfRef>> placedTops;
    for (const std::int64_t node : kept) {
        if (const auto top = index_->topFields.find(node); top != index_->topFields.end())
            placedTops.emplace_back(top->second, PdfRef{node, 0});
    }
    // The set has no order of its own; sorting by position puts the fields back in the sequence of
    // the source's /Fields.
    std::sort(placedTops.begin(), placedTops.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PdfRef> tops;
    for (const auto& [place, ref] : placedTops) tops.push_back(ref);
    // Without a kept field the target's form stays untouched, and the source's defaults and
    // resources are not merged either.
    if (tops.empty()) return;

    PdfDict targetCatalog = target_.dict(target_.rootRef);
    const PdfObject existing = target_.resolve(targetCatalog.get("AcroForm"));
    PdfDict targetForm = existing.asDict() ? *existing.asDict() : PdfDict();
    const PdfObject targetFieldsObject = target_.resolve(targetForm.get("Fields"));
    PdfArray targetFields =
        targetFieldsObject.asArray() ? *targetFieldsObject.asArray() : PdfArray();
    std::unordered_set<std::string> names;
    for (const PdfObject& f : targetFields)
        if (f.asRef()) names.insert(fieldName(target_.dict(*f.asRef())));

    for (const PdfRef& top : tops) {
        const PdfObject made = copy(PdfObject::ref(top));
        drain();
        // A top field that the number map refuses comes back as null instead of a reference and is
        // left out.
        if (!made.asRef()) continue;
        targetFields.push_back(made);
        // Only the kids that are kept stay below each copied node.
        std::vector<std::pair<PdfRef, PdfRef>> pending{{top, *made.asRef()}};
        while (!pending.empty()) {
            const auto [from, to] = pending.back();
            pending.pop_back();
            const auto below = keptKids.find(from.num);
            if (below == keptKids.end()) continue;
            std::vector<std::pair<std::size_t, std::int64_t>>& placed = below->second;
            // The kids were collected from the widgets up, in no fixed order; their recorded
            // positions restore the source's order.
            std::sort(placed.begin(), placed.end());
            PdfArray kids;
            for (const auto& [place, kid] : placed) {
                const PdfObject kidCopy = copy(PdfObject::ref(kid, 0));
                if (!kidCopy.asRef()) continue;
                kids.push_back(kidCopy);
                pending.emplace_back(PdfRef{kid, 0}, *kidCopy.asRef());
            }
            PdfDict d = target_.dict(to);
            d.set("Kids", PdfObject::array(std::move(kids)));
            target_.store(to, std::move(d));
        }
        drain();
        PdfDict field = target_.dict(*made.asRef());
        const std::string name = fieldName(field);
        if (!name.empty()) {
            std::string unique = name;
            // Fields with the same full name count as one field in a PDF and would share a value,
            // so a name already taken gets a suffix. If "Total" and "Total+1" are in use, the next
            // "Total" becomes "Total+2". Only the top field is renamed, which changes the full
            // names of all below it.
            for (int k = 1; names.count(unique); ++k) unique = name + "+" + std::to_string(k);
            if (unique != name) {
                field.set("T", PdfObject::text(unique));
                target_.store(*made.asRef(), std::move(field));
            }
            names.insert(unique);
        }
    }
    targetForm.set("Fields", PdfObject::array(std::move(targetFields)));
    // The first form's defaults win; fonts another form needs are added under their names.
    for (const char* key : {"DA", "Q", "NeedAppearances", "SigFlags"}) {
        // Skipping keys the target already has is what makes the result depend on the order in
        // which sources are copied.
        if (!targetForm.has(key))
            if (const PdfObject* v = form->get(key)) targetForm.set(key, copy(*v));
    }
    if (const PdfObject* dr = form->get("DR")) {
        const PdfObject copied = copy(*dr);
        // The source's /DR may be a reference; its copy has to be filled in before it is resolved
        // below.
        drain();
        const PdfObject mine = target_.resolve(targetForm.get("DR"));
        if (!mine.asDict()) {
            targetForm.set("DR", copied);
        } else {
            PdfDict merged = *mine.asDict();
            const PdfObject theirs = target_.resolve(copied);
            if (const PdfDict* t = theirs.asDict()) {
                for (const auto& [kind, value] : t->entries) {
                    const PdfObject mineKind = target_.resolve(merged.get(kind));
                    const PdfObject theirKind = target_.resolve(value);
                    // Covers kinds that are no dictionary, such as the /ProcSet array: the two are
                    // not mixed, and the source's value is taken only if the target has none.
                    if (!mineKind.asDict() || !theirKind.asDict()) {
                        if (!merged.has(kind)) merged.set(kind, value);
                        continue;
                    }
                    PdfDict both = *mineKind.asDict();
                    // For a name in both, the target's entry stays. If the target has the font
                    // Helv and the source Helv and ZaDb, just ZaDb is added.
                    for (const auto& [n, v] : theirKind.asDict()->entries)
                        if (!both.has(n)) both.set(n, v);
                    merged.set(kind, PdfObject::dict(std::move(both)));
                }
            }
            targetForm.set("DR", PdfObject::dict(std::move(merged)));
        }
    }
    drain();
    targetCatalog = target_.dict(target_.rootRef);
    // The form is written into the catalog as a direct dictionary, even if the target's was behind
    // a reference. A later copy from another source finds it there and merges into it.
    targetCatalog.set("AcroForm", PdfObject::dict(std::move(targetForm)));
    target_.store(target_.rootRef, std::move(targetCatalog));
}

}  // namespace tavremul
