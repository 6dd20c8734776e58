#pragma once

// Handing work from a worker to the GUI thread. Every worker of the application posts through
// here, so that at quit one call closes the door: after closeGuiThread() returns, no worker is
// half-way through posting while the application object goes away.

#include <functional>

namespace tavremul::app {

// Queues `work` on the GUI thread and returns at once; false (and nothing queued) when there is
// no application object or the door is closed. Any thread.
bool postToGuiThread(std::function<void()> work);

// True on the GUI thread.
bool onGuiThread();

// At quit, before the application object goes: later posts are dropped.
void closeGuiThread();

}  // namespace tavremul::app
