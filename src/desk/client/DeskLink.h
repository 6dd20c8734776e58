#pragma once

// One attempt to link this machine to a user's account on one desk source, approved by the user
// in the browser. start() asks the source for a link request and returns the match code and the
// approval address to show and open; wait() then polls the request's status until the user
// approves or rejects it there, or until it expires. An approved status carries the account; its
// tokens are already kept by the client when wait() returns. A random binding, made once per
// attempt and sent with the request and every poll, ties the polls to the machine that started
// it.
//
// start() and wait() block on the network and between polls, so they run on a worker thread,
// never on the GUI thread; one thread uses an attempt, in the order start() then wait() once,
// and a new attempt is a new object. cancel() may come from any thread. The static operations
// are pure and may run anywhere.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desk/model/DeskAccountModels.h"
#include "foundation/Clock.h"

namespace tavremul {

class DeskClient;

class DeskLink {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // The time an attempt runs on: the clock that sets and checks the deadline, and the pause
    // between polls. Tests give both so that a ten-minute attempt runs in milliseconds; a member
    // left empty is the product's: the steady clock, and a pause that cancel() ends at once.
    struct Time {
        SteadyClock now;
        std::function<void(std::chrono::milliseconds)> sleep;
    };

    // The bounds of the source's answer: the pause between polls is held between these two, and
    // an attempt lasts at least `shortestLifetime` (and, whatever the server says, at most a day).
    static constexpr std::chrono::seconds shortestInterval{2};
    static constexpr std::chrono::seconds longestInterval{15};
    static constexpr std::chrono::seconds shortestLifetime{30};
    static constexpr std::chrono::seconds longestLifetime{86400};

    // A new attempt for the client's source, with a binding of its own; nothing is sent yet.
    explicit DeskLink(std::shared_ptr<DeskClient> client, Time time = {});
    DeskLink(const DeskLink&) = delete;
    DeskLink& operator=(const DeskLink&) = delete;

    // Asks the source for a link request (device name machineName(), platform "linux", kind
    // "esign_desktop", this version, the binding) and returns the answer once it holds a link
    // token, a match code and an approval address on the source's web root
    // (isApprovalURLSafe). Any other answer fails with DeskError 502 "BAD_LINK_START"; failures
    // of the request itself pass unchanged. The answer is kept in request() either way.
    LinkStartResponse start();

    // Polls the status of the request start() accepted, pausing first and between polls for the
    // answer's interval (2 to 15 s), until it is "approved", "rejected" or "expired", and returns
    // that status as received. When the answer's lifetime (at least 30 s) has passed, returns an
    // "expired" status of its own, without tokens or account. A 429 answer doubles the pause (up
    // to 15 s, for the rest of the attempt) and never ends the attempt early. Without an
    // accepted start: DeskError 502 "BAD_LINK_START" before anything is sent. Any other failure of
    // a poll ends it with that failure; a cancelled attempt ends with HttpTransportError
    // Code::cancelled.
    LinkStatus wait();

    // Ends a pause under way at once and makes wait() end with the cancellation error after the
    // poll under way, if any, has returned (a poll is bounded by the client's time-out).
    void cancel();

    const std::string& binding() const { return binding_; }
    // The answer of start(), also when start() refused it; absent before.
    const std::optional<LinkStartResponse>& request() const { return request_; }

    // Whether an approval address lies on the web root: both parse, with the same scheme and the
    // same non-empty host (ASCII letter case ignored) and the same port, a missing port counting
    // as the scheme's default. Path, query, fragment and user part play no part. False when
    // either text is absent.
    static bool isApprovalURLSafe(const std::optional<std::string>& address,
                                  const std::optional<std::string>& webRoot);

    // 32 bytes from the secure random source as Base64url without padding: 43 characters.
    static std::string newBinding();

    // The short name of this machine: its host name up to the first "." (empty pieces skipped,
    // invalid UTF-8 repaired), or "Linux" when that is empty or the name cannot be read.
    static std::string machineName();
    // The same rule applied to a given host name (absent: reading it failed).
    static std::string machineName(std::optional<std::string_view> hostName);

private:
    void pause(std::chrono::milliseconds duration);
    void throwIfCancelled() const;
    TimePoint now() const;

    const std::shared_ptr<DeskClient> client_;
    const std::string binding_;
    Time time_;
    std::optional<LinkStartResponse> request_;
    bool accepted_ = false;

    std::atomic<bool> cancelled_{false};
    std::mutex pauseLock_;
    std::condition_variable pauseEnded_;
};

}  // namespace tavremul
