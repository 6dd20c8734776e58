#pragma once

// The fake desk web service (tests/support/fakedesk/fake_desk.py) for the tests of every desk
// layer: one server per test binary, started on first use, reset by FakeDeskTest before each
// test, stopped when the binary ends (and, should the binary die, by itself when its standard
// input closes). It binds 127.0.0.1 only. Each desk source lives under its own prefix, so one
// server stands in for both sources; config() gives the addresses a DeskClient needs.
//
// The control calls below wrap the fake's /_control/ interface; its full description, with
// every member a script entry or the state may hold, is the comment at the top of fake_desk.py.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desk/client/DeskError.h"
#include "desk/model/DeskSource.h"
#include "foundation/Bytes.h"

namespace tavremul::test {

class FakeDesk {
public:
    using Json = nlohmann::json;

    // A linked session made on the server: the tokens a linked device holds.
    struct Session {
        std::string accessToken;
        std::string refreshToken;
        std::string deviceId;
    };

    // One request as the server received it.
    struct Request {
        std::string kind;    // "http", or "ws" for a websocket upgrade
        std::string method;  // as sent
        std::string target;  // the raw request-target, escapes untouched
        std::string path;    // target without the query and the source prefix: "/api/events"
        std::string query;   // raw, "" when none
        std::vector<std::pair<std::string, std::string>> headers;  // as received
        Bytes body;
        std::optional<std::string> token;  // the bearer token, if any
        std::optional<int> status;         // the answer's status; absent when dropped
        bool scripted = false;

        // The first header of that name (letter case ignored).
        std::optional<std::string> header(std::string_view name) const;
        std::string bodyText() const { return toString(body); }
    };

    // The server of this test binary, started on first use.
    static FakeDesk& shared();

    FakeDesk();
    ~FakeDesk();
    FakeDesk(const FakeDesk&) = delete;
    FakeDesk& operator=(const FakeDesk&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base() const;
    // The root of one part of a source: part "api", "auth", "web" or "files" gives
    // "http://127.0.0.1:<port>/<source>/<part>"; part "ws" gives
    // "ws://127.0.0.1:<port>/<source>/ws".
    std::string root(DeskSource source, std::string_view part) const;
    // All four addresses of a source on this server.
    DeskSourceConfig config(DeskSource source = DeskSource::tavremul) const;

    // A fresh state for every source; the request logs emptied; open websockets closed.
    void reset();

    // A linked session on the server, as if a device link had been approved.
    Session newSession(DeskSource source = DeskSource::tavremul,
                       const std::string& deviceName = "Test device");
    // Makes every access token of the source expire (and every refresh token, when asked).
    void expireTokens(DeskSource source = DeskSource::tavremul, bool refreshToo = false);

    // Merges members into the source's data (summary, boxes, details, packages, events,
    // events_floor, account, esign_accounts, link, max_linked) and returns the whole data.
    Json setState(const Json& members, DeskSource source = DeskSource::tavremul);
    Json state(DeskSource source = DeskSource::tavremul);

    // Adds one script entry: {"path": "/api/...", "method"?, "times"?, "status"?, "headers"?,
    // "json"|"body"|"body_b64"?, "delay_ms"?, "gate"?, "drop"?, "truncate"?, "ws_close"?,
    // "ws_drop"?, "ws_deaf"?}.
    void script(const Json& entry, DeskSource source = DeskSource::tavremul);
    // The common case: the next `times` requests of `path` answer `status` with a JSON body
    // (null: an empty body).
    void answer(const std::string& path, int status, const Json& body, int times = 1,
                DeskSource source = DeskSource::tavremul);

    std::vector<Request> requests(DeskSource source = DeskSource::tavremul);
    // Only the requests whose path (without query) is `path`.
    std::vector<Request> requests(const std::string& path,
                                  DeskSource source = DeskSource::tavremul);
    void clearRequests(DeskSource source = DeskSource::tavremul);

    // Approves or rejects the newest pending device link (or the one with this token); returns
    // {"token", "status", "tokens"}.
    Json approveLink(const std::optional<std::string>& token = std::nullopt,
                     DeskSource source = DeskSource::tavremul);
    Json rejectLink(const std::optional<std::string>& token = std::nullopt,
                    DeskSource source = DeskSource::tavremul);
    // What clients left on the server: tickets, media, client_errors, devices, links.
    Json records(DeskSource source = DeskSource::tavremul);

    // The websocket connections so far: id, token, open, pings, client_close_code,
    // server_close_code, messages_from_client.
    Json sockets(DeskSource source = DeskSource::tavremul);
    // Sends {"json": ...}, {"text": ...} or {"binary_b64": ...} to every open socket; returns
    // how many got it.
    int socketSend(const Json& message, DeskSource source = DeskSource::tavremul);
    // Closes every open socket with the code; returns how many were open.
    int socketClose(int code, DeskSource source = DeskSource::tavremul);
    // Sends `count` events of `type` (each about its own envelope), numbered from `firstSeq`, to
    // every open socket as fast as the server can; returns how many sockets got them.
    int socketBurst(int count, std::int64_t firstSeq, const std::string& type,
                    DeskSource source = DeskSource::tavremul);

    // Any control call: method, path under /_control/ (for example "tavremul/state"), body.
    Json control(const std::string& method, const std::string& path, const Json& body = nullptr);

private:
    void start();
    void stop();

    int pid_ = -1;
    int stdinFd_ = -1;
    std::uint16_t port_ = 0;
};

// The DeskError a call throws; a test failure (and an impossible error) when it throws none.
template <class F>
DeskError deskFailure(F&& call) {
    try {
        call();
    } catch (const DeskError& e) {
        return e;
    }
    ADD_FAILURE() << "no DeskError";
    return DeskError(-1, std::nullopt, std::nullopt);
}

// A test whose fake desk starts from its fresh state.
class FakeDeskTest : public ::testing::Test {
protected:
    void SetUp() override { FakeDesk::shared().reset(); }
    static FakeDesk& fake() { return FakeDesk::shared(); }
};

}  // namespace tavremul::test
