#pragma once

// Running the real tavremul program from a test: a private home (HOME and the XDG folders,
// the runtime folder 0700), private loopback ports for the local services (the test-only
// setting "TAVREMUL_TEST_PORTS"), the program started without a shell and ended within a
// bounded time, and small probes of its ports.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

extern char** environ;

namespace tavremul::test {

// A loopback port that was free a moment ago.
inline std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool listening(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// GET "/api/health" on 127.0.0.1:port: the whole answer, or nothing when no answer came.
inline std::optional<std::string> health(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (answer.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
    return answer;
}

// Polls `done` every 20 ms until it holds or `limit` passes.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// HOME and the XDG folders of one test, the local services on free ports, and every address the
// program would reach on its own (the update feed, both desk sources, the timestamp servers) on
// a loopback port where nothing listens: a program started by a test never sends anything, not
// even a name lookup, off this machine. A test that serves one of them replaces its entries.
class PrivateHome {
public:
    PrivateHome()
        : plainPort(freePort()),
          tlsPort(freePort()),
          medulaPort(freePort()),
          closedPort(freePort()) {
        for (const char* name : {"home", "data", "config", "cache", "run"})
            std::filesystem::create_directories(dir_ / name);
        ::chmod((dir_ / "run").c_str(), 0700);
    }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }
    std::filesystem::path supportFolder() const { return dir_ / "data" / "Tavremul"; }

    // The environment entries of a program run in this home.
    std::map<std::string, std::string> environment() const {
        const std::string closed = "127.0.0.1:" + std::to_string(closedPort);
        std::map<std::string, std::string> env = {
            {"HOME", path("home").string()},
            {"XDG_DATA_HOME", path("data").string()},
            {"XDG_CONFIG_HOME", path("config").string()},
            {"XDG_CACHE_HOME", path("cache").string()},
            {"XDG_RUNTIME_DIR", path("run").string()},
            {"TAVREMUL_TEST_PORTS", "5050=" + std::to_string(plainPort) +
                                        ",5051=" + std::to_string(tlsPort) +
                                        ",3063=" + std::to_string(medulaPort)},
            {"TAVREMUL_UPDATE_FEED", "https://" + closed + "/version.json"},
            {"TAVREMUL_TSA_URLS", "http://" + closed + "/tsa"},
        };
        for (const char* source : {"TAVREMUL", "MAROVELT"}) {
            const std::string prefix = std::string("TAVREMUL_DESK_") + source + "_";
            const std::string root = closed + "/" + source;
            env[prefix + "API"] = "http://" + root + "/api";
            env[prefix + "AUTH"] = "http://" + root + "/auth";
            env[prefix + "WEB"] = "http://" + root + "/web";
            env[prefix + "WS"] = "ws://" + root + "/ws";
        }
        return env;
    }

    std::uint16_t plainPort;
    std::uint16_t tlsPort;
    std::uint16_t medulaPort;
    std::uint16_t closedPort;  // nothing listens there

private:
    TempDir dir_;
};

// The program running in the background, its output in files.
class Program {
public:
    Program(const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& environment,
            const std::filesystem::path& logs)
        : out_(logs / "stdout.txt"), err_(logs / "stderr.txt") {
        std::vector<std::string> entries;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos && environment.count(entry.substr(0, eq))) continue;
            entries.push_back(entry);
        }
        for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
        std::vector<char*> envp, argv;
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{TAVREMUL_PROGRAM};
        args.insert(args.end(), arguments.begin(), arguments.end());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            int devnull = ::open("/dev/null", O_RDONLY);
            int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(devnull, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // The raw wait status once the program ended within `limit`; nothing while it runs on
    // (then it is killed).
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (pid_ <= 0) return status_;
        int status = 0;
        const bool ended =
            eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return std::nullopt;
        }
        pid_ = -1;
        status_ = status;
        return status;
    }
    // Whether it ended by itself with exit code `code`.
    bool exitedWith(int code, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto status = wait(limit);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
    }

    std::string out() const { return readText(out_); }
    std::string err() const { return readText(err_); }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_, err_;
};

}  // namespace tavremul::test
