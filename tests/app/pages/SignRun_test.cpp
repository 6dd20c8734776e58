// The signing run of the sign pages, driven through a page's model as the page drives it, with
// a SoftHSM2 token as the card and a loopback timestamp authority: what is offered for a list,
// the PIN gate, the rows of a run and what it writes (checked by pdfsig, openssl cms and
// xmlsec1), the stop at a card problem, the history and the usage counters, and a list that
// changes while a run is under way.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>

#include <unistd.h>

#include "../QtTestApp.h"  // waitUntil
#include "PagesTestEnvironment.h"
#include "PdfIncrementalFixture.h"
#include "PdfsigFixture.h"
#include "SignPagesTest.h"
#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "TsaServer.h"
#include "XmlSignatureFixture.h"
#include "app/model/AppModel.h"
#include "app/pages/PdfPreview.h"
#include "app/pages/SignModel.h"
#include "app/pages/SignRun.h"
#include "app/pages/StampClearance.h"
#include "app/pages/VerifyDispatch.h"
#include "foundation/Localization.h"
#include "pdf/stamp/SignatureAppearance.h"
#include "records/SigningHistory.h"
#include "records/UsageStatistics.h"
#include "secrets/PinSession.h"
#include "signing/DocumentSigning.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"

using namespace tavremul;
using namespace tavremul::pages;
using namespace tavremul::test;
namespace fs = std::filesystem;
using Kind = SignResultRow::Kind;
using F = SignatureFormat;

namespace {

QUrl runUrl(const fs::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string()));
}

std::string text(const char* key) {
    return localizedFormat(key);
}

// Holds every signing of a run until released, so a test can look at a run under way.
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;

    void wait() {
        std::unique_lock guard(lock);
        ++entered;
        cv.notify_all();
        cv.wait(guard, [this] { return open; });
    }
    void release() {
        std::lock_guard guard(lock);
        open = true;
        cv.notify_all();
    }
    int arrived() {
        std::lock_guard guard(lock);
        return entered;
    }
};

class SignRunTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        cards = new SignerCards();
        tsa = new TsaServer();
        brokenTsa = new TsaServer(TsaServer::Mode::http500);
    }
    static void TearDownTestSuite() {
        CardSelection::setSelectedSerial(std::nullopt);
        Pkcs11::unloadForTesting();
        delete brokenTsa;
        delete tsa;
        delete cards;
    }

    void SetUp() override {
        Pkcs11::unloadForTesting();
        CardSelection::setSelectedSerial(cards->rsa);
        PinSession::set(SignerCards::pin, cards->rsa);
        TimestampClient::setUrls(std::vector<std::string>{tsa->url()});
        std::error_code ec;
        fs::remove(SignatureAppearance::fileURL(), ec);
        fs::remove(SigningHistory::fileURL(), ec);
        fs::remove(UsageStatistics::file(), ec);
        SigningHistory::resetForTesting();
        UsageStatistics::resetForTesting();
    }
    void TearDown() override {
        pool.waitForDone();
        TimestampClient::setUrls(std::nullopt);
        PinSession::set("", std::nullopt);
    }

    // A page model over a list of its own; the PIN dialog, the file manager and the e-mail are
    // the test's.
    std::unique_ptr<SignPageModel> page(bool pdf, SignHooks hooks = {}) {
        hooks.pool = &pool;
        if (!hooks.askForPin)
            hooks.askForPin = [this](std::function<void(bool)> then) {
                pinDialogs.push_back(std::move(then));
            };
        hooks.pinRefused = [this] { ++pinRefusals; };
        hooks.cardChanged = [this] { ++cardReads; };
        if (!hooks.confirmResign)
            hooks.confirmResign = [this] {
                ++resignQuestions;
                return resignAnswer;
            };
        hooks.reveal = [this](const fs::path& file) { revealed.push_back(file); };
        hooks.email = [this](const std::vector<fs::path>& files, const std::string& subject,
                             const std::string& body) {
            mails.push_back({files, subject, body});
        };
        return std::make_unique<SignPageModel>(pdf, files, std::move(hooks));
    }

    fs::path pdfFile(const std::string& name) {
        const fs::path path = dir / name;
        writeFile(path, makePdf(threePageObjects(), threePageTrailer()));
        return path;
    }
    fs::path textFile(const std::string& name, const std::string& body = "Sözleşme metni\n") {
        const fs::path path = dir / name;
        writeFile(path, body);
        return path;
    }

    // Signs the page's list with the sign button's action and waits for the run's end.
    void runToEnd(SignPageModel& model) {
        model.sign();
        // On the PDF page the stamp's place is checked on a worker before the run starts.
        ASSERT_TRUE(waitUntil([&] { return model.run().working(); }, 60000));
        ASSERT_TRUE(waitUntil([&] { return !model.run().working(); }, 120000));
    }

    static void expectPdfsigValid(const fs::path& file) {
        const auto r = run({"pdfsig", file.string()});
        const auto blocks = pdfsigBlocks(r.out);
        ASSERT_EQ(blocks.size(), 1u) << file << r.out << r.err;
        EXPECT_NE(blocks[0].find("Signature is Valid."), std::string::npos) << blocks[0];
    }

    static inline SignerCards* cards = nullptr;
    static inline TsaServer* tsa = nullptr;
    static inline TsaServer* brokenTsa = nullptr;

    struct Mail {
        std::vector<fs::path> files;
        std::string subject, body;
    };

    TempDir dir;
    QThreadPool pool;
    app::AppModel app{noCardAccess()};
    SignModel files{app, [](const QString&, const QString&) {},
                    [](const QString&, bool) { return QList<QUrl>{}; }};
    std::vector<std::function<void(bool)>> pinDialogs;
    int pinRefusals = 0;
    int resignQuestions = 0;
    int cardReads = 0;
    bool resignAnswer = false;
    std::vector<fs::path> revealed;
    std::vector<Mail> mails;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// What a page offers for its list

TEST_F(SignRunTest, FormatsFollowTheListAndAListChangeResetsTheChoice) {
    auto pdfPage = page(true);
    EXPECT_EQ(pdfPage->options(), (std::vector<F>{F::pdfEmbedded, F::pdfLongTerm}));
    files.add(true, {runUrl("/belgeler/a.PDF"), runUrl("/belgeler/b.pdf")});
    EXPECT_EQ(pdfPage->options(), (std::vector<F>{F::pdfEmbedded, F::pdfLongTerm}));

    auto other = page(false);
    EXPECT_EQ(other->options(), (std::vector<F>{F::odfEmbedded, F::detached, F::verazez}));
    files.add(false, {runUrl("/belgeler/dilekce.odt"), runUrl("/belgeler/tablo.ODS")});
    EXPECT_EQ(other->options(), (std::vector<F>{F::odfEmbedded, F::detached, F::verazez}));
    other->setFormatIndex(2);
    EXPECT_EQ(other->chosenFormat(), F::verazez);
    // An index beyond the options counts as the last one, below 0 as the first.
    other->setFormatIndex(7);
    EXPECT_EQ(other->chosenFormat(), F::verazez);
    other->setFormatIndex(-3);
    EXPECT_EQ(other->chosenFormat(), F::odfEmbedded);

    other->setFormatIndex(1);
    QSignalSpy reset(other.get(), &SignPageModel::formatIndexChanged);
    // The other page's list is not this page's: its changes, and a clear that changes nothing,
    // leave this page's choice alone.
    files.add(true, {runUrl("/belgeler/c.pdf")});
    files.clear(true);
    files.clear(true);
    EXPECT_EQ(other->formatIndex(), 1);
    EXPECT_EQ(reset.count(), 0);
    files.add(false, {runUrl("/belgeler/not.txt")});
    EXPECT_EQ(other->options(), (std::vector<F>{F::detached, F::verazez}));
    EXPECT_EQ(other->formatIndex(), 0);
    EXPECT_EQ(reset.count(), 1);
}

TEST_F(SignRunTest, HeadingAndEveryName) {
    struct Case {
        int count;
        bool pdf;
        std::string heading;
    };
    const std::vector<Case> cases = {
        {1, true, text("main_selected_pdf_one")},
        {1, false, text("main_selected_file_one")},
        {2, true, localizedFormat("main_selected_pdf_many", "2")},
        {9, true, localizedFormat("main_selected_pdf_many", "9")},
        {33, false, localizedFormat("main_selected_file_many", "33")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        files.clear(c.pdf);
        QList<QUrl> list;
        for (int i = 1; i <= c.count; ++i)
            list << runUrl("/belgeler/belge-" + std::to_string(i) + (c.pdf ? ".pdf" : ".docx"));
        files.add(c.pdf, list);
        auto model = page(c.pdf);
        EXPECT_EQ(model->countTitle().toStdString(), c.heading);
        const QStringList names = model->listedFileNames();
        ASSERT_EQ(names.size(), c.count);
        EXPECT_EQ(names.front(), QString(c.pdf ? "belge-1.pdf" : "belge-1.docx"));
        EXPECT_EQ(names.back(), list.back().fileName());
    }
}

TEST(SignRunText, ErrorTextsAreShortenedByUserPerceivedCharacters) {
    const std::string ellipsis = "\u2026";
    auto repeat = [](const std::string& unit, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += unit;
        return s;
    };
    struct Case {
        const char* name;
        std::string given;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"short", "PIN hatalı.", "PIN hatalı."},
        {"exactly 180", repeat("a", 180), repeat("a", 180)},
        {"181", repeat("a", 181), repeat("a", 180) + ellipsis},
        {"200 Turkish letters", repeat("ş", 200), repeat("ş", 180) + ellipsis},
        // "e" with a combining acute accent is one character of two code points.
        {"combining marks", repeat("e\u0301", 200), repeat("e\u0301", 180) + ellipsis},
        {"180 flags", repeat("\U0001F1F9\U0001F1F7", 180), repeat("\U0001F1F9\U0001F1F7", 180)},
        {"emoji sequences", repeat("\U0001F469\u200D\U0001F4BB", 190),
         repeat("\U0001F469\u200D\U0001F4BB", 180) + ellipsis},
    };
    for (const Case& c : cases) EXPECT_EQ(shortenedErrorText(c.given), c.shown) << c.name;
}

// ---------------------------------------------------------------------------------------------
// The PIN gate

TEST_F(SignRunTest, WithoutASessionPinTheDialogDecidesWhetherTheRunStarts) {
    PinSession::set("", std::nullopt);
    files.add(true, {runUrl(pdfFile("a.pdf"))});
    auto model = page(true);

    model->sign();
    ASSERT_TRUE(waitUntil([&] { return pinDialogs.size() == 1u; }));
    EXPECT_FALSE(model->run().working());
    pinDialogs[0](false);  // closed without a PIN
    EXPECT_FALSE(model->run().working());
    EXPECT_FALSE(model->run().visible());

    model->sign();
    ASSERT_TRUE(waitUntil([&] { return pinDialogs.size() == 2u; }));
    PinSession::set(SignerCards::pin, cards->rsa);  // what Save does
    pinDialogs[1](true);
    EXPECT_TRUE(model->run().working());
    ASSERT_TRUE(waitUntil([&] { return !model->run().working(); }, 120000));
    ASSERT_EQ(model->run().rows().size(), 1);
    EXPECT_EQ(model->run().rows()[0].kind, Kind::ok);
    EXPECT_TRUE(fs::exists(dir / "a_imzali.pdf"));
}

// A run started with no PIN at all: the signer cannot be made, one red row says why, and
// nothing is touched, counted or entered in the history.
TEST_F(SignRunTest, NoPinGivesTheOneCardRowAndTouchesNothing) {
    PinSession::set("", std::nullopt);
    files.add(true, {runUrl(pdfFile("a.pdf")), runUrl(pdfFile("b.pdf"))});
    auto model = page(true);
    model->start();
    ASSERT_TRUE(waitUntil([&] { return !model->run().working(); }, 60000));
    const auto& rows = model->run().rows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].kind, Kind::failed);
    EXPECT_EQ(rows[0].title.toStdString(), text("main_card_generic"));
    EXPECT_EQ(rows[0].detail.value_or("").toStdString(), text("core_sign_pin_not_entered"));
    EXPECT_TRUE(model->run().visible());
    EXPECT_TRUE(model->run().outputs().empty());
    EXPECT_FALSE(fs::exists(dir / "a_imzali.pdf"));
    EXPECT_TRUE(SigningHistory::entries().empty());
    EXPECT_EQ(UsageStatistics::value("pdf"), 0);
}

// ---------------------------------------------------------------------------------------------
// Runs with the card

TEST_F(SignRunTest, ThreePdfsInOneRunEachAcceptedByPdfsig) {
    files.add(true, {runUrl(pdfFile("dilekçe.pdf")), runUrl(pdfFile("rapor.PDF")),
                     runUrl(pdfFile("karar.pdf"))});
    auto model = page(true);
    // The progress as the page sees it: which file is being signed, how many are done.
    std::vector<std::pair<int, QString>> progress;
    QObject::connect(&model->run(), &SignRun::changed, [&] {
        const SignRun& r = model->run();
        if (r.working() && !r.current().isEmpty()) progress.emplace_back(r.done(), r.current());
    });
    runToEnd(*model);

    const auto& rows = model->run().rows();
    ASSERT_EQ(rows.size(), 3);
    const std::vector<std::string> targets = {"dilekçe_imzali.pdf", "rapor_imzali.pdf",
                                              "karar_imzali.pdf"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].kind, Kind::ok) << rows[i].detail.value_or("").toStdString();
        EXPECT_EQ(rows[i].title.toStdString(), targets[static_cast<std::size_t>(i)]);
        expectPdfsigValid(dir / targets[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(progress, (std::vector<std::pair<int, QString>>{
                            {0, "dilekçe.pdf"}, {1, "rapor.PDF"}, {2, "karar.pdf"}}));
    EXPECT_EQ(model->run().outputs(),
              (std::vector<fs::path>{dir / targets[0], dir / targets[1], dir / targets[2]}));
    EXPECT_TRUE(model->run().visible());

    // Newest first, by hand, with the format's label key.
    const auto history = SigningHistory::entries();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].source, (dir / "karar.pdf").string());
    EXPECT_EQ(history[0].output, (dir / "karar_imzali.pdf").string());
    EXPECT_EQ(history[2].source, (dir / "dilekçe.pdf").string());
    for (const auto& entry : history) {
        EXPECT_EQ(entry.route, "elle");
        EXPECT_EQ(entry.format, "core_format_pdf_embedded");
    }
    EXPECT_EQ(UsageStatistics::value("pdf"), 3);

    model->showOutputs();
    EXPECT_EQ(revealed, std::vector<fs::path>{dir / targets[0]});
    model->emailOutputs();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].files.size(), 3u);
    EXPECT_EQ(mails[0].subject, text("main_email_subject_many"));
    EXPECT_EQ(mails[0].body, text("main_email_body"));
    EXPECT_EQ(pinRefusals, 0);
}

TEST_F(SignRunTest, AnyFileFormatsAreAcceptedByOpensslAndXmlsec) {
    const fs::path a = textFile("sözleşme.txt"), b = textFile("ek.csv", "a;b\n1;2\n");
    files.add(false, {runUrl(a), runUrl(b)});
    auto model = page(false);
    ASSERT_EQ(model->options(), (std::vector<F>{F::detached, F::verazez}));

    model->setFormatIndex(0);
    runToEnd(*model);
    ASSERT_EQ(model->run().rows().size(), 2);
    // Detached: each signature file followed by its source.
    const fs::path aSig = dir / "sözleşme.txt.p7s", bSig = dir / "ek.csv.p7s";
    EXPECT_EQ(model->run().outputs(), (std::vector<fs::path>{aSig, a, bSig, b}));
    for (const auto& [signature, content] : {std::pair{aSig, a}, std::pair{bSig, b}}) {
        const auto r =
            run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                 signature.string(), "-content", content.string(), "-CAfile",
                 TestPki::shared().rootPem.string(), "-purpose", "any", "-out", "/dev/null"});
        EXPECT_EQ(r.exitCode, 0) << signature << r.err;
    }
    model->showOutputs();
    EXPECT_EQ(revealed, std::vector<fs::path>{aSig});
    model->emailOutputs();
    EXPECT_EQ(mails.back().subject, text("main_email_subject_many"));

    model->setFormatIndex(1);
    runToEnd(*model);
    ASSERT_EQ(model->run().rows().size(), 2);
    for (const fs::path& xsig : {dir / "sözleşme.txt.xsig", dir / "ek.csv.xsig"}) {
        const auto r = xmlsecVerify(xsig, xadesIds);
        EXPECT_EQ(r.exitCode, 0) << xsig << r.err;
    }
    EXPECT_EQ(model->run().outputs().size(), 2u);
    // Each signed file raises the counter of its kind, once per run.
    EXPECT_EQ(UsageStatistics::value("diger"), 2);
    EXPECT_EQ(UsageStatistics::value("excel"), 2);
    const auto history = SigningHistory::entries();
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[0].format, "core_format_verazez");
    EXPECT_EQ(history[3].format, "core_format_detached");
}

// A list of OpenDocument files offers the embedded signature first, and that is what a run
// with the first choice makes: a signed copy beside each source, a valid package.
TEST_F(SignRunTest, OpenDocumentFilesAreSignedInsideACopyByDefault) {
    makeOdt(dir / "dilekçe.odt");
    files.add(false, {runUrl(dir / "dilekçe.odt")});
    auto model = page(false);
    ASSERT_EQ(model->chosenFormat(), F::odfEmbedded);
    runToEnd(*model);
    ASSERT_EQ(model->run().rows().size(), 1);
    EXPECT_EQ(model->run().rows()[0].kind, Kind::ok);
    const fs::path copy = dir / "dilekçe_imzali.odt";
    EXPECT_EQ(model->run().outputs(), std::vector<fs::path>{copy});
    const auto listing = run({"unzip", "-l", copy.string()});
    EXPECT_EQ(listing.exitCode, 0) << listing.err;
    EXPECT_NE(listing.out.find("META-INF/documentsignatures.xml"), std::string::npos)
        << listing.out;
    EXPECT_EQ(SigningHistory::entries().at(0).format, "core_format_odf_embedded");
    EXPECT_EQ(UsageStatistics::value("word"), 1);
}

TEST_F(SignRunTest, AWrongPinGivesOneRedRowWritesNothingAndLeavesTheHistory) {
    SigningHistory::add(SigningHistory::makeEntry("/eski/belge.pdf", "/eski/belge_imzali.pdf",
                                                  "core_format_pdf_embedded", "elle"));
    const auto historyBefore = SigningHistory::entries();
    PinSession::set("000000", cards->rsa);
    files.add(true,
              {runUrl(pdfFile("bir.pdf")), runUrl(pdfFile("iki.pdf")), runUrl(pdfFile("uc.pdf"))});
    auto model = page(true);
    runToEnd(*model);

    // The first file's row says why; the files not tried are listed as not signed.
    const auto& rows = model->run().rows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].kind, Kind::failed);
    EXPECT_EQ(rows[0].title, QString("bir.pdf"));
    // The card's answer, with the tries left when the card tells them.
    const std::string answer = rows[0].detail.value_or("").toStdString();
    EXPECT_TRUE(answer == text("core_pkcs11_pin_incorrect") ||
                answer == text("core_pkcs11_pin_incorrect_count_low"))
        << answer;
    for (int i : {1, 2}) {
        EXPECT_EQ(rows[i].kind, Kind::failed);
        EXPECT_EQ(rows[i].detail.value_or("").toStdString(), text("main_sign_not_signed"));
    }
    EXPECT_EQ(rows[2].title, QString("uc.pdf"));
    EXPECT_EQ(model->run().summary().failed, 3);
    EXPECT_TRUE(model->run().outputs().empty());
    for (const char* name : {"bir_imzali.pdf", "iki_imzali.pdf", "uc_imzali.pdf"})
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    EXPECT_EQ(SigningHistory::entries(), historyBefore);
    EXPECT_EQ(UsageStatistics::value("pdf"), 0);
    // The refused PIN is gone from the session, and the views that show it are told.
    EXPECT_EQ(pinRefusals, 1);
    EXPECT_TRUE(PinSession::current().pin.empty());
}

TEST_F(SignRunTest, AMissingTimestampGivesTheOrangePartialRow) {
    TimestampClient::setUrls(std::vector<std::string>{brokenTsa->url()});
    files.add(true, {runUrl(pdfFile("a.pdf"))});
    auto model = page(true);
    runToEnd(*model);
    const auto& rows = model->run().rows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].kind, Kind::partial);
    EXPECT_EQ(rows[0].title, QString("a_imzali.pdf"));
    // The row says it in two words; the reason waits for the run's summary.
    EXPECT_EQ(rows[0].detail.value_or("").toStdString(), text("main_sign_row_no_timestamp"));
    EXPECT_TRUE(rows[0].withoutTimestamp);
    EXPECT_FALSE(rows[0].timestampReason.isEmpty());
    EXPECT_EQ(model->run().summary().withoutTimestamp, 1);
    EXPECT_EQ(model->run().timestampReason(), rows[0].timestampReason);
    // Signed all the same: it is produced, counted and in the history.
    expectPdfsigValid(dir / "a_imzali.pdf");
    EXPECT_EQ(model->run().outputs(), std::vector<fs::path>{dir / "a_imzali.pdf"});
    EXPECT_EQ(SigningHistory::entries().size(), 1u);
    model->emailOutputs();
    EXPECT_EQ(mails.back().subject, text("main_email_subject_one"));
}

TEST_F(SignRunTest, AFileThatFailsOnItsOwnDoesNotStopTheRun) {
    // A file that only looks like a PDF is marked when listed, by the reader signing uses, and
    // left out of the run. One that passes the check and is gone when signed fails on its own.
    const fs::path broken = textFile("bozuk.pdf", "%PDF-1.7\nbozuk\n");
    const fs::path gone = pdfFile("gidecek.pdf");
    files.add(true, {runUrl(broken), runUrl(gone), runUrl(pdfFile("iyi.pdf"))});
    auto model = page(true);
    ASSERT_TRUE(waitUntil([&] { return !model->checksPending(); }));
    EXPECT_EQ(model->problemOf(runUrl(broken)).value_or(QString()).toStdString(),
              text("main_sign_pdf_damaged"));
    EXPECT_FALSE(model->problemOf(runUrl(gone)));
    fs::remove(gone);
    runToEnd(*model);
    const auto& rows = model->run().rows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].kind, Kind::failed);
    EXPECT_EQ(rows[0].title, QString("gidecek.pdf"));
    EXPECT_FALSE(rows[0].detail.value_or("").isEmpty());
    EXPECT_EQ(rows[1].kind, Kind::ok);
    EXPECT_EQ(model->run().outputs(), std::vector<fs::path>{dir / "iyi_imzali.pdf"});
    EXPECT_EQ(SigningHistory::entries().size(), 1u);
    EXPECT_EQ(pinRefusals, 0);
    const SignRun::Summary summary = model->run().summary();
    EXPECT_EQ(summary.signedFiles, 1);
    EXPECT_EQ(summary.failed, 1);
    EXPECT_EQ(summary.withoutTimestamp, 0);
}

// A file that cannot be signed says why as soon as it is listed, and no run tries it.
TEST_F(SignRunTest, FilesAreCheckedWhenListed) {
    const fs::path folderNamedPdf = dir / "klasör.pdf";
    fs::create_directory(folderNamedPdf);
    const fs::path locked = textFile("kilitli.pdf", "%PDF-1.7\n");
    fs::permissions(locked, fs::perms::none);
    const bool lockedOut = ::geteuid() != 0;  // the superuser reads it all the same
    const fs::path notPdf = textFile("metin.pdf", "yalnızca metin\n");
    const fs::path empty = textFile("boş.pdf", "");
    const fs::path good = pdfFile("iyi.pdf");
    QList<QUrl> listed = {runUrl(dir / "yok.pdf"), runUrl(folderNamedPdf), runUrl(notPdf),
                          runUrl(empty), runUrl(good)};
    if (lockedOut) listed << runUrl(locked);
    files.add(true, listed);
    auto model = page(true);
    ASSERT_TRUE(waitUntil([&] { return !model->checksPending(); }));
    const auto problem = [&](const fs::path& file) {
        return model->problemOf(runUrl(file)).value_or("").toStdString();
    };
    // Each with its own cause, not one for every failure to open.
    const auto unreadable = [](std::errc cause) {
        return localizedFormat("main_sign_file_unreadable",
                               systemErrorText(std::make_error_code(cause)));
    };
    EXPECT_EQ(problem(dir / "yok.pdf"), unreadable(std::errc::no_such_file_or_directory));
    EXPECT_EQ(problem(folderNamedPdf), unreadable(std::errc::is_a_directory));
    if (lockedOut) {
        EXPECT_EQ(problem(locked), unreadable(std::errc::permission_denied));
    }
    EXPECT_EQ(problem(notPdf), text("main_sign_not_a_pdf"));
    EXPECT_EQ(problem(empty), text("main_sign_file_empty"));
    EXPECT_FALSE(model->problemOf(runUrl(good)));
    runToEnd(*model);
    ASSERT_EQ(model->run().rows().size(), 1);
    EXPECT_EQ(model->run().rows()[0].title, QString("iyi_imzali.pdf"));
    fs::permissions(locked, fs::perms::owner_all);
}

// A signed file is never replaced, and a file signed once is not signed again unless the user
// asks: then the new output takes the next free name, as the document tools name theirs.
TEST_F(SignRunTest, SignedFilesAreNeitherReplacedNorSignedAgainUnasked) {
    const fs::path contract = pdfFile("sozlesme.pdf");
    files.add(true, {runUrl(contract)});
    auto model = page(true);
    runToEnd(*model);
    const fs::path first = dir / "sozlesme_imzali.pdf";
    const Bytes firstBytes = readFile(first);
    EXPECT_TRUE(model->isSigned(runUrl(contract)));

    // A new file joins the list: the next run signs only that one.
    const fs::path annex = pdfFile("ek.pdf");
    files.add(true, {runUrl(annex)});
    EXPECT_TRUE(model->isSigned(runUrl(contract)));
    runToEnd(*model);
    ASSERT_EQ(model->run().rows().size(), 1);
    EXPECT_EQ(model->run().rows()[0].title, QString("ek_imzali.pdf"));
    EXPECT_EQ(readFile(first), firstBytes);
    EXPECT_EQ(resignQuestions, 0);

    // Everything signed: the sign button asks; a "no" starts nothing.
    model->sign();
    EXPECT_EQ(resignQuestions, 1);
    EXPECT_FALSE(model->run().working());
    // A "yes" signs both again under free names, and the earlier files stay as they were.
    resignAnswer = true;
    runToEnd(*model);
    EXPECT_EQ(resignQuestions, 2);
    ASSERT_EQ(model->run().rows().size(), 2);
    EXPECT_EQ(model->run().rows()[0].title, QString("sozlesme_imzali (2).pdf"));
    EXPECT_EQ(model->run().rows()[1].title, QString("ek_imzali (2).pdf"));
    EXPECT_EQ(readFile(first), firstBytes);
    expectPdfsigValid(dir / "sozlesme_imzali (2).pdf");
    // One history row per signed output, each naming its own file.
    const auto history = SigningHistory::entries();
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[1].output, (dir / "sozlesme_imzali (2).pdf").string());
    EXPECT_EQ(history[3].output, first.string());

    // A detached signature takes the next free name too, and still verifies against its file.
    const fs::path note = textFile("not.txt");
    writeFile(dir / "not.txt.p7s", std::string("eski"));
    files.add(false, {runUrl(note)});
    auto other = page(false);
    other->setFormatIndex(0);
    ASSERT_EQ(other->chosenFormat(), F::detached);
    runToEnd(*other);
    ASSERT_EQ(other->run().rows().size(), 1);
    EXPECT_EQ(other->run().rows()[0].title, QString("not.txt (2).p7s"));
    EXPECT_EQ(readFile(dir / "not.txt.p7s"), (Bytes{'e', 's', 'k', 'i'}));
    const auto verified = VerifyDispatch::verify(dir / "not.txt (2).p7s");
    EXPECT_TRUE(verified.valid) << verified.error;
}

// The history never holds more than 500 entries: a run on a full history pushes the oldest
// ones out and puts its own at the front.
TEST_F(SignRunTest, TheHistoryKeepsTheNewest500) {
    {
        std::lock_guard guard(SigningHistory::lock());
        SigningHistory::load();
        auto& list = *SigningHistory::list();
        for (int i = 0; i < 500; ++i)
            list.push_back(SigningHistory::makeEntry("/eski/" + std::to_string(i) + ".pdf",
                                                     "/eski/out.pdf", "core_format_detached",
                                                     "klasor"));
        SigningHistory::save();
    }
    files.add(true, {runUrl(pdfFile("a.pdf")), runUrl(pdfFile("b.pdf"))});
    auto model = page(true);
    runToEnd(*model);
    SigningHistory::resetForTesting();  // read back what the file holds
    const auto history = SigningHistory::entries();
    ASSERT_EQ(history.size(), 500u);
    EXPECT_EQ(history[0].source, (dir / "b.pdf").string());
    EXPECT_EQ(history[1].source, (dir / "a.pdf").string());
    EXPECT_EQ(history[2].source, "/eski/0.pdf");
    EXPECT_EQ(history[499].source, "/eski/497.pdf");
}

// ---------------------------------------------------------------------------------------------
// The list changes while a run is under way

TEST_F(SignRunTest, AListChangeDuringARunNeverStartsASecondRun) {
    Gate gate;
    std::atomic<int> signings{0};
    SignHooks hooks;
    hooks.sign = [&](F format, const fs::path& source, const fs::path& target,
                     const DocumentSigning::SignerSource& signer, TimestampOutcome* stamp,
                     DocumentSigning::SignNotes*) {
        ++signings;
        gate.wait();
        return DocumentSigning::sign(format, source, target, signer, stamp);
    };
    files.add(false, {runUrl(textFile("a.txt")), runUrl(textFile("b.txt"))});
    auto model = page(false, hooks);
    model->setFormatIndex(1);
    model->sign();
    ASSERT_TRUE(waitUntil([&] { return gate.arrived() == 1; }));

    // More files and a new choice arrive; the run keeps its card, its format and its list.
    files.add(false, {runUrl(textFile("c.txt"))});
    EXPECT_TRUE(model->run().working());
    EXPECT_TRUE(model->run().visible());
    EXPECT_EQ(model->formatIndex(), 0);
    model->sign();
    model->start();
    EXPECT_TRUE(pinDialogs.empty());

    gate.release();
    ASSERT_TRUE(waitUntil([&] { return !model->run().working(); }, 60000));
    EXPECT_EQ(signings.load(), 2);
    ASSERT_EQ(model->run().rows().size(), 2);
    EXPECT_EQ(model->run().rows()[1].title, QString("b.txt.xsig"));
    EXPECT_FALSE(fs::exists(dir / "c.txt.xsig"));
    EXPECT_TRUE(model->run().visible());

    // Once finished, the next change hides the card.
    files.clear(false);
    EXPECT_FALSE(model->run().visible());
    EXPECT_TRUE(model->run().rows().isEmpty());
}

// The GUI thread keeps turning while a 200 MB file is signed.
TEST_F(SignRunTest, TheGuiThreadStaysResponsiveDuringALargeFile) {
    const fs::path big = dir / "büyük.bin";
    {
        std::ofstream out(big, std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 200; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    files.add(false, {runUrl(big)});
    auto model = page(false);
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    QTimer tick;
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    clock.start();
    tick.start();
    runToEnd(*model);
    tick.stop();
    ASSERT_EQ(model->run().rows().size(), 1);
    EXPECT_EQ(model->run().rows()[0].kind, Kind::ok);
    EXPECT_TRUE(fs::exists(dir / "büyük.bin.p7s"));
    EXPECT_LT(longest, 250) << "the GUI thread stalled for " << longest << " ms";
}

// The card is taken away in the middle of a batch (its SoftHSM2 token folder moved away): the
// file being signed says the card was removed, the files after it are listed as not signed, the
// card's state is read again at once, and when the card comes back it is found again (the
// driver starts afresh) without a restart.
TEST_F(SignRunTest, ACardRemovedDuringABatchIsSaidAndFoundAgainWhenItReturns) {
    const fs::path tokens = cards->hsm->folder() / "tokens";
    const fs::path away = cards->hsm->folder() / "tokens.away";
    std::atomic<int> signings{0};
    SignHooks hooks;
    hooks.sign = [&](F format, const fs::path& source, const fs::path& target,
                     const DocumentSigning::SignerSource& signer, TimestampOutcome* stamp,
                     DocumentSigning::SignNotes*) {
        if (++signings == 2) fs::rename(tokens, away);
        return DocumentSigning::sign(format, source, target, signer, stamp);
    };
    files.add(true, {runUrl(pdfFile("1.pdf")), runUrl(pdfFile("2.pdf")), runUrl(pdfFile("3.pdf")),
                     runUrl(pdfFile("4.pdf"))});
    auto model = page(true, hooks);
    runToEnd(*model);
    const bool moved = fs::exists(away);
    if (moved) fs::rename(away, tokens);
    ASSERT_TRUE(moved);

    const auto& rows = model->run().rows();
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows[0].kind, Kind::ok);
    EXPECT_EQ(rows[1].kind, Kind::failed);
    EXPECT_EQ(rows[1].title, QString("2.pdf"));
    EXPECT_EQ(rows[1].detail.value_or("").toStdString(), text("core_pkcs11_device_removed"));
    for (int i : {2, 3}) {
        EXPECT_EQ(rows[i].kind, Kind::failed);
        EXPECT_EQ(rows[i].detail.value_or("").toStdString(), text("main_sign_not_signed"));
    }
    EXPECT_EQ(cardReads, 1);
    EXPECT_EQ(pinRefusals, 0);
    const SignRun::Summary summary = model->run().summary();
    EXPECT_EQ(summary.signedFiles, 1);
    EXPECT_EQ(summary.failed, 3);

    // Back in: the card is listed with its owner again, and the files left are signed.
    const auto listed = Pkcs11::cards();
    const auto rsa = std::find_if(listed.begin(), listed.end(), [](const auto& c) {
        return CardSelection::trimSerial(c.serial) == cards->rsa;
    });
    ASSERT_NE(rsa, listed.end());
    EXPECT_FALSE(rsa->certificateOwner.empty()) << rsa->displayName();
    runToEnd(*model);
    ASSERT_EQ(model->run().rows().size(), 3);
    for (const auto& row : model->run().rows())
        EXPECT_EQ(row.kind, Kind::ok) << row.detail.value_or("").toStdString();
}

// With the card: the stamp over a contract's title, moved at the user's word, is drawn where the
// page drew nothing, and the signature holds; the stored stamp position stays as it was.
TEST_F(SignRunTest, AMovedStampIsSignedWhereThePageIsEmpty) {
    const fs::path contract = dir / "kira.pdf";
    writeFile(
        contract,
        makePdf({
            "<</Type /Catalog /Pages 2 0 R>>",
            "<</Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 595 842]>>",
            "<</Type /Page /Parent 2 0 R /Contents 4 0 R /Resources <</Font <</F1 5 0 R>>>>>>",
            streamBody("BT /F1 22 Tf 40 780 Td (KIRA SOZLESMESI) Tj ET "
                       "BT /F1 12 Tf 40 756 Td (Kiraya veren: Ali Veli) Tj ET"),
            "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>",
        }));
    files.add(true, {runUrl(contract)});
    int asked = 0;
    SignHooks hooks;
    hooks.askStampPlacement = [&](int, int) {
        ++asked;
        return 0;
    };
    auto model = page(true, hooks);
    runToEnd(*model);
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(model->run().rows().size(), 1);
    EXPECT_NE(model->run().rows()[0].kind, Kind::failed);
    const fs::path signedFile = dir / "kira_imzali.pdf";
    expectPdfsigValid(signedFile);
    // The source page is empty where the stamp went, and the signature's widget stands there
    // (its rectangle in the update: left edge and top edge from the page's bottom).
    std::optional<StampClearance::Finding> before;
    PdfPreview::onWorker(
        [&] { before = StampClearance::examine(contract, SignatureAppearance{}); });
    PdfPreview::waitForWorker();
    ASSERT_TRUE(before && before->covers && before->freeOrigin);
    const Bytes signedBytes = readFile(signedFile);
    const std::string update(
        signedBytes.begin() + static_cast<std::ptrdiff_t>(fs::file_size(contract)),
        signedBytes.end());
    std::smatch rect;
    static const std::regex widgetRect(
        R"(/Rect\s*\[\s*([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)\s*\])");
    ASSERT_TRUE(std::regex_search(update, rect, widgetRect)) << update.substr(0, 400);
    const double left = std::stod(rect[1].str()), top = std::stod(rect[4].str());
    EXPECT_NEAR(left, before->freeOrigin->x, 1.0);
    EXPECT_NEAR(top, 842 - before->freeOrigin->y, 1.0);
    EXPECT_GT(std::abs(top - (842 - before->origin.y)), 10.0);
    EXPECT_EQ(SignatureAppearance::load(), SignatureAppearance{});
}
