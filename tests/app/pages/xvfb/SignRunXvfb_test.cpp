// On a real X server: the PDF sign page in a window, its sign button pressed by the X pointer
// (xdotool moves and clicks as a person would), signs three PDF files with the SoftHSM2 card in
// one run; each signed copy is accepted by pdfsig.

#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>
#include <QThreadPool>

#include "../../QtTestApp.h"  // waitUntil
#include "../PagesTestEnvironment.h"
#include "../SignPagesTest.h"
#include "PdfIncrementalFixture.h"
#include "PdfsigFixture.h"
#include "SoftHsmToken.h"
#include "TestSupport.h"
#include "TsaServer.h"
#include "app/pages/PdfPreview.h"
#include "app/pages/SignModel.h"
#include "app/pages/SignPage.h"
#include "pdf/stamp/SignatureAppearance.h"
#include "secrets/PinSession.h"
#include "signature/TimestampClient.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"
#include "ui/Appearance.h"
#include "ui/Buttons.h"

using namespace tavremul;
using namespace tavremul::pages;
using namespace tavremul::test;
namespace fs = std::filesystem;

TEST(SignPageOnX, ThePointerSignsThreePdfsInOneRun) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server";
    ui::applyAppearance(ui::Appearance::light);
    SignerCards cards;
    TsaServer tsa;
    Pkcs11::unloadForTesting();
    CardSelection::setSelectedSerial(cards.rsa);
    PinSession::set(SignerCards::pin, cards.rsa);
    TimestampClient::setUrls(std::vector<std::string>{tsa.url()});
    std::error_code ec;
    fs::remove(SignatureAppearance::fileURL(), ec);

    TempDir dir;
    app::AppModel app{noCardAccess()};
    SignModel files{app, [](const QString&, const QString&) {},
                    [](const QString&, bool) { return QList<QUrl>{}; }};
    QThreadPool pool;
    SignHooks hooks;
    hooks.pool = &pool;
    hooks.pinRefused = [] {};
    SignPageModel model(true, files, hooks);

    QList<QUrl> list;
    for (const char* name : {"dilekçe.pdf", "rapor.pdf", "karar.pdf"}) {
        writeFile(dir / name, makePdf(threePageObjects(), threePageTrailer()));
        list << QUrl::fromLocalFile(QString::fromStdString((dir / name).string()));
    }
    files.add(true, list);

    auto* host = new QWidget;
    host->setWindowFlags(Qt::FramelessWindowHint);
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(40, 48, 40, 24);
    auto* page = new SignPage(model);
    layout->addWidget(page);
    host->setGeometry(100, 40, 860, 920);
    host->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host));
    PdfPreview::waitForWorker();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();

    ui::DialogButton* sign = page->signButton();
    ASSERT_TRUE(sign->isVisible());
    ASSERT_TRUE(sign->isEnabled());
    const QPoint at = sign->mapToGlobal(sign->rect().center());
    QProcess pointer;
    pointer.start("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()),
                              "sleep", "0.2", "click", "1"});
    ASSERT_TRUE(waitUntil([&] { return model.run().working(); }, 30000)) << "no run started";
    ASSERT_TRUE(waitUntil([&] { return !model.run().working(); }, 180000));
    pointer.waitForFinished(5000);

    const auto& rows = model.run().rows();
    ASSERT_EQ(rows.size(), 3);
    for (const auto& row : rows) {
        EXPECT_EQ(row.kind, SignResultRow::Kind::ok) << row.detail.value_or("").toStdString();
        const fs::path signedCopy = dir / row.title.toStdString();
        const auto r = run({"pdfsig", signedCopy.string()});
        const auto blocks = pdfsigBlocks(r.out);
        ASSERT_EQ(blocks.size(), 1u) << signedCopy << r.out << r.err;
        EXPECT_NE(blocks[0].find("Signature is Valid."), std::string::npos) << blocks[0];
    }
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(page->resultCard()->showButton()->isVisible());

    delete host;
    pool.waitForDone();
    PdfPreview::waitForWorker();
    TimestampClient::setUrls(std::nullopt);
    PinSession::set("", std::nullopt);
    CardSelection::setSelectedSerial(std::nullopt);
    Pkcs11::unloadForTesting();
}
