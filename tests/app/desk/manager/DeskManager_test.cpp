// The desk hub over real desk clients whose transport is scripted here, with a hand-driven
// clock, workers and timers: the address rule, the poll loop and its intervals, the entity tag,
// dropped outcomes of an old link, silent refused logins, counts and tray texts, the cache.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>

#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "../../StandardError.h"
#include "TestSupport.h"
#include "app/desk/manager/DeskManager.h"
#include "foundation/Localization.h"
#include "secrets/SilentKeychain.h"

namespace tavremul {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The scripted transport compares these texts with the whole path and query, so a changed
// parameter or parameter order in the client ends in its 404 and not in the standing answer.
constexpr const char* summaryPath = "/me/desk/summary";
constexpr const char* awaitingPath = "/me/envelopes?box=awaiting_my_signature&page=1&page_size=100";
constexpr const char* laterPath = "/me/envelopes?box=not_my_turn_yet&page=1&page_size=100";

// Answers by path under a source's API root ("/me/desk/summary"); a path without a scripted
// answer gets its standing one, else 404. Token renewals succeed unless told otherwise.
class ScriptedTransport : public HttpTransport {
public:
    struct Answer {
        long status = 200;
        std::string body;
        HttpResponse::Headers headers;
    };

    // The request is recorded before an answer is chosen, so a refused or unscripted one counts as
    // well. A queued answer is used up by the request it serves; after that the standing answer
    // applies again. With a standing 200 and one queued 500, the first request fails and the
    // second succeeds.
    HttpResponse perform(const HttpRequest& request) override {
        std::lock_guard lock(mutex_);
        const std::string path = pathOf(request.url);
        seen_.push_back({path, request});
        Answer answer{404, "{}", {}};
        if (auto& queue = scripted_[path]; !queue.empty()) {
            answer = queue.front();
            queue.pop_front();
        } else if (auto standing = standing_.find(path); standing != standing_.end()) {
            answer = standing->second;
        }
        return HttpResponse(answer.status, toBytes(answer.body), answer.headers);
    }

    // Answers queued for one path are given in the order they were added. One that no request
    // fetches stays queued for a later request, even one from another hub of the same test.
    void once(const std::string& path, Answer answer) {
        std::lock_guard lock(mutex_);
        scripted_[path].push_back(std::move(answer));
    }
    void always(const std::string& path, Answer answer) {
        std::lock_guard lock(mutex_);
        standing_[path] = std::move(answer);
    }
    // Hands out copies in the order the requests came, so back() is the newest one.
    std::vector<HttpRequest> requests(const std::string& path) {
        std::lock_guard lock(mutex_);
        std::vector<HttpRequest> out;
        for (const auto& [p, r] : seen_)
            if (p == path) out.push_back(r);
        return out;
    }
    // Forgets the recorded requests only; queued and standing answers stay. Tests call it so that
    // the next counts start from zero.
    void clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

private:
    static std::string pathOf(const std::string& url) {
        const auto api = url.find("/api");
        return api == std::string::npos ? url : url.substr(api + 4);
    }

    std::mutex mutex_;
    std::map<std::string, std::deque<Answer>> scripted_;
    std::map<std::string, Answer> standing_;
    std::vector<std::pair<std::string, HttpRequest>> seen_;
};

ScriptedTransport::Answer json(const Json& body, HttpResponse::Headers headers = {}) {
    return {200, body.dump(), std::move(headers)};
}

// Without a sequence the member is left out, not sent as 0, so a hub that reads this answer gets
// no cursor from it.
Json summary(int awaiting, std::optional<int> lastSeq = std::nullopt) {
    Json s = {{"awaiting_my_signature", awaiting}, {"not_my_turn_yet", 0}};
    if (lastSeq) s["last_event_seq"] = *lastSeq;
    return s;
}

// The total equals the number of ids given, so one page holds the complete list and nothing asks
// for a second. The id "7" gets the title "T7".
Json page(std::vector<std::string> ids) {
    Json items = Json::array();
    for (const auto& id : ids) items.push_back({{"id", id}, {"title", "T" + id}});
    return {{"items", items}, {"total", ids.size()}, {"page", 1}, {"page_size", 100}};
}

// The memory vault, counting its reads per item; a read can be made to fail once, as a locked
// keyring does.
class CountingVault : public SecretVault {
public:
    // The count goes up before the failure is thrown, so a failed attempt is a read too.
    std::optional<std::string> read(const std::string& key) override {
        std::lock_guard lock(mutex_);
        ++reads[key];
        // erase() returns 1 for a key that was in the set and removes it in the same step; the
        // next read of that key therefore succeeds.
        if (failing.erase(key))
            throw SecretVaultError("read", SilentKeychain::statusInteractionNotAllowed);
        return values_.read(key);
    }
    void write(const std::string& key, const std::string& value) override {
        values_.write(key, value);
    }
    void remove(const std::string& key) override { values_.remove(key); }

    std::map<std::string, int> reads;
    std::set<std::string> failing;

private:
    std::mutex mutex_;
    MemoryVault values_;
};

// A stream that reports an open socket on start when told to; the test drives the rest of its
// reports through the events the hub gave it.
class FakeStream : public DeskStreamHandle {
public:
    FakeStream(bool open, DeskStreamEvents events, int* stops)
        : open_(open), events_(std::move(events)), stops_(stops) {}
    // The report comes from inside start(), before it returns to the hub. A stream made with false
    // says nothing at all, not even that it is closed.
    void start() override {
        if (open_) events_.stateChanged(true);
    }
    void stop() override { ++*stops_; }

private:
    bool open_;
    DeskStreamEvents events_;
    // Points at the fixture's counter, so stops are still countable once the hub has destroyed the
    // stream.
    int* stops_;
};

// Holds everything the hub would otherwise leave to threads and the clock. Worker jobs, GUI jobs
// and timers are queued here, and none of them runs until the test takes it out, so a test can put
// two outcomes in whichever order it wants to examine.
class DeskHub : public ::testing::Test {
protected:
    // The standing answers describe a reachable desk with nothing on it. A test scripts just the
    // answers that differ, with once(), and later requests fall back to these.
    DeskHub() {
        transport->always("/auth/refresh",
                          json({{"access_token", "access"}, {"refresh_token", "refresh"}}));
        transport->always(summaryPath, json(summary(0)));
        transport->always(awaitingPath, json(page({})));
        transport->always(laterPath, json(page({})));
    }

    static DeskSourceConfig config(DeskSource source, bool withStream = false) {
        const std::string key(deskSourceKey(source));
        DeskSourceConfig c;
        c.source = source;
        c.apiRoot = "http://127.0.0.1:9/" + key + "/api";
        c.authRoot = "http://127.0.0.1:9/" + key + "/auth";
        c.webRoot = "http://localhost:9/" + key + "/web";
        if (withStream) c.wsURL = "ws://127.0.0.1:9/" + key + "/ws";
        return c;
    }

    // Changes the vault alone. A hub that already exists does not notice until a worker reads the
    // item or connected() is called.
    void link(DeskSource source) {
        vault->write(std::string(deskSourceKey(source)) + "-refresh", "refresh");
    }

    // With `learn`, the workers that learn the link states have run.
    DeskManager& make(std::map<DeskSource, DeskSourceConfig> configs =
                          {{DeskSource::tavremul, config(DeskSource::tavremul)}},
                      bool learn = true) {
        DeskManager::Environment environment;
        // Reads the fixture's clock at each call, so adding to `now` moves the time of a hub that
        // is already running.
        environment.now = [this] { return now; };
        environment.background = [this](std::function<void()> job) {
            work.push_back(std::move(job));
        };
        environment.toGui = [this](std::function<void()> job) { gui.push_back(std::move(job)); };
        // The delay is written down and never waited for; it serves to recognise the timer later.
        environment.after = [this](std::chrono::milliseconds delay, std::function<void()> job) {
            timers.push_back({delay, std::move(job)});
        };
        environment.notify = [this](const DeskNotification& n) { notes.push_back(n); };
        environment.openStream =
            [this](DeskSource source, const std::shared_ptr<DeskClient>&, const std::string& url,
                   DeskStreamEvents events) -> std::unique_ptr<DeskStreamHandle> {
            // Counted before the check below, so a request that ends without a stream is counted
            // too.
            ++streamsOpened;
            streamURLs.push_back(url);
            if (!streamOpen) return nullptr;
            // The test keeps its own copy of the events, as the other one moves into the stream.
            // Through it the test can report news as the socket would, even after the hub has
            // dropped the stream.
            streamEvents[source] = events;
            return std::make_unique<FakeStream>(*streamOpen, std::move(events), &streamsStopped);
        };
        environment.allowOrigin = [this](const std::string& origin) { origins.push_back(origin); };
        environment.session = transport;
        // A second call destroys the earlier hub, and references returned for it must not be used
        // any more. The vault, the folder, the scripts and the queues stay, which is how a restart
        // on the same files is imitated.
        hub = std::make_unique<DeskManager>(std::move(configs), vault, folder.path(),
                                            std::move(environment));
        if (learn) settle();
        return *hub;
    }

    // Runs workers and GUI hand-backs until nothing is left.
    void settle() {
        // Workers go before GUI jobs. A job is taken out of its queue before it runs, because it
        // may add further jobs to that same queue. Timers are left alone, so a poll loop that
        // keeps scheduling itself does not keep this loop going.
        while (!work.empty() || !gui.empty()) {
            auto& queue = !work.empty() ? work : gui;
            auto job = std::move(queue.front());
            queue.pop_front();
            job();
        }
    }
    // Fires the timers that gather event news (the notification window and the cache write)
    // and settles.
    void fireGathering() {
        // Timers are recognised by their delay. Poll and card check timers stay pending, so the
        // summaries counted afterwards do not come from a poll pass.
        for (auto it = timers.begin(); it != timers.end();) {
            if (it->first == DeskManager::notificationWindow ||
                it->first == DeskManager::cacheWriteDelay) {
                auto job = std::move(it->second);
                it = timers.erase(it);
                job();
            } else {
                ++it;
            }
        }
        settle();
    }
    // Fires the oldest pending timer and settles.
    std::chrono::milliseconds fireTimer() {
        // Oldest means first scheduled, not first due, and the clock does not move with it: a test
        // that wants time to pass adds to `now` itself. The delay is returned so that the schedule
        // can be checked.
        EXPECT_FALSE(timers.empty());
        auto [delay, job] = std::move(timers.front());
        timers.pop_front();
        job();
        settle();
        return delay;
    }
    // Counts the requests of both sources together, since the last transport->clear().
    std::size_t summaries() { return transport->requests(summaryPath).size(); }

    test::TempDir folder;
    std::shared_ptr<CountingVault> vault = std::make_shared<CountingVault>();
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    DeskManager::TimePoint now = DeskManager::Clock::from_time_t(1'800'000'000);
    // Kept apart so that a worker's result can be held back while another one reaches the GUI
    // thread first.
    std::deque<std::function<void()>> work, gui;
    std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    std::vector<DeskNotification> notes;
    std::vector<std::string> origins;
    std::optional<bool> streamOpen;  // absent: no stream is opened
    int streamsOpened = 0;
    int streamsStopped = 0;
    std::vector<std::string> streamURLs;
    std::map<DeskSource, DeskStreamEvents> streamEvents;  // of the newest stream per source
    // Declared last and so destroyed first: its callbacks point into the queues, counters and
    // lists above, which still exist while the hub shuts down.
    std::unique_ptr<DeskManager> hub;
};

// A source needs both an API root and a web root, each with a host, over https or over http on
// loopback. If either of them fails, the source has neither a client nor a state, and the other
// source is not affected.
TEST_F(DeskHub, AddressRuleDecidesWhichSourcesGetAClient) {
    struct Case {
        const char* name;
        std::optional<std::string> api, web;
        bool client;
    };
    const Case cases[] = {
        {"https", "https://desk.example/api", "https://desk.example", true},
        {"http on loopback", "http://127.0.0.1:8080/api", "http://localhost:8080", true},
        {"http elsewhere", "http://desk.example/api", "https://desk.example", false},
        {"http web elsewhere", "https://desk.example/api", "http://10.0.0.1", false},
        {"no web root", "https://desk.example/api", std::nullopt, false},
        {"no api root", std::nullopt, "https://desk.example", false},
        {"no host", "https:///api", "https://desk.example", false},
    };
    for (const Case& c : cases) {
        DeskSourceConfig marovelt = config(DeskSource::marovelt);
        marovelt.apiRoot = c.api;
        marovelt.webRoot = c.web;
        origins.clear();
        DeskManager& h = make({{DeskSource::tavremul, config(DeskSource::tavremul)},
                               {DeskSource::marovelt, marovelt}});
        EXPECT_EQ(h.client(DeskSource::marovelt) != nullptr, c.client) << c.name;
        EXPECT_EQ(h.state(DeskSource::marovelt).has_value(), c.client) << c.name;
        h.start();
        // The source tavremul is usable in each case and adds one origin; marovelt adds the second
        // when it has a client.
        EXPECT_EQ(origins.size(), c.client ? 2u : 1u) << c.name;
        h.stop();
    }
    EXPECT_EQ(origins.front(), "http://localhost:9");
}

TEST_F(DeskHub, LinkStatesAreLearnedOnAWorkerAndAFailedReadIsTriedAgain) {
    link(DeskSource::tavremul);
    link(DeskSource::marovelt);
    // The first read of this item throws, as a keyring that can't be opened yet would.
    vault->failing.insert("marovelt-refresh");
    DeskManager& h = make({{DeskSource::tavremul, config(DeskSource::tavremul)},
                           {DeskSource::marovelt, config(DeskSource::marovelt)}},
                          false);
    // Whatever the GUI thread asks before the worker has run, the keyring is not read.
    EXPECT_FALSE(h.anyConnected());
    EXPECT_FALSE(h.isConnected(DeskSource::tavremul));
    EXPECT_EQ(h.menuTitle(), localizedFormat("desk_tray_awaiting"));
    EXPECT_FALSE(h.tooltipSuffix());
    bool done = false;
    // With the link state still unknown, the refresh sends nothing, yet its callback runs at once;
    // a caller that waits for it is not left hanging.
    h.refresh(DeskSource::tavremul, [&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_TRUE(vault->reads.empty());
    // One job reads the items of both sources.
    ASSERT_EQ(work.size(), 1u);

    const int revision = h.revision();
    {
        test::StandardError err;
        settle();
        EXPECT_NE(err.text().find("[masa] vault unreadable (marovelt)"), std::string::npos);
    }
    // The failed read of marovelt does not hold back what was learned about tavremul.
    EXPECT_EQ(h.linkedSources(), std::vector<DeskSource>{DeskSource::tavremul});
    // The whole result is announced as one change, not one per source.
    EXPECT_EQ(h.revision(), revision + 1);

    // The next poll pass reads the failed item again, not the one already read.
    h.scheduledPoll();
    settle();
    EXPECT_EQ(h.linkedSources(),
              (std::vector<DeskSource>{DeskSource::tavremul, DeskSource::marovelt}));
    // The item of tavremul was read once in all; marovelt's has the failed read and the successful
    // one. The pass then refreshes both sources, which makes the two summaries below.
    EXPECT_EQ(vault->reads["tavremul-refresh"], 1);
    EXPECT_EQ(vault->reads["marovelt-refresh"], 2);
    EXPECT_EQ(summaries(), 2u);
}

// A vault read is slow enough for the link to change while its answer is on the way. In both
// directions the newer change has to win over the older answer.
TEST_F(DeskHub, LinkStateReadBeforeANewLinkOrARelease) {
    // Read "not linked", then the source is linked: the link stands.
    DeskManager& h = make({{DeskSource::tavremul, config(DeskSource::tavremul)}}, false);
    ASSERT_EQ(work.size(), 1u);
    // Runs the read alone, not settle(), so that its "not linked" stays in the GUI queue while the
    // source is being linked.
    work.front()();
    work.pop_front();
    link(DeskSource::tavremul);
    h.connected(DeskSource::tavremul, std::nullopt);
    EXPECT_TRUE(h.isConnected(DeskSource::tavremul));
    // Now the outdated "not linked" arrives, and it must not undo the link.
    settle();
    EXPECT_TRUE(h.isConnected(DeskSource::tavremul));

    // Read "linked", then the link is cut before that read comes back: the cut stands and no
    // stream opens again.
    link(DeskSource::marovelt);
    streamOpen = true;
    DeskManager& other = make({{DeskSource::marovelt, config(DeskSource::marovelt, true)}}, false);
    other.start();
    settle();
    ASSERT_TRUE(other.isConnected(DeskSource::marovelt));
    // Remembered after the first stream has opened, so that the last check can tell whether the
    // outdated "linked" opened another.
    const int opened = streamsOpened;
    other.scheduledPoll();
    ASSERT_EQ(work.size(), 1u);
    work.front()();  // the read; its answer waits in the GUI queue
    work.pop_front();
    other.disconnect(DeskSource::marovelt);
    ASSERT_EQ(work.size(), 1u);
    // The worker part of the cut. Its outcome lines up behind that of the read, which gives the
    // two GUI jobs expected next.
    work.front()();
    work.pop_front();
    ASSERT_EQ(gui.size(), 2u);
    gui.back()();  // the cut reaches the GUI thread first
    gui.pop_back();
    EXPECT_FALSE(other.isConnected(DeskSource::marovelt));
    // Delivers the outdated "linked" after the cut.
    settle();
    EXPECT_FALSE(other.isConnected(DeskSource::marovelt));
    EXPECT_TRUE(other.linkedSources().empty());
    EXPECT_EQ(streamsOpened, opened);
}

// Passes come more often than refreshes: a pass looks at the age of a source's last update and
// asks the desk only when the interval has gone by.
TEST_F(DeskHub, PollLoopRefreshesLinkedSourcesOnItsSchedule) {
    link(DeskSource::tavremul);
    DeskManager& h = make({{DeskSource::tavremul, config(DeskSource::tavremul)},
                           {DeskSource::marovelt, config(DeskSource::marovelt)}});
    h.start();
    h.start();  // once only
    // The poll loop's first pass and the first automatic card check.
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_EQ(timers.back().first, DeskManager::cardCheckDelay);
    // Takes the card check away, so that the calls of fireTimer() below meet the poll timers
    // alone.
    timers.pop_back();
    EXPECT_EQ(fireTimer(), DeskManager::firstPollDelay);
    // The first pass refreshes the linked source only, as nothing was refreshed before.
    EXPECT_EQ(summaries(), 1u);
    EXPECT_EQ(transport->requests(awaitingPath).size(), 1u);
    EXPECT_TRUE(h.state(DeskSource::tavremul)->lastUpdate);
    // The pass has scheduled its successor, and exactly one, although start() was called twice.
    ASSERT_EQ(timers.size(), 1u);
    now += 30s;
    EXPECT_EQ(fireTimer(), DeskManager::pollPassInterval);
    EXPECT_EQ(summaries(), 1u);  // 30 s < 300 s without a stream address
    h.stop();
    fireTimer();  // the pass pending at stop() does nothing and schedules nothing
    EXPECT_TRUE(timers.empty());
    EXPECT_EQ(summaries(), 1u);
}

// An open stream brings news itself, so polling waits 600 s. A stream that was opened but has no
// socket is made up for by polling at 60 s. With no stream at all the interval is 300 s, whether
// or not an address is configured. The pairs one second apart show that the limit itself already
// counts as due.
TEST_F(DeskHub, PollIntervalFollowsTheStream) {
    struct Case {
        const char* name;
        std::optional<bool> stream;  // absent: none opened
        bool wsConfigured;
        std::chrono::seconds elapsed;
        bool refreshed;
    };
    const Case cases[] = {
        {"open stream, 599 s", true, true, 599s, false},
        {"open stream, 600 s", true, true, 600s, true},
        {"closed stream, 59 s", false, true, 59s, false},
        {"closed stream, 60 s", false, true, 60s, true},
        {"stream address, none opened, 60 s", std::nullopt, true, 60s, false},
        {"stream address, none opened, 300 s", std::nullopt, true, 300s, true},
        {"no stream address, 299 s", std::nullopt, false, 299s, false},
        {"no stream address, 300 s", std::nullopt, false, 300s, true},
    };
    for (const Case& c : cases) {
        streamOpen = c.stream;
        link(DeskSource::tavremul);
        DeskManager& h =
            make({{DeskSource::tavremul, config(DeskSource::tavremul, c.wsConfigured)}});
        h.start();
        fireTimer();
        // Forgets the requests made so far, so the count below covers the later pass alone.
        transport->clear();
        now += c.elapsed;
        // Called directly, since the timer's delay plays no part here; what decides is the age of
        // the last update on the test's clock.
        h.scheduledPoll();
        settle();
        EXPECT_EQ(summaries(), c.refreshed ? 1u : 0u) << c.name;
        h.stop();
        timers.clear();
    }
}

TEST_F(DeskHub, EntityTagSavesTheListsOnlyAfterAnEarlierAnswer) {
    link(DeskSource::tavremul);
    // A tag kept from an answer whose lists were never stored: a 304 still reads both lists.
    DeskSourceState kept = DeskSourceState::empty(DeskSource::tavremul);
    // The state has a tag but no lastUpdate, the mark of lists that were never stored.
    kept.etag = "\"e0\"";
    DeskFiles::write(DeskFiles::encodeCache({{"tavremul", kept}}), folder / "masa-onbellek.json");
    DeskManager& h = make();
    transport->once(summaryPath, {304, "", {}});
    transport->once(awaitingPath, json(page({"1"})));
    h.refresh(DeskSource::tavremul);
    settle();
    EXPECT_EQ(transport->requests(awaitingPath).size(), 1u);
    EXPECT_EQ(transport->requests(laterPath).size(), 1u);
    EXPECT_EQ(h.state(DeskSource::tavremul)->etag, "\"e0\"");
    EXPECT_EQ(h.state(DeskSource::tavremul)->awaiting.size(), 1u);

    // Loaded before: the tag goes along, a 304 reads no list and keeps them.
    transport->clear();
    // The failure puts the source among the unreachable ones, so that the 304 that follows can be
    // seen to clear it.
    transport->once(summaryPath, {500, "{}", {}});
    h.refresh(DeskSource::tavremul);
    settle();
    EXPECT_TRUE(h.unreachable().contains(DeskSource::tavremul));
    const int revision = h.revision();
    // Moves the clock so that lastUpdate can show that an unchanged answer counts as an update
    // too.
    now += 1h;
    transport->once(summaryPath, {304, "", {}});
    h.refresh(DeskSource::tavremul);
    settle();
    const auto sent = transport->requests(summaryPath);
    // The refused request and the one answered with 304.
    ASSERT_EQ(sent.size(), 2u);
    // The request's headers are wrapped in a response just to use its lookup of a header by name.
    EXPECT_EQ(HttpResponse(0, {}, sent.back().headers).header("If-None-Match"), "\"e0\"");
    EXPECT_TRUE(transport->requests(awaitingPath).empty());
    const auto state = h.state(DeskSource::tavremul);
    EXPECT_EQ(state->awaiting.size(), 1u);
    EXPECT_EQ(state->lastUpdate, now);
    EXPECT_EQ(state->etag, "\"e0\"");  // the tag sent, as a 304 carries none of its own
    EXPECT_FALSE(h.unreachable().contains(DeskSource::tavremul));
    // The new time and the source being reachable again are announced as one change.
    EXPECT_EQ(h.revision(), revision + 1);
}

// Callers that ask while a refresh is running join it and share its outcome. The sharing ends
// where the link changes, because an answer fetched for the old link says nothing about the new
// one.
TEST_F(DeskHub, ARefreshUnderWayAnswersTheSameLinksLaterOnes) {
    link(DeskSource::tavremul);
    DeskManager& h = make();
    int done = 0;
    h.refresh(DeskSource::tavremul, [&] { ++done; });
    h.refresh(DeskSource::tavremul, [&] { ++done; });
    h.refreshAll([&] { ++done; });
    // Three requests have led to one worker job; each of their callbacks still runs, as the count
    // of 3 shows.
    EXPECT_EQ(work.size(), 1u);
    settle();
    EXPECT_EQ(done, 3);
    EXPECT_EQ(summaries(), 1u);

    // A new link is not answered by a refresh that began before it.
    h.refresh(DeskSource::tavremul, [&] { ++done; });
    // Linking starts a refresh of its own while the old one is still queued. The old refresh's
    // callback is not lost: 3 calls before and 2 here make 5, and its request is still sent, so
    // the summaries go from 1 to 3.
    h.connected(DeskSource::tavremul, AccountInfo{"Ayşe", std::nullopt, std::nullopt},
                [&] { ++done; });
    EXPECT_EQ(work.size(), 3u);  // the two refreshes and the cache write of the new link
    settle();
    EXPECT_EQ(done, 5);
    EXPECT_EQ(summaries(), 3u);
    EXPECT_TRUE(h.state(DeskSource::tavremul)->lastUpdate);
    EXPECT_EQ(h.state(DeskSource::tavremul)->account->displayName, "Ayşe");

    // Once it has ended, a refresh asks again.
    h.refresh(DeskSource::tavremul);
    settle();
    EXPECT_EQ(summaries(), 4u);
}

TEST_F(DeskHub, RefreshUpdatesCountsSequenceAndNotifiesOnlyNewEnvelopes) {
    link(DeskSource::tavremul);
    DeskManager& h = make();
    transport->once(summaryPath, json(summary(2, 40), {{"ETag", "\"a\""}}));
    transport->once(awaitingPath, json(page({"1", "2"})));
    h.refresh(DeskSource::tavremul);
    settle();
    EXPECT_TRUE(notes.empty());  // a first load announces nothing
    EXPECT_EQ(h.state(DeskSource::tavremul)->lastSeq, 40);
    // The ids are remembered although nothing was shown, so the envelopes of a first load are not
    // announced by the second one either.
    EXPECT_EQ(h.state(DeskSource::tavremul)->notified, (std::vector<std::string>{"1", "2"}));

    // The sequence stays at 40 because 12 is lower, but the count of 3 from the same answer is
    // taken over.
    transport->once(summaryPath, json(summary(3, 12)));  // an older sequence never lowers it
    transport->once(awaitingPath, json(page({"1", "2", "3"})));
    h.refresh(DeskSource::tavremul);
    settle();
    // Ids 1 and 2 are already remembered, which leaves 3. The notification is there after settle()
    // alone: news found by a refresh does not wait for the notification window.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].titleKey, "desk_notify_new_title");
    EXPECT_EQ(notes[0].envelopeId, "3");
    const auto state = h.state(DeskSource::tavremul);
    EXPECT_EQ(state->lastSeq, 40);
    EXPECT_EQ(state->counts->awaitingMySignature, 3);
    // The old tag must go with the old answer. Sent again, it would vouch for lists it does not
    // belong to.
    EXPECT_FALSE(state->etag);  // the answer had none
}

// The refresh begins while the source is linked and ends after the cut. Neither its envelopes nor
// its failure may show on the source that has since been released.
TEST_F(DeskHub, OutcomeOfACutLinkIsDropped) {
    transport->always("/linked-devices", json({{"devices", Json::array()}}));
    for (bool failing : {false, true}) {
        link(DeskSource::tavremul);
        DeskManager& h = make();
        if (failing)
            transport->once(summaryPath, {500, "{}", {}});
        else
            transport->once(awaitingPath, json(page({"7"})));
        h.refresh(DeskSource::tavremul);
        h.disconnect(DeskSource::tavremul);
        // Both reach the network; the disconnect's outcome comes back first.
        ASSERT_EQ(work.size(), 2u);
        // Runs the workers without the GUI jobs, so both outcomes lie in the queue in the order of
        // their requests.
        while (!work.empty()) {
            work.front()();
            work.pop_front();
        }
        ASSERT_EQ(gui.size(), 2u);
        // Holds the refresh's outcome back while settle() applies the disconnect.
        auto refreshed = std::move(gui.front());
        gui.pop_front();
        settle();
        EXPECT_FALSE(h.isConnected(DeskSource::tavremul));
        const int revision = h.revision();
        test::StandardError err;
        refreshed();
        EXPECT_EQ(h.state(DeskSource::tavremul), DeskSourceState::empty(DeskSource::tavremul));
        EXPECT_TRUE(h.unreachable().empty()) << failing;
        // A failed outcome still raises the revision by one although the source does not become
        // unreachable; a successful one leaves it as it was.
        EXPECT_EQ(h.revision(), revision + (failing ? 1 : 0)) << failing;
        EXPECT_TRUE(notes.empty());
    }
}

// The cut on this machine does not depend on the site's answer; a failure there leads to a line on
// standard error and nothing more.
TEST_F(DeskHub, DisconnectCutsLocallyEvenWhenTheSiteFails) {
    for (bool siteFails : {false, true}) {
        link(DeskSource::tavremul);
        DeskManager& h = make();
        h.refresh(DeskSource::tavremul);
        settle();
        // Makes the source unreachable beforehand, so that the disconnect can be seen to clear
        // that mark.
        transport->once(summaryPath, {500, "{}", {}});
        h.refresh(DeskSource::tavremul);
        settle();
        ASSERT_TRUE(h.unreachable().contains(DeskSource::tavremul));
        if (siteFails) {
            transport->once("/linked-devices", {502, "{}", {}});
        } else {
            // The list tells which device is this one, by "current", and the second request goes
            // to its id. When the list itself fails, no id is known and the second request is not
            // made.
            transport->once("/linked-devices",
                            json(Json::parse(R"({"devices":[{"id":"d1","current":true}]})")));
            transport->once("/linked-devices/d1", {204, "", {}});
        }
        test::StandardError err;
        bool done = false;
        h.disconnect(DeskSource::tavremul, [&] { done = true; });
        settle();
        EXPECT_TRUE(done);
        EXPECT_FALSE(h.isConnected(DeskSource::tavremul)) << siteFails;
        EXPECT_EQ(h.state(DeskSource::tavremul), DeskSourceState::empty(DeskSource::tavremul));
        EXPECT_TRUE(h.unreachable().empty());
        // Compares two truth values, so the line is required when the site fails and forbidden
        // when it does not.
        EXPECT_EQ(err.text().rfind("[masa] tavremul not cut on the site, cut locally: ", 0) == 0,
                  siteFails)
            << err.text();
        // The source is gone from the file too; otherwise the next start would bring its envelopes
        // back.
        EXPECT_TRUE(DeskFiles::loadCache(folder / "masa-onbellek.json").empty());
        EXPECT_EQ(transport->requests("/linked-devices/d1").size(), siteFails ? 0u : 1u);
        transport->clear();
    }
}

// Being refused is not an outage: the source is released and not marked unreachable, and the log
// says that the link ended, not that polling failed.
TEST_F(DeskHub, RefusedLoginIsSilentAndALostSessionReleasesTheSource) {
    link(DeskSource::tavremul);
    DeskManager& h = make();
    h.refresh(DeskSource::tavremul);
    settle();
    transport->clear();
    // The summary refused and then the renewal: the client gives up on its tokens.
    transport->once(summaryPath, {401, R"({"code":"AUTH_INVALID_TOKEN"})", {}});
    // The refused summary makes the client renew its tokens. Only the refusal of that renewal ends
    // the session; the standing answer would have let it go on.
    transport->once("/auth/refresh", {401, R"({"code":"AUTH_REFRESH_INVALID"})", {}});
    const int revision = h.revision();
    test::StandardError err;
    h.refresh(DeskSource::tavremul);
    settle();
    EXPECT_TRUE(h.unreachable().empty());
    EXPECT_FALSE(h.isConnected(DeskSource::tavremul));
    EXPECT_EQ(h.state(DeskSource::tavremul), DeskSourceState::empty(DeskSource::tavremul));
    // A lower bound, as the release may announce more than one change.
    EXPECT_GE(h.revision(), revision + 2);  // the failure, then the release
    EXPECT_EQ(err.text().find("could not be polled"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("[masa] tavremul link was cut on the site or expired."),
              std::string::npos)
        << err.text();
}

TEST_F(DeskHub, OtherFailuresAreLoggedAndMarkTheSourceUnreachable) {
    link(DeskSource::tavremul);
    DeskManager& h = make();
    transport->once(summaryPath, {503, R"({"code":"DOWN"})", {}});
    test::StandardError err;
    h.refresh(DeskSource::tavremul);
    settle();
    EXPECT_TRUE(h.unreachable().contains(DeskSource::tavremul));
    ASSERT_EQ(err.lines().size(), 1u) << err.text();
    EXPECT_EQ(err.lines()[0].rfind("[masa] tavremul could not be polled: ", 0), 0u);
    // A refresh that failed leaves no update time, so the source still counts as never loaded.
    EXPECT_FALSE(h.state(DeskSource::tavremul)->lastUpdate);
}

// The number comes from the desk's counts when there are any, else from the length of the list,
// and an unlinked source adds nothing. Switching the menu count off hides the number from title
// and tooltip but leaves the total: with 5 awaiting, awaitingTotal() is still 5.
TEST_F(DeskHub, CountsMenuTitleAndTooltip) {
    struct Case {
        const char* name;
        bool linked;
        std::optional<int> counted;
        std::size_t listed;
        bool menuCount;
        std::int64_t total;
    };
    const Case cases[] = {
        {"counts win over the list", true, 3, 2, true, 3},
        {"list without counts", true, std::nullopt, 2, true, 2},
        {"exactly one", true, 1, 1, true, 1},
        {"menu count off", true, 5, 0, false, 5},
        {"nothing awaiting", true, 0, 0, true, 0},
        {"unlinked adds nothing", false, 4, 4, true, 0},
    };
    for (const Case& c : cases) {
        // Each case starts unlinked and with a cache of its own, as vault and folder are shared by
        // the whole table.
        vault->remove("tavremul-refresh");
        if (c.linked) link(DeskSource::tavremul);
        DeskSourceState state = DeskSourceState::empty(DeskSource::tavremul);
        if (c.counted) state.counts = DeskSummary{*c.counted, 0, 0, 0, 0, std::nullopt};
        // Adds default envelopes; their content does not matter, as the fallback takes the length
        // of the list.
        state.awaiting.resize(c.listed);
        std::filesystem::remove(folder / "masa-onbellek.json");
        DeskFiles::write(DeskFiles::encodeCache({{"tavremul", state}}),
                         folder / "masa-onbellek.json");
        // The files have to be in place before make(), because the new hub takes its states and
        // preferences from them.
        DeskFiles::write(DeskFiles::encodePreferences({true, true, true, true, c.menuCount}),
                         folder / "masa-bildirim.json");
        DeskManager& h = make();
        EXPECT_EQ(h.anyConnected(), c.linked) << c.name;
        EXPECT_EQ(h.awaitingTotal(), c.total) << c.name;
        const std::string total = std::to_string(c.total);
        const bool counted = c.total > 0 && c.menuCount;
        EXPECT_EQ(h.menuTitle(), counted ? localizedFormat("desk_tray_awaiting_count", total)
                                         : localizedFormat("desk_tray_awaiting"))
            << c.name;
        std::optional<std::string> suffix;
        // No suffix at all when there is nothing to count, and a text of its own for exactly one.
        if (counted && c.linked)
            suffix = c.total == 1 ? localizedFormat("desk_awaiting_one")
                                  : localizedFormat("desk_awaiting_many", total);
        EXPECT_EQ(h.tooltipSuffix(), suffix) << c.name;
    }
}

TEST_F(DeskHub, CacheHoldsLinkedSourcesOnlyAndSurvivesARestart) {
    link(DeskSource::tavremul);
    DeskManager& h = make({{DeskSource::tavremul, config(DeskSource::tavremul)},
                           {DeskSource::marovelt, config(DeskSource::marovelt)}});
    transport->once(awaitingPath, json(page({"1"})));
    h.connected(DeskSource::tavremul, AccountInfo{"Ayşe", std::nullopt, std::nullopt});
    settle();
    const auto cached = DeskFiles::loadCache(folder / "masa-onbellek.json");
    // The hub also keeps an empty state for marovelt, but an unlinked source is not written.
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached.at("tavremul").account->displayName, "Ayşe");
    struct stat info {};
    ASSERT_EQ(::stat((folder / "masa-onbellek.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto before = h.state(DeskSource::tavremul);
    // The second hub replaces the first on the same folder and vault, and no request is scripted
    // for it: what it knows comes from the file.
    DeskManager& again = make({{DeskSource::tavremul, config(DeskSource::tavremul)},
                               {DeskSource::marovelt, config(DeskSource::marovelt)}});
    EXPECT_EQ(again.state(DeskSource::tavremul), before);
    EXPECT_EQ(again.state(DeskSource::marovelt), DeskSourceState::empty(DeskSource::marovelt));

    again.savePreferences({false, true, true, true, true});
    // Read back without settle(), so the preferences are on disk when savePreferences() returns.
    EXPECT_FALSE(DeskFiles::loadPreferences(folder / "masa-bildirim.json").newRequest);
}

TEST_F(DeskHub, StreamsOpenOncePerLinkedSourceAndStopKeepsTheStates) {
    streamOpen = true;
    link(DeskSource::tavremul);
    DeskManager& h = make({{DeskSource::tavremul, config(DeskSource::tavremul, true)}});
    h.start();
    h.start();
    EXPECT_EQ(streamsOpened, 1);
    fireTimer();
    h.refresh(DeskSource::tavremul);
    // Still in time, although refresh() has been called: its worker runs in settle(), and the 500
    // meets it there. The source is thus unreachable when the hub stops, which gives the
    // comparison below something to lose.
    transport->once(summaryPath, {500, "{}", {}});
    settle();
    const auto state = h.state(DeskSource::tavremul);
    const auto unreachable = h.unreachable();
    h.stop();
    EXPECT_EQ(streamsStopped, 1);
    EXPECT_EQ(h.state(DeskSource::tavremul), state);
    EXPECT_EQ(h.unreachable(), unreachable);
}

// ---- event streams ----

UserEvent event(std::int64_t seq, std::optional<std::string> type, const std::string& id = "e") {
    UserEvent e;
    e.seq = seq;
    e.type = std::move(type);
    EnvelopeSummary envelope;
    envelope.id = id;
    envelope.title = "T" + id;
    e.envelope = envelope;
    return e;
}

// The same event as the desk lists it under "/events", for the reading of missed ones.
Json eventJson(std::int64_t seq, const std::string& type, const std::string& id) {
    return {{"seq", seq}, {"type", type}, {"envelope", {{"id", id}, {"title", "T" + id}}}};
}

// A hub over one linked source with a stream address, started, its first poll done, its event
// cursor at `cursor`; the test's records emptied.
class DeskHubStreams : public DeskHub {
protected:
    DeskManager& linkedHub(std::int64_t cursor) {
        std::filesystem::remove(folder / "masa-onbellek.json");  // a fresh hub
        streamOpen = true;
        link(DeskSource::tavremul);
        DeskManager& h = make({{DeskSource::tavremul, config(DeskSource::tavremul, true)}});
        h.start();
        settle();
        // The cursor is set the way the desk sets it, through last_event_seq in the first summary.
        // The cache had to be removed before, since a higher cursor kept from an earlier case
        // would not be lowered by it.
        transport->once(summaryPath, json(summary(0, static_cast<int>(cursor))));
        fireTimer();
        EXPECT_EQ(h.state(DeskSource::tavremul)->lastSeq, cursor);
        transport->clear();
        notes.clear();
        return h;
    }
    // Refers to the entry in the map, which the next opened stream overwrites. A test that needs
    // the old stream's events has to copy them first.
    DeskStreamEvents& stream() { return streamEvents.at(DeskSource::tavremul); }
    std::int64_t cursor() { return hub->state(DeskSource::tavremul)->lastSeq; }
    std::vector<std::string> noteIds() {
        std::vector<std::string> out;
        for (const auto& note : notes) out.push_back(note.envelopeId.value_or(""));
        return out;
    }
};

// The address has to be wss, or ws on loopback. With an unusable one the hub does not even ask for
// a stream, so no URL is recorded.
TEST_F(DeskHubStreams, AStreamNeedsAUsableWebsocketAddressAndIsOpenedOncePerSource) {
    struct Case {
        const char* name;
        std::optional<std::string> ws;
        bool stream;
    };
    const Case cases[] = {
        {"none", std::nullopt, false},
        {"ws on loopback", "ws://127.0.0.1:9/tavremul/ws", true},
        {"wss", "wss://desk.example/ws", true},
        {"ws elsewhere", "ws://desk.example/ws", false},
        {"https", "https://desk.example/ws", false},
        {"no URL", "not an address", false},
    };
    for (const Case& c : cases) {
        streamOpen = false;
        streamURLs.clear();
        link(DeskSource::tavremul);
        DeskSourceConfig withWs = config(DeskSource::tavremul);
        withWs.wsURL = c.ws;
        DeskManager& h = make({{DeskSource::tavremul, withWs}});
        h.start();
        settle();
        h.connected(DeskSource::tavremul, std::nullopt);  // a new link does not add a second
        settle();
        EXPECT_EQ(h.hasStream(DeskSource::tavremul), c.stream) << c.name;
        EXPECT_EQ(streamURLs,
                  c.stream ? std::vector<std::string>{*c.ws} : std::vector<std::string>{})
            << c.name;
        h.stop();
        EXPECT_FALSE(h.hasStream(DeskSource::tavremul)) << c.name;
        timers.clear();
    }
}

// The steps build on each other and share one hub. A revocation raises the cursor from 42 to 45,
// so it is not fetched again as missed, but it shows nothing and reads nothing. An event without a
// type or without a notification still leads to a refresh, as the lists may have changed.
TEST_F(DeskHubStreams, EventsRaiseTheCursorOnlyNotifyAndRefreshButARevocationDoesNeither) {
    DeskManager& h = linkedHub(40);
    struct Step {
        std::int64_t seq;
        std::optional<std::string> type;
        std::int64_t cursor;
        bool notified;
        bool refreshed;
    };
    const Step steps[] = {
        {42, "envelope.completed", 42, true, true},
        {41, "envelope.declined", 42, true, true},   // older: the cursor stays, still applied
        {42, "envelope.completed", 42, true, true},  // a repeated event notifies again
        {45, "session.revoked", 45, false, false},
        {46, std::nullopt, 46, false, true},
        {47, "envelope.recipient_signed", 47, false, true},
    };
    for (const Step& step : steps) {
        const std::string name = std::to_string(step.seq) + " " + step.type.value_or("(none)");
        notes.clear();
        transport->clear();
        stream().event(event(step.seq, step.type));
        settle();
        // Fires the notification window, without which the notes would still be empty here, and
        // the delayed cache write.
        fireGathering();
        EXPECT_EQ(cursor(), step.cursor) << name;
        EXPECT_EQ(notes.size(), step.notified ? 1u : 0u) << name;
        EXPECT_EQ(summaries(), step.refreshed ? 1u : 0u) << name;
        // A revocation leaves a client that holds its access token as it was.
        EXPECT_TRUE(transport->requests("/auth/refresh").empty()) << name;
    }
    // The cursor is kept in the cache within a second.
    EXPECT_EQ(DeskFiles::loadCache(folder / "masa-onbellek.json").at("tavremul").lastSeq, 47);
    (void)h;
}

// Large numbers of events must not flood the GUI thread, the disk, the desk or the user, so each
// of these is gathered on its own: GUI tasks by batch, cache writes and notifications by time.
TEST_F(DeskHubStreams, ABurstOfEventsIsOneTaskOneCacheWriteAndOneSummary) {
    DeskManager& h = linkedHub(40);
    timers.clear();
    notes.clear();
    // Reads the file anew at each call, so it shows what is on disk and not what the hub holds.
    const auto cacheSeq = [this] {
        return DeskFiles::loadCache(folder / "masa-onbellek.json").at("tavremul").lastSeq;
    };
    transport->clear();
    // 2,000 envelopes completed at once: the stream hands them over faster than the GUI thread
    // takes them; they wait in one queue behind one task there.
    for (std::int64_t seq = 41; seq <= 2040; ++seq)
        stream().event(event(seq, "envelope.completed"));
    EXPECT_EQ(gui.size(), 1u);
    settle();
    EXPECT_EQ(cursor(), 2040);
    // The events are taken in groups of eventBatch, and news that comes in during a refresh leads
    // to one further read, not to one per event.
    EXPECT_LE(summaries(), 2000 / DeskManager::eventBatch + 1);  // one a GUI turn at most
    // Nothing shown yet: one notification window waits.
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(
        std::count_if(timers.begin(), timers.end(),
                      [](const auto& t) { return t.first == DeskManager::notificationWindow; }),
        1);
    fireGathering();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].titleKey, "desk_notify_events_title");
    // The sequences 41 to 2040 are 2,000 events. They become one notification that carries their
    // number in place of the envelopes' titles.
    EXPECT_EQ(notes[0].values, std::vector<std::string>{"2000"});
    EXPECT_EQ(cacheSeq(), 2040);
    // A stop writes what still waits: the last event's cursor is never lost.
    stream().event(event(2041, "envelope.recipient_signed"));
    settle();
    // The timer of the cache write has not been fired, so the 2041 in the file can come from the
    // stop alone.
    h.stop();
    settle();
    EXPECT_EQ(cacheSeq(), 2041);
}

// After a reconnection the hub asks for what came after its cursor, then refreshes once however
// that request ended. A cursor of 0 has nothing to continue from, so the request is left out and
// the lists alone are read.
TEST_F(DeskHubStreams, AReconnectionReadsTheMissedEventsOnceThenRefreshesOnce) {
    struct Case {
        const char* name;
        std::int64_t cursor;
        std::optional<ScriptedTransport::Answer> events;  // absent: no read expected
        std::int64_t cursorAfter;
        std::vector<std::string> notified;
        std::string line;  // begins the standard-error text; empty: nothing written
    };
    // The events are out of order on purpose: the cursor has to end at the highest, 21, not at the
    // last one, 20. The revocation "c" is missing from the notifications, and in spite of has_more
    // one read is expected.
    const Json missed = {
        {"items",
         {eventJson(18, "envelope.completed", "a"), eventJson(21, "envelope.declined", "b"),
          eventJson(19, "session.revoked", "c"), eventJson(20, "envelope.due_soon", "d")}},
        {"has_more", true}};
    const Case cases[] = {
        {"no event seen yet", 0, std::nullopt, 0, {}, ""},
        {"missed events", 17, json(missed), 21, {"a", "b", "d"}, ""},
        {"cursor expired",
         17,
         ScriptedTransport::Answer{410, R"({"code":"EVENTS_EXPIRED"})", {}},
         17,
         {},
         "[masa] tavremul event cursor expired; lists reloaded.\n"},
        {"server failure",
         17,
         ScriptedTransport::Answer{500, "{}", {}},
         17,
         {},
         "[masa] tavremul missed events not fetched: "},
    };
    for (const Case& c : cases) {
        DeskManager& h = linkedHub(c.cursor);
        const std::string eventsPath = "/events?after=" + std::to_string(c.cursor);
        if (c.events) transport->once(eventsPath, *c.events);
        test::StandardError err;
        // The socket's state and the connection are two reports. The second one starts the reading
        // of missed events.
        stream().stateChanged(true);
        stream().connected();
        settle();
        EXPECT_EQ(transport->requests(eventsPath).size(), c.events ? 1u : 0u) << c.name;
        // One summary even in the two failed cases, so a lost event list does not leave the
        // envelopes out of date.
        EXPECT_EQ(summaries(), 1u) << c.name;
        EXPECT_EQ(cursor(), c.cursorAfter) << c.name;
        fireGathering();
        // Three events are few enough to be shown one by one, each with its envelope, unlike the
        // burst above.
        EXPECT_EQ(noteIds(), c.notified) << c.name;
        if (c.line.empty())
            EXPECT_EQ(err.text(), "") << c.name;
        else
            EXPECT_TRUE(err.text().starts_with(c.line)) << c.name << ": " << err.text();
        h.stop();
        timers.clear();
    }
}

// A refresh that has already read its counts can't contain the news. Joining it, as a plain second
// refresh would, could leave the lists old, so the hub has to read once more after it.
TEST_F(DeskHubStreams, NewsDuringARefreshUnderWayIsFollowedByAnotherRead) {
    DeskManager& h = linkedHub(40);
    for (bool missed : {false, true}) {
        transport->clear();
        h.refresh(DeskSource::tavremul);
        ASSERT_EQ(work.size(), 1u);
        work.front()();  // the counts are read before the news arrives
        work.pop_front();
        ASSERT_EQ(gui.size(), 1u);
        // The news reaches the GUI thread before the refresh's outcome.
        const auto newest = [this] {
            auto job = std::move(gui.back());
            gui.pop_back();
            job();
        };
        if (missed) {
            // The path is built from the current cursor, as the first round has already raised it
            // from 40 to 41.
            transport->once("/events?after=" + std::to_string(cursor()),
                            json({{"items", Json::array()}}));
            stream().connected();
            // The reconnection reaches the GUI thread and sends a worker for the missed events.
            // Their result then becomes the newest GUI job and is delivered by the call after this
            // branch.
            newest();
            ASSERT_EQ(work.size(), 1u);
            work.front()();  // the missed events are read
            work.pop_front();
        } else {
            stream().event(event(41, "envelope.recipient_signed"));
        }
        newest();
        settle();
        // The refresh that was under way and the one that follows it. With a single one the news
        // would have been missed.
        EXPECT_EQ(summaries(), 2u) << missed;
    }
}

TEST_F(DeskHubStreams, OpenSocketsAreMirroredAndReportsOfAnEndedStreamAreIgnored) {
    DeskManager& h = linkedHub(40);
    // The stream reported an open socket on start, so it is closed first to give the changes below
    // a known beginning.
    stream().stateChanged(false);
    settle();
    ASSERT_TRUE(h.streamOpen().empty());
    int revision = h.revision();
    stream().stateChanged(true);
    settle();
    EXPECT_EQ(h.streamOpen(), std::set<DeskSource>{DeskSource::tavremul});
    EXPECT_EQ(h.revision(), revision + 1);
    stream().stateChanged(false);
    settle();
    EXPECT_TRUE(h.streamOpen().empty());
    EXPECT_EQ(h.revision(), revision + 2);

    // Released and linked anew: the old stream's late reports change nothing.
    DeskStreamEvents old = stream();
    h.disconnect(DeskSource::tavremul);
    settle();
    link(DeskSource::tavremul);
    h.connected(DeskSource::tavremul, std::nullopt);
    settle();
    ASSERT_TRUE(h.hasStream(DeskSource::tavremul));
    EXPECT_EQ(streamsOpened, 2);
    EXPECT_EQ(h.streamOpen(), std::set<DeskSource>{DeskSource::tavremul});  // the new one's
    // Closes the new stream's socket, so that an "open" wrongly taken from the old stream would
    // show in streamOpen().
    stream().stateChanged(false);
    settle();
    transport->clear();
    revision = h.revision();
    old.stateChanged(true);
    old.event(event(90, "envelope.completed"));
    old.connected();
    settle();
    EXPECT_TRUE(h.streamOpen().empty());
    EXPECT_EQ(h.revision(), revision);
    // The release has reset the cursor to 0; the old stream's event 90 would have raised it.
    EXPECT_EQ(cursor(), 0);
    EXPECT_EQ(summaries(), 0u);

    // stop() forgets the open socket without waiting for the report.
    stream().stateChanged(true);
    settle();
    // No settle() follows: the set has to be empty when stop() returns.
    h.stop();
    EXPECT_TRUE(h.streamOpen().empty());
}

}  // namespace
}  // namespace tavremul
