// The image tools: decoding (orientation, refusals, decompression bombs), reduction, JPEG on
// white, the two compressions with the budget ladder's stop rule, and scan clean-up.

#include "app/tools/ops/ImageTools.h"

#include <sys/resource.h>

#include <QImage>
#include <QImageReader>
#include <array>

#include "../../../tools/PdfToolFiles.h"
#include "GuiTestApplication.h"
#include "TestImages.h"
#include "tools/core/ToolError.h"

TAVREMUL_GUI_TEST_APPLICATION;

namespace tavremul {
namespace {

using namespace test;
namespace fs = std::filesystem;

// The key of the ToolError that `call` throws, or "" when it throws none.
template <typename Call>
std::string toolErrorKey(Call&& call) {
    try {
        call();
    } catch (const ToolError& e) {
        return e.key();
    }
    return "";
}

// Whether a pixel is within `tolerance` of a colour (JPEG output is never exact).
::testing::AssertionResult near(QRgb pixel, int r, int g, int b, int tolerance = 6) {
    if (std::abs(qRed(pixel) - r) <= tolerance && std::abs(qGreen(pixel) - g) <= tolerance &&
        std::abs(qBlue(pixel) - b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "pixel " << qRed(pixel) << "," << qGreen(pixel) << "," << qBlue(pixel)
           << " is not near " << r << "," << g << "," << b;
}

long peakKilobytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(ImageToolsDecode, AppliesTheExifOrientation) {
    TempDir dir;
    // Stored 40 x 20, red on the left; orientation 6 means "turn 90 degrees clockwise to show".
    const Bytes plain = encoded(halves(40, 20, 20, Qt::red, Qt::blue), "jpeg", 95);
    const fs::path file = dir / "telefon.jpg";
    writeFile(file, withExifOrientation(plain, 6));

    const QImage upright = ImageTools::decode(file);
    ASSERT_EQ(upright.size(), QSize(20, 40));
    EXPECT_TRUE(near(upright.pixel(10, 5), 255, 0, 0, 40));  // the left edge is now the top
    EXPECT_TRUE(near(upright.pixel(10, 34), 0, 0, 255, 40));

    // The output carries the turned pixels and no orientation of its own.
    const auto result = ImageTools::compress(file, std::int64_t(1) << 40);
    ASSERT_TRUE(result.target);
    const QImage written = decoded(readFile(*result.target));
    ASSERT_EQ(written.size(), QSize(20, 40));
    EXPECT_TRUE(near(written.pixel(10, 5), 255, 0, 0, 40));
}

TEST(ImageToolsDecode, ReadsEveryOfferedFormat) {
    TempDir dir;
    const QImage image = halves(24, 16, 12, QColor(200, 30, 30, 255), QColor(30, 30, 200, 255));
    for (const char* format : {"png", "jpeg", "bmp", "tiff", "webp"}) {
        SCOPED_TRACE(format);
        const fs::path file = saved(dir / (std::string("resim.") + format), image, format, 95);
        const QImage back = ImageTools::decode(file);
        EXPECT_EQ(back.size(), QSize(24, 16));
        EXPECT_TRUE(near(back.pixel(3, 8), 200, 30, 30, 12));
    }
    // A one-pixel white GIF (Qt reads GIF but does not write it).
    writeFile(dir / "nokta.gif",
              Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xFF, 0xFF, 0xFF, 0,  0,
                    0,   ',', 0,   0,   0,   0,   1, 0, 1, 0, 0,    2, 2, 'D',  1,    0,    ';'});
    const QImage gif = ImageTools::decode(dir / "nokta.gif");
    EXPECT_EQ(gif.size(), QSize(1, 1));
    EXPECT_TRUE(near(gif.pixel(0, 0), 255, 255, 255, 0));
}

TEST(ImageToolsDecode, RefusesWhatItCannotRead) {
    TempDir dir;
    writeFile(dir / "metin.png", std::string("this is text, not an image"));
    writeFile(dir / "bos.jpg", std::string());
    Bytes cut = encoded(photo(64, 64), "png");
    cut.resize(40);  // the header and no pixels
    writeFile(dir / "kesik.png", cut);
    fs::create_directory(dir / "klasor.png");
    for (const char* name : {"metin.png", "bos.jpg", "kesik.png", "klasor.png", "yok.png"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(toolErrorKey([&] { ImageTools::decode(dir / name); }), "tools_err_image_open");
    }
}

TEST(ImageToolsDecode, RefusesDecompressionBombsWithoutAllocatingThem) {
    TempDir dir;
    struct Case {
        std::uint32_t width, height;
    };
    // 40 GB and 1.6 GB of pixels, from files of about a kilobyte.
    for (const Case c : {Case{100000, 100000}, Case{20000, 20000}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const fs::path file = dir / "bomba.png";
        writeFile(file, pngClaiming(c.width, c.height));
        EXPECT_LT(fs::file_size(file), 8192u);
        const long before = peakKilobytes();
        EXPECT_EQ(toolErrorKey([&] { ImageTools::decode(file); }), "tools_err_image_open");
        EXPECT_EQ(toolErrorKey([&] { ImageTools::compress(file, 75, 2000); }),
                  "tools_err_image_open");
        EXPECT_LT(peakKilobytes() - before, 32 * 1024) << "the decoder allocated the pixels";
        EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"bomba.png"});
    }
    // Qt's own allocation limit (256 MB by default, a 64-megapixel photo) is raised to ours, so
    // it refuses nothing that passed the header check.
    EXPECT_GE(std::int64_t(QImageReader::allocationLimit()) << 20, ImageTools::maxDecodedBytes);
}

TEST(ImageToolsScale, ReducesTheLongerSideAndNeverEnlarges) {
    struct Case {
        QSize source;
        int longest;
        QSize expected;
    };
    for (const Case& c :
         {Case{{4000, 3000}, 2000, {2000, 1500}}, Case{{3000, 4000}, 2000, {1500, 2000}},
          Case{{1, 5000}, 2000, {1, 2000}},  // 0.4 rounds to 0, raised to 1
          Case{{1200, 800}, 2000, {1200, 800}}, Case{{2000, 1000}, 2000, {2000, 1000}},
          Case{{3, 2}, 2, {2, 1}},  // 1.333 rounds to 1
          Case{{5, 3}, 2, {2, 1}},  // 1.2 rounds to 1
          Case{{4, 3}, 2, {2, 2}},  // 1.5 rounds half away from zero
          Case{{1200, 800}, 0, {1200, 800}}, Case{{1200, 800}, -5, {1200, 800}}}) {
        QImage image(c.source, QImage::Format_RGB32);
        image.fill(Qt::gray);
        EXPECT_EQ(ImageTools::scale(image, c.longest).size(), c.expected)
            << c.source.width() << "x" << c.source.height() << " to " << c.longest;
    }
}

TEST(ImageToolsCompress, ReducesAPhotoBesideItsSource) {
    TempDir dir;
    const fs::path source = saved(dir / "foto.jpg", photo(4000, 3000), "jpeg", 100);
    writeFile(dir / "foto_kucuk.jpg", std::string("an earlier output"));
    const auto result = ImageTools::compress(source, 75, 2000);
    ASSERT_TRUE(result.target);
    EXPECT_EQ(*result.target, dir / "foto_kucuk(2).jpg");
    EXPECT_TRUE(result.hitTarget);
    EXPECT_EQ(result.before, static_cast<std::int64_t>(fs::file_size(source)));
    EXPECT_EQ(result.after, static_cast<std::int64_t>(fs::file_size(*result.target)));
    EXPECT_LT(result.after, result.before);
    EXPECT_EQ(decoded(readFile(*result.target)).size(), QSize(2000, 1500));
    EXPECT_EQ(readText(dir / "foto_kucuk.jpg"), "an earlier output");
}

TEST(ImageToolsCompress, AFailedWriteNamesTheOutputAndLeavesNothing) {
    TempDir dir;
    const fs::path source = saved(dir / "foto.png", photo(200, 200), "png");
    try {
        const FileSizeLimit limit(1000);
        ImageTools::compress(source, std::int64_t(1) << 40);
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), dir / "foto_kucuk.jpg");
    }
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"foto.png"});
}

TEST(ImageToolsCompress, LeavesNoFileWhenTheJpegIsNotSmaller) {
    TempDir dir;
    QImage tiny(8, 8, QImage::Format_RGB32);
    tiny.fill(Qt::darkGreen);
    const fs::path source = saved(dir / "ikon.png", tiny, "png");
    const auto result = ImageTools::compress(source, 75, 2000);
    EXPECT_FALSE(result.target);
    EXPECT_TRUE(result.hitTarget);
    EXPECT_EQ(result.after, result.before);
    EXPECT_EQ(result.before, static_cast<std::int64_t>(fs::file_size(source)));
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"ikon.png"});
}

TEST(ImageToolsCompress, TransparentAreasBecomeWhite) {
    TempDir dir;
    // Left half transparent (its stored colour black), right half opaque blue; 16-pixel
    // halves keep JPEG blocks on one colour.
    const QImage image = halves(32, 32, 16, QColor(0, 0, 0, 0), QColor(0, 0, 255));
    const fs::path source = saved(dir / "logo.png", image, "png");

    const QImage viaBytes = decoded(ImageTools::jpegData(ImageTools::decode(source), 90));
    EXPECT_FALSE(viaBytes.hasAlphaChannel());
    EXPECT_TRUE(near(viaBytes.pixel(4, 16), 255, 255, 255));
    EXPECT_TRUE(near(viaBytes.pixel(27, 16), 0, 0, 255, 12));

    const auto result = ImageTools::compress(source, std::int64_t(1) << 40);
    ASSERT_TRUE(result.target);
    const QImage written = decoded(readFile(*result.target));
    EXPECT_TRUE(near(written.pixel(4, 16), 255, 255, 255));
    EXPECT_TRUE(near(written.pixel(27, 16), 0, 0, 255, 12));
}

TEST(ImageToolsCompress, BudgetLadderWritesTheFirstStepWithinTheBudget) {
    TempDir dir;
    const fs::path source = saved(dir / "tarama.jpg", photo(2600, 1800, 7), "jpeg", 95);

    // The ladder's encodings, made independently of the operation.
    struct Step {
        int side, quality;
    };
    constexpr std::array<Step, 10> ladder{{{0, 88},
                                           {0, 78},
                                           {0, 68},
                                           {2400, 70},
                                           {2000, 65},
                                           {1600, 60},
                                           {1280, 55},
                                           {1024, 48},
                                           {800, 40},
                                           {640, 32}}};
    const QImage image = ImageTools::decode(source);
    std::vector<Bytes> steps;
    for (const Step& s : ladder)
        steps.push_back(ImageTools::jpegData(ImageTools::scale(image, s.side), s.quality));
    const auto size = [&](std::size_t i) { return static_cast<std::int64_t>(steps[i].size()); };
    std::size_t smallest = 0;
    for (std::size_t i = 1; i < steps.size(); ++i)
        if (size(i) < size(smallest)) smallest = i;
    ASSERT_GT(size(0), size(3)) << "the fixture must need the ladder";

    // Stop rule: the first step within the budget; none within it: the smallest, the earliest
    // among equals.
    const auto expectedStep = [&](std::int64_t budget) {
        for (std::size_t i = 0; i < steps.size(); ++i)
            if (size(i) <= budget) return i;
        return smallest;
    };
    struct Case {
        const char* what;
        std::int64_t budget;
        bool hit;
    };
    const std::vector<Case> cases{
        {"a generous budget stops at full size, quality 88", std::int64_t(1) << 40, true},
        {"exactly step 1's size still stops there", size(0), true},
        {"one byte under step 1's size goes on", size(0) - 1, true},
        {"exactly step 4's size", size(3), true},
        {"one byte under step 4's size", size(3) - 1, true},
        {"exactly the smallest size", size(smallest), true},
        {"zero is never reached", 0, false},
        {"nor is a negative budget", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t expected = expectedStep(c.budget);
        const auto result = ImageTools::compress(source, c.budget);
        ASSERT_TRUE(result.target);
        EXPECT_EQ(*result.target, dir / "tarama_kucuk.jpg");
        EXPECT_EQ(result.hitTarget, c.hit);
        EXPECT_EQ(result.before, static_cast<std::int64_t>(fs::file_size(source)));
        EXPECT_EQ(result.after, size(expected));
        EXPECT_EQ(readFile(*result.target), steps[expected]) << "step " << expected + 1;
        fs::remove(*result.target);
    }
    EXPECT_EQ(expectedStep(size(0) - 1), 1u);
    EXPECT_GE(expectedStep(size(3) - 1), 4u);

    // Unlike the first compression, the output stays even when it is larger than the source.
    QImage tiny(8, 8, QImage::Format_RGB32);
    tiny.fill(Qt::darkGreen);
    const fs::path small = saved(dir / "ikon.png", tiny, "png");
    const auto kept = ImageTools::compress(small, std::int64_t(1) << 40);
    ASSERT_TRUE(kept.target);
    EXPECT_GT(kept.after, kept.before);
    EXPECT_TRUE(fs::exists(*kept.target));
}

// A 32 x 32 image whose left 16 columns are `left` and the rest `right`, as a PNG.
fs::path scan(const TempDir& dir, const std::string& name, QColor left, QColor right) {
    return saved(dir / name, halves(32, 32, 16, left, right), "png");
}

TEST(ImageToolsCleanUp, BlackAndWhiteThresholdsTheLuminance) {
    TempDir dir;
    struct Case {
        int threshold, dark, light;  // levels just below and at the effective threshold
    };
    for (const Case& c : {Case{150, 149, 150}, Case{0, 0, 1}, Case{300, 253, 254}}) {
        SCOPED_TRACE(c.threshold);
        const fs::path source = scan(dir, "sayfa.png", QColor(c.dark, c.dark, c.dark),
                                     QColor(c.light, c.light, c.light));
        const fs::path out =
            ImageTools::cleanUpScan(source, ImageTools::ScanMode::blackAndWhite, c.threshold, 60);
        EXPECT_EQ(out, dir / "sayfa_sb.png");
        const QImage result = decoded(readFile(out));
        EXPECT_EQ(result.pixel(3, 3), qRgb(0, 0, 0));
        EXPECT_EQ(result.pixel(28, 3), qRgb(255, 255, 255));
        fs::remove(out);
    }
    // Luminance in integers: (587 x 255) / 1000 = 149 is dark, (299 x 2 + 587 x 255) / 1000 =
    // 150 is light.
    const fs::path green = scan(dir, "yesil.png", QColor(0, 255, 0), QColor(2, 255, 0));
    const QImage result = decoded(
        readFile(ImageTools::cleanUpScan(green, ImageTools::ScanMode::blackAndWhite, 150, 60)));
    EXPECT_EQ(result.pixel(3, 3), qRgb(0, 0, 0));
    EXPECT_EQ(result.pixel(28, 3), qRgb(255, 255, 255));
}

TEST(ImageToolsCleanUp, TransparencySurvivesInPngAndTurnsWhiteInJpeg) {
    TempDir dir;
    // Transparent left, mid grey 100 right: luminance levels 0 (transparent counts as black)
    // and 100, so lo = 0 and hi = 100.
    const fs::path source = scan(dir, "imza.png", QColor(0, 0, 0, 0), QColor(100, 100, 100));

    const QImage bw = decoded(
        readFile(ImageTools::cleanUpScan(source, ImageTools::ScanMode::blackAndWhite, 150, 60)));
    ASSERT_TRUE(bw.hasAlphaChannel());
    EXPECT_EQ(qAlpha(bw.pixel(3, 3)), 0);
    EXPECT_EQ(bw.pixel(28, 3), qRgba(0, 0, 0, 255));

    const fs::path grey = ImageTools::cleanUpScan(source, ImageTools::ScanMode::grayscale, 150, 60);
    EXPECT_EQ(grey, dir / "imza_gri.jpg");
    const QImage g = decoded(readFile(grey));
    EXPECT_TRUE(near(g.pixel(3, 3), 255, 255, 255, 3));
    // 100 stretched to 255, mixed 60 %: (255 - 100) x 0.6 + 100 = 193.
    EXPECT_TRUE(near(g.pixel(28, 3), 193, 193, 193, 3));
}

TEST(ImageToolsCleanUp, LevelsStretch) {
    TempDir dir;
    // An all-white page: lo = hi = 255, divisor 1, stretched 0; mixed 60 %: 102.
    const fs::path white = scan(dir, "beyaz.png", Qt::white, Qt::white);
    const QImage g =
        decoded(readFile(ImageTools::cleanUpScan(white, ImageTools::ScanMode::grayscale, 150, 60)));
    EXPECT_TRUE(near(g.pixel(3, 3), 102, 102, 102, 2));
    EXPECT_TRUE(near(g.pixel(30, 30), 102, 102, 102, 2));

    // Document mode stretches each channel by the luminance levels: grey 60 (lo) and magenta
    // (200, 60, 200) of luminance 117 (hi); at full strength 60 goes to 0 and 200 to 255.
    const fs::path page = scan(dir, "belge.png", QColor(60, 60, 60), QColor(200, 60, 200));
    const fs::path out = ImageTools::cleanUpScan(page, ImageTools::ScanMode::document, 150, 100);
    EXPECT_EQ(out, dir / "belge_belge.jpg");
    const QImage d = decoded(readFile(out));
    EXPECT_TRUE(near(d.pixel(5, 16), 0, 0, 0, 4));
    EXPECT_TRUE(near(d.pixel(26, 16), 255, 0, 255, 8));
    // Strength 0 leaves every level as it was.
    const QImage same =
        decoded(readFile(ImageTools::cleanUpScan(page, ImageTools::ScanMode::document, 150, 0)));
    EXPECT_TRUE(near(same.pixel(5, 16), 60, 60, 60, 4));
    EXPECT_TRUE(near(same.pixel(26, 16), 200, 60, 200, 8));
    EXPECT_TRUE(fs::exists(dir / "belge_belge(2).jpg"));
}

TEST(ImageToolsEncode, DropsTheSourcesTextAndKeepsPng) {
    QImage image = halves(16, 16, 8, QColor(10, 20, 30, 128), Qt::white);
    image.setText("Author", "Ayse Yilmaz");
    const Bytes png = ImageTools::encode(image, ImageTools::ImageType::png, std::nullopt, "PNG");
    const std::string text(png.begin(), png.end());
    EXPECT_EQ(text.find("Ayse"), std::string::npos);
    const QImage back = decoded(png);
    EXPECT_EQ(back.pixelColor(2, 2), QColor(10, 20, 30, 128));
    EXPECT_EQ(toolErrorKey([] {
                  ImageTools::encode(QImage(), ImageTools::ImageType::png, std::nullopt, "PNG");
              }),
              "tools_err_image_encode");
}

}  // namespace
}  // namespace tavremul
