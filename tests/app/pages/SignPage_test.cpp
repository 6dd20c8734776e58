// The two sign pages on the offscreen platform: the empty page, the file card, the action bar
// and the result card before, during and after a run (the signing itself stands in for the card
// here; the runs with the card are in SignRun_test), the buttons of the result card, the keys,
// and screenshots of every state in light and dark ("screens/" beside the test).

#include <gtest/gtest.h>

#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QThreadPool>
#include <condition_variable>
#include <mutex>

#include "../QtTestApp.h"  // waitUntil
#include "PagesTestEnvironment.h"
#include "PdfIncrementalFixture.h"
#include "SignPagesTest.h"
#include "TestSupport.h"
#include "app/model/AppModel.h"
#include "app/pages/PdfPreview.h"
#include "app/pages/PlainGroup.h"
#include "app/pages/SignModel.h"
#include "app/pages/SignPage.h"
#include "app/pages/SignatureAppearanceCard.h"
#include "foundation/Error.h"
#include "foundation/Localization.h"
#include "pdf/stamp/SignatureAppearance.h"
#include "records/SigningHistory.h"
#include "signing/DocumentSigning.h"
#include "ui/Appearance.h"
#include "ui/Buttons.h"
#include "ui/DropZone.h"
#include "ui/PageBlocks.h"
#include "ui/Text.h"

using namespace tavremul;
using namespace tavremul::pages;
using namespace tavremul::test;
namespace fs = std::filesystem;
using Kind = SignResultRow::Kind;

namespace {

QUrl url(const fs::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string()));
}

// Lets the stand-in signer through one file at a time, so a test can look at a run under way.
struct Steps {
    std::mutex lock;
    std::condition_variable cv;
    int allowed = 0;
    int waiting = 0;

    void pass() {
        std::unique_lock guard(lock);
        ++waiting;
        cv.notify_all();
        cv.wait(guard, [this] { return allowed > 0; });
        --allowed;
        --waiting;
    }
    void allow(int n) {
        std::lock_guard guard(lock);
        allowed += n;
        cv.notify_all();
    }
    int queued() {
        std::lock_guard guard(lock);
        return waiting;
    }
};

class SignPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::applyAppearance(ui::Appearance::light);
        std::error_code ec;
        fs::remove(SignatureAppearance::fileURL(), ec);
        SigningHistory::resetForTesting();
    }
    void TearDown() override {
        steps.allow(1000);
        pool.waitForDone();
        delete host;
        PdfPreview::waitForWorker();
    }

    // The page in a window the size of the main window's page area. The stand-in signer writes
    // the target; a name with "zaman" misses its timestamp and one with "bozuk" fails.
    SignPage* show(bool pdf) {
        SignHooks hooks;
        hooks.pool = &pool;
        hooks.sessionPin = [] { return std::string("123456"); };
        hooks.askForPin = [](std::function<void(bool)>) { ADD_FAILURE() << "no PIN dialog"; };
        hooks.signer = [](const std::string&) { return SignerIdentity{}; };
        hooks.sign = [this](SignatureFormat, const fs::path& source, const fs::path& target,
                            const SignerIdentity&, TimestampOutcome* stamp,
                            DocumentSigning::SignNotes*) {
            steps.pass();
            const std::string name = source.filename().string();
            if (name.find("bozuk") != std::string::npos)
                throw Error("Belge okunamadı: dosya bozuk.", "file_failed");
            stamp->requested = true;
            stamp->added = name.find("zaman") == std::string::npos;
            writeFile(target, std::string("imzali"));
            return std::optional<PdfLtv::Result>();
        };
        hooks.pinRefused = [] {};
        hooks.reveal = [this](const fs::path& file) { revealed.push_back(file); };
        hooks.email = [this](const std::vector<fs::path>& list, const std::string& subject,
                             const std::string&) {
            mailed = list;
            mailSubject = subject;
        };
        model = std::make_unique<SignPageModel>(pdf, files, std::move(hooks));
        host = new QWidget;
        auto* layout = new QVBoxLayout(host);
        layout->setContentsMargins(40, 48, 40, 24);
        auto* page = new SignPage(*model);
        layout->addWidget(page);
        host->resize(860, 920);
        host->show();
        QApplication::setActiveWindow(host);
        QCoreApplication::processEvents();
        return page;
    }

    QList<QUrl> makeFiles(bool pdf, std::initializer_list<const char*> names) {
        QList<QUrl> list;
        for (const char* name : names) {
            const fs::path path = dir / name;
            if (pdf)
                writeFile(path, makePdf(threePageObjects(), threePageTrailer()));
            else
                writeFile(path, std::string("metin\n"));
            list << url(path);
        }
        return list;
    }

    void settle() {
        PdfPreview::waitForWorker();
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }

    static QList<ui::StatusLine*> resultLines(SignPage* page) {
        return page->resultCard()->findChildren<ui::StatusLine*>("signResultRow");
    }

    TempDir dir;
    QThreadPool pool;
    Steps steps;
    app::AppModel app{noCardAccess()};
    SignModel files{app, [](const QString&, const QString&) {},
                    [](const QString&, bool) { return QList<QUrl>{}; }};
    std::unique_ptr<SignPageModel> model;
    QWidget* host = nullptr;
    std::vector<fs::path> revealed;
    std::vector<fs::path> mailed;
    std::string mailSubject;
};

}  // namespace

TEST_F(SignPageTest, EmptyPagesOfferTheDropZoneAndTheSignableTypes) {
    for (bool pdf : {true, false}) {
        SCOPED_TRACE(pdf);
        SignPage* page = show(pdf);
        ASSERT_NE(page->dropZone(), nullptr);
        EXPECT_EQ(page->fileCard(), nullptr);
        EXPECT_FALSE(page->actionBar()->isVisible());
        auto* group = page->findChild<PlainGroup*>();
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->rows().size(), pdf ? 1 : 10);
        saveScreenshot(host, pdf ? "sign-pdf-empty" : "sign-file-empty");

        // Files dropped on the zone go to the page's list.
        files.add(pdf, makeFiles(pdf, {pdf ? "ilk.pdf" : "ilk.txt"}));
        settle();
        EXPECT_NE(page->fileCard(), nullptr);
        EXPECT_TRUE(page->actionBar()->isVisible());
        EXPECT_EQ(page->appearanceCard() != nullptr, pdf);
        files.clear(pdf);
        delete host;
        host = nullptr;
    }
}

TEST_F(SignPageTest, TheFileCardListsEightNamesAndCountsTheRest) {
    struct Case {
        int count;
        std::optional<std::string> more;
    };
    SignPage* page = show(false);
    for (const Case& c : {Case{8, std::nullopt}, Case{9, localizedFormat("main_more_files_one")},
                          Case{12, localizedFormat("main_more_files_many", "4")}}) {
        SCOPED_TRACE(c.count);
        files.clear(false);
        QList<QUrl> list;
        for (int i = 1; i <= c.count; ++i)
            list << url(dir / ("sözleşme-eki-" + std::to_string(i) + ".docx"));
        files.add(false, list);
        settle();
        SignFileCard* card = page->fileCard();
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->heading()->text().toStdString(),
                  localizedFormat("main_selected_file_many", std::to_string(c.count)));
        ASSERT_EQ(card->nameLabels().size(), 8);
        EXPECT_EQ(card->nameLabels()[7]->text(), QString("sözleşme-eki-8.docx"));
        EXPECT_EQ(
            card->moreLine() ? std::optional(card->moreLine()->text().toStdString()) : std::nullopt,
            c.more);
    }
    // A name wider than the card is cut at the end; the whole name stays its tooltip.
    files.clear(false);
    const QString longName = QString("uzun-").repeated(60) + "son.docx";
    files.add(false, {url(dir / longName.toStdString()), url(dir / "kısa.txt")});
    settle();
    ElidedName* cut = page->fileCard()->nameLabels()[0];
    EXPECT_LT(cut->width(), cut->sizeHint().width());
    EXPECT_TRUE(cut->shownText().endsWith(QChar(0x2026))) << cut->shownText();
    EXPECT_TRUE(longName.startsWith(cut->shownText().chopped(1)));
    EXPECT_EQ(cut->toolTip(), longName);
    EXPECT_EQ(page->fileCard()->nameLabels()[1]->shownText(), QString("kısa.txt"));
    saveScreenshot(host, "sign-file-long-name");
    files.clear(false);
    QList<QUrl> twelve;
    for (int i = 1; i <= 12; ++i)
        twelve << url(dir / ("sözleşme-eki-" + std::to_string(i) + ".docx"));
    files.add(false, twelve);
    settle();
    saveScreenshot(host, "sign-file-twelve");
    // Clear empties the list and brings the drop zone back.
    QTest::mouseClick(page->fileCard()->clearButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(files.otherFiles().isEmpty());
    EXPECT_NE(page->dropZone(), nullptr);
}

// A run seen by the page: before, under way (rows arrive one by one, the progress line names
// the file, everything that would change the run is disabled) and after (the rows in their
// colours and the Show and E-mail buttons), on both pages.
TEST_F(SignPageTest, BeforeDuringAndAfterARun) {
    struct Case {
        bool pdf;
        const char* name;
        std::vector<const char*> files;
        std::vector<Kind> kinds;
        int outputs;
    };
    const std::vector<Case> cases = {
        {true,
         "sign-pdf",
         {"dilekçe.pdf", "zaman-aşımı.pdf", "bozuk.pdf"},
         {Kind::ok, Kind::partial, Kind::failed},
         2},
        {false,
         "sign-file",
         {"sözleşme.txt", "ek-zaman.csv", "bozuk.docx"},
         {Kind::ok, Kind::partial, Kind::failed},
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignPage* page = show(c.pdf);
        QList<QUrl> list;
        for (const char* f : c.files) list << makeFiles(c.pdf, {f});
        files.add(c.pdf, list);
        settle();
        EXPECT_FALSE(page->resultCard()->isVisible());
        EXPECT_TRUE(page->signButton()->isEnabled());
        EXPECT_FALSE(page->progressBar()->isVisible());
        EXPECT_EQ(page->formatPicker()->count(), c.pdf ? 2 : 2);
        EXPECT_EQ(page->signButton()->toolTip(),
                  keyText("main_sign") + QStringLiteral("  ") +
                      QKeySequence(Qt::CTRL | Qt::Key_Return).toString(QKeySequence::NativeText));
        saveScreenshot(host, QString(c.name) + "-before");

        // Ctrl+Return signs.
        QTest::keyClick(page, Qt::Key_Return, Qt::ControlModifier);
        ASSERT_TRUE(model->run().working());
        steps.allow(1);
        ASSERT_TRUE(
            waitUntil([&] { return model->run().rows().size() == 1 && steps.queued() == 1; }));
        settle();
        EXPECT_TRUE(page->resultCard()->isVisible());
        EXPECT_EQ(resultLines(page).size(), 1);
        EXPECT_TRUE(page->progressBar()->isVisible());
        EXPECT_FALSE(page->signButton()->isEnabled());
        EXPECT_FALSE(page->formatPicker()->isEnabled());
        EXPECT_FALSE(page->fileCard()->clearButton()->isEnabled());
        EXPECT_FALSE(page->resultCard()->showButton()->isVisible());
        EXPECT_EQ(page->resultCard()->progressLine()->text().toStdString(),
                  localizedFormat("main_sign_progress", "2", "3", c.files[1]));
        // A second press while it works starts nothing.
        QTest::keyClick(page, Qt::Key_Return, Qt::ControlModifier);
        saveScreenshot(host, QString(c.name) + "-during");

        steps.allow(2);
        ASSERT_TRUE(waitUntil([&] { return !model->run().working(); }));
        settle();
        const auto lines = resultLines(page);
        ASSERT_EQ(lines.size(), 3);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(lines[i]->property("kind").toInt(),
                      static_cast<int>(c.kinds[static_cast<std::size_t>(i)]));
        EXPECT_EQ(static_cast<int>(model->run().outputs().size()), c.outputs);
        EXPECT_FALSE(page->progressBar()->isVisible());
        EXPECT_TRUE(page->signButton()->isEnabled());
        EXPECT_FALSE(page->resultCard()->progressLine()->isVisible());
        ASSERT_TRUE(page->resultCard()->showButton()->isVisible());
        ASSERT_TRUE(page->resultCard()->emailButton()->isVisible());
        // The run ends with its totals, and its end is in view above the action bar.
        ASSERT_TRUE(page->resultCard()->summaryLine()->isVisible());
        EXPECT_EQ(page->resultCard()->summaryLine()->text().toStdString(),
                  localizedFormat("main_sign_summary", "2", "1", "1"));
        auto* area = page->findChild<QScrollArea*>();
        ASSERT_TRUE(area);
        QWidget* last = page->resultCard()->lastLine();
        const QRect inView(last->mapTo(area->viewport(), QPoint(0, 0)), last->size());
        EXPECT_TRUE(area->viewport()->rect().contains(inView))
            << inView.y() << "+" << inView.height() << " of " << area->viewport()->height();
        // The signed files say so in the file card; the failed one does not.
        const auto names = page->fileCard()->nameLabels();
        ASSERT_EQ(names.size(), 3);
        EXPECT_TRUE(names[0]->property("signed").toBool());
        EXPECT_TRUE(names[1]->property("signed").toBool());
        EXPECT_FALSE(names[2]->property("signed").toBool());
        saveScreenshot(host, QString(c.name) + "-after");

        QTest::mouseClick(page->resultCard()->showButton(), Qt::LeftButton);
        ASSERT_EQ(revealed.size(), 1u);
        EXPECT_EQ(revealed[0], model->run().outputs().front());
        QTest::mouseClick(page->resultCard()->emailButton(), Qt::LeftButton);
        EXPECT_EQ(mailed, model->run().outputs());
        EXPECT_EQ(mailSubject, localizedFormat("main_email_subject_many"));

        // A file added after the run hides the card and resets the format choice.
        page->formatPicker()->setCurrentIndex(1);
        Q_EMIT page->formatPicker()->activated(1);
        EXPECT_EQ(model->formatIndex(), 1);
        files.add(c.pdf, makeFiles(c.pdf, {c.pdf ? "yeni.pdf" : "yeni.txt"}));
        settle();
        EXPECT_FALSE(page->resultCard()->isVisible());
        EXPECT_EQ(page->formatPicker()->currentIndex(), 0);

        files.clear(c.pdf);
        revealed.clear();
        delete host;
        host = nullptr;
    }
}

TEST_F(SignPageTest, ARunInWhichEveryFileFailsShowsNoButtons) {
    SignPage* page = show(false);
    files.add(false, makeFiles(false, {"bozuk-1.txt", "bozuk-2.txt"}));
    settle();
    steps.allow(2);
    QTest::mouseClick(page->signButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !model->run().working(); }));
    settle();
    const auto lines = resultLines(page);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(model->run().outputs().empty());
    EXPECT_FALSE(page->resultCard()->showButton()->isVisible());
    EXPECT_FALSE(page->resultCard()->emailButton()->isVisible());
    saveScreenshot(host, "sign-file-failed");
}

// A file that cannot be signed says why in the file card as soon as it is listed, and a run
// leaves it out.
TEST_F(SignPageTest, TheFileCardSaysWhyAFileCannotBeSigned) {
    SignPage* page = show(true);
    writeFile(dir / "resim.pdf", std::string("\x89PNG değil PDF"));
    files.add(true, makeFiles(true, {"dilekçe.pdf"})
                        << url(dir / "resim.pdf") << url(dir / "yok.pdf"));
    ASSERT_TRUE(waitUntil([&] { return !model->checksPending(); }));
    settle();
    const auto problems = page->fileCard()->findChildren<ui::StatusLine*>("signFileProblem");
    ASSERT_EQ(problems.size(), 2);
    QStringList texts;
    for (QLabel* label : problems[0]->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(QString::fromStdString(localizedFormat("main_sign_not_a_pdf"))))
        << texts.join('|').toStdString();
    saveScreenshot(host, "sign-pdf-unreadable");
    steps.allow(5);
    QTest::mouseClick(page->signButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !model->run().working(); }));
    ASSERT_EQ(model->run().rows().size(), 1);
    EXPECT_EQ(model->run().rows()[0].title, QString("dilekçe_imzali.pdf"));
}

// The editor follows the first file of the PDF list: a new first file makes a new editor, other
// changes keep it.
TEST_F(SignPageTest, TheAppearanceEditorFollowsTheFirstPdf) {
    SignPage* page = show(true);
    files.add(true, makeFiles(true, {"bir.pdf"}));
    settle();
    QPointer<SignatureAppearanceCard> first = page->appearanceCard();
    ASSERT_TRUE(first);
    files.add(true, makeFiles(true, {"iki.pdf"}));
    settle();
    EXPECT_EQ(page->appearanceCard(), first.data());
    files.clear(true);
    files.add(true, makeFiles(true, {"iki.pdf", "bir.pdf"}));
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
    EXPECT_NE(page->appearanceCard(), nullptr);
}
