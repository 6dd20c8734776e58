/*
 * Serves HTTP, optionally over TLS, on loopback addresses with one polling thread and a pool of
 * handler threads. start() opens the sockets and launches the polling thread, which accepts
 * connections, reads one request from each and passes it to the pool. The answer comes back
 * through a locked list and an eventfd, is written by the polling thread, and the connection then
 * lingers briefly before it is closed. Connection state belongs to the polling thread alone and
 * needs no lock. The shared state is reference-counted because a handler may outlive stop().
 */
#include "localservices/LocalHTTPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <thread>

#include "foundation/Localization.h"
#include "localservices/ServiceText.h"

namespace tavremul {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes a closing connection may still read and discard before it is cut.
constexpr std::size_t kLingerBytes = 1 << 20;
// How long stopping waits for handlers that are about to end before leaving them to finish
// on their own.
constexpr std::chrono::milliseconds kJoinGrace{250};
// How long accepting pauses when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptPause{100};

// strerror_r has two forms: the GNU one returns the text, which may lie outside the buffer, and
// the POSIX one returns an int and fills the buffer. Overload resolution on the return type picks
// the matching function at compile time.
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

void nameThread(const std::string& label) {
    // Linux allows 15 bytes plus the terminating zero and refuses longer names outright, so the
    // label is cut: 20 characters become the first 15.
    std::string name = label.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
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

// A pool of at most `maxThreads` handler threads, made as work comes. Closing it drops work
// that has not started, joins the idle threads and lets busy ones finish on their own (a
// handler may wait for a person or a card; closing must not wait for it).
class HandlerPool {
public:
    HandlerPool(std::size_t maxThreads, std::string label)
        : state_(std::make_shared<State>()),
          max_(std::max<std::size_t>(1, maxThreads)),
          label_(std::move(label)) {}
    ~HandlerPool() { close(); }
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    // Queues a task and returns false once the pool is closing; the task is then discarded without
    // being run.
    bool submit(std::function<void()> task) {
        std::scoped_lock lock(state_->mutex);
        if (state_->closing) return false;
        state_->queue.push_back(std::move(task));
        // A woken worker lowers `idle` only after it gets the mutex, so idle workers are compared
        // with all queued tasks. With one idle worker, a first task adds no thread; a second one
        // queued before that worker wakes gives 1 < 2 and adds one.
        if (state_->idle < state_->queue.size() && state_->workers.size() < max_) {
            auto& worker = state_->workers.emplace_back();
            // The mutex is held here, so the new thread cannot go past its first lock before
            // `worker.thread` has been assigned.
            worker.thread = std::thread(&HandlerPool::work, state_, &worker, label_);
        }
        state_->cv.notify_one();
        return true;
    }

    void close() {
        // Declared outside the locked block so that the dropped tasks, and whatever they captured,
        // are destroyed after the mutex is released.
        std::deque<std::function<void()>> dropped;
        std::vector<std::thread> toJoin;
        {
            std::unique_lock lock(state_->mutex);
            if (state_->closing) return;
            state_->closing = true;
            dropped.swap(state_->queue);
            state_->cv.notify_all();
            // Handlers that are just handing over their answer end at once; give them a moment
            // so that they can be joined, but never wait for one that waits for a person.
            auto noneBusy = [&] {
                for (const auto& worker : state_->workers) {
                    if (worker.busy) return false;
                }
                return true;
            };
            // Waiting releases the mutex, which lets workers finish their task, clear `busy` and
            // notify. If some are still busy after the grace time, the loop below sorts each
            // worker by its flag.
            state_->cv.wait_for(lock, kJoinGrace, noneBusy);
            for (auto& worker : state_->workers) {
                if (worker.busy)
                    worker.thread.detach();
                else
                    toJoin.push_back(std::move(worker.thread));
            }
        }
        for (auto& t : toJoin) t.join();
    }

private:
    struct Worker {
        std::thread thread;
        bool busy = false;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::function<void()>> queue;
        // A list, because each thread keeps a pointer to its own element; adding workers must not
        // move the existing ones.
        std::list<Worker> workers;
        std::size_t idle = 0;
        bool closing = false;
    };

    // Static and given its own reference to the state, so a detached worker can finish after the
    // pool object is gone. `self` points into that same state and lives as long.
    static void work(std::shared_ptr<State> state, Worker* self, std::string label) {
        nameThread(label);
        std::unique_lock lock(state->mutex);
        for (;;) {
            ++state->idle;
            state->cv.wait(lock, [&] { return state->closing || !state->queue.empty(); });
            --state->idle;
            if (state->closing) return;
            auto task = std::move(state->queue.front());
            state->queue.pop_front();
            self->busy = true;
            lock.unlock();
            task();
            // Released before the mutex is taken again. The task may hold the last reference to
            // the server state, whose destructor destroys the pool, and close() locks this very
            // mutex.
            task = nullptr;
            lock.lock();
            self->busy = false;
            // Wakes close(), which may be waiting in its grace period for the last busy worker.
            if (state->closing) state->cv.notify_all();
        }
    }

    std::shared_ptr<State> state_;
    std::size_t max_;
    std::string label_;
};

}  // namespace

// Held by both the server object and its running state, so ready() and boundPort() can be answered
// without touching `shared_`, before start() and after stop() as well.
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
        // Open connections accepted from this listener. The connection limit is compared with this
        // count, so it applies to each listener separately, not to the sum.
        std::size_t active = 0;
    };

    // A connection moves through these in order and never back. Plain connections begin at
    // `reading`, and a rejected request goes from `reading` straight to `writing`. An error or a
    // passed deadline can close it earlier.
    enum class Phase { handshake, reading, handling, writing, lingering };

    struct Conn {
        // Never reused while the server runs, unlike descriptors. An answer arriving late for a
        // closed connection therefore finds nothing instead of reaching a newer one with the same
        // descriptor.
        std::uint64_t id = 0;
        int fd = -1;
        SSL* ssl = nullptr;
        // An index into `listeners`. It stays valid because the vector is not changed once the
        // thread runs; a failed listener keeps its place with `fd` at -1.
        std::size_t listener = 0;
        bool peerLoopback = false;
        Phase phase = Phase::reading;
        std::unique_ptr<HTTPRequestReader> reader;
        Bytes out;
        std::size_t outPos = 0;
        bool wantWrite = false;  // TLS needs the socket writable to go on reading
        bool wantRead = false;   // TLS needs the socket readable to go on writing
        Clock::time_point lastActivity;
        // Fixed when lingering starts and not moved by incoming data, so a peer that keeps sending
        // cannot extend it.
        Clock::time_point lingerDeadline;
        std::size_t lingered = 0;
    };

    enum class Flush { done, pending, closed };

    std::int64_t maxBody = 0;
    Handler handler;
    Limits limits;
    std::string label;
    FailureCallback onFailure;
    std::shared_ptr<ReadyState> ready;
    SSL_CTX* ctx = nullptr;
    int wakeFd = -1;
    std::vector<Listener> listeners;

    std::atomic<bool> stopping{false};
    std::mutex postLock;
    std::vector<std::pair<std::uint64_t, Bytes>> posted;
    // Guarded by `postLock`, like `posted`. Once it is true, nobody will collect answers any more,
    // so post() drops them.
    bool loopEnded = false;

    std::thread loop;
    std::unique_ptr<HandlerPool> pool;

    // This and the fields below are used by the server's thread only.
    std::map<std::uint64_t, std::unique_ptr<Conn>> conns;
    std::uint64_t nextId = 1;
    std::vector<char> readBuffer;
    Clock::time_point acceptPausedUntil{};

    // Runs when the last reference goes, which can be on a handler thread. The eventfd has to stay
    // open until then because a handler may still be in wake(). It also cleans up when start()
    // throws halfway.
    ~Shared() {
        for (auto& l : listeners) {
            if (l.fd >= 0) ::close(l.fd);
        }
        if (wakeFd >= 0) ::close(wakeFd);
        if (ctx) SSL_CTX_free(ctx);
    }

    void setReady(bool value) {
        std::scoped_lock lock(ready->readyLock);
        ready->readyValue = value;
    }

    void wake() {
        // The eventfd adds each written number to a counter, so several wakes before the next read
        // merge into one. Nothing is lost, because takePosted() collects the whole list.
        std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(wakeFd, &one, sizeof one);
    }

    // A handler's answer, handed to the server's thread to be written.
    void post(std::uint64_t id, Bytes bytes) {
        {
            std::scoped_lock lock(postLock);
            if (loopEnded) return;
            posted.emplace_back(id, std::move(bytes));
        }
        wake();
    }

    // Takes a listener out of service. Only the primary one, the first host, affects readiness and
    // reaches the callback; another host that fails is closed quietly while the rest go on
    // serving.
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
        if (l.fd >= 0) ::close(l.fd);
        l.fd = -1;
    }

    // Destroys the connection, so a reference to it is dangling afterwards. Callers must return at
    // once or report the closing to their own caller. An unknown id is ignored.
    void closeConn(std::uint64_t id) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        Conn& c = *it->second;
        if (c.ssl) SSL_free(c.ssl);
        ::close(c.fd);
        --listeners[c.listener].active;
        conns.erase(it);
    }

    // Takes connections until the queue is empty, which the non-blocking listener reports as
    // EAGAIN.
    void accept(std::size_t index) {
        Listener& l = listeners[index];
        for (;;) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            int fd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                int e = errno;
                if (e == EAGAIN || e == EWOULDBLOCK) return;
                // These concern a single connection attempt or an interrupted call, not the
                // listener, so the next one is tried.
                if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
                if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                    // The waiting connection stays in the queue and keeps the listener readable.
                    // Without a pause, poll() would return immediately and the thread would spin
                    // until resources were freed.
                    acceptPausedUntil = Clock::now() + kAcceptPause;
                    return;
                }
                failListener(l, e);
                return;
            }
            // Accepted and closed at once rather than left waiting, so the peer learns immediately
            // that it is not served.
            if (l.active >= limits.maxConnections) {
                ::close(fd);
                continue;
            }
            auto c = std::make_unique<Conn>();
            c->id = nextId++;
            c->fd = fd;
            c->listener = index;
            c->peerLoopback = isLoopbackPeer(peer);
            c->reader = std::make_unique<HTTPRequestReader>(maxBody);
            c->lastActivity = Clock::now();
            if (ctx) {
                c->ssl = SSL_new(ctx);
                if (!c->ssl || SSL_set_fd(c->ssl, fd) != 1) {
                    if (c->ssl) SSL_free(c->ssl);
                    ::close(fd);
                    ERR_clear_error();
                    continue;
                }
                SSL_set_accept_state(c->ssl);
                c->phase = Phase::handshake;
            }
            // Counted only now that nothing can fail any more; closeConn() does the matching
            // decrement.
            ++l.active;
            conns.emplace(c->id, std::move(c));
        }
    }

    // Writes what is pending; a finished answer moves the connection to its lingering close.
    Flush flush(Conn& c) {
        // One call may take only part of the data: with 1000 bytes and 600 accepted, `outPos`
        // becomes 600 and the next call offers the remaining 400.
        while (c.outPos < c.out.size()) {
            const std::size_t left = c.out.size() - c.outPos;
            if (c.ssl) {
                // SSL_get_error() also looks at this thread's error queue. An entry left over from
                // another connection would make a plain "try again" look like a fatal error.
                ERR_clear_error();
                // SSL_write() takes its length as an int, so a piece is capped at 1 << 30 bytes;
                // the loop sends the rest.
                int n = SSL_write(c.ssl, c.out.data() + c.outPos,
                                  static_cast<int>(std::min<std::size_t>(left, 1 << 30)));
                if (n > 0) {
                    c.outPos += static_cast<std::size_t>(n);
                    c.lastActivity = Clock::now();
                    c.wantRead = false;
                    continue;
                }
                int e = SSL_get_error(c.ssl, n);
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
        // An interim "continue" answer is also sent from here while the phase is still `reading`
        // or `handling`; only a final answer may start the closing.
        if (c.phase == Phase::writing) beginLinger(c);
        return Flush::done;
    }

    // Ends our sending side but keeps reading. Closing a socket with unread input makes TCP send a
    // reset, which can destroy the answer before the peer has read it.
    void beginLinger(Conn& c) {
        if (c.ssl) {
            ERR_clear_error();
            SSL_shutdown(c.ssl);
            ERR_clear_error();
        }
        ::shutdown(c.fd, SHUT_WR);
        c.phase = Phase::lingering;
        c.lingerDeadline = Clock::now() + limits.lingerTimeout;
    }

    // Reads and discards what the peer still sends after its answer, until it closes.
    void linger(Conn& c) {
        for (;;) {
            // Reads the raw socket even under TLS: the bytes are thrown away, so they need no
            // decryption.
            ssize_t n = ::recv(c.fd, readBuffer.data(), readBuffer.size(), 0);
            if (n > 0) {
                c.lingered += static_cast<std::size_t>(n);
                if (c.lingered > kLingerBytes) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            break;
        }
        closeConn(c.id);
    }

    // Hands received bytes to the reader; returns false once the connection stops reading.
    bool received(Conn& c, std::size_t n) {
        auto state =
            c.reader->feed(ByteView(reinterpret_cast<const std::uint8_t*>(readBuffer.data()), n));
        // Queued before a refusal or the real answer is added to `out`, so the peer sees the
        // interim answer first.
        if (c.reader->takeContinue()) {
            ByteView interim = HTTPRequestReader::continueAnswer();
            c.out.insert(c.out.end(), interim.begin(), interim.end());
        }
        if (state == HTTPRequestReader::State::needMore) return true;
        if (state == HTTPRequestReader::State::rejected) {
            HTTPResponse refusal;
            refusal.status = c.reader->rejectStatus();
            Bytes bytes = HTTPRequestReader::serialize(refusal);
            c.out.insert(c.out.end(), bytes.begin(), bytes.end());
            c.phase = Phase::writing;
            return false;
        }
        HTTPRequest request = std::move(c.reader->request());
        // Taken from the accepted socket address, not from anything the request says about itself.
        request.remoteIsLoopback = c.peerLoopback;
        // The connection carries one request. Without a reader nothing more is parsed, and later
        // input waits in the socket until lingering discards it.
        c.reader.reset();
        c.phase = Phase::handling;
        // The task owns the server state and knows the connection only by id, since the connection
        // may be gone before the handler returns.
        auto self = shared_from_this();
        const std::uint64_t id = c.id;
        // Refused only while the server stops; the connection then ends with the others.
        pool->submit([self, id, request = std::move(request)] {
            HTTPResponse response;
            try {
                // Runs on a pool thread, so the handler can be called for several requests at
                // once. An exception leaving the thread would end the process, hence the 500
                // answer.
                response = self->handler(request);
            } catch (...) {
                response = HTTPResponse{500, {}, {}};
            }
            self->post(id, HTTPRequestReader::serialize(response));
        });
        return false;
    }

    // Reads what is there; returns false when the connection was closed.
    bool read(Conn& c) {
        for (int round = 0; c.phase == Phase::reading; ++round) {
            // TLS input is read until OpenSSL asks for more and is not subject to the round limit
            // below. Decrypted bytes can remain inside OpenSSL, where poll() does not see them, so
            // stopping early could leave a request lying there.
            if (c.ssl) {
                ERR_clear_error();
                int n = SSL_read(c.ssl, readBuffer.data(), static_cast<int>(readBuffer.size()));
                if (n > 0) {
                    c.lastActivity = Clock::now();
                    c.wantWrite = false;
                    received(c, static_cast<std::size_t>(n));
                    continue;
                }
                int e = SSL_get_error(c.ssl, n);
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
        // Reached when received() has moved the phase on, either to a handler or to a refusal
        // waiting in `out`.
        return conns.count(c.id) != 0;
    }

    void handshake(Conn& c) {
        ERR_clear_error();
        int r = SSL_do_handshake(c.ssl);
        if (r == 1) {
            c.phase = Phase::reading;
            c.wantWrite = false;
            // The request may have arrived together with the last handshake message and already be
            // in OpenSSL's buffer. Waiting for poll() first could then wait in vain.
            if (read(c) && !c.out.empty()) flush(c);
            return;
        }
        int e = SSL_get_error(c.ssl, r);
        if (e == SSL_ERROR_WANT_READ) {
            c.wantWrite = false;
        } else if (e == SSL_ERROR_WANT_WRITE) {
            c.wantWrite = true;
        } else {
            closeConn(c.id);
        }
    }

    // Errors and hang-ups in `revents` are not examined here: the read or write for the current
    // phase runs into them and closes the connection.
    void service(Conn& c, short revents) {
        if (c.ssl && (revents & POLLIN) &&
            (c.phase == Phase::handshake || c.phase == Phase::reading)) {
            // Handshake steps deliver no data that would count as activity elsewhere, so incoming
            // TLS traffic is noted here to keep the idle limit from cutting a handshake that is
            // progressing.
            c.lastActivity = Clock::now();
        }
        switch (c.phase) {
            case Phase::handshake:
                handshake(c);
                return;
            case Phase::reading:
                // An interim answer may still be pending. If sending it closes the connection, `c`
                // no longer exists and must not be read.
                if (!c.out.empty() && flush(c) == Flush::closed) return;
                if (read(c) && !c.out.empty()) flush(c);
                return;
            case Phase::handling:
                if (!c.out.empty()) flush(c);
                return;
            case Phase::writing:
                flush(c);
                return;
            case Phase::lingering:
                linger(c);
                return;
        }
    }

    short eventsFor(const Conn& c) const {
        const bool pending = c.outPos < c.out.size();
        switch (c.phase) {
            case Phase::handshake:
                return static_cast<short>(POLLIN | (c.wantWrite ? POLLOUT : 0));
            case Phase::reading:
                return static_cast<short>(POLLIN | ((pending || c.wantWrite) ? POLLOUT : 0));
            case Phase::handling:
                // With no output left there is nothing to wait for: more input is not wanted until
                // the handler has answered.
                return pending ? static_cast<short>(POLLOUT) : static_cast<short>(0);
            case Phase::writing:
                return static_cast<short>(POLLOUT | (c.wantRead ? POLLIN : 0));
            case Phase::lingering:
                return POLLIN;
        }
        return 0;
    }

    std::optional<Clock::time_point> deadlineOf(const Conn& c) const {
        switch (c.phase) {
            case Phase::handling:
                // No limit while a handler works, since it may take as long as a person needs.
                return std::nullopt;
            case Phase::lingering:
                return c.lingerDeadline;
            default:
                return c.lastActivity + limits.idleTimeout;
        }
    }

    void run() {
        nameThread(label);
        // TLS writes go through write(2); a peer that went away must not raise SIGPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        readBuffer.resize(HTTPRequestReader::maxPiece);

        for (auto& l : listeners) {
            // Reported here rather than in start(), so the callback always runs on the server's
            // thread and outside `startLock_`, and may call stop().
            if (l.pendingError != 0) failListener(l, l.pendingError);
        }

        enum class Kind { wake, listener, conn };
        std::vector<pollfd> fds;
        // Parallel to `fds`: entry k says what fds[k] belongs to. Connections are noted by id, not
        // pointer, because an earlier event in the same round may close them.
        std::vector<std::pair<Kind, std::uint64_t>> refs;
        while (!stopping.load()) {
            fds.clear();
            refs.clear();
            fds.push_back({wakeFd, POLLIN, 0});
            refs.emplace_back(Kind::wake, 0);
            Clock::time_point now = Clock::now();
            std::optional<Clock::time_point> next;
            auto consider = [&](Clock::time_point t) {
                if (!next || t < *next) next = t;
            };
            // Connections first, so that places freed in this round can be taken by new ones.
            for (auto& [id, c] : conns) {
                if (auto d = deadlineOf(*c)) consider(*d);
                short events = eventsFor(*c);
                // Left out entirely, because poll() reports hang-ups even when no events are
                // requested. A peer that left during handling would otherwise make the loop spin.
                if (events == 0) continue;
                fds.push_back({c->fd, events, 0});
                refs.emplace_back(Kind::conn, id);
            }
            if (now < acceptPausedUntil) {
                consider(acceptPausedUntil);
            } else {
                for (std::size_t i = 0; i < listeners.size(); ++i) {
                    if (listeners[i].fd < 0) continue;
                    fds.push_back({listeners[i].fd, POLLIN, 0});
                    refs.emplace_back(Kind::listener, i);
                }
            }
            int timeout = -1;
            if (next) {
                // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and a busy
                // loop until the deadline. The 60000 ms cap costs at most an extra round, since
                // deadlines are computed anew each time.
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
                timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
            }
            int n = ::poll(fds.data(), fds.size(), timeout);
            if (n < 0 && errno != EINTR) break;
            if (stopping.load()) break;

            if (n > 0) {
                for (std::size_t k = 0; k < fds.size(); ++k) {
                    if (fds[k].revents == 0) continue;
                    auto [kind, ref] = refs[k];
                    if (kind == Kind::wake) {
                        std::uint64_t count;
                        [[maybe_unused]] auto r = ::read(wakeFd, &count, sizeof count);
                        takePosted();
                    } else if (kind == Kind::listener) {
                        Listener& l = listeners[ref];
                        if (l.fd < 0) continue;
                        if (fds[k].revents & (POLLERR | POLLNVAL)) {
                            int code = 0;
                            socklen_t len = sizeof code;
                            getsockopt(l.fd, SOL_SOCKET, SO_ERROR, &code, &len);
                            // A listener in an error state may still report code 0; EIO then
                            // stands in, so that the failure text does not say "success".
                            failListener(l, code != 0 ? code : EIO);
                        } else {
                            accept(ref);
                        }
                    } else {
                        auto it = conns.find(ref);
                        if (it != conns.end()) service(*it->second, fds[k].revents);
                    }
                }
            }

            now = Clock::now();
            // Collected first and closed afterwards, because closeConn() erases from the map being
            // walked.
            std::vector<std::uint64_t> expired;
            for (auto& [id, c] : conns) {
                auto d = deadlineOf(*c);
                if (d && *d <= now) expired.push_back(id);
            }
            for (auto id : expired) closeConn(id);
        }

        {
            std::scoped_lock lock(postLock);
            // Set under the same lock that post() takes, so an answer is either cleared here or
            // refused there, and none is kept after the loop.
            loopEnded = true;
            posted.clear();
        }
        std::vector<std::uint64_t> all;
        for (auto& [id, c] : conns) all.push_back(id);
        for (auto id : all) closeConn(id);
        for (auto& l : listeners) {
            if (l.fd >= 0) ::close(l.fd);
            l.fd = -1;
        }
    }

    void takePosted() {
        std::vector<std::pair<std::uint64_t, Bytes>> answers;
        {
            std::scoped_lock lock(postLock);
            // Swapped out so that handlers can post again while the answers are being written
            // without the lock.
            answers.swap(posted);
        }
        for (auto& [id, bytes] : answers) {
            auto it = conns.find(id);
            if (it == conns.end()) continue;
            Conn& c = *it->second;
            if (c.phase != Phase::handling) continue;
            if (c.out.empty()) {
                c.out = std::move(bytes);
                c.outPos = 0;
            } else {
                // An interim answer has not been fully sent yet; the final one must follow it, and
                // `outPos` keeps its place.
                c.out.insert(c.out.end(), bytes.begin(), bytes.end());
            }
            c.phase = Phase::writing;
            // The time spent in the handler must not count as idle. With a limit of 30 s and a
            // handler that took 40 s, the connection would otherwise expire right after this
            // flush.
            c.lastActivity = Clock::now();
            flush(c);
        }
    }
};

namespace {

// Given to the PEM readers because without a callback OpenSSL would ask for a passphrase on the
// terminal. The zero length makes an encrypted key fail to load.
int refusePassphrase(char*, int, int, void*) {
    return 0;
}

bool isPEM(const Bytes& bytes) {
    static constexpr std::string_view marker = "-----BEGIN";
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Searched for anywhere, since a PEM file may carry explanatory text before its first block.
    return text.find(marker) != std::string_view::npos;
}

// Loads the certificate and key, each as PEM or DER judged on its own. In PEM the server's
// certificate must come first and its issuers after it; the DER form holds a single certificate.
// Returns false when either is empty or the two do not match.
bool loadIdentity(SSL_CTX* ctx, const Bytes& chain, const Bytes& key) {
    if (chain.empty() || key.empty()) return false;
    bool ok = false;
    BIO* bio = BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size()));
    if (!bio) return false;
    if (isPEM(chain)) {
        X509* leaf = PEM_read_bio_X509(bio, nullptr, refusePassphrase, nullptr);
        // The context takes its own reference, so `leaf` is freed below in any case; X509_free()
        // accepts null.
        ok = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1;
        X509_free(leaf);
        while (ok) {
            X509* issuer = PEM_read_bio_X509(bio, nullptr, refusePassphrase, nullptr);
            if (!issuer) break;
            // On success the context owns `issuer` and it must not be freed here; on failure it is
            // still ours.
            if (SSL_CTX_add0_chain_cert(ctx, issuer) != 1) {
                X509_free(issuer);
                ok = false;
            }
        }
    } else {
        const unsigned char* p = chain.data();
        X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(chain.size()));
        ok = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1;
        X509_free(leaf);
    }
    BIO_free(bio);
    if (!ok) return false;

    bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    if (!bio) return false;
    EVP_PKEY* pkey = isPEM(key) ? PEM_read_bio_PrivateKey(bio, nullptr, refusePassphrase, nullptr)
                                : d2i_PrivateKey_bio(bio, nullptr);
    BIO_free(bio);
    ok = pkey && SSL_CTX_use_PrivateKey(ctx, pkey) == 1;
    EVP_PKEY_free(pkey);
    return ok && SSL_CTX_check_private_key(ctx) == 1;
}

SSL_CTX* makeContext(const LocalHTTPServer::TLSOptions& tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // A partial write lets flush() advance step by step. The moving buffer mode matters because
    // `out` may be reallocated by an appended answer between two attempts, and OpenSSL would
    // otherwise reject the retry for its changed address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    bool ok = tls.configure ? tls.configure(ctx)
                            : loadIdentity(ctx, tls.certificateChain, tls.privateKey);
    // Whatever the identity callback did, nothing below TLS 1.2 is spoken.
    int minimum = std::max(tls.minimumVersion, TLS1_2_VERSION);
    long current = SSL_CTX_get_min_proto_version(ctx);
    // Zero means "the lowest the library supports" and is therefore replaced. The minimum is only
    // ever raised: a callback that chose TLS 1.3 keeps it when `minimum` is 1.2.
    if (current == 0 || current < minimum) {
        ok = ok && SSL_CTX_set_min_proto_version(ctx, minimum) == 1;
    }
    // Also covers the callback path: a callback that returns true without installing a matching
    // certificate and key still fails here.
    ok = ok && SSL_CTX_check_private_key(ctx) == 1;
    ERR_clear_error();
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNSPEC;
};

// Accepts numeric addresses only and resolves no names, so "localhost" gives nothing here although
// isLoopback() accepts it. Addresses outside loopback are refused as well.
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

// Opens the sockets and starts the thread. It does nothing while a server is running and may be
// called again after stop(). If it throws, `shared_` is still empty and the local state closes
// whatever was opened. A failed bind does not throw; it goes to the callback.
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
        s->ctx = makeContext(*tls_);
        if (!s->ctx) throw LocalHTTPServerError(localizedFormat("srv_tls_identity_unusable"));
    }
    s->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->wakeFd < 0) {
        int e = errno;
        throw LocalHTTPServerError(errorText(e), e);
    }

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
        // Allows binding while connections of an earlier run are still in TIME_WAIT; on Linux a
        // port with another active listener is still refused.
        setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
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
                // With port 0 the system picks one. If the first host gets 40123, the following
                // hosts are bound to 40123 too, so one port number holds for all of them.
                listenPort = bound.ss_family == AF_INET6
                                 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
            }
            // Stored before readiness is set, so a caller that sees ready() return true reads the
            // final port. Connections arriving before the thread runs wait in the listen queue.
            s->ready->boundPort = listenPort;
            s->setReady(true);
        }
        s->listeners.push_back(std::move(l));
    }

    // Created before the thread, which submits to it without checking that it exists.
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
        // Moved out under the lock, so only one caller does the shutdown and a second one finds
        // nothing. The lock is not held while joining, because the thread may itself be calling
        // stop() from the failure callback.
        s = std::move(shared_);
    }
    {
        std::scoped_lock lock(readyState_->readyLock);
        readyState_->readyValue = false;
    }
    if (!s) return;
    // Set before the wake, so the thread, when poll() returns, sees the flag and leaves the loop.
    s->stopping = true;
    s->wake();
    if (s->loop.joinable()) {
        if (s->loop.get_id() == std::this_thread::get_id())
            s->loop.detach();
        else
            s->loop.join();
    }
    // Closed after the join, when no new requests can be submitted. If the thread was detached
    // instead, submit() refuses whatever it still tries to add.
    s->pool->close();
}

bool LocalHTTPServer::ready() const {
    std::scoped_lock lock(readyState_->readyLock);
    return readyState_->readyValue;
}

std::uint16_t LocalHTTPServer::boundPort() const {
    // Zero until the first successful bind. stop() does not clear it, so the last port remains
    // readable.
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
        // Six characters are the colon and up to five digits, enough for 65535. This also refuses
        // text after a bracket, as in "[::1]x".
        if (rest.front() != ':' || rest.size() > 6) return false;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9') return false;
        }
    }
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace tavremul
