#pragma once

// How the process leaves after the stop at quit. When the stop ended everything it waited for,
// main() returns and the process's exit handlers and static destructors run as usual. When a
// worker was still running at the stop's limit (a card driver that does not come back from a
// call), they must not: they would finalize and unmap the driver and destroy the state under
// that thread. The process then leaves at once, after flushing its output streams.

#include <chrono>

namespace tavremul::app::ProcessExit {

// Flushes the C and C++ output streams and ends the process with `code` without exit handlers
// or static destructors.
[[noreturn]] void leaveAtOnce(int code);

// Closes the card layer and waits, up to `limit` in all, for the reader watch's poll and for
// the operation inside the card driver, then finalizes the driver; false when something was
// still inside the driver at the limit (the driver is then left as it is).
bool stopCardLayer(std::chrono::milliseconds limit);

// While the event loop runs: an exit() that skips the stop at quit (Qt's own, with status 1,
// when the display connection breaks as the desktop session ends) first stops the card layer
// (as above), then leaves at once with status 1 so that no exit handler runs under a worker.
// Installed once, before the event loop starts (and again after each card driver start, so
// that it runs before the driver's own exit handlers); eventLoopEnded() switches it off when
// the loop returned.
void guardEventLoop();
void eventLoopEnded();

}  // namespace tavremul::app::ProcessExit
