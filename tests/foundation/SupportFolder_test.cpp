#include <sys/stat.h>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "foundation/AtomicFile.h"
#include "foundation/SupportFolder.h"

using namespace tavremul;
using tavremul::test::ScopedEnv;
using tavremul::test::TempDir;

TEST(SupportFolder, FollowsXdgDataHomeAndFallsBackToHome) {
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    {
        ScopedEnv x("XDG_DATA_HOME", std::nullopt);
        EXPECT_EQ(supportFolder(), home.path() / ".local/share/Tavremul");
    }
    {
        // Relative values are invalid under the XDG rules and are ignored.
        ScopedEnv x("XDG_DATA_HOME", "relative/data");
        EXPECT_EQ(supportFolder(), home.path() / ".local/share/Tavremul");
    }
    {
        ScopedEnv x("XDG_DATA_HOME", (home.path() / "data").string());
        EXPECT_EQ(supportFolder(), home.path() / "data/Tavremul");
    }
}

TEST(SupportFolder, IsCreatedPrivateWithItsParents) {
    TempDir home;
    ScopedEnv x("XDG_DATA_HOME", (home.path() / "a/b").string());
    auto folder = ensureSupportFolder();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(ensureSupportFolder(), folder);  // a second call is harmless

    // A folder that exists open to others is made private again.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(ensureSupportFolder(), folder);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(AtomicFile, ReplacesWholeFileWithModeAndLeavesNoTemporary) {
    TempDir dir;
    auto target = dir / "state.json";
    writeFileAtomically(target, std::string_view("old"));
    writeFileAtomically(target, std::string_view("new contents"), 0600);
    EXPECT_EQ(test::readText(target), "new contents");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1);
}

TEST(AtomicFile, FailedReplaceKeepsTheOldTargetAndRemovesTheTemporary) {
    // A folder in the target's place makes the final rename fail, even for root.
    TempDir dir;
    auto target = dir / "state";
    std::filesystem::create_directory(target);
    test::writeFile(target / "inside", std::string("old"));
    EXPECT_THROW(writeFileAtomically(target, std::string_view("new")),
                 std::filesystem::filesystem_error);
    EXPECT_EQ(test::readText(target / "inside"), "old");
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, FailureIntoMissingFolderThrows) {
    TempDir dir;
    EXPECT_THROW(writeFileAtomically(dir / "missing/state.json", std::string_view("x")),
                 std::filesystem::filesystem_error);
}

TEST(ReadFileBytes, HonoursTheLimit) {
    TempDir dir;
    test::writeFile(dir / "f", std::string("12345"));
    EXPECT_EQ(readFileBytes(dir / "f", 5)->size(), 5u);
    EXPECT_FALSE(readFileBytes(dir / "f", 4).has_value());
    EXPECT_FALSE(readFileBytes(dir / "missing").has_value());
    EXPECT_FALSE(readFileBytes(dir.path()).has_value());
}
