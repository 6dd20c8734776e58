// The browser clean-up: only manifests that start one of our own programs, named exactly, go, in
// table order; another program's manifest in the same folder, foreign, unreadable and
// sibling-folder manifests stay.

#include "localservices/BrowserHelper.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace tavremul;

namespace {

fs::path writeManifest(const fs::path& home, std::size_t row, const std::string& content) {
    const fs::path file = BrowserHelper::manifest(BrowserHelper::targets().at(row), home);
    fs::create_directories(file.parent_path());
    test::writeFile(file, content);
    return file;
}

TEST(BrowserHelper, RemovesOnlyManifestsOfOurOwnPrograms) {
    test::TempDir home;
    const auto& rows = BrowserHelper::targets();
    ASSERT_EQ(rows.back().browser, "Firefox");
    EXPECT_EQ(BrowserHelper::manifest(rows.back(), "/h").string(),
              "/h/.mozilla/native-messaging-hosts/com.halvendi.eimza_signer.json");
    const auto ours = BrowserHelper::ownPrograms("/home/u/.local/bin");
    ASSERT_EQ(ours, std::vector<fs::path>{"/home/u/.local/bin/tavremul"});
    struct Case {
        std::size_t row;
        std::string content;
        bool removed;
    } cases[] = {
        {0, R"({"path":"/home/u/.local/bin/tavremul"})", true},
        {1, R"({"path":"/home/u/.local/bin/other-host"})", false},  // another program beside ours
        {2, R"({"path":"/home/u/.local/bin/tavremul-old"})", false},
        {3, R"({"path":"/home/u/.local/bin"})", false},
        {4, R"({"path":"tavremul"})", false},
        {5, R"({"path":5})", false},
        {6, "not json", false},
        {7, R"({"name":"x"})", false},
        {rows.size() - 1, R"({"path":"/home/u/.local/bin/../bin//tavremul"})", true},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        const fs::path file = writeManifest(home.path(), c.row, c.content);
        if (c.removed) expected.push_back(file.string());
    }
    // A manifest that is a symbolic link goes itself; its target stays.
    test::writeFile(home / "target.json", std::string(R"({"path":"/home/u/.local/bin/tavremul"})"));
    const fs::path link = BrowserHelper::manifest(rows[8], home.path());
    fs::create_directories(link.parent_path());
    fs::create_symlink(home / "target.json", link);
    expected.insert(expected.end() - 1, link.string());

    EXPECT_EQ(BrowserHelper::unregister(home.path(), ours), expected);
    EXPECT_TRUE(fs::exists(home / "target.json"));
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(BrowserHelper::manifest(rows[c.row], home.path())), !c.removed);
    // Nothing of ours named: nothing goes.
    EXPECT_TRUE(BrowserHelper::unregister(home.path(), {}).empty());
}

}  // namespace
