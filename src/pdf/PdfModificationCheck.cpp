#include "pdf/PdfModificationCheck.h"

#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pdf/PdfObject.h"
#include "pdf/PdfParser.h"
#include "pdf/PdfReader.h"

namespace tavremul::PdfModificationCheck {

namespace {

using NumberSet = std::unordered_set<std::int64_t>;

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

// A signature value dictionary or document timestamp.
bool isSignatureDict(const PdfDict& dict) {
    return isName(dict, "Type", "Sig") || isName(dict, "Type", "DocTimeStamp") ||
           (dict.has("ByteRange") && dict.has("Contents"));
}

class Comparison {
public:
    Comparison(PdfReader& before, PdfReader& after) : before_(before), after_(after) {}

    bool run() {
        // The catalog may gain or change only its references to the form, the security store
        // and the extensions that declare them.
        const PdfObject oldRoot = rootOf(before_);
        const PdfObject newRoot = rootOf(after_);
        const PdfObject oldCatalog = before_.resolve(oldRoot);
        const PdfObject newCatalog = after_.resolve(newRoot);
        const PdfDict* oldDict = oldCatalog.dictOrStreamDict();
        const PdfDict* newDict = newCatalog.dictOrStreamDict();
        if (!oldDict || !newDict) return false;
        if (!equalDicts(without(*oldDict, {"AcroForm", "DSS", "Extensions"}),
                        without(*newDict, {"AcroForm", "DSS", "Extensions"}))) {
            return false;
        }
        if (const PdfRef* r = newRoot.asRef()) catalog_ = r->num;
        collectContext(*newDict);
        if (!formChangesAllowed(*oldDict, *newDict)) return false;
        protectSignedFields(*oldDict);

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
            // What an earlier signer saw of their own signature stays as it was.
            if (protected_.contains(num)) return false;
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
    static PdfObject rootOf(const PdfReader& reader) {
        const PdfObject* root = reader.trailer().get("Root");
        return root ? *root : PdfObject();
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

    bool isSignatureWidget(const PdfDict& dict) {
        if (!isName(dict, "Subtype", "Widget")) return false;
        if (isName(dict, "FT", "Sig")) return true;
        if (const PdfObject* parent = dict.get("Parent")) {
            const PdfObject field = after_.resolve(*parent);
            if (const PdfDict* d = field.dictOrStreamDict()) return isName(*d, "FT", "Sig");
        }
        return false;
    }

    // resolve(), except that a stream comes without its data.
    static PdfObject withoutStreamData(PdfReader& reader, const PdfObject& object) {
        PdfObject current = object;
        for (int links = 0; const PdfRef* r = current.asRef(); ++links) {
            if (links + 1 >= PdfReader::kMaxReferenceChain) throw PdfSyntaxError("reference loop");
            current = reader.objectWithoutStreamData(r->num);
        }
        return current;
    }

    static void addRef(const PdfObject& object, NumberSet& into) {
        if (const PdfRef* r = object.asRef()) into.insert(r->num);
    }

    // Every reference found within `depth` levels below `object`, following references.
    void collectClosure(const PdfObject& object, int depth, NumberSet& into) {
        if (depth < 0) return;
        if (const PdfRef* r = object.asRef()) {
            if (!into.insert(r->num).second) return;
            collectClosure(after_.resolve(object), depth - 1, into);
            return;
        }
        if (const PdfArray* items = object.asArray()) {
            for (const PdfObject& item : *items) collectClosure(item, depth - 1, into);
        } else if (const PdfDict* dict = object.dictOrStreamDict()) {
            for (const auto& [key, value] : dict->entries) collectClosure(value, depth - 1, into);
        }
    }

    void collectPageContent(PdfReader& reader) {
        for (const PdfReader::Page& page : reader.pages()) {
            pages_.insert(page.ref.num);
            if (const PdfObject* contents = page.dict.get("Contents")) {
                addRef(*contents, pageContent_);
                // Only an array of parts matters here: a content stream is not copied.
                const PdfObject resolved = withoutStreamData(reader, *contents);
                if (const PdfArray* parts = resolved.asArray()) {
                    for (const PdfObject& part : *parts) addRef(part, pageContent_);
                }
            }
            if (const PdfObject* resources = page.dict.get("Resources")) {
                addRef(*resources, pageContent_);
            }
            if (page.resources) {
                addRef(*page.resources, pageContent_);
                const PdfObject resources = reader.resolve(*page.resources);
                if (const PdfDict* dict = resources.dictOrStreamDict()) {
                    for (const auto& [key, category] : dict->entries) {
                        addRef(category, pageContent_);
                        const PdfObject entries = reader.resolve(category);
                        if (const PdfDict* named = entries.dictOrStreamDict()) {
                            for (const auto& [name, value] : named->entries) {
                                addRef(value, pageContent_);
                            }
                        }
                    }
                }
            }
        }
    }

    void collectAppearances(const PdfDict& widget) {
        const PdfObject* ap = widget.get("AP");
        if (!ap) return;
        addRef(*ap, appearances_);
        const PdfObject apDict = after_.resolve(*ap);
        const PdfDict* states = apDict.asDict();
        if (!states) return;
        for (const auto& [key, value] : states->entries) {
            addRef(value, appearances_);
            const PdfObject resolved = after_.resolve(value);
            if (const PdfDict* byState = resolved.asDict()) {
                for (const auto& [state, stream] : byState->entries) addRef(stream, appearances_);
            }
        }
    }

    void collectContext(const PdfDict& catalog) {
        if (const PdfObject* form = catalog.get("AcroForm")) {
            addRef(*form, form_);
            const PdfObject formDict = after_.resolve(*form);
            if (const PdfDict* d = formDict.dictOrStreamDict()) {
                if (const PdfObject* fields = d->get("Fields")) addRef(*fields, form_);
            }
        }
        if (const PdfObject* dss = catalog.get("DSS")) collectClosure(*dss, 8, dss_);

        collectPageContent(before_);
        collectPageContent(after_);
        for (const PdfReader::Page& page : after_.pages()) {
            const PdfObject* annots = page.dict.get("Annots");
            if (!annots) continue;
            addRef(*annots, annotArrays_);
            const PdfObject list = after_.resolve(*annots);
            const PdfArray* items = list.asArray();
            if (!items) continue;
            for (const PdfObject& item : *items) {
                const PdfObject annotation = after_.resolve(item);
                const PdfDict* d = annotation.asDict();
                if (d && isSignatureWidget(*d)) collectAppearances(*d);
            }
        }
    }

    // The annotation list may keep every old entry and add signature widgets only.
    bool annotationsGrewBySignatures(const PdfObject* oldValue, const PdfObject* newValue) {
        const PdfObject oldList = oldValue ? before_.resolve(*oldValue) : PdfObject();
        const PdfObject newList = newValue ? after_.resolve(*newValue) : PdfObject();
        const PdfArray empty;
        const PdfArray* oldItems = oldList.asArray() ? oldList.asArray() : &empty;
        const PdfArray* newItems = newList.asArray() ? newList.asArray() : &empty;
        if (!oldList.isNull() && !oldList.asArray()) return false;
        if (!newList.isNull() && !newList.asArray()) return false;
        std::vector<bool> kept(newItems->size(), false);
        for (const PdfObject& old : *oldItems) {
            bool found = false;
            for (std::size_t i = 0; i < newItems->size() && !found; ++i) {
                if (!kept[i] && equalObjects(old, (*newItems)[i])) kept[i] = found = true;
            }
            if (!found) return false;
        }
        for (std::size_t i = 0; i < newItems->size(); ++i) {
            if (kept[i]) continue;
            const PdfObject added = after_.resolve((*newItems)[i]);
            const PdfDict* d = added.asDict();
            if (!d || !isSignatureWidget(*d)) return false;
        }
        return true;
    }

    bool allowed(std::int64_t num, const PdfObject& oldObject, const PdfObject& newObject) {
        const PdfDict* oldDict = oldObject.asDict();
        const PdfDict* newDict = newObject.asDict();
        const bool content = pageContent_.contains(num);

        // Signature values, fields and widgets that were and stay what they are.
        if (oldDict && newDict) {
            if (isSignatureDict(*oldDict) && isSignatureDict(*newDict)) return true;
            if (isName(*oldDict, "FT", "Sig") && isName(*newDict, "FT", "Sig") &&
                !isName(*newDict, "Subtype", "Widget")) {
                return true;
            }
            if (isSignatureWidget(*newDict) && isName(*oldDict, "Subtype", "Widget")) {
                // A widget that was a signature field's before as well.
                const bool wasSignature = isName(*oldDict, "FT", "Sig") || [&] {
                    const PdfObject* parent = oldDict->get("Parent");
                    if (!parent) return false;
                    const PdfObject field = before_.resolve(*parent);
                    const PdfDict* d = field.dictOrStreamDict();
                    return d && isName(*d, "FT", "Sig");
                }();
                if (wasSignature) return true;
            }
        }
        if (num == catalog_) return true;  // compared key by key in run()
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
        if (content) return false;
        if (form_.contains(num)) return true;
        if (dss_.contains(num)) return true;
        if (appearances_.contains(num) && newObject.asStream()) return true;
        return false;
    }

    // ---- the interactive form ----

    static bool isTrue(const PdfObject& value) { return value.asBool() && *value.asBool(); }

    // Every entry of `oldList` is still found in `newList` (each new entry matched once).
    static bool keepsEveryEntry(const PdfArray& oldList, const PdfArray& newList) {
        std::vector<bool> kept(newList.size(), false);
        for (const PdfObject& old : oldList) {
            bool found = false;
            for (std::size_t i = 0; i < newList.size() && !found; ++i) {
                if (!kept[i] && equalObjects(old, newList[i])) kept[i] = found = true;
            }
            if (!found) return false;
        }
        return true;
    }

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

        if (const PdfObject* oldDr = before->get("DR")) {
            const PdfObject* newDr = after->get("DR");
            if (!newDr || !resourcesKept(*oldDr, *newDr)) return false;
        }
        if (const PdfObject* dr = after->get("DR")) {
            // A resource dictionary of the form may gain entries for the new fields.
            addRef(*dr, form_);
            const PdfObject resolved = after_.resolve(*dr);
            if (const PdfDict* d = resolved.asDict()) {
                for (const auto& [key, category] : d->entries) addRef(category, form_);
            }
        }

        const PdfObject* oldFields = before->get("Fields");
        const PdfObject* newFields = after->get("Fields");
        const PdfObject oldList = oldFields ? before_.resolve(*oldFields) : PdfObject();
        const PdfObject newList = newFields ? after_.resolve(*newFields) : PdfObject();
        const PdfArray none;
        if (!oldList.isNull() && !oldList.asArray()) return false;
        if (!newList.isNull() && !newList.asArray()) return false;
        return keepsEveryEntry(oldList.asArray() ? *oldList.asArray() : none,
                               newList.asArray() ? *newList.asArray() : none);
    }

    // Each named resource of the old resource dictionary is still there, unchanged.
    bool resourcesKept(const PdfObject& oldValue, const PdfObject& newValue) {
        const PdfObject oldDr = before_.resolve(oldValue);
        const PdfObject newDr = after_.resolve(newValue);
        const PdfDict* before = oldDr.asDict();
        const PdfDict* after = newDr.asDict();
        if (!before) return oldDr.isNull();
        if (!after) return false;
        for (const auto& [key, category] : before->entries) {
            const PdfObject* other = after->get(key);
            if (!other) return false;
            const PdfObject oldCategory = before_.resolve(category);
            const PdfObject newCategory = after_.resolve(*other);
            const PdfDict* x = oldCategory.asDict();
            const PdfDict* y = newCategory.asDict();
            if (!x || !y) {
                if (!equalObjects(oldCategory, newCategory)) return false;
                continue;
            }
            for (const auto& [name, value] : x->entries) {
                const PdfObject* kept = y->get(name);
                if (!kept || !equalObjects(value, *kept)) return false;
            }
        }
        return true;
    }

    // ---- fields signed in the signed revision ----

    // The value of an inheritable field entry: the field's own, else its nearest parent's.
    PdfObject inherited(const PdfDict& field, std::string_view key) {
        const PdfDict* current = &field;
        PdfObject holder;
        for (int level = 0; level < PdfReader::kMaxReferenceChain; ++level) {
            if (const PdfObject* value = current->get(key)) return before_.resolve(*value);
            const PdfObject* parent = current->get("Parent");
            if (!parent) break;
            holder = before_.resolve(*parent);
            current = holder.asDict();
            if (!current) break;
        }
        return PdfObject();
    }

    bool isSignedField(const PdfDict& field) {
        return inherited(field, "FT").isName("Sig") && !inherited(field, "V").isNull();
    }

    // The object with that number and every object reachable from it in the signed revision,
    // except through links back to the page, the parent field or the document (pages, the
    // catalog, the form, annotation lists and the security store change by their own rules).
    void protectClosure(const PdfObject& start) {
        std::vector<PdfObject> pending{start};
        while (!pending.empty()) {
            const PdfObject object = std::move(pending.back());
            pending.pop_back();
            if (const PdfRef* r = object.asRef()) {
                if (r->num == catalog_ || pages_.contains(r->num) || form_.contains(r->num) ||
                    annotArrays_.contains(r->num) || dss_.contains(r->num)) {
                    continue;
                }
                if (!protected_.insert(r->num).second) continue;
                PdfObject target;
                try {
                    target = before_.objectWithoutStreamData(r->num);
                } catch (const PdfSyntaxError&) {
                    continue;  // unreadable in the signed revision: compared as it stands
                }
                pending.push_back(std::move(target));
            } else if (const PdfArray* items = object.asArray()) {
                for (const PdfObject& item : *items) pending.push_back(item);
            } else if (const PdfDict* dict = object.dictOrStreamDict()) {
                for (const auto& [key, value] : dict->entries) {
                    if (key != "P" && key != "Parent" && key != "Data") pending.push_back(value);
                }
            }
        }
    }

    // A signed field or one of its widgets: the object itself, its appearances with everything
    // they draw, its signature value, and the parent fields it inherits from.
    void protectFieldObject(const PdfObject& ref, const PdfDict& dict) {
        protectClosure(ref);
        const PdfDict* current = &dict;
        PdfObject holder;
        for (int level = 0; level < PdfReader::kMaxReferenceChain; ++level) {
            const PdfObject* parent = current->get("Parent");
            if (!parent || !parent->asRef()) break;
            if (!protected_.insert(parent->asRef()->num).second) break;
            holder = before_.resolve(*parent);
            current = holder.asDict();
            if (!current) break;
        }
    }

    void protectSignedFields(const PdfDict& oldCatalog) {
        // Through the form's field tree.
        if (const PdfObject* form = oldCatalog.get("AcroForm")) {
            const PdfObject formDict = before_.resolve(*form);
            const PdfDict* d = formDict.asDict();
            const PdfObject* fields = d ? d->get("Fields") : nullptr;
            std::vector<std::pair<PdfObject, int>> pending;
            if (fields) {
                const PdfObject list = before_.resolve(*fields);
                if (const PdfArray* items = list.asArray()) {
                    for (const PdfObject& item : *items) pending.emplace_back(item, 0);
                }
            }
            NumberSet seen;
            while (!pending.empty()) {
                auto [item, depth] = std::move(pending.back());
                pending.pop_back();
                if (depth > PdfParser::kMaxDepth) continue;
                if (const PdfRef* r = item.asRef(); r && !seen.insert(r->num).second) continue;
                const PdfObject field = before_.resolve(item);
                const PdfDict* f = field.asDict();
                if (!f) continue;
                if (isSignedField(*f)) protectFieldObject(item, *f);
                if (const PdfObject* kids = f->get("Kids")) {
                    const PdfObject list = before_.resolve(*kids);
                    if (const PdfArray* items = list.asArray()) {
                        for (const PdfObject& kid : *items) pending.emplace_back(kid, depth + 1);
                    }
                }
            }
        }
        // Through the pages' annotations, for a widget the field tree does not reach.
        for (const PdfReader::Page& page : before_.pages()) {
            const PdfObject* annots = page.dict.get("Annots");
            if (!annots) continue;
            const PdfObject list = before_.resolve(*annots);
            const PdfArray* items = list.asArray();
            if (!items) continue;
            for (const PdfObject& item : *items) {
                const PdfObject annotation = before_.resolve(item);
                const PdfDict* d = annotation.asDict();
                if (d && isName(*d, "Subtype", "Widget") && isSignedField(*d)) {
                    protectFieldObject(item, *d);
                }
            }
        }
    }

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
            } catch (const PdfSyntaxError&) {
                // An unreadable object of the signed revision refers to nothing.
            }
        }
        return false;
    }

    PdfReader& before_;
    PdfReader& after_;
    std::int64_t catalog_ = -1;
    NumberSet form_, dss_, pages_, pageContent_, annotArrays_, appearances_, added_;
    // Objects of fields signed in the signed revision: they may not change at all.
    NumberSet protected_;
};

}  // namespace

bool onlySigningChanges(ByteView file, std::size_t signedEnd) noexcept {
    if (signedEnd > file.size()) return false;
    bool anything = false;
    for (std::size_t i = signedEnd; i < file.size() && !anything; ++i) {
        anything = !PdfParser::isWhite(file[i]);
    }
    if (!anything) return true;
    try {
        // Both revisions are read where they lie: the signed one is a prefix of the file.
        PdfReader before = PdfReader::borrowing(file.first(signedEnd));
        PdfReader after = PdfReader::borrowing(file);
        return Comparison(before, after).run();
    } catch (...) {
        return false;
    }
}

}  // namespace tavremul::PdfModificationCheck
