// Test-only host of the loopback server, so that black-box checks can drive it with curl and
// openssl before the application exists. Never installed.
//
//   tavremul_test_host [--port N] [--host ADDR]... [--handler echo|fixed] [--max-body N]
//                      [--status N] [--header "Name: value"]... [--body TEXT]
//                      [--tls-cert FILE --tls-key FILE] [--idle-ms N]
//
// Prints "ready <port>" once listening (port 0 takes an ephemeral port) and stops on SIGTERM,
// SIGINT or the end of its standard input.
//
//   tavremul_test_host --service signing [--port N] [--tls-port N] [--tls-root-out FILE]
//
// Serves the local signing API (the card is whatever "EIMZA_PKCS11_LIB" names). Prints
// "ready <port>" for the plain server; with --tls-root-out it also serves TLS with local
// material made in memory (the root certificate written to FILE as PEM) and prints
// "tls <port>" once that server listens, or "tls-failed <text>". Each line "rejected" on its
// standard input is answered with one line: the refused origins, newest first, as JSON.
//
// With --hold-in-work-folder, a request that makes a temporary (a PAdES work folder) prints
// "work <path>" and stops there for good, to be killed.
// With --consent it installs the hash-signing consent: each request prints one line
// "consent <JSON of what the alert shows>" and waits for the line "pin <PIN>" or "decline".
// With --medula-port N it also serves the e-prescription endpoint on 127.0.0.1 and ::1 (port 0:
// an ephemeral one) and prints "medula <port>"; each signing prints "approve <requester, or
// -\>" and waits for "yes" or "no". The line "session-pin <PIN> <serial>" fills the PIN session
// and is answered "ok"; the line "pin-entered" does what entering the PIN in the application
// does for web pages (a card held back after wrong PINs is let go) and is answered "ok".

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

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/Bytes.h"
#include "foundation/TemporaryNames.h"
#include "localservices/LocalSigningService.h"
#include "localservices/LocalTLS.h"
#include "localservices/MedulaService.h"
#include "localservices/WebPinGate.h"
#include "localservices/http/LocalHTTPServer.h"
#include "secrets/PinSession.h"
#include "secrets/SecretVault.h"

using tavremul::Bytes;
using tavremul::LocalHTTPServer;
using tavremul::ServerRequest;
using tavremul::ServerResponse;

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

std::string sha256Hex(tavremul::ByteView data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return tavremul::hexString(tavremul::ByteView(md, len));
}

ServerResponse echo(const ServerRequest& r) {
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

bool writeRootPem(const Bytes& der, const std::string& path) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return false;
    FILE* out = std::fopen(path.c_str(), "w");
    bool ok = out && PEM_write_X509(out, cert) == 1;
    if (out) ok = std::fclose(out) == 0 && ok;
    X509_free(cert);
    return ok;
}

// Lines written by request threads and the main loop alike.
std::mutex outputLock;
void say(const std::string& line) {
    std::lock_guard<std::mutex> guard(outputLock);
    std::cout << line << std::endl;
}

// Answers that the test sends on standard input, handed to the request thread that waits.
class Answers {
public:
    void push(std::optional<std::string> answer) {
        std::lock_guard<std::mutex> guard(lock_);
        answers_.push_back(std::move(answer));
        ready_.notify_all();
    }
    std::optional<std::string> take() {
        std::unique_lock<std::mutex> guard(lock_);
        if (!ready_.wait_for(guard, std::chrono::seconds(60), [&] { return !answers_.empty(); }))
            return std::nullopt;
        auto answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::optional<std::string>> answers_;
};

std::string shown(const tavremul::DigestApprovalRequest& r) {
    nlohmann::ordered_json j;
    j["origin"] = r.origin;
    j["documents"] = nlohmann::ordered_json::array();
    for (const auto& item : r.documents)
        j["documents"].push_back({{"name", item.documentName}, {"hash", item.documentHashHex}});
    j["certificateName"] = r.certificateName;
    j["certificateIssuer"] = r.certificateIssuer;
    j["certificateNotAfter"] =
        std::chrono::duration_cast<std::chrono::seconds>(r.certificateNotAfter.time_since_epoch())
            .count();
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The local signing API on loopback ports.
int serveSigning(const std::vector<std::string>& args) {
    tavremul::LocalSigningEndpoints endpoints;
    endpoints.plainPort = 0;
    endpoints.tlsPort = 0;
    std::string rootOut;
    bool consent = false;
    bool holdWork = false;
    std::optional<std::uint16_t> medulaPort;
    std::vector<std::string> rest;
    for (const auto& a : args) {
        if (a == "--consent")
            consent = true;
        else if (a == "--hold-in-work-folder")
            holdWork = true;
        else
            rest.push_back(a);
    }
    if (holdWork) {
        // The test kills this process while a request works in its folder.
        tavremul::TemporaryNames::setCreatedObserverForTesting(
            [](const std::filesystem::path& made) {
                std::error_code ec;
                if (!std::filesystem::is_directory(made, ec) ||
                    made.parent_path() != std::filesystem::temp_directory_path(ec))
                    return;
                say("work " + made.string());
                for (;;) ::pause();
            });
    }
    for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
        const std::string& a = rest[i];
        const std::string& v = rest[i + 1];
        if (a == "--medula-port") {
            std::uint16_t port = 0;
            if (!number(v, port)) return usage();
            medulaPort = port;
        } else if (a == "--port") {
            if (!number(v, endpoints.plainPort)) return usage();
        } else if (a == "--tls-port") {
            if (!number(v, endpoints.tlsPort)) return usage();
        } else if (a == "--tls-root-out") {
            rootOut = v;
        } else {
            return usage();
        }
    }
    if (rest.size() % 2 != 0) return usage();

    Answers digestAnswers, medulaAnswers;
    if (consent) {
        tavremul::LocalSigningService::digestApproval =
            [&digestAnswers](const tavremul::DigestApprovalRequest& request) {
                say("consent " + shown(request));
                return digestAnswers.take();
            };
    }

    // TLS material lives in memory for this process; nobody is asked to trust it.
    tavremul::LocalTLS::Environment environment;
    environment.vault = std::make_shared<tavremul::MemoryVault>();
    const std::filesystem::path settings =
        rootOut.empty() ? std::filesystem::path()
                        : std::filesystem::path(rootOut).parent_path() / "local-tls.json";
    environment.settingsFile = settings;
    environment.nssDatabases = [] { return std::vector<std::filesystem::path>(); };
    tavremul::LocalTLS::setEnvironment(environment);
    if (!rootOut.empty()) {
        try {
            auto material = tavremul::LocalTLS::makeMaterial();
            if (!writeRootPem(material.root, rootOut)) {
                std::cerr << "cannot write the root certificate\n";
                return 1;
            }
        } catch (const std::exception& e) {
            std::cerr << "failed " << e.what() << std::endl;
            return 1;
        }
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    int sigfd = signalfd(-1, &stopSignals, SFD_CLOEXEC);

    // What the application's start does (on a worker there) before the API starts: the work
    // folders a killed process left in the temporary folder go.
    {
        std::error_code ec;
        const std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
        if (!ec) tavremul::TemporaryNames::sweepAtStart({temporary});
    }
    auto service = tavremul::LocalSigningService::make(endpoints);
    try {
        service->start(nullptr);
    } catch (const std::exception& e) {
        std::cerr << "failed " << e.what() << std::endl;
        return 1;
    }
    auto plain = service->server();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!plain->ready() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!plain->ready()) {
        std::cerr << "failed to listen" << std::endl;
        return 1;
    }
    std::cout << "ready " << plain->boundPort() << std::endl;

    std::shared_ptr<tavremul::MedulaService> medula;
    if (medulaPort) {
        tavremul::MedulaEndpoints medulaEndpoints;
        medulaEndpoints.port = *medulaPort;
        medula = tavremul::MedulaService::make(
            [&medulaAnswers](const std::optional<std::string>& requester) {
                say("approve " + requester.value_or("-"));
                return medulaAnswers.take() == std::optional<std::string>("yes");
            },
            medulaEndpoints);
        tavremul::LocalSigningService::medulaHandler =
            [weak = std::weak_ptr(medula)](const ServerRequest& request) {
                if (auto m = weak.lock()) return m->handle(request);
                return ServerResponse{503, {}, {}};
            };
        try {
            medula->start(nullptr);
        } catch (const std::exception& e) {
            std::cerr << "failed " << e.what() << std::endl;
            return 1;
        }
        auto server = medula->server();
        const auto medulaDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server->ready() && std::chrono::steady_clock::now() < medulaDeadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        say("medula " + std::to_string(server->boundPort()));
    }

    if (!rootOut.empty()) {
        const auto tlsDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            auto tls = service->tlsServer();
            if (tls && tls->ready()) {
                std::cout << "tls " << tls->boundPort() << std::endl;
                break;
            }
            auto failure = tavremul::LocalSigningService::tlsFailureText();
            if (failure || std::chrono::steady_clock::now() > tlsDeadline) {
                std::cout << "tls-failed " << failure.value_or("time-out") << std::endl;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    pollfd fds[2] = {{0, POLLIN, 0}, {sigfd, POLLIN, 0}};
    std::string pending;
    for (;;) {
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
        if (fds[0].revents) {
            char buf[256];
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (line == "rejected") {
                    nlohmann::json list = nlohmann::json::array();
                    for (const auto& entry : tavremul::LocalSigningService::rejected())
                        list.push_back(entry.first);
                    say(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                } else if (line.rfind("pin ", 0) == 0) {
                    digestAnswers.push(line.substr(4));
                } else if (line == "decline") {
                    digestAnswers.push(std::nullopt);
                } else if (line == "yes" || line == "no") {
                    medulaAnswers.push(line);
                } else if (line.rfind("session-pin ", 0) == 0) {
                    const std::string rest = line.substr(12);
                    const auto blank = rest.find(' ');
                    tavremul::PinSession::set(rest.substr(0, blank),
                                              blank == std::string::npos
                                                  ? std::nullopt
                                                  : std::optional(rest.substr(blank + 1)));
                    say("ok");
                } else if (line == "pin-entered") {
                    // The user entered the PIN in the application: web pages may try again.
                    tavremul::WebPinGate::userEnteredPin();
                    say("ok");
                }
            }
        }
    }
    service->stop();
    if (medula && medula->server()) medula->server()->stop();
    // A TLS start may still be at work on its own thread, and the stopped servers may still
    // answer their last connections: the process ends after them.
    tavremul::LocalSigningService::waitForTLSStartsForTesting(std::chrono::seconds(20));
    LocalHTTPServer::waitForStoppedServers(std::chrono::seconds(20));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--service") {
        if (std::string(argv[2]) != "signing") return usage();
        return serveSigning(std::vector<std::string>(argv + 3, argv + argc));
    }
    std::uint16_t port = 0;
    std::vector<std::string> hosts;
    std::string handlerName = "echo";
    std::int64_t maxBody = 68157440;
    ServerResponse fixed{200, {}, {}};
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
            : LocalHTTPServer::Handler([fixed](const ServerRequest&) { return fixed; });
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
    LocalHTTPServer::waitForStoppedServers(std::chrono::seconds(20));
    return exitCode;
}
