#pragma once

// Random access to the objects of a PDF file, in memory or read from the file in bounded blocks
// (see PdfInput): cross-reference tables and
// streams (hybrid files too), incremental updates through /Prev, object streams, lazy loading with
// a scan fallback for wrong offsets, Flate with PNG predictors, and the page list with inherited
// media boxes and resources. The file is outside input: every malformed file ends in
// PdfSyntaxError, with bounds on depth, counts and decompressed sizes.
//
// A reader grows caches on every lookup and must be used by one thread at a time.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/Bytes.h"
#include "pdf/PdfInput.h"
#include "pdf/PdfObject.h"
#include "pdf/PdfParser.h"

namespace tavremul {

class PdfWorkBudget;

// Thrown by a strict reader where only a repair could go on (see PdfReader::Options::strict).
class PdfRepairNeeded : public PdfSyntaxError {
public:
    explicit PdfRepairNeeded(std::string what)
        : PdfSyntaxError(std::move(what), "pdf_repair_needed", std::nullopt, std::nullopt) {}
};

class PdfReader {
public:
    // One cross-reference entry.
    struct Entry {
        enum class Kind { Offset, Compressed, Free };
        Kind kind = Kind::Free;
        // Strict readers: which section listed it, as an index of sectionOffsets(); held where
        // the kind leaves room, and no part of what the entry says.
        std::uint32_t section = 0;
        std::int64_t a = 0;  // Offset: byte offset; Compressed: number of the object stream
        std::int64_t b = 0;  // Offset: generation; Compressed: index in the stream

        static Entry atOffset(std::int64_t offset, std::int64_t gen) {
            return make(Kind::Offset, offset, gen);
        }
        static Entry compressed(std::int64_t stream, std::int64_t index) {
            return make(Kind::Compressed, stream, index);
        }
        static Entry free() { return {}; }
        friend bool operator==(const Entry& x, const Entry& y) {
            return x.kind == y.kind && x.a == y.a && x.b == y.b;
        }
        std::int64_t offset() const { return a; }
        std::int64_t gen() const { return b; }
        std::int64_t stream() const { return a; }
        std::int64_t index() const { return b; }

    private:
        static Entry make(Kind kind, std::int64_t a, std::int64_t b) {
            Entry e;
            e.kind = kind;
            e.a = a;
            e.b = b;
            return e;
        }
    };

    // The newest entry of each object number, in the order of the numbers: the cross-reference
    // table once it is read. One row each, found by number without a search where the numbers
    // are dense (a large form has hundreds of thousands, and a tree holds each in a node).
    class EntryTable {
    public:
        using value_type = std::pair<std::int64_t, Entry>;
        using const_iterator = std::vector<value_type>::const_iterator;
        const_iterator begin() const { return rows_.begin(); }
        const_iterator end() const { return rows_.end(); }
        auto rbegin() const { return rows_.rbegin(); }
        std::size_t size() const { return rows_.size(); }
        bool empty() const { return rows_.empty(); }
        const_iterator find(std::int64_t num) const;
        std::size_t count(std::int64_t num) const { return find(num) == end() ? 0 : 1; }
        // Throws std::out_of_range for a number without an entry.
        const Entry& at(std::int64_t num) const;

    private:
        friend class PdfReader;
        static constexpr std::uint32_t kNone = UINT32_MAX;
        std::vector<value_type> rows_;
        std::vector<std::uint32_t> dense_;  // the row of each number, when they are dense
    };

    // One page: its reference, its dictionary as stored, its media box (lower-left x, lower-left
    // y, upper-right x, upper-right y) and its own or inherited Resources value as stored.
    struct Page {
        PdfRef ref;
        PdfDict dict;
        std::array<double, 4> mediaBox{};
        std::optional<PdfObject> resources;
    };

    // Bounds on outside input.
    static constexpr std::int64_t kStartxrefWindow = 65536;
    static constexpr std::size_t kMaxSections = 1000;
    static constexpr int kMaxReferenceChain = 32;
    static constexpr int kMaxPageTreeDepth = 64;
    // Objects being loaded inside one another (a stream's Length inside an object stream ...).
    static constexpr std::size_t kMaxLoadingDepth = 64;
    // The format's own limit on the number of indirect objects of a file.
    static constexpr std::size_t kMaxEntries = 8388607;

    // How a reader treats a file it must not trust further than its structure goes (the
    // verifier's readers).
    struct Options {
        // Charged for every section, entry, object and decompressed byte; not owned.
        PdfWorkBudget* budget = nullptr;
        // No guessing: an entry that does not lead to its object is followed only to the one
        // header of that object the file holds; with none or several, and for a broken XRefStm
        // section of a hybrid file, the reader fails with PdfRepairNeeded and stays marked
        // (needsRepair()). The offsets every section lists are kept (listedOffsets()).
        bool strict = false;
        // For readers that only need to read the document as other readers show it (the
        // document tools, signing, which then writes a clean copy): when the cross-reference
        // structure cannot be read (no startxref, a table whose offsets are shifted, none at
        // all), the table is rebuilt by scanning the file for object headers (the last of each
        // number wins, object streams found are listed) and the trailer is the last one found,
        // or else the last catalog. A repaired reader refuses a page tree that leads to a page
        // the file does not hold (a truncated file). Ignored by a strict reader.
        bool repair = false;
        // A strict reader of a later revision of the same file, whose input this reader's input
        // begins (the verifier reads the signed revisions beside the newest one); not owned, it
        // must outlive this reader. An object both list at the same place and that reads the same
        // from there in both (not a stream, found at its entry, within this reader's input; in an
        // object stream listed at the same place whose dictionary names no other object) is taken
        // as that reader holds it instead of being read again.
        const PdfReader* newer = nullptr;
    };

    // Reads the cross-reference structure; loads no object yet.
    explicit PdfReader(Bytes bytes);
    // The same over bytes the caller holds: they must stay alive and unchanged as long as the
    // reader (and its copies) is used. Saves copying a large file that is in memory already.
    static PdfReader borrowing(ByteView bytes);
    static PdfReader borrowing(ByteView bytes, Options options);
    // The same over any input: a file input keeps only a few blocks of the file in memory.
    explicit PdfReader(PdfInput input);
    PdfReader(PdfInput input, Options options);

    // The version the header names: up to three digits and dots after the first "%PDF-" in the
    // input's first kilobyte, with at least one digit and at most one dot ("1.7", "2.0");
    // `fallback` when there is no such header.
    static std::string headerVersion(const PdfInput& input, const std::string& fallback);

    // What the reader reads.
    const PdfInput& input() const { return input_; }
    // The file as one view, for a reader over bytes in memory; throws std::logic_error for a
    // file input (read through input() instead).
    ByteView data() const;
    const EntryTable& entries() const { return table_; }
    // The entry of that object number, or null: the same as a lookup in entries(), faster.
    const Entry* findEntry(std::int64_t num) const;
    // The merged trailer: only Size, Root, Info, ID and Encrypt, newer sections winning per key.
    const PdfDict& trailer() const { return trailer_; }
    std::int64_t startxref() const { return startxref_; }
    bool lastSectionIsStream() const { return lastSectionIsStream_; }

    // The object with that number in the newest revision; null for a missing or free entry.
    PdfObject object(std::int64_t num);
    // The same, except that a stream comes back without its data (its dictionary only), which
    // is then neither copied nor kept: for looking at the structure of every object of a file.
    PdfObject objectWithoutStreamData(std::int64_t num);
    // Where a stream's data lies in the input: the first byte and the byte count.
    struct DataExtent {
        std::int64_t start = 0;
        std::int64_t length = 0;
    };
    // The same, also telling where the stream's data lies (absent when the object is not a
    // stream or came from the cache, which holds its data): for copying the data straight from
    // the input without holding it.
    PdfObject objectWithoutStreamData(std::int64_t num, std::optional<DataExtent>& extent);
    // The same as object(), except that a stream is not kept in the cache: for reading every
    // object of a file once without holding a second copy of all its stream data. The same
    // bounds apply (span of the file read, nesting, work budget, repairs).
    PdfObject objectUncached(std::int64_t num);
    // Follows references until a non-reference.
    PdfObject resolve(const PdfObject& object);
    // The same without a copy: the object as the reader keeps it (or `object` itself when it is
    // no reference). Valid as long as the reader; for looking at many objects without copying
    // each (a stream comes with its data, which the reader then keeps).
    const PdfObject& resolvedInPlace(const PdfObject& object) { return resolved(object); }
    // The object with that number as the reader keeps it, when it was loaded already (streams
    // read without their data are not kept); valid as long as the reader.
    const PdfObject* cached(std::int64_t num) const {
        if (const auto it = cache_.find(num); it != cache_.end()) return &it->second;
        return taken_.get(*this, num);
    }
    // How many objects the reader keeps, and forgetting them all (with the object streams it
    // has parsed): they are read again from the input when asked for. For a caller that copies
    // every object it needs into a table of its own (the document tools), so that a document is
    // not held twice. What cached() and resolvedInPlace() returned is then no longer valid, and
    // so is what an older reader took from this one (Options::newer): not for such a reader.
    std::size_t cachedObjects() const { return cache_.size(); }
    void releaseCache();
    // Reads ahead the object streams that hold the objects these references name, parsing their
    // objects on several threads: a large form lists hundreds of thousands of fields, most of
    // them in object streams. Reads nothing for a few streams, nor beside a newer reader (see
    // Options::newer). The same bounds and failures as reading each when it is needed.
    void readAhead(std::span<const PdfObject> objects);
    // The pages in document order.
    std::vector<Page> pages();
    // Their references alone, in the same order: nothing of a page is copied (a page may list
    // hundreds of thousands of annotations).
    std::vector<PdfRef> pageRefs();
    // The first object number an incremental update may use.
    std::int64_t nextObjectNumber() const;
    // The indirect object whose header starts at that offset, streams included.
    std::pair<PdfRef, PdfObject> parseIndirect(std::int64_t offset);
    // The same, also telling where the object ended (after "endobj" is not included: the end of
    // the object, or of the stream data).
    std::pair<PdfRef, PdfObject> parseIndirect(std::int64_t offset, std::int64_t* end,
                                               bool withData = true);
    // Applies the stream's filters (FlateDecode with PNG predictors).
    Bytes decode(const PdfDict& dict, ByteView data);

    // The cross-reference structure was rebuilt by scanning (see Options::repair).
    bool repaired() const { return repaired_; }

    // The work budget the reader charges, if any.
    PdfWorkBudget* budget() const { return options_.budget; }
    // A strict reader met something only a repair could read (see Options::strict). Stays set.
    bool needsRepair() const { return needsRepair_; }
    // Strict readers: every byte offset that an entry of any section read lists (not only the
    // newest per object), and the offsets of the sections themselves, newest first.
    // Byte offsets in ascending order, each once (a large file lists hundreds of thousands).
    class OffsetList {
    public:
        auto begin() const { return sorted_.begin(); }
        auto end() const { return sorted_.end(); }
        std::size_t size() const { return sorted_.size(); }
        bool contains(std::int64_t offset) const {
            return std::binary_search(sorted_.begin(), sorted_.end(), offset);
        }

    private:
        friend class PdfReader;
        std::vector<std::int64_t> sorted_;  // in the order listed until the table is indexed
    };
    const OffsetList& listedOffsets() const { return listedOffsets_; }
    const std::vector<std::int64_t>& sectionOffsets() const { return sectionOffsets_; }

private:
    void open();
    void indexEntries();
    void readStructure();
    void rebuild();

    struct Section {
        PdfDict dict;
        bool isStream = false;
    };

    Section readSection(std::int64_t offset);
    PdfDict readXrefStream(std::int64_t offset);
    void addEntry(std::int64_t num, const Entry& entry);

    std::pair<PdfRef, PdfObject> parseIndirectWith(PdfParser& p, std::int64_t offset,
                                                   std::int64_t* end, bool withData);
    const PdfObject& load(std::int64_t num);
    // The object as Options::newer holds it, where it reads the same here; else null.
    const PdfObject* fromNewer(std::int64_t num, const Entry& entry);
    // Keeps what load() or loadStreamUncached() read for `num`.
    const PdfObject& keep(std::int64_t num, const Entry& entry, PdfObject object);
    PdfObject loadFromOffset(std::int64_t num, std::int64_t offset, std::int64_t gen,
                             bool withData = true);
    PdfObject loadCompressed(std::int64_t num, std::int64_t stream);
    // An object stream's decoded data and its table of objects (number, place), charged to the
    // budget; then its objects.
    struct PackedObjects {
        std::int64_t first = 0;
        Bytes data;
        std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
        // Whether the table lists each pair's number in this stream: an object an update
        // replaced is parsed (it counts against the stream's bounds) but not kept.
        std::vector<bool> listed;
    };
    PackedObjects readObjectStream(std::int64_t stream);
    static std::unordered_map<std::int64_t, PdfObject> parseObjectStream(
        const PackedObjects& packed);
    // object() for an object at a byte offset whose stream, if it is one, is not cached.
    PdfObject loadStreamUncached(std::int64_t num, bool withData,
                                 std::optional<DataExtent>* extent = nullptr);
    const PdfObject& resolved(const PdfObject& object, std::int64_t* lastRef = nullptr);
    std::optional<std::int64_t> scanForHeader(std::int64_t num, std::int64_t gen);
    // Strict readers: where the header of that object is that every reader takes, when the
    // file leaves no doubt: the file's only header of it, or else the only one in the update
    // whose section lists it (`section`, an index of sectionOffsets_) when that is also the
    // file's last one (the one a repairing reader keeps). Absent otherwise.
    std::optional<std::int64_t> uniqueHeader(std::int64_t num, std::int64_t gen,
                                             std::uint32_t section);
    // The byte span of the update whose cross-reference section is sectionOffsets_[section]:
    // from the nearest older section before it (or the start) to the section.
    std::pair<std::int64_t, std::int64_t> updateSpan(std::uint32_t section) const;
    std::optional<std::int64_t> findEndstream(std::int64_t from);
    Bytes undoPredictor(Bytes data, const PdfDict& parms);
    std::optional<std::array<double, 4>> mediaBoxOf(const PdfObject* value);
    std::vector<Page> walkPageTree(bool whole);
    void walkPages(const PdfObject& node, const std::optional<std::array<double, 4>>& box,
                   const std::optional<PdfObject>& resources, int depth,
                   std::unordered_set<PdfRef, PdfRefHash>& visited,
                   std::unordered_set<std::int64_t>& walkedKids, std::vector<Page>& out,
                   bool whole);

    [[noreturn]] void repairNeeded(std::string what);

    // A value per entry of the table, `none` where there is none: a flat row each once the
    // table is read (a large form has hundreds of thousands of objects), by number before.
    template <typename T, T none>
    class PerEntry {
    public:
        T get(const PdfReader& reader, std::int64_t num) const {
            if (const std::size_t row = rowOf(reader, num); row < rows_.size()) {
                if (rows_[row] != none) return rows_[row];
            }
            if (early_.empty()) return none;
            const auto it = early_.find(num);
            return it == early_.end() ? none : it->second;
        }
        // Keeps the first value given for a number.
        void put(const PdfReader& reader, std::int64_t num, T value) {
            const std::size_t row = rowOf(reader, num);
            if (row == kNoRow || get(reader, num) != none) {
                early_.emplace(num, value);
                return;
            }
            if (rows_.empty()) rows_.assign(reader.table_.size(), none);
            rows_[row] = value;
        }
        void clear() {
            rows_.clear();
            early_.clear();
        }

    private:
        static constexpr std::size_t kNoRow = SIZE_MAX;
        static std::size_t rowOf(const PdfReader& reader, std::int64_t num) {
            if (!reader.indexed_) return kNoRow;
            const auto it = reader.table_.find(num);
            if (it == reader.table_.end()) return kNoRow;
            return static_cast<std::size_t>(it - reader.table_.begin());
        }
        std::vector<T> rows_;
        std::unordered_map<std::int64_t, T> early_;
    };

    PdfInput input_;
    Options options_;
    bool needsRepair_ = false;
    bool repaired_ = false;
    OffsetList listedOffsets_;
    std::vector<std::int64_t> sectionOffsets_;
    std::map<std::int64_t, Entry> entries_;  // while the structure is read; then in `table_`
    EntryTable table_;
    bool indexed_ = false;
    std::vector<std::int64_t>* addedEntries_ = nullptr;  // while an older section is read
    PdfDict trailer_;
    std::int64_t startxref_ = 0;
    bool lastSectionIsStream_ = false;
    std::unordered_map<std::int64_t, PdfObject> cache_;
    // Objects taken from Options::newer, held there, and whether each object stream reads the
    // same here as there.
    PerEntry<const PdfObject*, nullptr> taken_;
    std::unordered_map<std::int64_t, bool> sameStreams_;
    // Strict readers: where each object of the cache that was read at its entry's offset ends.
    PerEntry<std::int64_t, -1> ends_;
    std::int64_t lastEnd_ = -1;  // the end of the object loadFromOffset read last at its entry
    std::vector<std::int64_t> loading_;  // the objects being loaded, outermost first
    std::int64_t loadedSpan_ = 0;        // bytes of the file spanned by the objects loaded so far
    DataExtent lastStreamData_;          // the data of the stream parsed last
    std::unordered_map<std::int64_t, std::unordered_map<std::int64_t, PdfObject>> objectStreams_;

    // Built on the second need: the last "n g obj" header of each (n, g) text, and the offsets of
    // every "endstream", so that repairs cost one pass over the file, not one per object.
    std::optional<std::unordered_map<std::string, std::int64_t>> headerIndex_;
    std::optional<std::vector<std::int64_t>> endstreamIndex_;
    // Strict readers: the offsets of each header, in file order, keyed as above.
    std::optional<std::unordered_map<std::string, std::vector<std::int64_t>>> headerCounts_;
    bool searchedHeader_ = false;     // one header was searched for without the index
    bool searchedEndstream_ = false;  // one "endstream" was searched for without the index
};

}  // namespace tavremul
