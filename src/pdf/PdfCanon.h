#pragma once

// The canonical text of PDF values, which the views of a revision digest: an object is the same
// as another when it holds the same values, whatever numbers, generations or places the objects
// it reaches have, and whatever order its dictionaries' keys are written in. Internal to the
// views (PdfView); a Canon belongs to one reader and one thread.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pdf/PdfObject.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfView.h"
#include "pdf/PdfWorkBudget.h"

namespace tavremul::pdfcanon {

// Entries added to a dictionary for its digest (what it inherits), by key.
using Extra = std::pair<std::string_view, const PdfObject*>;

struct Marks {
    PdfView::Token kept;   // the digest of the other entries
    PdfView::Token value;  // of /V; empty when there is none
    PdfView::Token shown;  // of /AP, /AS and /M; empty when there are none
};

// What a dictionary was given, told apart by the canonical text of the given entries: the text
// itself when it fits (most are one name, as the /FT a widget inherits), else its digest. The
// length tells the two apart, so no text can be taken for another.
struct Given {
    PdfView::Token token;
    std::uint8_t length = 0;  // of the text up to 16 bytes (0: given nothing); kDigest
    static constexpr std::uint8_t kDigest = 0xFF;
    bool operator==(const Given&) const = default;
};

// The first 16 bytes of the SHA-256 digest of a text.
PdfView::Token tokenOf(std::string_view text);

// What a dictionary was given (the canonical text of the given entries), told apart from every
// other.
Given givenOf(std::string_view text);

// A key of a dictionary whose value leads back up the tree the dictionary is judged in.
bool backPointer(const PdfDict& dict, std::string_view key, const PdfObject& value);

// Whether the canonical text of a value depends on the value alone: it names no other object but
// through a back pointer (left out of every dictionary's text), and holds no stream. A field
// judged without its kids leaves /Kids out as well (`withoutKids`, for the dictionary itself).
bool selfContained(const PdfDict& dict, int depth = 0, bool withoutKids = false);
bool selfContained(const PdfObject& value, int depth);

// The null object, held for the life of the process.
const PdfObject& viewNullObject();

// Refuses a structure deeper than a walk may follow as too deep to judge.
[[noreturn]] void tooDeep(std::string_view what);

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
    PdfView::Token token(const PdfObject& value, std::initializer_list<std::string_view> skip = {});

    // The same as token() of the dictionary with the `extra` entries added, without copying it.
    PdfView::Token token(const PdfDict& dict, std::span<const Extra> extra,
                         std::initializer_list<std::string_view> skip = {});

    // What a dictionary (with the `extra` entries added) is as an annotation or a field: the
    // digest of the entries that filling in or signing leaves alone, and the marks of its value
    // and of what shows it (empty when it has none). /Kids is left out when `withoutKids`.
    Marks marks(const PdfDict& dict, std::span<const Extra> extra, bool withoutKids);

    // One step of a walk that is no text (the page tree), charged as a reference is.
    void visit() {
        ++references_;
        charge();
    }

    // The canonical text of entries given to a dictionary, in their order.
    std::string entriesText(std::span<const Extra> extra);

    // How many references the texts made and the values resolved so far have followed: what is
    // made while it stays the same depends on values alone.
    std::uint64_t references() const { return references_; }

    // The object a value names, references followed (null for a free or missing one), checked for
    // keys given twice. Held by the reader or by this object (a stream, without its data), or
    // `value` itself when it is no reference.
    const PdfObject& resolve(const PdfObject& value);

private:
    static constexpr int kNoCycle = 1 << 30;

    void charge(std::uint64_t amount = 1) {
        if (budget_) budget_->chargeObjects(amount);
    }

    // Whether the reference names a listed object; throws PdfAmbiguous where its generation is
    // not the one listed.
    bool listed(const PdfRef& r) const;

    static const PdfObject& checked(const PdfObject& object, std::int64_t num);

    // The object without stream data. Each object is read once and not copied: the view looks
    // at most of them more than once, and the reader keeps what is not a stream.
    const PdfObject& load(const PdfRef& r);

    PdfObject loadWithData(const PdfRef& r);

    // A container stands for its text when that is short and for the text's digest otherwise: a
    // digest keeps what nests and is shared from growing with every level, and most containers
    // (a rectangle, a border, a small dictionary) are shorter than the digest costs to make. The
    // rule depends on the text alone, so a value gives the same mark written directly or as an
    // object of its own, and the two forms cannot be taken for each other.
    static void appendNested(std::string& out, const std::string& text);
    static constexpr std::size_t kInlineText = 64;

    // Appends the canonical text of `value`; `low` becomes the lowest stack depth a reference
    // inside it went back to (a cycle), so that only values that do not depend on their path are
    // remembered.
    void append(std::string& out, const PdfObject& value, int depth, int& low,
                std::initializer_list<std::string_view> skip = {});

    void appendDict(std::string& out, const PdfDict& dict, int depth, int& low,
                    std::initializer_list<std::string_view> skip,
                    std::span<const Extra> extra = {});

    // The entries of a dictionary and the `extra` ones, by key, without those in `skip` and the
    // back pointers; an `extra` entry of a key the dictionary has is written beside its own.
    std::vector<Extra> sortedEntries(const PdfDict& dict, std::span<const Extra> extra,
                                     std::initializer_list<std::string_view> skip);

    void appendRef(std::string& out, const PdfRef& r, int depth, int& low);

    // The digest of a stream's data as stored (its filters are part of its dictionary), read
    // without keeping the data.
    std::string dataDigest(const PdfRef& r);

    PdfReader& reader_;
    PdfWorkBudget* budget_;
    std::uint64_t references_ = 0;  // references written or resolved so far
    std::unordered_map<std::int64_t, std::int64_t> pageIndex_;
    std::unordered_map<std::int64_t, std::string> memo_;       // texts of what is reached
    std::unordered_map<std::int64_t, PdfObject> streamHeads_;  // streams without their data
    std::unordered_map<std::int64_t, int> onStack_;
    std::vector<std::int64_t> stack_;
};

}  // namespace tavremul::pdfcanon
