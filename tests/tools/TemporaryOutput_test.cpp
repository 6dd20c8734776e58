// An output file written through a hidden temporary file: it never replaces a file that took its
// name while it was written, leaves nothing behind when dropped or when a write fails, and names
// the output (not the temporary file) in its errors.

#include "tools/core/TemporaryOutput.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "PdfToolFiles.h"
#include "TestSupport.h"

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

}  // namespace
}  // namespace tavremul
