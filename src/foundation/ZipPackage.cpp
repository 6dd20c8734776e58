#include "foundation/ZipPackage.h"

#include "foundation/ZipRecords.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>

#include "foundation/Utf8.h"

namespace tavremul {

namespace {

using zip::kCentralFixed;
using zip::kCentralSignature;
using zip::kEndFixed;
using zip::kEndSignature;
using zip::kLocalFixed;
using zip::kLocalSignature;
using zip::kZip64EndFixed;
using zip::kZip64EndSignature;
using zip::kZip64ExtraId;
using zip::kZip64LocatorFixed;
using zip::kZip64LocatorSignature;

using Kind = ZipPackage::ZipError::Kind;

constexpr std::size_t kEndSearchWindow = 65535 + kEndFixed;

// A DEFLATE stream cannot expand one input byte into more than 1032 output bytes: the cheapest
// symbol is a 258-byte match coded in two bits (one-bit length code, one-bit distance code).
// The slack covers tiny streams; anything beyond this is a lie about the size (a zip bomb).
constexpr std::uint64_t kMaxDeflateRatio = 1032;
constexpr std::uint64_t kDeflateSlack = 1024;

[[noreturn]] void fail(Kind kind) {
    throw ZipPackage::ZipError(kind);
}

// Inflates raw DEFLATE into exactly `size` bytes. Fewer bytes, more bytes or a broken stream
// are malformed; the output buffer is never grown beyond `size`.
Bytes inflateExactly(ByteView input, std::size_t size) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) throw std::bad_alloc();
    struct Guard {
        z_stream* s;
        ~Guard() { inflateEnd(s); }
    } guard{&stream};

    Bytes out(size);
    stream.next_in = const_cast<Bytef*>(input.data());
    std::size_t inLeft = input.size();
    std::size_t produced = 0;
    int rc = Z_OK;
    // zlib counts in 32-bit units, so large buffers are fed in slices.
    constexpr std::size_t kSlice = std::numeric_limits<uInt>::max();
    while (true) {
        if (stream.avail_in == 0 && inLeft > 0) {
            stream.avail_in = static_cast<uInt>(std::min(inLeft, kSlice));
            inLeft -= stream.avail_in;
        }
        stream.next_out = out.data() + produced;
        stream.avail_out = static_cast<uInt>(std::min(size - produced, kSlice));
        const uInt before = stream.avail_out;
        rc = inflate(&stream, Z_NO_FLUSH);
        produced += before - stream.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && stream.avail_in == 0 && inLeft == 0) break;  // input used up
        if (rc != Z_OK && rc != Z_BUF_ERROR) fail(Kind::malformed);
        if (produced == size) break;
    }
    if (produced != size) fail(Kind::malformed);
    if (rc != Z_STREAM_END) {
        // The buffer is full but the stream has not ended: it must not yield a single byte more.
        std::uint8_t extra = 0;
        while (true) {
            if (stream.avail_in == 0 && inLeft > 0) {
                stream.avail_in = static_cast<uInt>(std::min(inLeft, kSlice));
                inLeft -= stream.avail_in;
            }
            stream.next_out = &extra;
            stream.avail_out = 1;
            rc = inflate(&stream, Z_NO_FLUSH);
            if (stream.avail_out == 0) fail(Kind::malformed);
            if (rc == Z_STREAM_END) break;
            if (rc == Z_BUF_ERROR && stream.avail_in == 0 && inLeft == 0) break;
            if (rc != Z_OK && rc != Z_BUF_ERROR) fail(Kind::malformed);
        }
    }
    return out;
}

}  // namespace

ZipPackage::ZipError::ZipError(Kind kind)
    : Error(kind == Kind::malformed ? "malformed zip archive" : "unsupported zip archive",
            kind == Kind::malformed ? "zip_malformed" : "zip_unsupported"),
      kind_(kind) {}

namespace CRC32 {

namespace {
const std::array<std::uint32_t, 256>& table() {
    static const std::array<std::uint32_t, 256> t = [] {
        std::array<std::uint32_t, 256> result{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
            result[i] = c;
        }
        return result;
    }();
    return t;
}
}  // namespace

std::uint32_t checksum(ByteView bytes) {
    const auto& t = table();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) crc = t[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace CRC32

namespace {

std::uint64_t u64(ByteView bytes, std::size_t offset) {
    return std::uint64_t(u32(bytes, offset)) | (std::uint64_t(u32(bytes, offset + 4)) << 32);
}

// Where the central directory lies and how many records it claims, from the end record or,
// when a zip64 locator stands right before it, from the zip64 end record it points at.
struct Directory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t count = 0;
    bool zip64 = false;
    std::uint64_t end = 0;  // the directory must end at or before this offset
};

Directory directoryOf(ByteView d, std::size_t endRecord) {
    Directory dir{u32(d, endRecord + 16), u32(d, endRecord + 12), u16(d, endRecord + 10), false,
                  endRecord};
    if (endRecord >= kZip64LocatorFixed &&
        u32(d, endRecord - kZip64LocatorFixed) == kZip64LocatorSignature) {
        const std::size_t locator = endRecord - kZip64LocatorFixed;
        const std::uint64_t at = u64(d, locator + 8);
        if (at > locator || locator - at < kZip64EndFixed) fail(Kind::malformed);
        const auto record = static_cast<std::size_t>(at);
        if (u32(d, record) != kZip64EndSignature) fail(Kind::malformed);
        // Another disk holds part of the archive: not one this reader can follow.
        if (u32(d, record + 16) != 0 || u32(d, record + 20) != 0) fail(Kind::unsupported);
        dir = {u64(d, record + 48), u64(d, record + 40), u64(d, record + 32), true, at};
    } else if (dir.offset == 0xFFFFFFFFu || dir.size == 0xFFFFFFFFu) {
        // Marked as zip64 without the zip64 records.
        fail(Kind::unsupported);
    }
    return dir;
}

// The 64-bit values of a central record whose 32-bit fields hold all ones, from its zip64
// extra field: uncompressed size, compressed size and local-header offset, in that order, each
// present only when its field is marked.
void readZip64Extra(ByteView record, std::size_t nameLength, std::size_t extraLength,
                    ZipPackage::Entry& entry) {
    std::uint64_t* wanted[3] = {nullptr, nullptr, nullptr};
    if (entry.uncompressedSize == 0xFFFFFFFFu) wanted[0] = &entry.uncompressedSize;
    if (entry.compressedSize == 0xFFFFFFFFu) wanted[1] = &entry.compressedSize;
    if (entry.localHeaderOffset == 0xFFFFFFFFu) wanted[2] = &entry.localHeaderOffset;
    if (!wanted[0] && !wanted[1] && !wanted[2]) return;
    const ByteView extra = record.subspan(kCentralFixed + nameLength, extraLength);
    for (std::size_t at = 0; extra.size() - at >= 4;) {
        const std::uint16_t id = u16(extra, at);
        const std::size_t length = u16(extra, at + 2);
        if (extra.size() - at - 4 < length) break;
        if (id == kZip64ExtraId) {
            std::size_t field = at + 4;
            for (std::uint64_t* value : wanted) {
                if (!value) continue;
                if (field + 8 > at + 4 + length) fail(Kind::malformed);
                *value = u64(extra, field);
                field += 8;
            }
            entry.zip64 = true;
            return;
        }
        at += 4 + length;
    }
    // All ones without the field that should replace them.
    fail(Kind::unsupported);
}

}  // namespace

ZipPackage::ZipPackage(Bytes bytes) : data(std::move(bytes)) {
    const ByteView d(data);
    const std::size_t length = d.size();
    if (length < kEndFixed) fail(Kind::malformed);

    const std::size_t lowest = length > kEndSearchWindow ? length - kEndSearchWindow : 0;
    std::size_t end = length - kEndFixed;
    while (u32(d, end) != kEndSignature) {
        if (end == lowest) fail(Kind::malformed);
        --end;
    }

    // The directory is read to its end by its size, as unzip does: the 16-bit count of the end
    // record wraps past 65,535 entries, so it only has to agree modulo 2^16 (or exactly, when a
    // zip64 end record gives the full count).
    const Directory dir = directoryOf(d, end);
    centralDirectoryOffset = dir.offset;
    if (dir.offset > dir.end || dir.end - dir.offset < dir.size) fail(Kind::malformed);
    if (dir.count == 0 && dir.size == 0) return;

    std::vector<Entry> read;
    read.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(dir.size / kCentralFixed + 1, length / kCentralFixed + 1)));
    const std::uint64_t directoryEnd = dir.offset + dir.size;
    std::uint64_t at = dir.offset;
    while (at < directoryEnd) {
        if (directoryEnd - at < kCentralFixed) fail(Kind::malformed);
        if (u32(d, at) != kCentralSignature) fail(Kind::malformed);
        const std::size_t nameLength = u16(d, at + 28);
        const std::size_t extraLength = u16(d, at + 30);
        const std::uint64_t recordLength =
            kCentralFixed + std::uint64_t(nameLength) + extraLength + u16(d, at + 32);
        if (directoryEnd - at < recordLength) fail(Kind::malformed);
        const ByteView record = d.subspan(at, recordLength);

        Entry entry;
        entry.name = utf8::lenient(record.subspan(kCentralFixed, nameLength));
        entry.flags = u16(record, 8);
        entry.method = u16(record, 10);
        entry.crc32 = u32(record, 16);
        entry.compressedSize = u32(record, 20);
        entry.uncompressedSize = u32(record, 24);
        entry.localHeaderOffset = u32(record, 42);
        readZip64Extra(record, nameLength, extraLength, entry);
        entry.centralRecord.assign(record.begin(), record.end());
        read.push_back(std::move(entry));
        at += recordLength;
    }
    const bool countAgrees =
        dir.zip64 ? read.size() == dir.count : (read.size() & 0xFFFF) == (dir.count & 0xFFFF);
    if (!countAgrees) fail(Kind::malformed);
    entries = std::move(read);
}

const ZipPackage::Entry* ZipPackage::overlappingEntry() const {
    const ByteView d(data);
    struct Span {
        std::uint64_t from, to;
        const Entry* entry;
    };
    std::vector<Span> spans;
    spans.reserve(entries.size());
    for (const Entry& e : entries) {
        // The local header's own name and extra lengths where it can be read, the central
        // record's otherwise: either way no more than the entry really takes.
        std::uint64_t header = kLocalFixed;
        if (e.localHeaderOffset <= d.size() && d.size() - e.localHeaderOffset >= kLocalFixed) {
            const auto at = static_cast<std::size_t>(e.localHeaderOffset);
            header += std::uint64_t(u16(d, at + 26)) + u16(d, at + 28);
        }
        spans.push_back({e.localHeaderOffset, e.localHeaderOffset + header + e.compressedSize, &e});
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.from < b.from; });
    for (std::size_t i = 0; i < spans.size(); ++i) {
        std::uint64_t limit =
            spans[i].from < centralDirectoryOffset ? centralDirectoryOffset : d.size();
        if (i + 1 < spans.size()) limit = std::min(limit, spans[i + 1].from);
        if (spans[i].to > limit) return spans[i].entry;
    }
    return nullptr;
}

ByteView ZipPackage::storedBytes(const Entry& entry) const {
    const ByteView d(data);
    const std::uint64_t length = d.size();
    const std::uint64_t header = entry.localHeaderOffset;
    if (header > length || length - header < kLocalFixed) fail(Kind::malformed);
    if (u32(d, header) != kLocalSignature) fail(Kind::malformed);
    const std::uint64_t start = header + kLocalFixed + u16(d, header + 26) + u16(d, header + 28);
    if (start > length || length - start < entry.compressedSize) fail(Kind::malformed);
    return d.subspan(start, entry.compressedSize);
}

Bytes ZipPackage::contents(const Entry& entry) const {
    if (entry.flags & 1) fail(Kind::unsupported);
    const ByteView range = storedBytes(entry);

    switch (entry.method) {
        case 0:
            return Bytes(range.begin(), range.end());
        case 8: {
            const std::uint64_t size = entry.uncompressedSize;
            if (size == 0) return {};
            if (size > maxEntrySize) fail(Kind::unsupported);
            if (size > entry.compressedSize * kMaxDeflateRatio + kDeflateSlack) {
                fail(Kind::malformed);
            }
            return inflateExactly(range, static_cast<std::size_t>(size));
        }
        default:
            fail(Kind::unsupported);
    }
}

namespace {

using Entry = ZipPackage::Entry;

// The entries that stay when `name` is replaced, in file order.
std::vector<const Entry*> keptEntries(const std::vector<Entry>& entries, std::string_view name) {
    std::vector<const Entry*> kept;
    for (const Entry& e : entries) {
        if (e.name != name) kept.push_back(&e);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Entry* a, const Entry* b) {
        return a->localHeaderOffset < b->localHeaderOffset;
    });
    return kept;
}

// Where each kept record lies in the archive (its local header up to the next one, or up to the
// central directory), and what they take together in the new archive's records and directory.
struct CopyPlan {
    struct Span {
        std::uint64_t from, to;
    };
    std::vector<Span> spans;  // one per kept entry, in its order
    std::uint64_t recordBytes = 0;
    std::uint64_t directoryBytes = 0;
};

// Bounds every kept record before anything is copied.
CopyPlan planCopy(const ZipPackage& package, const std::vector<const Entry*>& kept) {
    std::vector<std::uint64_t> bounds;
    bounds.reserve(package.entries.size() + 1);
    for (const Entry& e : package.entries) bounds.push_back(e.localHeaderOffset);
    std::sort(bounds.begin(), bounds.end());
    bounds.push_back(package.centralDirectoryOffset);

    CopyPlan plan;
    plan.spans.reserve(kept.size());
    for (const Entry* e : kept) {
        const auto found = std::lower_bound(bounds.begin(), bounds.end() - 1, e->localHeaderOffset);
        if (found == bounds.end() - 1 || *found != e->localHeaderOffset) fail(Kind::malformed);
        const std::uint64_t to = *(found + 1);
        // An empty record (two entries sharing one local header, or a header at the directory)
        // cannot be copied: the copied central record would point at someone else's bytes.
        if (to <= e->localHeaderOffset || to > package.data.size()) fail(Kind::malformed);
        if (e->centralRecord.size() < kCentralFixed) fail(Kind::malformed);
        plan.spans.push_back({e->localHeaderOffset, to});
        plan.recordBytes += to - e->localHeaderOffset;
        plan.directoryBytes += e->centralRecord.size();
    }
    return plan;
}

// Copies the kept records into `out` as they are, and their central records into `directory`
// with the local-header offset set to where the record now lies.
void copyRecords(const Bytes& data, const std::vector<const Entry*>& kept, const CopyPlan& plan,
                 Bytes& out, Bytes& directory) {
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const std::size_t recordStart = directory.size();
        directory.insert(directory.end(), kept[i]->centralRecord.begin(),
                         kept[i]->centralRecord.end());
        const auto offset = static_cast<std::uint32_t>(out.size());
        for (int k = 0; k < 4; ++k) {
            directory[recordStart + 42 + k] = static_cast<std::uint8_t>(offset >> (8 * k));
        }
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(plan.spans[i].from),
                   data.begin() + static_cast<std::ptrdiff_t>(plan.spans[i].to));
    }
}

// The entry added: stored (method 0), its name flagged as UTF-8.
struct StoredEntry {
    std::string_view name;
    ByteView bytes;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
};

// The local header of the new entry, then its name and bytes.
void appendLocalRecord(Bytes& out, const StoredEntry& entry) {
    const auto size32 = static_cast<std::uint32_t>(entry.bytes.size());
    const auto nameLength = static_cast<std::uint16_t>(entry.name.size());
    appendU32(out, kLocalSignature);
    appendU16(out, 20);
    appendU16(out, 0x0800);
    appendU16(out, 0);
    appendU16(out, entry.time);
    appendU16(out, entry.date);
    appendU32(out, entry.crc);
    appendU32(out, size32);
    appendU32(out, size32);
    appendU16(out, nameLength);
    appendU16(out, 0);
    out.insert(out.end(), entry.name.begin(), entry.name.end());
    out.insert(out.end(), entry.bytes.begin(), entry.bytes.end());
}

// The central record of the new entry, whose local header lies at `localOffset`.
void appendCentralRecord(Bytes& directory, const StoredEntry& entry, std::uint64_t localOffset) {
    const auto size32 = static_cast<std::uint32_t>(entry.bytes.size());
    const auto nameLength = static_cast<std::uint16_t>(entry.name.size());
    appendU32(directory, kCentralSignature);
    appendU16(directory, 20);
    appendU16(directory, 20);
    appendU16(directory, 0x0800);
    appendU16(directory, 0);
    appendU16(directory, entry.time);
    appendU16(directory, entry.date);
    appendU32(directory, entry.crc);
    appendU32(directory, size32);
    appendU32(directory, size32);
    appendU16(directory, nameLength);
    appendU16(directory, 0);
    appendU16(directory, 0);
    appendU16(directory, 0);
    appendU16(directory, 0);
    appendU32(directory, 0);
    appendU32(directory, static_cast<std::uint32_t>(localOffset));
    directory.insert(directory.end(), entry.name.begin(), entry.name.end());
}

}  // namespace

Bytes ZipPackage::replacing(std::string_view name, ByteView newBytes,
                            std::chrono::system_clock::time_point now) const {
    // The classic format holds 16-bit counts and lengths and 32-bit sizes and offsets; all-ones
    // values mark zip64, so they are never written either.
    if (name.size() > 0xFFFF) fail(Kind::unsupported);
    if (newBytes.size() >= 0xFFFFFFFFu) fail(Kind::unsupported);

    const std::vector<const Entry*> kept = keptEntries(entries, name);
    // A copied record gets its new offset in the 32-bit field; a zip64 one keeps it elsewhere.
    for (const Entry* e : kept) {
        if (e->zip64) fail(Kind::unsupported);
    }
    if (kept.size() + 1 >= 0xFFFF) fail(Kind::unsupported);

    // Bound every kept record and size the output before copying anything.
    const CopyPlan plan = planCopy(*this, kept);
    std::uint64_t total = plan.recordBytes;
    const std::uint64_t newLocal = total;
    total += kLocalFixed + name.size() + newBytes.size();
    const std::uint64_t directoryOffset = total;
    const std::uint64_t directorySize = plan.directoryBytes + kCentralFixed + name.size();
    total += directorySize + kEndFixed;
    if (total >= 0xFFFFFFFFu) fail(Kind::unsupported);

    const auto [time, date] = dosTime(now);
    const StoredEntry added{name, newBytes, time, date, CRC32::checksum(newBytes)};

    Bytes out;
    out.reserve(static_cast<std::size_t>(total));
    Bytes directory;
    directory.reserve(static_cast<std::size_t>(directorySize));
    copyRecords(data, kept, plan, out, directory);
    appendLocalRecord(out, added);
    appendCentralRecord(directory, added, newLocal);

    out.insert(out.end(), directory.begin(), directory.end());
    zip::appendArchiveEnd(out, kept.size() + 1, directory.size(), directoryOffset);
    return out;
}

std::pair<std::uint16_t, std::uint16_t> ZipPackage::dosTime(
    std::chrono::system_clock::time_point moment) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(moment);
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) fail(Kind::unsupported);
    const long year = long(local.tm_year) + 1900;
    if (year > 2107) fail(Kind::unsupported);
    const long yearField = std::max(year - 1980, 0L);
    const auto time =
        static_cast<std::uint16_t>(local.tm_hour * 2048 + local.tm_min * 32 + local.tm_sec / 2);
    const auto date =
        static_cast<std::uint16_t>(yearField * 512 + (local.tm_mon + 1) * 32 + local.tm_mday);
    return {time, date};
}

}  // namespace tavremul
