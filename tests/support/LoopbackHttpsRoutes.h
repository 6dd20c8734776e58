/*
 * Answers HTTPS requests from a table that a test can change while the server runs. The server
 * thread enters answer(), which records the request, waits while its path is held and then looks
 * up the route; the test thread uses set(), hold(), release() and requests(). One mutex guards all
 * the shared state, and a condition variable carries the release.
 */
#pragma once

// A loopback HTTPS server (127.0.0.1, a certificate of the shared test root) answering from a
// table of paths, 404 for the rest; it keeps the requests it got. Clients trust
// TestPki::shared().rootPem.

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "LoopbackHttpServer.h"
#include "TestPki.h"

namespace tavremul::test {

class LoopbackHttpsRoutes {
public:
    using Server = LoopbackHttpServer;

    LoopbackHttpsRoutes()
        : server_([this](const Server::Request& r) { return answer(r); }, identity()) {}
    // Must come before the members are destroyed: the server's destructor joins its thread, which
    // would wait for ever on a path still held.
    ~LoopbackHttpsRoutes() { release(); }

    // Replaces an earlier response for the path; requests answered from now on get the new one.
    void set(const std::string& path, Server::Response response) {
        std::scoped_lock guard(mutex_);
        routes_[path] = std::move(response);
    }
    void json(const std::string& path, const std::string& text) {
        set(path, Server::answer(200, toBytes(text), "application/json"));
    }
    static Server::Response redirect(const std::string& address) {
        Server::Response response = Server::answer(302, {});
        response.headers = {{"Location", address}};
        return response;
    }
    // Requests for `path` are kept waiting, as over a slow network, until release().
    void hold(const std::string& path) {
        std::scoped_lock guard(mutex_);
        held_.insert(path);
    }
    // Frees all held paths at once. The lock is given up before the notification, so a woken
    // thread can take it straight away.
    void release() {
        {
            std::scoped_lock guard(mutex_);
            held_.clear();
        }
        released_.notify_all();
    }
    // Returns a copy, as the server thread may append at any time.
    std::vector<Server::Request> requests() const {
        std::scoped_lock guard(mutex_);
        return requests_;
    }
    std::string url(const std::string& path) const { return server_.url(path); }

private:
    static Server::TlsIdentity identity() {
        const TestPki::Identity& id = TestPki::shared().server;
        return {id.certPem, id.keyPem};
    }
    Server::Response answer(const Server::Request& request) {
        std::unique_lock guard(mutex_);
        // Recorded before the wait, so a test can see that a held request has arrived.
        requests_.push_back(request);
        // Routes ignore the query: "/a?x=1" is looked up as "/a". Without a "?" the whole target
        // is used.
        const std::string path = request.target.substr(0, request.target.find('?'));
        // The wait gives up the mutex, so other methods stay usable. The server handles one
        // connection at a time, so later requests queue behind a held one.
        released_.wait(guard, [&] { return !held_.contains(path); });
        // Looked up after the wait, so a route set during the hold is the one served.
        const auto it = routes_.find(path);
        return it != routes_.end() ? it->second : Server::answer(404, toBytes("missing"));
    }

    mutable std::mutex mutex_;
    std::map<std::string, Server::Response> routes_;
    std::vector<Server::Request> requests_;
    std::set<std::string> held_;
    std::condition_variable released_;
    // Declared last: its thread starts during construction and uses the members above, and it is
    // joined first on destruction.
    Server server_;
};

}  // namespace tavremul::test
