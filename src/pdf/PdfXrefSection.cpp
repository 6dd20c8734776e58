/*
 * Closes an update by listing its objects in number order and pointing "startxref" at the start of
 * the list. The section's offset is fixed before anything is appended, then passed to the table or
 * the stream form. Both forms sort their own copy of the entries and group it into runs, and then
 * write the entries in that same order, so headers and rows match only while the two are left in
 * step.
 */
#include "pdf/PdfXrefSection.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "pdf/PdfWriter.h"

namespace tavremul::PdfXrefSection {

namespace {

void appendText(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// A decimal number left-padded with zeros to `width` digits.
std::string padded(std::int64_t value, std::size_t width) {
    std::string text = std::to_string(value);
    // Only pads, never cuts: 1234 at width 10 gives 0000001234, and a longer number keeps all its
    // digits.
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
}

// The entries by number, and their runs for the subsection headers or /Index.
std::vector<std::pair<std::int64_t, std::int64_t>> sortedRuns(std::vector<Entry>& entries) {
    // Sorts the caller's vector in place, because the caller goes on to write the entries in the
    // order the runs describe.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& x, const Entry& y) { return x.ref.num < y.ref.num; });
    std::vector<std::int64_t> numbers;
    numbers.reserve(entries.size());
    for (const Entry& e : entries) numbers.push_back(e.ref.num);
    return runs(numbers);
}

void appendTail(Bytes& out, std::int64_t sectionOffset) {
    appendText(out, "startxref\n" + std::to_string(sectionOffset) + "\n%%EOF\n");
}

// "xref", one 20-byte line per entry under its run's header, "trailer" and the dictionary.
void appendTable(Bytes& out, std::int64_t sectionOffset, std::vector<Entry> entries,
                 const PdfDict& trailer, std::int64_t size) {
    appendText(out, "xref\n");
    // Runs on across the subsections without a reset: the counts of all runs add up to the number
    // of entries.
    std::size_t next = 0;
    for (const auto& [start, count] : sortedRuns(entries)) {
        appendText(out, std::to_string(start) + " " + std::to_string(count) + "\n");
        for (std::int64_t i = 0; i < count; ++i, ++next) {
            const Entry& e = entries[next];
            // 10 digits, a space, 5 digits, a space, "n" and the two-byte line end make the fixed
            // 20 bytes.
            appendText(out, padded(e.offset, 10) + " " + padded(e.ref.gen, 5) + " n\r\n");
        }
    }
    PdfDict dict;
    dict.set("Size", PdfObject::integer(size));
    for (const auto& [key, value] : trailer.entries) dict.set(key, value);
    appendText(out, "trailer\n");
    PdfWriter::write(PdfObject::dict(std::move(dict)), out);
    appendText(out, "\n");
    appendTail(out, sectionOffset);
}

// The stream object `number`, listing itself: type 1 rows of offset (4 bytes, or 8 past 4 GiB)
// and generation (2 bytes).
void appendStream(Bytes& out, std::int64_t sectionOffset, std::vector<Entry> entries,
                  const PdfDict& trailer, std::int64_t number) {
    // Added before sorting, so that the stream's own row falls into the runs like any other.
    entries.push_back({PdfRef{number, 0}, sectionOffset});
    const auto grouped = sortedRuns(entries);
    // 4294967295 is the largest offset 4 bytes hold. The section lies behind the objects it lists,
    // so a width that fits its offset fits theirs.
    const int w = sectionOffset <= 4294967295LL ? 4 : 8;
    Bytes rows;
    rows.reserve(entries.size() * static_cast<std::size_t>(3 + w));
    for (const Entry& e : entries) {
        rows.push_back(1);
        // Most significant byte first: with w = 4, offset 0x01020304 and generation 0 give the row
        // 01 01 02 03 04 00 00, which is 3 + w bytes.
        for (int k = w - 1; k >= 0; --k)
            rows.push_back(
                static_cast<std::uint8_t>(static_cast<std::uint64_t>(e.offset) >> (8 * k)));
        rows.push_back(static_cast<std::uint8_t>(e.ref.gen >> 8));
        rows.push_back(static_cast<std::uint8_t>(e.ref.gen));
    }
    PdfArray index;
    // Objects 3, 4 and 9 with the stream as 10 give the Index [3 2 9 2].
    for (const auto& [start, count] : grouped) {
        index.push_back(PdfObject::integer(start));
        index.push_back(PdfObject::integer(count));
    }
    PdfDict dict;
    dict.set("Type", PdfObject::name("XRef"));
    dict.set("Size", PdfObject::integer(number + 1));
    dict.set("Index", PdfObject::array(std::move(index)));
    dict.set("W", PdfObject::array(
                      {PdfObject::integer(1), PdfObject::integer(w), PdfObject::integer(2)}));
    for (const auto& [key, value] : trailer.entries) dict.set(key, value);
    // Nothing has been appended since the offset was taken, so this line starts exactly where
    // "startxref" and the stream's own row point.
    appendText(out, std::to_string(number) + " 0 obj\n");
    const Bytes body = PdfWriter::streamObject(std::move(dict), rows);
    out.insert(out.end(), body.begin(), body.end());
    appendText(out, "\nendobj\n");
    appendTail(out, sectionOffset);
}

}  // namespace

void append(Bytes& out, std::int64_t outStart, std::vector<Entry> entries, const PdfDict& trailer,
            std::int64_t size, Kind kind) {
    // Must come before any output: with outStart 1000 and 250 bytes already in the buffer, the
    // section starts at 1250.
    const std::int64_t sectionOffset = outStart + static_cast<std::int64_t>(out.size());
    if (kind == Kind::stream)
        appendStream(out, sectionOffset, std::move(entries), trailer, size);
    else
        appendTable(out, sectionOffset, std::move(entries), trailer, size);
}

std::vector<std::pair<std::int64_t, std::int64_t>> runs(const std::vector<std::int64_t>& numbers) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (std::int64_t n : numbers) {
        // The last run's start plus its count is the one number that extends it. So 4, 5, 5, 6
        // gives (4, 2) and (5, 2): the second 5 opens a new run, which 6 then continues.
        if (!out.empty() && n == out.back().first + out.back().second)
            ++out.back().second;
        else
            out.emplace_back(n, 1);
    }
    return out;
}

}  // namespace tavremul::PdfXrefSection
