// "--arac-sina" as the real program runs it, without a display: its report compared line for
// line with the expected lines, first in an empty folder, then again in the same folder after the
// signing self-test left its signatures there and a sample image and real signed PDFs were put
// in (every numbered output then takes its "(2)" name); its outputs opened by checkers that are
// not ours; and a folder that does not exist.
#include <gtest/gtest.h>

#include <regex>

#include "SelfTestRun.h"
#include "app/selfcheck/SigningSelfTest.h"
#include "app/selfcheck/ToolsSelfTest.h"

using namespace tavremul;
using namespace tavremul::test;
namespace fs = std::filesystem;

namespace {

void expectAcceptedByQpdf(const fs::path& folder, const std::vector<std::string>& pdfs) {
    for (const std::string& pdf : pdfs) {
        ProcessResult r = run({"qpdf", "--check", (folder / pdf).string()});
        EXPECT_EQ(r.exitCode, 0) << pdf << "\n" << r.out << r.err;
    }
}

// The verifier words a missing file with the C library's text, which follows the process's
// locale: the expected lines hold the C locale's.
struct ToolsSelfTestHome : SelfTestHome {
    ToolsSelfTestHome() {
        env["LC_ALL"] = "C.UTF-8";
        env["LANG"] = "C.UTF-8";
    }
};

// The signed PDFs come from a signing run at the current time: their stamp and signature, and
// so their size, differ by some hundred bytes from run to run, which moves the rounded sizes of
// their size reports (the indented lines). Those figures are left out of the comparison.
Lines withSignedSizesHidden(Lines lines) {
    static const std::regex figure(R"((\d+) (B|KB|MB)|%(\d+))");
    for (std::string& line : lines)
        if (line.starts_with("  Dosya boyutu:")) line = std::regex_replace(line, figure, "#");
    return lines;
}

}  // namespace

TEST(ToolsSelfTest, EmptyFolderThenSignedInputsImageAndRealPDFs) {
    ToolsSelfTestHome home;
    TempDir dir;
    const fs::path folder = dir / "arac";
    fs::create_directories(folder);

    // Empty folder: both signatures missing, images to PDF fails with both images skipped, no
    // image or real-PDF lines, the reports written all the same.
    ProcessResult first = home.run({"--arac-sina", folder.string()});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(linesOf(first.out), expectedLines("arac-sina.txt")) << first.out;
    EXPECT_EQ(first.out.back(), '\n');
    expectAcceptedByQpdf(folder,
                         {"rapor_tekli.pdf", "rapor_hata.pdf", "rapor_toplu.pdf", "ornek.pdf",
                          "ornek_dondurulmus.pdf", "ornek_numarali.pdf", "ornek_filigran.pdf",
                          "ornek_imzaalani.pdf", "ornek_numarali_dondurulmus_numarali.pdf",
                          "ornek_temiz.pdf", "ornek_numarali_dondurulmus_A4.pdf", "birlesik.pdf",
                          "birlesik_parca1.pdf", "birlesik_parca2.pdf"});
    // The unpacked archive holds the three files as they are.
    for (const char* name : {"ornek.udf", "ornek.odt", "ornek.pdf"})
        EXPECT_EQ(readFile(folder / "arsiv" / name), readFile(folder / name)) << name;
    // The text PDF carries the sample text, non-ASCII letters included.
    const std::string text = run({"pdftotext", (folder / "ornek.pdf").string(), "-"}).out;
    EXPECT_NE(text.find("Birinci paragraf — Türkçe İıŞşĞğ."), std::string::npos) << text;

    // The signing self-test leaves its signatures and signed PDFs in the same folder.
    ProcessResult signing = home.run({"--imza-sina", folder.string()});
    ASSERT_EQ(signing.exitCode, 0) << signing.err;
    writeFile(folder / "ornek.png", selfcheck::SigningSelfTest::testHandSignaturePNG());
    fs::copy_file(folder / "belge_imzali.pdf", folder / "gercek2.pdf");
    fs::copy_file(folder / "belge_imzali_bozuk.pdf", folder / "gercek1.pdf");
    // Not picked: the tests are case-sensitive and a "_" marks a tool's output.
    for (const char* ignored : {"gercek3.PDF", "Gercek4.pdf", "gercek_5.pdf"})
        fs::copy_file(folder / "belge_imzali.pdf", folder / ignored);

    ProcessResult second = home.run({"--arac-sina", folder.string()});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(withSignedSizesHidden(linesOf(second.out)),
              withSignedSizesHidden(expectedLines("arac-sina-2.txt")))
        << second.out;
    expectAcceptedByQpdf(
        folder, {"gorseller.pdf", "gorseller2.pdf", "gercek1_rapor.pdf", "gercek2_rapor.pdf",
                 "gercek2_numarali.pdf", "gercek2_filigran.pdf", "gercek2_temiz.pdf",
                 "gercek2_A4.pdf", "ornek(2).pdf", "birlesik.pdf"});
    EXPECT_FALSE(fs::exists(folder / "gercek3_rapor.PDF"));
    EXPECT_FALSE(fs::exists(folder / "Gercek4_rapor.pdf"));
    EXPECT_FALSE(fs::exists(folder / "gercek_5_rapor.pdf"));
}

TEST(ToolsSelfTest, AFolderThatDoesNotExistEndsWithStatusOneAndNoLines) {
    ToolsSelfTestHome home;
    TempDir dir;
    ProcessResult r = home.run({"--arac-sina", (dir / "yok").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("rapor_tekli.pdf"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "yok"));
}

TEST(ToolsSelfTest, SampleTextAndListNotation) {
    // 91 bytes of fixed text, then forty words; a trailing blank and no final line feed.
    const std::string sample = selfcheck::ToolsSelfTest::sampleText();
    EXPECT_EQ(sample.size(), 91u + 40 * 7);
    EXPECT_EQ(sample.substr(sample.size() - 8), " kelime ");
    struct Case {
        std::vector<std::string> elements;
        std::string written;
    } cases[] = {
        {{}, "[]"},
        {{""}, R"([""])"},
        {{"a.png: yok", "b"}, R"(["a.png: yok", "b"])"},
        {{"q\"b\\n\nr\rt\t"}, R"(["q\"b\\n\nr\rt\t"])"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(selfcheck::ToolsSelfTest::arrayNotation(c.elements), c.written);
}
