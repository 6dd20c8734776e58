// An output file written through a hidden temporary file: it never replaces a file that took its
// name while it was written, leaves nothing behind when dropped or when a write fails, and names
// the output (not the temporary file) in its errors.

#include "tools/core/TemporaryOutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Debris.h"
#include "PdfToolFiles.h"
#include "TestSupport.h"
#include "foundation/DurableRename.h"
#include "foundation/TemporaryNames.h"
#include "tools/core/ToolFiles.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using test::filesIn;

TEST(TemporaryOutput, AFileThatTakesTheNameMeanwhileIsNeverReplaced) {
    test::TempDir dir;
    TemporaryOutput output(dir / "scan_gri.jpg");
    output.write(toBytes("new output"));
    // Another program (or a second run) makes the wanted file while this one is being written.
    test::writeFile(dir / "scan_gri.jpg", std::string("made meanwhile"));
    EXPECT_EQ(output.commitToFreeName(dir.path(), "scan_gri", ".jpg"), dir / "scan_gri(2).jpg");
    EXPECT_EQ(test::readText(dir / "scan_gri.jpg"), "made meanwhile");
    EXPECT_EQ(test::readText(dir / "scan_gri(2).jpg"), "new output");
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"scan_gri(2).jpg", "scan_gri.jpg"}));

    TemporaryOutput replacing(dir / "scan_gri.jpg");
    replacing.write(toBytes("replacement"));
    replacing.commit(dir / "scan_gri.jpg");
    EXPECT_EQ(test::readText(dir / "scan_gri.jpg"), "replacement");
    EXPECT_THROW(replacing.write(toBytes("late")), std::logic_error);
}

TEST(TemporaryOutput, FailuresLeaveNothingAndNameTheOutput) {
    test::TempDir dir;
    {
        TemporaryOutput dropped(dir / "a.pdf");
        dropped.write(toBytes("never committed"));
    }
    EXPECT_TRUE(filesIn(dir.path()).empty());

    try {
        TemporaryOutput output(dir / "big.pdf");
        const test::FileSizeLimit limit(1000);
        output.write(Bytes(4000, 'x'));
        ADD_FAILURE() << "the write did not fail";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_too_large);
        EXPECT_EQ(e.path1(), dir / "big.pdf");
    }
    EXPECT_TRUE(filesIn(dir.path()).empty());

    try {
        TemporaryOutput output(dir / "missing" / "c.pdf");
        ADD_FAILURE() << "a file was made in a missing folder";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(e.path1(), dir / "missing" / "c.pdf");
    }
}

// A tool killed while its output is written leaves only its hidden temporary, which the next
// start's sweep removes; an output written now, by a running process, stays untouched. A
// finished output's name is flushed with its folder before the tool reports it.
TEST(TemporaryOutput, AKilledToolLeavesNothingTheSweepKeepsAndOutputsAreDurable) {
    test::TempDir dir;
    const auto left = test::killWhenTemporaryExists([&] {
        TemporaryOutput output(dir / "birlesik.pdf");
        output.write(toBytes("%PDF-1.7 ..."));
        output.commitToFreeName(dir.path(), "birlesik", ".pdf");
    });
    ASSERT_TRUE(fs::exists(left)) << left;
    EXPECT_TRUE(left.filename().string().ends_with(".pdf.tmp")) << left;

    TemporaryOutput running(dir / "bolunmus.pdf");
    running.write(toBytes("%PDF-1.7 ..."));
    EXPECT_EQ(TemporaryNames::sweep(dir.path()), 1u);
    EXPECT_EQ(filesIn(dir.path()).size(), 1u);  // the running one's temporary

    std::vector<fs::path> flushed;
    setFolderSyncObserverForTesting([&](const fs::path& folder) { flushed.push_back(folder); });
    EXPECT_EQ(running.commitToFreeName(dir.path(), "bolunmus", ".pdf"), dir / "bolunmus.pdf");
    TemporaryOutput replacing(dir / "rapor.txt");
    replacing.write(toBytes("rapor"));
    replacing.commit(dir / "rapor.txt");
    setFolderSyncObserverForTesting({});
    EXPECT_EQ(std::count(flushed.begin(), flushed.end(), dir.path()), 2);
    EXPECT_EQ(filesIn(dir.path()).size(), 2u);
}

// Onto another file system a move copies beside the destination first: a kill during the copy
// leaves only a hidden temporary there, and the finished copy takes the first free name, never
// replacing what is there, with the folder flushed.
TEST(ToolFiles, AMoveAcrossFileSystemsTakesAFreeNameOnlyWhenCopiedWhole) {
    test::TempDir dir;
    test::SmallDisk disk(dir / "disk", "8m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is refused here";
    const std::string content(std::size_t{3} << 20, 'x');
    test::writeFile(dir / "kaynak.pdf", content);
    test::writeFile(disk.path() / "a.pdf", std::string("taken"));

    const auto left = test::killWhenTemporaryExists(
        [&] { ToolFiles::moveToFreeName(dir / "kaynak.pdf", disk.path(), "a", ".pdf"); });
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left.parent_path(), disk.path());
    EXPECT_EQ(filesIn(disk.path()), (std::vector<std::string>{left.filename().string(), "a.pdf"}));
    EXPECT_TRUE(fs::exists(dir / "kaynak.pdf"));
    TemporaryNames::sweep(disk.path());

    std::vector<fs::path> flushed;
    setFolderSyncObserverForTesting([&](const fs::path& folder) { flushed.push_back(folder); });
    const fs::path moved = ToolFiles::moveToFreeName(dir / "kaynak.pdf", disk.path(), "a", ".pdf");
    setFolderSyncObserverForTesting({});
    EXPECT_EQ(moved, disk.path() / "a(2).pdf");
    EXPECT_EQ(test::readText(moved), content);
    EXPECT_EQ(test::readText(disk.path() / "a.pdf"), "taken");
    EXPECT_FALSE(fs::exists(dir / "kaynak.pdf"));
    EXPECT_EQ(filesIn(disk.path()), (std::vector<std::string>{"a(2).pdf", "a.pdf"}));
    EXPECT_NE(std::find(flushed.begin(), flushed.end(), disk.path()), flushed.end());
}

}  // namespace
}  // namespace tavremul
