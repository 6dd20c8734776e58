#pragma once

// Builds a new zip archive in memory, entry by entry: UTF-8 names (flag bit 11), entries stored
// or deflated, MS-DOS modification times, no data descriptors, no zip64. The zip reader of this
// folder (ZipPackage) reads what it writes.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "foundation/Bytes.h"

namespace tavremul {

class ZipWriter {
public:
    // Largest entry count and archive size data() accepts; both keep every count, size and
    // offset below the values that mark zip64 structures.
    static constexpr std::uint64_t maxEntries = 0xFFFE;
    static constexpr std::uint64_t maxBytes = 0xFFFFFFFEull;

    // Appends one entry named exactly `name` (a "/" makes a path; no folder entries are added,
    // nothing is checked or merged). With `compress`, non-empty data is deflated when the raw
    // deflate stream is strictly smaller, otherwise stored. Never fails.
    void add(std::string_view name, ByteView data, bool compress,
             std::chrono::system_clock::time_point modified);

    // The finished archive: local part, central directory, end record. Throws
    // ZipPackage::ZipError(unsupported) when there are more than maxEntries entries, the archive
    // would exceed maxBytes, or a name is longer than 65,535 bytes. Leaves the writer as it is.
    Bytes data() const;

    std::uint64_t entryCount() const { return count_; }

    // MS-DOS (time, date) of a moment in local time; odd seconds round down, years before 1980
    // are written as 1980 and years after 2107 as the last moment the format holds.
    static std::pair<std::uint16_t, std::uint16_t> dosTime(
        std::chrono::system_clock::time_point moment);

private:
    Bytes local_;
    Bytes central_;
    std::uint64_t count_ = 0;
    bool nameTooLong_ = false;
};

}  // namespace tavremul
