// Benchmark of the local signing API's loopback server (not a test): GET "/api/health" driven by
// wrk with 16 and 256 connections, next to nginx serving the same fixed answer on another
// loopback port. nginx (Debian's) is started here with a configuration of its own in a
// temporary folder: one worker process, and every connection closed after its answer, as the
// local services do with every request (one event loop each, one request per connection).
// The runs alternate between the two servers, each setting is run `--rounds` times and the
// median rate is reported with every socket error and every answer other than 2xx.
//
//   bench_local_http [--seconds N] [--rounds N] [--threads N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "localservices/LocalSigningService.h"
#include "localservices/LocalTLS.h"
#include "localservices/http/LocalHTTPServer.h"
#include "secrets/SecretVault.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavremul;

struct Options {
    int seconds = 10;
    int rounds = 3;
    int threads = 2;
};

// A free loopback port (taken and given back at once).
std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

bool listening(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Runs a program to its end and returns its standard output.
std::string capture(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const bool started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (started) ::waitpid(pid, nullptr, 0);
    return text;
}

// nginx with its own configuration in `dir`, serving `answer` on `port`.
class Nginx {
public:
    Nginx(const fs::path& dir, std::uint16_t port, const std::string& answer) {
        fs::create_directories(dir / "logs");
        std::ofstream conf(dir / "nginx.conf");
        conf << "worker_processes 1;\ndaemon off;\npid " << (dir / "nginx.pid").string()
             << ";\nerror_log " << (dir / "logs/error.log").string()
             << " warn;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
             << "  keepalive_timeout 0;\n  client_body_temp_path " << (dir / "body").string()
             << ";\n  proxy_temp_path " << (dir / "proxy").string() << ";\n  fastcgi_temp_path "
             << (dir / "fastcgi").string() << ";\n  uwsgi_temp_path " << (dir / "uwsgi").string()
             << ";\n  scgi_temp_path " << (dir / "scgi").string()
             << ";\n  server {\n    listen 127.0.0.1:" << port
             << ";\n    location / {\n      default_type \"application/json; charset=utf-8\";\n"
             << "      return 200 '" << answer << "';\n    }\n  }\n}\n";
        conf.close();
        const std::vector<std::string> argv = {"/usr/sbin/nginx",
                                               "-p",
                                               dir.string(),
                                               "-c",
                                               (dir / "nginx.conf").string(),
                                               "-e",
                                               (dir / "logs/error.log").string()};
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
        for (int i = 0; i < 500 && pid_ > 0 && !listening(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGQUIT);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

struct Run {
    double rate = 0;
    std::string errors;  // socket errors and answers other than 2xx, as wrk reports them
};

Run wrk(std::uint16_t port, int connections, const Options& o) {
    const std::string out =
        capture({"wrk", "-t", std::to_string(o.threads), "-c", std::to_string(connections), "-d",
                 std::to_string(o.seconds) + "s", "--timeout", "5s",
                 "http://127.0.0.1:" + std::to_string(port) + "/api/health"});
    Run run;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([\d.]+))")))
        run.rate = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(Socket errors:[^\n]*)"))) run.errors += m[0];
    if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:[^\n]*)"))) {
        if (!run.errors.empty()) run.errors += "; ";
        run.errors += m[0];
    }
    if (run.rate == 0) run.errors += "wrk: " + out;
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (a == "--seconds") o.seconds = std::max(1, v);
        if (a == "--rounds") o.rounds = std::max(1, v);
        if (a == "--threads") o.threads = std::max(1, v);
    }
    if (::access("/usr/sbin/nginx", X_OK) != 0 || capture({"sh", "-c", "command -v wrk"}).empty()) {
        std::cerr << "needs nginx (/usr/sbin/nginx) and wrk\n";
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);

    char pattern[] = "/tmp/tavremul-bench-http-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) return 1;
    const fs::path dir = made;

    // The local signing API with TLS material kept in memory (port 5051 is not measured).
    LocalTLS::Environment environment;
    environment.vault = std::make_shared<MemoryVault>();
    environment.settingsFile = dir / "local-tls.json";
    environment.nssDatabases = [] { return std::vector<fs::path>(); };
    LocalTLS::setEnvironment(environment);
    LocalSigningEndpoints endpoints;
    endpoints.plainPort = 0;
    endpoints.tlsPort = 0;
    auto service = LocalSigningService::make(endpoints);
    service->start();
    const std::uint16_t ours = service->server()->boundPort();

    // The same bytes as our health answer.
    ServerRequest probe;
    probe.method = "GET";
    probe.path = "/api/health";
    const std::string answer = toString(service->handle(probe).body);
    const std::uint16_t theirs = freePort();
    std::optional<Nginx> nginx(std::in_place, dir / "nginx", theirs, answer);
    if (!nginx->started() || !listening(theirs)) {
        std::cerr << "nginx did not start; see " << (dir / "nginx/logs/error.log") << "\n";
        return 1;
    }

    std::cout << "GET /api/health, wrk -t " << o.threads << ", " << o.seconds << " s a run, "
              << o.rounds << " rounds, median requests per second\n";
    int status = 0;
    for (int connections : {16, 256}) {
        std::vector<double> mine, theirsRates;
        std::string errors;
        for (int r = 0; r < o.rounds; ++r) {
            const Run n = wrk(theirs, connections, o);
            const Run t = wrk(ours, connections, o);
            theirsRates.push_back(n.rate);
            mine.push_back(t.rate);
            if (!t.errors.empty()) errors += "\n    ours: " + t.errors;
            if (!n.errors.empty()) errors += "\n    nginx: " + n.errors;
        }
        const double a = median(mine);
        const double b = median(theirsRates);
        std::printf("  %3d connections: Tavremul %8.0f   nginx %8.0f   ratio %.2f%s\n", connections,
                    a, b, b > 0 ? a / b : 0.0, errors.empty() ? "   no errors" : "");
        if (!errors.empty()) {
            std::cout << "  errors:" << errors << "\n";
            status = 1;
        }
    }
    nginx.reset();
    service->stop();
    LocalSigningService::waitForTLSStartsForTesting(std::chrono::seconds(20));
    LocalHTTPServer::waitForStoppedServers(std::chrono::seconds(20));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
