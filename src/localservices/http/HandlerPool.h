#pragma once

// The handler threads of one loopback server, and the naming of the server's threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tavremul {

// Names the calling thread with the first 15 bytes of `label` (what top and gdb show).
void nameThread(const std::string& label);

// A pool of at most `maxThreads` handler threads, made as work comes. Closing it drops work
// that has not started, joins the idle threads and lets busy ones finish on their own (a
// handler may wait for a person or a card; closing must not wait for it).
class HandlerPool {
public:
    HandlerPool(std::size_t maxThreads, std::string label);
    ~HandlerPool() { close(); }
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    // Queues the task; false once the pool is closing.
    bool submit(std::function<void()> task);
    void close();
    // Waits up to `limit` until no task waits or runs; whether that came.
    bool waitIdle(std::chrono::milliseconds limit);

private:
    struct Worker {
        std::thread thread;
        bool busy = false;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::function<void()>> queue;
        std::list<Worker> workers;
        std::size_t idle = 0;
        bool closing = false;
    };

    static void work(std::shared_ptr<State> state, Worker* self, std::string label);

    std::shared_ptr<State> state_;
    std::size_t max_;
    std::string label_;
};

}  // namespace tavremul
