#include "pdf/PdfRevisionDiff.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pdf/PdfNumberFlags.h"
#include "pdf/PdfView.h"
#include "pdf/PdfWorkBudget.h"
#include "pdf/PdfWriter.h"

namespace tavremul::PdfRevisionDiff {

namespace {

// Without a work budget the walk still ends: no genuine file reaches this many objects.
constexpr std::uint64_t kMaxVisitsWithoutBudget = std::uint64_t{1} << 26;

// How the object of a task was reached: as an element of a page's /Annots or of a node's /Kids,
// whose holder's object numbers are then known.
enum class Via : std::uint8_t { none, annots, kids };

// Members ordered by size: the walk's stack holds a task for every field of a large form.
struct Task {
    std::int64_t num = 0;
    const PdfObject* before = nullptr;  // references or values
    const PdfObject* after = nullptr;
    std::int64_t holderBefore = -1, holderAfter = -1;
    std::int32_t node = 0;
    bool same = false;  // an object whose entry is the same in both: only its references
    Via via = Via::none;
    // Reached through a place where the table lets values change (an appearance, a field's
    // value, validation data, an annotation other than a widget): an object met there is
    // walked again where it is met outside such places, so that a change is never judged only
    // at the lenient place it is shared with.
    bool lenient = false;
};

bool lenientKey(std::string_view key) {
    return key == "AP" || key == "AS" || key == "V" || key == "DSS" || key == "Extensions";
}

bool looseAnnotation(const PdfObject& object) {
    const PdfDict* d = object.asDict();
    const PdfObject* subtype = d ? d->get("Subtype") : nullptr;
    return subtype && subtype->asName() && !subtype->isName("Widget");
}

struct PairHash {
    std::size_t operator()(const std::pair<const void*, const void*>& p) const noexcept {
        const auto a = reinterpret_cast<std::uintptr_t>(p.first);
        const auto b = reinterpret_cast<std::uintptr_t>(p.second);
        return std::hash<std::uintptr_t>{}(a * 0x9e3779b97f4a7c15ULL ^ b);
    }
};

bool sameScalar(const PdfObject& b, const PdfObject& a) {
    switch (b.kind()) {
        case PdfObject::Kind::Bool:
            return *b.asBool() == *a.asBool();
        case PdfObject::Kind::Int:
            return *b.asInt() == *a.asInt();
        case PdfObject::Kind::Real:
            return std::memcmp(b.asReal(), a.asReal(), sizeof(double)) == 0 ||
                   *b.asReal() == *a.asReal();
        case PdfObject::Kind::String:
            return *b.asString() == *a.asString();
        case PdfObject::Kind::Name:
            return *b.asName() == *a.asName();
        default:
            return true;
    }
}

bool streamKey(std::string_view key) {
    // What describes the stored bytes rather than the content they decode to.
    return key == "Length" || key == "Filter" || key == "DecodeParms" || key == "DL";
}

class Walker {
public:
    Walker(PdfReader& before, PdfReader& after, Options options)
        : b_(before), a_(after), options_(options), flags_({&before, &after}) {}

    Result run() {
        const PdfObject& tb = result_.held.emplace_back(PdfObject::dict(b_.trailer()));
        const PdfObject& ta = result_.held.emplace_back(PdfObject::dict(a_.trailer()));
        result_.nodes.push_back(Node{-1, "Trailer", -1, &tb, &ta, {}, {}});
        Task top;
        top.before = &tb;
        top.after = &ta;
        stack_.push_back(top);
        while (!stack_.empty()) {
            const Task task = stack_.back();
            stack_.pop_back();
            if (task.same) {
                same(task);
            } else {
                full(task);
            }
        }
        return std::move(result_);
    }

private:
    void charge() {
        if (PdfWorkBudget* budget = a_.budget()) {
            budget->chargeObjects(1);
        } else if (PdfWorkBudget* other = b_.budget()) {
            other->chargeObjects(1);
        } else if (++visits_ > kMaxVisitsWithoutBudget) {
            throw PdfBudgetExceeded();
        }
    }

    static void checkGeneration(const PdfReader& reader, const PdfRef& r) {
        const PdfReader::Entry* entry = reader.findEntry(r.num);
        if (!entry || entry->kind == PdfReader::Entry::Kind::Free) return;
        const std::int64_t gen = entry->kind == PdfReader::Entry::Kind::Offset ? entry->gen() : 0;
        if (gen != r.gen) throw PdfAmbiguous(PdfAmbiguous::Why::generation, r.num);
    }

    // Whether the object's entry is the same in both revisions and so are the bytes it is read
    // from: a compressed object's stream must be the same stream, and that stream must not take
    // its length from an object that changed.
    bool unchanged(std::int64_t num) {
        if (const std::uint8_t known = flags_.get(num) & kUnchangedMask) {
            return known == kUnchanged;
        }
        markUnchanged(num, false);  // a stream whose length names itself is not trusted
        const PdfReader::Entry* eb = b_.findEntry(num);
        const PdfReader::Entry* ea = a_.findEntry(num);
        bool same = false;
        if (!eb || !ea) {
            same = !eb && !ea;
        } else if (!(*eb == *ea)) {
            same = false;
        } else if (eb->kind == PdfReader::Entry::Kind::Compressed) {
            same = unchanged(eb->stream()) && objectStreamReadsTheSame(eb->stream());
        } else {
            same = true;
        }
        markUnchanged(num, same);
        return same;
    }

    // Whether a stream's dictionary reads its data the same way in both revisions: every
    // reference it makes (but /Extends, which only chains object streams) names an unchanged
    // object.
    bool readsTheSame(const PdfDict& dict) {
        bool plain = true;
        const auto scan = [&](const PdfObject& o, const auto& self) -> void {
            if (const PdfRef* r = o.asRef(); r && !unchanged(r->num)) plain = false;
            if (const PdfArray* arr = o.asArray())
                for (const PdfObject& e : *arr) self(e, self);
            if (const PdfDict* d = o.asDict())
                for (const auto& entry : d->entries) self(entry.second, self);
        };
        for (const auto& [key, value] : dict.entries) {
            if (key != "Extends") scan(value, scan);
        }
        return plain;
    }

    bool objectStreamReadsTheSame(std::int64_t num) {
        if (const auto known = streams_.find(num); known != streams_.end()) return known->second;
        streams_.emplace(num, false);
        const PdfObject head = a_.objectWithoutStreamData(num);
        const PdfStream* stream = head.asStream();
        const bool same = stream && readsTheSame(stream->dict);
        streams_[num] = same;
        return same;
    }

    std::int32_t child(std::int32_t parent, std::string key, std::int64_t index,
                       const PdfObject* before, const PdfObject* after) {
        result_.nodes.push_back(Node{parent, std::move(key), index, before, after, {}, {}});
        return static_cast<std::int32_t>(result_.nodes.size() - 1);
    }

    void differ(Difference::Kind kind, std::int32_t node) {
        result_.differences.push_back({kind, node});
    }

    // A value standing alone at a path (added or removed): resolved for the rules to look at.
    const PdfObject* standalone(PdfReader& reader, const PdfObject& value,
                                std::optional<std::int64_t>& num) {
        if (const PdfRef* r = value.asRef()) {
            checkGeneration(reader, *r);
            num = r->num;
            return &reader.resolvedInPlace(value);
        }
        return &value;
    }

    // A key or element only one revision has: `later` says which.
    void alone(bool later, std::int32_t parent, std::string key, std::int64_t index,
               const PdfObject& value) {
        const std::int32_t n = child(parent, std::move(key), index, nullptr, nullptr);
        std::optional<std::int64_t> num;
        const PdfObject* resolved = standalone(later ? a_ : b_, value, num);
        Node& node = result_.nodes[n];
        (later ? node.after : node.before) = resolved;
        (later ? node.afterNum : node.beforeNum) = num;
        differ(later ? Difference::Kind::added : Difference::Kind::removed, n);
    }
    void added(std::int32_t parent, std::string key, std::int64_t index, const PdfObject& value) {
        alone(true, parent, std::move(key), index, value);
    }
    void removed(std::int32_t parent, std::string key, std::int64_t index, const PdfObject& value) {
        alone(false, parent, std::move(key), index, value);
    }

    void full(const Task& task) {
        const PdfObject* b = task.before;
        const PdfObject* a = task.after;
        std::optional<std::int64_t> bn, an;
        if (const PdfRef* r = b->asRef()) {
            checkGeneration(b_, *r);
            bn = r->num;
        }
        if (const PdfRef* r = a->asRef()) {
            checkGeneration(a_, *r);
            an = r->num;
        }
        if (bn && an && *bn == *an && options_.sameEntriesAreSame && unchanged(*bn)) {
            Task same = task;
            same.same = true;
            same.num = *bn;
            same.node = task.node;
            stack_.push_back(same);
            return;
        }
        if (bn || an) {
            b = &b_.resolvedInPlace(*b);
            a = &a_.resolvedInPlace(*a);
            charge();
            Node& node = result_.nodes[task.node];
            node.before = b;
            node.after = a;
            node.beforeNum = bn;
            node.afterNum = an;
        }
        const bool lenient = task.lenient || (task.via == Via::annots &&
                                              (looseAnnotation(*b) || looseAnnotation(*a)));
        if ((bn || an) && !firstVisit(b, a, lenient)) return;
        Task here = task;
        here.lenient = lenient;
        for (const PdfObject* side : {b, a}) {
            if (const PdfDict* d = side->dictOrStreamDict(); d && d->repeatedKey) {
                throw PdfAmbiguous(
                    PdfAmbiguous::Why::repeatedKey,
                    side == b ? bn.value_or(an.value_or(0)) : an.value_or(bn.value_or(0)));
            }
        }
        if (b->kind() != a->kind()) {
            differ(Difference::Kind::changed, task.node);
            return;
        }
        const std::int64_t holderBefore = bn.value_or(-1), holderAfter = an.value_or(-1);
        if (const PdfArray* ba = b->asArray()) {
            arrays(*ba, *a->asArray(), here);
        } else if (const PdfDict* bd = b->asDict()) {
            dicts(*bd, *a->asDict(), here, holderBefore, holderAfter, false);
        } else if (const PdfStream* bs = b->asStream()) {
            const PdfStream& as = *a->asStream();
            dicts(bs->dict, as.dict, here, holderBefore, holderAfter, true);
            if (!sameContent(*bs, as)) differ(Difference::Kind::content, task.node);
        } else if (!sameScalar(*b, *a)) {
            differ(Difference::Kind::changed, task.node);
        }
    }

    bool sameFilters(const PdfDict& b, const PdfDict& a) {
        for (const char* key : {"Filter", "DecodeParms"}) {
            const PdfObject* vb = b.get(key);
            const PdfObject* va = a.get(key);
            if (!vb || !va) {
                if (vb || va) return false;
                continue;
            }
            Bytes tb, ta;
            PdfWriter::write(b_.resolvedInPlace(*vb), tb);
            PdfWriter::write(a_.resolvedInPlace(*va), ta);
            if (tb != ta) return false;
        }
        return true;
    }

    bool sameContent(const PdfStream& b, const PdfStream& a) {
        if (b.data == a.data && sameFilters(b.dict, a.dict)) return true;
        try {
            return b_.decode(b.dict, b.data) == a_.decode(a.dict, a.data);
        } catch (const PdfBudgetExceeded&) {
            throw;
        } catch (const PdfSyntaxError&) {
            return false;  // data that cannot be decoded and is not the same bytes
        }
    }

    void dicts(const PdfDict& b, const PdfDict& a, const Task& task, std::int64_t holderBefore,
               std::int64_t holderAfter, bool stream) {
        std::vector<Task> next;
        next.reserve(b.entries.size());
        const auto skip = [&](const std::string& key) {
            if (stream && streamKey(key)) return true;
            // A reference back at the holder of this object is the pair compared already.
            const bool back = (task.via == Via::annots && key == "P") ||
                              (task.via == Via::kids && key == "Parent");
            if (!back) return false;
            const PdfObject* vb = b.get(key);
            const PdfObject* va = a.get(key);
            return vb && va && vb->asRef() && va->asRef() &&
                   vb->asRef()->num == task.holderBefore && va->asRef()->num == task.holderAfter;
        };
        for (const auto& [key, vb] : b.entries) {
            if (skip(key)) continue;
            const PdfObject* va = a.get(key);
            if (!va) {
                removed(task.node, key, -1, vb);
                continue;
            }
            const bool lenient = task.lenient || lenientKey(key);
            if (seenAlready(vb, *va, lenient)) continue;
            Task t;
            t.lenient = lenient;
            t.before = &vb;
            t.after = va;
            t.node = child(task.node, key, -1, &vb, va);
            if (key == "Annots" || key == "Kids") {
                t.via = key == "Annots" ? Via::annots : Via::kids;
                t.holderBefore = holderBefore;
                t.holderAfter = holderAfter;
            }
            next.push_back(t);
        }
        for (const auto& [key, va] : a.entries) {
            if (!b.get(key) && !(stream && streamKey(key))) added(task.node, key, -1, va);
        }
        ordered(next, task.node);
        stack_.insert(stack_.end(), next.rbegin(), next.rend());
    }

    // The trailer's catalog first, and in the catalog its pages first and its validation data
    // last: each pair of objects is compared once, at the first path that reaches it, and a
    // path the table lets change (validation data) must not be the one an object shown
    // elsewhere is judged at.
    void ordered(std::vector<Task>& next, std::int32_t holder) {
        const Node& here = result_.nodes[static_cast<std::size_t>(holder)];
        const bool trailer = holder == 0;
        const bool catalog = here.key == "Root" && here.parent == 0;
        if (!trailer && !catalog) return;
        const auto rank = [&](const Task& t) {
            std::int32_t n = t.node;
            while (result_.nodes[static_cast<std::size_t>(n)].parent != holder) {
                n = result_.nodes[static_cast<std::size_t>(n)].parent;
            }
            const std::string& key = result_.nodes[static_cast<std::size_t>(n)].key;
            if (key == (trailer ? "Root" : "Pages")) return 0;
            return key == "DSS" || key == "Extensions" ? 2 : 1;
        };
        std::stable_sort(next.begin(), next.end(),
                         [&](const Task& a, const Task& b) { return rank(a) < rank(b); });
    }

    // An element of one array matches one of the other where both are the same reference, or
    // the same plain value.
    static bool matches(const PdfObject& b, const PdfObject& a) {
        if (b.asRef() || a.asRef())
            return b.asRef() && a.asRef() && b.asRef()->num == a.asRef()->num;
        if (b.kind() != a.kind()) return false;
        if (b.asArray() || b.asDict() || b.asStream()) return false;
        return sameScalar(b, a);
    }

    void arrays(const PdfArray& b, const PdfArray& a, const Task& task) {
        std::vector<Task> next;
        next.reserve(std::min(b.size(), a.size()));
        const auto pair = [&](std::size_t i, std::size_t j) {
            if (seenAlready(b[i], a[j], task.lenient)) return;
            Task t;
            t.lenient = task.lenient;
            t.before = &b[i];
            t.after = &a[j];
            t.node = child(task.node, {}, static_cast<std::int64_t>(j), &b[i], &a[j]);
            t.via = task.via;
            t.holderBefore = task.holderBefore;
            t.holderAfter = task.holderAfter;
            next.push_back(t);
        };
        if (b.size() == a.size()) {
            for (std::size_t i = 0; i < b.size(); ++i) pair(i, i);
        } else {
            // Elements kept (the same reference) are paired; between them, what the later one
            // holds that the signed one does not is added, what it lost removed, and the rest
            // paired in order and compared. Every element of each ends up compared or judged.
            std::unordered_map<std::int64_t, std::vector<std::size_t>> laterAt;
            for (std::size_t j = 0; j < a.size(); ++j) {
                if (const PdfRef* r = a[j].asRef()) laterAt[r->num].push_back(j);
            }
            const auto findLater = [&](const PdfObject& item, std::size_t from) {
                if (const PdfRef* r = item.asRef()) {
                    if (const auto it = laterAt.find(r->num); it != laterAt.end()) {
                        for (const std::size_t j : it->second)
                            if (j >= from) return j;
                    }
                }
                return a.size();
            };
            std::size_t i = 0, j = 0;
            while (i < b.size() && j < a.size()) {
                if (matches(b[i], a[j])) {
                    pair(i++, j++);
                    continue;
                }
                const std::size_t later = findLater(b[i], j);
                if (later < a.size()) {
                    while (j < later) {
                        added(task.node, {}, static_cast<std::int64_t>(j), a[j]);
                        ++j;
                    }
                    continue;
                }
                if (b.size() - i > a.size() - j) {
                    removed(task.node, {}, static_cast<std::int64_t>(i), b[i]);
                    ++i;
                } else {
                    pair(i++, j++);
                }
            }
            for (; i < b.size(); ++i) removed(task.node, {}, static_cast<std::int64_t>(i), b[i]);
            for (; j < a.size(); ++j) added(task.node, {}, static_cast<std::int64_t>(j), a[j]);
        }
        stack_.insert(stack_.end(), next.rbegin(), next.rend());
    }

    // An object that reads the same in both revisions: only the objects it references can
    // differ, and each of those is followed at the path it stands at.
    void same(const Task& task) {
        if (flags_.has(task.num, kSeenSame)) return;
        if (!flags_.insert(task.num, task.lenient ? kSeenSameLenient : kSeenSame)) return;
        charge();
        const PdfObject* object = a_.cached(task.num);
        PdfObject copy;
        if (!object) {
            copy = a_.objectWithoutStreamData(task.num);
            object = a_.cached(task.num);
            if (!object || object->asStream()) object = &copy;
        }
        Node& node = result_.nodes[task.node];
        node.beforeNum = node.afterNum = task.num;
        const bool stable = object != &copy;
        node.before = node.after = stable ? object : nullptr;
        if (object->asStream() && !readsTheSame(object->asStream()->dict)) {
            // Its data reads by a length that changed: compared as values.
            const PdfObject& ref =
                result_.held.emplace_back(PdfObject::ref(task.num, entryGen(task.num)));
            Task t;
            t.before = t.after = &ref;
            t.node = task.node;
            t.via = task.via;
            t.lenient = task.lenient;
            fullNoShortcut(t);
            return;
        }
        const bool base = task.lenient || (task.via == Via::annots && looseAnnotation(*object));
        std::vector<Task> next;
        // The path steps down to the references found, made into nodes only where one is found.
        struct Step {
            std::string key;
            std::int64_t index;
            const PdfObject* value;
            std::int32_t node;
        };
        std::vector<Step> steps;
        const auto materialise = [&]() {
            std::int32_t parent = task.node;
            for (Step& s : steps) {
                if (s.node < 0) {
                    const PdfObject* v = stable ? s.value : nullptr;
                    s.node = child(parent, s.key, s.index, v, v);
                }
                parent = s.node;
            }
            return parent;
        };
        const auto walk = [&](const PdfObject& value, const auto& self) -> void {
            if (const PdfRef* r = value.asRef()) {
                checkGeneration(a_, *r);
                checkGeneration(b_, *r);
                const bool lenient =
                    base || std::any_of(steps.begin(), steps.end(),
                                        [](const Step& step) { return lenientKey(step.key); });
                if (seenAlready(value, value, lenient)) return;
                const std::int32_t n = materialise();
                Task t;
                t.node = n;
                t.lenient = lenient;
                // An element of /Annots or /Kids, or such a list itself, as in dicts().
                const std::size_t depth = steps.size();
                const auto list = [](const std::string& key) {
                    return key == "Annots" ? Via::annots : key == "Kids" ? Via::kids : Via::none;
                };
                if (depth >= 1 && list(steps[depth - 1].key) != Via::none) {
                    t.via = list(steps[depth - 1].key);
                    t.holderBefore = t.holderAfter = task.num;
                } else if (depth >= 2 && steps[depth - 1].index >= 0 &&
                           list(steps[depth - 2].key) != Via::none) {
                    t.via = list(steps[depth - 2].key);
                    t.holderBefore = t.holderAfter = task.num;
                } else if (depth == 1 && steps[0].index >= 0) {
                    t.via = task.via;  // an element of a list held as an object of its own
                    t.holderBefore = task.holderBefore;
                    t.holderAfter = task.holderAfter;
                }
                if (options_.sameEntriesAreSame && unchanged(r->num)) {
                    t.same = true;
                    t.num = r->num;
                } else {
                    const PdfObject& ref = result_.held.emplace_back(value);
                    t.before = t.after = &ref;
                }
                next.push_back(t);
                return;
            }
            if (const PdfArray* arr = value.asArray()) {
                for (std::size_t i = 0; i < arr->size(); ++i) {
                    steps.push_back({{}, static_cast<std::int64_t>(i), &(*arr)[i], -1});
                    self((*arr)[i], self);
                    steps.pop_back();
                }
                return;
            }
            if (const PdfDict* d = value.dictOrStreamDict()) {
                for (const auto& [key, v] : d->entries) {
                    steps.push_back({key, -1, &v, -1});
                    self(v, self);
                    steps.pop_back();
                }
            }
        };
        walk(*object, walk);
        ordered(next, task.node);
        stack_.insert(stack_.end(), next.rbegin(), next.rend());
    }

    // Whether the pair is the same object read the same in both and walked already: nothing
    // new would be found there, so no path is made for it.
    bool seenAlready(const PdfObject& b, const PdfObject& a, bool lenient) {
        const PdfRef* rb = b.asRef();
        const PdfRef* ra = a.asRef();
        if (!rb || !ra || rb->num != ra->num || rb->gen != ra->gen ||
            !options_.sameEntriesAreSame) {
            return false;
        }
        const bool seen =
            flags_.has(rb->num, kSeenSame) || (lenient && flags_.has(rb->num, kSeenSameLenient));
        return seen && unchanged(rb->num);
    }

    // Whether the pair is compared for the first time, or first outside lenient places.
    bool firstVisit(const PdfObject* b, const PdfObject* a, bool lenient) {
        if (pairs_[0].contains({b, a})) return false;
        return pairs_[lenient ? 1 : 0].insert({b, a}).second;
    }

    std::int64_t entryGen(std::int64_t num) const {
        const PdfReader::Entry* e = a_.findEntry(num);
        return e && e->kind == PdfReader::Entry::Kind::Offset ? e->gen() : 0;
    }

    void fullNoShortcut(const Task& task) {
        const bool was = options_.sameEntriesAreSame;
        options_.sameEntriesAreSame = false;
        full(task);
        options_.sameEntriesAreSame = was;
    }

    PdfReader& b_;
    PdfReader& a_;
    Options options_;
    Result result_;
    std::vector<Task> stack_;
    // Pairs and unchanged objects walked, outside lenient places and within them.
    std::unordered_set<std::pair<const void*, const void*>, PairHash> pairs_[2];
    // Per object number: walked as unchanged (outside lenient places, within them), and whether
    // its entry and bytes are the same in both (known, and which).
    static constexpr std::uint8_t kSeenSame = 1, kSeenSameLenient = 2;
    static constexpr std::uint8_t kUnchangedMask = 12, kChanged = 4, kUnchanged = 8;
    void markUnchanged(std::int64_t num, bool same) {
        flags_.set(num, static_cast<std::uint8_t>((flags_.get(num) & ~kUnchangedMask) |
                                                  (same ? kUnchanged : kChanged)));
    }
    PdfNumberFlags flags_;
    std::unordered_map<std::int64_t, bool> streams_;  // object streams: whether they read the same
    std::uint64_t visits_ = 0;
};

}  // namespace

std::vector<std::int32_t> Result::chain(std::int32_t node) const {
    std::vector<std::int32_t> out;
    for (std::int32_t n = node; n > 0; n = nodes[static_cast<std::size_t>(n)].parent) {
        out.push_back(n);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::string Result::path(std::int32_t node) const {
    std::string out;
    const std::vector<std::int32_t> steps = chain(node);
    if (steps.empty() ||
        (nodes[steps.front()].key != "Root" && nodes[steps.front()].key != "Info")) {
        out = "Trailer";
    }
    for (const std::int32_t n : steps) {
        const Node& step = nodes[static_cast<std::size_t>(n)];
        if (!step.key.empty()) {
            if (!out.empty()) out += '/';
            out += step.key;
        } else {
            out += '[' + std::to_string(step.index) + ']';
        }
    }
    return out;
}

Result compare(PdfReader& before, PdfReader& after, Options options) {
    return Walker(before, after, options).run();
}

}  // namespace tavremul::PdfRevisionDiff
