#pragma once

// The event stream of one linked desk source: one websocket, opened with the client's access
// token, over which the source pushes the account's events (envelope changes, new counts). It
// keeps the socket alive with a ping every 30 s and drops it when nothing (no answer to the ping,
// no message) came back within the next 30 s, so a connection that died without a close (a
// suspend, a change of network) is made again instead of passing for open; hands every decoded
// event to its owner,
// reconnects after failures with a growing pause (5 s doubling up to 300 s; 5 s after a clean
// close), and has the client renew its tokens when the source closes the socket with 4401
// because it refused the token. It sends nothing but pings.
//
// The stream runs on a thread of its own with its own Qt event loop (the process needs a
// QCoreApplication); the client's blocking token calls run there too. The three callbacks are
// called on that thread, never with a lock held, and must not block: an owner on the GUI thread
// posts their work to it. start() and stop() may be called from any thread.
//
// Lifecycle: created (nothing sent) -> started -> ended, for good, when stop() is called, the
// client is no longer linked at the start of an attempt, or the client's tokens are refused
// (DeskError 401). A stream never starts twice; the owner makes a new one. The destructor stops
// the stream and waits for its thread (a token call under way, bounded by the client's time-out,
// can delay it); it must not run inside one of the stream's own callbacks.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desk/model/DeskEnvelopeModels.h"

namespace tavremul {

class DeskClient;

class DeskEventStream {
public:
    // The waits of a stream, told apart for the time source.
    enum class Wait {
        reconnect,  // the pause before the next connection
        ping,       // the period between pings
        silence,    // the longest wait for an answer after a ping
        upgrade,    // the longest wait for an upgrade to be answered
    };
    // How long a wait lasts in real time. The product's (an empty function) waits exactly the
    // given time; tests shrink the waits and record them.
    using TimeSource = std::function<std::chrono::milliseconds(Wait, std::chrono::milliseconds)>;

    static constexpr std::chrono::seconds firstDelay{5};
    static constexpr std::chrono::seconds longestDelay{300};
    static constexpr std::chrono::seconds delayAfterCleanEnd{5};
    static constexpr std::chrono::seconds upgradeTimeout{60};
    static constexpr std::chrono::seconds pingPeriod{30};
    // A message above this size is not delivered; the connection ends and is made again.
    static constexpr std::size_t largestMessage = 1048576;
    static constexpr int tokenRefusedCloseCode = 4401;  // renew the tokens, then reconnect
    static constexpr int stopCloseCode = 1001;          // going away

    // onEvent: every decoded event with a non-empty type, in the order received.
    // onConnected: once per opened connection, right after onStateChange(true).
    // onStateChange: true when a connection opens after the stream was closed, false when an
    // open connection ends or the stream ends while open; never twice the same value in a row.
    DeskEventStream(std::shared_ptr<DeskClient> client, std::string url,
                    std::function<void(const UserEvent&)> onEvent,
                    std::function<void()> onConnected, std::function<void(bool)> onStateChange,
                    TimeSource time = {});
    ~DeskEventStream();
    DeskEventStream(const DeskEventStream&) = delete;
    DeskEventStream& operator=(const DeskEventStream&) = delete;

    // Starts the stream's thread and its reconnect loop; later calls do nothing, also after
    // stop().
    void start();
    // Ends the stream: a pause ends at once, an opening is abandoned, an open socket is closed
    // with 1001 and then onStateChange(false) is called. Returns without waiting for that.
    void stop();

    // Whether a websocket is open now.
    bool isOpen() const;
    // Whether the stream has started and its loop has not ended yet.
    bool isRunning() const;

    // One message as an event. Text that is not a JSON object writes one line
    // "[masa ws] undecodable message skipped: <reason>" on standard error and gives none; an
    // event without a type, or with an empty one, gives none without a word.
    static std::optional<UserEvent> decode(std::string_view text);

    struct Shared;  // the state the stream's thread shares with its owner

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace tavremul
