// The desk hub with its real event streams against the fake desk and its websocket: an event
// refreshes the source at once and notifies, a revocation raises nothing, and a reconnection
// reads the events missed meanwhile exactly once. Workers and the streams' threads hand their
// results to the GUI thread through the event loop, as in the product; the streams' waits are a
// thousand times shorter.

#include <QThreadPool>
#include <QTimer>
#include <algorithm>

#include <gtest/gtest.h>

#include "../../QtTestApp.h"
#include "FakeDesk.h"
#include "app/desk/manager/DeskManager.h"

TAVREMUL_QT_TEST_APPLICATION;

namespace tavremul {
namespace {

using Json = nlohmann::json;
using test::waitUntil;

Json streamEnvelope(const std::string& id) {
    return {{"id", id}, {"title", "Zarf " + id}, {"status", "completed"}};
}

class DeskHubStreamsLive : public test::FakeDeskTest {
protected:
    void SetUp() override {
        FakeDeskTest::SetUp();
        vault->write("tavremul-refresh", fake().newSession().refreshToken);
        DeskManager::Environment environment;
        environment.now = [] { return DeskManager::Clock::now(); };
        environment.background = [this](std::function<void()> job) { pool.start(std::move(job)); };
        environment.toGui = [](std::function<void()> job) {
            QTimer::singleShot(0, QCoreApplication::instance(), std::move(job));
        };
        // The gathering of event news (at most a second) runs a hundred times faster; the polls
        // never come.
        environment.after = [](std::chrono::milliseconds delay, std::function<void()> job) {
            if (delay <= DeskManager::notificationWindow)
                QTimer::singleShot(delay / 100, QCoreApplication::instance(), std::move(job));
        };
        environment.notify = [this](const DeskNotification& n) {
            notes.push_back(n.envelopeId.value_or(""));
        };
        environment.openStream = [](DeskSource, const std::shared_ptr<DeskClient>& client,
                                    const std::string& url, DeskStreamEvents events) {
            return DeskManager::eventStream(
                client, url, std::move(events),
                [](DeskEventStream::Wait, std::chrono::milliseconds wait) { return wait / 1000; });
        };
        environment.allowOrigin = [](const std::string&) {};
        hub = std::make_unique<DeskManager>(
            std::map<DeskSource, DeskSourceConfig>{
                {DeskSource::tavremul, fake().config(DeskSource::tavremul)}},
            vault, folder.path(), std::move(environment));
    }

    void TearDown() override {
        hub.reset();
        pool.waitForDone();
        EXPECT_TRUE(DeskManager::waitForDroppedStreams(std::chrono::seconds(10)));
    }

    // Started, its socket open and the first refresh (from the connection) applied.
    void started() {
        hub->start();
        ASSERT_TRUE(waitUntil([this] {
            const auto state = hub->state(DeskSource::tavremul);
            return hub->streamOpen().contains(DeskSource::tavremul) && state && state->lastUpdate;
        }));
    }
    std::int64_t cursor() const { return hub->state(DeskSource::tavremul)->lastSeq; }
    std::size_t summaries() { return fake().requests("/api/me/desk/summary").size(); }
    void push(const Json& event) { ASSERT_EQ(fake().socketSend({{"json", event}}), 1); }

    test::TempDir folder;
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    QThreadPool pool;
    std::vector<std::string> notes;
    std::unique_ptr<DeskManager> hub;
};

TEST_F(DeskHubStreamsLive, EventsRefreshAtOnceAndARevocationRaisesNothing) {
    started();
    EXPECT_EQ(cursor(), 42);                              // from the counts
    EXPECT_TRUE(fake().requests("/api/events").empty());  // nothing seen before: no missed read

    // A new envelope awaits: the event brings the lists at once, not at the next poll.
    Json state = fake().state();
    Json boxes = state["boxes"];
    boxes["awaiting_my_signature"].push_back(streamEnvelope("env-new"));
    Json summary = state["summary"];
    summary["awaiting_my_signature"] = 3;
    summary["last_event_seq"] = 43;
    fake().setState({{"boxes", boxes}, {"summary", summary}});
    fake().clearRequests();
    push({{"seq", 43}, {"type", "envelope.completed"}, {"envelope", streamEnvelope("env-005")}});
    ASSERT_TRUE(
        waitUntil([this] { return hub->state(DeskSource::tavremul)->awaiting.size() == 3; }));
    EXPECT_EQ(summaries(), 1u);
    // The event's own notification and the refresh's about the envelope that came.
    ASSERT_TRUE(waitUntil([this] { return notes.size() == 2; }));
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(notes, (std::vector<std::string>{"env-005", "env-new"}));
    EXPECT_EQ(cursor(), 43);

    // A revocation only raises the cursor; the next event shows it started no refresh.
    fake().clearRequests();
    notes.clear();
    const auto before = hub->state(DeskSource::tavremul)->lastUpdate;
    push({{"seq", 44}, {"type", "session.revoked"}, {"envelope", streamEnvelope("env-005")}});
    ASSERT_TRUE(waitUntil([this] { return cursor() == 44; }));
    push({{"seq", 45},
          {"type", "envelope.recipient_signed"},
          {"envelope", streamEnvelope("env-001")}});
    ASSERT_TRUE(waitUntil(
        [&] { return hub->state(DeskSource::tavremul)->lastUpdate != before && cursor() == 45; }));
    pool.waitForDone();
    EXPECT_EQ(summaries(), 1u);
    EXPECT_TRUE(notes.empty());
    EXPECT_TRUE(fake().requests("/api/auth/refresh").empty());
}

TEST_F(DeskHubStreamsLive, AReconnectionReadsTheMissedEventsOnce) {
    started();
    ASSERT_EQ(cursor(), 42);
    // While the socket is down, two envelopes end on the site.
    Json events = fake().state()["events"];
    events.push_back(
        {{"seq", 43}, {"type", "envelope.completed"}, {"envelope", streamEnvelope("a")}});
    events.push_back(
        {{"seq", 44}, {"type", "envelope.declined"}, {"envelope", streamEnvelope("b")}});
    fake().setState({{"events", events}});
    fake().clearRequests();
    ASSERT_EQ(fake().socketClose(1011), 1);
    ASSERT_TRUE(waitUntil([this] { return notes.size() == 2 && cursor() == 44; }));
    EXPECT_EQ(notes, (std::vector<std::string>{"a", "b"}));
    const auto reads = fake().requests("/api/events");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].query, "after=42");
    // Then one refresh; the socket is open again and nothing more is read.
    ASSERT_TRUE(waitUntil(
        [this] { return summaries() == 1 && hub->streamOpen().contains(DeskSource::tavremul); }));
    pool.waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(fake().requests("/api/events").size(), 1u);
    EXPECT_EQ(summaries(), 1u);
}

}  // namespace
}  // namespace tavremul
