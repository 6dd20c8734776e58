#include "app/shell/ProcessExit.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "smartcard/CardMonitor.h"
#include "smartcard/Pkcs11.h"

namespace tavremul::app::ProcessExit {

namespace {

std::atomic<bool> loopRunning{false};

// What an exit() inside the event loop may spend on the card before it leaves.
constexpr std::chrono::seconds unorderedExitLimit{3};

void onUnorderedExit() {
    if (!loopRunning.exchange(false)) return;  // main() returned after the stop at quit
    if (!stopCardLayer(unorderedExitLimit))
        std::cerr << "Tavremul: the card driver did not come back in time" << std::endl;
    leaveAtOnce(EXIT_FAILURE);
}

}  // namespace

void leaveAtOnce(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::fflush(nullptr);
    ::_exit(code);
}

bool stopCardLayer(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto left = [deadline] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()));
    };
    Pkcs11::close();
    const bool watchEnded = CardMonitor::shared().stop(left());
    return Pkcs11::finish(left()) && watchEnded;
}

void guardEventLoop() {
    loopRunning = true;
    // exit() runs its handlers newest first, and a card driver registers its own (the
    // destructors of its globals) when it loads, perhaps later: the hook is registered again
    // after each driver start, so that it always runs before the driver's. The start handler
    // comes first: a driver that started before it registered before the hook below.
    Pkcs11::setDriverStartedHandler([] { std::atexit(onUnorderedExit); });
    std::atexit(onUnorderedExit);
}

void eventLoopEnded() {
    loopRunning = false;
}

}  // namespace tavremul::app::ProcessExit
