// Every operation of the desk client against the fake desk service: the exact addresses and
// bodies on the wire, the answers decoded, the special statuses, the refusals made before
// anything is sent, and the upload's multipart bytes.

#include <openssl/sha.h>

#include <functional>

#include <gtest/gtest.h>

#include "FakeDesk.h"
#include "TestSupport.h"
#include "desk/client/DeskClient.h"
#include "foundation/Localization.h"

using namespace tavremul;
using namespace tavremul::test;
using Json = nlohmann::json;

namespace {

// A session that records what would have been sent and answers 200 with an empty body.
struct RecordingSession : HttpTransport {
    // Copies the request, since the caller's object may not outlive the call, and answers success
    // at once. An empty 200 is enough for tests that look at what was handed over and need no
    // answer.
    HttpResponse perform(const HttpRequest& request) override {
        sent.push_back(request);
        return {200, {}};
    }
    // Grows in the order of the calls and is never cleared by the session itself. A test that
    // counts requests per step has to clear it first.
    std::vector<HttpRequest> sent;
};

// Returns the digest as hex text, so it can be compared directly with the sha256 field of a
// package link. The view points into a local array, which is fine because hexString has built its
// own string before the array goes away.
std::string sha256Hex(const Bytes& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    return hexString(ByteView(digest, sizeof digest));
}

// Starts each test with a linked client that already holds an access token and with an empty
// request log. Tests about linking, missing addresses or disconnecting build further clients of
// their own, often with a new vault, so that the state made here does not answer for them.
class DeskOperations : public FakeDeskTest {
protected:
    void SetUp() override {
        // The base set-up has to run first, because the lines below already use fake().
        FakeDeskTest::SetUp();
        session = fake().newSession(DeskSource::tavremul, "Bu makine");
        // The token is in the vault before the client is built, so the client finds itself linked
        // whether it reads the vault at construction or at first use.
        vault->write("tavremul-refresh", session.refreshToken);
        client = std::make_shared<DeskClient>(fake().config(), vault);
        access = client->accessToken();  // linked and holding an access token
        // Drops whatever the set-up itself sent. Without this, only() would also count those
        // requests in a test's first check.
        fake().clearRequests();
    }

    // The one request the fake got since the last clear.
    FakeDesk::Request only() {
        // Copies the log once, so the count and the returned request come from the same moment.
        // The count is checked with EXPECT because ASSERT cannot be used in a function that
        // returns a value. On an empty log a default request comes back, as front() on an empty
        // vector is undefined, and the caller's own checks then fail too.
        auto all = fake().requests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? FakeDesk::Request{} : all.front();
    }

    // Shared with the client, so a test can look at the stored refresh token from outside, for
    // instance after disconnect(). Several tests pass this same vault to a second client.
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    FakeDesk::Session session;
    std::shared_ptr<DeskClient> client;
    // The token from the set-up, kept to be compared with the bearer of later requests.
    std::string access;
};

// Pairs each read with the full target it must produce, so a change in parameter order, escaping
// or the leaving out of empty parameters shows up as a plain text difference.
TEST_F(DeskOperations, AuthorizedReadsAskForTheirExactEscapedAddresses) {
    struct Case {
        std::function<void()> call;
        std::string target;
    };
    // The search text is trimmed and then escaped as UTF-8 bytes: the space becomes %20 and ö
    // becomes %C3%B6. Text of blanks alone drops q, and an empty role drops role. Of the three
    // boxes, completed alone carries a sort. The event number is 2^53 + 1, which a double cannot
    // hold, so a detour through floating point would send ...992. Ids are escaped as a single path
    // segment, so a slash becomes %2F.
    const std::vector<Case> cases = {
        {[&] { (void)client->envelopes("completed", "signed", " \t kira sözleşmesı\n", 2, 25); },
         "/me/envelopes?box=completed&role=signed&q=kira%20s%C3%B6zle%C5%9Fmes%C4%B1&page=2"
         "&page_size=25&sort=completed_desc"},
        {[&] { (void)client->envelopes("sent", std::nullopt, "  \n ", 1, 25); },
         "/me/envelopes?box=sent&page=1&page_size=25"},
        {[&] { (void)client->envelopes("awaiting_my_signature", "", std::nullopt, 1, 100); },
         "/me/envelopes?box=awaiting_my_signature&page=1&page_size=100"},
        {[&] { (void)client->detail("a/b c"); }, "/envelopes/a%2Fb%20c"},
        {[&] { (void)client->package("ü+1?x"); }, "/envelopes/%C3%BC%2B1%3Fx/package"},
        {[&] { (void)client->events(9007199254740993); }, "/events?after=9007199254740993"},
        {[&] { (void)client->linkedDevices(); }, "/linked-devices"},
        {[&] { (void)client->supportTickets(); }, "/support/tickets"},
        {[&] { (void)client->supportTicket("T/1#2"); }, "/support/tickets/T%2F1%232"},
        {[&] { (void)client->deskCounts(std::nullopt); }, "/me/desk/summary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Needed for each row, because only() expects exactly one request since the last clear.
        fake().clearRequests();
        try {
            // An HttpTransportError is not caught here and still fails the test. The swallowed
            // DeskError means the request did reach the fake, which is all the checks below need.
            c.call();
        } catch (const DeskError&) {
            // unknown ids answer 404; only the request matters here
        }
        const auto r = only();
        EXPECT_EQ(r.method, "GET");
        // The target is the raw address with the site prefix, the escapes and the query. The path
        // that other tests compare has neither the "/tavremul" prefix nor the query.
        EXPECT_EQ(r.target, "/tavremul/api" + c.target);
        // The same token for all rows also shows that none of these calls replaced the access
        // token from the set-up.
        EXPECT_EQ(r.token, access);
        EXPECT_EQ(r.header("User-Agent"), "Tavremul-Desktop/" + AppInfo::version());
        // The summary call belongs to the rows as well: without an entity tag it must send no
        // condition, or a 304 could answer a caller that holds no counts.
        EXPECT_EQ(r.header("If-None-Match"), std::nullopt);
        EXPECT_TRUE(r.body.empty());
    }
}

// Reads the fake's built-in data through the client, so the expected titles, ids and counts here
// depend on that default state and must change along with it.
TEST_F(DeskOperations, AnswersDecodeIntoTheirModels) {
    const auto awaiting = client->envelopes("awaiting_my_signature", {}, {}, 1, 100);
    // The answers are optionals, and a 2xx with no body gives none. ASSERT stops the test before
    // an empty one is dereferenced, and the size checks guard the indexing in the same way.
    ASSERT_TRUE(awaiting);
    EXPECT_EQ(awaiting->total, 2);
    ASSERT_EQ(awaiting->items.size(), 2u);
    EXPECT_EQ(awaiting->items[0].title, "Kira sözleşmesi");
    const auto found = client->envelopes("completed", {}, "satış", 1, 25);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->items.size(), 1u);
    EXPECT_EQ(found->items[0].id, "env-005");

    const auto detail = client->detail("env-001");
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->recipients.size(), 2u);
    EXPECT_EQ(detail->actions, std::vector<std::string>{"sign"});
    // deskFailure hands back the DeskError that the call threw, so the error's parts can be
    // compared like ordinary values.
    EXPECT_EQ(deskFailure([&] { (void)client->detail("nope"); }).code(), "ENVELOPE_NOT_FOUND");

    // Asking for what comes after 41 gives event 42 and nothing else, so a caller continues from
    // the last number it has seen.
    const auto events = client->events(41);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->items.size(), 1u);
    EXPECT_EQ(events->items[0].seq, 42);
    // Raises the oldest event number still kept to 40. Asking after 12 then falls below it, and
    // the client must report 410 with the service's code and key, not an empty list that would
    // look like no news.
    fake().setState({{"events_floor", 40}});
    const DeskError gone = deskFailure([&] { (void)client->events(12); });
    EXPECT_EQ(gone, DeskError(410, "EVENTS_EXPIRED", "errors_events_expired"));

    const auto devices = client->linkedDevices();
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->devices.size(), 1u);
    EXPECT_TRUE(devices->devices[0].current);
    EXPECT_EQ(devices->devices[0].deviceName, "Bu makine");

    // The package link leads to the package itself.
    const auto link = client->package("env-005");
    // All three parts are tested before use, because url and sha256 are dereferenced below.
    ASSERT_TRUE(link && link->url && link->sha256);
    const Bytes bytes = client->download(*link->url);
    // Hashing the downloaded bytes proves that they arrive unaltered, which a check of the size
    // alone would not.
    EXPECT_EQ(sha256Hex(bytes), *link->sha256);
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), link->size);
    // The download was the last call made, so the last request in the log belongs to it and not to
    // the link lookup before it.
    const auto fetch = fake().requests().back();
    EXPECT_EQ(fetch.header("Authorization"), std::nullopt);  // never the bearer token
    EXPECT_EQ(fetch.header("User-Agent"), "Tavremul-Desktop/" + AppInfo::version());
}

TEST_F(DeskOperations, SupportTicketsGoOutAsGivenAndComeBack) {
    SupportRequest request;
    request.subject = "İmza atılamıyor";
    request.body = "Kart takılı\nama görünmüyor";
    request.category = "technical";
    request.lang = "tr";
    SupportClientContext context;
    context.appVersion = "1.2.3";
    request.clientContext = context;
    const auto opened = client->openSupportTicket(request);
    ASSERT_TRUE(opened && opened->id);
    // Has to be read before the next client call, since only() counts everything since the
    // set-up's clear.
    const auto sent = only();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/api/support/tickets");
    EXPECT_EQ(sent.header("Content-Type"), "application/json; charset=utf-8");
    // Compares with the model's own JSON, so this shows that the client sends that text unchanged.
    // It does not check which fields toJSON() writes.
    EXPECT_EQ(sent.bodyText(), DeskJSON::dump(request.toJSON()));
    EXPECT_EQ(opened->subject, request.subject);

    const auto rows = client->supportTickets();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].id, opened->id);
    EXPECT_FALSE((*rows)[0].hasReply);
    EXPECT_EQ(client->supportTicket(*opened->id)->body, request.body);

    // The client does not check the subject itself: the 422 comes back from the service, so the
    // request has been sent.
    request.subject.clear();  // the service refuses it; the error carries its code and key
    EXPECT_EQ(deskFailure([&] { (void)client->openSupportTicket(request); }),
              DeskError(422, "VALIDATION_FAILED", "errors_support_invalid"));
}

TEST_F(DeskOperations, AListAnswerWithOneBadElementIsEmpty) {
    // One null among good rows: the list is read as a whole and is empty, as the desk's list
    // rule has it; an answer that is no array at all is a bad response.
    fake().answer("/api/support/tickets", 200, Json::array({{{"id", "k1"}}, nullptr}));
    // A null in second place must cost the good row "k1" too. A caller sees an empty list, neither
    // a shortened one nor an exception.
    const auto rows = client->supportTickets();
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    fake().answer("/api/me/envelopes", 200,
                  {{"items", Json::array({{{"id", "env-1"}}, 5})}, {"total", 2}});
    // The same rule holds for a list inside an object: the 5 empties items, yet the page itself
    // still decodes.
    const auto page = client->envelopes("sent", std::nullopt, std::nullopt, 1, 25);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->items.empty());
    // Here the body is valid JSON of the wrong shape, an object where an array is expected. That
    // is an error which carries the HTTP status 200, unlike the bad element above.
    fake().answer("/api/support/tickets", 200, {{"items", Json::array()}});
    EXPECT_EQ(deskFailure([&] { (void)client->supportTickets(); }), DeskError::badResponse(200));
}

// Sets apart three outcomes that callers handle differently: no value, a DeskError, and a
// transport failure in which no complete answer arrived.
TEST_F(DeskOperations, EmptyAndBrokenBodies) {
    struct Case {
        // Holds the answer part of a script entry. The loop adds the path, which is the same for
        // all cases.
        Json script;
        std::optional<DeskError> error;  // absent: the call gives no value
    };
    // A successful body that is empty or blank gives no value, while one with content that cannot
    // be read gives badResponse with the status received, 201 staying 201. For other statuses an
    // unreadable body still gives an error with that status. With both detail and error present,
    // detail supplies the key; with error alone, error does.
    const std::vector<Case> cases = {
        {{{"status", 200}, {"body", ""}}, std::nullopt},
        {{{"status", 204}}, std::nullopt},
        {{{"status", 200}, {"body", " \r\n\t "}}, std::nullopt},
        {{{"status", 200}, {"body", "{\"id\": \"env-1\", "}}, DeskError::badResponse(200)},
        {{{"status", 201}, {"body", "<html><body>ok</body></html>"}}, DeskError::badResponse(201)},
        {{{"status", 200}, {"body", "[1, 2]"}}, DeskError::badResponse(200)},
        {{{"status", 200}, {"body_b64", "/w=="}}, DeskError::badResponse(200)},  // not UTF-8
        // Non-2xx bodies: what the error body says, or nothing when it says nothing usable.
        {{{"status", 500}}, DeskError(500, std::nullopt, std::nullopt)},
        {{{"status", 500}, {"body", "<html>Bad Gateway</html>"}},
         DeskError(500, std::nullopt, std::nullopt)},
        {{{"status", 409}, {"json", {{"detail", "errors_x"}, {"error", "y"}, {"code", "C"}}}},
         DeskError(409, "C", "errors_x")},
        {{{"status", 409}, {"json", {{"error", "errors_y"}}}},
         DeskError(409, std::nullopt, "errors_y")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script.dump());
        // A copy, because the case is const and the path still has to be added.
        Json entry = c.script;
        entry["path"] = "/api/envelopes/env-001";
        fake().script(entry);
        if (c.error) {
            EXPECT_EQ(deskFailure([&] { (void)client->detail("env-001"); }), *c.error);
        } else {
            EXPECT_EQ(client->detail("env-001"), std::nullopt);
        }
    }
    // With no detail from the service the second argument of the text is an empty string, so the
    // message is complete without it.
    EXPECT_EQ(DeskError(500, std::nullopt, std::nullopt).message(),
              localizedFormat("desk_server_error", "500", ""));

    // A body cut short and a connection dropped without an answer are transport failures.
    for (const char* failure : {"truncate", "drop"}) {
        // The loop variable is the key of the JSON object, so the two rounds script {"truncate":
        // true} and {"drop": true}.
        fake().script({{"path", "/api/envelopes/env-001"}, {failure, true}});
        try {
            (void)client->detail("env-001");
            // Reached when the call returned normally, which would mean a cut body had passed for
            // a whole one. A DeskError is not caught either and would also fail the test.
            ADD_FAILURE() << failure;
        } catch (const HttpTransportError& e) {
            EXPECT_EQ(e.code(), HttpTransportError::Code::networkConnectionLost) << failure;
        }
    }
    EXPECT_TRUE(client->isLinked());  // transport failures never touch the tokens
}

// Covers how long a caller is told to wait after a 429, in both places where the service can say
// so.
TEST_F(DeskOperations, TheWaitComesFromTheBodyThenFromTheHeader) {
    struct Case {
        Json body;
        std::optional<std::string> header;
        std::optional<std::int64_t> wait;
    };
    const Json full = {{"code", "RATE_LIMITED"}, {"detail", "errors_rate"}, {"retry_after", 30}};
    const Json noWait = {{"code", "RATE_LIMITED"}, {"detail", "errors_rate"}};
    // When both give a number the body wins: 30 against a header of 5 yields 30. The header counts
    // if it is a whole number, with blanks around it or a leading plus allowed, so " 12  " gives
    // 12. A date, a trailing unit or an empty value gives no wait at all, and not zero.
    const std::vector<Case> cases = {
        {full, "5", 30},
        {noWait, "5", 5},
        {noWait, " 12  ", 12},
        {noWait, "+7", 7},
        {noWait, "Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
        {noWait, "5 s", std::nullopt},
        {noWait, "", std::nullopt},
        {noWait, std::nullopt, std::nullopt},
        {nullptr, "9", 9},  // no body at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header.value_or("(none)"));
        Json entry = {{"path", "/api/me/desk/summary"}, {"status", 429}};
        // A null body leaves the json field out, so the fake answers without a body. Assigning the
        // null would script a JSON null instead.
        if (!c.body.is_null()) entry["json"] = c.body;
        if (c.header) entry["headers"] = {{"Retry-After", *c.header}};
        fake().script(entry);
        const DeskError error = deskFailure([&] { (void)client->deskCounts({}); });
        EXPECT_EQ(error.status(), 429);
        EXPECT_EQ(error.retryAfter(), c.wait);
        // With no body there is nothing to take a code or key from, so these two are checked just
        // for the other rows.
        if (!c.body.is_null()) {
            EXPECT_EQ(error.code(), "RATE_LIMITED");
            EXPECT_EQ(error.key(), "errors_rate");
        }
    }
}

// Follows one tag through its life: handed out with the counts, sent back, confirmed by a 304, and
// replaced once the counts change.
TEST_F(DeskOperations, CountsFollowTheEntityTag) {
    const auto first = client->deskCounts(std::nullopt);
    ASSERT_TRUE(first.counts && first.etag);
    EXPECT_EQ(first.counts->awaitingMySignature, 2);
    EXPECT_EQ(first.counts->lastEventSeq, 42);

    fake().clearRequests();
    // A 304 has no counts to give, so the caller keeps those it has. The tag comes back filled in,
    // so the result can be stored for the next call without a special case.
    const auto same = client->deskCounts(first.etag);
    EXPECT_EQ(same.counts, std::nullopt);
    EXPECT_EQ(same.etag, first.etag);
    EXPECT_EQ(only().header("If-None-Match"), *first.etag);
    EXPECT_EQ(fake().requests().back().status, 304);

    fake().clearRequests();
    (void)client->deskCounts(std::string());  // an empty tag is not sent
    EXPECT_EQ(only().header("If-None-Match"), std::nullopt);

    // Changes a copy and puts the whole summary back, so the other counts keep their values and a
    // single number accounts for the new tag.
    Json summary = fake().state()["summary"];
    summary["awaiting_my_signature"] = 3;
    fake().setState({{"summary", summary}});
    const auto changed = client->deskCounts(first.etag);
    ASSERT_TRUE(changed.counts);
    EXPECT_EQ(changed.counts->awaitingMySignature, 3);
    EXPECT_NE(changed.etag, first.etag);

    // New counts without a tag must not come back with the old one. Otherwise the next call would
    // ask about counts that the caller no longer holds.
    fake().script({{"path", "/api/me/desk/summary"}, {"json", summary}});  // no ETag header
    const auto untagged = client->deskCounts(first.etag);
    EXPECT_TRUE(untagged.counts);
    EXPECT_EQ(untagged.etag, std::nullopt);
}

// Runs the link from start through pending to approved on a client that begins with no tokens,
// then feeds a second client with answers that must store nothing.
TEST_F(DeskOperations, DeviceLinkStoresTokensOnlyWhenApproved) {
    auto fresh = std::make_shared<MemoryVault>();
    // Its own empty vault keeps the fixture's session out of the picture, so isLinked() below can
    // turn true through the approval alone.
    DeskClient linking(fake().config(), fresh);
    // The token holds a plus, a slash and an equals sign, the characters that would change meaning
    // or split the value if they went into a query unescaped.
    fake().setState({{"link", {{"token", "a+b/c="}, {"expires_in", 600}, {"interval", 3}}}});
    LinkStartRequest start;
    start.deviceName = "studio";
    start.platform = "linux";
    start.deviceKind = "esign_desktop";
    start.appVersion = "1.0";
    start.binding = "bind-1";
    const auto answer = linking.linkStart(start);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->token, "a+b/c=");
    EXPECT_TRUE(answer->matchCode);
    auto sent = only();
    EXPECT_EQ(sent.target, "/tavremul/api/device-link/start");
    EXPECT_EQ(sent.bodyText(), DeskJSON::dump(start.toJSON()));
    // A device that is not linked yet has no token, so these calls must go out without the header
    // rather than with an empty bearer.
    EXPECT_EQ(sent.header("Authorization"), std::nullopt);

    fake().clearRequests();
    EXPECT_EQ(linking.linkStatus("a+b/c=", "bind-1")->status, "pending");
    sent = only();
    // Each special character is escaped once: + becomes %2B, / becomes %2F and = becomes %3D. A
    // plus left as it is could be read as a space.
    EXPECT_EQ(sent.target, "/tavremul/api/device-link/status?token=a%2Bb%2Fc%3D");
    EXPECT_EQ(sent.header("X-Link-Binding"), "bind-1");
    EXPECT_FALSE(linking.isLinked());

    // The binding is always sent, also when empty (and a wrong one is refused by the service).
    fake().clearRequests();
    EXPECT_EQ(deskFailure([&] { (void)linking.linkStatus("a+b/c=", ""); }).status(), 403);
    EXPECT_EQ(only().header("X-Link-Binding"), "");

    const Json approved = fake().approveLink();
    const auto status = linking.linkStatus("a+b/c=", "bind-1");
    ASSERT_TRUE(status && status->account);
    EXPECT_EQ(status->status, "approved");
    EXPECT_TRUE(linking.isLinked());
    // Comparing the vault with the approval's own tokens shows that the refresh token was written
    // to storage, not just held in memory.
    EXPECT_EQ(fresh->read("tavremul-refresh"), approved["tokens"]["refresh_token"]);
    EXPECT_EQ(linking.accessToken(), approved["tokens"]["access_token"]);

    // "approved" without a full pair is refused; other statuses (case matters) store nothing.
    DeskClient other(fake().config(), std::make_shared<MemoryVault>());
    fake().answer("/api/device-link/status", 200,
                  {{"status", "approved"}, {"tokens", {{"access_token", "a"}}}});
    // The answer has an access token but no refresh token. Storing half a pair would leave a
    // client that cannot renew its session.
    EXPECT_EQ(deskFailure([&] { (void)other.linkStatus("t", "b"); }), DeskError::badTokenPair());
    const Json pair = {{"access_token", "a"}, {"refresh_token", "r"}};
    for (const char* word : {"Approved", "rejected", "expired"}) {
        fake().answer("/api/device-link/status", 200, {{"status", word}, {"tokens", pair}});
        EXPECT_EQ(other.linkStatus("t", "b")->status, word);
        // The pair in these answers is complete, so the status word alone keeps it from being
        // stored.
        EXPECT_FALSE(other.isLinked());
    }
    fake().answer("/api/device-link/status", 429, {{"code", "SLOW_DOWN"}});
    EXPECT_EQ(deskFailure([&] { (void)other.linkStatus("t", "b"); }).status(), 429);
}

// Signs in with a card and turns that session into a device link, and checks on the way that
// neither step touches the tokens of a client that is already linked.
TEST_F(DeskOperations, CardSignInAndTheLinkMadeFromIt) {
    // Without a sign-in root nothing is sent.
    DeskSourceConfig noAuth = fake().config();
    // The API root stays set, so the failure must come from the missing sign-in root alone.
    noAuth.authRoot.reset();
    DeskClient unconfigured(noAuth, std::make_shared<MemoryVault>());
    EXPECT_EQ(deskFailure([&] { (void)unconfigured.esignChallenge(); }),
              DeskError::notConfigured());
    EXPECT_EQ(deskFailure([&] { (void)unconfigured.esignVerify("r", "s", "c"); }),
              DeskError::notConfigured());
    EXPECT_TRUE(fake().requests().empty());

    int lost = 0;
    // The callback sits on the fixture's client, whose esignVerify is refused with 401 further
    // down. The count is read at the very end and must still be 0.
    client->setSessionLost([&] { ++lost; });
    const auto challenge = client->esignChallenge();
    ASSERT_TRUE(challenge && challenge->requestId && challenge->challenge);
    auto sent = only();
    // Goes under the sign-in root, "/tavremul/auth", and not under the API root used by the other
    // operations.
    EXPECT_EQ(sent.target, "/tavremul/auth/esign/challenge");
    EXPECT_EQ(sent.bodyText(), R"({"method":"device"})");
    EXPECT_EQ(sent.header("Authorization"), std::nullopt);

    // No account for this card: no pair, no error.
    fake().clearRequests();
    EXPECT_EQ(client->esignVerify(*challenge->requestId, "c2ln", "Y2VydA=="), std::nullopt);
    EXPECT_EQ(only().bodyText(), R"({"request_id":")" + *challenge->requestId +
                                     R"(","signature":"c2ln","certificate":"Y2VydA=="})");
    // A refusal reaches the caller and leaves the client's own session alone.
    fake().answer("/auth/esign/verify", 401, {{"code", "ESIGN_BAD_SIGNATURE"}});
    // Here a 401 means that the card's signature was refused. Taking it for an expired access
    // token would refresh, or end, a session that has nothing to do with the card.
    EXPECT_EQ(deskFailure([&] { (void)client->esignVerify("r", "s", "c"); }).status(), 401);
    EXPECT_TRUE(client->isLinked());

    // Gives the certificate text an account, so the signature and certificate that found nobody
    // above now yield a pair.
    fake().setState({{"esign_accounts", {{"Y2VydA==", "test"}}}});
    const auto second = client->esignChallenge();
    const auto card = client->esignVerify(*second->requestId, "c2ln", "Y2VydA==");
    ASSERT_TRUE(card && card->accessToken);

    // The link from the card session: its own bearer, no app_version when there is none.
    DeskClient linking(fake().config(), std::make_shared<MemoryVault>());
    LinkStartRequest device;
    device.deviceName = "studio";
    device.platform = "linux";
    device.deviceKind = "esign_desktop";
    // This value and deviceKind are filled in on purpose: the body checked below holds just the
    // name and the platform.
    device.binding = "never sent";
    fake().clearRequests();
    linking.linkFromEsign(*card, device);
    sent = only();
    EXPECT_EQ(sent.target, "/tavremul/api/device-link/from-esign");
    EXPECT_EQ(sent.bodyText(), R"({"device_name":"studio","platform":"linux"})");
    // The request carries the card session's token. The linking client has none of its own at this
    // point.
    EXPECT_EQ(sent.token, card->accessToken);
    EXPECT_TRUE(linking.isLinked());
    // One device is the fixture's own session and the other is the link just made.
    EXPECT_EQ(fake().records()["devices"].size(), 2u);

    // A refused card session is not retried and ends no session; an empty answer is no pair.
    DeskClient refused(fake().config(), std::make_shared<MemoryVault>());
    fake().clearRequests();
    // A default pair has an empty access token, which gives the header "Bearer " with nothing
    // after it. The single request counted by only() shows that the 401 led to no second attempt.
    TokenPair stale;
    EXPECT_EQ(deskFailure([&] { refused.linkFromEsign(stale, device); }).status(), 401);
    EXPECT_EQ(only().header("Authorization"), "Bearer ");
    fake().answer("/api/device-link/from-esign", 200, nullptr);
    EXPECT_EQ(deskFailure([&] { refused.linkFromEsign(*card, device); }),
              DeskError::badTokenPair());
    EXPECT_FALSE(refused.isLinked());
    EXPECT_EQ(lost, 0);
}

// Disconnecting looks up the current device in the list, deletes it and forgets the tokens. Each
// part below breaks a different step and checks that the tokens still go.
TEST_F(DeskOperations, DisconnectForgetsTheTokensOnEveryPath) {
    // A second device on the same service, so the one record left afterwards shows that
    // disconnect() removed its own device and no other.
    const auto other = fake().newSession(DeskSource::tavremul, "Başka makine");
    client->disconnect();
    auto deletes = fake().requests("/api/linked-devices/" + session.deviceId);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].method, "DELETE");
    EXPECT_EQ(deletes[0].status, 204);
    EXPECT_FALSE(client->isLinked());
    EXPECT_EQ(vault->read("tavremul-refresh"), std::nullopt);
    EXPECT_EQ(fake().records()["devices"].size(), 1u);

    // Each round needs a newly linked client, because the previous disconnect() has emptied the
    // vault of its own.
    auto relink = [&] {
        const auto s = fake().newSession();
        auto v = std::make_shared<MemoryVault>();
        v->write("tavremul-refresh", s.refreshToken);
        return std::make_shared<DeskClient>(fake().config(), v);
    };
    // No device is this one: nothing to delete.
    auto c = relink();
    fake().answer("/api/linked-devices", 200,
                  {{"devices", {{{"id", other.deviceId}, {"current", false}}}}});
    fake().clearRequests();
    c->disconnect();
    EXPECT_FALSE(c->isLinked());
    // The list names a device, but its current flag is false. Deleting it would cut off another
    // machine.
    for (const auto& r : fake().requests()) EXPECT_NE(r.method, "DELETE");

    // An id holding a slash stays one segment; a 404 to the DELETE still disconnects.
    c = relink();
    fake().answer("/api/linked-devices", 200, {{"devices", {{{"id", "d/1"}, {"current", true}}}}});
    fake().answer("/api/linked-devices/d%2F1", 404, {{"code", "NOT_FOUND"}});
    c->disconnect();
    EXPECT_EQ(fake().requests("/api/linked-devices/d%2F1").size(), 1u);
    EXPECT_FALSE(c->isLinked());

    // The site unreachable: the failure is passed on, the tokens are gone anyway.
    DeskSourceConfig away = fake().config();
    // Nothing is expected to listen on port 1, so the connection is refused at once and the test
    // need not wait for a timeout.
    away.apiRoot = "http://127.0.0.1:1/tavremul/api";
    auto v = std::make_shared<MemoryVault>();
    v->write("tavremul-refresh", "some-token");
    DeskClient offline(away, v);
    // The exception and the two checks after it belong together: the tokens have to be dropped on
    // the way out of a failing call, not after a successful one.
    EXPECT_THROW(offline.disconnect(), HttpTransportError);
    EXPECT_FALSE(offline.isLinked());
    EXPECT_EQ(v->read("tavremul-refresh"), std::nullopt);
}

// Compares the whole multipart body byte for byte, then covers the default name, the retry and an
// answer without an id.
TEST_F(DeskOperations, UploadSendsOneFilePartWhoseNameCannotBreakTheHeaders) {
    // The 19 bytes include a CR LF pair and a first byte that is not valid UTF-8, so any handling
    // of the image as text would change them. The length is given explicitly and must match the
    // literal.
    const Bytes image = toBytes(std::string("\x89PNG\r\n\x1a\n-raw\r\nbytes", 19));
    // Holds what could end or split the header: a quote, a backslash, and a line break followed by
    // text shaped like a header of its own. The İ adds a letter outside ASCII.
    const std::string name = "a\"b\\c İ\r\nX-Evil: 1.png";
    const std::string id = client->uploadSupportImage(image, "image/png", name);
    EXPECT_EQ(id, fake().records()["media"][0]["id"]);
    const auto sent = only();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/api/media/image");
    const std::string type = sent.header("Content-Type").value_or("");
    // The opening text up to the first quote has 31 characters, the boundary 36 and the closing
    // quote 1, which makes 68. The 31 and 36 come back in substr below, so this check guards that
    // cut.
    ASSERT_EQ(type.size(), std::string("multipart/form-data; boundary=\"\"").size() + 36) << type;
    ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=\"")) << type;
    const std::string boundary = type.substr(31, 36);
    // The plain filename escapes the quote and backslash with a backslash and writes CR LF as
    // %0D%0A, leaving İ as it is. The filename* form percent-encodes all of these, İ becoming
    // %C4%B0, for readers that follow the encoded form.
    const std::string expected =
        "--" + boundary +
        "\r\nContent-Type: image/png\r\nContent-Disposition: form-data; name=\"file\"; "
        "filename=\"a\\\"b\\\\c İ%0D%0AX-Evil: 1.png\"; "
        "filename*=utf-8''a%22b%5Cc%20%C4%B0%0D%0AX-Evil%3A%201.png\r\n\r\n" +
        toString(image) + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(sent.bodyText(), expected);
    // Outside the image bytes, every CR is followed by LF and belongs to the form's own lines.
    const std::string head = expected.substr(0, expected.find("\r\n\r\n"));
    EXPECT_EQ(head.find("\r\nX-Evil"), std::string::npos);
    // The part ends before the blank line, so it has two line ends: one after the boundary line
    // and one after Content-Type. A third would mean that the file name had started a line.
    EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 2);

    // No name: "screenshot"; a new boundary each time.
    fake().clearRequests();
    (void)client->uploadSupportImage(image, "image/webp", std::nullopt);
    const auto second = only();
    EXPECT_NE(second.bodyText().find("filename=\"screenshot\"; filename*=utf-8''screenshot\r\n"),
              std::string::npos);
    // The image type is not in this header, which holds the form's own type and the boundary. A
    // difference therefore means a new boundary.
    EXPECT_NE(second.header("Content-Type"), type);

    // A retry after a refresh sends the same bytes.
    fake().expireTokens();
    fake().clearRequests();
    (void)client->uploadSupportImage(image, "image/jpeg", "x.jpg");
    // Filtering by path leaves out the refresh request that happens between the two attempts.
    const auto uploads = fake().requests("/api/media/image");
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].status, 401);
    // Equal bodies also mean an equal boundary, so the form is built once and sent again. A second
    // build would get a new boundary.
    EXPECT_EQ(uploads[0].body, uploads[1].body);

    // The upload succeeded but names no id, so the caller would have nothing to attach. The error
    // reports 502 and not the 201 that was received.
    fake().answer("/api/media/image", 201, {{"url", "http://x/y"}});
    EXPECT_EQ(deskFailure([&] { (void)client->uploadSupportImage(image, "image/png", {}); }),
              DeskError::badResponse(502));
}

// Tests the size limit on both sides and the list of types, then shows that these checks precede
// both the address check and the sending.
TEST_F(DeskOperations, UploadLimitsAreCheckedBeforeAnythingElse) {
    // Exactly the largest permitted size must pass; one byte more is refused below.
    const Bytes limit(DeskClient::maxImageBytes, 0x42);
    EXPECT_FALSE(client->uploadSupportImage(limit, "image/heic", "big.heic").empty());
    EXPECT_EQ(fake().records()["media"][0]["size"], DeskClient::maxImageBytes);
    fake().clearRequests();

    const Bytes over(DeskClient::maxImageBytes + 1, 0x42);
    const Bytes small(10, 1);
    EXPECT_EQ(deskFailure([&] { (void)client->uploadSupportImage(over, "image/png", {}); }),
              DeskError::mediaTooLarge());
    EXPECT_EQ(deskFailure([&] { (void)client->uploadSupportImage({}, "image/png", {}); }),
              DeskError::mediaEmpty());
    // The type is compared as it stands: other letter case or a trailing space is enough for a
    // refusal, and nothing is trimmed or lowered on the caller's behalf.
    for (const char* type : {"image/gif", "IMAGE/PNG", "image/png ", "image/svg+xml", ""}) {
        EXPECT_EQ(deskFailure([&] { (void)client->uploadSupportImage(small, type, {}); }),
                  DeskError::mediaUnsupported())
            << type;
    }
    EXPECT_TRUE(fake().requests().empty());
    // The checks come before the address: an unconfigured source still reports the image.
    DeskSourceConfig none = fake().config();
    none.apiRoot.reset();
    DeskClient unconfigured(none, vault);
    // Both the image and the address are wrong here, and the image is reported. With a good image
    // the same client reports the missing address, which settles the order.
    EXPECT_EQ(deskFailure([&] { (void)unconfigured.uploadSupportImage({}, "image/png", {}); }),
              DeskError::mediaEmpty());
    EXPECT_EQ(deskFailure([&] { (void)unconfigured.uploadSupportImage(small, "image/png", {}); }),
              DeskError::notConfigured());
}

// A package address comes from an answer of the service, so the client checks it before any
// request. The first half uses a recorder to test the rule, the second half real transfers from
// the fake.
TEST_F(DeskOperations, DownloadsGoOnlyToHttpsOrToLoopbackAddresses) {
    auto recorder = std::make_shared<RecordingSession>();
    // With the recorder in place, the accepted outside addresses below are noted and never
    // contacted.
    DeskClient recorded(fake().config(), vault, recorder);
    const std::string port = std::to_string(fake().port());
    for (const std::string& refused : {
             // The refused kinds are: file addresses, plain http to a host that is not loopback,
             // names that merely begin like a loopback host, the short form 127.1, other schemes
             // even on loopback, a missing host or scheme, a raw space, and an empty string.
             std::string("file:///etc/passwd"),
             std::string("FILE://localhost/etc/passwd"),
             std::string("http://example.com/p.zip"),
             std::string("http://10.0.0.8/p.zip"),
             std::string("http://localhost.example.com/p.zip"),
             std::string("http://127.0.0.1.example.com/p.zip"),
             std::string("http://127.1/p.zip"),
             std::string("ftp://127.0.0.1/p.zip"),
             std::string("ws://127.0.0.1/p.zip"),
             std::string("https:///p.zip"),
             std::string("//127.0.0.1/p.zip"),
             std::string("/tavremul/files/env-005.zip"),
             std::string("https://example.com/a b.zip"),
             std::string(""),
         }) {
        EXPECT_EQ(deskFailure([&] { (void)recorded.download(refused); }),
                  DeskError::badDownloadURL())
            << refused;
    }
    EXPECT_TRUE(recorder->sent.empty());

    for (const std::string& accepted :
         {std::string("https://example.com/p.zip"), std::string("HTTPS://Example.COM:8443/p.zip"),
          std::string("http://127.0.0.1/p.zip"), std::string("http://127.0.0.1:8080/p.zip"),
          std::string("HTTP://127.0.0.2/p.zip"), std::string("http://[::1]:8080/p.zip")}) {
        recorder->sent.clear();
        (void)recorded.download(accepted);
        ASSERT_EQ(recorder->sent.size(), 1u) << accepted;
        // The address is handed on as given, letter case included, so checking it must not rewrite
        // it.
        EXPECT_EQ(recorder->sent[0].url, accepted);
        EXPECT_EQ(recorder->sent[0].method, "GET");
        // No header at all means no bearer token either. The package host may be a different one
        // from the desk service.
        EXPECT_TRUE(recorder->sent[0].headers.empty()) << accepted;
        EXPECT_EQ(recorder->sent[0].redirects, HttpRedirects::sameOrigin);
    }

    // "localhost" is this machine, as 127.0.0.1 is: the package comes from the loopback server.
    for (const std::string& host : {std::string("localhost"), std::string("LocalHost")}) {
        EXPECT_FALSE(
            client->download("http://" + host + ":" + port + "/tavremul/files/env-005.zip").empty())
            << host;
    }

    // A redirect stays on the package's scheme and host.
    const std::string package = fake().root(DeskSource::tavremul, "files") + "/env-005.zip";
    fake().script(
        {{"path", "/files/moved.zip"}, {"status", 302}, {"headers", {{"Location", package}}}});
    EXPECT_FALSE(
        client->download(fake().root(DeskSource::tavremul, "files") + "/moved.zip").empty());
    // The target is the same server on the same port, but it is named localhost instead of the
    // host in the root. Redirects compare names, so this counts as another origin although both
    // reach this machine.
    fake().script(
        {{"path", "/files/moved.zip"},
         {"status", 302},
         {"headers", {{"Location", "http://localhost:" + port + "/tavremul/files/env-005.zip"}}}});
    fake().clearRequests();
    try {
        (void)client->download(fake().root(DeskSource::tavremul, "files") + "/moved.zip");
        ADD_FAILURE();
    } catch (const HttpTransportError& e) {
        EXPECT_EQ(e.code(), HttpTransportError::Code::redirectRefused);
    }
    EXPECT_EQ(fake().requests().size(), 1u);  // the redirect target never saw a request
    // A missing package is an answer from the server and so a DeskError with its status, whereas
    // the refused redirect above was a transport failure.
    EXPECT_EQ(deskFailure([&] {
                  (void)client->download(fake().base() + "/tavremul/files/no.zip");
              }).status(),
              404);
}

// Calls the operations on a client with a default configuration and expects the same error from
// each, with nothing handed to the session.
TEST_F(DeskOperations, WithoutAnAddressNothingIsSent) {
    auto recorder = std::make_shared<RecordingSession>();
    DeskSourceConfig none;
    auto v = std::make_shared<MemoryVault>();
    v->write("tavremul-refresh", "r");
    // The vault holds a refresh token, so the client counts as linked and the error cannot come
    // from missing tokens.
    DeskClient unconfigured(none, v, recorder);
    // The upload gets a small image of a permitted type, because its image checks come before the
    // address check and would otherwise answer first.
    const std::vector<std::function<void()>> calls = {
        [&] { (void)unconfigured.linkStart({}); },
        [&] { (void)unconfigured.linkStatus("t", "b"); },
        [&] { unconfigured.linkFromEsign({}, {}); },
        [&] { (void)unconfigured.deskCounts({}); },
        [&] { (void)unconfigured.envelopes("sent", {}, {}, 1, 25); },
        [&] { (void)unconfigured.detail("x"); },
        [&] { (void)unconfigured.package("x"); },
        [&] { (void)unconfigured.events(0); },
        [&] { (void)unconfigured.linkedDevices(); },
        [&] { (void)unconfigured.openSupportTicket({}); },
        [&] { (void)unconfigured.supportTickets(); },
        [&] { (void)unconfigured.supportTicket("x"); },
        [&] { (void)unconfigured.uploadSupportImage(toBytes("x"), "image/png", {}); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(deskFailure(calls[i]), DeskError::notConfigured()) << i;
    EXPECT_TRUE(recorder->sent.empty());
    // disconnect() fails the same way, and forgets the tokens.
    EXPECT_EQ(deskFailure([&] { unconfigured.disconnect(); }), DeskError::notConfigured());
    // The token written above is forgotten even though no request could be made.
    EXPECT_FALSE(unconfigured.isLinked());

    // The roots fail in different ways: empty, a path without scheme and host, no scheme, and a
    // space inside the host. An unusable root is treated like a missing one and does not reach the
    // transport.
    for (const char* root : {"", "/tavremul/api", "127.0.0.1/api", "http://a b/api"})
        EXPECT_EQ(deskFailure([&] { (void)DeskClient::url(std::string(root), "/x"); }),
                  DeskError::notConfigured())
            << root;
    // The root and the rest are joined as they are, so the second part must begin with a slash and
    // have its query already escaped.
    EXPECT_EQ(DeskClient::url("https://desk.example/api", "/events?after=1"),
              "https://desk.example/api/events?after=1");
}

TEST_F(DeskOperations, TransportFailuresHaveTheirOwnTexts) {
    // A session whose exchanges end after 200 ms, against a server that answers after 2 s.
    struct Impatient : HttpTransport {
        HttpResponse perform(const HttpRequest& request) override {
            HttpRequest r = request;
            // The request is const, so the shorter limit is set on a copy. At 200 ms against a
            // delay of 2000 ms the timeout comes well before the answer.
            r.timeout = std::chrono::milliseconds(200);
            return CurlTransport().perform(r);
        }
    };
    DeskClient impatient(fake().config(), vault, std::make_shared<Impatient>());
    // The delay applies to this path alone, so a request to another path, such as one for an
    // access token, still gets its answer in time.
    fake().script({{"path", "/api/linked-devices"}, {"delay_ms", 2000}});
    try {
        (void)impatient.linkedDevices();
        FAIL();
    } catch (const HttpTransportError& e) {
        // A timeout has a fixed text, while a failed connection, below, adds the detail from the
        // exception. The two must not be mixed up, since they tell the user different things.
        EXPECT_EQ(DeskError::text(e), localizedFormat("desk_timeout"));
    }
    DeskSourceConfig closed = fake().config();
    // A port with no expected listener, so the connection fails outright and does not run into a
    // time limit.
    closed.apiRoot = "http://127.0.0.1:1/api";
    try {
        (void)DeskClient(closed, vault).linkStart({});
        FAIL();
    } catch (const HttpTransportError& e) {
        EXPECT_EQ(DeskError::text(e), localizedFormat("desk_unreachable", e.detail()));
    }
}

}  // namespace
