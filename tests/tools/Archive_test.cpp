// Archive creation and extraction: every format into "data", "data(2)" ..., and hostile
// archives (absolute names, "..", links pointing out, bombs, too many entries) that stay
// contained and bounded.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <random>

#include "TestSupport.h"
#include "foundation/RawDeflate.h"
#include "foundation/ZipPackage.h"
#include "foundation/ZipWriter.h"
#include "tools/core/Archive.h"
#include "tools/core/ToolError.h"

using namespace tavremul;
using tavremul::test::TempDir;
namespace fs = std::filesystem;

namespace {

std::string keyOf(const std::function<void()>& f, std::string* message = nullptr) {
    try {
        f();
    } catch (const ToolError& e) {
        if (message) *message = e.message();
        return e.key();
    }
    return {};
}

std::vector<std::string> entryNames(const fs::path& zip) {
    std::vector<std::string> out;
    for (const auto& e : ZipPackage(test::readFile(zip)).entries) out.push_back(e.name);
    return out;
}

// Builds a tar archive with Python's tarfile, entry by entry, as a hostile tool could:
// "f:name:text" a file, "l:name:target" a symbolic link, "h:name:target" a hard link,
// "z:name:bytes" a file of that many zeros, "n:count" that many empty files, "m:name:mode" a
// file with that octal mode owned by user and group 4321, "d:name:mode" a folder with that mode.
void makeTar(const fs::path& path, const std::vector<std::string>& entries,
             const std::string& mode = "w") {
    const std::string script = R"(
import io, sys, tarfile
path, mode = sys.argv[1], sys.argv[2]
with tarfile.open(path, mode, format=tarfile.GNU_FORMAT) as t:
    for spec in sys.argv[3:]:
        kind, rest = spec.split(':', 1)
        if kind == 'n':
            for i in range(int(rest)):
                t.addfile(tarfile.TarInfo('e%d' % i), io.BytesIO(b''))
            continue
        name, value = rest.split(':', 1)
        info = tarfile.TarInfo(name)
        if kind == 'f':
            data = value.encode()
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
        elif kind == 'z':
            info.size = int(value)
            t.addfile(info, io.BytesIO(bytes(info.size)))
        elif kind == 'm':
            info.mode, info.uid, info.gid, info.size = int(value, 8), 4321, 4321, 1
            t.addfile(info, io.BytesIO(b'x'))
        elif kind == 'd':
            info.type, info.mode = tarfile.DIRTYPE, int(value, 8)
            t.addfile(info)
        else:
            info.type = tarfile.SYMTYPE if kind == 'l' else tarfile.LNKTYPE
            info.linkname = value
            t.addfile(info)
)";
    std::vector<std::string> argv{test::python(), "-c", script, path.string(), mode};
    argv.insert(argv.end(), entries.begin(), entries.end());
    test::runOk(argv);
}

// Builds a RAR 5 archive of stored files by hand (no RAR writer is free software): the
// signature, the main header, one file header per entry (a Unix host, mode rw-r--r--, its
// CRC-32) followed by its bytes, and the end header. Each entry is "name:text".
void makeRar(const fs::path& path, const std::vector<std::string>& entries) {
    const std::string script = R"(
import struct, sys, zlib
def vint(n):
    out = bytearray()
    while True:
        b, n = n & 0x7f, n >> 7
        out.append(b | 0x80 if n else b)
        if not n: return bytes(out)
def header(body):
    data = vint(len(body)) + body
    return struct.pack('<I', zlib.crc32(data)) + data
out = b'Rar!\x1a\x07\x01\x00' + header(vint(1) + vint(0) + vint(0))
for spec in sys.argv[2:]:
    name, text = spec.split(':', 1)
    n, content = name.encode(), text.encode()
    out += header(vint(2) + vint(2) + vint(len(content)) + vint(4) + vint(len(content)) +
                  vint(0o100644) + struct.pack('<I', zlib.crc32(content)) + vint(0) + vint(1) +
                  vint(len(n)) + n) + content
open(sys.argv[1], 'wb').write(out + header(vint(5) + vint(0) + vint(0)))
)";
    std::vector<std::string> argv{test::python(), "-c", script, path.string()};
    argv.insert(argv.end(), entries.begin(), entries.end());
    test::runOk(argv);
}

// A zip of `count` empty stored files whose end record, as some writers make it, holds only the
// low 16 bits of the count and no zip64 records.
Bytes wrappedCountZip(std::size_t count) {
    Bytes local, central;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "f" + std::to_string(i);
        const auto offset = static_cast<std::uint32_t>(local.size());
        for (Bytes* b : {&local, &central}) {
            const bool c = b == &central;
            appendU32(*b, c ? 0x02014b50 : 0x04034b50);
            if (c) appendU16(*b, 0x0314);
            appendU16(*b, 10);
            for (int k = 0; k < 4; ++k) appendU16(*b, 0);  // flags, method, time, date
            for (int k = 0; k < 3; ++k) appendU32(*b, 0);  // CRC-32 and sizes
            appendU16(*b, static_cast<std::uint16_t>(name.size()));
            appendU16(*b, 0);
            if (c) {
                for (int k = 0; k < 3; ++k) appendU16(*b, 0);
                appendU32(*b, 0x81A40000u);
                appendU32(*b, offset);
            }
            b->insert(b->end(), name.begin(), name.end());
        }
    }
    Bytes out = local;
    out.insert(out.end(), central.begin(), central.end());
    appendU32(out, 0x06054b50);
    appendU32(out, 0);
    appendU16(out, static_cast<std::uint16_t>(count));
    appendU16(out, static_cast<std::uint16_t>(count));
    appendU32(out, static_cast<std::uint32_t>(central.size()));
    appendU32(out, static_cast<std::uint32_t>(local.size()));
    appendU16(out, 0);
    return out;
}

// A zip bomb of the overlapping kind: "kernel.bin" holds a deflated megabyte of zeros, and each
// entry before it is stored with a "compressed" range that quotes every later local header and
// the kernel, so the same bytes are counted again and again.
Bytes overlappingZip() {
    const Bytes zeros(1 << 20, 0);
    Bytes kernel = RawDeflate::deflate(zeros);
    struct Entry {
        std::string name;
        std::uint16_t method;
        std::uint32_t crc, compressed, plain, offset;
    };
    std::vector<Entry> entries;
    Bytes tail;  // the records from the current entry to the end, built from the back
    const auto header = [](const Entry& e) {
        Bytes h;
        appendU32(h, 0x04034b50);
        appendU16(h, 20);
        appendU16(h, 0);
        appendU16(h, e.method);
        appendU32(h, 0);
        appendU32(h, e.crc);
        appendU32(h, e.compressed);
        appendU32(h, e.plain);
        appendU16(h, static_cast<std::uint16_t>(e.name.size()));
        appendU16(h, 0);
        h.insert(h.end(), e.name.begin(), e.name.end());
        return h;
    };
    Entry k{"kernel.bin",
            8,
            CRC32::checksum(zeros),
            static_cast<std::uint32_t>(kernel.size()),
            static_cast<std::uint32_t>(zeros.size()),
            0};
    tail = header(k);
    tail.insert(tail.end(), kernel.begin(), kernel.end());
    entries.push_back(k);
    for (int i = 0; i < 3; ++i) {
        Entry e{"quote" + std::to_string(i) + ".bin",
                0,
                CRC32::checksum(tail),
                static_cast<std::uint32_t>(tail.size()),
                static_cast<std::uint32_t>(tail.size()),
                0};
        Bytes next = header(e);
        next.insert(next.end(), tail.begin(), tail.end());
        tail = std::move(next);
        entries.insert(entries.begin(), e);
    }
    // Offsets from the front, now that the order is known.
    std::uint32_t at = 0;
    for (Entry& e : entries) {
        e.offset = at;
        at += static_cast<std::uint32_t>(30 + e.name.size());
    }
    Bytes out = tail;
    Bytes central;
    for (const Entry& e : entries) {
        appendU32(central, 0x02014b50);
        appendU16(central, 0x0314);
        appendU16(central, 20);
        appendU16(central, 0);
        appendU16(central, e.method);
        appendU32(central, 0);
        appendU32(central, e.crc);
        appendU32(central, e.compressed);
        appendU32(central, e.plain);
        appendU16(central, static_cast<std::uint16_t>(e.name.size()));
        for (int k = 0; k < 4; ++k) appendU16(central, 0);
        appendU32(central, 0x81A40000u);
        appendU32(central, e.offset);
        central.insert(central.end(), e.name.begin(), e.name.end());
    }
    const auto directory = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    appendU32(out, 0x06054b50);
    appendU32(out, 0);
    appendU16(out, static_cast<std::uint16_t>(entries.size()));
    appendU16(out, static_cast<std::uint16_t>(entries.size()));
    appendU32(out, static_cast<std::uint32_t>(central.size()));
    appendU32(out, directory);
    appendU16(out, 0);
    return out;
}

// Runs `work` as the unprivileged user "nobody" in a child process when this one is root (the
// failures a normal user meets never show for root), and here otherwise; its exit code back.
int asNormalUser(const fs::path& owned, const std::function<int()>& work) {
    if (::geteuid() != 0) return work();
    test::runOk({"chown", "-R", "65534:65534", owned.string()});
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        int code = 91;
        try {
            code = work();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder holding an archive, and a sibling folder that must stay untouched.
struct Sandbox {
    TempDir dir;
    fs::path inbox = dir / "inbox";
    fs::path outside = dir / "outside";
    Sandbox() {
        fs::create_directory(inbox);
        fs::create_directory(outside);
    }
    // What lies in the inbox besides the archive itself.
    std::vector<std::string> extracted(const std::string& archive) const {
        auto all = test::listing(inbox);
        std::erase(all, archive);
        return all;
    }
};

}  // namespace

TEST(Archive, CreatesAFlatZipWithUniqueNamesAndSkipsFolders) {
    TempDir dir;
    for (const char* sub : {"one", "two", "folder"}) fs::create_directory(dir / sub);
    test::writeFile(dir / "one/a.txt", std::string("küçük a"));
    test::writeFile(dir / "two/A.TXT", std::string("BÜYÜK A"));
    test::writeFile(dir / "one/README", std::string("1"));
    test::writeFile(dir / "two/README", std::string("2"));
    const auto archive = dir / "arsiv.zip";
    Archive::createZip({dir / "one/a.txt", dir / "folder", dir / "two/A.TXT", dir / "missing",
                        dir / "one/README", dir / "two/README"},
                       archive);
    EXPECT_EQ(entryNames(archive),
              (std::vector<std::string>{"a.txt", "A(2).TXT", "README", "README(2)"}));
    test::runOk({"unzip", "-tq", archive.string()});

    Archive::createZip({dir / "folder"}, archive);  // nothing usable: an empty zip replaces it
    EXPECT_EQ(fs::file_size(archive), 22u);
}

TEST(Archive, ADestinationThatIsAlsoAnInputLosesNothing) {
    TempDir dir;
    test::writeFile(dir / "a.txt", std::string("a"));
    const auto archive = dir / "arsiv.zip";
    Archive::createZip({dir / "a.txt"}, archive);
    const Bytes before = test::readFile(archive);

    test::writeFile(dir / "b.txt", std::string("b"));
    Archive::createZip({dir / "b.txt", archive}, archive);
    const ZipPackage zip(test::readFile(archive));
    ASSERT_EQ(zip.entries.size(), 2u);
    EXPECT_EQ(zip.entries[1].name, "arsiv.zip");
    EXPECT_EQ(zip.contents(zip.entries[1]), before);  // the old archive, whole, inside

    // A file that cannot be read leaves the old archive byte for byte and no hidden file: one
    // that cannot be opened, and one that fails mid-way (/proc/self/mem is a regular file whose
    // first byte cannot be read, EIO), after a file already written.
    const Bytes current = test::readFile(archive);
    fs::create_directory(dir / "locked");
    test::writeFile(dir / "locked/secret.txt", std::string("s"));
    fs::permissions(dir / "locked/secret.txt", fs::perms::none);
    if (::geteuid() != 0) {
        EXPECT_THROW(Archive::createZip({dir / "locked/secret.txt"}, archive),
                     fs::filesystem_error);
        EXPECT_EQ(test::readFile(archive), current);
    }
    EXPECT_THROW(Archive::createZip({dir / "a.txt", "/proc/self/mem"}, archive),
                 fs::filesystem_error);
    EXPECT_EQ(test::readFile(archive), current);
    EXPECT_EQ(test::listing(dir.path()), (std::vector<std::string>{"a.txt", "arsiv.zip", "b.txt",
                                                                   "locked", "locked/secret.txt"}));
}

// A disk that fills up while the archive is written: a 2 MiB tmpfs (mounting needs root; the
// test is skipped without it).
TEST(Archive, AFullDiskLeavesTheOldArchiveAndNoHiddenFile) {
    TempDir dir;
    const fs::path small = dir / "small";
    fs::create_directory(small);
    const auto mount =
        test::run({"mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", small.string()});
    if (mount.exitCode != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.err;
    struct Unmount {
        fs::path where;
        ~Unmount() { test::run({"umount", where.string()}); }
    } unmount{small};

    test::writeFile(dir / "a.txt", std::string("a"));
    const auto archive = small / "arsiv.zip";
    Archive::createZip({dir / "a.txt"}, archive);
    const Bytes before = test::readFile(archive);
    Bytes noise(3 << 20);
    std::mt19937 rng(11);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    test::writeFile(dir / "noise.bin", noise);
    EXPECT_THROW(Archive::createZip({dir / "a.txt", dir / "noise.bin"}, archive),
                 fs::filesystem_error);
    EXPECT_EQ(test::readFile(archive), before);
    EXPECT_EQ(test::listing(small), std::vector<std::string>{"arsiv.zip"});
}

// A sparse file of 5 GiB of zeros deflates to a few megabytes: only its uncompressed size passes
// the classic 32-bit field, and the archive says so in zip64 fields that unzip, 7-Zip and our
// reader take. The tool's own extraction keeps its cap on what an archive unpacks to.
TEST(Archive, AFileOf5GiBIsZippedWithZip64Sizes) {
    // Sizes and offsets owe nothing to the locale: the run of the same build under another
    // locale leaves out its minute of inflating.
    if (std::getenv("TAVREMUL_LOCALE_RERUN")) GTEST_SKIP() << "ran in the first locale";
    constexpr std::uint64_t kSize = std::uint64_t(5) << 30;
    TempDir dir;
    const fs::path big = dir / "bos.bin";
    test::writeFile(big, std::string());
    fs::resize_file(big, kSize);
    test::writeFile(dir / "a.txt", std::string("önce"));
    test::writeFile(dir / "b.txt", std::string("sonra"));
    const auto archive = dir / "buyuk.zip";
    Archive::createZip({dir / "a.txt", big, dir / "b.txt"}, archive);
    fs::remove(big);

    // Each checker inflates all 5 GiB: they run side by side.
    auto sevenZipRun = std::async(std::launch::async, [&] {
        return test::run({"7zz", "t", archive.string()});
    });
    const auto unzip = test::run({"unzip", "-tq", archive.string()});
    const auto sevenZip = sevenZipRun.get();
    EXPECT_EQ(unzip.exitCode, 0) << unzip.err;
    EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
    EXPECT_EQ(sevenZip.exitCode, 0) << sevenZip.err;
    const std::string info = test::runOk({"zipinfo", "-v", archive.string()}).out;
    for (const char* wanted : {"uncompressed size:                              5368709120 bytes",
                               "minimum software version required to extract:   4.5",
                               "ID 0x0001 (PKWARE 64-bit sizes) and 8 data bytes"}) {
        EXPECT_NE(info.find(wanted), std::string::npos) << wanted << "\n" << info;
    }

    const ZipPackage zip(test::readFile(archive));
    ASSERT_EQ(zip.entries.size(), 3u);
    const auto& e = zip.entries[1];
    EXPECT_EQ(e.name, "bos.bin");
    EXPECT_TRUE(e.zip64);
    EXPECT_EQ(e.uncompressedSize, kSize);
    EXPECT_EQ(u32(e.centralRecord, 24), 0xFFFFFFFFu);
    EXPECT_EQ(u32(e.centralRecord, 20), e.compressedSize) << "the small size keeps its field";
    // The local header was written before its sizes were known: it carries both.
    const std::size_t local = e.localHeaderOffset;
    EXPECT_EQ(u16(zip.data, local + 4), 45);
    EXPECT_EQ(u32(zip.data, local + 18), 0xFFFFFFFFu);
    EXPECT_EQ(u32(zip.data, local + 22), 0xFFFFFFFFu);
    ASSERT_EQ(u16(zip.data, local + 28), 20);
    const std::size_t extra = local + 30 + e.name.size();
    EXPECT_EQ(u16(zip.data, extra), 1);
    EXPECT_EQ(u16(zip.data, extra + 2), 16);
    EXPECT_EQ(u32(zip.data, extra + 4) + (std::uint64_t(u32(zip.data, extra + 8)) << 32), kSize);
    EXPECT_EQ(u32(zip.data, extra + 12), e.compressedSize);
    for (std::size_t i : {0u, 2u}) {
        EXPECT_FALSE(zip.entries[i].zip64);
        EXPECT_EQ(u16(zip.entries[i].centralRecord, 6), 20) << "small entries stay classic";
    }
    EXPECT_EQ(toString(zip.contents(zip.entries[2])), "sonra");

    // Too large to unpack into memory; streamed through our inflater its data starts after the
    // local header's zip64 field (the first 64 MiB are enough to show it; the checkers above
    // went through all of it).
    EXPECT_THROW(zip.contents(e), ZipPackage::ZipError);
    std::uint64_t produced = 0;
    bool zeros = true;
    RawDeflate::inflate(zip.storedBytes(e), [&](ByteView chunk) {
        zeros = zeros && std::all_of(chunk.begin(), chunk.end(), [](auto b) { return b == 0; });
        produced += chunk.size();
        return produced < (std::uint64_t(64) << 20);
    });
    EXPECT_GE(produced, std::uint64_t(64) << 20);
    EXPECT_TRUE(zeros);

    EXPECT_EQ(keyOf([&] { Archive::extract(archive); }), "tools_err_archive_limits");
    EXPECT_FALSE(fs::exists(dir / "buyuk"));
}

TEST(Archive, ExtractsEveryFormatIntoNumberedFolders) {
    TempDir dir;
    const fs::path src = dir / "src";
    fs::create_directories(src / "alt");
    test::writeFile(src / "belge.txt", std::string("Türkçe içerik İıŞşĞğ 😀"));
    test::writeFile(src / "alt/ek.txt", std::string("ek"));
    const std::vector<std::string> expected{"alt", "alt/ek.txt", "belge.txt"};

    ZipWriter zip;
    const auto now = std::chrono::system_clock::now();
    zip.add("belge.txt", test::readFile(src / "belge.txt"), true, now);
    zip.add("alt/ek.txt", toBytes("ek"), true, now);
    test::writeFile(dir / "data.zip", zip.data());
    test::runOk(
        {"tar", "-cf", (dir / "data.tar").string(), "-C", src.string(), "belge.txt", "alt"});
    test::runOk(
        {"tar", "-czf", (dir / "photos.tgz").string(), "-C", src.string(), "belge.txt", "alt"});
    fs::copy_file(dir / "photos.tgz", dir / "photos.tar.gz");
    test::runOk({"7zz", "a", "-bd", (dir / "data.7z").string(), (src / "belge.txt").string(),
                 (src / "alt").string()});
    makeRar(dir / "data.rar", {"belge.txt:" + test::readText(src / "belge.txt"), "alt/ek.txt:ek"});
    test::writeFile(dir / "notes.txt", std::string("not defteri\n"));
    test::runOk({"gzip", "-k", (dir / "notes.txt").string()});
    fs::remove(dir / "notes.txt");

    const fs::path out = dir / "out";
    EXPECT_EQ(Archive::extract(dir / "data.zip", out), out / "data");
    EXPECT_EQ(Archive::extract(dir / "data.zip", out), out / "data(2)");
    EXPECT_EQ(Archive::extract(dir / "data.tar", out), out / "data(3)");
    EXPECT_EQ(Archive::extract(dir / "data.7z", out), out / "data(4)");
    EXPECT_EQ(Archive::extract(dir / "data.rar", out), out / "data(5)");
    EXPECT_EQ(Archive::extract(dir / "photos.tgz", out), out / "photos");
    EXPECT_EQ(Archive::extract(dir / "photos.tar.gz", out), out / "photos.tar");
    for (const char* folder :
         {"data", "data(2)", "data(3)", "data(4)", "data(5)", "photos", "photos.tar"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(test::listing(out / folder), expected);
        EXPECT_EQ(test::readText(out / folder / "belge.txt"), "Türkçe içerik İıŞşĞğ 😀");
    }
    // Without a folder the archive's own folder takes the new folder.
    EXPECT_EQ(Archive::extract(dir / "notes.txt.gz"), dir / "notes.txt");
    EXPECT_EQ(test::readText(dir / "notes.txt/notes.txt"), "not defteri\n");
}

TEST(Archive, GzipIsCheckedMemberByMember) {
    TempDir dir;
    test::writeFile(dir / "a", std::string("birinci "));
    test::writeFile(dir / "b", std::string("ikinci"));
    const Bytes first = toBytes(test::runOk({"gzip", "-c", (dir / "a").string()}).out);
    const Bytes second = toBytes(test::runOk({"gzip", "-cn", (dir / "b").string()}).out);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    test::writeFile(dir / "both.txt.gz", both);
    EXPECT_EQ(test::readText(Archive::extract(dir / "both.txt.gz") / "both.txt"), "birinci ikinci");

    Bytes damaged = second;
    damaged[damaged.size() - 6] ^= 0xFF;  // the CRC-32 of the content
    test::writeFile(dir / "damaged.gz", damaged);
    Bytes named{0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0, 3};  // a name field that never ends
    named.resize(40, 'n');
    test::writeFile(dir / "named.gz", named);
    test::writeFile(dir / "short.gz", Bytes(second.begin(), second.begin() + 17));
    for (const char* name : {"damaged.gz", "named.gz", "short.gz"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(keyOf([&] { Archive::extract(dir / name); }), "tools_err_tar_failed");
        EXPECT_FALSE(fs::exists(dir / fs::path(name).stem()));  // the empty folder went again
    }
}

TEST(Archive, RefusalsNameTheirReasonAndLeaveNoEmptyFolder) {
    TempDir dir;
    test::writeFile(dir / "x.rar", std::string("Rar!\x1a\x07\x00 not really"));
    test::writeFile(dir / "y.7z", std::string("7z\xBC\xAF\x27\x1C cut"));
    test::writeFile(dir / "z.tar", std::string(700, 'z'));
    const struct {
        const char* name;
        const char* key;
        const char* argument;
    } damaged[] = {{"x.rar", "tools_err_archive_damaged", "RAR"},
                   {"y.7z", "tools_err_archive_damaged", "7Z"},
                   {"z.tar", "tools_err_tar_failed", ""}};
    std::string message;
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(keyOf([&] { Archive::extract(dir / d.name); }, &message), d.key);
        EXPECT_NE(message.find(d.argument), std::string::npos) << message;
        EXPECT_EQ(message.find("7-Zip"), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(dir / fs::path(d.name).stem()));
    }

    EXPECT_EQ(keyOf([&] { Archive::extract(dir / "missing.zip"); }), "tools_err_archive_not_found");
    EXPECT_FALSE(fs::exists(dir / "missing"));

    // Another extension: unpacked when it is a zip, refused with its extension otherwise.
    ZipWriter zip;
    zip.add("word/document.xml", toBytes("<w/>"), true, std::chrono::system_clock::now());
    test::writeFile(dir / "letter.docx", zip.data());
    EXPECT_EQ(test::listing(Archive::extract(dir / "letter.docx")),
              (std::vector<std::string>{"word", "word/document.xml"}));
    test::writeFile(dir / "plain.docx", std::string("not a zip"));
    EXPECT_EQ(keyOf([&] { Archive::extract(dir / "plain.docx"); }, &message),
              "tools_err_unsupported_archive");
    EXPECT_NE(message.find(".docx"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(dir / "plain"));
}

TEST(Archive, HostileZipsStayInside) {
    Sandbox box;
    ZipWriter zip;
    const auto now = std::chrono::system_clock::now();
    zip.add("ok.txt", toBytes("ok"), false, now);
    zip.add("../outside/escape.txt", toBytes("x"), false, now);
    test::writeFile(box.inbox / "evil.zip", zip.data());
    std::string message;
    EXPECT_EQ(keyOf([&] { Archive::extract(box.inbox / "evil.zip"); }, &message),
              "tools_err_unsupported_archive");
    EXPECT_NE(message.find("../outside/escape.txt"), std::string::npos);
    EXPECT_TRUE(box.extracted("evil.zip").empty());
    EXPECT_TRUE(test::listing(box.outside).empty());

    ZipWriter absolute;
    absolute.add("/etc/x", toBytes("inside"), false, now);
    absolute.add("win\\dir\\file.txt", toBytes("w"), false, now);
    test::writeFile(box.inbox / "abs.zip", absolute.data());
    EXPECT_EQ(test::listing(Archive::extract(box.inbox / "abs.zip")),
              (std::vector<std::string>{"etc", "etc/x", "win", "win/dir", "win/dir/file.txt"}));
}

TEST(Archive, HostileTarsAndSevenZipsStayInside) {
    Sandbox box;
    const std::string out = box.outside.string();
    // What each archive ends in: unpacked (no key), or refused naming the entry, with nothing
    // of it left behind.
    const struct {
        const char* name;
        std::vector<std::string> entries;
        const char* key;
        const char* named;
    } cases[] = {
        // A leading "/" is dropped, as tar and unzip do: the file lands inside.
        {"absolute.tar", {"f:" + out + "/abs.txt:x", "f:ok.txt:ok"}, "", ""},
        {"parent.tar",
         {"f:ok.txt:ok", "f:../outside/up.txt:x"},
         "tools_err_unsupported_archive",
         "../outside/up.txt"},
        {"parent-inside.tar",
         {"f:ok.txt:ok", "f:a/../../outside/up2.txt:x"},
         "tools_err_unsupported_archive",
         "a/../../outside/up2.txt"},
        {"link.tar",
         {"f:ok.txt:ok", "l:link:" + out, "f:link/planted.txt:x"},
         "tools_err_archive_link_outside",
         "link"},
        {"relative-link.tar",
         {"l:up:../outside", "f:up/planted.txt:x"},
         "tools_err_archive_link_outside",
         "up"},
        // A link that stays inside is kept, but nothing is written through it.
        {"through-link.tar",
         {"f:d/ok.txt:ok", "l:same:d", "f:same/planted.txt:x"},
         "tools_err_unsupported_archive",
         "same/planted.txt"},
        {"hardlink.tar",
         {"f:ok.txt:ok", "h:hard:" + out + "/target.txt"},
         "tools_err_unsupported_archive",
         "hard"},
    };
    test::writeFile(box.outside / "target.txt", std::string("keep"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeTar(box.inbox / c.name, c.entries);
        std::string message;
        const std::string key = keyOf([&] { Archive::extract(box.inbox / c.name); }, &message);
        EXPECT_EQ(key, c.key) << message;
        if (key.empty()) continue;
        EXPECT_NE(message.find(c.named), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(box.inbox / fs::path(c.name).stem())) << "left behind";
        EXPECT_EQ(test::listing(box.outside), std::vector<std::string>{"target.txt"});
        EXPECT_EQ(test::readText(box.outside / "target.txt"), "keep");
    }
    const auto absolute = test::listing(box.inbox / "absolute");
    EXPECT_NE(std::find(absolute.begin(), absolute.end(), "ok.txt"), absolute.end());
    EXPECT_TRUE(fs::exists(box.inbox / "absolute" / fs::path(out).relative_path() / "abs.txt"));
    for (const auto& entry : test::listing(box.dir.path())) {
        EXPECT_TRUE(entry.rfind("inbox", 0) == 0 || entry.rfind("outside", 0) == 0) << entry;
    }

    makeRar(box.inbox / "up.rar", {"ok.txt:ok", "../outside/up.txt:x"});
    EXPECT_EQ(keyOf([&] { Archive::extract(box.inbox / "up.rar"); }),
              "tools_err_unsupported_archive");
    EXPECT_FALSE(fs::exists(box.inbox / "up"));
    EXPECT_EQ(test::listing(box.outside), std::vector<std::string>{"target.txt"});

    // 7-Zip with a link that points out: refused, saying which link (not that 7-Zip is
    // missing); a link that stays inside comes through as a link.
    fs::create_directories(box.dir / "seven");
    test::writeFile(box.dir / "seven/a.txt", std::string("a"));
    fs::create_symlink("/etc/passwd", box.dir / "seven/passwd");
    fs::create_symlink("a.txt", box.dir / "seven/same");
    test::runOk({"7zz", "a", "-bd", "-snl", (box.inbox / "links.7z").string(),
                 (box.dir / "seven/a.txt").string(), (box.dir / "seven/passwd").string(),
                 (box.dir / "seven/same").string()});
    std::string message;
    EXPECT_EQ(keyOf([&] { Archive::extract(box.inbox / "links.7z"); }, &message),
              "tools_err_archive_link_outside");
    EXPECT_NE(message.find("passwd"), std::string::npos) << message;
    EXPECT_EQ(message.find("7-Zip"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(box.inbox / "links"));
    test::runOk({"7zz", "a", "-bd", "-snl", (box.inbox / "inside.7z").string(),
                 (box.dir / "seven/a.txt").string(), (box.dir / "seven/same").string()});
    const fs::path inside = Archive::extract(box.inbox / "inside.7z");
    EXPECT_EQ(test::listing(inside), (std::vector<std::string>{"a.txt", "same@"}));
    EXPECT_EQ(fs::read_symlink(inside / "same"), "a.txt");
}

TEST(Archive, BombsAndHugeListingsAreRefusedBeforeAnythingIsWritten) {
    Sandbox box;
    makeTar(box.inbox / "bomb.tgz", {"z:zeros.bin:3145728"}, "w:gz");
    SafeExtraction::Limits small;
    small.maxTotalBytes = 1 << 20;
    EXPECT_EQ(keyOf([&] { Archive::extract(box.inbox / "bomb.tgz", std::nullopt, small); }),
              "tools_err_archive_limits");
    EXPECT_TRUE(box.extracted("bomb.tgz").empty());

    // 70,000 entries: past the default cap, found from the listing; nothing is unpacked.
    makeTar(box.inbox / "many.tar.gz", {"n:70000"}, "w:gz");
    EXPECT_EQ(keyOf([&] { Archive::extract(box.inbox / "many.tar.gz"); }),
              "tools_err_archive_limits");
    EXPECT_EQ(box.extracted("many.tar.gz"), std::vector<std::string>{"bomb.tgz"});

    // A gzip that unfolds past the cap stops at the cap and leaves nothing.
    const Bytes zeros(3 << 20, 0);
    test::writeFile(box.dir / "zeros", zeros);
    test::writeFile(box.inbox / "zeros.gz",
                    toBytes(test::runOk({"gzip", "-c", (box.dir / "zeros").string()}).out));
    EXPECT_EQ(keyOf([&] { Archive::extract(box.inbox / "zeros.gz", std::nullopt, small); }),
              "tools_err_archive_limits");
    EXPECT_FALSE(fs::exists(box.inbox / "zeros"));
}

TEST(Archive, ZipsAreReadToTheEndOfTheirDirectoryAndOverlapsRefused) {
    Sandbox box;
    // 70,000 entries, the end record saying 4,464: unzip reads all of them, and so does the
    // tool, which then refuses the archive for its size instead of unpacking 4,464 files.
    test::writeFile(box.inbox / "many.zip", wrappedCountZip(70000));
    const std::string names = test::runOk({"unzip", "-Z1", (box.inbox / "many.zip").string()}).out;
    EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 70000);
    EXPECT_EQ(keyOf([&] { Archive::extract(box.inbox / "many.zip"); }), "tools_err_archive_limits");
    EXPECT_EQ(box.extracted("many.zip"), std::vector<std::string>{});
    SafeExtraction::Limits roomy;
    roomy.maxEntries = 100000;
    const fs::path all = Archive::extract(box.inbox / "many.zip", std::nullopt, roomy);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(all)) ++files;
    EXPECT_EQ(files, 70000u);
    EXPECT_TRUE(fs::exists(all / "f69999"));
    fs::remove_all(all);

    // Overlapping entries: refused as unzip refuses them, before anything is written.
    test::writeFile(box.inbox / "bomb.zip", overlappingZip());
    const auto unzip = test::run({"unzip", "-t", (box.inbox / "bomb.zip").string()});
    EXPECT_NE(unzip.exitCode, 0);
    EXPECT_NE((unzip.out + unzip.err).find("overlapped components"), std::string::npos)
        << unzip.out << unzip.err;
    std::string message;
    EXPECT_EQ(keyOf([&] { Archive::extract(box.inbox / "bomb.zip"); }, &message),
              "tools_err_unsupported_archive");
    EXPECT_NE(message.find("quote"), std::string::npos) << message;
    EXPECT_EQ(box.extracted("bomb.zip"), (std::vector<std::string>{"many.zip"}));
}

TEST(Archive, TarNeverRestoresOwnersOrSetIdBits) {
    Sandbox box;
    makeTar(box.inbox / "modes.tar", {"d:shared:2775", "m:shared/run:4755", "m:group:2755",
                                      "m:sticky:1777", "m:plain:0640"});
    const fs::path folder = Archive::extract(box.inbox / "modes.tar");
    for (const char* name : {"shared", "shared/run", "group", "sticky", "plain"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::lstat((folder / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());  // never the archive's 4321, even for root
        EXPECT_EQ(st.st_gid, ::getegid());
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_ISVTX), 0u);
        EXPECT_EQ(st.st_mode & S_IRWXU, std::string(name) == "plain" ? 0600u : 0700u);
    }
}

TEST(Archive, TarWithAReadOnlyFolderUnpacksForANormalUserAndFailuresLeaveNothing) {
    Sandbox box;
    makeTar(box.inbox / "ro.tar",
            {"d:ro:555", "f:ro/inner.txt:text", "d:ro/deep:500", "f:ro/deep/more.txt:more"});
    // The same archive cut inside its last file: unpacked in part, then a failure.
    const Bytes whole = test::readFile(box.inbox / "ro.tar");
    makeTar(box.inbox / "cut.tar", {"d:ro:555", "f:ro/inner.txt:text", "z:ro/big.bin:100000"});
    const Bytes cut = test::readFile(box.inbox / "cut.tar");
    test::writeFile(box.inbox / "cut.tar", Bytes(cut.begin(), cut.begin() + 40000));
    (void)whole;
    const int code = asNormalUser(box.dir.path(), [&] {
        int failed = 0;
        try {
            const fs::path folder = Archive::extract(box.inbox / "ro.tar");
            if (test::readText(folder / "ro/deep/more.txt") != "more") failed |= 1;
            // What was unpacked can be removed again by the one who unpacked it.
            std::error_code ec;
            fs::remove_all(folder, ec);
            if (ec || fs::exists(folder)) failed |= 2;
        } catch (...) {
            failed |= 4;
        }
        try {
            Archive::extract(box.inbox / "cut.tar");
            failed |= 8;
        } catch (const ToolError& e) {
            if (e.key() != "tools_err_tar_failed") failed |= 16;
        } catch (...) {
            failed |= 16;
        }
        if (fs::exists(box.inbox / "cut")) failed |= 32;  // nothing left behind
        return failed;
    });
    EXPECT_EQ(code, 0) << "1: content, 2: not removable, 4: refused, 8: cut one accepted, "
                          "16: wrong error, 32: left behind";
    EXPECT_EQ(box.extracted("ro.tar"), (std::vector<std::string>{"cut.tar"}));
}

TEST(Archive, CreatedZipsReadTheSameInEveryUnzip) {
    TempDir dir;
    const std::string turkish = "Çalışma özeti ĞÜŞİÖÇ ığüşöç.txt";
    test::writeFile(dir / turkish, std::string(200000, 'a') + "son");
    Bytes noise(300000);
    std::uint32_t x = 12345;
    for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    test::writeFile(dir / "gürültü.bin", noise);  // does not shrink: stored after a try
    test::writeFile(dir / "boş", std::string());
    const fs::path archive = dir / "arşiv.zip";
    Archive::createZip({dir / turkish, dir / "gürültü.bin", dir / "boş"}, archive);

    const ZipPackage zip(test::readFile(archive));
    ASSERT_EQ(zip.entries.size(), 3u);
    EXPECT_EQ(zip.entries[0].method, 8);
    EXPECT_EQ(zip.entries[1].method, 0);
    EXPECT_EQ(zip.contents(zip.entries[1]), noise);
    for (const auto& e : zip.entries) {
        EXPECT_EQ(u16(e.centralRecord, 4) >> 8, 3) << "host byte: Unix";
        EXPECT_EQ(e.flags & 0x0800, 0x0800) << "UTF-8 names";
    }

    const std::map<std::string, std::string> utf8{{"LC_ALL", "C.UTF-8"}};
    const std::string expected = turkish + "\ngürültü.bin\nboş\n";
    test::runOk({"unzip", "-tq", archive.string()});
    EXPECT_EQ(test::runOk({"unzip", "-Z1", archive.string()}, {}, utf8).out, expected);
    EXPECT_EQ(test::runOk({"bsdtar", "-tf", archive.string()}, {}, utf8).out, expected);
    EXPECT_EQ(test::runOk({test::python(), "-c",
                           "import sys, zipfile\n"
                           "z = zipfile.ZipFile(sys.argv[1])\n"
                           "assert z.testzip() is None\n"
                           "print('\\n'.join(z.namelist()))",
                           archive.string()},
                          {}, utf8)
                  .out,
              expected);
    const auto seven = test::runOk({"7zz", "l", "-ba", "-slt", archive.string()}, {}, utf8).out;
    EXPECT_NE(seven.find("Path = " + turkish), std::string::npos) << seven;
    // Unpacked by Info-ZIP under the same names, with the same bytes.
    test::runOk({"unzip", "-q", archive.string(), "-d", (dir / "unzipped").string()}, {}, utf8);
    EXPECT_EQ(test::readFile(dir / "unzipped" / "gürültü.bin"), noise);
    EXPECT_EQ(test::readText(dir / "unzipped" / turkish), std::string(200000, 'a') + "son");
    EXPECT_TRUE(fs::exists(dir / "unzipped" / "boş"));
}
