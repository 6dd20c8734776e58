/*
 * Keeps the two tokens of one source and sends HTTP requests with them. authorized attaches the
 * access token; after a 401 it goes through refreshTokens and sends once more, and a second 401
 * ends the session. refreshTokens lets one caller run performRefresh while the others wait on a
 * shared future. lock_ guards the tokens, that future and the callback, and is released before a
 * request goes out. send, check and decodeJSON turn poor answers into exceptions.
 */
#include "desk/client/DeskClient.h"

#include <algorithm>
#include <charconv>
#include <iostream>

#include "desk/model/DeskText.h"
#include "desk/model/DeskURL.h"
#include "foundation/Localization.h"
#include "foundation/Utf8.h"

namespace tavremul {

namespace {

using namespace std::chrono_literals;

// The session a client makes for itself: libcurl with the client's user agent, each whole
// exchange bounded by 20 s, and a cancel flag the owner can raise.
class OwnSession : public HttpTransport {
public:
    explicit OwnSession(std::shared_ptr<std::atomic<bool>> cancelled)
        : cancelled_(std::move(cancelled)), userAgent_("Tavremul-Desktop/" + AppInfo::version()) {}

    HttpResponse perform(const HttpRequest& request) override {
        HttpRequest bounded = request;
        // Only ever shortens the limit: the 60 s set by request() becomes 20 s, while a 5 s limit
        // stays.
        bounded.timeout = std::min<std::chrono::milliseconds>(bounded.timeout, 20s);
        bounded.headers.emplace_back("User-Agent", userAgent_);
        bounded.cancelled = cancelled_;
        return curl_.perform(bounded);
    }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
    std::string userAgent_;
    CurlTransport curl_;
};

// The wait of a Retry-After header: a decimal integer with an optional sign, after blanks and
// tabs are trimmed; an HTTP date or anything else gives none.
std::optional<std::int64_t> retryAfterHeader(const HttpResponse& response) {
    const auto header = response.header("Retry-After");
    if (!header) return std::nullopt;
    std::string_view text = *header;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // from_chars reads a minus sign but not a plus, so the plus is removed by hand. The digit test
    // after it keeps "+-5" from being read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "120" gives 120, "120s" gives nothing.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace

// Members are initialised in the order they are declared, so cancelled_ tests session before
// session_ moves from it, and the flag exists by the time OwnSession shares it.
DeskClient::DeskClient(DeskSourceConfig config, std::shared_ptr<SecretVault> vault,
                       std::shared_ptr<HttpTransport> session)
    : config_(std::move(config)),
      vault_(std::move(vault)),
      cancelled_(session ? nullptr : std::make_shared<std::atomic<bool>>(false)),
      session_(session ? std::move(session) : std::make_shared<OwnSession>(cancelled_)) {}

DeskClient::~DeskClient() {
    invalidateSession();
}

void DeskClient::invalidateSession() {
    // Nothing sets the flag back, so the client's own session stays cancelled for good.
    if (cancelled_) cancelled_->store(true);
}

// ---- tokens ----

std::string DeskClient::refreshItem() const {
    return std::string(deskSourceKey(config_.source)) + "-refresh";
}

// One successful read is enough, even when it finds no item; from then on the fields in memory
// give the answer.
bool DeskClient::linked() {
    if (!refreshRead_) {
        auto value = vault_->read(refreshItem());  // a failure leaves both fields as they were
        refresh_ = std::move(value);
        refreshRead_ = true;
    }
    return refresh_ && !refresh_->empty();
}

bool DeskClient::isLinked() {
    std::scoped_lock guard(lock_);
    try {
        const bool answer = linked();
        vaultFailureLogged_.clear();
        return answer;
    } catch (const std::exception& e) {
        if (vaultFailureLogged_ != e.what()) {
            vaultFailureLogged_ = e.what();
            std::cerr << "[masa] vault unreadable (" << deskSourceKey(config_.source)
                      << "): " << e.what() << "\n";
        }
        return false;
    }
}

void DeskClient::clearLocal() {
    {
        std::scoped_lock guard(lock_);
        access_.reset();
        refresh_.reset();
        // Marks the empty state as known, so linked() does not bring the old token back from the
        // vault if the removal below fails.
        refreshRead_ = true;
    }
    try {
        vault_->remove(refreshItem());
    } catch (const std::exception& e) {
        std::cerr << "[masa] vault record not deleted (" << deskSourceKey(config_.source)
                  << "): " << e.what() << "\n";
    }
}

void DeskClient::setSessionLost(std::function<void()> callback) {
    std::scoped_lock guard(lock_);
    sessionLost_ = std::move(callback);
}

void DeskClient::endSession() {
    clearLocal();
    notifySessionLost();
}

void DeskClient::notifySessionLost() {
    std::function<void()> callback;
    {
        std::scoped_lock guard(lock_);
        // The copy lets the callback run after the lock is released; the mutex is not recursive,
        // so a callback that used the client under it would block itself.
        callback = sessionLost_;
    }
    if (callback) callback();
}

void DeskClient::store(const std::optional<TokenPair>& pair) {
    // Both tokens must be present and non-empty before anything changes.
    if (!pair || !pair->accessToken || pair->accessToken->empty() || !pair->refreshToken ||
        pair->refreshToken->empty()) {
        throw DeskError::badTokenPair();
    }
    // Written before the fields are set: if the vault throws, the tokens in memory stay as they
    // were.
    vault_->write(refreshItem(), *pair->refreshToken);
    std::scoped_lock guard(lock_);
    refresh_ = pair->refreshToken;
    refreshRead_ = true;
    access_ = pair->accessToken;
}

std::string DeskClient::accessToken() {
    {
        std::scoped_lock guard(lock_);
        if (access_ && !access_->empty()) return *access_;
    }
    refreshTokens(std::nullopt);
    std::scoped_lock guard(lock_);
    // Empty if another thread cleared the tokens after the refresh.
    return access_.value_or(std::string());
}

// Either joins a refresh under way, returns because a usable token is held, or runs the refresh
// itself. Suppose two threads are refused with token A and the first obtains B: the second,
// arriving later with A, sees that B differs and returns without another request.
void DeskClient::refreshTokens(const std::optional<std::string>& rejected) {
    std::shared_future<void> outcome;
    std::optional<std::promise<void>> mine;
    {
        std::scoped_lock guard(lock_);
        if (refreshTask_) {
            outcome = *refreshTask_;
        } else if (access_ && !access_->empty() && (!rejected || *access_ != *rejected)) {
            return;  // refreshed by another caller already, or the held token was not refused
        } else {
            // Created and published under the same lock as the test above, so two callers cannot
            // both become the one that refreshes.
            mine.emplace();
            refreshTask_ = mine->get_future().share();
            outcome = *refreshTask_;
        }
    }
    if (mine) {
        // This caller runs the refresh; everyone else who needs one meanwhile waits for it.
        std::exception_ptr failure;
        bool ended = false;
        try {
            performRefresh(ended);
        } catch (...) {
            // Kept rather than thrown on, because the waiting callers must get the same failure
            // through the promise.
            failure = std::current_exception();
        }
        {
            std::scoped_lock guard(lock_);
            refreshTask_.reset();
        }
        // Told only now that no refresh is in flight, so the owner's callback may use the
        // client (a blocking call from it would otherwise wait for its own refresh).
        if (ended) notifySessionLost();
        if (failure)
            mine->set_exception(failure);
        else
            mine->set_value();
    }
    // Waiters block here; the caller that ran the refresh passes straight through. A stored
    // failure is rethrown to each of them.
    outcome.get();
}

void DeskClient::performRefresh(bool& sessionEnded) {
    std::string refresh;
    {
        std::scoped_lock guard(lock_);
        if (!linked()) throw DeskError::invalidToken();
        // Copied under the lock, since another thread may clear the field while the request is
        // out.
        refresh = *refresh_;
    }
    const std::string address = url(config_.apiRoot, "/auth/refresh");
    DeskJSON::OrderedJson body = DeskJSON::OrderedJson::object();
    body["refresh_token"] = refresh;
    const HttpResponse response = send(jsonRequest(address, body));
    // Only these two statuses end the session. Other failures, such as a 500, are thrown by check
    // and leave the tokens in place for a later attempt.
    if (response.status == 401 || response.status == 403) {
        clearLocal();
        sessionEnded = true;
        throw DeskError::sessionRevoked();
    }
    check(response);
    // An answer without a body decodes to nothing, which store refuses as a bad token pair.
    store(decode<TokenPair>(response));
}

// ---- request machinery ----

std::string DeskClient::url(const std::optional<std::string>& root, std::string_view path) {
    std::string text = root.value_or(std::string());
    text += path;
    // With no root configured only the path remains, for example "/auth/refresh", and the leading
    // slash gives it away.
    if (text.empty() || text.front() == '/') throw DeskError::notConfigured();
    const auto parts = DeskURL::parse(text);
    if (!parts || !parts->scheme) throw DeskError::notConfigured();
    return text;
}

HttpRequest DeskClient::request(const std::string& address, std::string method) {
    HttpRequest out;
    out.url = address;
    out.method = std::move(method);
    out.timeout = 60s;
    out.redirects = HttpRedirects::sameOrigin;
    return out;
}

HttpRequest DeskClient::jsonRequest(const std::string& address, const DeskJSON::OrderedJson& body) {
    HttpRequest out = request(address, "POST");
    out.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    out.body = toBytes(DeskJSON::dump(body));
    return out;
}

HttpResponse DeskClient::send(HttpRequest outgoing) {
    HttpResponse response = session_->perform(outgoing);
    // Stops answers without a real HTTP status here, so the status tests that follow need not
    // consider them.
    if (response.status <= 0) {
        throw HttpTransportError(HttpTransportError::Code::badServerResponse,
                                 "the answer is not HTTP");
    }
    return response;
}

void DeskClient::check(const HttpResponse& response) {
    if (response.status >= 200 && response.status <= 299) return;
    std::optional<ErrorBody> body;
    if (!response.body.empty()) body = DeskJSON::decode<ErrorBody>(utf8::asText(response.body));
    // A wait given in the body wins over the Retry-After header, which is read only when the body
    // has none.
    std::optional<std::int64_t> wait = body ? body->retryAfter : std::nullopt;
    if (!wait) wait = retryAfterHeader(response);
    std::optional<std::string> key;
    // The detail field is preferred as the key, with error as the substitute.
    if (body) key = body->detail ? body->detail : body->error;
    throw DeskError(static_cast<int>(response.status), body ? body->code : std::nullopt, key, wait);
}

std::optional<DeskJSON::Json> DeskClient::decodeJSON(const HttpResponse& response) {
    const std::string text = utf8::lenient(response.body);
    if (DeskText::trim(text).empty()) return std::nullopt;
    auto value = DeskJSON::parse(text);
    if (!value) throw DeskError::badResponse(static_cast<int>(response.status));
    return value;
}

// Takes a builder instead of a request because each send consumes the request it is given and the
// retry needs a new one. Answers other than 401, including a 404 or 500, are returned unjudged.
HttpResponse DeskClient::authorized(const Builder& build) {
    bool isLinkedNow = false;
    {
        std::scoped_lock guard(lock_);
        isLinkedNow = linked();
    }
    if (!isLinkedNow) throw DeskError::invalidToken();
    std::string token;
    {
        std::scoped_lock guard(lock_);
        token = access_.value_or(std::string());
    }
    if (token.empty()) {
        refreshTokens(std::nullopt);
        std::scoped_lock guard(lock_);
        token = access_.value_or(std::string());
    }
    HttpRequest outgoing = build();
    outgoing.headers.emplace_back("Authorization", "Bearer " + token);
    HttpResponse response = send(std::move(outgoing));
    if (response.status != 401) return response;

    // Passes the very token that was refused, so that refreshTokens can tell whether another
    // thread has already replaced it.
    refreshTokens(token);
    {
        std::scoped_lock guard(lock_);
        token = access_.value_or(std::string());
    }
    outgoing = build();
    outgoing.headers.emplace_back("Authorization", "Bearer " + token);
    response = send(std::move(outgoing));
    if (response.status != 401) return response;

    // Refused again after a refresh, so no further attempt is made; the tokens are cleared and the
    // owner told before the exception leaves.
    endSession();
    throw DeskError::sessionRevoked();
}

}  // namespace tavremul
