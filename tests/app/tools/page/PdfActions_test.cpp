// The PDF group's actions with answered panels over real files: what each asks, the answers it
// accepts, what it writes (checked with qpdf and poppler), and what the strip shows.

#include <QApplication>

#include "../../../tools/PdfToolFiles.h"
#include "ToolsPageSupport.h"
#include "foundation/ErrorText.h"
#include "tools/core/ToolError.h"

// Runs the PDF group's actions on documents built on the spot and checks the questions, the strip
// and the resulting files. As in any action test here, answers are queued first, act runs the
// action, and the recorded panels are read afterwards; a panel left without an answer is a cancel
// or a refusal. Results are verified apart from the model, by counting pages, validating the
// output or calling PdfTools directly for the expected wording. Cancelling leaves no message and
// no file, while a refused number or a failed tool turns the strip red.
TAVREMUL_QT_TEST_APPLICATION;

using namespace tavremul;
using namespace tavremul::tools;
using tavremul::test::formatted;
using tavremul::test::key;
using tavremul::test::waitForJobs;
namespace fs = std::filesystem;

namespace {

class PdfActions : public test::ToolActionTest {
protected:
    // Three pages unless told otherwise; the page counts expected further down rest on that
    // default.
    fs::path pdf(const std::string& name, int pages = 3) {
        test::TextPdf options;
        options.pages = pages;
        return test::writeTextPdf(dir_ / name, options);
    }
    // Starts like a PDF but holds no objects, so it passes for one by name and first line and
    // fails once it is parsed.
    fs::path damaged(const std::string& name) {
        test::writeFile(dir_ / name, std::string("%PDF-1.4\nthis is not a PDF\n"));
        return dir_ / name;
    }
};

}  // namespace

// The number is the count of pages in each part, not the count of parts.
TEST_F(PdfActions, SplitAcceptsOnlyAWholePositiveNumber) {
    const fs::path source = pdf("rapor.pdf", 12);
    struct Case {
        std::optional<QString> answer;
        int parts;  // -1: invalid number; -2: cancelled
    };
    // With 12 pages, 5 gives parts of 5, 5 and 2, and 7 gives 7 and 5. A leading plus and
    // surrounding blanks are accepted; a fraction is refused, not rounded. The row of twenty nines
    // is beyond a 64-bit integer and must be refused, not wrapped to some other number.
    const std::vector<Case> cases = {
        {QStringLiteral(" 5 \n"), 3},
        {QStringLiteral("+7"), 2},
        {QStringLiteral("0"), -1},
        {QStringLiteral("-3"), -1},
        {QStringLiteral("abc"), -1},
        {QStringLiteral("5.5"), -1},
        {QString(), -1},
        {QStringLiteral("99999999999999999999"), -1},
        {std::nullopt, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer ? c.answer->toStdString() : "(cancelled)");
        // Each round starts with a hidden strip and the source alone, so that neither an old
        // message nor old parts can decide the checks on visibility and file count.
        model().close();
        for (const auto& f : files())
            if (f != "rapor.pdf") fs::remove(dir_ / f);
        panels().pickAnswers.push_back({source});
        panels().textAnswers.push_back(c.answer);
        act([&] { model().split(); });
        const auto& question = panels().questions.back();
        EXPECT_EQ(question.title, key("tools_ask_split_title"));
        EXPECT_EQ(question.prompt, key("tools_ask_split_prompt"));
        EXPECT_EQ(question.initial, QStringLiteral("10"));
        EXPECT_EQ(panels().picks.back().message, key("tools_pick_split"));
        EXPECT_FALSE(panels().picks.back().multiple);
        if (c.parts == -2) {
            EXPECT_FALSE(model().visible());
            EXPECT_EQ(files().size(), 1u);
        } else if (c.parts == -1) {
            EXPECT_EQ(model().tone(), ToolsModel::Tone::red);
            EXPECT_EQ(model().text(), key("tools_invalid_number"));
            EXPECT_EQ(files().size(), 1u);
        } else {
            QStringList names;
            // Parts are numbered from 1, and the strip must list every one of them in that order.
            for (int k = 1; k <= c.parts; ++k)
                names.append(QStringLiteral("rapor_parca%1.pdf").arg(k));
            EXPECT_EQ(model().tone(), ToolsModel::Tone::green);
            EXPECT_EQ(model().text(), formatted("tools_done", localizedFormat("tools_split"),
                                                names.join(QStringLiteral(", ")).toStdString()));
            // The first part is always a full one, so its page count equals the number typed: 7 or
            // 5.
            EXPECT_EQ(test::pageCount(dir_ / "rapor_parca1.pdf"),
                      c.answer == QStringLiteral("+7") ? 7 : 5);
        }
    }
}

// No pages means no parts, which counts as success: the strip is green with an empty list of
// names, and the source remains the only file.
TEST_F(PdfActions, SplittingADocumentWithoutPagesSucceedsWithNoParts) {
    panels().pickAnswers.push_back({pdf("bos.pdf", 0)});
    panels().textAnswers.push_back(QStringLiteral("2"));
    act([&] { model().split(); });
    EXPECT_EQ(model().tone(), ToolsModel::Tone::green);
    EXPECT_EQ(model().text(), formatted("tools_done", localizedFormat("tools_split"), ""));
    EXPECT_EQ(files().size(), 1u);
}

// A blank text is treated like a cancel, without the red message that a bad number gets when
// splitting.
TEST_F(PdfActions, WatermarkTakesTheTrimmedTextAndIgnoresABlankOne) {
    const fs::path source = pdf("teklif.pdf");
    panels().pickAnswers.push_back({source});
    panels().textAnswers.push_back(QStringLiteral("   \t "));
    act([&] { model().watermark(); });
    EXPECT_EQ(panels().questions.back().title, key("tools_watermark"));
    EXPECT_EQ(panels().questions.back().initial, key("tools_watermark_default"));
    EXPECT_FALSE(model().visible());  // nothing at all happens
    EXPECT_EQ(files().size(), 1u);

    panels().pickAnswers.push_back({source});
    panels().textAnswers.push_back(QStringLiteral("  TASLAK  "));
    act([&] { model().watermark(); });
    const fs::path output = dir_ / "teklif_filigran.pdf";
    EXPECT_EQ(model().tone(), ToolsModel::Tone::green);
    // The result names the file alone, as every tool's does, and keeps it for "show in folder".
    EXPECT_EQ(model().text(), formatted("tools_done", localizedFormat("tools_watermark"),
                                        output.filename().string()));
    // The strip shows the bare name, but the model keeps the full path.
    EXPECT_EQ(model().outputs(), std::vector<fs::path>{output});
    test::expectQpdfClean(output);
}

// These tools ask for nothing but the file, so one table of titles, actions and name suffixes
// covers them all.
TEST_F(PdfActions, SingleFileToolsWriteBesideTheSourceAndNameTheirOutputs) {
    struct Case {
        const char* title;
        // A pointer to the model's method, so that one loop can start each action.
        void (ToolsModel::*action)();
        const char* suffix;
        bool multiple;
    };
    // Only metadata cleaning takes several files at once. The suffixes all differ, so the outputs
    // can gather beside one source without any of them needing a number.
    const std::vector<Case> cases = {
        {"tools_run_rotate", &ToolsModel::rotate, "_dondurulmus", false},
        {"tools_scale_a4", &ToolsModel::scaleToA4, "_A4", false},
        {"tools_page_numbers", &ToolsModel::pageNumbers, "_numarali", false},
        {"tools_signature_field", &ToolsModel::signatureField, "_imzaalani", false},
        {"tools_clean_metadata", &ToolsModel::cleanMetadata, "_temiz", true},
    };
    const fs::path source = pdf("dilekce.pdf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        panels().pickAnswers.push_back({source});
        // The inner parentheses are required, because a call binds more tightly than the .*
        // operator.
        act([&] { (model().*c.action)(); });
        const auto& pick = panels().picks.back();
        EXPECT_EQ(pick.message, formatted("tools_pick_pdf_for", localizedFormat(c.title)));
        EXPECT_EQ(pick.multiple, c.multiple);
        EXPECT_EQ(pick.extensions, QStringList{QStringLiteral("pdf")});
        const std::string name = std::string("dilekce") + c.suffix + ".pdf";
        EXPECT_EQ(model().text(), formatted("tools_done", localizedFormat(c.title), name));
        EXPECT_EQ(model().outputs(), std::vector<fs::path>{dir_ / name});
        EXPECT_EQ(model().tone(), ToolsModel::Tone::green);
        test::expectQpdfClean(dir_ / name);
        // Each of these tools keeps the number of pages; 3 is the default of pdf().
        EXPECT_EQ(test::pageCount(dir_ / name), 3);
    }
}

// Unlike the image batches, which go on after a failure, this one ends at the first file it cannot
// handle and keeps what it has already written.
TEST_F(PdfActions, CleanMetadataStopsAtTheFirstFailure) {
    const fs::path a = pdf("a.pdf"), b = pdf("b.pdf"), c = pdf("c.pdf");
    panels().pickAnswers.push_back({a, b, c});
    act([&] { model().cleanMetadata(); });
    EXPECT_EQ(model().text(), formatted("tools_done", localizedFormat("tools_clean_metadata"),
                                        "a_temiz.pdf, b_temiz.pdf, c_temiz.pdf"));

    // The first run's outputs must go, or the checks at the end could not tell which files the
    // second run wrote.
    for (const char* f : {"a_temiz.pdf", "b_temiz.pdf", "c_temiz.pdf"}) fs::remove(dir_ / f);
    const fs::path bad = damaged("bozuk.pdf");
    // The damaged file sits in the middle: a is done before it, and c would come after it.
    panels().pickAnswers.push_back({a, bad, c});
    act([&] { model().cleanMetadata(); });
    EXPECT_EQ(model().tone(), ToolsModel::Tone::red);
    // The same call is made directly to obtain the exception the model met, so the expected text
    // follows the library's own error instead of a copy of its wording. If nothing is thrown, the
    // test fails here and does not pass unnoticed.
    try {
        PdfTools::cleanMetadata(bad);
        ADD_FAILURE() << "a damaged file was cleaned";
    } catch (const ToolError& e) {
        // The failure in our words, as every page words it.
        EXPECT_EQ(model().text(), formatted("tools_failed", localizedFormat("tools_clean_metadata"),
                                            errorText(std::make_exception_ptr(e))));
    }
    // The first output survives the failure, the damaged file leaves none behind, and the last
    // file was never reached.
    EXPECT_TRUE(fs::exists(dir_ / "a_temiz.pdf"));
    EXPECT_FALSE(fs::exists(dir_ / "bozuk_temiz.pdf"));
    EXPECT_FALSE(fs::exists(dir_ / "c_temiz.pdf"));
}

TEST_F(PdfActions, MergeWritesWhereTheUserChoseAndNothingWhenCancelled) {
    const fs::path a = pdf("a.pdf", 2), b = pdf("b.pdf", 3);
    panels().pickAnswers.push_back({a, b});
    act([&] { model().merge(); });  // save panel cancelled
    // Recorded even though the panel was cancelled: title, suggested name, extension and the
    // folder it opens in, which is that of the sources.
    EXPECT_EQ(panels().saves, (std::vector<test::FakePanels::Save>{
                                  {key("tools_save_title"), QStringLiteral("birlesik.pdf"),
                                   QStringLiteral("pdf"), dir_.path()}}));
    EXPECT_FALSE(model().visible());
    EXPECT_EQ(files().size(), 2u);

    const fs::path destination = dir_ / "hepsi.pdf";
    panels().pickAnswers.push_back({a, b});
    panels().saveAnswers.push_back(destination);
    act([&] { model().merge(); });
    EXPECT_EQ(model().text(), formatted("tools_done", localizedFormat("tools_merge"), "hepsi.pdf"));
    EXPECT_EQ(model().outputs(), std::vector<fs::path>{destination});
    // 2 pages from the first file and 3 from the second.
    EXPECT_EQ(test::pageCount(destination), 5);
    test::expectQpdfClean(destination);
}

TEST_F(PdfActions, ImagesToPdfNamesTheSkippedImages) {
    // The content is irrelevant, since the decoder set below goes by the file's name alone.
    test::writeFile(dir_ / "iyi.png", std::string("good"));
    test::writeFile(dir_ / "bozuk.png", std::string("bad"));
    // Replaces the decoder before the action runs. One file throws and the other yields a 2 x 2
    // grey picture, at one byte for each pixel, hence the 4 bytes of data.
    model().setImageDecoder([](const fs::path& file) {
        if (file.filename() == "bozuk.png") throw std::runtime_error("okunamadı");
        PdfTools::PageImage image;
        image.width = image.height = 2;
        image.encoding = PdfTools::PageImage::Encoding::gray;
        image.data = Bytes(4, 0x80);
        return image;
    });
    panels().pickAnswers.push_back({dir_ / "iyi.png", dir_ / "bozuk.png"});
    panels().saveAnswers.push_back(dir_ / "gorseller.pdf");
    act([&] { model().imagesToPDF(); });
    QStringList expected;
    // The library's list has a leading dot on each extension while the panel takes them without
    // it, so the first character is cut off.
    for (const std::string& e : PdfTools::imageExtensions)
        expected.append(QString::fromStdString(e.substr(1)));
    EXPECT_EQ(panels().picks.back().extensions, expected);
    EXPECT_EQ(panels().saves, (std::vector<test::FakePanels::Save>{
                                  {key("tools_save_title"), QStringLiteral("gorseller.pdf"),
                                   QStringLiteral("pdf"), dir_.path()}}));
    EXPECT_EQ(model().tone(), ToolsModel::Tone::green);
    // The text about the skipped images takes the place of the plain file name inside the "done"
    // line. It carries the output's name, the number skipped, and each skipped file with the
    // decoder's own message.
    EXPECT_EQ(model().text(), formatted("tools_done", localizedFormat("tools_images_to_pdf"),
                                        localizedFormat("tools_images_skipped", "gorseller.pdf",
                                                        "1", "bozuk.png: okunamadı")));
    // The skipped image leaves no empty page behind.
    EXPECT_EQ(test::pageCount(dir_ / "gorseller.pdf"), 1);
}

TEST_F(PdfActions, SizeReportShowsTheReportAloneWithoutAProgressLine) {
    const fs::path source = pdf("buyuk.pdf");
    // An earlier message is put up first, so that a progress line, if there were one, would
    // visibly replace it.
    model().show(QStringLiteral("önceki"), ToolsModel::Tone::green);
    panels().pickAnswers.push_back({source});
    // Called without act, because the strip has to be read before the job's result arrives;
    // waitForJobs then lets it finish.
    model().sizeReport();
    EXPECT_EQ(model().text(), QStringLiteral("önceki"));  // no progress line
    ASSERT_TRUE(waitForJobs());
    EXPECT_EQ(model().tone(), ToolsModel::Tone::green);
    // The report stands alone, without the "done" line and the tool's title that other results
    // carry.
    EXPECT_EQ(model().text(), QString::fromStdString(PdfTools::sizeReport(source)));

    panels().pickAnswers.push_back({damaged("bozuk.pdf")});
    act([&] { model().sizeReport(); });
    EXPECT_EQ(model().tone(), ToolsModel::Tone::red);
    // The failure is shown bare as well: the error text has no "failed" line or title around it.
    // As with the metadata, the expected wording comes from a direct call on the same file.
    try {
        PdfTools::sizeReport(dir_ / "bozuk.pdf");
        ADD_FAILURE() << "a damaged file was analysed";
    } catch (const ToolError& e) {
        EXPECT_EQ(model().text(), QString::fromStdString(errorText(std::make_exception_ptr(e))));
    }
}

// The three runs share one count of warnings, which goes 1, 2 and stays at 2, so their order
// matters.
TEST_F(PdfActions, ASignedFileIsChangedOnlyAfterTheUserAgrees) {
    // One page with a signed signature field.
    test::PdfBuilder b;
    b.set(1, "<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [4 0 R] /SigFlags 3>>>>");
    b.set(2, "<</Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 595 842]>>");
    b.set(3, "<</Type /Page /Parent 2 0 R /Annots [4 0 R]>>");
    // The field's /V entry points at the signature in object 5; that value is what makes the field
    // signed rather than an empty one waiting for a signature.
    b.set(4,
          "<</Type /Annot /Subtype /Widget /FT /Sig /T (Imza) /V 5 0 R /P 3 0 R /Rect [0 0 0 "
          "0]>>");
    b.set(5, "<</Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached>>");
    const fs::path signedFile = dir_ / "imzali.pdf";
    test::writeFile(signedFile, b.bytes("/Root 1 0 R"));
    const fs::path plain = pdf("duz.pdf", 1);

    // Declined: nothing runs, nothing is written.
    panels().pickAnswers.push_back({signedFile});
    // No confirm answer is queued, which the panels take as a refusal.
    act([&] { model().rotate(); });
    ASSERT_EQ(panels().warnings.size(), 1u);
    EXPECT_EQ(panels().warnings[0], formatted("tools_signed_warning", "imzali.pdf"));
    EXPECT_FALSE(model().visible());
    EXPECT_EQ(files(), (std::vector<std::string>{"duz.pdf", "imzali.pdf"}));

    // Agreed: the merge runs and its output holds no signature.
    panels().pickAnswers.push_back({plain, signedFile});
    // This run needs both a place to save and the user's consent, so both answers are queued
    // before it starts.
    panels().saveAnswers.push_back(dir_ / "birlesik.pdf");
    panels().confirmAnswers.push_back(true);
    act([&] { model().merge(); });
    // One warning for the whole merge, although the signed document is the second of two files.
    ASSERT_EQ(panels().warnings.size(), 2u);
    EXPECT_EQ(model().tone(), ToolsModel::Tone::green) << model().text().toStdString();
    EXPECT_EQ(PdfTools::signatureCount(dir_ / "birlesik.pdf"), 0u);
    test::expectQpdfClean(dir_ / "birlesik.pdf");

    // A file without signatures is not asked about.
    panels().pickAnswers.push_back({plain});
    act([&] { model().rotate(); });
    // Still 2: rotating the unsigned file asked nothing, and it ran without a confirm answer.
    EXPECT_EQ(panels().warnings.size(), 2u);
    EXPECT_EQ(model().tone(), ToolsModel::Tone::green);
}
