// The conversion and archive groups' actions with answered panels over real files: what each
// asks, the free names of what it writes, the texts that survive a conversion (read back by our
// readers, poppler and unzip), and the first failure ending a job.

#include "../../../tools/PdfToolFiles.h"
#include "ToolsPageSupport.h"
#include "foundation/ZipPackage.h"
#include "foundation/ZipWriter.h"
#include "tools/core/LibreOffice.h"
#include "tools/core/OdfText.h"
#include "tools/core/ToolError.h"
#include "tools/core/UdfDocument.h"

// Drives ToolsModel's conversion and archive actions the way a user would, with FakePanels
// standing in for the file dialogs. Each test prepares files in dir_, queues the panel answers,
// runs one action inside act, and then compares the status tone and text, the recorded panel
// requests and the files on disk. Answers must be queued before act, because the action asks for
// them while it runs. Outputs land beside their sources, and a taken name moves to the next
// number, so later steps in a test often depend on files left by earlier ones.
TAVREMUL_QT_TEST_APPLICATION;

using namespace tavremul;
using namespace tavremul::tools;
using tavremul::test::formatted;
using tavremul::test::key;
namespace fs = std::filesystem;

namespace {

// Builds a title such as "UDF → ODT". The same title is expected in the panel's message and in the
// final status, so the arrow and its spaces must match the model's text exactly.
QString arrow(const char* from, const char* to) {
    return QString::fromUtf8(from) + QStringLiteral(" → ") + QString::fromUtf8(to);
}
QString done(const QString& title, const QString& result) {
    return formatted("tools_done", title.toStdString(), result.toStdString());
}
// The reason is expected to be localized already and is inserted unchanged.
QString failed(const QString& title, const std::string& reason) {
    return formatted("tools_failed", title.toStdString(), reason);
}

// Turkish letters, a dash, runs of spaces, a tab and characters outside the BMP.
const std::string kText =
    "Sayın İlgili — dilekçe ekidir.\n\n   girintili satır,  iki   boşluk\tsekme\n"
    "Çok uzun son satır ğüşiöçİIıĞÜŞÖÇ 😀 𝄞 sonunda boşluk ";

class ConversionActions : public test::ToolActionTest {
protected:
    // Keeps the archive's own order, so comparing the result checks the sequence of the entries as
    // well as their names.
    std::vector<std::string> zipEntries(const fs::path& zip) {
        std::vector<std::string> names;
        for (const auto& e : ZipPackage(test::readFile(zip)).entries) names.push_back(e.name);
        return names;
    }
};

}  // namespace

TEST_F(ConversionActions, TextConversionsKeepTheTextAndTakeTheNextFreeName) {
    UdfDocument::writeText(dir_ / "dilekce.udf", kText);
    OdfText::writeText(dir_ / "not.odt", kText);
    // Occupies the name the first conversion would take, which forces dilekce(2).odt; its content
    // is checked again at the end to show it was not overwritten.
    test::writeFile(dir_ / "dilekce.odt", std::string("taken"));
    struct Case {
        // A pointer to member lets one loop run different actions through the same checks.
        void (ToolsModel::*action)();
        QString title;
        fs::path source;
        std::string extension;  // what the panel offers
        std::string output;
        std::function<std::string(const fs::path&)> read;
    };
    // The order of the rows matters. The third repeats the second, and because not.udf exists by
    // then, it must produce not(2).udf. The last row gets plain dilekce.pdf, since files with the
    // same stem but another extension do not block a name.
    const std::vector<Case> cases = {
        {&ToolsModel::udfToOdt, arrow("UDF", "ODT"), dir_ / "dilekce.udf", "udf", "dilekce(2).odt",
         [](const fs::path& f) { return OdfText::readText(f); }},
        {&ToolsModel::odtToUdf, arrow("ODT", "UDF"), dir_ / "not.odt", "odt", "not.udf",
         [](const fs::path& f) { return UdfDocument::readText(f); }},
        {&ToolsModel::odtToUdf, arrow("ODT", "UDF"), dir_ / "not.odt", "odt", "not(2).udf",
         [](const fs::path& f) { return UdfDocument::readText(f); }},
        {&ToolsModel::udfToPdf, arrow("UDF", "PDF"), dir_ / "dilekce.udf", "udf", "dilekce.pdf",
         // poppler reads the Turkish letters back; the drawn text has no tabs or astral glyphs
         [](const fs::path& f) { return test::pdfText(f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        panels().pickAnswers.push_back({c.source});
        act([&] { (model().*c.action)(); });
        const auto& pick = panels().picks.back();
        EXPECT_EQ(pick.message, formatted("tools_pick_file_for", c.title.toStdString()));
        // The panel must allow several files even though each row answers with one.
        EXPECT_TRUE(pick.multiple);
        EXPECT_EQ(pick.extensions, QStringList{QString::fromStdString(c.extension)});
        EXPECT_EQ(model().tone(), ToolsModel::Tone::green);
        EXPECT_EQ(model().text(), done(c.title, QString::fromStdString(c.output)));
        const std::string text = c.read(dir_ / c.output);
        // Picks out the PDF row. The other formats must return kText exactly, with its tab, space
        // runs and characters outside the BMP; the PDF is held only to fragments that survive
        // drawing.
        if (c.extension == "udf" && c.output.ends_with(".pdf")) {
            EXPECT_NE(text.find("Sayın İlgili — dilekçe ekidir."), std::string::npos) << text;
            EXPECT_NE(text.find("ğüşiöçİIıĞÜŞÖÇ"), std::string::npos) << text;
            EXPECT_EQ(test::pageCount(dir_ / c.output), 1);
        } else {
            EXPECT_EQ(text, kText);
        }
    }
    EXPECT_EQ(test::readText(dir_ / "dilekce.odt"), "taken");
}

TEST_F(ConversionActions, TheFirstUnreadableSourceEndsTheJobBeforeAnythingIsNamedForIt) {
    UdfDocument::writeText(dir_ / "a.udf", "birinci");
    UdfDocument::writeText(dir_ / "c.udf", "üçüncü");
    // A zip without "content.xml", and a file that is no zip at all.
    ZipWriter other;
    other.add("styles.xml", toBytes("<styles/>"), true, std::chrono::system_clock::now());
    test::writeFile(dir_ / "b.udf", other.data());
    test::writeFile(dir_ / "d.odt", std::string("not a zip"));
    std::string notZip;
    try {
        // Obtains the expected reason by making the reader fail directly and passing its exception
        // through ToolsModel::describe, so the test need not spell the text out.
        // std::current_exception is only of use inside the handler.
        OdfText::readText(dir_ / "d.odt");
    } catch (...) {
        notZip = ToolsModel::describe(std::current_exception()).toStdString();
    }
    // If the reader had not thrown, the reason would be empty and the comparison further down
    // would have nothing real to compare with.
    ASSERT_FALSE(notZip.empty());

    // The unreadable file stands in the middle: a.udf shows that finished work is kept, and c.udf
    // that nothing after the failure is tried.
    panels().pickAnswers.push_back({dir_ / "a.udf", dir_ / "b.udf", dir_ / "c.udf"});
    act([&] { model().udfToOdt(); });
    EXPECT_EQ(model().tone(), ToolsModel::Tone::red);
    EXPECT_EQ(model().text(),
              failed(arrow("UDF", "ODT"), localizedFormat("tools_err_invalid_udf")));
    EXPECT_EQ(OdfText::readText(dir_ / "a.odt"), "birinci");  // written before the failure
    EXPECT_FALSE(fs::exists(dir_ / "b.odt"));
    EXPECT_FALSE(fs::exists(dir_ / "c.odt"));

    // a.odt is the readable output of the previous step, placed behind the bad file. Had it been
    // converted, a.udf being taken, a(2).udf would appear in the listing below.
    panels().pickAnswers.push_back({dir_ / "d.odt", dir_ / "a.odt"});
    act([&] { model().odtToUdf(); });
    EXPECT_EQ(model().text(), failed(arrow("ODT", "UDF"), notZip));
    EXPECT_EQ(files(), (std::vector<std::string>{"a.odt", "a.udf", "b.udf", "c.udf", "d.odt"}));

    // A missing file (moved away after it was chosen) names the reader's reason.
    panels().pickAnswers.push_back({dir_ / "gitti.udf"});
    act([&] { model().udfToPdf(); });
    EXPECT_EQ(model().text(),
              failed(arrow("UDF", "PDF"), localizedFormat("tools_err_udf_not_found")));
}

TEST_F(ConversionActions, PdfConversionsGoThroughLibreOffice) {
    // These conversions need an installed LibreOffice, so the test is skipped rather than failed
    // on machines without it.
    if (!LibreOffice::command()) GTEST_SKIP() << "LibreOffice is not installed";
    fs::copy_file(test::libreOfficePdf(), dir_ / "belge.pdf");
    // Takes the name belge.udf, so the second conversion must write belge(2).udf, while belge.odt
    // is still free for the first.
    test::writeFile(dir_ / "belge.udf", std::string("taken"));

    panels().pickAnswers.push_back({dir_ / "belge.pdf"});
    act([&] { model().pdfToOdt(); });
    EXPECT_EQ(panels().picks.back().message,
              formatted("tools_pick_file_for", arrow("PDF", "ODT").toStdString()));
    EXPECT_EQ(panels().picks.back().extensions, QStringList{QStringLiteral("pdf")});
    // An ASSERT, because reading the output makes no sense after a failed conversion; the status
    // text in the failure message then shows the reason.
    ASSERT_EQ(model().text(), done(arrow("PDF", "ODT"), QStringLiteral("belge.odt")));
    EXPECT_NE(OdfText::readText(dir_ / "belge.odt").find("Birinci sayfa çğıöşü"),
              std::string::npos);

    panels().pickAnswers.push_back({dir_ / "belge.pdf"});
    act([&] { model().pdfToUdf(); });
    ASSERT_EQ(model().text(), done(arrow("PDF", "UDF"), QStringLiteral("belge(2).udf")));
    const std::string text = UdfDocument::readText(dir_ / "belge(2).udf");
    EXPECT_NE(text.find("Birinci sayfa çğıöşü"), std::string::npos) << text;
    // Text from a later page shows that the conversion did not stop after the first one.
    EXPECT_NE(text.find("Üçüncü sayfa"), std::string::npos) << text;
}

TEST_F(ConversionActions, CreateZipAsksWhereAndPacksTheChosenFilesFlat) {
    test::writeFile(dir_ / "a.txt", std::string("bir"));
    fs::create_directory(dir_ / "alt");
    // Without its folder this name differs from a.txt only in case. The archive is flat and treats
    // the two as a clash, so the entry becomes A(2).TXT and keeps its own capitals.
    test::writeFile(dir_ / "alt/A.TXT", std::string("iki"));
    test::writeFile(dir_ / "rapor.pdf", std::string("%PDF-1.4\n"));
    const std::vector<fs::path> chosen = {dir_ / "a.txt", dir_ / "alt/A.TXT", dir_ / "rapor.pdf"};

    panels().pickAnswers.push_back(chosen);
    // No save answer is queued, which the fake panel treats as a cancel. The action must then show
    // no status and write nothing, though the recorded request still reveals the suggested name,
    // extension and folder.
    act([&] { model().createZip(); });  // save panel cancelled
    ASSERT_EQ(panels().picks.size(), 1u);
    EXPECT_EQ(panels().picks[0].message, key("tools_pick_zip"));
    EXPECT_TRUE(panels().picks[0].multiple);
    EXPECT_TRUE(panels().picks[0].extensions.isEmpty());
    EXPECT_EQ(panels().saves, (std::vector<test::FakePanels::Save>{
                                  {key("tools_save_zip_title"), QStringLiteral("arsiv.zip"),
                                   QStringLiteral("zip"), dir_.path()}}));
    EXPECT_FALSE(model().visible());
    EXPECT_EQ(files(), (std::vector<std::string>{"a.txt", "alt", "rapor.pdf"}));

    // The first run used up the queued pick, so the same files are queued again, this time with a
    // destination.
    panels().pickAnswers.push_back(chosen);
    panels().saveAnswers.push_back(dir_ / "yedek.zip");
    act([&] { model().createZip(); });
    EXPECT_EQ(model().tone(), ToolsModel::Tone::green);
    EXPECT_EQ(model().text(),
              done(key("tools_create_zip"), formatted("tools_zip_result", "yedek.zip", 3)));
    EXPECT_EQ(zipEntries(dir_ / "yedek.zip"),
              (std::vector<std::string>{"a.txt", "A(2).TXT", "rapor.pdf"}));
    // unzip's test mode reads every entry and checks its checksum, a second opinion from a program
    // that shares no code with the writer.
    const auto unzip = test::run({"unzip", "-tq", (dir_ / "yedek.zip").string()});
    EXPECT_EQ(unzip.exitCode, 0) << unzip.out << unzip.err;
}

TEST_F(ConversionActions, ExtractUnpacksBesideEachArchiveAndStopsAtTheFirstDamagedOne) {
    // Packs not.txt at the top level of data.tgz and then removes src, so that the later listing
    // contains only the archives and what extraction creates.
    ASSERT_EQ(test::run({"sh", "-c",
                         "cd '" + dir_.path().string() +
                             "' && mkdir src && echo merhaba > src/not.txt && "
                             "tar -czf data.tgz -C src not.txt && rm -r src"})
                  .exitCode,
              0);
    // Shares the stem "data" with the .tgz, so both archives compete for the same folder name. It
    // begins with the letters PK but holds no zip structure.
    test::writeFile(dir_ / "data.zip", std::string("PK damaged beyond repair"));
    test::writeFile(dir_ / "son.tar", std::string("never reached"));

    panels().pickAnswers.push_back({dir_ / "data.tgz", dir_ / "data.zip", dir_ / "son.tar"});
    act([&] { model().extract(); });
    EXPECT_EQ(panels().picks.back().message, key("tools_pick_extract"));
    EXPECT_EQ(panels().picks.back().extensions,
              QStringList({"zip", "tar", "gz", "tgz", "rar", "7z"}));
    EXPECT_EQ(model().tone(), ToolsModel::Tone::red);
    // The reason names the extension of the archive that failed, which shows that the job stopped
    // at the second file and not at son.tar.
    EXPECT_EQ(model().text(), failed(key("tools_extract"),
                                     localizedFormat("tools_err_unsupported_archive", ".zip")));
    // The first archive is unpacked; the damaged one leaves no folder; the last is not tried.
    EXPECT_EQ(test::readText(dir_ / "data/not.txt"), "merhaba\n");
    EXPECT_EQ(files(), (std::vector<std::string>{"data", "data.tgz", "data.zip", "son.tar"}));

    // A valid archive now replaces the damaged one. The folder "data" remains from the first run,
    // so the zip unpacks into data(2) and the .tgz, next in the list, into data(3).
    ZipWriter zip;
    zip.add("klasor/icerik.txt", toBytes("ic"), true, std::chrono::system_clock::now());
    test::writeFile(dir_ / "data.zip", zip.data());
    panels().pickAnswers.push_back({dir_ / "data.zip", dir_ / "data.tgz"});
    act([&] { model().extract(); });
    EXPECT_EQ(model().text(), done(key("tools_extract"), formatted("tools_extract_result", 2)));
    // The folder stored inside the zip is kept below the new one, giving
    // data(2)/klasor/icerik.txt.
    EXPECT_EQ(test::readText(dir_ / "data(2)/klasor/icerik.txt"), "ic");
    EXPECT_EQ(test::readText(dir_ / "data(3)/not.txt"), "merhaba\n");
}

// Produces pictures of a finished conversion and of a failed extraction, and has no expectations
// of its own. The hosted page brings its own model and panels, so answers must go to
// hosted.panels; ones queued on the fixture's panels() would not reach it.
TEST_F(ConversionActions, ScreensOfAConversionAndAFailedExtraction) {
    auto hosted = test::hostedPage();
    UdfDocument::writeText(dir_ / "bilirkisi-raporu-2026-esas-no-1234.udf", kText);
    hosted.panels->pickAnswers.push_back({dir_ / "bilirkisi-raporu-2026-esas-no-1234.udf"});
    act([&] { hosted.page->model().udfToOdt(); });
    test::saveScreenshot(hosted.host.get(), QStringLiteral("tools-page-converted"),
                         test::Background::followsAppearance);

    // Just the opening characters of a RAR file with no archive behind them, so the extraction has
    // nothing to unpack and the page shows its failure state.
    test::writeFile(dir_ / "indirilenler.rar", std::string("Rar!"));
    hosted.panels->pickAnswers.push_back({dir_ / "indirilenler.rar"});
    act([&] { hosted.page->model().extract(); });
    test::saveScreenshot(hosted.host.get(), QStringLiteral("tools-page-extract-failed"),
                         test::Background::followsAppearance);
}
