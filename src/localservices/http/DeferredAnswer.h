#pragma once

// An answer that a handler gives later, from another thread, so that a request that waits (for
// the card, or for a person) holds none of the threads that answer requests. The server gives
// every request one; a handler that takes it returns at once (its return value is then not
// sent) and calls answer() once the answer is there. When the caller hangs up first, the
// server says so through onHangUp(), so that the waiting work can be withdrawn.

#include <functional>
#include <mutex>

#include "localservices/http/HTTPRequestReader.h"

namespace tavremul {

class DeferredAnswer {
public:
    using Deliver = std::function<void(ServerResponse)>;

    explicit DeferredAnswer(Deliver deliver) : deliver_(std::move(deliver)) {}
    DeferredAnswer(const DeferredAnswer&) = delete;
    DeferredAnswer& operator=(const DeferredAnswer&) = delete;

    // Claims the answer for later; called by the handler before it returns.
    void take();
    bool taken() const;

    // Sends the answer; only the first call counts, and none after a hang-up. Any thread.
    void answer(ServerResponse response);

    // `withdraw` runs once when the caller hangs up before the answer was sent (on the
    // server's thread, so it must be quick), or at once when that has happened already.
    void onHangUp(std::function<void()> withdraw);
    bool hungUp() const;

    // Server side: the caller has gone.
    void hangUp();

private:
    mutable std::mutex lock_;
    Deliver deliver_;
    std::function<void()> withdraw_;
    bool taken_ = false;
    bool answered_ = false;
    bool hungUp_ = false;
};

}  // namespace tavremul
