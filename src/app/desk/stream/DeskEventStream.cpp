#include "app/desk/stream/DeskEventStream.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <climits>
#include <iostream>
#include <mutex>

#include "desk/client/DeskClient.h"
#include "desk/client/DeskError.h"
#include "desk/model/DeskJSON.h"
#include "foundation/Utf8.h"

namespace tavremul {

struct DeskEventStream::Shared {
    std::shared_ptr<DeskClient> client;
    std::string url;
    std::string host;  // of `url`, for the log lines
    std::function<void(const UserEvent&)> onEvent;
    std::function<void()> onConnected;
    std::function<void(bool)> onStateChange;
    TimeSource time;

    std::mutex lock;  // guards everything below but `stopping`
    bool started = false;
    bool running = false;
    bool openState = false;
    std::unique_ptr<QThread> thread;
    // While the loop runs: an object on the stream's thread and the call that interrupts the
    // loop, for stop() to post there.
    QObject* context = nullptr;
    std::function<void()> interrupt;
    std::atomic<bool> stopping{false};
};

namespace {

using Wait = DeskEventStream::Wait;
using namespace std::chrono_literals;

// Longest wait for the server's answer to the close frame sent on stop().
constexpr auto closeAnswerWait = 2s;

void writeLine(const std::string& line) {
    std::cerr << line + "\n" << std::flush;  // one write, so lines of threads never mix
}

// The reconnect loop and its connections, on the stream's thread: every member is touched only
// there. The client's token calls block this thread, which has nothing else to do meanwhile.
class StreamLoop {
public:
    StreamLoop(DeskEventStream::Shared& shared, QEventLoop& loop) : s_(shared), loop_(loop) {
        for (QTimer* timer : {&pause_, &upgrade_, &closeGuard_, &silence_})
            timer->setSingleShot(true);
        QObject::connect(&pause_, &QTimer::timeout, &context_, [this] {
            delay_ = std::min(waited_ * 2, DeskEventStream::longestDelay);
            attempt();
        });
        QObject::connect(&upgrade_, &QTimer::timeout, &context_, [this] {
            if (phase_ == Phase::connecting)
                finish({Outcome::failed, "no answer to the upgrade within 60 s"});
        });
        QObject::connect(&ping_, &QTimer::timeout, &context_, [this] {
            if (phase_ != Phase::open || !socket_) return;
            if (!silence_.isActive())
                silence_.start(real(Wait::silence, DeskEventStream::pingPeriod));
            socket_->ping();
        });
        // Nothing heard since a ping for a whole ping period: the connection is gone, whatever
        // the socket says.
        QObject::connect(&silence_, &QTimer::timeout, &context_, [this] {
            if (phase_ == Phase::open)
                finish({Outcome::failed, "no answer to the ping within 30 s"});
        });
        QObject::connect(&closeGuard_, &QTimer::timeout, &context_, [this] { end(); });
    }
    ~StreamLoop() { dropSocket(); }

    QObject* context() { return &context_; }
    void begin() { attempt(); }

    // stop(): a pause or an opening ends at once; an open socket is closed with 1001 first.
    void interrupt() {
        if (phase_ == Phase::open) {
            phase_ = Phase::closing;
            ping_.stop();
            silence_.stop();
            socket_->close(
                static_cast<QWebSocketProtocol::CloseCode>(DeskEventStream::stopCloseCode));
            closeGuard_.start(closeAnswerWait);
        } else if (phase_ != Phase::closing) {
            end();
        }
    }

private:
    enum class Phase { idle, connecting, open, closing, ended };
    struct Outcome {
        enum Kind {
            clean,   // the connection ended as it may: reconnect after 5 s
            failed,  // logged, then reconnect after the growing delay
            ended,   // the loop ends (stopped, or the tokens were refused)
        } kind;
        std::string reason;
    };

    void attempt() {
        phase_ = Phase::idle;
        if (s_.stopping || !s_.client->isLinked()) return end();
        try {
            token_ = s_.client->accessToken();
        } catch (...) {
            return finish(outcomeOf(std::current_exception()));
        }
        if (s_.stopping) return end();

        socket_ = new QWebSocket;
        socket_->setMaxAllowedIncomingMessageSize(DeskEventStream::largestMessage);
        socket_->setMaxAllowedIncomingFrameSize(DeskEventStream::largestMessage);
        closeFrame_ = false;
        socketFailure_.clear();
        QObject::connect(socket_, &QWebSocket::connected, &context_, [this] { opened(); });
        // Emitted when a close frame is handled, the server's or our own, never for a
        // connection that merely drops.
        QObject::connect(socket_, &QWebSocket::aboutToClose, &context_,
                         [this] { closeFrame_ = true; });
        QObject::connect(socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
                         &context_, [this](QAbstractSocket::SocketError) { socketError(); });
        QObject::connect(socket_, &QWebSocket::disconnected, &context_, [this] { disconnected(); });
        QObject::connect(socket_, &QWebSocket::pong, &context_,
                         [this](quint64, const QByteArray&) { silence_.stop(); });
        QObject::connect(socket_, &QWebSocket::textMessageReceived, &context_,
                         [this](const QString& text) { deliver(text.toStdString()); });
        QObject::connect(socket_, &QWebSocket::binaryMessageReceived, &context_,
                         [this](const QByteArray& bytes) {
                             deliver(utf8::lenient(std::string_view(bytes.data(), bytes.size())));
                         });

        QNetworkRequest request(QUrl(QString::fromStdString(s_.url)));
        request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + token_));
        phase_ = Phase::connecting;
        upgrade_.start(real(Wait::upgrade, DeskEventStream::upgradeTimeout));
        socket_->open(request);
    }

    void opened() {
        if (phase_ != Phase::connecting) return;
        upgrade_.stop();
        phase_ = Phase::open;
        setOpen(true);
        if (s_.onConnected) s_.onConnected();
        ping_.start(real(Wait::ping, DeskEventStream::pingPeriod));
    }

    void socketError() {
        const std::string reason = socket_->errorString().toStdString();
        if (phase_ == Phase::connecting)
            finish({Outcome::failed, reason});  // a refused upgrade reports nothing more
        else if (phase_ == Phase::open)
            socketFailure_ = reason;  // the disconnection follows
    }

    void disconnected() {
        if (phase_ == Phase::connecting) {
            finish({Outcome::failed, socket_->errorString().toStdString()});
        } else if (phase_ == Phase::closing) {
            end();
        } else if (phase_ == Phase::open) {
            ping_.stop();
            silence_.stop();
            if (!closeFrame_) {
                // Dropped without a close frame: no close code to go by.
                return finish({Outcome::failed, socketFailure_.empty()
                                                    ? socket_->errorString().toStdString()
                                                    : socketFailure_});
            }
            const int code = socket_->closeCode();
            if (code == QWebSocketProtocol::CloseCodeTooMuchData)
                return finish({Outcome::failed, "a message larger than 1048576 bytes"});
            if (code == DeskEventStream::tokenRefusedCloseCode) {
                dropSocket();
                return finish(renewTokens());
            }
            finish({Outcome::clean, {}});
        }
    }

    // The server refused the access token the connection was opened with.
    Outcome renewTokens() {
        try {
            s_.client->refreshTokens(token_);
            return {Outcome::clean, {}};
        } catch (...) {
            return outcomeOf(std::current_exception());
        }
    }

    void deliver(const std::string& text) {
        if (phase_ != Phase::open) return;
        silence_.stop();  // the connection lives
        if (auto event = DeskEventStream::decode(text); event && s_.onEvent) s_.onEvent(*event);
    }

    // The end of one connection (or of an attempt that never got one).
    void finish(const Outcome& outcome) {
        upgrade_.stop();
        ping_.stop();
        silence_.stop();
        dropSocket();
        if (outcome.kind == Outcome::ended || s_.stopping) return end();
        if (outcome.kind == Outcome::clean) {
            setOpen(false);
            return pauseThenAttempt(DeskEventStream::delayAfterCleanEnd);
        }
        writeLine("[masa ws] " + s_.host + ": " + outcome.reason);
        setOpen(false);
        pauseThenAttempt(delay_);
    }

    void pauseThenAttempt(std::chrono::seconds wait) {
        phase_ = Phase::idle;
        waited_ = wait;
        pause_.start(real(Wait::reconnect, wait));
    }

    void end() {
        if (phase_ == Phase::ended) return;
        phase_ = Phase::ended;
        for (QTimer* timer : {&pause_, &upgrade_, &ping_, &closeGuard_, &silence_}) timer->stop();
        dropSocket();
        setOpen(false);
        loop_.quit();
    }

    void setOpen(bool open) {
        bool old = false;
        {
            std::scoped_lock guard(s_.lock);
            old = s_.openState;
            s_.openState = open;
        }
        if (old != open && s_.onStateChange) s_.onStateChange(open);
    }

    void dropSocket() {
        if (!socket_) return;
        QObject::disconnect(socket_, nullptr, &context_, nullptr);
        socket_->abort();
        socket_->deleteLater();
        socket_ = nullptr;
    }

    static Outcome outcomeOf(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const DeskError& e) {
            if (e.status() == 401) return {Outcome::ended, {}};  // the link is gone for good
        } catch (...) {
        }
        return {Outcome::failed, DeskError::text(error)};
    }

    std::chrono::milliseconds real(Wait kind, std::chrono::seconds wait) const {
        const auto ms = s_.time ? s_.time(kind, wait) : std::chrono::milliseconds(wait);
        return std::clamp(ms, std::chrono::milliseconds(0), std::chrono::milliseconds(INT_MAX));
    }

    DeskEventStream::Shared& s_;
    QEventLoop& loop_;
    QObject context_;  // receiver of every connection: lives on this thread
    QTimer pause_;
    QTimer upgrade_;
    QTimer ping_;
    QTimer silence_;  // runs from a ping until anything is heard
    QTimer closeGuard_;
    QWebSocket* socket_ = nullptr;
    Phase phase_ = Phase::idle;
    std::string token_;          // the access token the connection was opened with
    bool closeFrame_ = false;    // a close frame ended (or is ending) the connection
    std::string socketFailure_;  // the socket error reported before the disconnection
    std::chrono::seconds delay_ = DeskEventStream::firstDelay;
    std::chrono::seconds waited_{0};
};

}  // namespace

DeskEventStream::DeskEventStream(std::shared_ptr<DeskClient> client, std::string url,
                                 std::function<void(const UserEvent&)> onEvent,
                                 std::function<void()> onConnected,
                                 std::function<void(bool)> onStateChange, TimeSource time)
    : shared_(std::make_shared<Shared>()) {
    shared_->client = std::move(client);
    shared_->host = QUrl(QString::fromStdString(url)).host().toStdString();
    shared_->url = std::move(url);
    shared_->onEvent = std::move(onEvent);
    shared_->onConnected = std::move(onConnected);
    shared_->onStateChange = std::move(onStateChange);
    shared_->time = std::move(time);
}

DeskEventStream::~DeskEventStream() {
    stop();
    std::unique_ptr<QThread> thread;
    {
        std::scoped_lock guard(shared_->lock);
        thread = std::move(shared_->thread);
    }
    if (!thread) return;
    if (QThread::currentThread() == thread.get()) {
        // Dropped from one of its own callbacks: the thread ends by itself and is deleted
        // from the thread that made it.
        QThread* self = thread.release();
        QObject::connect(self, &QThread::finished, self, &QObject::deleteLater);
        return;
    }
    thread->wait();
}

void DeskEventStream::start() {
    std::scoped_lock guard(shared_->lock);
    if (shared_->started) return;
    shared_->started = true;
    shared_->running = true;
    std::shared_ptr<Shared> shared = shared_;
    shared_->thread.reset(QThread::create([shared] {
        QEventLoop events;
        StreamLoop loop(*shared, events);
        {
            std::scoped_lock inner(shared->lock);
            shared->context = loop.context();
            shared->interrupt = [&loop] { loop.interrupt(); };
        }
        QMetaObject::invokeMethod(
            loop.context(), [&loop] { loop.begin(); }, Qt::QueuedConnection);
        events.exec();
        {
            std::scoped_lock inner(shared->lock);
            shared->context = nullptr;
            shared->interrupt = nullptr;
            shared->running = false;
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }));
    shared_->thread->setObjectName(QStringLiteral("tavremul.desk-stream"));
    shared_->thread->start();
}

void DeskEventStream::stop() {
    std::scoped_lock guard(shared_->lock);
    if (!shared_->started) return;
    shared_->stopping = true;
    if (shared_->context)
        QMetaObject::invokeMethod(shared_->context, shared_->interrupt, Qt::QueuedConnection);
}

bool DeskEventStream::isOpen() const {
    std::scoped_lock guard(shared_->lock);
    return shared_->openState;
}

bool DeskEventStream::isRunning() const {
    std::scoped_lock guard(shared_->lock);
    return shared_->running;
}

std::optional<UserEvent> DeskEventStream::decode(std::string_view text) {
    std::string reason;
    std::optional<UserEvent> event;
    if (const auto value = DeskJSON::parse(text)) {
        event = UserEvent::fromJSON(*value);
        if (!event) reason = "the message is not a JSON object";
    } else {
        reason = "the message is not JSON or nests too deep or too much";
    }
    if (!event) {
        writeLine("[masa ws] undecodable message skipped: " + reason);
        return std::nullopt;
    }
    if (!event->type || event->type->empty()) return std::nullopt;
    return event;
}

}  // namespace tavremul
