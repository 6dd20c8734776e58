// Text to PDF, read back by poppler: pages of 53 lines, the embedded font, Turkish letters,
// wrapping at 495 points, line ends, and a destination that cannot be written.

#include "app/tools/ops/TextPDF.h"

#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <regex>
#include <thread>

#include "../../../tools/PdfToolFiles.h"
#include "GuiTestApplication.h"

TAVREMUL_GUI_TEST_APPLICATION;

namespace tavremul {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Numbers run from 1 to count, so the last line names the total. The last line gets no line end,
// which keeps the text at exactly count lines: a count of 2 gives "Satır 1", a line feed, "Satır
// 2".
std::string numberedLines(int count, const std::string& text = "Satır") {
    std::string out;
    for (int i = 1; i <= count; ++i)
        out += text + " " + std::to_string(i) + (i < count ? "\n" : "");
    return out;
}

// The text lines poppler finds, with their box (points, y from the top) and their words.
struct Line {
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    std::vector<std::string> words;
    // Runs parallel to words: entry n is the width in points of word n.
    std::vector<double> wordWidths;
    // Joins words with single spaces, so runs of spaces in the source cannot be seen through this.
    std::string text() const {
        std::string s;
        for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
        return s;
    }
};

// Passes the page as both first and last, so one page is read. Lines come back in the order
// poppler lists them, and a page without text gives an empty vector.
std::vector<Line> linesOf(const fs::path& pdf, int page) {
    const std::string xml =
        pdfText(pdf, {"-bbox-layout", "-f", std::to_string(page), "-l", std::to_string(page)});
    // Groups 1 to 4 are the box and group 5 the words inside. [\s\S] is used because a dot does
    // not match line ends in this regex grammar, and the lazy *? stops at the nearest closing tag
    // instead of swallowing later lines.
    static const std::regex lineRe(
        R"re(<line xMin="([-\d.]+)" yMin="([-\d.]+)" xMax="([-\d.]+)" yMax="([-\d.]+)">([\s\S]*?)</line>)re");
    // Captures just the horizontal extent and the text. XML entities are not decoded, so a word
    // containing an ampersand would not compare equal to its source.
    static const std::regex wordRe(
        R"re(<word xMin="([-\d.]+)" yMin="[-\d.]+" xMax="([-\d.]+)" yMax="[-\d.]+">([^<]*)</word>)re");
    std::vector<Line> lines;
    for (std::sregex_iterator it(xml.begin(), xml.end(), lineRe), end; it != end; ++it) {
        Line line{
            decimal((*it)[1]), decimal((*it)[2]), decimal((*it)[3]), decimal((*it)[4]), {}, {}};
        // The word iterators point into this string, so it needs a name and must live until the
        // inner loop ends.
        const std::string body = (*it)[5];
        for (std::sregex_iterator w(body.begin(), body.end(), wordRe); w != end; ++w) {
            line.words.push_back((*w)[3]);
            line.wordWidths.push_back(decimal((*w)[2]) - decimal((*w)[1]));
        }
        lines.push_back(line);
    }
    return lines;
}

TEST(TextPDF, FiftyThreeLinesFillAPage) {
    TempDir dir;
    struct Case {
        int lines;
        int pages;
    };
    for (const Case c : {Case{53, 1}, Case{54, 2}}) {
        SCOPED_TRACE(c.lines);
        const fs::path pdf = dir / "metin.pdf";
        TextPDF::write(numberedLines(c.lines), pdf);
        expectQpdfClean(pdf);
        EXPECT_EQ(pageCount(pdf), c.pages);
        EXPECT_EQ(pdfinfo(pdf)["Page size"].substr(0, 13), "595 x 842 pts");
        const std::vector<Line> last = linesOf(pdf, c.pages);
        ASSERT_FALSE(last.empty());
        // Each page starts 50 points below its top edge, lines 14 points apart, at x = 50.
        EXPECT_NEAR(last.front().yMin, 50, 1.0);
        EXPECT_NEAR(last.front().xMin, 50, 0.5);
        // With 53 lines the last one lies at 50 + 14 x 52 = 778; with 54 the second page holds a
        // single line, at 50. The subtraction is unsigned and relies on the emptiness check above.
        EXPECT_NEAR(last.back().yMin, 50 + 14.0 * (last.size() - 1), 1.0);
        EXPECT_EQ(last.back().text(), "Satır " + std::to_string(c.lines));
    }
    // An empty text is one blank page.
    TextPDF::write("", dir / "bos.pdf");
    expectQpdfClean(dir / "bos.pdf");
    EXPECT_EQ(pageCount(dir / "bos.pdf"), 1);
}

TEST(TextPDF, EmbedsItsFontAndGivesTheTurkishTextBack) {
    TempDir dir;
    // The empty entry checks that a blank line keeps its place between its neighbours.
    const std::vector<std::string> lines{"Çağrı Öztürk şu işi üstlendi: ĞÜŞİÖÇ ğüşıöç",
                                         "İstanbul, Iğdır ve Şırnak", "", "Son satır 5070"};
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    const fs::path pdf = dir / "turkce.pdf";
    TextPDF::write(text, pdf);

    const ProcessResult fonts = run({"pdffonts", pdf.string()});
    ASSERT_EQ(fonts.exitCode, 0) << fonts.err;
    std::istringstream rows(fonts.out);
    std::string row, header, rule;
    std::getline(rows, header);
    std::getline(rows, rule);
    int found = 0;
    while (std::getline(rows, row)) {
        ++found;
        EXPECT_NE(row.find("LiberationSans"), std::string::npos) << row;
        // pdffonts prints aligned columns, so the offset of "emb" in the header is also where each
        // row holds its yes or no.
        const auto emb = header.find("emb");
        ASSERT_NE(emb, std::string::npos);
        EXPECT_EQ(row.substr(emb, 3), "yes") << row;
    }
    // One row means the whole text, Turkish letters included, is drawn from a single font with no
    // fallback.
    EXPECT_EQ(found, 1) << fonts.out;

    std::istringstream extracted(pdfText(pdf, {"-layout"}));
    std::vector<std::string> back;
    std::string line;
    while (std::getline(extracted, line)) {
        // Removes the margin that -layout renders as spaces and the form feed poppler puts at a
        // page's end. On a blank line the search returns npos, so this clears the line; the next
        // erase then starts at npos + 1, which wraps to 0 and is harmless.
        line.erase(0, line.find_first_not_of(" \f"));
        line.erase(line.find_last_not_of(' ') + 1);
        back.push_back(line);
    }
    ASSERT_GE(back.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(back[i], lines[i]);
}

TEST(TextPDF, WrapsLongLinesAtSpacesWithin495Points) {
    TempDir dir;
    std::string paragraph;
    // Copies are joined by exactly one space, so the wrapped lines joined the same way can be
    // compared with the paragraph as a whole.
    for (int i = 0; i < 8; ++i)
        paragraph += std::string(i ? " " : "") +
                     "Bu uzun paragraf satır genişliğini aşar ve boşluklardan bölünür; her parça "
                     "dört yüz doksan beş puntoya sığmalıdır.";
    const std::string longWord(120, 'W');  // about 1100 points
    const fs::path pdf = dir / "paragraf.pdf";
    TextPDF::write(paragraph + "\nkısa\n" + longWord + " sonra", pdf);
    expectQpdfClean(pdf);

    const std::vector<Line> lines = linesOf(pdf, 1);
    ASSERT_GE(lines.size(), 5u);
    // The space is 569 units wide in a font of 2048 units per em, which gives about 2.92 points at
    // size 10.5.
    const double space = 10.5 * 569 / 2048;  // Liberation Sans's space
    std::string joined;
    std::size_t i = 0;
    // The short line "kısa" marks the end of the paragraph. The ASSERT_LT inside keeps both
    // lines[i + 1] and the next loop test within range if that marker never turns up.
    for (; lines[i].text() != "kısa"; ++i) {
        ASSERT_LT(i + 1, lines.size());
        SCOPED_TRACE(lines[i].text());
        joined += (joined.empty() ? "" : " ") + lines[i].text();
        EXPECT_NEAR(lines[i].yMin, 50 + 14.0 * i, 1.0);
        EXPECT_LE(lines[i].xMax, 545.01);
        // The break is where the next word would no longer fit.
        if (lines[i + 1].text() != "kısa") {
            // Proves that no line breaks too early. A line ending at x = 520 has used 470 points,
            // so with the space the next word must be wider than about 22.1. The paragraph's last
            // line is exempt because a line end, not the width, stops it.
            EXPECT_GT(lines[i].xMax - 50 + space + lines[i + 1].wordWidths.front(), 495);
        }
    }
    EXPECT_GE(i, 4u);
    EXPECT_EQ(joined, paragraph);
    // A word wider than the text width stands alone and runs past the margin (and the page's
    // edge, where poppler stops reading it).
    ASSERT_EQ(lines.size(), i + 3);
    // rfind with position 0 is a prefix test: poppler may return fewer letters than were written,
    // but they must be the beginning of the long word.
    EXPECT_EQ(longWord.rfind(lines[i + 1].text(), 0), 0u) << lines[i + 1].text();
    EXPECT_GT(lines[i + 1].xMax, 590);
    EXPECT_EQ(lines[i + 2].text(), "sonra");
}

TEST(TextPDF, WrapKeepsRunsOfSpacesAndDropsOneAtABreak) {
    // The image serves only as the paint device whose resolution the metrics use.
    QImage device(10, 10, QImage::Format_RGB32);
    QFont font;
    font.setPointSizeF(10.5);
    const QFontMetricsF metrics(font, &device);
    const QString line = QStringLiteral("aaa  bbb");
    // A width exactly equal to the line's own still fits, so the limit is inclusive.
    EXPECT_EQ(TextPDF::wrap(line, metrics, metrics.horizontalAdvance(line)),
              std::vector<QString>{line});
    // This width holds "aaa", both spaces and one b, but not "bbb". The break consumes one of the
    // two spaces and the other stays at the end of the first piece.
    EXPECT_EQ(TextPDF::wrap(line, metrics, metrics.horizontalAdvance(QStringLiteral("aaa  b"))),
              (std::vector<QString>{QStringLiteral("aaa "), QStringLiteral("bbb")}));
    EXPECT_EQ(TextPDF::wrap(QString(), metrics, 100), std::vector<QString>{QString()});
    // Even a width of 0 yields the word, since one that cannot fit anywhere still gets a line of
    // its own.
    EXPECT_EQ(TextPDF::wrap(QStringLiteral("x"), metrics, 0),
              std::vector<QString>{QStringLiteral("x")});
}

TEST(TextPDF, CarriageReturnLineFeedEndsALineLikeLineFeed) {
    TempDir dir;
    TextPDF::write("bir\r\niki\r\n\r\nüç", dir / "crlf.pdf");
    TextPDF::write("bir\niki\n\nüç", dir / "lf.pdf");
    TextPDF::write("bir\riki", dir / "cr.pdf");
    const std::string lf = pdfText(dir / "lf.pdf", {"-layout"});
    EXPECT_EQ(pdfText(dir / "crlf.pdf", {"-layout"}), lf);
    // Equality alone would also hold if both files lost the blank line, so its presence is checked
    // separately.
    EXPECT_NE(lf.find("iki\n\n"), std::string::npos) << lf;
    EXPECT_EQ(linesOf(dir / "cr.pdf", 1).size(), 1u);  // a lone CR starts no line
}

TEST(TextPDF, ReplacesAFileAndReportsAFolderThatIsNotThere) {
    TempDir dir;
    const fs::path pdf = dir / "cikti.pdf";
    writeFile(pdf, std::string("old"));
    TextPDF::write("yeni", pdf);
    EXPECT_EQ(pdfText(pdf).substr(0, 4), "yeni");
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"cikti.pdf"});  // no leftovers

    const fs::path missing = dir / "yok" / "cikti.pdf";
    try {
        TextPDF::write("metin", missing);
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        // The exception must name the requested destination itself, not a temporary file or the
        // absent folder.
        EXPECT_EQ(e.path1(), missing);
    }
    EXPECT_FALSE(fs::exists(dir / "yok"));
}

TEST(TextPDF, RunsOnAWorkerThread) {
    TempDir dir;
    // An exception leaving this lambda would end the whole test program through std::terminate,
    // not just fail the test. The join comes first because the checks below need the finished
    // file.
    std::thread worker([&] { TextPDF::write(numberedLines(54, "İş"), dir / "is.pdf"); });
    worker.join();
    EXPECT_EQ(pageCount(dir / "is.pdf"), 2);
    EXPECT_NE(pdfText(dir / "is.pdf").find("İş 54"), std::string::npos);
}

}  // namespace
}  // namespace tavremul
