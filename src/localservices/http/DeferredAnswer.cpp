/*
 * Settles the race between a worker's answer and the caller's hang-up: under one lock, whichever
 * comes first sets its flag and the other then does nothing. Callbacks are moved out under the
 * lock but run after its release, so they may call back into this object without a deadlock.
 */
#include "localservices/http/DeferredAnswer.h"

namespace tavremul {

void DeferredAnswer::take() {
    std::scoped_lock guard(lock_);
    taken_ = true;
}

bool DeferredAnswer::taken() const {
    std::scoped_lock guard(lock_);
    return taken_;
}

void DeferredAnswer::answer(ServerResponse response) {
    Deliver deliver;
    {
        std::scoped_lock guard(lock_);
        if (answered_ || hungUp_) return;
        answered_ = true;
        deliver = std::move(deliver_);
        // A hang-up after this point returns early, so what the callback captured can be freed
        // now.
        withdraw_ = nullptr;
    }
    if (deliver) deliver(std::move(response));
}

void DeferredAnswer::onHangUp(std::function<void()> withdraw) {
    {
        std::scoped_lock guard(lock_);
        if (!hungUp_) {
            withdraw_ = std::move(withdraw);
            return;
        }
    }
    if (withdraw) withdraw();
}

bool DeferredAnswer::hungUp() const {
    std::scoped_lock guard(lock_);
    return hungUp_;
}

void DeferredAnswer::hangUp() {
    std::function<void()> withdraw;
    {
        std::scoped_lock guard(lock_);
        if (answered_ || hungUp_) return;
        hungUp_ = true;
        withdraw = std::move(withdraw_);
        deliver_ = nullptr;
    }
    if (withdraw) withdraw();
}

}  // namespace tavremul
