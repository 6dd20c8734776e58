#pragma once

// The one HTTP/1.1 server of the local services. It listens on loopback addresses only (plain
// TCP or TLS), reads exactly one request per connection, hands the complete request to a
// handler on a bounded pool of threads, writes the answer with "Connection: close" and closes
// the connection. No routing, keep-alive or pipelining: that belongs to its owners.

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Bytes.h"
#include "foundation/Error.h"
#include "localservices/http/HTTPRequestReader.h"

namespace tavremul {

// A listener that cannot be created, or a TLS identity that cannot be used. As an Error its code
// is the name of the POSIX error behind it ("EADDRINUSE"), or "listener_failed" when there is
// none.
class LocalHTTPServerError : public Error {
public:
    LocalHTTPServerError(std::string message, int code = 0);
    // The POSIX error number behind it, 0 when there is none.
    int code() const { return code_; }

private:
    int code_;
};

// What a listener failure reports.
struct LocalHTTPFailure {
    std::string text;  // host, ":", port, " — ", the system's description of the error
    bool addressInUse = false;
};

// The local identity of a TLS listener. Either the certificate chain (PEM: leaf first, then
// its issuers; or one DER certificate) with its private key (PEM or DER), or a callback
// that puts an identity into the server's own context and returns whether it did.
struct LocalHTTPTLSOptions {
    Bytes certificateChain;
    Bytes privateKey;
    std::function<bool(SSL_CTX*)> configure;
    // Never below TLS 1.2, whatever is asked.
    int minimumVersion = 0x0303;  // TLS1_2_VERSION
};

// Bounds of the transport. The defaults are the product's; tests shorten the time-outs.
//
// They are chosen so that many slow or hostile local clients cannot keep a quick one out: the
// place of an exchange costs little memory (a head of at most 64 KiB, a body in memory of at
// most `bodyMemoryPerRequest` and of `bodyMemory` for all together, larger bodies in files),
// so there are many places, a head must come whole within `headTimeout`, a body at
// `minBodyRate`, and when every place is taken the exchange that has waited longest for its
// head gives its place up with a 503.
struct LocalHTTPLimits {
    // A connection that sends no byte for this long (while its body arrives, and while an
    // answer cannot be written) is closed.
    std::chrono::milliseconds idleTimeout{30000};
    // The whole head (and the TLS handshake before it) must have come this long after the
    // connection was accepted; a peer that sends it slowly, byte by byte, is closed.
    std::chrono::milliseconds headTimeout{10000};
    // A body must arrive at this average rate (bytes per second) once `bodyGrace` has passed.
    std::uint64_t minBodyRate = 128u * 1024u;
    std::chrono::milliseconds bodyGrace{10000};
    // Exchanges per listener that read, wait for their handler or write. Beyond it, the one
    // that has waited longest for its head is answered 503; when none is reading its head,
    // new connections wait in the listen queue.
    std::size_t maxConnections = 512;
    // Threads that run handlers at the same time, and how many of them may hold a request
    // whose body lies in a file.
    std::size_t handlerThreads = 16;
    std::size_t fileBodyHandlers = 2;
    // Memory the bodies of one server may hold together, and one body at most; larger
    // bodies go to private temporary files in `spoolFolder` (empty: the system's).
    std::size_t bodyMemory = 64u << 20;
    std::size_t bodyMemoryPerRequest = 4u << 20;
    std::filesystem::path spoolFolder;
    // How long a closing connection keeps reading (and discarding) what its peer still
    // sends, so that its answer is not cut off by a reset.
    std::chrono::milliseconds lingerTimeout{2000};
};

class LocalHTTPServer {
public:
    using Request = ServerRequest;
    using Response = ServerResponse;
    using Handler = std::function<Response(const Request&)>;

    using Failure = LocalHTTPFailure;
    using FailureCallback = std::function<void(const Failure&)>;
    using TLSOptions = LocalHTTPTLSOptions;
    using Limits = LocalHTTPLimits;

    // `hosts`: loopback address literals ("127.0.0.1", "::1"), one listener each; the first is
    // the primary one. Port 0 takes an ephemeral port for the primary listener and the same
    // port for the others. `label` names the server's threads.
    LocalHTTPServer(std::uint16_t port, std::vector<std::string> hosts, std::int64_t maxBody,
                    Handler handler, std::optional<TLSOptions> tls = std::nullopt,
                    std::string label = "tavremul.http", Limits limits = Limits());
    ~LocalHTTPServer();
    LocalHTTPServer(const LocalHTTPServer&) = delete;
    LocalHTTPServer& operator=(const LocalHTTPServer&) = delete;

    // Opens one listener per host. Throws LocalHTTPServerError when a host is not a loopback
    // address, when the TLS identity cannot be used or when the primary listener's socket
    // cannot be made. Bind and listen errors are reported later, on the server's thread,
    // through `onFailure` (primary listener only; others fail silently).
    void start(FailureCallback onFailure = nullptr);

    // Clears the ready flag and closes every listener; returns once they are closed, so that
    // the port can be taken again at once. Connections already accepted run to their end
    // (their requests are read, handled and answered, within the usual time limits); the
    // server's thread ends after the last of them.
    void stop();

    // Waits (at most `limit`) until every stopped server has served its last connection, and
    // joins their threads. A process calls it before it ends, so that no thread of a server
    // still runs while the process cleans up. False when some still serve.
    static bool waitForStoppedServers(std::chrono::milliseconds limit);

    // True while the primary listener is bound and listening.
    bool ready() const;

    // The port the primary listener is bound to (the ephemeral one for port 0), 0 before a
    // successful bind.
    std::uint16_t boundPort() const;

    std::uint16_t port() const { return port_; }
    const std::vector<std::string>& hosts() const { return hosts_; }
    std::int64_t maxBody() const { return maxBody_; }

    // Whether a host text names the loopback: "localhost", 127.0.0.0/8, ::1 or an IPv4-mapped
    // 127.0.0.0/8 address.
    static bool isLoopback(std::string_view host);

    // Whether a Host header value names this machine: 127.0.0.1, localhost or [::1], with or
    // without a port.
    static bool isLoopbackHostHeader(std::string_view value);

    struct Shared;  // state shared with the server's thread and its handler threads

private:
    std::uint16_t port_;
    std::vector<std::string> hosts_;
    std::int64_t maxBody_;
    Handler handler_;
    std::optional<TLSOptions> tls_;
    std::string label_;
    Limits limits_;

    // The ready flag (and the bound port) live apart from the running state, so that they can
    // be read at any time.
    struct ReadyState;
    std::shared_ptr<ReadyState> readyState_;
    std::shared_ptr<Shared> shared_;
    mutable std::mutex startLock_;
};

}  // namespace tavremul
