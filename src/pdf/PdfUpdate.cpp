/*
 * Turns the collected object bodies into the byte tail of an incremental update, tracking offsets
 * as if the tail were already joined to the input. Callers queue bodies and take numbers from the
 * shared counter first; finishing then serialises the queue, gathers the trailer entries from the
 * reader and hands both to the cross-reference writer. Finishing leaves the queue as it is.
 */
#include "pdf/PdfUpdate.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "pdf/PdfXrefSection.h"

namespace tavremul {

namespace {

void pdfUpdateAppend(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

PdfUpdate::PdfUpdate(PdfReader& r) : reader(r), nextNumber(r.nextObjectNumber()) {}

void PdfUpdate::add(PdfRef ref, Bytes body) {
    std::erase_if(pending, [&](const auto& entry) { return entry.first == ref; });
    pending.emplace_back(ref, std::move(body));
}

std::int64_t PdfUpdate::headerLength(bool leadingNewline, PdfRef ref) {
    // The 5 is " obj" and its line feed: for 12 0 the sum is 2 + 1 + 1 + 5 = 9, the length of "12
    // 0 obj\n".
    return static_cast<std::int64_t>(std::to_string(ref.num).size() + 1 +
                                     std::to_string(ref.gen).size() + 5) +
           (leadingNewline ? 1 : 0);
}

PdfUpdate::Finished PdfUpdate::finish(ByteView base) {
    Bytes tail;
    // Keeps the first object header off the input's last line. A 1000-byte input without a final
    // line end puts that object at 1001, otherwise at 1000.
    if (!base.empty() && base.back() != '\n' && base.back() != '\r') tail.push_back('\n');
    const auto firstOffset = static_cast<std::int64_t>(base.size() + tail.size());
    std::vector<PdfXrefSection::Entry> written =
        writeObjects(tail, static_cast<std::int64_t>(base.size()));
    // Read before the increment below, so with a stream section it equals the number that stream
    // takes.
    const std::int64_t size = nextNumber;
    const bool stream = reader.lastSectionIsStream();
    if (stream) ++nextNumber;  // the cross-reference stream's own number
    PdfXrefSection::append(tail, static_cast<std::int64_t>(base.size()), std::move(written),
                           trailerEntries(), size,
                           stream ? PdfXrefSection::Kind::stream : PdfXrefSection::Kind::table);
    return {std::move(tail), firstOffset};
}

std::vector<PdfXrefSection::Entry> PdfUpdate::writeObjects(Bytes& out,
                                                           std::int64_t outStart) const {
    std::vector<PdfXrefSection::Entry> written;
    auto writeObject = [&](const std::pair<PdfRef, Bytes>& entry) {
        // Recorded before the header is written, so the offset points at the object number's first
        // digit.
        written.push_back({entry.first, outStart + static_cast<std::int64_t>(out.size())});
        pdfUpdateAppend(out, std::to_string(entry.first.num) + " " +
                                 std::to_string(entry.first.gen) + " obj\n");
        out.insert(out.end(), entry.second.begin(), entry.second.end());
        pdfUpdateAppend(out, "\nendobj\n");
    };
    // Two passes keep the queue's order within each group.
    for (const auto& entry : pending) {
        if (leading.contains(entry.first.num)) writeObject(entry);
    }
    for (const auto& entry : pending) {
        if (!leading.contains(entry.first.num)) writeObject(entry);
    }
    return written;
}

PdfDict PdfUpdate::trailerEntries() const {
    PdfDict entries;
    const PdfDict& trailer = reader.trailer();
    if (const PdfObject* root = trailer.get("Root")) entries.set("Root", *root);
    if (const PdfObject* info = trailer.get("Info"); info && !info->isNull()) {
        entries.set("Info", *info);
    }
    if (const PdfObject* id = trailer.get("ID")) {
        try {
            // Resolved so that an indirect array is carried as a direct value; anything but an
            // array is dropped.
            PdfObject resolved = reader.resolve(*id);
            if (resolved.asArray()) entries.set("ID", std::move(resolved));
        } catch (const PdfSyntaxError&) {
            // An unreadable /ID is left out rather than failing the update.
        }
    }
    entries.set("Prev", PdfObject::integer(reader.startxref()));
    return entries;
}

}  // namespace tavremul
