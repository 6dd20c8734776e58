// Hostile zip archives against the safe extraction core: nothing lands outside the target, a
// refused archive writes nothing, and the caps hold with their default values.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "foundation/RawDeflate.h"
#include "foundation/SafeExtraction.h"
#include "foundation/ZipPackage.h"
#include "foundation/ZipWriter.h"

using namespace tavremul;
using tavremul::test::TempDir;
namespace fs = std::filesystem;
using Kind = SafeExtraction::Error::Kind;

namespace {

// One raw entry of a hand-made archive: what a hostile tool could write.
struct RawEntry {
    std::string name;
    Bytes stored;  // the bytes as they stand in the archive
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;      // declared uncompressed size
    std::uint32_t external = 0;  // external attributes (a Unix mode in the high half)
};

// With method 0 the stored bytes are the content itself, so one checksum and one size describe
// both.
RawEntry storedEntry(const std::string& name, const std::string& text) {
    RawEntry e{name, toBytes(text)};
    e.crc = CRC32::checksum(e.stored);
    e.size = static_cast<std::uint32_t>(text.size());
    return e;
}

// Lays out a zip archive by hand: a local header and data for each entry, then the central
// directory, then the end record. Names, methods and declared sizes go in exactly as given,
// without any check. Sizes and offsets are 32-bit, so the whole archive must stay below 4 GiB.
Bytes handMadeZip(const std::vector<RawEntry>& entries) {
    Bytes local, central;
    for (const RawEntry& e : entries) {
        // Taken before the header is appended, because the central record must point at the start
        // of it. For example, "ok.txt" holding "ok" takes 30 + 6 + 2 = 38 bytes, so a second entry
        // starts at 38.
        const auto offset = static_cast<std::uint32_t>(local.size());
        appendU32(local, 0x04034B50);
        // Version 2.0, the flag for UTF-8 names, the method, then time 0 and date 0x21, which is 1
        // January 1980, the earliest date the format can hold.
        for (std::uint16_t v : {20, 0x0800, int(e.method), 0, 0x21}) appendU16(local, v);
        appendU32(local, e.crc);
        // The packed size is always the true one, so a reader finds the next entry; only the
        // unpacked size below can be made to disagree with the data.
        appendU32(local, static_cast<std::uint32_t>(e.stored.size()));
        appendU32(local, e.size);
        appendU16(local, static_cast<std::uint16_t>(e.name.size()));
        appendU16(local, 0);
        local.insert(local.end(), e.name.begin(), e.name.end());
        local.insert(local.end(), e.stored.begin(), e.stored.end());

        appendU32(central, 0x02014B50);
        // The high byte 3 in 0x0314 marks the entry as made on Unix, which gives the high half of
        // the external attributes its meaning as a file mode.
        for (std::uint16_t v : {0x0314, 20, 0x0800, int(e.method), 0, 0x21}) appendU16(central, v);
        appendU32(central, e.crc);
        appendU32(central, static_cast<std::uint32_t>(e.stored.size()));
        appendU32(central, e.size);
        appendU16(central, static_cast<std::uint16_t>(e.name.size()));
        // Extra field length, comment length, disk number and internal attributes, all unused
        // here.
        for (int i = 0; i < 4; ++i) appendU16(central, 0);
        appendU32(central, e.external);
        appendU32(central, offset);
        central.insert(central.end(), e.name.begin(), e.name.end());
    }
    Bytes out = local;
    out.insert(out.end(), central.begin(), central.end());
    appendU32(out, 0x06054B50);
    appendU16(out, 0);
    appendU16(out, 0);
    // The format wants the count twice, for this disk and for the whole archive.
    appendU16(out, static_cast<std::uint16_t>(entries.size()));
    appendU16(out, static_cast<std::uint16_t>(entries.size()));
    appendU32(out, static_cast<std::uint32_t>(central.size()));
    // The central directory follows the local part directly, so the size of that part is also its
    // offset.
    appendU32(out, static_cast<std::uint32_t>(local.size()));
    appendU16(out, 0);
    return out;
}

// Gives the kind of refusal, or nothing when the extraction went through. Only
// SafeExtraction::Error is caught; a file system error passes on to the test.
std::optional<Kind> refusal(const ZipPackage& zip, const fs::path& target,
                            const SafeExtraction::Options& options = {}) {
    try {
        SafeExtraction::extractZip(zip, target, options);
    } catch (const SafeExtraction::Error& e) {
        return e.kind();
    }
    return std::nullopt;
}

// A folder to unpack into, inside a folder that shows whatever lands beside it.
struct Sandbox {
    TempDir dir;
    // Relies on the member order: dir must be constructed before the target path is built from it.
    fs::path target = dir / "target";
    Sandbox() { fs::create_directory(target); }
    std::vector<std::string> outside() const {
        std::vector<std::string> all = test::listing(dir.path());
        // Drops the target and everything below it by prefix, so what remains landed beside it.
        std::erase_if(all, [](const std::string& p) { return p.rfind("target", 0) == 0; });
        return all;
    }
};

}  // namespace

TEST(SafeExtraction, EntryNamesBecomeRelativePathsOrAreRefused) {
    using V = std::vector<std::string>;
    // No components at all means the name is refused, while an empty list means it is accepted but
    // names nothing. Empty parts and "." vanish, a backslash separates like a slash, and ".." is
    // refused even where it would stay inside, as in "a/..". Three dots are an ordinary name. The
    // NUL case passes its length, since the literal would otherwise end at "a".
    const struct {
        std::string name;
        std::optional<V> components;
        bool folder;
    } cases[] = {
        {"a/b.txt", V{"a", "b.txt"}, false},
        {"/etc/passwd", V{"etc", "passwd"}, false},
        {"//x", V{"x"}, false},
        {"./a//b/", V{"a", "b"}, true},
        {"dir\\file.txt", V{"dir", "file.txt"}, false},
        {"", V{}, false},
        {"/", V{}, true},
        {"../escape.txt", std::nullopt, false},
        {"a/../../b", std::nullopt, false},
        {"a/..", std::nullopt, false},
        {"..\\..\\evil.txt", std::nullopt, false},
        {std::string("a\0b", 3), std::nullopt, false},
        {"...", V{"..."}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = SafeExtraction::entryPath(c.name);
        // Must stop the test on a mismatch, because the lines below read both optionals.
        ASSERT_EQ(path.has_value(), c.components.has_value());
        if (!path) continue;
        EXPECT_EQ(path->components, *c.components);
        EXPECT_EQ(path->folder, c.folder);
    }
}

TEST(SafeExtraction, UnpacksNamesInsideTheTargetInArchiveOrder) {
    Sandbox box;
    ZipWriter writer;
    const auto now = std::chrono::system_clock::now();
    writer.add("doc.pdf", toBytes("%PDF"), false, now);
    writer.add("sub/", {}, false, now);
    writer.add("sub/report.txt", toBytes(std::string(5000, 'r')), true, now);
    writer.add("/etc/x", toBytes("absolute"), false, now);
    writer.add("win\\name.txt", toBytes("backslash"), false, now);
    const ZipPackage zip(writer.data());
    const auto written = SafeExtraction::extractZip(zip, box.target);
    // Five entries give four paths: the folder entry "sub/" is not reported. The comparison also
    // fixes the order, and the absolute name must land below the target.
    const std::vector<fs::path> expected{box.target / "doc.pdf", box.target / "sub/report.txt",
                                         box.target / "etc/x", box.target / "win/name.txt"};
    EXPECT_EQ(written, expected);
    EXPECT_EQ(test::readText(box.target / "sub/report.txt"), std::string(5000, 'r'));
    EXPECT_TRUE(box.outside().empty());
}

// In each case a harmless entry comes before the bad one. Were names checked only as files are
// written, ok.txt would already be on disk when the bad name is met, so an empty target shows that
// all names are checked first.
TEST(SafeExtraction, HostileArchivesWriteNothingAnywhere) {
    const struct {
        const char* what;
        std::vector<RawEntry> entries;
        Kind kind;
    } cases[] = {
        {"parent folder",
         {storedEntry("ok.txt", "ok"), storedEntry("../escape.txt", "x")},
         Kind::badEntry},
        {"deep parent",
         {storedEntry("ok.txt", "ok"), storedEntry("a/b/../../../up.txt", "x")},
         Kind::badEntry},
        {"backslash parent",
         {storedEntry("ok.txt", "ok"), storedEntry("..\\evil.txt", "x")},
         Kind::badEntry},
        {"NUL",
         {storedEntry("ok.txt", "ok"), storedEntry(std::string("a\0b", 3), "x")},
         Kind::badEntry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        EXPECT_EQ(refusal(ZipPackage(handMadeZip(c.entries)), box.target), c.kind);
        EXPECT_TRUE(test::listing(box.target).empty()) << "the first pass let something through";
        EXPECT_TRUE(box.outside().empty());
    }
}

TEST(SafeExtraction, NeverWritesThroughALinkOrOverAnExistingFile) {
    Sandbox box;
    fs::create_directory(box.dir / "elsewhere");
    fs::create_directory_symlink(box.dir / "elsewhere", box.target / "out");
    test::writeFile(box.target / "taken.txt", std::string("mine"));
    // The link's destination does not exist, so a check that follows links would take the name for
    // free, and creating the file through it would make "victim" outside the target.
    fs::create_symlink(box.dir / "elsewhere/victim", box.target / "dangling");

    for (const char* name : {"out/planted.txt", "taken.txt", "dangling"}) {
        SCOPED_TRACE(name);
        const ZipPackage zip(handMadeZip({storedEntry(name, "payload")}));
        // The archive itself is acceptable here and the obstacle is on disk, so the error is a
        // file system error and not a refusal with a kind.
        EXPECT_THROW(SafeExtraction::extractZip(zip, box.target), fs::filesystem_error);
    }
    EXPECT_TRUE(fs::is_empty(box.dir / "elsewhere"));
    EXPECT_EQ(test::readText(box.target / "taken.txt"), "mine");

    // A zip entry marked as a symbolic link becomes a plain file holding the link text; the
    // file behind its path is not reached.
    RawEntry link = storedEntry("link", "/etc/passwd");
    // The mode belongs in the high 16 bits: S_IFLNK with 0777 is 0xA1FF, which gives 0xA1FF0000.
    link.external = (S_IFLNK | 0777u) << 16;
    Sandbox second;
    // The second entry needs "link" to be a folder, but the first has just made it a plain file,
    // so the extraction fails there. The file already written stays, which lets the lines below
    // inspect it.
    EXPECT_THROW(SafeExtraction::extractZip(
                     ZipPackage(handMadeZip({link, storedEntry("link/x", "y")})), second.target),
                 fs::filesystem_error);
    EXPECT_FALSE(fs::is_symlink(second.target / "link"));
    EXPECT_EQ(test::readText(second.target / "link"), "/etc/passwd");
    EXPECT_TRUE(second.outside().empty());
}

TEST(SafeExtraction, CapsTheEntryCountAndTheUnpackedSize) {
    Sandbox box;
    std::vector<RawEntry> many;
    for (int i = 0; i < 20; ++i) many.push_back(storedEntry("f" + std::to_string(i), "x"));
    SafeExtraction::Options options;
    options.limits.maxEntries = 10;
    EXPECT_EQ(refusal(ZipPackage(handMadeZip(many)), box.target, options), Kind::tooManyEntries);
    // Now the 20 entries pass the count limit of 100, but at one byte each they add up to 20
    // bytes, over the limit of 15. No single entry is too large; the sum is what counts.
    options.limits = {100, 15};
    EXPECT_EQ(refusal(ZipPackage(handMadeZip(many)), box.target, options), Kind::tooLarge);
    EXPECT_TRUE(test::listing(box.target).empty());
}

TEST(SafeExtraction, AZipBombIsRefusedBeforeAnythingIsInflated) {
    // Nine entries of 480 MiB of zeros each share one real deflate stream: about 4.2 GiB
    // unpacked from a few MiB, past the default total cap; each entry alone passes the reader's
    // own per-entry limit.
    constexpr std::uint32_t kEntrySize = 480u << 20;
    z_stream zs{};
    // Negative window bits give a raw deflate stream without the zlib header and trailer, which is
    // the form a zip entry holds.
    ASSERT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    const Bytes zeros(1 << 20, 0);
    Bytes stream;
    std::uint8_t out[1 << 16];
    // The checksum runs over the unpacked zeros, not over the packed stream, as the format
    // requires.
    uLong crc = crc32(0, Z_NULL, 0);
    for (std::uint32_t fed = 0; fed < kEntrySize; fed += zeros.size()) {
        crc = crc32(crc, zeros.data(), static_cast<uInt>(zeros.size()));
        zs.next_in = const_cast<Bytef*>(zeros.data());
        zs.avail_in = static_cast<uInt>(zeros.size());
        // True for the chunk that starts at 479 MiB, the last of 480. Finishing earlier would end
        // the stream too soon, and never finishing would leave it incomplete.
        const bool last = fed + zeros.size() >= kEntrySize;
        // A completely filled buffer means deflate may have more to give, so it is called again
        // until space is left over.
        do {
            zs.next_out = out;
            zs.avail_out = sizeof out;
            deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
            stream.insert(stream.end(), out, out + (sizeof out - zs.avail_out));
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    std::vector<RawEntry> entries;
    for (int i = 0; i < 9; ++i) {
        // Method 8 is deflate. The declared size and checksum are true for the stream, so the
        // entry is sound in itself and only the total can cause the refusal.
        RawEntry e{"zeros" + std::to_string(i), stream, 8, static_cast<std::uint32_t>(crc),
                   kEntrySize};
        entries.push_back(std::move(e));
    }
    const ZipPackage zip(handMadeZip(entries));
    Sandbox box;
    // No options are passed, so this exercises the default caps.
    EXPECT_EQ(refusal(zip, box.target), Kind::tooLarge);
    EXPECT_TRUE(test::listing(box.target).empty());
}

// Deflated entries stream to their files, so one larger than the reader unpacks into memory is
// unpacked whole within the caps; one whose stream gives fewer or more bytes than it declares,
// or is damaged, is refused and leaves no file, after the entries before it.
TEST(SafeExtraction, DeflatedEntriesStreamToDiskAndMustGiveTheirDeclaredSize) {
    const Bytes text = toBytes(std::string(5000, 'a') + "son");
    const Bytes deflated = RawDeflate::deflate(text);
    ASSERT_FALSE(deflated.empty());
    // The checksum is always that of the full text, so in the "fewer" and "more" cases the
    // declared size alone is wrong.
    const auto entry = [&](const std::string& name, Bytes stream, std::uint32_t size) {
        return RawEntry{name, std::move(stream), 8, CRC32::checksum(text), size};
    };
    Bytes damaged = deflated;
    // One byte in the middle is inverted and the last two are cut off, while the declared size
    // stays correct. The zip records are built from the shortened stream, so the archive around it
    // is still well formed.
    damaged[damaged.size() / 2] ^= 0xFF;
    damaged.resize(damaged.size() - 2);
    const std::vector<std::pair<std::string, RawEntry>> cases{
        {"fewer", entry("fewer.txt", deflated, static_cast<std::uint32_t>(text.size() + 1))},
        {"more", entry("more.txt", deflated, static_cast<std::uint32_t>(text.size() - 1))},
        {"damaged", entry("damaged.txt", damaged, static_cast<std::uint32_t>(text.size()))},
    };
    for (const auto& [what, bad] : cases) {
        SCOPED_TRACE(what);
        Sandbox box;
        const ZipPackage zip(handMadeZip(
            {entry("good.txt", deflated, static_cast<std::uint32_t>(text.size())), bad}));
        // Unlike a bad name, this shows only while the data is being unpacked. The good entry
        // before it is therefore already on disk and stays, while the partly written bad file must
        // be gone.
        EXPECT_EQ(refusal(zip, box.target), Kind::damagedEntry);
        EXPECT_EQ(test::listing(box.target), std::vector<std::string>{"good.txt"});
        EXPECT_EQ(test::readFile(box.target / "good.txt"), text);
    }

    // 600 MiB of zeros: past what the reader inflates into memory, within the caps.
    constexpr std::uint64_t kLarge = std::uint64_t(600) << 20;
    // Keeps the case meaningful: if the reader's limit rose above 600 MiB, the entry would no
    // longer need streaming and the build would stop here.
    static_assert(kLarge > ZipPackage::maxEntrySize);
    TempDir dir;
    test::writeFile(dir / "zeros.bin", std::string());
    // Growing an empty file fills it with zeros, so no 600 MiB buffer is needed.
    fs::resize_file(dir / "zeros.bin", kLarge);
    {
        const int out = ::open((dir / "large.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        const int source = ::open((dir / "zeros.bin").c_str(), O_RDONLY);
        ASSERT_GE(out, 0);
        ASSERT_GE(source, 0);
        ZipFileWriter writer(out);
        writer.addFile("zeros.bin", source, dir / "zeros.bin", true,
                       std::chrono::system_clock::now());
        // Needed before the archive is read back, since a zip file is complete only with its
        // central directory and end record.
        writer.finish();
        ::close(source);
        ::close(out);
    }
    fs::remove(dir / "zeros.bin");
    const ZipPackage large(test::readFile(dir / "large.zip"));
    // Shows that the in-memory route refuses this entry, so the extraction below can only succeed
    // by streaming.
    EXPECT_THROW(large.contents(large.entries.at(0)), ZipPackage::ZipError);
    Sandbox box;
    SafeExtraction::extractZip(large, box.target);
    EXPECT_EQ(fs::file_size(box.target / "zeros.bin"), kLarge);
    // The size was checked above, so this compares the content. The -n limit is needed because
    // /dev/zero never ends.
    test::runOk(
        {"cmp", "-n", std::to_string(kLarge), (box.target / "zeros.bin").string(), "/dev/zero"});
}
