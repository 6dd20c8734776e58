#include "app/shell/ScreenSelfTest.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <QMenu>
#include <QMenuBar>

#include "app/desk/manager/DeskManager.h"
#include "app/model/AppModel.h"
#include "app/model/CardMonitorBridge.h"
#include "app/pages/SignModel.h"
#include "app/pages/SignPage.h"
#include "app/pages/SignRun.h"
#include "app/shell/AppCommands.h"
#include "app/shell/MenuBarMenu.h"
#include "app/shell/PageRouter.h"
#include "app/shell/WindowSnapshotView.h"
#include "app/window/Alert.h"
#include "app/window/MainWindow.h"
#include "foundation/Localization.h"
#include "pdf/stamp/SignatureAppearance.h"
#include "smartcard/CardMonitor.h"
#include "smartcard/ReaderSource.h"
#include "ui/Appearance.h"

namespace tavremul::app::ScreenSelfTest {

namespace {

using std::chrono::milliseconds;

// How long the run waits at most for the card read before the first picture, and for the work a
// page starts (its own reads on the workers) before its picture is taken.
constexpr milliseconds cardWait{3000};
constexpr milliseconds pageWait{1500};
constexpr milliseconds step{25};

// Turns the event loop for `duration`, sleeping while nothing happens.
void turn(milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
    // Answers the workers posted to the application object: a loop nested in the delivery of
    // one such call does not take them on its own.
    QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
}

// Whether a card read or work on the shared workers is under way; their results come back to
// the GUI thread and change what the pages show.
bool busy() {
    return AppModel::shared().reading() || QThreadPool::globalInstance()->activeThreadCount() > 0 ||
           DeskManager::workers().activeThreadCount() > 0;
}

// Turns the event loop until nothing has been under way for two steps in a row (so the last
// results were delivered and started nothing new), or until `limit` has passed.
void settle(milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    int quiet = 0;
    while (quiet < 2 && clock.elapsed() < limit.count()) {
        turn(step);
        quiet = busy() ? 0 : quiet + 1;
    }
}

// Turns the event loop until `done` holds or `limit` has passed: a desk source that never
// answers must not hold the pictures back for ever.
template <typename Predicate>
void turnUntil(Predicate done, milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limit.count()) turn(step);
}

std::string fileName(Page page, ui::Appearance appearance) {
    return std::string(rawValue(page)) +
           (appearance == ui::Appearance::dark ? "-dark.png" : "-light.png");
}

bool writeFile(const std::filesystem::path& path, const QByteArray& data) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    const bool written = file.write(data) == data.size();
    file.close();
    return written && file.error() == QFileDevice::NoError;
}

bool writeImage(const QImage& image, const std::filesystem::path& path);

// One picture of the main window on `page`, written as PNG to `path`; whether it was written.
bool render(Page page, ui::Appearance appearance, const std::filesystem::path& path) {
    AppModel& model = AppModel::shared();
    model.setPage(page);
    return writeImage(
        WindowSnapshotView::render(model, page, size(), appearance, [] { settle(pageWait); }),
        path);
}

bool writeImage(const QImage& image, const std::filesystem::path& path) {
    if (image.isNull()) return false;
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || data.isEmpty()) return false;
    return writeFile(path, data);
}

// A one-page A4 PDF whose page draws `content` (Helvetica as /F1).
QByteArray onePagePdf(const QByteArray& content) {
    const QList<QByteArray> objects = {
        "<</Type /Catalog /Pages 2 0 R>>",
        "<</Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 595 842]>>",
        "<</Type /Page /Parent 2 0 R /Contents 4 0 R /Resources <</Font <</F1 5 0 R>>>>>>",
        "<</Length " + QByteArray::number(content.size()) + ">>\nstream\n" + content +
            "\nendstream",
        "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>",
    };
    QByteArray pdf = "%PDF-1.7\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f\r\n";
    for (qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n\r\n";
    pdf += "trailer\n<</Size " + QByteArray::number(objects.size() + 1) +
           " /Root 1 0 R>>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

// A sign page of its own lists (the user's lists and history stay untouched), pictured at the
// size of the main window's page area.
QImage pagePicture(QWidget& page) {
    page.setAttribute(Qt::WA_DontShowOnScreen);
    page.resize(860, std::min(size().height(), 1000));
    page.show();
    settle(pageWait);
    return page.grab().toImage();
}

QUrl fileUrl(const QString& path) {
    return QUrl::fromLocalFile(path);
}

// The sign pages in the states a user meets when signing: a PDF that cannot be read, marked when
// listed; the question when the stamp would cover the page's text; a long list; a run whose
// files went without their timestamp. One line per picture, with what it shows.
void runSignScenes(const std::filesystem::path& folder, const char* suffix,
                   std::vector<std::string>& lines, bool& failed) {
    QTemporaryDir files;
    const QString root = files.path();
    const auto put = [&](const QString& name, const QByteArray& bytes) {
        QFile out(root + QLatin1Char('/') + name);
        if (out.open(QIODevice::WriteOnly)) out.write(bytes);
        return fileUrl(out.fileName());
    };
    const auto record = [&](const std::string& name, const QImage& image, std::string note) {
        const bool written = writeImage(image, folder / (name + suffix));
        failed = failed || !written;
        lines.push_back(name + suffix + (written ? note : std::string(" FAILED")));
    };
    auto noAlert = [](const QString&, const QString&) {};
    auto noPanel = [](const QString&, bool) { return QList<QUrl>{}; };
    pages::SignModel lists(AppModel::shared(), noAlert, noPanel);
    // Workers of their own: the pages pictured before may still keep the shared ones busy.
    QThreadPool pool;

    // The PDF page: a broken file beside a contract whose title lies where the stamp goes.
    int asked = 0;
    std::pair<int, int> counts;
    pages::SignHooks pdfHooks;
    // The stamp where it stands by default, whatever this user stored.
    pdfHooks.appearance = [] { return SignatureAppearance{}; };
    pdfHooks.pool = &pool;
    pdfHooks.askStampPlacement = [&](int covered, int total) {
        ++asked;
        counts = {covered, total};
        return 2;  // nothing is signed here
    };
    pages::SignPageModel pdfModel(true, lists, pdfHooks);
    lists.add(true, {put(QStringLiteral("kirik.pdf"), "%PDF-1.7\n1 0 obj\n<</Type /Catalog"),
                     put(QStringLiteral("sozlesme.pdf"),
                         onePagePdf("BT /F1 22 Tf 40 780 Td (KIRA SOZLESMESI) Tj ET "
                                    "BT /F1 12 Tf 40 756 Td (Kiraya veren: Ali Veli) Tj ET"))});
    {
        pages::SignPage page(pdfModel);
        turnUntil([&] { return !pdfModel.checksPending(); }, std::chrono::seconds(30));
        const bool marked = pdfModel.problemOf(lists.pdfFiles().front()).has_value();
        record("sign-unreadable", pagePicture(page),
               marked ? " (broken file marked)" : " (broken file NOT marked)");
        failed = failed || !marked;
        pdfModel.sign();
        turnUntil([&] { return !pdfModel.preparing(); }, std::chrono::seconds(30));
    }
    const pages::SignPageModel::StampQuestion q =
        pages::SignPageModel::stampQuestion(counts.first, counts.second);
    {
        const std::unique_ptr<QMessageBox> box(
            Alert::makeQuestion(q.message, q.informative, q.answers));
        box->setAttribute(Qt::WA_DontShowOnScreen);
        box->show();
        settle(step * 4);
        record("sign-stamp-question", box->grab().toImage(),
               " (asked " + std::to_string(asked) + " time(s) for " + std::to_string(counts.first) +
                   " of " + std::to_string(counts.second) + " files)");
        failed = failed || asked != 1;
    }

    // The any-file page with 33 files.
    pages::SignHooks otherHooks;
    otherHooks.pool = &pool;
    pages::SignPageModel otherModel(false, lists, otherHooks);
    QList<QUrl> many;
    for (int i = 1; i <= 33; ++i) many << put(QStringLiteral("ek-%1.txt").arg(i), "metin\n");
    lists.add(false, many);
    {
        pages::SignPage page(otherModel);
        turnUntil([&] { return !otherModel.checksPending(); }, std::chrono::seconds(30));
        record("sign-long-list", pagePicture(page),
               " (" + std::to_string(page.fileCard() ? page.fileCard()->nameLabels().size() : 0) +
                   " of 33 files listed)");

        // A finished run of twenty files without their timestamp, as the run reports them.
        pages::SignRun& run = otherModel.run();
        run.begin(20);
        for (int i = 1; i <= 20; ++i) {
            pages::SignResultRow row;
            row.kind = pages::SignResultRow::Kind::partial;
            row.title = QStringLiteral("ek-%1.txt.p7s").arg(i);
            row.detail = QString::fromStdString(localizedFormat("main_sign_row_no_timestamp"));
            row.withoutTimestamp = true;
            row.timestampReason =
                QString::fromStdString(localizedFormat("core_tsa_reason_no_answer"));
            run.add(row, {});
        }
        run.finish();
        const bool once = page.resultCard() && page.resultCard()->timestampNote();
        record("sign-timestamp-summary", pagePicture(page),
               once ? " (said once under the rows)" : " (summary MISSING)");
        failed = failed || !once;
    }
    lists.clear(true);
    lists.clear(false);
}

std::string suffix(ui::Appearance appearance) {
    return appearance == ui::Appearance::dark ? "-dark.png" : "-light.png";
}

// A reader service without readers: the tray as it is with no card anywhere.
struct NoReaders : ReaderSource {
    std::vector<ReaderSlotEntry> slots() override { return {}; }
};

// The pictures besides the pages: the window at its smallest on the overview, the menu bar,
// and the tray menu with no card (its PIN item disabled). One report line each.
void renderExtras(ui::Appearance appearance, const std::filesystem::path& folder,
                  std::vector<std::string>& lines, bool& failed) {
    const auto report = [&](const std::string& name, bool written) {
        failed = failed || !written;
        lines.push_back(written ? name : name + " FAILED");
    };
    AppModel& model = AppModel::shared();
    // The sidebar marks the page the model is on: the one pictured.
    model.setPage(Page::overview);
    const std::string smallest = "smallest-window" + suffix(appearance);
    report(smallest,
           writeImage(WindowSnapshotView::render(model, Page::overview, MainWindow::minimumSize,
                                                 appearance, [] { settle(pageWait); }),
                      folder / smallest));

    QMenuBar bar;
    AppCommands::fillMenuBar(bar, model);
    bar.resize(bar.sizeHint().expandedTo(QSize(600, 0)));
    bar.ensurePolished();
    const std::string menuBar = "menu-bar" + suffix(appearance);
    report(menuBar, writeImage(bar.grab().toImage(), folder / menuBar));

    CardMonitor monitor{std::make_shared<NoReaders>()};
    CardMonitorBridge bridge{monitor};
    bridge.start();
    turnUntil([&bridge] { return bridge.checked(); }, std::chrono::seconds(5));
    QMenu tray;
    MenuBarMenu::fill(tray, bridge, DeskManager::shared(), [](Page) {});
    tray.resize(tray.sizeHint());
    tray.ensurePolished();
    const std::string trayName = "tray-no-card" + suffix(appearance);
    report(trayName, writeImage(tray.grab().toImage(), folder / trayName));
}

std::string reportLine(Page page, ui::Appearance appearance, bool written) {
    std::string line = fileName(page, appearance);
    if (!written) return line + " FAILED";
    // The sidebar's own rule: the desk lists need a configured and a linked source, the
    // connected accounts a configured one, every other page is listed when it is ready.
    if (!PageRouter::isAvailable(page)) line += " (not in sidebar)";
    return line;
}

void runPictures(const std::filesystem::path& folder) {
    AppModel::shared().readCard();
    bool polled = false;
    DeskManager::shared().scheduledPoll([&polled] { polled = true; });
    turnUntil([&polled] { return polled; }, std::chrono::seconds(60));
    settle(cardWait);

    std::vector<std::string> lines;
    bool failed = false;
    for (ui::Appearance appearance : {ui::Appearance::light, ui::Appearance::dark}) {
        // Colours that pages pick when they are built follow the application's appearance.
        ui::applyAppearance(appearance);
        for (Page page : allPages()) {
            const bool written = render(page, appearance, folder / fileName(page, appearance));
            failed = failed || !written;
            lines.push_back(reportLine(page, appearance, written));
        }
        runSignScenes(folder, suffix(appearance).c_str(), lines, failed);
        renderExtras(appearance, folder, lines, failed);
    }
    std::string report;
    for (const std::string& line : lines) report += line + "\n";
    std::cout << report << std::flush;
    QCoreApplication::exit(failed ? 1 : 0);
}

}  // namespace

QSize& size() {
    static QSize value(1100, 2000);
    return value;
}

void run(const std::filesystem::path& folder, std::optional<QSize> newSize) {
    if (newSize) size() = *newSize;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    QTimer::singleShot(0, [folder] { runPictures(folder); });
}

}  // namespace tavremul::app::ScreenSelfTest
