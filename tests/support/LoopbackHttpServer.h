#pragma once

// A minimal HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for tests of network
// clients: one connection at a time, one request per connection, answered by a handler; with a
// TLS identity (a certificate of a test root for 127.0.0.1 and its key) it speaks HTTPS.
// Stops and joins its thread when destroyed.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Bytes.h"

namespace tavremul::test {

class LoopbackHttpServer {
public:
    struct Request {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // names in lower case
        Bytes body;
    };
    struct Response {
        int status = 200;
        std::string contentType = "application/octet-stream";
        Bytes body;
        bool dropConnection = false;                               // close without answering
        std::vector<std::pair<std::string, std::string>> headers;  // extra header lines
    };
    using Handler = std::function<Response(const Request&)>;

    static Response answer(int status, Bytes body,
                           std::string contentType = "application/octet-stream") {
        Response r;
        r.status = status;
        r.body = std::move(body);
        r.contentType = std::move(contentType);
        return r;
    }

    struct TlsIdentity {
        std::filesystem::path certificatePem;
        std::filesystem::path keyPem;
    };

    explicit LoopbackHttpServer(Handler handler);
    LoopbackHttpServer(Handler handler, const TlsIdentity& tls);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port><path>", "https://..." with a TLS identity.
    std::string url(const std::string& path = "/") const;
    int requestCount() const { return requests_.load(); }

private:
    void serve();
    void handle(int fd, void* ssl);  // ssl: the connection's SSL, when TLS

    void start();

    Handler handler_;
    void* tls_ = nullptr;  // SSL_CTX, when the server speaks HTTPS
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// A port on 127.0.0.1 on which nothing listens (bound and closed again).
std::uint16_t unusedLoopbackPort();

}  // namespace tavremul::test
