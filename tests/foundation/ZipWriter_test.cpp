// The zip writer against the zip reader, unzip and 7-Zip, and raw deflate on its own.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "TestSupport.h"
#include "foundation/RawDeflate.h"
#include "foundation/ZipPackage.h"
#include "foundation/ZipWriter.h"

using namespace tavremul;
using tavremul::test::TempDir;
using Clock = std::chrono::system_clock;

namespace {

// The fields are read in the machine's own time zone, so a test that expects 13:45:59 back holds
// in any zone as long as the writer converts to local time too. The struct tm counts years from
// 1900 and months from 0, hence the two subtractions.
Clock::time_point localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value makes mktime work out for itself whether daylight saving applies; the zero
    // from tm{} would claim standard time and shift summer dates by an hour.
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
}

// The fixed seed gives the same bytes in every run, so a failure repeats. The bytes have no
// pattern for deflate to use, which is what drives the stored cases below.
Bytes randomBytes(std::size_t n) {
    std::mt19937 rng(7);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Six of the 19 characters take two bytes in UTF-8, so the name is 25 bytes long and a length
// counted in characters would show up as an error.
const std::string kTurkishName = "çalışma/üç özet.txt";

}  // namespace

TEST(ZipWriter, EmptyArchiveIsTheEndRecordAlone) {
    const Bytes data = ZipWriter().data();
    // 22 bytes is the fixed part of the end record, so there is no archive comment and nothing
    // before it. Offsets 8, 12 and 16 are the entry count, the directory size and the directory
    // offset.
    ASSERT_EQ(data.size(), 22u);
    EXPECT_EQ(u32(data, 0), 0x06054B50u);
    EXPECT_EQ(u16(data, 8), 0);
    EXPECT_EQ(u32(data, 12), 0u);
    EXPECT_EQ(u32(data, 16), 0u);
    EXPECT_TRUE(ZipPackage(data).entries.empty());
}

TEST(ZipWriter, ChoosesStoredOrDeflatedAndWritesTheFieldsTheReaderExpects) {
    const auto when = localTime(2024, 3, 9, 13, 45, 59);
    const Bytes text = toBytes(std::string(4000, 'a') + "sonu");
    const Bytes noise = randomBytes(3000);
    ZipWriter writer;
    writer.add("empty.txt", {}, true, when);
    // Compression is asked for here too, but deflate cannot shrink random bytes, so the table
    // below expects method 0 (stored), not 8 (deflated).
    writer.add("noise.bin", noise, true, when);
    writer.add(kTurkishName, text, true, when);
    writer.add("../escape.txt", toBytes("x"), false, when);
    const Bytes data = writer.data();
    const ZipPackage zip(data);
    ASSERT_EQ(zip.entries.size(), 4u);

    struct Expect {
        std::string name;
        std::uint16_t method;
        const Bytes* content;
    };
    // The table keeps pointers to the contents, so these need names that outlive it.
    const Bytes empty, x = toBytes("x");
    const Expect expected[] = {{"empty.txt", 0, &empty},
                               {"noise.bin", 0, &noise},
                               {kTurkishName, 8, &text},
                               {"../escape.txt", 0, &x}};
    // Where the next local header must start. With nothing between entries, empty.txt takes 30 + 9
    // + 0 bytes, so noise.bin starts at 39 and the third entry at 39 + 30 + 9 + 3000 = 3078.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& e = zip.entries[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.name, expected[i].name);  // verbatim, no folder entries added
        EXPECT_EQ(e.method, expected[i].method);
        // Bit 11 marks the name as UTF-8 and is set for plain ASCII names as well. Equality also
        // rules out bit 3, which would put a data descriptor after the contents and break the
        // offset sum.
        EXPECT_EQ(e.flags, 0x0800);
        EXPECT_EQ(e.crc32, CRC32::checksum(*expected[i].content));
        EXPECT_EQ(e.localHeaderOffset, offset);
        EXPECT_EQ(zip.contents(e), *expected[i].content);
        const std::size_t h = e.localHeaderOffset;
        EXPECT_EQ(u16(data, h + 6), 0x0800);  // local flags
        // Hours, minutes and two-second units: 13 * 2048 + 45 * 32 + 29 = 28093, where 59 / 2
        // gives 29.
        EXPECT_EQ(u16(data, h + 10), 28093);  // 13:45:59, odd second down
        EXPECT_EQ(u16(data, h + 12), (2024 - 1980) * 512 + 3 * 32 + 9);
        EXPECT_EQ(u16(data, h + 26), e.name.size());  // bytes, not characters
        offset += 30 + e.name.size() + e.compressedSize;
    }
    EXPECT_EQ(zip.entries[2].compressedSize, RawDeflate::deflate(text).size());
    EXPECT_EQ(zip.entries[0].compressedSize, 0u);
}

TEST(ZipWriter, DatesOutsideTheDosRangeAreClamped) {
    // A year too early becomes 1980, stored as 0, while month and day stay: 6 * 32 + 1 is 1 June
    // 1980.
    EXPECT_EQ(ZipWriter::dosTime(localTime(1975, 6, 1, 0, 0, 0)).second, 6 * 32 + 1);
    const auto late = ZipWriter::dosTime(localTime(2150, 1, 1, 0, 0, 0));
    // A year too late gives the last date the format can hold, 31 December 2107, rather than 1
    // January of that year.
    EXPECT_EQ(late.second, 127 * 512 + 12 * 32 + 31);
}

// 70,000 entries: the count no longer fits the end record, so a zip64 end record and its locator
// carry it; the classic record says 0xFFFF. Both writers, checked by unzip, 7-Zip and our reader.
TEST(ZipWriter, PastTheClassicEntryCountTheCountGoesToZip64EndRecords) {
    constexpr std::uint64_t kEntries = 70000;
    TempDir dir;
    const auto now = Clock::now();
    const Bytes content = toBytes("tiny");
    test::writeFile(dir / "tiny.txt", content);

    ZipWriter memory;
    for (std::uint64_t i = 0; i < kEntries; ++i) {
        memory.add("m" + std::to_string(i), content, false, now);
    }
    test::writeFile(dir / "memory.zip", memory.data());
    {
        const int out = ::open((dir / "streamed.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        // One descriptor serves all 70,000 entries with no rewind between calls, so addFile must
        // read from the file's start whatever was read before; the contents check below would
        // catch an empty second entry.
        const int source = ::open((dir / "tiny.txt").c_str(), O_RDONLY);
        ASSERT_GE(out, 0);
        ASSERT_GE(source, 0);
        ZipFileWriter streamed(out);
        for (std::uint64_t i = 0; i < kEntries; ++i) {
            streamed.addFile("s" + std::to_string(i), source, dir / "tiny.txt", true, now);
        }
        // The directory and end records are written here, so this has to come before the
        // descriptor is closed.
        streamed.finish();
        ::close(source);
        ::close(out);
    }

    for (const char* name : {"memory.zip", "streamed.zip"}) {
        SCOPED_TRACE(name);
        const auto path = dir / name;
        const auto unzip = test::runOk({"unzip", "-tq", path.string()});
        EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
        const auto sevenZip = test::runOk({"7zz", "t", path.string()});
        EXPECT_NE(sevenZip.out.find("Files: 70000"), std::string::npos) << sevenZip.out;

        const Bytes data = test::readFile(path);
        // The end record is found by counting back from the file's end, which works only because
        // these archives carry no comment. The 20-byte locator and the 56-byte zip64 record sit
        // directly before it.
        const std::size_t end = data.size() - 22;
        ASSERT_EQ(u32(data, end), 0x06054B50u);
        EXPECT_EQ(u16(data, end + 8), 0xFFFF);
        EXPECT_EQ(u16(data, end + 10), 0xFFFF);
        const std::size_t locator = end - 20;
        ASSERT_EQ(u32(data, locator), 0x07064B50u);
        const std::size_t record = end - 20 - 56;
        // The locator's offset field is 64 bits wide; its low half is enough for an archive this
        // small.
        EXPECT_EQ(u32(data, locator + 8), record);
        ASSERT_EQ(u32(data, record), 0x06064B50u);
        EXPECT_EQ(u32(data, record + 24), kEntries);  // entries on this disk, in 64 bits
        EXPECT_EQ(u32(data, record + 32), kEntries);  // ... and in all
        // The directory's size and place fit their classic fields, which keep them.
        EXPECT_EQ(u32(data, record + 40), u32(data, end + 12));
        EXPECT_EQ(u32(data, record + 48), u32(data, end + 16));

        const ZipPackage zip(data);
        ASSERT_EQ(zip.entries.size(), kEntries);
        for (const auto& e : zip.entries) {
            ASSERT_EQ(zip.contents(e), content) << e.name;
            ASSERT_FALSE(e.zip64) << "each entry itself is small";
        }
        // The last name is m69999 or s69999; dropping the letter lets one check serve both
        // archives.
        EXPECT_EQ(zip.entries.back().name.substr(1), std::to_string(kEntries - 1));
    }
}

// The streaming writer deflates blocks of one repeated byte with another strategy than other
// blocks: a file that goes back and forth between them, and one that never shrinks, read back
// whole by unzip and our reader.
TEST(ZipWriter, StreamedFilesOfRunsTextAndNoiseReadBack) {
    TempDir dir;
    Bytes mixed(std::size_t(2) << 20, 0);
    // About 1.5 MiB of numbered lines, which compress but are not runs of a single byte.
    std::string text;
    for (int i = 0; text.size() < (std::size_t(3) << 19); ++i)
        text += std::to_string(i) + " satır\n";
    mixed.insert(mixed.end(), text.begin(), text.end());
    mixed.insert(mixed.end(), std::size_t(1) << 20, 'x');
    const Bytes noise = randomBytes(300000);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    mixed.insert(mixed.end(), std::size_t(3) << 20, 0);
    test::writeFile(dir / "mixed.bin", mixed);
    test::writeFile(dir / "noise.bin", noise);

    const auto path = dir / "streamed.zip";
    {
        const int out = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(out, 0);
        ZipFileWriter writer(out);
        for (const char* name : {"mixed.bin", "noise.bin"}) {
            const int source = ::open((dir / name).c_str(), O_RDONLY);
            ASSERT_GE(source, 0);
            writer.addFile(name, source, dir / name, true, Clock::now());
            ::close(source);
        }
        writer.finish();
        ::close(out);
    }
    test::runOk({"unzip", "-tq", path.string()});
    const ZipPackage zip(test::readFile(path));
    ASSERT_EQ(zip.entries.size(), 2u);
    EXPECT_EQ(zip.entries[0].method, 8);
    // The input is about 8.16 million bytes, so the limit is about 816,000. The noise alone needs
    // some 300,000 of that, leaving the rest for the text; the runs cost very little.
    EXPECT_LT(zip.entries[0].compressedSize, mixed.size() / 10);
    EXPECT_EQ(zip.contents(zip.entries[0]), mixed);
    // Compression was requested, yet the file that would not shrink must end up stored.
    EXPECT_EQ(zip.entries[1].method, 0);
    EXPECT_EQ(zip.contents(zip.entries[1]), noise);
}

TEST(ZipWriter, ArchivesPassUnzipAndSevenZipTests) {
    TempDir dir;
    ZipWriter writer;
    const auto now = Clock::now();
    writer.add(kTurkishName, toBytes(std::string(10000, 'z')), true, now);
    writer.add("stored.bin", randomBytes(5000), true, now);
    writer.add("empty", {}, true, now);
    const auto path = dir / "test.zip";
    // data() is called again further down for our reader, so it has to leave the writer able to
    // produce the archive a second time.
    test::writeFile(path, writer.data());

    const auto unzip = test::runOk({"unzip", "-t", path.string()});
    EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
    const auto sevenZip = test::runOk({"7zz", "t", path.string()});
    EXPECT_NE(sevenZip.out.find("Everything is Ok"), std::string::npos) << sevenZip.out;
    // Every reader takes the name for the UTF-8 it is: the entries are made on a Unix host
    // (with an MS-DOS host byte Debian's unzip reads the names in the DOS code page, bit 11 or
    // not).
    const ZipPackage zip(writer.data());
    for (const auto& e : zip.entries) {
        // The high byte of the "version made by" field, where 3 stands for Unix. It decides how
        // readers interpret the attributes at offset 38, whose upper 16 bits are then the Unix
        // file mode.
        EXPECT_EQ(e.centralRecord[5], 3) << "host byte";
        EXPECT_EQ(u32(e.centralRecord, 38) >> 16, 0100644u) << "regular file, rw-r--r--";
    }
    // Without a UTF-8 locale the tools may escape or replace the Turkish letters when printing,
    // and the comparison would fail though the archive is right.
    const std::map<std::string, std::string> utf8{{"LC_ALL", "C.UTF-8"}};
    const std::string names = kTurkishName + "\nstored.bin\nempty\n";
    EXPECT_EQ(test::runOk({"unzip", "-Z1", path.string()}, {}, utf8).out, names);
    EXPECT_EQ(test::runOk({"bsdtar", "-tf", path.string()}, {}, utf8).out, names);
    const auto listing = test::runOk({"7zz", "l", "-slt", "-ba", path.string()}, {}, utf8);
    EXPECT_NE(listing.out.find("Path = " + kTurkishName), std::string::npos) << listing.out;
}

TEST(RawDeflate, InflatesToTheStreamEndAndRefusesACutStream) {
    const Bytes text = toBytes(std::string(100000, 'q') + "end");
    Bytes stream = RawDeflate::deflate(text);
    ASSERT_FALSE(stream.empty());

    Bytes withGarbage = stream;
    // A deflate stream marks its own last block, so inflating stops there: consumed must be the
    // stream's length, not four more.
    withGarbage.insert(withGarbage.end(), {'g', 'a', 'r', 'b'});
    EXPECT_EQ(RawDeflate::inflate(withGarbage, 1 << 20), text);
    const auto streamed = RawDeflate::inflate(withGarbage, [](ByteView) { return true; });
    EXPECT_TRUE(streamed.ok);
    EXPECT_EQ(streamed.consumed, stream.size());

    // Half a stream never reaches its last block, so the result must be empty rather than the part
    // already inflated.
    const Bytes cut(stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2));
    EXPECT_FALSE(RawDeflate::inflate(cut, 1 << 20).has_value());
    EXPECT_FALSE(RawDeflate::inflate(stream, 1000).has_value());  // above the caller's limit
    // The first byte, 'n' (0x6E), has both block type bits set, a type deflate reserves, so
    // decoding fails at once.
    EXPECT_FALSE(RawDeflate::inflate(toBytes("not deflate at all, surely"), 1 << 20));
}
