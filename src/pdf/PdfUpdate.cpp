#include "pdf/PdfUpdate.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "pdf/PdfWriter.h"

namespace tavremul {

namespace {

void append(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

std::string decimal(std::int64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// A decimal number left-padded with zeros to `width` digits.
std::string padded(std::int64_t value, std::size_t width) {
    std::string text = decimal(value);
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
}

struct Record {
    std::int64_t num;
    std::int64_t gen;
    std::int64_t offset;
};

}  // namespace

PdfUpdate::PdfUpdate(PdfReader& r) : reader(r), nextNumber(r.nextObjectNumber()) {}

void PdfUpdate::add(PdfRef ref, Bytes body) {
    std::erase_if(pending, [&](const auto& entry) { return entry.first == ref; });
    pending.emplace_back(ref, std::move(body));
}

std::int64_t PdfUpdate::headerLength(bool leadingNewline, PdfRef ref) {
    return static_cast<std::int64_t>(decimal(ref.num).size() + 1 + decimal(ref.gen).size() + 5) +
           (leadingNewline ? 1 : 0);
}

std::vector<std::pair<std::int64_t, std::int64_t>> PdfUpdate::runs(
    const std::vector<std::int64_t>& numbers) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (std::int64_t n : numbers) {
        if (!out.empty() && n == out.back().first + out.back().second) {
            ++out.back().second;
        } else {
            out.emplace_back(n, 1);
        }
    }
    return out;
}

PdfUpdate::Finished PdfUpdate::finish(ByteView base) {
    Bytes tail;
    if (!base.empty() && base.back() != '\n' && base.back() != '\r') tail.push_back('\n');
    const std::int64_t firstOffset = static_cast<std::int64_t>(base.size() + tail.size());
    auto offsetNow = [&] { return static_cast<std::int64_t>(base.size() + tail.size()); };

    std::vector<Record> records;
    auto writeObject = [&](const std::pair<PdfRef, Bytes>& entry) {
        records.push_back({entry.first.num, entry.first.gen, offsetNow()});
        append(tail, decimal(entry.first.num) + " " + decimal(entry.first.gen) + " obj\n");
        tail.insert(tail.end(), entry.second.begin(), entry.second.end());
        append(tail, "\nendobj\n");
    };
    for (const auto& entry : pending) {
        if (leading.contains(entry.first.num)) writeObject(entry);
    }
    for (const auto& entry : pending) {
        if (!leading.contains(entry.first.num)) writeObject(entry);
    }

    // The trailer entries every section of this update carries.
    PdfDict entries;
    const PdfDict& trailer = reader.trailer();
    if (const PdfObject* root = trailer.get("Root")) entries.set("Root", *root);
    if (const PdfObject* info = trailer.get("Info"); info && !info->isNull()) {
        entries.set("Info", *info);
    }
    if (const PdfObject* id = trailer.get("ID")) {
        try {
            PdfObject resolved = reader.resolve(*id);
            if (resolved.asArray()) entries.set("ID", std::move(resolved));
        } catch (const PdfSyntaxError&) {
            // An unreadable /ID is left out rather than failing the update.
        }
    }
    entries.set("Prev", PdfObject::integer(reader.startxref()));

    auto sortedRecords = [&] {
        std::stable_sort(records.begin(), records.end(),
                         [](const Record& a, const Record& b) { return a.num < b.num; });
        std::vector<std::int64_t> numbers;
        for (const Record& r : records) numbers.push_back(r.num);
        return runs(numbers);
    };

    std::int64_t xrefOffset = 0;
    if (reader.lastSectionIsStream()) {
        const std::int64_t x = nextNumber++;
        xrefOffset = offsetNow();
        records.push_back({x, 0, xrefOffset});
        const auto grouped = sortedRecords();
        const int w = xrefOffset <= 4294967295LL ? 4 : 8;
        Bytes rows;
        for (const Record& r : records) {
            rows.push_back(1);
            for (int i = w - 1; i >= 0; --i) {
                rows.push_back(
                    static_cast<std::uint8_t>(static_cast<std::uint64_t>(r.offset) >> (8 * i)));
            }
            rows.push_back(static_cast<std::uint8_t>(r.gen >> 8));
            rows.push_back(static_cast<std::uint8_t>(r.gen));
        }
        PdfArray index;
        for (const auto& [start, count] : grouped) {
            index.push_back(PdfObject::integer(start));
            index.push_back(PdfObject::integer(count));
        }
        PdfDict dict;
        dict.set("Type", PdfObject::name("XRef"));
        dict.set("Size", PdfObject::integer(x + 1));
        dict.set("Index", PdfObject::array(std::move(index)));
        dict.set("W", PdfObject::array(
                          {PdfObject::integer(1), PdfObject::integer(w), PdfObject::integer(2)}));
        for (auto& [key, value] : entries.entries) dict.set(key, value);
        append(tail, decimal(x) + " 0 obj\n");
        const Bytes body = PdfWriter::streamObject(std::move(dict), rows);
        tail.insert(tail.end(), body.begin(), body.end());
        append(tail, "\nendobj\n");
    } else {
        xrefOffset = offsetNow();
        const auto grouped = sortedRecords();
        append(tail, "xref\n");
        std::size_t next = 0;
        for (const auto& [start, count] : grouped) {
            append(tail, decimal(start) + " " + decimal(count) + "\n");
            for (std::int64_t i = 0; i < count; ++i, ++next) {
                const Record& r = records[next];
                append(tail, padded(r.offset, 10) + " " + padded(r.gen, 5) + " n\r\n");
            }
        }
        append(tail, "trailer\n");
        PdfDict dict;
        dict.set("Size", PdfObject::integer(nextNumber));
        for (auto& [key, value] : entries.entries) dict.set(key, value);
        PdfWriter::write(PdfObject::dict(std::move(dict)), tail);
        append(tail, "\n");
    }
    append(tail, "startxref\n" + decimal(xrefOffset) + "\n%%EOF\n");
    return {std::move(tail), firstOffset};
}

}  // namespace tavremul
