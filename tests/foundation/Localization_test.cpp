/*
 * Checks how interface texts are found, filled and switched between Turkish and English, and how
 * the folder that holds them is located. The fixture writes small tables into a temporary folder,
 * points AppPaths at it and fixes the locale variables, so its tests start out in Turkish whatever
 * the machine's own locale. The language choice is shared state that outlives a single call, so
 * tests of the stored choice change the file or the environment first, then call
 * resetForTesting(), and only then ask for the result. The remaining tests need no fixture: they
 * pass their input directly, set their own variables, or read the shipped tables from the source
 * tree.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "foundation/Localization.h"

using namespace tavremul;
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::ScopedSupportFolder;
using test::TempDir;

namespace {

// Creates missing parent folders and accepts an existing folder, so several tables can go into one
// language folder.
void writeTable(const fs::path& folder, const std::string& table, const nlohmann::json& j) {
    fs::create_directories(folder);
    test::writeFile(folder / (table + ".json"), j.dump());
}

// A strings folder of our own, and a support folder, for each test.
class LocalizationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The values differ by table so that a result shows where it was found: "both" gives
        // "yerel" from Localizable but "imza" from Sign, and "blank" has real text only in Sign.
        writeTable(strings.path() / "tr.lproj", "Localizable",
                   {{"both", "yerel"}, {"fmt", "%@ dosya, %2$@ önce %1$@"}, {"blank", "\x01"}});
        writeTable(strings.path() / "tr.lproj", "Sign", {{"both", "imza"}, {"blank", "boş"}});
        writeTable(strings.path() / "tr.lproj", "Desk", {{"desk_only", "masa"}});
        writeTable(strings.path() / "en.lproj", "Localizable", {{"both", "local"}});
        AppPaths::setStringsBundleForTesting(strings.path());
    }
    // The override is set through a static call and would outlive the fixture, leaving later tests
    // with the path of a temporary folder that is gone.
    void TearDown() override { AppPaths::setStringsBundleForTesting({}); }

    TempDir strings;
    ScopedSupportFolder support;
    // These variables can outrank LANG, so they are unset and LANG alone decides. As members they
    // are in place before SetUp() runs and are restored after TearDown().
    ScopedEnv language{"LANGUAGE", std::nullopt};
    ScopedEnv lcAll{"LC_ALL", std::nullopt};
    ScopedEnv lcMessages{"LC_MESSAGES", std::nullopt};
    ScopedEnv lang{"LANG", "tr_TR.UTF-8"};
};

}  // namespace

TEST_F(LocalizationTest, SearchesTheTablesInOrder) {
    EXPECT_EQ(localizedFormat("desk_only"), "masa");  // found after seven tables miss
    EXPECT_EQ(localizedFormat("both"), "yerel");      // Localizable wins over Sign
    EXPECT_EQ(localizedFormat("blank"), "boş");       // U+0001 counts as missing
    EXPECT_EQ(localizedFormat("no_such_key"), "no_such_key");
}

TEST_F(LocalizationTest, FillsSequentialAndPositionalArguments) {
    // The plain %@ takes the first argument, %2$@ the second, and %1$@ the first again, so one
    // argument can appear twice. The number 5 is turned into text on the way.
    EXPECT_EQ(localizedFormat("fmt", "3", 5), "3 dosya, 5 önce 3");
    EXPECT_EQ(localizedFormat("no_such_key", "x"), "no_such_key");
}

// The arguments are already text, so %d, %ld, %lld, %u and %s simply take the next one. Whatever
// cannot be filled stays as written: a position past the last argument, a lone percent sign at the
// end, or an unknown letter such as %x, even with an argument at hand.
TEST(FillPlaceholders, Cases) {
    struct Case {
        const char* format;
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {
        {"%@ / %@", {"a", "b"}, "a / b"},
        {"%2$@ %1$@", {"a", "b"}, "b a"},
        {"%d%% tamam", {"40"}, "40% tamam"},
        {"%ld, %lld, %u, %s", {"1", "2", "3", "x"}, "1, 2, 3, x"},
        {"%@ %@", {"only"}, "only %@"},  // a missing argument leaves its placeholder
        {"%3$@", {"a"}, "%3$@"},
        {"100%", {}, "100%"},
        {"%q", {}, "%q"},
        {"%x", {"a"}, "%x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fillPlaceholders(c.format, c.args), c.expected) << c.format;
    }
}

// Blanks and line ends around the stored code are ignored, but the code itself must match exactly.
// Anything else gives way to the system language, and a system language that is neither Turkish
// nor English ends in "en".
TEST_F(LocalizationTest, StoredLanguageChoice) {
    struct Case {
        std::optional<std::string> file;
        std::string systemLang;
        std::string expected;
    } cases[] = {
        {"en\n", "tr_TR.UTF-8", "en"},       {" tr \n", "en_US.UTF-8", "tr"},
        {"EN", "tr_TR.UTF-8", "tr"},  // case matters: falls back to the system language
        {"de", "en_GB.UTF-8", "en"},         {"", "tr_TR.UTF-8", "tr"},
        {std::nullopt, "tr_TR.UTF-8", "tr"}, {std::nullopt, "de_DE.UTF-8", "en"},
    };
    for (const auto& c : cases) {
        // Without this, a case that has no file would read the one left by the case before it.
        fs::remove_all(support.folder());
        if (c.file) {
            fs::create_directories(support.folder());
            test::writeFile(support.folder() / "language.txt", *c.file);
        }
        ScopedEnv l("LANG", c.systemLang);
        // Comes after the file and LANG are in place, so that resolved() works from this case and
        // not from the previous answer.
        AppLanguage::resetForTesting();
        EXPECT_EQ(AppLanguage::resolved().code, c.expected) << c.file.value_or("(none)");
    }
}

TEST(AppLanguageSystem, FirstPreferredLanguageDecides) {
    EXPECT_EQ(AppLanguage::systemLanguageFrom({"tr-TR"}), "tr");
    EXPECT_EQ(AppLanguage::systemLanguageFrom({"TR"}), "tr");
    EXPECT_EQ(AppLanguage::systemLanguageFrom({"tr_TR.UTF-8"}), "tr");
    // Only the first entry counts: "tr" further down the list does not win over "en-GB".
    EXPECT_EQ(AppLanguage::systemLanguageFrom({"en-GB", "tr"}), "en");
    EXPECT_EQ(AppLanguage::systemLanguageFrom({"de-DE"}), "en");
    EXPECT_EQ(AppLanguage::systemLanguageFrom({}), "en");
}

TEST(AppLanguageSystem, PreferredLanguagesFromTheEnvironment) {
    ScopedEnv lcMessages("LC_MESSAGES", std::nullopt);
    {
        // LANGUAGE is a colon-separated list, so "tr:en" gives two entries, and the locale from
        // LANG follows them unshortened.
        ScopedEnv a("LANGUAGE", "tr:en");
        ScopedEnv b("LC_ALL", std::nullopt);
        ScopedEnv c("LANG", "en_US.UTF-8");
        EXPECT_EQ(AppLanguage::preferredLanguages(),
                  (std::vector<std::string>{"tr", "en", "en_US.UTF-8"}));
    }
    {
        // Under the C locale LANGUAGE is ignored, as gettext does.
        ScopedEnv a("LANGUAGE", "tr");
        ScopedEnv b("LC_ALL", "C");
        EXPECT_TRUE(AppLanguage::preferredLanguages().empty());
        EXPECT_EQ(AppLanguage::systemLanguage(), "en");
    }
    {
        ScopedEnv a("LANGUAGE", std::nullopt);
        // LC_ALL outranks LANG, so the English value below has no effect.
        ScopedEnv b("LC_ALL", "tr_TR.UTF-8");
        ScopedEnv c("LANG", "en_US.UTF-8");
        EXPECT_EQ(AppLanguage::systemLanguage(), "tr");
    }
}

TEST_F(LocalizationTest, SetSwitchesAndStores) {
    AppLanguage::resetForTesting();
    ASSERT_EQ(AppLanguage::resolved().code, "tr");
    // An unknown code and the language already in use both return false, and neither creates the
    // file.
    EXPECT_FALSE(AppLanguage::set("fr"));
    EXPECT_FALSE(AppLanguage::set("tr"));
    EXPECT_FALSE(fs::exists(support.folder() / "language.txt"));

    EXPECT_TRUE(AppLanguage::set("en"));
    EXPECT_EQ(localizedFormat("both"), "local");
    EXPECT_EQ(test::readText(support.folder() / "language.txt"), "en");

    // The stored choice is what the next start reads.
    AppLanguage::resetForTesting();
    // LANG still says Turkish here, so "en" can only come from the file.
    EXPECT_EQ(AppLanguage::resolved().code, "en");
}

TEST_F(LocalizationTest, SetStillSwitchesWhenTheChoiceCannotBeStored) {
    TempDir blocked;
    test::writeFile(blocked / "file", std::string("x"));
    // The path runs through a regular file, so creating the folder fails even for root, whom
    // permission bits would not stop.
    ScopedEnv xdg("XDG_DATA_HOME", (blocked.path() / "file/below").string());
    AppLanguage::resetForTesting();
    ASSERT_EQ(AppLanguage::resolved().code, "tr");
    testing::internal::CaptureStderr();
    // The result reports the switch, not the saving; the failed save shows only as one line on
    // stderr.
    EXPECT_TRUE(AppLanguage::set("en"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("language store: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(AppLanguage::resolved().code, "en");
}

TEST_F(LocalizationTest, MissingLanguageFolderUsesBaseStrings) {
    writeTable(strings.path(), "Localizable", {{"both", "base"}});
    // With no folder for English, the lookup falls back to the table at the top of the strings
    // folder.
    fs::remove_all(strings.path() / "en.lproj");
    AppPaths::setStringsBundleForTesting(strings.path());
    ASSERT_TRUE(AppLanguage::set("en"));
    EXPECT_EQ(localizedFormat("both"), "base");
}

TEST(AppPaths, FindsTheNearestResourcesAboveTheExecutableThroughLinks) {
    TempDir root;
    fs::create_directories(root / "app/resources/tr.lproj");
    fs::create_directories(root / "app/bin");
    fs::create_directories(root / "elsewhere/bin");
    test::writeFile(root / "app/bin/tavremul", std::string("#!"));
    fs::create_symlink(root / "app/bin/tavremul", root / "elsewhere/bin/tavremul");
    // Made canonical because the temporary folder may itself be reached through a link.
    auto expected = fs::canonical(root / "app/resources");
    EXPECT_EQ(AppPaths::findStringsBundle(root / "app/bin/tavremul"), expected);
    // No resources folder lies above elsewhere/bin, so this passes only if the link is resolved
    // before the search climbs.
    EXPECT_EQ(AppPaths::findStringsBundle(root / "elsewhere/bin/tavremul"), expected);

    // An installed layout: <prefix>/bin and <prefix>/share/tavremul/resources.
    fs::create_directories(root / "usr/share/tavremul/resources/en.lproj");
    fs::create_directories(root / "usr/bin");
    test::writeFile(root / "usr/bin/tavremul", std::string("#!"));
    EXPECT_EQ(AppPaths::findStringsBundle(root / "usr/bin/tavremul"),
              fs::canonical(root / "usr/share/tavremul/resources"));
}

TEST(StringTables, ShippedTablesAreValidAndKeyForKey) {
    fs::path resources = test::sourceDir() / "resources";
    for (const auto& table : stringTables) {
        nlohmann::json tables[2];
        const char* langs[2] = {"tr", "en"};
        for (int i = 0; i < 2; ++i) {
            fs::path file = resources / (std::string(langs[i]) + ".lproj") / (table + ".json");
            ASSERT_TRUE(fs::exists(file)) << file;
            tables[i] = nlohmann::json::parse(test::readText(file));
            ASSERT_TRUE(tables[i].is_object()) << file;
            for (auto& [key, value] : tables[i].items()) {
                EXPECT_TRUE(value.is_string() && !value.get<std::string>().empty())
                    << file << ": " << key;
            }
        }
        // Compared in both directions, since one pass would miss keys that only the other language
        // has.
        for (auto& [key, value] : tables[0].items())
            EXPECT_TRUE(tables[1].contains(key)) << "en." << table << " lacks " << key;
        for (auto& [key, value] : tables[1].items())
            EXPECT_TRUE(tables[0].contains(key)) << "tr." << table << " lacks " << key;
    }
}

TEST(AppInfo, VersionIsTheBuildVersion) {
    EXPECT_FALSE(AppInfo::version().empty());
    EXPECT_NE(AppInfo::version(), "\u2014");
}
