// The serial queue: tasks one after the other in the order given, on one worker; a failing
// task does not stop the next; stop() drops what has not started and waits, bounded, for the
// running task.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/SerialQueue.h"

using namespace tavremul;
using namespace std::chrono_literals;

namespace {

// A gate a task waits at until the test opens it.
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false, reached = false;
    void pass() {
        std::unique_lock<std::mutex> guard(lock);
        reached = true;
        cv.notify_all();
        cv.wait(guard, [&] { return open; });
    }
    void waitReached() {
        std::unique_lock<std::mutex> guard(lock);
        cv.wait(guard, [&] { return reached; });
    }
    void openUp() {
        std::scoped_lock guard(lock);
        open = true;
        cv.notify_all();
    }
};

}  // namespace

TEST(SerialQueue, OneAfterTheOtherInOrderOnOneThread) {
    SerialQueue queue("tavremul.test-queue");
    std::mutex lock;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::atomic<int> running{0}, overlaps{0};
    Gate last;
    for (int i = 0; i < 50; ++i) {
        queue.async([&, i] {
            if (++running > 1) ++overlaps;
            {
                std::scoped_lock guard(lock);
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            }
            --running;
        });
    }
    queue.async([&] { last.pass(); });
    last.waitReached();
    last.openUp();
    EXPECT_TRUE(queue.stop(10s));
    ASSERT_EQ(order.size(), 50u);
    for (int k = 0; k < 50; ++k) EXPECT_EQ(order[k], k);
    for (const auto& id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    EXPECT_EQ(overlaps, 0);
}

TEST(SerialQueue, ATaskThatThrowsDoesNotStopTheQueue) {
    SerialQueue queue("tavremul.test-queue");
    Gate done;
    queue.async([] { throw std::runtime_error("failing"); });
    queue.async([&] { done.pass(); });
    done.waitReached();
    done.openUp();
    EXPECT_TRUE(queue.stop(10s));
}

TEST(SerialQueue, StopDropsWhatHasNotStartedAndWaitsForTheRunningTask) {
    SerialQueue queue("tavremul.test-queue");
    Gate gate;
    std::atomic<bool> finished{false}, dropped{true};
    queue.async([&] {
        gate.pass();
        finished = true;
    });
    queue.async([&] { dropped = false; });
    gate.waitReached();
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        gate.openUp();
    });
    EXPECT_TRUE(queue.stop(10s));
    opener.join();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(dropped.load());
    EXPECT_FALSE(queue.async([] {}));  // nothing is queued after the stop
    EXPECT_FALSE(queue.busy());
}

TEST(SerialQueue, StopGivesUpOnATaskThatOutlastsTheLimit) {
    auto gate = std::make_shared<Gate>();
    std::atomic<bool> finished{false};
    {
        SerialQueue queue("tavremul.test-queue");
        queue.async([gate, &finished] {
            gate->pass();
            finished = true;
        });
        gate->waitReached();
        EXPECT_FALSE(queue.stop(20ms));
        EXPECT_TRUE(queue.busy());
    }  // the queue object goes; its worker ends on its own
    gate->openUp();
    for (int i = 0; i < 500 && !finished; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(finished);
}
