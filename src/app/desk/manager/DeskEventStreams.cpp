#include "app/desk/manager/DeskManager.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <deque>
#include <iostream>
#include <mutex>

#include "app/model/GuiThread.h"

// The hub's event streams: one per linked source with a websocket address, the events it
// brings (notifications, the cursor kept across restarts), the events missed while it was
// closed, and the streams dropped while their thread still ends.

namespace tavremul {

namespace {

// The stream behind the product's handle. Its destructor waits for the stream's thread, which may
// be in a token call for a while: a dropped stream is stopped at once and deleted on the GUI
// thread only once its loop has ended.
class EventStreamHandle : public DeskStreamHandle {
public:
    explicit EventStreamHandle(std::unique_ptr<DeskEventStream> stream)
        : stream_(std::move(stream)) {}
    ~EventStreamHandle() override {
        stream_->stop();
        dropWhenEnded(stream_.release());
    }
    void start() override { stream_->start(); }
    void stop() override { stream_->stop(); }

    static std::atomic<int>& dropped() {
        static std::atomic<int> count{0};
        return count;
    }

private:
    static void dropWhenEnded(DeskEventStream* stream) {
        ++dropped();
        waitThenDelete(stream);
    }
    static void waitThenDelete(DeskEventStream* stream) {
        if (!stream->isRunning() || !QCoreApplication::instance()) {
            delete stream;
            --dropped();
            return;
        }
        QTimer::singleShot(std::chrono::milliseconds(100), QCoreApplication::instance(),
                           [stream] { waitThenDelete(stream); });
    }

    std::unique_ptr<DeskEventStream> stream_;
};

// Whether the missed events could not be read because the source forgot the cursor (HTTP 410).
bool cursorExpired(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DeskError& e) {
        return e.status() == 410;
    } catch (...) {
        return false;
    }
}

}  // namespace

// The events a stream brought, waiting for the GUI thread.
struct DeskManager::Inbox {
    std::mutex lock;
    std::deque<UserEvent> events;
    bool posted = false;  // a drain is on its way to the GUI thread
};

std::unique_ptr<DeskStreamHandle> DeskManager::eventStream(
    const std::shared_ptr<DeskClient>& client, const std::string& url, DeskStreamEvents events,
    DeskEventStream::TimeSource time) {
    return std::make_unique<EventStreamHandle>(std::make_unique<DeskEventStream>(
        client, url, std::move(events.event), std::move(events.connected),
        std::move(events.stateChanged), std::move(time)));
}

bool DeskManager::waitForDroppedStreams(std::chrono::milliseconds limit) {
    const QDeadlineTimer deadline(limit);
    while (EventStreamHandle::dropped() > 0) {
        if (deadline.hasExpired()) return false;
        // Their deletion runs on this thread's timers.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

void DeskManager::startStream(DeskSource source) {
    if (streams_.contains(source) || !environment_.openStream) return;
    const auto client = this->client(source);
    const auto config = configs_.find(source);
    // Without a usable websocket address the source is served by polling alone.
    if (!client || config == configs_.end() ||
        !DeskSourceConfig::isValidWebSocket(config->second.wsURL))
        return;
    const std::uint64_t serial = ++streamSerial_;
    // The stream reports on its own thread: each report becomes a task on the GUI thread, which
    // does nothing once the hub is gone.
    std::weak_ptr<QPointer<DeskManager>> hub = self_;
    auto toGui = environment_.toGui;
    auto onGui = [hub, toGui](std::function<void(DeskManager&)> work) {
        toGui([hub, work = std::move(work)] {
            if (auto alive = hub.lock(); alive && *alive) work(**alive);
        });
    };
    // Events wait in an inbox; one drain at a time is on its way to the GUI thread, so a burst
    // of thousands is not thousands of tasks ahead of everything else there.
    auto inbox = std::make_shared<Inbox>();
    inboxes_[serial] = inbox;
    DeskStreamEvents events;
    events.event = [onGui, source, serial, inbox](const UserEvent& event) {
        {
            std::scoped_lock guard(inbox->lock);
            inbox->events.push_back(event);
            if (inbox->posted) return;
            inbox->posted = true;
        }
        onGui([source, serial](DeskManager& self) { self.drainEvents(source, serial); });
    };
    events.connected = [onGui, source, serial] {
        onGui([source, serial](DeskManager& self) { self.fetchMissed(source, serial); });
    };
    events.stateChanged = [onGui, source, serial](bool open) {
        onGui([source, serial, open](DeskManager& self) {
            self.streamStateChanged(source, serial, open);
        });
    };
    auto handle = environment_.openStream(source, client, *config->second.wsURL, std::move(events));
    if (!handle) return;
    DeskStreamHandle& stream = *handle;
    streams_[source] = {std::move(handle), serial};
    stream.start();
}

void DeskManager::stopStream(DeskSource source) {
    if (const auto stream = streams_.find(source); stream != streams_.end()) {
        stream->second.handle->stop();
        inboxes_.erase(stream->second.serial);
        streams_.erase(stream);
    }
    if (streamOpen_.erase(source) > 0) raiseRevision();
}

bool DeskManager::isCurrentStream(DeskSource source, std::uint64_t serial) const {
    const auto stream = streams_.find(source);
    return stream != streams_.end() && stream->second.serial == serial;
}

bool DeskManager::raiseCursor(DeskSource source, std::int64_t seq) {
    const auto state = states_.find(source);
    if (state == states_.end() || state->second.lastSeq >= seq) return false;
    state->second.lastSeq = seq;
    return true;
}

void DeskManager::streamStateChanged(DeskSource source, std::uint64_t serial, bool open) {
    if (!isCurrentStream(source, serial)) return;
    const bool changed = open ? streamOpen_.insert(source).second : streamOpen_.erase(source) > 0;
    if (changed) raiseRevision();
}

void DeskManager::drainEvents(DeskSource source, std::uint64_t serial) {
    const auto found = inboxes_.find(serial);
    if (found == inboxes_.end()) return;
    const std::shared_ptr<Inbox> inbox = found->second;
    std::vector<UserEvent> batch;
    {
        // `posted` stays set while this turn works, so the stream posts no second drain.
        std::scoped_lock guard(inbox->lock);
        const std::size_t count = std::min(inbox->events.size(), eventBatch);
        batch.assign(std::make_move_iterator(inbox->events.begin()),
                     std::make_move_iterator(inbox->events.begin() + static_cast<long>(count)));
        inbox->events.erase(inbox->events.begin(),
                            inbox->events.begin() + static_cast<long>(count));
    }
    // A turn ends after its time as well as after its count: on a busy machine a fixed count
    // can take far longer than the window may wait.
    const auto begun = std::chrono::steady_clock::now();
    std::size_t handled = 0;
    while (handled < batch.size()) {
        handleEvent(source, serial, batch[handled++]);
        if (std::chrono::steady_clock::now() - begun >= eventTurnBudget) break;
    }
    bool more = false;
    {
        std::scoped_lock guard(inbox->lock);
        inbox->events.insert(inbox->events.begin(),
                             std::make_move_iterator(batch.begin() + static_cast<long>(handled)),
                             std::make_move_iterator(batch.end()));
        more = !inbox->events.empty();
        inbox->posted = more;
    }
    if (!more) return;
    // The rest after whatever else waits on the GUI thread.
    std::weak_ptr<QPointer<DeskManager>> hub = self_;
    environment_.toGui([hub, source, serial] {
        if (auto alive = hub.lock(); alive && *alive) (*alive)->drainEvents(source, serial);
    });
}

void DeskManager::handleEvent(DeskSource source, std::uint64_t serial, const UserEvent& event) {
    if (!isCurrentStream(source, serial) || !states_.contains(source)) return;
    if (raiseCursor(source, event.seq)) writeCacheSoon();
    if (event.type == "session.revoked") {
        // Neither a notification nor a refresh. The client renews only when it holds no access
        // token; a login the site refused is found by the next refused request.
        if (const auto client = this->client(source)) {
            environment_.background([client] {
                try {
                    client->refreshTokens(std::nullopt);
                } catch (...) {
                }
            });
        }
        return;
    }
    // A repeated event (a sequence at or below the cursor) is notified again.
    if (const auto notification = DeskNotifications::forEvent(source, event, preferences_))
        notifyEvent(*notification);
    refreshAfterNews(source);
}

void DeskManager::fetchMissed(DeskSource source, std::uint64_t serial, Done done) {
    if (!isCurrentStream(source, serial)) {
        if (done) done();
        return;
    }
    const auto client = this->client(source);
    const auto state = states_.find(source);
    if (!client || state == states_.end() || state->second.lastSeq <= 0) {
        // A source that has seen no event yet: the refresh brings everything.
        refreshAfterNews(source, std::move(done));
        return;
    }
    const std::int64_t after = state->second.lastSeq;
    const std::uint64_t generation = generationOf(source);
    std::weak_ptr<QPointer<DeskManager>> hub = self_;
    auto toGui = environment_.toGui;
    environment_.background([client, after, hub, toGui, source, generation, done] {
        std::optional<EventPage> page;
        std::exception_ptr error;
        try {
            page = client->events(after);
        } catch (...) {
            error = std::current_exception();
        }
        toGui([hub, source, generation, done, page = std::move(page), error] {
            auto alive = hub.lock();
            if (!alive || !*alive) return;
            DeskManager& self = **alive;
            // Read for a link that has since been released or made anew: not this one's news.
            if (self.generationOf(source) != generation) {
                if (done) done();
                return;
            }
            if (error) {
                if (cursorExpired(error)) {
                    std::cerr << "[masa] " << deskSourceKey(source)
                              << " event cursor expired; lists reloaded." << std::endl;
                } else {
                    std::cerr << "[masa] " << deskSourceKey(source)
                              << " missed events not fetched: " << DeskError::text(error)
                              << std::endl;
                }
            } else if (page) {
                bool raised = false;
                // Only this page is read, whatever its hasMore says: the refresh that follows
                // brings the lists up to date.
                for (const UserEvent& event : page->items) {
                    if (const auto notification =
                            DeskNotifications::forEvent(source, event, self.preferences_))
                        self.notifyEvent(*notification);
                    raised = self.raiseCursor(source, event.seq) || raised;
                }
                if (raised) self.writeCacheSoon();
            }
            self.refreshAfterNews(source, done);
        });
    });
}

}  // namespace tavremul
