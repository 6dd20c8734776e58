// LibreOffice discovery and the conversions through it. The real conversions are slow, so the
// LibreOffice-exported PDF is made once per build tree and one PDF → UDF run checks everything
// around it: the text, the names, the temporary folders, the descriptors of soffice and that no
// soffice.bin outlives the conversion.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "FixtureCache.h"
#include "InheritableDescriptors.h"
#include "TestSupport.h"
#include "tools/core/DocumentConverter.h"
#include "tools/core/LibreOffice.h"
#include "tools/core/ToolError.h"
#include "tools/core/UdfDocument.h"

using namespace tavremul;
using tavremul::test::TempDir;
namespace fs = std::filesystem;

namespace {

void script(const fs::path& path, const std::string& body) {
    test::writeFile(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
}

// The whole of a /proc file, or what could be read before its process went away.
std::string slurp(const fs::path& path) {
    // The watcher thread reads /proc while the conversion starts programs, so this descriptor is
    // close-on-exec and cannot itself be inherited by one of them.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buffer[4096];
    ssize_t n;
    // Files in /proc report no useful size, so this reads until end of file. An error ends the
    // loop too and keeps what has already arrived.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// Processes (not zombies) whose command line mentions `needle`, with their descriptors.
std::map<pid_t, std::vector<std::string>> processesMentioning(const std::string& needle) {
    std::map<pid_t, std::vector<std::string>> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Only the entries of /proc that begin with a digit are processes; the rest, such as
        // "self" or "meminfo", are skipped.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        // Arguments in cmdline are separated by NUL bytes, which the string keeps, so the needle
        // must lie within a single argument. Environment variables do not count.
        const std::string cmdline = slurp(e.path() / "cmdline");
        if (cmdline.find(needle) == std::string::npos) continue;
        const std::string stat = slurp(e.path() / "stat");
        // The state letter follows the parenthesised command name, which may itself hold spaces
        // and parentheses, hence the search from the end. In "42 (a) b) Z 1" the last ')' is at
        // index 7 and the state at 7 + 2 = 9. An empty or cut-off stat means the process has gone,
        // and it is skipped.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z') {
            continue;
        }
        std::vector<std::string> fds;
        // A process can exit between reading its stat and listing its descriptors. With the error
        // code, a folder that cannot be opened gives an empty list and a link that has vanished
        // gives an empty string; the process is still recorded.
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator(e.path() / "fd", ec)) {
            fds.push_back(fs::read_symlink(fd.path(), ec).string());
        }
        out[std::stoi(name)] = fds;
    }
    return out;
}

fs::path libreOfficePdf() {
    const fs::path folder =
        test::cachedFixture("libreoffice-exported-pdf", [](const fs::path& dir) {
            test::writeFile(dir / "rapor.txt",
                            std::string("Merhaba İstanbul, şğüöçı ĞÜŞÖÇİ\nİkinci satır — 😀\n"));
            const auto pdf =
                LibreOffice::convert(dir / "rapor.txt", dir, "pdf", ".pdf", std::nullopt);
            // Without this a conversion that yields nothing would go unnoticed here, and the
            // returned path would name a file that does not exist.
            if (!pdf) throw std::runtime_error("LibreOffice made no PDF");
        });
    return folder / "rapor.pdf";
}

}  // namespace

TEST(LibreOffice, DiscoveryTakesTheFirstPlaceThatAnswersAsLibreOffice) {
    TempDir dir;
    script(dir / "other", "echo 'OpenOffice 4'");
    // Prints an acceptable name but exits with 1, so the output alone must not be enough.
    script(dir / "failing", "echo 'LibreOffice 7'; exit 1");
    // Answers only when called with exactly these two switches; otherwise the test fails and the
    // script prints nothing and exits non-zero.
    script(dir / "right", "[ \"$1 $2\" = '--headless --version' ] && echo 'LibreOffice 7.4.7.2'");
    // Would also be accepted, so getting "right" back shows that the order of the list decides.
    script(dir / "also", "echo 'LibreOffice 9'");
    EXPECT_EQ(LibreOffice::working(
                  {dir / "missing", dir / "other", dir / "failing", dir / "right", dir / "also"}),
              dir / "right");
    EXPECT_FALSE(LibreOffice::working({dir / "missing", dir / "other"}).has_value());
}

TEST(LibreOffice, CandidatesCoverThePathAndTheFlatpak) {
    TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    // Only "b" holds a flatpak, and it fails when run: a candidate is listed because the file is
    // there, not because it answers.
    script(dir / "b" / "flatpak", "exit 1");
    // The relative folder and the empty entry between the two colons must add no candidates.
    const auto list = LibreOffice::candidates("relative/bin:" + (dir / "a").string() +
                                              "::" + (dir / "b").string());
    using C = LibreOffice::Command;
    std::vector<C> expected;
    // The fixed places come first and are taken from the code under test, so the expectation holds
    // whatever they are.
    for (const fs::path& place : LibreOffice::places()) expected.push_back({place, {}, false});
    expected.insert(expected.end(),
                    {{dir / "a" / "soffice", {}, false},
                     {dir / "a" / "libreoffice", {}, false},
                     {dir / "b" / "soffice", {}, false},
                     {dir / "b" / "libreoffice", {}, false},
                     {dir / "b" / "flatpak", {"run", LibreOffice::flatpakId}, true}});
    EXPECT_EQ(list, expected);
    // The fixed places are not repeated when the PATH names their folder.
    const auto plain = LibreOffice::candidates("/usr/bin");
    EXPECT_EQ(std::count(plain.begin(), plain.end(), C{"/usr/bin/soffice", {}, false}), 1);
}

TEST(LibreOffice, TheFlatpakAnswersThroughFlatpakRun) {
    TempDir dir;
    // "$*" joins the arguments with spaces, so this matches only if the command's own arguments
    // come before the version switches.
    script(dir / "flatpak",
           "[ \"$*\" = 'run org.libreoffice.LibreOffice --headless --version' ] && "
           "echo 'LibreOffice 24.2.1.2'");
    const LibreOffice::Command flatpak{dir / "flatpak", {"run", LibreOffice::flatpakId}, true};
    EXPECT_EQ(
        LibreOffice::working(std::vector{LibreOffice::Command{dir / "none", {}, false}, flatpak}),
        flatpak);
}

TEST(LibreOffice, AMissingLibreOfficeIsLookedForAgainAndAFoundOneKept) {
    TempDir dir;
    int lookups = 0;
    LibreOffice::Finder finder([&] {
        ++lookups;
        return std::vector<LibreOffice::Command>{{dir / "soffice", {}, false}};
    });
    EXPECT_FALSE(finder.get().has_value());
    EXPECT_FALSE(finder.get().has_value());
    script(dir / "soffice", "echo 'LibreOffice 7.4.7.2'");
    // The two misses above each ran the lookup and this call runs it a third time. The next get()
    // must reuse the result, which leaves the count at 3 after four calls.
    ASSERT_TRUE(finder.get().has_value());
    EXPECT_EQ(finder.get()->program, dir / "soffice");
    EXPECT_EQ(lookups, 3);
}

TEST(DocumentConverter, TargetsTakeTheNextFreeName) {
    TempDir dir;
    test::writeFile(dir / "report.odt", std::string());
    test::writeFile(dir / "report(2).odt", std::string());
    EXPECT_EQ(DocumentConverter::target(dir / "report.pdf", std::nullopt, ".odt"),
              dir / "report(3).odt");
    // Only the last extension is replaced, so "minutes.final" survives, and the missing target
    // folder is created by the call.
    EXPECT_EQ(DocumentConverter::target(dir / "minutes.final.pdf", dir / "new/sub", ".odt"),
              dir / "new/sub/minutes.final.odt");
    EXPECT_TRUE(fs::is_directory(dir / "new/sub"));
}

TEST(DocumentConverter, PdfToUdfOfALibreOfficePdfKeepsItsTextAndLeavesNothingBehind) {
    if (!LibreOffice::command()) GTEST_SKIP() << "LibreOffice is not installed";
    // Fetched before TMPDIR is changed, so that making the fixture leaves nothing in the folder
    // inspected below.
    const fs::path pdf = libreOfficePdf();

    // Conversions keep their temporary folders in $TMPDIR: a private one shows what is left.
    TempDir work, temp;
    test::ScopedEnv tmpdir("TMPDIR", temp.path().string());
    fs::copy_file(pdf, work / "rapor.pdf");
    // Occupies the natural output name, which forces "rapor(2).udf", and also serves as the file
    // held open below.
    test::writeFile(work / "rapor.udf", std::string("taken"));

    std::optional<test::InheritableDescriptors> open(work / "rapor.udf");
    const std::string socketLink = open->socketLink();

    // While LibreOffice runs, its processes (they name the private temporary folder in their
    // arguments) are watched for those descriptors.
    std::atomic<bool> done{false};
    // Neither container has a lock: the watcher alone touches them until it is joined, and the
    // checks read them only afterwards.
    std::set<pid_t> seen;
    std::vector<std::string> leaks;
    std::thread watcher([&] {
        while (!done) {
            for (const auto& [pid, fds] : processesMentioning(temp.path().string())) {
                seen.insert(pid);
                for (const auto& fd : fds) {
                    // The output name "rapor(2).udf" does not contain "rapor.udf", so writing the
                    // result is not mistaken for a leak.
                    if (fd == socketLink || fd.find("rapor.udf") != std::string::npos) {
                        leaks.push_back(std::to_string(pid) + " " + fd);
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // A conversion that fails (LibreOffice out of time on a loaded machine) fails the test; the
    // watcher is stopped first either way.
    const auto stopWatching = [&] {
        done = true;
        watcher.join();
    };
    fs::path udf;
    try {
        udf = DocumentConverter::pdfToUDF(work / "rapor.pdf", std::nullopt);
    } catch (...) {
        // Destroying a thread that is still joinable ends the whole program, so the join must come
        // before the exception leaves this scope.
        stopWatching();
        throw;
    }
    stopWatching();
    open.reset();

    EXPECT_EQ(udf, work / "rapor(2).udf");
    const std::string text = UdfDocument::readText(udf);
    EXPECT_NE(text.find("Merhaba İstanbul, şğüöçı ĞÜŞÖÇİ"), std::string::npos) << text;
    EXPECT_NE(text.find("İkinci satır"), std::string::npos) << text;
    // Without a sighting the leak check below would pass without having examined anything.
    EXPECT_FALSE(seen.empty()) << "no LibreOffice process was seen";
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(leaks.empty()) << leaks.front();
    EXPECT_TRUE(processesMentioning(temp.path().string()).empty()) << "soffice.bin lingers";
    for (const auto& e : fs::directory_iterator(temp.path())) {
        // rfind with position 0 tests for a prefix: it gives 0 when the name starts with
        // "tavremul_" and npos otherwise.
        EXPECT_EQ(e.path().filename().string().rfind("tavremul_", 0), std::string::npos)
            << e.path();
    }

    // A PDF LibreOffice cannot read: the text error, and again nothing left behind.
    test::writeFile(work / "bozuk.pdf", std::string("%PDF-1.4 nothing else"));
    try {
        DocumentConverter::pdfToUDF(work / "bozuk.pdf", std::nullopt);
        ADD_FAILURE() << "a damaged PDF converted";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.key(), "tools_err_pdf_text_failed");
    }
    // The failed conversion must not leave an empty or partial output under the name it would have
    // used.
    EXPECT_FALSE(fs::exists(work / "bozuk.udf"));
    for (const auto& e : fs::directory_iterator(temp.path())) {
        EXPECT_EQ(e.path().filename().string().rfind("tavremul_", 0), std::string::npos)
            << e.path();
    }
}
