// The verification state without widgets: runs filter their files, verify on a worker while the
// GUI thread goes on, publish one result or a batch in the order handed in, raise the usage
// counter by the number of rows and ask for the page; folders give their own verifiable files in
// name order; reports are written from what was shown when saving began. Panels and alerts are
// a fake whose answers each test sets.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QThreadPool>

#include "PagesTestEnvironment.h"
#include "SignedSamples.h"
#include "TestSupport.h"
#include "app/pages/Texts.h"
#include "app/pages/VerifyState.h"
#include "foundation/Localization.h"
#include "records/UsageStatistics.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
namespace samples = test::samples;
using pages::VerifyState;
using namespace std::chrono;

class FakePanels : public pages::VerifyPanels {
public:
    std::vector<fs::path> chooseFiles(const QString& title, const QStringList& patterns) override {
        ++fileAsks;
        lastTitle = title;
        lastPatterns = patterns;
        return filesAnswer;
    }
    std::optional<fs::path> chooseFolder(const QString& title) override {
        ++folderAsks;
        lastTitle = title;
        return folderAnswer;
    }
    std::optional<fs::path> chooseSaveTarget(const QString& title, const QString& proposedName,
                                             const fs::path& folder) override {
        ++saveAsks;
        lastTitle = title;
        proposed = proposedName;
        startFolder = folder;
        // The real panel is modal and runs the event loop while it is open.
        if (whileSaving) whileSaving();
        return saveAnswer;
    }
    void showFailure(const QString& message, const QString& information) override {
        failures.push_back({message, information});
    }
    void confirmSaved(const fs::path& file) override { revealed.push_back(file); }

    std::vector<fs::path> filesAnswer;
    std::optional<fs::path> folderAnswer;
    std::optional<fs::path> saveAnswer;
    std::function<void()> whileSaving;
    int fileAsks = 0, folderAsks = 0, saveAsks = 0;
    QString lastTitle;
    QStringList lastPatterns;
    QString proposed;
    fs::path startFolder;
    std::vector<std::pair<QString, QString>> failures;
    std::vector<fs::path> revealed;
};

// Lets the event loop run until the spy has seen `count` signals (30 s at most).
bool waitFor(QSignalSpy& spy, int count = 1) {
    QDeadlineTimer deadline(30000);
    while (spy.count() < count && !deadline.hasExpired()) spy.wait(50);
    return spy.count() >= count;
}

// Runs what is already posted to the GUI thread, after every worker has finished.
void settle() {
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

std::vector<std::string> fileNames(const std::vector<VerifyState::Row>& rows) {
    std::vector<std::string> names;
    for (const auto& row : rows) names.push_back(row.file);
    return names;
}

class VerifyStateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { samples::folder(); }

    void SetUp() override {
        auto fake = std::make_unique<FakePanels>();
        panels = fake.get();
        state = std::make_unique<VerifyState>(std::move(fake));
        state->setShowPage([this] { ++pageShown; });
        state->setClock([] { return sys_days(2025y / 3 / 18) + 9h + 30min; });
        UsageStatistics::resetForTesting();
    }
    void TearDown() override {
        settle();
        state.reset();
    }

    static std::int64_t verified() { return UsageStatistics::value("dogrulama"); }

    test::TempDir dir;
    FakePanels* panels = nullptr;
    std::unique_ptr<VerifyState> state;
    int pageShown = 0;
};

TEST_F(VerifyStateTest, OneDocumentThenThreeReplaceEachOtherAndCountTheirRows) {
    samples::copy(dir.path(), {{samples::ourPdf, "A.PDF"},
                               {samples::foreignPdf, "b.pdf"},
                               {samples::orphanP7s, "x.pdf.p7s"},
                               {samples::notes, "notes.txt"}});
    QSignalSpy published(state.get(), &VerifyState::resultChanged);
    const std::int64_t before = verified();

    state->run({dir / "A.PDF", dir / "notes.txt"});
    // The GUI thread did not wait: the run is under way and nothing is published yet.
    EXPECT_TRUE(state->isBusy());
    EXPECT_FALSE(state->hasResult());
    ASSERT_TRUE(waitFor(published));
    ASSERT_TRUE(state->single());
    EXPECT_FALSE(state->batch());
    EXPECT_EQ(state->single()->file, "A.PDF");
    EXPECT_TRUE(state->single()->result.valid) << state->single()->result.error;
    EXPECT_EQ(state->single()->result.signerName, samples::rsaName);
    settle();  // the counter is written on a worker
    EXPECT_EQ(verified(), before + 1);
    EXPECT_EQ(pageShown, 1);
    settle();
    EXPECT_FALSE(state->isBusy());

    // Duplicates stay, order is kept, unsupported files are dropped; the missing signed file of
    // x.pdf.p7s is reported in its row and the row still counts.
    state->run(QStringList{QString::fromStdString((dir / "b.pdf").string()),
                           QString::fromStdString((dir / "notes.txt").string()),
                           QString::fromStdString((dir / "x.pdf.p7s").string()),
                           QString::fromStdString((dir / "b.pdf").string())});
    ASSERT_TRUE(waitFor(published, 2));
    EXPECT_FALSE(state->single());
    ASSERT_TRUE(state->batch());
    EXPECT_EQ(fileNames(*state->batch()),
              (std::vector<std::string>{"b.pdf", "x.pdf.p7s", "b.pdf"}));
    const auto& rows = *state->batch();
    EXPECT_TRUE(rows[0].result.valid);
    EXPECT_EQ(rows[0].result.signerName, samples::pdfsigName);
    EXPECT_FALSE(rows[1].result.valid);
    EXPECT_EQ(rows[1].result.error, localizedFormat("core_verify_original_missing", "x.pdf"));
    settle();
    EXPECT_EQ(verified(), before + 4);
    EXPECT_EQ(pageShown, 2);
}

TEST_F(VerifyStateTest, NothingVerifiableChangesNothing) {
    samples::copy(dir.path(), {{samples::ourPdf, "a.pdf"}, {samples::notes, "notes.txt"}});
    QSignalSpy published(state.get(), &VerifyState::resultChanged);
    state->run({dir / "a.pdf"});
    ASSERT_TRUE(waitFor(published));
    settle();
    const std::int64_t before = verified();

    state->run(std::vector<fs::path>{});
    state->run(QStringList{});
    EXPECT_FALSE(state->isBusy());
    // Names that might be folders are looked at on the worker, and give nothing here.
    state->run({dir / "notes.txt", dir / "README"});
    settle();
    EXPECT_FALSE(state->isBusy());
    EXPECT_EQ(published.count(), 1);
    EXPECT_EQ(verified(), before);
    EXPECT_EQ(pageShown, 1);
    ASSERT_TRUE(state->single());
    EXPECT_EQ(state->single()->file, "a.pdf");
}

TEST_F(VerifyStateTest, FolderGivesItsOwnVerifiableFilesByNameIgnoringCase) {
    samples::copy(dir.path(), {{samples::ourPdf, "b.PDF"},
                               {samples::foreignPdf, "A.pdf"},
                               {samples::ourPdf, ".hidden.pdf"},
                               {samples::notes, "notes.txt"}});
    fs::create_directory(dir / "c.pdf");
    fs::create_directory(dir / "alt");
    samples::copy(dir / "alt", {{samples::ourPdf, "inner.pdf"}});
    fs::create_symlink(dir / "A.pdf", dir / "baglanti.pdf");
    fs::create_symlink(dir / "alt", dir / "klasor.pdf");

    auto names = [](const std::vector<fs::path>& files) {
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(f.filename().string());
        return out;
    };
    EXPECT_EQ(names(VerifyState::folderFiles(dir.path())),
              (std::vector<std::string>{".hidden.pdf", "A.pdf", "b.PDF"}));
    EXPECT_TRUE(VerifyState::folderFiles(dir / "yok").empty());
    EXPECT_TRUE(VerifyState::folderFiles(dir / "notes.txt").empty());

    // Through the panel: the folder's files become one batch in that order.
    QSignalSpy published(state.get(), &VerifyState::resultChanged);
    panels->folderAnswer = dir.path();
    state->chooseFolder();
    EXPECT_EQ(panels->lastTitle, pages::uiText("main_verify_folder_picker_title"));
    ASSERT_TRUE(waitFor(published));
    ASSERT_TRUE(state->batch());
    EXPECT_EQ(fileNames(*state->batch()),
              (std::vector<std::string>{".hidden.pdf", "A.pdf", "b.PDF"}));
    for (const auto& row : *state->batch()) EXPECT_TRUE(row.result.valid) << row.file;

    // A folder with one verifiable file gives a single result; a cancelled panel or a folder
    // with none gives nothing.
    state->runFolder(dir / "alt");
    ASSERT_TRUE(waitFor(published, 2));
    ASSERT_TRUE(state->single());
    EXPECT_EQ(state->single()->file, "inner.pdf");
    panels->folderAnswer.reset();
    state->chooseFolder();
    fs::create_directory(dir / "bos");
    state->runFolder(dir / "bos");
    settle();
    EXPECT_EQ(published.count(), 2);
    EXPECT_EQ(panels->folderAsks, 2);
    EXPECT_FALSE(state->isBusy());
    EXPECT_EQ(state->progressTotal(), 0);
}

TEST_F(VerifyStateTest, FilePanelOffersTheVerifiableKindsAndRunsWhatIsChosen) {
    samples::copy(dir.path(), {{samples::contract, samples::contract},
                               {samples::contractP7s, samples::contractP7s}});
    state->chooseFiles();  // cancelled: nothing
    EXPECT_EQ(panels->lastTitle, pages::uiText("main_verify_picker_title"));
    EXPECT_EQ(
        panels->lastPatterns,
        (QStringList{"*.[pP][dD][fF]", "*.[pP]7[sS]", "*.[xX][sS][iI][gG]", "*.[oO][dD][tT]",
                     "*.[oO][dD][sS]", "*.[oO][dD][pP]", "*.[oO][dD][gG]", "*.[uU][dD][fF]"}));
    // Each kind in any letter case, as the folder and a drop accept it, and nothing else.
    auto offered = [&](const QString& name) {
        return std::any_of(
            panels->lastPatterns.begin(), panels->lastPatterns.end(), [&](const QString& pattern) {
                return QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern))
                    .match(name)
                    .hasMatch();
            });
    };
    for (const char* name : {"Sözleşme.PDF", "a.Pdf", "imza.pdf.P7S", "b.XSig", "c.ODT", "d.oDs",
                             "e.odP", "f.ODG", "dava.UDF"})
        EXPECT_TRUE(offered(QString::fromUtf8(name))) << name;
    for (const char* name : {"notes.txt", "a.pdfx", "p7s", "a.P7"})
        EXPECT_FALSE(offered(QString::fromUtf8(name))) << name;
    EXPECT_FALSE(state->isBusy());

    QSignalSpy published(state.get(), &VerifyState::resultChanged);
    panels->filesAnswer = {dir / samples::contractP7s};
    state->chooseFiles();
    ASSERT_TRUE(waitFor(published));
    ASSERT_TRUE(state->single());
    EXPECT_TRUE(state->single()->result.valid);
    EXPECT_EQ(state->single()->result.signerName, samples::rsaName);
}

TEST_F(VerifyStateTest, ReportsAreWrittenFromWhatWasShownWhenSavingBegan) {
    samples::copy(dir.path(), {{samples::ourPdf, "a.pdf"}, {samples::foreignPdf, "b.pdf"}});
    QSignalSpy published(state.get(), &VerifyState::resultChanged);
    QSignalSpy saved(state.get(), &VerifyState::reportSaved);
    QSignalSpy failed(state.get(), &VerifyState::reportFailed);

    state->run({dir / "a.pdf", dir / "b.pdf"});
    ASSERT_TRUE(waitFor(published));

    // A cancelled panel writes nothing.
    state->saveReport(true);
    EXPECT_EQ(panels->proposed, "Toplu_Dogrulama_Raporu.pdf");
    EXPECT_EQ(panels->startFolder, dir.path());
    EXPECT_EQ(panels->lastTitle, pages::uiText("main_report_save_title"));

    // The batch shown when saving began is written, even when a new run is published meanwhile.
    panels->saveAnswer = dir / "toplu.pdf";
    state->saveReport(true);
    state->run({dir / "a.pdf"});
    ASSERT_TRUE(waitFor(saved));
    ASSERT_TRUE(waitFor(published, 2));
    EXPECT_EQ(saved.front().front().toString().toStdString(), (dir / "toplu.pdf").string());
    EXPECT_EQ(panels->revealed, (std::vector<fs::path>{dir / "toplu.pdf"}));
    const std::string batchText =
        test::runOk({"pdftotext", "-enc", "UTF-8", (dir / "toplu.pdf").string(), "-"}).out;
    EXPECT_NE(batchText.find(localizedFormat("core_report_batch_title")), std::string::npos);
    EXPECT_NE(batchText.find("b.pdf"), std::string::npos);
    EXPECT_NE(batchText.find("18.03.2025 09:30"), std::string::npos) << batchText;

    // Asking for the batch report while a single result is shown writes the single report.
    ASSERT_TRUE(state->single());
    panels->saveAnswer = dir / "tek.pdf";
    state->saveReport(true);
    ASSERT_TRUE(waitFor(saved, 2));
    const std::string singleText =
        test::runOk({"pdftotext", "-enc", "UTF-8", (dir / "tek.pdf").string(), "-"}).out;
    EXPECT_EQ(singleText.find(localizedFormat("core_report_batch_title")), std::string::npos);
    EXPECT_NE(singleText.find(localizedFormat("core_report_badge_valid")), std::string::npos);
    EXPECT_NE(singleText.find(samples::rsaName), std::string::npos);

    // The one-document report is named after the document and starts in its folder.
    state->saveReport(false);
    EXPECT_EQ(panels->proposed, "a_Imza_Dogrulama_Raporu.pdf");
    EXPECT_EQ(panels->startFolder, dir.path());
    ASSERT_TRUE(waitFor(saved, 3));

    // A target that cannot be written ends in the alert and shows nothing.
    test::writeFile(dir / "dosya", std::string("x"));
    panels->saveAnswer = dir / "dosya" / "r.pdf";
    state->saveReport(false);
    ASSERT_TRUE(waitFor(failed));
    ASSERT_EQ(panels->failures.size(), 1u);
    EXPECT_EQ(panels->failures[0].first, pages::uiText("main_report_save_title"));
    EXPECT_EQ(panels->failures[0].second.toStdString(),
              localizedFormat("core_report_write_failed", (dir / "dosya" / "r.pdf").string()));
    EXPECT_EQ(panels->revealed.size(), 3u);
    EXPECT_EQ(panels->saveAsks, 5);
}

TEST_F(VerifyStateTest, ARunEndingWhileTheSavePanelIsOpenDoesNotChangeTheReport) {
    samples::copy(dir.path(), {{samples::ourPdf, "a.pdf"}, {samples::foreignPdf, "b.pdf"}});
    QSignalSpy published(state.get(), &VerifyState::resultChanged);
    QSignalSpy saved(state.get(), &VerifyState::reportSaved);
    auto text = [this](const char* name) {
        return test::runOk({"pdftotext", "-enc", "UTF-8", (dir / name).string(), "-"}).out;
    };

    // A batch is shown; while the panel is open one document is verified and shown instead:
    // the batch is written.
    state->run({dir / "a.pdf", dir / "b.pdf"});
    ASSERT_TRUE(waitFor(published));
    panels->whileSaving = [&] {
        state->run({dir / "a.pdf"});
        EXPECT_TRUE(waitFor(published, 2));
    };
    panels->saveAnswer = dir / "toplu.pdf";
    state->saveReport(true);
    EXPECT_TRUE(state->single());
    ASSERT_TRUE(waitFor(saved));
    const std::string batchText = text("toplu.pdf");
    EXPECT_NE(batchText.find(localizedFormat("core_report_batch_title")), std::string::npos);
    EXPECT_NE(batchText.find("b.pdf"), std::string::npos) << batchText;

    // The other way round: the one document shown is written although a batch replaced it.
    panels->whileSaving = [&] {
        state->run({dir / "b.pdf", dir / "a.pdf"});
        EXPECT_TRUE(waitFor(published, 3));
    };
    panels->saveAnswer = dir / "tek.pdf";
    state->saveReport(false);
    EXPECT_TRUE(state->batch());
    ASSERT_TRUE(waitFor(saved, 2));
    const std::string singleText = text("tek.pdf");
    EXPECT_EQ(singleText.find(localizedFormat("core_report_batch_title")), std::string::npos);
    EXPECT_NE(singleText.find(samples::rsaName), std::string::npos) << singleText;
    EXPECT_EQ(panels->saveAsks, 2);
}

TEST_F(VerifyStateTest, OnlyTheLatestRunIsShown) {
    samples::copy(dir.path(), {{samples::ourPdf, "a.pdf"}, {samples::foreignPdf, "b.pdf"}});
    QSignalSpy published(state.get(), &VerifyState::resultChanged);
    const std::int64_t before = verified();

    // Three runs at once, ending in any order: only the last one asked for is published, and
    // only what was shown counts.
    state->run({dir / "a.pdf", dir / "b.pdf"});
    state->runFolder(dir.path());
    state->run({dir / "b.pdf"});
    ASSERT_TRUE(waitFor(published));
    settle();
    EXPECT_EQ(published.count(), 1);
    EXPECT_EQ(pageShown, 1);
    ASSERT_TRUE(state->single());
    EXPECT_FALSE(state->batch());
    EXPECT_EQ(state->single()->file, "b.pdf");
    EXPECT_EQ(verified(), before + 1);
    EXPECT_FALSE(state->isBusy());
    EXPECT_EQ(state->progressTotal(), 0);

    // An empty folder chosen while a batch runs: the batch's results are shown when it ends,
    // not dropped for a newer run that found nothing.
    state->run({dir / "a.pdf", dir / "b.pdf"});
    fs::create_directory(dir / "bos");
    state->runFolder(dir / "bos");
    settle();
    EXPECT_EQ(published.count(), 2);
    ASSERT_TRUE(state->batch());
    EXPECT_EQ(fileNames(*state->batch()), (std::vector<std::string>{"a.pdf", "b.pdf"}));
    settle();  // the counter is written on a worker after the result is shown
    EXPECT_EQ(verified(), before + 3);

    // A run with nothing to verify after it leaves the batch as it is.
    state->runFolder(dir / "bos");
    settle();
    EXPECT_EQ(published.count(), 2);
    EXPECT_TRUE(state->batch());
}

// A folder handed over as a path (a drop, the file manager) verifies its files as the folder
// button does; the files beside it keep their place before or after.
TEST_F(VerifyStateTest, AFolderAmongTheFilesStandsForItsFiles) {
    fs::create_directory(dir / "klasor");
    samples::copy(dir / "klasor", {{samples::ourPdf, "b.pdf"}, {samples::foreignPdf, "A.pdf"}});
    samples::copy(dir.path(), {{samples::ourPdf, "z.pdf"}});
    QSignalSpy published(state.get(), &VerifyState::resultChanged);
    state->run(QStringList{QString::fromStdString((dir / "klasor").string())});
    ASSERT_TRUE(waitFor(published));
    ASSERT_TRUE(state->batch());
    EXPECT_EQ(fileNames(*state->batch()), (std::vector<std::string>{"A.pdf", "b.pdf"}));
    state->run({dir / "z.pdf", dir / "klasor"});
    ASSERT_TRUE(waitFor(published, 2));
    EXPECT_EQ(fileNames(*state->batch()), (std::vector<std::string>{"z.pdf", "A.pdf", "b.pdf"}));
}

TEST_F(VerifyStateTest, SavingBeforeAnyResultWritesNothing) {
    QSignalSpy saved(state.get(), &VerifyState::reportSaved);
    QSignalSpy failed(state.get(), &VerifyState::reportFailed);
    panels->saveAnswer = dir / "r.pdf";
    state->saveReport(false);
    state->saveReport(true);
    settle();
    EXPECT_EQ(saved.count() + failed.count(), 0);
    EXPECT_EQ(panels->saveAsks, 0);  // nothing to save: no panel
    EXPECT_FALSE(fs::exists(dir / "r.pdf"));
}

}  // namespace
}  // namespace tavremul
