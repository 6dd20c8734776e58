#pragma once

// One worker thread that runs the tasks given to it one after the other, in the order given:
// the serial queue with a fixed label ("tavremul.card-read") of the components that must never
// run two pieces of blocking work side by side.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tavremul {

class SerialQueue {
public:
    // Starts the worker, named after `label` (the system keeps its first 15 bytes).
    explicit SerialQueue(std::string label);
    // stop() with a generous limit, unless stop() ran already.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // Queues a task; returns at once. After stop() nothing is queued and false comes back.
    bool async(std::function<void()> task);

    // Drops the tasks that have not started and waits up to `limit` for the running one. True
    // when the worker has ended; false when the running task outlasted the limit (the worker
    // then ends on its own once the task returns). Never from one of the queue's own tasks.
    bool stop(std::chrono::milliseconds limit);

    // True while a task runs or waits.
    bool busy() const;

private:
    struct State;
    std::string label_;
    std::shared_ptr<State> state_;
    bool stopped_ = false;
};

}  // namespace tavremul
