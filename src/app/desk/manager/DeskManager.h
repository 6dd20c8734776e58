#pragma once

// The one hub over the desk sources, on the GUI thread. It builds a REST client for every
// configured source whose API and web roots pass the address rule (https, or http on loopback),
// keeps a DeskSourceState for each, and keeps every linked source's counts and its two lists
// (awaiting my signature, not my turn yet) current: a poll loop (2 s after start, then every
// 30 s a pass that refreshes each linked source whose interval has run out: 600 s while its
// event stream is open, 60 s while it has a stream whose socket is closed, 300 s without one), a
// refresh on demand, and one after every new link. The summary is read with the last entity tag,
// so an unchanged account costs one small request; the lists are read only when it changed.
//
// Every network call runs on a worker and its outcome comes back to the GUI thread, where all
// state lives; the GUI thread never waits for the network. Nor for the keyring: whether a client
// holds a refresh token is learned on a worker when the clients are made, at start() and before
// every poll pass (a read that failed is tried again there); the GUI side keeps the linked
// sources, which connected() and a release change at once. An outcome whose source has since been
// linked anew or released (its generation changed) is dropped without a word. Failed refreshes
// are written to standard error and mark the source unreachable, except a refused login (401):
// that is the client's business, which reports a lost session through its callback.
//
// Each linked source with a websocket address also has one event stream. Every event raises the
// source's event cursor (never lowers it), posts its notification and refreshes the source at
// once, except "session.revoked", which does neither; after every (re)connection the events
// missed while the socket was down are read from the cursor on (one page), notified in order,
// and the source is refreshed once, whatever that read gave.
//
// Everything the hub needs of the world (clock, workers, timers, notification sink, event
// streams, the allowed web origins) comes in an Environment, so tests drive it step by step.

#include <QObject>
#include <QPointer>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/desk/manager/DeskNotification.h"
#include "app/desk/manager/DeskSourceState.h"
#include "app/desk/manager/MaroveltCard.h"
#include "app/desk/manager/PackageExtractor.h"
#include "app/desk/stream/DeskEventStream.h"
#include "desk/client/DeskClient.h"
#include "desk/model/DeskSource.h"
#include "foundation/Clock.h"
#include "foundation/Wipe.h"
#include "net/BlockingHttp.h"
#include "secrets/SecretVault.h"

class QThreadPool;

namespace tavremul {

// The event stream of one source as the hub sees it: started once after the hub has stored it,
// stopped when the hub ends it. Dropping it must not block the GUI thread. The stream machinery
// plugs in through Environment::openStream.
class DeskStreamHandle {
public:
    virtual ~DeskStreamHandle() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

// What a stream reports, from any thread (the hub posts each report to the GUI thread):
// every event; every successful (re)connection, right after the open state; each change of
// whether its socket is open.
struct DeskStreamEvents {
    std::function<void(const UserEvent&)> event;
    std::function<void()> connected;
    std::function<void(bool open)> stateChanged;
};

class DeskManager : public QObject {
    Q_OBJECT

public:
    using Clock = std::chrono::system_clock;
    using TimePoint = Clock::time_point;
    using Done = std::function<void()>;

    // The poll loop's timing.
    static constexpr std::chrono::milliseconds firstPollDelay{2000};
    static constexpr std::chrono::milliseconds pollPassInterval{30000};
    static constexpr std::chrono::seconds intervalStreamOpen{600};
    static constexpr std::chrono::seconds intervalStreamClosed{60};
    static constexpr std::chrono::seconds intervalNoStream{300};
    // Only the first page of each box is read.
    static constexpr std::int64_t listPageSize = 100;

    // How long event notifications are gathered before they are shown.
    static constexpr std::chrono::milliseconds notificationWindow{1500};
    // Up to this many event notifications of a source in one window are shown one by one; more
    // become one summary.
    static constexpr std::size_t notificationsShownOneByOne = 3;
    // The shortest time between two cache writes that events ask for.
    static constexpr std::chrono::milliseconds cacheWriteDelay{1000};
    // The most events one turn of the GUI thread takes from a stream, and the time after which
    // it stops taking them (the rest follow in later turns).
    static constexpr std::size_t eventBatch = 256;
    static constexpr std::chrono::milliseconds eventTurnBudget{10};

    struct Environment {
        // The wall clock of last updates and poll times.
        WallClock now;
        // Runs blocking work off the GUI thread.
        std::function<void(std::function<void()>)> background;
        // Hands work back to the GUI thread (from any thread).
        std::function<void(std::function<void()>)> toGui;
        // Runs work on the GUI thread after a delay.
        std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
        // Where desk notifications go.
        std::function<void(const DeskNotification&)> notify;
        // Makes the event stream of a linked source at its websocket address, not started yet;
        // none while streams are not available.
        std::function<std::unique_ptr<DeskStreamHandle>(
            DeskSource, const std::shared_ptr<DeskClient>&, const std::string& url,
            DeskStreamEvents events)>
            openStream;
        // Admits a web origin to the local signing services.
        std::function<void(const std::string&)> allowOrigin;
        // The HTTP transport of every client; each makes its own when absent.
        std::shared_ptr<HttpTransport> session;
        // The card behind the card sign-in; the product's card layer when its parts are empty.
        MaroveltCardAccess card;
    };

    // The product's: system clock, a pool of desk workers, the GUI thread's queue, Qt timers,
    // the desktop notification service, the local services' origin list.
    static Environment productEnvironment();
    // The product's event stream of a source: a DeskEventStream at `url` whose waits come from
    // `time` (real waits when empty). Dropped, it is stopped and deleted on the GUI thread once
    // its loop has ended, without waiting there for a token call under way.
    static std::unique_ptr<DeskStreamHandle> eventStream(const std::shared_ptr<DeskClient>& client,
                                                         const std::string& url,
                                                         DeskStreamEvents events,
                                                         DeskEventStream::TimeSource time = {});
    // Turns the GUI thread's events until every dropped product stream has ended and been
    // deleted, at most `limit`; whether they all have (at quit, after stop()).
    static bool waitForDroppedStreams(std::chrono::milliseconds limit);
    // The product's desk workers. Desk calls block for up to a minute (a device link waits for
    // minutes): a pool of their own keeps them from starving the shared one. Made on first use,
    // kept for the life of the process.
    static QThreadPool& workers();

    // The shared hub over the sources of the sources file and environment, the support folder
    // and the login keyring; made on first use (GUI thread), kept for the life of the process.
    static DeskManager& shared();

    // Reads the preferences and the cache of `folder`, builds the clients and the states.
    DeskManager(std::map<DeskSource, DeskSourceConfig> configs, std::shared_ptr<SecretVault> vault,
                std::filesystem::path folder, Environment environment, QObject* parent = nullptr);
    ~DeskManager() override;

    // Tests: stops the hub and builds it again in place over other sources, vault, folder and
    // environment, as the constructor does; what listens to it stays connected and hears of it
    // as a change. Lets tests of the shell give the shared hub a desk state.
    void resetForTesting(std::map<DeskSource, DeskSourceConfig> configs,
                         std::shared_ptr<SecretVault> vault, const std::filesystem::path& folder,
                         Environment environment);

    // Once until stop(): admits the desk web origins, learns which sources are linked (their
    // streams open when that is known) and starts the poll loop.
    void start();
    // Ends the poll loop and every stream. States and `unreachable` stay.
    void stop();
    bool isStarted() const { return started_; }

    // One refresh of a linked source; `done` runs on the GUI thread when it has ended (at once
    // when the source is not linked). While one of the same link is under way, this one waits
    // for its outcome instead of asking again.
    void refresh(DeskSource source, Done done = {});
    // Every linked source at once; `done` when all have ended.
    void refreshAll(Done done = {});
    // One pass of the poll loop: learns the link states again, then refreshes the linked sources
    // whose interval has run out, one after the other.
    void scheduledPoll(Done done = {});
    // A new link of `source` (its client holds the tokens): a fresh state with the account, the
    // stream, then a refresh; `done` after it.
    void connected(DeskSource source, std::optional<AccountInfo> account, Done done = {});
    // Cuts the link on the site (on a worker) and locally, whatever the site says.
    void disconnect(DeskSource source, Done done = {});

    // How a package download ended: the saved archive and unpacked files, or the error
    // (DeskError, PackageError, a file-system or zip reader error).
    struct PackageOutcome {
        std::optional<PackageDownload> download;
        std::exception_ptr error;
    };
    // Downloads the package of an envelope on a worker, refuses it unless its SHA-256 matches
    // the announced digest, saves it in `folder` under a name made from `title` and unpacks it
    // into a new folder beside it. `done` runs on the GUI thread (not after the hub is gone).
    void downloadPackage(DeskSource source, const std::string& envelopeId,
                         const std::optional<std::string>& title, std::filesystem::path folder,
                         std::function<void(PackageOutcome)> done);

    // Whether the source is linked, as last learned; never reads the keyring.
    bool isConnected(DeskSource source) const { return linked_.contains(source); }
    // The linked sources in the order of sources (tavremul first).
    std::vector<DeskSource> linkedSources() const;
    std::optional<DeskSourceState> state(DeskSource source) const;
    // Absent for a source that failed the address rule.
    std::shared_ptr<DeskClient> client(DeskSource source) const;
    const std::map<DeskSource, std::shared_ptr<DeskClient>>& clients() const { return clients_; }
    const std::map<DeskSource, DeskSourceConfig>& configs() const { return configs_; }

    bool anyConnected() const;
    // Envelopes awaiting my signature over the linked sources: the summary's count, else the
    // length of the list.
    std::int64_t awaitingTotal() const;
    // "desk_tray_awaiting", or "desk_tray_awaiting_count" with the total when there is one and
    // the menu count is on.
    std::string menuTitle() const;
    // "desk_awaiting_one" / "desk_awaiting_many" while linked with a total and the menu count on.
    std::optional<std::string> tooltipSuffix() const;

    const NotificationPreferences& preferences() const { return preferences_; }
    // Keeps and writes the new preferences.
    void savePreferences(const NotificationPreferences& preferences);

    const std::set<DeskSource>& unreachable() const { return unreachable_; }
    // The sources whose event stream has an open socket now.
    const std::set<DeskSource>& streamOpen() const { return streamOpen_; }
    // Whether the hub runs an event stream for the source (open or reconnecting).
    bool hasStream(DeskSource source) const { return streams_.contains(source); }
    // Raised by one after every change the pages redraw for.
    int revision() const { return revision_; }

    const std::filesystem::path& cacheFile() const { return cacheFile_; }
    const std::filesystem::path& preferencesFile() const { return preferencesFile_; }

    // ---- card sign-in to the second source ----

    // The first automatic card check runs this long after start().
    static constexpr std::chrono::milliseconds cardCheckDelay{25000};
    // One card check (GUI thread); `manual` when the user asked. Automatic checks are quiet and
    // careful: they never retry a PIN the card refused and ask again about a card without an
    // account only after a week. `done` gets the result on the GUI thread.
    void checkMaroveltWithCard(bool manual, std::function<void(MaroveltCheckResult)> done = {});
    // Links this device with the login the card check found; `done` gets the error, if any (the
    // login then stays pending for another try).
    void linkPendingMaroveltSession(std::function<void(std::exception_ptr)> done = {});
    // The reader list changed: a newly inserted card loads its saved PIN and starts an
    // automatic check. The first known list starts nothing (the delayed start check sees it).
    void readersChanged(const std::vector<ReaderState>& readers, bool monitorChecked);
    const std::optional<TokenPair>& pendingMaroveltSession() const { return pendingMarovelt_; }
    bool maroveltChecking() const { return maroveltChecking_; }
    const MaroveltCard& maroveltCard() const { return *maroveltCard_; }

    // The address rule of a source's API and web roots.
    static bool passesAddressRule(const DeskSourceConfig& config);

Q_SIGNALS:
    // After every rise of revision().
    void revisionChanged();

private:
    struct Outcome;

    void raiseRevision();
    // Reads the preferences and the cache, builds the clients and the states.
    void load(const std::shared_ptr<SecretVault>& vault);
    void applyRefresh(DeskSource source, std::uint64_t startGeneration, Outcome outcome);
    void sessionLost(DeskSource source);
    void releaseLocal(DeskSource source);
    void startStream(DeskSource source);
    void stopStream(DeskSource source);
    // One event of the source's stream `serial` (an older stream of the source is ignored).
    void handleEvent(DeskSource source, std::uint64_t serial, const UserEvent& event);
    void streamStateChanged(DeskSource source, std::uint64_t serial, bool open);
    // After a (re)connection of stream `serial`: the events missed meanwhile, then a refresh.
    void fetchMissed(DeskSource source, std::uint64_t serial, Done done = {});
    bool isCurrentStream(DeskSource source, std::uint64_t serial) const;
    // Raises the source's event cursor to `seq` when it is higher; true when it rose.
    bool raiseCursor(DeskSource source, std::int64_t seq);
    // A refresh that reads after this moment: one under way that began earlier is followed by
    // another once it ends.
    void refreshAfterNews(DeskSource source, Done done = {});
    // Writes the cache file on a worker (in the order asked; a later content wins).
    void writeCache();
    // A cache write at most once a second, for the cursor that every event raises.
    void writeCacheSoon();
    // A write still waiting is made now, on this thread (at stop).
    void flushCache();
    // Event notifications wait a moment: a few are shown as they are, many become one summary.
    void notifyEvent(const DeskNotification& notification);
    void showHeldNotifications();
    // The stream's events, taken in bounded batches so that a burst never holds the GUI thread.
    void drainEvents(DeskSource source, std::uint64_t serial);
    void pollPass(std::uint64_t loop);
    void pollFrom(std::size_t index, std::vector<DeskSource> sources, Done done);
    std::chrono::seconds intervalOf(DeskSource source) const;
    // Reads every client's link state on a worker and applies it on the GUI thread (unless the
    // source was linked or released meanwhile); `done` after that.
    void learnLinks(Done done = {});
    void applyLinks(const std::map<DeskSource, std::pair<std::uint64_t, bool>>& learned);
    std::uint64_t generationOf(DeskSource source) const;

    void finishCheck(const std::shared_ptr<const WipedText>& pin, std::exception_ptr error,
                     std::optional<std::pair<std::string, std::optional<TokenPair>>> answer,
                     const std::function<void(MaroveltCheckResult)>& done);

    std::map<DeskSource, DeskSourceConfig> configs_;
    Environment environment_;
    std::unique_ptr<MaroveltCard> maroveltCard_;
    std::optional<TokenPair> pendingMarovelt_;
    bool maroveltChecking_ = false;
    // The session PIN the card last refused in a check, held wiped for the life of the hub.
    std::shared_ptr<const WipedText> rejectedPin_;
    std::optional<std::set<std::string>> presentReaders_;
    std::filesystem::path cacheFile_;
    std::filesystem::path preferencesFile_;

    NotificationPreferences preferences_;
    std::map<DeskSource, DeskSourceState> states_;
    std::set<DeskSource> linked_;
    std::set<DeskSource> unreachable_;
    int revision_ = 0;

    std::map<DeskSource, std::shared_ptr<DeskClient>> clients_;
    struct Stream {
        std::unique_ptr<DeskStreamHandle> handle;
        std::uint64_t serial = 0;  // tells its reports from those of an ended stream
    };
    std::map<DeskSource, Stream> streams_;
    std::set<DeskSource> streamOpen_;
    std::uint64_t streamSerial_ = 0;
    std::map<DeskSource, TimePoint> lastPoll_;
    std::map<DeskSource, std::uint64_t> generation_;
    // The refresh under way per source: the generation it started in and who waits for it.
    struct Flight {
        std::uint64_t generation = 0;
        std::shared_ptr<std::vector<Done>> waiting;
        // News arrived after it had begun: another refresh follows it, answering these.
        std::shared_ptr<std::vector<Done>> again;
    };
    std::map<DeskSource, Flight> refreshing_;
    // The cache writer shared with the workers that write: the newest content written last.
    struct CacheWriter;
    std::shared_ptr<CacheWriter> cacheWriter_;
    bool cacheWriteScheduled_ = false;
    // The notifications of the open window: the first few of each source, and how many each
    // source had in all.
    std::vector<DeskNotification> heldNotifications_;
    std::map<DeskSource, std::size_t> heldCount_;
    bool notificationWindowOpen_ = false;
    // Events a stream handed over, waiting for the GUI thread (shared with the stream's thread).
    struct Inbox;
    std::map<std::uint64_t, std::shared_ptr<Inbox>> inboxes_;
    bool started_ = false;
    std::uint64_t pollLoop_ = 0;  // a new number per start(); stop() raises it too
    // Held by every callback that may outlive the hub (client callbacks, workers).
    std::shared_ptr<QPointer<DeskManager>> self_;
};

}  // namespace tavremul
