/*
 * Tests the plain HTTP side of the local server over real sockets: parsing, byte-exact answers,
 * time limits, connection and handler limits, start failures and stopping. A test sends raw bytes
 * through a client, the server parses them and calls the handler on a thread of its own, and the
 * test compares what comes back until the connection closes. State shared between handler and test
 * is guarded by a mutex, and a condition variable holds handlers at a known point where the order
 * of events matters. Each connection carries one request, so every further request opens a new
 * one.
 */
#include "localservices/http/LocalHTTPServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "RawClient.h"
#include "StoppedServers.h"
#include "TestSupport.h"

namespace tavremul {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

// The refusals are compared byte for byte, including the order of the headers. Each has an empty
// body and announces the close.
const std::string k400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k413 =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k503 =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n"
    "\r\n";

// A server on an ephemeral port whose handler records the last request and answers with its
// method, path and body.
struct EchoServer {
    // Guards the last request, which the handler writes on a server thread while the test reads it
    // on its own.
    std::mutex mutex;
    std::optional<ServerRequest> last;
    // Declared last so that it is destroyed first, while the mutex and the stored request its
    // handler uses still exist.
    std::unique_ptr<LocalHTTPServer> server;

    explicit EchoServer(std::int64_t maxBody = 1024, LocalHTTPServer::Limits limits = {},
                        std::vector<std::string> hosts = {"127.0.0.1"}) {
        server = std::make_unique<LocalHTTPServer>(
            0, std::move(hosts), maxBody,
            [this](const ServerRequest& r) {
                {
                    std::scoped_lock lock(mutex);
                    last = r;
                }
                // The handler sets only its own two headers. Content-Length and Connection in the
                // expected answers are added by the server.
                ServerResponse answer;
                answer.status = 200;
                answer.headers = {{"X-Method", r.method}, {"X-Path", r.path}};
                answer.body = r.body.bytes();
                return answer;
            },
            std::nullopt, "test.http", limits);
        server->start();
    }
    std::uint16_t port() const { return server->boundPort(); }
    // Returns a copy taken under the lock. Call it only after an answer has been read: the handler
    // stores the request before it answers, and until then the optional is empty and must not be
    // dereferenced.
    ServerRequest request() {
        std::scoped_lock lock(mutex);
        return *last;
    }
};

// Reads until the server closes the connection, which it does after each answer, so no length has
// to be parsed. Several client threads may call it at once, as each call has its own connection.
std::string exchange(std::uint16_t port, const std::string& wire) {
    RawClient c(port);
    EXPECT_TRUE(c.connected());
    c.send(wire);
    return c.readAll();
}

// Builds the exact bytes expected from EchoServer: the handler's headers first, then the server's
// own. For the body "Wikipedia" the length line reads "Content-Length: 9".
std::string okAnswer(const std::string& method, const std::string& path, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nX-Method: " + method + "\r\nX-Path: " + path +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

TEST(LocalHTTPServer, AnswersOneRequestAndCloses) {
    EchoServer s;
    ASSERT_TRUE(s.server->ready());
    ASSERT_NE(s.port(), 0);
    RawClient c(s.port());
    // The method is sent in lower case and the path with a query, but the handler must see "POST"
    // and "/api/x". The header sent as "Host" must also be found as "host".
    c.send("post /api/x?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(c.readAll(), okAnswer("POST", "/api/x", "hello"));
    EXPECT_TRUE(c.closed());
    auto r = s.request();
    EXPECT_TRUE(r.remoteIsLoopback);
    EXPECT_EQ(r.header("host"), "127.0.0.1");
}

TEST(LocalHTTPServer, ByteExactRefusals) {
    EchoServer s;
    std::string bigHead = "GET / HTTP/1.1\r\nX: ";
    // Pads the head to 65,537 bytes, one more than 64 KiB: 19 bytes of text and 65,518 letters. It
    // has no closing blank line, so the size alone must bring the refusal.
    bigHead.append(65537 - bigHead.size(), 'a');
    // Two Content-Length lines are refused even when they agree, and a length of 1025 is one over
    // the limit of 1024, so it is refused before any body is sent. The NUL case passes its length,
    // 19, because the byte would otherwise end the literal early. A chunk size of 7FFFFFFFFFFFFFFF
    // still fits a signed 64-bit number and so counts as too large (413), while FFFFFFFFFFFFFFFF
    // does not fit and counts as malformed (400).
    const std::pair<std::string, std::string> cases[] = {
        {bigHead, k431},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc", k400},
        {"POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", k413},
        {"GET /\r HTTP/1.1\r\n\r\n", k400},
        {"GET / HTTP/1.1\nHost: x\r\n\r\n", k400},
        {std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), k400},
        {"GET\r\n\r\n", k400},
        // Chunk sizes that do not read or overflow: refused as soon as their line is there.
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\n", k400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", k400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(40, '7') + "\r\n",
         k400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n", k400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7FFFFFFFFFFFFFFF\r\n", k413},
    };
    for (const auto& [wire, expected] : cases) {
        // The connection stays open on the client's side: the answer comes at once, not when
        // a time-out closes it.
        RawClient c(s.port());
        c.send(wire);
        // Stops as soon as enough bytes are there, without waiting for the close. The init-capture
        // gives the lambda an ordinary reference, since C++17 does not allow capturing a
        // structured binding directly.
        EXPECT_EQ(c.readUntil([&want = expected](
                                  const std::string& got) { return got.size() >= want.size(); },
                              5s),
                  expected)
            << wire.substr(0, 40);
    }
    // A 70,000-byte head in one write is refused like one sent byte by byte.
    std::string whole = "GET / HTTP/1.1\r\nX: ";
    // Unlike the first case, this head does get its closing blank line, and it must be refused for
    // its size all the same.
    whole.append(70000 - whole.size(), 'a');
    EXPECT_EQ(exchange(s.port(), whole + "\r\n\r\n"), k431);
    // A chunked body growing past the limit plus 64 KiB.
    RawClient c(s.port());
    c.send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    // One piece is 65,545 bytes on the wire: 7 for the size line, 65,536 of data and 2 for the
    // line end. That is still below 1024 + 65,536 = 66,560, and the second piece takes the total
    // to 131,090, well past it.
    std::string raw = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    c.send(raw);
    c.send(raw);
    EXPECT_EQ(c.readAll(), k413);
}

TEST(LocalHTTPServer, ChunkedBodyWithExtensionsAndTrailersReachesHandlerWhole) {
    EchoServer s;
    // The chunks hold "Wiki" and "pedia". The text after each semicolon and the Checksum trailer
    // must not end up in the body, which is 9 bytes long.
    std::string wire =
        "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4;name=value\r\nWiki\r\n5;x\r\npedia\r\n0;last\r\nChecksum: abc\r\n\r\n";
    EXPECT_EQ(exchange(s.port(), wire), okAnswer("POST", "/c", "Wikipedia"));
}

TEST(LocalHTTPServer, ExpectContinueGetsOneInterimAnswer) {
    EchoServer s;
    RawClient c(s.port());
    c.send("POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    // The interim answer has to come before any body byte is sent, since a client that sends
    // Expect may wait for it.
    EXPECT_EQ(c.readBytes(interim.size()), interim);
    EXPECT_TRUE(c.quietFor(50ms));
    // The body comes in two pieces, and neither may bring a second interim answer: the rest of the
    // stream must be the final answer alone.
    c.send("da");
    c.send("ta");
    EXPECT_EQ(c.readAll(), okAnswer("POST", "/e", "data"));
}

TEST(LocalHTTPServer, ByteAtATimeOverTheWire) {
    EchoServer s;
    RawClient c(s.port());
    std::string wire = "PUT /slow HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    // Every line end, the blank line and the body are split across writes, so the parser must be
    // able to resume at any byte.
    for (char ch : wire) c.send(std::string(1, ch));
    EXPECT_EQ(c.readAll(), okAnswer("PUT", "/slow", "abc"));
}

TEST(LocalHTTPServer, PeerEndingEarlyGetsNoAnswer) {
    EchoServer s;
    RawClient c(s.port());
    c.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    // Only the sending side is closed, after 3 of the 10 announced bytes. The client could still
    // receive an answer, so the empty read shows that none was sent.
    c.shutdownWrite();
    EXPECT_EQ(c.readAll(), "");
    EXPECT_TRUE(c.closed());
}

TEST(LocalHTTPServer, IdleConnectionsAreClosed) {
    LocalHTTPServer::Limits limits;
    limits.idleTimeout = 150ms;
    EchoServer s(1024, limits);
    RawClient c(s.port());
    // The request line is left unfinished and nothing follows. The connection must then close
    // without any answer, not even an error status.
    c.send("GET / HT");
    EXPECT_EQ(c.readAll(5s), "");
    EXPECT_TRUE(c.closed());
}

// A head must come whole within its deadline: a peer that keeps sending one byte at a time
// does not keep its place by it.
TEST(LocalHTTPServer, HeadMustComeWithinItsDeadline) {
    LocalHTTPServer::Limits limits;
    limits.headTimeout = 300ms;
    EchoServer s(1024, limits);
    RawClient c(s.port());
    const auto start = std::chrono::steady_clock::now();
    const std::string head = "GET /slow HTTP/1.1\r\nX-Long: ";
    // The wait of 20 ms sets the pace and also notices when the server closes. Once the prepared
    // text is used up the loop goes on with "a", so the header never ends and the head is never
    // complete.
    for (std::size_t i = 0; c.quietFor(20ms); ++i) {
        if (!c.send(std::string(1, i < head.size() ? head[i] : 'a'))) break;
        ASSERT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
    EXPECT_EQ(c.readAll(5s), "");
    EXPECT_TRUE(c.closed());
    // The lower bound matters as well: the connection may not be closed before the 300 ms it was
    // allowed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// After its grace time a body must keep up a minimum average rate.
TEST(LocalHTTPServer, BodiesMustKeepAMinimumRate) {
    LocalHTTPServer::Limits limits;
    limits.bodyGrace = 200ms;
    limits.minBodyRate = 1000;
    EchoServer s(1 << 20, limits);
    RawClient slow(s.port());
    slow.send("POST /b HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
    const auto start = std::chrono::steady_clock::now();
    // One byte every 20 ms is about 50 bytes a second at most, so the announced 100,000 bytes
    // could not arrive in reasonable time. The peer is never idle for long, which leaves the rate
    // as the reason for the close.
    while (slow.quietFor(20ms) && slow.send("x")) {
        ASSERT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
    EXPECT_EQ(slow.readAll(5s), "");
    EXPECT_TRUE(slow.closed());
    // One that keeps the rate is served.
    RawClient quick(s.port());
    quick.send("POST /b HTTP/1.1\r\nContent-Length: 3000\r\n\r\n");
    // Three pieces of 1000 bytes go out about 100 ms apart, so the upload lasts roughly as long as
    // the grace time and its average stays far above the slow one's.
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            EXPECT_TRUE(quick.quietFor(100ms));
        }
        quick.send(std::string(1000, 'y'));
    }
    EXPECT_EQ(quick.readAll(), okAnswer("POST", "/b", std::string(3000, 'y')));
}

// When every place is taken, the exchange that has waited longest for its head gives its place
// up with a 503; when every place holds an exchange past its head, newcomers wait in the
// listen queue and are served when a place frees. Nobody is closed without an answer.
TEST(LocalHTTPServer, PlacesBeyondTheCap) {
    LocalHTTPServer::Limits limits;
    // With two places, two open connections are enough to fill the server.
    limits.maxConnections = 2;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int holding = 0;
    LocalHTTPServer server(
        0, {"127.0.0.1"}, 1024,
        [&](const ServerRequest& r) {
            // Requests for /hold stay inside the handler until the test sets release, and so keep
            // their places. Other paths answer at once.
            if (r.path == "/hold") {
                std::unique_lock lock(m);
                ++holding;
                cv.notify_all();
                cv.wait(lock, [&] { return release; });
            }
            return ServerResponse{200, {}, toBytes(r.path)};
        },
        std::nullopt, "test.cap", limits);
    server.start();
    const auto port = server.boundPort();
    auto answerFor = [](const std::string& path) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) +
               "\r\nConnection: close\r\n\r\n" + path;
    };

    RawClient oldest(port);
    oldest.send("GE");
    // The short wait lets the server accept this connection before the next one is opened, so it
    // is known which of them has waited longest.
    ASSERT_TRUE(oldest.quietFor(30ms));
    RawClient younger(port);
    younger.send("G");
    ASSERT_TRUE(younger.quietFor(30ms));
    // This third connection goes beyond the cap while both places hold unfinished heads, so the
    // older one has to make room.
    RawClient quick(port);
    quick.send("GET /quick HTTP/1.1\r\n\r\n");
    EXPECT_EQ(quick.readAll(), answerFor("/quick"));
    EXPECT_EQ(oldest.readAll(), k503);
    // The younger connection kept its place and the "G" it had already sent, so the remaining
    // bytes complete its request line.
    younger.send("ET /younger HTTP/1.1\r\n\r\n");
    EXPECT_EQ(younger.readAll(), answerFor("/younger"));

    RawClient a(port), b(port);
    a.send("GET /hold HTTP/1.1\r\n\r\n");
    b.send("GET /hold HTTP/1.1\r\n\r\n");
    {
        std::unique_lock lock(m);
        // Both requests must be inside the handler before the next client connects. One that was
        // still waiting for its head could be turned away with a 503 instead.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return holding == 2; }));
    }
    RawClient waiting(port);
    ASSERT_TRUE(waiting.connected());  // in the listen queue
    waiting.send("GET /waited HTTP/1.1\r\n\r\n");
    // Neither a 503 nor an answer may arrive while both places are held.
    EXPECT_TRUE(waiting.quietFor(200ms));
    {
        std::scoped_lock lock(m);
        // The flag changes under the lock, so a handler cannot check it and then miss the
        // notification that follows.
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(waiting.readAll(), answerFor("/waited"));
    EXPECT_EQ(a.readAll(), answerFor("/hold"));
    EXPECT_EQ(b.readAll(), answerFor("/hold"));
}

// An answer larger than the socket takes at once is written whole: the handler's thread writes
// what goes, the server's thread the rest.
TEST(LocalHTTPServer, LargeAnswersAreWrittenWhole) {
    // The answer is 8,388,608 bytes long, far more than a socket buffer normally takes in one
    // write.
    std::string big(8 << 20, 'a');
    // Every 4096 bytes a letter marks the position. Since 4096 % 20 is 16, the marks run b, r, n,
    // j, f and then repeat, so a lost, doubled or swapped block changes the text even where the
    // total length is right.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('b' + i % 20);
    LocalHTTPServer server(0, {"127.0.0.1"}, 1024, [&](const ServerRequest&) {
        return ServerResponse{200, {}, toBytes(big)};
    });
    server.start();
    RawClient c(server.boundPort());
    c.send("GET / HTTP/1.1\r\n\r\n");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                             "\r\nConnection: close\r\n\r\n";
    const std::string answer = c.readAll(20s);
    EXPECT_TRUE(c.closed());
    ASSERT_EQ(answer.size(), head.size() + big.size());
    // The strings are compared inside EXPECT_TRUE, so a failure does not print megabytes of text.
    EXPECT_TRUE(answer == head + big);
}

TEST(LocalHTTPServer, ServesBothLoopbackAddresses) {
    // Both addresses are reached through the one port that boundPort() gives, so the server must
    // listen on the same number for IPv4 and IPv6 although it was started with port 0.
    EchoServer s(1024, {}, {"127.0.0.1", "::1"});
    RawClient v6(s.port(), "::1");
    ASSERT_TRUE(v6.connected());
    v6.send("GET /six HTTP/1.1\r\n\r\n");
    EXPECT_EQ(v6.readAll(), okAnswer("GET", "/six", ""));
    EXPECT_TRUE(s.request().remoteIsLoopback);
    EXPECT_EQ(exchange(s.port(), "GET /four HTTP/1.1\r\n\r\n"), okAnswer("GET", "/four", ""));
}

TEST(LocalHTTPServer, HandlerErrorsAndAnswerHeaders) {
    // The return type has to be written out, because one of the returns is a bare braced list from
    // which it cannot be deduced.
    LocalHTTPServer server(0, {"127.0.0.1"}, 1024, [](const ServerRequest& r) -> ServerResponse {
        if (r.path == "/throw") throw std::runtime_error("boom");
        return {422, {{"B", "2"}, {"A", "1"}}, toBytes("x")};
    });
    server.start();
    // The client gets a plain 500 with no body, and the text of the exception does not reach it.
    EXPECT_EQ(
        exchange(server.boundPort(), "GET /throw HTTP/1.1\r\n\r\n"),
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // The handler's headers go out in the order it gave them, B before A, ahead of the server's
    // own. The reason phrase for 422 is simply "Status".
    EXPECT_EQ(exchange(server.boundPort(), "GET / HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 422 Status\r\nB: 2\r\nA: 1\r\nContent-Length: 1\r\nConnection: close\r\n"
              "\r\nx");
}

TEST(LocalHTTPServer, PortInUseReachesTheFailureCallback) {
    EchoServer first;
    std::mutex m;
    std::condition_variable cv;
    std::optional<LocalHTTPServer::Failure> failure;
    LocalHTTPServer second(first.port(), {"127.0.0.1"}, 1024,
                           [](const ServerRequest&) { return ServerResponse{}; });
    // With a callback, start() reports the failure through it, while the form without arguments
    // throws. The test waits on the condition variable, so it holds even if the report comes from
    // another thread.
    second.start([&](const LocalHTTPServer::Failure& f) {
        std::scoped_lock lock(m);
        failure = f;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return failure.has_value(); }));
    EXPECT_TRUE(failure->addressInUse);
    // Searching backwards from position 0 tests whether the text starts with the address and port
    // followed by a dash. The part after that is left unchecked.
    EXPECT_EQ(failure->text.rfind("127.0.0.1:" + std::to_string(first.port()) + " \u2014 ", 0), 0u)
        << failure->text;
    EXPECT_FALSE(second.ready());
    EXPECT_TRUE(first.server->ready());
}

TEST(LocalHTTPServer, RefusesNonLoopbackHosts) {
    LocalHTTPServer server(0, {"0.0.0.0"}, 1024,
                           [](const ServerRequest&) { return ServerResponse{}; });
    // The constructor accepts the address; it is start() that refuses it.
    EXPECT_THROW(server.start(), LocalHTTPServerError);
    EXPECT_FALSE(server.ready());
}

// stop() closes the listeners at once; the exchanges already accepted run to their end: a
// handler that was running answers, a body that was arriving is read and answered.
TEST(LocalHTTPServer, StopLetsAcceptedExchangesRunToTheirEnd) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    // Held by pointer so that the test decides when the server is destroyed, which is after the
    // last answer has been read.
    auto server = std::make_unique<LocalHTTPServer>(
        0, std::vector<std::string>{"127.0.0.1"}, 1024, [&](const ServerRequest& r) {
            if (r.path == "/wait") {
                std::unique_lock lock(m);
                entered = true;
                cv.notify_all();
                cv.wait(lock, [&] { return release; });
            }
            return ServerResponse{200, {}, r.body.bytes()};
        });
    server->start();
    const auto port = server->boundPort();
    RawClient running(port);
    running.send("POST /wait HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
    {
        std::unique_lock lock(m);
        // Waits until the handler has been entered, so that stop() really meets a running one.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
    }
    RawClient uploading(port);
    // Only 2 of the 4 announced bytes are sent, so this exchange is still reading its body when
    // stop() is called. The quiet wait below gives the server time to accept it.
    uploading.send("POST /up HTTP/1.1\r\nContent-Length: 4\r\n\r\nab");
    ASSERT_TRUE(uploading.quietFor(50ms));

    const auto before = std::chrono::steady_clock::now();
    // The handler is released only further down, so a stop() that waited for running handlers
    // would never return here.
    server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_FALSE(server->ready());
    RawClient after(port);
    EXPECT_FALSE(after.connected());

    // The rest of the body is sent after stop(), and the server must still read it and answer with
    // all 4 bytes.
    uploading.send("cd");
    EXPECT_EQ(uploading.readAll(),
              "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd");
    {
        std::scoped_lock lock(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(running.readAll(),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");

    // A new start on the same port works at once.
    LocalHTTPServer again(port, {"127.0.0.1"}, 1024, [](const ServerRequest&) {
        return ServerResponse{204, {}, {}};
    });
    again.start();
    EXPECT_TRUE(again.ready());
    EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    server.reset();
}

// Bodies past the memory bound reach the handler from a private file, and their handlers run
// a few at a time while small requests are served beside them.
TEST(LocalHTTPServer, LargeUploadsGoToFilesAndRunAFewAtATime) {
    test::TempDir spoolDir;
    LocalHTTPServer::Limits limits;
    // The uploads of 100,000 bytes are far above these 1024 but below the body limit of 1,048,576,
    // so they are accepted and go to a file.
    limits.bodyMemoryPerRequest = 1024;
    limits.fileBodyHandlers = 1;
    limits.spoolFolder = spoolDir.path();
    std::mutex m;
    std::condition_variable cv;
    int inside = 0, most = 0, served = 0;
    LocalHTTPServer server(
        0, {"127.0.0.1"}, 1 << 20,
        [&](const ServerRequest& r) {
            if (!r.body.inFile()) return ServerResponse{200, {}, toBytes("small")};
            std::unique_lock lock(m);
            // Records the peak before waiting. The wait below gives up the lock, so a second
            // upload handler could enter meanwhile and raise the peak to 2.
            most = std::max(most, ++inside);
            // Wait a little for a second one to come in (it must not).
            cv.wait_for(lock, 200ms, [&] { return inside > 1; });
            // The body is in a file at this moment, yet the spool folder must look empty: the file
            // has no name there, so no other program can find it by listing the folder.
            const bool nameless = std::filesystem::is_empty(spoolDir.path());
            --inside;
            ++served;
            return ServerResponse{
                200, {}, toBytes(nameless ? "file " + std::to_string(r.body.size()) : "named")};
        },
        std::nullopt, "test.files", limits);
    server.start();
    const std::string body(100000, 'u');
    const std::string upload = "POST /u HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + body;
    std::vector<std::thread> clients;
    // Sized before the threads start, so each one writes only its own element and the vector never
    // moves.
    std::vector<std::string> answers(3);
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back([&, i] { answers[i] = exchange(server.boundPort(), upload); });
    }
    // The small request goes out while the uploads are under way and must get its answer although
    // only one upload handler may run at a time.
    EXPECT_EQ(exchange(server.boundPort(), "GET / HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nsmall");
    for (auto& t : clients) t.join();
    for (const auto& a : answers) {
        // The handler reports the whole size it received; "file 100000" is 11 characters, which
        // gives the Content-Length.
        EXPECT_EQ(a,
                  "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
                  "file 100000");
    }
    EXPECT_EQ(most, 1);
    EXPECT_EQ(served, 3);
}

TEST(LocalHTTPServer, HandlersRunOnABoundedPool) {
    LocalHTTPServer::Limits limits;
    limits.handlerThreads = 3;
    std::mutex m;
    std::condition_variable cv;
    int running = 0, most = 0, served = 0;
    LocalHTTPServer server(
        0, {"127.0.0.1"}, 1024,
        [&](const ServerRequest& r) {
            std::unique_lock lock(m);
            most = std::max(most, ++running);
            // Hold the first handlers until three run at once (or time runs out), so that the
            // bound is really tested.
            cv.notify_all();
            // The second condition is for the last requests: once three have been served the
            // others pass straight through, as fewer than three may be left to run together.
            cv.wait_for(lock, 2s, [&] { return running >= 3 || served >= 3; });
            --running;
            ++served;
            cv.notify_all();
            return ServerResponse{200, {}, r.body.bytes()};
        },
        std::nullopt, "test.pool", limits);
    server.start();
    std::vector<std::thread> clients;
    // Atomic because the client threads count their successes at the same time.
    std::atomic<int> ok{0};
    for (int i = 0; i < 12; ++i) {
        clients.emplace_back([&, i] {
            // The bodies run from "n0" to "n11", so an answer that went to the wrong client would
            // not match.
            std::string body = "n" + std::to_string(i);
            std::string answer =
                exchange(server.boundPort(), "POST / HTTP/1.1\r\nContent-Length: " +
                                                 std::to_string(body.size()) + "\r\n\r\n" + body);
            // The size check comes first because the subtraction in the comparison would wrap
            // around for an answer shorter than the body.
            if (answer.size() > body.size() &&
                answer.compare(answer.size() - body.size(), body.size(), body) == 0) {
                ++ok;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), 12);
    EXPECT_LE(most, 3);
    // The upper bound is strict. The lower one asks only for 2, which shows that handlers run side
    // by side without relying on three meeting in time on a slow machine.
    EXPECT_GE(most, 2);
}

TEST(LocalHTTPServer, StopFromTheFailureCallback) {
    EchoServer first;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    auto second =
        std::make_unique<LocalHTTPServer>(first.port(), std::vector<std::string>{"127.0.0.1"}, 1024,
                                          [](const ServerRequest&) { return ServerResponse{}; });
    LocalHTTPServer* raw = second.get();
    second->start([&](const LocalHTTPServer::Failure&) {
        // stop() is called from inside the server's own failure callback, so it must not wait for
        // that callback to return. The raw pointer stays valid because the owner is reset only
        // after done has been seen.
        raw->stop();
        std::scoped_lock lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done; }));
    // The lock is released before the server is destroyed, so its destructor does not run while
    // the test holds the mutex.
    lock.unlock();
    second.reset();
}

TEST(LocalHTTPServer, LoopbackTests) {
    for (const char* h : {"localhost", "127.0.0.1", "127.0.0.2", "::1", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(LocalHTTPServer::isLoopback(h)) << h;
    }
    // The name is matched by case here, so "LOCALHOST" is refused. An unspecified address and an
    // empty string are not loopback either.
    for (const char* h : {"192.168.1.10", "LOCALHOST", "::", "::ffff:10.0.0.1", "", "example"}) {
        EXPECT_FALSE(LocalHTTPServer::isLoopback(h)) << h;
    }
    // The check of the Host header follows rules of its own: the case of the name does not matter,
    // a port may follow, and the IPv6 address must stand in brackets.
    for (const char* h :
         {"127.0.0.1", "127.0.0.1:5050", "localhost", "LocalHost:5051", "[::1]", "[::1]:3063"}) {
        EXPECT_TRUE(LocalHTTPServer::isLoopbackHostHeader(h)) << h;
    }
    for (const char* h : {"evil.example", "127.0.0.1.evil.example", "localhost:x", "[::1]x",
                          "127.0.0.2", "localhost.:5050", "[::2]", "", "::1"}) {
        EXPECT_FALSE(LocalHTTPServer::isLoopbackHostHeader(h)) << h;
    }
}

}  // namespace
}  // namespace tavremul
