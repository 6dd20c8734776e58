// The PDF verification reports, read back by independent tools: poppler's pdfinfo (pages and
// size), pdffonts (every font embedded), pdftotext (the texts with their Turkish letters, and
// with -bbox where each line stands), and zbarimg on a 300 dpi pdftoppm rendering (the QR code's
// exact bytes).

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <regex>

#include <sstream>

#include <QLabel>
#include "../Screenshots.h"
#include "PagesTestEnvironment.h"
#include "SignedSamples.h"
#include "TestSupport.h"

#include "app/pages/ResultCards.h"
#include "app/pages/VerificationReport.h"
#include "foundation/Localization.h"
#include "ui/PageBlocks.h"
#include "ui/Shapes.h"
#include "ui/UI.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
namespace Report = pages::VerificationReport;
using namespace std::chrono;
using SignatureVerifier::Result;

// Builds a UTC time point from a calendar day, an hour and a minute, so at(2025y / 3 / 18, 9, 30)
// is 18.03.2025 09:30 UTC. The reports print it unchanged only because the fixture sets the time
// zone to UTC.
sys_seconds at(year_month_day day, int hour, int minute) {
    return sys_days(day) + hours(hour) + minutes(minute);
}

// The creation time handed to the report calls in these tests. It is printed as "Oluşturulma" and
// also stands in for missing dates in the QR summary, so it differs on purpose from the signing
// time (17.03.2025 14:05) and the certificate end (31.12.2027): a test can tell which of the three
// it sees.
const sys_seconds generatedAt = at(2025y / 3 / 18, 9, 30);

// Returned by value, so a test can take a copy and spoil just the fields it is about.
Result intact() {
    return test::samples::intactResult();
}

// The text is looked up when this is called, in the language set at that moment. An expected text
// therefore matches a report only if both were made under the same interface language.
std::string verificationReportText(const char* key) {
    return localizedFormat(key);
}

// One word of `pdftotext -bbox` with its page (from 1) and its top-left corner.
struct Word {
    // Counted by words() from the page tags it meets, not read from the output itself.
    int page;
    std::string text;
    // In points; y grows downwards, so a larger y is lower on the page.
    double x;
    double y;
};

// Makes reports in a folder of the test's own and reads them back through command line tools, so
// what is checked is the finished file and not the drawing calls. The tests go from single() or
// Report::createBatch() to a PDF, then through info(), pdfText(), words() or qr() to something
// comparable.
class VerificationReportTest : public ::testing::Test {
protected:
    // Set once for the whole suite: the expected dates, such as "17.03.2025 14:05", are UTC values
    // and would shift by the machine's offset in another zone. Deleting the object after the last
    // test ends its scope.
    static void SetUpTestSuite() { timeZone = new test::ScopedTimeZone("UTC0"); }
    static void TearDownTestSuite() { delete timeZone; }

    // Writes to the same tek.pdf every time, so a second call in one test replaces the first
    // report. Read what you need from a report before calling this again, or call it again to get
    // the earlier one back.
    fs::path single(const Result& result, const std::string& name = "s\u00f6zle\u015fme.pdf") {
        const fs::path target = dir / "tek.pdf";
        Report::create(target, result, name, generatedAt);
        return target;
    }

    static std::string info(const fs::path& pdf) { return test::runOk({"pdfinfo", pdf}).out; }

    // Every font of the file is embedded, and the file holds the regular and the bold face.
    static void expectFontsEmbedded(const fs::path& pdf) {
        // pdffonts prints a heading, a ruler of dashes and then one line for each font. The "emb"
        // column is located by its offset in the heading, because the columns are aligned by
        // position and a font type may itself contain spaces.
        const std::string fonts = test::runOk({"pdffonts", pdf}).out;
        std::istringstream lines(fonts);
        std::string head, line;
        std::getline(lines, head);
        const std::size_t emb = head.find("emb");
        // A fatal assertion needs a function returning void, and it leaves only this helper: the
        // calling test goes on.
        ASSERT_NE(emb, std::string::npos) << fonts;
        // Skips the ruler of dashes, which would otherwise be counted and checked as a font.
        std::getline(lines, line);
        int count = 0;
        while (std::getline(lines, line)) {
            ++count;
            EXPECT_EQ(line.substr(emb, 3), "yes") << fonts;
            // rfind with position 0 can match only at the start, so this is a prefix test. It
            // accepts both "LiberationSans" and names that continue after it, such as those of a
            // bold face.
            EXPECT_EQ(line.rfind("LiberationSans", 0), 0u) << fonts;
        }
        EXPECT_GE(count, 2) << fonts;
    }

    // Page 0 reads the whole document; a page from 1 up is passed as both first and last page, so
    // just that page is read. The final "-" sends the text to standard output.
    static std::string pdfText(const fs::path& pdf, int page = 0) {
        std::vector<std::string> argv = {"pdftotext", "-enc", "UTF-8"};
        if (page > 0)
            argv.insert(argv.end(), {"-f", std::to_string(page), "-l", std::to_string(page)});
        argv.insert(argv.end(), {pdf.string(), "-"});
        return test::runOk(argv).out;
    }

    // Walks the -bbox output in document order with one pattern that matches either a page tag or
    // a word. A page tag raises the counter and the words after it get that number, so words of
    // the first page carry 1. The text is taken as it stands in the markup, without decoding
    // entities.
    static std::vector<Word> words(const fs::path& pdf) {
        const std::string html = test::runOk({"pdftotext", "-bbox", pdf.string(), "-"}).out;
        std::vector<Word> found;
        int page = 0;
        // Groups 1 and 2 are the left and top edges and group 3 the text; the right and bottom
        // edges are matched but not captured. For a page tag the three groups stay empty, which is
        // why the loop tests the whole match first.
        static const std::regex token(
            R"re(<page |<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="[\d.]+" yMax="[\d.]+">([^<]*)</word>)re");
        for (auto it = std::sregex_iterator(html.begin(), html.end(), token);
             it != std::sregex_iterator(); ++it) {
            if ((*it)[0].str() == "<page ") {
                ++page;
                continue;
            }
            found.push_back(
                {page, (*it)[3].str(), std::stod((*it)[1].str()), std::stod((*it)[2].str())});
        }
        return found;
    }

    // Compares whole words, so "sözcük1" does not match "sözcük10", and gives the first hit in the
    // order of the output, or null. The pointer leads into the vector passed in, which must
    // outlive it: keep the result of words() in a variable, as the tests do.
    static const Word* find(const std::vector<Word>& all, const std::string& word, int page = 1) {
        for (const Word& w : all)
            if (w.page == page && w.text == word) return &w;
        return nullptr;
    }

    // The QR code zbarimg reads from a 300 dpi rendering of the first page: its exit code (0 with
    // a code, 4 without) and its bytes.
    test::ProcessResult qr(const fs::path& pdf) {
        // With -singlefile the picture is named exactly page.png; otherwise pdftoppm would append
        // a page number and the next command would not find it.
        test::runOk({"pdftoppm", "-r", "300", "-png", "-singlefile", "-f", "1", "-l", "1",
                     pdf.string(), (dir / "page").string()});
        // The exit code is handed back instead of being required to be 0, since a page without a
        // code is an expected outcome in several tests. --raw leaves out the symbol type and
        // -Sbinary keeps the bytes as encoded, so the output can be compared with qrSummary()
        // exactly.
        return test::run({"zbarimg", "-q", "--raw", "-Sbinary", (dir / "page.png").string()});
    }

    // A pointer, so that the zone is changed when the suite starts and not during static
    // initialisation, and is given back when the suite ends.
    static inline test::ScopedTimeZone* timeZone = nullptr;
    // A new one for each test, as googletest makes a fixture object per test; fixed names such as
    // tek.pdf cannot clash between tests.
    test::TempDir dir;
};

// Covers the whole path of a good result: page format, fonts, texts, the code's bytes and the
// layout.
TEST_F(VerificationReportTest, SingleIntactReportIsOneA4PageWithEmbeddedFontsAndItsQrSummary) {
    const fs::path pdf = single(intact());
    const std::string pages = info(pdf);
    // The line break after the number matters: without it "1" would also match 10 or more pages.
    EXPECT_NE(pages.find("Pages:           1\n"), std::string::npos) << pages;
    EXPECT_NE(pages.find("Page size:       595 x 842 pts (A4)"), std::string::npos) << pages;

    expectFontsEmbedded(pdf);

    const std::string all = pdfText(pdf);
    for (const std::string& expected :
         {std::string("TAVREMUL"), std::string("\u0130mza Do\u011frulama Raporu"),
          std::string("Olu\u015fturulma: 18.03.2025 09:30"), std::string("\u0130MZA SA\u011eLAM"),
          std::string("Dosya"), std::string("s\u00f6zle\u015fme.pdf"),
          std::string("\u0130mzalayan"), std::string("Ay\u015fe Y\u0131lmaz"),
          std::string("Sertifika veren"), std::string("Tavremul Test Root"),
          std::string("Sertifika seri no"), std::string("0A1B2C3D"),
          std::string("\u0130mza zaman\u0131"), std::string("17.03.2025 14:05"),
          std::string("Sertifika ge\u00e7erlili\u011fi"),
          localizedFormat("core_report_cert_valid_at_signing", "31.12.2027"),
          verificationReportText("core_report_footer_note")}) {
        EXPECT_NE(all.find(expected), std::string::npos) << expected << "\n" << all;
    }
    // The sample has a signature count of 1, for which the count row is left out; a count of 3
    // brings it back in another test.
    EXPECT_EQ(all.find(verificationReportText("core_report_signature_count")), std::string::npos);

    // Spelled out in full so that a change of wording, order or date format shows up here. The
    // other tests compare the code with qrSummary() itself and would not notice such a change.
    // Both dates come from the result, so generatedAt does not appear.
    const std::string summary =
        "ELEKTRON\u0130K \u0130MZA\n"
        "\u0130mzalayan: Ay\u015fe Y\u0131lmaz\n"
        "Sertifika S/N: 0A1B2C3D\n"
        "Ge\u00e7erlilik: 31.12.2027\n"
        "\u0130mza tarihi: 17.03.2025 14:05\n"
        "5070 say\u0131l\u0131 Kanun'a g\u00f6re imzalanm\u0131\u015ft\u0131r.";
    EXPECT_EQ(Report::qrSummary(intact(), generatedAt), summary);
    const test::ProcessResult code = qr(pdf);
    EXPECT_EQ(code.exitCode, 0) << code.err;
    EXPECT_EQ(code.out, summary);

    // Where the lines stand (top of the ascent, in points from the top-left corner).
    const std::vector<Word> placed = words(pdf);
    struct Place {
        std::string word;
        double x, y;
    };
    // Labels start at x 50 and values at x 200. The file, signer and issuer rows lie at 156, 178
    // and 200, that is 22 points apart. As find() takes the first match, "İmza" has to be the
    // title at y 52 and not the later label "İmza zamanı".
    for (const Place& p : std::vector<Place>{{"TAVREMUL", 50, 36},
                                             {"\u0130mza", 50, 52},
                                             {"Olu\u015fturulma:", 50, 76},
                                             {"Dosya", 50, 156},
                                             {"s\u00f6zle\u015fme.pdf", 200, 156},
                                             {"\u0130mzalayan", 50, 178},
                                             {"Tavremul", 200, 200}}) {
        const Word* w = find(placed, p.word);
        ASSERT_NE(w, nullptr) << p.word;
        EXPECT_NEAR(w->x, p.x, 1.0) << p.word;
        EXPECT_NEAR(w->y, p.y, 1.5) << p.word;
    }
}

// Page and code treat a missing date differently. The page says openly that it is missing, with
// the "not specified" text and an em dash, while the code falls back on the creation time:
// 18.03.2025 for the certificate and 18.03.2025 09:30 for the signature.
TEST_F(VerificationReportTest, MissingDatesFallBackOnThePageAndInTheCode) {
    Result r = intact();
    r.signingTime.reset();
    r.certificateNotAfter.reset();
    const fs::path pdf = single(r);
    const std::string all = pdfText(pdf);
    EXPECT_NE(all.find(verificationReportText("core_report_not_specified")), std::string::npos)
        << all;
    EXPECT_NE(all.find("\u2014"), std::string::npos) << all;
    const test::ProcessResult code = qr(pdf);
    EXPECT_EQ(code.exitCode, 0) << code.err;
    // The line breaks on both sides make this a test of the complete line, so the validity date
    // must come without a time of day.
    EXPECT_NE(code.out.find("\nGe\u00e7erlilik: 18.03.2025\n"), std::string::npos) << code.out;
    EXPECT_NE(code.out.find("\n\u0130mza tarihi: 18.03.2025 09:30\n"), std::string::npos)
        << code.out;
}

TEST_F(VerificationReportTest, ResultWithAnErrorIsNotVerifiedAndCarriesNoCode) {
    Result r = intact();  // valid stays true: the error decides
    r.error = "\u0130mza de\u011feri do\u011frulanm\u0131yor.";
    const fs::path pdf = single(r);
    EXPECT_NE(info(pdf).find("Pages:           1\n"), std::string::npos);
    const std::string all = pdfText(pdf);
    EXPECT_NE(all.find("DO\u011eRULANAMADI"), std::string::npos) << all;
    EXPECT_NE(all.find(verificationReportText("core_report_error")), std::string::npos) << all;
    EXPECT_NE(all.find(r.error), std::string::npos) << all;
    EXPECT_NE(all.find("s\u00f6zle\u015fme.pdf"), std::string::npos) << all;
    // The signer, issuer and serial are still set in the result, so their absence shows that the
    // report drops these rows on an error and not that there was nothing to print.
    for (const char* hidden : {"core_report_signer", "core_report_issuer", "core_report_serial"})
        EXPECT_EQ(all.find(verificationReportText(hidden)), std::string::npos) << hidden;
    EXPECT_EQ(all.find("Ay\u015fe"), std::string::npos);
    // Exit code 4 is zbarimg's answer when it finds no symbol, so this proves that the first page
    // has no readable code.
    EXPECT_EQ(qr(pdf).exitCode, 4);
    EXPECT_EQ(Report::statusOf(r), Report::Status::notVerified);
}

// Long names would run over the QR code and off the page: they end in an ellipsis before the
// code (which still reads) and before the margin; a long error wraps and is shown whole.
TEST_F(VerificationReportTest, LongValuesStopShortOfTheCodeAndLongErrorsWrap) {
    // The runs of 60 and 90 letters have no spaces, so they cannot be wrapped and have to be cut.
    // The code is then read again, because a value running into it could make it unreadable.
    Result r = intact();
    r.signerName = "Ay\u015fe " + std::string(60, 'Y') + " Sonad";
    r.issuer = "Tavremul " + std::string(90, 'K') + " Root";
    const std::string longName = std::string(70, 'd') + "_imzal\u0131.pdf";
    const fs::path pdf = single(r, longName);
    const test::ProcessResult code = qr(pdf);
    EXPECT_EQ(code.exitCode, 0) << code.err;
    // The code is expected to carry what qrSummary() gives for the long signer name; the cut made
    // for the page is no measure for it.
    EXPECT_EQ(code.out, Report::qrSummary(r, generatedAt));
    const std::string all = pdfText(pdf);
    EXPECT_EQ(all.find(longName), std::string::npos) << all;
    // The full name must be gone but a run of 30 letters must remain, which rules out a report
    // that simply drops a name that is too long.
    EXPECT_NE(all.find(std::string(30, 'd')), std::string::npos) << all;
    EXPECT_NE(all.find("\u2026"), std::string::npos) << all;
    // 545 is the page width of 595 less 50, the same distance as the labels keep from the left
    // edge. Only the left edge of a word is compared.
    for (const Word& w : words(pdf)) EXPECT_LT(w.x, 545) << w.text;

    Result failed;
    std::string error;
    // Forty numbered words and a closing "son." make the error far wider than one line. Finding
    // the last word shows that nothing was cut off at the end.
    for (int i = 1; i <= 40; ++i) error += "s\u00f6zc\u00fck" + std::to_string(i) + " ";
    failed.error = error + "son.";
    const fs::path wrapped = single(failed);
    const std::vector<Word> placed = words(wrapped);
    const Word* first = find(placed, "s\u00f6zc\u00fck1");
    const Word* last = find(placed, "son.");
    ASSERT_TRUE(first && last);
    EXPECT_NEAR(first->x, 200, 1.0);
    // The error begins in the value column on the row right below the file name (156 + 22 = 178).
    EXPECT_NEAR(first->y, 178, 1.5);
    // More than 20 points lower means that the last word stands on a later line, so the text did
    // wrap.
    EXPECT_GT(last->y, first->y + 20);
    for (const Word& w : placed) EXPECT_LT(w.x, 545) << w.text;
}

// A signature found invalid without an error is still described in full, unlike a result with an
// error. The result is changed in three independent ways, each with its own trace: the badge, the
// wording of the certificate row and the row with the signature count.
TEST_F(VerificationReportTest, InvalidResultShowsEveryRowButNoCode) {
    Result r = intact();
    r.valid = false;
    r.certificateInValidity = false;
    r.signatureCount = 3;
    const fs::path pdf = single(r);
    const std::string all = pdfText(pdf);
    EXPECT_NE(all.find("\u0130MZA GE\u00c7ERS\u0130Z"), std::string::npos) << all;
    EXPECT_NE(all.find("Ay\u015fe Y\u0131lmaz"), std::string::npos);
    EXPECT_NE(all.find(localizedFormat("core_report_cert_unconfirmed_at_signing", "31.12.2027")),
              std::string::npos)
        << all;
    EXPECT_NE(all.find(verificationReportText("core_report_signature_count")), std::string::npos);
    EXPECT_NE(all.find(localizedFormat("core_report_signature_count_value", "3")),
              std::string::npos);
    EXPECT_EQ(qr(pdf).exitCode, 4);
    EXPECT_EQ(Report::statusOf(r), Report::Status::invalid);
}

// A signature that does not hold over the document is invalid whatever its reason
// verificationReportText says, and the report gives the reason; an error alone is "not verified".
TEST_F(VerificationReportTest, ASignatureThatDoesNotHoldIsInvalidWithItsReason) {
    // Has an error like the unreadable one below, but broken is set, and that makes it invalid
    // instead of not verified. The signer is still shown next to the reason.
    Result changed = intact();
    changed.valid = false;
    changed.broken = true;
    changed.error = localizedFormat("core_verify_modified_after_signing");
    Result unreadable;
    unreadable.error = "okunamadı";
    // Being self-signed does not change the status: the signature stays valid, and the report adds
    // a remark of its own.
    Result selfSigned = intact();
    selfSigned.selfSigned = true;
    EXPECT_EQ(Report::statusOf(changed), Report::Status::invalid);
    EXPECT_EQ(Report::statusOf(unreadable), Report::Status::notVerified);
    EXPECT_EQ(Report::statusOf(selfSigned), Report::Status::valid);

    const std::string one = pdfText(single(changed));
    EXPECT_NE(one.find("İMZA GEÇERSİZ"), std::string::npos) << one;
    EXPECT_NE(one.find(changed.error), std::string::npos) << one;
    EXPECT_NE(one.find("Ayşe Yılmaz"), std::string::npos) << one;
    const std::string self = pdfText(single(selfSigned));
    EXPECT_NE(self.find(verificationReportText("core_report_self_signed")), std::string::npos)
        << self;

    const fs::path pdf = dir / Report::batchFileName;
    // One row of each status, so the totals read 3 documents, then 1 valid, 1 invalid and 1 not
    // verified. Both reasons must appear in the table, whichever status they belong to.
    Report::createBatch(pdf, {{"a.pdf", intact()}, {"b.pdf", changed}, {"c.pdf", unreadable}},
                        generatedAt);
    const std::string all = pdfText(pdf);
    EXPECT_NE(all.find(localizedFormat("core_report_batch_totals", "3", "1", "1", "1")),
              std::string::npos)
        << all;
    EXPECT_NE(all.find(changed.error), std::string::npos) << all;
    EXPECT_NE(all.find("okunamadı"), std::string::npos) << all;
}

TEST_F(VerificationReportTest, BatchOf35RowsFlowsOntoASecondPageWithTheFooterLast) {
    std::vector<Report::Row> rows;
    for (int i = 1; i <= 35; ++i) {
        Result r = intact();
        // The rules overlap at 35, which gets valid false and an error. As broken is not set, the
        // error decides and the row counts as not verified. So of the 7 multiples of 5 only 6 are
        // invalid, 5 rows are not verified, and 35 - 6 - 5 = 24 are intact.
        if (i % 5 == 0) r.valid = false;
        if (i % 7 == 0) r.error = "okunamad\u0131";
        // Row 2 is otherwise intact; it is there for the dash in the date column checked at the
        // end.
        if (i == 2) r.signingTime.reset();
        rows.push_back({"belge-" + std::to_string(i) + ".pdf", r});
    }
    const fs::path pdf = dir / Report::batchFileName;
    Report::createBatch(pdf, rows, generatedAt);
    const std::string pages = info(pdf);
    EXPECT_NE(pages.find("Pages:           2\n"), std::string::npos) << pages;
    EXPECT_NE(pages.find("595 x 842 pts (A4)"), std::string::npos) << pages;
    expectFontsEmbedded(pdf);

    // Split by page, because the title belongs to the first page alone and the footer note to the
    // last alone; the text of the whole file could not show that.
    const std::string first = pdfText(pdf, 1), second = pdfText(pdf, 2);
    EXPECT_NE(first.find("Toplu Do\u011frulama"), std::string::npos) << first;
    // 35 rows: 24 intact, 6 invalid (5, 10, 15, 20, 25, 30), 5 not verified (7 ... 35).
    EXPECT_NE(first.find(localizedFormat("core_report_batch_totals", "35", "24", "6", "5")),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("Do\u011frulanamayan: 5"), std::string::npos) << first;
    for (const char* column : {"core_report_file", "core_report_col_status", "core_report_signer",
                               "core_report_col_signing_date", "core_report_status_valid",
                               "core_report_status_invalid", "core_report_status_not_verified"})
        EXPECT_NE(first.find(verificationReportText(column)), std::string::npos) << column;
    EXPECT_EQ(first.find(verificationReportText("core_report_footer_note")), std::string::npos);
    EXPECT_NE(second.find(verificationReportText("core_report_footer_note")), std::string::npos);
    EXPECT_EQ(second.find(verificationReportText("core_report_batch_title")), std::string::npos);

    // Every row that is not intact carries its reason on a line of its own below it: the
    // error's verificationReportText, or for an invalid signature without one, the general reason.
    EXPECT_NE(first.find("okunamadı"), std::string::npos) << first;
    EXPECT_NE(first.find(localizedFormat("core_verify_signature_invalid")), std::string::npos)
        << first;

    const std::vector<Word> placed = words(pdf);
    const Word* row1 = find(placed, "belge-1.pdf");
    const Word* row28 = find(placed, "belge-28.pdf");
    const Word* row29 = find(placed, "belge-29.pdf", 2);
    // Stops here if a row is not found, as the checks below follow these pointers.
    ASSERT_TRUE(row1 && row28 && row29);
    EXPECT_NEAR(row1->y, 176, 1.5);
    EXPECT_NEAR(row28->y, 758, 1.5);
    EXPECT_NEAR(row29->x, 54, 1.0);
    // Row 29 is the first on the new page and starts near its top, since neither the title nor the
    // totals are repeated there.
    EXPECT_NEAR(row29->y, 50, 1.5);
    EXPECT_EQ(find(placed, "belge-29.pdf", 1), nullptr);
    // Row 2 has no signing time: an em dash in the date column.
    const Word* dash = nullptr;
    // The dash is recognised by its height, one row of 18 points below row 1, because its text
    // alone does not tell which row it belongs to.
    for (const Word& w : placed)
        if (w.text == "\u2014" && std::abs(w.y - row1->y - 18) < 1.5) dash = &w;
    ASSERT_NE(dash, nullptr);
    EXPECT_NEAR(dash->x, 470, 1.0);
    // A batch report carries no code on its first page, even though most of its rows are intact.
    EXPECT_EQ(qr(pdf).exitCode, 4);
}

// An empty list is valid input: no exception, and the report still has its totals, column headings
// and footer note.
TEST_F(VerificationReportTest, EmptyBatchIsOnePageWithZeroTotals) {
    const fs::path pdf = dir / "bos.pdf";
    Report::createBatch(pdf, {}, generatedAt);
    EXPECT_NE(info(pdf).find("Pages:           1\n"), std::string::npos);
    const std::string all = pdfText(pdf);
    EXPECT_NE(all.find(localizedFormat("core_report_batch_totals", "0", "0", "0", "0")),
              std::string::npos)
        << all;
    EXPECT_NE(all.find(verificationReportText("core_report_col_status")), std::string::npos);
    EXPECT_NE(all.find(verificationReportText("core_report_footer_note")), std::string::npos);
}

// Needs neither a file nor a time zone, so it does without the fixture. The limit counts
// characters as a reader sees them, and the ellipsis takes one of the places: a text over the
// limit keeps max - 1 characters.
TEST(VerificationReport, LongNamesAreCutByCharactersNotBytes) {
    const std::string a42(42, 'a');
    const std::string i42 = [] {
        std::string s;
        for (int i = 0; i < 42; ++i) s += "\u0130";  // two bytes each
        return s;
    }();
    // "e" and a combining acute accent: one character of three bytes.
    std::string accented;
    for (int i = 0; i < 29; ++i) accented += "e\u0301";
    struct Case {
        std::string in;
        int max;
        std::string out;
    };
    // Each limit is tried at exactly its length, which stays whole, and at one more. Forty-three
    // "İ" at limit 42 keep 41 of them, 41 * 2 = 82 bytes; twenty-nine accented letters at limit 28
    // keep 27, 27 * 3 = 81 bytes. A cut in the middle of a letter, or between a letter and its
    // accent, would fail here.
    const std::vector<Case> cases = {
        {a42, 42, a42},
        {a42 + "b", 42, std::string(41, 'a') + "\u2026"},
        {i42, 42, i42},
        {i42 + "\u0130", 42, i42.substr(0, 82) + "\u2026"},
        {std::string(28, 'x'), 28, std::string(28, 'x')},
        {std::string(29, 'x'), 28, std::string(27, 'x') + "\u2026"},
        {accented, 28, accented.substr(0, 27 * 3) + "\u2026"},
        {"", 42, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Report::shortened(c.in, c.max), c.out) << c.in;
}

// Shows which limits the table uses: 42 characters for the file and 28 for the signer. A file name
// of 42 stays whole, one of 43 becomes 41 and an ellipsis, and a signer of 29 becomes 27 and an
// ellipsis.
TEST_F(VerificationReportTest, BatchTableCutsLongNamesWithAnEllipsis) {
    const std::string whole(42, 'k');
    const std::string cut = std::string(43, 'u');
    Result signer = intact();
    signer.signerName = std::string(29, 'S');
    const fs::path pdf = dir / "uzun.pdf";
    Report::createBatch(pdf, {{whole, intact()}, {cut, signer}}, generatedAt);
    const std::string all = pdfText(pdf);
    EXPECT_NE(all.find(whole), std::string::npos) << all;
    EXPECT_NE(all.find(std::string(41, 'u') + "\u2026"), std::string::npos) << all;
    // A run of 42 would mean that the ellipsis was added to the full width instead of taking the
    // last place.
    EXPECT_EQ(all.find(std::string(42, 'u')), std::string::npos) << all;
    EXPECT_NE(all.find(std::string(27, 'S') + "\u2026"), std::string::npos) << all;
}

TEST_F(VerificationReportTest, FolderThatIsAFileThrowsBeforeAnythingIsWritten) {
    // A folder that is a file cannot hold the report, whoever runs the test.
    test::writeFile(dir / "dosya", std::string("x"));
    const fs::path target = dir / "dosya" / Report::singleFileName;
    // Written as try and catch because EXPECT_THROW cannot look into the exception. ADD_FAILURE
    // covers the case that nothing is thrown, which would otherwise pass unnoticed.
    try {
        Report::create(target, intact(), "a.pdf", generatedAt);
        ADD_FAILURE() << "no error";
    } catch (const Report::WriteError& e) {
        // The error names the report that was asked for, and not the folder that could not be
        // used, so the message can be shown to the user as it is.
        EXPECT_EQ(e.path(), target);
        EXPECT_EQ(e.message(), localizedFormat("core_report_write_failed", target.string()));
        EXPECT_NE(e.message().find(target.string()), std::string::npos);
        EXPECT_EQ(e.code(), "core_report_write_failed");
    }
    EXPECT_THROW(Report::createBatch(dir / "dosya" / "b.pdf", {}, generatedAt), Report::WriteError);
    // A caller that only reports failures catches the engine's one error type.
    EXPECT_THROW(Report::createBatch(dir / "dosya" / "c.pdf", {}, generatedAt), Error);
    // The file in the folder's place must survive all three failed attempts unchanged.
    EXPECT_EQ(test::readText(dir / "dosya"), "x");
}

TEST_F(VerificationReportTest, FolderWithoutWritePermissionKeepsTheReportItHolds) {
    const fs::path locked = dir / "kilitli";
    fs::create_directory(locked);
    test::writeFile(locked / Report::singleFileName, std::string("eski"));
    // Read and search but no write: no entry can be added, renamed or removed. The old report
    // itself remains writable, so opening it and writing over it would succeed; the expected error
    // means that a report has to go through a new entry in the folder.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    // A privileged user passes this check in spite of the permissions and would see no error, so
    // the test is skipped. The permissions are given back first, so that the temporary folder can
    // be removed.
    if (::access(locked.c_str(), W_OK) == 0) {
        fs::permissions(locked, fs::perms::owner_all);
        GTEST_SKIP() << "the user may write into any folder";
    }
    EXPECT_THROW(Report::create(locked / Report::singleFileName, intact(), "a.pdf", generatedAt),
                 Report::WriteError);
    // Restored before the checks below. EXPECT_THROW does not leave the test when it fails, so
    // this line is reached either way.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(test::readText(locked / Report::singleFileName), "eski");
    // Only the old report may be in the folder: a failed attempt leaves no partial file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(locked), fs::directory_iterator()), 1);
}

TEST_F(VerificationReportTest, ReportIsWrittenInTheInterfaceLanguage) {
    // The language is a global setting, so it is put back right after the report is made and
    // before any check, to keep later tests out of English. As a result the summary below is
    // computed under "tr" and compared with a code made under "en", which shows that the language
    // has no influence on it.
    AppLanguage::set("en");
    const fs::path pdf = single(intact());
    AppLanguage::set("tr");
    const std::string all = pdfText(pdf);
    EXPECT_NE(all.find("Signature Verification Report"), std::string::npos) << all;
    // The QR summary is the same fixed Turkish verificationReportText in every language.
    EXPECT_EQ(qr(pdf).out, Report::qrSummary(intact(), generatedAt));
}

}  // namespace
}  // namespace tavremul

namespace tavremul {
namespace {

// A document signed twice: both reports name both signers, oldest first, with the state of each
// and what changed after the first; the one-page report also carries the warning.
TEST_F(VerificationReportTest, EverySignerIsListedWithWhatChangedAfterIt) {
    const Result r = test::samples::twoSignersResult();
    const std::string one = pdfText(single(r));
    const std::size_t first = one.find("1. Ay\u015fe Y\u0131lmaz \u00b7 16.03.2025 09:30");
    const std::size_t second = one.find("2. Mehmet \u00d6z \u00b7 17.03.2025 14:05");
    EXPECT_NE(first, std::string::npos) << one;
    EXPECT_NE(second, std::string::npos) << one;
    // The order in the text is the order on the page, so this checks that the oldest signer comes
    // first.
    EXPECT_LT(first, second) << one;
    EXPECT_NE(one.find(localizedFormat("core_report_signatures")), std::string::npos) << one;
    EXPECT_NE(one.find(localizedFormat("core_report_notice")), std::string::npos) << one;
    EXPECT_NE(one.find("imzalad\u0131ktan sonra sayfa"), std::string::npos) << one;
    EXPECT_NE(one.find("sonraki imzan\u0131n damgas\u0131"), std::string::npos) << one;
    EXPECT_NE(one.find(localizedFormat("main_verify_signer_intact")), std::string::npos) << one;
    EXPECT_NE(info(single(r)).find("Pages:           1"), std::string::npos);
    // Intact, yet a page changed after the first signer: one orange tone everywhere, the
    // statement of an intact signature kept.
    const Report::Verdict verdict = Report::verdictOf(r);
    EXPECT_EQ(verdict.status, Report::Status::valid);
    EXPECT_EQ(verdict.tone, pages::Tone::orange);
    EXPECT_STREQ(verdict.statementKey, "main_verify_valid");
    pages::ResultCard card(r, "iki.pdf", {});
    EXPECT_EQ(card.findChild<QLabel*>("verdict")->property("tone").toInt(),
              static_cast<int>(pages::Tone::orange));
    pages::BatchResultCard rows({{"iki.pdf", r}}, {});
    // The card is not shown in a window here, so it is given a width and its own preferred height
    // before the picture is taken.
    rows.resize(700, rows.sizeHint().height());
    test::saveScreenshot(&rows, "verify-batch-page-changed");
    const auto lines = rows.findChildren<ui::StatusLine*>("batchRow");
    // Two signers but one document, hence one row. Fatal, because the next lines use the first
    // element.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0]->property("tone").toInt(), static_cast<int>(pages::Tone::orange));
    EXPECT_EQ(lines[0]->findChild<ui::ColorDot*>()->color(), ui::UI::orange.resolve(lines[0]));

    // Twenty signers flow onto a second page; the footer stays last.
    Result many = r;
    // Keeps the two signers and appends 18 copies of the second, so the last line begins with "20.
    // Mehmet". signatureCount stays 2, so the list has to follow the signatures and not that
    // number.
    many.signatures.resize(20, r.signatures.back());
    const fs::path long_ = single(many);
    EXPECT_NE(info(long_).find("Pages:           2"), std::string::npos) << info(long_);
    EXPECT_NE(pdfText(long_, 2).find("20. Mehmet"), std::string::npos);
    EXPECT_NE(pdfText(long_, 2).find(localizedFormat("core_report_footer_note")),
              std::string::npos);
    EXPECT_EQ(pdfText(long_, 1).find(localizedFormat("core_report_footer_note")),
              std::string::npos);

    const fs::path batch = dir / Report::batchFileName;
    Report::createBatch(batch, {{"a.pdf", intact()}, {"iki.pdf", r}}, generatedAt);
    const std::string all = pdfText(batch);
    // Kept beside the test for people to look at.
    const fs::path screens = fs::current_path() / "screens";
    fs::create_directories(screens);
    // Made again because tek.pdf holds the report with twenty signers by now.
    fs::copy_file(single(r), screens / "report-two-signers.pdf",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(batch, screens / "report-batch-two-signers.pdf",
                  fs::copy_options::overwrite_existing);
    const std::size_t b1 = all.find("1. Ay\u015fe Y\u0131lmaz");
    EXPECT_NE(b1, std::string::npos) << all;
    // Searched from the first signer onwards, so the second one must come after it.
    EXPECT_NE(all.find("2. Mehmet \u00d6z", b1), std::string::npos) << all;
    EXPECT_NE(all.find(localizedFormat("main_verify_signer_intact")), std::string::npos) << all;
}

// A signature on a self-signed certificate is intact but says nothing about who signed: one
// statement and one tone wherever a result appears, the single card, the batch row, the batch
// band and both reports; a card's certificate keeps the green "intact".
// Annotations a certification permits that change a page: not valid, and told apart from a
// forgery in the card, the batch row and the report, with the reason that lists them.
TEST_F(VerificationReportTest, ChangesACertificationPermitsAreNotValidAndNotAForgery) {
    Result permitted = intact();
    permitted.valid = false;
    // This flag is what separates the case from the others: with the error alone the result would
    // be not verified. It becomes invalid, but in orange and with a statement of its own.
    permitted.permittedChangesShown = true;
    permitted.error = "Sayfa 1: Square";
    const Report::Verdict verdict = Report::verdictOf(permitted);
    EXPECT_EQ(verdict.status, Report::Status::invalid);
    EXPECT_EQ(verdict.tone, pages::Tone::orange);
    EXPECT_STREQ(verdict.statementKey, "main_verify_permitted_changes");

    pages::ResultCard card(permitted, "onayli.pdf", {});
    EXPECT_EQ(card.findChild<QLabel*>("verdict")->text().toStdString(),
              localizedFormat("main_verify_permitted_changes"));
    // The card shows the reason word for word, so the user sees which annotations on which page
    // are meant.
    EXPECT_EQ(card.findChild<QLabel*>("invalidReason")->text().toStdString(), permitted.error);
    pages::BatchResultCard batch({{"onayli.pdf", permitted}}, {});
    const auto lines = batch.findChildren<ui::StatusLine*>("batchRow");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0]->property("tone").toInt(), static_cast<int>(pages::Tone::orange));
    const std::string text = pdfText(single(permitted));
    EXPECT_NE(text.find(localizedFormat("core_report_badge_permitted_changes")), std::string::npos)
        << text;
    EXPECT_NE(text.find(permitted.error), std::string::npos) << text;
}

TEST_F(VerificationReportTest, ASelfSignedSignerHasItsOwnLookEverywhere) {
    Result card = intact();
    Result own = intact();
    own.selfSigned = true;
    own.signerName = "Kendi Kendine";
    const Report::Verdict cardVerdict = Report::verdictOf(card);
    const Report::Verdict ownVerdict = Report::verdictOf(own);
    EXPECT_EQ(cardVerdict.tone, pages::Tone::green);
    // Tone and this flag are separate parts of the verdict: a changed page also gives orange, so
    // the tone alone does not say that the signer is unverified.
    EXPECT_FALSE(cardVerdict.signerUnverified);
    EXPECT_EQ(ownVerdict.tone, pages::Tone::orange);
    EXPECT_TRUE(ownVerdict.signerUnverified);
    EXPECT_STREQ(ownVerdict.statementKey, "main_verify_valid_unverified");

    // Both results go through the same checks, each against its own verdict, so card and report
    // are tied to verdictOf() and not to texts repeated here. The trace names the signer when a
    // check fails.
    for (const auto& [result, verdict] :
         {std::pair{card, cardVerdict}, std::pair{own, ownVerdict}}) {
        SCOPED_TRACE(result.signerName);
        // The single card: its statement and tone.
        pages::ResultCard single(result, "a.pdf", {});
        auto* statement = single.findChild<QLabel*>("verdict");
        ASSERT_TRUE(statement);
        EXPECT_EQ(statement->text().toStdString(), localizedFormat(verdict.statementKey));
        EXPECT_EQ(statement->property("tone").toInt(), static_cast<int>(verdict.tone));
        // The single report's badge.
        const std::string text = pdfText(this->single(result));
        EXPECT_NE(text.find(localizedFormat(verdict.badgeKey)), std::string::npos) << text;
    }
    // The batch row and the band.
    const std::vector<Report::Row> rows = {{"kart.pdf", card}, {"kendi.pdf", own}};
    pages::BatchResultCard batch(rows, {});
    batch.resize(700, batch.sizeHint().height());
    test::saveScreenshot(&batch, "verify-batch-self-signed");
    {
        pages::ResultCard ownCard(own, "kendi.pdf", {});
        ownCard.resize(700, ownCard.sizeHint().height());
        test::saveScreenshot(&ownCard, "verify-single-self-signed");
    }
    const auto lines = batch.findChildren<ui::StatusLine*>("batchRow");
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0]->property("tone").toInt(), static_cast<int>(pages::Tone::green));
    EXPECT_EQ(lines[1]->property("tone").toInt(), static_cast<int>(pages::Tone::orange));
    EXPECT_EQ(lines[1]->findChild<ui::ColorDot*>()->color(), ui::UI::orange.resolve(lines[1]));
    QStringList texts;
    // The statement may be in any label of the row, so all of them are gathered. The separator
    // keeps two neighbouring labels from forming the wanted text together.
    for (QLabel* label : lines[1]->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.join('|').contains(
        QString::fromStdString(localizedFormat("main_verify_valid_unverified"))))
        << texts.join('|').toStdString();
    // The batch report: the self-signed row carries the statement; the card's row does not.
    const fs::path report = dir / "toplu.pdf";
    Report::createBatch(report, rows, generatedAt);
    const std::string all = pdfText(report);
    EXPECT_NE(all.find(localizedFormat("main_verify_valid_unverified")), std::string::npos) << all;
    // Only one of the two rows is self-signed, so the batch report counts 1 unverified signer.
    EXPECT_NE(all.find(localizedFormat("core_report_batch_unverified", "1")), std::string::npos)
        << all;
}

}  // namespace
}  // namespace tavremul
