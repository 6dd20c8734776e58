// The device link against the fake desk service, on an injected clock: the approval-address
// rule (an address off the web root is refused before any poll), the device description and the
// binding on the wire, the pauses between polls with their bounds and the 429 slow-down, the
// deadline that turns into "expired", approval with and without tokens, and cancellation.

#include <set>

#include <gtest/gtest.h>

#include "FakeDesk.h"
#include "desk/client/DeskClient.h"
#include "desk/client/DeskLink.h"
#include "desk/model/DeskURL.h"
#include "foundation/Localization.h"
#include "net/BlockingHttp.h"

using namespace tavremul;
using namespace tavremul::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// A clock that only moves when the link pauses; each pause is recorded, and a hook can act
// (approve on the server, cancel) after the n-th one.
struct FakeClock {
    DeskLink::TimePoint now{};
    std::vector<std::chrono::milliseconds> pauses;
    std::function<void(std::size_t)> afterPause;

    // Both functions hold a pointer to this clock, so it must outlive the link and stay where it
    // is. Assigning clock = {} resets it in place and keeps them valid.
    DeskLink::Time time() {
        return {[this] { return now; },
                [this](std::chrono::milliseconds d) {
                    pauses.push_back(d);
                    // Time moves before the hook runs, so a hook acts when the pause is over but
                    // before the poll that follows it. The count it receives starts at 1.
                    now += d;
                    if (afterPause) afterPause(pauses.size());
                }};
    }
    // The moments of the polls, in seconds from the start (every pause ends in one poll).
    std::vector<long> pollTimes() const {
        std::vector<long> out;
        long t = 0;
        // Adds up the pauses, each cut to whole seconds: 5, 10, 15 and 15 s become the moments 5,
        // 15, 30 and 45.
        for (const auto d : pauses) out.push_back(t += static_cast<long>(d / 1s));
        return out;
    }
};

// The parentheses of this call keep the commas of a braced list from splitting it into several
// arguments of EXPECT_EQ.
std::vector<long> seconds(std::initializer_list<long> values) {
    return values;
}

const LinkStatus expired = [] {
    LinkStatus status;
    status.status = "expired";
    return status;
}();  // the link's own: no tokens, no account

// The client starts unlinked over an empty memory vault, and a link built with clock.time() runs
// through its whole waiting time without real delay. Tests that go through several rounds reset
// the clock and the service between them.
class DeskLinkTest : public FakeDeskTest {
protected:
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    // Declared after the vault because its initializer passes the vault on; members are
    // initialized in declaration order.
    std::shared_ptr<DeskClient> client = std::make_shared<DeskClient>(fake().config(), vault);
    FakeClock clock;

    std::string web() const { return fake().root(DeskSource::tavremul, "web"); }
    // Counts what reached the server, independently of the pauses the clock recorded.
    std::size_t polls() { return fake().requests("/api/device-link/status").size(); }
    // The service's link settings, then every status poll answered "pending".
    void pendingForever(std::int64_t expiresIn, std::int64_t interval) {
        fake().setState({{"link", {{"expires_in", expiresIn}, {"interval", interval}}}});
        // "times" 0 puts no limit on the scripted answer; the longest case needs it for 15 polls.
        fake().script(
            {{"path", "/api/device-link/status"}, {"times", 0}, {"json", {{"status", "pending"}}}});
    }
};

// Path, query, fragment and user info play no part in the comparison, and letter case in scheme
// and host is ignored. An absent port takes the scheme's default, so an explicit 443 matches an
// https root without a port while 8443 does not. A scheme without a known default compares ports
// as written. A missing scheme or host on either side, or no value at all, is refused.
TEST(DeskLinkRules, ApprovalAddressMustShareSchemeHostAndPortWithTheWebRoot) {
    struct Case {
        std::optional<std::string> address;
        std::optional<std::string> webRoot;
        bool safe;
    };
    const std::string root = "https://desk.example.com";
    const std::vector<Case> cases = {
        {"https://desk.example.com/link/approve?token=abc#x", root, true},
        {"https://DESK.Example.COM:443/link", root, true},
        {"HTTPS://desk.example.com/link", "https://desk.example.com:443/web", true},
        {"https://user@desk.example.com/link", root, true},
        {"http://127.0.0.1:8080/tavremul/web/link", "http://127.0.0.1:8080/tavremul/web", true},
        {"http://[::1]:8080/link", "http://[::1]:8080", true},
        {"custom://host/a", "custom://host/b", true},  // no default port on either side
        {"https://desk.example.com.evil.test/link", root, false},
        {"https://evil.test/desk.example.com", root, false},
        {"http://desk.example.com/link", root, false},
        {"https://desk.example.com:8443/link", root, false},
        {"https://desk.example.com/link", "https://desk.example.com:8443", false},
        {"custom://host:1/a", "custom://host/b", false},
        {"https:///link", root, false},
        {"/link/approve", root, false},
        {"https://desk example.com/link", root, false},
        {"https://desk.example.com/link", std::nullopt, false},
        {std::nullopt, root, false},
        {"https://desk.example.com/link", "desk.example.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeskLink::isApprovalURLSafe(c.address, c.webRoot), c.safe)
            << c.address.value_or("nil") << " against " << c.webRoot.value_or("nil");
    }
}

// 43 characters is what 32 bytes take in Base64url without padding: 256 bits at 6 bits each,
// rounded up. The permitted alphabet leaves out "+", "/" and "=".
TEST(DeskLinkRules, BindingIsFresh43CharacterBase64Url) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string binding = DeskLink::newBinding();
        ASSERT_EQ(binding.size(), 43u) << binding;
        EXPECT_EQ(binding.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789-_"),
                  std::string::npos)
            << binding;
        seen.insert(binding);
    }
    // The set drops duplicates, so 200 entries mean that no two bindings were equal.
    EXPECT_EQ(seen.size(), 200u);
}

// Leading dots are skipped before the name is cut at the next dot. If nothing is left, or no host
// name is given, "Linux" stands in, so the device name sent by start() is not empty.
TEST(DeskLinkRules, MachineNameIsTheHostNameUpToTheFirstDot) {
    EXPECT_EQ(DeskLink::machineName("studio.local"), "studio");
    EXPECT_EQ(DeskLink::machineName(".studio.local"), "studio");
    EXPECT_EQ(DeskLink::machineName("..studio"), "studio");
    EXPECT_EQ(DeskLink::machineName("studio"), "studio");
    EXPECT_EQ(DeskLink::machineName("çalışma-odası.lan"), "çalışma-odası");
    // The byte FF cannot occur in UTF-8. It becomes U+FFFD, written EF BF BD, which keeps the name
    // valid text for the JSON body.
    EXPECT_EQ(DeskLink::machineName(std::string_view("ab\xff.c")), "ab\xEF\xBF\xBD");
    EXPECT_EQ(DeskLink::machineName(""), "Linux");
    EXPECT_EQ(DeskLink::machineName("..."), "Linux");
    EXPECT_EQ(DeskLink::machineName(std::nullopt), "Linux");
    // Without an argument the real host name is used, which differs between machines, so only its
    // form can be checked.
    const std::string own = DeskLink::machineName();
    EXPECT_FALSE(own.empty());
    EXPECT_EQ(own.find('.'), std::string::npos);
}

TEST_F(DeskLinkTest, StartSendsThisDeviceAndItsBinding) {
    DeskLink link(client, clock.time());
    const LinkStartResponse answer = link.start();
    EXPECT_TRUE(answer.token && !answer.token->empty());
    EXPECT_TRUE(answer.matchCode && !answer.matchCode->empty());
    EXPECT_TRUE(answer.approveUrl && answer.approveUrl->starts_with(web() + "/link?token="));
    EXPECT_EQ(link.request(), answer);

    const auto sent = fake().requests("/api/device-link/start");
    ASSERT_EQ(sent.size(), 1u);
    const Json body = Json::parse(sent[0].bodyText());
    // The whole object is compared, so an extra field in the request fails the test as much as a
    // missing one.
    EXPECT_EQ(body, Json({{"device_name", DeskLink::machineName()},
                          {"platform", "linux"},
                          {"device_kind", "esign_desktop"},
                          {"app_version", AppInfo::version()},
                          {"binding", link.binding()}}));
    EXPECT_NE(DeskLink(client).binding(), link.binding());  // one binding per attempt
}

TEST_F(DeskLinkTest, ApprovalAddressOffTheWebRootIsRefusedBeforeAnyPoll) {
    const std::string port = std::to_string(fake().port());
    // Each address but the last, which has no origin, breaks the rule in a single part: host,
    // scheme or port. The fourth moves the port by one.
    const std::vector<std::string> addresses = {
        "http://127.0.0.2:" + port + "/tavremul/web/link",         // another host
        "http://127.0.0.1.nip.io:" + port + "/tavremul/web/link",  // the root's host as prefix
        "https://127.0.0.1:" + port + "/tavremul/web/link",        // another scheme
        "http://127.0.0.1:" + std::to_string(fake().port() + 1) + "/tavremul/web/link",
        "http://127.0.0.1/tavremul/web/link",  // default port 80
        "/tavremul/web/link",                  // no origin at all
    };
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        fake().clearRequests();
        const Json answer = {{"token", "tok"},
                             {"approve_url", address},
                             {"match_code", "123-456"},
                             {"expires_in", 600},
                             {"interval", 2}};
        // Every other field is valid, so the refusal can only come from the address.
        fake().answer("/api/device-link/start", 200, answer);
        DeskLink link(client, clock.time());
        EXPECT_EQ(deskFailure([&] { (void)link.start(); }), DeskError::badLinkStart());
        ASSERT_TRUE(link.request());  // kept, though refused
        EXPECT_EQ(link.request()->approveUrl, address);
        // wait() has to refuse on its own as well. request() is set even after a refused start, so
        // its presence does not show that start() succeeded.
        EXPECT_EQ(deskFailure([&] { (void)link.wait(); }), DeskError::badLinkStart());
        EXPECT_EQ(polls(), 0u);
        EXPECT_TRUE(clock.pauses.empty());
    }
    // The same answer on the web root is taken.
    fake().answer("/api/device-link/start", 200,
                  {{"token", "tok"}, {"approve_url", web() + "/x?y=1"}, {"match_code", "1"}});
    // This answer has no expires_in and no interval, and start() still takes it: those two are
    // optional, unlike token, address and match code.
    EXPECT_EQ(DeskLink(client, clock.time()).start().matchCode, "1");
}

TEST_F(DeskLinkTest, IncompleteStartAnswersAndStartFailuresEndStart) {
    // Each object lacks one required field or holds it as an empty string, which counts as
    // missing.
    const std::vector<Json> incomplete = {
        nullptr,  // an empty body
        {{"approve_url", web() + "/link"}, {"match_code", "1"}},
        {{"token", ""}, {"approve_url", web() + "/link"}, {"match_code", "1"}},
        {{"token", "t"}, {"approve_url", web() + "/link"}},
        {{"token", "t"}, {"approve_url", web() + "/link"}, {"match_code", ""}},
        {{"token", "t"}, {"match_code", "1"}},
    };
    for (const Json& body : incomplete) {
        SCOPED_TRACE(body.dump());
        fake().answer("/api/device-link/start", 200, body);
        DeskLink link(client, clock.time());
        EXPECT_EQ(deskFailure([&] { (void)link.start(); }), DeskError::badLinkStart());
    }

    // A source without a web root accepts no approval address.
    DeskSourceConfig noWeb = fake().config();
    noWeb.webRoot.reset();
    DeskLink homeless(std::make_shared<DeskClient>(noWeb, vault), clock.time());
    EXPECT_EQ(deskFailure([&] { (void)homeless.start(); }), DeskError::badLinkStart());

    // The start request's own failure passes unchanged.
    fake().answer(
        "/api/device-link/start", 429,
        {{"detail", "errors_rate_limited"}, {"code", "RATE_LIMITED"}, {"retry_after", 7}});
    DeskLink limited(client, clock.time());
    // start() hands a 429 to its caller with the retry time, whereas wait() slows down and goes on
    // polling.
    const DeskError failure = deskFailure([&] { (void)limited.start(); });
    EXPECT_EQ(failure.status(), 429);
    EXPECT_EQ(failure.code(), "RATE_LIMITED");
    EXPECT_EQ(failure.retryAfter(), 7);

    DeskLink never(client, clock.time());  // wait() without start()
    EXPECT_EQ(deskFailure([&] { (void)never.wait(); }), DeskError::badLinkStart());
    EXPECT_EQ(polls(), 0u);
}

TEST_F(DeskLinkTest, ApprovedWithTokensLinksTheClientAndEveryPollCarriesTheBinding) {
    fake().setState({{"link", {{"expires_in", 600}, {"interval", 3}}}});
    DeskLink link(client, clock.time());
    const auto answer = link.start();
    clock.afterPause = [&](std::size_t n) {
        // Approval falls between the third pause and the third poll, so two polls find the link
        // still pending and the third, at 9 s, completes it.
        if (n == 3) fake().approveLink();
    };
    const LinkStatus status = link.wait();

    EXPECT_EQ(status.status, "approved");
    ASSERT_TRUE(status.tokens && status.account);
    EXPECT_EQ(status.account->displayName, "Test Kullanıcı");
    EXPECT_EQ(clock.pollTimes(), seconds({3, 6, 9}));
    EXPECT_TRUE(client->isLinked());
    EXPECT_EQ(vault->read("tavremul-refresh"), status.tokens->refreshToken);
    // Getting the very access token of the answer shows that linking put it in memory: a refresh
    // would have replaced it, and the vault's refresh token with it.
    EXPECT_EQ(client->accessToken(), status.tokens->accessToken);

    const auto sent = fake().requests("/api/device-link/status");
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& poll : sent) {
        EXPECT_EQ(poll.header("X-Link-Binding"), link.binding());
        // The query is compared as a whole: it carries the escaped token and nothing else, so the
        // binding travels in the header alone.
        EXPECT_EQ(poll.query, "token=" + DeskURL::escape(*answer.token));
        EXPECT_EQ(poll.status, 200);  // the service checks the binding itself
    }
}

TEST_F(DeskLinkTest, RejectedAndServerExpiredStatusesAreFinal) {
    for (const std::string ending : {"rejected", "expired"}) {
        SCOPED_TRACE(ending);
        // Also drops the hook of the previous round, which refers to that round's loop variable
        // and must not run again.
        clock = {};
        fake().setState({{"link", {{"expires_in", 600}, {"interval", 2}}}});
        DeskLink link(client, clock.time());
        (void)link.start();
        clock.afterPause = [&](std::size_t n) {
            if (n != 2) return;
            if (ending == "rejected")
                fake().rejectLink();
            else  // the service gave up before the link's own deadline
                fake().answer("/api/device-link/status", 200, {{"status", "expired"}});
        };
        const LinkStatus status = link.wait();
        // The link's own deadline is 600 s away, so stopping at 4 s shows that the server's answer
        // ended the wait.
        EXPECT_EQ(clock.pollTimes(), seconds({2, 4}));
        EXPECT_EQ(status.status, ending);
        EXPECT_FALSE(status.tokens);
        EXPECT_FALSE(status.account);
        EXPECT_FALSE(client->isLinked());
    }
}

// An approval is final even when it cannot be used: the error leaves wait() after a single poll,
// and the client stays unlinked.
TEST_F(DeskLinkTest, ApprovedWithoutTokensEndsWaitWithTheStatusCallsError) {
    DeskLink link(client, clock.time());
    (void)link.start();
    fake().answer("/api/device-link/status", 200,
                  {{"status", "approved"}, {"account", {{"display_name", "X"}}}});
    EXPECT_EQ(deskFailure([&] { (void)link.wait(); }), DeskError::badTokenPair());
    EXPECT_EQ(polls(), 1u);
    EXPECT_FALSE(client->isLinked());
}

TEST_F(DeskLinkTest, PausesFollowTheAnswersIntervalAndDeadlineWithinTheirBounds) {
    struct Case {
        std::int64_t expiresIn;
        std::int64_t interval;
        std::vector<long> polls;
    };
    // A pause begun before the deadline runs its full length and ends in a poll. With 31 s and a
    // 10 s interval, the poll at 30 s is still inside, so one more follows at 40 s. With 30 s, the
    // poll at 30 s is the last. The values -5 and 0 are raised to 30 s and 2 s.
    const std::vector<Case> cases = {
        // 30 s at least; the interval held between 2 and 15 s; no poll before the first pause.
        {0, 3, {3, 6, 9, 12, 15, 18, 21, 24, 27, 30}},
        {-5, 0, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30}},
        {30, 1, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30}},
        {120, 20, {15, 30, 45, 60, 75, 90, 105, 120}},
        {31, 10, {10, 20, 30, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.expiresIn) + " s every " + std::to_string(c.interval));
        // Run by hand for each case, since the fixture does it once per test and polls() below
        // must count this round alone.
        FakeDeskTest::SetUp();
        clock = {};
        pendingForever(c.expiresIn, c.interval);
        DeskLink link(client, clock.time());
        (void)link.start();
        const LinkStatus status = link.wait();
        EXPECT_EQ(status, expired);  // the link's own: no tokens, no account
        EXPECT_EQ(clock.pollTimes(), c.polls);
        // pollTimes() is worked out from the pauses; the server's count confirms that each pause
        // really led to one poll.
        EXPECT_EQ(polls(), c.polls.size());
    }
}

TEST_F(DeskLinkTest, TooManyRequestsDoublesThePauseAndNeverEndsTheAttemptEarly) {
    const Json tooMany = {{"detail", "errors_rate_limited"}, {"code", "RATE_LIMITED"}};
    // 5 s, then two 429 answers: the next polls come after 10 and then 15 s, and 15 s stays.
    fake().setState({{"link", {{"expires_in", 40}, {"interval", 5}}}});
    DeskLink link(client, clock.time());
    (void)link.start();
    fake().answer("/api/device-link/status", 429, tooMany, 2);
    EXPECT_EQ(link.wait().status, "expired");
    // The first 429 at 5 s doubles the pause to 10 s, the second at 15 s would make it 20 s but is
    // held at 15 s. The success at 30 s does not shorten it again, and as 30 is below the 40 s
    // deadline, a last poll comes at 45 s.
    EXPECT_EQ(clock.pollTimes(), seconds({5, 15, 30, 45}));
    const auto sent = fake().requests("/api/device-link/status");
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1].status, 429);
    EXPECT_EQ(sent[2].status, 200);

    // 429 answers up to the deadline end in "expired", not in an error.
    FakeDeskTest::SetUp();
    clock = {};
    fake().setState({{"link", {{"expires_in", 0}, {"interval", 15}}}});
    DeskLink slowed(client, clock.time());
    (void)slowed.start();
    fake().answer("/api/device-link/status", 429, tooMany, 0);
    EXPECT_EQ(slowed.wait(), expired);
    // The interval is already at its upper bound, so doubling changes nothing, and the deadline of
    // 0 is raised to 30 s: two polls fit.
    EXPECT_EQ(clock.pollTimes(), seconds({15, 30}));
}

TEST_F(DeskLinkTest, OtherPollFailuresEndWaitAtOnce) {
    DeskLink link(client, clock.time());
    (void)link.start();
    fake().answer("/api/device-link/status", 404,
                  {{"detail", "errors_link_not_found"}, {"code", "LINK_NOT_FOUND"}});
    // Unlike a 429, a 404 is not waited out; the server's status and code reach the caller after
    // one poll.
    const DeskError failure = deskFailure([&] { (void)link.wait(); });
    EXPECT_EQ(failure.status(), 404);
    EXPECT_EQ(failure.code(), "LINK_NOT_FOUND");
    EXPECT_EQ(polls(), 1u);

    DeskLink dropped(client, clock.time());
    (void)dropped.start();
    // The connection ends without an answer, so there is no status to report and the transport's
    // error passes through instead of a DeskError.
    fake().script({{"path", "/api/device-link/status"}, {"drop", true}});
    EXPECT_THROW((void)dropped.wait(), HttpTransportError);
}

TEST_F(DeskLinkTest, CancelEndsWaitWithTheCancellationError) {
    auto cancelledCode = [](DeskLink& link) {
        try {
            (void)link.wait();
        } catch (const HttpTransportError& e) {
            return e.code();
        }
        // Reached when wait() returns normally; the value differs from cancelled, so a missing
        // exception fails the comparison.
        return HttpTransportError::Code::other;
    };
    // During a pause of the injected clock: no further poll.
    DeskLink link(client, clock.time());
    (void)link.start();
    clock.afterPause = [&](std::size_t n) {
        if (n == 2) link.cancel();
    };
    // The first poll follows pause 1. The cancel comes after pause 2, and wait() must notice it
    // before sending the second poll.
    EXPECT_EQ(cancelledCode(link), HttpTransportError::Code::cancelled);
    EXPECT_EQ(polls(), 1u);

    // The product's own pause ends at once when cancelled (before the first poll here).
    fake().clearRequests();
    DeskLink real(client);
    (void)real.start();
    // Cancelling before wait() starts must be remembered, not just wake a pause already running.
    real.cancel();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(cancelledCode(real), HttpTransportError::Code::cancelled);
    // The interval is held to at least 2 s, so ending within 1 s shows that the real pause was not
    // sat through.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_EQ(polls(), 0u);
}

}  // namespace
