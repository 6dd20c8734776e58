// The verification page and its result cards on the offscreen platform: what each kind of
// result shows, files dropped on the page (as the platform delivers a drop) verified into the
// right card, and screenshots of every state in light and dark for people to look at
// ("screens/" beside the test).

#include <QApplication>
#include <QBoxLayout>
#include <QDir>
#include <QDropEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QScrollArea>
#include <QSignalSpy>
#include <QThreadPool>
#include <QToolButton>
#include <QtTest>
#include <fstream>

#include "../SignedSamples.h"
#include "app/pages/ResultCards.h"
#include "app/pages/Texts.h"
#include "app/pages/VerificationReport.h"
#include "app/pages/VerifyPage.h"
#include "foundation/Localization.h"
#include "ui/Appearance.h"
#include "ui/Buttons.h"
#include "ui/DropZone.h"
#include "ui/PageBlocks.h"
#include "ui/Shapes.h"
#include "ui/UI.h"

using namespace tavremul;
using namespace tavremul::pages;
namespace fs = std::filesystem;
namespace samples = test::samples;
using SignatureVerifier::Result;
using namespace std::chrono;

namespace {

// Runs the verification page and its cards as real widgets and compares their labels, dot colours
// and proposed report names with expected ones. Most tests get a page from verifiedPage, which
// drops files, waits for resultChanged and returns state, host and page together; the others build
// a card straight from a Result, so no file is read. FakePanels answers the dialogs as if the user
// had cancelled and keeps the proposed names, so a click on the save button can be checked without
// writing a report. Language, appearance and time zone are process-wide, so tests that change them
// must put them back for the next.
class FakePanels : public VerifyPanels {
public:
    std::vector<fs::path> chooseFiles(const QString&, const QStringList&) override { return {}; }
    std::optional<fs::path> chooseFolder(const QString&) override { return {}; }
    // Records the name before returning nothing, so a test sees what would have been offered while
    // the save ends there.
    std::optional<fs::path> chooseSaveTarget(const QString&, const QString& name,
                                             const fs::path&) override {
        proposed.append(name);
        return {};
    }
    void showFailure(const QString&, const QString&) override {}
    void confirmSaved(const fs::path&) override {}
    QStringList proposed;
};

Result intact() {
    // Returns a fresh copy on every call, so a test can set an error, clear a date or mark it
    // invalid without touching what the next test gets.
    return samples::intactResult();
}

QStringList labelTexts(const QWidget* widget) {
    QStringList texts;
    // findChildren searches the whole subtree and includes hidden labels, so a text in this list
    // is not proof that it is on screen. Callers that use value(0) and value(1) rely on the title
    // label coming before the detail label.
    for (const QLabel* label : widget->findChildren<QLabel*>()) texts.append(label->text());
    return texts;
}

// The colour of a band's bar, read from its pixels.
QColor barColor(QWidget* band) {
    // The band is given its own height first, so that the sample lands on it even if no layout has
    // run. At x = 1, halfway down, the pixel falls on the bar at the left edge and clear of the
    // text. The resize stays in effect after the call.
    band->resize(400, band->sizeHint().height());
    return band->grab().toImage().pixelColor(1, band->height() / 2);
}

// Drops local files on the zone as the platform delivers a drop.
void drop(QWidget* zone, const QList<fs::path>& files) {
    // The events hold only a pointer to this object. sendEvent delivers at once and returns when
    // the handler is done, so a local is enough; with posted events it would be gone too early.
    QMimeData mime;
    QList<QUrl> urls;
    for (const fs::path& f : files) urls.append(QUrl::fromLocalFile(QString::fromStdString(f)));
    mime.setUrls(urls);
    const QPoint at(20, 20);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &enter);
    // A drop reaches a widget only after it has accepted the drag, so the enter event is checked
    // first. In a helper QVERIFY returns from the helper alone: the failure is recorded, but the
    // calling test carries on.
    QVERIFY(enter.isAccepted());
    QDropEvent dropped(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &dropped);
    QVERIFY(dropped.isAccepted());
}

}  // namespace

// QtTest runs the private slots in the order they are declared, on one object, so the samples
// copied by initTestCase serve all tests. A test that needs an altered file makes its own copy in
// dir_ under another name.
class VerifyPageTest : public QObject {
    Q_OBJECT

    test::TempDir dir_;
    QDir screens_;

    // A fresh state and its page, as the main window shows it: in the page area of an
    // 1100 x 880 window beside the 232-pixel sidebar, padded 48 above, 40 at the sides and 24
    // below. Files given are dropped on it and verified.
    struct Verified {
        // Members are destroyed in reverse order: the host and the page inside it go first, then
        // the state that the page was built on. Moving state below host would leave the page with
        // a dangling reference during teardown.
        std::unique_ptr<VerifyState> state;
        // Borrowed from the state, which owns the panels; valid only as long as state is.
        FakePanels* panels;
        std::unique_ptr<QWidget> host;
        // Owned by the host through Qt's parent chain, so it must not be deleted by hand.
        VerifyPage* page;
    };
    Verified verifiedPage(const QList<fs::path>& files) {
        auto fake = std::make_unique<FakePanels>();
        // The plain pointer is taken before the move, because afterwards fake is empty and the
        // tests still need to read proposed.
        FakePanels* panels = fake.get();
        auto state = std::make_unique<VerifyState>(std::move(fake));
        auto host = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(host.get());
        layout->setContentsMargins(40, 48, 40, 24);
        auto* page = new VerifyPage(*state);
        layout->addWidget(page);
        // 868 is the window's 1100 less the 232 of the sidebar. The margins of 40 on both sides
        // then leave the page 788 wide.
        host->resize(868, 880);
        // The host has to be shown: isVisible is false for every child of a hidden window, and
        // several tests ask for it.
        host->show();
        QApplication::processEvents();
        if (!files.isEmpty()) {
            // The spy is connected before the drop so that it sees this run's signal. wait keeps
            // the event loop turning, which lets a result from a worker thread arrive, and gives
            // up after 30000 ms; a page without a result then fails at the caller's check of
            // resultView.
            QSignalSpy published(state.get(), &VerifyState::resultChanged);
            drop(page->dropZone(), files);
            published.wait(30000);
            QApplication::processEvents();
        }
        return {std::move(state), panels, std::move(host), page};
    }

    // Screenshots of the page area in light and in dark.
    void shoot(Verified& v, const QString& name) {
        // Dark comes second and light is restored after the loop, because later checks such as
        // barColor compare with the light palette.
        for (ui::Appearance appearance : {ui::Appearance::light, ui::Appearance::dark}) {
            ui::applyAppearance(appearance);
            QApplication::processEvents();
            // The name gets one suffix per appearance: "verify-empty" becomes
            // verify-empty-light.png and verify-empty-dark.png.
            const QString file = screens_.filePath(
                name + (appearance == ui::Appearance::light ? "-light.png" : "-dark.png"));
            const QImage image = v.host->grab().toImage();
            QVERIFY(image.save(file));
            // The page background follows the appearance.
            const QColor corner = image.pixelColor(2, 2);
            // lightness runs from 0 to 255, so the corner has to be in the upper half in light and
            // in the lower half in dark. The pixel at (2, 2) lies in the outer margin, where no
            // card or text can cover it.
            QCOMPARE(corner.lightness() > 128, appearance == ui::Appearance::light);
        }
        ui::applyAppearance(ui::Appearance::light);
    }

    // Builds a Result from the given switches and checks the detail rows twice over, values
    // against the caller's list and labels against the list derived here. The caller's values
    // leave out the closing trust note, which is added in the comparison.
    void checkDetails(int count, bool notAfter, bool inValidity, bool signingTime,
                      const QStringList& values) {
        Result r = intact();
        r.signatureCount = count;
        r.certificateInValidity = inValidity;
        // The flags can only take a value away, since the sample starts with both dates set. A
        // cleared end of validity removes its row, while a cleared signing time keeps the row and
        // changes its text.
        if (!notAfter) r.certificateNotAfter.reset();
        if (!signingTime) r.signingTime.reset();
        const auto details = ResultCard::details(r);
        QStringList labels, got;
        for (const auto& [label, value] : details) {
            labels.append(label);
            got.append(value);
        }
        // The last line says what the verdict does not cover.
        QCOMPARE(got, values + QStringList{uiText("main_verify_trust_note")});
        // The first three labels are there in every case and the optional ones keep this order.
        // With an end date and two signatures the list has six labels: signer, issuer, time,
        // validity, count and trust. With one signature and no end date it has four.
        QStringList expectedLabels = {uiText("main_verify_signer"), uiText("main_cert_issuer"),
                                      uiText("main_verify_signing_time")};
        if (notAfter) expectedLabels.append(uiText("main_verify_cert_validity"));
        if (count > 1) expectedLabels.append(uiText("main_verify_signature_count"));
        expectedLabels.append(uiText("main_verify_trust"));
        QCOMPARE(labels, expectedLabels);

        // Without a signing time the signer's name stands alone on its line.
        ResultCard card(r, "a.pdf", {});
        // The card gets the same Result as the details, so the short line and the full rows are
        // checked against one source. The time is expected in UTC, which the calling test has to
        // set up.
        const QString line = card.findChild<QLabel*>("signerLine")->text();
        QCOMPARE(line, signingTime ? "Ay\u015fe Y\u0131lmaz \u00b7 " + QString("17.03.2025 14:05")
                                   : QString("Ay\u015fe Y\u0131lmaz"));
    }

private Q_SLOTS:
    void initTestCase() {
        // Language and appearance are set before any widget exists, so that texts and colours do
        // not depend on the machine's settings or on an earlier choice.
        AppLanguage::resetForTesting();
        AppLanguage::set("tr");
        ui::applyAppearance(ui::Appearance::light);
        screens_ = QDir(QDir::current().filePath("screens"));
        // mkpath(".") creates the directory itself with any missing parents and also succeeds when
        // it is already there, so repeated runs work.
        QVERIFY(screens_.mkpath("."));
        // Signatures and the documents they belong to are put side by side under matching names.
        // Nothing called yetim.pdf is copied for orphanP7s, and the tests for a missing original
        // depend on that. The first PDF gets a name with Turkish letters, which carries them
        // through drop, card text and proposed report name.
        samples::copy(dir_.path(), {{samples::ourPdf, "s\u00f6zle\u015fme_imzal\u0131.pdf"},
                                    {samples::foreignPdf, "pdfsig.pdf"},
                                    {samples::contract, samples::contract},
                                    {samples::contractP7s, samples::contractP7s},
                                    {samples::changed, samples::changed},
                                    {samples::changedP7s, samples::changedP7s},
                                    {samples::orphanP7s, samples::orphanP7s},
                                    {samples::foreignXsig, samples::foreignXsig},
                                    {samples::brokenXsig, samples::brokenXsig},
                                    {samples::ourOdt, samples::ourOdt},
                                    {samples::udf, samples::udf},
                                    {samples::udfXsig, samples::udfXsig},
                                    {samples::notes, samples::notes}});
    }

    // Waits for the pool's tasks so that none is still at work on the copied files when the test
    // object and its directory go away.
    void cleanupTestCase() { QThreadPool::globalInstance()->waitForDone(); }

    void emptyPageShowsTheTallDropZoneAndTheFolderButton() {
        auto v = verifiedPage({});
        QCOMPARE(v.page->dropZone()->height(),
                 VerifyPage::emptyZoneHeight + ui::DropZone::tagsExtraHeight);
        // Without a run there is no result view at all, not an empty or hidden one.
        QVERIFY(v.page->resultView() == nullptr);
        QVERIFY(v.page->findChild<QWidget*>("verifyFolderButton")->isVisible());
        QVERIFY(!v.page->findChild<QWidget*>("verifyProgress")->isVisible());
        const QStringList texts = labelTexts(v.page);
        // The key is passed as the failure message, so a failing run names the missing text and
        // not just the expression.
        for (const char* key :
             {"main_verify_title", "main_verify_desc", "main_verify_drop", "main_drop_or"})
            QVERIFY2(texts.contains(uiText(key)), key);
        shoot(v, "verify-empty");
    }

    void droppedSignedPdfShowsTheIntactCard() {
        const fs::path file = dir_ / "s\u00f6zle\u015fme_imzal\u0131.pdf";
        // The notes file is no verifiable document and is left out. One file remains of the two,
        // so the page shows the single card and not the batch card.
        auto v = verifiedPage({file, dir_ / samples::notes});
        auto* card = qobject_cast<ResultCard*>(v.page->resultView());
        QVERIFY(card);
        QCOMPARE(v.page->dropZone()->height(),
                 VerifyPage::resultZoneHeight + ui::DropZone::tagsExtraHeight);
        QCOMPARE(card->findChild<QLabel*>("verdict")->text(), uiText("main_verify_valid"));
        const QStringList texts = labelTexts(card);
        QVERIFY(
            texts.contains(uiText("main_verify_unchanged", "s\u00f6zle\u015fme_imzal\u0131.pdf")));
        // Only the start is compared, because the signing time that follows comes from the sample
        // and is shown in the local zone.
        const QString signer = card->findChild<QLabel*>("signerLine")->text();
        QVERIFY2(signer.startsWith("Ay\u015fe Y\u0131lmaz \u00b7 "), qPrintable(signer));

        // The details are closed until opened.
        auto* grid = card->findChild<QWidget*>("detailsGrid");
        auto* toggle = card->findChild<QToolButton*>("disclosureToggle");
        QVERIFY(!grid->isVisible());
        // click runs the connected slots before it returns, so the grid's visibility can be
        // checked on the next line without turning the event loop.
        toggle->click();
        QVERIFY(grid->isVisible());
        const QStringList details = labelTexts(grid);
        QVERIFY(details.contains(uiText("main_verify_signer")));
        QVERIFY(details.contains("Tavremul Test Root"));
        // One signature gives no count row; the row appears from two on.
        QVERIFY(!details.contains(uiText("main_verify_signature_count")));

        // Saving asks for the one-document report.
        card->findChild<ui::DialogButton*>("saveReportButton")->click();
        // The proposed name is the document's name without its extension, then the report suffix,
        // with the Turkish letters of the document kept. The comparison also shows that one click
        // asks exactly once.
        QCOMPARE(v.panels->proposed,
                 QStringList{"s\u00f6zle\u015fme_imzal\u0131_Imza_Dogrulama_Raporu.pdf"});
        // The grid is open at this point. It is closed for the first picture and opened again for
        // the second.
        toggle->click();
        shoot(v, "verify-single-valid");
        toggle->click();
        shoot(v, "verify-single-valid-details");
    }

    void signatureValueThatDoesNotVerifyShowsTheInvalidCard() {
        auto v = verifiedPage({dir_ / samples::brokenXsig});
        auto* card = qobject_cast<ResultCard*>(v.page->resultView());
        QVERIFY(card);
        // An empty error together with a negative verdict is what sets "judged and not valid"
        // apart from "could not be judged". The error text is the failure message, so a sample
        // that could not be read says why.
        QVERIFY2(v.state->single()->result.error.empty(), v.state->single()->result.error.c_str());
        QCOMPARE(card->findChild<QLabel*>("verdict")->text(), uiText("main_verify_invalid"));
        QVERIFY(
            labelTexts(card).contains(uiText("main_verify_maybe_changed", samples::brokenXsig)));
        QVERIFY(card->findChild<QWidget*>("saveReportButton"));
        shoot(v, "verify-single-invalid");
    }

    // A file that could not be judged: an orange band naming the file and why, and a report
    // that records it.
    void missingSignedFileShowsTheFailureBandWithTheFile() {
        auto v = verifiedPage({dir_ / samples::orphanP7s});
        auto* card = qobject_cast<ResultCard*>(v.page->resultView());
        QVERIFY(card);
        auto* band = card->findChild<ui::Band*>("resultBand");
        QVERIFY(band);
        // The status mark belongs to cards with a verdict; a failure has none to show.
        QVERIFY(!card->findChild<QWidget*>("statusMark"));
        QVERIFY(labelTexts(card).contains(uiText("main_verify_failed_file", samples::orphanP7s)));
        QVERIFY(labelTexts(card).contains(
            QString::fromStdString(localizedFormat("core_verify_original_missing", "yetim.pdf"))));
        shoot(v, "verify-single-error");
        card->findChild<ui::DialogButton*>("saveReportButton")->click();
        // Named after the file that was verified, as every one-document report is.
        QCOMPARE(v.panels->proposed, QStringList{QString::fromStdString(
                                         VerificationReport::proposedName(samples::orphanP7s))});
        // Comes last for two reasons: shoot has put the light appearance back, and barColor
        // resizes the band, which would spoil the picture.
        QCOMPARE(barColor(band), ui::UI::orange.resolve(ui::Appearance::light));
    }

    // A PDF whose signed bytes changed after signing is judged: the red invalid card with the
    // file and the reason, and in a batch it counts as invalid, not as "could not verify".
    void pdfChangedAfterSigningIsInvalid() {
        const fs::path changed = dir_ / "de\u011fi\u015fmi\u015f.pdf";
        // Works on a copy, because other tests need the original intact. Overwriting lets a
        // leftover copy be replaced.
        fs::copy_file(dir_ / "s\u00f6zle\u015fme_imzal\u0131.pdf", changed,
                      fs::copy_options::overwrite_existing);
        {
            // One byte of the header comment, inside the first signed range.
            std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
            // Offset 2 is the D of the leading "%PDF", which turns into "%PQF". put replaces the
            // byte without changing the length, so the offsets in the file still point to the
            // right places. The end of the block closes the stream, and the byte is on disk before
            // the page reads the file.
            f.seekp(2);
            f.put('Q');
        }
        auto v = verifiedPage({changed});
        auto* card = qobject_cast<ResultCard*>(v.page->resultView());
        QVERIFY(card);
        QVERIFY(v.state->single()->result.broken);
        QCOMPARE(card->findChild<QLabel*>("verdict")->text(), uiText("main_verify_invalid"));
        QVERIFY(labelTexts(card).contains(
            uiText("main_verify_maybe_changed", "de\u011fi\u015fmi\u015f.pdf")));
        QCOMPARE(card->findChild<QLabel*>("invalidReason")->text(),
                 uiText("core_verify_modified_after_signing"));
        // The line about what was not judged stays on the card for an invalid result too.
        QVERIFY(card->findChild<QLabel*>("trustLine"));
        shoot(v, "verify-single-changed");

        // One file of each kind: changed is invalid, pdfsig.pdf valid and the orphan failed. Rows
        // keep the drop order, so row 0 has to be red and row 2 orange.
        auto b = verifiedPage({changed, dir_ / "pdfsig.pdf", dir_ / samples::orphanP7s});
        auto* batch = qobject_cast<BatchResultCard*>(b.page->resultView());
        QVERIFY(batch);
        const auto counts = BatchResultCard::count(*b.state->batch());
        QCOMPARE(counts.valid, 1);
        QCOMPARE(counts.invalid, 1);
        QCOMPARE(counts.failed, 1);
        const auto lines = batch->findChildren<ui::StatusLine*>();
        QCOMPARE(lines[0]->findChild<ui::ColorDot*>()->color(), ui::UI::red.resolve(lines[0]));
        // value returns an empty string for a missing index, so a row without a detail label fails
        // the comparison and does not end the run with an assertion.
        QCOMPARE(labelTexts(lines[0]).value(1), uiText("core_verify_modified_after_signing"));
        QCOMPARE(lines[2]->findChild<ui::ColorDot*>()->color(), ui::UI::orange.resolve(lines[2]));
        shoot(b, "verify-batch-changed");
    }

    // A throw-away self-signed certificate is named as such; every intact card says in one line
    // that no chain or revocation was judged.
    void selfSignedSignerIsNamed() {
        Result r = intact();
        QVERIFY(!r.selfSigned);
        {
            ResultCard card(r, "a.pdf", {});
            QVERIFY(!card.findChild<QLabel*>("selfSignedLine"));
            QCOMPARE(card.findChild<QLabel*>("trustLine")->text(),
                     uiText("main_verify_trust_note"));
        }
        r.selfSigned = true;
        ResultCard card(r, "a.pdf", {});
        QCOMPARE(card.findChild<QLabel*>("selfSignedLine")->text(),
                 uiText("main_verify_self_signed"));
        // Row 1 is the issuer. For a self-signed certificate its value is replaced by the
        // self-signed text, as the issuer's name would only repeat the signer.
        QCOMPARE(ResultCard::details(r).value(1).second, uiText("main_verify_self_signed"));
    }

    // A folder dropped on the zone is verified as the folder button does.
    void droppedFolderVerifiesItsFiles() {
        const fs::path folder = dir_ / "klas\u00f6r";
        fs::create_directories(folder);
        // b.pdf is copied first and a.xsig second, yet a.xsig has to lead the batch, so the rows
        // follow the names and not the order of creation. Rows carry the bare file name without
        // the folder.
        fs::copy_file(dir_ / "pdfsig.pdf", folder / "b.pdf", fs::copy_options::overwrite_existing);
        fs::copy_file(dir_ / samples::foreignXsig, folder / "a.xsig",
                      fs::copy_options::overwrite_existing);
        auto v = verifiedPage({folder});
        auto* batch = qobject_cast<BatchResultCard*>(v.page->resultView());
        QVERIFY(batch);
        QCOMPARE(v.state->batch()->size(), std::size_t(2));
        QCOMPARE(v.state->batch()->front().file, std::string("a.xsig"));
    }

    // Our own and foreign signatures in one drop: one line per verifiable file, in drop order.
    void droppedMixtureShowsTheBatchCard() {
        // Ten files are dropped and nine rows expected, since the notes file gets none. The order
        // is deliberate for the loop below: rows 0 to 5 are intact, 6 and 7 judged invalid, and 8
        // could not be judged. A file added here has to move those limits and the numbers in the
        // summary.
        auto v = verifiedPage({dir_ / "s\u00f6zle\u015fme_imzal\u0131.pdf", dir_ / "pdfsig.pdf",
                               dir_ / samples::contractP7s, dir_ / samples::foreignXsig,
                               dir_ / samples::ourOdt, dir_ / samples::udf, dir_ / samples::notes,
                               dir_ / samples::brokenXsig, dir_ / samples::changedP7s,
                               dir_ / samples::orphanP7s});
        auto* card = qobject_cast<BatchResultCard*>(v.page->resultView());
        QVERIFY(card);
        const auto lines = card->findChildren<ui::StatusLine*>();
        struct Line {
            QString file;
            QString detail;
        };
        const std::vector<Line> expected = {
            {"s\u00f6zle\u015fme_imzal\u0131.pdf", "Ay\u015fe Y\u0131lmaz"},
            {"pdfsig.pdf", "Zeynep Kaya"},
            {samples::contractP7s, "Ay\u015fe Y\u0131lmaz"},
            {samples::foreignXsig, "Mehmet \u00d6z"},
            {samples::ourOdt, "Mehmet \u00d6z"},
            {samples::udf, "Mehmet \u00d6z"},
            {samples::brokenXsig, uiText("main_batch_signature_invalid")},
            {samples::changedP7s, uiText("core_verify_modified_after_signing")},
            {samples::orphanP7s, uiText("core_verify_original_missing", "yetim.pdf")},
        };
        // Stops the test before the loop when the counts differ, as both lists are indexed with
        // the same i.
        QCOMPARE(lines.size(), int(expected.size()));
        for (int i = 0; i < lines.size(); ++i) {
            const QStringList texts = labelTexts(lines[i]);
            QCOMPARE(texts.value(0), expected[i].file);
            // An intact row names its signer and says the statement of its verdict.
            const VerificationReport::Verdict verdict =
                VerificationReport::verdictOf((*v.state->batch())[std::size_t(i)].result);
            QCOMPARE(texts.value(1), i < 6 ? expected[i].detail + QStringLiteral(" \u00b7 ") +
                                                 uiText(verdict.statementKey)
                                           : expected[i].detail);
            // Intact in the verdict's tone, judged and not holding red, not judged orange.
            const ui::DynamicColor tone = i < 6   ? pages::colorOf(verdict.tone)
                                          : i < 8 ? ui::UI::red
                                                  : ui::UI::orange;
            QCOMPARE(lines[i]->findChild<ui::ColorDot*>()->color(), tone.resolve(lines[i]));
        }
        QVERIFY(labelTexts(card).contains(uiText("main_batch_verified", "9")));
        // Counted from the rows and not fixed, because the summary gets its extra part only when
        // at least one signer is unverified. With none, the text has to end after the three
        // numbers.
        int unverified = 0;
        for (const auto& row : *v.state->batch())
            if (VerificationReport::verdictOf(row.result).signerUnverified) ++unverified;
        // Six intact, two invalid and one failed add up to the nine of the heading.
        const QString summary = uiText("main_batch_summary_with_errors", "6", "2", "1");
        QVERIFY(labelTexts(card).contains(
            unverified == 0 ? summary
                            : summary + QStringLiteral(" \u00b7 ") +
                                  uiText("main_batch_summary_unverified", unverified)));
        card->findChild<ui::DialogButton*>("saveReportButton")->click();
        QCOMPARE(v.panels->proposed, QStringList{"Toplu_Dogrulama_Raporu.pdf"});
        shoot(v, "verify-batch");
    }

    void progressLineShowsWhileARunIsUnderWay() {
        auto v = verifiedPage({});
        auto* progress = v.page->findChild<QLabel*>("verifyProgress");
        QSignalSpy published(v.state.get(), &VerifyState::resultChanged);
        v.state->run({dir_ / "pdfsig.pdf", dir_ / samples::ourOdt});
        // Checked right after run returns, before any event is processed, so the progress line has
        // to appear within the call itself and not with a later event.
        QVERIFY(progress->isVisible());
        QCOMPARE(progress->text(), uiText("main_verify_in_progress"));
        QVERIFY(published.wait(30000));
        // The signal may arrive while the task is still finishing. Waiting for the pool and then
        // handling the pending events lets the page settle before the line is expected to be gone.
        QThreadPool::globalInstance()->waitForDone();
        QApplication::processEvents();
        QVERIFY(!progress->isVisible());
        QVERIFY(qobject_cast<BatchResultCard*>(v.page->resultView()));

        // A new result replaces the card.
        QPointer<QWidget> old = v.page->resultView();
        v.state->run({dir_ / "pdfsig.pdf"});
        QVERIFY(published.wait(30000));
        QVERIFY(qobject_cast<ResultCard*>(v.page->resultView()));
        // Plain event processing leaves deferred deletes for the outer event loop, which a test
        // slot does not return to in time. Sending them here carries out the deletion before the
        // check.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(old.isNull());
    }

    // The rows run after initTestCase, so uiText already gives the Turkish texts. With inValidity
    // the end date is wrapped in a sentence, as in the first row; without it the bare date is
    // expected, as in the second. In the third there is no end date, so inValidity has nothing to
    // act on.
    void detailsFollowTheResult_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("notAfter");
        QTest::addColumn<bool>("inValidity");
        QTest::addColumn<bool>("signingTime");
        QTest::addColumn<QStringList>("values");
        const QString time = "17.03.2025 14:05";
        const QString end = "31.12.2027";
        QTest::newRow("one signature")
            << 1 << true << true << true
            << QStringList{"Ay\u015fe Y\u0131lmaz", "Tavremul Test Root", time,
                           uiText("main_verify_cert_valid_at_signing", "31.12.2027")};
        QTest::newRow("two signatures")
            << 2 << true << false << true
            << QStringList{"Ay\u015fe Y\u0131lmaz", "Tavremul Test Root", time, end,
                           uiText("main_verify_signature_count_value", "2")};
        QTest::newRow("no end of validity, no time")
            << 1 << false << true << false
            << QStringList{"Ay\u015fe Y\u0131lmaz", "Tavremul Test Root",
                           uiText("main_verify_time_not_in_document")};
    }

    void detailsFollowTheResult() {
        QFETCH(int, count);
        QFETCH(bool, notAfter);
        QFETCH(bool, inValidity);
        QFETCH(bool, signingTime);
        QFETCH(QStringList, values);
        const test::ScopedEnv tz("TZ", "UTC0");
        // The C library keeps the zone it last read, so changing TZ has no reliable effect on
        // local times until tzset is called. In UTC the sample's time is 14:05 on every machine.
        tzset();
        checkDetails(count, notAfter, inValidity, signingTime, values);
    }

    // Runs after every test, when the test's ScopedEnv is already gone, and makes the C library
    // read the zone again so that UTC does not leak into the next test.
    void cleanup() { tzset(); }

    void errorTextWinsOverValid() {
        Result r = intact();
        r.error = "okunamad\u0131";
        ResultCard card(r, "a.pdf", {});
        QVERIFY(card.findChild<ui::Band*>("resultBand"));
        // The whole list is compared, so the failure card may hold these two texts and nothing
        // else: no verdict, no signer and no trust line, although the result is still marked
        // valid.
        QCOMPARE(labelTexts(&card),
                 (QStringList{uiText("main_verify_failed_file", "a.pdf"), "okunamad\u0131"}));
        QVERIFY(card.findChild<QWidget*>("saveReportButton"));
    }

    // The desktop's report-failure alert shows the message and the failure (which names the
    // chosen path) as plain text.
    void failureAlertShowsPlainText() {
        auto panels = desktopPanels();
        QString shown, information;
        // Starts with the wrong value on purpose: if the label is not found, the final comparison
        // fails.
        Qt::TextFormat format = Qt::RichText;
        // showFailure blocks in the alert's own event loop, so the check has to be queued
        // beforehand and runs from inside that loop. The locals it captures are still alive then,
        // because the call has not returned.
        QTimer::singleShot(0, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                    shown = box->text();
                    information = box->informativeText();
                    // The informative text has no public accessor for its format, so the label is
                    // looked up by the object name Qt gives it.
                    if (auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel"))
                        format = label->textFormat();
                    // Closes the alert; without it showFailure would not return and the test would
                    // hang.
                    box->accept();
                }
            }
        });
        // The path contains markup. As rich text the tags would vanish and part of the name would
        // turn bold, so the user would read a path that does not exist.
        panels->showFailure(uiText("main_report_save_title"), "/tmp/<b>kal\u0131n</b>/r.pdf");
        QCOMPARE(shown, uiText("main_report_save_title"));
        QCOMPARE(information, QString("/tmp/<b>kal\u0131n</b>/r.pdf"));
        QCOMPARE(format, Qt::PlainText);
    }

    // A document signed twice whose page changed after the first signature: the card warns
    // and names both signers, each with its own state; so does the batch line.
    void everySignerIsListed() {
        const test::ScopedEnv tz("TZ", "UTC0");
        tzset();
        const Result r = samples::twoSignersResult();
        // Hosts a card without a page or a run, with the margins verifiedPage uses. Only host is
        // filled in the returned struct, which is enough for shoot; the state, panels and page are
        // null here and must not be used.
        const auto hosted = [](QWidget* card) {
            auto host = std::make_unique<QWidget>();
            auto* layout = new QVBoxLayout(host.get());
            layout->setContentsMargins(40, 48, 40, 24);
            layout->addWidget(card);
            // The stretch takes up the spare height, so the card keeps its natural size at the
            // top.
            layout->addStretch(1);
            host->resize(868, 640);
            host->show();
            QApplication::processEvents();
            return Verified{nullptr, nullptr, std::move(host), nullptr};
        };
        auto* card = new ResultCard(r, "iki_imzal\u0131.pdf", {});
        Verified single = hosted(card);
        // The later page change is a warning and not a failure: the verdict stays valid and the
        // notice band carries the concern.
        QCOMPARE(card->findChild<QLabel*>("verdict")->text(), uiText("main_verify_valid"));
        auto* notice = card->findChild<ui::Band*>("noticeBand");
        QVERIFY(notice);
        QCOMPARE(labelTexts(notice), (QStringList{uiText("main_verify_notice_title"),
                                                  QString::fromStdString(r.notice)}));
        QCOMPARE(barColor(notice), ui::UI::orange.resolve(ui::Appearance::light));
        auto* list = card->findChild<QWidget*>("signerList");
        QVERIFY(list);
        const auto lines = list->findChildren<ui::StatusLine*>();
        QCOMPARE(lines.size(), 2);
        // Signers are numbered from 1 in signing order, each with its own time. Only the first is
        // orange, because the change came after that signature and before the second.
        QCOMPARE(labelTexts(lines[0]).value(0),
                 QString("1. Ay\u015fe Y\u0131lmaz \u00b7 16.03.2025 09:30"));
        QCOMPARE(labelTexts(lines[0]).value(1),
                 uiText("main_verify_signer_page_changed", r.signatures[0].changedAfter));
        QCOMPARE(lines[0]->findChild<ui::ColorDot*>()->color(), ui::UI::orange.resolve(lines[0]));
        QCOMPARE(labelTexts(lines[1]).value(0),
                 QString("2. Mehmet \u00d6z \u00b7 17.03.2025 14:05"));
        QCOMPARE(lines[1]->findChild<ui::ColorDot*>()->color(), ui::UI::green.resolve(lines[1]));
        shoot(single, "verify-single-two-signers");

        // The first row is a plain intact result for contrast: a warning in one document must not
        // colour the row of another.
        auto* batch = new BatchResultCard({{"a.pdf", intact()}, {"iki.pdf", r}}, {});
        Verified b = hosted(batch);
        const auto rows = batch->findChildren<ui::StatusLine*>();
        QCOMPARE(rows.size(), 2);
        const QString detail = labelTexts(rows[1]).value(1);
        QVERIFY2(detail.contains("1. Ay\u015fe Y\u0131lmaz"), qPrintable(detail));
        QVERIFY2(detail.contains("2. Mehmet \u00d6z"), qPrintable(detail));
        QVERIFY(detail.indexOf("1. Ay") < detail.indexOf("2. Mehmet"));
        // One signer with a change after signing is enough to turn the whole row orange, even with
        // the other one green.
        QCOMPARE(rows[1]->findChild<ui::ColorDot*>()->color(), ui::UI::orange.resolve(rows[1]));
        QCOMPARE(rows[0]->findChild<ui::ColorDot*>()->color(), ui::UI::green.resolve(rows[0]));
        shoot(b, "verify-batch-two-signers");
    }

    void batchBandColourAndSummary() {
        const Result valid = intact();
        Result invalid = intact();
        invalid.valid = false;
        Result failed = intact();  // valid, yet its error decides
        failed.error = "bozuk";
        struct Case {
            std::vector<VerificationReport::Row> rows;
            ui::DynamicColor color;
            QString summary;
        };
        // Three rows per case, differing in one result. An invalid row makes the band red and
        // gives "2" and "1"; a failed row makes it orange and switches to the text with a third
        // number, so "2", "0", "1" counts it apart from the invalid ones.
        const std::vector<Case> cases = {
            {{{"a", valid}, {"b", valid}, {"c", valid}},
             ui::UI::green,
             uiText("main_batch_summary", "3", "0")},
            {{{"a", valid}, {"b", invalid}, {"c", valid}},
             ui::UI::red,
             uiText("main_batch_summary", "2", "1")},
            {{{"a", valid}, {"b", valid}, {"c", failed}},
             ui::UI::orange,
             uiText("main_batch_summary_with_errors", "2", "0", "1")},
        };
        for (const Case& c : cases) {
            BatchResultCard card(c.rows, {});
            auto* band = card.findChild<ui::Band*>("batchBand");
            QVERIFY(band);
            QCOMPARE(labelTexts(band),
                     (QStringList{uiText("main_batch_verified", "3"), c.summary}));
            QCOMPARE(barColor(band), c.color.resolve(ui::Appearance::light));
            const auto lines = card.findChildren<ui::StatusLine*>();
            QCOMPARE(lines.size(), 3);
            // Only the last case has an error in its third row. There the row shows the error text
            // itself and an orange dot, though the result is marked valid.
            if (!c.rows[2].result.error.empty()) {
                QCOMPARE(labelTexts(lines[2]).value(1), QString("bozuk"));
                QCOMPARE(lines[2]->findChild<ui::ColorDot*>()->color(),
                         ui::UI::orange.resolve(lines[2]));
            }
        }
    }
};

QTEST_MAIN(VerifyPageTest)
#include "VerifyPage_test.moc"
