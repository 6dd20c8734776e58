/*
 * One thread runs an epoll loop that accepts loopback connections and takes each through
 * handshake, reading, handling, writing and lingering, while a pool of other threads runs the
 * handlers. start() binds the sockets, builds the Shared state and gives the thread its own
 * reference to it, so the loop can outlive the server object. Other threads reach the loop through
 * post() and stop(), which leave their message under a lock or in a flag and then write to an
 * eventfd. stop() waits for the listeners to close, not for exchanges in progress. It moves the
 * thread into a process-wide registry, where waitForStoppedServers() joins it.
 */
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
#include "localservices/http/ServerState.h"
#include "localservices/http/ServerTLS.h"
#include "localservices/http/ServiceText.h"

namespace tavremul {

namespace {

using Clock = std::chrono::steady_clock;

// How often the time limits of the connections are checked.
constexpr std::chrono::milliseconds kScanInterval{100};
// How long accepting pauses when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptPause{100};

// strerror_r returns a char* in glibc's own form and an int in the POSIX form; overload resolution
// on that result picks the matching reader. The glibc form may return a static string and leave
// the buffer untouched, so here the result must be used and not the buffer.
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
    // Runs once per process, however many servers start. With a soft limit of 1024 and a hard
    // limit of 1048576 the soft limit becomes 65536; one that is already higher stays as it is. A
    // failure is ignored and leaves the old limit in force.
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
    // Guards `threads` and `running`. Code that also needs a server's stopLock takes that one
    // first, or takes both through one scoped_lock.
    std::mutex lock;
    std::condition_variable ended;
    std::vector<std::thread> threads;
    std::size_t running = 0;  // registered threads that have not ended their work yet
};

StoppedLoops& stoppedLoops() {
    // Loop threads may still use the registry while static objects are being destroyed, and
    // destroying a std::thread that is still joinable would end the process.
    static StoppedLoops* shared = new StoppedLoops();  // never destroyed
    return *shared;
}

}  // namespace

// The second argument to the base is a symbolic code: "listener_failed" without an errno,
// otherwise the errno's name such as "EADDRINUSE", or its number as text when it has no name.
LocalHTTPServerError::LocalHTTPServerError(std::string message, int code)
    : Error(std::move(message),
            code == 0 ? "listener_failed"
                      : (strerrorname_np(code) ? strerrorname_np(code) : std::to_string(code))),
      code_(code) {}

// Runs when the last reference goes, which can be the loop thread's own. Listeners closed earlier
// have fd -1 and are skipped, so no descriptor is closed twice.
LocalHTTPServer::Shared::~Shared() {
    for (auto& l : listeners) {
        if (l.fd >= 0) ::close(l.fd);
    }
    if (wakeFd >= 0) ::close(wakeFd);
    if (epollFd >= 0) ::close(epollFd);
}

void LocalHTTPServer::Shared::setReady(bool value) {
    std::scoped_lock lock(ready->readyLock);
    ready->readyValue = value;
}

// Wakes that come before the loop reads the eventfd add up to one event. The result can be
// ignored: a write refused because the counter is full means the descriptor is readable already.
void LocalHTTPServer::Shared::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wakeFd, &one, sizeof one);
}

void LocalHTTPServer::Shared::post(Answer answer) {
    {
        // windDown() sets loopEnded and empties the queue under this same lock, so an answer is
        // either queued before that or dropped here, and none is left in a queue that nobody
        // reads.
        std::scoped_lock lock(postLock);
        if (loopEnded) return;
        posted.push_back(std::move(answer));
    }
    wake();
}

// `current` is the mask epoll holds for the descriptor, with 0 meaning not registered. Going from
// 0 to EPOLLIN adds it, from EPOLLIN to EPOLLOUT modifies it, and to 0 removes it. Removal matters
// because epoll reports errors and hang-ups even for an empty mask, which would wake the loop
// again and again.
void LocalHTTPServer::Shared::watch(int fd, std::uint64_t key, std::uint32_t events,
                                    std::uint32_t& current) {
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

// The key is the listener's index with the kListenerKey bit set, which lets handleEvent() tell it
// from a connection id. Nothing here remembers whether the listener is watched; callers keep that
// straight through `paused` and `acceptPaused`. A closed listener is skipped.
void LocalHTTPServer::Shared::setListenerWatched(std::size_t index, bool on) {
    Listener& l = listeners[index];
    if (l.fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerKey | index;
    ::epoll_ctl(epollFd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, l.fd, &ev);
}

// Derives the mask from the phase and the unsent output alone. Under TLS a read can need the
// socket writable and a write can need it readable, which is why both wantWrite and wantRead
// count.
std::uint32_t LocalHTTPServer::Shared::eventsFor(const Conn& c) const {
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

// The moment expire() may close the connection. While a handler runs there is none, since a
// handler may take as long as it needs.
std::optional<LocalHTTPServer::Shared::Clock::time_point> LocalHTTPServer::Shared::deadlineOf(
    const Conn& c) const {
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
        // acceptedAt does not move, so a peer that sends its head a byte at a time keeps renewing
        // the idle limit but still meets the head limit.
        return std::min(idle, c.acceptedAt + limits.headTimeout);
    }
    // The body must keep up its average rate once the grace time has passed.
    const auto rate = std::max<std::uint64_t>(limits.minBodyRate, 1);
    // Each received byte earns time. At a minimum rate of 1000 bytes a second, 50000 bytes earn 50
    // s; with a grace of 10 s the body may run until bodyStart plus 60 s, unless the idle limit
    // comes first. The cap on bodyBytes keeps the multiplication by 1000000 from wrapping, and the
    // rate of at least 1 avoids a division by zero.
    const auto earned = std::chrono::microseconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(c.bodyBytes, UINT64_MAX / 1000000) * 1000000 / rate));
    return std::min(
        idle, c.bodyStart + limits.bodyGrace + std::chrono::duration_cast<Clock::duration>(earned));
}

// Brings epoll in line with the connection. It has to follow a change of phase, of unsent output
// or of the want flags, or the loop waits for the wrong event.
void LocalHTTPServer::Shared::settle(Conn& c) {
    watch(c.fd, c.id, eventsFor(c), c.events);
}

// Gives the connection's place back, once only: `counted` makes a second call harmless, as when
// evictOne() has released a connection that closeConn() later closes. If the listener was paused
// for want of places it is watched again. During a general accept pause only `paused` is cleared,
// and resumeAccepting() then restores the watch.
void LocalHTTPServer::Shared::release(Conn& c) {
    if (!c.counted) return;
    c.counted = false;
    Listener& l = listeners[c.listener];
    --l.active;
    if (l.paused && l.active < limits.maxConnections) {
        l.paused = false;
        if (!acceptPaused) setListenerWatched(c.listener, true);
    }
}

// Takes an id because the connection may be gone already, in which case nothing happens. After the
// call any reference to the Conn is dangling.
void LocalHTTPServer::Shared::closeConn(std::uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    // Closing the descriptor ends its epoll watch as well.
    release(c);
    ::close(c.fd);
    // Destroys the Conn with its TLS state. SSL_set_fd() does not make OpenSSL the owner of the
    // descriptor, so the close above is the only one.
    conns.erase(it);
}

// Only the first host's listener counts as the server's failure: it clears ready and calls
// onFailure, on the loop thread. Another host's listener is closed without a report and the rest
// go on serving.
void LocalHTTPServer::Shared::failListener(Listener& l, int code) {
    if (l.primary) {
        setReady(false);
        if (onFailure) {
            Failure failure;
            failure.text = l.host + ":" + std::to_string(l.port) + " \u2014 " + errorText(code);
            failure.addressInUse = code == EADDRINUSE;
            onFailure(failure);
        }
    }
    // Tested after the callback on purpose: the callback may call stop(), which closes the
    // listeners on this thread and leaves fd at -1.
    if (l.fd >= 0) {
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, l.fd, nullptr);
        ::close(l.fd);
    }
    l.fd = -1;
}

// May run several times, from stop() inside the failure callback, from run() and from windDown().
// Later passes find each fd at -1 and only repeat the signal that stop() waits for.
void LocalHTTPServer::Shared::closeListeners() {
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

// Frees a place on this listener by giving up the connection that has waited longest without
// completing its request head. Returns false, changing nothing, when each counted connection is
// past its head.
bool LocalHTTPServer::Shared::evictOne(std::size_t index) {
    Conn* oldest = nullptr;
    // The search only picks a candidate; closing inside the loop would erase from the map being
    // walked.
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
    // The place is free from here on, although the connection keeps its descriptor until the 503
    // is written. Active counts can therefore be lower than the number of open connections.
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
    // flush() may have closed the connection, and then there is nothing left to settle.
    if (flush(*oldest) != Flush::closed) settle(*oldest);
    return true;
}

// Takes connections until the listen queue is empty, the places run out or accepting fails. The
// listener is looked at afresh in each round because its count and descriptor can change within
// one.
void LocalHTTPServer::Shared::accept(std::size_t index) {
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
                // Without this the listener would stay readable and epoll_wait would return at
                // once, over and over. release() turns the watch on again.
                setListenerWatched(index, false);
                return;
            }
        }
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd =
            ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) return;
            // These errors concern a single connection or an interrupted call, so the next one is
            // tried.
            if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                // Out of descriptors or memory: stop accepting for a moment; the waiting
                // connections stay in the listen queue.
                pauseAccepting();
                return;
            }
            // Any other error is taken to mean that the listening socket itself no longer works.
            failListener(l, e);
            return;
        }
        if (ctx) {
            // TLS writes an answer as several records: none may wait for an ACK.
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        auto c = std::make_unique<Conn>();
        // Connections are keyed by id because a closed descriptor's number can be given out again
        // at once. An event fetched earlier for a closed connection then finds no entry instead of
        // hitting a newcomer.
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
            // The connection is neither in the map nor counted yet, so closing the descriptor is
            // all the undoing it needs.
            if (!c->ssl || SSL_set_fd(c->ssl.get(), fd) != 1) {
                ::close(fd);
                // OpenSSL's error queue belongs to the thread; an entry left behind could be
                // mistaken for the failure of another connection's next TLS call.
                ERR_clear_error();
                continue;
            }
            SSL_set_accept_state(c->ssl.get());
            c->phase = Phase::handshake;
        }
        ++l.active;
        // Taken before the pointer moves into the map. The Conn stays at its address there, but
        // service() may close it, so `ref` is not touched afterwards.
        Conn& ref = *c;
        conns.emplace(c->id, std::move(c));
        // Bytes that came with the connection are read at once.
        service(ref, EPOLLIN);
    }
}

// Stops watching the listeners of all hosts, since the shortage is the whole process's. Left
// watched, a queue that cannot be accepted from would keep the loop spinning. Listeners already
// paused for want of places are off and stay as they are.
void LocalHTTPServer::Shared::pauseAccepting() {
    if (acceptPaused) return;
    acceptPaused = true;
    acceptPausedUntil = Clock::now() + kAcceptPause;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        if (!listeners[i].paused) setListenerWatched(i, false);
    }
}

void LocalHTTPServer::Shared::resumeAccepting() {
    acceptPaused = false;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        if (!listeners[i].paused) setListenerWatched(i, true);
    }
}

// Closes connections past their deadline. The scan is limited to one per kScanInterval, so a
// connection can outlive its deadline by about 100 ms. Ids are collected first because closeConn()
// erases from the map.
void LocalHTTPServer::Shared::expire() {
    const auto now = Clock::now();
    if (now < nextScan) return;
    nextScan = now + kScanInterval;
    std::vector<std::uint64_t> expired;
    for (auto& [id, c] : conns) {
        if (auto d = deadlineOf(*c); d && *d <= now) expired.push_back(id);
    }
    for (auto id : expired) closeConn(id);
}

void LocalHTTPServer::Shared::prepareThread() {
    nameThread(label);
    // TLS writes go through write(2); a peer that went away must not raise SIGPIPE.
    sigset_t pipe;
    // The mask belongs to the calling thread, so this must run on the loop thread and leaves the
    // rest of the process alone.
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    readBuffer.resize(HTTPRequestReader::maxPiece);
}

void LocalHTTPServer::Shared::watchWakeAndListeners() {
    {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeKey;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev);
    }
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        // A failed bind or listen was only noted by start(). It is reported here, so that an
        // address in use reaches the caller through onFailure and not as an exception.
        if (listeners[i].pendingError != 0) {
            failListener(listeners[i], listeners[i].pendingError);
        } else {
            setListenerWatched(i, true);
        }
    }
}

// Without connections or an accept pause the result is -1 and the loop sleeps until an event.
// Otherwise it is the time to the next scan or to the end of the pause, whichever is sooner.
int LocalHTTPServer::Shared::waitTimeout() const {
    int timeout = -1;
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    if (!conns.empty()) next = nextScan;
    if (acceptPaused && (!next || acceptPausedUntil < *next)) next = acceptPausedUntil;
    if (next) {
        // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the moment came. A
        // moment already past gives a negative number, which is raised to 0.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
    }
    return timeout;
}

void LocalHTTPServer::Shared::handleEvent(const epoll_event& event) {
    const std::uint64_t key = event.data.u64;
    const std::uint32_t revents = event.events;
    if (key == kWakeKey) {
        std::uint64_t count;
        // Reading resets the counter, or the event would repeat for ever. It comes before
        // takePosted() so that an answer posted in between makes the descriptor readable again and
        // is not missed.
        [[maybe_unused]] auto r = ::read(wakeFd, &count, sizeof count);
        takePosted();
    } else if (key & kListenerKey) {
        const std::size_t index = static_cast<std::size_t>(key & ~kListenerKey);
        Listener& l = listeners[index];
        // An earlier event of the same batch may have closed this listener.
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

// Ends the loop's work in a fixed order: refuse further answers, close connections and listeners,
// close the pool, then report the end. After an ordinary stop the map is already empty;
// connections are left here only when epoll_wait failed.
void LocalHTTPServer::Shared::windDown() {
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
    // If stop() came first it has counted this thread as running, and the count is taken back
    // here. If not, stop() later sees loopDone and does not count it. Both sides decide under
    // stopLock, so the count stays right in either order.
    if (handedOver) {
        StoppedLoops& stopped = stoppedLoops();
        std::scoped_lock registry(stopped.lock);
        --stopped.running;
        stopped.ended.notify_all();
    }
}

// The thread's whole life. Once a stop is asked for, it closes the listeners at the top of the
// next round, keeps serving the connections it has, and leaves when the last is gone.
void LocalHTTPServer::Shared::run() {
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
        // An interrupted wait gives n = -1, so the event loop below runs zero times and the timed
        // work still gets its turn.
        if (n < 0 && errno != EINTR) break;

        for (int k = 0; k < n; ++k) handleEvent(events[k]);
        if (acceptPaused && Clock::now() >= acceptPausedUntil) resumeAccepting();
        expire();
    }

    windDown();
}

namespace {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNSPEC;
};

// Reads numeric addresses only and gives nothing for others, so a name such as "localhost" is
// refused by start() even though isLoopback() accepts it.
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

// Opens nothing. The settings stay in the object and start() copies them, so a stopped server can
// be started again. The ready state is made here so that ready() and boundPort() work before a
// start and after a stop.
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

// Returns without waiting for exchanges in progress, so the handler, and whatever it refers to,
// may still be in use afterwards.
LocalHTTPServer::~LocalHTTPServer() {
    stop();
}

void LocalHTTPServer::start(FailureCallback onFailure) {
    // Held until the loop thread and shared_ are both set. A failure callback that fires at once
    // and calls stop() waits here and then finds a complete state.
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
        // Lets the port be bound again while connections of an earlier server on it are still open
        // or in TIME_WAIT.
        setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // A connection is handed over once its first bytes are there: a peer that connects and
        // stays silent takes no place, and the first read finds the request.
        int defer = static_cast<int>(std::max<long long>(
            1, std::chrono::ceil<std::chrono::seconds>(limits_.headTimeout).count()));
        // The option counts whole seconds, so the limit is rounded up: 1500 ms gives 2. At least 1
        // is passed because 0 would switch the option off.
        setsockopt(l.fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
        if (address->family == AF_INET6) {
            setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        }
        if (::bind(l.fd, reinterpret_cast<sockaddr*>(&address->storage), address->length) != 0 ||
            ::listen(l.fd, SOMAXCONN) != 0) {
            // The listener is kept with its error, and the loop thread reports it.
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
            // The socket is listening by now, so connections that arrive before the loop thread
            // runs wait in the listen queue.
            s->setReady(true);
        }
        // Positions in this vector serve as epoll keys and as Conn::listener, so it must not
        // change once the loop runs. They can differ from positions in hosts_ when a host was
        // skipped.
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
        // Moving the pointer out makes a second stop() find nothing to do and lets start() begin
        // afresh.
        s = std::move(shared_);
    }
    {
        std::scoped_lock lock(readyState_->readyLock);
        readyState_->readyValue = false;
    }
    if (!s) return;
    // Set before the wake, so that the loop sees the request when it comes round.
    s->stopRequested = true;
    if (s->loop.get_id() == std::this_thread::get_id()) {
        // Called from the failure callback, on the server's own thread.
        s->closeListeners();
    } else {
        s->wake();
        std::unique_lock lock(s->stopLock);
        // On return the port is closed. On the loop's own thread this wait would never end, since
        // that thread is the one that closes the listeners.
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

// Waits until the registered loops have finished their work, then joins them. On a timeout it
// returns false and leaves the threads registered for a later call.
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
    // `running` drops shortly before a thread really ends, so the join still waits for its last
    // steps. It happens outside the lock, on threads this call alone holds. A thread cannot join
    // itself and is detached instead.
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

// stop() does not reset the port, so the last one bound can still be read afterwards.
std::uint16_t LocalHTTPServer::boundPort() const {
    return readyState_->boundPort.load();
}

// Takes a bare host: any 127.x.x.x address, ::1, a mapped loopback address or exactly "localhost".
// Brackets or a port make it false. The copy gives inet_pton the terminating NUL that a view need
// not have.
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
        // Six characters are a colon and up to five digits, so ":65535" fits and ":123456" does
        // not.
        if (rest.front() != ':' || rest.size() > 6) return false;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9') return false;
        }
    }
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace tavremul
