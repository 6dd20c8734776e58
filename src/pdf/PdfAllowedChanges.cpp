#include "pdf/PdfAllowedChanges.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "foundation/Localization.h"
#include "pdf/PdfForm.h"
#include "pdf/PdfParser.h"
#include "pdf/PdfWorkBudget.h"
#include "signature/XmlSupport.h"

namespace tavremul::PdfAllowedChanges {

namespace {

using PdfRevisionDiff::Difference;
using PdfRevisionDiff::Node;
using Kind = Difference::Kind;

// The path of a difference: the nodes from the trailer's child down, and their keys (empty for
// array elements).
struct Path {
    std::vector<const Node*> nodes;
    std::vector<std::string_view> keys;

    Path(const Context& c, const Difference& d) {
        for (const std::int32_t n : c.diff.chain(d.node)) {
            nodes.push_back(&c.diff.nodes[static_cast<std::size_t>(n)]);
            keys.push_back(nodes.back()->key);
        }
    }
    std::size_t size() const { return keys.size(); }
    // Whether the path begins with these keys ("" stands for any array element).
    bool startsWith(std::initializer_list<std::string_view> prefix) const {
        if (prefix.size() > keys.size()) return false;
        std::size_t i = 0;
        for (const std::string_view k : prefix) {
            if (k != keys[i] && !(k.empty() && keys[i].empty())) return false;
            ++i;
        }
        return true;
    }
    bool is(std::initializer_list<std::string_view> whole) const {
        return whole.size() == keys.size() && startsWith(whole);
    }
};

const PdfDict* dictOf(const PdfObject* value) {
    return value ? value->dictOrStreamDict() : nullptr;
}

// The dictionary a node holds in one revision; a node reached through an object that reads the
// same in both may hold only its number.
const PdfDict* dictAt(PdfReader& reader, const Node& node, bool after) {
    if (const PdfDict* d = dictOf(after ? node.after : node.before)) return d;
    const std::optional<std::int64_t> num = after ? node.afterNum : node.beforeNum;
    if (!num) return nullptr;
    const PdfReader::Entry* entry = reader.findEntry(*num);
    const std::int64_t gen =
        entry && entry->kind == PdfReader::Entry::Kind::Offset ? entry->gen() : 0;
    return dictOf(&reader.resolvedInPlace(PdfObject::ref(*num, gen)));
}

// A field's /FT or another inherited key, own or from its parents (bounded: a cycle of parents
// gives none).
const PdfObject* inherited(PdfReader& reader, const PdfDict* dict, std::string_view key) {
    for (int depth = 0; dict && depth < 64; ++depth) {
        if (const PdfObject* v = dict->get(key)) return &reader.resolvedInPlace(*v);
        const PdfObject* parent = dict->get("Parent");
        dict = parent ? dictOf(&reader.resolvedInPlace(*parent)) : nullptr;
    }
    return nullptr;
}

std::string_view fieldType(PdfReader& reader, const PdfDict* dict) {
    const PdfObject* type = inherited(reader, dict, "FT");
    return type && type->asName() ? std::string_view(*type->asName()) : std::string_view();
}

bool hasActions(const PdfDict& dict) {
    return dict.has("A") || dict.has("AA");
}

// The signing step a field's value names: a later signature, a later document timestamp, or
// none of them.
enum class Signer { none, signature, timestamp };

Signer laterSigner(const Context& c, const PdfObject* value) {
    const PdfRef* r = value ? value->asRef() : nullptr;
    if (!r) return Signer::none;
    if (c.later.signatures.contains(r->num)) return Signer::signature;
    if (c.later.timestamps.contains(r->num)) return Signer::timestamp;
    return Signer::none;
}

// The stored /V of a field, own or inherited, as a reference when it is one.
const PdfObject* storedValue(PdfReader& reader, const PdfDict* dict) {
    for (int depth = 0; dict && depth < 64; ++depth) {
        if (const PdfObject* v = dict->get("V")) return v;
        const PdfObject* parent = dict->get("Parent");
        dict = parent ? dictOf(&reader.resolvedInPlace(*parent)) : nullptr;
    }
    return nullptr;
}

// Level 1 lets only document timestamps sign; the others let any later signing step sign.
bool signingPermitted(const Context& c, Signer signer) {
    if (c.certification && *c.certification == 1) return signer == Signer::timestamp;
    return true;
}

// A signature field a later update added: of type /Sig, running no action.
bool newSignatureField(const Context& c, const PdfObject* value) {
    const PdfDict* d = dictOf(value);
    if (!d || hasActions(*d) || fieldType(c.after, d) != "Sig") return false;
    // Whatever value it holds is its own (the field is new); what it shows is the views' to
    // judge. Under level 1 only a document timestamp may sign it.
    const Signer signer = laterSigner(c, storedValue(c.after, d));
    return !c.certification || *c.certification != 1 || signer == Signer::timestamp;
}

bool newSignatureWidget(const Context& c, const PdfObject* value) {
    const PdfDict* d = dictOf(value);
    if (!d) return false;
    const PdfObject* subtype = d->get("Subtype");
    return subtype && subtype->isName("Widget") && newSignatureField(c, value);
}

bool allOf(const Context& c, const PdfObject* array,
           bool (*each)(const Context&, const PdfObject*)) {
    const PdfArray* items = array ? array->asArray() : nullptr;
    if (!items) return false;
    return std::all_of(items->begin(), items->end(), [&](const PdfObject& item) {
        return each(c, &c.after.resolvedInPlace(item));
    });
}

// ---- the rules ----

bool trailerBookkeeping(const Context& c, const Difference& d) {
    const Path p(c, d);
    if (p.is({"Size"}) || p.is({"Prev"}) || p.is({"XRefStm"})) return true;
    // The identifier's second half changes with every update; a file without one may get one.
    if (p.is({"ID"}) && d.kind == Kind::added) return true;
    return p.is({"ID", ""}) && d.kind == Kind::changed && p.nodes[1]->index == 1;
}

bool validationData(const Context& c, const Difference& d) {
    return Path(c, d).startsWith({"Root", "DSS"});
}

bool validationDataExtensions(const Context& c, const Difference& d) {
    const Path p(c, d);
    const auto developer = [](std::string_view key) { return key == "ESIC" || key == "ADBE"; };
    if (p.is({"Root", "Extensions"}) && d.kind == Kind::added) {
        const PdfDict* added = dictOf(p.nodes.back()->after);
        return added &&
               std::all_of(added->entries.begin(), added->entries.end(),
                           [&](const auto& e) { return e.first == "Type" || developer(e.first); });
    }
    return p.startsWith({"Root", "Extensions"}) && p.size() >= 3 && developer(p.keys[2]);
}

bool documentInformationDates(const Context& c, const Difference& d) {
    const Path p(c, d);
    return p.is({"Info", "ModDate"}) || p.is({"Info", "Producer"});
}

bool titleShown(PdfReader& reader) {
    const PdfObject* root = reader.trailer().get("Root");
    const PdfDict* catalog = root ? dictOf(&reader.resolvedInPlace(*root)) : nullptr;
    const PdfObject* prefs = catalog ? catalog->get("ViewerPreferences") : nullptr;
    const PdfDict* p = prefs ? dictOf(&reader.resolvedInPlace(*prefs)) : nullptr;
    const PdfObject* shown = p ? p->get("DisplayDocTitle") : nullptr;
    const PdfObject* value = shown ? &reader.resolvedInPlace(*shown) : nullptr;
    return value && value->asBool() && *value->asBool();
}

// The title of the document information is shown only where the viewer is asked to show it
// (the views compare it then); tools that rewrite the information set it otherwise.
bool documentTitleNotShown(const Context& c, const Difference& d) {
    // A certification of level 1 holds even what no viewer shows.
    if (c.certification && *c.certification == 1) return false;
    return Path(c, d).is({"Info", "Title"}) && !titleShown(c.before) && !titleShown(c.after);
}

bool metadataDates(const Context& c, const Difference& d) {
    const Path p(c, d);
    if (!p.is({"Root", "Metadata"}) || d.kind != Kind::content) return false;
    const PdfStream* b = p.nodes.back()->before ? p.nodes.back()->before->asStream() : nullptr;
    const PdfStream* a = p.nodes.back()->after ? p.nodes.back()->after->asStream() : nullptr;
    if (!b || !a) return false;
    try {
        return sameMetadata(c.before.decode(b->dict, b->data), c.after.decode(a->dict, a->data));
    } catch (const PdfBudgetExceeded&) {
        throw;
    } catch (const PdfSyntaxError&) {
        return false;
    }
}

bool newSignatureFields(const Context& c, const Difference& d) {
    const Path p(c, d);
    if (d.kind != Kind::added) return false;
    if (p.is({"Root", "AcroForm", "Fields", ""}))
        return newSignatureField(c, p.nodes.back()->after);
    if (p.is({"Root", "AcroForm", "Fields"}))
        return allOf(c, p.nodes.back()->after, newSignatureField);
    return false;
}

bool newSignatureWidgets(const Context& c, const Difference& d) {
    if (d.kind != Kind::added) return false;
    const Path p(c, d);
    const std::size_t n = p.size();
    if (n >= 2 && p.keys[n - 1].empty() && p.keys[n - 2] == "Annots") {
        return newSignatureWidget(c, p.nodes.back()->after);
    }
    if (n >= 1 && p.keys[n - 1] == "Annots")
        return allOf(c, p.nodes.back()->after, newSignatureWidget);
    return false;
}

// A form created for signing holds signature fields and what signers write beside them.
bool formForSigning(const Context& c, const Difference& d) {
    const Path p(c, d);
    if (p.is({"Root", "AcroForm"}) && d.kind == Kind::added) {
        const PdfDict* form = dictOf(p.nodes.back()->after);
        if (!form) return false;
        for (const auto& [key, value] : form->entries) {
            if (key == "Fields") {
                if (!allOf(c, &c.after.resolvedInPlace(value), newSignatureField)) return false;
            } else if (key != "SigFlags" && key != "DA" && key != "DR") {
                return false;
            }
        }
        return true;
    }
    if (p.is({"Root", "AcroForm", "SigFlags"})) return d.kind != Kind::removed;
    return p.is({"Root", "AcroForm", "DA"}) && d.kind == Kind::added;
}

// A default resource added that no field of the signed revision names in its default
// appearance (nor the form's own, where a field takes it): it serves new fields only.
bool newDefaultResource(const Context& c, const Difference& d) {
    if (d.kind != Kind::added) return false;
    const Path p(c, d);
    if (!p.startsWith({"Root", "AcroForm", "DR"}) || p.size() > 5) return false;
    std::vector<std::string> appearances;
    const auto take = [&](const PdfDict* dict) {
        const PdfObject* da = dict ? dict->get("DA") : nullptr;
        const Bytes* text = da ? c.before.resolvedInPlace(*da).asString() : nullptr;
        if (text) appearances.emplace_back(text->begin(), text->end());
    };
    // The form's own style counts where a field that viewers draw text into has none of its
    // own nor from a parent; a signature field draws no text.
    bool formStyleUsed = false;
    for (const PdfForm::Node& node : PdfForm::nodes(c.before)) {
        if (node.type == "Sig") continue;
        take(node.dict);
        if (!node.widget || formStyleUsed) continue;
        bool styled = false;
        const PdfDict* d = node.dict;
        for (int depth = 0; d && depth < 64 && !styled; ++depth) {
            styled = d->has("DA");
            const PdfObject* parent = d->get("Parent");
            d = parent ? dictOf(&c.before.resolvedInPlace(*parent)) : nullptr;
        }
        formStyleUsed = !styled;
    }
    if (formStyleUsed) take(dictAt(c.before, *p.nodes[1], false));
    const auto unnamed = [&](std::string_view name) {
        const std::string mark = "/" + std::string(name);
        return std::none_of(appearances.begin(), appearances.end(), [&](const std::string& da) {
            for (std::size_t at = da.find(mark); at != std::string::npos;
                 at = da.find(mark, at + 1)) {
                const std::size_t end = at + mark.size();
                if (end == da.size() || PdfParser::isWhite(static_cast<std::uint8_t>(da[end])) ||
                    PdfParser::isDelimiter(static_cast<std::uint8_t>(da[end]))) {
                    return true;
                }
            }
            return false;
        });
    };
    if (p.size() == 5) return unnamed(p.keys[4]);
    // A category or the whole resources: every name in them.
    std::vector<const PdfDict*> categories;
    const PdfDict* added = dictOf(p.nodes.back()->after);
    if (!added) return false;
    if (p.size() == 4) {
        categories.push_back(added);
    } else {
        for (const auto& entry : added->entries) {
            const PdfDict* category = dictOf(&c.after.resolvedInPlace(entry.second));
            if (!category) return false;
            categories.push_back(category);
        }
    }
    for (const PdfDict* category : categories) {
        for (const auto& entry : category->entries) {
            if (!unnamed(entry.first)) return false;
        }
    }
    return true;
}

// The nearest node above the difference (or it) whose key is one of `keys`, with the dictionary
// holding it: the field or widget.
struct Holder {
    const Node* node = nullptr;
    const Node* holder = nullptr;
};
Holder nearestKey(const Path& p, std::initializer_list<std::string_view> keys) {
    for (std::size_t i = p.size(); i-- > 1;) {
        if (std::find(keys.begin(), keys.end(), p.keys[i]) != keys.end()) {
            return {p.nodes[i], p.nodes[i - 1]};
        }
    }
    return {};
}

bool signatureValue(const Context& c, const Difference& d) {
    const Path p(c, d);
    if (d.kind != Kind::added || p.size() < 2 || p.keys.back() != "V") return false;
    const PdfDict* field = dictAt(c.after, *p.nodes[p.size() - 2], true);
    if (fieldType(c.after, field) != "Sig") return false;
    const PdfDict* was = dictAt(c.before, *p.nodes[p.size() - 2], false);
    if (storedValue(c.before, was)) return false;  // a field signed before is not signed again
    const PdfObject* value = field->get("V");
    const Signer signer = laterSigner(c, value);
    return signer != Signer::none && signingPermitted(c, signer);
}

bool signedFieldAppearance(const Context& c, const Difference& d) {
    const Path p(c, d);
    // Signing sets its appearance, and some signers its modification date.
    const Holder h = nearestKey(p, {"AP", "AS", "M"});
    if (!h.node || (h.node->key == "M" && h.node != p.nodes.back())) return false;
    const PdfDict* widget = dictAt(c.after, *h.holder, true);
    if (fieldType(c.after, widget) != "Sig") return false;
    const Signer signer = laterSigner(c, storedValue(c.after, widget));
    return signer != Signer::none && signingPermitted(c, signer) &&
           !storedValue(c.before, dictAt(c.before, *h.holder, false));
}

bool formFilling(const Context& c, const Difference& d) {
    if (!c.certification || *c.certification < 2) return false;
    const Path p(c, d);
    const Holder h = nearestKey(p, {"V", "AP", "AS"});
    if (!h.node) return false;
    const auto filled = [](std::string_view type) {
        return type == "Tx" || type == "Ch" || type == "Btn";
    };
    return filled(fieldType(c.after, dictAt(c.after, *h.holder, true))) &&
           filled(fieldType(c.before, dictAt(c.before, *h.holder, false)));
}

bool nonWidgetAnnotation(const PdfDict* d) {
    if (!d) return false;
    const PdfObject* subtype = d->get("Subtype");
    return subtype && subtype->asName() && !subtype->isName("Widget");
}

bool annotations(const Context& c, const Difference& d) {
    if (!c.certification || *c.certification != 3) return false;
    const Path p(c, d);
    // Added or removed as a whole, or anything within one an /Annots array holds.
    for (std::size_t i = 1; i < p.size(); ++i) {
        if (!p.keys[i].empty() || p.keys[i - 1] != "Annots") continue;
        const Node& at = *p.nodes[i];
        const bool before = d.kind == Kind::added && i + 1 == p.size()
                                ? true
                                : nonWidgetAnnotation(dictAt(c.before, at, false));
        const bool after = d.kind == Kind::removed && i + 1 == p.size()
                               ? true
                               : nonWidgetAnnotation(dictAt(c.after, at, true));
        if (before && after) return true;
    }
    if (d.kind == Kind::added && p.size() > 0 && p.keys.back() == "Annots") {
        return allOf(c, p.nodes.back()->after, [](const Context&, const PdfObject* v) {
            return nonWidgetAnnotation(dictOf(v));
        });
    }
    return false;
}

constexpr std::array kRules{
    Rule{"trailer bookkeeping", trailerBookkeeping},
    Rule{"validation data", validationData},
    Rule{"validation data extensions", validationDataExtensions},
    Rule{"document information dates", documentInformationDates},
    Rule{"document title not shown", documentTitleNotShown},
    Rule{"metadata dates", metadataDates},
    Rule{"new signature fields", newSignatureFields},
    Rule{"new signature widgets", newSignatureWidgets},
    Rule{"form for signing", formForSigning},
    Rule{"new default resource", newDefaultResource},
    Rule{"signature value", signatureValue},
    Rule{"signed field appearance", signedFieldAppearance},
    Rule{"form filling", formFilling},
    Rule{"annotations", annotations, true},
};

// ---- XMP ----

constexpr std::string_view kXmp = "http://ns.adobe.com/xap/1.0/";
constexpr std::string_view kXmpMM = "http://ns.adobe.com/xap/1.0/mm/";
constexpr std::string_view kPdfNs = "http://ns.adobe.com/pdf/1.3/";

bool rewritten(const xmlNs* ns, const xmlChar* localName) {
    if (!ns || !ns->href) return false;
    const std::string_view uri(reinterpret_cast<const char*>(ns->href));
    const std::string_view name(reinterpret_cast<const char*>(localName));
    if (uri == kXmp) return name == "ModifyDate" || name == "MetadataDate";
    if (uri == kXmpMM) return name == "InstanceID" || name == "History";
    if (uri == kPdfNs) return name == "Producer";
    return false;
}

void appendCounted(std::string& out, std::string_view text) {
    out += std::to_string(text.size());
    out += ':';
    out += text;
}

constexpr std::string_view kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

// Whether the element holds properties: those rewritten are left out there only (one written
// anywhere else, say inside a value, changes how readers take that value).
bool description(const xmlNode* node) {
    return node && node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
           reinterpret_cast<const char*>(node->ns->href) == kRdf &&
           std::string_view(reinterpret_cast<const char*>(node->name)) == "Description";
}

// Elements by namespace and local name with their attributes sorted, text without the white
// space between elements; comments and processing instructions (the packet wrapper) left out.
void canonical(const xmlNode* node, std::string& out, int depth) {
    if (depth > 256) throw PdfSyntaxError("metadata nested too deeply");
    for (; node; node = node->next) {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            const std::string_view text(reinterpret_cast<const char*>(node->content));
            if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
            out += 'T';
            appendCounted(out, text);
            continue;
        }
        if (node->type == XML_COMMENT_NODE || node->type == XML_PI_NODE) continue;
        if (node->type != XML_ELEMENT_NODE) {
            // Anything else (an entity reference left unexpanded ...) counts as it stands.
            out += 'X';
            appendCounted(out, std::to_string(static_cast<int>(node->type)));
            appendCounted(out, node->name ? reinterpret_cast<const char*>(node->name) : "");
            appendCounted(out, node->content ? reinterpret_cast<const char*>(node->content) : "");
            continue;
        }
        if (description(node->parent) && rewritten(node->ns, node->name)) continue;
        out += 'E';
        appendCounted(
            out, node->ns && node->ns->href ? reinterpret_cast<const char*>(node->ns->href) : "");
        appendCounted(out, reinterpret_cast<const char*>(node->name));
        std::map<std::string, std::string> attributes;
        for (const xmlAttr* a = node->properties; a; a = a->next) {
            if (description(node) && rewritten(a->ns, a->name)) continue;
            std::string key =
                a->ns && a->ns->href ? reinterpret_cast<const char*>(a->ns->href) : "";
            key += ' ';
            key += reinterpret_cast<const char*>(a->name);
            std::string value;
            for (const xmlNode* t = a->children; t; t = t->next) {
                if (t->content) value += reinterpret_cast<const char*>(t->content);
            }
            attributes.emplace(std::move(key), std::move(value));
        }
        for (const auto& [key, value] : attributes) {
            out += 'A';
            appendCounted(out, key);
            appendCounted(out, value);
        }
        out += '(';
        canonical(node->children, out, depth + 1);
        out += ')';
    }
}

}  // namespace

std::span<const Rule> rules() {
    return kRules;
}

const Rule* explain(const Context& context, const Difference& difference) {
    for (const Rule& rule : kRules) {
        if (rule.explains(context, difference)) return &rule;
    }
    return nullptr;
}

std::string describe(const PdfRevisionDiff::Result& diff, const Difference& difference) {
    const std::string path = diff.path(difference.node);
    switch (difference.kind) {
        case Kind::added:
            return localizedFormat("core_verify_change_object_added", path);
        case Kind::removed:
            return localizedFormat("core_verify_change_object_removed", path);
        case Kind::content:
        case Kind::changed:
            break;
    }
    return localizedFormat("core_verify_change_object", path);
}

bool sameMetadata(ByteView before, ByteView after) {
    if (std::equal(before.begin(), before.end(), after.begin(), after.end())) return true;
    std::string texts[2];
    const ByteView packets[2] = {before, after};
    for (int i = 0; i < 2; ++i) {
        try {
            const XmlSupport::Document doc = XmlSupport::parse(packets[i]);
            // A document type declaration can give entities and default attributes that
            // readers of the packet apply and the tree here does not hold: such a packet is
            // the same only byte for byte.
            if (doc->intSubset || doc->extSubset) return false;
            canonical(xmlDocGetRootElement(doc.get()), texts[i], 0);
        } catch (const Error&) {
            return false;
        }
    }
    return texts[0] == texts[1];
}

}  // namespace tavremul::PdfAllowedChanges
