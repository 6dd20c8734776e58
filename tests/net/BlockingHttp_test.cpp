// The blocking HTTP exchange against real loopback servers: status handling, the size cap
// while the body streams in, transport failures, protocol limits, and the transport seam.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "LoopbackHttpServer.h"
#include "TestSupport.h"
#include "foundation/Error.h"
#include "foundation/Localization.h"
#include "net/BlockingHttp.h"

using namespace tavremul;
using namespace tavremul::test;
using Code = HttpTransportError::Code;

namespace {

// The body is 11 bytes long, a number the redirect test counts on. The default cap is 1048576
// bytes, and the time-out of 10 seconds turns a hanging exchange into a failure. The redirect
// policy is left at its default.
HttpRequest post(const std::string& url, std::size_t cap = std::size_t(1) << 20) {
    HttpRequest r;
    r.url = url;
    r.method = "POST";
    r.headers = {{"Content-Type", "application/timestamp-query"}};
    r.body = toBytes("query bytes");
    r.timeout = std::chrono::seconds(10);
    r.maxBodyBytes = cap;
    return r;
}

// Only transport errors are turned into a code. An exception of another type, such as the one for
// a bad status, leaves this function and fails the calling test.
Code transportFailure(const HttpRequest& request) {
    try {
        (void)SyncHTTP::send(request);
    } catch (const HttpTransportError& e) {
        return e.code();
    }
    // Reached when the exchange succeeded. The failure is recorded without ending the test, and
    // the code returned after it merely completes the function.
    ADD_FAILURE() << "no transport failure for " << request.url;
    return Code::other;
}

}  // namespace

TEST(BlockingHttp, SendsOnlyTheCallersHeadersAndReturnsTheBody) {
    // Declared before the server, so it outlives the handler that writes to it. The handler fills
    // it before it answers, hence it is complete once send returns.
    LoopbackHttpServer::Request seen;
    LoopbackHttpServer server([&](const LoopbackHttpServer::Request& r) {
        seen = r;
        return LoopbackHttpServer::answer(200, toBytes("answer"), "application/timestamp-reply");
    });
    EXPECT_EQ(SyncHTTP::send(post(server.url("/tsa"))), toBytes("answer"));
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/tsa");
    EXPECT_EQ(seen.body, toBytes("query bytes"));
    // The server keeps header names in lower case, so lookups must use that form.
    EXPECT_EQ(seen.headers["content-type"], "application/timestamp-query");
    // libcurl sends an Accept header of its own unless told otherwise; a count of zero shows that
    // the transport suppresses it.
    EXPECT_EQ(seen.headers.count("accept"), 0u);
    EXPECT_EQ(seen.headers.count("expect"), 0u);
    EXPECT_EQ(seen.headers.count("user-agent"), 0u);
}

// Even 204, a success in HTTP terms, is an error for send, which accepts 200 alone. The transport
// below it passes other statuses on, as the test with 304 shows.
TEST(BlockingHttp, StatusOtherThan200FailsWithItsNumber) {
    for (int status : {204, 404, 500}) {
        LoopbackHttpServer server([&](const LoopbackHttpServer::Request&) {
            return LoopbackHttpServer::answer(status, toBytes("x"), "text/plain");
        });
        try {
            (void)SyncHTTP::send(post(server.url()));
            FAIL();
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), localizedFormat("core_cms_http_failed", std::to_string(status)));
        }
    }
}

TEST(BlockingHttp, BodyIsCappedWhileItStreamsIn) {
    const std::size_t cap = std::size_t(1) << 20;
    // The sizes are 1048576, 1048577 and 3145728 bytes: exactly the cap, which is still allowed,
    // one byte over it, and far over it.
    for (std::size_t size : {cap, cap + 1, 3 * cap}) {
        LoopbackHttpServer server([&](const LoopbackHttpServer::Request&) {
            return LoopbackHttpServer::answer(200, Bytes(size, 7), "application/octet-stream");
        });
        if (size <= cap) {
            EXPECT_EQ(SyncHTTP::send(post(server.url(), cap)).size(), size);
            continue;
        }
        try {
            (void)SyncHTTP::send(post(server.url(), cap));
            FAIL() << size;
        } catch (const Error& e) {
            // The message states the cap in MiB, 1048576 / 1048576 = 1, and not the size of the
            // body, so both oversized answers give the same text.
            EXPECT_EQ(e.message(), localizedFormat("core_ltv_response_too_large", "1"));
        }
    }
}

TEST(BlockingHttp, TransportFailuresKeepTheirKind) {
    // Nothing listens on this port, so the connection itself is refused. The server below does
    // accept the connection and then drops it without an answer, which is a different kind of
    // failure.
    EXPECT_EQ(transportFailure(post("http://127.0.0.1:" + std::to_string(unusedLoopbackPort()))),
              Code::cannotConnectToHost);
    LoopbackHttpServer dropping([](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Response r;
        r.dropConnection = true;
        return r;
    });
    EXPECT_EQ(transportFailure(post(dropping.url())), Code::networkConnectionLost);
    // Callers can tell the two kinds apart: a lost connection counts as being offline, a host that
    // refuses the connection does not.
    EXPECT_TRUE(HttpTransportError(Code::networkConnectionLost, "").isOffline());
    EXPECT_FALSE(HttpTransportError(Code::cannotConnectToHost, "").isOffline());
    // Only http and https are spoken.
    EXPECT_EQ(transportFailure(post("file:///etc/passwd")), Code::unsupportedURL);
    EXPECT_EQ(transportFailure(post("ftp://127.0.0.1/x")), Code::unsupportedURL);
}

TEST(BlockingHttp, RedirectsAreFollowedOnlyToHttp) {
    LoopbackHttpServer target([](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::answer(200, toBytes("moved here"), "text/plain");
    });
    // The handler captures this string by reference, so one server can redirect to different
    // places as the test changes it between requests. It must be declared before that server to
    // outlive it.
    std::string location = target.url("/new");
    LoopbackHttpServer redirecting([&](const LoopbackHttpServer::Request&) {
        auto r = LoopbackHttpServer::answer(307, {});
        r.headers = {{"Location", location}};
        return r;
    });
    // The target runs on another port, thus the default policy follows redirects to another
    // origin.
    EXPECT_EQ(SyncHTTP::send(post(redirecting.url())), toBytes("moved here"));
    location = "file:///etc/passwd";
    // A redirect to a file gives the same code as asking for a file directly: the scheme is
    // checked at each step, not just for the first URL.
    EXPECT_EQ(transportFailure(post(redirecting.url())), Code::unsupportedURL);
}

TEST(BlockingHttp, TimeOutBoundsAServerThatNeverAnswers) {
    // A socket that listens but never accepts: the kernel completes the connection, nobody
    // answers.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind lets the kernel choose a free one; getsockname then writes the
    // chosen port back into addr for the URL.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    HttpRequest r = post("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    // Replaces the 10 seconds of post to keep the test short. The connection succeeds, so the time
    // is spent waiting for the answer and not for the connection.
    r.timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(transportFailure(r), Code::timedOut);
    ::close(fd);
}

TEST(BlockingHttp, TransportCanBeReplaced) {
    // A transport that touches no network: it notes the URL and answers with status 200, which
    // send needs in order to return the body.
    struct Fake : HttpTransport {
        HttpResponse perform(const HttpRequest& request) override {
            last = request.url;
            return {200, toBytes("from fake")};
        }
        std::string last;
    };
    // The test keeps its own share of the fake, so it can still read the noted URL after the
    // exchange.
    auto fake = std::make_shared<Fake>();
    SyncHTTP::setTransport(fake);
    // Names under .invalid never resolve, so this body can only come from the fake.
    EXPECT_EQ(SyncHTTP::send(post("http://example.invalid/")), toBytes("from fake"));
    EXPECT_EQ(fake->last, "http://example.invalid/");
    // The transport is shared by the whole process. Passing null brings back the curl transport;
    // without this line later tests would go on talking to the fake.
    SyncHTTP::setTransport(nullptr);
    EXPECT_NE(dynamic_cast<CurlTransport*>(SyncHTTP::transport().get()), nullptr);
}

TEST(BlockingHttp, AnswerHeadersAndCustomMethodsReachTheCaller) {
    LoopbackHttpServer::Request seen;
    LoopbackHttpServer server([&](const LoopbackHttpServer::Request& r) {
        seen = r;
        auto answer = LoopbackHttpServer::answer(304, {});
        // The blanks around 7 are there to be trimmed: the caller gets "7" below.
        answer.headers = {{"ETag", "\"v2\""}, {"Retry-After", "  7 "}};
        return answer;
    });
    HttpRequest request;
    request.url = server.url("/item");
    request.method = "DELETE";
    // libcurl takes a name followed by a colon and nothing else as an order to remove that header,
    // so an empty value needs separate handling to reach the server.
    request.headers = {{"X-Empty", ""}, {"X-Full", "v"}};
    // Calls the transport directly, since send would turn the 304 into an exception and the
    // headers would be lost.
    const HttpResponse response = CurlTransport().perform(request);
    EXPECT_EQ(seen.method, "DELETE");
    EXPECT_EQ(seen.headers.at("x-empty"), "");  // an empty value is still sent
    EXPECT_EQ(seen.headers.at("x-full"), "v");
    EXPECT_EQ(response.status, 304);
    // Names are looked up without regard to letter case, here all lower and below all upper. A
    // header that was not sent gives no value rather than an empty string.
    EXPECT_EQ(response.header("etag"), "\"v2\"");
    EXPECT_EQ(response.header("RETRY-AFTER"), "7");
    EXPECT_EQ(response.header("Location"), std::nullopt);
}

TEST(BlockingHttp, SameOriginRedirectsStayOnSchemeHostAndPort) {
    // One line for each request that arrives at a redirect's destination. The first request to
    // /start is not recorded, so the positions checked below count destinations only.
    std::vector<std::string> seen;
    const auto record = [&](const LoopbackHttpServer::Request& r) {
        const auto header = [&r](const char* name) {
            const auto found = r.headers.find(name);
            // A dash marks a header that was not sent, which keeps it apart from one sent empty.
            return found == r.headers.end() ? std::string("-") : found->second;
        };
        // Method, target, Authorization, Cookie and body size, in this order; for example "POST
        // /new Bearer secret session=1 11".
        seen.push_back(r.method + " " + r.target + " " + header("authorization") + " " +
                       header("cookie") + " " + std::to_string(r.body.size()));
    };
    LoopbackHttpServer otherPort([&](const LoopbackHttpServer::Request& r) {
        record(r);
        return LoopbackHttpServer::answer(200, toBytes("other port"), "text/plain");
    });
    // Both this and the status are read by the handler through references, so the test steers the
    // next redirect by assigning to them.
    std::string location;
    int status = 307;
    LoopbackHttpServer server([&](const LoopbackHttpServer::Request& r) {
        // Targets that begin with /new are final. Others, such as /start and /again, are answered
        // with the current redirect.
        if (r.target.starts_with("/new")) {
            record(r);
            auto answer = LoopbackHttpServer::answer(200, toBytes("moved here"), "text/plain");
            answer.headers = {{"X-Hop", "final"}};
            return answer;
        }
        auto answer = LoopbackHttpServer::answer(status, {});
        answer.headers = {{"Location", location}, {"X-Hop", "first"}};
        return answer;
    });
    auto request = [&](HttpRedirects policy) {
        HttpRequest r = post(server.url("/start"));
        r.headers.emplace_back("Authorization", "Bearer secret");
        r.headers.emplace_back("Cookie", "session=1");
        r.redirects = policy;
        return r;
    };
    // The same origin: followed, 307 keeps method, body and headers; the headers returned are
    // the final answer's.
    location = server.url("/new");
    const HttpResponse followed = CurlTransport().perform(request(HttpRedirects::sameOrigin));
    EXPECT_EQ(followed.body, toBytes("moved here"));
    EXPECT_EQ(followed.header("X-Hop"), "final");
    // 303 turns the POST into a GET without body; a relative Location is the same origin.
    status = 303;
    location = "/new?relative";
    (void)CurlTransport().perform(request(HttpRedirects::sameOrigin));
    // Stops the test on a wrong count, because the next lines index into the list.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "POST /new Bearer secret session=1 11");
    EXPECT_EQ(seen[1], "GET /new?relative Bearer secret session=1 0");
    // Another port of the same host, another host name (even one for the same machine), another
    // scheme, or no http at all: refused before anything is sent there, naming the target.
    status = 307;
    for (const std::string& refused :
         {otherPort.url("/new"), "http://localhost:" + std::to_string(server.port()) + "/new",
          "https://127.0.0.1:" + std::to_string(server.port()) + "/new",
          std::string("file:///etc/passwd")}) {
        location = refused;
        try {
            (void)CurlTransport().perform(request(HttpRedirects::sameOrigin));
            ADD_FAILURE() << refused;
        } catch (const HttpTransportError& e) {
            EXPECT_EQ(e.code(), Code::redirectRefused) << refused;
            EXPECT_NE(e.detail().find(refused), std::string::npos) << e.detail();
        }
    }
    // None of the refused redirects made contact with the other server, so the credentials did not
    // leave the origin either.
    EXPECT_EQ(otherPort.requestCount(), 0);
    // Where a redirect to another origin is allowed, the credentials stay behind.
    location = otherPort.url("/elsewhere");
    EXPECT_EQ(CurlTransport().perform(request(HttpRedirects::follow)).body, toBytes("other port"));
    // Two destinations from before plus this one. The count also shows that the refused redirect
    // to localhost, which leads to this same server, never arrived at /new.
    ASSERT_EQ(seen.size(), 3u);
    // The 307 keeps the method and the 11 bytes of body even across origins; only the two
    // credential headers are missing.
    EXPECT_EQ(seen[2], "POST /elsewhere - - 11");
    // A redirect loop ends after 10 hops.
    location = server.url("/again");
    try {
        (void)CurlTransport().perform(request(HttpRedirects::sameOrigin));
        ADD_FAILURE();
    } catch (const HttpTransportError& e) {
        EXPECT_EQ(e.code(), Code::tooManyRedirects);
    }
}

TEST(BlockingHttp, RaisedCancelFlagEndsTheExchange) {
    // Raised before the exchange starts. As nothing listens on the port, a connection attempt
    // would give another code, so cancellation has to win.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    HttpRequest request = post("http://127.0.0.1:" + std::to_string(unusedLoopbackPort()));
    request.cancelled = flag;
    try {
        (void)CurlTransport().perform(request);
        FAIL();
    } catch (const HttpTransportError& e) {
        EXPECT_EQ(e.code(), Code::cancelled);
    }
    // Raised while the server keeps the exchange waiting: the exchange ends long before its
    // time-out, and the server's late answer goes nowhere.
    flag->store(false);
    // Keeps the handler waiting until the client has given up. It is declared before the server,
    // whose handler uses it, so that it outlives the server.
    std::promise<void> clientDone;
    auto done = clientDone.get_future().share();
    LoopbackHttpServer slow([&](const LoopbackHttpServer::Request&) {
        // Raised from inside the handler, hence certainly after the request has arrived and while
        // the client waits for an answer.
        flag->store(true);
        done.wait();
        return LoopbackHttpServer::answer(200, toBytes("late"));
    });
    request.url = slow.url();
    request.timeout = std::chrono::seconds(30);
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)CurlTransport().perform(request);
        ADD_FAILURE();
    } catch (const HttpTransportError& e) {
        EXPECT_EQ(e.code(), Code::cancelled);
    }
    // Releases the handler, which would otherwise wait forever.
    clientDone.set_value();
    // Five seconds is far below the time-out of 30, so passing means that the flag ended the
    // exchange and not the clock.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
