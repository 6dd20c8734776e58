// Envelope packages: digests in hex or Base64, safe file names, free paths, unpacking that never
// writes outside its folder (hostile archives built here), and the download through the desk hub
// against the fake desk: a checked package is saved and unpacked, an unchecked one saves nothing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "../DeskTestHub.h"
#include "FakeDesk.h"
#include "TestSupport.h"
#include "app/desk/manager/DeskManager.h"
#include "app/desk/manager/PackageExtractor.h"
#include "desk/client/DeskError.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "foundation/ZipPackage.h"
#include "foundation/ZipWriter.h"
#include "signature/XmlSupport.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Json = nlohmann::json;

const std::string abcHex = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

Bytes zipOf(const std::vector<std::pair<std::string, std::string>>& files, bool compress = false) {
    ZipWriter writer;
    for (const auto& [name, text] : files) {
        writer.add(name, toBytes(text), compress, std::chrono::system_clock::now());
    }
    return writer.data();
}

// Marks the first entry of an archive as a symbolic link made on Unix.
Bytes withFirstEntryALink(Bytes zip) {
    const ZipPackage package(zip);
    const std::size_t record = package.centralDirectoryOffset;
    zip[record + 5] = 3;  // made by: Unix
    const std::uint32_t mode = (S_IFLNK | 0777u) << 16;
    for (int i = 0; i < 4; ++i) zip[record + 38 + i] = static_cast<std::uint8_t>(mode >> (8 * i));
    return zip;
}

// A deflated entry whose header claims far more than its stream could ever hold.
Bytes bomb() {
    Bytes zip = zipOf({{"zeros.bin", std::string(4096, '\0')}}, true);
    const ZipPackage package(zip);
    const std::uint32_t claimed = 400u << 20;
    for (std::size_t at : {std::size_t(22), package.centralDirectoryOffset + 24}) {
        for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<std::uint8_t>(claimed >> (8 * i));
    }
    return zip;
}

// 70,000 entries: more than the classic format counts, so the archive needs zip64 structures.
Bytes seventyThousandEntries(const fs::path& dir) {
    const fs::path file = dir / "many.zip";
    const std::string command =
        "/usr/bin/python3 -c \"import zipfile,sys\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    [z.writestr('f%d' % i, b'') for i in range(70000)]\" '" +
        file.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return test::readFile(file);
}

// Unpacks `zip` into an empty folder inside a sandbox; returns the refusal text (empty when
// nothing was thrown, "other" for errors that are not a PackageError) and checks that nothing
// was written anywhere.
std::string refusal(const Bytes& zip) {
    TempDir dir;
    fs::create_directory(dir / "target");
    test::writeFile(dir / "p.zip", zip);
    std::string thrown;
    try {
        PackageExtractor::extract(dir / "p.zip", dir / "target");
    } catch (const PackageError& e) {
        thrown = e.message();
        EXPECT_EQ(e.message(), localizedFormat(e.code()));  // the code is the text's key
    } catch (const std::exception&) {
        thrown = "other";
    }
    EXPECT_EQ(test::listing(dir.path()), (std::vector<std::string>{"p.zip", "target"}));
    return thrown;
}

TEST(PackageExtractor, DigestsAreReadAsHexOrBase64) {
    const struct {
        std::optional<std::string> text;
        std::optional<std::string> hex;
    } cases[] = {
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", std::string(64, '0')},
        {std::string(32 * 2, 'a').replace(1, 1, "b"), std::string(64, 'A').replace(1, 1, "B")},
        {"  \n" + abcHex + "\t", abcHex},
        {"ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", abcHex},
        {"xyz", std::nullopt},
        {"", std::nullopt},
        {" \n ", std::nullopt},
        {std::nullopt, std::nullopt},
        {std::string(63, 'a'), std::nullopt},
        {"ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0", std::nullopt},   // no padding
        {"ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0=", std::nullopt},  // Base64url
        {"AAAA", std::nullopt},                                          // 3 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<none>"));
        EXPECT_EQ(PackageExtractor::hex(c.text), c.hex);
    }
    const Bytes abc = toBytes("abc");
    EXPECT_TRUE(
        PackageExtractor::digestMatches(abc, "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="));
    std::string lower = abcHex;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_TRUE(PackageExtractor::digestMatches(abc, lower));
    EXPECT_FALSE(PackageExtractor::digestMatches(abc, std::string(64, '0')));
    EXPECT_FALSE(PackageExtractor::digestMatches(abc, std::nullopt));
    EXPECT_FALSE(PackageExtractor::digestMatches(abc, "xyz"));
}

TEST(PackageExtractor, FileNamesAreSafeAndFitTheNameLimit) {
    const std::string hundred(100, 'x');
    std::string longTurkish;
    for (int i = 0; i < 100; ++i) longTurkish += "ğ";  // two bytes each
    std::string longWide;
    for (int i = 0; i < 80; ++i) longWide += "😀";  // four bytes each
    const struct {
        std::optional<std::string> title;
        std::string name;
    } cases[] = {
        {"a/b:c. ", "a_b_c"},
        {"", "paket"},
        {std::nullopt, "paket"},
        {" .. ", "paket"},
        {"..\\..\\etc", "_.._etc"},
        {std::string("a\0b", 3), "a_b"},
        {"tab\there\u200bx\nz", "tab_here_x_z"},
        {"Satış sözleşmesi", "Satış sözleşmesi"},
        {hundred, std::string(80, 'x')},
        {std::string(79, 'y') + "   z", std::string(79, 'y')},
        {longTurkish, longTurkish.substr(0, 160)},
        {longWide, longWide.substr(0, 200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.value_or("<none>"));
        EXPECT_EQ(PackageExtractor::fileName(c.title), c.name);
    }
}

TEST(PackageExtractor, FreePathsCountUpFromTwo) {
    TempDir dir;
    EXPECT_EQ(PackageExtractor::uniquePath(dir / "good.zip"), dir / "good.zip");
    test::writeFile(dir / "good.zip", std::string("1"));
    EXPECT_EQ(PackageExtractor::uniquePath(dir / "good.zip"), dir / "good (2).zip");
    test::writeFile(dir / "good (2).zip", std::string("2"));
    EXPECT_EQ(PackageExtractor::uniquePath(dir / "good.zip"), dir / "good (3).zip");
    fs::create_directory(dir / "good");
    EXPECT_EQ(PackageExtractor::uniquePath(dir / "good"), dir / "good (2)");
    fs::create_symlink(dir / "nowhere", dir / "dangling");  // a dangling link is taken too
    EXPECT_EQ(PackageExtractor::uniquePath(dir / "dangling"), dir / "dangling (2)");
    // A folder's name has no extension, dots or not.
    fs::create_directory(dir / "Sözleşme v1.2");
    EXPECT_EQ(PackageExtractor::uniqueFolderPath(dir / "Sözleşme v1.2"), dir / "Sözleşme v1.2 (2)");
    EXPECT_EQ(PackageExtractor::uniquePath(dir / "Sözleşme v1.2"), dir / "Sözleşme v1 (2).2");
}

TEST(PackageExtractor, UnpacksInArchiveOrderInsideTheFolder) {
    TempDir dir;
    ZipWriter writer;
    const auto now = std::chrono::system_clock::now();
    writer.add("doc.pdf", toBytes("%PDF-1.7"), false, now);
    writer.add("sub/", {}, false, now);
    writer.add("sub/report.txt", toBytes(std::string(3000, 'r')), true, now);
    writer.add("empty/", {}, false, now);
    test::writeFile(dir / "p.zip", writer.data());
    fs::create_directory(dir / "out");
    const auto files = PackageExtractor::extract(dir / "p.zip", dir / "out");
    EXPECT_EQ(files, (std::vector<fs::path>{dir / "out/doc.pdf", dir / "out/sub/report.txt"}));
    EXPECT_EQ(test::readText(dir / "out/sub/report.txt"), std::string(3000, 'r'));
    EXPECT_FALSE(fs::exists(dir / "out/empty")) << "a folder entry creates nothing by itself";
}

TEST(PackageExtractor, HostileArchivesLeaveNothingAndFailWithTheirKey) {
    TempDir scratch;
    const std::string badEntry = localizedFormat("desk_package_bad_entry");
    const struct {
        const char* what;
        Bytes zip;
        std::string refusal;
    } cases[] = {
        {"absolute", zipOf({{"ok.txt", "ok"}, {"/tmp/escape.txt", "x"}}), badEntry},
        {"absolute backslash", zipOf({{"ok.txt", "ok"}, {"\\escape.txt", "x"}}), badEntry},
        {"parent", zipOf({{"ok.txt", "ok"}, {"../escape.txt", "x"}}), badEntry},
        {"deep parent", zipOf({{"ok.txt", "ok"}, {"a/b/../../../up.txt", "x"}}), badEntry},
        // ".." is refused even where the name would come back inside the folder.
        {"parent back inside", zipOf({{"ok.txt", "ok"}, {"sub/deeper/../back.txt", "x"}}),
         badEntry},
        {"backslash parent", zipOf({{"ok.txt", "ok"}, {"..\\escape.txt", "x"}}), badEntry},
        {"bomb", bomb(), badEntry},
        // Its zip64 end record is read, so the count is known and over the package's limit.
        {"70,000 entries", seventyThousandEntries(scratch.path()), badEntry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusal(c.zip), c.refusal);
    }

    // An entry marked as a symbolic link becomes a plain file holding the link text, so a later
    // entry cannot go through it; what was written before stays, and nothing lands outside.
    TempDir dir;
    fs::create_directory(dir / "target");
    test::writeFile(dir / "p.zip",
                    withFirstEntryALink(zipOf({{"link", "/tmp"}, {"link/planted.txt", "x"}})));
    EXPECT_THROW(PackageExtractor::extract(dir / "p.zip", dir / "target"), fs::filesystem_error);
    EXPECT_FALSE(fs::is_symlink(dir / "target/link"));
    EXPECT_EQ(test::listing(dir.path()),
              (std::vector<std::string>{"p.zip", "target", "target/link"}));
}

// The hub downloading packages from the fake desk, on the calling thread.
class PackageDownloadTest : public test::FakeDeskTest {
protected:
    void SetUp() override {
        test::FakeDeskTest::SetUp();
        test::DeskTestHub made(state.path(), {DeskSource::tavremul}, {}, {}, configs);
        hub = std::move(made.hub);
    }

    DeskManager::PackageOutcome download(const std::string& id, std::optional<std::string> title) {
        DeskManager::PackageOutcome outcome;
        bool called = false;
        hub->downloadPackage(DeskSource::tavremul, id, title, folder.path(),
                             [&](DeskManager::PackageOutcome o) {
                                 outcome = std::move(o);
                                 called = true;
                             });
        EXPECT_TRUE(called);
        return outcome;
    }

    void scriptLink(const std::string& id, const Json& link) {
        fake().script({{"path", "/api/envelopes/" + id + "/package"}, {"json", link}});
    }

    std::string errorText(const DeskManager::PackageOutcome& outcome) {
        EXPECT_FALSE(outcome.download);
        try {
            if (outcome.error) std::rethrow_exception(outcome.error);
        } catch (const PackageError& e) {
            return e.message();
        } catch (const DeskError& e) {
            return e.code().value_or("?");
        }
        return "";
    }

    std::map<DeskSource, DeskSourceConfig> configs{{DeskSource::tavremul, fake().config()}};
    TempDir state;
    TempDir folder;
    std::unique_ptr<DeskManager> hub;
};

TEST_F(PackageDownloadTest, SavesAndUnpacksACheckedPackageUnderFreeNames) {
    const auto first = download("env-005", "Satış sözleşmesi: son/hâli");
    ASSERT_TRUE(first.download) << DeskError::text(first.error);
    const fs::path base = folder / "Satış sözleşmesi_ son_hâli";
    EXPECT_EQ(first.download->zip, fs::path(base.string() + ".zip"));
    EXPECT_EQ(first.download->files,
              (std::vector<fs::path>{base / "Satış sözleşmesi.pdf", base / "manifest.json"}));
    EXPECT_EQ(test::readText(base / "Satış sözleşmesi.pdf"), "%PDF-1.7 env-005");

    const auto second = download("env-005", "Satış sözleşmesi: son/hâli");
    ASSERT_TRUE(second.download);
    EXPECT_EQ(second.download->zip, fs::path(base.string() + " (2).zip"));
    EXPECT_EQ(second.download->files.front().parent_path(), fs::path(base.string() + " (2)"));

    const auto files = fake().requests();
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const test::FakeDesk::Request& r) {
        return r.path == "/files/env-005.zip" && !r.token;
    })) << "the package address is fetched without the bearer token";
}

TEST_F(PackageDownloadTest, AnUncheckedOrRefusedPackageSavesNothing) {
    const std::string mismatch = localizedFormat("desk_package_hash_mismatch");
    const std::string file = fake().root(DeskSource::tavremul, "files") + "/env-005.zip";
    const struct {
        const char* what;
        std::optional<Json> link;
        std::string id;
        std::string error;
    } cases[] = {
        {"no digest", Json{{"url", file}}, "env-005", mismatch},
        {"unreadable digest", Json{{"url", file}, {"sha256", "not a digest"}}, "env-005", mismatch},
        {"other digest", Json{{"url", file}, {"sha256", std::string(64, 'a')}}, "env-005",
         mismatch},
        {"no address", Json{{"sha256", std::string(64, 'a')}}, "env-005", "BAD_RESPONSE"},
        {"plain http elsewhere",
         Json{{"url", "http://example.com/p.zip"}, {"sha256", std::string(64, 'a')}}, "env-005",
         "?"},
        {"no package", std::nullopt, "env-001", "PACKAGE_NOT_READY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.link) scriptLink(c.id, *c.link);
        const auto outcome = download(c.id, "Paket");
        if (std::string(c.what) == "plain http elsewhere") {
            EXPECT_TRUE(outcome.error);
            EXPECT_FALSE(outcome.download);
        } else {
            EXPECT_EQ(errorText(outcome), c.error);
        }
        EXPECT_TRUE(fs::is_empty(folder.path()));
    }

    // A package whose entry leads out of its folder, and a damaged one (its digest announced
    // as it is): neither the archive nor the folder stays, so each retry gets the same names.
    const Bytes hostile = zipOf({{"ok.txt", "ok"}, {"../escape.txt", "x"}});
    Bytes damaged = zipOf({{"a.txt", "a"}, {"b.txt", std::string(5000, 'b')}}, true);
    damaged.resize(damaged.size() - 30);  // the end of the central directory is cut off
    for (const Bytes& package : {hostile, damaged}) {
        fake().setState(
            {{"packages", {{"env-005", {{"content_b64", XmlSupport::base64(package)}}}}}});
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto outcome = download("env-005", "Paket");
            EXPECT_FALSE(outcome.download);
            EXPECT_TRUE(outcome.error);
            EXPECT_TRUE(fs::is_empty(folder.path())) << test::listing(folder.path()).front();
        }
    }
    fake().setState({{"packages", {{"env-005", {{"content_b64", XmlSupport::base64(hostile)}}}}}});
    EXPECT_EQ(errorText(download("env-005", "Paket")), localizedFormat("desk_package_bad_entry"));

    // A source without a client.
    configs.clear();
    SetUp();
    EXPECT_EQ(errorText(download("env-005", "Paket")), "NOT_CONFIGURED");
}

}  // namespace
}  // namespace tavremul
