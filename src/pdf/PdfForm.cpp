/*
 * Recognizes signature and document timestamp dictionaries and flattens the form's field tree into
 * a list in which a parent stands before its kids. The walk keeps its own stack instead of
 * recursing, and what a node hands down (type, value, partial name) sits in a side table that its
 * kids refer to by index. The listed nodes point into objects the reader keeps, so they are usable
 * only while the reader holds those objects.
 */
#include "pdf/PdfForm.h"

#include "foundation/Localization.h"
#include "pdf/PdfNumberFlags.h"
#include "pdf/PdfWorkBudget.h"

namespace tavremul::PdfForm {

namespace {

// Field trees are shallow; a deeper one is refused as too deep to judge.
constexpr int kMaxDepth = 32;

bool isName(const PdfDict& dict, std::string_view key, std::string_view value) {
    const PdfObject* v = dict.get(key);
    return v && v->isName(value);
}

// False as well when the key is missing or its value is not a name; no reference is followed.
bool oneOf(const PdfDict& dict, std::string_view key,
           std::initializer_list<std::string_view> names) {
    const PdfObject* v = dict.get(key);
    if (!v || !v->asName()) return false;
    for (std::string_view n : names) {
        if (*v->asName() == n) return true;
    }
    return false;
}

// The filters the format defines for signature handlers.
bool knownFilter(const PdfDict& dict) {
    return oneOf(
        dict, "Filter",
        {"Adobe.PPKLite", "Adobe.PPKMS", "Entrust.PPKEF", "CICI.SignIt", "VeriSign.PPKVS"});
}

}  // namespace

// Handler, type and subfilter must all agree: /Type /Sig with /SubFilter /ETSI.RFC3161 gives
// nothing, as does a dictionary without /Type.
std::optional<ValueKind> signatureKind(const PdfDict& value) {
    if (!knownFilter(value)) return std::nullopt;
    if (isName(value, "Type", "Sig") &&
        oneOf(value, "SubFilter", {"adbe.pkcs7.detached", "ETSI.CAdES.detached"})) {
        return ValueKind::signature;
    }
    if (isName(value, "Type", "DocTimeStamp") && isName(value, "SubFilter", "ETSI.RFC3161")) {
        return ValueKind::documentTimestamp;
    }
    return std::nullopt;
}

// The nearest entry wins, even one that is null or of an unexpected type. At most 32 dictionaries
// are looked at, the node included, so a /Parent loop ends in null.
PdfObject inherited(PdfReader& reader, const PdfDict& node, std::string_view key) {
    const PdfDict* current = &node;
    PdfObject holder;
    for (int level = 0; level < kMaxDepth; ++level) {
        if (const PdfObject* value = current->get(key)) return *value;
        const PdfObject* parent = current->get("Parent");
        if (!parent) break;
        // Held here because `current` points into it on the next turn.
        holder = reader.resolve(*parent);
        current = holder.asDict();
        if (!current) break;
    }
    return PdfObject();
}

// One shared null lets a node without a value still carry a valid pointer.
const PdfObject& noValue() {
    static const PdfObject null;
    return null;
}

// Empty when the catalog, the form or its /Fields array is missing or of the wrong type.
std::vector<Node> nodes(PdfReader& reader) {
    std::vector<Node> out;
    const PdfObject* rootRef = reader.trailer().get("Root");
    if (!rootRef) return out;
    const PdfObject& catalog = reader.resolvedInPlace(*rootRef);
    const PdfDict* catalogDict = catalog.asDict();
    const PdfObject* formRef = catalogDict ? catalogDict->get("AcroForm") : nullptr;
    if (!formRef) return out;
    const PdfObject& form = reader.resolvedInPlace(*formRef);
    const PdfDict* formDict = form.asDict();
    const PdfObject* fieldsRef = formDict ? formDict->get("Fields") : nullptr;
    if (!fieldsRef) return out;
    const PdfObject& fields = reader.resolvedInPlace(*fieldsRef);
    if (!fields.asArray()) return out;
    reader.readAhead(*fields.asArray());

    // What a node hands down to its kids; shared by all of them.
    struct Inherited {
        std::string_view type;
        const PdfObject* value = &noValue();
        std::string name;
    };
    struct Pending {
        const PdfObject* item;  // in an object the reader keeps
        int depth;
        // An index, since `parents` may move its elements as it grows.
        std::size_t from;  // index into `parents`
    };
    std::vector<Inherited> parents(1);
    std::vector<Pending> pending;
    pending.reserve(fields.asArray()->size());
    out.reserve(fields.asArray()->size());
    // Pushed last to first, so that the first field is popped first and the list keeps document
    // order.
    for (auto it = fields.asArray()->rbegin(); it != fields.asArray()->rend(); ++it) {
        pending.push_back({&*it, 0, 0});
    }
    // Per object number: met as a node, met as a list of kids.
    constexpr std::uint8_t kSeen = 1, kSeenKids = 2;
    PdfNumberFlags seen({&reader});
    while (!pending.empty()) {
        const Pending p = pending.back();
        pending.pop_back();
        // A field deeper than the walk goes is refused, never left out unseen.
        if (p.depth > kMaxDepth) {
            throw PdfSyntaxError(localizedFormat("core_verify_too_deep", "/Kids"));
        }
        // Stops reference loops. A node reached twice keeps what it inherited on the first path.
        if (const PdfRef* r = p.item->asRef(); r && !seen.insert(r->num, kSeen)) continue;
        const PdfObject* object = nullptr;
        try {
            object = &reader.resolvedInPlace(*p.item);
        } catch (const PdfBudgetExceeded&) {
            throw;
        } catch (const PdfSyntaxError&) {
            if (reader.needsRepair()) throw;
            continue;  // an unreadable node holds nothing a reader could show
        }
        const PdfDict* dict = object->asDict();
        if (!dict) continue;
        // Valid only until `parents` grows below; nothing may read it after that.
        const Inherited& up = parents[p.from];
        Node node;
        if (const PdfRef* r = p.item->asRef()) node.number = r->num;
        node.dict = dict;
        const PdfObject* type = dict->get("FT");
        // An /FT that is no name falls back to the inherited type, while an own /V replaces the
        // inherited one whatever it holds.
        node.type = type && type->asName() ? *type->asName() : up.type;
        const PdfObject* value = dict->get("V");
        node.value = value ? value : up.value;
        node.name = up.name;
        if (const PdfObject* t = dict->get("T")) {
            if (auto text = t->textValue()) {
                // "a" above "b" gives "a.b"; a node without /T keeps its parent's name.
                node.name = node.name.empty() ? *text : node.name + "." + *text;
            }
        }
        node.widget = isName(*dict, "Subtype", "Widget");
        if (reader.budget()) reader.budget()->chargeObjects(1);
        if (const PdfObject* kids = dict->get("Kids")) {
            // A list of kids shared by several nodes is walked once: its nodes are the same.
            if (const PdfRef* r = kids->asRef(); r && !seen.insert(r->num, kSeenKids)) {
                out.push_back(std::move(node));
                continue;
            }
            const PdfObject& list = reader.resolvedInPlace(*kids);
            if (const PdfArray* items = list.asArray(); items && !items->empty()) {
                // Taken before the push, so it is the index of the entry added next.
                const std::size_t from = parents.size();
                parents.push_back({node.type, node.value, node.name});
                for (auto it = items->rbegin(); it != items->rend(); ++it) {
                    pending.push_back({&*it, p.depth + 1, from});
                }
            }
        }
        out.push_back(std::move(node));
    }
    return out;
}

}  // namespace tavremul::PdfForm
