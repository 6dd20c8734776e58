// Benchmark of a burst of desk events (not a test): the fake desk on loopback pushes COUNT
// "envelope.completed" events over the event stream of a linked source as fast as it can, and the
// desk hub takes them as the application does (its stream thread, its workers, the GUI thread's
// queue, real timers). Measured: the time until the hub's cursor reached the last event, the
// longest time the GUI thread was held (a 5 ms timer on it notes the gaps between its ticks; a
// second launch is answered there, so this bounds its wait), the cache writes and notifications
// the burst made, and the peak resident memory.
//
//   bench_desk_burst [COUNT]          100000 events by default

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "FakeDesk.h"
#include "TestSupport.h"
#include "app/desk/manager/DeskManager.h"
#include "app/model/GuiThread.h"
#include "secrets/SecretVault.h"

using namespace tavremul;

namespace {

long peakKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    test::FakeDesk& fake = test::FakeDesk::shared();
    fake.reset();
    auto vault = std::make_shared<MemoryVault>();
    vault->write("tavremul-refresh", fake.newSession().refreshToken);
    test::TempDir folder;

    int notifications = 0;
    DeskManager::Environment environment = DeskManager::productEnvironment();
    environment.notify = [&notifications](const DeskNotification&) { ++notifications; };
    environment.allowOrigin = [](const std::string&) {};
    DeskManager hub({{DeskSource::tavremul, fake.config(DeskSource::tavremul)}}, vault,
                    folder.path(), environment);
    hub.start();
    QElapsedTimer waited;
    waited.start();
    while (!hub.streamOpen().contains(DeskSource::tavremul) && waited.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!hub.streamOpen().contains(DeskSource::tavremul)) {
        std::fprintf(stderr, "the event stream did not open\n");
        return 1;
    }
    const std::int64_t first = hub.state(DeskSource::tavremul)->lastSeq + 1;
    const std::int64_t last = first + count - 1;

    // The GUI thread's pulse: the longest gap between two ticks of a 5 ms timer.
    QElapsedTimer beat;
    qint64 longest = 0;
    QTimer pulse;
    QObject::connect(&pulse, &QTimer::timeout,
                     [&] { longest = std::max(longest, beat.restart()); });
    const auto cacheWrites = [&] {
        std::error_code ec;
        return std::filesystem::last_write_time(hub.cacheFile(), ec);
    };
    int writes = 0;
    auto lastWrite = cacheWrites();
    QTimer fileWatch;
    QObject::connect(&fileWatch, &QTimer::timeout, [&] {
        if (const auto now = cacheWrites(); now != lastWrite) ++writes, lastWrite = now;
    });

    // The burst goes out from a worker: its control call blocks until every event is sent.
    QThreadPool sender;
    sender.start([&fake, count, first] { fake.socketBurst(count, first, "envelope.completed"); });
    QElapsedTimer elapsed;
    elapsed.start();
    beat.start();
    pulse.start(5);
    fileWatch.start(50);
    while (hub.state(DeskSource::tavremul)->lastSeq < last && elapsed.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const qint64 done = elapsed.elapsed();
    // The gathered notification and the last cache write come within the next second or two.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 2500) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    sender.waitForDone();
    hub.stop();

    std::printf("events: %d (cursor %lld of %lld)\n", count,
                static_cast<long long>(hub.state(DeskSource::tavremul)->lastSeq),
                static_cast<long long>(last));
    std::printf("time to the last event: %lld ms\n", static_cast<long long>(done));
    std::printf("longest GUI-thread block: %lld ms\n", static_cast<long long>(longest));
    std::printf("cache writes seen: %d\n", writes);
    std::printf("notifications: %d\n", notifications);
    std::printf("peak resident memory: %ld KiB\n", peakKilobytes());
    return hub.state(DeskSource::tavremul)->lastSeq == last ? 0 : 1;
}
