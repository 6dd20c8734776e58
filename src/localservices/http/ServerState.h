#pragma once

// The state of one running server, shared by its thread, its handler threads and its owner: the
// listeners and their places, the connections and their phases, and the answers handlers hand
// back. LocalHTTPServer.cpp runs the server's thread over it (the event loop, the listeners and
// their places, the time limits, start and stop); ServerConnection.cpp serves one connection (the
// TLS handshake, reading the request, handing it to a handler, writing the answer and a streamed
// body, the lingering close).

#include <openssl/ssl.h>
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/Bytes.h"
#include "foundation/Owned.h"
#include "localservices/http/DeferredAnswer.h"
#include "localservices/http/HTTPBody.h"
#include "localservices/http/HTTPRequestReader.h"
#include "localservices/http/HandlerPool.h"
#include "localservices/http/LocalHTTPServer.h"
#include "localservices/http/ResponseStream.h"

namespace tavremul {

struct LocalHTTPServer::ReadyState {
    std::mutex readyLock;
    bool readyValue = false;
    std::atomic<std::uint16_t> boundPort{0};
};

struct LocalHTTPServer::Shared : std::enable_shared_from_this<LocalHTTPServer::Shared> {
    using Clock = std::chrono::steady_clock;

    struct Listener {
        std::string host;
        int fd = -1;
        bool primary = false;
        std::uint16_t port = 0;
        int pendingError = 0;  // a bind or listen error to report from the server's thread
        std::size_t active = 0;
        bool paused = false;  // every place taken: new connections wait in the listen queue
    };

    enum class Phase { handshake, reading, handling, writing, lingering };

    struct Conn {
        std::uint64_t id = 0;
        int fd = -1;
        Owned<SSL> ssl;
        std::size_t listener = 0;
        bool counted = true;  // holds one of the listener's places
        bool peerLoopback = false;
        Phase phase = Phase::reading;
        std::unique_ptr<HTTPRequestReader> reader;
        Bytes out;
        std::size_t outPos = 0;
        bool wantWrite = false;                // TLS needs the socket writable to go on reading
        bool wantRead = false;                 // TLS needs the socket readable to go on writing
        bool fileLane = false;                 // its handler holds a body that lies in a file
        bool requestRead = false;              // the whole request was read (not refused)
        std::optional<ServerRequest> waiting;  // a request queued for the file lane
        // Its handler left the answer for later: the connection is watched for a hang-up.
        std::shared_ptr<DeferredAnswer> deferred;
        // A body still to be made and written after `out`, and how many of its bytes are left.
        std::shared_ptr<ResponseStream> stream;
        std::uint64_t streamLeft = 0;
        std::uint32_t events = 0;  // what epoll watches for it; 0: not registered
        Clock::time_point acceptedAt;
        Clock::time_point lastActivity;
        Clock::time_point bodyStart;  // when its head was complete
        std::uint64_t bodyBytes = 0;  // body bytes received since
        Clock::time_point lingerDeadline;
        std::size_t lingered = 0;
    };

    // A handler's answer: what is still to be written (the handler's thread writes what the
    // socket takes at once on a plain connection), the file lane it held, and whether the
    // connection broke while it was written.
    struct Answer {
        std::uint64_t id = 0;
        Bytes bytes;
        bool fileLane = false;
        bool broken = false;
        // Instead of an answer: the handler has returned and left its answer for later.
        std::shared_ptr<DeferredAnswer> deferred;
        // The body that follows `bytes`, made as it is written.
        std::shared_ptr<ResponseStream> stream;
    };

    enum class Flush { done, pending, closed };

    // epoll keys besides connection ids (which start at 1 and stay far below these).
    static constexpr std::uint64_t kWakeKey = ~std::uint64_t(0);
    static constexpr std::uint64_t kListenerKey = std::uint64_t(1) << 62;

    std::int64_t maxBody = 0;
    Handler handler;
    Limits limits;
    std::string label;
    FailureCallback onFailure;
    std::shared_ptr<ReadyState> ready;
    std::shared_ptr<BodyBudget> budget;
    Owned<SSL_CTX> ctx;
    int wakeFd = -1;
    int epollFd = -1;
    std::vector<Listener> listeners;

    // Set by stop(); the server's thread then closes the listeners, tells `stopCv`, and ends
    // once its connections have.
    std::atomic<bool> stopRequested{false};
    std::mutex stopLock;
    std::condition_variable stopCv;
    bool listenersClosed = false;
    bool loopDone = false;    // the thread has finished its work
    bool handedOver = false;  // its thread is kept by stoppedLoops() (under stopLock)

    std::mutex postLock;
    std::vector<Answer> posted;
    bool loopEnded = false;

    std::thread loop;
    std::unique_ptr<HandlerPool> pool;

    std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns;
    Clock::time_point nextScan{};  // when the time limits of the connections are checked again
    std::uint64_t nextId = 1;
    std::vector<char> readBuffer;
    Clock::time_point acceptPausedUntil{};
    bool acceptPaused = false;
    std::size_t fileRunning = 0;
    std::deque<std::uint64_t> fileQueue;

    ~Shared();

    void setReady(bool value);

    void wake();

    // A handler's answer, handed to the server's thread to be written.
    void post(Answer answer);

    // ---- epoll bookkeeping ----

    void watch(int fd, std::uint64_t key, std::uint32_t events, std::uint32_t& current);

    void setListenerWatched(std::size_t index, bool on);

    std::uint32_t eventsFor(const Conn& c) const;

    std::optional<Clock::time_point> deadlineOf(const Conn& c) const;

    // Brings a connection's epoll interest up to date after it changed.
    void settle(Conn& c);

    // ---- places ----

    void release(Conn& c);

    void closeConn(std::uint64_t id);

    void failListener(Listener& l, int code);

    void closeListeners();

    // Every place of the listener is taken: the exchange that has waited longest for its head
    // gives its place up (with a 503 when it speaks plain HTTP). False when none waits for
    // its head.
    bool evictOne(std::size_t index);

    void accept(std::size_t index);

    void pauseAccepting();

    void resumeAccepting();

    // ---- one connection (ServerConnection.cpp) ----

    // Writes what is pending, and the streamed body as it is made (a few blocks per turn, so
    // that one fast reader does not keep the others waiting); a finished answer moves the
    // connection to its lingering close.
    Flush flush(Conn& c);

    // Writes `out` as far as the socket takes it.
    Flush writeOut(Conn& c);

    // The answer is out. A peer whose request was read whole and who sends nothing more is
    // closed at once; one that may still be sending (a refused request's body, or anything
    // unread) is read to its end first, so that its answer is not cut off by a reset.
    // Returns true when the connection was closed.
    bool finish(Conn& c);

    void beginLinger(Conn& c);

    // Reads and discards what the peer still sends after its answer, until it closes.
    // Returns false when the connection was closed.
    bool linger(Conn& c);

    void dispatch(Conn& c, ServerRequest request);

    // Writes what the socket takes at once; leaves the rest in the answer.
    static void writeDirectly(int fd, Answer& answer);

    void startWaitingFileRequests();

    // Hands received bytes to the reader; returns false once the connection stops reading.
    bool received(Conn& c, std::size_t n);

    // Reads what is there; returns false when the connection was closed.
    bool read(Conn& c);

    // Returns false when the connection was closed.
    bool handshake(Conn& c);

    void service(Conn& c, std::uint32_t revents);

    // Hands the answers handlers posted to their connections.
    void takePosted();

    // ---- the server's thread ----

    // Closes the connections whose time is up. Their limits are seconds: a look every tenth of
    // a second is enough, and costs nothing per request.
    void expire();

    // Names the thread, keeps SIGPIPE away from it and readies the read buffer.
    void prepareThread();

    // Watches the wake-up descriptor and every listener (a listener whose bind or listen failed
    // is reported instead).
    void watchWakeAndListeners();

    // How long epoll_wait may wait: until the next look at the connections' deadlines or the
    // end of a pause of accepting, forever when neither is due.
    int waitTimeout() const;

    // One event: a wake-up (answers posted by handlers), a listener ready or failed, or a
    // connection ready.
    void handleEvent(const epoll_event& event);

    // After the loop: drops posted answers, closes what is left and tells the registry of
    // stopped servers that this one has ended.
    void windDown();

    // The server's thread: serves until stopped and the last connection has ended.
    void run();
};

}  // namespace tavremul
