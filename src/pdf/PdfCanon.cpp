#include "pdf/PdfCanon.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <new>

#include "foundation/Localization.h"
#include "pdf/PdfParser.h"

namespace tavremul::pdfcanon {

namespace {

// How deep references may nest on one path (resources inside forms inside resources ...). Far
// beyond what producers write; a deeper chain is refused rather than followed on the stack.
constexpr int kMaxReferenceDepth = 400;

// Written with to_chars, never printf: the digest must not depend on the user's locale. An integer
// and a real are different values (2 is not 2.0), and a real is written exactly (the shortest
// text that reads back as the same number), never rounded.
void appendInteger(std::string& out, std::int64_t value) {
    char text[24];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    out += 'i';
    out.append(text, written.ptr);
    out += ';';
}

void appendReal(std::string& out, double value) {
    char text[48];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    out += 'r';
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

// The entries that filling in a form or signing a field changes: its value, and what shows it.
constexpr std::string_view kValueKeys[] = {"V"};
constexpr std::string_view kShownKeys[] = {"AP", "AS", "M"};

template <std::size_t N>
bool among(const std::string_view (&keys)[N], std::string_view key) {
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// The key a value given to a dictionary is written under when the dictionary has its own of
// that key (one a viewer cannot use): "^" and the key. Only inherited keys are given.
std::string_view besideOwn(std::string_view key) {
    static constexpr std::string_view kBeside[] = {
        "^Resources", "^MediaBox", "^CropBox", "^Rotate", "^FT", "^V", "^DV",   "^Ff",
        "^DA",        "^Q",        "^Opt",     "^MaxLen", "^TI", "^I", "^Lock", "^SV"};
    for (const std::string_view beside : kBeside) {
        if (beside.substr(1) == key) return beside;
    }
    return key;
}

// A dictionary that is a field of the form (a widget among them) or a node of the page tree: its
// /Parent leads up the tree it is judged in.
bool fieldOrPageNode(const PdfDict& dict) {
    if (const PdfObject* type = dict.get("Type");
        type && (type->isName("Page") || type->isName("Pages"))) {
        return true;
    }
    if (const PdfObject* subtype = dict.get("Subtype")) return subtype->isName("Widget");
    return dict.has("T") || dict.has("FT") || dict.has("Kids") || dict.has("V");
}

}  // namespace

// A structure deeper than a walk may follow is refused as too deep to judge, never left
// partly unseen.
[[noreturn]] void tooDeep(std::string_view what) {
    throw PdfSyntaxError(localizedFormat("core_verify_too_deep", std::string(what)));
}

PdfView::Token tokenOf(std::string_view text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    digestInto(text, out);
    PdfView::Token token;
    std::copy_n(out, token.bytes.size(), token.bytes.begin());
    return token;
}

const PdfObject& viewNullObject() {
    static const PdfObject null;
    return null;
}

// A back pointer, left out of the dictionary's text: an annotation's /P (its page, which no
// viewer draws it by), a field's or a page-tree node's /Parent. Each leads to what is judged on
// its own; following them would make every part depend on the whole. Any other /P or /Parent (an
// optional-content membership's visibility policy, a pop-up's annotation) is a value like any
// other.
bool backPointer(const PdfDict& dict, std::string_view key, const PdfObject& value) {
    if (!value.asRef()) return false;
    if (key == "P") return dict.has("Subtype") && dict.has("Rect");
    if (key == "Parent") return fieldOrPageNode(dict);
    return false;
}

bool selfContained(const PdfDict& dict, int depth, bool withoutKids) {
    for (const auto& [key, entry] : dict.entries) {
        if (backPointer(dict, key, entry)) continue;
        if (withoutKids && key == "Kids") continue;
        if (!selfContained(entry, depth + 1)) return false;
    }
    return true;
}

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

PdfView::Token Canon::token(const PdfObject& value, std::initializer_list<std::string_view> skip) {
    std::string out;
    int low = kNoCycle;
    append(out, value, 0, low, skip);
    return tokenOf(out);
}

PdfView::Token Canon::token(const PdfDict& dict, std::span<const Extra> extra,
                            std::initializer_list<std::string_view> skip) {
    std::string text;
    int low = kNoCycle;
    appendDict(text, dict, 0, low, skip, extra);
    std::string out;
    appendNested(out, text);
    return tokenOf(out);
}

Marks Canon::marks(const PdfDict& dict, std::span<const Extra> extra, bool withoutKids) {
    const std::vector<Extra> sorted =
        withoutKids ? sortedEntries(dict, extra, {"Kids"}) : sortedEntries(dict, extra, {});
    std::string kept = "<", value, shown;
    int low = kNoCycle;
    for (const auto& [key, entry] : sorted) {
        // A value given beside an unusable own one counts with its key.
        const std::string_view named = key.starts_with('^') ? key.substr(1) : key;
        std::string& out = among(kValueKeys, named)   ? value
                           : among(kShownKeys, named) ? shown
                                                      : kept;
        appendSized(out, 'k', key);
        append(out, *entry, 1, low);
    }
    kept += '>';
    Marks result;
    result.kept = tokenOf(kept);
    if (!value.empty()) result.value = tokenOf(value);
    if (!shown.empty()) result.shown = tokenOf(shown);
    return result;
}

std::string Canon::entriesText(std::span<const Extra> extra) {
    std::string out;
    int low = kNoCycle;
    for (const auto& [key, value] : extra) {
        appendSized(out, 'k', key);
        append(out, *value, 1, low);
    }
    return out;
}

const PdfObject& Canon::resolve(const PdfObject& value) {
    if (const PdfRef* r = value.asRef()) {
        ++references_;
        return load(*r);
    }
    return value;
}

bool Canon::listed(const PdfRef& r) const {
    const PdfReader::Entry* entry = reader_.findEntry(r.num);
    if (!entry || entry->kind == PdfReader::Entry::Kind::Free) return false;
    const std::int64_t gen = entry->kind == PdfReader::Entry::Kind::Offset ? entry->gen() : 0;
    if (gen != r.gen) throw PdfAmbiguous(PdfAmbiguous::Why::generation, r.num);
    return true;
}

const PdfObject& Canon::checked(const PdfObject& object, std::int64_t num) {
    if (const PdfDict* d = object.dictOrStreamDict(); d && d->repeatedKey) {
        throw PdfAmbiguous(PdfAmbiguous::Why::repeatedKey, num);
    }
    return object;
}

const PdfObject& Canon::load(const PdfRef& r) {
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

PdfObject Canon::loadWithData(const PdfRef& r) {
    if (!listed(r)) return PdfObject();
    PdfObject object = reader_.objectUncached(r.num);
    checked(object, r.num);
    return object;
}

void Canon::appendNested(std::string& out, const std::string& text) {
    if (text.size() <= kInlineText) {
        appendSized(out, 'L', text);
    } else {
        out += 'H';
        out += digestOf(text);
    }
}

void Canon::append(std::string& out, const PdfObject& value, int depth, int& low,
                   std::initializer_list<std::string_view> skip) {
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
            appendInteger(out, *value.asInt());
            return;
        case PdfObject::Kind::Real:
            appendReal(out, *value.asReal());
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

void Canon::appendDict(std::string& out, const PdfDict& dict, int depth, int& low,
                       std::initializer_list<std::string_view> skip, std::span<const Extra> extra) {
    const std::vector<Extra> sorted = sortedEntries(dict, extra, skip);
    out += '<';
    for (const auto& [key, value] : sorted) {
        appendSized(out, 'k', key);
        append(out, *value, depth + 1, low);
    }
    out += '>';
}

std::vector<Extra> Canon::sortedEntries(const PdfDict& dict, std::span<const Extra> extra,
                                        std::initializer_list<std::string_view> skip) {
    if (dict.repeatedKey)
        throw PdfAmbiguous(PdfAmbiguous::Why::repeatedKey, stack_.empty() ? 0 : stack_.back());
    std::vector<Extra> sorted;
    sorted.reserve(dict.entries.size() + extra.size());
    const auto add = [&](std::string_view key, const PdfObject& value) {
        if (std::find(skip.begin(), skip.end(), key) != skip.end()) return;
        if (backPointer(dict, key, value)) return;
        sorted.emplace_back(key, &value);
    };
    for (const auto& entry : dict.entries) add(entry.first, entry.second);
    // A value given beside the dictionary's own of its key (one a viewer cannot use) is
    // written beside it: readers differ on which of the two they use.
    for (const auto& [key, value] : extra) add(dict.has(key) ? besideOwn(key) : key, *value);
    std::sort(sorted.begin(), sorted.end(),
              [](const Extra& a, const Extra& b) { return a.first < b.first; });
    return sorted;
}

void Canon::appendRef(std::string& out, const PdfRef& r, int depth, int& low) {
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

std::string Canon::dataDigest(const PdfRef& r) {
    const PdfObject full = loadWithData(r);
    const PdfStream* s = full.asStream();
    if (!s) return "-";
    return digestOf(
        std::string_view(reinterpret_cast<const char*>(s->data.data()), s->data.size()));
}

}  // namespace tavremul::pdfcanon
