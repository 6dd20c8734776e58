// Requests that wait, for a person's consent or for the card, against a real loopback server of
// the local signing API with our fake PKCS#11 module as the card: they hold none of the
// threads that answer requests, so the health check is answered throughout; consents are
// bounded (one per requester, a few in all, the rest refused at once) and a caller who hangs up
// takes its consent with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RawClient.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "foundation/Digest.h"
#include "localservices/LocalSigningService.h"
#include "localservices/OriginAllowlist.h"
#include "localservices/RequestLanes.h"
#include "signature/XmlSupport.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"

namespace tavremul {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The consent alert as a test sees it: each request counts as shown, and waits until the test
// answers or the request is withdrawn.
struct Consents {
    std::mutex lock;
    std::condition_variable changed;
    int shown = 0;
    int withdrawn = 0;
    bool answered = false;

    std::optional<std::string> ask() {
        auto withdrawal = ConsentWithdrawal::current();
        std::unique_lock guard(lock);
        ++shown;
        changed.notify_all();
        auto gone = std::make_shared<bool>(false);
        if (withdrawal) {
            guard.unlock();
            withdrawal->onWithdraw([this, gone] {
                std::scoped_lock inner(lock);
                *gone = true;
                ++withdrawn;
                changed.notify_all();
            });
            guard.lock();
        }
        changed.wait_for(guard, 30s, [&] { return answered || *gone; });
        return std::nullopt;  // the user declines
    }
    template <typename Pred>
    bool waitUntil(Pred pred) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 10s, [&] { return pred(); });
    }
};

class WaitingRequests : public ::testing::Test {
protected:
    void SetUp() override {
        Pkcs11::unloadForTesting();
        CardSelection::resetBindingsForTesting();
        for (int i = 0; i < 20; ++i) OriginAllowlist::allow(origin(i));
        LocalSigningService::digestApproval = [this](const DigestApprovalRequest&) {
            return consents.ask();
        };
    }
    void TearDown() override {
        {
            std::scoped_lock guard(consents.lock);
            consents.answered = true;
        }
        consents.changed.notify_all();
        if (server) server->stop();
        LocalHTTPServer::waitForStoppedServers(20s);
        LocalSigningService::digestApproval = nullptr;
        Pkcs11::unloadForTesting();
    }

    void serve(const std::string& card) {
        const auto& id = test::TestPki::shared().rsaSigner;
        test::writeFile(dir / "fake.conf", "key=" + id.keyPem.string() + "\ncert=" +
                                               id.certDer.string() + "\npin=4321\n" + card);
        LocalHTTPServer::Limits limits;
        limits.handlerThreads = 4;  // few, so that any held one shows
        server = std::make_unique<LocalHTTPServer>(
            0, std::vector<std::string>{"127.0.0.1"}, LocalSigningService::maxBody,
            [s = service](const ServerRequest& r) { return s->handle(r); }, std::nullopt,
            "test.waiting", limits);
        server->start();
        ASSERT_TRUE(server->ready());
    }

    static std::string origin(int i) { return "https://page" + std::to_string(i) + ".example"; }

    std::unique_ptr<test::RawClient> send(const std::string& method, const std::string& path,
                                          const std::string& origin = {},
                                          const std::string& body = {}) {
        auto client = std::make_unique<test::RawClient>(server->boundPort());
        std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!origin.empty()) head += "Origin: " + origin + "\r\n";
        if (!body.empty()) {
            head +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
        }
        client->send(head + "\r\n" + body);
        return client;
    }

    static std::string digestBody() {
        const Bytes digest = Digest::sha256(toBytes("belge"));
        return "{\"items\":[{\"digest_b64\":\"" + XmlSupport::base64(digest) +
               "\",\"document_name\":\"belge.pdf\",\"document_sha256\":\"" + hexString(digest) +
               "\"}]}";
    }

    // The status of a whole answer, 0 when none came within `wait`.
    static int status(test::RawClient& client, std::chrono::milliseconds wait) {
        const std::string got = client.readAll(wait);
        if (got.rfind("HTTP/1.1 ", 0) != 0) return 0;
        return std::stoi(got.substr(9, 3));
    }

    // The longest of `count` health checks, each of which must be answered.
    std::chrono::milliseconds healthLatency(int count) {
        std::chrono::milliseconds longest{0};
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            auto client = send("GET", "/api/health");
            EXPECT_EQ(status(*client, 5s), 200);
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            Clock::now() - start));
        }
        return longest;
    }

    test::TempDir dir;
    test::ScopedSupportFolder support;
    test::ScopedEnv lib{"EIMZA_PKCS11_LIB", std::string(TAVREMUL_FAKEP11_PATH)};
    test::ScopedEnv conf{"TAVREMUL_FAKEP11_CONFIG", (dir / "fake.conf").string()};
    std::shared_ptr<LocalSigningService> service = LocalSigningService::make();
    std::unique_ptr<LocalHTTPServer> server;
    Consents consents;
};

TEST_F(WaitingRequests, AConsentFloodHoldsNoThreadAndIsBounded) {
    serve("");
    const auto start = Clock::now();
    // Twenty hash-signing requests: three from one page, the others from a page each. The
    // page's three go first and one of them is asking before the others come, so which four
    // wait does not hang on the order in which the server's threads pick requests up.
    std::vector<std::unique_ptr<test::RawClient>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(send("POST", "/api/sign-hash", origin(0), digestBody()));
    ASSERT_TRUE(consents.waitUntil([&] { return consents.shown == 1; }));
    for (int i = 3; i < 20; ++i)
        clients.push_back(send("POST", "/api/sign-hash", origin(i), digestBody()));
    ASSERT_TRUE(consents.waitUntil([&] { return consents.shown == 4; }));

    // All but the four that wait are refused at once (answered and closed while the others
    // wait); one page never waits twice.
    std::vector<pollfd> polled;
    for (const auto& client : clients) polled.push_back({client->fd(), POLLIN, 0});
    const auto deadline = Clock::now() + 10s;
    int ready = 0;
    while (ready < 16 && Clock::now() < deadline) {
        for (auto& p : polled) p.revents = 0;
        ::poll(polled.data(), polled.size(), 100);
        ready = static_cast<int>(std::count_if(polled.begin(), polled.end(),
                                               [](const pollfd& p) { return p.revents != 0; }));
    }
    const auto refusedAfter = Clock::now() - start;
    std::vector<int> waiting;
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
        const int got = polled[i].revents != 0 ? status(*clients[i], 5s) : 0;
        if (got == 429) ++refused;
        if (got == 0) waiting.push_back(i);
    }
    EXPECT_EQ(refused, 16);
    ASSERT_EQ(waiting.size(), 4u);
    EXPECT_EQ(std::count_if(waiting.begin(), waiting.end(), [](int i) { return i < 3; }), 1);
    EXPECT_EQ(RequestLanes::consentsWaiting(), 4u);

    // The health check is answered while they wait.
    const auto latency = healthLatency(20);
    EXPECT_LT(latency, 2s);

    // Two callers hang up: their consents are withdrawn and their places free again.
    clients[waiting[0]].reset();
    clients[waiting[1]].reset();
    ASSERT_TRUE(consents.waitUntil([&] { return consents.withdrawn == 2; }));
    for (int i = 0; i < 100 && RequestLanes::consentsWaiting() != 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(RequestLanes::consentsWaiting(), 2u);
    int fresh = 3;
    while (fresh == waiting[2] || fresh == waiting[3]) ++fresh;
    auto late = send("POST", "/api/sign-hash", origin(fresh), digestBody());
    ASSERT_TRUE(consents.waitUntil([&] { return consents.shown == 5; }));

    // The user declines the rest: each waiting caller gets its answer.
    {
        std::scoped_lock guard(consents.lock);
        consents.answered = true;
    }
    consents.changed.notify_all();
    EXPECT_EQ(status(*clients[waiting[2]], 10s), 403);
    EXPECT_EQ(status(*clients[waiting[3]], 10s), 403);
    EXPECT_EQ(status(*late, 10s), 403);
    EXPECT_EQ(consents.withdrawn, 2);
    std::cout << "[figures] consent flood: 16 of 20 refused within "
              << std::chrono::duration_cast<std::chrono::milliseconds>(refusedAfter).count()
              << " ms; longest health check while 4 waited: " << latency.count() << " ms\n";
}

TEST_F(WaitingRequests, ALongLineAtTheCardLeavesTheHealthCheckAnswered) {
    serve("slot_list_ms=1\n");
    constexpr int kCallers = 1024;
    const auto start = Clock::now();
    std::vector<std::unique_ptr<test::RawClient>> clients;
    for (int i = 0; i < kCallers; ++i) clients.push_back(send("GET", "/api/devices/0/certificate"));
    const auto latency = healthLatency(10);
    EXPECT_LT(latency, 2s);
    // Each caller in the line gets its answer.
    int answered = 0;
    for (auto& client : clients) answered += status(*client, 60s) == 200;
    EXPECT_EQ(answered, kCallers);
    std::cout << "[figures] card line: " << kCallers << " callers answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
              << " ms; longest health check meanwhile: " << latency.count() << " ms\n";
}

}  // namespace
}  // namespace tavremul
