#pragma once

// The cross-reference section that closes an incremental update: every object the update wrote,
// listed by number in runs, then the trailer entries and "startxref". It is of the kind of the
// file's newest section: a classic table with its trailer dictionary, or an unfiltered
// cross-reference stream that carries the trailer entries in its own dictionary (and lists
// itself). One writer for every update this system appends, so that signing, validation data and
// timestamps close their updates in the same bytes.

#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/Bytes.h"
#include "pdf/PdfObject.h"

namespace tavremul::PdfXrefSection {

// An object the update wrote, and the offset in the whole file of its "num gen obj" line.
struct Entry {
    PdfRef ref;
    std::int64_t offset = 0;
};

enum class Kind { table, stream };

// Appends the section to `out`, whose first byte lies at offset `outStart` of the whole file;
// the section starts at the end of `out`. `entries` come in the order written (they are listed by
// number, a number given twice keeping that order). `trailer` holds the entries after /Size
// (/Root, /Info, /ID, /Prev ...), in the order they are written. For a table, /Size is `size`;
// a stream takes the number `size` for itself and gives /Size as one more, so the caller must
// not hand that number out.
void append(Bytes& out, std::int64_t outStart, std::vector<Entry> entries, const PdfDict& trailer,
            std::int64_t size, Kind kind);

// The consecutive runs of a sorted list of object numbers, as (start, count) pairs; a repeated
// number starts a run of its own.
std::vector<std::pair<std::int64_t, std::int64_t>> runs(const std::vector<std::int64_t>& numbers);

}  // namespace tavremul::PdfXrefSection
