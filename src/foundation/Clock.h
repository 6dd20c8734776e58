#pragma once

// The one shape of an injected clock: a function that gives the time now. The engine reads wall
// time (what a signature, a certificate check or a file name states) through a `WallClock` and
// runs deadlines and pauses on a `SteadyClock`. An empty clock is the system's; tests inject
// fixed or stepped times.

#include <chrono>
#include <functional>

namespace tavremul {

using WallClock = std::function<std::chrono::system_clock::time_point()>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The time `clock` gives, or the system's when it is empty.
inline std::chrono::system_clock::time_point readClock(const WallClock& clock) {
    return clock ? clock() : std::chrono::system_clock::now();
}
inline std::chrono::steady_clock::time_point readClock(const SteadyClock& clock) {
    return clock ? clock() : std::chrono::steady_clock::now();
}

}  // namespace tavremul
