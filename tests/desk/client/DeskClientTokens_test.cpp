// Token custody of the desk client against the fake desk service: the refresh token in the
// vault, the access token in memory, one refresh for any number of rejected requests, the end of
// a session only on the server's word, and the vault's failures.

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "FakeDesk.h"
#include "KeyringControl.h"
#include "TestSupport.h"
#include "desk/client/DeskClient.h"
#include "foundation/Localization.h"

using namespace tavremul;
using namespace tavremul::test;

namespace {

const std::string item = "tavremul-refresh";

// A memory vault that can be told to fail, and counts its reads.
class ScriptedVault : public SecretVault {
public:
    std::optional<std::string> read(const std::string& key) override {
        ++reads;
        if (failRead) throw SecretVaultError("read", SilentKeychain::statusInteractionNotAllowed);
        return inner.read(key);
    }
    void write(const std::string& key, const std::string& value) override {
        if (failWrite) throw SecretVaultError("write", SilentKeychain::statusInteractionNotAllowed);
        inner.write(key, value);
    }
    void remove(const std::string& key) override {
        if (failRemove)
            throw SecretVaultError("delete", SilentKeychain::statusInteractionNotAllowed);
        inner.remove(key);
    }

    MemoryVault inner;
    std::atomic<int> reads{0};
    bool failRead = false;
    bool failWrite = false;
    bool failRemove = false;
};

class DeskClientTokens : public FakeDeskTest {
protected:
    // A client whose vault holds the refresh token of a fresh server session, as after a
    // restart: no access token in memory yet.
    std::shared_ptr<DeskClient> restartedClient() {
        session = fake().newSession();
        vault->inner.write(item, session.refreshToken);
        auto client = std::make_shared<DeskClient>(fake().config(), vault);
        client->setSessionLost([this] { ++lost; });
        return client;
    }
    std::optional<std::string> stored() { return vault->inner.read(item); }

    std::shared_ptr<ScriptedVault> vault = std::make_shared<ScriptedVault>();
    FakeDesk::Session session;
    std::atomic<int> lost{0};
};

TEST_F(DeskClientTokens, AfterARestartTheFirstRequestRefreshesOnceThenAsks) {
    auto client = restartedClient();
    EXPECT_TRUE(client->isLinked());
    ASSERT_TRUE(client->deskCounts(std::nullopt).counts);
    (void)client->deskCounts(std::nullopt);

    const auto all = fake().requests();
    ASSERT_EQ(all.size(), 3u);
    const auto& refresh = all[0];
    EXPECT_EQ(refresh.method, "POST");
    EXPECT_EQ(refresh.target, "/tavremul/api/auth/refresh");
    EXPECT_EQ(refresh.bodyText(), R"({"refresh_token":")" + session.refreshToken + R"("})");
    EXPECT_EQ(refresh.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(refresh.header("Authorization"), std::nullopt);
    // The refresh token rotated: the vault holds the new one, the requests carry the new access.
    const std::string rotated = fake().records()["devices"][0]["refresh"];
    EXPECT_EQ(stored(), rotated);
    EXPECT_NE(rotated, session.refreshToken);
    const std::string access = fake().records()["devices"][0]["access"];
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_EQ(all[i].path, "/api/me/desk/summary");
        EXPECT_EQ(all[i].header("Authorization"), "Bearer " + access);
        EXPECT_EQ(all[i].status, 200);
    }
    for (const auto& r : all)
        EXPECT_EQ(r.header("User-Agent"), "Tavremul-Desktop/" + AppInfo::version());
    EXPECT_EQ(client->accessToken(), access);
    EXPECT_EQ(vault->reads.load(), 1);  // read once, then remembered
}

TEST_F(DeskClientTokens, ThreeRequestsRejectedTogetherShareOneRefresh) {
    auto client = restartedClient();
    const std::string before = client->accessToken();
    fake().clearRequests();
    fake().expireTokens();
    // The server holds the three first answers until all three requests are in, so all three
    // are rejected with the same expired token.
    fake().script({{"path", "/api/me/desk/summary"}, {"gate", 3}, {"times", 3}});
    std::vector<std::future<DeskClient::Counts>> calls;
    for (int i = 0; i < 3; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return client->deskCounts({}); }));
    for (auto& call : calls) EXPECT_TRUE(call.get().counts);

    EXPECT_EQ(fake().requests("/api/auth/refresh").size(), 1u);
    const std::string after = client->accessToken();
    EXPECT_NE(after, before);
    const auto summaries = fake().requests("/api/me/desk/summary");
    ASSERT_EQ(summaries.size(), 6u);
    int rejected = 0;
    int retried = 0;
    for (const auto& r : summaries) {
        if (r.token == before && r.status == 401) ++rejected;
        if (r.token == after && r.status == 200) ++retried;
    }
    EXPECT_EQ(rejected, 3);
    EXPECT_EQ(retried, 3);
    EXPECT_EQ(lost.load(), 0);
}

TEST_F(DeskClientTokens, ARefusedTokenThatWasAlreadyReplacedNeedsNoRefresh) {
    auto client = restartedClient();
    const std::string held = client->accessToken();
    fake().clearRequests();
    client->refreshTokens("an older token");
    client->refreshTokens(std::nullopt);
    EXPECT_TRUE(fake().requests().empty());
    EXPECT_EQ(client->accessToken(), held);
    client->refreshTokens(held);  // the held one refused: now it is renewed
    EXPECT_EQ(fake().requests("/api/auth/refresh").size(), 1u);
    EXPECT_NE(client->accessToken(), held);
}

TEST_F(DeskClientTokens, ARefusedRefreshEndsTheSessionOnce) {
    for (int status : {401, 403}) {
        SCOPED_TRACE(status);
        FakeDesk::shared().reset();
        lost = 0;
        auto client = restartedClient();
        // The owner may use the client from the callback: no lock is held and no refresh is in
        // flight during it.
        bool linkedInCallback = true;
        std::optional<DeskError> fromCallback;
        client->setSessionLost([&] {
            ++lost;
            linkedInCallback = client->isLinked();
            try {
                (void)client->accessToken();
            } catch (const DeskError& e) {
                fromCallback = e;
            }
        });
        fake().answer("/api/auth/refresh", status, {{"code", "AUTH_SESSION_REVOKED"}});
        std::vector<std::future<std::optional<DeskError>>> calls;
        for (int i = 0; i < 3; ++i) {
            calls.push_back(std::async(std::launch::async, [&]() -> std::optional<DeskError> {
                try {
                    (void)client->envelopes("sent", {}, {}, 1, 25);
                } catch (const DeskError& e) {
                    return e;
                }
                return std::nullopt;
            }));
        }
        for (auto& call : calls) {
            const auto error = call.get();
            ASSERT_TRUE(error);
            // The request that ran the refresh, and any that waited for it, learn that the
            // session was revoked; one that came after it finds the client unlinked.
            EXPECT_EQ(error->status(), 401);
            EXPECT_TRUE(*error == DeskError::sessionRevoked() ||
                        *error == DeskError::invalidToken());
        }
        EXPECT_EQ(fake().requests("/api/auth/refresh").size(), 1u);
        EXPECT_EQ(fake().requests("/api/me/envelopes").size(), 0u);
        EXPECT_EQ(lost.load(), 1);
        EXPECT_FALSE(linkedInCallback);
        EXPECT_EQ(fromCallback, DeskError::invalidToken());
        EXPECT_FALSE(client->isLinked());
        EXPECT_EQ(stored(), std::nullopt);
        // Only a new link brings it back; the vault is not consulted again.
        vault->inner.write(item, "stale");
        EXPECT_FALSE(client->isLinked());
        EXPECT_EQ(deskFailure([&] { (void)client->accessToken(); }), DeskError::invalidToken());
    }
}

TEST_F(DeskClientTokens, AFailedRefreshKeepsTheTokensAndTheNextRequestTriesAgain) {
    auto client = restartedClient();
    fake().answer("/api/auth/refresh", 500, nullptr);
    const DeskError error = deskFailure([&] { (void)client->linkedDevices(); });
    EXPECT_EQ(error, DeskError(500, std::nullopt, std::nullopt));
    EXPECT_EQ(error.message(), localizedFormat("desk_server_error", "500", ""));
    EXPECT_TRUE(client->isLinked());
    EXPECT_EQ(stored(), session.refreshToken);

    // A refresh answer without a refresh token is refused and changes nothing either.
    fake().answer("/api/auth/refresh", 200, {{"access_token", "only-access"}});
    EXPECT_EQ(deskFailure([&] { (void)client->linkedDevices(); }), DeskError::badTokenPair());
    EXPECT_EQ(stored(), session.refreshToken);
    EXPECT_EQ(lost.load(), 0);

    ASSERT_TRUE(client->linkedDevices());
    EXPECT_EQ(fake().requests("/api/auth/refresh").size(), 3u);
    EXPECT_NE(stored(), session.refreshToken);
}

TEST_F(DeskClientTokens, ASecondRejectionAfterARefreshEndsTheSession) {
    auto client = restartedClient();
    (void)client->accessToken();
    fake().clearRequests();
    vault->failRemove = true;  // the vault item cannot even be deleted
    fake().answer("/api/events", 401, {{"code", "AUTH_INVALID_TOKEN"}}, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(deskFailure([&] { (void)client->events(0); }), DeskError::sessionRevoked());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake().requests("/api/auth/refresh").size(), 1u);
    EXPECT_EQ(fake().requests("/api/events").size(), 2u);
    EXPECT_EQ(lost.load(), 1);
    EXPECT_FALSE(client->isLinked());
    EXPECT_NE(log.find("[masa] vault record not deleted (tavremul): Keychain delete failed"),
              std::string::npos)
        << log;
}

TEST_F(DeskClientTokens, AnUnlinkedClientSendsNothing) {
    auto client = std::make_shared<DeskClient>(fake().config(), vault);
    EXPECT_FALSE(client->isLinked());
    EXPECT_EQ(deskFailure([&] { (void)client->deskCounts({}); }), DeskError::invalidToken());
    EXPECT_EQ(deskFailure([&] { (void)client->accessToken(); }), DeskError::invalidToken());
    EXPECT_EQ(deskFailure([&] { client->refreshTokens(std::nullopt); }), DeskError::invalidToken());
    EXPECT_TRUE(fake().requests().empty());
}

TEST_F(DeskClientTokens, AVaultThatCannotBeReadCountsAsUnlinkedUntilItCan) {
    auto client = restartedClient();
    vault->failRead = true;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(client->isLinked());
    EXPECT_FALSE(client->isLinked());
    EXPECT_FALSE(client->isLinked());
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "[masa] vault unreadable (tavremul): Keychain read failed (-25308): ";
    EXPECT_EQ(log.find(line), 0u) << log;
    // Every poll reads again; the same failure is written once, not every 30 seconds.
    EXPECT_EQ(log.find(line, 1), std::string::npos) << "one line in all: " << log;
    // Inside a request the failure reaches the caller, and its text names the keyring.
    try {
        (void)client->deskCounts({});
        FAIL();
    } catch (const SecretVaultError& e) {
        EXPECT_EQ(DeskError::text(e), localizedFormat("desk_keychain_failed", e.message()));
    }
    EXPECT_TRUE(fake().requests().empty());
    vault->failRead = false;
    EXPECT_TRUE(client->isLinked());
    const int reads = vault->reads.load();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(client->isLinked());
    EXPECT_EQ(vault->reads.load(), reads);
}

TEST_F(DeskClientTokens, InvalidatingTheOwnSessionEndsRequestsUnderWay) {
    auto client = restartedClient();
    (void)client->accessToken();
    // The server holds the request (it waits for a second one that never comes).
    fake().script({{"path", "/api/linked-devices"}, {"gate", 2}});
    auto call = std::async(std::launch::async, [&] { (void)client->linkedDevices(); });
    while (fake().requests("/api/linked-devices").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto start = std::chrono::steady_clock::now();
    client->invalidateSession();
    try {
        call.get();
        FAIL();
    } catch (const HttpTransportError& e) {
        EXPECT_EQ(e.code(), HttpTransportError::Code::cancelled);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_THROW((void)client->linkedDevices(), HttpTransportError);
    EXPECT_TRUE(client->ownsSession());
    EXPECT_FALSE(
        DeskClient(fake().config(), vault, std::make_shared<CurlTransport>()).ownsSession());
}

// The refresh token in the login keyring through the system vault.
TEST(DeskClientRealStore, TheRefreshTokenLivesInTheLoginKeyringAndLeavesWithTheSession) {
    if (!realKeyringAvailable())
        GTEST_SKIP() << "needs tests/support/scripts/with-gnome-keyring.sh";
    FakeDesk& fake = FakeDesk::shared();
    fake.reset();
    auto lookup = [] {
        return run({"secret-tool", "lookup", "service", "tavremul-masa-tavremul-refresh", "account",
                    SystemVault::account()})
            .out;
    };
    const auto session = fake.newSession();
    auto vault = std::make_shared<SystemVault>();
    vault->write(item, session.refreshToken);
    DeskClient client(fake.config(), vault);
    ASSERT_TRUE(client.isLinked());
    ASSERT_TRUE(client.deskCounts({}).counts);
    const std::string rotated = fake.records()["devices"][0]["refresh"];
    EXPECT_EQ(lookup(), rotated);

    int lost = 0;
    client.setSessionLost([&] { ++lost; });
    fake.expireTokens(DeskSource::tavremul, true);
    EXPECT_THROW((void)client.deskCounts({}), DeskError);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(lookup(), "");
    EXPECT_EQ(SystemVault().read(item), std::nullopt);
}

}  // namespace
