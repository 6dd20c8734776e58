/*
 * Moves slow request work off the request threads onto two process-wide pools, one for the card
 * and one for consent. With a deferral, the work is submitted, an empty response is returned at
 * once and the real answer follows from the pool; without one, the work runs on the calling
 * thread. Consent work first needs a place, and runs under a thread-local withdrawal that a
 * hang-up sets. decorated() puts a proxy deferral in between, so that late answers are decorated
 * like immediate ones.
 */
#include "localservices/RequestLanes.h"

#include <map>
#include <utility>

#include "localservices/http/HandlerPool.h"
#include "localservices/http/ServiceText.h"

namespace tavremul {

namespace {

thread_local std::shared_ptr<ConsentWithdrawal> currentWithdrawal;

// The lanes live as long as the process: request threads of stopped servers may still hand
// them work.
HandlerPool& cardLane() {
    static auto* pool = new HandlerPool(RequestLanes::cardThreads, "tavremul.card");
    return *pool;
}

HandlerPool& consentLane() {
    static auto* pool = new HandlerPool(RequestLanes::consentPlaces, "tavremul.consent");
    return *pool;
}

struct Places {
    std::mutex lock;
    std::map<std::string, std::size_t> byRequester;
    std::size_t taken = 0;
};

Places& places() {
    static auto* shared = new Places();
    return *shared;
}

// One consent place, given back when the work ends.
class Place {
public:
    // Returns null when all places are taken or this requester already holds one. The total and
    // the map change under one lock, here and in the destructor, so they stay in step.
    static std::shared_ptr<Place> take(const std::string& requester) {
        Places& p = places();
        std::scoped_lock guard(p.lock);
        if (p.taken >= RequestLanes::consentPlaces || p.byRequester.count(requester)) return {};
        ++p.taken;
        p.byRequester[requester] = 1;
        return std::shared_ptr<Place>(new Place(requester));
    }
    ~Place() {
        Places& p = places();
        std::scoped_lock guard(p.lock);
        --p.taken;
        p.byRequester.erase(requester_);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

private:
    explicit Place(std::string requester) : requester_(std::move(requester)) {}
    std::string requester_;
};

// Turns an exception into a 500, so that a deferred request still gets an answer and nothing is
// thrown out of a pool task.
ServerResponse runGuarded(const RequestLanes::Work& work, const ServerRequest& request) {
    try {
        return work(request);
    } catch (...) {
        return ServerResponse{500, {}, {}};
    }
}

}  // namespace

void ConsentWithdrawal::withdraw() {
    std::function<void()> f;
    {
        std::scoped_lock guard(lock_);
        if (withdrawn_) return;
        withdrawn_ = true;
        // Moved out here and run after the lock is released, so the callback may itself call
        // withdrawn() without a deadlock.
        f = std::move(onWithdraw_);
    }
    if (f) f();
}

bool ConsentWithdrawal::withdrawn() const {
    std::scoped_lock guard(lock_);
    return withdrawn_;
}

void ConsentWithdrawal::onWithdraw(std::function<void()> f) {
    {
        std::scoped_lock guard(lock_);
        if (!withdrawn_) {
            onWithdraw_ = std::move(f);
            return;
        }
    }
    // Already withdrawn: the callback runs at once on the registering thread, so a withdrawal that
    // came first is not lost.
    if (f) f();
}

std::shared_ptr<ConsentWithdrawal> ConsentWithdrawal::current() {
    return currentWithdrawal;
}

// Keeps the previous withdrawal for the destructor to restore, so scopes can nest and a pool
// thread carries nothing over to its next request.
ConsentWithdrawal::Scope::Scope(std::shared_ptr<ConsentWithdrawal> withdrawal)
    : previous_(std::exchange(currentWithdrawal, std::move(withdrawal))) {}

ConsentWithdrawal::Scope::~Scope() {
    currentWithdrawal = std::move(previous_);
}

namespace RequestLanes {

ServerResponse onCardLane(const ServerRequest& request, Work work) {
    if (!request.deferral) return runGuarded(work, request);
    auto later = request.deferral;
    later->take();
    cardLane().submit([later, request, work = std::move(work)]() mutable {
        if (later->hungUp()) return;  // the caller left while it waited in line
        later->answer(runGuarded(work, request));
    });
    return {};
}

ServerResponse withConsent(const ServerRequest& request, const std::string& requester, Work work,
                           const std::function<ServerResponse()>& busy) {
    // Taken before anything is queued, so a second request from a requester still being asked gets
    // busy() at once. Lower-casing makes "Local" and "local" one requester.
    auto place = Place::take(ServiceText::asciiLower(requester));
    if (!place) return busy();
    auto withdrawal = std::make_shared<ConsentWithdrawal>();
    auto run = [withdrawal, work = std::move(work)](const ServerRequest& r) {
        const ConsentWithdrawal::Scope scope(withdrawal);
        return runGuarded(work, r);
    };
    if (!request.deferral) return run(request);
    auto later = request.deferral;
    later->take();
    // Connected before the work is submitted; running work learns of a hang-up through
    // ConsentWithdrawal::current().
    later->onHangUp([withdrawal] { withdrawal->withdraw(); });
    consentLane().submit([later, place, request, run = std::move(run)]() mutable {
        ServerResponse response;
        if (!later->hungUp()) response = run(request);
        place.reset();  // the place is free before the caller reads its answer
        later->answer(std::move(response));
    });
    return {};
}

bool waitForCardLane(std::chrono::milliseconds limit) {
    return cardLane().waitIdle(limit);
}

ServerResponse decorated(const ServerRequest& request, const Work& route,
                         std::function<void(ServerResponse&)> decorate) {
    if (!request.deferral) {
        ServerResponse answer = route(request);
        decorate(answer);
        return answer;
    }
    auto outer = request.deferral;
    ServerRequest inner = request;
    inner.deferral = std::make_shared<DeferredAnswer>([outer, decorate](ServerResponse answer) {
        decorate(answer);
        outer->answer(std::move(answer));
    });
    ServerResponse answer = route(inner);
    // Not taken means that route answered directly, so the decoration happens here. Otherwise the
    // proxy's callback decorates the later answer, and the response returned by route is dropped.
    if (!inner.deferral->taken()) {
        decorate(answer);
        return answer;
    }
    outer->take();
    // Weak, because the proxy's callback already holds the outer deferral: a strong pointer back
    // could form a cycle that keeps both alive.
    outer->onHangUp([proxy = std::weak_ptr<DeferredAnswer>(inner.deferral)] {
        if (auto p = proxy.lock()) p->hangUp();
    });
    return {};
}

std::size_t consentsWaiting() {
    Places& p = places();
    std::scoped_lock guard(p.lock);
    return p.taken;
}

}  // namespace RequestLanes

}  // namespace tavremul
