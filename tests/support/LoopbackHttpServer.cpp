/*
 * Accepts loopback connections on a background thread and answers one request on each through the
 * handler. start() opens the listening socket and the stop pipe before the thread begins; serve()
 * waits on both, and handle() reads, parses and answers over plain TCP or TLS. The handler runs on
 * the server thread, so state it shares with a test needs its own locking. The destructor wakes
 * the thread through the pipe and joins it before closing what the thread uses.
 */
#include "LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

namespace tavremul::test {

namespace {

// Changes ASCII letters only and does not depend on the locale, which suits header names.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Also drops the carriage return at the end; a blank value gives an empty string.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    const auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// One accepted connection, plain or TLS (the socket's receive time-out bounds TLS reads).
struct Connection {
    // Borrowed: serve() closes the socket and frees the SSL object.
    int fd;
    SSL* ssl = nullptr;
};

// Reads what is available within a bounded wait; false on end of stream or time-out.
bool readSome(const Connection& c, std::string& buffer) {
    char chunk[8192];
    // TLS reads skip the poll below, because OpenSSL may already hold decrypted bytes that a poll
    // on the socket would not show.
    if (c.ssl) {
        const int n = SSL_read(c.ssl, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    // Waits at most 5000 ms for the next bytes, so a silent client cannot block the server thread
    // for good.
    pollfd p{c.fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = ::read(c.fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

void writeAll(const Connection& c, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // Either call may take only part of the data, so the loop goes on from what was accepted.
        // MSG_NOSIGNAL turns a write to a closed plain socket into an error instead of a SIGPIPE
        // that would end the test process.
        const long n =
            c.ssl ? SSL_write(c.ssl, data.data() + done, static_cast<int>(data.size() - done))
                  : ::send(c.fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        // A client that went away is not reported; the rest of the answer is dropped.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    start();
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, const TlsIdentity& tls)
    : handler_(std::move(handler)) {
    // The context stays in a local variable until both files are loaded, since the destructor does
    // not run for a constructor that throws. tls_ must be set before start(), because the new
    // thread reads it.
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, tls.certificatePem.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, tls.keyPem.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(context);
        throw std::runtime_error("loopback server: bad TLS identity");
    }
    tls_ = context;
    start();
}

// Port 0 lets the kernel pick a free port, which getsockname() then reports. The socket is already
// listening when the thread starts, so a client may connect as soon as the constructor returns and
// waits in the backlog until it is accepted.
void LoopbackHttpServer::start() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("loopback server could not start");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // One byte makes the pipe readable and so ends the endless poll in serve().
    if (stopPipe_[1] >= 0) (void)!::write(stopPipe_[1], "x", 1);
    // Joining comes before closing, or the thread could poll a descriptor number that has been
    // reused. It also waits for a running handler, which therefore has to return.
    if (thread_.joinable()) thread_.join();
    for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]}) {
        if (fd >= 0) ::close(fd);
    }
    SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string LoopbackHttpServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackHttpServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The pipe is checked before the listening socket, so a stop request wins over waiting
        // connections.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (tls_) {
            // Five seconds for reads and writes, set before the handshake so that they bound
            // SSL_accept() too.
            const timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
            SSL_set_fd(ssl, fd);
            // A failed handshake, for example from a client that rejects the certificate, ends
            // here and is not counted as a request.
            if (SSL_accept(ssl) == 1) {
                handle(fd, ssl);
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
        } else {
            handle(fd, nullptr);
        }
        ::close(fd);
    }
}

void LoopbackHttpServer::handle(int fd, void* ssl) {
    const Connection connection{fd, static_cast<SSL*>(ssl)};
    std::string buffer;
    std::size_t headerEnd;
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        // Gives up without an answer when the stream ends, the wait runs out or the buffer grows
        // past 65536 octets.
        if (!readSome(connection, buffer) || buffer.size() > 65536) return;
    }
    Request request;
    const std::string head = buffer.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters and
    // the target the 2 from position 4, "/a".
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (lineEnd != std::string::npos) {
        // lineEnd stands on the CRLF before the line to read, so the line starts 2 further on. The
        // last header has no CRLF after it in head; next is then npos, which takes the rest and
        // ends the loop. A repeated name keeps its last value.
        const std::size_t next = head.find("\r\n", lineEnd + 2);
        const std::string line = head.substr(
            lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        if (const auto colon = line.find(':'); colon != std::string::npos) {
            request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
        }
        lineEnd = next;
    }
    std::size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        length = std::stoul(it->second);
    }
    // The reads for the header may already have brought in part of the body, so that part is taken
    // first. Without a Content-Length the body is empty.
    std::string body = buffer.substr(headerEnd + 4);
    while (body.size() < length) {
        if (!readSome(connection, body)) return;
    }
    request.body.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length));
    // Counted before the handler runs, so requests that fail or are dropped count too.
    ++requests_;
    Response response;
    try {
        response = handler_(request);
    } catch (const std::exception&) {
        // A failing fixture answers like a failing server instead of ending the test process.
        response = answer(500, toBytes("fixture failure"), "text/plain");
    }
    if (response.dropConnection) return;
    // Length and "Connection: close" are written for every answer; the handler's extra headers are
    // added after them and replace nothing.
    std::string out = "HTTP/1.1 " + std::to_string(response.status) +
                      " Test\r\nContent-Type: " + response.contentType +
                      "\r\nContent-Length: " + std::to_string(response.body.size()) +
                      "\r\nConnection: close\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    out.append(response.body.begin(), response.body.end());
    writeAll(connection, out);
}

// Binding to port 0 makes the kernel choose a free port, and no listen() follows. The port is not
// reserved after the close, so connections are refused only as long as no other program takes it.
std::uint16_t unusedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace tavremul::test
