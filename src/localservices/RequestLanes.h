#pragma once

// Work of the local services that waits: for the card (it answers one call at a time, and a
// call can take seconds) or for a person (a consent alert, up to two minutes). Such work runs on
// lanes of its own and answers its request later, so that the threads that answer requests
// stay free and the health check is answered throughout, however many callers wait:
//   - the card lane runs a few requests at a time; the others wait in line, holding no thread;
//   - requests that wait for a person's consent take one of a few places, at most one per
//     requester; a request that finds none is refused at once (429). A request whose caller
//     hangs up is withdrawn: its alert closes, or never shows.
// Without a server (a request handed to a handler directly) the work runs at once, on the
// calling thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "localservices/http/DeferredAnswer.h"
#include "localservices/http/HTTPRequestReader.h"

namespace tavremul {

// Tells the one who asks a person for consent that the request has gone away.
class ConsentWithdrawal {
public:
    void withdraw();
    bool withdrawn() const;
    // `f` runs once when the request is withdrawn (at once when it already is), on the thread
    // that withdraws it; it must be quick.
    void onWithdraw(std::function<void()> f);

    // The withdrawal of the request whose consent the calling thread asks for; null on a
    // thread that runs no consent work.
    static std::shared_ptr<ConsentWithdrawal> current();

    // Makes a withdrawal the calling thread's current one for the scope's life.
    class Scope {
    public:
        explicit Scope(std::shared_ptr<ConsentWithdrawal> withdrawal);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<ConsentWithdrawal> previous_;
    };

private:
    mutable std::mutex lock_;
    bool withdrawn_ = false;
    std::function<void()> onWithdraw_;
};

namespace RequestLanes {

using Work = std::function<ServerResponse(const ServerRequest&)>;

// Requests at the card at the same time; consent places in all.
inline constexpr std::size_t cardThreads = 2;
inline constexpr std::size_t consentPlaces = 4;

// Runs `work` for the request on the card lane and answers with its result; returns the
// placeholder the server ignores. A request whose caller has gone before its turn is dropped.
ServerResponse onCardLane(const ServerRequest& request, Work work);

// Runs `work`, which asks a person, in one of the consent places; `requester` (any letter
// case) may hold one of them at a time. Without a free place, `busy()` is the answer at once.
ServerResponse withConsent(const ServerRequest& request, const std::string& requester, Work work,
                           const std::function<ServerResponse()>& busy);

// Runs `route` for the request and lets `decorate` finish its answer (headers of the caller's
// page), whether that answer comes now or later from a lane.
ServerResponse decorated(const ServerRequest& request, const Work& route,
                         std::function<void(ServerResponse&)> decorate);

// The consent places taken now.
std::size_t consentsWaiting();

// At quit, once the servers have stopped: waits up to `limit` until the card lane has no
// request waiting or running; whether that came.
bool waitForCardLane(std::chrono::milliseconds limit);

}  // namespace RequestLanes

}  // namespace tavremul
