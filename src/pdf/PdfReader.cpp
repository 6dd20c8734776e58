/*
 * Opens a PDF by following its cross-reference sections from the end of the input back to the
 * oldest, then loads numbered objects from it on demand. During opening, entries gather in a map
 * where the newest section wins; indexEntries() then freezes them into a sorted table, and
 * findEntry() serves both phases because opening can itself load objects. load() is the hub: it
 * tries the cache, then a newer reader of the same bytes, then the input, and keeps the result.
 * Stream decoding and the page walk sit on top and reach objects through resolved(). Loads nest
 * and share members such as lastEnd_ and lastStreamData_, so these are set after the nested loads
 * have ended.
 */
#include "pdf/PdfReader.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "pdf/Flate.h"
#include "pdf/PdfParser.h"
#include "pdf/PdfThreads.h"
#include "pdf/PdfWorkBudget.h"

namespace tavremul {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Removes the entry from `loading` on every way out of a load. The objects being loaded nest
// at most kMaxLoadingDepth deep: a short stack, searched in place, costs less than a set.
class LoadingGuard {
public:
    // Guards must be strictly nested scopes over one stack: the destructor pops the last number,
    // whichever it is. The stack is held by reference and has to outlive the guard.
    LoadingGuard(std::vector<std::int64_t>& stack, std::int64_t n) : stack_(stack) {
        stack_.push_back(n);
    }
    ~LoadingGuard() { stack_.pop_back(); }
    LoadingGuard(const LoadingGuard&) = delete;
    LoadingGuard& operator=(const LoadingGuard&) = delete;

private:
    std::vector<std::int64_t>& stack_;
};

bool isLoading(const std::vector<std::int64_t>& stack, std::int64_t n) {
    return std::find(stack.begin(), stack.end(), n) != stack.end();
}

// One shared null with static lifetime, so that functions returning a reference have something to
// return for a missing object or key.
const PdfObject& nullObject() {
    static const PdfObject null;
    return null;
}

}  // namespace

// ---- construction ----------------------------------------------------------------------------

PdfReader::PdfReader(Bytes bytes) : input_(PdfInput::holding(std::move(bytes))) {
    open();
}

PdfReader::PdfReader(PdfInput input) : PdfReader(std::move(input), Options{}) {}

// The options have to be in place before open() runs, since it reads the repair, strict and budget
// settings while it parses.
PdfReader::PdfReader(PdfInput input, Options options)
    : input_(std::move(input)), options_(options) {
    open();
}

PdfReader PdfReader::borrowing(ByteView bytes) {
    return PdfReader(PdfInput::borrowing(bytes));
}

PdfReader PdfReader::borrowing(ByteView bytes, Options options) {
    return PdfReader(PdfInput::borrowing(bytes), options);
}

// For inputs that lie in memory in one piece. A call on another input is a mistake of the caller,
// so it throws logic_error rather than the syntax error that the handlers in this code turn into
// repairs.
ByteView PdfReader::data() const {
    const auto whole = input_.contiguous();
    if (!whole) throw std::logic_error("PdfReader::data() on a file input");
    return *whole;
}

void PdfReader::repairNeeded(std::string what) {
    // Set before the throw, so the flag still tells of the needed repair when a caller catches the
    // exception and goes on.
    needsRepair_ = true;
    throw PdfRepairNeeded(std::move(what));
}

void PdfReader::open() {
    // Strict wins over repair: with both set, a damaged structure is still reported to the caller
    // instead of being rebuilt.
    if (!options_.repair || options_.strict) {
        readStructure();
    } else {
        try {
            readStructure();
        } catch (const PdfBudgetExceeded&) {
            // An exhausted budget must end the opening. Falling through to the rebuild would start
            // more work just when the limit has been reached.
            throw;
        } catch (const PdfSyntaxError&) {
            rebuild();
        }
    }
    indexEntries();
}

// Runs once the structure is read or rebuilt. The map yields its entries in ascending order, which
// the binary search in EntryTable::find() relies on. Swapping the map with an empty one gives its
// memory back, and it ends the life of pointers that findEntry() handed out before.
void PdfReader::indexEntries() {
    // addEntry() lists an offset even when a newer section already set that object, so the same
    // offset can occur several times until the duplicates are dropped here.
    std::vector<std::int64_t>& listed = listedOffsets_.sorted_;
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    listed.shrink_to_fit();
    table_.rows_.assign(entries_.begin(), entries_.end());
    std::map<std::int64_t, Entry>().swap(entries_);
    indexed_ = true;
    // Object numbers are mostly dense: a table by number finds an entry without a search. A
    // sparse file (a few large numbers) is searched.
    const auto& rows = table_.rows_;
    if (rows.empty()) return;
    const std::int64_t largest = rows.back().first;
    // With 1000 rows the limit is 5024: a largest number of 5023 still gets the dense table, 5024
    // does not. Leaving dense_ empty is what tells find() to search. A negative number could not
    // serve as an index, so it also rules the table out.
    if (rows.front().first < 0 || largest >= 4 * static_cast<std::int64_t>(rows.size()) + 1024) {
        return;
    }
    // Slot n holds the position of object n in the rows, or kNone where the number has no entry.
    table_.dense_.assign(static_cast<std::size_t>(largest) + 1, EntryTable::kNone);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        table_.dense_[static_cast<std::size_t>(rows[i].first)] = static_cast<std::uint32_t>(i);
    }
}

PdfReader::EntryTable::const_iterator PdfReader::EntryTable::find(std::int64_t num) const {
    if (!dense_.empty()) {
        if (num < 0 || num >= static_cast<std::int64_t>(dense_.size())) return end();
        const std::uint32_t row = dense_[static_cast<std::size_t>(num)];
        return row == kNone ? end() : begin() + row;
    }
    // The search stops at the first row not below `num`, which may be another object: with rows 3
    // and 900000, looking for 5 lands on 900000. The comparison after it turns that into "not
    // found".
    const auto at =
        std::lower_bound(rows_.begin(), rows_.end(), num,
                         [](const value_type& row, std::int64_t n) { return row.first < n; });
    return at != rows_.end() && at->first == num ? at : end();
}

const PdfReader::Entry& PdfReader::EntryTable::at(std::int64_t num) const {
    const auto row = find(num);
    if (row == end()) throw std::out_of_range("no cross-reference entry");
    return row->second;
}

// Works before and after indexing. The first case matters while sections are read: an indirect
// /Length of a cross-reference stream makes load() look up entries gathered so far. The pointer
// leads into the container in use, so it must not be kept across indexEntries().
const PdfReader::Entry* PdfReader::findEntry(std::int64_t num) const {
    if (indexed_) {
        const auto row = table_.find(num);
        return row == table_.end() ? nullptr : &row->second;
    }
    const auto it = entries_.find(num);
    return it == entries_.end() ? nullptr : &it->second;
}

void PdfReader::readStructure() {
    const std::int64_t size = input_.size();

    // The last "startxref" in the final 64 KiB.
    constexpr std::string_view kStartxref = "startxref";
    const auto needle = static_cast<std::int64_t>(kStartxref.size());
    const std::int64_t tailStart = std::max<std::int64_t>(0, size - kStartxrefWindow);
    const Bytes tail = input_.bytes(tailStart, size - tailStart);
    std::int64_t found = -1;
    // Searches backwards so that the last occurrence wins, as a file with appended updates holds
    // several. The lower bound keeps `at - tailStart` from going negative. An input shorter than
    // the keyword starts with a negative `at`, skips the loop and fails as having no startxref.
    for (std::int64_t at = size - needle; at >= 0 && at >= size - kStartxrefWindow; --at) {
        if (std::memcmp(tail.data() + (at - tailStart), kStartxref.data(), kStartxref.size()) ==
            0) {
            found = at;
            break;
        }
    }
    if (found < 0) throw PdfSyntaxError("no startxref");
    PdfParser p(input_, found + needle);
    startxref_ = p.integer();

    // The chain of sections, newest first.
    std::unordered_set<std::int64_t> visited;
    std::int64_t offset = startxref_;
    bool first = true;
    for (;;) {
        // An offset outside the input, a repeated one (a /Prev loop) or too many sections end the
        // chain quietly. If this happens to the first offset, no trailer has been read and the
        // /Root check after the loop fails.
        if (offset < 0 || offset >= size || visited.count(offset) || visited.size() >= kMaxSections)
            break;
        visited.insert(offset);
        if (options_.budget) options_.budget->chargeSections(1);
        // Pushed before the section is read, because addEntry() stamps new entries with the index
        // of the last offset in this list.
        if (options_.strict) sectionOffsets_.push_back(offset);
        Section section;
        if (first || options_.strict) {
            // A strict reader does not guess where a damaged chain ends.
            section = readSection(offset);
        } else {
            // An older section that cannot be read ends the chain, as one outside the file does,
            // and leaves no entries behind. A damaged /Prev then reads the same before and after
            // an update is appended (its offset may then fall inside the update).
            std::vector<std::int64_t> added;
            // addEntry() notes here the numbers it really inserted, so a rollback leaves alone
            // those set by newer sections. The vector is local: the normal path and both handlers
            // clear the pointer. The offset lists filled in strict mode need no rollback, as a
            // strict reader does not take this branch.
            addedEntries_ = &added;
            try {
                section = readSection(offset);
                addedEntries_ = nullptr;
            } catch (const PdfBudgetExceeded&) {
                addedEntries_ = nullptr;
                throw;
            } catch (const PdfSyntaxError&) {
                addedEntries_ = nullptr;
                for (std::int64_t num : added) entries_.erase(num);
                break;
            }
        }
        if (first) lastSectionIsStream_ = section.isStream;
        first = false;
        // Sections come newest first, so the first value seen for a key stays. A key absent from
        // the newest trailer, such as /Info, is filled in from an older one.
        for (const char* key : {"Size", "Root", "Info", "ID", "Encrypt"}) {
            if (trailer_.has(key)) continue;
            if (const PdfObject* v = section.dict.get(key)) trailer_.set(key, *v);
        }
        const PdfObject* prev = section.dict.get("Prev");
        if (!prev) break;
        auto next = prev->intValue();
        if (!next) break;
        offset = *next;
    }
    // Checked after the whole chain, since /Root may come from an older section than the first.
    if (!trailer_.has("Root")) throw PdfSyntaxError("no /Root");
}

// The first caller to set a number wins, which is right because sections are read newest first.
// The budget charge and the strict offset list come before the duplicate test, so repeated entries
// are counted as well. The position found for that test then serves as the insertion hint, sparing
// a second search.
void PdfReader::addEntry(std::int64_t num, const Entry& entry) {
    if (options_.budget) options_.budget->chargeObjects(1);
    if (options_.strict && entry.kind == Entry::Kind::Offset)
        listedOffsets_.sorted_.push_back(entry.offset());
    const auto at = entries_.lower_bound(num);
    if (at != entries_.end() && at->first == num) return;  // a newer section set it
    if (entries_.size() >= kMaxEntries) throw PdfSyntaxError("bad xref subsection");
    const auto listed = entries_.emplace_hint(at, num, entry);
    // The list is filled in strict mode; without it the entry keeps its default section.
    if (!sectionOffsets_.empty()) {
        listed->second.section = static_cast<std::uint32_t>(sectionOffsets_.size() - 1);
    }
    if (addedEntries_) addedEntries_->push_back(num);
}

// Reads one section of either form. When the first word is not "xref", the same offset is read
// again from the start as an indirect object holding a cross-reference stream.
PdfReader::Section PdfReader::readSection(std::int64_t offset) {
    PdfParser p(input_, offset);
    if (p.word() != "xref") return Section{readXrefStream(offset), true};
    for (;;) {
        // The word is read to see whether the subsections are over. If it is not "trailer" it was
        // the first number of a subsection, so the cursor goes back to read it as an integer.
        const std::int64_t mark = p.pos;
        if (p.word() == "trailer") {
            PdfObject t = p.object(0);
            PdfDict* dict = t.asDict();
            if (!dict) throw PdfSyntaxError("bad trailer", mark);
            // By now the table's rows have been added, so addEntry() lets them stand and takes
            // from the stream what they lack. Reading the stream earlier would reverse that rank.
            if (const PdfObject* xs = dict->get("XRefStm"); xs && xs->asInt()) {
                // A hybrid file: the stream's entries rank below the table's. A broken stream
                // is ignored; the table alone still describes the file (for readers that know
                // hybrid files; a strict reader does not guess which kind of reader is meant).
                try {
                    // Its own place in the list, so that entries found in the stream are stamped
                    // with the stream's index and not the table's.
                    if (options_.strict) sectionOffsets_.push_back(*xs->asInt());
                    readXrefStream(*xs->asInt());
                } catch (const PdfBudgetExceeded&) {
                    throw;
                } catch (const PdfSyntaxError&) {
                    if (options_.strict) repairNeeded("broken XRefStm section");
                }
            }
            return Section{std::move(*dict), false};
        }
        p.pos = mark;
        const std::int64_t firstNum = p.integer();
        const std::int64_t count = p.integer();
        // The last test makes `firstNum + i` below unable to overflow. It subtracts from the
        // maximum because adding the two numbers first could itself overflow.
        if (firstNum < 0 || count < 0 || count > 9999999 || firstNum > kInt64Max - count)
            throw PdfSyntaxError("bad xref subsection", mark);
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t off = p.integer();
            const std::int64_t gen = p.integer();
            p.skipWhite();
            const std::string type = p.word();
            if (type != "n" && type != "f") throw PdfSyntaxError("bad xref entry", p.pos);
            // A free row is stored too. It takes the number, so an older section that still gives
            // the deleted object an offset cannot bring it back.
            addEntry(firstNum + i, type == "n" ? Entry::atOffset(off, gen) : Entry::free());
        }
    }
}

// Turns a cross-reference stream into entries and returns a copy of its dictionary, which serves
// as the trailer of the section. The stream is parsed by offset and not through load(), as its own
// number may have no entry yet.
PdfDict PdfReader::readXrefStream(std::int64_t offset) {
    auto [ref, obj] = parseIndirect(offset);
    PdfStream* stream = obj.asStream();
    const PdfObject* type = stream ? stream->dict.get("Type") : nullptr;
    if (!type || !type->isName("XRef"))
        throw PdfSyntaxError("no xref at " + std::to_string(offset), offset, ref.num);
    const Bytes data = decode(stream->dict, stream->data);
    const PdfDict& dict = stream->dict;

    std::vector<std::int64_t> w;
    if (const PdfObject* wo = dict.get("W"); wo && wo->asArray()) {
        for (const PdfObject& e : *wo->asArray())
            if (auto v = e.intValue()) w.push_back(*v);
    } else {
        throw PdfSyntaxError("bad /W", offset, ref.num);
    }
    // Elements of /W that are not integers were skipped above, so they show up here as a wrong
    // count.
    if (w.size() != 3) throw PdfSyntaxError("bad /W", offset, ref.num);
    // Eight bytes is what the 64-bit accumulator in `field` can hold; a wider field would lose its
    // leading bytes.
    for (std::int64_t x : w)
        if (x < 0 || x > 8) throw PdfSyntaxError("bad /W", offset, ref.num);
    const std::int64_t rowLen = w[0] + w[1] + w[2];
    // Three zero widths would make empty rows, and the row limit below divides by this length.
    if (rowLen <= 0) throw PdfSyntaxError("bad /W", offset, ref.num);

    std::int64_t sizeValue = 0;
    if (const PdfObject* s = dict.get("Size"); s && s->asInt()) sizeValue = *s->asInt();
    std::vector<std::int64_t> index;
    if (const PdfObject* io = dict.get("Index"); io && io->asArray()) {
        for (const PdfObject& e : *io->asArray())
            if (auto* v = e.asInt()) index.push_back(*v);
    } else {
        // Without /Index the rows describe the numbers from 0 up to /Size. If that is missing too,
        // the count is 0 and no entry is added.
        index = {0, sizeValue};
    }

    // Big-endian number of `width` bytes: 01 2C with width 2 gives 1 * 256 + 44 = 300. A width of
    // 0 gives 0. The caller has to make sure that the whole row lies within the data.
    auto field = [&](std::size_t at, std::int64_t width) -> std::int64_t {
        std::uint64_t v = 0;
        for (std::int64_t k = 0; k < width; ++k)
            v = (v << 8) | data[at + static_cast<std::size_t>(k)];
        return static_cast<std::int64_t>(v);
    };

    const auto dataSize = static_cast<std::int64_t>(data.size());
    std::int64_t row = 0;
    // The condition drops a last number without a partner. `row` runs on across the ranges, since
    // their rows follow one another in the data.
    for (std::size_t k = 0; k + 1 < index.size(); k += 2) {
        const std::int64_t firstNum = index[k];
        const std::int64_t count = index[k + 1];
        for (std::int64_t j = 0; j < count; ++j) {
            // Stops at the last complete row, however large the declared count. With rows of 5
            // bytes and 23 bytes of data, (23 - 5) / 5 = 3, so rows 0 to 3 are read and 3 bytes
            // are left over. Dividing avoids the product of `row` and `rowLen` before it is known
            // to be in range.
            if (dataSize < rowLen || row > (dataSize - rowLen) / rowLen) break;
            if (firstNum > 0 && firstNum > kInt64Max - j) break;
            const auto at = static_cast<std::size_t>(row * rowLen);
            ++row;
            // A type field of width 0 means that the rows omit it and describe objects at offsets.
            // A row of a type not handled below is passed over without taking its number, so an
            // older section may still set it.
            const std::int64_t t = w[0] == 0 ? 1 : field(at, w[0]);
            const std::int64_t f2 = field(at + static_cast<std::size_t>(w[0]), w[1]);
            const std::int64_t f3 = field(at + static_cast<std::size_t>(w[0] + w[1]), w[2]);
            const std::int64_t num = firstNum + j;
            if (t == 0)
                addEntry(num, Entry::free());
            else if (t == 1)
                addEntry(num, Entry::atOffset(f2, f3));
            else if (t == 2)
                addEntry(num, Entry::compressed(f2, f3));
        }
    }
    return dict;
}

// ---- objects ---------------------------------------------------------------------------------

std::pair<PdfRef, PdfObject> PdfReader::parseIndirect(std::int64_t offset) {
    return parseIndirect(offset, nullptr);
}

std::pair<PdfRef, PdfObject> PdfReader::parseIndirect(std::int64_t offset, std::int64_t* end,
                                                      bool withData) {
    // The parser lives outside the try block so that its position can still be read after a
    // failure. loadFromOffset() charges damaged stretches by that position too.
    PdfParser p(input_, offset);
    try {
        return parseIndirectWith(p, offset, end, withData);
    } catch (const PdfSyntaxError&) {
        if (end) *end = p.pos;  // how far the failed attempt read
        throw;
    }
}

std::pair<PdfRef, PdfObject> PdfReader::parseIndirectWith(PdfParser& p, std::int64_t offset,
                                                          std::int64_t* end, bool withData) {
    const std::int64_t num = p.integer();
    const std::int64_t gen = p.integer();
    if (p.word() != "obj") throw PdfSyntaxError("no object at " + std::to_string(offset), offset);
    PdfObject obj;
    try {
        obj = p.object(0);
    } catch (PdfSyntaxError& e) {
        e.inObject(num);
        throw;
    }
    // This end holds for an object without stream data; a stream moves it further below. It has to
    // be taken before the next word is read, which would move the cursor past the object.
    if (end) *end = p.pos;
    if (!obj.asDict()) return {PdfRef{num, gen}, std::move(obj)};
    if (p.word() != "stream") return {PdfRef{num, gen}, std::move(obj)};

    const std::int64_t size = input_.size();
    std::int64_t start = p.pos;
    // Takes one line end after the keyword, either CR LF or one of the two alone. Anything further
    // already belongs to the data.
    if (start < size && p.byteAt(start) == '\r') ++start;
    if (start < size && p.byteAt(start) == '\n') ++start;

    PdfDict dict = std::move(*obj.asDict());
    std::optional<std::int64_t> length;
    // An indirect /Length loads another object in the middle of this one. If it leads back to an
    // object being loaded, load() answers null and the search for "endstream" takes over.
    try {
        const PdfObject* lenObj = dict.get("Length");
        length = resolved(lenObj ? *lenObj : nullObject()).intValue();
    } catch (const PdfSyntaxError&) {
        length.reset();  // an unresolvable length: find "endstream" instead
    }
    std::int64_t dataEnd = -1;
    // Comparing with `size - start` keeps a huge length from overflowing a sum. The length counts
    // only if "endstream" follows it: with data at 500 and a length of 100, that word must come
    // next from 600 on, after white space at most or a comment.
    if (length && *length >= 0 && *length <= size - start) {
        PdfParser after(input_, start + *length);
        if (after.word() == "endstream") dataEnd = start + *length;
    }
    if (dataEnd < 0) {
        auto hit = findEndstream(start);
        if (!hit) throw PdfSyntaxError("no endstream", start, num);
        dataEnd = *hit;
        // The line end before the keyword is not data. Going backwards, LF comes first and then
        // CR, so "abc", CR, LF, "endstream" leaves 3 bytes. The comparison with `start` keeps an
        // empty stream from going below its beginning.
        if (dataEnd > start && p.byteAt(dataEnd - 1) == '\n') --dataEnd;
        if (dataEnd > start && p.byteAt(dataEnd - 1) == '\r') --dataEnd;
    }
    if (end) *end = std::max(p.pos, dataEnd);
    // Set after /Length has been resolved, because a stream loaded on the way would have written
    // its own extent here. It is recorded without the data as well, so a caller can learn where
    // the data lies.
    lastStreamData_ = {start, dataEnd - start};
    Bytes data;
    if (withData) data = input_.bytes(start, dataEnd - start);
    return {PdfRef{num, gen}, PdfObject::stream(std::move(dict), std::move(data))};
}

// Reads the object where its entry says, and otherwise looks for its header elsewhere: by a scan
// when lenient, by a unique match when strict. On success at the listed offset lastEnd_ holds
// where the object ended; for one found elsewhere it stays -1, which keeps keep() from recording
// an end.
PdfObject PdfReader::loadFromOffset(std::int64_t num, std::int64_t offset, std::int64_t gen,
                                    bool withData) {
    const std::string notFound = "object " + std::to_string(num) + " not found";
    // In a sound file objects do not overlap, so loading all of them reads the file about once.
    // Objects nested inside one another (strings or stream data holding further headers), or
    // many entries sending the parser over the same long damaged stretch, would make the work
    // and the memory grow with the square of the file size: past twice the file, further loads
    // are refused.
    const auto budget = 2 * input_.size() + (std::int64_t{1} << 20);
    std::exception_ptr failure;
    std::int64_t end = offset;
    // One try at an offset. It gives nothing on a syntax error or when another object's number
    // stands there, and saves the error for strict mode. What was read counts toward the span in
    // both cases. Past the budget it throws instead, which also ends the search for other places.
    auto attempt = [&](std::int64_t from) -> std::optional<PdfObject> {
        if (loadedSpan_ > budget) throw PdfSyntaxError(notFound, offset, num);
        end = from;
        std::optional<PdfObject> found;
        try {
            auto [ref, obj] = parseIndirect(from, &end, withData);
            if (ref.num == num) found = std::move(obj);
        } catch (const PdfSyntaxError&) {
            failure = std::current_exception();
        }
        loadedSpan_ += std::max<std::int64_t>(0, end - from);
        if (loadedSpan_ > budget) throw PdfSyntaxError(notFound, offset, num);
        return found;
    };
    lastEnd_ = -1;
    if (auto obj = attempt(offset)) {
        // Assigned after the attempt, since loading an indirect /Length inside it may have changed
        // the member.
        lastEnd_ = end;
        return std::move(*obj);
    }
    if (options_.strict) {
        // Where the entry leads to the object's own header, the object itself is damaged: that
        // is its failure. Anywhere else only a search for the object could go on.
        bool ownHeader = false;
        try {
            PdfParser header(input_, offset);
            ownHeader = header.integer() == num;
            ownHeader = ownHeader && header.integer() >= 0 && header.word() == "obj";
        } catch (const PdfSyntaxError&) {
        }
        if (failure && ownHeader) std::rethrow_exception(failure);
        // A repair is read the way every repairing reader reads it only when the file holds
        // exactly one header of the object.
        const Entry* listed = findEntry(num);
        if (auto at = uniqueHeader(num, gen, listed ? listed->section : UINT32_MAX)) {
            if (auto obj = attempt(*at)) {
                lastEnd_ = -1;  // found elsewhere: another input may not hold it there
                return std::move(*obj);
            }
        }
        repairNeeded("object " + std::to_string(num) + " needs repair");
    }
    auto at = scanForHeader(num, gen);
    if (!at) throw PdfSyntaxError(notFound, offset, num);
    if (auto obj = attempt(*at)) {
        lastEnd_ = -1;
        return std::move(*obj);
    }
    throw PdfSyntaxError(notFound, offset, num);
}

// Reads the container and its header of number and offset pairs, leaving the objects for
// parseObjectStream(). A negative /N gives no pairs; one larger than the header fails when
// integer() finds no further number. The part that needs the reader is done here, so that the
// parsing can run on another thread.
PdfReader::PackedObjects PdfReader::readObjectStream(std::int64_t s) {
    const PdfObject& container = load(s);
    const PdfStream* stream = container.asStream();
    const PdfObject* nObj = stream ? stream->dict.get("N") : nullptr;
    const PdfObject* firstObj = stream ? stream->dict.get("First") : nullptr;
    if (!nObj || !nObj->asInt() || !firstObj || !firstObj->asInt())
        throw PdfSyntaxError("bad object stream " + std::to_string(s), std::nullopt, s);
    const std::int64_t n = *nObj->asInt();
    PackedObjects packed;
    packed.first = *firstObj->asInt();
    try {
        packed.data = decode(stream->dict, stream->data);
        PdfParser header(packed.data);
        for (std::int64_t i = 0; i < n; ++i) {
            if (options_.budget) options_.budget->chargeObjects(1);
            const std::int64_t objNum = header.integer();
            const std::int64_t rel = header.integer();
            packed.pairs.emplace_back(objNum, rel);
            const Entry* entry = findEntry(objNum);
            // An object can have been moved or replaced by a later update while an old copy
            // remains in this stream. The flag keeps such a copy from being handed out as the
            // current object.
            packed.listed.push_back(entry && entry->kind == Entry::Kind::Compressed &&
                                    entry->stream() == s);
        }
    } catch (PdfSyntaxError& e) {
        e.inObject(s);  // the offset, where there is one, is in the stream's decoded data
        throw;
    }
    return packed;
}

// The objects of an object stream read by readObjectStream(), by number (the last of a number
// listed twice). Touches nothing but its argument: read-ahead runs it on several threads.
std::unordered_map<std::int64_t, PdfObject> PdfReader::parseObjectStream(
    const PackedObjects& packed) {
    std::unordered_map<std::int64_t, PdfObject> objects;
    // Objects of a sound stream do not overlap; pairs that point into one another again and again
    // would multiply work and memory, so parsing stops (the rest read as null) past twice the
    // data.
    const auto budget = 2 * static_cast<std::int64_t>(packed.data.size()) + 4096;
    const std::int64_t first = packed.first;
    std::int64_t spent = 0;
    for (std::size_t i = 0; i < packed.pairs.size(); ++i) {
        const auto& [objNum, rel] = packed.pairs[i];
        PdfObject parsed;
        // Compares without adding, so `first + rel` below cannot overflow. A pair that fails the
        // test reads as null and the others go on.
        const bool inRange = first >= 0 && rel >= 0 && rel <= kInt64Max - first;
        if (inRange && spent <= budget) {
            PdfParser q(packed.data, first + rel);
            const std::int64_t from = q.pos;
            try {
                parsed = q.object(0);
            } catch (const PdfSyntaxError&) {
                parsed = PdfObject();
            }
            // Charged by the bytes the parser crossed, also when it failed. With 1000 bytes of
            // data the budget is 6096. The object that crosses it is dropped as well.
            spent += q.pos - from;
            if (spent > budget) parsed = PdfObject();
        }
        if (packed.listed[i]) objects[objNum] = std::move(parsed);
    }
    return objects;
}

PdfObject PdfReader::loadCompressed(std::int64_t num, std::int64_t s) {
    // Each object is taken out once: load() keeps it from then on.
    auto lookup = [&](std::unordered_map<std::int64_t, PdfObject>& objects) {
        auto it = objects.find(num);
        if (it == objects.end()) return PdfObject();
        PdfObject out = std::move(it->second);
        objects.erase(it);
        return out;
    };
    if (auto it = objectStreams_.find(s); it != objectStreams_.end()) return lookup(it->second);
    // The right side runs before the map is touched. If reading throws, no empty element is left
    // behind, which a later call would take for a stream without objects. Nested loads that add
    // streams of their own are also over before the reference is taken.
    auto& stored = objectStreams_[s] = parseObjectStream(readObjectStream(s));
    return lookup(stored);
}

// Parses many object streams at once when the given references lead to enough of them. Results go
// to objectStreams_, where loadCompressed() finds them; nothing enters the object cache here.
// Skipping the work changes speed alone, since streams not prepared are read on demand.
void PdfReader::readAhead(std::span<const PdfObject> objects) {
    // A reader beside a newer one takes what they share from it, unread.
    if (options_.newer) return;
    std::vector<std::int64_t> streams;
    std::unordered_set<std::int64_t> named;
    for (const PdfObject& object : objects) {
        const PdfRef* r = object.asRef();
        const Entry* entry = r ? findEntry(r->num) : nullptr;
        if (!entry || entry->kind != Entry::Kind::Compressed || cache_.contains(r->num)) continue;
        // The set drops a stream named by several objects, while the vector keeps the order of
        // first mention, so budget charges do not depend on hashing.
        if (objectStreams_.contains(entry->stream()) || !named.insert(entry->stream()).second) {
            continue;
        }
        streams.push_back(entry->stream());
    }
    constexpr std::size_t kWorthThreads = 16;
    if (streams.size() < kWorthThreads) return;  // read as they are needed

    // Reading the streams and charging the budget stay on this thread, in the order named; a
    // stream that fails is left to fail again where it is needed.
    std::vector<std::pair<std::int64_t, PackedObjects>> jobs;
    jobs.reserve(streams.size());
    for (const std::int64_t s : streams) {
        try {
            jobs.emplace_back(s, readObjectStream(s));
        } catch (const PdfBudgetExceeded&) {
            throw;
        } catch (const PdfRepairNeeded&) {
            throw;
        } catch (const PdfSyntaxError&) {
        }
    }
    // One result slot per job, sized beforehand, so the workers write to separate elements and
    // need no lock.
    std::vector<std::unordered_map<std::int64_t, PdfObject>> parsed(jobs.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> failures(kPdfWorkThreads);
    const auto work = [&](unsigned worker) {
        try {
            // The shared counter hands an index to one worker alone. A worker stops at the first
            // index past the end, so faster ones take over more jobs.
            for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
                parsed[i] = parseObjectStream(jobs[i].second);
            }
        } catch (...) {
            // An exception must not leave a thread's function, so it is parked in the worker's own
            // slot and thrown again on the calling thread.
            failures[worker] = std::current_exception();
        }
    };
    onPdfWorkThreads(kPdfWorkThreads, work);
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // emplace leaves alone a stream that was stored in the meantime, as can happen when
        // reading one container loads an object from another.
        objectStreams_.emplace(jobs[i].first, std::move(parsed[i]));
    }
}

// Hands out an object already held by the newer reader when both would read it from the same
// bytes; a null pointer means this reader has to read it itself. Streams are not shared. The
// result points into the newer reader's cache, which must keep it for as long as it is in use.
const PdfObject* PdfReader::fromNewer(std::int64_t num, const Entry& entry) {
    const PdfReader* newer = options_.newer;
    if (!newer) return nullptr;
    // Read at the same place of the same bytes, and wholly within this reader's input.
    const auto sameAndWithin = [&](std::int64_t n, const Entry& e) {
        const Entry* there = newer->findEntry(n);
        if (!there || !(*there == e)) return false;
        // Ends are recorded by keep() in strict mode for objects read at their listed offset.
        // Without one there is no proof of where the object stops. An object ending at 1200 is not
        // shared with a reader whose input has 1000 bytes.
        const std::int64_t end = newer->ends_.get(*newer, n);
        return end >= 0 && end <= input_.size();
    };
    const auto held = newer->cache_.find(num);
    if (held == newer->cache_.end() || held->second.asStream()) return nullptr;
    switch (entry.kind) {
        case Entry::Kind::Offset:
            if (!sameAndWithin(num, entry)) return nullptr;
            break;
        case Entry::Kind::Compressed: {
            const Entry* there = newer->findEntry(num);
            if (!there || !(*there == entry)) return nullptr;
            // The same object stream, decoded the same way: its length and filters are its own.
            // What is found of a stream holds for all its objects; that it is not read yet does
            // not.
            const auto known = sameStreams_.find(entry.stream());
            if (known != sameStreams_.end()) {
                if (!known->second) return nullptr;
                break;
            }
            const Entry* stream = findEntry(entry.stream());
            if (!stream || stream->kind != Entry::Kind::Offset ||
                !sameAndWithin(entry.stream(), *stream)) {
                sameStreams_.emplace(entry.stream(), false);
                return nullptr;
            }
            const auto container = newer->cache_.find(entry.stream());
            // No verdict is stored here: the newer reader may load the container later, and the
            // next call can then decide.
            if (container == newer->cache_.end()) return nullptr;
            bool same = false;
            if (const PdfStream* packed = container->second.asStream()) {
                // A value given by reference, such as /Length, might resolve differently in the
                // two readers and change how the data is cut or decoded.
                same = std::none_of(packed->dict.entries.begin(), packed->dict.entries.end(),
                                    [](const PdfDict::Entry& e) { return e.second.asRef(); });
            }
            sameStreams_.emplace(entry.stream(), same);
            if (!same) return nullptr;
            break;
        }
        case Entry::Kind::Free:
            return nullptr;
    }
    // Charged like an object that was read. Remembering it in taken_ lets later calls skip both
    // the checks and the charge.
    if (options_.budget) options_.budget->chargeObjects(1);
    taken_.put(*this, num, &held->second);
    return &held->second;
}

// The cache and the object streams have to go together. loadCompressed() moves objects out of the
// parsed streams, so clearing the cache alone would make those objects read as null afterwards.
// References returned by load() are invalid after this call.
void PdfReader::releaseCache() {
    cache_.clear();
    objectStreams_.clear();
    ends_.clear();
}

const PdfObject& PdfReader::keep(std::int64_t num, const Entry& entry, PdfObject object) {
    // An end is worth recording when it belongs to the listed offset; the -1 set for an object
    // found elsewhere is left out.
    if (options_.strict && entry.kind == Entry::Kind::Offset && lastEnd_ >= 0) {
        ends_.put(*this, num, lastEnd_);
    }
    return cache_.emplace(num, std::move(object)).first->second;
}

// The reference stays good until releaseCache(). A number without an entry and a free one both
// read as null. A failed load stores nothing, so a later call tries again.
const PdfObject& PdfReader::load(std::int64_t num) {
    if (auto it = cache_.find(num); it != cache_.end()) return it->second;
    if (const PdfObject* taken = taken_.get(*this, num)) return *taken;
    const Entry* listed = findEntry(num);
    if (!listed) return nullObject();
    if (const PdfObject* shared = fromNewer(num, *listed)) return *shared;
    // This null is not cached: the outer load of the same number is still running and will store
    // the real object.
    if (isLoading(loading_, num)) return nullObject();  // a cycle while loading
    if (loading_.size() >= kMaxLoadingDepth)
        throw PdfSyntaxError("nesting too deep", std::nullopt, num);
    const Entry entry = *listed;
    if (options_.budget) options_.budget->chargeObjects(1);
    PdfObject result;
    lastEnd_ = -1;
    try {
        LoadingGuard guard(loading_, num);
        switch (entry.kind) {
            case Entry::Kind::Offset:
                result = loadFromOffset(num, entry.offset(), entry.gen());
                break;
            case Entry::Kind::Compressed:
                result = loadCompressed(num, entry.stream());
                break;
            case Entry::Kind::Free:
                break;
        }
    } catch (PdfSyntaxError& e) {
        e.inObject(num);
        throw;
    }
    return keep(num, entry, std::move(result));
}

PdfObject PdfReader::object(std::int64_t num) {
    return load(num);
}

PdfObject PdfReader::objectWithoutStreamData(std::int64_t num) {
    return loadStreamUncached(num, false);
}

// Takes up to three digits or dots after the marker in the first 1024 bytes: "%PDF-1.7" gives
// "1.7". The fallback is returned when there is no marker, more than one dot, or no digit at all,
// as with "." or nothing.
std::string PdfReader::headerVersion(const PdfInput& input, const std::string& fallback) {
    const Bytes head = input.bytes(0, std::min<std::int64_t>(1024, input.size()));
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    const auto at = text.find("%PDF-");
    if (at == std::string_view::npos) return fallback;
    std::string version;
    for (const char c : text.substr(at + 5, 3)) {
        if ((c < '0' || c > '9') && c != '.') break;
        version.push_back(c);
    }
    const auto dots = std::count(version.begin(), version.end(), '.');
    if (dots > 1 || static_cast<std::size_t>(dots) == version.size()) return fallback;
    return version;
}

PdfObject PdfReader::objectWithoutStreamData(std::int64_t num, std::optional<DataExtent>& extent) {
    // Cleared first, because it is filled in just when a stream is really parsed from the input.
    // For another kind of object, or a stream that came from the cache, it stays absent.
    extent.reset();
    return loadStreamUncached(num, false, &extent);
}

PdfObject PdfReader::objectUncached(std::int64_t num) {
    return loadStreamUncached(num, true);
}

// Follows the steps of load(), except that a stream read here is not cached. Objects of other
// kinds are kept as usual, so repeated calls for them cost one read.
PdfObject PdfReader::loadStreamUncached(std::int64_t num, bool withData,
                                        std::optional<DataExtent>* extent) {
    // A cached stream holds its data. When the caller asked for none, a copy with the dictionary
    // alone is made, so the answer does not depend on what was loaded before.
    auto dataAsAsked = [withData](const PdfObject& object) {
        const PdfStream* stream = withData ? nullptr : object.asStream();
        return stream ? PdfObject::stream(stream->dict, {}) : object;
    };
    if (auto it = cache_.find(num); it != cache_.end()) return dataAsAsked(it->second);
    // Needs no stripping of data, since fromNewer() refuses streams.
    if (const PdfObject* taken = taken_.get(*this, num)) return *taken;
    const Entry* listed = findEntry(num);
    if (!listed || listed->kind != Entry::Kind::Offset) {
        return dataAsAsked(load(num));  // objects in object streams are never streams
    }
    if (const PdfObject* shared = fromNewer(num, *listed)) return *shared;
    if (isLoading(loading_, num)) return PdfObject();  // a cycle while loading
    if (loading_.size() >= kMaxLoadingDepth)
        throw PdfSyntaxError("nesting too deep", std::nullopt, num);
    if (options_.budget) options_.budget->chargeObjects(1);
    PdfObject result;
    try {
        LoadingGuard guard(loading_, num);
        result = loadFromOffset(num, listed->offset(), listed->gen(), withData);
    } catch (PdfSyntaxError& e) {
        e.inObject(num);
        throw;
    }
    if (result.asStream()) {
        // Nested loads (an indirect /Length) end before the stream's own data is found.
        if (extent) *extent = lastStreamData_;
        return result;  // not kept: too large to hold twice, or lacks its data
    }
    return keep(num, *listed, std::move(result));
}

// Follows references until a direct value is reached. An argument that is already direct is
// returned as it is, so it must outlive the result. `lastRef` then stays untouched, and callers
// that need to tell the cases apart set it beforehand, as walkPages() does with -1.
const PdfObject& PdfReader::resolved(const PdfObject& object, std::int64_t* lastRef) {
    const PdfObject* cur = &object;
    int refs = 0;
    while (const PdfRef* r = cur->asRef()) {
        if (++refs >= kMaxReferenceChain) throw PdfSyntaxError("reference loop");
        if (lastRef) *lastRef = r->num;
        cur = &load(r->num);
    }
    return *cur;
}

PdfObject PdfReader::resolve(const PdfObject& object) {
    return resolved(object);
}

// A /Size that is too small must not lead to reusing a number: with /Size 10 and a largest entry
// of 12 the result is 13. The result is at least 1, and at the largest 64-bit number it stays
// there instead of overflowing. Reads the frozen table, so it needs indexEntries() to have run.
std::int64_t PdfReader::nextObjectNumber() const {
    std::int64_t size = 0;
    if (const PdfObject* s = trailer_.get("Size"); s && s->asInt()) size = *s->asInt();
    std::int64_t next = 1;
    if (!table_.empty()) {
        const std::int64_t largest = table_.rbegin()->first;
        next = largest == kInt64Max ? kInt64Max : largest + 1;
    }
    return std::max(size, next);
}

// ---- stream data -----------------------------------------------------------------------------

Bytes PdfReader::decode(const PdfDict& dict, ByteView data) {
    std::vector<std::string> filters;
    const PdfObject* filterObj = dict.get("Filter");
    const PdfObject& filter = resolved(filterObj ? *filterObj : nullObject());
    if (const std::string* name = filter.asName()) {
        filters.push_back(*name);
    } else if (const PdfArray* arr = filter.asArray()) {
        // Copy first: resolving may load objects, which never moves cached ones, but the array
        // may be a direct value inside `dict`.
        for (const PdfObject& e : *arr) {
            const PdfObject& r = resolved(e);
            filters.push_back(r.asName() ? *r.asName() : std::string());
        }
    }

    const PdfObject* parmsObj = dict.get("DecodeParms");
    const PdfObject* parms = &resolved(parmsObj ? *parmsObj : nullObject());
    if (const PdfArray* arr = parms->asArray())
        parms = arr->empty() ? &nullObject() : &resolved(arr->front());

    Bytes out(data.begin(), data.end());
    for (const std::string& f : filters) {
        if (f != "FlateDecode" && f != "Fl") throw PdfSyntaxError("unsupported filter " + f);
        if (!options_.budget) {
            out = Flate::inflate(out);
        } else {
            // The output limit is what the budget has left, so that a bomb stops there.
            const std::size_t limit = static_cast<std::size_t>(
                std::min<std::uint64_t>(Flate::kMaxOutput, options_.budget->decodedLeft()));
            bool overLimit = false;
            try {
                out = Flate::inflate(out, limit, &overLimit);
            } catch (const PdfSyntaxError&) {
                // When the budget set the limit, charging one byte more than it has left makes the
                // overrun count as an exhausted budget instead of damaged data. At the general
                // limit of the decoder the syntax error stands.
                if (overLimit && limit < Flate::kMaxOutput) {
                    options_.budget->chargeDecoded(std::uint64_t{limit} + 1);
                }
                throw;
            }
            options_.budget->chargeDecoded(out.size());
        }
        if (const PdfDict* d = parms->asDict()) out = undoPredictor(std::move(out), *d);
    }
    return out;
}

// Undoes the row prediction applied before compression. Values from 10 on mean PNG rows, where a
// leading byte in the row names its filter, so the value itself has no further effect. A missing
// predictor or 1 returns the data unchanged, and the values below 10 that remain are refused.
Bytes PdfReader::undoPredictor(Bytes data, const PdfDict& parms) {
    auto intOr = [&](const char* key, std::int64_t fallback) {
        const PdfObject* v = parms.get(key);
        return v && v->asInt() ? *v->asInt() : fallback;
    };
    const PdfObject* predObj = parms.get("Predictor");
    if (!predObj || !predObj->asInt() || *predObj->asInt() == 1) return data;
    const std::int64_t predictor = *predObj->asInt();
    if (predictor < 10) throw PdfSyntaxError("unsupported predictor " + std::to_string(predictor));

    // Clamped so that the products below cannot overflow; any value that large already makes a
    // row longer than every possible stream.
    auto clamped = [](std::int64_t v) -> __int128 {
        constexpr std::int64_t kBound = std::int64_t{1} << 40;
        return std::clamp(v, -kBound, kBound);
    };
    const __int128 columns = clamped(intOr("Columns", 1));
    const __int128 colors = clamped(intOr("Colors", 1));
    const __int128 bpc = clamped(intOr("BitsPerComponent", 8));
    // Bits are rounded up to whole bytes: 10 columns of one 1-bit color give (10 + 7) / 8 = 2
    // bytes. Three factors of at most 2 to the 40th stay within 128 bits.
    const __int128 rowLen128 = (columns * colors * bpc + 7) / 8;
    if (rowLen128 < 1) throw PdfSyntaxError("bad predictor parameters");
    // Data shorter than one full row yields nothing. The test also bounds the row length by the
    // data size before it is narrowed and used for allocation.
    if (rowLen128 + 1 > static_cast<__int128>(data.size())) return {};
    __int128 bpp128 = colors * bpc / 8;
    // The distance to the byte on the left is at least 1, also for pixels smaller than a byte.
    // Otherwise a byte would be predicted from itself.
    if (bpp128 < 1) bpp128 = 1;
    const auto rowLen = static_cast<std::size_t>(rowLen128);
    const auto bpp = static_cast<std::size_t>(std::min<__int128>(bpp128, rowLen128));

    // An incomplete last row is dropped: 33 bytes with rows of 15 plus the filter byte give 2 rows
    // and 1 byte unused.
    const std::size_t rows = data.size() / (rowLen + 1);
    Bytes out(rows * rowLen);
    // The row above the first one counts as zeros.
    std::vector<std::uint8_t> prev(rowLen, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t filterByte = data[r * (rowLen + 1)];
        if (filterByte > 4) throw PdfSyntaxError("bad PNG row filter");
        const std::uint8_t* in = data.data() + r * (rowLen + 1) + 1;
        std::uint8_t* row = out.data() + r * rowLen;
        for (std::size_t i = 0; i < rowLen; ++i) {
            // `left` comes from the output, where the byte is already restored, so a row has to be
            // processed from left to right.
            const int left = i >= bpp ? row[i - bpp] : 0;
            const int up = prev[i];
            const int upLeft = i >= bpp ? prev[i - bpp] : 0;
            int add = 0;
            switch (filterByte) {
                case 0:
                    add = 0;
                    break;
                case 1:
                    add = left;
                    break;
                case 2:
                    add = up;
                    break;
                case 3:
                    // The sum is an int and does not wrap at 8 bits: 200 and 100 average to 150.
                    add = (left + up) / 2;
                    break;
                case 4: {
                    // Picks the neighbor closest to left + up - upLeft. With 10, 20 and 12 the
                    // estimate is 18 and the distances are 8, 2 and 6, so `up` is taken. Ties go
                    // to left first and then to up, an order the encoder shares, so it must stay.
                    const int pr = left + up - upLeft;
                    const int pa = std::abs(pr - left), pb = std::abs(pr - up),
                              pc = std::abs(pr - upLeft);
                    add = (pa <= pb && pa <= pc) ? left : (pb <= pc ? up : upLeft);
                    break;
                }
            }
            // Addition is modulo 256: 250 plus 10 gives 4.
            row[i] = static_cast<std::uint8_t>((in[i] + add) & 0xFF);
        }
        std::copy(row, row + rowLen, prev.begin());
    }
    return out;
}

// ---- pages -----------------------------------------------------------------------------------

std::optional<std::array<double, 4>> PdfReader::mediaBoxOf(const PdfObject* value) {
    if (!value) return std::nullopt;
    const PdfObject& box = resolved(*value);
    const PdfArray* arr = box.asArray();
    if (!arr) return std::nullopt;
    std::vector<double> nums;
    for (const PdfObject& e : *arr) {
        const PdfObject& v = resolved(e);
        if (auto* i = v.asInt())
            nums.push_back(static_cast<double>(*i));
        else if (auto* d = v.asReal())
            nums.push_back(*d);
    }
    if (nums.size() != 4) return std::nullopt;
    return std::array<double, 4>{std::min(nums[0], nums[2]), std::min(nums[1], nums[3]),
                                 std::max(nums[0], nums[2]), std::max(nums[1], nums[3])};
}

// Walks depth first, so pages come out in document order. The box and resources passed down are
// what the ancestors set, and a node's own values replace them for itself and its children.
// `whole` false leaves out dictionaries and resources, saving their copies.
void PdfReader::walkPages(const PdfObject& node, const std::optional<std::array<double, 4>>& box,
                          const std::optional<PdfObject>& resources, int depth,
                          std::unordered_set<PdfRef, PdfRefHash>& visited,
                          std::unordered_set<std::int64_t>& walkedKids, std::vector<Page>& out,
                          bool whole) {
    const PdfRef* ref = node.asRef();
    if (depth >= kMaxPageTreeDepth || !ref)
        throw PdfSyntaxError("page tree node is not a reference");
    if (!visited.insert(*ref).second) return;  // loop guard
    const PdfRef self = *ref;
    const PdfObject& obj = resolved(node);
    const PdfDict* dict = obj.asDict();
    // A rebuilt file whose tree leads to a page it does not hold has lost that page (a truncated
    // file): reading on would drop it without a word.
    if (!dict && repaired_) throw PdfSyntaxError("page tree leads to a missing object");
    if (!dict) return;

    std::optional<std::array<double, 4>> ownBox = mediaBoxOf(dict->get("MediaBox"));
    if (!ownBox) ownBox = box;
    std::optional<PdfObject> ownResources;
    if (whole) {
        ownResources = resources;
        if (const PdfObject* r = dict->get("Resources")) ownResources = *r;
    }

    std::int64_t kidsRef = -1;
    const PdfObject* kidsObj = dict->get("Kids");
    const PdfObject& kids = resolved(kidsObj ? *kidsObj : nullObject(), &kidsRef);
    const PdfObject* type = dict->get("Type");
    // A node without a Kids array counts as a page whatever its type says, and one marked as a
    // page is not searched for children.
    if ((type && type->isName("Page")) || !kids.asArray()) {
        Page page;
        page.ref = self;
        if (whole) page.dict = *dict;
        // US Letter in points, 8.5 by 11 inches at 72 per inch, for a page with no usable box of
        // its own or from an ancestor.
        page.mediaBox = ownBox.value_or(std::array<double, 4>{0, 0, 612, 792});
        page.resources = std::move(ownResources);
        out.push_back(std::move(page));
        return;
    }
    // A Kids array object shared by several nodes lists only pages already visited the second
    // time; walking it once keeps a hostile tree from costing quadratic time.
    if (kidsRef >= 0 && !walkedKids.insert(kidsRef).second) return;
    for (const PdfObject& kid : *kids.asArray())
        walkPages(kid, ownBox, ownResources, depth + 1, visited, walkedKids, out, whole);
}

std::vector<PdfReader::Page> PdfReader::pages() {
    return walkPageTree(true);
}

// Same walk as pages(), so the references match its order and number, but without copying page
// contents.
std::vector<PdfRef> PdfReader::pageRefs() {
    std::vector<PdfRef> refs;
    for (const Page& page : walkPageTree(false)) refs.push_back(page.ref);
    return refs;
}

// The two sets span the whole walk, so a page reachable by several paths is listed once, at its
// first place.
std::vector<PdfReader::Page> PdfReader::walkPageTree(bool whole) {
    const PdfObject* rootObj = trailer_.get("Root");
    const PdfObject& root = resolved(rootObj ? *rootObj : nullObject());
    const PdfDict* catalog = root.asDict();
    if (!catalog || !catalog->has("Pages")) throw PdfSyntaxError("no page tree");
    const PdfObject pagesNode = *catalog->get("Pages");
    std::vector<Page> out;
    std::unordered_set<PdfRef, PdfRefHash> visited;
    std::unordered_set<std::int64_t> walkedKids;
    walkPages(pagesNode, std::nullopt, std::nullopt, 0, visited, walkedKids, out, whole);
    return out;
}

}  // namespace tavremul
