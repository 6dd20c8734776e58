#pragma once

// One running application per user. The first launch listens on a local socket in a private
// per-user folder ("tavremul" under $XDG_RUNTIME_DIR, mode 0700); every later launch hands its
// arguments and working directory over to it and ends. A lock file in the same folder makes
// the choice of the first launch race-free: it is held from the moment a launch finds nobody
// listening until it listens itself.
//
// Both ends check that the other side of the socket belongs to the same user.

#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace tavremul::app {

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // What a launch hands over.
    struct Launch {
        std::vector<std::string> arguments;  // without the program path
        std::string workingDirectory;
        bool operator==(const Launch&) const = default;
    };

    enum class Claim {
        primary,     // nobody else runs: this process goes on and listens
        handedOver,  // the running instance took the launch: this process ends with 0
        failed,      // the running instance could not be reached
    };

    static constexpr std::size_t maxMessage = 1 << 20;

    // The private folder of the socket: "tavremul" in $XDG_RUNTIME_DIR (when it is an absolute
    // folder of this user), else "tavremul-<uid>" in the temporary folder; created 0700 and
    // refused when another user owns it or it is a symbolic link. Absent (with `error` set)
    // when no such folder can be had.
    static std::optional<std::filesystem::path> defaultFolder(std::string* error = nullptr);

    explicit SingleInstance(std::filesystem::path folder, QObject* parent = nullptr);
    ~SingleInstance() override;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path socketPath() const { return folder_ / "instance"; }

    // Before the application exists: hands `launch` to the running instance, or claims the
    // first place until listen(). Blocking, bounded by `limit` for the lock and the answer.
    Claim claim(const Launch& launch, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // After the application exists (primary only): listens for later launches and releases the
    // claim. False when it cannot listen (later launches then start their own copy).
    bool listen();

    // Runs on the GUI thread for every launch handed over.
    void setHandler(std::function<void(const Launch&)> handler) { handler_ = std::move(handler); }

    // The wire form: a 4-byte big-endian length, then JSON {"arguments": [...], "cwd": "..."}.
    static std::string encode(const Launch& launch);
    static std::optional<Launch> decode(std::string_view json);

private:
    void accept(QLocalSocket* socket);
    void releaseClaim();

    std::filesystem::path folder_;
    int lockFd_ = -1;
    QLocalServer* server_ = nullptr;
    std::function<void(const Launch&)> handler_;
};

}  // namespace tavremul::app
