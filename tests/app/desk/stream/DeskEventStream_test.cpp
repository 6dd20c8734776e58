// The desk event stream against the fake desk's websocket: the bearer upgrade, events in order
// (text and binary, undecodable and typeless ones skipped), pings, the 1 MiB limit, the 4401
// token renewal, the reconnect pauses after failures and clean closes, and stop() with 1001.
// The stream's waits run a thousand times faster through its time source, which records the
// waits as the stream asked for them.

#include <QCoreApplication>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "FakeDesk.h"
#include "app/desk/stream/DeskEventStream.h"
#include "desk/client/DeskClient.h"
#include "signature/XmlSupport.h"

using namespace tavremul;
using namespace tavremul::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Wait = DeskEventStream::Wait;

namespace {

// Whether `done` holds within the time limit, asked every 10 ms (for state kept elsewhere, such
// as the fake desk's).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Standard error, kept while the object lives (written from any thread).
class CapturedStderr : public std::streambuf {
public:
    CapturedStderr() : previous_(std::cerr.rdbuf(this)) {}
    ~CapturedStderr() override { std::cerr.rdbuf(previous_); }

    // The captured lines that begin with `prefix`.
    std::vector<std::string> lines(const std::string& prefix) {
        std::scoped_lock guard(lock_);
        std::vector<std::string> out;
        std::istringstream in(text_);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(prefix)) out.push_back(line);
        return out;
    }

protected:
    int overflow(int c) override {
        if (c != traits_type::eof()) {
            std::scoped_lock guard(lock_);
            text_ += static_cast<char>(c);
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::scoped_lock guard(lock_);
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }

private:
    std::streambuf* previous_;
    std::mutex lock_;
    std::string text_;
};

// What the stream's callbacks reported, in order: "open", "closed", "connected" and
// "event <seq> <type>".
class Recorder {
public:
    void add(std::string what, std::optional<UserEvent> event = std::nullopt) {
        {
            std::scoped_lock guard(lock_);
            log_.push_back(std::move(what));
            if (event) events_.push_back(*event);
        }
        changed_.notify_all();
    }
    bool waitFor(const std::string& what, std::size_t times, std::chrono::seconds limit = 10s) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] {
            return static_cast<std::size_t>(std::count(log_.begin(), log_.end(), what)) >= times;
        });
    }
    bool waitForEvents(std::size_t count, std::chrono::seconds limit = 10s) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return events_.size() >= count; });
    }
    std::vector<std::string> log() {
        std::scoped_lock guard(lock_);
        return log_;
    }
    std::vector<UserEvent> events() {
        std::scoped_lock guard(lock_);
        return events_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> log_;
    std::vector<UserEvent> events_;
};

// The stream's time: every wait a thousand times shorter, each one recorded as asked for; only the
// wait for an answer to a ping is kept longer (3 s), so that a loaded machine's slow answer is
// not taken for a dead connection.
class Timing {
public:
    explicit Timing(long divisor = 1000) : divisor_(divisor) {}
    DeskEventStream::TimeSource source() {
        return [this](Wait kind, std::chrono::milliseconds wait) {
            std::scoped_lock guard(lock_);
            waits_.emplace_back(kind, wait);
            return kind == Wait::silence ? wait / 10 : wait / divisor_;
        };
    }
    // The waits of one kind, in whole seconds.
    std::vector<long> seconds(Wait kind) {
        std::scoped_lock guard(lock_);
        std::vector<long> out;
        for (const auto& [k, wait] : waits_)
            if (k == kind) out.push_back(static_cast<long>(wait / 1s));
        return out;
    }

private:
    long divisor_;
    std::mutex lock_;
    std::vector<std::pair<Wait, std::chrono::milliseconds>> waits_;
};

using Lines = std::vector<std::string>;

class DeskEventStreamTest : public FakeDeskTest {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "desk_stream_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }

    void SetUp() override {
        FakeDeskTest::SetUp();
        const auto session = fake().newSession();
        vault->write("tavremul-refresh", session.refreshToken);
        client = std::make_shared<DeskClient>(fake().config(), vault);
        access = client->accessToken();
        fake().clearRequests();
    }

    DeskEventStream& make(Timing& time) {
        stream = std::make_unique<DeskEventStream>(
            client, fake().root(DeskSource::tavremul, "ws"),
            [this](const UserEvent& e) {
                recorder.add("event " + std::to_string(e.seq) + " " + e.type.value_or(""), e);
            },
            [this] { recorder.add("connected"); },
            [this](bool open) { recorder.add(open ? "open" : "closed"); }, time.source());
        return *stream;
    }
    DeskEventStream& started() {
        make(timing).start();
        EXPECT_TRUE(recorder.waitFor("connected", 1));
        return *stream;
    }

    Json socket(std::size_t index) {
        const Json all = fake().sockets();
        return index < all.size() ? all[index] : Json();
    }
    Lines failures() { return stderrText.lines("[masa ws] 127.0.0.1: "); }

    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    std::shared_ptr<DeskClient> client;
    std::string access;
    Recorder recorder;
    Timing timing;
    CapturedStderr stderrText;
    std::unique_ptr<DeskEventStream> stream;  // destroyed first
};

TEST(DeskEventStreamDecode, EventsNeedAJsonObjectAndATypeAndOnlyBrokenTextIsLogged) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> seq;  // absent: no event
        bool logged;
    };
    const std::vector<Case> cases = {
        {R"({"seq":5,"type":"desk.summary"})", 5, false},
        {R"({"seq":"6","type":"envelope.completed","extra":[1]})", 0, false},  // forgiving
        {R"({"seq":9007199254740993,"type":"x"})", 9007199254740993, false},
        {"{}", std::nullopt, false},
        {R"({"seq":7,"type":""})", std::nullopt, false},
        {R"({"seq":7,"type":null})", std::nullopt, false},
        {"not json", std::nullopt, true},
        {R"({"seq":5,"type":"x")", std::nullopt, true},
        {R"([{"seq":5,"type":"x"}])", std::nullopt, true},
        {R"("text")", std::nullopt, true},
        {"", std::nullopt, true},
        {"\"" + std::string(100000, 'a'), std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        CapturedStderr err;
        const auto event = DeskEventStream::decode(c.text);
        EXPECT_EQ(event.has_value(), c.seq.has_value());
        if (event && c.seq) {
            EXPECT_EQ(event->seq, *c.seq);
        }
        const Lines lines = err.lines("");
        EXPECT_EQ(lines.size(), c.logged ? 1u : 0u);
        if (c.logged && !lines.empty()) {
            EXPECT_TRUE(lines[0].starts_with("[masa ws] undecodable message skipped: "));
            EXPECT_LT(lines[0].size(), 300u);
        }
    }
    const auto full = DeskEventStream::decode(
        R"({"seq":8,"type":"desk.summary","at":"2026-11-17T10:00:00.5Z",)"
        R"("summary":{"awaiting_my_signature":3,"last_event_seq":8},"envelope":{"id":"e-1"}})");
    ASSERT_TRUE(full && full->summary && full->envelope && full->at);
    EXPECT_EQ(full->summary->awaitingMySignature, 3);
    EXPECT_EQ(full->envelope->id, "e-1");
}

TEST_F(DeskEventStreamTest, OpensWithTheBearerDeliversEventsInOrderPingsAndStopsWith1001) {
    DeskEventStream& s = started();
    EXPECT_TRUE(s.isOpen());
    EXPECT_EQ(recorder.log(), (Lines{"open", "connected"}));
    const auto upgrades = fake().requests("/ws");
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].header("Authorization"), "Bearer " + access);

    fake().socketSend({{"json", {{"seq", 43}, {"type", "desk.summary"}}}});
    fake().socketSend({{"text", "not json"}});
    fake().socketSend({{"json", {{"seq", 44}}}});  // no type: skipped without a word
    fake().socketSend(
        {{"binary_b64", XmlSupport::base64(R"({"seq":45,"type":"envelope.completed"})")}});
    fake().socketSend({{"json", {{"seq", 46}, {"type", "envelope.declined"}}}});
    ASSERT_TRUE(recorder.waitForEvents(3));
    EXPECT_EQ(recorder.log(), (Lines{"open", "connected", "event 43 desk.summary",
                                     "event 45 envelope.completed", "event 46 envelope.declined"}));
    EXPECT_EQ(stderrText.lines("[masa ws] undecodable message skipped: ").size(), 1u);

    // Pings every 30 s (here 30 ms), answered by the server and counted there.
    EXPECT_TRUE(eventually([&] { return socket(0).value("pings", 0) >= 3; }));
    EXPECT_EQ(timing.seconds(Wait::ping), std::vector<long>{30});

    s.stop();
    EXPECT_TRUE(eventually([&] { return !s.isRunning(); }));
    EXPECT_TRUE(eventually([&] { return socket(0).value("client_close_code", Json()) == 1001; }));
    EXPECT_FALSE(s.isOpen());
    s.start();  // a stopped stream stays stopped
    EXPECT_FALSE(s.isRunning());
    const Lines log = recorder.log();
    EXPECT_EQ(log.back(), "closed");
    EXPECT_EQ(std::count(log.begin(), log.end(), "closed"), 1);
    EXPECT_EQ(fake().requests("/ws").size(), 1u);
    EXPECT_TRUE(failures().empty());
}

TEST_F(DeskEventStreamTest, AConnectionSilentPastItsPingIsDroppedAndMadeAgain) {
    // The first connection never answers a ping (a peer gone without a close, after a suspend
    // or a change of network); the second one does.
    fake().script({{"path", "/ws"}, {"ws_deaf", true}});
    started();
    ASSERT_TRUE(recorder.waitFor("connected", 2));
    EXPECT_EQ(recorder.log(), (Lines{"open", "connected", "closed", "open", "connected"}));
    EXPECT_EQ(failures(), Lines{"[masa ws] 127.0.0.1: no answer to the ping within 30 s"});
    EXPECT_GE(socket(0).value("pings", 0), 1);
    EXPECT_EQ(timing.seconds(Wait::silence).front(), 30);
    EXPECT_EQ(timing.seconds(Wait::reconnect), std::vector<long>{5});
    // The answered connection stays: pings go on without another drop.
    EXPECT_TRUE(eventually([&] { return socket(1).value("pings", 0) >= 5; }));
    EXPECT_EQ(fake().requests("/ws").size(), 2u);
    EXPECT_TRUE(stream->isOpen());
}

TEST_F(DeskEventStreamTest, RefusedTokenCloseRenewsOnceAndReconnectsWithTheNewBearer) {
    fake().expireTokens();  // the access token the client holds is refused from now on
    started();
    ASSERT_TRUE(recorder.waitFor("connected", 2));

    const Json first = socket(0);
    const Json second = socket(1);
    EXPECT_EQ(first["token"], access);
    EXPECT_EQ(first["server_close_code"], 4401);
    const std::string renewed = client->accessToken();
    EXPECT_NE(renewed, access);
    EXPECT_EQ(second["token"], renewed);
    EXPECT_EQ(second["open"], true);
    EXPECT_EQ(fake().requests("/api/auth/refresh").size(), 1u);
    EXPECT_EQ(timing.seconds(Wait::reconnect), std::vector<long>{5});
    EXPECT_EQ(recorder.log(), (Lines{"open", "connected", "closed", "open", "connected"}));
    EXPECT_TRUE(failures().empty());
}

TEST_F(DeskEventStreamTest, RefusedRenewalAfter4401EndsTheStreamForGood) {
    std::atomic<int> lost{0};
    client->setSessionLost([&] { ++lost; });
    fake().expireTokens(DeskSource::tavremul, true);  // access and refresh token both refused
    make(timing).start();
    EXPECT_TRUE(eventually([&] { return !stream->isRunning(); }));

    EXPECT_EQ(recorder.log(), (Lines{"open", "connected", "closed"}));
    EXPECT_EQ(lost, 1);
    EXPECT_FALSE(client->isLinked());
    EXPECT_EQ(fake().requests("/ws").size(), 1u);
    EXPECT_TRUE(timing.seconds(Wait::reconnect).empty());
    EXPECT_TRUE(failures().empty());
}

TEST_F(DeskEventStreamTest, FailedConnectionsBackOffFrom5To300Seconds) {
    // An upgrade left unanswered, refused ones, one accepted and then dropped without a close
    // frame, one dropped before any answer: each is one line and a doubled pause.
    fake().script({{"path", "/ws"}, {"delay_ms", 3000}, {"status", 503}});
    fake().script({{"path", "/ws"}, {"status", 503}, {"json", {{"detail", "busy"}}}});
    fake().script({{"path", "/ws"}, {"ws_drop", true}});
    fake().script({{"path", "/ws"}, {"drop", true}});
    fake().script({{"path", "/ws"}, {"status", 401}, {"times", 4}});
    make(timing).start();
    ASSERT_TRUE(recorder.waitFor("connected", 2));

    EXPECT_EQ(timing.seconds(Wait::reconnect),
              (std::vector<long>{5, 10, 20, 40, 80, 160, 300, 300}));
    const Lines lines = failures();
    EXPECT_EQ(lines.size(), 8u);
    if (!lines.empty()) {
        EXPECT_EQ(lines[0], "[masa ws] 127.0.0.1: no answer to the upgrade within 60 s");
    }
    EXPECT_EQ(fake().requests("/ws").size(), 9u);
    // Closed once, when the dropped connection ended, and not again through later failures.
    EXPECT_EQ(recorder.log(), (Lines{"open", "connected", "closed", "open", "connected"}));
    EXPECT_EQ(fake().requests("/api/auth/refresh").size(), 0u);
}

TEST_F(DeskEventStreamTest, CleanClosesRetryEvery5SecondsAndTheNextFailureWaits10) {
    fake().script({{"path", "/ws"}, {"ws_close", 1000}, {"times", 3}});
    fake().script({{"path", "/ws"}, {"status", 503}});
    started();
    ASSERT_TRUE(recorder.waitFor("connected", 4));
    EXPECT_EQ(fake().socketClose(1000), 1);  // a server's close of a settled connection
    ASSERT_TRUE(recorder.waitFor("connected", 5));

    EXPECT_EQ(timing.seconds(Wait::reconnect), (std::vector<long>{5, 5, 5, 10, 5}));
    EXPECT_EQ(failures().size(), 1u);
    const Lines log = recorder.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "closed"), 4);
}

TEST_F(DeskEventStreamTest, MessageAbove1MiBIsNotDeliveredAndTheConnectionIsMadeAgain) {
    auto eventOfSize = [](int seq, std::size_t size) {
        const std::string head = R"({"seq":)" + std::to_string(seq) + R"(,"type":"big","pad":")";
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    started();
    fake().socketSend({{"text", eventOfSize(1, DeskEventStream::largestMessage)}});
    ASSERT_TRUE(recorder.waitForEvents(1));
    fake().socketSend({{"text", eventOfSize(2, DeskEventStream::largestMessage + 1)}});
    ASSERT_TRUE(recorder.waitFor("connected", 2));
    fake().socketSend({{"json", {{"seq", 3}, {"type", "small"}}}});
    ASSERT_TRUE(recorder.waitForEvents(2));

    std::vector<std::int64_t> seqs;
    for (const auto& e : recorder.events()) seqs.push_back(e.seq);
    EXPECT_EQ(seqs, (std::vector<std::int64_t>{1, 3}));
    EXPECT_TRUE(eventually([&] { return socket(0)["open"] == false; }));
    EXPECT_EQ(failures(), Lines{"[masa ws] 127.0.0.1: a message larger than 1048576 bytes"});
    EXPECT_EQ(timing.seconds(Wait::reconnect), std::vector<long>{5});
}

TEST_F(DeskEventStreamTest, StreamOfAnUnlinkedClientEndsWithoutConnecting) {
    client = std::make_shared<DeskClient>(fake().config(), std::make_shared<MemoryVault>());
    make(timing).start();
    EXPECT_TRUE(eventually([&] { return !stream->isRunning(); }));
    EXPECT_TRUE(fake().requests().empty());
    EXPECT_TRUE(recorder.log().empty());
}

TEST_F(DeskEventStreamTest, StartTwiceMakesOneLoopAndStopEndsAWaitAtOnce) {
    DeskEventStream& s = make(timing);
    s.start();
    s.start();
    ASSERT_TRUE(recorder.waitFor("connected", 1));
    // A second loop would hold a second socket, and every event would arrive twice.
    fake().socketSend({{"json", {{"seq", 1}, {"type", "once"}}}});
    ASSERT_TRUE(recorder.waitForEvents(1));
    fake().socketSend({{"json", {{"seq", 2}, {"type", "twice?"}}}});
    ASSERT_TRUE(recorder.waitForEvents(2));
    EXPECT_EQ(recorder.events().size(), 2u);
    EXPECT_EQ(fake().sockets().size(), 1u);

    // Real time: a refused upgrade is followed by a pause of 5 s, which stop() cuts short.
    Timing realTime(1);
    Recorder quiet;
    fake().script({{"path", "/ws"}, {"status", 503}, {"times", 0}});
    DeskEventStream waiting(
        client, fake().root(DeskSource::tavremul, "ws"), nullptr, nullptr,
        [&](bool open) { quiet.add(open ? "open" : "closed"); }, realTime.source());
    waiting.stop();  // before start(): nothing to stop
    waiting.start();
    ASSERT_TRUE(eventually([&] { return failures().size() == 1; }));
    const auto began = std::chrono::steady_clock::now();
    waiting.stop();
    EXPECT_TRUE(eventually([&] { return !waiting.isRunning(); }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_EQ(realTime.seconds(Wait::reconnect), std::vector<long>{5});
    EXPECT_EQ(fake().requests("/ws").size(), 2u);  // the first stream's and this one's
    EXPECT_TRUE(quiet.log().empty());
}

}  // namespace
