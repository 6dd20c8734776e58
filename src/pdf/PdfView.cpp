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

#include "foundation/Localization.h"
#include "pdf/PdfCanon.h"
#include "pdf/PdfForm.h"
#include "pdf/PdfThreads.h"
#include "pdf/PdfWorkBudget.h"

namespace tavremul {

namespace {

using pdfcanon::Canon;
using pdfcanon::Extra;
using pdfcanon::Given;
using pdfcanon::givenOf;
using pdfcanon::Marks;
using pdfcanon::selfContained;
using pdfcanon::tokenOf;
using pdfcanon::tooDeep;
using pdfcanon::viewNullObject;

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

bool isNumber(const PdfObject& value) {
    return value.asInt() || value.asReal();
}

// Whether a viewer can use a value of an entry a page inherits: one it cannot (null, a reference
// to nothing, the wrong type) counts as none, and the parent's is used.
bool usablePageValue(std::string_view key, const PdfObject& value) {
    if (key == "Resources") return value.asDict() != nullptr;
    if (key == "Rotate") return value.asInt() != nullptr;
    const PdfArray* box = value.asArray();  // MediaBox, CropBox
    return box && box->size() == 4 && std::all_of(box->begin(), box->end(), isNumber);
}

// The same for the entries a widget takes from its field.
bool usableFieldValue(std::string_view key, const PdfObject& value) {
    if (key == "FT") return value.asName() != nullptr;
    if (key == "V" || key == "DV") return !value.isNull();
    if (key == "DA") return value.asString() != nullptr;
    if (key == "Opt" || key == "I") return value.asArray() != nullptr;
    if (key == "Lock" || key == "SV") return value.asDict() != nullptr;
    return value.asInt() != nullptr;  // Ff, Q, MaxLen, TI
}

// How many parents a page or a widget may have above it; a longer chain (a cycle among them) is
// too deep to judge.
constexpr int kMaxParents = 256;

// The value of a key a page inherits, as viewers resolve it at any depth: the nearest usable one
// of the page and its parents; null when none. Null too when the page's own is usable: it is
// judged as the page's.
const PdfObject* inheritedValue(Canon& canon, const PdfDict& node, std::string_view key) {
    const PdfDict* current = &node;
    for (int level = 0;; ++level) {
        if (level > kMaxParents) tooDeep("/Parent");
        if (const PdfObject* value = current->get(key);
            value && usablePageValue(key, canon.resolve(*value))) {
            return level == 0 ? nullptr : value;
        }
        const PdfObject* parent = current->get("Parent");
        if (!parent) return nullptr;
        canon.visit();
        current = canon.resolve(*parent).asDict();
        if (!current) return nullptr;
    }
}

constexpr std::string_view kFieldKeys[] = {"FT",  "V",      "DV", "Ff", "DA",   "Q",
                                           "Opt", "MaxLen", "TI", "I",  "Lock", "SV"};

// What a widget's field gives it: for each key of kFieldKeys whose own value a viewer cannot use
// (none, null, a reference to nothing, the wrong type), the nearest parent's usable one, in the
// order of kFieldKeys. Each parent is read once for all keys; `parentOf` gives the dictionary a
// /Parent value names, or null; `resolve` the object a value names.
template <class ParentOf, class Resolve>
std::vector<Extra> fieldKeys(const PdfDict& dict, ParentOf&& parentOf, Resolve&& resolve) {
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
            if (settled[i] || !usableFieldValue(key, resolve(value))) continue;
            settled[i] = true;
            --open;
            if (!own) found[i] = &value;
        }
    };
    take(dict, true);
    const PdfDict* current = &dict;
    for (int level = 1; open > 0; ++level) {
        if (level > kMaxParents) tooDeep("/Parent");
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
    return fieldKeys(
        dict,
        [&](const PdfObject& parent) {
            canon.visit();
            return canon.resolve(parent).asDict();
        },
        [&](const PdfObject& value) -> const PdfObject& { return canon.resolve(value); });
}

// The entry of a dictionary or of what it is given (which stands in for its own).
const PdfObject* entryOf(const PdfDict& dict, std::span<const Extra> extra, std::string_view key) {
    for (const auto& [k, value] : extra) {
        if (k == key) return value;
    }
    return dict.get(key);
}

// Calls `each` with the /TransformParams (null for none) of each entry of a signature
// dictionary's /Reference array whose /TransformMethod is `method`, as it is read: what the
// canon resolves may not outlive the next resolution.
template <class Each>
void forEachTransform(Canon& canon, const PdfDict& signature, std::string_view method,
                      Each&& each) {
    const PdfObject* refs = signature.get("Reference");
    const PdfObject& list = refs ? canon.resolve(*refs) : viewNullObject();
    // One reference written without its array is read as the list of it.
    const PdfArray items = list.asArray()  ? *list.asArray()
                           : list.asDict() ? PdfArray{list}
                                           : PdfArray{};
    for (const PdfObject& item : items) {
        const PdfDict* rd = canon.resolve(item).asDict();
        const PdfObject* named = rd ? rd->get("TransformMethod") : nullptr;
        if (!named || !canon.resolve(*named).isName(method)) continue;
        const PdfObject* params = rd->get("TransformParams");
        each(params ? canon.resolve(*params).asDict() : nullptr);
    }
}

// The /P of each DocMDP reference of a signature dictionary's /Reference array: a /P that is
// not the integer 1, 2 or 3 (1.0, 4, a name) reads as the strictest, 1; none as the format's
// default, 2.
std::vector<int> docMdpLevels(Canon& canon, const PdfDict& signature) {
    std::vector<int> levels;
    forEachTransform(canon, signature, "DocMDP", [&](const PdfDict* pd) {
        const PdfObject* value = pd ? pd->get("P") : nullptr;
        if (!value) {
            levels.push_back(2);
            return;
        }
        const std::int64_t* p = canon.resolve(*value).asInt();
        levels.push_back(p && *p >= 1 && *p <= 3 ? static_cast<int>(*p) : 1);
    });
    return levels;
}

// The claims to certify: the dictionary the catalog's /Perms /DocMDP names (its levels, or the
// default 2 when it has no DocMDP reference), then each other signature dictionary of the form
// that has a DocMDP reference.
std::vector<PdfView::DocMdp> docMdpClaims(Canon& canon, const PdfDict& catalog,
                                          const std::vector<PdfForm::Node>& nodes) {
    std::vector<PdfView::DocMdp> claims;
    const PdfObject* perms = catalog.get("Perms");
    const PdfDict* pd = perms ? canon.resolve(*perms).asDict() : nullptr;
    if (const PdfObject* named = pd ? pd->get("DocMDP") : nullptr) {
        PdfView::DocMdp claim;
        claim.named = true;
        if (const PdfRef* r = named->asRef()) claim.signature = r->num;
        if (const PdfDict* sd = canon.resolve(*named).asDict())
            claim.levels = docMdpLevels(canon, *sd);
        if (claim.levels.empty()) claim.levels.push_back(2);
        claims.push_back(std::move(claim));
    }
    for (const PdfForm::Node& node : nodes) {
        const PdfRef* r = node.value->asRef();
        if (node.type != "Sig" || !r) continue;
        if (std::any_of(claims.begin(), claims.end(),
                        [&](const PdfView::DocMdp& c) { return c.signature == r->num; })) {
            continue;
        }
        const PdfDict* sd = canon.resolve(*node.value).asDict();
        if (!sd) continue;
        std::vector<int> levels = docMdpLevels(canon, *sd);
        if (levels.empty()) continue;
        claims.push_back({r->num, false, std::move(levels)});
    }
    return claims;
}

// The field locks of each signature dictionary of the form: its /Reference entries with
// /TransformMethod /FieldMDP. An /Action that is not /Include or /Exclude reads as the strictest,
// /All; a name that is not a text string is left out of an /Include list and makes an /Exclude
// lock all.
std::vector<PdfView::FieldLock> fieldLocks(Canon& canon, const std::vector<PdfForm::Node>& nodes) {
    std::vector<PdfView::FieldLock> locks;
    for (const PdfForm::Node& node : nodes) {
        const PdfRef* r = node.value->asRef();
        if (node.type != "Sig" || !r) continue;
        const PdfDict* sd = canon.resolve(*node.value).asDict();
        if (!sd) continue;
        forEachTransform(canon, *sd, "FieldMDP", [&](const PdfDict* pd) {
            const PdfObject* action = pd ? pd->get("Action") : nullptr;
            const PdfObject& a = action ? canon.resolve(*action) : viewNullObject();
            PdfView::FieldLock lock;
            lock.signature = r->num;
            using Action = PdfView::FieldLock::Action;
            lock.action = a.isName("Include")   ? Action::include
                          : a.isName("Exclude") ? Action::exclude
                                                : Action::all;
            const PdfObject* fields = pd ? pd->get("Fields") : nullptr;
            const PdfArray* names = fields ? canon.resolve(*fields).asArray() : nullptr;
            for (const PdfObject& name : names ? *names : PdfArray{}) {
                if (auto text = canon.resolve(name).textValue()) {
                    lock.fields.push_back(std::move(*text));
                } else if (lock.action == Action::exclude) {
                    lock.action = Action::all;
                }
            }
            locks.push_back(std::move(lock));
        });
    }
    return locks;
}

}  // namespace

bool PdfView::FieldLock::locks(std::string_view name) const {
    const bool named = std::any_of(fields.begin(), fields.end(), [&](const std::string& field) {
        return name == field ||
               (name.starts_with(field) && name.size() > field.size() && name[field.size()] == '.');
    });
    switch (action) {
        case Action::include:
            return named;
        case Action::exclude:
            return !named;
        case Action::all:
            break;
    }
    return true;
}

struct PdfViewMemo::Impl {
    // The marks of a dictionary a reader holds, judged with what it was given. One per
    // dictionary: a widget is judged alike as an annotation and as a field unless its field
    // gives it more.
    struct Judged {
        bool withoutKids;
        Given given;
        PdfView::Token kept;
        PdfView::Token value;
        PdfView::Token shown;
        // The rest of what it is as an annotation, once judged as one.
        struct Facts {
            std::optional<std::int64_t> sig;
            PdfView::FieldType fieldType;
            bool widget, visible, actions, stateMatchesValue, ownAppearance;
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
    std::unordered_map<const PdfDict*, Ahead> prepare(PdfReader& reader,
                                                      const std::vector<PdfRef>& pages);
};

std::unordered_map<const PdfDict*, PdfViewMemo::Impl::Ahead> PdfViewMemo::Impl::prepare(
    PdfReader& reader, const std::vector<PdfRef>& pages) {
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
                given = fieldKeys(dict, parentOf, [](const PdfObject& value) -> const PdfObject& {
                    if (value.asRef()) throw LeftToTheView{};
                    return value;
                });
            } else {
                if (!dict.has("FT") && !node.type.empty()) {
                    given.emplace_back(
                        "FT", &types.emplace_back(PdfObject::name(std::string(node.type))));
                }
                if (!dict.has("V") && !node.value->isNull()) given.emplace_back("V", node.value);
            }
        } catch (const LeftToTheView&) {
            continue;
        } catch (const PdfSyntaxError&) {
            continue;  // too deep: the view says so in its order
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
        canon.setPages(pages);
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
                        *job.judged = Judged{kids,         givenOf(canon.entriesText(given)),
                                             judged.kept,  judged.value,
                                             judged.shown, std::nullopt};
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

namespace {

int daHexDigit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The font a default appearance string (/DA) sets: the name operand of its last "Tf" operator,
// #-escapes decoded as names are; empty when it sets none.
std::string fontOfDA(const Bytes& da) {
    std::vector<std::string> operands;  // names keep their "/"
    std::string font;
    std::size_t i = 0;
    const auto white = [](std::uint8_t c) { return PdfParser::isWhite(c); };
    const auto ends = [](std::uint8_t c) {
        return PdfParser::isWhite(c) || PdfParser::isDelimiter(c);
    };
    while (i < da.size()) {
        const std::uint8_t c = da[i];
        if (white(c)) {
            ++i;
        } else if (c == '(') {  // a string operand: skipped whole, nesting and escapes included
            int open = 0;
            for (; i < da.size(); ++i) {
                if (da[i] == '\\') {
                    ++i;
                } else if (da[i] == '(') {
                    ++open;
                } else if (da[i] == ')' && --open == 0) {
                    ++i;
                    break;
                }
            }
            operands.emplace_back("(");
        } else if (c == '/') {
            std::string raw;
            for (++i; i < da.size() && !ends(da[i]); ++i) {
                const int hi = i + 2 < da.size() ? daHexDigit(da[i + 1]) : -1;
                const int lo = i + 2 < da.size() ? daHexDigit(da[i + 2]) : -1;
                if (da[i] == '#' && hi >= 0 && lo >= 0) {
                    raw.push_back(static_cast<char>(hi * 16 + lo));
                    i += 2;
                } else {
                    raw.push_back(static_cast<char>(da[i]));
                }
            }
            std::string name(1, '/');
            name.append(pdftext::latin1ToUtf8(raw));
            operands.push_back(std::move(name));
        } else {
            const std::size_t start = i;
            for (++i; i < da.size() && !ends(da[i]); ++i) {
            }
            const std::string word(reinterpret_cast<const char*>(da.data()) + start, i - start);
            const bool number = word.find_first_not_of("+-.0123456789") == std::string::npos;
            if (number) {
                operands.push_back(word);
                continue;
            }
            if (word == "Tf" && operands.size() >= 2 && operands[operands.size() - 2][0] == '/') {
                font = operands[operands.size() - 2].substr(1);
            }
            operands.clear();
        }
    }
    return font;
}

// The width of a widget's border: /BS /W, else the third number of /Border, else 1.
double borderWidth(Canon& canon, const PdfDict& widget) {
    if (const PdfObject* bs = widget.get("BS")) {
        const PdfDict* style = canon.resolve(*bs).asDict();
        const PdfObject* w = style ? style->get("W") : nullptr;
        if (!w) return 1;
        const PdfObject& width = canon.resolve(*w);
        return width.asInt()    ? static_cast<double>(*width.asInt())
               : width.asReal() ? *width.asReal()
                                : 1;
    }
    if (const PdfObject* border = widget.get("Border")) {
        const PdfArray* items = canon.resolve(*border).asArray();
        if (items && items->size() >= 3) {
            const PdfObject& width = canon.resolve((*items)[2]);
            if (width.asInt()) return static_cast<double>(*width.asInt());
            if (width.asReal()) return *width.asReal();
        }
    }
    return 1;
}

// A widget without an appearance stream that viewers still paint as a box: a background colour
// in /MK, or a border colour with a border wider than nothing.
bool drawnWithoutAppearance(Canon& canon, const PdfDict& widget) {
    const PdfObject* mk = widget.get("MK");
    const PdfDict* characteristics = mk ? canon.resolve(*mk).asDict() : nullptr;
    if (!characteristics) return false;
    const auto colour = [&](const char* key) {
        const PdfObject* value = characteristics->get(key);
        const PdfArray* items = value ? canon.resolve(*value).asArray() : nullptr;
        return items && !items->empty();
    };
    if (colour("BG")) return true;
    return colour("BC") && borderWidth(canon, widget) > 0;
}

// The annotation's normal appearance (or another: `key`), when it names one that is something.
bool hasAppearance(Canon& canon, const PdfDict& annotation, std::string_view key = "N") {
    const PdfObject* ap = annotation.get("AP");
    const PdfDict* apd = ap ? canon.resolve(*ap).asDict() : nullptr;
    const PdfObject* normal = apd ? apd->get(key) : nullptr;
    return normal && !canon.resolve(*normal).isNull();
}

// Shown on the screen or on paper: not hidden, with an area, and (a signature widget) with an
// appearance of its own or colours viewers paint without one.
bool shownOnScreenOrPaper(Canon& canon, const PdfDict& annotation, bool signatureWidget,
                          bool appearance) {
    const PdfObject* flagsValue = annotation.get("F");
    const PdfObject& f = flagsValue ? canon.resolve(*flagsValue) : viewNullObject();
    const std::int64_t flags = f.asInt() ? *f.asInt() : 0;
    constexpr std::int64_t kHidden = 2, kPrint = 4, kNoView = 32, kToggleNoView = 256;
    // Kept off the screen, but shown where the pointer passes (ToggleNoView), is shown.
    const bool noView = (flags & kNoView) != 0 && (flags & kToggleNoView) == 0;
    const bool screen = (flags & kHidden) == 0 && !noView;
    const bool paper = (flags & kHidden) == 0 && (flags & kPrint) != 0;
    const PdfObject* rectValue = annotation.get("Rect");
    const PdfObject& rect = rectValue ? canon.resolve(*rectValue) : viewNullObject();
    if (!(screen || paper) || !rectHasArea(rect)) return false;
    return !signatureWidget || appearance || drawnWithoutAppearance(canon, annotation);
}

// A button shows the state its value names: its /AS is the /V (own or given), or off where the
// value is a state this widget does not have (another of its field's widgets is on).
bool stateMatchesValue(Canon& canon, const PdfDict& widget, std::span<const Extra> given) {
    const PdfObject* ap = widget.get("AP");
    const PdfDict* apd = ap ? canon.resolve(*ap).asDict() : nullptr;
    const PdfObject* normal = apd ? apd->get("N") : nullptr;
    const PdfDict* states = normal ? canon.resolve(*normal).asDict() : nullptr;
    if (!states) return true;  // one appearance: nothing to choose between
    const auto nameOf = [&](const PdfObject* value) -> std::string {
        const PdfObject& v = value ? canon.resolve(*value) : viewNullObject();
        return v.asName() ? *v.asName() : "Off";
    };
    const std::string state = nameOf(widget.get("AS"));
    const std::string value = nameOf(entryOf(widget, given, "V"));
    if (state == value) return true;
    return state == "Off" && !states->has(value);
}

// How deep a page tree may nest, and how many pages it may reach, before it is refused as too
// large to judge.
constexpr int kMaxPageDepth = 256;
constexpr std::size_t kMaxPages = std::size_t{1} << 20;

// Builds one view, rule by rule.
class ViewRules {
public:
    // `shared` is the memo's inside.
    ViewRules(PdfView& view, PdfReader& reader, PdfViewMemo* memo, PdfViewMemo::Impl* shared,
              const PdfView* other)
        : view_(view),
          reader_(reader),
          memo_(memo),
          shared_(shared),
          other_(other),
          canon_(reader, reader.budget()) {}

    void build() {
        view_.subtypes.emplace_back("?");
        const PdfObject* rootRef = reader_.trailer().get("Root");
        catalog_ = rootRef ? canon_.resolve(*rootRef).asDict() : nullptr;
        if (!catalog_) throw PdfSyntaxError("no catalog");
        pageList();
        canon_.setPages(pages_);
        if (shared_ && !other_) prepared_ = shared_->prepare(reader_, pages_);
        formEntries();
        for (const PdfRef& page : pages_) this->page(page);
        if (catalog_->has("AcroForm")) fields();
        view_.formStyleUsed = formDA_;
        if (formDA_ && !formDAFont_.empty()) view_.regeneratedFonts.insert(formDAFont_);
        catalogBehaviour();
        outlines();
        title();
        if (const PdfObject* encrypt = reader_.trailer().get("Encrypt")) {
            view_.document.emplace("/Encrypt", canon_.token(*encrypt));
        }
        view_.docMdp = docMdpClaims(canon_, *catalog_, nodes());
        view_.fieldLocks = fieldLocks(canon_, nodes());
    }

private:
    using Judged = PdfViewMemo::Impl::Judged;

    // An annotation's or a field's marks, judged once per dictionary and what it is given where
    // they depend on values alone: a widget is both an annotation and a field, and an unchanged
    // one is the same object in both revisions' readers. `record` is then the memo's record of
    // them.
    struct Judging {
        Marks marks;
        Judged* record = nullptr;
        const PdfDict* source = nullptr;  // the dictionary, when judged ahead
    };

    const std::vector<PdfForm::Node>& nodes() {
        if (memo_) return memo_->nodes(reader_);
        if (!ownNodes_) ownNodes_ = PdfForm::nodes(reader_);
        return *ownNodes_;
    }

    // Pages as viewers count them: every leaf the tree's /Kids reach, in order; a page reached
    // twice is two pages. A node met again on its own path (a cycle) and a tree too deep or too
    // large are refused. The tree's shape (each node's /Count) is kept: viewers number pages by
    // it.
    void pageList() {
        const PdfObject* top = catalog_->get("Pages");
        if (!top) throw PdfSyntaxError("no page tree");
        std::string shape;
        std::vector<std::int64_t> path;
        walkPages(*top, path, shape);
        view_.pageTree = tokenOf(shape);
    }

    void walkPages(const PdfObject& node, std::vector<std::int64_t>& path, std::string& shape) {
        const PdfRef* r = node.asRef();
        if (!r) throw PdfSyntaxError("page tree node is not a reference");
        if (static_cast<int>(path.size()) >= kMaxPageDepth || pages_.size() >= kMaxPages) {
            tooDeep("/Pages");
        }
        if (std::find(path.begin(), path.end(), r->num) != path.end()) {
            throw PdfSyntaxError("the page tree loops");
        }
        canon_.visit();
        const PdfDict* dict = canon_.resolve(node).asDict();
        if (!dict) return;  // no page
        const PdfObject* kidsValue = dict->get("Kids");
        const PdfArray* kids = kidsValue ? canon_.resolve(*kidsValue).asArray() : nullptr;
        const PdfObject* type = dict->get("Type");
        if ((type && type->isName("Page")) || !kids) {
            pages_.push_back(*r);
            shape += 'p';
            return;
        }
        const PdfObject* countValue = dict->get("Count");
        const PdfObject& count = countValue ? canon_.resolve(*countValue) : viewNullObject();
        shape += '(';
        shape += count.asInt() ? std::to_string(*count.asInt()) : "-";
        shape += ':';
        path.push_back(r->num);
        for (const PdfObject& kid : *kids) walkPages(kid, path, shape);
        path.pop_back();
        shape += ')';
    }

    Judging judge(const PdfDict& dict, std::span<const Extra> given, bool withoutKids) {
        Judging out;
        const bool kids = withoutKids && dict.has("Kids");
        const std::uint64_t before = canon_.references();
        // What it is given: most are given nothing or one name.
        Given givenMark;
        if (shared_ && !given.empty()) givenMark = givenOf(canon_.entriesText(given));
        if (!shared_ || canon_.references() != before) {
            out.marks = canon_.marks(dict, given, withoutKids);
            return out;
        }
        // Given nothing and naming no parent that could give it something, the dictionary is
        // the whole of what it is: another view knows it by its address.
        if (const auto ahead = prepared_.find(&dict);
            ahead != prepared_.end() && given.empty() && ahead->second.withoutKids == kids) {
            out.marks = ahead->second.marks;
            out.source = &dict;
            return out;
        }
        const auto [slot, fresh] = shared_->marks.try_emplace(&dict);
        if (!fresh) {
            Judged& known = slot->second;
            if (known.withoutKids == kids && known.given == givenMark) {
                out.marks = {known.kept, known.value, known.shown};
                out.record = &known;
            } else {
                out.marks = canon_.marks(dict, given, withoutKids);  // judged otherwise before
            }
            return out;
        }
        try {
            out.marks = canon_.marks(dict, given, withoutKids);
        } catch (...) {
            shared_->marks.erase(slot);
            throw;
        }
        if (canon_.references() != before) {
            shared_->marks.erase(slot);
            return out;
        }
        slot->second =
            Judged{kids, givenMark, out.marks.kept, out.marks.value, out.marks.shown, std::nullopt};
        out.record = &slot->second;
        return out;
    }

    // What an annotation is, beyond its marks. Where nothing about it depends on another object,
    // it is judged once per dictionary the readers hold and what its field gives it.
    PdfView::Annotation annotationOf(const PdfDict& ad) {
        PdfView::Annotation note;
        const std::vector<Extra> given = fieldKeys(canon_, ad);
        Judging judged = judge(ad, given, false);
        note.source = judged.source;
        note.withoutValue = judged.marks.kept;
        note.value = judged.marks.value;
        note.shown = judged.marks.shown;
        note.subtype = subtypeOf(ad);
        if (judged.record && judged.record->annotation) {
            const Judged::Facts& facts = *judged.record->annotation;
            note.sig = facts.sig;
            note.widget = facts.widget;
            note.fieldType = facts.fieldType;
            note.visible = facts.visible;
            note.actions = facts.actions;
            note.stateMatchesValue = facts.stateMatchesValue;
            regenerated(note, ad, given, facts.ownAppearance);
            return note;
        }
        const std::uint64_t before = canon_.references();
        const PdfObject* subtype = ad.get("Subtype");
        note.widget = subtype && subtype->isName("Widget");
        if (const PdfObject* ft = entryOf(ad, given, "FT"); ft && ft->asName()) {
            note.fieldType = PdfView::fieldType(*ft->asName());
        }
        if (const PdfObject* v = entryOf(ad, given, "V"); v && v->asRef()) {
            note.sig = v->asRef()->num;
        }
        note.actions = ad.has("A") || ad.has("AA");
        const bool appearance = hasAppearance(canon_, ad);
        // What it shows where the pointer passes or presses shows as well.
        note.visible = shownOnScreenOrPaper(
            canon_, ad, note.widget && note.fieldType == PdfView::FieldType::signature,
            appearance || hasAppearance(canon_, ad, "R") || hasAppearance(canon_, ad, "D"));
        if (note.widget && note.fieldType == PdfView::FieldType::button) {
            note.stateMatchesValue = stateMatchesValue(canon_, ad, given);
        }
        regenerated(note, ad, given, appearance);
        if (judged.record && canon_.references() == before) {
            judged.record->annotation =
                Judged::Facts{note.sig,     note.fieldType,         note.widget, note.visible,
                              note.actions, note.stateMatchesValue, appearance};
        }
        return note;
    }

    // The annotation's /Subtype as a place in the view's list of them.
    std::uint16_t subtypeOf(const PdfDict& annotation) {
        const PdfObject* subtype = annotation.get("Subtype");
        const std::string* name = subtype ? subtype->asName() : nullptr;
        if (!name) return 0;
        const auto [known, fresh] = subtypes_.try_emplace(*name, view_.subtypes.size());
        if (fresh) {
            if (view_.subtypes.size() > 0xFFFF) {
                subtypes_.erase(known);
                return 0;
            }
            view_.subtypes.push_back(*name);
        }
        return static_cast<std::uint16_t>(known->second);
    }

    // A widget of a form field whose appearance viewers make themselves (asked to, or it has
    // none) draws its text with the font its /DA (own or given) names, or the form's /DA's.
    void regenerated(const PdfView::Annotation& note, const PdfDict& ad,
                     std::span<const Extra> given, bool appearance) {
        const bool formField = note.fieldType == PdfView::FieldType::text ||
                               note.fieldType == PdfView::FieldType::choice ||
                               note.fieldType == PdfView::FieldType::button;
        if (!note.widget || !formField || (appearance && !view_.needAppearances)) return;
        std::string font;
        if (const PdfObject* da = entryOf(ad, given, "DA")) {
            if (const Bytes* text = canon_.resolve(*da).asString()) font = fontOfDA(*text);
        }
        if (font.empty()) {
            formDA_ = true;
        } else {
            view_.regeneratedFonts.insert(std::move(font));
        }
    }

    // One page: its own entries with what it inherits, and its annotations one by one.
    void page(const PdfRef& ref) {
        const PdfDict* dict = canon_.resolve(PdfObject::ref(ref)).asDict();
        if (!dict) throw PdfSyntaxError("bad page");
        std::vector<Extra> inherited;
        for (const char* key : {"Resources", "MediaBox", "CropBox", "Rotate"}) {
            if (const PdfObject* value = inheritedValue(canon_, *dict, key)) {
                inherited.emplace_back(key, value);
            }
        }
        PdfView::Page view;
        // The other view's annotations of this page, when it has the page.
        const std::size_t index = view_.pages.size();
        const std::vector<PdfView::Annotation>* others =
            other_ && index < other_->pages.size() ? &other_->pages[index].annotations : nullptr;
        if (others) view.sameInOther.assign(others->size(), false);
        std::size_t place = 0;
        view.token = canon_.token(*dict, inherited, {"Annots", "Parent"});
        const PdfObject* annots = dict->get("Annots");
        const PdfArray* array = annots ? canon_.resolve(*annots).asArray() : nullptr;
        if (array && !others) view.annotations.reserve(array->size());
        for (const PdfObject& item : array ? *array : PdfArray{}) {
            const PdfDict* ad = canon_.resolve(item).asDict();
            if (!ad) continue;  // nothing a viewer could show
            // The very dictionary the other view judged by itself is the same.
            if (others && place < others->size() && (*others)[place].source == ad) {
                view.sameInOther[place++] = true;
                continue;
            }
            PdfView::Annotation note = annotationOf(*ad);
            if (others && place < others->size() && PdfView::same(note, (*others)[place])) {
                view.sameInOther[place++] = true;
                continue;
            }
            ++place;
            view.annotations.push_back(std::move(note));
        }
        view_.pages.push_back(std::move(view));
    }

    // The form's own entries: whether viewers make appearances themselves, its default text
    // style, its default resources by category and name, and the others as catalog behaviour.
    void formEntries() {
        const PdfObject* formRef = catalog_->get("AcroForm");
        const PdfDict* fd = formRef ? canon_.resolve(*formRef).asDict() : nullptr;
        if (!fd) return;
        for (const auto& [key, value] : fd->entries) {
            if (key == "Fields" || key == "SigFlags" || key == "DR") continue;
            if (key == "NeedAppearances") {
                const PdfObject& v = canon_.resolve(value);
                view_.needAppearances = v.asBool() && *v.asBool();
                continue;
            }
            if (key == "DA") {
                if (const Bytes* text = canon_.resolve(value).asString()) {
                    formDAFont_ = fontOfDA(*text);
                }
            }
            view_.document.emplace("/AcroForm /" + key, canon_.token(value));
        }
        const PdfObject* dr = fd->get("DR");
        const PdfDict* categories = dr ? canon_.resolve(*dr).asDict() : nullptr;
        for (const auto& [category, names] : categories ? categories->entries : PdfDict{}.entries) {
            const PdfObject& n = canon_.resolve(names);
            if (const PdfDict* nd = n.asDict()) {
                if (nd->repeatedKey) throw PdfAmbiguous(PdfAmbiguous::Why::repeatedKey, 0);
                for (const auto& [name, value] : nd->entries) {
                    view_.formResources.emplace(category + "/" + name, canon_.token(value));
                }
            } else {
                view_.formResources.emplace(category, canon_.token(n));
            }
        }
    }

    // The form's fields, node by node, each judged without its kids.
    void fields() {
        const std::vector<PdfForm::Node>& all = nodes();
        if (other_) view_.fieldsSameInOther.assign(other_->fields.size(), false);
        if (!other_) view_.fields.reserve(all.size());
        std::size_t matched = 0;
        for (const PdfForm::Node& node : all) {
            const PdfObject type = PdfObject::name(std::string(node.type));
            std::vector<Extra> given;
            if (!node.dict->has("FT") && !node.type.empty()) given.emplace_back("FT", &type);
            if (!node.dict->has("V") && !node.value->isNull()) given.emplace_back("V", node.value);
            const std::size_t place = view_.fields.size() + matched;
            // The very dictionary the other view judged by itself, given nothing here either and
            // named alike, is the same field.
            if (other_ && place < other_->fields.size() && given.empty() &&
                other_->fields[place].source == node.dict &&
                other_->fields[place].name == node.name) {
                view_.fieldsSameInOther[place] = true;
                ++matched;
                continue;
            }
            PdfView::Field field;
            field.name = node.name;
            field.type = PdfView::fieldType(node.type);
            Judging judged = judge(*node.dict, given, true);
            field.withoutValue = judged.marks.kept;
            field.value = judged.marks.value;
            field.shown = judged.marks.shown;
            field.source = judged.source;
            if (const PdfRef* r = node.value->asRef()) field.sig = r->num;
            field.actions = node.dict->has("A") || node.dict->has("AA");
            if (other_ && place < other_->fields.size() &&
                PdfView::same(field, other_->fields[place])) {
                view_.fieldsSameInOther[place] = true;
                ++matched;
                continue;
            }
            view_.fields.push_back(std::move(field));
        }
    }

    // The catalog's entries a viewer acts on.
    void catalogBehaviour() {
        for (const auto& [key, value] : catalog_->entries) {
            if (notShown(key)) continue;
            view_.document.emplace("/" + key, canon_.token(value));
        }
        view_.document.emplace("/Pages", view_.pageTree);
    }

    // Outlines: sibling lists are walked in a loop, each item judged without its links; an
    // item written directly is followed as one named by reference.
    void outlines() {
        const PdfObject* outlines = catalog_->get("Outlines");
        if (!outlines) return;
        std::string text;
        std::unordered_set<std::int64_t> seen;
        const PdfDict* top = canon_.resolve(*outlines).asDict();
        std::vector<const PdfObject*> pending;
        if (const PdfObject* first = top ? top->get("First") : nullptr) pending.push_back(first);
        while (!pending.empty()) {
            const PdfObject* current = pending.back();
            pending.pop_back();
            text += "{";
            while (current) {
                if (const PdfRef* r = current->asRef(); r && !seen.insert(r->num).second) break;
                canon_.visit();
                const PdfObject& item = canon_.resolve(*current);
                const PdfDict* d = item.asDict();
                if (!d) break;
                text +=
                    canon_.token(item, {"First", "Last", "Next", "Prev", "Parent", "Count"}).text();
                if (const PdfObject* first = d->get("First")) pending.push_back(first);
                current = d->get("Next");
            }
            text += "}";
        }
        view_.document.emplace("/Outlines", tokenOf(text));
    }

    // The title, where the viewer shows it instead of the file name.
    void title() {
        const PdfObject* prefs = catalog_->get("ViewerPreferences");
        const PdfDict* pd = prefs ? canon_.resolve(*prefs).asDict() : nullptr;
        const PdfObject* show = pd ? pd->get("DisplayDocTitle") : nullptr;
        const PdfObject& s = show ? canon_.resolve(*show) : viewNullObject();
        if (!s.asBool() || !*s.asBool()) return;
        const PdfObject* info = reader_.trailer().get("Info");
        const PdfDict* id = info ? canon_.resolve(*info).asDict() : nullptr;
        const PdfObject* title = id ? id->get("Title") : nullptr;
        view_.document.emplace("/Info /Title", title ? canon_.token(*title) : tokenOf("-"));
    }

    PdfView& view_;
    PdfReader& reader_;
    PdfViewMemo* memo_;
    PdfViewMemo::Impl* shared_;
    const PdfView* other_;
    Canon canon_;
    const PdfDict* catalog_ = nullptr;
    std::vector<PdfRef> pages_;
    std::optional<std::vector<PdfForm::Node>> ownNodes_;
    // The marks of the form's nodes judged ahead, for the first of the views.
    std::unordered_map<const PdfDict*, PdfViewMemo::Impl::Ahead> prepared_;
    std::unordered_map<std::string, std::size_t> subtypes_;  // view_.subtypes by name
    std::string formDAFont_;                                 // the font the form's /DA names
    bool formDA_ = false;  // a regenerated widget has no /DA of its own
};

}  // namespace

PdfView::PdfView(PdfReader& reader, PdfViewMemo* memo, const PdfView* other) : against(other) {
    ViewRules(*this, reader, memo, memo ? memo->impl_.get() : nullptr, other).build();
}

}  // namespace tavremul
