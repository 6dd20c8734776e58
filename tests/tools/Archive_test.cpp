// Archive creation and extraction: every format into "data", "data(2)" ..., and hostile
// archives (absolute names, "..", links pointing out, bombs, too many entries) that stay
// contained and bounded.
#include <gtest/gtest.h>

#include "TestSupport.h"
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
// "z:name:bytes" a file of that many zeros, "n:count" that many empty files.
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
        else:
            info.type = tarfile.SYMTYPE if kind == 'l' else tarfile.LNKTYPE
            info.linkname = value
            t.addfile(info)
)";
    std::vector<std::string> argv{test::python(), "-c", script, path.string(), mode};
    argv.insert(argv.end(), entries.begin(), entries.end());
    test::runOk(argv);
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

    // A file that cannot be read leaves the old archive as it was.
    const Bytes current = test::readFile(archive);
    fs::create_directory(dir / "locked");
    test::writeFile(dir / "locked/secret.txt", std::string("s"));
    fs::permissions(dir / "locked/secret.txt", fs::perms::none);
    if (::geteuid() != 0) {
        EXPECT_THROW(Archive::createZip({dir / "locked/secret.txt"}, archive),
                     fs::filesystem_error);
        EXPECT_EQ(test::readFile(archive), current);
    }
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
    test::writeFile(dir / "notes.txt", std::string("not defteri\n"));
    test::runOk({"gzip", "-k", (dir / "notes.txt").string()});
    fs::remove(dir / "notes.txt");

    const fs::path out = dir / "out";
    EXPECT_EQ(Archive::extract(dir / "data.zip", out), out / "data");
    EXPECT_EQ(Archive::extract(dir / "data.zip", out), out / "data(2)");
    EXPECT_EQ(Archive::extract(dir / "data.tar", out), out / "data(3)");
    EXPECT_EQ(Archive::extract(dir / "data.7z", out), out / "data(4)");
    EXPECT_EQ(Archive::extract(dir / "photos.tgz", out), out / "photos");
    EXPECT_EQ(Archive::extract(dir / "photos.tar.gz", out), out / "photos.tar");
    for (const char* folder : {"data", "data(2)", "data(3)", "data(4)", "photos", "photos.tar"}) {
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
    std::string message;
    EXPECT_EQ(keyOf([&] { Archive::extract(dir / "x.rar"); }, &message),
              "tools_err_7zip_required_mac");
    EXPECT_NE(message.find("RAR"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(dir / "x"));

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
    const struct {
        const char* name;
        std::vector<std::string> entries;
    } cases[] = {
        {"absolute.tar", {"f:" + out + "/abs.txt:x", "f:ok.txt:ok"}},
        {"parent.tar", {"f:ok.txt:ok", "f:../outside/up.txt:x", "f:a/../../outside/up2.txt:x"}},
        {"link.tar", {"l:link:" + out, "f:link/planted.txt:x", "f:ok.txt:ok"}},
        {"relative-link.tar", {"l:up:../outside", "f:up/planted.txt:x"}},
        {"hardlink.tar", {"f:ok.txt:ok", "h:hard:" + out + "/target.txt"}},
    };
    test::writeFile(box.outside / "target.txt", std::string("keep"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeTar(box.inbox / c.name, c.entries);
        try {
            const fs::path folder = Archive::extract(box.inbox / c.name);
            // Whatever came through is inside, and no link that leads out came with it.
            for (const auto& entry : test::listing(folder)) {
                EXPECT_TRUE(entry == "ok.txt" || entry.rfind("tmp", 0) == 0) << entry;
            }
        } catch (const ToolError& e) {
            EXPECT_EQ(e.key(), "tools_err_tar_failed") << e.message();
        }
        EXPECT_EQ(test::listing(box.outside), std::vector<std::string>{"target.txt"});
        EXPECT_EQ(test::readText(box.outside / "target.txt"), "keep");
    }
    for (const auto& entry : test::listing(box.dir.path())) {
        EXPECT_TRUE(entry.rfind("inbox", 0) == 0 || entry.rfind("outside", 0) == 0) << entry;
    }

    // 7-Zip with a link that points out: the file comes through, the link does not.
    fs::create_directories(box.dir / "seven");
    test::writeFile(box.dir / "seven/a.txt", std::string("a"));
    fs::create_symlink("/etc/passwd", box.dir / "seven/passwd");
    fs::create_symlink("a.txt", box.dir / "seven/same");
    test::runOk({"7zz", "a", "-bd", "-snl", (box.inbox / "links.7z").string(),
                 (box.dir / "seven/a.txt").string(), (box.dir / "seven/passwd").string(),
                 (box.dir / "seven/same").string()});
    EXPECT_EQ(test::listing(Archive::extract(box.inbox / "links.7z")),
              (std::vector<std::string>{"a.txt", "same@"}));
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
