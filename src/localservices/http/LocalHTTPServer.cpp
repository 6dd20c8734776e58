#include "localservices/http/LocalHTTPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "foundation/Localization.h"
#include "foundation/Owned.h"
#include "foundation/Wipe.h"
#include "localservices/http/DeferredAnswer.h"
#include "localservices/http/HandlerPool.h"
#include "localservices/http/ResponseStream.h"
#include "localservices/http/ServerTLS.h"
#include "localservices/http/ServiceText.h"

namespace tavremul {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes a closing connection may still read and discard before it is cut.
constexpr std::size_t kLingerBytes = 1 << 20;
// Stack overwritten after a handler that got a body, and on the server's thread after body
// bytes were read (see wipeStackAndRegisters).
constexpr std::size_t kHandlerStackWipe = 256 * 1024;
constexpr std::size_t kReaderStackWipe = 16 * 1024;
// How often the time limits of the connections are checked.
constexpr std::chrono::milliseconds kScanInterval{100};
// A streamed body is made in blocks of this size, a few per turn of the server's thread.
constexpr std::size_t kStreamBlock = 256 * 1024;
constexpr int kStreamBlocksPerTurn = 4;
// How long accepting pauses when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptPause{100};

std::string pickError(char* result, char*) {
    return result;
}
[[maybe_unused]] std::string pickError(int, char* buffer) {
    return buffer;
}

std::string errorText(int code) {
    char buffer[256] = {0};
    return pickError(strerror_r(code, buffer, sizeof buffer), buffer);
}

// Every exchange holds a descriptor (two while its body goes to a file): raise the process's
// soft limit to what it may have, so that the places of the servers are not cut short by a
// limit meant for select().
void allowManyDescriptors() {
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
        const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 65536);
        if (limit.rlim_cur < wanted) {
            limit.rlim_cur = wanted;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    });
}

bool isLoopbackV4(const in_addr& a) {
    return (ntohl(a.s_addr) >> 24) == 127;
}

bool isLoopbackV6(const in6_addr& a) {
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
    return false;
}

bool isLoopbackPeer(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) {
        return isLoopbackV4(reinterpret_cast<const sockaddr_in&>(ss).sin_addr);
    }
    if (ss.ss_family == AF_INET6) {
        return isLoopbackV6(reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr);
    }
    return false;
}

// The threads of stopped servers that still serve their last connections. They are joined
// by waitForStoppedServers(), so that a process can end without a thread of ours still
// running (and freeing its thread's library state) beside the process's own clean-up.
struct StoppedLoops {
    std::mutex lock;
    std::condition_variable ended;
    std::vector<std::thread> threads;
    std::size_t running = 0;  // registered threads that have not ended their work yet
};

StoppedLoops& stoppedLoops() {
    static StoppedLoops* shared = new StoppedLoops();  // never destroyed
    return *shared;
}

}  // namespace

LocalHTTPServerError::LocalHTTPServerError(std::string message, int code)
    : Error(std::move(message),
            code == 0 ? "listener_failed"
                      : (strerrorname_np(code) ? strerrorname_np(code) : std::to_string(code))),
      code_(code) {}

struct LocalHTTPServer::ReadyState {
    std::mutex readyLock;
    bool readyValue = false;
    std::atomic<std::uint16_t> boundPort{0};
};

struct LocalHTTPServer::Shared : std::enable_shared_from_this<LocalHTTPServer::Shared> {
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

    ~Shared() {
        for (auto& l : listeners) {
            if (l.fd >= 0) ::close(l.fd);
        }
        if (wakeFd >= 0) ::close(wakeFd);
        if (epollFd >= 0) ::close(epollFd);
    }

    void setReady(bool value) {
        std::scoped_lock lock(ready->readyLock);
        ready->readyValue = value;
    }

    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(wakeFd, &one, sizeof one);
    }

    // A handler's answer, handed to the server's thread to be written.
    void post(Answer answer) {
        {
            std::scoped_lock lock(postLock);
            if (loopEnded) return;
            posted.push_back(std::move(answer));
        }
        wake();
    }

    // ---- epoll bookkeeping ----

    void watch(int fd, std::uint64_t key, std::uint32_t events, std::uint32_t& current) {
        if (events == current) return;
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = key;
        if (events == 0) {
            ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        } else if (current == 0) {
            ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
        } else {
            ::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev);
        }
        current = events;
    }

    void setListenerWatched(std::size_t index, bool on) {
        Listener& l = listeners[index];
        if (l.fd < 0) return;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kListenerKey | index;
        ::epoll_ctl(epollFd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, l.fd, &ev);
    }

    std::uint32_t eventsFor(const Conn& c) const {
        const bool pending = c.outPos < c.out.size();
        switch (c.phase) {
            case Phase::handshake:
                return EPOLLIN | (c.wantWrite ? EPOLLOUT : 0u);
            case Phase::reading:
                return EPOLLIN | ((pending || c.wantWrite) ? EPOLLOUT : 0u);
            case Phase::handling:
                // A request whose answer comes later is watched for its caller hanging up.
                if (c.deferred) return EPOLLRDHUP | (pending ? EPOLLOUT : 0u);
                // Nothing is read while the handler runs. A watch left from reading stays (the
                // peer has nothing more to send), until an event on it removes it.
                return pending ? static_cast<std::uint32_t>(EPOLLOUT) : (c.events & EPOLLIN);
            case Phase::writing:
                return EPOLLOUT | (c.wantRead ? EPOLLIN : 0u);
            case Phase::lingering:
                return EPOLLIN;
        }
        return 0;
    }

    std::optional<Clock::time_point> deadlineOf(const Conn& c) const {
        switch (c.phase) {
            case Phase::handling:
                return std::nullopt;
            case Phase::lingering:
                return c.lingerDeadline;
            case Phase::writing:
                return c.lastActivity + limits.idleTimeout;
            case Phase::handshake:
            case Phase::reading:
                break;
        }
        Clock::time_point idle = c.lastActivity + limits.idleTimeout;
        if (c.phase == Phase::handshake || !c.reader || !c.reader->headRead()) {
            return std::min(idle, c.acceptedAt + limits.headTimeout);
        }
        // The body must keep up its average rate once the grace time has passed.
        const auto rate = std::max<std::uint64_t>(limits.minBodyRate, 1);
        const auto earned = std::chrono::microseconds(static_cast<std::int64_t>(
            std::min<std::uint64_t>(c.bodyBytes, UINT64_MAX / 1000000) * 1000000 / rate));
        return std::min(idle, c.bodyStart + limits.bodyGrace +
                                  std::chrono::duration_cast<Clock::duration>(earned));
    }

    // Brings a connection's epoll interest up to date after it changed.
    void settle(Conn& c) { watch(c.fd, c.id, eventsFor(c), c.events); }

    // ---- places ----

    void release(Conn& c) {
        if (!c.counted) return;
        c.counted = false;
        Listener& l = listeners[c.listener];
        --l.active;
        if (l.paused && l.active < limits.maxConnections) {
            l.paused = false;
            if (!acceptPaused) setListenerWatched(c.listener, true);
        }
    }

    void closeConn(std::uint64_t id) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        Conn& c = *it->second;
        // Closing the descriptor ends its epoll watch as well.
        release(c);
        ::close(c.fd);
        conns.erase(it);
    }

    void failListener(Listener& l, int code) {
        if (l.primary) {
            setReady(false);
            if (onFailure) {
                Failure failure;
                failure.text = l.host + ":" + std::to_string(l.port) + " \u2014 " + errorText(code);
                failure.addressInUse = code == EADDRINUSE;
                onFailure(failure);
            }
        }
        if (l.fd >= 0) {
            ::epoll_ctl(epollFd, EPOLL_CTL_DEL, l.fd, nullptr);
            ::close(l.fd);
        }
        l.fd = -1;
    }

    void closeListeners() {
        for (auto& l : listeners) {
            if (l.fd >= 0) {
                ::epoll_ctl(epollFd, EPOLL_CTL_DEL, l.fd, nullptr);
                ::close(l.fd);
            }
            l.fd = -1;
        }
        std::scoped_lock lock(stopLock);
        listenersClosed = true;
        stopCv.notify_all();
    }

    // Every place of the listener is taken: the exchange that has waited longest for its head
    // gives its place up (with a 503 when it speaks plain HTTP). False when none waits for
    // its head.
    bool evictOne(std::size_t index) {
        Conn* oldest = nullptr;
        for (auto& [id, c] : conns) {
            if (c->listener != index || !c->counted) continue;
            const bool waitingForHead =
                c->phase == Phase::handshake ||
                (c->phase == Phase::reading && c->reader && !c->reader->headRead());
            if (waitingForHead && (!oldest || c->acceptedAt < oldest->acceptedAt)) {
                oldest = c.get();
            }
        }
        if (!oldest) return false;
        release(*oldest);
        if (oldest->phase == Phase::handshake) {
            closeConn(oldest->id);  // no HTTP can be spoken before the handshake
            return true;
        }
        oldest->reader.reset();
        Bytes refusal = HTTPRequestReader::serialize({503, {}, {}});
        oldest->out.insert(oldest->out.end(), refusal.begin(), refusal.end());
        oldest->phase = Phase::writing;
        oldest->lastActivity = Clock::now();
        if (flush(*oldest) != Flush::closed) settle(*oldest);
        return true;
    }

    void accept(std::size_t index) {
        for (;;) {
            Listener& l = listeners[index];
            if (l.fd < 0) return;
            if (l.active >= limits.maxConnections) {
                // Only for a connection that is really waiting does an exchange give up its
                // place.
                pollfd waiting{l.fd, POLLIN, 0};
                if (::poll(&waiting, 1, 0) <= 0) return;
                if (!evictOne(index)) {
                    // Every place holds an exchange past its head: newcomers wait in the
                    // listen queue (never closed unanswered) until one ends.
                    l.paused = true;
                    setListenerWatched(index, false);
                    return;
                }
            }
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            int fd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                int e = errno;
                if (e == EAGAIN || e == EWOULDBLOCK) return;
                if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
                if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                    // Out of descriptors or memory: stop accepting for a moment; the waiting
                    // connections stay in the listen queue.
                    pauseAccepting();
                    return;
                }
                failListener(l, e);
                return;
            }
            if (ctx) {
                // TLS writes an answer as several records: none may wait for an ACK.
                int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            }
            auto c = std::make_unique<Conn>();
            c->id = nextId++;
            c->fd = fd;
            c->listener = index;
            c->peerLoopback = isLoopbackPeer(peer);
            BodySpool spool;
            spool.memoryLimit = limits.bodyMemoryPerRequest;
            spool.budget = budget;
            spool.folder = limits.spoolFolder;
            c->reader = std::make_unique<HTTPRequestReader>(maxBody, std::move(spool));
            c->acceptedAt = c->lastActivity = Clock::now();
            if (ctx) {
                c->ssl.reset(SSL_new(ctx.get()));
                if (!c->ssl || SSL_set_fd(c->ssl.get(), fd) != 1) {
                    ::close(fd);
                    ERR_clear_error();
                    continue;
                }
                SSL_set_accept_state(c->ssl.get());
                c->phase = Phase::handshake;
            }
            ++l.active;
            Conn& ref = *c;
            conns.emplace(c->id, std::move(c));
            // Bytes that came with the connection are read at once.
            service(ref, EPOLLIN);
        }
    }

    void pauseAccepting() {
        if (acceptPaused) return;
        acceptPaused = true;
        acceptPausedUntil = Clock::now() + kAcceptPause;
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            if (!listeners[i].paused) setListenerWatched(i, false);
        }
    }

    void resumeAccepting() {
        acceptPaused = false;
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            if (!listeners[i].paused) setListenerWatched(i, true);
        }
    }

    // ---- one connection ----

    // Writes what is pending, and the streamed body as it is made (a few blocks per turn, so
    // that one fast reader does not keep the others waiting); a finished answer moves the
    // connection to its lingering close.
    Flush flush(Conn& c) {
        for (int blocks = 0;; ++blocks) {
            const Flush written = writeOut(c);
            if (written != Flush::done) return written;
            if (!c.stream || c.streamLeft == 0) break;
            if (blocks == kStreamBlocksPerTurn) return Flush::pending;
            const std::size_t before = c.out.size();
            if (!c.stream->next(c.out, kStreamBlock) || c.out.size() == before ||
                c.out.size() - before > c.streamLeft) {
                closeConn(c.id);  // the body cannot be made as announced: cut short
                return Flush::closed;
            }
            c.streamLeft -= c.out.size() - before;
        }
        c.stream.reset();
        if (c.phase == Phase::writing && finish(c)) return Flush::closed;
        return Flush::done;
    }

    // Writes `out` as far as the socket takes it.
    Flush writeOut(Conn& c) {
        while (c.outPos < c.out.size()) {
            const std::size_t left = c.out.size() - c.outPos;
            if (c.ssl) {
                ERR_clear_error();
                int n = SSL_write(c.ssl.get(), c.out.data() + c.outPos,
                                  static_cast<int>(std::min<std::size_t>(left, 1 << 30)));
                if (n > 0) {
                    c.outPos += static_cast<std::size_t>(n);
                    c.lastActivity = Clock::now();
                    c.wantRead = false;
                    continue;
                }
                int e = SSL_get_error(c.ssl.get(), n);
                if (e == SSL_ERROR_WANT_WRITE) return Flush::pending;
                if (e == SSL_ERROR_WANT_READ) {
                    c.wantRead = true;
                    return Flush::pending;
                }
                closeConn(c.id);
                return Flush::closed;
            }
            ssize_t n = ::send(c.fd, c.out.data() + c.outPos, left, MSG_NOSIGNAL);
            if (n > 0) {
                c.outPos += static_cast<std::size_t>(n);
                c.lastActivity = Clock::now();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Flush::pending;
            closeConn(c.id);
            return Flush::closed;
        }
        c.out.clear();
        c.outPos = 0;
        return Flush::done;
    }

    // The answer is out. A peer whose request was read whole and who sends nothing more is
    // closed at once; one that may still be sending (a refused request's body, or anything
    // unread) is read to its end first, so that its answer is not cut off by a reset.
    // Returns true when the connection was closed.
    bool finish(Conn& c) {
        if (c.requestRead && !c.ssl) {
            char probe;
            const ssize_t n = ::recv(c.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
            // Nothing waiting, or the peer has ended its side already.
            if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
                ::shutdown(c.fd, SHUT_WR);
                closeConn(c.id);
                return true;
            }
        }
        beginLinger(c);
        return false;
    }

    void beginLinger(Conn& c) {
        if (c.ssl) {
            ERR_clear_error();
            SSL_shutdown(c.ssl.get());
            ERR_clear_error();
        }
        ::shutdown(c.fd, SHUT_WR);
        release(c);
        c.phase = Phase::lingering;
        c.lingerDeadline = Clock::now() + limits.lingerTimeout;
    }

    // Reads and discards what the peer still sends after its answer, until it closes.
    // Returns false when the connection was closed.
    bool linger(Conn& c) {
        for (;;) {
            ssize_t n = ::recv(c.fd, readBuffer.data(), readBuffer.size(), 0);
            if (n > 0) {
                wipeMemory(readBuffer.data(), static_cast<std::size_t>(n));
                c.lingered += static_cast<std::size_t>(n);
                if (c.lingered > kLingerBytes) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            break;
        }
        closeConn(c.id);
        return false;
    }

    void dispatch(Conn& c, ServerRequest request) {
        const bool inFile = request.body.inFile();
        if (inFile && fileRunning >= limits.fileBodyHandlers) {
            // Handlers of bodies in files run a few at a time, so that large uploads can
            // neither take every handler thread nor fill the memory with mapped files.
            c.waiting = std::move(request);
            fileQueue.push_back(c.id);
            return;
        }
        if (inFile) ++fileRunning;
        c.fileLane = inFile;
        auto self = shared_from_this();
        const std::uint64_t id = c.id;
        // The answer is written by the handler's thread, as far as the socket takes it, when
        // nothing else is still to go out before it. The server's thread does not touch the
        // connection until the answer is posted, so the descriptor stays this connection's.
        const int directFd = !c.ssl && c.outPos >= c.out.size() ? c.fd : -1;
        // An answer given later goes through the server's thread like any other.
        std::weak_ptr<Shared> weak = self;
        auto deferral = std::make_shared<DeferredAnswer>([weak, id](ServerResponse response) {
            if (auto server = weak.lock())
                server->post(Answer{
                    id, HTTPRequestReader::serialize(response), false, false, {}, response.stream});
        });
        request.deferral = deferral;
        // Refused only if the pool is closed, which happens once no connection is left.
        pool->submit([self, id, inFile, directFd, deferral,
                      request = std::move(request)]() mutable {
            const bool hadBody = !request.body.empty();
            ServerResponse response;
            {
                const ServerRequest held = std::move(request);  // freed (and wiped) at the brace
                try {
                    response = self->handler(held);
                } catch (...) {
                    response = ServerResponse{500, {}, {}};
                }
            }
            // A body may have carried a PIN through this thread's registers and stack.
            if (hadBody) wipeStackAndRegisters(kHandlerStackWipe);
            if (deferral->taken()) {
                self->post(Answer{id, {}, inFile, false, std::move(deferral), {}});
                return;
            }
            Answer answer{
                id, HTTPRequestReader::serialize(response), inFile, false, {}, response.stream};
            if (directFd >= 0) writeDirectly(directFd, answer);
            self->post(std::move(answer));
        });
    }

    // Writes what the socket takes at once; leaves the rest in the answer.
    static void writeDirectly(int fd, Answer& answer) {
        std::size_t sent = 0;
        while (sent < answer.bytes.size()) {
            const ssize_t n = ::send(fd, answer.bytes.data() + sent, answer.bytes.size() - sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            answer.broken = true;
            break;
        }
        if (sent == answer.bytes.size() && !answer.stream) ::shutdown(fd, SHUT_WR);
        answer.bytes.erase(answer.bytes.begin(),
                           answer.bytes.begin() + static_cast<std::ptrdiff_t>(sent));
    }

    void startWaitingFileRequests() {
        while (fileRunning < limits.fileBodyHandlers && !fileQueue.empty()) {
            const std::uint64_t id = fileQueue.front();
            fileQueue.pop_front();
            auto it = conns.find(id);
            if (it == conns.end() || !it->second->waiting) continue;
            ServerRequest request = std::move(*it->second->waiting);
            it->second->waiting.reset();
            dispatch(*it->second, std::move(request));
        }
    }

    // Hands received bytes to the reader; returns false once the connection stops reading.
    bool received(Conn& c, std::size_t n) {
        const bool hadHead = c.reader->headRead();
        auto state =
            c.reader->feed(ByteView(reinterpret_cast<const std::uint8_t*>(readBuffer.data()), n));
        // The bytes may hold a secret (a form with the PIN): they do not stay behind, neither
        // in the read buffer nor in the registers that copied them.
        wipeMemory(readBuffer.data(), n);
        if (c.reader->headRead() && c.reader->expectsBody())
            wipeStackAndRegisters(kReaderStackWipe);
        if (hadHead) {
            c.bodyBytes += n;
        } else if (c.reader->headRead()) {
            c.bodyStart = Clock::now();
        }
        if (c.reader->takeContinue()) {
            ByteView interim = HTTPRequestReader::continueAnswer();
            c.out.insert(c.out.end(), interim.begin(), interim.end());
        }
        if (state == HTTPRequestReader::State::needMore) return true;
        if (state == HTTPRequestReader::State::rejected) {
            ServerResponse refusal;
            refusal.status = c.reader->rejectStatus();
            Bytes bytes = HTTPRequestReader::serialize(refusal);
            c.out.insert(c.out.end(), bytes.begin(), bytes.end());
            c.reader.reset();
            c.phase = Phase::writing;
            return false;
        }
        ServerRequest request = std::move(c.reader->request());
        request.remoteIsLoopback = c.peerLoopback;
        c.reader.reset();
        c.requestRead = true;
        c.phase = Phase::handling;
        dispatch(c, std::move(request));
        return false;
    }

    // Reads what is there; returns false when the connection was closed.
    bool read(Conn& c) {
        for (int round = 0; c.phase == Phase::reading; ++round) {
            if (c.ssl) {
                ERR_clear_error();
                int n =
                    SSL_read(c.ssl.get(), readBuffer.data(), static_cast<int>(readBuffer.size()));
                if (n > 0) {
                    c.lastActivity = Clock::now();
                    c.wantWrite = false;
                    received(c, static_cast<std::size_t>(n));
                    continue;
                }
                int e = SSL_get_error(c.ssl.get(), n);
                if (e == SSL_ERROR_WANT_READ) {
                    c.wantWrite = false;
                    return true;
                }
                if (e == SSL_ERROR_WANT_WRITE) {
                    c.wantWrite = true;
                    return true;
                }
                closeConn(c.id);
                return false;
            }
            if (round >= 4) return true;  // let the other connections have their turn
            ssize_t n = ::recv(c.fd, readBuffer.data(), readBuffer.size(), 0);
            if (n > 0) {
                c.lastActivity = Clock::now();
                received(c, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            // The peer ended its data (or the connection broke) before the request was whole.
            closeConn(c.id);
            return false;
        }
        return true;
    }

    // Returns false when the connection was closed.
    bool handshake(Conn& c) {
        ERR_clear_error();
        int r = SSL_do_handshake(c.ssl.get());
        if (r == 1) {
            c.phase = Phase::reading;
            c.wantWrite = false;
            if (!read(c)) return false;
            return c.out.empty() || flush(c) != Flush::closed;
        }
        int e = SSL_get_error(c.ssl.get(), r);
        if (e == SSL_ERROR_WANT_READ) {
            c.wantWrite = false;
        } else if (e == SSL_ERROR_WANT_WRITE) {
            c.wantWrite = true;
        } else {
            closeConn(c.id);
            return false;
        }
        return true;
    }

    void service(Conn& c, std::uint32_t revents) {
        if (c.ssl && (revents & EPOLLIN) &&
            (c.phase == Phase::handshake || c.phase == Phase::reading)) {
            c.lastActivity = Clock::now();
        }
        bool open = true;
        switch (c.phase) {
            case Phase::handshake:
                open = handshake(c);
                break;
            case Phase::reading:
                if (!c.out.empty() && flush(c) == Flush::closed) return;
                open = read(c) && (c.out.empty() || flush(c) != Flush::closed);
                break;
            case Phase::handling:
                if (c.deferred) {
                    if (revents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                        // The caller has gone while its answer was awaited: the work that
                        // waits for it is withdrawn.
                        auto deferred = std::move(c.deferred);
                        closeConn(c.id);
                        deferred->hangUp();
                        return;
                    }
                    if (!c.out.empty() && flush(c) == Flush::closed) return;
                    settle(c);
                    return;
                }
                // The peer sent more, ended its data or broke off while its handler runs: it is
                // not watched any more (the event would come again and again) until the answer
                // is there; an interim answer still due is written.
                if (!c.out.empty() && flush(c) == Flush::closed) return;
                watch(c.fd, c.id, c.outPos < c.out.size() ? EPOLLOUT : 0u, c.events);
                return;
            case Phase::writing:
                open = flush(c) != Flush::closed;
                break;
            case Phase::lingering:
                open = linger(c);
                break;
        }
        if (open) settle(c);
    }

    void takePosted() {
        std::vector<Answer> answers;
        {
            std::scoped_lock lock(postLock);
            answers.swap(posted);
        }
        for (auto& answer : answers) {
            if (answer.fileLane) --fileRunning;
            auto it = conns.find(answer.id);
            if (it == conns.end()) continue;
            Conn& c = *it->second;
            if (c.phase != Phase::handling) continue;
            if (answer.deferred) {
                // Parked until its answer comes: it costs a descriptor and its request, and
                // gives its place up, so that a long line of waiting requests cannot keep a
                // quick one (the health check) out.
                c.deferred = std::move(answer.deferred);
                release(c);
                settle(c);
                continue;
            }
            if (answer.broken) {
                closeConn(c.id);
                continue;
            }
            if (c.out.empty()) {
                c.out = std::move(answer.bytes);
                c.outPos = 0;
            } else {
                c.out.insert(c.out.end(), answer.bytes.begin(), answer.bytes.end());
            }
            if (answer.stream) {
                c.streamLeft = answer.stream->size();
                c.stream = std::move(answer.stream);
            }
            c.phase = Phase::writing;
            c.lastActivity = Clock::now();
            if (flush(c) != Flush::closed) settle(c);
        }
        startWaitingFileRequests();
    }

    // Closes the connections whose time is up. Their limits are seconds: a look every tenth of
    // a second is enough, and costs nothing per request.
    void expire() {
        const auto now = Clock::now();
        if (now < nextScan) return;
        nextScan = now + kScanInterval;
        std::vector<std::uint64_t> expired;
        for (auto& [id, c] : conns) {
            if (auto d = deadlineOf(*c); d && *d <= now) expired.push_back(id);
        }
        for (auto id : expired) closeConn(id);
    }

    // Names the thread, keeps SIGPIPE away from it and readies the read buffer.
    void prepareThread() {
        nameThread(label);
        // TLS writes go through write(2); a peer that went away must not raise SIGPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        readBuffer.resize(HTTPRequestReader::maxPiece);
    }

    // Watches the wake-up descriptor and every listener (a listener whose bind or listen failed
    // is reported instead).
    void watchWakeAndListeners() {
        {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = kWakeKey;
            ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev);
        }
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            if (listeners[i].pendingError != 0) {
                failListener(listeners[i], listeners[i].pendingError);
            } else {
                setListenerWatched(i, true);
            }
        }
    }

    // How long epoll_wait may wait: until the next look at the connections' deadlines or the
    // end of a pause of accepting, forever when neither is due.
    int waitTimeout() const {
        int timeout = -1;
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        if (!conns.empty()) next = nextScan;
        if (acceptPaused && (!next || acceptPausedUntil < *next)) next = acceptPausedUntil;
        if (next) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
            timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
        }
        return timeout;
    }

    // One event: a wake-up (answers posted by handlers), a listener ready or failed, or a
    // connection ready.
    void handleEvent(const epoll_event& event) {
        const std::uint64_t key = event.data.u64;
        const std::uint32_t revents = event.events;
        if (key == kWakeKey) {
            std::uint64_t count;
            [[maybe_unused]] auto r = ::read(wakeFd, &count, sizeof count);
            takePosted();
        } else if (key & kListenerKey) {
            const std::size_t index = static_cast<std::size_t>(key & ~kListenerKey);
            Listener& l = listeners[index];
            if (l.fd < 0) return;
            if (revents & (EPOLLERR | EPOLLHUP)) {
                int code = 0;
                socklen_t len = sizeof code;
                getsockopt(l.fd, SOL_SOCKET, SO_ERROR, &code, &len);
                failListener(l, code != 0 ? code : EIO);
            } else {
                accept(index);
            }
        } else {
            auto it = conns.find(key);
            if (it != conns.end()) service(*it->second, revents);
        }
    }

    // After the loop: drops posted answers, closes what is left and tells the registry of
    // stopped servers that this one has ended.
    void windDown() {
        {
            std::scoped_lock lock(postLock);
            loopEnded = true;
            posted.clear();
        }
        std::vector<std::uint64_t> all;
        for (auto& [id, c] : conns) {
            // A handler may still write on its connection: its descriptor is left open rather
            // than given to another connection under its hands.
            if (c->phase != Phase::handling) all.push_back(id);
        }
        for (auto id : all) closeConn(id);
        closeListeners();
        pool->close();
        std::scoped_lock lock(stopLock);
        loopDone = true;
        if (handedOver) {
            StoppedLoops& stopped = stoppedLoops();
            std::scoped_lock registry(stopped.lock);
            --stopped.running;
            stopped.ended.notify_all();
        }
    }

    // The server's thread: serves until stopped and the last connection has ended.
    void run() {
        prepareThread();
        watchWakeAndListeners();

        bool stopping = false;
        std::vector<epoll_event> events(256);
        for (;;) {
            if (!stopping && stopRequested.load()) {
                stopping = true;
                closeListeners();
            }
            if (stopping && conns.empty()) break;

            const int timeout = waitTimeout();
            int n = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), timeout);
            if (n < 0 && errno != EINTR) break;

            for (int k = 0; k < n; ++k) handleEvent(events[k]);
            if (acceptPaused && Clock::now() >= acceptPausedUntil) resumeAccepting();
            expire();
        }

        windDown();
    }
};

namespace {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNSPEC;
};

std::optional<Address> loopbackAddress(const std::string& host, std::uint16_t port) {
    Address a;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        if (!isLoopbackV4(v4)) return std::nullopt;
        auto& sin = reinterpret_cast<sockaddr_in&>(a.storage);
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr = v4;
        a.length = sizeof(sockaddr_in);
        a.family = AF_INET;
        return a;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (!isLoopbackV6(v6)) return std::nullopt;
        auto& sin6 = reinterpret_cast<sockaddr_in6&>(a.storage);
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        sin6.sin6_addr = v6;
        a.length = sizeof(sockaddr_in6);
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

}  // namespace

LocalHTTPServer::LocalHTTPServer(std::uint16_t port, std::vector<std::string> hosts,
                                 std::int64_t maxBody, Handler handler,
                                 std::optional<TLSOptions> tls, std::string label, Limits limits)
    : port_(port),
      hosts_(std::move(hosts)),
      maxBody_(maxBody),
      handler_(std::move(handler)),
      tls_(std::move(tls)),
      label_(std::move(label)),
      limits_(limits),
      readyState_(std::make_shared<ReadyState>()) {}

LocalHTTPServer::~LocalHTTPServer() {
    stop();
}

void LocalHTTPServer::start(FailureCallback onFailure) {
    std::scoped_lock lock(startLock_);
    if (shared_) return;
    auto s = std::make_shared<Shared>();
    s->maxBody = maxBody_;
    s->handler = handler_;
    s->limits = limits_;
    s->label = label_;
    s->onFailure = std::move(onFailure);
    s->ready = readyState_;

    if (tls_) {
        s->ctx = makeServerTLSContext(*tls_);
        if (!s->ctx) throw LocalHTTPServerError(localizedFormat("srv_tls_identity_unusable"));
    }
    s->budget = std::make_shared<BodyBudget>(static_cast<std::int64_t>(limits_.bodyMemory));
    s->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (s->wakeFd < 0 || s->epollFd < 0) {
        int e = errno;
        throw LocalHTTPServerError(errorText(e), e);
    }
    allowManyDescriptors();

    // Every host is checked before anything listens, so that a refusal leaves nothing open.
    for (const auto& host : hosts_) {
        if (!loopbackAddress(host, 0)) {
            throw LocalHTTPServerError(localizedFormat("srv_not_loopback_host", host));
        }
    }
    std::uint16_t listenPort = port_;
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
        Shared::Listener l;
        l.host = hosts_[i];
        l.primary = i == 0;
        l.port = listenPort;
        auto address = loopbackAddress(l.host, listenPort);
        if (!address) {
            throw LocalHTTPServerError(localizedFormat("srv_not_loopback_host", l.host));
        }
        l.fd = ::socket(address->family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (l.fd < 0) {
            int e = errno;
            if (l.primary) {
                throw LocalHTTPServerError(
                    l.host + ":" + std::to_string(listenPort) + " \u2014 " + errorText(e), e);
            }
            continue;  // no listener for this host; the others serve
        }
        int on = 1;
        setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // A connection is handed over once its first bytes are there: a peer that connects and
        // stays silent takes no place, and the first read finds the request.
        int defer = static_cast<int>(std::max<long long>(
            1, std::chrono::ceil<std::chrono::seconds>(limits_.headTimeout).count()));
        setsockopt(l.fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
        if (address->family == AF_INET6) {
            setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        }
        if (::bind(l.fd, reinterpret_cast<sockaddr*>(&address->storage), address->length) != 0 ||
            ::listen(l.fd, SOMAXCONN) != 0) {
            l.pendingError = errno;
        } else if (l.primary) {
            sockaddr_storage bound{};
            socklen_t len = sizeof bound;
            if (getsockname(l.fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
                listenPort = bound.ss_family == AF_INET6
                                 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
            }
            s->ready->boundPort = listenPort;
            s->setReady(true);
        }
        s->listeners.push_back(std::move(l));
    }

    s->pool = std::make_unique<HandlerPool>(limits_.handlerThreads, label_);
    // The thread keeps the state alive: a stop() called from the failure callback (on this
    // very thread) cannot join it, and the state must outlive it.
    s->loop = std::thread([s] { s->run(); });
    shared_ = std::move(s);
}

void LocalHTTPServer::stop() {
    std::shared_ptr<Shared> s;
    {
        std::scoped_lock lock(startLock_);
        s = std::move(shared_);
    }
    {
        std::scoped_lock lock(readyState_->readyLock);
        readyState_->readyValue = false;
    }
    if (!s) return;
    s->stopRequested = true;
    if (s->loop.get_id() == std::this_thread::get_id()) {
        // Called from the failure callback, on the server's own thread.
        s->closeListeners();
    } else {
        s->wake();
        std::unique_lock lock(s->stopLock);
        s->stopCv.wait(lock, [&] { return s->listenersClosed; });
    }
    // The thread serves the connections it has to their end and then ends on its own; it
    // holds the state it needs, and waitForStoppedServers() joins it.
    if (!s->loop.joinable()) return;
    StoppedLoops& stopped = stoppedLoops();
    std::scoped_lock lock(s->stopLock, stopped.lock);
    if (!s->loopDone) ++stopped.running;
    s->handedOver = true;
    stopped.threads.push_back(std::move(s->loop));
}

bool LocalHTTPServer::waitForStoppedServers(std::chrono::milliseconds limit) {
    StoppedLoops& stopped = stoppedLoops();
    std::vector<std::thread> threads;
    bool all;
    {
        std::unique_lock lock(stopped.lock);
        all = stopped.ended.wait_for(lock, limit, [&] { return stopped.running == 0; });
        if (!all) return false;
        threads.swap(stopped.threads);
    }
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
    return true;
}

bool LocalHTTPServer::ready() const {
    std::scoped_lock lock(readyState_->readyLock);
    return readyState_->readyValue;
}

std::uint16_t LocalHTTPServer::boundPort() const {
    return readyState_->boundPort.load();
}

bool LocalHTTPServer::isLoopback(std::string_view host) {
    if (host == "localhost") return true;
    std::string text(host);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return isLoopbackV4(v4);
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return isLoopbackV6(v6);
    return false;
}

bool LocalHTTPServer::isLoopbackHostHeader(std::string_view value) {
    std::string text = ServiceText::asciiLower(ServiceText::trim(value, false));
    std::string_view v(text);
    std::string_view host;
    std::string_view rest;
    if (!v.empty() && v.front() == '[') {
        std::size_t close = v.find(']');
        if (close == std::string_view::npos) return false;
        host = v.substr(0, close + 1);
        rest = v.substr(close + 1);
    } else {
        std::size_t colon = v.find(':');
        host = v.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : v.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':' || rest.size() > 6) return false;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9') return false;
        }
    }
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace tavremul
