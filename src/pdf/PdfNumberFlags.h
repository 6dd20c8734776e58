#pragma once

// A few bits of state per object number, for walks that visit every object of a large file
// (a form of hundreds of thousands of fields): one byte per number in a flat table up to the
// highest number the file's cross-reference table lists (numbers there are dense: a file counts
// its objects from 1 up), a hash map for any number above it that a file names. Sized from the
// readers, never from a number a file states alone: a reference to object 10^12 costs one map
// entry, not a table that large.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <vector>

#include "pdf/PdfReader.h"

namespace tavremul {

class PdfNumberFlags {
public:
    PdfNumberFlags() = default;
    // Flat up to the highest number any of the readers lists, within a bound on sparse tables.
    explicit PdfNumberFlags(std::initializer_list<const PdfReader*> readers) {
        std::int64_t top = -1;
        for (const PdfReader* reader : readers) {
            const PdfReader::EntryTable& table = reader->entries();
            if (table.empty()) continue;
            const std::int64_t last = table.rbegin()->first;
            // A table that names few numbers far apart keeps the map for the far ones.
            const auto bound = static_cast<std::int64_t>(4 * table.size() + 1024);
            top = std::max(top, std::min(last, bound));
        }
        flat_.assign(static_cast<std::size_t>(top + 1), 0);
    }

    std::uint8_t get(std::int64_t num) const {
        if (num >= 0 && num < static_cast<std::int64_t>(flat_.size())) {
            return flat_[static_cast<std::size_t>(num)];
        }
        const auto it = far_.find(num);
        return it == far_.end() ? 0 : it->second;
    }
    void set(std::int64_t num, std::uint8_t value) {
        if (num >= 0 && num < static_cast<std::int64_t>(flat_.size())) {
            flat_[static_cast<std::size_t>(num)] = value;
        } else {
            far_[num] = value;
        }
    }
    bool has(std::int64_t num, std::uint8_t bit) const { return (get(num) & bit) != 0; }
    // Sets `bit`; whether it was clear.
    bool insert(std::int64_t num, std::uint8_t bit) {
        const std::uint8_t was = get(num);
        if (was & bit) return false;
        set(num, static_cast<std::uint8_t>(was | bit));
        return true;
    }

private:
    std::vector<std::uint8_t> flat_;
    std::unordered_map<std::int64_t, std::uint8_t> far_;
};

}  // namespace tavremul
