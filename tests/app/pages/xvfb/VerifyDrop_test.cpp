// On a real X server: signed files dragged out of another window, as from a file manager, and
// dropped on the verification page by the X pointer (xdotool presses, moves and releases the
// button as a person would) become the right result cards.
#include <QBoxLayout>
#include <QDrag>
#include <QLabel>
#include <QMimeData>
#include <QProcess>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest>

#include "../SignedSamples.h"
#include "app/pages/ResultCards.h"
#include "app/pages/VerifyPage.h"
#include "foundation/Localization.h"
#include "ui/Appearance.h"
#include "ui/DropZone.h"
#include "ui/PageBlocks.h"

using namespace tavremul;
using namespace tavremul::pages;
namespace fs = std::filesystem;
namespace samples = test::samples;

namespace {

class NoPanels : public VerifyPanels {
public:
    std::vector<fs::path> chooseFiles(const QString&, const QStringList&) override { return {}; }
    std::optional<fs::path> chooseFolder(const QString&) override { return {}; }
    std::optional<fs::path> chooseSaveTarget(const QString&, const QString&,
                                             const fs::path&) override {
        return {};
    }
    void showFailure(const QString&, const QString&) override {}
    void confirmSaved(const fs::path&) override {}
};

// A window holding files: pressing the mouse in it starts a drag of their addresses, the
// "text/uri-list" a file manager offers.
class FileSource : public QLabel {
public:
    FileSource() : QLabel("dosyalar") { setWindowFlags(Qt::FramelessWindowHint); }
    QList<QUrl> urls;
    int drags = 0;

protected:
    void mousePressEvent(QMouseEvent*) override {
        ++drags;
        auto* drag = new QDrag(this);
        auto* mime = new QMimeData;
        mime->setUrls(urls);
        drag->setMimeData(mime);
        drag->exec(Qt::CopyAction);
    }
};

QStringList labelTexts(const QWidget* widget) {
    QStringList texts;
    for (const QLabel* label : widget->findChildren<QLabel*>()) texts.append(label->text());
    return texts;
}

}  // namespace

class VerifyDropTest : public QObject {
    Q_OBJECT

    test::TempDir dir_;
    FileSource source_;
    VerifyState* state_ = nullptr;
    QWidget host_;
    VerifyPage* page_ = nullptr;

    // Presses the button over the source, moves the pointer onto the drop zone in steps and
    // releases it there.
    void dragToZone(const QList<fs::path>& files) {
        source_.urls.clear();
        for (const fs::path& f : files) source_.urls.append(QUrl::fromLocalFile(f.c_str()));
        const QPoint from = source_.mapToGlobal(source_.rect().center());
        const QPoint to = page_->dropZone()->mapToGlobal(page_->dropZone()->rect().center());
        QStringList steps = {"mousemove",
                             QString::number(from.x()),
                             QString::number(from.y()),
                             "mousedown",
                             "1",
                             "sleep",
                             "0.3"};
        for (int i = 1; i <= 4; ++i) {
            const QPoint at = from + (to - from) * i / 4;
            steps << "mousemove" << QString::number(at.x()) << QString::number(at.y()) << "sleep"
                  << "0.2";
        }
        steps << "mousemove" << QString::number(to.x() + 3) << QString::number(to.y() + 3)
              << "sleep"
              << "0.3"
              << "mouseup"
              << "1";
        auto* pointer = new QProcess(this);
        connect(pointer, &QProcess::finished, pointer, &QObject::deleteLater);
        pointer->start("xdotool", steps);
    }

private Q_SLOTS:
    void initTestCase() {
        if (QGuiApplication::platformName() != "xcb") QSKIP("needs an X server");
        AppLanguage::resetForTesting();
        AppLanguage::set("tr");
        ui::applyAppearance(ui::Appearance::light);
        samples::copy(dir_.path(), {{samples::ourPdf, "s\u00f6zle\u015fme_imzal\u0131.pdf"},
                                    {samples::foreignPdf, "pdfsig.pdf"},
                                    {samples::contract, samples::contract},
                                    {samples::contractP7s, samples::contractP7s},
                                    {samples::foreignXsig, samples::foreignXsig},
                                    {samples::ourOdt, samples::ourOdt},
                                    {samples::brokenXsig, samples::brokenXsig},
                                    {samples::notes, samples::notes}});

        source_.setGeometry(20, 20, 200, 200);
        source_.show();
        state_ = new VerifyState(std::make_unique<NoPanels>(), this);
        auto* layout = new QVBoxLayout(&host_);
        layout->setContentsMargins(40, 48, 40, 24);
        page_ = new VerifyPage(*state_);
        layout->addWidget(page_);
        host_.setWindowFlags(Qt::FramelessWindowHint);
        host_.setGeometry(300, 20, 868, 880);
        host_.show();
        QVERIFY(QTest::qWaitForWindowExposed(&source_));
        QVERIFY(QTest::qWaitForWindowExposed(&host_));
    }

    void cleanupTestCase() { QThreadPool::globalInstance()->waitForDone(); }

    void foreignPdfDroppedShowsItsIntactCard() {
        QSignalSpy published(state_, &VerifyState::resultChanged);
        dragToZone({dir_ / "pdfsig.pdf"});
        QTRY_COMPARE_WITH_TIMEOUT(published.count(), 1, 30000);
        QCOMPARE(source_.drags, 1);
        auto* card = qobject_cast<ResultCard*>(page_->resultView());
        QVERIFY(card);
        QCOMPARE(card->findChild<QLabel*>("verdict")->text(),
                 QString::fromStdString(localizedFormat("main_verify_valid")));
        QVERIFY(card->findChild<QLabel*>("signerLine")->text().startsWith("Zeynep Kaya"));
    }

    void ownAndForeignFilesDroppedShowTheBatch() {
        QSignalSpy published(state_, &VerifyState::resultChanged);
        dragToZone({dir_ / "s\u00f6zle\u015fme_imzal\u0131.pdf", dir_ / samples::contractP7s,
                    dir_ / samples::notes, dir_ / samples::foreignXsig, dir_ / samples::ourOdt,
                    dir_ / samples::brokenXsig});
        QTRY_COMPARE_WITH_TIMEOUT(published.count(), 1, 30000);
        auto* card = qobject_cast<BatchResultCard*>(page_->resultView());
        QVERIFY(card);
        const auto lines = card->findChildren<ui::StatusLine*>();
        QCOMPARE(lines.size(), 5);
        const QStringList names = {"s\u00f6zle\u015fme_imzal\u0131.pdf", samples::contractP7s,
                                   samples::foreignXsig, samples::ourOdt, samples::brokenXsig};
        // An intact signature's row names its signer with the single card's statement.
        const QString intact = QStringLiteral(" \u00b7 ") +
                               QString::fromStdString(localizedFormat("main_verify_valid"));
        const QStringList signers = {
            "Ay\u015fe Y\u0131lmaz" + intact, "Ay\u015fe Y\u0131lmaz" + intact,
            "Mehmet \u00d6z" + intact, "Mehmet \u00d6z" + intact,
            QString::fromStdString(localizedFormat("main_batch_signature_invalid"))};
        for (int i = 0; i < lines.size(); ++i)
            QCOMPARE(labelTexts(lines[i]), (QStringList{names[i], signers[i]}));
        QVERIFY(labelTexts(card).contains(
            QString::fromStdString(localizedFormat("main_batch_summary", "4", "1"))));
        QCOMPARE(page_->dropZone()->height(),
                 VerifyPage::resultZoneHeight + ui::DropZone::tagsExtraHeight);
    }
};

QTEST_MAIN(VerifyDropTest)
#include "VerifyDrop_test.moc"
