/*
 * Checks how the stamp settings are stored, read back and turned into positions and page lists.
 * Tests that touch files redirect the support folder first, so the user's own settings stay out of
 * play. A missing file gives silent defaults, while a file that cannot be decoded gives defaults
 * and one line on standard error. The last tests cover page selection, keeping the stamp box on
 * the page, and the separate hand signature image.
 */
#include "pdf/stamp/SignatureAppearance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "TestSupport.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using A = SignatureAppearance;

// The tests match this as a prefix; the description after it is not pinned.
const std::string warning = "imza-gorunumu.json unreadable, using defaults: ";

// load() with standard error captured.
std::pair<A, std::string> loadCapturing() {
    // Capturing must start before load() and end right after it, so the text holds what this one
    // call printed.
    testing::internal::CaptureStderr();
    A a = A::load();
    return {a, testing::internal::GetCapturedStderr()};
}

void writeSettings(const std::string& json) {
    // The support folder may not exist yet when a test writes settings without calling save()
    // first.
    fs::create_directories(A::fileURL().parent_path());
    test::writeFile(A::fileURL(), json);
}

TEST(SignatureAppearance, DefaultsWithoutAFileAndNothingLogged) {
    test::ScopedSupportFolder support;
    auto [a, err] = loadCapturing();
    EXPECT_EQ(err, "");
    EXPECT_TRUE(a.visible);
    EXPECT_TRUE(a.qrCode);
    EXPECT_EQ(a.page, A::PageChoice::last);
    EXPECT_EQ(a.pageNumber, 1);
    // The defaults are fractions of an A4 page: 36 / 595 across and 30 / 842 up.
    EXPECT_DOUBLE_EQ(a.x, 0.06050420168067227);
    EXPECT_DOUBLE_EQ(a.y, 0.035629453681710214);
    EXPECT_FALSE(a.handSignature);
    EXPECT_EQ(a.handPage, A::HandPageChoice::last);
    EXPECT_EQ(a.handPosition, A::HandPosition::bottomRight);
    EXPECT_EQ(A::fileURL(), support.folder() / "imza-gorunumu.json");
    EXPECT_EQ(A::handSignatureURL(), support.folder() / "el-imza.png");
}

TEST(SignatureAppearance, SaveWritesAllNineKeysAndLoadsBack) {
    test::ScopedSupportFolder support;
    // All nine fields are set to something other than their default, so a key that is not written
    // or not read shows up as a difference.
    A a;
    a.visible = false;
    a.qrCode = false;
    a.page = A::PageChoice::number;
    a.pageNumber = 7;
    a.x = 0.25;
    // One third has no exact decimal form, so this checks that the number is written with enough
    // digits to come back unchanged.
    a.y = 1.0 / 3.0;
    a.handSignature = true;
    a.handPage = A::HandPageChoice::all;
    a.handPosition = A::HandPosition::center;
    a.save();
    auto j = nlohmann::json::parse(test::readText(A::fileURL()));
    EXPECT_EQ(j, nlohmann::json::parse(R"({"Gorunur":false,"Karekod":false,"Sayfa":2,"SayfaNo":7,
        "X":0.25,"Y":0.3333333333333333,"ElImza":true,"ElSayfa":2,"ElKonum":4})"));
    // Needed separately because the JSON comparison treats 2 and 2.0 as equal.
    EXPECT_TRUE(j["Sayfa"].is_number_integer());
    auto [back, err] = loadCapturing();
    EXPECT_EQ(err, "");
    EXPECT_EQ(back, a);
    // Saving again replaces the file.
    A::load().save();
    EXPECT_EQ(A::load(), a);
}

TEST(SignatureAppearance, PartialAndNullKeysTakeTheirDefaults) {
    test::ScopedSupportFolder support;
    writeSettings(R"({"Gorunur": false})");
    A expected;
    expected.visible = false;
    EXPECT_EQ(A::load(), expected);

    // Null counts like an absent key, 3.0 is accepted as a whole number, and the unknown key is
    // ignored, all without a message.
    writeSettings(R"({"Gorunur": null, "Sayfa": null, "X": 0.5, "SayfaNo": 3.0, "Other": "x"})");
    expected = A{};
    expected.x = 0.5;
    expected.pageNumber = 3;
    auto [a, err] = loadCapturing();
    EXPECT_EQ(a, expected);
    EXPECT_EQ(err, "");
}

TEST(SignatureAppearance, UndecodableFileGivesDefaultsAndOneLineAndStaysAsItIs) {
    test::ScopedSupportFolder support;
    // One bad value rejects the whole file: a valid "Gorunur": false beside a wrong "Karekod" is
    // not kept. Numbers do not stand in for booleans, and 1.5 is refused where 3.0 was accepted.
    const char* bad[] = {
        R"({"Sayfa": 5})",
        R"({"ElKonum": -1})",
        R"({"X": "0.5"})",
        R"({"Sayfa": "last"})",
        R"({"Gorunur": 1})",
        R"({"SayfaNo": 1.5})",
        R"({"Karekod": "true", "Gorunur": false})",
        R"([1, 2])",
        R"({"Gorunur": fals)",
        "",
    };
    for (const char* text : bad) {
        writeSettings(text);
        auto [a, err] = loadCapturing();
        EXPECT_EQ(a, A{}) << text;
        // rfind with position 0 looks at the start alone, so this means "begins with the warning".
        EXPECT_EQ(err.rfind(warning, 0), 0u) << text << " -> " << err;
        // The extra 1 stands for the newline.
        EXPECT_GT(err.size(), warning.size() + 1) << "the line carries a description";
        EXPECT_EQ(err.back(), '\n');
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
        // Loading must not overwrite a broken file with defaults.
        EXPECT_EQ(test::readText(A::fileURL()), text);
    }
}

TEST(SignatureAppearance, SaveFailsWhenTheSupportFolderCannotBeMade) {
    test::TempDir dir;
    test::writeFile(dir / "file", std::string("not a folder"));
    // The data folder is a regular file here, so creating a directory beneath it fails.
    test::ScopedEnv env("XDG_DATA_HOME", (dir / "file").string());
    EXPECT_THROW(A{}.save(), fs::filesystem_error);
    EXPECT_THROW(A::saveHandSignature(toBytes("png")), fs::filesystem_error);
}

TEST(SignatureAppearance, HandPagesForEveryChoice) {
    struct Case {
        A::HandPageChoice choice;
        int pages;
        std::vector<int> expected;
    };
    // Pages are counted from 0, so the last of 3 is 2. Zero or negative page counts give an empty
    // list.
    const Case cases[] = {
        {A::HandPageChoice::last, 0, {}},       {A::HandPageChoice::first, 0, {}},
        {A::HandPageChoice::all, 0, {}},        {A::HandPageChoice::all, -2, {}},
        {A::HandPageChoice::last, 3, {2}},      {A::HandPageChoice::first, 3, {0}},
        {A::HandPageChoice::all, 3, {0, 1, 2}}, {A::HandPageChoice::last, 1, {0}},
    };
    for (const auto& c : cases) {
        A a;
        a.handPage = c.choice;
        EXPECT_EQ(a.handPages(c.pages), c.expected) << static_cast<int>(c.choice) << " " << c.pages;
    }
}

TEST(SignatureAppearance, StampOriginKeepsTheBoxOnThePage) {
    struct Case {
        double x, y, width, height, ex, ey;
    };
    // The box is 268 x 74, so on a 595 x 842 page the origin goes no further than (327, 768). On a
    // page 200 wide that limit would be -68; 0 wins, and the box starts at the left edge.
    const Case cases[] = {
        {36.0 / 595, 30.0 / 842, 595, 842, 36, 30},
        {1, 1, 595, 842, 327, 768},
        {-0.5, 0, 595, 842, 0, 0},
        {2, 5, 595, 842, 327, 768},
        {0.5, 0.5, 200, 842, 0, 421},
        {0.5, 0.5, 595, 50, 297.5, 0},
    };
    for (const auto& c : cases) {
        A a;
        a.x = c.x;
        a.y = c.y;
        auto o = a.stampOrigin(c.width, c.height);
        EXPECT_NEAR(o.x, c.ex, 1e-9) << c.x << " on " << c.width;
        EXPECT_NEAR(o.y, c.ey, 1e-9) << c.y << " on " << c.height;
    }
}

TEST(SignatureAppearance, HandSignatureFileIsSavedReplacedAndDeleted) {
    test::ScopedSupportFolder support;
    EXPECT_NO_THROW(A::deleteHandSignature());  // nothing there yet
    // The bytes are stored as given; this call does not require them to be a PNG.
    A::saveHandSignature(toBytes("first"));
    A::saveHandSignature(toBytes("second"));
    EXPECT_EQ(test::readText(A::handSignatureURL()), "second");
    A::deleteHandSignature();
    EXPECT_FALSE(fs::exists(A::handSignatureURL()));
    // Deleting twice must be harmless, so callers need not check whether the file exists.
    EXPECT_NO_THROW(A::deleteHandSignature());
}

}  // namespace
}  // namespace tavremul
