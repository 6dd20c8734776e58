#include "localservices/http/HandlerPool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace tavremul {

namespace {

// How long closing waits for handlers that are about to end before leaving them to finish on
// their own.
constexpr std::chrono::milliseconds kJoinGrace{250};

}  // namespace

void nameThread(const std::string& label) {
    std::string name = label.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
}

HandlerPool::HandlerPool(std::size_t maxThreads, std::string label)
    : state_(std::make_shared<State>()),
      max_(std::max<std::size_t>(1, maxThreads)),
      label_(std::move(label)) {}

bool HandlerPool::submit(std::function<void()> task) {
    std::scoped_lock lock(state_->mutex);
    if (state_->closing) return false;
    state_->queue.push_back(std::move(task));
    if (state_->idle < state_->queue.size() && state_->workers.size() < max_) {
        auto& worker = state_->workers.emplace_back();
        worker.thread = std::thread(&HandlerPool::work, state_, &worker, label_);
    }
    state_->cv.notify_all();  // the one condition also wakes waitIdle(): all must look
    return true;
}

void HandlerPool::close() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> toJoin;
    {
        std::unique_lock lock(state_->mutex);
        if (state_->closing) return;
        state_->closing = true;
        dropped.swap(state_->queue);
        state_->cv.notify_all();
        // Handlers that are just handing over their answer end at once; give them a moment so
        // that they can be joined, but never wait for one that waits for a person.
        auto noneBusy = [&] {
            for (const auto& worker : state_->workers) {
                if (worker.busy) return false;
            }
            return true;
        };
        state_->cv.wait_for(lock, kJoinGrace, noneBusy);
        for (auto& worker : state_->workers) {
            if (worker.busy)
                worker.thread.detach();
            else
                toJoin.push_back(std::move(worker.thread));
        }
    }
    for (auto& t : toJoin) t.join();
}

bool HandlerPool::waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [&] {
        if (!state_->queue.empty()) return false;
        return std::none_of(state_->workers.begin(), state_->workers.end(),
                            [](const Worker& worker) { return worker.busy; });
    });
}

void HandlerPool::work(std::shared_ptr<State> state, Worker* self, std::string label) {
    nameThread(label);
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        state->cv.wait(lock, [&] { return state->closing || !state->queue.empty(); });
        --state->idle;
        if (state->closing) return;
        auto task = std::move(state->queue.front());
        state->queue.pop_front();
        self->busy = true;
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        self->busy = false;
        // Wakes close() and waitIdle(); idle workers look at the queue and wait again.
        state->cv.notify_all();
    }
}

}  // namespace tavremul
