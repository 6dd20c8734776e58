/*
 * Keeps a local picture of the envelopes waiting at each signing source, in step with the site
 * through timed polls and news from event streams. Blocking client calls go through the
 * environment's background function and bring their results back through toGui, where the maps are
 * read and changed. A source's generation number rises when it is linked or released, so a result
 * read for an earlier link can be told apart and dropped. Callbacks hold a weak handle to the hub
 * and skip their work, Done included, once it is gone. start() sets the poll loop going and stop()
 * ends it.
 */
#include "app/desk/manager/DeskManager.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QTimer>
#include <iostream>
#include <mutex>

#include "app/model/CardMonitorBridge.h"
#include "app/model/GuiThread.h"
#include "desk/model/DeskSources.h"
#include "foundation/Localization.h"
#include "foundation/SupportFolder.h"
#include "localservices/OriginAllowlist.h"

namespace tavremul {

namespace {

constexpr const char* awaitingBox = "awaiting_my_signature";
constexpr const char* notMyTurnBox = "not_my_turn_yet";

// An absent page counts as an empty list, so the refresh goes on and replaces the stored list with
// nothing.
std::vector<EnvelopeSummary> itemsOf(const std::optional<EnvelopePage>& page) {
    return page ? page->items : std::vector<EnvelopeSummary>{};
}

// Whether the error is a DeskError with this HTTP status.
bool hasStatus(const std::exception_ptr& error, int status) {
    // An exception_ptr can be examined only by rethrowing it. It must not be null, as rethrowing a
    // null one is undefined; applyRefresh tests for an error before it asks.
    try {
        std::rethrow_exception(error);
    } catch (const DeskError& e) {
        return e.status() == status;
    } catch (...) {
        return false;
    }
}

// A 401 is kept apart from other failures: applyRefresh neither logs it nor marks the source
// unreachable, but still raises the revision.
bool isRefusedLogin(const std::exception_ptr& error) {
    return hasStatus(error, 401);
}

}  // namespace

// What a refresh brought back from its worker.
struct DeskManager::Outcome {
    // When this is set the other fields may be half filled, so applyRefresh returns without
    // reading them.
    std::exception_ptr error;
    DeskClient::Counts summary;
    bool listsRead = false;
    std::vector<EnvelopeSummary> awaiting;
    std::vector<EnvelopeSummary> notMyTurnYet;
};

QThreadPool& DeskManager::workers() {
    // The pool is never deleted, because a QThreadPool's destructor waits for its running tasks
    // and would hold up the end of the process. Four tasks run at once and others queue, so slow
    // site calls can delay a cache write that shares the pool.
    static QThreadPool* pool = [] {
        auto* made = new QThreadPool();
        made->setMaxThreadCount(4);
        return made;
    }();
    return *pool;
}

// The card functions are left unset here; load() fills them in.
DeskManager::Environment DeskManager::productEnvironment() {
    Environment environment;
    environment.now = [] { return Clock::now(); };
    environment.background = [](std::function<void()> work) { workers().start(std::move(work)); };
    environment.toGui = [](std::function<void()> work) { app::postToGuiThread(std::move(work)); };
    environment.after = [](std::chrono::milliseconds delay, std::function<void()> work) {
        // With the application object as context the work runs on that object's thread, and is
        // dropped if the object is destroyed before the delay has passed.
        QTimer::singleShot(delay, QCoreApplication::instance(), std::move(work));
    };
    environment.notify = &DeskNotifications::show;
    environment.openStream = [](DeskSource, const std::shared_ptr<DeskClient>& client,
                                const std::string& url, DeskStreamEvents events) {
        return eventStream(client, url, std::move(events));
    };
    environment.allowOrigin = [](const std::string& origin) { OriginAllowlist::allow(origin); };
    return environment;
}

DeskManager& DeskManager::shared() {
    // This instance is never deleted, so its destructor does not run; a pending cache write
    // reaches the disk through its timer or through stop().
    static DeskManager* hub =
        new DeskManager(DeskSources::load(DeskSources::processEnvironment(), std::nullopt),
                        std::make_shared<SystemVault>(), supportFolder(), productEnvironment());
    // A second static makes the connections once, on the first call, and after hub has been set,
    // which the lambda reads. Nothing that apply() reaches directly may call shared() during that
    // first call, since re-entering a static's initialisation is undefined.
    static const bool watching = [] {
        // The reader watch: the current list, then every poll (a newly inserted card starts an
        // automatic card check).
        auto& bridge = app::CardMonitorBridge::shared();
        const auto apply = [&bridge] { hub->readersChanged(bridge.readers(), bridge.checked()); };
        QObject::connect(&bridge, &app::CardMonitorBridge::readersChanged, hub, apply);
        // A poll that changes the list raises both signals, so readersChanged() runs twice with
        // the same readers and must bear that.
        QObject::connect(&bridge, &app::CardMonitorBridge::polled, hub, apply);
        apply();
        return true;
    }();
    (void)watching;
    return *hub;
}

// Both roots must be present and valid. A source that fails gets no client and no state in load(),
// so later lookups for it come back empty and the calls built on them end early.
bool DeskManager::passesAddressRule(const DeskSourceConfig& config) {
    return config.apiRoot && config.webRoot && DeskSourceConfig::isValid(config.apiRoot) &&
           DeskSourceConfig::isValid(config.webRoot);
}

// self_ is a shared QPointer to this object, and callbacks hold weak copies of it. Setting the
// QPointer to null cuts off the callbacks handed out so far, even while the object itself lives
// on, which is what resetForTesting() relies on.
DeskManager::DeskManager(std::map<DeskSource, DeskSourceConfig> configs,
                         std::shared_ptr<SecretVault> vault, std::filesystem::path folder,
                         Environment environment, QObject* parent)
    : QObject(parent),
      configs_(std::move(configs)),
      environment_(std::move(environment)),
      cacheFile_(folder / DeskFiles::cacheName),
      preferencesFile_(folder / DeskFiles::preferencesName),
      self_(std::make_shared<QPointer<DeskManager>>(this)) {
    // Shared, because write tasks on the workers hold it and may finish after the hub is gone.
    cacheWriter_ = std::make_shared<CacheWriter>();
    maroveltCard_ = std::make_unique<MaroveltCard>(folder / MaroveltCard::fileName);
    load(vault);
}

void DeskManager::load(const std::shared_ptr<SecretVault>& vault) {
    const MaroveltCardAccess product = MaroveltCardAccess::product();
    auto& card = environment_.card;
    // Only functions the environment left unset are taken from the product, so a caller can
    // replace some of them and keep the rest.
    if (!card.cardPresent) card.cardPresent = product.cardPresent;
    if (!card.sessionPin) card.sessionPin = product.sessionPin;
    if (!card.certificate) card.certificate = product.certificate;
    if (!card.signHash) card.signHash = product.signHash;
    if (!card.cardInserted) card.cardInserted = product.cardInserted;
    preferences_ = DeskFiles::loadPreferences(preferencesFile_);
    const auto cache = DeskFiles::loadCache(cacheFile_);
    for (const auto& [source, config] : configs_) {
        if (!passesAddressRule(config)) continue;
        auto client = std::make_shared<DeskClient>(config, vault, environment_.session);
        std::weak_ptr<QPointer<DeskManager>> hub = self_;
        auto toGui = environment_.toGui;
        // The release changes the hub's maps, so the client's callback passes through toGui
        // whichever thread it is raised on.
        client->setSessionLost([hub, toGui, source = source] {
            toGui([hub, source] {
                if (auto alive = hub.lock(); alive && *alive) (*alive)->sessionLost(source);
            });
        });
        clients_.emplace(source, std::move(client));
        const auto cached = cache.find(std::string(deskSourceKey(source)));
        // A cached state is taken over before it is known whether the source is still linked;
        // linked_ is filled when learnLinks() reports back.
        DeskSourceState state = cached != cache.end() ? cached->second : DeskSourceState{};
        state.source = source;
        states_.emplace(source, std::move(state));
    }
    learnLinks();
}

void DeskManager::resetForTesting(std::map<DeskSource, DeskSourceConfig> configs,
                                  std::shared_ptr<SecretVault> vault,
                                  const std::filesystem::path& folder, Environment environment) {
    // This must come first: it stops the old streams and flushes a pending cache write while the
    // states and the file path still belong together.
    stop();
    // Outcomes and callbacks of the old clients find no hub.
    *self_ = nullptr;
    self_ = std::make_shared<QPointer<DeskManager>>(this);
    configs_ = std::move(configs);
    environment_ = std::move(environment);
    cacheFile_ = folder / DeskFiles::cacheName;
    preferencesFile_ = folder / DeskFiles::preferencesName;
    maroveltCard_ = std::make_unique<MaroveltCard>(folder / MaroveltCard::fileName);
    pendingMarovelt_.reset();
    maroveltChecking_ = false;
    rejectedPin_.reset();
    presentReaders_.reset();
    states_.clear();
    linked_.clear();
    unreachable_.clear();
    clients_.clear();
    lastPoll_.clear();
    // Generations start again at 0, so an old result could carry a number that looks current. The
    // emptied old handle is what keeps such results out.
    generation_.clear();
    refreshing_.clear();
    // The maps must be empty by now, since load() uses emplace, which leaves an existing entry for
    // a source as it is.
    load(vault);
    raiseRevision();
}

struct DeskManager::CacheWriter {
    std::mutex lock;
    std::uint64_t asked = 0;    // the number of the newest content handed out (GUI thread)
    std::uint64_t written = 0;  // the number of the content in the file (under lock)

    // Workers may reach the lock out of order. If content 7 is written before content 6 gets its
    // turn, 6 is not above written and is dropped, so the file does not fall back to older states.
    void write(std::uint64_t number, const std::string& bytes, const std::filesystem::path& file) {
        std::scoped_lock guard(lock);
        if (number <= written) return;  // a newer content is there already
        DeskFiles::write(bytes, file);
        written = number;
    }
};

DeskManager::~DeskManager() {
    // Callbacks still under way find the hub gone.
    *self_ = nullptr;
    for (auto& [source, stream] : streams_) stream.handle->stop();
    // The delayed write can no longer find the hub, so whatever it still owed is written here, on
    // this thread.
    flushCache();
}

// ---- start and stop ----

void DeskManager::start() {
    // A second call must not start a second poll loop beside the first.
    if (started_) return;
    started_ = true;
    for (const auto& [source, config] : configs_) {
        if (!passesAddressRule(config)) continue;
        if (const auto origin = config.webOrigin()) {
            const std::string normalized = OriginAllowlist::normalize(*origin);
            if (!normalized.empty() && environment_.allowOrigin)
                environment_.allowOrigin(normalized);
        }
    }
    // Links learned before this point got no stream, since applyLinks() opens one only when
    // started_ is set. They are caught up here, and links learned later are served there.
    for (DeskSource source : linkedSources()) startStream(source);
    learnLinks();
    // The delayed callbacks carry this number and end when it no longer matches. If start() gives
    // loop 1, stop() moves the counter to 2 and the next start() to 3, so a callback left over
    // from loop 1 does nothing.
    const std::uint64_t loop = ++pollLoop_;
    std::weak_ptr<QPointer<DeskManager>> hub = self_;
    environment_.after(firstPollDelay, [hub, loop] {
        if (auto alive = hub.lock(); alive && *alive) (*alive)->pollPass(loop);
    });
    environment_.after(cardCheckDelay, [hub, loop] {
        auto alive = hub.lock();
        if (alive && *alive && loop == (*alive)->pollLoop_) (*alive)->checkMaroveltWithCard(false);
    });
}

void DeskManager::stop() {
    ++pollLoop_;  // the pending pass finds itself ended
    for (auto& [source, stream] : streams_) stream.handle->stop();
    streams_.clear();
    // A drain already posted to the GUI thread looks its inbox up by serial, finds none and
    // returns.
    inboxes_.clear();
    started_ = false;
    flushCache();
    if (!streamOpen_.empty()) {
        streamOpen_.clear();
        raiseRevision();
    }
}

// The next pass is scheduled only when scheduledPoll() has finished, so passes of one loop do not
// overlap, and pollPassInterval counts from the end of a pass. The loop number is compared again
// after the poll and after the delay, as stop() may have run during either.
void DeskManager::pollPass(std::uint64_t loop) {
    if (!started_ || loop != pollLoop_) return;
    std::weak_ptr<QPointer<DeskManager>> hub = self_;
    scheduledPoll([hub, loop] {
        auto alive = hub.lock();
        if (!alive || !*alive || loop != (*alive)->pollLoop_) return;
        (*alive)->environment_.after(pollPassInterval, [hub, loop] {
            if (auto again = hub.lock(); again && *again) (*again)->pollPass(loop);
        });
    });
}

std::chrono::seconds DeskManager::intervalOf(DeskSource source) const {
    // A stream address alone changes nothing: only a stream that runs (and reconnects) brings
    // the quick polls while its socket is closed.
    if (!streams_.contains(source)) return intervalNoStream;
    return streamOpen_.contains(source) ? intervalStreamOpen : intervalStreamClosed;
}

// Links are read again before the sources are polled, so a source whose earlier keyring read
// failed can join in. pollFrom() gets its own list of sources, which later changes to clients_ do
// not touch.
void DeskManager::scheduledPoll(Done done) {
    std::weak_ptr<QPointer<DeskManager>> hub = self_;
    learnLinks([hub, done] {
        auto alive = hub.lock();
        if (!alive || !*alive) return;
        std::vector<DeskSource> sources;
        for (const auto& [source, client] : (*alive)->clients_) sources.push_back(source);
        (*alive)->pollFrom(0, std::move(sources), done);
    });
}

// Refreshes one source at a time, with the rest of the walk as that refresh's callback. With
// sources A, B and C, where B was polled too recently, A is refreshed, its callback resumes at
// index 1, B is passed over, C is refreshed, and the call with index 3 finds the list used up and
// runs done.
void DeskManager::pollFrom(std::size_t index, std::vector<DeskSource> sources, Done done) {
    for (; index < sources.size(); ++index) {
        const DeskSource source = sources[index];
        if (!isConnected(source)) continue;
        // refresh() stamps lastPoll_ whoever asked for it, so a refresh set off by an event also
        // puts off the next timed poll.
        const auto last = lastPoll_.find(source);
        if (last != lastPoll_.end() && environment_.now() - last->second < intervalOf(source))
            continue;
        std::weak_ptr<QPointer<DeskManager>> hub = self_;
        refresh(source, [hub, index, sources, done] {
            if (auto alive = hub.lock(); alive && *alive)
                (*alive)->pollFrom(index + 1, sources, done);
        });
        return;
    }
    if (done) done();
}

// ---- refresh ----

void DeskManager::refresh(DeskSource source, Done done) {
    const auto client = this->client(source);
    const auto current = states_.find(source);
    // done must run on this early exit too: pollFrom() would otherwise stop in the middle of its
    // walk, and refreshAll() would not count down to zero.
    if (!client || current == states_.end() || !isConnected(source)) {
        if (done) done();
        return;
    }
    const std::uint64_t startGeneration = generationOf(source);
    // A refresh of the same link under way answers this one too.
    if (const auto flight = refreshing_.find(source);
        flight != refreshing_.end() && flight->second.generation == startGeneration) {
        if (done) flight->second.waiting->push_back(std::move(done));
        return;
    }
    auto waiting = std::make_shared<std::vector<Done>>();
    if (done) waiting->push_back(std::move(done));
    // This may replace the entry of a flight for an earlier link. That flight still runs the
    // callbacks in its own waiting list, which its task holds.
    refreshing_[source] = {startGeneration, waiting, nullptr};
    lastPoll_[source] = environment_.now();
    // A copy, since the worker must not read states_ while the GUI thread may change it.
    const DeskSourceState start = current->second;

    std::weak_ptr<QPointer<DeskManager>> hub = self_;
    auto toGui = environment_.toGui;
    environment_.background([client, start, hub, toGui, source, startGeneration, waiting] {
        Outcome outcome;
        try {
            outcome.summary = client->deskCounts(start.etag);
            // The lists are fetched when counts came back, or when the source has not yet been
            // read successfully. An answer without counts means nothing changed for the etag sent,
            // so the lists from the start of the refresh are carried over.
            if (outcome.summary.counts || !start.lastUpdate) {
                outcome.listsRead = true;
                outcome.awaiting = itemsOf(
                    client->envelopes(awaitingBox, std::nullopt, std::nullopt, 1, listPageSize));
                outcome.notMyTurnYet = itemsOf(
                    client->envelopes(notMyTurnBox, std::nullopt, std::nullopt, 1, listPageSize));
            } else {
                outcome.awaiting = start.awaiting;
                outcome.notMyTurnYet = start.notMyTurnYet;
            }
        } catch (...) {
            outcome.error = std::current_exception();
        }
        toGui([hub, source, startGeneration, waiting, outcome = std::move(outcome)]() mutable {
            auto alive = hub.lock();
            if (!alive || !*alive) return;
            DeskManager& self = **alive;
            std::shared_ptr<std::vector<Done>> again;
            if (const auto flight = self.refreshing_.find(source);
                flight != self.refreshing_.end() && flight->second.waiting == waiting) {
                // The shared waiting list identifies the flight. After a release and a new link
                // the entry may belong to another refresh, which must stay registered.
                again = flight->second.again;
                // Erased before the callbacks run, so a refresh they ask for starts a new flight
                // and does not add itself to the list being walked below.
                self.refreshing_.erase(flight);
            }
            self.applyRefresh(source, startGeneration, std::move(outcome));
            for (const Done& done : *waiting) done();
            // The pointer alone asks for another round, even with no callbacks in the list. Those
            // who came with news during the flight are answered after this second refresh, which
            // surely began after their news.
            if (again) {
                self.refresh(source, [again] {
                    for (const Done& done : *again) done();
                });
            }
        });
    });
}

void DeskManager::applyRefresh(DeskSource source, std::uint64_t startGeneration, Outcome outcome) {
    if (outcome.error) {
        if (!isRefusedLogin(outcome.error)) {
            std::cerr << "[masa] " << deskSourceKey(source)
                      << " could not be polled: " << DeskError::text(outcome.error) << std::endl;
            // A late failure for an earlier link must not mark the present one, whose mark was
            // cleared on release.
            if (generationOf(source) == startGeneration) unreachable_.insert(source);
        }
        raiseRevision();
        return;
    }
    const auto current = states_.find(source);
    if (generationOf(source) != startGeneration || current == states_.end()) return;

    // Built on the present state and not on the copy the worker had, because stream events may
    // have raised the cursor during the request.
    DeskSourceState state = current->second;
    std::optional<std::vector<std::string>> previous;
    // Stays without a value until a first refresh has succeeded, which lets newAwaiting() tell a
    // list not read before from one that was read and empty.
    if (state.lastUpdate) previous = state.notified;
    // Worked out before outcome.awaiting is moved into the state below.
    const auto notifications =
        DeskNotifications::newAwaiting(source, previous, outcome.awaiting, preferences_);

    if (const auto& counts = outcome.summary.counts) {
        state.counts = counts;
        // The cursor moves forward only: at 40, an answer of 38 leaves it alone and one of 45 sets
        // it to 45.
        if (counts->lastEventSeq && *counts->lastEventSeq > state.lastSeq)
            state.lastSeq = *counts->lastEventSeq;
    }
    state.etag = outcome.summary.etag;
    state.awaiting = std::move(outcome.awaiting);
    state.notMyTurnYet = std::move(outcome.notMyTurnYet);
    state.lastUpdate = environment_.now();
    // Rebuilt from the present list, not added to. An envelope that leaves the list and comes back
    // is therefore no longer among the earlier ids at its return, and an envelope without an id is
    // not recorded.
    state.notified.clear();
    for (const EnvelopeSummary& envelope : state.awaiting)
        if (envelope.id) state.notified.push_back(*envelope.id);

    current->second = std::move(state);
    unreachable_.erase(source);
    writeCache();
    for (const DeskNotification& notification : notifications)
        if (environment_.notify) environment_.notify(notification);
    raiseRevision();
}

void DeskManager::refreshAll(Done done) {
    const auto sources = linkedSources();
    if (sources.empty()) {
        if (done) done();
        return;
    }
    // The full count is set before the first call, because refresh() may run its callback at once.
    // With two sources the count goes from 2 to 1 to 0, and done runs once, at 0.
    auto left = std::make_shared<std::size_t>(sources.size());
    for (DeskSource source : sources)
        refresh(source, [left, done] {
            if (--*left == 0 && done) done();
        });
}

// ---- links ----

void DeskManager::learnLinks(Done done) {
    struct Read {
        DeskSource source;
        std::uint64_t generation;
        std::shared_ptr<DeskClient> client;
    };
    // The generation is noted when the question is put, since isLinked() may wait for the keyring
    // on the worker while the user links or releases the source.
    std::vector<Read> reads;
    for (const auto& [source, client] : clients_)
        reads.push_back({source, generationOf(source), client});
    std::weak_ptr<QPointer<DeskManager>> hub = self_;
    auto toGui = environment_.toGui;
    // A client reads the keyring once; after a failed read it tries again on the next call.
    environment_.background([reads = std::move(reads), hub, toGui, done] {
        std::map<DeskSource, std::pair<std::uint64_t, bool>> learned;
        for (const Read& read : reads)
            learned[read.source] = {read.generation, read.client->isLinked()};
        toGui([hub, done, learned = std::move(learned)] {
            auto alive = hub.lock();
            if (!alive || !*alive) return;
            (*alive)->applyLinks(learned);
            if (done) done();
        });
    });
}

void DeskManager::applyLinks(const std::map<DeskSource, std::pair<std::uint64_t, bool>>& learned) {
    bool changed = false;
    for (const auto& [source, read] : learned) {
        // A read made at generation 2 that arrives after a disconnect raised it to 3 is skipped;
        // taking it would bring the released link back.
        const auto& [generation, linked] = read;
        // Linked or released since the read: that is newer.
        if (generation != generationOf(source) || !clients_.contains(source)) continue;
        if (linked == linked_.contains(source)) continue;
        changed = true;
        if (linked) {
            linked_.insert(source);
            if (started_) startStream(source);
        } else {
            linked_.erase(source);
            stopStream(source);
        }
    }
    if (changed) raiseRevision();
}

void DeskManager::connected(DeskSource source, std::optional<AccountInfo> account, Done done) {
    // Raised first, so that answers still under way for the previous link are dropped and the
    // refresh below starts its own flight instead of joining an old one.
    ++generation_[source];
    if (source == DeskSource::marovelt) pendingMarovelt_.reset();
    if (states_.contains(source)) {
        states_[source] = DeskSourceState::empty(source, std::move(account));
        linked_.insert(source);
    }
    writeCache();
    startStream(source);
    refresh(source, std::move(done));
}

void DeskManager::disconnect(DeskSource source, Done done) {
    const auto client = this->client(source);
    if (!client) {
        if (done) done();
        return;
    }
    std::weak_ptr<QPointer<DeskManager>> hub = self_;
    auto toGui = environment_.toGui;
    environment_.background([client, hub, toGui, source, done] {
        try {
            // A failure here is only logged. The local release follows either way, so a source can
            // be let go of while its site cannot be reached.
            client->disconnect();
        } catch (...) {
            std::cerr << "[masa] " << deskSourceKey(source) << " not cut on the site, cut locally: "
                      << DeskError::text(std::current_exception()) << std::endl;
        }
        toGui([hub, source, done] {
            auto alive = hub.lock();
            if (!alive || !*alive) return;
            (*alive)->releaseLocal(source);
            if (done) done();
        });
    });
}

void DeskManager::downloadPackage(DeskSource source, const std::string& envelopeId,
                                  const std::optional<std::string>& title,
                                  std::filesystem::path folder,
                                  std::function<void(PackageOutcome)> done) {
    const auto client = this->client(source);
    std::weak_ptr<QPointer<DeskManager>> hub = self_;
    auto toGui = environment_.toGui;
    // Both ways out, the missing client and the worker's result, go through this, so the caller's
    // done arrives by toGui in either case.
    auto finish = [hub, toGui, done](PackageOutcome outcome) {
        toGui([hub, done, outcome = std::move(outcome)]() mutable {
            auto alive = hub.lock();
            if (!alive || !*alive) return;
            done(std::move(outcome));
        });
    };
    if (!client) {
        finish({std::nullopt, std::make_exception_ptr(DeskError::notConfigured())});
        return;
    }
    environment_.background([client, envelopeId, title, folder = std::move(folder), finish] {
        PackageOutcome outcome;
        try {
            const auto link = client->package(envelopeId);
            if (!link || !link->url) {
                throw DeskError::badResponse(502);
            }
            Bytes bytes = client->download(*link->url);
            // The digest is checked before anything is saved, so a package that does not match
            // leaves no file in the folder.
            if (!PackageExtractor::digestMatches(bytes, link->sha256)) {
                throw PackageError::fromKey("desk_package_hash_mismatch");
            }
            outcome.download =
                PackageExtractor::save(std::move(bytes), PackageExtractor::fileName(title), folder);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        finish(std::move(outcome));
    });
}

void DeskManager::sessionLost(DeskSource source) {
    std::cerr << "[masa] " << deskSourceKey(source) << " link was cut on the site or expired."
              << std::endl;
    releaseLocal(source);
}

// The common end of a disconnect and of a lost session. The client stays in clients_, so the
// source can be linked again, while the new generation shuts out a refresh or link read still
// under way.
void DeskManager::releaseLocal(DeskSource source) {
    ++generation_[source];
    linked_.erase(source);
    stopStream(source);
    if (states_.contains(source)) states_[source] = DeskSourceState::empty(source);
    unreachable_.erase(source);
    writeCache();
    raiseRevision();
}

void DeskManager::refreshAfterNews(DeskSource source, Done done) {
    // A refresh under way may have read the counts before the news: it is followed by another.
    if (const auto flight = refreshing_.find(source);
        flight != refreshing_.end() && flight->second.generation == generationOf(source)) {
        // All news that arrives during one refresh shares this list, so ten events lead to one
        // further refresh and not ten.
        if (!flight->second.again) flight->second.again = std::make_shared<std::vector<Done>>();
        if (done) flight->second.again->push_back(std::move(done));
        return;
    }
    refresh(source, std::move(done));
}

// ---- files ----

void DeskManager::writeCache() {
    // Covers a delayed write as well: its timer finds the flag cleared and writes nothing.
    cacheWriteScheduled_ = false;
    std::map<std::string, DeskSourceState> linked;
    for (const auto& [source, state] : states_)
        if (isConnected(source)) linked.emplace(std::string(deskSourceKey(source)), state);
    // Encoded here, where the states live; the write with its flush to disk runs on a worker.
    auto bytes = std::make_shared<const std::string>(DeskFiles::encodeCache(linked));
    const std::uint64_t number = ++cacheWriter_->asked;
    environment_.background([writer = cacheWriter_, number, bytes, file = cacheFile_] {
        writer->write(number, *bytes, file);
    });
}

// Events may move the cursor many times in quick succession; the first schedules a write and the
// others are covered by it, as the states are encoded only when the timer fires.
void DeskManager::writeCacheSoon() {
    if (cacheWriteScheduled_) return;
    cacheWriteScheduled_ = true;
    std::weak_ptr<QPointer<DeskManager>> hub = self_;
    environment_.after(cacheWriteDelay, [hub] {
        if (auto alive = hub.lock(); alive && *alive && (*alive)->cacheWriteScheduled_)
            (*alive)->writeCache();
    });
}

void DeskManager::flushCache() {
    if (!cacheWriteScheduled_) return;
    cacheWriteScheduled_ = false;
    std::map<std::string, DeskSourceState> linked;
    for (const auto& [source, state] : states_)
        if (isConnected(source)) linked.emplace(std::string(deskSourceKey(source)), state);
    // Taking a new number makes this the newest content, so an older write still queued on a
    // worker is turned away when it gets the lock.
    cacheWriter_->write(++cacheWriter_->asked, DeskFiles::encodeCache(linked), cacheFile_);
}

void DeskManager::notifyEvent(const DeskNotification& notification) {
    if (!environment_.notify) return;
    // Past the few shown one by one only the count is kept: a burst holds no notification each.
    if (++heldCount_[notification.source] <= notificationsShownOneByOne)
        heldNotifications_.push_back(notification);
    if (notificationWindowOpen_) return;
    // The window opens with the first notification and is not extended by later ones, so a steady
    // flow of events cannot hold them back without end.
    notificationWindowOpen_ = true;
    std::weak_ptr<QPointer<DeskManager>> hub = self_;
    environment_.after(notificationWindow, [hub] {
        if (auto alive = hub.lock(); alive && *alive) (*alive)->showHeldNotifications();
    });
}

// If notificationsShownOneByOne were 3, a source with 5 events would have 3 notifications held and
// a count of 5, and would get one summary saying 5; a source with 2 would get both of its own.
void DeskManager::showHeldNotifications() {
    notificationWindowOpen_ = false;
    // Both stores are emptied before anything is shown, so an event that comes in meanwhile opens
    // a new window with a count of its own.
    const std::vector<DeskNotification> held = std::exchange(heldNotifications_, {});
    const std::map<DeskSource, std::size_t> perSource = std::exchange(heldCount_, {});
    if (!environment_.notify) return;
    // Many at once (a burst of completed envelopes): one summary per source; a few are each
    // worth their own.
    for (const auto& [source, count] : perSource) {
        if (count <= notificationsShownOneByOne) {
            for (const DeskNotification& n : held)
                if (n.source == source) environment_.notify(n);
            continue;
        }
        environment_.notify({source,
                             "desk_notify_events_title",
                             "desk_notify_events_body",
                             {std::to_string(count)},
                             std::nullopt});
    }
}

void DeskManager::savePreferences(const NotificationPreferences& preferences) {
    preferences_ = preferences;
    // Unlike the cache, this is written on the calling thread, without a number or a delay.
    DeskFiles::write(DeskFiles::encodePreferences(preferences), preferencesFile_);
    raiseRevision();
}

// ---- reading ----

std::optional<DeskSourceState> DeskManager::state(DeskSource source) const {
    const auto found = states_.find(source);
    // The caller gets a copy, which later refreshes do not change.
    return found != states_.end() ? std::optional(found->second) : std::nullopt;
}

// Null for a source that load() passed over. Background tasks keep the returned pointer, so the
// client outlives its removal from the map while a call is running.
std::shared_ptr<DeskClient> DeskManager::client(DeskSource source) const {
    const auto found = clients_.find(source);
    return found != clients_.end() ? found->second : nullptr;
}

std::vector<DeskSource> DeskManager::linkedSources() const {
    return {linked_.begin(), linked_.end()};  // set order is the order of sources
}

// A source not yet linked or released in this run counts as 0, and its first change makes that 1.
// The lookup adds no entry.
std::uint64_t DeskManager::generationOf(DeskSource source) const {
    const auto found = generation_.find(source);
    return found != generation_.end() ? found->second : 0;
}

bool DeskManager::anyConnected() const {
    return !linkedSources().empty();
}

std::int64_t DeskManager::awaitingTotal() const {
    std::int64_t total = 0;
    for (DeskSource source : linkedSources()) {
        const auto found = states_.find(source);
        if (found == states_.end()) continue;
        const DeskSourceState& state = found->second;
        // The site's count is preferred because the stored list is a single page: with 120
        // envelopes waiting, the list holds no more than the page brought. The list's size serves
        // until counts have arrived.
        total += state.counts ? state.counts->awaitingMySignature
                              : static_cast<std::int64_t>(state.awaiting.size());
    }
    return total;
}

std::string DeskManager::menuTitle() const {
    const std::int64_t total = awaitingTotal();
    // With nothing waiting, or with the count switched off in the preferences, the title carries
    // no number.
    if (total > 0 && preferences_.menuCount)
        return localizedFormat("desk_tray_awaiting_count", std::to_string(total));
    return localizedFormat("desk_tray_awaiting");
}

std::optional<std::string> DeskManager::tooltipSuffix() const {
    if (!preferences_.menuCount || !anyConnected()) return std::nullopt;
    const std::int64_t total = awaitingTotal();
    if (total <= 0) return std::nullopt;
    // One envelope has its own text, so that translations need not fit a number into a plural
    // sentence.
    if (total == 1) return localizedFormat("desk_awaiting_one");
    return localizedFormat("desk_awaiting_many", std::to_string(total));
}

void DeskManager::raiseRevision() {
    // One signal stands for any change to what the hub shows, so a receiver has to read again
    // whatever it displays.
    ++revision_;
    Q_EMIT revisionChanged();
}

}  // namespace tavremul
