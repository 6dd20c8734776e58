#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/Localization.h"
#include "foundation/Wipe.h"
#include "localservices/http/ServerState.h"
#include "localservices/http/ServerTLS.h"
#include "localservices/http/ServiceText.h"

namespace tavremul {

namespace {

// Bytes a closing connection may still read and discard before it is cut.
constexpr std::size_t kLingerBytes = 1 << 20;
// Stack overwritten after a handler that got a body, and on the server's thread after body
// bytes were read (see wipeStackAndRegisters).
constexpr std::size_t kHandlerStackWipe = 256 * 1024;
constexpr std::size_t kReaderStackWipe = 16 * 1024;
// A streamed body is made in blocks of this size, a few per turn of the server's thread.
constexpr std::size_t kStreamBlock = 256 * 1024;
constexpr int kStreamBlocksPerTurn = 4;

}  // namespace

LocalHTTPServer::Shared::Flush LocalHTTPServer::Shared::flush(Conn& c) {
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

LocalHTTPServer::Shared::Flush LocalHTTPServer::Shared::writeOut(Conn& c) {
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

bool LocalHTTPServer::Shared::finish(Conn& c) {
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

void LocalHTTPServer::Shared::beginLinger(Conn& c) {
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

bool LocalHTTPServer::Shared::linger(Conn& c) {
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

void LocalHTTPServer::Shared::dispatch(Conn& c, ServerRequest request) {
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
    pool->submit([self, id, inFile, directFd, deferral, request = std::move(request)]() mutable {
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

void LocalHTTPServer::Shared::writeDirectly(int fd, Answer& answer) {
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

void LocalHTTPServer::Shared::startWaitingFileRequests() {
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

bool LocalHTTPServer::Shared::received(Conn& c, std::size_t n) {
    const bool hadHead = c.reader->headRead();
    auto state =
        c.reader->feed(ByteView(reinterpret_cast<const std::uint8_t*>(readBuffer.data()), n));
    // The bytes may hold a secret (a form with the PIN): they do not stay behind, neither
    // in the read buffer nor in the registers that copied them.
    wipeMemory(readBuffer.data(), n);
    if (c.reader->headRead() && c.reader->expectsBody()) wipeStackAndRegisters(kReaderStackWipe);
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

bool LocalHTTPServer::Shared::read(Conn& c) {
    for (int round = 0; c.phase == Phase::reading; ++round) {
        if (c.ssl) {
            ERR_clear_error();
            int n = SSL_read(c.ssl.get(), readBuffer.data(), static_cast<int>(readBuffer.size()));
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

bool LocalHTTPServer::Shared::handshake(Conn& c) {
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

void LocalHTTPServer::Shared::service(Conn& c, std::uint32_t revents) {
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

void LocalHTTPServer::Shared::takePosted() {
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

}  // namespace tavremul
