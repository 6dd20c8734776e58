#pragma once

// The one blocking HTTP exchange of the engine and of the desk client (timestamps, OCSP, CRL and
// issuer downloads, desk REST calls). It blocks the calling thread, so callers run it off the GUI
// thread. Only http and https are spoken, every exchange is bounded by its time-out, and the body
// is capped while it streams in. The transport is an interface so that tests can replace it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Bytes.h"
#include "foundation/Error.h"

namespace tavremul {

// Which redirects an exchange follows (at most 10, always only to http and https). Whatever the
// policy, a hop to another origin (scheme, host and port) leaves behind every header that carries
// a credential ("Authorization", "Proxy-Authorization", "Cookie").
enum class HttpRedirects {
    follow,      // any http or https address
    sameOrigin,  // only to the same scheme, host (letter case ignored) and port, so https never
                 // drops to http and nothing travels to another server; any other redirect
                 // fails with HttpTransportError::Code::redirectRefused, naming the target,
                 // before it is sent
    httpsOnly,   // only to https addresses (any host), so a download that began on https never
                 // drops to http; any other redirect fails with redirectRefused before it is sent
};

struct HttpRequest {
    std::string url;
    std::string method = "GET";  // any token; POST and custom methods send `body`
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
    std::chrono::milliseconds timeout{10000};  // the whole exchange, redirects included
    // Answers longer than this fail with SigningError "core_ltv_response_too_large".
    std::size_t maxBodyBytes = std::size_t(32) << 20;
    HttpRedirects redirects = HttpRedirects::follow;
    // When set and true, the exchange stops soon with HttpTransportError::Code::cancelled.
    std::shared_ptr<const std::atomic<bool>> cancelled;
    // When not empty, the body of the final answer streams into this file (created 0600 or
    // truncated, never through a symbolic link) instead of HttpResponse::body, so a large
    // download keeps memory flat; maxBodyBytes still caps it. A file that cannot be written
    // fails the exchange with std::filesystem::filesystem_error.
    std::filesystem::path bodyFile;
};

struct HttpResponse {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    HttpResponse() = default;
    HttpResponse(long status, Bytes body, Headers headers = {})
        : status(status), body(std::move(body)), headers(std::move(headers)) {}

    long status = 0;  // 0 when the answer was not HTTP
    Bytes body;
    // The header lines of the final answer in the order received (names as sent).
    Headers headers;

    // The first header of that name (ASCII letter case ignored); absent when there is none.
    std::optional<std::string> header(std::string_view name) const;
};

// A failure below HTTP: no connection, no name, time-out, lost connection, TLS, bad address. As an
// Error its message is the transport's description and its code the name of its Code
// ("timedOut" ...).
class HttpTransportError : public Error {
public:
    enum class Code {
        notConnectedToInternet,
        networkConnectionLost,
        cannotFindHost,
        dnsLookupFailed,
        cannotConnectToHost,
        timedOut,
        unsupportedURL,
        tooManyRedirects,
        redirectRefused,  // a redirect that the request's policy does not allow
        secureConnectionFailed,
        badServerResponse,  // the answer was not HTTP
        cancelled,          // the request's cancel flag was raised
        other,
    };

    HttpTransportError(Code code, std::string detail);

    Code code() const noexcept { return code_; }
    // The transport's own description (for logs and diagnosis, not for people).
    const std::string& detail() const noexcept { return message(); }
    // True for the failures that mean "no network" rather than "no answer".
    bool isOffline() const noexcept;

private:
    Code code_;
};

class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    // Performs one exchange. Throws HttpTransportError for transport failures and SigningError
    // when the body grows beyond request.maxBodyBytes.
    virtual HttpResponse perform(const HttpRequest& request) = 0;
};

// libcurl: http/https only (also on redirects), no signals, the request's time-out for the
// whole exchange, certificates checked for https, redirects by the request's policy.
class CurlTransport : public HttpTransport {
public:
    CurlTransport() = default;
    // Trusts only the certificates of this PEM file for https, in place of the system's (a
    // private or test root).
    explicit CurlTransport(std::filesystem::path trustedRoots)
        : trustedRoots_(std::move(trustedRoots)) {}
    HttpResponse perform(const HttpRequest& request) override;

private:
    std::filesystem::path trustedRoots_;
};

namespace SyncHTTP {

// The response body of a status-200 answer; fails with the transport error unchanged or with
// SigningError "core_cms_http_failed" carrying the status.
Bytes send(const HttpRequest& request);

// The transport used by send(); libcurl unless replaced.
std::shared_ptr<HttpTransport> transport();
// Replaces the transport (nullptr restores libcurl). Tests only.
void setTransport(std::shared_ptr<HttpTransport> transport);

}  // namespace SyncHTTP

}  // namespace tavremul
