/*
 * Lets one copy per user keep running while later launches pass their arguments to it through a
 * Unix socket. claim() first takes a file lock, then tries the socket: with a listener there it
 * sends the launch as one frame and waits for a one-byte answer, and with none it keeps the lock.
 * The first copy then calls listen(), which opens the socket before it gives up the lock, so
 * launches waiting in claim() find a listener. From then on accept() collects each frame on the
 * event loop, answers it and passes the decoded launch to the handler.
 */
#include "app/shell/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

namespace tavremul::app {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A folder of this user only: created 0700 when missing; refused when it is a link, not a
// folder or another user's; group and other bits are taken away.
bool privateFolder(const fs::path& path, std::string* error) {
    // EEXIST is no failure here, since an earlier launch normally left the folder behind; the
    // checks below judge whatever stands there.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = path.string() + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // lstat() looks at a link itself instead of its target, so a link fails S_ISDIR even when it
    // points to a good folder.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        if (error) *error = path.string() + ": not a private folder of this user";
        return false;
    }
    // Mode 0755 leaves 055 under the mask and is tightened to 0700; mode 0700 leaves 0 and skips
    // the chmod().
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        if (error) *error = path.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The user id on the other end of a connected local socket, if the system tells it.
std::optional<uid_t> peerUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    // The kernel fills in these credentials, not the peer. An empty result compares unequal to
    // every user id, so a failed query makes the callers turn the peer away.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return credentials.uid;
}

// Clamped at 0 because poll() takes a negative timeout as "wait forever"; past the deadline it
// then only looks once and returns.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

// Connects to the socket at `path`: the descriptor, or -1 when nobody listens there.
int connectTo(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The path must fit with its closing zero byte, so a length equal to the array is already too
    // long.
    if (text.size() >= sizeof(address.sun_path)) return -1;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A socket file left without a listener refuses the connection, so it ends in -1 just like a
    // missing one.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send() may take only part of the bytes, so the loop goes on from `sent`. The deadline is a fixed
// point in time, so retries do not lengthen the wait. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const std::string& bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Only the byte '1' counts as taken over. When accept() drops a frame it closes without answering,
// which arrives here as 0 bytes or an error and gives false.
bool receiveAnswer(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char answer = 0;
        const ssize_t n = ::recv(fd, &answer, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        return n == 1 && answer == '1';
    }
}

}  // namespace

// An unusable runtime folder leads on to the temporary one, but a failure to make "tavremul"
// inside a usable one ends the search. For user 1000 without TMPDIR the fallback is
// /tmp/tavremul-1000.
std::optional<fs::path> SingleInstance::defaultFolder(std::string* error) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        struct stat st {};
        if (::lstat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
            fs::path folder = fs::path(runtime) / "tavremul";
            if (privateFolder(folder, error)) return folder;
            return std::nullopt;
        }
    }
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = tmp && tmp[0] == '/' ? fs::path(tmp) : fs::path("/tmp");
    fs::path folder = base / ("tavremul-" + std::to_string(::geteuid()));
    if (privateFolder(folder, error)) return folder;
    return std::nullopt;
}

SingleInstance::SingleInstance(fs::path folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() {
    releaseClaim();
}

std::string SingleInstance::encode(const Launch& launch) {
    nlohmann::json message = {{"arguments", launch.arguments}, {"cwd", launch.workingDirectory}};
    // Arguments need not be valid UTF-8; `replace` puts a substitute character in place of bad
    // bytes where dump() would otherwise throw.
    const std::string json = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string frame(4, '\0');
    const auto size = static_cast<std::uint32_t>(json.size());
    // Highest byte first: a JSON text of 300 bytes (0x012C) gets the prefix 00 00 01 2C.
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((size >> (8 * (3 - i))) & 0xFF);
    return frame + json;
}

std::optional<SingleInstance::Launch> SingleInstance::decode(std::string_view json) {
    // With exceptions off, broken JSON yields a discarded value, which is no object and so fails
    // the next check.
    auto message = nlohmann::json::parse(json, nullptr, false);
    if (!message.is_object()) return std::nullopt;
    auto arguments = message.find("arguments");
    auto cwd = message.find("cwd");
    if (arguments == message.end() || !arguments->is_array() || cwd == message.end() ||
        !cwd->is_string())
        return std::nullopt;
    Launch launch;
    for (const auto& argument : *arguments) {
        if (!argument.is_string()) return std::nullopt;
        launch.arguments.push_back(argument.get<std::string>());
    }
    launch.workingDirectory = cwd->get<std::string>();
    return launch;
}

SingleInstance::Claim SingleInstance::claim(const Launch& launch, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // O_CLOEXEC matters because a flock() lock lives as long as any copy of the descriptor; a
    // program started meanwhile would otherwise keep it held.
    lockFd_ = ::open((folder_ / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                     0600);
    if (lockFd_ < 0) return Claim::primary;  // no lock to be had: go on without one
    // Another launch holds the lock only while it starts up; wait for it.
    while (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        // These two mean "held by another" and "interrupted"; any other error means locking does
        // not work here, and the launch goes on as primary.
        if (errno != EWOULDBLOCK && errno != EINTR) return Claim::primary;
        if (Clock::now() >= deadline) {
            releaseClaim();
            return Claim::failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const int fd = connectTo(socketPath());
    if (fd < 0) return Claim::primary;  // nobody listens: keep the lock until listen()

    bool delivered = false;
    // Checked before sending, so the arguments do not reach a socket of another user.
    if (peerUser(fd) == ::geteuid()) {
        delivered = sendAll(fd, encode(launch), deadline) && receiveAnswer(fd, deadline);
    } else {
        std::cerr << "Tavremul: the instance socket belongs to another user" << std::endl;
    }
    ::close(fd);
    releaseClaim();
    return delivered ? Claim::handedOver : Claim::failed;
}

bool SingleInstance::listen() {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = QString::fromStdString(socketPath().string());
    // Relies on claim() having found nobody listening, since this would remove the socket file of
    // a live copy too.
    QLocalServer::removeServer(path);  // a socket left by a copy that did not end cleanly
    const bool listening = server_->listen(path);
    if (listening) {
        connect(server_, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* socket = server_->nextPendingConnection()) accept(socket);
        });
    } else {
        std::cerr << "Tavremul: no single-instance socket: " << server_->errorString().toStdString()
                  << std::endl;
    }
    // Must follow listen(): released earlier, a waiting launch could find no listener and claim
    // the first place as well.
    releaseClaim();
    return listening;
}

void SingleInstance::accept(QLocalSocket* socket) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (peerUser(static_cast<int>(socket->socketDescriptor())) != ::geteuid()) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // One message per connection, within 5 seconds.
    auto* timer = new QTimer(socket);
    // Started once and not renewed by incoming data, so a sender that trickles bytes is cut off
    // too. As a child of the socket it goes away with it.
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    timer->start(5000);
    // A frame may arrive in several pieces; the buffer is shared with the lambda so that it lasts
    // from one readyRead to the next.
    auto buffer = std::make_shared<std::string>();
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer, timer] {
        const QByteArray chunk = socket->readAll();
        buffer->append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
        if (buffer->size() < 4) return;
        std::uint32_t size = 0;
        // Without the unsigned cast a byte from 0x80 up could be sign-extended and spoil the
        // higher bits.
        for (int i = 0; i < 4; ++i) size = (size << 8) | static_cast<unsigned char>((*buffer)[i]);
        // Tested before the body is awaited; it also keeps 4 + size below from overflowing.
        if (size > maxMessage) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        if (buffer->size() < 4 + size) return;
        timer->stop();
        auto launch = decode(std::string_view(*buffer).substr(4, size));
        if (!launch) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        // Answered before the handler runs, so the other launch can end without waiting for the
        // handler's work.
        socket->write("1", 1);
        socket->flush();
        socket->disconnectFromServer();
        if (handler_) handler_(*launch);
    });
}

void SingleInstance::releaseClaim() {
    // May be called repeatedly: after the first release the descriptor is -1 and nothing happens.
    if (lockFd_ >= 0) {
        ::close(lockFd_);  // releases the lock
        lockFd_ = -1;
    }
}

}  // namespace tavremul::app
