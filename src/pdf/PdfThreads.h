#pragma once

// The few threads a reader and a view use to parse and judge many small objects at once, and the
// one thread a signing gives a step that need not wait for the others.

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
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

// Runs `work` on a thread of its own from construction on (on the constructing thread when no
// thread can be had). get() waits for it, then gives its result or throws what it threw; only
// the constructing thread calls it. The destructor waits as well.
template <typename T>
class PdfBackgroundCall {
public:
    explicit PdfBackgroundCall(std::function<T()> work) : work_(std::move(work)) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            run();
        }
    }
    PdfBackgroundCall(const PdfBackgroundCall&) = delete;
    PdfBackgroundCall& operator=(const PdfBackgroundCall&) = delete;
    ~PdfBackgroundCall() {
        if (thread_.joinable()) thread_.join();
    }

    T& get() {
        if (thread_.joinable()) thread_.join();
        if (error_) std::rethrow_exception(error_);
        return *result_;
    }

private:
    void run() {
        try {
            result_.emplace(work_());
        } catch (...) {
            error_ = std::current_exception();
        }
    }

    std::function<T()> work_;
    std::optional<T> result_;
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace tavremul
