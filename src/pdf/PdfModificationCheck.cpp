#include "pdf/PdfModificationCheck.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pdf/PdfForm.h"
#include "pdf/PdfObject.h"
#include "pdf/PdfParser.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfWorkBudget.h"

namespace tavremul::PdfModificationCheck {

namespace {

using NumberSet = std::unordered_set<std::int64_t>;

// How deep the security store and the form's resources are followed.
constexpr int kStoreDepth = 6;

bool equalObjects(const PdfObject& a, const PdfObject& b);

bool equalDicts(const PdfDict& a, const PdfDict& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.entries) {
        const PdfObject* other = b.get(key);
        if (!other || !equalObjects(value, *other)) return false;
    }
    return true;
}

bool equalObjects(const PdfObject& a, const PdfObject& b) {
    if (a.kind() != b.kind()) {
        // 1 and 1.0 mean the same number.
        const auto x = a.is(PdfObject::Kind::Int) || a.is(PdfObject::Kind::Real);
        const auto y = b.is(PdfObject::Kind::Int) || b.is(PdfObject::Kind::Real);
        if (!x || !y) return false;
        const double da = a.asInt() ? static_cast<double>(*a.asInt()) : *a.asReal();
        const double db = b.asInt() ? static_cast<double>(*b.asInt()) : *b.asReal();
        return da == db;
    }
    switch (a.kind()) {
        case PdfObject::Kind::Bool:
            return *a.asBool() == *b.asBool();
        case PdfObject::Kind::Int:
            return *a.asInt() == *b.asInt();
        case PdfObject::Kind::Real:
            return *a.asReal() == *b.asReal();
        case PdfObject::Kind::String:
            return *a.asString() == *b.asString();
        case PdfObject::Kind::Name:
            return *a.asName() == *b.asName();
        case PdfObject::Kind::Array: {
            const PdfArray& x = *a.asArray();
            const PdfArray& y = *b.asArray();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!equalObjects(x[i], y[i])) return false;
            }
            return true;
        }
        case PdfObject::Kind::Dict:
            return equalDicts(*a.asDict(), *b.asDict());
        case PdfObject::Kind::Stream:
            return a.asStream()->data == b.asStream()->data &&
                   equalDicts(a.asStream()->dict, b.asStream()->dict);
        case PdfObject::Kind::Ref:
            return *a.asRef() == *b.asRef();
        case PdfObject::Kind::Null:
            return true;
    }
    return false;
}

PdfDict without(const PdfDict& dict, std::initializer_list<std::string_view> keys) {
    PdfDict copy = dict;
    for (std::string_view key : keys) copy.remove(key);
    return copy;
}

bool isName(const PdfDict& dict, std::string_view key, std::string_view value) {
    const PdfObject* v = dict.get(key);
    return v && v->isName(value);
}

void addRef(const PdfObject* object, NumberSet& into) {
    if (object && object->asRef()) into.insert(object->asRef()->num);
}

// The entries of `newList` that are not matched, one for one, by an entry of `oldList`; absent
// when an entry of `oldList` is missing from `newList`.
std::optional<std::vector<PdfObject>> grownBy(const PdfArray& oldList, const PdfArray& newList) {
    std::vector<bool> kept(newList.size(), false);
    for (const PdfObject& old : oldList) {
        bool found = false;
        for (std::size_t i = 0; i < newList.size() && !found; ++i) {
            if (!kept[i] && equalObjects(old, newList[i])) kept[i] = found = true;
        }
        if (!found) return std::nullopt;
    }
    std::vector<PdfObject> added;
    for (std::size_t i = 0; i < newList.size(); ++i) {
        if (!kept[i]) added.push_back(newList[i]);
    }
    return added;
}

class Comparison {
public:
    Comparison(PdfReader& before, PdfReader& after, const NumberSet& laterSignatures)
        : before_(before), after_(after), later_(laterSignatures) {}

    bool run() {
        // Encryption decides how every string and stream reads.
        if (!sameTrailerEntry("Encrypt")) return false;

        // The catalog may gain or change only its references to the form, the security store
        // and the extensions that declare them.
        const PdfObject* oldRoot = before_.trailer().get("Root");
        const PdfObject* newRoot = after_.trailer().get("Root");
        if (!oldRoot || !newRoot) return false;
        const PdfObject oldCatalog = before_.resolve(*oldRoot);
        const PdfObject newCatalog = after_.resolve(*newRoot);
        const PdfDict* oldDict = oldCatalog.asDict();
        const PdfDict* newDict = newCatalog.asDict();
        if (!oldDict || !newDict) return false;
        if (!equalDicts(without(*oldDict, {"AcroForm", "DSS", "Extensions"}),
                        without(*newDict, {"AcroForm", "DSS", "Extensions"}))) {
            return false;
        }
        if (const PdfRef* r = oldRoot->asRef()) catalog_ = r->num;

        collectRoles(*oldDict);
        if (!formChangesAllowed(*oldDict, *newDict)) return false;
        if (!storeHoldsOnlyItsOwn(*newDict)) return false;

        for (const auto& [num, entry] : after_.entries()) {
            const auto old = before_.entries().find(num);
            const bool existed =
                old != before_.entries().end() && old->second.kind != PdfReader::Entry::Kind::Free;
            if (existed && sameEntry(old->second, entry, 0)) continue;
            if (!existed) {
                // A new object counts through the changed objects that use it, unless the
                // signed revision already pointed at its number (a reference to nothing then,
                // to the new object now).
                if (entry.kind != PdfReader::Entry::Kind::Free) added_.insert(num);
                continue;
            }
            if (entry.kind == PdfReader::Entry::Kind::Free) return false;  // removed
            const PdfObject oldObject = before_.object(num);
            const PdfObject newObject = after_.object(num);
            if (equalObjects(oldObject, newObject)) continue;
            if (!allowed(num, oldObject, newObject)) return false;
        }
        if (!added_.empty() && signedRevisionReferences(added_)) return false;
        // Objects of the signed revision that the newer cross-reference no longer lists.
        for (const auto& [num, entry] : before_.entries()) {
            if (entry.kind != PdfReader::Entry::Kind::Free && !after_.entries().contains(num)) {
                return false;
            }
        }
        return true;
    }

private:
    bool sameTrailerEntry(std::string_view key) {
        const PdfObject* a = before_.trailer().get(key);
        const PdfObject* b = after_.trailer().get(key);
        const bool presentA = a && !a->isNull();
        const bool presentB = b && !b->isNull();
        if (!presentA || !presentB) return presentA == presentB;
        return equalObjects(before_.resolve(*a), after_.resolve(*b));
    }

    bool sameEntry(const PdfReader::Entry& a, const PdfReader::Entry& b, int depth) const {
        if (a.kind != b.kind) return false;
        switch (a.kind) {
            case PdfReader::Entry::Kind::Free:
                return true;
            case PdfReader::Entry::Kind::Offset:
                return a.offset() == b.offset() && a.gen() == b.gen();
            case PdfReader::Entry::Kind::Compressed: {
                if (a.stream() != b.stream() || a.index() != b.index() || depth > 0) return false;
                const auto x = before_.entries().find(a.stream());
                const auto y = after_.entries().find(b.stream());
                if (x == before_.entries().end() || y == after_.entries().end()) return false;
                return sameEntry(x->second, y->second, depth + 1);
            }
        }
        return false;
    }

    bool existedBefore(std::int64_t num) const {
        const auto it = before_.entries().find(num);
        return it != before_.entries().end() && it->second.kind != PdfReader::Entry::Kind::Free;
    }

    // ---- roles of the signed revision ----

    void collectRoles(const PdfDict& oldCatalog) {
        if (const PdfObject* form = oldCatalog.get("AcroForm")) {
            addRef(form, form_);
            const PdfObject formDict = before_.resolve(*form);
            if (const PdfDict* d = formDict.asDict()) {
                addRef(d->get("Fields"), form_);
                if (const PdfObject* dr = d->get("DR")) {
                    addRef(dr, resources_);
                    const PdfObject resolved = before_.resolve(*dr);
                    if (const PdfDict* categories = resolved.asDict()) {
                        for (const auto& [key, category] : categories->entries) {
                            addRef(&category, resources_);
                        }
                    }
                }
            }
        }
        for (const PdfReader::Page& page : before_.pages()) {
            pages_.insert(page.ref.num);
            addRef(page.dict.get("Annots"), annotArrays_);
        }
        if (const PdfObject* dss = oldCatalog.get("DSS")) {
            collectStore(before_, *dss, kStoreDepth, storeContainers_, &oldStore_);
        }
        // Prepared signature fields that nothing signs yet, with their widgets and the
        // appearances those show until they are signed.
        for (const PdfForm::Node& node : PdfForm::nodes(before_)) {
            if (node.type != "Sig" || !node.value.isNull()) continue;
            addRef(&node.item, unsigned_);
            if (node.widget) collectAppearances(node.item, node.dict);
        }
        for (const PdfReader::Page& page : before_.pages()) {
            const PdfObject* annots = page.dict.get("Annots");
            if (!annots) continue;
            const PdfObject list = before_.resolve(*annots);
            const PdfArray* items = list.asArray();
            if (!items) continue;
            for (const PdfObject& item : *items) {
                const PdfObject annotation = before_.resolve(item);
                const PdfDict* d = annotation.asDict();
                if (d && isName(*d, "Subtype", "Widget") &&
                    PdfForm::inherited(before_, *d, "FT").isName("Sig") &&
                    PdfForm::inherited(before_, *d, "V").isNull()) {
                    addRef(&item, unsigned_);
                    collectAppearances(item, *d);
                }
            }
        }
    }

    // The appearance objects of a prepared signature widget: its /AP dictionary, the appearances
    // and the dictionaries of states.
    void collectAppearances(const PdfObject& widget, const PdfDict& dict) {
        const PdfRef* owner = widget.asRef();
        const PdfObject* ap = dict.get("AP");
        if (!owner || !ap) return;
        auto own = [&](const PdfObject& value) {
            if (const PdfRef* r = value.asRef()) appearanceOwner_.emplace(r->num, owner->num);
        };
        own(*ap);
        const PdfObject appearances = before_.resolve(*ap);
        const PdfDict* kinds = appearances.asDict();
        if (!kinds) return;
        for (const auto& [kind, value] : kinds->entries) {
            own(value);
            const PdfObject states =
                before_.objectWithoutStreamData(value.asRef() ? value.asRef()->num : -1);
            if (const PdfDict* byState = value.asRef() ? states.asDict() : value.asDict()) {
                for (const auto& [state, stream] : byState->entries) own(stream);
            }
        }
    }

    // The objects of a security store: the dictionaries and arrays it is made of (`containers`)
    // and, when `all` is given, every object it reaches, streams included.
    static void collectStore(PdfReader& reader, const PdfObject& start, int depth,
                             NumberSet& containers, NumberSet* all) {
        if (depth < 0) return;
        std::optional<std::int64_t> num;
        PdfObject object = start;
        if (const PdfRef* r = start.asRef()) {
            num = r->num;
            if (all && !all->insert(r->num).second) return;
            if (!all && containers.contains(r->num)) return;
            object = reader.objectWithoutStreamData(r->num);
        }
        if (const PdfArray* items = object.asArray()) {
            if (num) containers.insert(*num);
            for (const PdfObject& item : *items)
                collectStore(reader, item, depth - 1, containers, all);
        } else if (const PdfDict* dict = object.asDict()) {
            if (num) containers.insert(*num);
            for (const auto& [key, value] : dict->entries) {
                collectStore(reader, value, depth - 1, containers, all);
            }
        }
    }

    // ---- rules by role ----

    bool allowed(std::int64_t num, const PdfObject& oldObject, const PdfObject& newObject) {
        const PdfDict* oldDict = oldObject.asDict();
        const PdfDict* newDict = newObject.asDict();
        // The catalog, the form and its resources were judged as a whole before.
        if (num == catalog_ || form_.contains(num) || resources_.contains(num)) return true;
        if (pages_.contains(num)) {
            if (!oldDict || !newDict) return false;
            if (!equalDicts(without(*oldDict, {"Annots"}), without(*newDict, {"Annots"}))) {
                return false;
            }
            return annotationsGrewBySignatures(oldDict->get("Annots"), newDict->get("Annots"));
        }
        if (annotArrays_.contains(num)) {
            return annotationsGrewBySignatures(&oldObject, &newObject);
        }
        if (unsigned_.contains(num)) {
            // A prepared signature field, or its widget, is signed: it gains its value, the
            // appearance that goes with it and a modification date, and the signature that now
            // signs it is a later one.
            if (!oldDict || !newDict) return false;
            if (!equalDicts(without(*oldDict, {"V", "AP", "AS", "M"}),
                            without(*newDict, {"V", "AP", "AS", "M"}))) {
                return false;
            }
            return signedLater(*newDict);
        }
        if (const auto owner = appearanceOwner_.find(num); owner != appearanceOwner_.end()) {
            // The appearance a prepared field showed may give way to its signature's, when
            // nothing else of the signed revision shows that object.
            const PdfObject widget = after_.object(owner->second);
            const PdfDict* d = widget.asDict();
            return d && signedLater(*d) && !shownBySignedRevision(num);
        }
        if (storeContainers_.contains(num)) {
            // Validation data is nobody's business but the verifier's, as long as no page,
            // annotation or field of the signed revision uses the object.
            return !shownBySignedRevision(num);
        }
        return false;
    }

    // The value a field node has or inherits, in the newest revision, is a later signature.
    bool signedLater(const PdfDict& node) {
        const PdfObject value = PdfForm::inherited(after_, node, "V");
        const PdfRef* r = value.asRef();
        return r && later_.contains(r->num);
    }

    static bool nonZeroArea(const PdfObject& rect) {
        const PdfArray* items = rect.asArray();
        if (!items || items->size() != 4) return true;  // unreadable: assume it shows
        double v[4];
        for (std::size_t i = 0; i < 4; ++i) {
            const PdfObject& e = (*items)[i];
            if (e.asInt()) {
                v[i] = static_cast<double>(*e.asInt());
            } else if (e.asReal() && std::isfinite(*e.asReal())) {
                v[i] = *e.asReal();
            } else {
                return true;
            }
        }
        return std::fabs(v[2] - v[0]) > 0 && std::fabs(v[3] - v[1]) > 0;
    }

    // Whether a widget shows something: a normal appearance, an area, and no flag that hides it.
    bool shows(const PdfDict& widget) {
        const PdfObject* ap = widget.get("AP");
        if (!ap) return false;
        const PdfObject appearances = after_.resolve(*ap);
        const PdfDict* states = appearances.asDict();
        const PdfObject* normal = states ? states->get("N") : nullptr;
        if (!normal || normal->isNull()) return false;
        const PdfObject* rect = widget.get("Rect");
        if (rect && !nonZeroArea(after_.resolve(*rect))) return false;
        const PdfObject* flags = widget.get("F");
        const PdfObject f = flags ? after_.resolve(*flags) : PdfObject();
        constexpr std::int64_t kHidden = 2, kNoView = 32;
        if (f.asInt() && (*f.asInt() & (kHidden | kNoView)) != 0) return false;
        return true;
    }

    // A signature widget added after signing: it may show nothing, or what a later signature
    // signs, and it runs nothing (an action could change what the page shows once it is open).
    bool acceptableWidget(const PdfDict& widget) {
        if (!isName(widget, "Subtype", "Widget") || widget.has("A") || widget.has("AA")) {
            return false;
        }
        if (!PdfForm::inherited(after_, widget, "FT").isName("Sig")) return false;
        return !shows(widget) || signedLater(widget);
    }

    // The annotation list keeps every old entry and adds acceptable signature widgets only.
    bool annotationsGrewBySignatures(const PdfObject* oldValue, const PdfObject* newValue) {
        const PdfObject oldList = oldValue ? before_.resolve(*oldValue) : PdfObject();
        const PdfObject newList = newValue ? after_.resolve(*newValue) : PdfObject();
        if (!oldList.isNull() && !oldList.asArray()) return false;
        if (!newList.isNull() && !newList.asArray()) return false;
        const PdfArray none;
        const auto added = grownBy(oldList.asArray() ? *oldList.asArray() : none,
                                   newList.asArray() ? *newList.asArray() : none);
        if (!added) return false;
        for (const PdfObject& item : *added) {
            const PdfObject annotation = after_.resolve(item);
            const PdfDict* d = annotation.asDict();
            if (!d || !acceptableWidget(*d)) return false;
        }
        return true;
    }

    // A field added to the form: a signature field whose widgets are acceptable.
    bool acceptableField(const PdfObject& item, int depth) {
        if (depth > 8) return false;
        const PdfObject field = after_.resolve(item);
        const PdfDict* d = field.asDict();
        if (!d || !PdfForm::inherited(after_, *d, "FT").isName("Sig") || d->has("AA")) return false;
        if (isName(*d, "Subtype", "Widget") && !acceptableWidget(*d)) return false;
        if (const PdfObject* kids = d->get("Kids")) {
            const PdfObject list = after_.resolve(*kids);
            const PdfArray* items = list.asArray();
            if (!items) return false;
            for (const PdfObject& kid : *items) {
                if (!acceptableField(kid, depth + 1)) return false;
            }
        }
        return true;
    }

    // ---- the interactive form ----

    static bool isTrue(const PdfObject& value) { return value.asBool() && *value.asBool(); }

    // Later signatures add their fields to the form, set its signature flags and may add the
    // default appearance and resources their fields need. Nothing else changes: an XML form or
    // an order to regenerate appearances would make a viewer show something other than the
    // appearances that were signed.
    bool formChangesAllowed(const PdfDict& oldCatalog, const PdfDict& newCatalog) {
        const PdfObject* oldRef = oldCatalog.get("AcroForm");
        const PdfObject* newRef = newCatalog.get("AcroForm");
        const PdfObject oldForm = oldRef ? before_.resolve(*oldRef) : PdfObject();
        const PdfObject newForm = newRef ? after_.resolve(*newRef) : PdfObject();
        if (newForm.isNull()) return oldForm.isNull();
        const PdfDict empty;
        const PdfDict* before = oldForm.isNull() ? &empty : oldForm.asDict();
        const PdfDict* after = newForm.asDict();
        if (!before || !after) return false;

        constexpr std::string_view kGrowing[] = {"Fields", "SigFlags", "DA", "DR",
                                                 "NeedAppearances"};
        auto growing = [&](std::string_view key) {
            for (std::string_view k : kGrowing) {
                if (k == key) return true;
            }
            return false;
        };
        for (const auto& [key, value] : after->entries) {
            if (growing(key)) continue;
            const PdfObject* old = before->get(key);
            if (!old || !equalObjects(*old, value)) return false;
        }
        for (const auto& [key, value] : before->entries) {
            if (!growing(key) && !after->has(key)) return false;
        }

        const PdfObject* oldNeed = before->get("NeedAppearances");
        const PdfObject* newNeed = after->get("NeedAppearances");
        if (newNeed && isTrue(after_.resolve(*newNeed)) &&
            !(oldNeed && isTrue(before_.resolve(*oldNeed)))) {
            return false;
        }

        if (const PdfObject* oldDa = before->get("DA")) {
            const PdfObject* newDa = after->get("DA");
            if (!newDa || !equalObjects(before_.resolve(*oldDa), after_.resolve(*newDa))) {
                return false;
            }
        }

        const PdfObject* oldDr = before->get("DR");
        const PdfObject* newDr = after->get("DR");
        if (newDr && !resourcesGrewByNewObjects(oldDr, *newDr)) return false;
        if (oldDr && !newDr) return false;

        const PdfObject* oldFields = before->get("Fields");
        const PdfObject* newFields = after->get("Fields");
        const PdfObject oldList = oldFields ? before_.resolve(*oldFields) : PdfObject();
        const PdfObject newList = newFields ? after_.resolve(*newFields) : PdfObject();
        const PdfArray none;
        if (!oldList.isNull() && !oldList.asArray()) return false;
        if (!newList.isNull() && !newList.asArray()) return false;
        const auto added = grownBy(oldList.asArray() ? *oldList.asArray() : none,
                                   newList.asArray() ? *newList.asArray() : none);
        if (!added) return false;
        for (const PdfObject& field : *added) {
            if (!acceptableField(field, 0)) return false;
        }
        return true;
    }

    // A resource entry added for a new field: a direct object or a new one, never an object
    // the signed revision has (that one may be a page's, and then changes go unnoticed here).
    bool newResource(const PdfObject& value) {
        const PdfRef* r = value.asRef();
        return !r || !existedBefore(r->num);
    }

    // Each named resource of the old resource dictionary is still there, unchanged; added names
    // and categories hold new objects only.
    bool resourcesGrewByNewObjects(const PdfObject* oldValue, const PdfObject& newValue) {
        auto sameRef = [](const PdfObject* a, const PdfObject& b) {
            return a && a->asRef() && b.asRef() && *a->asRef() == *b.asRef();
        };
        if (!sameRef(oldValue, newValue) && !newResource(newValue)) return false;
        const PdfObject oldDr = oldValue ? before_.resolve(*oldValue) : PdfObject();
        const PdfObject newDr = after_.resolve(newValue);
        const PdfDict empty;
        const PdfDict* before = oldDr.isNull() ? &empty : oldDr.asDict();
        const PdfDict* after = newDr.asDict();
        if (!before || !after) return false;
        for (const auto& [key, category] : before->entries) {
            if (!after->has(key)) return false;
        }
        for (const auto& [key, category] : after->entries) {
            const PdfObject* old = before->get(key);
            if (!sameRef(old, category) && !newResource(category)) return false;
            const PdfObject oldCategory = old ? before_.resolve(*old) : PdfObject();
            const PdfObject newCategory = after_.resolve(category);
            const PdfDict* x = oldCategory.isNull() ? &empty : oldCategory.asDict();
            const PdfDict* y = newCategory.asDict();
            if (!x || !y) {
                if (!equalObjects(oldCategory, newCategory)) return false;
                continue;
            }
            for (const auto& [name, value] : x->entries) {
                const PdfObject* kept = y->get(name);
                if (!kept || !equalObjects(value, *kept)) return false;
            }
            for (const auto& [name, value] : y->entries) {
                if (!x->has(name) && !newResource(value)) return false;
            }
        }
        return true;
    }

    // ---- the security store ----

    // The newest store reaches only new objects and objects of the old store: validation data
    // never takes in an object a page, annotation or field already uses.
    bool storeHoldsOnlyItsOwn(const PdfDict& newCatalog) {
        const PdfObject* dss = newCatalog.get("DSS");
        if (!dss) return true;
        NumberSet containers, reached;
        collectStore(after_, *dss, kStoreDepth, containers, &reached);
        for (std::int64_t num : reached) {
            if (existedBefore(num) && !oldStore_.contains(num)) return false;
        }
        return true;
    }

    // Whether an object is reached from the signed revision's catalog other than through its
    // security store: then a page, annotation or field may show it.
    bool shownBySignedRevision(std::int64_t num) {
        if (!shown_) {
            shown_.emplace();
            std::vector<PdfObject> pending;
            if (const PdfObject* root = before_.trailer().get("Root")) {
                if (const PdfRef* r = root->asRef()) {
                    shown_->insert(r->num);
                    const PdfObject catalog = before_.objectWithoutStreamData(r->num);
                    if (const PdfDict* d = catalog.asDict()) {
                        for (const auto& [key, value] : d->entries) {
                            if (key != "DSS") pending.push_back(value);
                        }
                    }
                }
            }
            while (!pending.empty()) {
                const PdfObject object = std::move(pending.back());
                pending.pop_back();
                if (const PdfRef* r = object.asRef()) {
                    if (!shown_->insert(r->num).second) continue;
                    PdfObject target = before_.objectWithoutStreamData(r->num);
                    // A prepared signature widget's appearance counts as its own, not as the
                    // page's: it may change when the field is signed.
                    if (PdfDict* d = target.asDict(); d && unsigned_.contains(r->num)) {
                        d->remove("AP");
                    }
                    pending.push_back(std::move(target));
                } else if (const PdfArray* items = object.asArray()) {
                    for (const PdfObject& item : *items) pending.push_back(item);
                } else if (const PdfDict* dict = object.dictOrStreamDict()) {
                    for (const auto& [key, value] : dict->entries) pending.push_back(value);
                }
            }
        }
        return shown_->contains(num);
    }

    // ---- new objects ----

    static bool references(const PdfObject& object, const NumberSet& numbers, int depth) {
        if (depth > PdfParser::kMaxDepth) return false;
        if (const PdfRef* r = object.asRef()) return numbers.contains(r->num);
        if (const PdfArray* items = object.asArray()) {
            for (const PdfObject& item : *items) {
                if (references(item, numbers, depth + 1)) return true;
            }
        } else if (const PdfDict* dict = object.dictOrStreamDict()) {
            for (const auto& [key, value] : dict->entries) {
                if (references(value, numbers, depth + 1)) return true;
            }
        }
        return false;
    }

    // Whether any object of the signed revision, or its trailer, refers to one of the numbers.
    bool signedRevisionReferences(const NumberSet& numbers) {
        for (const auto& [key, value] : before_.trailer().entries) {
            if (references(value, numbers, 0)) return true;
        }
        for (const auto& [num, entry] : before_.entries()) {
            if (entry.kind == PdfReader::Entry::Kind::Free) continue;
            try {
                // Stream data hold no references: a large stream is not copied to be looked at.
                if (references(before_.objectWithoutStreamData(num), numbers, 0)) return true;
            } catch (const PdfBudgetExceeded&) {
                throw;
            } catch (const PdfSyntaxError&) {
                if (before_.needsRepair()) throw;
                // An unreadable object of the signed revision refers to nothing.
            }
        }
        return false;
    }

    PdfReader& before_;
    PdfReader& after_;
    const NumberSet& later_;
    std::int64_t catalog_ = -1;
    // Roles in the signed revision.
    NumberSet form_, resources_, pages_, annotArrays_, unsigned_, storeContainers_, oldStore_;
    std::unordered_map<std::int64_t, std::int64_t> appearanceOwner_;  // appearance -> widget
    NumberSet added_;
    std::optional<NumberSet> shown_;
};

// One step of the walk over the updates: the offsets where objects and tables start.
struct Walk {
    NumberSet objects;
    NumberSet tables;
};

bool walkUpdates(PdfReader& reader, std::size_t from, Walk& walk) {
    PdfParser p(reader.input(), static_cast<std::int64_t>(from));
    const std::int64_t size = p.size();
    for (;;) {
        p.skipWhite();
        if (p.pos >= size) return true;
        const std::int64_t start = p.pos;
        const std::uint8_t c = p.byteAt(start);
        if (c >= '0' && c <= '9') {
            std::int64_t end = start;
            auto [ref, object] = reader.parseIndirect(start, &end);
            if (const PdfStream* stream = object.asStream()) {
                const PdfObject* length = stream->dict.get("Length");
                const auto stated = length ? reader.resolve(*length).intValue() : std::nullopt;
                if (!stated || *stated != static_cast<std::int64_t>(stream->data.size())) {
                    return false;
                }
                p.pos = end;
                if (p.word() != "endstream") return false;
            } else {
                p.pos = end;
            }
            if (p.word() != "endobj") return false;
            walk.objects.insert(start);
            continue;
        }
        const std::string keyword = p.word();
        if (keyword == "startxref") {
            p.integer();
        } else if (keyword == "xref") {
            walk.tables.insert(start);
            for (;;) {
                const std::int64_t mark = p.pos;
                if (p.word() == "trailer") {
                    if (!p.object(0).asDict()) return false;
                    break;
                }
                p.pos = mark;
                p.integer();
                const std::int64_t count = p.integer();
                if (count < 0 || count > 9999999) return false;
                for (std::int64_t i = 0; i < count; ++i) {
                    p.integer();
                    p.integer();
                    const std::string type = p.word();
                    if (type != "n" && type != "f") return false;
                }
            }
        } else {
            return false;
        }
    }
}

}  // namespace

bool onlySigningChanges(PdfReader& before, PdfReader& after, const NumberSet& laterSignatures) {
    try {
        return Comparison(before, after, laterSignatures).run();
    } catch (const PdfBudgetExceeded&) {
        throw;
    } catch (const PdfSyntaxError&) {
        if (before.needsRepair() || after.needsRepair()) throw;
        return false;
    }
}

bool updatesAreClean(PdfReader& reader, std::size_t from) {
    Walk walk;
    try {
        if (!walkUpdates(reader, from, walk)) return false;
    } catch (const PdfBudgetExceeded&) {
        throw;
    } catch (const PdfSyntaxError&) {
        if (reader.needsRepair()) throw;
        return false;
    }
    const auto start = static_cast<std::int64_t>(from);
    const auto& listed = reader.listedOffsets();
    for (std::int64_t offset : listed) {
        if (offset >= start && !walk.objects.contains(offset)) return false;
    }
    for (std::int64_t offset : reader.sectionOffsets()) {
        if (offset >= start && !walk.objects.contains(offset) && !walk.tables.contains(offset)) {
            return false;
        }
    }
    const auto& sections = reader.sectionOffsets();
    for (std::int64_t offset : walk.objects) {
        const bool isSection =
            std::find(sections.begin(), sections.end(), offset) != sections.end();
        if (!listed.contains(offset) && !isSection) return false;
    }
    return true;
}

bool onlySigningChanges(ByteView file, std::size_t signedEnd) noexcept {
    if (signedEnd > file.size()) return false;
    bool anything = false;
    for (std::size_t i = signedEnd; i < file.size() && !anything; ++i) {
        anything = !PdfParser::isWhite(file[i]);
    }
    if (!anything) return true;
    try {
        PdfWorkBudget budget = PdfWorkBudget::forFile(file.size());
        const PdfReader::Options options{&budget, true};
        PdfReader before = PdfReader::borrowing(file.first(signedEnd), options);
        PdfReader after = PdfReader::borrowing(file, options);
        if (!updatesAreClean(after, signedEnd)) return false;
        NumberSet later;
        for (const PdfForm::Node& node : PdfForm::nodes(after)) {
            const PdfRef* r = node.value.asRef();
            if (!r) continue;
            const auto entry = after.entries().find(r->num);
            if (entry != after.entries().end() &&
                entry->second.kind == PdfReader::Entry::Kind::Offset &&
                entry->second.offset() >= static_cast<std::int64_t>(signedEnd)) {
                later.insert(r->num);
            }
        }
        return onlySigningChanges(before, after, later);
    } catch (...) {
        return false;
    }
}

}  // namespace tavremul::PdfModificationCheck
