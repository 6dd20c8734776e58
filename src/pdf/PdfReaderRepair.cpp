// The reader's ways of finding objects that the cross-reference data does not lead to: the
// rebuild of a repairing reader, which scans the whole file for object headers, and the strict
// reader's searches for the one header of an object whose entry misses it. Every search is
// indexed on its second use, so that a damaged file costs one pass, not one per object.

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pdf/PdfParser.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfWorkBudget.h"

namespace tavremul {

namespace {

bool isHeaderDigit(std::uint8_t b) {
    return b >= '0' && b <= '9';
}

}  // namespace

void PdfReader::rebuild() {
    entries_.clear();
    trailer_ = PdfDict();
    cache_.clear();
    objectStreams_.clear();
    headerIndex_.reset();
    endstreamIndex_.reset();
    startxref_ = 0;
    lastSectionIsStream_ = false;
    repaired_ = true;

    // Every "num gen obj" header; a later one of the same number wins, as a later revision would.
    const auto isSpace = [](std::uint8_t c) {
        return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0;
    };
    std::map<std::int64_t, Entry> found;
    input_.forEachOccurrence("obj", [&](std::int64_t at) {
        if (at + 3 < input_.size()) {
            Bytes after = input_.bytes(at + 3, 1);
            const std::uint8_t c = after[0];
            if (std::isalnum(c) || c == '_') return;  // "object", "objstm" ...
        }
        const std::int64_t from = std::max<std::int64_t>(0, at - 48);
        const Bytes before = input_.bytes(from, at - from);
        auto i = static_cast<std::int64_t>(before.size());
        auto skipSpace = [&] {
            const std::int64_t start = i;
            while (i > 0 && isSpace(before[static_cast<std::size_t>(i - 1)])) --i;
            return i < start;
        };
        auto digits = [&]() -> std::optional<std::int64_t> {
            const std::int64_t end = i;
            while (i > 0 && isHeaderDigit(before[static_cast<std::size_t>(i - 1)])) --i;
            if (i == end || end - i > 10) return std::nullopt;
            std::int64_t v = 0;
            std::from_chars(reinterpret_cast<const char*>(before.data()) + i,
                            reinterpret_cast<const char*>(before.data()) + end, v);
            return v;
        };
        if (!skipSpace()) return;
        const auto gen = digits();
        if (!gen || !skipSpace()) return;
        const auto num = digits();
        if (!num || *num <= 0) return;
        if (i > 0 && !isSpace(before[static_cast<std::size_t>(i - 1)]) &&
            std::string_view("<>[]()/%")
                    .find(static_cast<char>(before[static_cast<std::size_t>(i - 1)])) ==
                std::string_view::npos)
            return;
        if (found.size() >= kMaxEntries && !found.count(*num)) return;
        found[*num] = Entry::atOffset(from + i, *gen);
    });
    for (const auto& [num, entry] : found) entries_.emplace(num, entry);

    // The last trailer dictionary of the file.
    std::optional<std::int64_t> lastTrailer;
    input_.forEachOccurrence("trailer", [&](std::int64_t at) { lastTrailer = at; });
    if (lastTrailer) {
        try {
            PdfParser p(input_, *lastTrailer + 7);
            const PdfObject t = p.object(0);
            if (const PdfDict* d = t.asDict()) {
                for (const char* key : {"Size", "Root", "Info", "ID", "Encrypt"})
                    if (const PdfObject* v = d->get(key)) trailer_.set(key, *v);
            }
        } catch (const PdfSyntaxError&) {
        }
    }

    // Object streams list the objects they hold; a cross-reference stream carries a trailer; a
    // catalog stands in for a lost trailer. Streams later in the file are looked at last, so
    // their entries and keys win.
    std::vector<std::pair<std::int64_t, std::int64_t>> byOffset;  // offset, number
    for (const auto& [num, entry] : found) byOffset.emplace_back(entry.offset(), num);
    std::sort(byOffset.begin(), byOffset.end());
    std::optional<PdfRef> catalog;
    PdfDict streamTrailer;
    std::map<std::int64_t, Entry> compressed;
    for (const auto& [offset, num] : byOffset) {
        try {
            auto [ref, object] = parseIndirect(offset, nullptr, false);
            const PdfDict* d = object.dictOrStreamDict();
            if (!d) continue;
            const PdfObject* type = d->get("Type");
            if (type && type->isName("Catalog")) catalog = PdfRef{num, ref.gen};
            if (type && type->isName("XRef")) {
                for (const char* key : {"Root", "Info", "ID", "Encrypt"})
                    if (const PdfObject* v = d->get(key)) streamTrailer.set(key, *v);
            }
            if (type && type->isName("ObjStm") && object.asStream()) {
                auto [full, withData] = parseIndirect(offset);
                const PdfStream* s = withData.asStream();
                const PdfObject* n = s ? s->dict.get("N") : nullptr;
                if (!n || !n->asInt()) continue;
                const Bytes plain = decode(s->dict, s->data);
                PdfParser header(ByteView(plain), 0);
                for (std::int64_t k = 0; k < *n->asInt(); ++k) {
                    const std::int64_t inner = header.integer();
                    header.integer();
                    if (inner > 0) compressed[inner] = Entry::compressed(num, k);
                }
            }
        } catch (const PdfBudgetExceeded&) {
            throw;
        } catch (const PdfSyntaxError&) {
        }
    }
    for (const auto& [num, entry] : compressed)
        if (!entries_.count(num) && entries_.size() < kMaxEntries) entries_.emplace(num, entry);
    for (const auto& [key, value] : streamTrailer.entries)
        if (!trailer_.has(key)) trailer_.set(key, value);
    if (!catalog) {
        for (const auto& [num, entry] : compressed) {
            try {
                const PdfObject o = object(num);
                const PdfDict* d = o.asDict();
                const PdfObject* type = d ? d->get("Type") : nullptr;
                if (type && type->isName("Catalog")) catalog = PdfRef{num, 0};
            } catch (const PdfSyntaxError&) {
            }
        }
    }
    // A trailer's /Root that leads nowhere gives way to the catalog found.
    const PdfObject* root = trailer_.get("Root");
    bool rootHolds = false;
    if (root && root->asRef()) {
        try {
            const PdfObject o = object(root->asRef()->num);
            rootHolds = o.asDict() != nullptr;
        } catch (const PdfSyntaxError&) {
        }
    }
    if (!rootHolds && catalog) trailer_.set("Root", PdfObject::ref(*catalog));
    if (!rootHolds && !catalog) throw PdfSyntaxError("no /Root");
}

std::optional<std::int64_t> PdfReader::findEndstream(std::int64_t from) {
    if (from < 0) from = 0;
    // A sound file needs no search at all, a file with one bad length one search from there;
    // only from the second on is every "endstream" indexed, so that many repairs cost one pass
    // over the file, not one per stream.
    if (!endstreamIndex_ && !searchedEndstream_) {
        searchedEndstream_ = true;
        return input_.find("endstream", from);
    }
    if (!endstreamIndex_) {
        std::vector<std::int64_t> hits;
        input_.forEachOccurrence("endstream", [&](std::int64_t at) { hits.push_back(at); });
        endstreamIndex_ = std::move(hits);
    }
    auto it = std::lower_bound(endstreamIndex_->begin(), endstreamIndex_->end(), from);
    if (it == endstreamIndex_->end()) return std::nullopt;
    return *it;
}

std::optional<std::int64_t> PdfReader::scanForHeader(std::int64_t num, std::int64_t gen) {
    if (num < 0 || gen < 0) return std::nullopt;  // a header holds digits only
    const std::string key = std::to_string(num) + " " + std::to_string(gen);
    if (!headerIndex_ && !searchedHeader_) {
        // The first repair searches for its own header only; from the second on, every header
        // is indexed in one pass.
        searchedHeader_ = true;
        const std::string header = key + " obj";
        PdfInputCursor b(input_);
        std::optional<std::int64_t> last;
        for (auto at = input_.find(header); at; at = input_.find(header, *at + 1)) {
            if (*at == 0 || !isHeaderDigit(b[*at - 1])) last = *at;
        }
        return last;
    }
    if (!headerIndex_) {
        // Every "<digits> <digits> obj" whose first digit run is not preceded by a digit, keyed
        // by the two digit runs as written: the last occurrence of each wins.
        std::unordered_map<std::string, std::int64_t> index;
        PdfInputCursor b(input_);
        input_.forEachOccurrence(" obj", [&](std::int64_t at) {
            const std::int64_t genEnd = at;
            std::int64_t genStart = genEnd;
            while (genStart > 0 && isHeaderDigit(b[genStart - 1])) --genStart;
            if (genStart == genEnd || genStart == 0 || b[genStart - 1] != ' ') return;
            const std::int64_t numEnd = genStart - 1;
            std::int64_t numStart = numEnd;
            while (numStart > 0 && isHeaderDigit(b[numStart - 1])) --numStart;
            if (numStart == numEnd) return;
            index[std::string(b.text(numStart, genEnd))] = numStart;
        });
        headerIndex_ = std::move(index);
    }
    auto it = headerIndex_->find(key);
    if (it == headerIndex_->end()) return std::nullopt;
    return it->second;
}

std::pair<std::int64_t, std::int64_t> PdfReader::updateSpan(std::uint32_t section) const {
    const std::int64_t end = sectionOffsets_.at(section);
    std::int64_t start = 0;
    for (std::int64_t offset : sectionOffsets_) {
        if (offset < end) start = std::max(start, offset);
    }
    return {start, end};
}

std::optional<std::int64_t> PdfReader::uniqueHeader(std::int64_t num, std::int64_t gen,
                                                    std::uint32_t section) {
    if (!headerCounts_) {
        // Every "<number> <number> obj" with any white space between, wherever it stands: a
        // repairing reader's scan sees no more than these.
        std::unordered_map<std::string, std::vector<std::int64_t>> counts;
        PdfInputCursor b(input_);
        input_.forEachOccurrence("obj", [&](std::int64_t at) {
            if (at + 3 < b.size() && !PdfParser::isWhite(b[at + 3]) &&
                !PdfParser::isDelimiter(b[at + 3])) {
                return;
            }
            std::int64_t i = at;
            auto white = [&] {
                const std::int64_t end = i;
                while (i > 0 && PdfParser::isWhite(b[i - 1])) --i;
                return i != end;
            };
            auto digits = [&]() -> std::optional<std::int64_t> {
                const std::int64_t end = i;
                while (i > 0 && isHeaderDigit(b[i - 1])) --i;
                if (i == end || end - i > 18) return std::nullopt;
                std::int64_t v = 0;
                for (std::int64_t k = i; k < end; ++k) v = v * 10 + (b[k] - '0');
                return v;
            };
            if (!white()) return;
            const auto g = digits();
            if (!g || !white()) return;
            const auto n = digits();
            if (!n) return;
            counts[std::to_string(*n) + " " + std::to_string(*g)].push_back(i);
        });
        headerCounts_ = std::move(counts);
    }
    const auto it = headerCounts_->find(std::to_string(num) + " " + std::to_string(gen));
    if (it == headerCounts_->end() || it->second.empty()) return std::nullopt;
    const std::vector<std::int64_t>& headers = it->second;
    if (headers.size() == 1) return headers.front();
    // Several: an update whose table lists the object at a wrong place, over older revisions
    // of it. The update's own header is the one meant when it is the only one there, and every
    // reader takes it when no later one follows.
    if (section >= sectionOffsets_.size()) return std::nullopt;
    const auto [start, end] = updateSpan(section);
    std::optional<std::int64_t> own;
    for (std::int64_t offset : headers) {
        if (offset < start || offset >= end) continue;
        if (own) return std::nullopt;
        own = offset;
    }
    if (!own || *own != headers.back()) return std::nullopt;
    return own;
}

}  // namespace tavremul
