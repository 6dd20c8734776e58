#include "pdf/PdfModificationCheck.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/Localization.h"
#include "pdf/PdfAllowedChanges.h"
#include "pdf/PdfForm.h"
#include "pdf/PdfInput.h"
#include "pdf/PdfObject.h"
#include "pdf/PdfParser.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfRevisionDiff.h"
#include "pdf/PdfView.h"
#include "pdf/PdfWorkBudget.h"

namespace tavremul::PdfModificationCheck {

namespace {

using NumberSet = std::unordered_set<std::int64_t>;

using FieldType = PdfView::FieldType;

bool formFieldType(FieldType type) {
    return type == FieldType::text || type == FieldType::choice || type == FieldType::button;
}

// The certification that holds over a signed revision: the strictest level the DocMDP references
// of its verified signatures give; absent when none certifies. Ambiguous when they differ.
}  // namespace

Certification certificationOf(const PdfView& signedView, const Later& later) {
    Certification out;
    for (const PdfView::DocMdp& claim : signedView.docMdp) {
        if (!claim.signature || !later.verified.contains(*claim.signature)) continue;
        for (const int level : claim.levels) {
            if (out.level && *out.level != level) out.ambiguous = true;
            out.level = std::min(out.level.value_or(level), level);
        }
    }
    return out;
}

namespace {

// Compares the views of the signed revision and of a later one. Every difference must be one of
// the allowed kinds; the first that is not gives the reason. Annotations a certification of level
// 3 permits but that change what a page shows are gathered apart (shownButPermitted()).
class Comparison {
public:
    Comparison(const PdfView& before, const PdfView& after, const Later& later,
               std::optional<int> level)
        : b_(before), a_(after), later_(later), level_(level) {
        // Only what the signed view holds apart is compared: it must have been built so.
        if (before.against != &after) throw std::logic_error("views not built against each other");
    }

    // A field a signature of the signed revision that verified locks: filling it is no longer
    // permitted.
    bool locked(std::string_view name) const {
        return std::any_of(b_.fieldLocks.begin(), b_.fieldLocks.end(),
                           [&](const PdfView::FieldLock& lock) {
                               return later_.verified.contains(lock.signature) && lock.locks(name);
                           });
    }

    std::optional<std::string> firstChange() {
        if (auto r = document()) return r;
        if (auto r = pages()) return r;
        return fields();
    }

    // The permitted annotation changes that change what a page shows, as a reason naming them
    // (page and subtype); absent when there are none.
    std::optional<std::string> shownButPermitted() const {
        if (shown_.empty()) return std::nullopt;
        std::string list;
        for (const auto& [page, subtype] : shown_) {
            if (!list.empty()) list += ", ";
            list += localizedFormat("core_verify_change_permitted_item", page, subtype);
        }
        return localizedFormat("core_verify_change_permitted_shown", list);
    }

private:
    bool laterSignature(const std::optional<std::int64_t>& sig) const {
        return sig && later_.signatures.contains(*sig);
    }
    bool laterTimestamp(const std::optional<std::int64_t>& sig) const {
        return sig && later_.timestamps.contains(*sig);
    }
    // Filling in the form is what certification levels 2 and 3 permit; without certification an
    // approval signature covers the values as they were signed.
    bool formFillingPermitted() const { return level_ && *level_ >= 2; }
    // Signing (a new signature, not a document timestamp) is forbidden by level 1.
    bool signingPermitted() const { return !level_ || *level_ >= 2; }
    bool annotatingPermitted() const { return level_ && *level_ == 3; }
    bool nothingPermitted() const { return level_ && *level_ == 1; }

    static std::string notPermitted(std::string reason) {
        return reason + " " + localizedFormat("core_verify_change_not_permitted");
    }

    std::optional<std::string> document() {
        for (const auto& [key, token] : b_.document) {
            const auto other = a_.document.find(key);
            if (other == a_.document.end() || other->second != token) {
                return localizedFormat("core_verify_change_document", key);
            }
        }
        for (const auto& [key, token] : a_.document) {
            // A form's default appearance may be given where there was none, where it serves
            // new fields only: no widget whose appearance viewers make takes it.
            if (!b_.document.contains(key) && (key != "/AcroForm /DA" || a_.formStyleUsed)) {
                return localizedFormat("core_verify_change_document", key);
            }
        }
        if (a_.needAppearances && !b_.needAppearances) {
            return localizedFormat("core_verify_change_document", "/AcroForm /NeedAppearances");
        }
        // What no viewer shows is held fixed by the comparison of everything reachable, where
        // a certification of level 1 lets only validation data and its dates change.
        return formResources();
    }

    // The form's default resources: each kept as it was; a new one only where no widget whose
    // appearance a viewer makes itself names it (a font that draws "1" as "9" changes what such
    // a widget shows).
    std::optional<std::string> formResources() const {
        for (const auto& [name, token] : b_.formResources) {
            const auto other = a_.formResources.find(name);
            if (other == a_.formResources.end() || other->second != token) {
                return localizedFormat("core_verify_change_document", "/AcroForm /DR /" + name);
            }
        }
        static constexpr std::string_view kFont = "Font/";
        for (const auto& [name, token] : a_.formResources) {
            if (b_.formResources.contains(name)) continue;
            const bool used =
                name.starts_with(kFont) && a_.regeneratedFonts.contains(name.substr(kFont.size()));
            if (used || nothingPermitted()) {
                return localizedFormat("core_verify_change_document", "/AcroForm /DR /" + name);
            }
        }
        return std::nullopt;
    }

    std::optional<std::string> pages() {
        if (a_.pages.size() != b_.pages.size()) return localizedFormat("core_verify_change_pages");
        for (std::size_t i = 0; i < b_.pages.size(); ++i) {
            const std::string number = std::to_string(i + 1);
            if (a_.pages[i].token != b_.pages[i].token) {
                return localizedFormat("core_verify_change_page_content", number);
            }
            if (auto r = annotations(b_.pages[i], a_.pages[i], number)) {
                return r;
            }
        }
        return std::nullopt;
    }

    // What two lists hold apart. The signed view is built against the later one: it holds only
    // its items that differ from the later one's at their place, and marks the others.
    template <typename T>
    struct Apart {
        std::vector<const T*> before, after;
    };
    template <typename T>
    static Apart<T> apart(const std::vector<T>& before, const std::vector<T>& after,
                          const std::vector<bool>& sameInAfter) {
        Apart<T> out;
        for (const T& item : before) out.before.push_back(&item);
        for (std::size_t i = 0; i < after.size(); ++i) {
            if (i >= sameInAfter.size() || !sameInAfter[i]) out.after.push_back(&after[i]);
        }
        return out;
    }

    // Those of `items` that `others` does not hold, one for one, by `key` (which holds what
    // same() compares).
    template <typename T, typename Key>
    static std::vector<const T*> unmatched(const std::vector<const T*>& items,
                                           const std::vector<const T*>& others, Key key) {
        std::unordered_map<std::string, int> count;
        for (const T* other : others) ++count[key(*other)];
        std::vector<const T*> out;
        for (const T* item : items) {
            auto it = count.find(key(*item));
            if (it != count.end() && it->second > 0) {
                --it->second;
            } else {
                out.push_back(item);
            }
        }
        return out;
    }

    // Filling in a form field keeps what shows it true to its value: a button shows the state
    // its value names, and an appearance changes only with the value (a box ticked while its
    // value stays off, or a text drawn anew over an unchanged value, is no filling).
    static bool fillingShowsItsValue(const PdfView::Annotation& before,
                                     const PdfView::Annotation& after) {
        if (!after.stateMatchesValue) return false;
        return before.value != after.value || before.shown == after.shown;
    }

    // `view` holds `note`.
    void shownPermitted(const PdfView& view, const PdfView::Annotation& note,
                        const std::string& page) {
        shown_.emplace_back(page, view.subtypes.at(note.subtype));
    }

    std::optional<std::string> annotations(const PdfView::Page& beforePage,
                                           const PdfView::Page& afterPage,
                                           const std::string& page) {
        using A = PdfView::Annotation;
        const Apart<A> rest =
            apart(beforePage.annotations, afterPage.annotations, beforePage.sameInOther);
        // The digest has a fixed length: the parts cannot be taken for others.
        const auto full = [](const A& a) {
            return std::string(a.withoutValue.text()).append(a.value.text()).append(a.shown.text());
        };
        const std::vector<const A*> gone = unmatched(rest.before, rest.after, full);
        const std::vector<const A*> added = unmatched(rest.after, rest.before, full);
        std::unordered_map<std::string, std::vector<const A*>> byKept;
        for (const A* y : added) byKept[std::string(y->withoutValue.text())].push_back(y);
        std::unordered_set<const A*> used;
        for (const A* x : gone) {
            auto& candidates = byKept[std::string(x->withoutValue.text())];
            const A* y = nullptr;
            while (!candidates.empty() && !y) {
                if (!used.contains(candidates.back())) y = candidates.back();
                candidates.pop_back();
            }
            if (!y) {
                if (annotatingPermitted() && !x->widget) {
                    if (x->visible || x->actions) shownPermitted(b_, *x, page);
                    continue;
                }
                const bool replaced = std::any_of(added.begin(), added.end(),
                                                  [&](const A* a) { return !used.contains(a); });
                return localizedFormat(replaced ? "core_verify_change_annotation_changed"
                                                : "core_verify_change_annotation_removed",
                                       page);
            }
            used.insert(y);
            if (x->fieldType == FieldType::signature && !x->sig &&
                (laterSignature(y->sig) || laterTimestamp(y->sig))) {
                // A prepared signature field signed later.
                if (y->visible && !laterSignature(y->sig)) {
                    return localizedFormat("core_verify_change_signature_appearance", page);
                }
                if (laterSignature(y->sig) && !signingPermitted()) {
                    return notPermitted(
                        localizedFormat("core_verify_change_annotation_changed", page));
                }
                continue;
            }
            if (x->widget && formFieldType(x->fieldType) && formFillingPermitted()) {
                if (fillingShowsItsValue(*x, *y)) continue;
                return localizedFormat("core_verify_change_appearance_value", page);
            }
            if (annotatingPermitted() && !x->widget) {
                if (x->visible || y->visible || x->actions || y->actions) {
                    shownPermitted(a_, *y, page);
                }
                continue;
            }
            return localizedFormat("core_verify_change_annotation_changed", page);
        }
        for (const A* y : added) {
            if (used.contains(y)) continue;
            if (y->widget && y->fieldType == FieldType::signature && !y->actions) {
                if (y->visible && !laterSignature(y->sig)) {
                    return localizedFormat("core_verify_change_signature_appearance", page);
                }
                if (!signingPermitted() && !laterTimestamp(y->sig)) {
                    return notPermitted(
                        localizedFormat("core_verify_change_annotation_added", page));
                }
                continue;
            }
            if (annotatingPermitted() && !y->widget) {
                // What an annotation does (an action, run when the page opens or when it is
                // used) can change what the document shows as much as what it draws.
                if (y->visible || y->actions) shownPermitted(a_, *y, page);
                continue;
            }
            return localizedFormat("core_verify_change_annotation_added", page);
        }
        return std::nullopt;
    }

    std::optional<std::string> fields() {
        using F = PdfView::Field;
        // The name's length first: no name and mark can be taken for another pair.
        const auto named = [](const F& f, std::string_view mark) {
            return std::to_string(f.name.size()) + ':' + f.name + std::string(mark);
        };
        const auto full = [&](const F& f) {
            return named(
                f,
                std::string(f.withoutValue.text()).append(f.value.text()).append(f.shown.text()));
        };
        const Apart<F> rest = apart(b_.fields, a_.fields, b_.fieldsSameInOther);
        const std::vector<const F*> gone = unmatched(rest.before, rest.after, full);
        const std::vector<const F*> added = unmatched(rest.after, rest.before, full);
        std::unordered_map<std::string, std::vector<const F*>> byKept;
        for (const F* y : added) byKept[named(*y, y->withoutValue.text())].push_back(y);
        std::unordered_set<const F*> used;
        for (const F* x : gone) {
            auto& candidates = byKept[named(*x, x->withoutValue.text())];
            const F* y = nullptr;
            while (!candidates.empty() && !y) {
                if (!used.contains(candidates.back())) y = candidates.back();
                candidates.pop_back();
            }
            const std::string changed = localizedFormat("core_verify_change_field", x->name);
            if (!y) return changed;
            used.insert(y);
            if (x->type == FieldType::signature && !x->sig &&
                (laterSignature(y->sig) || laterTimestamp(y->sig))) {
                if (laterSignature(y->sig) && !signingPermitted()) return notPermitted(changed);
                continue;
            }
            if (formFieldType(x->type) && formFillingPermitted()) {
                if (locked(x->name)) return notPermitted(changed);
                continue;
            }
            return changed;
        }
        for (const F* y : added) {
            if (used.contains(y)) continue;
            const std::string changed = localizedFormat("core_verify_change_field", y->name);
            if (y->type != FieldType::signature || y->actions) return changed;
            if (!signingPermitted() && !laterTimestamp(y->sig)) return notPermitted(changed);
        }
        return std::nullopt;
    }

    const PdfView& b_;
    const PdfView& a_;
    const Later& later_;
    std::optional<int> level_;
    std::vector<std::pair<std::string, std::string>> shown_;  // page, subtype
};

std::int64_t afterWhite(PdfReader& reader, std::int64_t offset) {
    PdfInputCursor bytes(reader.input());
    while (offset >= 0 && offset < bytes.size() && PdfParser::isWhite(bytes[offset])) ++offset;
    return offset;
}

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

Verdict judgeEveryObject(PdfReader& before, PdfReader& after, const Later& later,
                         std::optional<int> certification) {
    const PdfRevisionDiff::Result diff = PdfRevisionDiff::compare(before, after);
    const PdfAllowedChanges::Context context{before, after, certification, later, diff};
    Verdict verdict;
    for (const PdfRevisionDiff::Difference& difference : diff.differences) {
        const PdfAllowedChanges::Rule* rule = PdfAllowedChanges::explain(context, difference);
        if (!rule) {
            return {Verdict::Kind::modified, PdfAllowedChanges::describe(diff, difference)};
        }
        if (rule->shown) verdict.permitted.push_back(PdfAllowedChanges::describe(diff, difference));
    }
    return verdict;
}

}  // namespace

Verdict judge(PdfReader& before, PdfReader& after, const Later& later, PdfViewMemo* shared) {
    try {
        // The later revision's view first (once per memo: every signature is checked against
        // the same newest revision): a reader of the signed one shares what the later one read
        // (PdfReader::Options::newer). A failure of either is reported in the order signed,
        // later.
        PdfViewMemo own;  // dies before the readers
        PdfViewMemo* memo = shared ? shared : &own;
        const PdfView* newView = nullptr;
        std::exception_ptr laterFailure;
        try {
            newView = &memo->view(after);
        } catch (const PdfBudgetExceeded&) {
            throw;
        } catch (...) {
            laterFailure = std::current_exception();
        }
        // Built against the later view, the signed one holds only what differs from it.
        const PdfView oldView(before, memo, newView);
        if (laterFailure) std::rethrow_exception(laterFailure);
        const Certification certification = certificationOf(oldView, later);
        if (certification.ambiguous) {
            return {Verdict::Kind::ambiguous,
                    localizedFormat("core_verify_ambiguous_certification")};
        }
        Comparison comparison(oldView, *newView, later, certification.level);
        if (auto reason = comparison.firstChange()) {
            return {Verdict::Kind::modified, std::move(*reason)};
        }
        // The views judge what is shown; everything else reachable must be a difference the
        // table of allowed changes names.
        Verdict everything = judgeEveryObject(before, after, later, certification.level);
        if (everything.kind != Verdict::Kind::unchanged) return everything;
        if (auto shown = comparison.shownButPermitted()) {
            return {Verdict::Kind::permittedButShown, std::move(*shown),
                    std::move(everything.permitted)};
        }
        return everything;
    } catch (const PdfAmbiguous& error) {
        return {Verdict::Kind::ambiguous,
                localizedFormat(error.why() == PdfAmbiguous::Why::repeatedKey
                                    ? "core_verify_ambiguous_key"
                                    : "core_verify_ambiguous_generation",
                                std::to_string(error.objectNumber()))};
    } catch (const PdfBudgetExceeded&) {
        throw;
    } catch (const PdfSyntaxError& error) {
        if (before.needsRepair() || after.needsRepair()) throw;
        return {Verdict::Kind::modified, error.text()};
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
        // Some writers give the offset of the line end before "xref"; readers skip white space
        // there.
        const std::int64_t at = afterWhite(reader, offset);
        if (offset >= start && !walk.objects.contains(at) && !walk.tables.contains(at)) {
            return false;
        }
    }
    std::unordered_set<std::int64_t> sections;
    for (std::int64_t offset : reader.sectionOffsets()) sections.insert(afterWhite(reader, offset));
    for (std::int64_t offset : walk.objects) {
        if (!listed.contains(offset) && !sections.contains(offset)) return false;
    }
    return true;
}

std::optional<std::string> ambiguity(
    PdfReader& newest, std::size_t from,
    std::span<const std::pair<std::int64_t, std::int64_t>> contents) {
    PdfInputCursor bytes(newest.input());
    const std::int64_t size = bytes.size();
    const auto start = static_cast<std::int64_t>(from);
    const auto entryReason = [](std::int64_t num) {
        return localizedFormat("core_verify_ambiguous_entry", std::to_string(num));
    };
    const auto inContents = [&](std::int64_t offset) {
        return std::any_of(contents.begin(), contents.end(), [&](const auto& range) {
            return offset >= range.first && offset < range.second;
        });
    };

    // The end of the file: the last "startxref" close enough to the end for every reader to find
    // it, and nothing but white space after the last end-of-file marker.
    bool updates = false;
    for (std::int64_t i = start; i < size && !updates; ++i) updates = !PdfParser::isWhite(bytes[i]);
    constexpr std::int64_t kTail = 1024;
    const std::int64_t tailStart = std::max<std::int64_t>(start, size - kTail);
    std::int64_t eof = -1, startxref = -1;
    for (std::int64_t i = tailStart; i + 5 <= size; ++i) {
        if (bytes[i] == '%' && bytes[i + 1] == '%' && bytes[i + 2] == 'E' && bytes[i + 3] == 'O' &&
            bytes[i + 4] == 'F') {
            eof = i;
        }
        if (i + 9 <= size && bytes[i] == 's' && bytes[i + 1] == 't' && bytes[i + 2] == 'a' &&
            bytes[i + 3] == 'r' && bytes[i + 4] == 't' && bytes[i + 5] == 'x' &&
            bytes[i + 6] == 'r' && bytes[i + 7] == 'e' && bytes[i + 8] == 'f') {
            startxref = i;
        }
    }
    if (updates && (eof < 0 || startxref < 0 || startxref > eof)) {
        return localizedFormat("core_verify_ambiguous_tail");
    }
    for (std::int64_t i = eof + 5; updates && i < size; ++i) {
        if (!PdfParser::isWhite(bytes[i])) return localizedFormat("core_verify_ambiguous_tail");
    }

    // Every object header in the updates, found the way a repairing reader finds them: the last
    // one of each number is the object its newest entry lists, and every entry there lists one.
    struct Header {
        std::int64_t num, gen;
    };
    std::unordered_map<std::int64_t, Header> headerAt;
    std::unordered_map<std::int64_t, std::pair<std::int64_t, std::int64_t>> lastOf;
    const auto digit = [](std::uint8_t c) { return c >= '0' && c <= '9'; };
    for (std::int64_t i = start; i + 3 <= size; ++i) {
        if (bytes[i] != 'o' || bytes[i + 1] != 'b' || bytes[i + 2] != 'j') continue;
        if (i + 3 < size && !PdfParser::isWhite(bytes[i + 3]) &&
            !PdfParser::isDelimiter(bytes[i + 3])) {
            continue;
        }
        std::int64_t k = i - 1;
        if (k < start || !PdfParser::isWhite(bytes[k])) continue;
        while (k >= start && PdfParser::isWhite(bytes[k])) --k;
        std::int64_t genEnd = k + 1;
        while (k >= start && digit(bytes[k])) --k;
        if (k + 1 == genEnd || k < start || !PdfParser::isWhite(bytes[k])) continue;
        const std::int64_t genStart = k + 1;
        while (k >= start && PdfParser::isWhite(bytes[k])) --k;
        const std::int64_t numEnd = k + 1;
        while (k >= start && digit(bytes[k])) --k;
        const std::int64_t numStart = k + 1;
        if (numStart == numEnd || numEnd - numStart > 12 || genEnd - genStart > 10) continue;
        if (k >= 0 && !PdfParser::isWhite(bytes[k]) && !PdfParser::isDelimiter(bytes[k])) continue;
        std::int64_t num = 0, gen = 0;
        for (std::int64_t j = numStart; j < numEnd; ++j) num = num * 10 + (bytes[j] - '0');
        for (std::int64_t j = genStart; j < genEnd; ++j) gen = gen * 10 + (bytes[j] - '0');
        headerAt[numStart] = {num, gen};
        lastOf[num] = {numStart, gen};
    }
    std::unordered_set<std::int64_t> sections;
    for (std::int64_t offset : newest.sectionOffsets()) sections.insert(afterWhite(newest, offset));
    for (const auto& [num, last] : lastOf) {
        const auto entry = newest.entries().find(num);
        // A cross-reference stream need not list itself.
        const bool unlisted =
            entry == newest.entries().end() || entry->second.kind == PdfReader::Entry::Kind::Free;
        if (unlisted && sections.contains(last.first)) continue;
        if (entry == newest.entries().end() ||
            entry->second.kind != PdfReader::Entry::Kind::Offset ||
            entry->second.offset() != last.first || entry->second.gen() != last.second) {
            return entryReason(num);
        }
    }
    for (const auto& [num, entry] : newest.entries()) {
        if (entry.kind != PdfReader::Entry::Kind::Offset) continue;
        if (inContents(entry.offset())) return localizedFormat("core_verify_ambiguous_contents");
        if (entry.offset() < start) continue;
        const auto header = headerAt.find(entry.offset());
        if (header == headerAt.end() || header->second.num != num ||
            header->second.gen != entry.gen()) {
            return entryReason(num);
        }
    }
    for (std::int64_t offset : newest.listedOffsets()) {
        if (inContents(offset)) return localizedFormat("core_verify_ambiguous_contents");
    }
    for (std::int64_t offset : newest.sectionOffsets()) {
        if (inContents(offset)) return localizedFormat("core_verify_ambiguous_contents");
    }
    return std::nullopt;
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
        if (ambiguity(after, signedEnd, {})) return false;
        Later later;
        for (const PdfForm::Node& node : PdfForm::nodes(after)) {
            const PdfRef* r = node.value->asRef();
            if (!r) continue;
            const auto entry = after.entries().find(r->num);
            if (entry == after.entries().end() ||
                entry->second.kind != PdfReader::Entry::Kind::Offset ||
                entry->second.offset() < static_cast<std::int64_t>(signedEnd)) {
                continue;
            }
            const PdfObject value = after.resolve(*node.value);
            const PdfDict* dict = value.asDict();
            const auto kind = dict ? PdfForm::signatureKind(*dict) : std::nullopt;
            if (kind == PdfForm::ValueKind::signature) later.signatures.insert(r->num);
            if (kind == PdfForm::ValueKind::documentTimestamp) later.timestamps.insert(r->num);
        }
        // Nothing here checks a signature's value: every signature of the form counts as
        // verified, so that a certification the signed revision's form holds is honoured.
        for (const PdfForm::Node& node : PdfForm::nodes(after)) {
            const PdfRef* r = node.value->asRef();
            if (!r || node.type != "Sig") continue;
            const PdfObject value = after.resolve(*node.value);
            const PdfDict* dict = value.asDict();
            if (dict && PdfForm::signatureKind(*dict) == PdfForm::ValueKind::signature) {
                later.verified.insert(r->num);
            }
        }
        return judge(before, after, later).kind == Verdict::Kind::unchanged;
    } catch (...) {
        return false;
    }
}

}  // namespace tavremul::PdfModificationCheck
