// Benchmark of a burst of desk events (not a test): the fake desk on loopback pushes COUNT
// "envelope.completed" events over the event stream of a linked source as fast as it can, and the
// desk hub takes them as the application does (its stream thread, its workers, the GUI thread's
// queue, real timers). Measured: the time until the hub's cursor reached the last event, the
// longest time the GUI thread was held (a 5 ms timer on it notes the gaps between its ticks; a
// second launch is answered there), the cache writes and notifications the burst made, and the
// peak resident memory. Throughout the burst a second launch knocks every 250 ms at the
// program's own single-instance socket (listened to on the GUI thread, as in the program) from
// a thread of its own: the longest and the mean time until it was answered.
//
//   bench_desk_burst [COUNT]          100000 events by default
//
// Pin it to one core to see what a busy machine does: taskset -c 2 bench_desk_burst

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "FakeDesk.h"
#include "TestSupport.h"
#include "app/desk/manager/DeskManager.h"
#include "app/model/GuiThread.h"
#include "app/shell/SingleInstance.h"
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

    // The running copy's single-instance end, on this (the GUI) thread.
    test::TempDir instanceFolder;
    app::SingleInstance running(instanceFolder.path());
    if (running.claim({}) != app::SingleInstance::Claim::primary || !running.listen()) {
        std::fprintf(stderr, "no single-instance socket\n");
        return 1;
    }
    std::atomic<int> handedOver{0};
    running.setHandler([&handedOver](const app::SingleInstance::Launch&) { ++handedOver; });
    std::atomic<bool> bursting{true};
    std::vector<double> answers;  // ms, each launch that was answered
    int unanswered = 0;
    std::thread launches([&] {
        while (bursting) {
            app::SingleInstance second(instanceFolder.path());
            const auto begun = std::chrono::steady_clock::now();
            const auto claim = second.claim({{"--second"}, "/"}, std::chrono::seconds(10));
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - begun;
            if (claim == app::SingleInstance::Claim::handedOver) {
                answers.push_back(took.count());
            } else {
                ++unanswered;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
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
    bursting = false;
    // The gathered notification and the last cache write come within the next second or two.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 2500) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    sender.waitForDone();
    launches.join();
    hub.stop();

    std::printf("events: %d (cursor %lld of %lld)\n", count,
                static_cast<long long>(hub.state(DeskSource::tavremul)->lastSeq),
                static_cast<long long>(last));
    std::printf("time to the last event: %lld ms\n", static_cast<long long>(done));
    std::printf("longest GUI-thread block: %lld ms\n", static_cast<long long>(longest));
    double slowest = 0, sum = 0;
    for (double a : answers) slowest = std::max(slowest, a), sum += a;
    std::printf("second launches: %zu answered (%d handed over), %d not answered\n", answers.size(),
                handedOver.load(), unanswered);
    std::printf("second launch answer: longest %.1f ms, mean %.1f ms\n", slowest,
                answers.empty() ? 0.0 : sum / static_cast<double>(answers.size()));
    std::printf("cache writes seen: %d\n", writes);
    std::printf("notifications: %d\n", notifications);
    std::printf("peak resident memory: %ld KiB\n", peakKilobytes());
    return hub.state(DeskSource::tavremul)->lastSeq == last ? 0 : 1;
}
