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

TEST(SupportFolder, EveryFolderMadeInOrBelowItIsPrivate) {
    const mode_t oldMask = ::umask(022);
    TempDir home;
    ScopedEnv x("XDG_DATA_HOME", (home.path() / "data").string());
    const auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    // The folder itself, a folder in it, a deeper one (the first writer of a fresh start makes
    // the support folder): all 0700; the parents outside keep the usual mode.
    for (const char* below : {"", "gelen", "cokme/eski"}) {
        SCOPED_TRACE(below);
        std::filesystem::remove_all(home.path() / "data");
        const auto folder = supportFolder() / below;
        ensurePrivateFolder(folder);
        EXPECT_EQ(mode(supportFolder()), 0700u);
        for (auto p = folder; p != supportFolder(); p = p.parent_path()) EXPECT_EQ(mode(p), 0700u);
        EXPECT_EQ(mode(home.path() / "data"), 0755u);
    }
    // A support folder left open by an earlier start is narrowed by the next writer.
    ASSERT_EQ(::chmod(supportFolder().c_str(), 0755), 0);
    ensurePrivateFolder(supportFolder() / "gelen");
    EXPECT_EQ(mode(supportFolder()), 0700u);
    // Elsewhere (a folder a test or the user chose) the folder itself is private too.
    ensurePrivateFolder(home.path() / "other/state");
    EXPECT_EQ(mode(home.path() / "other/state"), 0700u);
    // A file in the way is an error, not a silent success.
    test::writeFile(supportFolder() / "blocked", std::string("x"));
    EXPECT_THROW(ensurePrivateFolder(supportFolder() / "blocked/inner"),
                 std::filesystem::filesystem_error);
    ::umask(oldMask);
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
