/*
 * Builds ZIP archives byte by byte, or has real tools make them, and checks how ZipPackage parses,
 * extracts and rewrites them. The hand-built ones come from buildZip, which also returns the
 * offsets of its records; a test then overwrites single header fields with put16 or put32 and
 * compares the kind of error that errorOf catches. Archives from external tools go through
 * expectSameAsUnzip and expectSoundReplacement, which take unzip's output as the reference. Damage
 * is applied to a fresh copy or a newly built archive, so the cases don't affect one another. The
 * offsets used in the tests are those of the ZIP format's fixed headers.
 */
#include <sys/mman.h>
#include <sys/resource.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>

#include "FixtureCache.h"
#include "TestSupport.h"
#include "foundation/ZipPackage.h"

using namespace tavremul;
using tavremul::test::ScopedEnv;
using tavremul::test::TempDir;
using Kind = ZipPackage::ZipError::Kind;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Turns a thrown ZipError into its kind so that a test can compare it with one EXPECT_EQ. When
// nothing is thrown the result is empty, which equals no Kind, so a missing error fails the
// comparison. Exceptions of other types pass through and fail the test by themselves.
template <class F>
std::optional<Kind> errorOf(F&& f) {
    try {
        f();
    } catch (const ZipPackage::ZipError& e) {
        return e.kind();
    }
    return std::nullopt;
}

// Runs only the constructor, for cases where the error must arise while the directory is read,
// before an entry is opened.
void parse(Bytes bytes) {
    const ZipPackage zip(std::move(bytes));
    (void)zip;
}

// Overwrites two bytes in place, low byte first as ZIP stores its numbers. The vector doesn't
// grow, so at + 1 must already be a valid index.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Writes the low half first, so 0x06054b50 becomes the bytes 50 4B 05 06.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v));
    put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// Compresses in one call and returns the bare stream that a method 8 entry holds. The EXPECT_EQ
// checks record a failure but don't stop the function.
Bytes deflateRaw(ByteView input) {
    z_stream s{};
    // Negative window bits make zlib leave out its own header and trailer, which ZIP entries don't
    // have.
    EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can reach the
    // end of the stream without running out of room.
    Bytes out(deflateBound(&s, input.size()));
    s.next_in = const_cast<Bytef*>(input.data());
    s.avail_in = static_cast<uInt>(input.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    // Cuts the worst-case buffer down to the bytes written; the surplus would otherwise count as
    // part of the payload.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// A raw DEFLATE stream of `count` zero bytes, made in slices so that the zeros never sit in
// memory at once.
Bytes deflatedZeros(std::size_t count) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // One slice of 1 MiB, fed again and again; its bytes are zero because the vector
    // value-initializes them.
    const Bytes zeros(1 << 20);
    Bytes out;
    std::uint8_t buf[1 << 16];
    std::size_t left = count;
    int rc = Z_OK;
    // The body runs at least once, so a count of 0 still reaches Z_FINISH and gives a complete,
    // empty stream.
    do {
        const std::size_t take = std::min(left, zeros.size());
        left -= take;
        s.next_in = const_cast<Bytef*>(zeros.data());
        s.avail_in = static_cast<uInt>(take);
        // Only the last slice finishes the stream. Finishing earlier would end it there, and the
        // later slices could not be added.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer means that zlib may hold more, so the call is repeated until it
        // leaves some room unused. Moving on sooner would replace next_in while input could still
        // be waiting.
        do {
            s.next_out = buf;
            s.avail_out = sizeof buf;
            rc = deflate(&s, flush);
            out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
        } while (s.avail_out == 0);
    } while (left > 0);
    EXPECT_EQ(rc, Z_STREAM_END);
    deflateEnd(&s);
    return out;
}

// One entry of a hand-built archive: the payload is written as it is (already deflated for
// method 8), with the declared uncompressed size given separately.
struct Raw {
    // The defaults let {"s", text} stand for a stored, unflagged entry whose declared size is its
    // real one. The CRC is no parameter: set the field afterwards where the default doesn't fit.
    Raw(std::string n, Bytes p, std::uint16_t m = 0, std::optional<std::uint32_t> d = {},
        std::uint16_t f = 0)
        : name(std::move(n)), payload(std::move(p)), method(m), declared(d), flags(f) {}
    std::string name;
    Bytes payload;
    std::uint16_t method = 0;
    std::optional<std::uint32_t> declared;  // uncompressed size; payload size when absent
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> crc;  // of the payload when absent
};

// A well-formed deflated entry.
Raw deflatedEntry(std::string name, const std::string& text) {
    Raw r(std::move(name), deflateRaw(toBytes(text)), 8, static_cast<std::uint32_t>(text.size()));
    // The format's checksum covers the uncompressed text, while the default in buildZip would be
    // taken over the compressed payload.
    r.crc = CRC32::checksum(toBytes(text));
    return r;
}

// An archive with the positions a test needs to damage it. The offsets count from the start of the
// file, leading bytes included.
struct Built {
    Bytes bytes;
    std::vector<std::size_t> localOffsets;  // per item
    std::size_t directoryOffset = 0;
};

// Builds a classic archive: optional leading bytes, the local records in item order, the
// central directory in `order` (item indices; all items in order when empty), an end record
// with `comment`.
Built buildZip(const std::vector<Raw>& items, std::vector<std::size_t> order = {},
               const Bytes& prefix = {}, const Bytes& comment = {}) {
    Built b;
    b.bytes = prefix;
    for (const Raw& r : items) {
        // Noted before the header is appended, so it points at the signature; the central record
        // stores the same number later.
        b.localOffsets.push_back(b.bytes.size());
        Bytes& o = b.bytes;
        appendU32(o, 0x04034b50);
        // The fixed part written here is 30 bytes long. Tests rely on its layout: for an item at
        // offset 0, for example, the name length is at byte 26.
        appendU16(o, 20);
        appendU16(o, r.flags);
        appendU16(o, r.method);
        appendU16(o, 0);
        // A valid DOS date: year field 0, month 1, day 1, which is 1 << 5 | 1 = 0x21, or 1 January
        // 1980.
        appendU16(o, 0x21);
        appendU32(o, r.crc.value_or(CRC32::checksum(r.payload)));
        appendU32(o, static_cast<std::uint32_t>(r.payload.size()));
        // The declared size is written without regard to the payload, here and in the central
        // record, which is how tests make an entry lie about its size.
        appendU32(o, r.declared.value_or(static_cast<std::uint32_t>(r.payload.size())));
        appendU16(o, static_cast<std::uint16_t>(r.name.size()));
        appendU16(o, 0);
        o.insert(o.end(), r.name.begin(), r.name.end());
        o.insert(o.end(), r.payload.begin(), r.payload.end());
    }
    // An order of fewer indices than items would leave local records that the directory doesn't
    // list; an index may not reach items.size().
    if (order.empty()) {
        for (std::size_t i = 0; i < items.size(); ++i) order.push_back(i);
    }
    b.directoryOffset = b.bytes.size();
    // The directory is built apart because the end record needs its length, and its bytes follow
    // the last local record.
    Bytes dir;
    for (std::size_t i : order) {
        const Raw& r = items[i];
        appendU32(dir, 0x02014b50);
        appendU16(dir, 0x031E);
        appendU16(dir, 20);
        appendU16(dir, r.flags);
        appendU16(dir, r.method);
        appendU16(dir, 0);
        appendU16(dir, 0x21);
        appendU32(dir, r.crc.value_or(CRC32::checksum(r.payload)));
        appendU32(dir, static_cast<std::uint32_t>(r.payload.size()));
        appendU32(dir, r.declared.value_or(static_cast<std::uint32_t>(r.payload.size())));
        appendU16(dir, static_cast<std::uint16_t>(r.name.size()));
        // These two lengths must match the six bytes appended after the name below: four of extra
        // field, two of comment. A mismatch would put the start of the next record in the wrong
        // place.
        appendU16(dir, 4);  // extra field
        appendU16(dir, 2);  // comment
        appendU16(dir, 0);
        appendU16(dir, 1);
        appendU32(dir, 0x81A40000u);
        appendU32(dir, static_cast<std::uint32_t>(b.localOffsets[i]));
        dir.insert(dir.end(), r.name.begin(), r.name.end());
        // A complete extra field with a two-byte id and a data length of 0, then the comment "hi".
        // They make each record longer than its name requires, so a reader that skips only the
        // name loses its place.
        for (int x : {0xCA, 0xFE, 0x00, 0x00, int('h'), int('i')}) {
            dir.push_back(static_cast<std::uint8_t>(x));
        }
    }
    b.bytes.insert(b.bytes.end(), dir.begin(), dir.end());
    appendU32(b.bytes, 0x06054b50);
    appendU16(b.bytes, 0);
    appendU16(b.bytes, 0);
    // The count is cut to 16 bits, so 70,000 entries are written as 4,464. One test depends on
    // this wrap.
    appendU16(b.bytes, static_cast<std::uint16_t>(order.size()));
    appendU16(b.bytes, static_cast<std::uint16_t>(order.size()));
    appendU32(b.bytes, static_cast<std::uint32_t>(dir.size()));
    appendU32(b.bytes, static_cast<std::uint32_t>(b.directoryOffset));
    appendU16(b.bytes, static_cast<std::uint16_t>(comment.size()));
    b.bytes.insert(b.bytes.end(), comment.begin(), comment.end());
    return b;
}

// The usual small archive: "a.txt" stored and "b.txt" deflated. Both names have five letters, so
// each central record takes 46 + 5 + 4 + 2 = 57 bytes and the directory 114.
Built twoEntries() {
    return buildZip({{"a.txt", toBytes("alpha")}, deflatedEntry("b.txt", "beta beta")});
}

// Splits at newlines and drops them. A final newline adds no empty line, and empty text gives an
// empty list.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The peak resident size of the whole process, which Linux reports in KiB. It never falls, so a
// difference between two calls shows only growth beyond the earlier peak.
long maxRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Returns the first match in the order of zip.entries, or null. The pointer leads into the package
// and is valid only as long as that vector is left alone.
const ZipPackage::Entry* find(const ZipPackage& zip, const std::string& name) {
    for (const auto& e : zip.entries) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

// The bytes of an entry's local record: from its header up to the next header or the directory.
Bytes localRecord(const ZipPackage& zip, const ZipPackage::Entry& entry) {
    // Takes the nearest higher offset as the end instead of adding up sizes, so anything stored
    // behind the data, such as a data descriptor, is included in the comparison.
    std::uint64_t end = zip.centralDirectoryOffset;
    for (const auto& e : zip.entries) {
        if (e.localHeaderOffset > entry.localHeaderOffset) end = std::min(end, e.localHeaderOffset);
    }
    return Bytes(zip.data.begin() + static_cast<std::ptrdiff_t>(entry.localHeaderOffset),
                 zip.data.begin() + static_cast<std::ptrdiff_t>(end));
}

// Entry names and bytes must be what Info-ZIP's unzip extracts.
void expectSameAsUnzip(const fs::path& archive) {
    SCOPED_TRACE(archive.filename().string());
    const ZipPackage zip(test::readFile(archive));
    std::vector<std::string> names;
    for (const auto& e : zip.entries) names.push_back(e.name);
    // The lists are compared whole, so the order must agree as well as the names.
    EXPECT_EQ(names, lines(test::runOk({"unzip", "-Z1", archive}).out));
    for (const auto& e : zip.entries) {
        // A name ending in a slash stands for a directory, which has no bytes to extract.
        if (!e.name.empty() && e.name.back() == '/') continue;
        SCOPED_TRACE(e.name);
        EXPECT_EQ(toString(zip.contents(e)), test::runOk({"unzip", "-p", archive, e.name}).out);
    }
}

// Replaces (or adds) one entry and checks the result with unzip: accepted by its test, every
// other entry extracting to the same bytes, with its local record and central record carried
// over (the latter differing only in the offset field), and the new entry last.
Bytes expectSoundReplacement(const fs::path& archive, const std::string& name,
                             const Bytes& newBytes) {
    SCOPED_TRACE(archive.filename().string() + " <- " + name);
    const ZipPackage old(test::readFile(archive));
    const Bytes out = old.replacing(name, newBytes);
    const fs::path replaced = archive.parent_path() / ("replaced-" + archive.filename().string());
    // Written next to the archive, so the archive's folder must be writable and a second call for
    // the same archive overwrites the first result.
    test::writeFile(replaced, out);
    test::runOk({"unzip", "-tq", replaced});

    const ZipPackage fresh(out);
    // Counts the entries that must survive. The total below is then right both for a replacement
    // and for an added name, and also when the old archive held the name more than once.
    std::size_t kept = 0;
    for (const auto& e : old.entries) {
        if (e.name == name) continue;
        ++kept;
        SCOPED_TRACE(e.name);
        const auto* n = find(fresh, e.name);
        // Records the loss and goes on with the next entry, since dereferencing n would crash the
        // whole run.
        if (n == nullptr) {
            ADD_FAILURE() << "entry lost";
            continue;
        }
        EXPECT_EQ(localRecord(fresh, *n), localRecord(old, e));
        Bytes central = n->centralRecord;
        // Bytes 42 to 45 of a central record hold the local header offset, the one field that may
        // change when records move. With the old value put back, the rest must be identical.
        std::copy_n(e.centralRecord.begin() + 42, 4, central.begin() + 42);
        EXPECT_EQ(central, e.centralRecord);
        if (e.name.back() != '/') {
            EXPECT_EQ(test::runOk({"unzip", "-p", replaced, e.name}).out,
                      test::runOk({"unzip", "-p", archive, e.name}).out);
        }
    }
    EXPECT_EQ(fresh.entries.size(), kept + 1);
    EXPECT_EQ(fresh.entries.back().name, name);
    EXPECT_EQ(fresh.contents(fresh.entries.back()), newBytes);
    EXPECT_EQ(test::runOk({"unzip", "-p", replaced, name}).out, toString(newBytes));
    return out;
}

// The calendar fields are read as UTC whatever the local zone is, so the tests of dosTime have a
// fixed starting point.
sys_seconds zipUtc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

}  // namespace

TEST(CRC32, MatchesTheZipChecksum) {
    // The widely published check value of CRC-32 for these nine digits; it ties the function to
    // the exact variant that ZIP uses.
    EXPECT_EQ(CRC32::checksum(toBytes("123456789")), 0xCBF43926u);
    EXPECT_EQ(CRC32::checksum({}), 0u);
    std::mt19937 rng(7);
    for (std::size_t size : {1u, 3u, 255u, 4096u, 100001u}) {
        Bytes b(size);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        // zlib serves as an independent reference for sizes from one byte to more than 100,000,
        // most of them odd so that a tail remains after whole words.
        EXPECT_EQ(CRC32::checksum(b), ::crc32(0, b.data(), static_cast<uInt>(b.size())));
    }
}

TEST(ZipPackage, LittleEndianHelpers) {
    // Starts with one byte already present, so that appending must keep it and the values that
    // follow lie at odd offsets.
    Bytes b{0xFF};
    appendU16(b, 0x1234);
    appendU32(b, 0xA1B2C3D4u);
    EXPECT_EQ(b, (Bytes{0xFF, 0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1}));
    EXPECT_EQ(u16(b, 1), 0x1234);
    EXPECT_EQ(u16(ByteView(b).subspan(3), 0), 0xC3D4);  // a slice counts from its own start
    EXPECT_EQ(u32(b, 3), 0xA1B2C3D4u);
}

TEST(ZipPackage, DosTimeUsesLocalTimeAndTheClassicRange) {
    // POSIX zone strings count hours west of UTC, hence the minus sign for a zone to the east.
    test::ScopedTimeZone zone("<+03>-3");  // three hours east of UTC, no daylight saving
    // 2107-12-31 23:59:58 local is 20:59:58 UTC.
    auto [t, d] = ZipPackage::dosTime(zipUtc(2107, 12, 31, 20, 59, 58));
    // The date is packed as year - 1980, month and day: 127 << 9 | 12 << 5 | 31 = 0xFF9F, the
    // largest date the format can hold.
    EXPECT_EQ(d, 0xFF9F);
    // The time is packed as hour, minute and half seconds: 23 << 11 | 59 << 5 | 29 = 0xBF7D, where
    // 58 seconds are stored as 29.
    EXPECT_EQ(t, 0xBF7D);
    // Odd seconds round down; the date comes from local time, not UTC.
    std::tie(t, d) = ZipPackage::dosTime(zipUtc(2024, 2, 28, 22, 30, 59));
    // 22:30:59 UTC is 01:30:59 on the next local day, which is 29 February in this leap year. The
    // 59 seconds become 59 / 2 = 29.
    EXPECT_EQ(t, (1 << 11) | (30 << 5) | 29);
    EXPECT_EQ(d, ((2024 - 1980) << 9) | (2 << 5) | 29);
    // Before 1980 the year field is 0.
    std::tie(t, d) = ZipPackage::dosTime(zipUtc(1979, 6, 1, 9, 0, 0));
    // Month and day are kept although the year is clamped, and 09:00 UTC is noon local time.
    EXPECT_EQ(d, (6 << 5) | 1);
    EXPECT_EQ(t, 12 << 11);
    std::tie(t, d) = ZipPackage::dosTime(zipUtc(1950, 1, 1, 0, 0, 0));
    EXPECT_EQ(d, (1 << 5) | 1);
    // 2108 does not fit seven bits of year.
    EXPECT_EQ(errorOf([] { ZipPackage::dosTime(zipUtc(2107, 12, 31, 21, 0, 0)); }),
              Kind::unsupported);
}

TEST(ZipPackage, FindsTheEndRecord) {
    // The end record alone is 22 bytes, the smallest possible archive: no entries, and a directory
    // of size 0 at offset 0. One byte less can't hold the record.
    Bytes end(22);
    put32(end, 0, 0x06054b50);
    EXPECT_EQ(errorOf([&] { parse(Bytes(end.begin(), end.end() - 1)); }), Kind::malformed);
    {
        const ZipPackage empty(end);
        EXPECT_TRUE(empty.entries.empty());
        EXPECT_EQ(empty.centralDirectoryOffset, 0u);
    }

    const Bytes archive = twoEntries().bytes;
    // The comment length is a 16-bit field, so this is the longest comment and places the record
    // as far from the end of the file as it can be, 65,535 + 22 bytes.
    const Bytes longComment(65535, 'c');
    {
        const ZipPackage zip(buildZip({{"a.txt", toBytes("alpha")}}, {}, {}, longComment).bytes);
        ASSERT_EQ(zip.entries.size(), 1u);
        EXPECT_EQ(toString(zip.contents(zip.entries[0])), "alpha");
    }
    {
        // One byte more and the record lies outside the search window.
        Bytes tooLong = buildZip({{"a.txt", toBytes("alpha")}}, {}, {}, longComment).bytes;
        tooLong.push_back('c');
        EXPECT_EQ(errorOf([&] { parse(tooLong); }), Kind::malformed);
    }
    {
        // A comment holding another end record: the one nearest the end of the file wins.
        Bytes fake(22);
        put32(fake, 0, 0x06054b50);
        // Gives the fake record a directory offset of its own. Reading 7 back proves that this
        // record was used, which an empty entry list alone would not.
        put32(fake, 16, 7);
        Bytes comment = toBytes("note:");
        comment.insert(comment.end(), fake.begin(), fake.end());
        const ZipPackage zip(buildZip({{"a.txt", toBytes("alpha")}}, {}, {}, comment).bytes);
        EXPECT_TRUE(zip.entries.empty());
        EXPECT_EQ(zip.centralDirectoryOffset, 7u);
    }
    // Cut anywhere, an archive loses its end record.
    for (std::size_t cut : {std::size_t(1), std::size_t(10), archive.size() / 2}) {
        EXPECT_EQ(errorOf([&] { parse(Bytes(archive.begin(), archive.end() - cut)); }),
                  Kind::malformed)
            << cut;
    }
}

TEST(ZipPackage, ReadsTheCentralDirectory) {
    const Built built = twoEntries();
    const ZipPackage zip(built.bytes);
    ASSERT_EQ(zip.entries.size(), 2u);
    const auto& b = zip.entries[1];
    EXPECT_EQ(b.name, "b.txt");
    EXPECT_EQ(b.method, 8);
    EXPECT_EQ(b.uncompressedSize, 9u);
    EXPECT_EQ(b.localHeaderOffset, built.localOffsets[1]);
    EXPECT_EQ(b.crc32, CRC32::checksum(toBytes("beta beta")));
    // The fixed part, the name "b.txt", the extra field and the comment: the stored record covers
    // all of its variable parts, as a later rewrite has to copy them.
    EXPECT_EQ(b.centralRecord.size(), 46u + 5 + 4 + 2);
    EXPECT_EQ(zip.centralDirectoryOffset, built.directoryOffset);
    EXPECT_EQ(toString(zip.contents(b)), "beta beta");

    // This holds because the archive has no comment, so the end record is its last 22 bytes.
    const std::size_t end = built.bytes.size() - 22;
    const std::size_t dir = built.directoryOffset;
    const std::size_t second = dir + zip.entries[0].centralRecord.size();
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        Kind expected;
    };
    // In the end record, offsets 10, 12 and 16 hold the count, the directory size and the
    // directory offset. In a central record, 20, 32 and 42 hold the compressed size, the comment
    // length and the local offset. A directory size of 50 is less than the first record's 57
    // bytes, and a directory 40 bytes before the end leaves too little for a record's fixed 46.
    const std::vector<Case> cases = {
        // Without zip64 records 0xFFFF is a count like any other, and two records disagree.
        {"count of 0xFFFF", [&](Bytes& d) { put16(d, end + 10, 0xFFFF); }, Kind::malformed},
        {"directory size too short", [&](Bytes& d) { put32(d, end + 12, 50); }, Kind::malformed},
        {"zip64 directory offset", [&](Bytes& d) { put32(d, end + 16, 0xFFFFFFFF); },
         Kind::unsupported},
        {"zip64 compressed size", [&](Bytes& d) { put32(d, second + 20, 0xFFFFFFFF); },
         Kind::unsupported},
        {"zip64 local offset", [&](Bytes& d) { put32(d, dir + 42, 0xFFFFFFFF); },
         Kind::unsupported},
        {"directory past the end", [&](Bytes& d) { put32(d, end + 16, 0x7FFFFFFF); },
         Kind::malformed},
        {"directory too close to the end", [&](Bytes& d) { put32(d, end + 16, d.size() - 40); },
         Kind::malformed},
        {"mis-signed record", [&](Bytes& d) { d[second] = 'X'; }, Kind::malformed},
        {"more records than present", [&](Bytes& d) { put16(d, end + 10, 3); }, Kind::malformed},
        {"comment runs past the end", [&](Bytes& d) { put16(d, second + 32, 0xFFFF); },
         Kind::malformed},
    };
    for (const auto& c : cases) {
        Bytes damaged = built.bytes;
        c.damage(damaged);
        EXPECT_EQ(errorOf([&] { parse(damaged); }), c.expected) << c.what;
    }
}

TEST(ZipPackage, DecodesNamesAsUtf8WithReplacement) {
    // The third case uses octal escapes because a hex escape would take the following letter b as
    // another digit.
    const struct {
        std::string raw, decoded;
    } cases[] = {
        {"sub/\xC3\xA7\xC4\x9F\xC4\xB1\xC4\xB0.txt", "sub/\xC3\xA7\xC4\x9F\xC4\xB1\xC4\xB0.txt"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\377b", "a\357\277\275b"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xF0\x9F\x98x", "\xEF\xBF\xBDx"},                        // truncated sequence: one
        {"\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // The archive stores the raw bytes, so only the entry's name shows the decoding. A failure
    // prints the raw name in hex, since it may not be valid text.
    for (const auto& c : cases) {
        const ZipPackage zip(buildZip({{c.raw, toBytes("x")}}).bytes);
        ASSERT_EQ(zip.entries.size(), 1u);
        EXPECT_EQ(zip.entries[0].name, c.decoded) << hexString(toBytes(c.raw));
    }
}

TEST(ZipPackage, EntryContents) {
    const Bytes text = toBytes("The quick brown fox jumps over the lazy dog, again and again.");
    const Bytes deflated = deflateRaw(text);
    const auto declared = static_cast<std::uint32_t>(text.size());
    Bytes corrupt = deflated;
    corrupt[0] ^= 0x06;  // block type 3: reserved, an error
    // An expected value of Bytes{} means that an empty result is right, while {} leaves it absent
    // and asks for an error. An empty damage function leaves the archive as built.
    struct Case {
        const char* what;
        Raw entry;
        std::function<void(Built&)> damage;
        std::optional<Bytes> expected;  // absent: an error of `kind`
        Kind kind = Kind::malformed;
    };
    // The deflated cases don't set a CRC, so their records carry that of the compressed bytes; the
    // expected results show that contents() returns the data all the same. A declared size of 0
    // gives an empty result even though the payload is no deflate stream.
    const std::vector<Case> cases = {
        {"stored", {"s", text}, {}, text},
        {"deflated", {"d", deflated, 8, declared}, {}, text},
        {"stored ignores the declared size", {"s", text, 0, 5}, {}, text},
        {"deflated, declared empty", {"d", toBytes("not deflate"), 8, 0}, {}, Bytes{}},
        {"inflates to fewer bytes", {"d", deflated, 8, declared + 1}, {}, {}},
        {"inflates to more bytes", {"d", deflated, 8, declared - 1}, {}, {}},
        {"broken stream", {"d", corrupt, 8, declared}, {}, {}},
        {"stream cut short",
         {"d", Bytes(deflated.begin(), deflated.end() - 8), 8, declared},
         {},
         {}},
        {"encrypted", {"e", text, 0, {}, 1}, {}, {}, Kind::unsupported},
        {"bzip2 method", {"b", text, 12}, {}, {}, Kind::unsupported},
        {"mis-signed local header", {"s", text}, [](Built& b) { b.bytes[1] = 'Q'; }, {}},
        {"local header out of range",
         {"s", text},
         [](Built& b) { put32(b.bytes, b.directoryOffset + 42, b.bytes.size() - 20); },
         {}},
        {"data runs past the end",
         {"s", text},
         [](Built& b) { put32(b.bytes, b.directoryOffset + 20, b.bytes.size()); },
         {}},
        {"local name length runs past the end",
         {"s", text},
         [](Built& b) { put16(b.bytes, 26, 0xFFFF); },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Built built = buildZip({c.entry});
        if (c.damage) c.damage(built);
        // Stands outside errorOf because opening must succeed even for the damaged archives: these
        // faults may surface only when the entry is read.
        const ZipPackage zip(built.bytes);
        ASSERT_EQ(zip.entries.size(), 1u);
        if (c.expected) {
            EXPECT_EQ(zip.contents(zip.entries[0]), *c.expected);
        } else {
            EXPECT_EQ(errorOf([&] { zip.contents(zip.entries[0]); }), c.kind);
        }
    }
}

TEST(ZipPackage, HugeDeclarationsAndBombsStayBounded) {
    constexpr std::uint32_t MiB = 1 << 20;
    // Deflate shrinks by at most about 1032 to 1, and zeros come close to that.
    const Bytes zeros = deflatedZeros(200 * MiB);  // a real bomb at deflate's ratio, ~200 KB
    ASSERT_LT(zeros.size(), 256u * 1024);
    auto packageDeclaring = [&](std::uint32_t declared) {
        return ZipPackage(buildZip({{"zeros", zeros, 8, declared}}).bytes);
    };

    // Taken after the compressed stream was made, so that the memory used for it is part of the
    // baseline.
    const long before = maxRssKiB();
    // The first size is one below 0xFFFFFFFF, the zip64 marker, so it is read as an ordinary size.
    // For the third, even 256 KiB of input could give only about 258 MiB, well short of 400.
    struct {
        std::uint32_t declared;
        Kind kind;
    } refused[] = {
        {0xFFFFFFFEu, Kind::unsupported},  // 4 GiB
        {600 * MiB, Kind::unsupported},    // above the cap
        {400 * MiB, Kind::malformed},      // under the cap, but beyond what ~200 KB can yield
    };
    for (const auto& r : refused) {
        // Opening is expected to succeed, as the declared size is judged when the contents are
        // asked for.
        const ZipPackage zip = packageDeclaring(r.declared);
        EXPECT_EQ(errorOf([&] { zip.contents(zip.entries[0]); }), r.kind) << r.declared;
    }
    // In KiB, so the three refusals together may raise the peak by less than 16 MiB.
    EXPECT_LT(maxRssKiB() - before, 16 * 1024) << "refused before allocating";

    {
        // The stream yields 200 MiB but declares 100: inflation stops at the declared size.
        const ZipPackage zip = packageDeclaring(100 * MiB);
        EXPECT_EQ(errorOf([&] { zip.contents(zip.entries[0]); }), Kind::malformed);
        // Allows for an output buffer of the declared 100 MiB and 48 MiB of other use. Inflating
        // the whole 200 MiB would break the limit.
        EXPECT_LT(maxRssKiB() - before, 100 * 1024 + 48 * 1024);
    }
    {
        // Declared honestly, the same stream inflates.
        const ZipPackage zip = packageDeclaring(200 * MiB);
        const Bytes out = zip.contents(zip.entries[0]);
        ASSERT_EQ(out.size(), 200u * MiB);
        // Comparing block by block needs only 1 MiB of zeros, not a second buffer as large as the
        // output.
        const Bytes block(MiB);
        for (std::size_t at = 0; at < out.size(); at += MiB) {
            ASSERT_EQ(std::memcmp(out.data() + at, block.data(), MiB), 0) << at;
        }
    }
    {
        // Truncated stream: fewer bytes than declared.
        const ZipPackage zip(
            buildZip({{"zeros", Bytes(zeros.begin(), zeros.begin() + 1000), 8, 1000 * 1000}})
                .bytes);
        // A thousand bytes could at best give about 1,032,000, so the declared million is
        // plausible by ratio and the shortage shows only while inflating.
        EXPECT_EQ(errorOf([&] { zip.contents(zip.entries[0]); }), Kind::malformed);
    }
}

TEST(ZipPackage, ReplacingKeepsOtherEntriesInFileOrder) {
    TempDir dir;
    // File order c, a, b after a two-byte preamble; the directory lists them a, b, c, and the
    // entry to replace ("b") appears twice.
    const std::vector<Raw> items = {{"c.txt", toBytes("gamma")},
                                    deflatedEntry("a.txt", "alpha alpha"),
                                    {"b", toBytes("old b")},
                                    {"b", toBytes("older b")}};
    // The order {1, 2, 0, 3} differs from the file order, so a rewrite that followed the directory
    // would put "a.txt" before "c.txt" and fail below.
    const Built built = buildZip(items, {1, 2, 0, 3}, toBytes("MZ"));
    const ZipPackage old(built.bytes);
    const auto now = system_clock::now();
    // The time is passed in and used again for the expected fields, so the test doesn't depend on
    // how long the call takes.
    const Bytes out = old.replacing("b", toBytes("new b"), now);

    const ZipPackage fresh(out);
    ASSERT_EQ(fresh.entries.size(), 3u);
    EXPECT_EQ(fresh.entries[0].name, "c.txt");
    EXPECT_EQ(fresh.entries[0].localHeaderOffset, 0u);  // the preamble is not carried over
    EXPECT_EQ(fresh.entries[1].name, "a.txt");
    EXPECT_EQ(fresh.entries[2].name, "b");
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& was = *find(old, fresh.entries[i].name);
        Bytes central = fresh.entries[i].centralRecord;
        // Dropping the two-byte preamble moves both kept records, so an unchanged offset would
        // point at the wrong place.
        EXPECT_FALSE(
            std::equal(central.begin() + 42, central.begin() + 46, was.centralRecord.begin() + 42));
        std::copy_n(was.centralRecord.begin() + 42, 4, central.begin() + 42);
        EXPECT_EQ(central, was.centralRecord) << "only the offset changes";
        EXPECT_EQ(localRecord(fresh, fresh.entries[i]), localRecord(old, was));
    }
    EXPECT_EQ(toString(fresh.contents(fresh.entries[1])), "alpha alpha");

    // The new entry: stored, UTF-8 flag, dated now, CRC of its bytes; same fields locally.
    const auto& added = fresh.entries[2];
    const auto [time, date] = ZipPackage::dosTime(now);
    const ByteView local = ByteView(out).subspan(added.localHeaderOffset);
    const ByteView central(added.centralRecord);
    // Both headers hold the same fields in the same order, so one set of checks serves for both
    // once the shift is applied.
    for (ByteView r : {local, central}) {
        // The central record has two more bytes before these fields: the flags, for example, are
        // at 6 in the local header and at 8 in the central record.
        const std::size_t shift = r.data() == central.data() ? 2 : 0;  // "version made by"
        EXPECT_EQ(u16(r, 4 + shift), 20);
        EXPECT_EQ(u16(r, 6 + shift), 0x0800);
        EXPECT_EQ(u16(r, 8 + shift), 0);
        EXPECT_EQ(u16(r, 10 + shift), time);
        EXPECT_EQ(u16(r, 12 + shift), date);
        EXPECT_EQ(u32(r, 14 + shift), CRC32::checksum(toBytes("new b")));
        // The compressed and uncompressed sizes are equal because the entry is stored.
        EXPECT_EQ(u32(r, 18 + shift), 5u);
        EXPECT_EQ(u32(r, 22 + shift), 5u);
        EXPECT_EQ(u16(r, 26 + shift), 1);
    }
    EXPECT_EQ(u16(central, 4), 20);
    // The fixed 46 bytes and a name of one letter, so the new record has neither an extra field
    // nor a comment.
    EXPECT_EQ(added.centralRecord.size(), 47u);
    EXPECT_EQ(toString(fresh.contents(added)), "new b");
    // End record: counts, directory size and offset, no comment.
    const ByteView end = ByteView(out).last(22);
    EXPECT_EQ(u16(end, 8), 3);
    EXPECT_EQ(u16(end, 10), 3);
    // The directory must fill the space between its own offset and the end record exactly.
    EXPECT_EQ(u32(end, 12), out.size() - 22 - fresh.centralDirectoryOffset);
    EXPECT_EQ(u16(end, 20), 0);

    test::writeFile(dir / "out.zip", out);
    test::runOk({"unzip", "-tq", dir / "out.zip"});

    // A missing name is added last; the original package is left as it was.
    const Bytes added2 = fresh.replacing("d/new.xml", toBytes("<x/>"));
    const ZipPackage grown(added2);
    ASSERT_EQ(grown.entries.size(), 4u);
    EXPECT_EQ(grown.entries.back().name, "d/new.xml");
    // An empty package gets its only entry at offset 0.
    Bytes emptyArchive(22);
    put32(emptyArchive, 0, 0x06054b50);
    const ZipPackage only(ZipPackage(emptyArchive).replacing("only", toBytes("1")));
    ASSERT_EQ(only.entries.size(), 1u);
    EXPECT_EQ(only.entries[0].localHeaderOffset, 0u);
    test::writeFile(dir / "only.zip", only.data);
    test::runOk({"unzip", "-tq", dir / "only.zip"});
}

TEST(ZipPackage, ReplacingRefusesRecordsItCannotBound) {
    const Built built = twoEntries();
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
    };
    // A central record's length depends on its name, extra field and comment, so the start of the
    // second is found from the parsed length of the first.
    const std::size_t second =
        built.directoryOffset + ZipPackage(built.bytes).entries[0].centralRecord.size();
    // Each case changes only the second record's local offset. The last one is the boundary: a
    // header exactly at the directory's start leaves no room for a record.
    const std::vector<Case> cases = {
        // Two records sharing one local header: copying would point one at the other's bytes.
        {"shared local header", [&](Bytes& d) { put32(d, second + 42, 0); }},
        // A local header that claims to lie inside the directory.
        {"header beyond the directory",
         [&](Bytes& d) { put32(d, second + 42, built.directoryOffset + 10); }},
        {"header at the directory",
         [&](Bytes& d) { put32(d, second + 42, built.directoryOffset); }},
    };
    for (const auto& c : cases) {
        Bytes damaged = built.bytes;
        c.damage(damaged);
        // The constructor accepts these offsets; the refusal must come from replacing(), which
        // copies records by the space between them.
        const ZipPackage zip(damaged);
        EXPECT_EQ(errorOf([&] { zip.replacing("new", toBytes("x")); }), Kind::malformed) << c.what;
    }
}

TEST(ZipPackage, ReplacingRefusesWhatTheClassicFormatCannotHold) {
    const ZipPackage zip(twoEntries().bytes);
    EXPECT_EQ(errorOf([&] { zip.replacing(std::string(65536, 'n'), toBytes("x")); }),
              Kind::unsupported);
    // The name length is a 16-bit field, so 65,535 is the largest that fits and 65,536 above is
    // the first that doesn't.
    EXPECT_NO_THROW(zip.replacing(std::string(65535, 'n'), toBytes("x")));
    EXPECT_EQ(errorOf([&] { zip.replacing("x", toBytes("x"), zipUtc(2108, 6, 1, 0, 0, 0)); }),
              Kind::unsupported);

    // Sizes: a 4 GiB view that is never touched (reserved address space, no memory).
    const std::size_t fourGiB = std::size_t(1) << 32;
    // Read-only pages with no swap reserved, so the mapping costs only address space as long as
    // nobody reads through it.
    void* map =
        mmap(nullptr, fourGiB, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map != MAP_FAILED) {
        const ByteView huge(static_cast<const std::uint8_t*>(map), fourGiB);
        // 4 GiB is one more than a 32-bit size field can hold.
        EXPECT_EQ(errorOf([&] { zip.replacing("x", huge); }), Kind::unsupported);
        // New bytes that fit, but the whole output would not.
        EXPECT_EQ(errorOf([&] { zip.replacing("x", huge.first(0xFFFFFFFFu - 100)); }),
                  Kind::unsupported);
        // Comes after the last use of huge, which only views the mapping and would dangle.
        munmap(map, fourGiB);
    } else {
        ADD_FAILURE() << "could not reserve 4 GiB of address space";
    }

    // Entry count: 65,535 would be the zip64 marker, so the largest result has 65,534.
    std::vector<Raw> many;
    // Empty payloads keep the archive small, so the entry count is what meets the limit, not the
    // size.
    for (int i = 0; i < 65534; ++i) many.push_back({"f" + std::to_string(i), {}});
    const ZipPackage full(buildZip(many).bytes);
    EXPECT_EQ(full.entries.size(), 65534u);
    EXPECT_EQ(errorOf([&] { full.replacing("one-more", toBytes("x")); }), Kind::unsupported);
    // Replacing an existing name keeps the count at 65,534, so a full archive can still be
    // changed.
    EXPECT_EQ(ZipPackage(full.replacing("f0", toBytes("x"))).entries.size(), 65534u);
}

TEST(ZipPackage, ReadsAndRewritesInfoZipArchives) {
    TempDir dir;
    const fs::path src = dir / "src";
    fs::create_directories(src / "sub");
    test::writeFile(src / "a.txt", std::string("hello\n"));
    std::string numbers;
    // Repetitive text that compresses well, so the archive made with default options contains a
    // method 8 entry for the check below.
    for (int i = 0; i < 3000; ++i) numbers += std::to_string(i) + "\n";
    test::writeFile(src / "sub" / "\xC3\xA7\xC4\x9F\xC4\xB1\xC4\xB0\xC3\xB6\xC5\x9F\xC3\xBC.txt",
                    numbers);
    Bytes noise(5000);
    // A fixed seed gives the same bytes in every run. Noise doesn't shrink, so it tests an entry
    // that compression can't help.
    std::mt19937 rng(3);
    for (auto& x : noise) x = static_cast<std::uint8_t>(rng());
    test::writeFile(src / "noise.bin", noise);
    test::writeFile(src / "empty.txt", std::string());

    const std::map<std::string, std::string> env{{"LC_ALL", "C.UTF-8"}};
    // Runs zip inside the source folder through env -C, so that the stored names are relative. The
    // option -X leaves out extra file attributes, and the UTF-8 locale lets zip handle the Turkish
    // file name.
    auto zip = [&](const std::vector<std::string>& options, const std::string& name) {
        std::vector<std::string> argv{"zip", "-q", "-r", "-X"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back((dir / name).string());
        for (const char* f : {"a.txt", "sub", "noise.bin", "empty.txt"}) argv.push_back(f);
        std::vector<std::string> inSrc{"/usr/bin/env", "-C", src.string()};
        inSrc.insert(inSrc.end(), argv.begin(), argv.end());
        test::runOk(inSrc, {}, env);
        return dir / name;
    };
    const fs::path deflated = zip({}, "deflated.zip");
    const fs::path stored = zip({"-0"}, "stored.zip");
    {
        const ZipPackage d(test::readFile(deflated));
        EXPECT_TRUE(std::any_of(d.entries.begin(), d.entries.end(),
                                [](const auto& e) { return e.method == 8; }));
        const ZipPackage s(test::readFile(stored));
        for (const auto& e : s.entries) EXPECT_EQ(e.method, 0) << e.name;
    }
    for (const auto& archive : {deflated, stored}) {
        expectSameAsUnzip(archive);
        expectSoundReplacement(archive, "a.txt", toBytes("replaced\n"));
        // A name the archive doesn't have, so the adding path is tested along with the replacing
        // one above.
        expectSoundReplacement(archive, "META-INF/added.xml", toBytes("<added/>"));
    }
}

TEST(ZipPackage, ReadsAndRewritesSevenZipArchives) {
    TempDir dir;
    fs::create_directories(dir / "src" / "d");
    test::writeFile(dir / "src" / "one.txt", std::string(10000, 'x'));
    test::writeFile(dir / "src" / "d" / "two.xml", std::string("<two>2</two>"));
    // A second, independent writer, whose headers may differ in detail from those of Info-ZIP. The
    // names are relative here too, thanks to env -C.
    test::runOk({"/usr/bin/env", "-C", (dir / "src").string(), "7zz", "a", "-tzip", "-bd", "-bso0",
                 (dir / "seven.zip").string(), "one.txt", "d"});
    expectSameAsUnzip(dir / "seven.zip");
    expectSoundReplacement(dir / "seven.zip", "d/two.xml", toBytes("<two>new</two>"));
}

TEST(ZipPackage, ReadsAndRewritesLibreOfficeDocuments) {
    // LibreOffice's text document, made once for every test run of the build.
    std::string made;
    const fs::path folder =
        test::cachedFixture("zip-libreoffice-letter-v1", [&](const fs::path& d) {
            TempDir work;
            test::writeFile(work / "letter.txt",
                            std::string("Merhaba d\xC3\xBCnya\nSecond line\n"));
            // A profile and home folder inside the temporary directory keep the run apart from the
            // user's own LibreOffice settings.
            const auto r = test::run(
                {"soffice", "--headless",
                 "-env:UserInstallation=file://" + (work / "profile").string(), "--convert-to",
                 "odt", "--outdir", d.string(), (work / "letter.txt").string()},
                {}, {{"HOME", work.path().string()}}, test::kLibreOfficeSeconds);
            // Kept outside the lambda so that the assertion after it can show what soffice
            // printed.
            made = r.out + r.err;
            if (!fs::exists(d / "letter.odt")) throw std::runtime_error("no letter.odt: " + made);
        });
    ASSERT_TRUE(fs::exists(folder / "letter.odt")) << made;
    // The checks below write beside the archive: a copy of its own, out of the shared cache.
    TempDir dir;
    const fs::path odt = dir / "letter.odt";
    fs::copy_file(folder / "letter.odt", odt);

    const ZipPackage doc(test::readFile(odt));
    ASSERT_FALSE(doc.entries.empty());
    // OpenDocument files begin with this entry so that their type can be recognized from the first
    // bytes.
    EXPECT_EQ(doc.entries[0].name, "mimetype");
    EXPECT_EQ(toString(doc.contents(doc.entries[0])), "application/vnd.oasis.opendocument.text");
    EXPECT_TRUE(std::any_of(doc.entries.begin(), doc.entries.end(), [](const auto& e) {
        return (e.flags & 8) != 0;
    })) << "LibreOffice writes data descriptors, which must travel with their records";
    expectSameAsUnzip(odt);

    // The first name is usually absent and gets added, while "content.xml" exists and is replaced.
    for (const char* name : {"META-INF/documentsignatures.xml", "content.xml"}) {
        const ZipPackage fresh(expectSoundReplacement(odt, name, toBytes("<signatures/>")));
        EXPECT_EQ(fresh.entries[0].name, "mimetype");
        // The type can be recognized only if "mimetype" stays at the very start, so a rewrite may
        // not move it.
        EXPECT_EQ(fresh.entries[0].localHeaderOffset, 0u);
    }
}

TEST(ZipPackage, ReadsTheDirectoryToItsEndByItsSize) {
    // 70,000 records and an end record whose 16-bit count wrapped to 4,464: every record is
    // read, as unzip reads them.
    std::vector<Raw> items;
    for (int i = 0; i < 70000; ++i) items.emplace_back("e" + std::to_string(i), Bytes{});
    // Only the last entry has data, so reading it back proves that the offsets are right up to the
    // end of the directory.
    items.back().payload = toBytes("last");
    const Built wrapped = buildZip(items);
    EXPECT_EQ(u16(wrapped.bytes, wrapped.bytes.size() - 22 + 10), 70000 % 65536);
    const ZipPackage zip(wrapped.bytes);
    ASSERT_EQ(zip.entries.size(), 70000u);
    EXPECT_EQ(zip.entries.back().name, "e69999");
    EXPECT_EQ(toString(zip.contents(zip.entries.back())), "last");
    // Tens of thousands of entries without data lie directly behind one another; records that
    // merely touch must not count as overlapping.
    EXPECT_EQ(zip.overlappingEntry(), nullptr);

    // Python writes the same count into a zip64 end record, which is read.
    TempDir dir;
    test::runOk({test::python(), "-c",
                 "import sys, zipfile\n"
                 "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                 "    for i in range(70000): z.writestr('p%d' % i, b'')\n"
                 "    z.writestr('son.txt', 'zip64 son')\n",
                 (dir / "zip64.zip").string()});
    const ZipPackage python(test::readFile(dir / "zip64.zip"));
    ASSERT_EQ(python.entries.size(), 70001u);
    EXPECT_EQ(toString(python.contents(python.entries.back())), "zip64 son");
}

TEST(ZipPackage, ReadsZip64SizesAndOffsets) {
    // A stored entry whose central record sends its sizes and offset to the zip64 extra field,
    // after an ordinary one; unzip reads the same.
    const Built built = buildZip({{"a.txt", toBytes("alpha")}, {"b.txt", toBytes("beta")}});
    // Keeps only the local records. The directory and the end record are written anew below,
    // because buildZip has no zip64 form.
    Bytes z(built.bytes.begin(),
            built.bytes.begin() + static_cast<std::ptrdiff_t>(built.directoryOffset));
    Bytes dir;
    // Appends one central record to dir. With zip64 set, both sizes and the offset hold the marker
    // 0xFFFFFFFF and the real values go into the extra field.
    const auto record = [&](const std::string& name, const std::string& text, std::size_t at,
                            bool zip64) {
        appendU32(dir, 0x02014b50);
        appendU16(dir, 0x032D);
        // Version 4.5, which the format requires for zip64 fields.
        appendU16(dir, 45);
        appendU32(dir, 0);  // flags, method
        appendU32(dir, 0);
        appendU32(dir, CRC32::checksum(toBytes(text)));
        appendU32(dir, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(text.size()));
        appendU32(dir, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(text.size()));
        appendU16(dir, static_cast<std::uint16_t>(name.size()));
        // Four bytes for the id and length, and 24 for three values of eight bytes each.
        appendU16(dir, zip64 ? 28 : 0);
        for (int k = 0; k < 3; ++k) appendU16(dir, 0);
        appendU32(dir, 0x81A40000u);
        appendU32(dir, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(at));
        dir.insert(dir.end(), name.begin(), name.end());
        if (zip64) {
            appendU16(dir, 0x0001);
            appendU16(dir, 24);
            // The format fixes this order: uncompressed size, compressed size, local offset. The
            // two sizes are equal because the entry is stored.
            for (std::uint64_t v : {text.size(), text.size(), at}) {
                appendU32(dir, static_cast<std::uint32_t>(v));
                appendU32(dir, static_cast<std::uint32_t>(v >> 32));
            }
        }
    };
    record("a.txt", "alpha", built.localOffsets[0], false);
    record("b.txt", "beta", built.localOffsets[1], true);
    const std::size_t directory = z.size();
    z.insert(z.end(), dir.begin(), dir.end());
    appendU32(z, 0x06054b50);
    // Covers the two 16-bit disk numbers, both 0. The end record itself needs no zip64 form, since
    // its values fit.
    appendU32(z, 0);
    appendU16(z, 2);
    appendU16(z, 2);
    appendU32(z, static_cast<std::uint32_t>(dir.size()));
    appendU32(z, static_cast<std::uint32_t>(directory));
    appendU16(z, 0);

    const ZipPackage zip(z);
    ASSERT_EQ(zip.entries.size(), 2u);
    const auto& b = zip.entries[1];
    EXPECT_TRUE(b.zip64);
    EXPECT_EQ(b.compressedSize, 4u);
    EXPECT_EQ(b.localHeaderOffset, built.localOffsets[1]);
    EXPECT_EQ(toString(zip.contents(b)), "beta");
    TempDir folder;
    test::writeFile(folder / "z64.zip", z);
    EXPECT_EQ(test::runOk({"unzip", "-p", (folder / "z64.zip").string(), "b.txt"}).out, "beta");
    // Rewriting would have to move the offset inside the extra field: refused.
    EXPECT_EQ(errorOf([&] { zip.replacing("new", toBytes("x")); }), Kind::unsupported);

    // The extra field too short for what the record sends there.
    Bytes shortExtra = z;
    // The first record takes 46 + 5 = 51 bytes, and another 46 + 5 + 2 lead to the length inside
    // the second one's extra field. Changing 24 to 16 leaves room for two of the three values that
    // the markers call for.
    put16(shortExtra, directory + 51 + 46 + 5 + 2, 16);
    EXPECT_EQ(errorOf([&] { parse(shortExtra); }), Kind::malformed);
}

TEST(ZipPackage, FindsEntriesWhoseRecordsOverlap) {
    const Built built = twoEntries();
    const std::size_t second =
        built.directoryOffset + ZipPackage(built.bytes).entries[0].centralRecord.size();
    // The record of "a.txt" takes 30 + 5 + 5 = 40 bytes and "b.txt" starts at 40, so a data size
    // of 6 reaches one byte into the next header.
    const struct {
        const char* what;
        std::function<void(Bytes&)> damage;
        const char* overlapping;  // none when empty
    } cases[] = {
        {"sound archive", [](Bytes&) {}, ""},
        {"shared local header", [&](Bytes& d) { put32(d, second + 42, 0); }, "a.txt"},
        // The first entry's data reaches into the second's header.
        {"longer data", [&](Bytes& d) { put32(d, built.directoryOffset + 20, 6); }, "a.txt"},
        // The last entry's data reaches into the central directory.
        {"into the directory", [&](Bytes& d) { put32(d, second + 20, 100); }, "b.txt"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = built.bytes;
        c.damage(damaged);
        const ZipPackage zip(damaged);
        const ZipPackage::Entry* found = zip.overlappingEntry();
        // A null result becomes an empty name, so one comparison covers both the sound archive and
        // the overlaps.
        EXPECT_EQ(found ? found->name : std::string(), c.overlapping);
        // The conversion to std::string makes this a comparison of text; two character pointers
        // would be compared by address.
        if (std::string(c.what) == "shared local header") {
            // unzip refuses it the same way.
            test::writeFile(dir / "shared.zip", damaged);
            // The output is searched whatever status unzip ends with, since a refusal is what the
            // test wants to see.
            const auto unzip = test::run({"unzip", "-t", (dir / "shared.zip").string()});
            EXPECT_NE(unzip.out.find("overlapped components"), std::string::npos) << unzip.out;
        }
    }
}
