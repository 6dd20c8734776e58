#pragma once

// The few threads a reader and a view use to parse and judge many small objects at once.

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace tavremul {

// At most this many threads share one piece of work: beyond four, parsing and digesting small
// objects is bound by memory, not by cores.
constexpr unsigned kPdfWorkThreads = 4;

// Runs `work(worker)` on up to `wanted` threads (no more than the machine's cores and
// kPdfWorkThreads), the calling thread being worker 0, and returns when all have. A thread that
// cannot be started leaves its share to the others. `work` must not throw.
template <typename Work>
void onPdfWorkThreads(unsigned wanted, const Work& work) {
    wanted = std::clamp(std::min(wanted, std::thread::hardware_concurrency()), 1u, kPdfWorkThreads);
    std::vector<std::thread> helpers;
    for (unsigned worker = 1; worker < wanted; ++worker) {
        try {
            helpers.emplace_back(work, worker);
        } catch (const std::system_error&) {
            break;  // fewer threads: the calling one still does the rest
        }
    }
    work(0u);
    for (std::thread& helper : helpers) helper.join();
}

}  // namespace tavremul
