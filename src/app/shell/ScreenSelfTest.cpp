#include "app/shell/ScreenSelfTest.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QThreadPool>
#include <QTimer>
#include <chrono>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <QMenu>
#include <QMenuBar>

#include "app/desk/manager/DeskManager.h"
#include "app/model/AppModel.h"
#include "app/model/CardMonitorBridge.h"
#include "app/shell/AppCommands.h"
#include "app/shell/MenuBarMenu.h"
#include "app/shell/PageRouter.h"
#include "app/shell/WindowSnapshotView.h"
#include "app/window/MainWindow.h"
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
