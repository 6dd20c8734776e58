// The browser clean-up: only manifests that point into the given folder go, in table order;
// foreign, unreadable and sibling-folder manifests stay; without a folder every manifest goes.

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

TEST(BrowserHelper, RemovesOnlyManifestsPointingIntoTheFolder) {
    test::TempDir home;
    const auto& rows = BrowserHelper::targets();
    ASSERT_EQ(rows.back().browser, "Firefox");
    EXPECT_EQ(BrowserHelper::manifest(rows.back(), "/h").string(),
              "/h/.mozilla/native-messaging-hosts/com.halvendi.eimza_signer.json");
    struct Case {
        std::size_t row;
        std::string content;
        bool removed;
    } cases[] = {
        {0, R"({"path":"/opt/tavremul/bin/host"})", true},
        {1, R"({"path":"/opt/tavremul-old/bin/host"})", false},  // sibling folder
        {2, R"({"path":"/usr/bin/other"})", false},
        {3, R"({"name":"x"})", false},
        {4, R"({"path":5})", false},
        {5, "not json", false},
        {rows.size() - 1, R"({"path":"/opt/tavremul/host"})", true},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        const fs::path file = writeManifest(home.path(), c.row, c.content);
        if (c.removed) expected.push_back(file.string());
    }
    // A manifest that is a symbolic link goes itself; its target stays.
    test::writeFile(home / "target.json", std::string(R"({"path":"/opt/tavremul/x"})"));
    const fs::path link = BrowserHelper::manifest(rows[6], home.path());
    fs::create_directories(link.parent_path());
    fs::create_symlink(home / "target.json", link);
    expected.insert(expected.end() - 1, link.string());

    EXPECT_EQ(BrowserHelper::unregister(home.path(), fs::path("/opt/tavremul/")), expected);
    EXPECT_TRUE(fs::exists(home / "target.json"));
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(BrowserHelper::manifest(rows[c.row], home.path())), !c.removed);

    // Without a folder every remaining manifest goes.
    EXPECT_EQ(BrowserHelper::unregister(home.path(), std::nullopt).size(), 5u);
    EXPECT_TRUE(BrowserHelper::unregister(home.path(), std::nullopt).empty());
}

}  // namespace
