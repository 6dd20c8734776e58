/*
 * Runs a Python server as a child process and drives it over HTTP. start() spawns the script,
 * learns the port from its standard output and keeps the write end of its standard input open;
 * stop() closes that end and reaps the child. The state and log calls go through control(), which
 * sends one request to a /_control/ path and throws unless a 2xx JSON answer comes back. The
 * object itself keeps just the process id, the descriptor and the port, so tokens, scripts and
 * request logs live in the server.
 */
#include "FakeDesk.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"
#include "desk/model/DeskText.h"
#include "net/BlockingHttp.h"

// POSIX leaves this declaration to the program; it is passed on so the server inherits the
// environment of the tests.
extern char** environ;

namespace tavremul::test {

namespace {

// Each character adds 6 bits, and a byte leaves as soon as 8 are waiting. For "TWE=": T and W give
// 12 bits, so 'M' goes out and 4 stay; E makes 10, so 'a' goes out and the last 2 are dropped.
Bytes fromBase64(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const auto index = alphabet.find(c);
        if (index == std::string::npos) continue;  // padding
        // Bytes already emitted are not masked off; they drift out of the top of the unsigned
        // buffer, while at most 12 bits are ever still needed.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

// The first match in received order wins. An absent header gives nullopt, which stays distinct
// from a header with an empty value.
std::optional<std::string> FakeDesk::Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (DeskText::asciiLower(key) == DeskText::asciiLower(name)) return value;
    return std::nullopt;
}

FakeDesk& FakeDesk::shared() {
    // Built by the first caller; if the constructor throws, the next call tries again.
    static FakeDesk instance;
    return instance;
}

FakeDesk::FakeDesk() {
    start();
}

FakeDesk::~FakeDesk() {
    stop();
}

void FakeDesk::start() {
    int in[2];
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the server. If it inherited the write end
    // of its own standard input, it would never see that input close.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("fake desk: no pipes");
    const std::string script = (sourceDir() / "tests/support/fakedesk/fake_desk.py").string();
    std::vector<std::string> args{python(), script};
    std::vector<char*> argv;
    // These pointers reach into the strings of args, so args must stay unchanged until the spawn
    // is done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0 and 1 do not carry the close-on-exec flag, so they survive into the
    // server.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        throw std::runtime_error("fake desk: python could not start");
    }
    // Stored before the wait below, so that stop() can end the child if startup fails.
    pid_ = pid;
    stdinFd_ = in[1];  // kept open: the server ends when it closes

    // "ready <port>" within 20 s.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        // Waking every 200 ms lets the loop check the deadline even when the server prints
        // nothing.
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        // End of file: the server closed its output before finishing the line.
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (!line.starts_with("ready ")) {
        // A throwing constructor skips the destructor, so the child has to be ended here.
        stop();
        throw std::runtime_error("fake desk did not start: " + line);
    }
    // stoi stops at the newline: "ready 8123\n" gives 8123.
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(6)));
}

// Both members go back to -1, so a second call does nothing.
void FakeDesk::stop() {
    if (stdinFd_ >= 0) ::close(stdinFd_);
    stdinFd_ = -1;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Zero means the child is still running; any other result ends the wait. After 5 s SIGKILL
    // follows, with a blocking wait so no zombie remains.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

std::string FakeDesk::base() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakeDesk::root(DeskSource source, std::string_view part) const {
    const std::string prefix = "127.0.0.1:" + std::to_string(port_) + "/" +
                               std::string(deskSourceKey(source)) + "/" + std::string(part);
    // The part "ws" picks the scheme as well as the last path segment.
    return (part == "ws" ? "ws://" : "http://") + prefix;
}

DeskSourceConfig FakeDesk::config(DeskSource source) const {
    DeskSourceConfig c;
    c.source = source;
    c.apiRoot = root(source, "api");
    c.authRoot = root(source, "auth");
    c.webRoot = root(source, "web");
    c.wsURL = root(source, "ws");
    return c;
}

FakeDesk::Json FakeDesk::control(const std::string& method, const std::string& path,
                                 const Json& body) {
    HttpRequest request;
    request.url = base() + "/_control/" + path;
    request.method = method;
    request.timeout = std::chrono::seconds(30);
    // A null body sends neither content nor a content type, while an empty object is sent as "{}".
    if (!body.is_null()) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = toBytes(body.dump());
    }
    const HttpResponse response = CurlTransport().perform(request);
    // With exceptions off, text that is not JSON comes back as a discarded value, so the error
    // below can still quote the status and the raw answer.
    Json answer = Json::parse(toString(response.body), nullptr, false);
    if (response.status < 200 || response.status > 299 || answer.is_discarded()) {
        throw std::runtime_error("fake desk control " + method + " " + path + " failed: " +
                                 std::to_string(response.status) + " " + toString(response.body));
    }
    return answer;
}

namespace {
std::string key(DeskSource source) {
    return std::string(deskSourceKey(source));
}
}  // namespace

void FakeDesk::reset() {
    control("POST", "reset", Json::object());
}

FakeDesk::Session FakeDesk::newSession(DeskSource source, const std::string& deviceName) {
    const Json s = control("POST", key(source) + "/session", {{"device_name", deviceName}});
    // The order must match the fields of Session; at() throws if the answer lacks a member.
    return {s.at("access_token"), s.at("refresh_token"), s.at("device_id")};
}

void FakeDesk::expireTokens(DeskSource source, bool refreshToo) {
    control("POST", key(source) + "/expire", {{"access", true}, {"refresh", refreshToo}});
}

FakeDesk::Json FakeDesk::setState(const Json& members, DeskSource source) {
    return control("POST", key(source) + "/state", members);
}

FakeDesk::Json FakeDesk::state(DeskSource source) {
    return control("GET", key(source) + "/state");
}

void FakeDesk::script(const Json& entry, DeskSource source) {
    control("POST", key(source) + "/script", entry);
}

void FakeDesk::answer(const std::string& path, int status, const Json& body, int times,
                      DeskSource source) {
    Json entry = {{"path", path}, {"status", status}, {"times", times}};
    if (!body.is_null()) entry["json"] = body;  // null: an empty body
    script(entry, source);
}

std::vector<FakeDesk::Request> FakeDesk::requests(DeskSource source) {
    std::vector<Request> out;
    for (const Json& r : control("GET", key(source) + "/requests")) {
        Request request;
        request.kind = r.at("kind");
        request.method = r.at("method");
        request.target = r.at("target");
        request.path = r.at("path");
        request.query = r.at("query");
        // Each header is a name and value pair in an array, which keeps order and repeated names.
        for (const Json& h : r.at("headers")) request.headers.emplace_back(h.at(0), h.at(1));
        request.body = fromBase64(r.at("body_b64"));
        // A token or status that is not of the expected type, such as null, leaves the optional
        // empty.
        if (r.at("token").is_string()) request.token = r.at("token").get<std::string>();
        if (r.at("status").is_number()) request.status = r.at("status").get<int>();
        request.scripted = r.at("scripted");
        out.push_back(std::move(request));
    }
    return out;
}

// Fetches the whole log of the source and filters it here, keeping its order.
std::vector<FakeDesk::Request> FakeDesk::requests(const std::string& path, DeskSource source) {
    std::vector<Request> out;
    for (Request& r : requests(source))
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

void FakeDesk::clearRequests(DeskSource source) {
    control("DELETE", key(source) + "/requests");
}

FakeDesk::Json FakeDesk::approveLink(const std::optional<std::string>& token, DeskSource source) {
    // Without a token an empty object is posted, leaving the choice of link to the server.
    return control("POST", key(source) + "/link/approve",
                   token ? Json{{"token", *token}} : Json::object());
}

FakeDesk::Json FakeDesk::rejectLink(const std::optional<std::string>& token, DeskSource source) {
    return control("POST", key(source) + "/link/reject",
                   token ? Json{{"token", *token}} : Json::object());
}

FakeDesk::Json FakeDesk::records(DeskSource source) {
    return control("GET", key(source) + "/records");
}

FakeDesk::Json FakeDesk::sockets(DeskSource source) {
    return control("GET", key(source) + "/ws");
}

int FakeDesk::socketSend(const Json& message, DeskSource source) {
    return control("POST", key(source) + "/ws/send", message).at("sent");
}

int FakeDesk::socketBurst(int count, std::int64_t firstSeq, const std::string& type,
                          DeskSource source) {
    return control("POST", key(source) + "/ws/burst",
                   {{"count", count}, {"first_seq", firstSeq}, {"type", type}})
        .at("sent");
}

int FakeDesk::socketClose(int code, DeskSource source) {
    return control("POST", key(source) + "/ws/close", {{"code", code}}).at("closed");
}

}  // namespace tavremul::test
