// The size report against pdfimages -list (image count, dimensions, stored sizes and their
// order), its tips, its size texts, and files it can only partly read.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>
#include <string>

#include "PdfToolFiles.h"
#include "TestSupport.h"
#include "foundation/Localization.h"
#include "tools/core/PdfTools.h"
#include "tools/core/ToolError.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using test::PdfBuilder;

std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random() & 0xFF);
    return out;
}

// A one-page file that draws every image, plus font programs and other streams that no page
// uses (they count all the same).
struct Content {
    std::vector<std::pair<int, int>> images;  // width x height of RGB images, data incompressible
    std::vector<std::size_t> cffFonts;        // byte counts of /Subtype /Type1C programs
    std::size_t padding = 0;                  // one more unused content stream
};

std::string reportFile(const Content& c) {
    PdfBuilder b;
    b.set(1, "<</Type /Catalog /Pages 2 0 R>>");
    b.set(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
    std::string xobjects, draw;
    int next = 10;
    for (std::size_t i = 0; i < c.images.size(); ++i) {
        const auto [w, h] = c.images[i];
        const Bytes z = Flate::deflate(
            toBytes(noise(static_cast<std::size_t>(w) * h * 3, static_cast<unsigned>(i))));
        b.set(next, PdfBuilder::stream("/Type /XObject /Subtype /Image /Width " +
                                           std::to_string(w) + " /Height " + std::to_string(h) +
                                           " /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                                           "/Filter /FlateDecode",
                                       std::string(z.begin(), z.end())));
        xobjects += "/Im" + std::to_string(i) + " " + std::to_string(next++) + " 0 R ";
        draw += "q 20 0 0 20 " + std::to_string(20 * (i % 20)) + " 100 cm /Im" + std::to_string(i) +
                " Do Q\n";
    }
    for (std::size_t i = 0; i < c.cffFonts.size(); ++i)
        b.set(next++, PdfBuilder::stream("/Subtype /Type1C", noise(c.cffFonts[i], 100 + i)));
    if (c.padding) b.set(next++, PdfBuilder::stream("", std::string(c.padding, ' ')));
    b.set(3,
          "<</Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
          "/Resources <</XObject <<" +
              xobjects + ">>>>>>");
    b.set(4, PdfBuilder::stream("", draw));
    return b.bytes("/Root 1 0 R");
}

// pdfimages' size column ("37.5K", "1.2M", "812B") in bytes.
double pdfimagesBytes(const std::string& text) {
    const double value = test::decimal(text);
    switch (text.back()) {
        case 'K':
            return value * 1024;
        case 'M':
            return value * 1048576;
        default:
            return value;
    }
}

TEST(PdfSizeReport, AgreesWithPdfimages) {
    test::TempDir dir;
    Content c;
    // Twelve sizes far enough apart for pdfimages' rounded sizes to order them, in an order that
    // the report must sort.
    for (int i = 0; i < 12; ++i) {
        const int j = (i * 7) % 12;
        c.images.push_back({40 + 10 * j, 30 + 4 * j});
    }
    const fs::path file = dir / "images.pdf";
    test::writeFile(file, reportFile(c));
    const std::string report = PdfTools::sizeReport(file);

    struct Listed {
        double bytes;
        std::string size;
    };
    std::vector<Listed> listed;
    const std::string list = test::run({"pdfimages", "-list", file.string()}).out;
    static const std::regex row(
        R"(^\s*\d+\s+\d+\s+image\s+(\d+)\s+(\d+)\s.*\s([\d.]+[BKM])\s+[\d.]+%\s*$)");
    std::istringstream lines(list);
    std::string line;
    double total = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        listed.push_back({pdfimagesBytes(m[3]), m[1].str() + "\u00D7" + m[2].str() + " px"});
        total += listed.back().bytes;
    }
    ASSERT_EQ(listed.size(), 12u) << list;
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Listed& a, const Listed& b) { return a.bytes > b.bytes; });

    // The images row: their bytes and count.
    const std::regex imagesRow(localizedFormat("tools_report_images") + R"(:\s+(\d+) KB\s+.*\()" +
                               "12");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, imagesRow)) << report;
    EXPECT_NEAR(test::decimal(m[1]), total / 1024, 1.5);
    // The eight largest, largest first, each with its size and dimensions.
    std::vector<std::string> block;
    static const std::regex bullet("  \u2022 (\\d+) KB +(\\d+\u00D7\\d+ px)");
    for (std::sregex_iterator it(report.begin(), report.end(), bullet), end; it != end; ++it)
        block.push_back((*it)[2]);
    ASSERT_EQ(block.size(), 8u) << report;
    int k = 0;
    for (std::sregex_iterator it(report.begin(), report.end(), bullet), end; it != end; ++it, ++k) {
        EXPECT_EQ((*it)[2].str(), listed[k].size);
        EXPECT_NEAR(test::decimal((*it)[1]), listed[k].bytes / 1024, 1.5);
    }
    EXPECT_NE(report.find(localizedFormat("tools_report_tip_images")), std::string::npos);
}

TEST(PdfSizeReport, TipsAndSizeTexts) {
    test::TempDir dir;
    const struct {
        const char* name;
        Content content;
        const char* tip;
    } cases[] = {
        {"fonts.pdf", {{{100, 341}}, {300 * 1024}, 0}, "tools_report_tip_fonts"},
        {"balanced.pdf", {{}, {200 * 1024}, 0}, "tools_report_tip_balanced"},
        {"plain.pdf", {{}, {}, 1000}, "tools_report_tip_balanced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(dir / c.name, reportFile(c.content));
        const std::string report = PdfTools::sizeReport(dir / c.name);
        EXPECT_EQ(report.substr(report.rfind('\n') + 1), localizedFormat(c.tip));
        // Without images there is no block of largest images: the content row, an empty line,
        // the tip.
        const bool images = !c.content.images.empty();
        EXPECT_EQ(report.find(localizedFormat("tools_report_largest_images")) != std::string::npos,
                  images);
    }

    // Size texts: the file-size line of files padded to exact sizes.
    const struct {
        std::size_t size;
        const char* text;
    } sizes[] = {{800, "800 B"}, {1536, "2 KB"}, {5500000, "5.2 MB"}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.size);
        Content c;
        c.padding = s.size > 100000 ? s.size - 2000 : 0;
        std::string bytes = reportFile(c);
        ASSERT_LE(bytes.size(), s.size);
        bytes.append(s.size - bytes.size(), '\n');
        test::writeFile(dir / "sized.pdf", bytes);
        const std::string report = PdfTools::sizeReport(dir / "sized.pdf");
        EXPECT_EQ(report.substr(0, report.find('\n')),
                  localizedFormat("tools_report_file_size", s.text, "1"));
    }
}

// LibreOffice embeds TrueType programs, whose own dictionaries hold only their lengths: they are
// fonts because a descriptor points at them, also from inside an object stream.
TEST(PdfSizeReport, CountsEmbeddedFontProgramsAsFonts) {
    test::TempDir dir;
    const fs::path plain = test::libreOfficePdf();
    const fs::path packed = dir / "packed.pdf";
    test::runOk({"qpdf", "--object-streams=generate", plain.string(), packed.string()});
    const std::string fonts = test::run({"pdffonts", plain.string()}).out;
    int embedded = 0;
    std::istringstream lines(fonts);
    std::string line;
    static const std::regex row(R"(\s(yes|no)\s+(yes|no)\s+(yes|no)\s+\d+\s+\d+\s*$)");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, row) && m[1] == "yes") ++embedded;
    }
    ASSERT_GT(embedded, 0) << fonts;
    for (const fs::path& file : {plain, packed}) {
        SCOPED_TRACE(file.filename().string());
        const std::string report = PdfTools::sizeReport(file);
        EXPECT_NE(report.find(localizedFormat("tools_report_count", std::to_string(embedded))),
                  std::string::npos)
            << report;
        const std::regex fontsRow(localizedFormat("tools_report_fonts") + R"(:\s+(\d+) KB)");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(report, m, fontsRow)) << report;
        EXPECT_GT(std::stoi(m[1]), 5);
    }
}

TEST(PdfSizeReport, DamagedPageTreeStillGetsAReportButAnUnreadableFileFails) {
    test::TempDir dir;
    std::string bytes = reportFile({{{10, 10}}, {}, 0});
    bytes.replace(bytes.find("/Pages 2 0 R"), 12, "/Pages 2 0 Q");
    test::writeFile(dir / "tree.pdf", bytes);
    const std::string report = PdfTools::sizeReport(dir / "tree.pdf");
    EXPECT_EQ(report.substr(0, report.find('\n')),
              localizedFormat("tools_report_file_size",
                              std::to_string(fs::file_size(dir / "tree.pdf")) + " B", "0"));
    EXPECT_NE(report.find("10\u00D710 px"), std::string::npos);

    test::writeFile(dir / "text.pdf", std::string("just text"));
    try {
        PdfTools::sizeReport(dir / "text.pdf");
        ADD_FAILURE() << "a report on a file that is not a PDF";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.message(), localizedFormat("core_pdf_parse_failed", "no startxref"));
    }
    EXPECT_THROW(PdfTools::sizeReport(dir / "missing.pdf"), fs::filesystem_error);
}

}  // namespace
}  // namespace tavremul
