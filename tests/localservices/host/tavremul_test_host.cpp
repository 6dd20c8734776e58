// Test-only host of the loopback server, so that black-box checks can drive it with curl and
// openssl before the application exists. Never installed.
//
//   tavremul_test_host [--port N] [--host ADDR]... [--handler echo|fixed] [--max-body N]
//                      [--status N] [--header "Name: value"]... [--body TEXT]
//                      [--tls-cert FILE --tls-key FILE] [--idle-ms N]
//
// Prints "ready <port>" once listening (port 0 takes an ephemeral port) and stops on SIGTERM,
// SIGINT or the end of its standard input.

#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/Bytes.h"
#include "localservices/LocalHTTPServer.h"

using tavremul::Bytes;
using tavremul::HTTPRequest;
using tavremul::HTTPResponse;
using tavremul::LocalHTTPServer;

namespace {

int usage() {
    std::cerr << "usage: tavremul_test_host [--port N] [--host ADDR]... [--handler echo|fixed]\n"
                 "       [--max-body N] [--status N] [--header 'Name: value']... [--body TEXT]\n"
                 "       [--tls-cert FILE --tls-key FILE] [--idle-ms N]\n";
    return 2;
}

template <typename T>
bool number(const std::string& text, T& out) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size();
}

bool readWhole(const std::string& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string sha256Hex(const Bytes& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return tavremul::hexString(tavremul::ByteView(md, len));
}

HTTPResponse echo(const HTTPRequest& r) {
    nlohmann::ordered_json j;
    j["method"] = r.method;
    j["path"] = r.path;
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& [name, value] : r.headers) headers[name] = value;
    j["headers"] = headers;
    j["bodyLength"] = r.body.size();
    j["bodySha256"] = sha256Hex(r.body);
    j["remoteIsLoopback"] = r.remoteIsLoopback;
    std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return {200, {{"Content-Type", "application/json; charset=utf-8"}}, tavremul::toBytes(text)};
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    std::vector<std::string> hosts;
    std::string handlerName = "echo";
    std::int64_t maxBody = 68157440;
    HTTPResponse fixed{200, {}, {}};
    std::string certFile, keyFile;
    long idleMs = 0;

    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (i + 1 >= args.size()) return usage();
        const std::string& v = args[++i];
        if (a == "--port") {
            if (!number(v, port)) return usage();
        } else if (a == "--host") {
            hosts.push_back(v);
        } else if (a == "--handler") {
            if (v != "echo" && v != "fixed") return usage();
            handlerName = v;
        } else if (a == "--max-body") {
            if (!number(v, maxBody)) return usage();
        } else if (a == "--status") {
            if (!number(v, fixed.status)) return usage();
        } else if (a == "--header") {
            auto colon = v.find(':');
            if (colon == std::string::npos) return usage();
            std::size_t start = v.find_first_not_of(' ', colon + 1);
            fixed.headers.emplace_back(v.substr(0, colon),
                                       start == std::string::npos ? "" : v.substr(start));
        } else if (a == "--body") {
            fixed.body = tavremul::toBytes(v);
        } else if (a == "--tls-cert") {
            certFile = v;
        } else if (a == "--tls-key") {
            keyFile = v;
        } else if (a == "--idle-ms") {
            if (!number(v, idleMs)) return usage();
        } else {
            return usage();
        }
    }
    if (hosts.empty()) hosts.push_back("127.0.0.1");
    if (certFile.empty() != keyFile.empty()) return usage();

    std::optional<LocalHTTPServer::TLSOptions> tls;
    if (!certFile.empty()) {
        LocalHTTPServer::TLSOptions options;
        if (!readWhole(certFile, options.certificateChain) ||
            !readWhole(keyFile, options.privateKey)) {
            std::cerr << "cannot read the TLS certificate or key\n";
            return 1;
        }
        tls = std::move(options);
    }
    LocalHTTPServer::Limits limits;
    if (idleMs > 0) limits.idleTimeout = std::chrono::milliseconds(idleMs);

    // Signals are taken through a descriptor; block them before any thread starts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    int sigfd = signalfd(-1, &stopSignals, SFD_CLOEXEC);

    LocalHTTPServer::Handler handler =
        handlerName == "echo"
            ? LocalHTTPServer::Handler(echo)
            : LocalHTTPServer::Handler([fixed](const HTTPRequest&) { return fixed; });
    LocalHTTPServer server(port, hosts, maxBody, handler, tls, "tavremul.host", limits);
    int failurePipe[2];
    if (pipe(failurePipe) != 0) return 1;
    try {
        server.start([&](const LocalHTTPServer::Failure& f) {
            std::cerr << "failed " << f.text << (f.addressInUse ? " (address in use)" : "")
                      << std::endl;
            char one = 1;
            [[maybe_unused]] auto r = write(failurePipe[1], &one, 1);
        });
    } catch (const std::exception& e) {
        std::cerr << "failed " << e.what() << std::endl;
        return 1;
    }
    if (!server.ready()) {
        // The bind failed; its report comes from the server's thread.
        pollfd failed = {failurePipe[0], POLLIN, 0};
        poll(&failed, 1, 10000);
        server.stop();
        return 1;
    }
    std::cout << "ready " << server.boundPort() << std::endl;

    pollfd fds[3] = {{0, POLLIN, 0}, {sigfd, POLLIN, 0}, {failurePipe[0], POLLIN, 0}};
    int exitCode = 0;
    for (;;) {
        if (poll(fds, 3, -1) < 0) continue;
        if (fds[1].revents) break;
        if (fds[2].revents) {
            exitCode = 1;
            break;
        }
        if (fds[0].revents) {
            char buf[256];
            if (read(0, buf, sizeof buf) <= 0) break;
        }
    }
    server.stop();
    return exitCode;
}
