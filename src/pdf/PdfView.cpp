#include "pdf/PdfView.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <new>
#include <span>
#include <string_view>

#include "pdf/PdfForm.h"
#include "pdf/PdfThreads.h"
#include "pdf/PdfWorkBudget.h"

namespace tavremul {

namespace {

// How deep references may nest on one path (resources inside forms inside resources ...). Far
// beyond what producers write; a deeper chain is refused rather than followed on the stack.
constexpr int kMaxReferenceDepth = 400;
constexpr int kMaxInheritance = 32;

// Catalog entries that change nothing a viewer shows or does: the pages and the form have views
// of their own, validation data and extensions are the verifier's, and metadata, structure and
// threads are not shown.
constexpr std::string_view kNotShown[] = {
    "Type",     "Pages",          "AcroForm", "DSS",     "Extensions", "Metadata",
    "Outlines", "StructTreeRoot", "MarkInfo", "Threads", "PieceInfo",  "SpiderInfo",
};

bool notShown(std::string_view key) {
    return std::find(std::begin(kNotShown), std::end(kNotShown), key) != std::end(kNotShown);
}

// Written with to_chars, never printf: the digest must not depend on the user's locale.
void appendNumber(std::string& out, double value) {
    char text[48];
    std::to_chars_result written{};
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
        written = std::to_chars(text, text + sizeof text, static_cast<long long>(value));
    } else {
        written = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 9);
    }
    out += 'd';
    out.append(text, written.ptr);
    out += ';';
}

void appendSized(std::string& out, char tag, std::string_view bytes) {
    out += tag;
    out += std::to_string(bytes.size());
    out += ':';
    out.append(bytes.data(), bytes.size());
}

// SHA-256 with the method fetched once and one context per thread: a view digests hundreds of
// thousands of short texts, and looking the method up for each costs more than the hashing.
void digestInto(std::string_view text, unsigned char (&out)[EVP_MAX_MD_SIZE]) {
    static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> method(
        EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
        EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned int length = 0;
    // Only an allocation failure inside OpenSSL makes any of these fail.
    if (!method || !context || EVP_DigestInit_ex2(context.get(), method.get(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), out, &length) != 1 || length < 16) {
        throw std::bad_alloc();
    }
}

// The digest as 16 bytes of a text being written.
std::string digestOf(std::string_view text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    digestInto(text, out);
    return std::string(reinterpret_cast<const char*>(out), 16);
}

PdfView::Token tokenOf(std::string_view text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    digestInto(text, out);
    PdfView::Token token;
    std::copy_n(out, token.bytes.size(), token.bytes.begin());
    return token;
}

bool rectHasArea(const PdfObject& rect) {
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

const PdfObject& viewNullObject() {
    static const PdfObject null;
    return null;
}

// Entries added to a dictionary for its digest (what it inherits), by key.
using Extra = std::pair<std::string_view, const PdfObject*>;

// The entries that filling in a form or signing a field changes.
constexpr std::string_view kChanging[] = {"V", "AP", "AS", "M"};

struct Marks {
    PdfView::Token kept;      // the digest of the other entries
    PdfView::Token changing;  // the digest of these entries; empty when there are none
};

// Whether the canonical text of a value depends on the value alone: it names no other object but
// through a back pointer (left out of every dictionary's text), and holds no stream. A field
// judged without its kids leaves /Kids out as well (`withoutKids`, for the dictionary itself).
bool selfContained(const PdfDict& dict, int depth = 0, bool withoutKids = false);

bool selfContained(const PdfObject& value, int depth) {
    if (depth > PdfParser::kMaxDepth) return false;
    if (value.asRef() || value.asStream()) return false;
    if (const PdfArray* items = value.asArray()) {
        return std::all_of(items->begin(), items->end(),
                           [&](const PdfObject& item) { return selfContained(item, depth + 1); });
    }
    if (const PdfDict* dict = value.asDict()) return selfContained(*dict, depth);
    return true;
}

bool selfContained(const PdfDict& dict, int depth, bool withoutKids) {
    for (const auto& [key, entry] : dict.entries) {
        if ((key == "Parent" || key == "P") && entry.asRef()) continue;
        if (withoutKids && key == "Kids") continue;
        if (!selfContained(entry, depth + 1)) return false;
    }
    return true;
}

// What a dictionary was given, told apart by the canonical text of the given entries: the text
// itself when it fits (most are one name, as the /FT a widget inherits), else its digest. The
// length tells the two apart, so no text can be taken for another.
struct Given {
    PdfView::Token token;
    std::uint8_t length = 0;  // of the text up to 16 bytes (0: given nothing); kDigest
    static constexpr std::uint8_t kDigest = 0xFF;
    bool operator==(const Given&) const = default;
};

Given givenOf(std::string_view text) {
    Given given;
    if (text.size() <= given.token.bytes.size()) {
        std::copy(text.begin(), text.end(), given.token.bytes.begin());
        given.length = static_cast<std::uint8_t>(text.size());
    } else {
        given.token = tokenOf(text);
        given.length = Given::kDigest;
    }
    return given;
}

// The canonical digests of one reader's objects.
class Canon {
public:
    Canon(PdfReader& reader, PdfWorkBudget* budget) : reader_(reader), budget_(budget) {}

    void setPages(const std::vector<PdfRef>& pages) {
        for (std::size_t i = 0; i < pages.size(); ++i) {
            pageIndex_.emplace(pages[i].num, static_cast<std::int64_t>(i));
        }
    }

    // The digest of a value, references followed. Keys in `skip` are left out of a dictionary at
    // the top.
    PdfView::Token token(const PdfObject& value,
                         std::initializer_list<std::string_view> skip = {}) {
        std::string out;
        int low = kNoCycle;
        append(out, value, 0, low, skip);
        return tokenOf(out);
    }

    // The same as token() of the dictionary with the `extra` entries (keys it does not hold)
    // added, without copying it.
    PdfView::Token token(const PdfDict& dict, std::span<const Extra> extra,
                         std::initializer_list<std::string_view> skip = {}) {
        std::string text;
        int low = kNoCycle;
        appendDict(text, dict, 0, low, skip, extra);
        std::string out;
        appendNested(out, text);
        return tokenOf(out);
    }

    // What a dictionary (with the `extra` entries added) is as an annotation or a field: the
    // digest of the entries that filling in or signing leaves alone, and the mark of the others
    // (empty when it has none). /Kids is left out when `withoutKids`.
    Marks marks(const PdfDict& dict, std::span<const Extra> extra, bool withoutKids) {
        const std::vector<Extra> sorted =
            withoutKids ? sortedEntries(dict, extra, {"Kids"}) : sortedEntries(dict, extra, {});
        std::string kept = "<", changing;
        int low = kNoCycle;
        for (const auto& [key, value] : sorted) {
            const bool changes =
                std::find(std::begin(kChanging), std::end(kChanging), key) != std::end(kChanging);
            std::string& out = changes ? changing : kept;
            appendSized(out, 'k', key);
            append(out, *value, 1, low);
        }
        kept += '>';
        Marks result;
        result.kept = tokenOf(kept);
        if (!changing.empty()) result.changing = tokenOf(changing);
        return result;
    }

    // The canonical text of entries given to a dictionary, in their order.
    std::string entriesText(std::span<const Extra> extra) {
        std::string out;
        int low = kNoCycle;
        for (const auto& [key, value] : extra) {
            appendSized(out, 'k', key);
            append(out, *value, 1, low);
        }
        return out;
    }

    // How many references the texts made and the values resolved so far have followed: what is
    // made while it stays the same depends on values alone.
    std::uint64_t references() const { return references_; }

    // The object a value names, references followed (null for a free or missing one), checked for
    // keys given twice. Held by the reader or by this object (a stream, without its data), or
    // `value` itself when it is no reference.
    const PdfObject& resolve(const PdfObject& value) {
        if (const PdfRef* r = value.asRef()) {
            ++references_;
            return load(*r);
        }
        return value;
    }

private:
    static constexpr int kNoCycle = 1 << 30;

    void charge(std::uint64_t amount = 1) {
        if (budget_) budget_->chargeObjects(amount);
    }

    // Whether the reference names a listed object; throws PdfAmbiguous where its generation is
    // not the one listed.
    bool listed(const PdfRef& r) const {
        const PdfReader::Entry* entry = reader_.findEntry(r.num);
        if (!entry || entry->kind == PdfReader::Entry::Kind::Free) return false;
        const std::int64_t gen = entry->kind == PdfReader::Entry::Kind::Offset ? entry->gen() : 0;
        if (gen != r.gen) throw PdfAmbiguous(PdfAmbiguous::Why::generation, r.num);
        return true;
    }

    static const PdfObject& checked(const PdfObject& object, std::int64_t num) {
        if (const PdfDict* d = object.dictOrStreamDict(); d && d->repeatedKey) {
            throw PdfAmbiguous(PdfAmbiguous::Why::repeatedKey, num);
        }
        return object;
    }

    // The object without stream data. Each object is read once and not copied: the view looks
    // at most of them more than once, and the reader keeps what is not a stream.
    const PdfObject& load(const PdfRef& r) {
        if (!listed(r)) return viewNullObject();
        if (const PdfObject* kept = reader_.cached(r.num); kept && !kept->asStream()) {
            return checked(*kept, r.num);
        }
        if (const auto known = streamHeads_.find(r.num); known != streamHeads_.end()) {
            return known->second;
        }
        PdfObject object = reader_.objectWithoutStreamData(r.num);
        checked(object, r.num);
        if (const PdfObject* kept = reader_.cached(r.num); kept && !kept->asStream()) {
            return *kept;
        }
        if (const PdfStream* s = object.asStream(); s && !s->data.empty()) {
            object = PdfObject::stream(s->dict, {});  // a stream the reader kept whole
        }
        return streamHeads_.emplace(r.num, std::move(object)).first->second;
    }

    PdfObject loadWithData(const PdfRef& r) {
        if (!listed(r)) return PdfObject();
        PdfObject object = reader_.objectUncached(r.num);
        checked(object, r.num);
        return object;
    }

    // A container stands for its text when that is short and for the text's digest otherwise: a
    // digest keeps what nests and is shared from growing with every level, and most containers
    // (a rectangle, a border, a small dictionary) are shorter than the digest costs to make. The
    // rule depends on the text alone, so a value gives the same mark written directly or as an
    // object of its own, and the two forms cannot be taken for each other.
    static void appendNested(std::string& out, const std::string& text) {
        if (text.size() <= kInlineText) {
            appendSized(out, 'L', text);
        } else {
            out += 'H';
            out += digestOf(text);
        }
    }
    static constexpr std::size_t kInlineText = 64;

    // Appends the canonical text of `value`; `low` becomes the lowest stack depth a reference
    // inside it went back to (a cycle), so that only values that do not depend on their path are
    // remembered.
    void append(std::string& out, const PdfObject& value, int depth, int& low,
                std::initializer_list<std::string_view> skip = {}) {
        if (depth > PdfParser::kMaxDepth + kMaxReferenceDepth) {
            throw PdfSyntaxError("nesting too deep");
        }
        switch (value.kind()) {
            case PdfObject::Kind::Null:
                out += 'n';
                return;
            case PdfObject::Kind::Bool:
                out += *value.asBool() ? "bt" : "bf";
                return;
            case PdfObject::Kind::Int:
                appendNumber(out, static_cast<double>(*value.asInt()));
                return;
            case PdfObject::Kind::Real:
                appendNumber(out, *value.asReal());
                return;
            case PdfObject::Kind::String: {
                const Bytes& b = *value.asString();
                appendSized(out, 's',
                            std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
                return;
            }
            case PdfObject::Kind::Name:
                appendSized(out, '/', *value.asName());
                return;
            case PdfObject::Kind::Array: {
                // Arrays and dictionaries stand for the digest of their contents, written
                // directly or as objects of their own alike.
                std::string text = "[";
                for (const PdfObject& item : *value.asArray()) append(text, item, depth + 1, low);
                appendNested(out, text);
                return;
            }
            case PdfObject::Kind::Dict: {
                std::string text;
                appendDict(text, *value.asDict(), depth, low, skip);
                appendNested(out, text);
                return;
            }
            case PdfObject::Kind::Stream:
                // Streams are indirect; one met directly is judged by its dictionary and data.
                appendDict(out, value.asStream()->dict, depth, low, {"Length"});
                appendSized(
                    out, 'D',
                    std::string_view(reinterpret_cast<const char*>(value.asStream()->data.data()),
                                     value.asStream()->data.size()));
                return;
            case PdfObject::Kind::Ref:
                appendRef(out, *value.asRef(), depth, low);
                return;
        }
    }

    void appendDict(std::string& out, const PdfDict& dict, int depth, int& low,
                    std::initializer_list<std::string_view> skip,
                    std::span<const Extra> extra = {}) {
        const std::vector<Extra> sorted = sortedEntries(dict, extra, skip);
        out += '<';
        for (const auto& [key, value] : sorted) {
            appendSized(out, 'k', key);
            append(out, *value, depth + 1, low);
        }
        out += '>';
    }

    // The entries of a dictionary and the `extra` ones, by key, without those in `skip` and the
    // back pointers.
    std::vector<Extra> sortedEntries(const PdfDict& dict, std::span<const Extra> extra,
                                     std::initializer_list<std::string_view> skip) {
        if (dict.repeatedKey)
            throw PdfAmbiguous(PdfAmbiguous::Why::repeatedKey, stack_.empty() ? 0 : stack_.back());
        std::vector<Extra> sorted;
        sorted.reserve(dict.entries.size() + extra.size());
        const auto add = [&](std::string_view key, const PdfObject& value) {
            if (std::find(skip.begin(), skip.end(), key) != skip.end()) return;
            // Back pointers (a node's parent, an annotation's page) lead to what is judged on its
            // own; following them would make every part depend on the whole.
            if ((key == "Parent" || key == "P") && value.asRef()) return;
            sorted.emplace_back(key, &value);
        };
        for (const auto& entry : dict.entries) add(entry.first, entry.second);
        for (const auto& [key, value] : extra) add(key, *value);
        std::sort(sorted.begin(), sorted.end(),
                  [](const Extra& a, const Extra& b) { return a.first < b.first; });
        return sorted;
    }

    void appendRef(std::string& out, const PdfRef& r, int depth, int& low) {
        ++references_;
        charge();
        // A page is named by its place in the document: its content is judged as a page.
        if (const auto page = pageIndex_.find(r.num); page != pageIndex_.end()) {
            out += "p" + std::to_string(page->second) + ";";
            return;
        }
        if (const auto known = memo_.find(r.num); known != memo_.end()) {
            out += known->second;
            return;
        }
        if (const auto on = onStack_.find(r.num); on != onStack_.end()) {
            // A cycle: named by how far back on this path it closes.
            out += "c" + std::to_string(static_cast<int>(stack_.size()) - on->second) + ";";
            low = std::min(low, on->second);
            return;
        }
        if (static_cast<int>(stack_.size()) >= kMaxReferenceDepth) {
            throw PdfSyntaxError("references nest too deep");
        }
        const int level = static_cast<int>(stack_.size());
        onStack_.emplace(r.num, level);
        stack_.push_back(r.num);
        std::string text;
        int innerLow = kNoCycle;
        const PdfObject& head = load(r);
        if (const PdfStream* s = head.asStream()) {
            appendDict(text, s->dict, depth, innerLow, {"Length"});
            text += "D" + dataDigest(r);
        } else {
            append(text, head, depth + 1, innerLow);
        }
        charge(text.size() / 64);
        stack_.pop_back();
        onStack_.erase(r.num);
        if (head.asStream()) text = "S" + digestOf(text);
        if (innerLow >= level) {
            memo_.emplace(r.num, text);
        } else {
            low = std::min(low, innerLow);
        }
        out += text;
    }

    // The digest of a stream's data as stored (its filters are part of its dictionary), read
    // without keeping the data.
    std::string dataDigest(const PdfRef& r) {
        const PdfObject full = loadWithData(r);
        const PdfStream* s = full.asStream();
        if (!s) return "-";
        return digestOf(
            std::string_view(reinterpret_cast<const char*>(s->data.data()), s->data.size()));
    }

    PdfReader& reader_;
    PdfWorkBudget* budget_;
    std::uint64_t references_ = 0;  // references written or resolved so far
    std::unordered_map<std::int64_t, std::int64_t> pageIndex_;
    std::unordered_map<std::int64_t, std::string> memo_;       // texts of what is reached
    std::unordered_map<std::int64_t, PdfObject> streamHeads_;  // streams without their data
    std::unordered_map<std::int64_t, int> onStack_;
    std::vector<std::int64_t> stack_;
};

// The value of a key a page or a field inherits from its parents; null when none (a null value
// counts as none).
const PdfObject* inheritedValue(Canon& canon, const PdfDict& node, std::string_view key) {
    const PdfDict* current = &node;
    for (int level = 0; level < kMaxInheritance; ++level) {
        if (const PdfObject* value = current->get(key)) return value->isNull() ? nullptr : value;
        const PdfObject* parent = current->get("Parent");
        if (!parent) break;
        current = canon.resolve(*parent).asDict();
        if (!current) break;
    }
    return nullptr;
}

constexpr std::string_view kFieldKeys[] = {"FT",  "V",      "DV", "Ff", "DA",   "Q",
                                           "Opt", "MaxLen", "TI", "I",  "Lock", "SV"};

// What a widget's field gives it: the field's entries it does not hold itself, the nearest
// parent's for each key (a null value counts as none), in the order of kFieldKeys. Each parent is
// read once for all keys; `parentOf` gives the dictionary a /Parent value names, or null.
template <class ParentOf>
std::vector<Extra> fieldKeys(const PdfDict& dict, ParentOf&& parentOf) {
    std::vector<Extra> extra;
    if (!dict.get("Parent")) return extra;
    constexpr std::size_t kKeys = std::size(kFieldKeys);
    std::array<const PdfObject*, kKeys> found{};
    std::array<bool, kKeys> settled{};
    std::size_t open = kKeys;
    const auto take = [&](const PdfDict& level, bool own) {
        for (const auto& [key, value] : level.entries) {
            const auto at = std::find(std::begin(kFieldKeys), std::end(kFieldKeys), key);
            if (at == std::end(kFieldKeys)) continue;
            const auto i = static_cast<std::size_t>(at - std::begin(kFieldKeys));
            if (settled[i]) continue;  // a nearer level, or the first of a key given twice
            settled[i] = true;
            --open;
            if (!own && !value.isNull()) found[i] = &value;
        }
    };
    take(dict, true);
    const PdfDict* current = &dict;
    for (int level = 1; level < kMaxInheritance && open > 0; ++level) {
        const PdfObject* parent = current->get("Parent");
        if (!parent) break;
        current = parentOf(*parent);
        if (!current) break;
        take(*current, false);
    }
    for (std::size_t i = 0; i < kKeys; ++i) {
        if (found[i]) extra.emplace_back(kFieldKeys[i], found[i]);
    }
    return extra;
}

std::vector<Extra> fieldKeys(Canon& canon, const PdfDict& dict) {
    return fieldKeys(dict, [&](const PdfObject& parent) { return canon.resolve(parent).asDict(); });
}

// The entry of a dictionary or of what it is given.
const PdfObject* entryOf(const PdfDict& dict, std::span<const Extra> extra, std::string_view key) {
    if (const PdfObject* own = dict.get(key)) return own;
    for (const auto& [k, value] : extra) {
        if (k == key) return value;
    }
    return nullptr;
}

std::optional<int> certificationOf(Canon& canon, const PdfDict& catalog) {
    const PdfObject* perms = catalog.get("Perms");
    if (!perms) return std::nullopt;
    const PdfObject p = canon.resolve(*perms);
    const PdfDict* pd = p.asDict();
    const PdfObject* docMdp = pd ? pd->get("DocMDP") : nullptr;
    if (!docMdp) return std::nullopt;
    const PdfObject sig = canon.resolve(*docMdp);
    const PdfDict* sd = sig.asDict();
    if (!sd) return std::nullopt;
    int level = 2;  // the format's default
    if (const PdfObject* refs = sd->get("Reference")) {
        const PdfObject list = canon.resolve(*refs);
        if (const PdfArray* items = list.asArray()) {
            for (const PdfObject& item : *items) {
                const PdfObject r = canon.resolve(item);
                const PdfDict* rd = r.asDict();
                if (!rd) continue;
                const PdfObject* method = rd->get("TransformMethod");
                if (!method || !method->isName("DocMDP")) continue;
                const PdfObject* params = rd->get("TransformParams");
                const PdfObject pv = params ? canon.resolve(*params) : PdfObject();
                const PdfDict* pdict = pv.asDict();
                const PdfObject* value = pdict ? pdict->get("P") : nullptr;
                const PdfObject v = value ? canon.resolve(*value) : PdfObject();
                if (v.asInt() && *v.asInt() >= 1 && *v.asInt() <= 3) {
                    level = static_cast<int>(*v.asInt());
                }
            }
        }
    }
    return level;
}

}  // namespace

struct PdfViewMemo::Impl {
    // The marks of a dictionary a reader holds, judged with what it was given. One per
    // dictionary: a widget is judged alike as an annotation and as a field unless its field
    // gives it more.
    struct Judged {
        bool withoutKids;
        Given given;
        PdfView::Token kept;
        PdfView::Token changing;
        // The rest of what it is as an annotation, once judged as one.
        struct Facts {
            std::optional<std::int64_t> sig;
            PdfView::FieldType fieldType;
            bool widget, visible, actions;
        };
        std::optional<Facts> annotation;
    };
    std::unordered_map<const PdfDict*, Judged> marks;
    std::unordered_map<const PdfReader*, std::vector<PdfForm::Node>> nodes;
    std::unordered_map<const PdfReader*, std::unique_ptr<PdfView>> views;

    // Judges, on a few threads, the nodes of the reader's form walked so far whose marks depend
    // on values alone: their own (back pointers and, for a field with kids, /Kids left out) and
    // what they are given, which must not name another object either. That is what a large
    // form is made of, flat or a field with a widget kid each. Each is judged as the view will
    // first judge it: a widget as an annotation, with what its parents give it; any other node
    // as a field, with the type and value it inherits. The view then finds them judged: in
    // `marks`, or, for a dictionary given nothing that names no parent, in what this returns,
    // which the view keeps while it is built (a view built against it knows those by their
    // address). What fails here is left to the view, which fails the same way in its order.
    struct Ahead {
        Marks marks;
        bool withoutKids;
    };
    std::unordered_map<const PdfDict*, Ahead> prepare(PdfReader& reader);
};

std::unordered_map<const PdfDict*, PdfViewMemo::Impl::Ahead> PdfViewMemo::Impl::prepare(
    PdfReader& reader) {
    std::unordered_map<const PdfDict*, Ahead> out;
    const auto walked = nodes.find(&reader);
    if (walked == nodes.end()) return out;
    // A parent as the view reads it, where the reader holds it already as a dictionary; any
    // other case leaves the node to the view.
    struct LeftToTheView {};
    const auto parentOf = [&](const PdfObject& value) -> const PdfDict* {
        const PdfRef* r = value.asRef();
        if (!r) throw LeftToTheView{};
        const PdfReader::Entry* entry = reader.findEntry(r->num);
        if (!entry || entry->kind == PdfReader::Entry::Kind::Free) return nullptr;
        const std::int64_t gen = entry->kind == PdfReader::Entry::Kind::Offset ? entry->gen() : 0;
        const PdfObject* kept = reader.cached(r->num);
        if (gen != r->gen || !kept || !kept->asDict() || kept->asDict()->repeatedKey) {
            throw LeftToTheView{};
        }
        return kept->asDict();
    };
    // The slots are made here, so that the threads only fill them in.
    struct Job {
        const PdfDict* dict;
        std::uint32_t givenFrom, givenCount;  // in `givens`
        bool withoutKids;
        bool byAddress = false;    // given nothing and naming no parent
        Ahead* ahead = nullptr;    // its slot in `out`, or
        Judged* judged = nullptr;  // its slot in `marks`
        bool done = false;
    };
    std::vector<Job> jobs;
    std::vector<Extra> givens;
    std::deque<PdfObject> types;  // the inherited /FT names given to fields
    std::vector<Extra> given;
    for (const PdfForm::Node& node : walked->second) {
        const PdfDict& dict = *node.dict;
        if (dict.repeatedKey || marks.contains(&dict) || out.contains(&dict)) continue;
        const bool kids = dict.has("Kids");
        given.clear();
        try {
            if (node.widget) {
                if (kids) continue;  // its kids are named as an annotation's entry
                given = fieldKeys(dict, parentOf);
            } else {
                if (!dict.has("FT") && !node.type.empty()) {
                    given.emplace_back(
                        "FT", &types.emplace_back(PdfObject::name(std::string(node.type))));
                }
                if (!dict.has("V") && !node.value->isNull()) given.emplace_back("V", node.value);
            }
        } catch (const LeftToTheView&) {
            continue;
        }
        if (!selfContained(dict, 0, kids)) continue;
        if (!std::all_of(given.begin(), given.end(),
                         [](const Extra& e) { return selfContained(*e.second, 1); })) {
            continue;
        }
        Job job{&dict, static_cast<std::uint32_t>(givens.size()),
                static_cast<std::uint32_t>(given.size()), !node.widget};
        job.byAddress = given.empty() && !dict.has("Parent");
        givens.insert(givens.end(), given.begin(), given.end());
        jobs.push_back(job);
    }
    const auto byAddress = static_cast<std::size_t>(
        std::count_if(jobs.begin(), jobs.end(), [](const Job& job) { return job.byAddress; }));
    out.reserve(byAddress);
    marks.reserve(marks.size() + jobs.size() - byAddress);
    for (Job& job : jobs) {
        if (job.byAddress) {
            job.ahead = &out[job.dict];
        } else {
            job.judged = &marks[job.dict];
        }
    }
    constexpr std::size_t kWorthThreads = 4096;
    std::atomic<std::size_t> next{0};
    const auto work = [&](unsigned) {
        // Self-contained values follow no reference: a Canon of its own reads nothing of the
        // reader and charges nothing.
        Canon canon(reader, nullptr);
        constexpr std::size_t kBatch = 256;
        for (std::size_t from; (from = next.fetch_add(kBatch)) < jobs.size();) {
            for (std::size_t i = from; i < std::min(from + kBatch, jobs.size()); ++i) {
                Job& job = jobs[i];
                const std::span<const Extra> given(givens.data() + job.givenFrom, job.givenCount);
                const bool kids = job.withoutKids && job.dict->has("Kids");
                try {
                    const Marks judged = canon.marks(*job.dict, given, job.withoutKids);
                    if (job.ahead) {
                        *job.ahead = Ahead{judged, kids};
                    } else {
                        *job.judged = Judged{kids, givenOf(canon.entriesText(given)), judged.kept,
                                             judged.changing, std::nullopt};
                    }
                    job.done = true;
                } catch (...) {
                    // Left to the view.
                }
            }
        }
    };
    onPdfWorkThreads(jobs.size() < kWorthThreads ? 1u : kPdfWorkThreads, work);
    for (const Job& job : jobs) {
        if (job.done) continue;
        if (job.byAddress) {
            out.erase(job.dict);
        } else {
            marks.erase(job.dict);
        }
    }
    return out;
}

PdfViewMemo::PdfViewMemo() : impl_(std::make_unique<Impl>()) {}
PdfViewMemo::~PdfViewMemo() = default;

const std::vector<PdfForm::Node>& PdfViewMemo::nodes(PdfReader& reader) {
    if (const auto known = impl_->nodes.find(&reader); known != impl_->nodes.end()) {
        return known->second;
    }
    std::vector<PdfForm::Node> walked = PdfForm::nodes(reader);  // a failure keeps nothing
    return impl_->nodes.emplace(&reader, std::move(walked)).first->second;
}

const PdfView& PdfViewMemo::view(PdfReader& reader) {
    if (const auto known = impl_->views.find(&reader); known != impl_->views.end()) {
        return *known->second;
    }
    auto built = std::make_unique<PdfView>(reader, this);  // a failure keeps nothing
    return *impl_->views.emplace(&reader, std::move(built)).first->second;
}

PdfView::FieldType PdfView::fieldType(std::string_view name) {
    if (name.empty()) return FieldType::none;
    if (name == "Tx") return FieldType::text;
    if (name == "Ch") return FieldType::choice;
    if (name == "Btn") return FieldType::button;
    if (name == "Sig") return FieldType::signature;
    return FieldType::other;
}

PdfView::PdfView(PdfReader& reader, PdfViewMemo* memo, const PdfView* other) : against(other) {
    Canon canon(reader, reader.budget());
    PdfViewMemo::Impl* shared = memo ? memo->impl_.get() : nullptr;
    // An annotation's or a field's marks, judged once per dictionary and what it is given where
    // they depend on values alone: a widget is both an annotation and a field, and an unchanged
    // one is the same object in both revisions' readers. `record` is then the memo's record of
    // them.
    struct Judging {
        Marks marks;
        PdfViewMemo::Impl::Judged* record = nullptr;
        const PdfDict* source = nullptr;  // the dictionary, when judged ahead
    };
    // The marks of the form's nodes judged ahead, for the first of the views.
    std::unordered_map<const PdfDict*, PdfViewMemo::Impl::Ahead> prepared;
    const auto judge = [&](const PdfDict& dict, std::span<const Extra> given, bool withoutKids) {
        Judging out;
        const bool kids = withoutKids && dict.has("Kids");
        const std::uint64_t before = canon.references();
        // What it is given: most are given nothing or one name.
        Given givenMark;
        if (shared && !given.empty()) givenMark = givenOf(canon.entriesText(given));
        if (!shared || canon.references() != before) {
            out.marks = canon.marks(dict, given, withoutKids);
            return out;
        }
        // Given nothing and naming no parent that could give it something, the dictionary is
        // the whole of what it is: another view knows it by its address.
        if (const auto ahead = prepared.find(&dict);
            ahead != prepared.end() && given.empty() && ahead->second.withoutKids == kids) {
            out.marks = ahead->second.marks;
            out.source = &dict;
            return out;
        }
        const auto [slot, fresh] = shared->marks.try_emplace(&dict);
        if (!fresh) {
            PdfViewMemo::Impl::Judged& known = slot->second;
            if (known.withoutKids == kids && known.given == givenMark) {
                out.marks = {known.kept, known.changing};
                out.record = &known;
            } else {
                out.marks = canon.marks(dict, given, withoutKids);  // judged otherwise before
            }
            return out;
        }
        try {
            out.marks = canon.marks(dict, given, withoutKids);
        } catch (...) {
            shared->marks.erase(slot);
            throw;
        }
        if (canon.references() != before) {
            shared->marks.erase(slot);
            return out;
        }
        slot->second = PdfViewMemo::Impl::Judged{kids, givenMark, out.marks.kept,
                                                 out.marks.changing, std::nullopt};
        out.record = &slot->second;
        return out;
    };
    if (shared && !other) prepared = shared->prepare(reader);
    const std::vector<PdfRef> list = reader.pageRefs();
    canon.setPages(list);

    const PdfObject* rootRef = reader.trailer().get("Root");
    const PdfObject& root = rootRef ? canon.resolve(*rootRef) : viewNullObject();
    const PdfDict* catalog = root.asDict();
    if (!catalog) throw PdfSyntaxError("no catalog");

    // One annotation. Where nothing about it depends on another object, it is judged once per
    // dictionary the readers hold and what its field gives it.
    const auto annotationOf = [&](const PdfDict& ad) {
        Annotation note;
        const std::vector<Extra> given = fieldKeys(canon, ad);
        Judging judged = judge(ad, given, false);
        note.source = judged.source;
        if (judged.record && judged.record->annotation) {
            const auto& facts = *judged.record->annotation;
            note.withoutValue = judged.marks.kept;
            note.value = judged.marks.changing;
            note.sig = facts.sig;
            note.widget = facts.widget;
            note.fieldType = facts.fieldType;
            note.visible = facts.visible;
            note.actions = facts.actions;
            return note;
        }
        const std::uint64_t before = canon.references();
        note.withoutValue = std::move(judged.marks.kept);
        note.value = std::move(judged.marks.changing);
        const PdfObject* subtype = ad.get("Subtype");
        note.widget = subtype && subtype->isName("Widget");
        if (const PdfObject* ft = entryOf(ad, given, "FT"); ft && ft->asName()) {
            note.fieldType = fieldType(*ft->asName());
        }
        if (const PdfObject* v = entryOf(ad, given, "V"); v && v->asRef()) {
            note.sig = v->asRef()->num;
        }
        note.actions = ad.has("A") || ad.has("AA");
        // Shown on the screen or on paper: not hidden, with an area, and (a signature widget)
        // with an appearance of its own.
        const PdfObject* flagsValue = ad.get("F");
        const PdfObject& f = flagsValue ? canon.resolve(*flagsValue) : viewNullObject();
        const std::int64_t flags = f.asInt() ? *f.asInt() : 0;
        constexpr std::int64_t kHidden = 2, kPrint = 4, kNoView = 32;
        const bool screen = (flags & (kHidden | kNoView)) == 0;
        const bool paper = (flags & kHidden) == 0 && (flags & kPrint) != 0;
        const PdfObject* rectValue = ad.get("Rect");
        const PdfObject& rect = rectValue ? canon.resolve(*rectValue) : viewNullObject();
        bool appearance = true;
        if (note.widget && note.fieldType == FieldType::signature) {
            const PdfObject* apValue = ad.get("AP");
            const PdfObject& ap = apValue ? canon.resolve(*apValue) : viewNullObject();
            const PdfDict* apd = ap.asDict();
            const PdfObject* normal = apd ? apd->get("N") : nullptr;
            appearance = normal && !canon.resolve(*normal).isNull();
        }
        note.visible = (screen || paper) && rectHasArea(rect) && appearance;
        if (judged.record && canon.references() == before) {
            judged.record->annotation = PdfViewMemo::Impl::Judged::Facts{
                note.sig, note.fieldType, note.widget, note.visible, note.actions};
        }
        return note;
    };

    // ---- pages ----
    for (const PdfRef& page : list) {
        const PdfObject& own = canon.resolve(PdfObject::ref(page));
        const PdfDict* dict = own.asDict();
        if (!dict) throw PdfSyntaxError("bad page");
        std::vector<Extra> inherited;
        for (const char* key : {"Resources", "MediaBox", "CropBox", "Rotate"}) {
            if (dict->has(key)) continue;
            if (const PdfObject* value = inheritedValue(canon, *dict, key)) {
                inherited.emplace_back(key, value);
            }
        }
        Page view;
        // The other view's annotations of this page, when it has the page.
        const std::vector<Annotation>* others = other && pages.size() < other->pages.size()
                                                    ? &other->pages[pages.size()].annotations
                                                    : nullptr;
        if (others) view.sameInOther.assign(others->size(), false);
        std::size_t place = 0;
        view.token = canon.token(*dict, inherited, {"Annots"});
        if (const PdfObject* annots = dict->get("Annots")) {
            const PdfObject& items = canon.resolve(*annots);
            if (const PdfArray* array = items.asArray()) {
                if (!others) view.annotations.reserve(array->size());
                for (const PdfObject& item : *array) {
                    const PdfDict* ad = canon.resolve(item).asDict();
                    if (!ad) continue;  // nothing a viewer could show
                    // The very dictionary the other view judged by itself is the same.
                    if (others && place < others->size() && (*others)[place].source == ad) {
                        view.sameInOther[place++] = true;
                        continue;
                    }
                    Annotation note = annotationOf(*ad);
                    if (others && place < others->size() && same(note, (*others)[place])) {
                        view.sameInOther[place++] = true;
                        continue;
                    }
                    ++place;
                    view.annotations.push_back(std::move(note));
                }
            }
        }
        pages.push_back(std::move(view));
    }

    // ---- the form ----
    if (const PdfObject* formRef = catalog->get("AcroForm")) {
        const PdfObject& form = canon.resolve(*formRef);
        if (const PdfDict* fd = form.asDict()) {
            for (const auto& [key, value] : fd->entries) {
                if (key == "Fields" || key == "SigFlags" || key == "DR") continue;
                if (key == "NeedAppearances") {
                    const PdfObject v = canon.resolve(value);
                    needAppearances = v.asBool() && *v.asBool();
                    continue;
                }
                document.emplace("/AcroForm /" + key, canon.token(value));
            }
            if (const PdfObject* dr = fd->get("DR")) {
                const PdfObject& categories = canon.resolve(*dr);
                if (const PdfDict* cd = categories.asDict()) {
                    for (const auto& [category, names] : cd->entries) {
                        const PdfObject& n = canon.resolve(names);
                        if (const PdfDict* nd = n.asDict()) {
                            for (const auto& [name, value] : nd->entries) {
                                formResources.emplace(category + "/" + name, canon.token(value));
                            }
                        } else {
                            formResources.emplace(category, canon.token(n));
                        }
                    }
                }
            }
        }
        std::vector<PdfForm::Node> ownNodes;
        if (!memo) ownNodes = PdfForm::nodes(reader);
        const std::vector<PdfForm::Node>& nodes = memo ? memo->nodes(reader) : ownNodes;
        if (other) fieldsSameInOther.assign(other->fields.size(), false);
        if (!other) fields.reserve(nodes.size());
        std::size_t matchedFields = 0;
        for (const PdfForm::Node& node : nodes) {
            const PdfObject type = PdfObject::name(std::string(node.type));
            std::vector<Extra> given;
            if (!node.dict->has("FT") && !node.type.empty()) given.emplace_back("FT", &type);
            if (!node.dict->has("V") && !node.value->isNull()) given.emplace_back("V", node.value);
            const std::size_t place = fields.size() + matchedFields;
            // The very dictionary the other view judged by itself, given nothing here either and
            // named alike, is the same field.
            if (other && place < other->fields.size() && given.empty() &&
                other->fields[place].source == node.dict &&
                other->fields[place].name == node.name) {
                fieldsSameInOther[place] = true;
                ++matchedFields;
                continue;
            }
            Field field;
            field.name = node.name;
            field.type = fieldType(node.type);
            Judging judged = judge(*node.dict, given, true);
            field.withoutValue = std::move(judged.marks.kept);
            field.value = std::move(judged.marks.changing);
            field.source = judged.source;
            if (const PdfRef* r = node.value->asRef()) field.sig = r->num;
            field.actions = node.dict->has("A") || node.dict->has("AA");
            if (other && place < other->fields.size() && same(field, other->fields[place])) {
                fieldsSameInOther[place] = true;
                ++matchedFields;
                continue;
            }
            fields.push_back(std::move(field));
        }
    }

    // ---- the catalog's behaviour ----
    for (const auto& [key, value] : catalog->entries) {
        if (notShown(key)) continue;
        document.emplace("/" + key, canon.token(value));
    }
    // Outlines: sibling lists are walked in a loop, each item judged without its links.
    if (const PdfObject* outlines = catalog->get("Outlines")) {
        std::string text;
        std::unordered_set<std::int64_t> seen;
        struct Level {
            PdfObject item;
            int depth;
        };
        const PdfObject& top = canon.resolve(*outlines);
        std::vector<Level> pending;
        if (const PdfDict* td = top.asDict(); td && td->get("First")) {
            pending.push_back({*td->get("First"), 0});
        }
        while (!pending.empty()) {
            Level level = std::move(pending.back());
            pending.pop_back();
            PdfObject current = level.item;
            text += "{";
            while (current.asRef() && seen.insert(current.asRef()->num).second) {
                const PdfObject& item = canon.resolve(current);
                const PdfDict* d = item.asDict();
                if (!d) break;
                text +=
                    canon.token(item, {"First", "Last", "Next", "Prev", "Parent", "Count"}).text();
                if (const PdfObject* first = d->get("First"); first && level.depth < 64) {
                    pending.push_back({*first, level.depth + 1});
                }
                const PdfObject* next = d->get("Next");
                current = next ? *next : PdfObject();
            }
            text += "}";
        }
        document.emplace("/Outlines", tokenOf(text));
    }
    // The title, where the viewer shows it instead of the file name.
    if (const PdfObject* prefs = catalog->get("ViewerPreferences")) {
        const PdfObject p = canon.resolve(*prefs);
        const PdfDict* pd = p.asDict();
        const PdfObject* show = pd ? pd->get("DisplayDocTitle") : nullptr;
        const PdfObject s = show ? canon.resolve(*show) : PdfObject();
        if (s.asBool() && *s.asBool()) {
            const PdfObject* info = reader.trailer().get("Info");
            const PdfObject i = info ? canon.resolve(*info) : PdfObject();
            const PdfDict* id = i.asDict();
            const PdfObject* title = id ? id->get("Title") : nullptr;
            document.emplace("/Info /Title", title ? canon.token(*title) : tokenOf("-"));
        }
    }
    if (const PdfObject* encrypt = reader.trailer().get("Encrypt")) {
        document.emplace("/Encrypt", canon.token(*encrypt));
    }
    certification = certificationOf(canon, *catalog);
}

}  // namespace tavremul
