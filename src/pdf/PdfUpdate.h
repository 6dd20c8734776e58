#pragma once

// Collects numbered objects for one incremental update and appends them after the last byte of a
// file, followed by a cross-reference section of the same kind as the file's newest one (a
// classic table, or an unfiltered cross-reference stream: see PdfXrefSection) whose /Prev points
// at that section.
// The input is never rewritten.

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "foundation/Bytes.h"
#include "pdf/PdfObject.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfXrefSection.h"

namespace tavremul {

class PdfUpdate {
public:
    struct Finished {
        Bytes bytes;        // the tail to append to the input
        std::int64_t base;  // offset in the joined file at which the first new object starts
    };

    // `reader` is the parsed input file; it must outlive the update.
    explicit PdfUpdate(PdfReader& reader);

    PdfReader& reader;
    // The next free object number.
    std::int64_t nextNumber = 0;
    // The objects to append: reference and body (without "obj" and "endobj").
    std::vector<std::pair<PdfRef, Bytes>> pending;
    // Numbers whose pending objects are written before all others.
    std::set<std::int64_t> leading;

    // Replaces any pending object with the same number and generation; the new one goes last.
    void add(PdfRef ref, Bytes body);

    // The tail that follows `base` (the input file's bytes). Takes one more object number when
    // the update ends in a cross-reference stream.
    Finished finish(ByteView base);

    // Length of the header "num gen obj\n" of `ref`, plus one for a leading line feed.
    static std::int64_t headerLength(bool leadingNewline, PdfRef ref);

private:
    // Writes the pending objects, the leading ones first, to `out`, whose first byte lies at
    // offset `outStart` of the joined file; where each one went.
    std::vector<PdfXrefSection::Entry> writeObjects(Bytes& out, std::int64_t outStart) const;
    // What the section carries after /Size: the input's /Root, /Info and readable /ID, and
    // /Prev at its newest section.
    PdfDict trailerEntries() const;
};

}  // namespace tavremul
