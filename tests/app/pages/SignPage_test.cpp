// The two sign pages on the offscreen platform: the empty page, the file card, the action bar
// and the result card before, during and after a run (the signing itself stands in for the card
// here; the runs with the card are in SignRun_test), the buttons of the result card, the keys,
// and screenshots of every state in light and dark ("screens/" beside the test).

#include <gtest/gtest.h>

#include <future>

#include <QAccessible>
#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>
#include <condition_variable>
#include <map>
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
#include "app/pages/StampClearance.h"
#include "app/window/Alert.h"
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
                            const DocumentSigning::SignerSource&, TimestampOutcome* stamp,
                            DocumentSigning::SignNotes* notes) {
            steps.pass();
            const std::string name = source.filename().string();
            if (notes) {
                std::lock_guard guard(usedLock);
                used[name] = notes->appearance;
            }
            if (name.find("bozuk") != std::string::npos)
                throw Error("Belge okunamadı: dosya bozuk.", "file_failed");
            stamp->requested = true;
            stamp->added = name.find("zaman") == std::string::npos;
            writeFile(target, std::string("imzali"));
            return std::optional<PdfLtv::Result>();
        };
        hooks.pinRefused = [] {};
        hooks.appearance = [] { return SignatureAppearance{}; };
        hooks.askStampPlacement = [this](int covered, int total) {
            return askStamp ? askStamp(covered, total) : 1;
        };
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
    std::function<int(int, int)> askStamp;
    std::mutex usedLock;
    std::map<std::string, std::optional<SignatureAppearance>> used;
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

TEST_F(SignPageTest, TheFileCardListsEveryName) {
    SignPage* page = show(false);
    for (int count : {1, 8, 9, 12}) {
        SCOPED_TRACE(count);
        files.clear(false);
        QList<QUrl> list;
        for (int i = 1; i <= count; ++i)
            list << url(dir / ("sözleşme-eki-" + std::to_string(i) + ".docx"));
        files.add(false, list);
        settle();
        SignFileCard* card = page->fileCard();
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->heading()->text().toStdString(),
                  count == 1 ? localizedFormat("main_selected_file_one")
                             : localizedFormat("main_selected_file_many", std::to_string(count)));
        ASSERT_EQ(card->nameLabels().size(), count);
        EXPECT_EQ(card->nameLabels().back()->text().toStdString(),
                  "sözleşme-eki-" + std::to_string(count) + ".docx");
        // Up to eight rows the list shows all; beyond, it scrolls.
        EXPECT_EQ(card->fileList()->height() < card->fileList()->widget()->sizeHint().height(),
                  count > SignFileCard::visibleRows);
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

        // Ctrl+Return signs (on the PDF page once the stamp's place is checked).
        QTest::keyClick(page, Qt::Key_Return, Qt::ControlModifier);
        ASSERT_TRUE(waitUntil([&] { return model->run().working(); }));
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
    ASSERT_TRUE(waitUntil([&] { return !model->preparing() && !model->run().working(); }));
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

namespace {

// One A4 page of an ordinary contract: its title and the parties' names at the top left, where
// the stamp goes by default.
Bytes contractPdf() {
    return makePdf({
        "<</Type /Catalog /Pages 2 0 R>>",
        "<</Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 595 842]>>",
        "<</Type /Page /Parent 2 0 R /Contents 4 0 R /Resources <</Font <</F1 5 0 R>>>>>>",
        streamBody("BT /F1 22 Tf 40 780 Td (KIRA SOZLESMESI) Tj ET "
                   "BT /F1 12 Tf 40 756 Td (Kiraya veren: Ali Veli  Kiraci: Ayse Fatma) Tj ET "
                   "BT /F1 11 Tf 40 400 Td (Madde 1. Taraflar yukarida yazildigi gibidir.) Tj ET"),
        "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>",
    });
}

// Words of the PDF and DER readers that must never reach a person.
bool hasEngineWords(const QString& text) {
    static const QRegularExpression words(
        QStringLiteral("\\b(startxref|xref|trailer|obj|endobj|stream|endstream|DER|malformed|"
                       "offset|eof)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    return words.match(text).hasMatch();
}

QString lineText(QWidget* line) {
    QStringList texts;
    for (QLabel* label : line->findChildren<QLabel*>()) texts << label->text();
    return texts.join(QLatin1Char('|'));
}

}  // namespace

// A PDF that neither the strict reader nor the repairing one can read is marked when it is
// listed, with a reason of ours in the interface language, and its preview is not offered.
TEST_F(SignPageTest, AnUnreadablePdfIsMarkedWhenListed) {
    for (const char* language : {"tr", "en"}) {
        SCOPED_TRACE(language);
        AppLanguage::set(language);
        SignPage* page = show(true);
        writeFile(dir / "kırık.pdf", std::string("%PDF-1.7\n1 0 obj\n<</Type /Catalog"));
        files.add(true, QList<QUrl>{url(dir / "kırık.pdf")} << makeFiles(true, {"sağlam.pdf"}));
        ASSERT_TRUE(waitUntil([&] { return !model->checksPending(); }));
        settle();
        const auto problems = page->fileCard()->findChildren<ui::StatusLine*>("signFileProblem");
        ASSERT_EQ(problems.size(), 1);
        const QString text = lineText(problems[0]);
        EXPECT_TRUE(text.contains(keyText("main_sign_pdf_damaged"))) << text.toStdString();
        EXPECT_FALSE(hasEngineWords(text)) << text.toStdString();
        // The editor shows the readable file's page, not a blank one for the broken file.
        settle();
        ASSERT_NE(page->appearanceCard(), nullptr);
        saveScreenshot(host, QStringLiteral("sign-pdf-unreadable-") + language);
        files.clear(true);
        delete host;
        host = nullptr;
    }
    AppLanguage::set("tr");
}

// Every PDF cut short or damaged anywhere is judged when listed by the readers signing uses:
// readable (perhaps after a repair) or marked with our sentence, never with the reader's words.
TEST_F(SignPageTest, TheListCheckJudgesDamagedPdfsInOurWords) {
    const Bytes whole = makePdf(threePageObjects(), threePageTrailer());
    for (std::size_t cut = 0; cut < whole.size(); cut += 37) {
        Bytes damaged(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        // And a variant with bytes of the middle overwritten.
        Bytes scribbled = whole;
        for (std::size_t i = cut; i < std::min(cut + 9, scribbled.size()); ++i) scribbled[i] = '#';
        for (const Bytes* bytes : {&damaged, &scribbled}) {
            writeFile(dir / "deneme.pdf", *bytes);
            for (const char* language : {"tr", "en"}) {
                AppLanguage::set(language);
                const std::optional<QString> problem =
                    SignPageModel::check(dir / "deneme.pdf", true);
                if (problem) {
                    EXPECT_FALSE(hasEngineWords(*problem)) << problem->toStdString();
                }
            }
        }
    }
    AppLanguage::set("tr");
}

// The checks of many listed files come back one by one: the file card is built once for all
// that arrive in one turn of the event loop, not once per file.
TEST_F(SignPageTest, FileChecksArrivingTogetherRebuildTheCardOnce) {
    SignPage* page = show(false);
    files.add(false, makeFiles(false, {"a.docx", "b.docx"}));
    settle();
    ASSERT_NE(page->fileCard(), nullptr);
    const auto cards = [page] { return page->findChildren<SignFileCard*>().size(); };
    const qsizetype before = cards();
    for (int i = 0; i < 20; ++i) Q_EMIT model->fileStatesChanged();
    EXPECT_EQ(cards(), before);  // nothing built yet
    // The rebuild's queued call, without deleting the retired cards (so they still count).
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    EXPECT_EQ(cards(), before + 1);
}

// Thirty-three files are all listed, each reachable with Tab and taken off with its button,
// which assistive technology names with the file.
TEST_F(SignPageTest, ALongListShowsEveryFileAndEachCanBeRemoved) {
    SignPage* page = show(false);
    QList<QUrl> list;
    for (int i = 1; i <= 33; ++i)
        list << makeFiles(false, {("ek-" + std::to_string(i) + ".docx").c_str()});
    files.add(false, list);
    settle();
    SignFileCard* card = page->fileCard();
    ASSERT_EQ(card->nameLabels().size(), 33);
    ASSERT_EQ(card->removeButtons().size(), 33);
    EXPECT_EQ(card->nameLabels()[32]->text(), QString("ek-33.docx"));
    EXPECT_LT(card->fileList()->height(), card->fileList()->widget()->sizeHint().height());
    saveScreenshot(host, "sign-file-long-list");
    // Tab from the list visits every remove button, each scrolled into view.
    card->fileList()->setFocus();
    QSet<QToolButton*> reached;
    for (int i = 0; i < 33; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        auto* button = qobject_cast<QToolButton*>(QApplication::focusWidget());
        ASSERT_NE(button, nullptr) << i;
        reached.insert(button);
        const QRect shown(button->mapTo(card->fileList()->viewport(), QPoint(0, 0)),
                          button->size());
        EXPECT_TRUE(card->fileList()->viewport()->rect().contains(shown)) << i;
    }
    EXPECT_EQ(reached.size(), 33);
    EXPECT_EQ(card->removeButtons()[20]->accessibleName().toStdString(),
              localizedFormat("main_sign_remove_file", "ek-21.docx"));
    // Space on the focused button of the 21st file takes it off; the focus stays in the list.
    card->removeButtons()[20]->setFocus();
    QTest::keyClick(card->removeButtons()[20], Qt::Key_Space);
    settle();
    ASSERT_EQ(files.otherFiles().size(), 32);
    EXPECT_FALSE(files.otherFiles().contains(url(dir / "ek-21.docx")));
    ASSERT_NE(page->fileCard(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), page->fileCard()->removeButtons()[20]);
    EXPECT_EQ(page->fileCard()->nameLabels()[20]->text(), QString("ek-22.docx"));
    saveScreenshot(host, "sign-file-after-remove");
}

// Files dropped on the page once the list is shown join the list.
TEST_F(SignPageTest, AFileDroppedOnTheShownListIsAdded) {
    SignPage* page = show(true);
    files.add(true, makeFiles(true, {"ilk.pdf"}));
    settle();
    const QList<QUrl> more = makeFiles(true, {"ikinci.pdf"});
    QMimeData mime;
    mime.setUrls(more);
    const QPoint at = page->fileCard()->mapTo(page, QPoint(10, 10));
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(page, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(page, &drop);
    EXPECT_TRUE(drop.isAccepted());
    settle();
    ASSERT_EQ(files.pdfFiles().size(), 2);
    EXPECT_EQ(files.pdfFiles()[1], more[0]);
    EXPECT_EQ(page->fileCard()->nameLabels().size(), 2);
}

namespace {

QList<QAccessible::Event> alertsSeen;
void recordAlert(QAccessibleEvent* event) {
    if (event->type() == QAccessible::Alert && qobject_cast<SignResultCard*>(event->object()))
        alertsSeen << event->type();
}

}  // namespace

// Keyboard only: Tab to the choose button, Space, a chosen file: the list takes the focus from
// the button it replaced. After a run, the result has it and its end is announced.
TEST_F(SignPageTest, TheFocusFollowsTheControlThatReplacesIt) {
    SignPage* page = show(false);
    const QList<QUrl> chosen = makeFiles(false, {"dilekçe.txt", "ek.txt"});
    files.setOpenPanelForTesting([&](const QString&, bool) { return chosen; });
    auto* choose = page->dropZone()->findChild<QPushButton*>();
    ASSERT_NE(choose, nullptr);
    choose->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), choose);
    QTest::keyClick(choose, Qt::Key_Space);
    settle();
    ASSERT_NE(page->fileCard(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), page->fileCard()->fileList());

    alertsSeen.clear();
    const auto previous = QAccessible::installUpdateHandler(&recordAlert);
    QAccessible::setActive(true);
    steps.allow(2);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return !model->run().working(); }));
    settle();
    QAccessible::installUpdateHandler(previous);
    EXPECT_EQ(QApplication::focusWidget(), page->resultCard());
    EXPECT_EQ(page->announcements(), 1);
    // Where the platform has assistive technology listening, the alert reached it.
    if (QAccessible::isActive()) {
        EXPECT_EQ(alertsSeen.size(), 1);
    }
    EXPECT_EQ(page->resultCard()->accessibleName(), page->resultCard()->summaryLine()->text());
}

// The missing timestamp is said once, under the rows, with what it means and what to do; the
// rows only say "no timestamp".
TEST_F(SignPageTest, AMissingTimestampIsExplainedOnceForTheRun) {
    SignPage* page = show(false);
    QList<QUrl> list;
    for (int i = 1; i <= 20; ++i)
        list << makeFiles(false, {("zaman-" + std::to_string(i) + ".txt").c_str()});
    files.add(false, list);
    settle();
    steps.allow(20);
    QTest::mouseClick(page->signButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !model->run().working(); }));
    settle();
    const auto notes = page->resultCard()->findChildren<QWidget*>("signTimestampNote");
    ASSERT_EQ(notes.size(), 1);
    EXPECT_EQ(page->resultCard()->timestampNote(), notes[0]);
    const QString note = lineText(notes[0]);
    EXPECT_TRUE(note.contains(keyText("main_sign_timestamp_note_title"))) << note.toStdString();
    EXPECT_TRUE(note.contains(QStringLiteral("20"))) << note.toStdString();
    const auto lines = resultLines(page);
    ASSERT_EQ(lines.size(), 20);
    for (const SignResultRow& row : model->run().rows()) {
        EXPECT_EQ(row.kind, Kind::partial);
        EXPECT_EQ(row.detail.value_or(QString()), keyText("main_sign_row_no_timestamp"));
    }
    EXPECT_EQ(model->run().summary().withoutTimestamp, 20);
    saveScreenshot(host, "sign-file-no-timestamp");
}

// The stamp over the page's own text: asked once for the whole batch; "move" signs each file
// with the stamp where its page draws nothing. A page with nothing under the stamp: not asked.
TEST_F(SignPageTest, AStampOverThePagesTextIsAskedAboutOncePerBatch) {
    struct Case {
        int answer;
        bool contract;
        int asked;
    };
    for (const Case& c :
         {Case{0, true, 1}, Case{1, true, 1}, Case{2, true, 1}, Case{0, false, 0}}) {
        SCOPED_TRACE(std::to_string(c.answer) + (c.contract ? " contract" : " plain"));
        {
            std::lock_guard guard(usedLock);
            used.clear();
        }
        SignPage* page = show(true);
        int asked = 0;
        std::pair<int, int> counts;
        QList<QUrl> list;
        for (const char* name : {"sozlesme-1.pdf", "sozlesme-2.pdf", "sozlesme-3.pdf"}) {
            if (c.contract)
                writeFile(dir / name, contractPdf());
            else
                writeFile(dir / name, makePdf(threePageObjects(), threePageTrailer()));
            list << url(dir / name);
        }
        files.add(true, list);
        ASSERT_TRUE(waitUntil([&] { return !model->checksPending(); }));
        settle();
        saveScreenshot(host, c.contract ? "sign-pdf-stamp-over-text" : "sign-pdf-stamp-free");
        askStamp = [&](int covered, int total) {
            ++asked;
            counts = {covered, total};
            return c.answer;
        };
        steps.allow(3);
        // The stamp's check waits behind a held worker: meanwhile the button takes no second
        // press.
        std::promise<void> hold;
        PdfPreview::onWorker([held = hold.get_future().share()] { held.wait(); });
        QTest::mouseClick(page->signButton(), Qt::LeftButton);
        EXPECT_TRUE(model->preparing());
        EXPECT_FALSE(page->signButton()->isEnabled());
        hold.set_value();
        ASSERT_TRUE(waitUntil([&] { return !model->preparing() && !model->run().working(); }));
        EXPECT_TRUE(page->signButton()->isEnabled());
        settle();
        EXPECT_EQ(asked, c.asked);
        if (c.asked) {
            EXPECT_EQ(counts, std::make_pair(3, 3));
        }
        std::lock_guard guard(usedLock);
        EXPECT_EQ(used.size(), c.answer == 2 ? 0u : 3u);
        for (const auto& [name, appearance] : used) {
            SCOPED_TRACE(name);
            if (c.answer != 0 || !c.contract) {
                EXPECT_FALSE(appearance);
                continue;
            }
            ASSERT_TRUE(appearance);
            // Where the stamp went, the page draws nothing.
            std::optional<StampClearance::Finding> there;
            PdfPreview::onWorker([&] { there = StampClearance::examine(dir / name, *appearance); });
            PdfPreview::waitForWorker();
            ASSERT_TRUE(there);
            EXPECT_FALSE(there->covers);
            EXPECT_NE(there->origin, (SignatureAppearance{}.stampOrigin(595, 842)));
        }
        files.clear(true);
        delete host;
        host = nullptr;
    }
    // The question as the user sees it, in both languages.
    for (const char* language : {"tr", "en"}) {
        AppLanguage::set(language);
        const SignPageModel::StampQuestion q = SignPageModel::stampQuestion(3, 3);
        const std::unique_ptr<QMessageBox> box(
            app::Alert::makeQuestion(q.message, q.informative, q.answers));
        EXPECT_EQ(box->buttons().size(), 3);
        box->show();
        saveScreenshot(box.get(), QStringLiteral("sign-pdf-stamp-question-") + language);
    }
    AppLanguage::set("tr");
}
