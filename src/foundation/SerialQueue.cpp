#include "foundation/SerialQueue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tavremul {

struct SerialQueue::State {
    std::mutex lock;
    std::condition_variable wake;   // a task came, or the queue stops
    std::condition_variable ended;  // the worker left its loop
    std::deque<std::function<void()>> tasks;
    bool running = false;  // a task is at work
    bool stopping = false;
    bool finished = false;
    std::thread worker;
};

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    std::shared_ptr<State> state = state_;
    const std::string name = label_.substr(0, 15);
    state_->worker = std::thread([state, name] {
        pthread_setname_np(pthread_self(), name.c_str());
        std::unique_lock<std::mutex> guard(state->lock);
        for (;;) {
            state->wake.wait(guard, [&] { return state->stopping || !state->tasks.empty(); });
            if (state->stopping) break;
            std::function<void()> task = std::move(state->tasks.front());
            state->tasks.pop_front();
            state->running = true;
            guard.unlock();
            try {
                task();
            } catch (...) {
                // A task's failure is its own business; the queue goes on with the next one.
            }
            task = nullptr;  // whatever the task captured is released outside the lock
            guard.lock();
            state->running = false;
        }
        state->finished = true;
        state->ended.notify_all();
    });
}

SerialQueue::~SerialQueue() {
    if (!stopped_) stop(std::chrono::seconds(30));
}

bool SerialQueue::async(std::function<void()> task) {
    std::scoped_lock guard(state_->lock);
    if (state_->stopping) return false;
    state_->tasks.push_back(std::move(task));
    state_->wake.notify_one();
    return true;
}

bool SerialQueue::stop(std::chrono::milliseconds limit) {
    stopped_ = true;
    std::deque<std::function<void()>> dropped;
    bool done = false;
    {
        std::unique_lock<std::mutex> guard(state_->lock);
        state_->stopping = true;
        dropped.swap(state_->tasks);
        state_->wake.notify_all();
        done = state_->ended.wait_for(guard, limit, [&] { return state_->finished; });
    }
    dropped.clear();  // released outside the lock
    if (state_->worker.joinable()) {
        if (done && state_->worker.get_id() != std::this_thread::get_id()) {
            state_->worker.join();
        } else {
            state_->worker.detach();  // it holds the state and ends after its task
        }
    }
    return done;
}

bool SerialQueue::busy() const {
    std::scoped_lock guard(state_->lock);
    return state_->running || !state_->tasks.empty();
}

}  // namespace tavremul
